// Device paths by address, from a device-tree snapshot. A SAS address
// finds an "sd" disk: a multipathed one (below /scsi_vhci) by the
// "ses-sas-address" of one of its online paths, any other, when it has a
// minor node, by its "target-port". The property's value must be a prefix
// of the address given (an address with more digits still matches); an
// empty value matches nothing. A PCI address finds the NVMe namespace
// ("blkdev" under "nvme") by the first "reg" word of the controller's
// parent: bus in bits 16-23, device in 11-15, function in 8-10.

#include "libovdsk.h"

#include <libdevinfo.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned sas_flags = 0xDF0F;  // subtree, minors, properties, paths
constexpr unsigned nvme_flags = 0xDF07; // subtree, minors, properties

static_assert(sas_flags == (DINFOCPYALL | DINFOPATHS) && nvme_flags == DINFOCPYALL, "snapshot flags");

struct snapshot {
    di_node_t root;
    explicit snapshot(unsigned flags) : root(di_init("/", flags)) {}
    ~snapshot()
    {
        if (root != DI_NODE_NIL)
            di_fini(root);
    }
};

bool is_prefix(const char *value, const char *address)
{
    size_t n = strlen(value);
    return n != 0 && strncmp(value, address, n) == 0;
}

bool path_matches(di_node_t node, const char *address)
{
    for (di_path_t p = di_path_client_next_path(node, DI_PATH_NIL); p != DI_PATH_NIL;
         p = di_path_client_next_path(node, p)) {
        char *value = nullptr;
        if (di_path_state(p) == DI_PATH_STATE_ONLINE &&
            di_path_prop_lookup_strings(p, "ses-sas-address", &value) > 0 && is_prefix(value, address))
            return true;
    }
    return false;
}

bool target_port_matches(di_node_t node, const char *address)
{
    char *value = nullptr;
    return di_minor_next(node, DI_MINOR_NIL) != DI_MINOR_NIL &&
           di_prop_lookup_strings(DDI_DEV_T_ANY, node, "target-port", &value) > 0 && is_prefix(value, address);
}

// Copies the node's device path out; 0, or -1 when it cannot be had.
int32_t path_out_of(di_node_t node, char *path_out)
{
    char *path = di_devfs_path(node);
    if (path == nullptr)
        return -1;
    snprintf(path_out, OV_DSK_FSPATH_LEN, "%s", path);
    di_devfs_path_free(path);
    return 0;
}

bool is_vhci_client(di_node_t node)
{
    char *path = di_devfs_path(node);
    bool vhci = path != nullptr && strncmp(path, "/scsi_vhci", 10) == 0;
    di_devfs_path_free(path);
    return vhci;
}

bool pci_matches(di_node_t blkdev, int bus, int dev, int func)
{
    di_node_t ctl = di_parent_node(blkdev);
    const char *driver = ctl != DI_NODE_NIL ? di_driver_name(ctl) : nullptr;
    if (driver == nullptr || strcmp(driver, "nvme") != 0)
        return false;
    di_node_t bridge = di_parent_node(ctl);
    int *reg = nullptr;
    if (bridge == DI_NODE_NIL || di_prop_lookup_ints(DDI_DEV_T_ANY, bridge, "reg", &reg) <= 0)
        return false;
    unsigned word = (unsigned)reg[0];
    return (int)((word >> 16) & 0xff) == bus && (int)((word >> 11) & 0x1f) == dev && (int)((word >> 8) & 0x7) == func;
}

} // namespace

extern "C" int32_t ov_dsk_lookup_fspath(char *sas_address, char *path_out)
{
    if (sas_address == nullptr || path_out == nullptr)
        return -1;
    snapshot tree(sas_flags);
    if (tree.root == DI_NODE_NIL)
        return -1;
    for (di_node_t n = di_drv_first_node("sd", tree.root); n != DI_NODE_NIL; n = di_drv_next_node(n)) {
        bool match = is_vhci_client(n) ? path_matches(n, sas_address) : target_port_matches(n, sas_address);
        if (match)
            return path_out_of(n, path_out);
    }
    return -1;
}

extern "C" int32_t ov_dsk_lookup_nvme_fspath(int bus, int dev, int func, char *path_out)
{
    if (path_out == nullptr)
        return -1;
    snapshot tree(nvme_flags);
    if (tree.root == DI_NODE_NIL)
        return -1;
    for (di_node_t n = di_drv_first_node("blkdev", tree.root); n != DI_NODE_NIL; n = di_drv_next_node(n))
        if (pci_matches(n, bus, dev, func))
            return path_out_of(n, path_out);
    return -1;
}
