// The statistics file of the simulated machine (platform/kstat.json) as the
// library sees it: a list of statistics, each with its header and its data
// already laid out in the records of kstat.h. docs/kstat.md is the format.
#ifndef KSTAT_FILE_H
#define KSTAT_FILE_H

#include "kstat.h"

#include <string>
#include <utility>
#include <vector>

namespace kstat_file {

// One statistic of the file.
struct Stat {
    std::string module;
    int instance = 0;
    std::string name;
    std::string cls;
    uchar_t type = KSTAT_TYPE_RAW;
    hrtime_t crtime = 0;
    hrtime_t snaptime = 0;
    bool fail_read = false;                              // kstat_read fails with EIO
    uint_t ndata = 0;                                    // records in `records`
    std::vector<unsigned char> records;                  // the fixed-size records
    std::vector<std::pair<uint_t, std::string>> strings; // NAMED STRING entries: index, text
};

struct Machine {
    bool fail_open = false;                              // kstat_open fails with EACCES
    std::vector<Stat> stats;                             // in chain order
};

// The outcome of reading the file: error 0 and the machine, or an errno
// value and a message naming the file.
struct Load {
    int error = 0;
    std::string message;
    Machine machine;
};

// Reads and checks the file at path. A file that does not exist is a
// machine without statistics; one that cannot be read or parsed, or breaks
// the format, gives EINVAL (or the errno of the failed read).
Load load(const std::string &path);

// Bytes of a statistic's data: its records followed by its texts.
size_t data_size(const Stat &stat);

// Writes data_size(stat) bytes of data to buf (aligned for the records),
// with every NAMED STRING entry pointing at its text inside buf.
void build_data(const Stat &stat, void *buf);

} // namespace kstat_file

#endif
