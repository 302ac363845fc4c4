// Property writes that outlive the snapshot. The topology file is the
// machine, so a write goes into it: under a lock shared by every process
// (topo.lock beside the file; a write that does not get it within the
// machine-file layer's bound fails), the file is read again, the node is found by
// its path of names and instances (a facility by its type and name), the
// property is set or added in its group, and the file is replaced by
// temporary file and rename. Readers never lock: a hold reads either the
// old file or the new one. The node is looked up afresh because the file
// may have been replaced since the snapshot was taken; a file that no
// longer holds the node refuses the write rather than guess.

#include "topo_impl.h"

#include <plat/machine_file.h>
#include <plat_fileio.h>

#include <jansson.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace topo {

namespace {

using plat::json_ptr;

std::string text_of(const json_t *obj, const char *key)
{
    const char *s = json_string_value(json_object_get(obj, key));
    return s != nullptr ? s : "";
}

// The instance a file node gives (0 when it gives none), or -1 for one
// that is not a valid instance.
int64_t instance_of(const json_t *obj)
{
    const json_t *v = json_object_get(obj, "instance");
    if (v == nullptr)
        return 0;
    try {
        return plat::machine_file_integer<int32_t>(v, "instance");
    } catch (const plat::machine_file_error &) {
        return -1;
    }
}

bool same_node(const json_t *obj, const topo_node *n)
{
    if (!json_is_object(obj) || text_of(obj, "name") != n->name)
        return false;
    const json_t *fac = json_object_get(obj, "facility");
    if (n->facility)
        return json_is_string(fac) && *n->facility == json_string_value(fac);
    return fac == nullptr && instance_of(obj) == n->instance;
}

// The file's object for the node, or nullptr.
json_t *file_node(json_t *top, const topo_node *node)
{
    std::vector<const topo_node *> path;
    for (const topo_node *n = node; n != nullptr && n->parent != nullptr; n = n->parent)
        path.insert(path.begin(), n);
    json_t *list = json_object_get(top, "hc");
    json_t *found = nullptr;
    for (const topo_node *step : path) {
        found = nullptr;
        for (size_t i = 0; i < json_array_size(list) && found == nullptr; i++)
            if (same_node(json_array_get(list, i), step))
                found = json_array_get(list, i);
        if (found == nullptr)
            return nullptr;
        list = json_object_get(found, "children");
    }
    return found;
}

// The member array key of obj, made when missing; nullptr when it is no array.
json_t *array_member(json_t *obj, const char *key)
{
    json_t *a = json_object_get(obj, key);
    if (a == nullptr) {
        a = json_array();
        if (a == nullptr || json_object_set_new(obj, key, a) != 0)
            return nullptr;
    }
    return json_is_array(a) ? a : nullptr;
}

// The object of the array whose "name" is name, appended when missing.
json_t *named(json_t *array, const char *name, json_t *(*make)(const char *))
{
    for (size_t i = 0; i < json_array_size(array); i++) {
        json_t *e = json_array_get(array, i);
        if (text_of(e, "name") == name)
            return e;
    }
    json_t *e = make(name);
    return e != nullptr && json_array_append_new(array, e) == 0 ? e : nullptr;
}

json_t *new_group(const char *name)
{
    return json_pack("{s:s, s:[]}", "name", name, "properties");
}

json_t *new_property(const char *name)
{
    return json_pack("{s:s}", "name", name);
}

// Sets the property in the file's node: 0 or an ETOPO code.
int set_in_file(json_t *obj, const char *pgname, const char *pname, uint32_t value)
{
    json_t *groups = array_member(obj, "propertyGroups");
    json_t *group = groups != nullptr ? named(groups, pgname, new_group) : nullptr;
    json_t *props = group != nullptr ? array_member(group, "properties") : nullptr;
    json_t *prop = props != nullptr ? named(props, pname, new_property) : nullptr;
    if (prop == nullptr)
        return ETOPO_PROP_WRITE;
    const char *key;
    json_t *v;
    json_object_foreach(prop, key, v) {
        if (std::strcmp(key, "name") != 0 && std::strcmp(key, "uint32") != 0)
            return ETOPO_PROP_TYPE;
    }
    return json_object_set_new(prop, "uint32", json_integer(value)) == 0 ? 0 : ETOPO_NOMEM;
}

std::string lock_path(const std::string &file)
{
    const std::string suffix = ".json";
    bool json = file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
    return (json ? file.substr(0, file.size() - suffix.size()) : file) + ".lock";
}

int refused(const std::string &file, const std::string &why)
{
    std::fprintf(stderr, "libtopo: %s: %s\n", file.c_str(), why.c_str());
    return ETOPO_PROP_WRITE;
}

} // namespace

int persist_uint32(topo_node *node, const char *pgname, const char *pname, uint32_t value)
{
    const std::string &file = node->tree->file;
    plat::file_lock lock(lock_path(file), plat::lock_wait_ms);
    if (lock.error() != 0)
        return refused(lock_path(file), std::strerror(lock.error()));
    json_t *raw = nullptr;
    std::string why;
    if (plat::load_json(file, &raw, why) != 0)
        return refused(file, why);
    json_ptr top(raw);
    json_t *obj = file_node(top.get(), node);
    if (obj == nullptr)
        return refused(file, "no longer holds the node " + node->name + " written to");
    if (int err = set_in_file(obj, pgname, pname, value); err != 0)
        return err;
    if (int e = plat::replace_file(file, plat::format_json(top.get()), 0644, true); e != 0)
        return refused(file, std::strerror(e));
    return 0;
}

} // namespace topo
