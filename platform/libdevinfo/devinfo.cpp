// The device tree of the simulated machine, made when a snapshot is taken
// from the drives file (which NVMe drives there are, and where the drive
// model's nodes put them) and the disks file (what a drive's "nvme" entry
// sets). A snapshot owns its nodes; the root points at the snapshot.

#include "libdevinfo.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disks_file.h"
#include "drive_desc.h"

struct di_snapshot;

struct di_minor {
    std::string name;
    dev_t devt;
    di_node *node;
};

struct di_node {
    std::string driver;
    std::string bus_addr; // empty: none
    std::string path;     // below /devices
    di_node *parent = nullptr;
    std::vector<std::unique_ptr<di_minor>> minors;
    di_snapshot *snapshot = nullptr;
};

struct di_snapshot {
    std::vector<std::unique_ptr<di_node>> nodes; // the root first
};

namespace {

// Numbers of the drive model's nodes.
constexpr uint32_t disk_major = 203;
constexpr uint32_t devctl_major = 204;

di_node *add_node(di_snapshot &s, di_node *parent, const std::string &driver, const std::string &addr,
                  const std::string &path)
{
    s.nodes.push_back(std::make_unique<di_node>());
    di_node *n = s.nodes.back().get();
    n->driver = driver;
    n->bus_addr = addr;
    n->path = path;
    n->parent = parent;
    n->snapshot = &s;
    return n;
}

void add_minor(di_node *n, const std::string &name, dev_t devt)
{
    n->minors.push_back(std::make_unique<di_minor>(di_minor{name, devt, n}));
}

// The namespace's minor name a unit address gives: without a leading 'w', up to the first ','.
std::string namespace_of(const std::string &addr)
{
    std::string s = !addr.empty() && addr[0] == 'w' ? addr.substr(1) : addr;
    return s.substr(0, s.find(','));
}

void add_nvme_drive(di_snapshot &s, unsigned n, const drive_sim::drive_desc &d, const disks_sim::nvme_data *nv)
{
    char wwn[24];
    snprintf(wwn, sizeof(wwn), "%016" PRIX64, d.wwn);
    std::string ctl_path = "/pci@0,0/pci8086,2030@" + std::to_string(n + 1) + "/nvme@0";
    di_node *ctl = add_node(s, s.nodes[0].get(), "nvme", "0", ctl_path);
    std::string addr = nv != nullptr && !nv->unit_address.empty() ? nv->unit_address : "w" + std::string(wwn) + ",0";
    std::string ns = nv != nullptr && !nv->namespace_minor.empty() ? nv->namespace_minor : namespace_of(addr);
    add_minor(ctl, "devctl", makedev(devctl_major, n));
    add_minor(ctl, ns, makedev(devctl_major, 256 + n));
    di_node *blk = add_node(s, ctl, "blkdev", addr, ctl_path + "/blkdev@" + addr);
    dev_t raw = makedev(disk_major, d.index * 16);
    if (nv != nullptr && nv->device)
        raw = makedev(nv->device->first, nv->device->second);
    add_minor(blk, "q,raw", raw);
}

bool build(di_snapshot &s)
{
    add_node(s, nullptr, "rootnex", "", "/");
    std::vector<drive_sim::drive_desc> drives;
    std::string why;
    struct stat st;
    bool no_drives = stat(drive_sim::drives_file_path().c_str(), &st) != 0 && errno == ENOENT;
    if (!no_drives && !drive_sim::load_drives(drives, why)) {
        fprintf(stderr, "libdevinfo: %s\n", why.c_str());
        return false;
    }
    disks_sim::disks_file disks;
    if (disks_sim::load_disks(disks, why) < 0) {
        fprintf(stderr, "libdevinfo: %s\n", why.c_str());
        return false;
    }
    unsigned n = 0;
    for (const auto &d : drives) {
        if (d.xport != drive_sim::transport::nvme)
            continue;
        const disks_sim::disk *entry = disks_sim::find_disk(disks, d.ctd);
        add_nvme_drive(s, n++, d, entry != nullptr && entry->nvme ? &*entry->nvme : nullptr);
    }
    return true;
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

} // namespace

extern "C" di_node_t di_init(const char *phys_path, uint_t)
{
    if (phys_path == nullptr || strcmp(phys_path, "/") != 0) {
        errno = EINVAL;
        return DI_NODE_NIL;
    }
    auto *s = new (std::nothrow) di_snapshot;
    if (s == nullptr) {
        errno = ENOMEM;
        return DI_NODE_NIL;
    }
    try {
        if (!build(*s)) {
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

extern "C" char *di_bus_addr(di_node_t node)
{
    if (node == DI_NODE_NIL || node->bus_addr.empty())
        return nullptr;
    return const_cast<char *>(node->bus_addr.c_str());
}

extern "C" di_minor_t di_minor_next(di_node_t node, di_minor_t minor)
{
    if (node == DI_NODE_NIL) {
        errno = EINVAL;
        return DI_MINOR_NIL;
    }
    size_t i = 0;
    if (minor != DI_MINOR_NIL) {
        while (i < node->minors.size() && node->minors[i].get() != minor)
            i++;
        i++;
    }
    if (i >= node->minors.size()) {
        errno = ENXIO;
        return DI_MINOR_NIL;
    }
    return node->minors[i].get();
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
    std::string path = minor->node->path + ":" + minor->name;
    char *out = strdup(path.c_str());
    if (out == nullptr)
        errno = ENOMEM;
    return out;
}

extern "C" void di_devfs_path_free(char *path)
{
    free(path);
}
