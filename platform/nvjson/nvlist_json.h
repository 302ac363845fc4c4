/*
 * Name-value lists as JSON (C++ only): the typed member form that machine
 * descriptions use for list values (docs/topology.md, docs/nvlist.md).
 *
 * A list is a JSON array of members, each an object with the member's
 * name and exactly one value member named after its data type:
 *
 *   [{"name": "trans_type", "int32": 1},
 *    {"name": "group", "nvlist": [{"name": "local_ips", "string": "10.1.1.1"}]}]
 *
 * Types are the lower-case names of plat_nvpair_type_name() ("uint32",
 * "boolean_value", "string_array", "nvlist_array", ...). `boolean` is a flag
 * written as true; integers may be given as decimal texts (how a uint64
 * above the signed range is written); `hrtime` is a signed 64-bit integer.
 * A caller may add types of its own (libtopo's "fmri") through the rules.
 *
 * Reading raises plat::machine_file_error with the place in the file
 * ("<at>[2].uint8: out of range") or std::bad_alloc; the caller's entry
 * point catches them.
 */
#ifndef PLAT_NVLIST_JSON_H
#define PLAT_NVLIST_JSON_H

#include <libnvpair.h>

#include <jansson.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace plat {

struct typed_json_rules {
    /* Longest text accepted (bytes). */
    size_t max_text = 1u << 20;
    /*
     * A type that name-value lists have no code for: adds the value under
     * name to the list and returns true, or returns false when the type is
     * unknown to the caller too.
     */
    std::function<bool(nvlist_t *list, const std::string &name, const std::string &type, const json_t *value,
                       const std::string &at)>
        extra_type;
};

/* One member split into its name (not empty), its type and its value. */
struct typed_member {
    std::string name;
    std::string type;
    const json_t *value = nullptr;
};
typed_member typed_json_member(const json_t *member, const std::string &at, const typed_json_rules &rules);

/* Adds one value of the named type under name to list. */
void nvlist_add_typed_value(nvlist_t *list, const std::string &name, const std::string &type, const json_t *value,
                            const std::string &at, const typed_json_rules &rules);

/* A new list of unique names from a member array (free it with nvlist_free). */
nvlist_t *nvlist_from_typed_json(const json_t *members, const std::string &at, const typed_json_rules &rules);

/* A text of at most rules.max_text bytes without NUL. */
std::string typed_json_text(const json_t *value, const std::string &at, const typed_json_rules &rules);

/*
 * The member array of a list (new reference). Raises machine_file_error
 * naming the member ("group.local_ips") for a value JSON cannot hold: a
 * text that is not UTF-8, a double that is not finite, or a type without
 * a name.
 */
json_t *nvlist_to_typed_json(nvlist_t *list);

} // namespace plat

#endif
