// Names of the data types, as machine descriptions and event records write them.

#include "libnvpair.h"

#include <cstring>
#include <iterator>

namespace {

// Maps a type code to its name and back through one array indexed by the code, so the entries must
// stay in the order of the data_type_t values.
const char *const type_names[] = {
    nullptr,        "boolean",      "byte",         "int16",        "uint16",        "int32",
    "uint32",       "int64",        "uint64",       "string",       "byte_array",    "int16_array",
    "uint16_array", "int32_array",  "uint32_array", "int64_array",  "uint64_array",  "string_array",
    "hrtime",       "nvlist",       "nvlist_array", "boolean_value", "int8",         "uint8",
    "boolean_array", "int8_array",  "uint8_array",  "double",
};
// Catches a missing or extra entry at build time, but not two that are swapped.
static_assert(std::size(type_names) == DATA_TYPE_DOUBLE + 1, "one name per data type");

} // namespace

extern "C" const char *plat_nvpair_type_name(data_type_t type)
{
    return type > DATA_TYPE_UNKNOWN && type <= DATA_TYPE_DOUBLE ? type_names[type] : nullptr;
}

extern "C" data_type_t plat_nvpair_type_from_name(const char *name)
{
    // A null name gives DATA_TYPE_UNKNOWN. The loop starts past entry 0, which is null and cannot
    // go to strcmp.
    if (name != nullptr)
        for (int t = DATA_TYPE_BOOLEAN; t <= DATA_TYPE_DOUBLE; t++)
            if (std::strcmp(type_names[t], name) == 0)
                return static_cast<data_type_t>(t);
    return DATA_TYPE_UNKNOWN;
}
