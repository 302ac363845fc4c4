/*
 * libdevinfo: a snapshot of the machine's device tree. On the simulated
 * machine the tree holds what the drive nodes stand for: for each NVMe
 * drive of <root>/platform/drives.json (the n-th counted from 1), an "nvme"
 * controller node /pci@0,0/pci8086,2030@<n>/nvme@0 with its minors
 * "devctl" and the namespace's, and under it a "blkdev" node whose unit
 * address is "w<WWN>,0" and whose minor "q,raw" has the device number of the
 * drive's raw node. The drive's "nvme" entry in platform/disks.json may set
 * the unit address, the namespace minor's name and the raw minor's device
 * number (docs/disks.md).
 *
 * A snapshot is read when taken and lives until di_fini(); its nodes,
 * minors and texts stay valid until then. Functions return DI_NODE_NIL or
 * DI_MINOR_NIL (with errno) when there is no such node or minor.
 */
#ifndef LIBDEVINFO_H
#define LIBDEVINFO_H

#include <sys/types.h>

#include <plat/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct di_node *di_node_t;
typedef struct di_minor *di_minor_t;

#define DI_NODE_NIL ((di_node_t)0)
#define DI_MINOR_NIL ((di_minor_t)0)

/* Snapshot flags. */
#define DINFOSUBTREE 0x01
#define DINFOMINOR 0x02
#define DINFOPROP 0x04
#define DINFOCPYALL (DINFOSUBTREE | DINFOMINOR | DINFOPROP)

/*
 * A snapshot of the tree below phys_path ("/" for the whole tree; nothing
 * else is supported: EINVAL). DI_NODE_NIL with errno on failure (EIO for a
 * machine description that cannot be read, with a message naming it).
 */
di_node_t di_init(const char *phys_path, uint_t flag);
void di_fini(di_node_t root);

/* The first node bound to a driver, and the next one. */
di_node_t di_drv_first_node(const char *drv_name, di_node_t root);
di_node_t di_drv_next_node(di_node_t node);
di_node_t di_parent_node(di_node_t node);
/* The node's unit address, or null when it has none. */
char *di_bus_addr(di_node_t node);

/* The node's minor after minor (the first for DI_MINOR_NIL). */
di_minor_t di_minor_next(di_node_t node, di_minor_t minor);
dev_t di_minor_devt(di_minor_t minor);
char *di_minor_name(di_minor_t minor);
di_node_t di_minor_devinfo(di_minor_t minor);
/* The minor's path below /devices ("/pci@0,0/.../nvme@0:devctl"), freed with di_devfs_path_free(). */
char *di_devfs_minor_path(di_minor_t minor);
void di_devfs_path_free(char *path);

#ifdef __cplusplus
}
#endif

#endif /* LIBDEVINFO_H */
