/*
 * libipadm: the IP addresses of the simulated machine.
 *
 * A handle (ipadm_open) holds a snapshot of the machine's addresses, taken
 * from $PLATFORM_ROOT/platform/network.json when it is opened
 * (docs/network.md is the format). ipadm_addr_info lists them as a chain of
 * records, each an interface-address record (struct ifaddrs: interface name,
 * flags, address, netmask, broadcast or destination address) with the
 * address object's name and the local and remote host names it was
 * configured with. A machine without the file has no addresses.
 *
 * Addresses that do not transmit, temporary ones, those of other zones and
 * those of interfaces under an IPMP group are listed only when the caller's
 * interface-list flags ask for them.
 *
 * A handle is used by one thread at a time.
 */
#ifndef LIBIPADM_H
#define LIBIPADM_H

#include <ifaddrs.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ipadm_handle *ipadm_handle_t;

typedef enum {
    IPADM_SUCCESS = 0,
    IPADM_FAILURE,                 /* the operation failed (a fault switch of the machine) */
    IPADM_NO_MEMORY,
    IPADM_INVALID_ARG,
    IPADM_NOTFOUND,                /* no such interface */
    IPADM_BAD_FILE                 /* the machine description cannot be read or breaks the format */
} ipadm_status_t;

/* Interface-list flags of ipadm_addr_info: which further addresses to list. */
#define LIFC_NOXMIT     0x01       /* addresses that do not transmit */
#define LIFC_EXTERNAL_SOURCE 0x02  /* (no address of this machine is one) */
#define LIFC_TEMPORARY  0x04       /* temporary addresses */
#define LIFC_ALLZONES   0x08       /* addresses of every zone, not only the global zone's */
#define LIFC_UNDER_IPMP 0x10       /* addresses of interfaces under an IPMP group */

/* Sizes of the name buffers of a record, NUL included. */
#define IPADM_AOBJSIZ 64
#define IPADM_HOSTNAMSIZ 256

/* One address. ia_ifa's pointers point into the record. */
typedef struct ipadm_addr_info {
    struct ifaddrs ia_ifa;         /* ifa_next is the next record (IA_NEXT) */
    char ia_sname[IPADM_HOSTNAMSIZ];   /* local host name it was configured with, or "" */
    char ia_dname[IPADM_HOSTNAMSIZ];   /* remote host name of a point-to-point address, or "" */
    char ia_aobjname[IPADM_AOBJSIZ];   /* address object name ("igb0/v4"), or "" */
} ipadm_addr_info_t;

#define IA_NEXT(ia) ((ipadm_addr_info_t *)((ia)->ia_ifa.ifa_next))

/*
 * Opens a handle on a snapshot of the machine's addresses (flags: none
 * defined, pass 0). IPADM_BAD_FILE when the file cannot be read or breaks
 * the format (a message naming the file and the place goes to standard
 * error), IPADM_FAILURE when its open switch is set.
 */
ipadm_status_t ipadm_open(ipadm_handle_t *handle, uint32_t flags);
/* Frees the handle; NULL is ignored. */
void ipadm_close(ipadm_handle_t handle);

/*
 * The addresses of interface ifname (NULL: of every interface), in the
 * file's order, as a chain in *info (NULL when there are none), filtered by
 * lifc_flags; flags: none defined, pass 0. IPADM_NOTFOUND when ifname has no
 * address at all, IPADM_FAILURE when the machine's address-information
 * switch is set.
 */
ipadm_status_t ipadm_addr_info(ipadm_handle_t handle, const char *ifname, ipadm_addr_info_t **info,
                               uint32_t flags, int64_t lifc_flags);
/* Frees a chain; NULL is ignored. */
void ipadm_free_addr_info(ipadm_addr_info_t *info);

#ifdef __cplusplus
}
#endif

#endif /* LIBIPADM_H */
