/*
 * The disks plug-in: the snapshot manager "Disk", one object per fixed,
 * online drive of the disk manager, with its attributes, media,
 * controllers, aliases, paths and statistics, and what only some drives
 * have: the SAS port log page of SCSI drives, the NVMe properties of NVMe
 * drives, the SCSI-3 reservation status and the self-encrypting drive's
 * authorization status. Drives reached over iSCSI are left out. The
 * plug-in fills the indices "address" and "attachedAddress" itself from
 * the phys of the log page.
 *
 * This header joins the plug-in's files. Problems are pushed on the
 * update's error stack with snapshot_plugin_error(), which also logs them;
 * a drive's problem leaves that drive's member unset (or the drive out)
 * while the walk goes on.
 */
#ifndef DISKS_PLUGIN_H
#define DISKS_PLUGIN_H

#include <hmond.h>
#include <libdiskmgt.h>

#include "disk_decode.h"

/* The manager, set once by init. */
extern hmond_snapshot_manager_t *plugin;

/* A debug line of this manager, shown when its mask ("DiskSnapshots") is set. */
#define DISK_DEBUG(fmt, ...)                                                                         \
    do {                                                                                             \
        if (plugin != nullptr && get_info_level() > INFO_INFO)                                       \
            print_debug(plugin->debug_mask, 0xffffffffu, "[DEBUG: %s at line %d in %s()] " fmt,      \
                        HMON_SRC_FILE, __LINE__, __func__, ##__VA_ARGS__);                           \
    } while (0)

/* The longest device path, its terminator included. */
#define DISK_PATH_MAX 1024

/* The reporter that turns decoder problems into snapshot errors on stack. */
disk_reporter_t disk_reporter(hmond_error_stack_t *stack);

/* The drive walk: the update's data into *data; 0, or -1 with *data untouched. */
int disks_json(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack);

/* Descriptor conversions (descriptors.cpp). */
int attrs_json(json_t *out, dm_descriptor_t desc, hmond_error_stack_t *stack);
void associated_descriptors_json(json_t *disk, dm_descriptor_t drive, dm_desc_type_t kind, int index,
                                 hmond_error_stack_t *stack);
int stats_json(json_t *out, dm_descriptor_t drive, int kind, hmond_error_stack_t *stack);
void disk_stats_json(json_t *disk, dm_descriptor_t drive, hmond_error_stack_t *stack);

/* The device path of step 4 into buf (size bytes); 0 or -1. */
int devpath_from_attrs(json_t *attrs, char *buf, size_t size);

/* The SAS port log page into "logParameters"; 0 or -1. */
int phy_log_json(json_t *disk, const char *device, int target_ports, hmond_error_stack_t *stack);
/* The reservation status into "scsiReservationStatus". */
void scsi_reservation_status_json(json_t *disk, const char *device, hmond_error_stack_t *stack);
/* The NVMe properties into "nvmeProperties"; 0 or -1. */
int nvme_properties_json(json_t *disk, const char *device, hmond_error_stack_t *stack);
/* The authorization status into "authorization". */
void authorization_status_json(json_t *disk, const char *device, hmond_error_stack_t *stack);

#endif
