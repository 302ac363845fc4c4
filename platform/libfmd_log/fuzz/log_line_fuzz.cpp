// libFuzzer target for the decoder of one log line. Whatever the bytes, it
// must neither crash nor leak; a record that decodes must have a usable
// face and a name-value list that packs.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <vector>

#include "log_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fmd_log_line::Record rec;
    if (!fmd_log_line::decode(reinterpret_cast<const char *>(data), size, rec))
        return 0;
    std::vector<fmd_log_record_t> xrefs;
    fmd_log_record_t f = fmd_log_line::face(rec, true, xrefs);
    if (f.rec_class == nullptr || f.rec_class[0] == '\0' || f.rec_nsec > 999999999)
        __builtin_trap();
    for (uint32_t i = 0; i < f.rec_nrefs; i++)
        if (f.rec_xrefs[i].rec_nvl == nullptr)
            __builtin_trap();
    char *buf = nullptr;
    size_t len = 0;
    if (nvlist_pack(f.rec_nvl, &buf, &len, NV_ENCODE_NATIVE, 0) == 0)
        std::free(buf);
    return 0;
}
