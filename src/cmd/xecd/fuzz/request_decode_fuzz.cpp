// libFuzzer target for the request decoder of xecd: whatever the bytes,
// parsing, the strict unpack and the masking of their text for the log
// must neither crash nor leak; in the masked text every "authority" key
// is followed by the mask, and a decoded request shows its authority only
// as the mask.

#include <stddef.h>
#include <stdint.h>

#include <cctype>
#include <cstring>
#include <string>

#include "xecd_internal.h"

namespace {

const char mask[] = "\"********\"";

// True when each "authority" key of the text, followed by its colon, has
// the mask for its value.
bool every_authority_masked(const std::string &s)
{
    const std::string key = "\"authority\"";
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
        size_t p = at + key.size();
        while (p < s.size() && isspace((unsigned char)s[p]))
            p++;
        if (p >= s.size() || s[p] != ':')
            continue;
        p++;
        while (p < s.size() && isspace((unsigned char)s[p]))
            p++;
        if (s.compare(p, sizeof mask - 1, mask) != 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *msg = reinterpret_cast<const char *>(data);
    std::string masked = masked_text(msg, size);
    if (!every_authority_masked(masked))
        __builtin_trap();
    json_error_t error;
    json_t *request = xecd_parse_request(msg, size, &error);
    if (request == nullptr)
        return 0;
    json_t *shown = masked_request(request);
    json_t *authority = json_object_get(request, "authority");
    json_t *masked_authority = json_object_get(shown, "authority");
    if (authority != nullptr && strcmp(json_string_value(masked_authority), "********") != 0)
        __builtin_trap();
    json_decref(shown);
    json_decref(request);
    return 0;
}
