/*
 * libses: the SCSI enclosure services of the simulated machine, as far as
 * the enclosure-LED library needs them: an enclosure opened by its device
 * node, a snapshot of its nodes, a walk over them, each node's type and
 * properties, and the element control that switches an identify LED.
 *
 * The enclosures are described by <root>/platform/ses.json (docs/ses.md).
 * ses_open() reads it to find the enclosure behind the node, ses_snapshot()
 * reads it again so a snapshot shows the current state, and a control
 * rewrites it (temporary file and rename, under <root>/platform/ses.lock),
 * so the next snapshot in any process sees the LED switched.
 *
 * A snapshot is a tree: the target, its enclosure, and the enclosure's
 * elements in the file's order. Nodes and their property lists belong to
 * the snapshot and stay valid until ses_snapshot_free(). A failing call
 * leaves its reason in ses_errno() and ses_errmsg(), kept per thread. A
 * target and its snapshots serve one thread at a time.
 */
#ifndef PLAT_LIBSES_H
#define PLAT_LIBSES_H

#include <libnvpair.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version that ses_open() accepts. */
#define LIBSES_VERSION 1

typedef struct ses_target ses_target_t;
typedef struct ses_snap ses_snap_t;
typedef struct ses_node ses_node_t;

typedef enum ses_node_type {
    SES_NODE_NONE = 0,
    SES_NODE_TARGET = 1,    /* the device node opened */
    SES_NODE_ENCLOSURE = 2, /* the enclosure behind it */
    SES_NODE_ELEMENT = 4    /* one element of the enclosure */
} ses_node_type_t;

typedef enum ses_walk_action {
    SES_WALK_ACTION_CONTINUE = 0,  /* go on, into the node's children */
    SES_WALK_ACTION_PRUNE = 1,     /* go on, past the node's children */
    SES_WALK_ACTION_TERMINATE = 2  /* end the walk */
} ses_walk_action_t;

typedef ses_walk_action_t (*ses_walk_f)(ses_node_t *node, void *arg);

typedef enum ses_errno {
    ESES_NONE = 0,
    ESES_NOMEM = 1,      /* out of memory */
    ESES_VERSION = 2,    /* another interface version than LIBSES_VERSION */
    ESES_INVALID = 3,    /* a null or malformed argument */
    ESES_NOENT = 4,      /* no such device node or enclosure */
    ESES_BADFILE = 5,    /* the enclosure description cannot be read */
    ESES_IO = 6,         /* the enclosure failed the request (fault switch, write) */
    ESES_NOTSUP = 7,     /* no such control, or not on this node */
    ESES_BAD_PROP = 8    /* a property that the control cannot set */
} ses_errno_t;

/* Element types of SCSI Enclosure Services (T10 SES-3) that callers name. */
#define SES_ET_DEVICE 1
#define SES_ET_ARRAY_DEVICE 23

/* Element property names. */
#define SES_PROP_ELEMENT_TYPE "ses-element-type" /* uint64 */
#define SES_PROP_BAY_NUMBER "ses-bay-number"     /* uint64 */
#define SES_PROP_IDENT "ses-identify"            /* boolean_value */
#define SES_SAS_PROP_PHYS "ses-sas-phys"         /* nvlist array */
#define SES_SAS_PROP_ADDR "ses-sas-address"      /* uint64, in each phy */
#define SES_NVME_PROP_PORTS "ses-nvme-ports"     /* nvlist array */
#define SES_NVME_PROP_BUS "ses-nvme-bus"         /* uint8, in each port */
#define SES_NVME_PROP_DEVICE "ses-nvme-device"   /* uint8 */
#define SES_NVME_PROP_FUNCTION "ses-nvme-function" /* uint8 */

/* The control that sets element properties (today "ses-identify"). */
#define SES_CTL_OP_SETPROP "ses-ctl-setprop"

/*
 * Opens the enclosure behind a device node: a machine path, its links
 * followed inside the machine root, that must end at a node file below
 * /devices whose device path (without "/devices" and without its minor
 * name) is an enclosure of the description. NULL with ses_errno() on
 * failure (a malformed description is named in ses_errmsg() and on
 * standard error).
 */
ses_target_t *ses_open(int version, const char *path);
void ses_close(ses_target_t *target);  /* NULL is ignored */

/* A snapshot of the target's nodes as the description holds them now; NULL with ses_errno(). */
ses_snap_t *ses_snapshot(ses_target_t *target);
void ses_snapshot_free(ses_snap_t *snap);  /* NULL is ignored */

/*
 * Calls func for each node of the snapshot, parents before children, in
 * order, as its answers direct. 0, or -1 (ESES_INVALID) for a null argument.
 */
int ses_walk(ses_snap_t *snap, ses_walk_f func, void *arg);

ses_node_type_t ses_node_type(ses_node_t *node);
/* The node's properties, owned by the snapshot; NULL only for a null node. */
nvlist_t *ses_node_props(ses_node_t *node);

/*
 * Runs a control on an element: SES_CTL_OP_SETPROP with a list of the
 * properties to set (SES_PROP_IDENT, boolean_value). Stored in the
 * description at once and shown by this node's properties. 0, or -1 with
 * ses_errno().
 */
int ses_node_ctl(ses_node_t *node, const char *op, nvlist_t *arg);

/* The calling thread's last failure, its message, and the fixed text of a code. */
ses_errno_t ses_errno(void);
const char *ses_errmsg(void);
const char *ses_strerror(ses_errno_t err);

#ifdef __cplusplus
}
#endif

#endif /* PLAT_LIBSES_H */
