/*
 * libdladm: the datalinks of the simulated machine.
 *
 * A handle (dladm_open) holds a snapshot of the machine's datalink
 * configuration, taken from $PLATFORM_ROOT/platform/network.json when it is
 * opened (docs/network.md is the format); everything read through the handle
 * comes from that snapshot, so one walk of the links sees one consistent
 * machine, and a test changes the machine between two opens by replacing
 * the file. A machine without the file has no datalinks.
 *
 * Every datalink has an identifier, a name, a class (a physical link, a
 * link aggregation or a VLAN), a media type, flags that say whether it is in
 * the active configuration, the persistent one or both, and MAC addresses.
 * Class-specific attributes: a physical link's device name and whether it
 * was named after its device; an aggregation's ports; a VLAN's identifier,
 * the link it is created over and whether it was forced.
 *
 * A handle is used by one thread at a time; separate handles share nothing.
 * Functions that fail return a status other than DLADM_STATUS_OK.
 */
#ifndef LIBDLADM_H
#define LIBDLADM_H

#include <stddef.h>
#include <stdint.h>

#include <plat/boolean.h>
#include <plat/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dladm_handle *dladm_handle_t;

/* A datalink identifier; 0 is never a link's. */
typedef uint32_t datalink_id_t;
#define DATALINK_INVALID_LINKID 0

/* Datalink classes; a walk takes an OR of them. */
typedef enum {
    DATALINK_CLASS_PHYS = 0x01,
    DATALINK_CLASS_VLAN = 0x02,
    DATALINK_CLASS_AGGR = 0x04
} datalink_class_t;

/* Media types (the DLPI MAC types), and the walk's wildcard. */
#define DL_ETHER 0x04
#define DL_IB    0x16
#define DL_WIFI  0x19
#define DATALINK_ANY_MEDIATYPE 0x01000000u

/* Configurations a link is in, and that a call asks about. */
#define DLADM_OPT_ACTIVE  0x00000001u
#define DLADM_OPT_PERSIST 0x00000002u

/* What a walk callback returns. */
#define DLADM_WALK_CONTINUE  0
#define DLADM_WALK_TERMINATE 1

/* Longest link name with its NUL; longest MAC address in bytes. */
#define MAXLINKNAMELEN 32
#define MAXMACADDRLEN 20
/* Buffer size for dladm_class2str and dladm_media2str. */
#define DLADM_STRSIZE 256

typedef enum {
    DLADM_STATUS_OK = 0,
    DLADM_STATUS_BADARG,           /* a null or invalid argument */
    DLADM_STATUS_FAILED,           /* the operation failed (a fault switch of the machine) */
    DLADM_STATUS_NOTFOUND,         /* no such link, or not of that class or configuration */
    DLADM_STATUS_NOMEM,
    DLADM_STATUS_BADFILE,          /* the machine description cannot be read or breaks the format */
    DLADM_STATUS_TOOSMALL          /* a caller's buffer is too small */
} dladm_status_t;

/* Attributes of a physical link. */
typedef struct dladm_phys_attr {
    datalink_id_t dp_linkid;
    char dp_dev[MAXLINKNAMELEN];   /* the device, e.g. "ixgbe0" */
    boolean_t dp_novanity;         /* the link is named after its device */
} dladm_phys_attr_t;

/* One port of an aggregation. */
typedef struct dladm_aggr_port_attr {
    datalink_id_t lp_linkid;
} dladm_aggr_port_attr_t;

/* Attributes of an aggregation; lg_ports is malloc'ed, the caller frees it. */
typedef struct dladm_aggr_grp_attr {
    datalink_id_t lg_linkid;
    uint32_t lg_nports;
    dladm_aggr_port_attr_t *lg_ports;  /* lg_nports ports in port order, NULL for none */
} dladm_aggr_grp_attr_t;

/* Attributes of a VLAN. */
typedef struct dladm_vlan_attr {
    uint16_t dv_vid;               /* VLAN identifier */
    datalink_id_t dv_linkid;       /* the link it is created over */
    boolean_t dv_force;            /* created with the force option */
} dladm_vlan_attr_t;

/* One MAC address of a link. */
typedef struct dladm_macaddr_attr {
    uint_t ma_slot;                /* position among the link's addresses */
    uint_t ma_flags;
    uchar_t ma_addr[MAXMACADDRLEN];
    uint_t ma_addrlen;             /* bytes of ma_addr in use, 0 to MAXMACADDRLEN */
} dladm_macaddr_attr_t;

/*
 * Opens a handle on a snapshot of the machine's datalinks. Fails with
 * DLADM_STATUS_BADFILE when the file cannot be read or breaks the format (a
 * message naming the file and the place goes to standard error), with
 * DLADM_STATUS_FAILED when its open switch is set.
 */
dladm_status_t dladm_open(dladm_handle_t *handle);
/* Frees the handle; NULL is ignored. */
void dladm_close(dladm_handle_t handle);

/*
 * Calls fn for every link, in the file's order, whose class is one of
 * `classes`, whose media is `media` (or any, with DATALINK_ANY_MEDIATYPE)
 * and that is in one of the configurations in flags, until fn returns
 * DLADM_WALK_TERMINATE. DLADM_STATUS_FAILED, before any call, when the
 * machine's walk switch names one of the classes.
 */
dladm_status_t dladm_walk_datalink_id(int (*fn)(dladm_handle_t, datalink_id_t, void *), dladm_handle_t handle,
                                      void *arg, datalink_class_t classes, uint32_t media, uint32_t flags);

/*
 * The link's configuration flags, class, media and name (into link, len
 * bytes); each out pointer may be NULL. DLADM_STATUS_NOTFOUND for an
 * unknown link, DLADM_STATUS_TOOSMALL when the name does not fit.
 */
dladm_status_t dladm_datalink_id2info(dladm_handle_t handle, datalink_id_t linkid, uint32_t *flagp,
                                      datalink_class_t *classp, uint32_t *mediap, char *link, size_t len);

/*
 * The attributes of a physical link, an aggregation or a VLAN in the
 * configuration that flags names. DLADM_STATUS_NOTFOUND when the link is not
 * of that class or not in that configuration.
 */
dladm_status_t dladm_phys_info(dladm_handle_t handle, datalink_id_t linkid, dladm_phys_attr_t *attr,
                               uint32_t flags);
dladm_status_t dladm_aggr_info(dladm_handle_t handle, datalink_id_t linkid, dladm_aggr_grp_attr_t *attr,
                               uint32_t flags);
dladm_status_t dladm_vlan_info(dladm_handle_t handle, datalink_id_t linkid, dladm_vlan_attr_t *attr,
                               uint32_t flags);

/*
 * Calls fn with each MAC address of the link in order, until it returns
 * B_FALSE. A link whose MAC walk switch is set reports its addresses, then
 * fails with DLADM_STATUS_FAILED.
 */
dladm_status_t dladm_walk_macaddr(dladm_handle_t handle, datalink_id_t linkid, void *arg,
                                  boolean_t (*fn)(void *, dladm_macaddr_attr_t *));

/* The text of a class or a media type ("phys", "Ethernet", ...; "unknown"), into buf. */
const char *dladm_class2str(datalink_class_t cls, char *buf);
const char *dladm_media2str(uint32_t media, char *buf);

#ifdef __cplusplus
}
#endif

#endif /* LIBDLADM_H */
