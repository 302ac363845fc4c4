/*
 * Inside libovses: the enclosure walks, the physical path of a device
 * link, the device-tree search for enclosures and the pools' fallback.
 * Nothing here throws.
 */
#ifndef OVSES_IMPL_H
#define OVSES_IMPL_H

#include <string>

#include "libovses.h"

namespace ovses {

/* Outcome of the by-path walk on one enclosure. */
struct path_walk {
    bool walked = false; /* the enclosure was opened and its snapshot walked */
    bool found = false;  /* an element led to info->ovli_disk_path and was switched */
};

/*
 * By-path element walk on the enclosure node ses_path: the first device or
 * array-device element whose SAS phys or NVMe ports lead to the disk gets
 * the identify control (its result in ovli_errno) and, when that succeeded,
 * the LED event with the disk's path.
 */
path_walk walk_by_path(const std::string &ses_path, ovses_disk_led_info_t *info);

/*
 * By-bay element walk on the enclosure node ses_path: the element of bay
 * ovli_bay, or every one with ovli_all_disks (no events then). B_TRUE when
 * the enclosure was opened and walked and no control failed.
 */
boolean_t walk_by_bay(const char *ses_path, ovses_disk_led_info_t *info);

/*
 * The physical path of a device link (a machine path such as
 * "/dev/rdsk/c0t...d0s0"): the chain of links followed by changing
 * directory, the last name's minor cut, "/devices" dropped. false when the
 * path is no link, the chain leaves the machine root, or anything fails.
 * The current directory is the caller's again when this returns.
 */
bool device_phys_path(const char *link, std::string &out);

/*
 * Switches the LED of the disk at a physical path: the enclosures of
 * "quelta_ses", then those of "ses", then the pools.
 */
boolean_t set_led_by_phys_path(const char *phys_path, boolean_t mode, boolean_t blink, ovses_led_color_t color);

/*
 * The pools' fallback: the first leaf (current configuration, then the
 * previous one, pool by pool) whose "phys_path" is the disk's path, or that
 * path and a minor name, switches the bay its "fru" names with the by-bay
 * walk. true when such a leaf was found; ovli_errno is then 0 only when the
 * bay call succeeded.
 */
bool pool_fallback(ovses_disk_led_info_t *info);

/* Whether phys_path is path itself or path followed by a minor name (":..."). */
bool same_device(const char *phys_path, const char *path);

} // namespace ovses

#endif
