/*
 * libovtopo: chassis identity and drive-bay LEDs.
 *
 * ovtopo_get_chassis_id() reads the machine's identity: the product, server
 * and chassis ids of the fault-management topology's authority, and the
 * manufacturer and serial numbers of the SMBIOS system, baseboard and
 * chassis records. The four LED calls switch the locate or the fault LED of
 * a drive bay, found by the name of the disk it holds or by its bay
 * number, through the bay's LED facility node in the topology; the new
 * state is kept by the topology, so every later reader sees it.
 *
 * The LED calls serialise on one process-wide lock; every call opens and
 * releases its own topology handle, so all of them may be called from any
 * thread. Nothing is logged except the message of an LED walk that cannot
 * start (on standard output).
 */
#ifndef LIBOVTOPO_H
#define LIBOVTOPO_H

#include <stdint.h>

#include <plat/boolean.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every text of the identity: at most 63 characters and a terminator. */
#define OVTOPO_TEXT_LEN 64

typedef struct ovtopo_hc_prop {
    char ohp_manf[OVTOPO_TEXT_LEN];       /* manufacturer, from SMBIOS */
    char ohp_prod[OVTOPO_TEXT_LEN];       /* "product-id" of the topology authority */
    char ohp_server[OVTOPO_TEXT_LEN];     /* "server-id" of the topology authority */
    char ohp_chassis_id[OVTOPO_TEXT_LEN]; /* "chassis-id", replaced by an SMBIOS serial when there is one */
    char ohp_node_id[OVTOPO_TEXT_LEN];    /* the SMBIOS serial number of this controller */
} ovtopo_hc_prop_t;

/*
 * Fills *prop. The topology's authority comes from the first node (children
 * first) whose authority holds all three ids. For a product id whose last
 * "-" is followed by "E", the manufacturer and chassis id come from the
 * SMBIOS system record and the node id from the baseboard; otherwise from
 * the chassis record and the system record. An SMBIOS text that is not
 * found leaves its member as it was.
 * Returns 0; 1 when the topology cannot be opened, held or walked; the
 * topology's error number when the walk cannot start.
 */
int32_t ovtopo_get_chassis_id(ovtopo_hc_prop_t *prop);

/*
 * Switch the locate LED ("ident" or "attention-led") or the fault LED
 * ("fail") of the bay holding the disk of that logical name, or of every
 * bay with that instance number. B_TRUE when the topology was walked,
 * whether or not a bay matched (a name of 128 characters or more matches
 * none); B_FALSE when the topology cannot be opened, held or walked, or an
 * LED could not be set.
 */
boolean_t ovtopo_set_led_by_diskname(const char *disk, boolean_t on);
boolean_t ovtopo_set_fault_by_diskname(const char *disk, boolean_t on);
boolean_t ovtopo_set_led_by_bay(int bay, boolean_t on);
boolean_t ovtopo_set_fault_by_bay(int bay, boolean_t on);

#ifdef __cplusplus
}
#endif

#endif /* LIBOVTOPO_H */
