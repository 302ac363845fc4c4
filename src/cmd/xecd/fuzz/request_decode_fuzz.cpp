// libFuzzer target for the request decoder of xecd: whatever the bytes,
// parsing, the strict unpack and the masking of a decoded request for the
// log must neither crash nor leak; a decoded request shows every
// "authority", at any depth, only as the mask, and one with an argument
// vector whose hidden positions are not known is not shown at all.

#include <stddef.h>
#include <stdint.h>

#include <cstring>

#include "xecd_internal.h"

namespace {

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

// True when value holds, at any depth, a member "argv" that is an array:
// an argument vector (the name itself, not a text that only contains it).
bool has_argv(json_t *value)
{
    const char *name;
    json_t *member;
    size_t i;
    if (json_is_object(value)) {
        json_object_foreach(value, name, member) {
            if ((strcmp(name, "argv") == 0 && json_is_array(member)) || has_argv(member))
                return true;
        }
    } else if (json_is_array(value)) {
        json_array_foreach(value, i, member) {
            if (has_argv(member))
                return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *msg = reinterpret_cast<const char *>(data);
    json_error_t error;
    json_t *request = xecd_parse_request(msg, size, &error);
    if (request == nullptr)
        return 0;
    json_t *shown = masked_request(request);
    if (shown != nullptr && (!only_masks(shown) || has_argv(shown)))
        __builtin_trap();
    json_decref(shown);
    json_decref(request);
    return 0;
}
