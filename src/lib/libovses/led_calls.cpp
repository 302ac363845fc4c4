// The exported calls. By disk name: the name, cut at its slice ("s") and
// partition ("p") suffix, is compared with each drive's first alias
// (libovdsk's drive walk); the matching drive's device link gives the
// physical path, and the call goes on as by physical path. The drive
// walk's callback takes no argument of the caller's, so the name and the
// path found live in two process-wide buffers, as the header warns.

#include <libovdsk.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "ovses_impl.h"

// The request record as the enclosure walks see it, in the documented order.
static_assert(offsetof(ovses_disk_led_info_t, ovli_disk_path) == 0);
static_assert(offsetof(ovses_disk_led_info_t, ovli_is_blinking) == sizeof(char *));
static_assert(offsetof(ovses_disk_led_info_t, ovli_mode) == sizeof(char *) + 4);
static_assert(offsetof(ovses_disk_led_info_t, ovli_all_disks) == sizeof(char *) + 8);
static_assert(offsetof(ovses_disk_led_info_t, ovli_led_color) == sizeof(char *) + 12);
static_assert(offsetof(ovses_disk_led_info_t, ovli_bay) == (sizeof(char *) == 8 ? 24 : 20));
static_assert(offsetof(ovses_disk_led_info_t, ovli_is_found) == offsetof(ovses_disk_led_info_t, ovli_bay) + 8);
static_assert(offsetof(ovses_disk_led_info_t, ovli_errno) == offsetof(ovses_disk_led_info_t, ovli_is_found) + 4);
static_assert(sizeof(ovses_disk_led_info_t) == (sizeof(char *) == 8 ? 40 : 36));
static_assert(sizeof(ovses_led_color_t) == 4 && sizeof(boolean_t) == 4);

namespace {

char disk_alias[64];
char disk_path[256];

int32_t match_drive(ov_dsk_info_t *drive)
{
    if (disk_path[0] != '\0' || std::strcmp(drive->dsk_alias, disk_alias) != 0)
        return 0;
    std::string phys;
    if (ovses::device_phys_path(drive->dsk_path, phys) && phys.size() < sizeof(disk_path))
        std::memcpy(disk_path, phys.c_str(), phys.size() + 1);
    return 0;
}

boolean_t by_disk_name(const char *disk, boolean_t mode, boolean_t blink, ovses_led_color_t color)
{
    if (color != OVSES_LED_RED || disk == nullptr)
        return B_FALSE;
    disk_path[0] = '\0';
    std::strncpy(disk_alias, disk, sizeof(disk_alias) - 1);
    disk_alias[sizeof(disk_alias) - 1] = '\0';
    if (char *s = std::strchr(disk_alias, 's'))
        *s = '\0';
    if (char *p = std::strchr(disk_alias, 'p'))
        *p = '\0';
    (void)ov_disk_iter(match_drive);
    if (disk_path[0] == '\0')
        return B_FALSE;
    return ovses::set_led_by_phys_path(disk_path, mode, blink, color);
}

boolean_t by_bay(const char *ses_path, uint64_t bay, boolean_t all, boolean_t mode, boolean_t blink,
                 ovses_led_color_t color)
{
    if (color != OVSES_LED_RED)
        return B_FALSE;
    ovses_disk_led_info_t info{};
    info.ovli_is_blinking = blink;
    info.ovli_mode = mode;
    info.ovli_all_disks = all;
    info.ovli_led_color = color;
    info.ovli_bay = bay;
    return ovses::walk_by_bay(ses_path, &info);
}

} // namespace

extern "C" {

boolean_t ovses_set_led_on_by_diskname(char *disk, boolean_t blink, ovses_led_color_t color)
{
    return by_disk_name(disk, B_TRUE, blink, color);
}

boolean_t ovses_set_led_off_by_diskname(char *disk)
{
    return by_disk_name(disk, B_FALSE, B_FALSE, OVSES_LED_RED);
}

boolean_t ovses_set_led_on_by_disk_phys_path(char *phys_path, boolean_t blink, ovses_led_color_t color)
{
    return ovses::set_led_by_phys_path(phys_path, B_TRUE, blink, color);
}

boolean_t ovses_set_led_off_by_disk_phys_path(char *phys_path)
{
    return ovses::set_led_by_phys_path(phys_path, B_FALSE, B_FALSE, OVSES_LED_RED);
}

boolean_t ovses_set_disk_led_on(char *ses_path, uint64_t bay, boolean_t blink, ovses_led_color_t color)
{
    return by_bay(ses_path, bay, B_FALSE, B_TRUE, blink, color);
}

boolean_t ovses_set_disk_led_off(char *ses_path, uint64_t bay)
{
    return by_bay(ses_path, bay, B_FALSE, B_FALSE, B_FALSE, OVSES_LED_RED);
}

boolean_t ovses_set_enclosure_led_on(char *ses_path)
{
    return by_bay(ses_path, 0, B_TRUE, B_TRUE, B_FALSE, OVSES_LED_RED);
}

boolean_t ovses_set_enclosure_led_off(char *ses_path)
{
    return by_bay(ses_path, 0, B_TRUE, B_FALSE, B_FALSE, OVSES_LED_RED);
}

} // extern "C"
