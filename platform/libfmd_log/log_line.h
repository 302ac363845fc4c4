// The decoder of one line of a log into a record (C++ only). Everything a
// record's C face points to is owned here, so a record lives exactly as
// long as its Record.
#ifndef FMD_LOG_LINE_H
#define FMD_LOG_LINE_H

#include "fmd_log.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace fmd_log_line {

using plat::nvlist_ptr;

struct Record {
    std::string cls;
    uint64_t sec = 0;
    uint64_t nsec = 0;
    nvlist_ptr nvl;
    std::vector<Record> xrefs;
};

// Decodes one line, without its line feed. False for a damaged record
// (the record is then unspecified); bad_alloc when memory runs out.
bool decode(const char *line, size_t len, Record &out);

// The record's C face; with_xrefs chooses whether it carries the
// cross-referenced records. The faces of those live in xref_faces, which
// must outlive the face.
fmd_log_record_t face(const Record &rec, bool with_xrefs, std::vector<fmd_log_record_t> &xref_faces);

} // namespace fmd_log_line

#endif
