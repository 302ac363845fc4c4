// libFuzzer target for the expanders plug-in's decoders of SMP responses:
// whatever the bytes and their length, DISCOVER, error-log and event
// decoding must neither read outside them, crash nor leak.

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "phy_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t len)
{
    // A copy of exactly len bytes, so a read past the end is caught.
    std::vector<uint8_t> frame(bytes, bytes + len);
    const uint8_t *f = frame.empty() ? nullptr : frame.data();
    json_decref(smp_phy_json(f, len));
    json_decref(phy_error_counters_json(f, len));
    const char *why = nullptr;
    json_decref(phy_events_decode(f, len, &why));
    return 0;
}
