// Reading the pools file and mirroring each configuration into a
// name-value list.

#include "zpools_file.h"

#include <plat/machine_file.h>

#include <jansson.h>

#include <new>

#include "plat_fileio.h"
#include "plat_root.h"

namespace plat {

namespace {

// load_zpools_file parses the file, checks the top-level members and passes each entry of pools to
// read_pool, which has read_config mirror its configurations. mirror_object and mirror_array
// descend the JSON tree together, carrying the place reached so that an error can name it, as in
// pools[0].config. Bad content and failed allocations travel up as exceptions, which
// load_zpools_file turns into false and a reason.
constexpr int max_depth = 64;

using list_ptr = nvlist_ptr;

list_ptr mirror_object(const json_t *obj, const std::string &where, int depth);

// Keeps a lack of memory apart from a refused value, so it is not reported as a fault at a place
// in the file.
void check(int err, const std::string &where)
{
    if (err == ENOMEM)
        throw std::bad_alloc();
    if (err != 0)
        machine_file_fail(where, "cannot be stored in a name-value list");
}

void mirror_array(nvlist_t *l, const char *key, const json_t *arr, const std::string &at, int depth)
{
    size_t n = json_array_size(arr);
    // The first element decides the kind for the whole array; an empty array takes the integer
    // path below.
    bool objects = n > 0 && json_is_object(json_array_get(arr, 0));
    if (objects) {
        // held owns the element lists while raw only lends their pointers to the call, which
        // copies them; held must therefore last until the add is done.
        std::vector<list_ptr> held;
        std::vector<nvlist_t *> raw;
        for (size_t i = 0; i < n; i++) {
            const json_t *e = json_array_get(arr, i);
            std::string ea = at + "[" + std::to_string(i) + "]";
            if (!json_is_object(e))
                machine_file_fail(ea, "must be an object like the array's first element");
            held.push_back(mirror_object(e, ea, depth + 1));
            raw.push_back(held.back().get());
        }
        check(nvlist_add_nvlist_array(l, key, raw.data(), (uint_t)n), at);
        return;
    }
    std::vector<uint64_t> values;
    for (size_t i = 0; i < n; i++)
        values.push_back(machine_file_integer<uint64_t>(json_array_get(arr, i), at + "[" + std::to_string(i) + "]"));
    check(nvlist_add_uint64_array(l, key, values.data(), (uint_t)n), at);
}

list_ptr mirror_object(const json_t *obj, const std::string &where, int depth)
{
    // Bounds the recursion. Only objects add a level: config is 0, its vdev_tree 1, and each
    // element of that tree's children 2. Depth 64 is still accepted, 65 is refused.
    if (depth > max_depth)
        machine_file_fail(where, "nested too deeply");
    nvlist_t *raw = nullptr;
    check(nvlist_alloc(&raw, NV_UNIQUE_NAME, 0), where);
    list_ptr l(raw);
    const char *key;
    json_t *v;
    json_object_foreach(const_cast<json_t *>(obj), key, v) {
        std::string at = machine_file_place(where, key);
        // The nested list is a temporary, freed once nvlist_add_nvlist has stored its copy.
        // Booleans, reals and null match no branch and end in the failure below.
        if (json_is_object(v))
            check(nvlist_add_nvlist(l.get(), key, mirror_object(v, at, depth + 1).get()), at);
        else if (json_is_array(v))
            mirror_array(l.get(), key, v, at, depth);
        else if (json_is_string(v))
            check(nvlist_add_string(l.get(), key, machine_file_text(v, at, 0, 4096).c_str()), at);
        else if (json_is_integer(v))
            check(nvlist_add_uint64(l.get(), key, machine_file_integer<uint64_t>(v, at)), at);
        else
            machine_file_fail(at, "must be an object, an array, a number or a text");
    }
    return l;
}

std::shared_ptr<nvlist_t> read_config(const json_t *config, const std::string &name, const std::string &where)
{
    list_ptr l = mirror_object(config, where, 0);
    // A name given inside the configuration wins; otherwise the pool's own is added, so either way
    // the list has one.
    if (!nvlist_exists(l.get(), "name"))
        check(nvlist_add_string(l.get(), "name", name.c_str()), where);
    return std::shared_ptr<nvlist_t>(l.release(), nvlist_release());
}

zpool_desc read_pool(const json_t *p, const std::string &where)
{
    machine_file_check_members(p, where, {"name", "imported", "config", "previousConfig"});
    zpool_desc out;
    out.name = machine_file_member_text(p, "name", where, 1, 255);
    const json_t *imported = json_object_get(p, "imported");
    // A missing member is tested for first, because it counts as imported.
    out.imported = imported == nullptr || machine_file_flag(p, "imported", where);
    const json_t *config = json_object_get(p, "config");
    if (!json_is_object(config))
        machine_file_fail(machine_file_place(where, "config"), "must be an object");
    out.config = read_config(config, out.name, machine_file_place(where, "config"));
    if (const json_t *previous = json_object_get(p, "previousConfig")) {
        if (!json_is_object(previous))
            machine_file_fail(machine_file_place(where, "previousConfig"), "must be an object");
        out.previous = read_config(previous, out.name, machine_file_place(where, "previousConfig"));
    }
    return out;
}

} // namespace

std::string zpools_file_path()
{
    return plat_path("/platform/zpools.json");
}

bool load_zpools_file(zpools_file &out, std::string &why)
{
    std::string path = zpools_file_path();
    json_t *raw = nullptr;
    std::string reason;
    int err = plat::load_json(path, &raw, reason);
    // Takes ownership before err is looked at, so the early return frees whatever was loaded.
    json_ptr root(raw);
    if (err != 0) {
        why = path + ": " + reason;
        return false;
    }
    try {
        machine_file_check_members(root.get(), "", {"unavailable", "pools"});
        out.unavailable = machine_file_flag(root.get(), "unavailable", "");
        // Without pools the array size is 0, the loop does not run and the file loads as having
        // none.
        const json_t *pools = json_object_get(root.get(), "pools");
        if (pools != nullptr && !json_is_array(pools))
            machine_file_fail("pools", "must be an array");
        // Pools are appended as they are read, so after a failure out may hold the earlier ones;
        // libzfs_init then discards the whole handle.
        for (size_t i = 0; i < json_array_size(pools); i++)
            out.pools.push_back(read_pool(json_array_get(pools, i), "pools[" + std::to_string(i) + "]"));
    } catch (const machine_file_error &e) {
        why = path + ": " + e.what();
        return false;
    } catch (const std::bad_alloc &) {
        why = path + ": out of memory";
        return false;
    }
    return true;
}

} // namespace plat
