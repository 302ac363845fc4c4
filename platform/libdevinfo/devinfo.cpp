// The libdevinfo calls over a snapshot (devinfo_tree.h). A snapshot owns
// its nodes and the root points at it; what a snapshot holds besides the
// nodes (minors, properties, paths) answers only when its flags asked for it.

#include "libdevinfo.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "devinfo_tree.h"

namespace {

constexpr unsigned known_flags = DINFOSUBTREE | DINFOMINOR | DINFOPROP | DINFOPATHS | DINFOFORCE;

bool holds(const di_node *node, unsigned flag)
{
    return (node->snapshot->flags & flag & 0xff) != 0;
}

di_node *next_of_driver(const di_snapshot &s, size_t from, const std::string &driver)
{
    for (size_t i = from; i < s.nodes.size(); i++)
        if (s.nodes[i]->driver == driver)
            return s.nodes[i].get();
    errno = ENXIO;
    return nullptr;
}

size_t place_of(const di_node *node)
{
    const auto &nodes = node->snapshot->nodes;
    for (size_t i = 0; i < nodes.size(); i++)
        if (nodes[i].get() == node)
            return i;
    return nodes.size();
}

char *dup_path(const std::string &path)
{
    char *out = strdup(path.c_str());
    if (out == nullptr)
        errno = ENOMEM;
    return out;
}

// The values of a property of the wanted kind, as the lookups answer.
int lookup(const std::vector<di_prop> &props, const char *name, bool ints, void **data)
{
    if (name == nullptr || data == nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (const auto &p : props)
        if (p.name == name && p.is_ints == ints) {
            *data = ints ? (void *)p.ints.data() : (void *)p.strings.data();
            return p.count;
        }
    errno = ENXIO;
    return -1;
}

// The element after item in a node's list (the first for null), or null with ENXIO.
template <class T> T *next_in(const std::vector<std::unique_ptr<T>> &list, const T *item, bool held)
{
    size_t i = 0;
    if (item != nullptr) {
        while (i < list.size() && list[i].get() != item)
            i++;
        i++;
    }
    if (!held || i >= list.size()) {
        errno = ENXIO;
        return nullptr;
    }
    return list[i].get();
}

} // namespace

extern "C" di_node_t di_init(const char *phys_path, uint_t flag)
{
    if (phys_path == nullptr || strcmp(phys_path, "/") != 0 || (flag & ~known_flags) != 0) {
        errno = EINVAL;
        return DI_NODE_NIL;
    }
    auto *s = new (std::nothrow) di_snapshot;
    if (s == nullptr) {
        errno = ENOMEM;
        return DI_NODE_NIL;
    }
    s->flags = flag;
    try {
        if (!devinfo::build(*s)) {
            delete s;
            errno = EIO;
            return DI_NODE_NIL;
        }
    } catch (const std::bad_alloc &) {
        delete s;
        errno = ENOMEM;
        return DI_NODE_NIL;
    }
    return s->nodes[0].get();
}

extern "C" void di_fini(di_node_t root)
{
    if (root != DI_NODE_NIL)
        delete root->snapshot;
}

extern "C" di_node_t di_drv_first_node(const char *drv_name, di_node_t root)
{
    if (drv_name == nullptr || root == DI_NODE_NIL) {
        errno = EINVAL;
        return DI_NODE_NIL;
    }
    return next_of_driver(*root->snapshot, 0, drv_name);
}

extern "C" di_node_t di_drv_next_node(di_node_t node)
{
    if (node == DI_NODE_NIL) {
        errno = EINVAL;
        return DI_NODE_NIL;
    }
    return next_of_driver(*node->snapshot, place_of(node) + 1, node->driver);
}

extern "C" di_node_t di_parent_node(di_node_t node)
{
    if (node == DI_NODE_NIL || node->parent == nullptr) {
        errno = node == DI_NODE_NIL ? EINVAL : ENXIO;
        return DI_NODE_NIL;
    }
    return node->parent;
}

extern "C" char *di_node_name(di_node_t node)
{
    return node != DI_NODE_NIL ? const_cast<char *>(node->name.c_str()) : nullptr;
}

extern "C" char *di_bus_addr(di_node_t node)
{
    if (node == DI_NODE_NIL || node->bus_addr.empty())
        return nullptr;
    return const_cast<char *>(node->bus_addr.c_str());
}

extern "C" char *di_driver_name(di_node_t node)
{
    if (node == DI_NODE_NIL || node->driver.empty())
        return nullptr;
    return const_cast<char *>(node->driver.c_str());
}

extern "C" char *di_devfs_path(di_node_t node)
{
    if (node == DI_NODE_NIL) {
        errno = EINVAL;
        return nullptr;
    }
    return dup_path(node->path);
}

extern "C" di_minor_t di_minor_next(di_node_t node, di_minor_t minor)
{
    if (node == DI_NODE_NIL) {
        errno = EINVAL;
        return DI_MINOR_NIL;
    }
    return next_in(node->minors, minor, holds(node, DINFOMINOR));
}

extern "C" dev_t di_minor_devt(di_minor_t minor)
{
    return minor != DI_MINOR_NIL ? minor->devt : makedev(0xffffffffu, 0xffffffffu);
}

extern "C" char *di_minor_name(di_minor_t minor)
{
    return minor != DI_MINOR_NIL ? const_cast<char *>(minor->name.c_str()) : nullptr;
}

extern "C" di_node_t di_minor_devinfo(di_minor_t minor)
{
    return minor != DI_MINOR_NIL ? minor->node : DI_NODE_NIL;
}

extern "C" char *di_devfs_minor_path(di_minor_t minor)
{
    if (minor == DI_MINOR_NIL) {
        errno = EINVAL;
        return nullptr;
    }
    return dup_path(minor->node->path + ":" + minor->name);
}

extern "C" void di_devfs_path_free(char *path)
{
    free(path);
}

extern "C" int di_prop_lookup_strings(dev_t, di_node_t node, const char *prop_name, char **prop_data)
{
    if (node == DI_NODE_NIL) {
        errno = EINVAL;
        return -1;
    }
    static const std::vector<di_prop> none;
    return lookup(holds(node, DINFOPROP) ? node->props : none, prop_name, false, (void **)prop_data);
}

extern "C" int di_prop_lookup_ints(dev_t, di_node_t node, const char *prop_name, int **prop_data)
{
    if (node == DI_NODE_NIL) {
        errno = EINVAL;
        return -1;
    }
    static const std::vector<di_prop> none;
    return lookup(holds(node, DINFOPROP) ? node->props : none, prop_name, true, (void **)prop_data);
}

extern "C" di_path_t di_path_client_next_path(di_node_t node, di_path_t path)
{
    if (node == DI_NODE_NIL) {
        errno = EINVAL;
        return DI_PATH_NIL;
    }
    return next_in(node->paths, path, holds(node, DINFOPATHS));
}

extern "C" di_node_t di_path_client_node(di_path_t path)
{
    return path != DI_PATH_NIL ? path->client : DI_NODE_NIL;
}

extern "C" di_path_state_t di_path_state(di_path_t path)
{
    return path != DI_PATH_NIL ? path->state : DI_PATH_STATE_UNKNOWN;
}

extern "C" int di_path_prop_lookup_strings(di_path_t path, const char *prop_name, char **prop_data)
{
    if (path == DI_PATH_NIL) {
        errno = EINVAL;
        return -1;
    }
    return lookup(path->props, prop_name, false, (void **)prop_data);
}
