/*
 * libdevinfo: a snapshot of the machine's device tree. On the simulated
 * machine the tree holds (docs/disks.md, "The device tree"):
 *
 * - for each NVMe drive of <root>/platform/drives.json (the n-th counted
 *   from 1), the PCI bridge /pci@0,0/pci8086,2030@<n> with its "reg", under
 *   it the "nvme" controller node .../nvme@0 with its minors "devctl" and
 *   the namespace's, and under that a "blkdev" node whose unit address is
 *   "w<WWN>,0" and whose minor "q,raw" has the device number of the drive's
 *   raw node; the drive's "nvme" and "devinfo" entries in
 *   platform/disks.json may set the unit address, the namespace minor's
 *   name, the raw minor's device number and the bridge's "reg";
 * - for each drive of platform/disks.json with a "devinfo" path, an "sd"
 *   node there, with its minor nodes, its "target-port" and its multipath
 *   paths (state and "ses-sas-address");
 * - the enclosures of platform/ses.json, nodes of driver "ses" (minor "0")
 *   or "quelta_ses" (minor "ses0");
 * - "/pseudo/hbrm@0" (driver "hbrm", minor "admin") when the machine has the
 *   node file /devices/pseudo/hbrm@0:admin.
 *
 * A snapshot is read when taken and lives until di_fini(); its nodes,
 * minors, paths and texts stay valid until then. Functions return
 * DI_NODE_NIL, DI_MINOR_NIL or DI_PATH_NIL (with errno) when there is no
 * such node, minor or path.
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
typedef struct di_path *di_path_t;

#define DI_NODE_NIL ((di_node_t)0)
#define DI_MINOR_NIL ((di_minor_t)0)
#define DI_PATH_NIL ((di_path_t)0)

/* Snapshot flags: what a snapshot holds besides the nodes. */
#define DIIOC (0xdf << 8)
#define DINFOSUBTREE (DIIOC | 0x01)
#define DINFOMINOR (DIIOC | 0x02)   /* minor nodes */
#define DINFOPROP (DIIOC | 0x04)    /* properties */
#define DINFOPATHS (DIIOC | 0x08)   /* multipath paths */
#define DINFOFORCE (DIIOC | 0x20)   /* attach every driver first */
#define DINFOCPYALL (DINFOSUBTREE | DINFOMINOR | DINFOPROP)

/* Any device (property lookups). */
#define DDI_DEV_T_ANY ((dev_t)-2)
#define DDI_DEV_T_NONE ((dev_t)-1)

typedef enum {
    DI_PATH_STATE_UNKNOWN = 0,
    DI_PATH_STATE_OFFLINE = 1,
    DI_PATH_STATE_STANDBY = 2,
    DI_PATH_STATE_ONLINE = 3,
    DI_PATH_STATE_FAULT = 4
} di_path_state_t;

/*
 * A snapshot of the tree below phys_path ("/" for the whole tree; nothing
 * else is supported: EINVAL); flag is made of the DINFO bits above (others:
 * EINVAL). DI_NODE_NIL with errno on failure (EIO for a machine description
 * that cannot be read, with a message naming it).
 */
di_node_t di_init(const char *phys_path, uint_t flag);
void di_fini(di_node_t root);

/* The first node bound to a driver, and the next one. */
di_node_t di_drv_first_node(const char *drv_name, di_node_t root);
di_node_t di_drv_next_node(di_node_t node);
di_node_t di_parent_node(di_node_t node);
/* The node's name ("disk" of "disk@g5000cca2a1b2c001"). */
char *di_node_name(di_node_t node);
/* The node's unit address, or null when it has none. */
char *di_bus_addr(di_node_t node);
/* The driver bound to the node, or null when none is. */
char *di_driver_name(di_node_t node);
/* The node's path below /devices ("/scsi_vhci/disk@g5000cca2a1b2c001"), freed with di_devfs_path_free(). */
char *di_devfs_path(di_node_t node);

/* The node's minor after minor (the first for DI_MINOR_NIL). */
di_minor_t di_minor_next(di_node_t node, di_minor_t minor);
dev_t di_minor_devt(di_minor_t minor);
char *di_minor_name(di_minor_t minor);
di_node_t di_minor_devinfo(di_minor_t minor);
/* The minor's path below /devices ("/pci@0,0/.../nvme@0:devctl"), freed with di_devfs_path_free(). */
char *di_devfs_minor_path(di_minor_t minor);
void di_devfs_path_free(char *path);

/*
 * A property of a node (dev is DDI_DEV_T_ANY or any device): its values
 * in *prop_data, strings one after another each with its terminator. The
 * number of values, or -1 with errno ENXIO when the node has no such
 * property of that type, EINVAL for bad arguments.
 */
int di_prop_lookup_strings(dev_t dev, di_node_t node, const char *prop_name, char **prop_data);
int di_prop_lookup_ints(dev_t dev, di_node_t node, const char *prop_name, int **prop_data);

/* A multipath client node's path after path (the first for DI_PATH_NIL). */
di_path_t di_path_client_next_path(di_node_t node, di_path_t path);
di_node_t di_path_client_node(di_path_t path);
di_path_state_t di_path_state(di_path_t path);
/* A string property of a path, as di_prop_lookup_strings(). */
int di_path_prop_lookup_strings(di_path_t path, const char *prop_name, char **prop_data);

#ifdef __cplusplus
}
#endif

#endif /* LIBDEVINFO_H */
