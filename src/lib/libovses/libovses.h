/*
 * libovses: the identify LEDs of drive slots, switched through SCSI
 * enclosure services (libses over the enclosure driver's device nodes).
 *
 * A slot is named by the disk's name ("c0t5000C500A0B1C2D3d0", a slice or
 * partition suffix allowed), by the disk's physical device path (below
 * /devices, without "/devices" and without minor name), or by an
 * enclosure's device node and a bay number; a whole enclosure can be
 * switched at once. A disk is matched to its enclosure element by the SAS
 * addresses or NVMe ports the element reports (libovdsk finds the disk
 * behind them); when no element matches, the pools' configurations
 * (libzfs) give the enclosure and bay of the disk's leaf device. Every LED
 * switched for a single slot is announced as a system-monitor event of
 * category "disk", class "led.on" or "led.off", with the bay number.
 *
 * Every call returns B_TRUE when the LED was switched without a control
 * error, B_FALSE otherwise (no message is written). Only red is accepted.
 *
 * Not thread safe: the by-name calls share two process-wide buffers, and
 * finding a disk's physical path changes the process's current directory
 * while it runs (it is restored before the call returns). Calls must not
 * run concurrently with each other or with code that depends on the
 * current directory.
 */
#ifndef LIBOVSES_H
#define LIBOVSES_H

#include <stdint.h>

#include <plat/boolean.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ovses_led_color {
    OVSES_LED_RED = 0,
    OVSES_LED_MAX_COLORS = 1
} ovses_led_color_t;

/* The request that the enclosure walks carry. */
typedef struct ovses_disk_led_info {
    char *ovli_disk_path;          /* physical device path of the disk (by-path requests) */
    boolean_t ovli_is_blinking;    /* the caller's blink switch; carried, no effect */
    boolean_t ovli_mode;           /* B_TRUE on, B_FALSE off */
    boolean_t ovli_all_disks;      /* switch every device element of the enclosure */
    ovses_led_color_t ovli_led_color;
    uint64_t ovli_bay;             /* bay number (by-bay requests) */
    boolean_t ovli_is_found;       /* set when an element was switched */
    int32_t ovli_errno;            /* the element control's result; -1 when its request could not be built */
} ovses_disk_led_info_t;

/* Identify LED of the slot holding the named disk, on / off. */
boolean_t ovses_set_led_on_by_diskname(char *disk, boolean_t blink, ovses_led_color_t color);
boolean_t ovses_set_led_off_by_diskname(char *disk);

/* Identify LED of the slot holding the disk with that physical path, on / off. */
boolean_t ovses_set_led_on_by_disk_phys_path(char *phys_path, boolean_t blink, ovses_led_color_t color);
boolean_t ovses_set_led_off_by_disk_phys_path(char *phys_path);

/*
 * Identify LED of one bay of the enclosure whose device node path is
 * given ("/dev/es/ses0"), on / off. B_TRUE when the enclosure could be
 * opened and no control failed, also when it has no such bay.
 */
boolean_t ovses_set_disk_led_on(char *ses_path, uint64_t bay, boolean_t blink, ovses_led_color_t color);
boolean_t ovses_set_disk_led_off(char *ses_path, uint64_t bay);

/* Identify LEDs of every device and array-device element of the enclosure, on / off; no event. */
boolean_t ovses_set_enclosure_led_on(char *ses_path);
boolean_t ovses_set_enclosure_led_off(char *ses_path);

#ifdef __cplusplus
}
#endif

#endif /* LIBOVSES_H */
