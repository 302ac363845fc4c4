// Property reads and writes on the nodes of a held snapshot. A node's
// groups are the lists topo_prop_getprops copies; reads find the group and
// the property by name, writes change the value in place after the
// topology file has taken it (topo_write.cpp), so the snapshot and the
// file never disagree about a write that succeeded.

#include "topo_impl.h"

#include <cstdlib>
#include <cstring>
#include <new>

using topo::set_err;

namespace {

// The value pair of a property, after the checks every access shares.
int lookup(tnode_t *node, const char *pgname, const char *pname, nvlist_t **propp)
{
    if (node == nullptr || pgname == nullptr || pname == nullptr)
        return ETOPO_HDL_INVAL;
    if (node->fail_properties)
        return ETOPO_NODE_FAULT;
    nvlist_t *group = topo::find_group(node, pgname);
    nvlist_t *prop = group != nullptr ? topo::find_property(group, pname) : nullptr;
    if (prop == nullptr)
        return ETOPO_PROP_NOENT;
    *propp = prop;
    return 0;
}

int set_uint32(tnode_t *node, const char *pgname, const char *pname, int flag, uint32_t val)
{
    if (node == nullptr || pgname == nullptr || pname == nullptr ||
        (flag != TOPO_PROP_IMMUTABLE && flag != TOPO_PROP_MUTABLE))
        return ETOPO_HDL_INVAL;
    if (node->fail_properties)
        return ETOPO_NODE_FAULT;
    nvlist_t *group = topo::find_group(node, pgname);
    if (group == nullptr)
        return ETOPO_PROP_NOENT;
    nvlist_t *prop = topo::find_property(group, pname);
    uint32_t old = 0;
    if (prop != nullptr && nvlist_lookup_uint32(prop, TOPO_PROP_VAL_VAL, &old) != 0)
        return ETOPO_PROP_TYPE;
    if (node->fail_write)
        return ETOPO_PROP_WRITE;

    // A new property is made before the file changes, so only the file
    // write can fail once it has.
    topo::nvl_ptr added;
    if (prop == nullptr) {
        added = topo::new_list(true);
        if (!added || nvlist_add_string(added.get(), TOPO_PROP_VAL_NAME, pname) != 0 ||
            nvlist_add_uint32(added.get(), TOPO_PROP_VAL_VAL, val) != 0)
            return ETOPO_NOMEM;
    }
    if (int err = topo::persist_uint32(node, pgname, pname, val); err != 0)
        return err;
    int rc = prop != nullptr ? nvlist_add_uint32(prop, TOPO_PROP_VAL_VAL, val)
                             : nvlist_add_nvlist(group, TOPO_PROP_VAL, added.get());
    return rc == 0 ? 0 : ETOPO_NOMEM;
}

} // namespace

namespace topo {

nvlist_t *find_group(topo_node *node, const char *pgname)
{
    nvlist_t *props = node->props.get();
    if (props == nullptr)
        return nullptr;
    for (nvpair_t *g = nvlist_next_nvpair(props, nullptr); g != nullptr; g = nvlist_next_nvpair(props, g)) {
        nvlist_t *group = nullptr;
        char *name = nullptr;
        if (nvpair_value_nvlist(g, &group) == 0 && nvlist_lookup_string(group, TOPO_PROP_GROUP_NAME, &name) == 0 &&
            std::strcmp(name, pgname) == 0)
            return group;
    }
    return nullptr;
}

nvlist_t *find_property(nvlist_t *group, const char *pname)
{
    for (nvpair_t *p = nvlist_next_nvpair(group, nullptr); p != nullptr; p = nvlist_next_nvpair(group, p)) {
        nvlist_t *prop = nullptr;
        char *name = nullptr;
        if (std::strcmp(nvpair_name(p), TOPO_PROP_VAL) == 0 && nvpair_value_nvlist(p, &prop) == 0 &&
            nvlist_lookup_string(prop, TOPO_PROP_VAL_NAME, &name) == 0 && std::strcmp(name, pname) == 0)
            return prop;
    }
    return nullptr;
}

} // namespace topo

extern "C" {

int topo_prop_get_uint32(tnode_t *node, const char *pgname, const char *pname, uint32_t *valp, int *errp)
{
    nvlist_t *prop = nullptr;
    int err = valp == nullptr ? ETOPO_HDL_INVAL : lookup(node, pgname, pname, &prop);
    if (err == 0 && nvlist_lookup_uint32(prop, TOPO_PROP_VAL_VAL, valp) != 0)
        err = ETOPO_PROP_TYPE;
    if (err != 0) {
        set_err(errp, err);
        return -1;
    }
    return 0;
}

int topo_prop_get_string(tnode_t *node, const char *pgname, const char *pname, char **valp, int *errp)
{
    nvlist_t *prop = nullptr;
    char *value = nullptr;
    int err = valp == nullptr ? ETOPO_HDL_INVAL : lookup(node, pgname, pname, &prop);
    if (err == 0 && nvlist_lookup_string(prop, TOPO_PROP_VAL_VAL, &value) != 0)
        err = ETOPO_PROP_TYPE;
    if (err == 0 && (*valp = strdup(value)) == nullptr)
        err = ETOPO_NOMEM;
    if (err != 0) {
        set_err(errp, err);
        return -1;
    }
    return 0;
}

int topo_prop_set_uint32(tnode_t *node, const char *pgname, const char *pname, int flag, uint32_t val, int *errp)
{
    int err;
    try {
        err = set_uint32(node, pgname, pname, flag, val);
    } catch (const std::bad_alloc &) {
        err = ETOPO_NOMEM;
    }
    if (err != 0) {
        set_err(errp, err);
        return -1;
    }
    return 0;
}

} // extern "C"
