// libFuzzer target for the request decoder of xecd: whatever the bytes,
// parsing, the strict unpack and the masking of their text for the log
// must neither crash nor leak; in the masked text every key that decodes
// to "authority" (as the JSON library decodes it) is followed by the
// mask, and a decoded request shows every "authority", at any depth, only
// as the mask.

#include <stddef.h>
#include <stdint.h>

#include <cctype>
#include <cstring>
#include <string>

#include "xecd_internal.h"

namespace {

const char mask[] = "\"********\"";

// True when the string token that opens at s[at] decodes to "authority";
// *end is then the index past its closing quote.
bool decodes_to_authority(const std::string &s, size_t at, size_t *end)
{
    size_t p = at + 1;
    while (p < s.size() && s[p] != '"')
        p += s[p] == '\\' ? 2 : 1;
    if (p >= s.size())
        return false;
    json_t *token = json_loadb(s.data() + at, p + 1 - at, JSON_DECODE_ANY, nullptr);
    bool is_key = json_is_string(token) && strcmp(json_string_value(token), "authority") == 0 &&
                  json_string_length(token) == 9;
    json_decref(token);
    *end = p + 1;
    return is_key;
}

// True when each key of the text that decodes to "authority", followed by
// its colon, has the mask for its value.
bool every_authority_masked(const std::string &s)
{
    for (size_t at = s.find('"'); at != std::string::npos; at = s.find('"', at + 1)) {
        size_t p;
        if (!decodes_to_authority(s, at, &p))
            continue;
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

// True when every "authority" member in value, at any depth, is the mask.
bool only_masks(json_t *value)
{
    const char *name;
    json_t *member;
    size_t i;
    if (json_is_object(value)) {
        json_object_foreach(value, name, member) {
            if (strcmp(name, "authority") == 0 ? !json_is_string(member) || strcmp(json_string_value(member), "********") != 0
                                               : !only_masks(member))
                return false;
        }
    } else if (json_is_array(value)) {
        json_array_foreach(value, i, member) {
            if (!only_masks(member))
                return false;
        }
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
    if (!only_masks(shown))
        __builtin_trap();
    json_decref(shown);
    json_decref(request);
    return 0;
}
