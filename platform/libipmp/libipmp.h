/*
 * libipmp: the IP multipathing groups of the simulated machine.
 *
 * A handle (ipmp_open) holds a snapshot of the machine's IPMP configuration,
 * taken from $PLATFORM_ROOT/platform/network.json when it is opened
 * (docs/network.md is the format). A group has a name and a list of member
 * interfaces; an interface belongs to at most one group. A machine without
 * the file has no groups.
 *
 * Every call returns IPMP_SUCCESS or one of the codes below; ipmp_errmsg
 * gives its text. What a get call hands out is freed with its free call.
 * A handle is used by one thread at a time.
 */
#ifndef LIBIPMP_H
#define LIBIPMP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest group and interface name with its NUL. */
#define LIFGRNAMSIZ 32
#define LIFNAMSIZ 32

typedef struct ipmp_state *ipmp_handle_t;

enum {
    IPMP_SUCCESS = 0,
    IPMP_FAILURE,                  /* the operation failed (a fault switch of the machine) */
    IPMP_ENOMEM,
    IPMP_EUNKGROUP,                /* no group of that name */
    IPMP_EUNKIF,                   /* no interface of that name in any group */
    IPMP_EBADFILE,                 /* the machine description cannot be read or breaks the format */
    IPMP_EINVAL,                   /* a null argument */
    IPMP_NERR
};

/* The names of every group, in the file's order. */
typedef struct ipmp_grouplist {
    uint64_t gl_sig;               /* changes whenever the list changes */
    unsigned int gl_ngroup;
    char (*gl_groups)[LIFGRNAMSIZ];
} ipmp_grouplist_t;

/* The member interfaces of a group, in order. */
typedef struct ipmp_iflist {
    unsigned int il_nif;
    char (*il_ifs)[LIFNAMSIZ];
} ipmp_iflist_t;

typedef struct ipmp_groupinfo {
    char gr_name[LIFGRNAMSIZ];
    uint64_t gr_sig;
    ipmp_iflist_t *gr_iflistp;
} ipmp_groupinfo_t;

typedef struct ipmp_ifinfo {
    char if_name[LIFNAMSIZ];
    char if_group[LIFGRNAMSIZ];    /* the group it belongs to */
} ipmp_ifinfo_t;

/*
 * Opens a handle on a snapshot of the machine's groups: IPMP_EBADFILE when
 * the file cannot be read or breaks the format (a message naming the file
 * and the place goes to standard error), IPMP_FAILURE when its open switch
 * is set.
 */
int ipmp_open(ipmp_handle_t *handle);
/* Frees the handle; NULL is ignored. */
void ipmp_close(ipmp_handle_t handle);

/* The group list: IPMP_FAILURE when the machine's group-list switch is set. */
int ipmp_getgrouplist(ipmp_handle_t handle, ipmp_grouplist_t **listp);
void ipmp_freegrouplist(ipmp_grouplist_t *list);

/* One group: IPMP_EUNKGROUP, or IPMP_FAILURE when the group's switch is set. */
int ipmp_getgroupinfo(ipmp_handle_t handle, const char *name, ipmp_groupinfo_t **infop);
void ipmp_freegroupinfo(ipmp_groupinfo_t *info);

/* One member interface: IPMP_EUNKIF, or IPMP_FAILURE when its group's switch names it. */
int ipmp_getifinfo(ipmp_handle_t handle, const char *name, ipmp_ifinfo_t **infop);
void ipmp_freeifinfo(ipmp_ifinfo_t *info);

/* The text of a result code ("unknown error" for one not listed). */
const char *ipmp_errmsg(int error);

#ifdef __cplusplus
}
#endif

#endif /* LIBIPMP_H */
