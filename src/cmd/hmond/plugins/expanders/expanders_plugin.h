/*
 * The expanders plug-in: the snapshot manager "ExpanderDevice", one object
 * per SAS expander behind an SMP node of "/dev/smp", with one entry per phy
 * from its DISCOVER, REPORT PHY ERROR LOG and REPORT PHY EVENT answers. The
 * plug-in fills the indices "address" and "attachedAddress" itself: each SAS
 * address seen on a phy maps to the expanders that have such a phy, each
 * expander listed once.
 *
 * This header joins the plug-in's files. Problems are pushed on the
 * update's error stack with snapshot_plugin_error(), which also logs them;
 * a phy the plug-in cannot describe fails its expander, which is left out of
 * the snapshot with that error while every other expander stays.
 */
#ifndef EXPANDERS_PLUGIN_H
#define EXPANDERS_PLUGIN_H

#include <hmond.h>
#include <libsmp.h>

#include <dirent.h>

/* The manager, set once by init. */
extern hmond_snapshot_manager_t *plugin;

/* A debug line of this manager, shown when its mask ("ExpanderDeviceSnapshots") is set. */
#define EXPANDER_DEBUG(fmt, ...)                                                                     \
    do {                                                                                             \
        if (plugin != nullptr && get_info_level() > INFO_INFO)                                       \
            print_debug(plugin->debug_mask, 0xffffffffu, "[DEBUG: %s at line %d in %s()] " fmt,      \
                        HMON_SRC_FILE, __LINE__, __func__, ##__VA_ARGS__);                           \
    } while (0)

/* The update's snapshot data into *data; 0, or -1 with *data untouched. */
int expanders_json(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack);
/* scandir filter: the entry of "/dev/smp" is a character special file. */
int dirent_is_chrdev(const struct dirent *entry);
/* The expander device object of an open target (new reference), or NULL when it cannot be described. */
json_t *expander_device_json(smp_target_t *tp, hmond_error_stack_t *stack);
/* One phy's object, a JSON null, or NULL on failure. */
json_t *expander_phy_json(smp_target_t *tp, int phy, hmond_error_stack_t *stack);
/* The events array of a REPORT PHY EVENT response (new), or NULL after the message. */
json_t *phy_events_json(const uint8_t *resp, size_t len, hmond_error_stack_t *stack);
/* Files the device under the text member `member` of each of its phys, once per text; 0 or -1. */
int add_phys_to_index(json_t *index, const char *member, json_t *device);

#endif
