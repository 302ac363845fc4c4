// Key maps as a snapshot file stores them.
//
// The keys of the maps are texts of devices, converted by json_text(),
// which escapes the backslash as well as every byte outside UTF-8. Builds
// before that escaped only the bytes, so the text of a key in a file they
// wrote does not always mean what the same text means now: "ex\pd0" was
// the device ex\pd0, now written "ex\\pd0", and "\xff" was either the byte
// 0xFF or the four characters \xff. A key without a backslash means the
// same to every build.
//
// So a file keeps the two kinds apart. Under a summary index's own name
// ("location") it holds only the keys without a backslash; the keys that
// hold one go under the index name followed by "EscapedKeys", which only
// builds that escape the backslash write and which earlier builds keep
// without ever looking a key up in it. An earlier build that reads such a
// file gives the objects whose keys hold a backslash new UUIDs, and hands
// none of these UUIDs to another object.
//
// A key with a backslash under the index's own name was written by an
// earlier build: by one that escaped only the bytes, or by one that
// already escaped the backslash but stored every key there. It is read in
// both meanings:
//   - as the earlier conversion's text it is the bytes themselves, except
//     that "\x" and two lower-case hexadecimal digits of a value from 0x80
//     on could also be that one byte (which that conversion wrote so);
//   - as this conversion's text it means something else only when every
//     backslash in it is one of a pair ("\\").
// A key that can mean only one text is kept with its UUID under that
// text's key in this form (each backslash doubled); a key that can mean
// two texts is dropped, so by that key its UUID goes to neither of them,
// and an object whose UUID no other key keeps gets a new one. No object
// takes another's.

#include "snapshot_internal.h"

#include <string.h>

#include <new>
#include <optional>
#include <string>

using namespace snapshot_internal;

namespace {

const char escaped_suffix[] = "EscapedKeys";

bool is_lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Whether the text at p, a backslash, is how the earlier conversion wrote
// a byte outside UTF-8: "\x" and the byte's two digits, the first 8 to f.
bool could_be_escaped_byte(const char *p)
{
    return p[1] == 'x' && is_lower_hex(p[2]) && p[2] >= '8' && is_lower_hex(p[3]);
}

// Whether every backslash of the key is one of a pair, read from the start:
// a key of this form that means another text than the earlier form's.
bool backslashes_pair_up(const char *key)
{
    for (const char *p = strchr(key, '\\'); p != nullptr; p = strchr(p + 2, '\\')) {
        if (p[1] != '\\')
            return false;
    }
    return true;
}

// The key of this form for a key an earlier build stored under an index's
// own name, or none when that key can mean two texts.
std::optional<std::string> current_form(const char *key)
{
    if (strchr(key, '\\') == nullptr)
        return std::string(key);
    for (const char *p = strchr(key, '\\'); p != nullptr; p = strchr(p + 1, '\\')) {
        if (could_be_escaped_byte(p))
            return std::nullopt;
    }
    if (backslashes_pair_up(key))
        return std::nullopt;
    std::string out;
    for (const char *p = key; *p != '\0'; p++) {
        if (*p == '\\')
            out += '\\';
        out += *p;
    }
    return out;
}

// The name of a file member that holds escaped keys, and its index, or
// none for an index's own map. A summary index of that name stays one.
std::optional<std::string> escaped_member_index(hmond_snapshot_manager_t *hmsm, const char *member)
{
    size_t len = strlen(member), suffix = sizeof(escaped_suffix) - 1;
    if (len <= suffix || strcmp(member + len - suffix, escaped_suffix) != 0)
        return std::nullopt;
    for (int i = 0; i < hmsm->n_summary_indices; i++) {
        if (strcmp(hmsm->summary_indices[i], member) == 0)
            return std::nullopt;
    }
    return std::string(member, len - suffix);
}

// The in-memory map of index in maps, made empty when there is none yet.
json_t *map_of(json_t *maps, const std::string &index)
{
    json_t *map = json_object_get(maps, index.c_str());
    if (map == nullptr && json_object_set_new(maps, index.c_str(), map = json_object()) != 0)
        return nullptr;
    return map;
}

// Adds the escaped keys of a file member, as they stand.
bool add_escaped(json_t *map, json_t *saved)
{
    const char *key;
    json_t *uuid;
    json_object_foreach(saved, key, uuid) {
        if (json_object_set(map, key, uuid) != 0)
            return false;
    }
    return true;
}

// Adds the keys of the file member of an index's own name, each in this
// form, but for those that can mean two texts (logged with the index and
// the file's path) and those whose key an escaped member already gave.
bool add_plain(json_t *map, json_t *saved, const char *index, const char *path)
{
    const char *key;
    json_t *uuid;
    json_object_foreach(saved, key, uuid) {
        std::optional<std::string> now = current_form(key);
        if (!now) {
            INFO_MSG(INFO_INFO, "Not keeping key %s of the %s key map in %s: as an earlier build wrote it, it "
                     "could name two texts\n", key, index, path);
            continue;
        }
        if (json_object_get(map, now->c_str()) == nullptr && json_object_set(map, now->c_str(), uuid) != 0)
            return false;
    }
    return true;
}

// The in-memory maps of a file's key maps.
json_t *read_key_maps(hmond_snapshot_manager_t *hmsm, json_t *saved, const char *path)
{
    json_ptr maps(json_object());
    if (!maps)
        return nullptr;
    const char *member;
    json_t *saved_map;
    json_object_foreach(saved, member, saved_map) {
        std::optional<std::string> index = escaped_member_index(hmsm, member);
        json_t *map = index ? map_of(maps.get(), *index) : nullptr;
        if (index && (map == nullptr || !add_escaped(map, saved_map)))
            return nullptr;
    }
    json_object_foreach(saved, member, saved_map) {
        if (escaped_member_index(hmsm, member))
            continue;
        json_t *map = map_of(maps.get(), member);
        if (map == nullptr || !add_plain(map, saved_map, member, path))
            return nullptr;
    }
    for (int i = 0; i < hmsm->n_summary_indices; i++) {
        if (map_of(maps.get(), hmsm->summary_indices[i]) == nullptr)
            return nullptr;
    }
    return maps.release();
}

// The file's form of the in-memory maps.
json_t *split_key_maps(json_t *maps)
{
    json_ptr saved(json_object());
    if (!saved)
        return nullptr;
    const char *index;
    json_t *map;
    json_object_foreach(maps, index, map) {
        json_ptr plain(json_object()), escaped(json_object());
        if (!plain || !escaped)
            return nullptr;
        const char *key;
        json_t *uuid;
        json_object_foreach(map, key, uuid) {
            json_t *part = strchr(key, '\\') != nullptr ? escaped.get() : plain.get();
            if (json_object_set(part, key, uuid) != 0)
                return nullptr;
        }
        std::string escaped_name = std::string(index) + escaped_suffix;
        if (json_object_set_new(saved.get(), index, plain.release()) != 0 ||
            (json_object_size(escaped.get()) > 0 &&
             json_object_set_new(saved.get(), escaped_name.c_str(), escaped.release()) != 0))
            return nullptr;
    }
    return saved.release();
}

} // namespace

namespace snapshot_internal {

json_t *key_maps_from_file(hmond_snapshot_manager_t *hmsm, json_t *saved, const char *path)
{
    try {
        return read_key_maps(hmsm, saved, path);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

json_t *key_maps_for_file(json_t *maps)
{
    try {
        return split_key_maps(maps);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // namespace snapshot_internal
