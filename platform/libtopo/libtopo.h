/*
 * libtopo: the fault-management topology of the simulated machine.
 *
 * A handle (topo_open) gives access to snapshots of the machine's hardware
 * tree. topo_snap_hold reads $PLATFORM_ROOT/platform/topo.json afresh
 * (docs/topology.md is the format), builds the tree and names the snapshot
 * with a new UUID; everything read through the handle afterwards comes from
 * that snapshot until topo_snap_release or the next hold. A test or a user
 * therefore changes the topology between two holds by replacing the file.
 *
 * The tree is the "hc" (hardware component) scheme: a hidden root whose
 * children are the top-level nodes of the file. Every node has a name, an
 * instance, an optional label, a resource FMRI (a name-value list) and
 * property groups. Sensor and indicator facility nodes are ordinary children
 * of the node they belong to; their resource carries a "facility" list.
 *
 * Nodes, walks and texts of a snapshot are valid until the snapshot is
 * released. A handle is used by one thread at a time.
 *
 * Functions with an `int *errp` argument set *errp to one of the ETOPO_
 * codes below when they fail; topo_strerror gives its text.
 */
#ifndef LIBTOPO_H
#define LIBTOPO_H

#include <stddef.h>
#include <stdint.h>

#include <libnvpair.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The only interface version of topo_open. */
#define TOPO_VERSION 1

/* The hardware-component scheme, the one scheme this library walks. */
#define FM_FMRI_SCHEME_HC "hc"

typedef struct topo_hdl topo_hdl_t;
typedef struct topo_node tnode_t;
typedef struct topo_walk topo_walk_t;
typedef int32_t topo_instance_t;

/* Error codes. */
typedef enum topo_errno {
    ETOPO_UNKNOWN = 1000,   /* unknown error */
    ETOPO_NOMEM,            /* out of memory */
    ETOPO_HDL_ABIVER,       /* topo_open with another interface version */
    ETOPO_HDL_INVAL,        /* invalid argument */
    ETOPO_HDL_INIT,         /* the handle could not be set up */
    ETOPO_HDL_NOSNAP,       /* no snapshot is held */
    ETOPO_SNAP_FILE,        /* the topology file is missing or invalid */
    ETOPO_SNAP_FAULT,       /* the snapshot could not be taken */
    ETOPO_WALK_EMPTY,       /* the tree has no nodes */
    ETOPO_WALK_NOTFOUND,    /* no tree of that scheme */
    ETOPO_WALK_FAULT,       /* the walk failed */
    ETOPO_NODE_FAULT,       /* the node's data could not be read */
    ETOPO_PROP_NOENT,       /* no such property or property group */
    ETOPO_PROP_TYPE,        /* the property has another type */
    ETOPO_FMRI_MALFORM,     /* malformed FMRI */
    ETOPO_FMRI_NOTSUP,      /* FMRI of a scheme without text form */
    ETOPO_PROP_WRITE        /* the property could not be written */
} topo_errno_t;

/* The text of an error code (0 gives "no error"). */
const char *topo_strerror(int err);

/* ---- Handle and snapshots ---------------------------------------------- */

/*
 * Opens a handle. version must be TOPO_VERSION; rootdir NULL or "/" is the
 * machine root (PLATFORM_ROOT), any other folder a machine root of its own.
 * NULL with *errp on failure.
 */
topo_hdl_t *topo_open(int version, const char *rootdir, int *errp);

/* The schemes topo_open_specific knows. */
#define FM_FMRI_SCHEME_DEV "dev"

/*
 * Opens a handle restricted to one enumerator and the given schemes (an
 * array of nschemes names, each "hc" or "dev"), as a library that needs
 * only the disks opens it. The simulated machine is enumerated in one go,
 * so every enumerator sees the whole "hc" tree; a handle whose schemes do
 * not include "hc" has no tree to walk (ETOPO_WALK_NOTFOUND). NULL with
 * *errp: ETOPO_HDL_INVAL for an empty enumerator, no schemes or an unknown
 * scheme, else as topo_open.
 */
topo_hdl_t *topo_open_specific(int version, const char *rootdir, const char *enumerator, const char *const *schemes,
                               int nschemes, int *errp);
/* Releases the held snapshot, if any, and the handle. NULL is ignored. */
void topo_close(topo_hdl_t *thp);

/*
 * Takes a snapshot of the topology: reads the topology file and builds the
 * tree, releasing the snapshot held before. uuid must be NULL. Returns the
 * new snapshot's UUID text (free it with topo_hdl_strfree), or NULL with
 * *errp; on failure no snapshot is held.
 */
char *topo_snap_hold(topo_hdl_t *thp, const char *uuid, int *errp);
/* Releases the held snapshot, if any; its nodes and walks become invalid. */
void topo_snap_release(topo_hdl_t *thp);

/* Frees a text handed out by this library. NULL is ignored. */
void topo_hdl_strfree(topo_hdl_t *thp, char *str);

/* ---- Walks --------------------------------------------------------------- */

/* Verdicts of a walk callback and results of a walk step. */
#define TOPO_WALK_ERR       (-1)
#define TOPO_WALK_NEXT      0
#define TOPO_WALK_TERMINATE 1

/* Step orders. */
#define TOPO_WALK_CHILD   0x0001  /* a node, then its subtree, then its next sibling */
#define TOPO_WALK_SIBLING 0x0002  /* all siblings, then the children of each in turn */

typedef int (*topo_walk_cb_t)(topo_hdl_t *thp, tnode_t *node, void *arg);

/*
 * A walk of the held snapshot's tree of the scheme (only "hc") calling cb
 * with arg for every node but the hidden root. NULL with *errp when there
 * is no snapshot, no tree of that scheme or an empty one.
 */
topo_walk_t *topo_walk_init(topo_hdl_t *thp, const char *scheme, topo_walk_cb_t cb, void *arg,
                            int *errp);
/*
 * Runs the whole walk in the given order. TOPO_WALK_TERMINATE when every
 * node was visited or the callback returned TOPO_WALK_TERMINATE;
 * TOPO_WALK_ERR when the callback returned it, the walk failed or flag is
 * neither order. A walk runs once; later steps return TOPO_WALK_TERMINATE.
 * A failed step stores its cause in the error word given to topo_walk_init:
 * the last library call that failed for the node the walk ended on, else
 * ETOPO_WALK_FAULT; so does a step that a callback ended early right after
 * such a call failed.
 */
int topo_walk_step(topo_walk_t *twp, int flag);
void topo_walk_fini(topo_walk_t *twp);

/*
 * Calls cb for each child of node in order until one returns other than
 * TOPO_WALK_NEXT. Returns that verdict, TOPO_WALK_NEXT when all children
 * were visited, or TOPO_WALK_ERR with *errp for a bad argument.
 */
int topo_node_child_walk(topo_hdl_t *thp, tnode_t *node, topo_walk_cb_t cb, void *arg, int *errp);

/* ---- Nodes ----------------------------------------------------------------- */

const char *topo_node_name(tnode_t *node);
topo_instance_t topo_node_instance(tnode_t *node);
/* The parent node (the hidden root for a top-level node); NULL for the root. */
tnode_t *topo_node_parent(tnode_t *node);
/* 0 and the label (free it with topo_hdl_strfree), or -1 with ETOPO_PROP_NOENT when there is none. */
int topo_node_label(tnode_t *node, char **labelp, int *errp);
/*
 * 0 and a copy of the node's resource FMRI (free it with nvlist_free), or
 * -1 with *errp (the hidden root has none).
 */
int topo_node_resource(tnode_t *node, nvlist_t **resourcep, int *errp);

/* ---- Properties ------------------------------------------------------------ */

/* Names in the list topo_prop_getprops returns. */
#define TOPO_PROP_GROUP         "property-group"         /* one list per group */
#define TOPO_PROP_GROUP_NAME    "property-group-name"    /* string */
#define TOPO_PROP_GROUP_VERSION "property-group-version" /* int32 */
#define TOPO_PROP_VAL           "property"               /* one list per property */
#define TOPO_PROP_VAL_NAME      "property-name"          /* string */
#define TOPO_PROP_VAL_VAL       "property-value"         /* any type; an FMRI is a list */

/* The group and properties of sensor and indicator facility nodes. */
#define TOPO_PGROUP_FACILITY "facility"
#define TOPO_FACILITY_TYPE   "type"      /* uint32: sensor type, or LED type */
#define TOPO_SENSOR_UNITS    "units"     /* uint32 */
#define TOPO_SENSOR_READING  "reading"   /* double */
#define TOPO_SENSOR_STATE    "state"     /* uint32: state bits */
#define TOPO_LED_MODE        "mode"      /* uint32: LED state */

/* The protocol group every node has. */
#define TOPO_PGROUP_PROTOCOL "protocol"
#define TOPO_PROP_RESOURCE   "resource"  /* FMRI */
#define TOPO_PROP_LABEL      "label"     /* string, when the node has a label */
/* The group of the machine's authority texts, on every node when the machine has them. */
#define TOPO_PGROUP_AUTHORITY "authority"

/*
 * All property groups of the node: a list (names may repeat) holding one
 * TOPO_PROP_GROUP list per group in order (protocol first, then authority
 * when the machine has one, then the node's own), each with its name, its
 * version and one TOPO_PROP_VAL list per property with name and value. Free
 * it with nvlist_free. NULL with *errp on failure.
 */
nvlist_t *topo_prop_getprops(tnode_t *node, int *errp);
/* 0 and the value of an unsigned 32-bit property; -1 with ETOPO_PROP_NOENT or ETOPO_PROP_TYPE. */
int topo_prop_get_uint32(tnode_t *node, const char *pgname, const char *pname, uint32_t *valp,
                         int *errp);
/*
 * 0 and a copy of a string property (free it with topo_hdl_strfree); -1
 * with ETOPO_PROP_NOENT or ETOPO_PROP_TYPE.
 */
int topo_prop_get_string(tnode_t *node, const char *pgname, const char *pname, char **valp, int *errp);

/* Flags of a property set. */
#define TOPO_PROP_IMMUTABLE 0
#define TOPO_PROP_MUTABLE   1

/*
 * Sets an unsigned 32-bit property of the node, adding it to the group
 * when the group lacks it. The value is written into the topology file
 * (under a lock, by temporary file and rename), so the next hold of any
 * handle in any process sees it, and into the held snapshot. flag is
 * TOPO_PROP_IMMUTABLE or TOPO_PROP_MUTABLE (the file keeps no mutability).
 * 0, or -1 with *errp: ETOPO_PROP_NOENT when the node has no such group,
 * ETOPO_PROP_TYPE when the property has another type, ETOPO_PROP_WRITE when
 * the node's "write" fault switch is set, the file no longer holds the node
 * or cannot be read or written; ETOPO_NODE_FAULT under the node's
 * "properties" switch. Nothing changes on failure.
 */
int topo_prop_set_uint32(tnode_t *node, const char *pgname, const char *pname, int flag, uint32_t val, int *errp);

/* ---- FMRIs ----------------------------------------------------------------- */

/* Members of an "hc" FMRI list. */
#define FM_FMRI_SCHEME        "scheme"
#define FM_FMRI_AUTHORITY     "authority"
#define FM_FMRI_HC_ROOT       "hc-root"
#define FM_FMRI_HC_LIST       "hc-list"
#define FM_FMRI_HC_NAME       "hc-name"
#define FM_FMRI_HC_ID         "hc-id"
#define FM_FMRI_HC_SERIAL_ID  "serial"
#define FM_FMRI_HC_PART       "part"
#define FM_FMRI_HC_REVISION   "revision"
#define FM_FMRI_FACILITY      "facility"
#define FM_FMRI_FACILITY_NAME "facility-name"
#define FM_FMRI_FACILITY_TYPE "facility-type"

#define TOPO_FAC_TYPE_SENSOR    "sensor"
#define TOPO_FAC_TYPE_INDICATOR "indicator"

/*
 * The text form of an "hc" FMRI:
 *   hc://[:name=value...]/name=id[/name=id...][?facility-type=facility-name]
 * (authority members, then serial, part and revision; "%", "/", ":", "=",
 * "?" and anything outside printable ASCII in names and values as %XX).
 * 0 and the text (free it with topo_hdl_strfree), or -1 with *errp.
 */
int topo_fmri_nvl2str(topo_hdl_t *thp, nvlist_t *fmri, char **strp, int *errp);

/* ---- Names of sensor and indicator values --------------------------------- */

/* Sensor types. */
#define TOPO_SENSOR_TYPE_TEMP         0x0001
#define TOPO_SENSOR_TYPE_VOLTAGE      0x0002
#define TOPO_SENSOR_TYPE_CURRENT      0x0003
#define TOPO_SENSOR_TYPE_FAN          0x0004
#define TOPO_SENSOR_TYPE_PHYSICAL     0x0005
#define TOPO_SENSOR_TYPE_PLATFORM     0x0006
#define TOPO_SENSOR_TYPE_PROCESSOR    0x0007
#define TOPO_SENSOR_TYPE_POWER_SUPPLY 0x0008
#define TOPO_SENSOR_TYPE_POWER_UNIT   0x0009
#define TOPO_SENSOR_TYPE_COOLING      0x000a
#define TOPO_SENSOR_TYPE_POWER        0x000b
#define TOPO_SENSOR_TYPE_MEMORY       0x000c
#define TOPO_SENSOR_TYPE_BAY          0x000d
#define TOPO_SENSOR_TYPE_BATTERY      0x000e
#define TOPO_SENSOR_TYPE_PRESENCE     0x000f

/* LED types and states. */
#define TOPO_LED_TYPE_SERVICE  0
#define TOPO_LED_TYPE_LOCATE   1
#define TOPO_LED_TYPE_OK2RM    2
#define TOPO_LED_TYPE_PRESENT  3
#define TOPO_LED_TYPE_ACTIVITY 4
#define TOPO_LED_TYPE_POWER    5
#define TOPO_LED_STATE_OFF   0
#define TOPO_LED_STATE_ON    1
#define TOPO_LED_STATE_BLINK 2

/*
 * Each writes the name of a value into buf (len bytes, always terminated,
 * truncated when it does not fit); a value without a name is written as
 * "0x" and its hexadecimal digits. docs/topology.md lists the names.
 */
void topo_sensor_type_name(uint32_t type, char *buf, size_t len);
void topo_sensor_units_name(uint8_t units, char *buf, size_t len);
/* The state bits of a sensor of the given type, joined by "|"; state 0 is "OK". */
void topo_sensor_state_name(uint32_t sensor_type, uint8_t state, char *buf, size_t len);
void topo_led_type_name(uint8_t type, char *buf, size_t len);
void topo_led_state_name(uint8_t state, char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* LIBTOPO_H */
