// Finding the NVMe controller and namespace nodes behind a block device:
// the device tree's "blkdev" minor with the node's device number, its
// parent (the controller), and the controller's "devctl" minor or the
// minor named after the namespace in the blkdev node's unit address.

#include "disks_plugin.h"

#include <libdevinfo.h>
#include <plat_dev.h>

#include <strings.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

// Turns a block device path into an open descriptor on its NVMe controller or namespace node,
// using one libdevinfo snapshot. open_nvme_for_blkdev() stats the path and takes the snapshot,
// then the helpers go from device number to blkdev minor to NVMe minor, whose /devices path is
// opened. The node and minor handles belong to the snapshot, so none may be used after di_fini().
// A failed search is DI_MINOR_NIL in the helpers and -1 at the end.
di_minor_t minor_for_devt(di_node_t root, const char *driver, dev_t devt)
{
    for (di_node_t n = di_drv_first_node(driver, root); n != DI_NODE_NIL; n = di_drv_next_node(n))
        for (di_minor_t m = di_minor_next(n, DI_MINOR_NIL); m != DI_MINOR_NIL; m = di_minor_next(n, m))
            if (di_minor_devt(m) == devt)
                return m;
    return DI_MINOR_NIL;
}

// The compare ignores case and covers length characters, so the caller picks the kind of match:
// counting the terminator demands the whole name, leaving it out also accepts longer names that
// start the same.
di_minor_t nvme_minor_with_name(di_node_t node, const char *name, size_t length)
{
    for (di_minor_t m = di_minor_next(node, DI_MINOR_NIL); m != DI_MINOR_NIL; m = di_minor_next(node, m)) {
        const char *mname = di_minor_name(m);
        if (mname != nullptr && strncasecmp(mname, name, length) == 0)
            return m;
    }
    return DI_MINOR_NIL;
}

di_minor_t nvme_minor_for_bd_minor(di_minor_t bd_minor, bool ns)
{
    di_node_t blkdev = di_minor_devinfo(bd_minor);
    di_node_t ctl = di_parent_node(blkdev);
    if (ctl == DI_NODE_NIL)
        return DI_MINOR_NIL;
    if (!ns)
        return nvme_minor_with_name(ctl, "devctl", sizeof("devctl")); // the terminator too: the whole name
    const char *addr = di_bus_addr(blkdev);
    if (addr == nullptr)
        return DI_MINOR_NIL;
    // A unit address of "wABCD,0" gives "ABCD"; without a comma find() returns npos and the rest
    // is kept whole.
    std::string unit = addr[0] == 'w' ? addr + 1 : addr;
    unit = unit.substr(0, unit.find(','));
    return nvme_minor_with_name(ctl, unit.c_str(), unit.size());
}

int open_nvme_for_blkdev(const char *path, bool ns, int flags)
{
    struct stat st;
    if (plat_stat(path, &st) != 0) {
        DISK_DEBUG("Unable to stat %s\n", path);
        return -1;
    }
    // st_rdev names a device only on character and block nodes, so other types stop before the
    // search.
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
        DISK_DEBUG("%s is not a device node\n", path);
        return -1;
    }
    di_node_t root = di_init("/", DINFOCPYALL);
    if (root == DI_NODE_NIL) {
        DISK_DEBUG("Failed to open device snapshot");
        return -1;
    }
    struct tree_holder {
        di_node_t root;
        ~tree_holder() { di_fini(root); }
    } tree{root};
    di_minor_t bd = minor_for_devt(root, "blkdev", st.st_rdev);
    if (bd == DI_MINOR_NIL) {
        DISK_DEBUG("Failed to find minor node for %s\n", path);
        return -1;
    }
    di_minor_t nvme = nvme_minor_for_bd_minor(bd, ns);
    if (nvme == DI_MINOR_NIL) {
        DISK_DEBUG("Failed to find minor node for %s nvme parent\n", path);
        return -1;
    }
    // This string is allocated apart from the snapshot and must be given back with
    // di_devfs_path_free().
    char *minor_path = di_devfs_minor_path(nvme);
    if (minor_path == nullptr) {
        DISK_DEBUG("Failed to find parent path for %sn\n", path);
        return -1;
    }
    std::string devices = std::string("/devices") + minor_path;
    int fd = plat_open(devices.c_str(), flags);
    DISK_DEBUG("blkdev %s has parent NVMe path %s\n", path, devices.c_str());
    di_devfs_path_free(minor_path);
    return fd;
}
