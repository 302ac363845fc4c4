// libFuzzer target for the disks plug-in's decoders of drive data: the
// first byte picks the decoder, the rest is a SAS port log page or an NVMe
// reservation report. Whatever the bytes and their length, decoding must
// neither read outside them, crash nor leak.

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "disk_decode.h"

namespace {

void ignore(void *, info_level_t, int, const char *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t len)
{
    if (len == 0)
        return 0;
    // A copy of exactly the remaining bytes, so a read past the end is caught.
    std::vector<uint8_t> data(bytes + 1, bytes + len);
    const uint8_t *d = data.empty() ? nullptr : data.data();
    disk_reporter_t r = {ignore, nullptr, nullptr};
    if (bytes[0] & 1) {
        json_t *ns = json_object();
        nvme_reservation_status_set(ns, d, data.size(), &r);
        json_decref(ns);
    } else {
        json_decref(psp_log_json(d, data.size(), 1 + (bytes[0] >> 1) % 4, &r));
    }
    return 0;
}
