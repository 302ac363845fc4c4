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

// True when some member of value, at any depth, is one that picks(name, member) is true of.
template <typename Pick>
bool any_member(json_t *value, const Pick &picks)
{
    const char *name;
    json_t *member;
    size_t i;
    if (json_is_object(value)) {
        json_object_foreach(value, name, member) {
            if (picks(name, member) || any_member(member, picks))
                return true;
        }
    } else if (json_is_array(value)) {
        json_array_foreach(value, i, member) {
            if (any_member(member, picks))
                return true;
        }
    }
    return false;
}

// An "authority" member that is not the mask.
bool unmasked_authority(const char *name, json_t *member)
{
    return strcmp(name, "authority") == 0 &&
           (!json_is_string(member) || strcmp(json_string_value(member), "********") != 0);
}

// An argument vector: a member named "argv" (the name itself, not a name
// that only contains the text) that is an array.
bool argument_vector(const char *name, json_t *member)
{
    return strcmp(name, "argv") == 0 && json_is_array(member);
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
    if (shown != nullptr && (any_member(shown, unmasked_authority) || any_member(shown, argument_vector)))
        __builtin_trap();
    json_decref(shown);
    json_decref(request);
    return 0;
}
