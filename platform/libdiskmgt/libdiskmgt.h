/*
 * libdiskmgt: the machine's disks as descriptors. On the simulated machine
 * the drives are those of <root>/platform/disks.json (docs/disks.md), in
 * the file's order, read afresh by every dm_get_descriptors(): each with its
 * attributes, its controllers, paths, media and aliases, and its
 * statistics; a drive is fixed (DM_DT_FIXED) unless its attributes carry
 * "removable". A machine without that file has the drives of
 * <root>/platform/drives.json, each fixed unless it says "fixed": false,
 * with one alias (its ctd name) and nothing else.
 *
 * Descriptors are handles, valid until freed; every list ends with a 0
 * entry and is freed with dm_free_descriptors(), every name with
 * dm_free_name(). Functions that fail set *errp to an errno value (and 0
 * on success): EINVAL for an unknown type or association, ENODEV for a
 * descriptor that is not (or no longer) valid, EIO for a drives file that
 * cannot be read, ENOMEM, or the errno of a drive's fault switch (its
 * associations, attributes, statistics and statistics name can each be
 * made to fail). Every function is safe from any thread.
 */
#ifndef LIBDISKMGT_H
#define LIBDISKMGT_H

#include <stdint.h>

#include <libnvpair.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t dm_descriptor_t;

typedef enum {
    DM_DRIVE = 0,
    DM_CONTROLLER = 1,
    DM_MEDIA = 2,
    DM_SLICE = 3,
    DM_PARTITION = 4,
    DM_PATH = 5,
    DM_ALIAS = 6,
    DM_BUS = 7
} dm_desc_type_t;

/* Drive types, for the filter of dm_get_descriptors(DM_DRIVE, ...). */
#define DM_DT_UNKNOWN 0
#define DM_DT_FIXED 1
#define DM_DT_ZIP 2
#define DM_DT_JAZ 3
#define DM_DT_FLOPPY 4
#define DM_DT_MO_ERASABLE 5
#define DM_DT_MO_WRITEONCE 6
#define DM_DT_AS_MO 7
#define DM_DT_CDROM 8
#define DM_DT_CDR 9
#define DM_DT_CDRW 10
#define DM_DT_DVDROM 11
#define DM_DT_DVDR 12
#define DM_DT_DVDRAM 13
#define DM_DT_DVDRW 14
#define DM_DT_DDCDROM 15
#define DM_DT_DDCDR 16
#define DM_DT_DDCDRW 17

/* Statistics kinds of a drive (dm_get_stats). */
#define DM_DRV_STAT_PERFORMANCE 0
#define DM_DRV_STAT_DIAGNOSTIC 1
#define DM_DRV_STAT_TEMPERATURE 2

/* Ends a filter. */
#define DM_FILTER_END -1

/*
 * The descriptors of a type; for DM_DRIVE, filter (null for none) lists the
 * drive types wanted and ends with DM_FILTER_END. Null with *errp on failure.
 */
dm_descriptor_t *dm_get_descriptors(dm_desc_type_t type, int filter[], int *errp);
/*
 * The descriptors of a type associated with a drive: DM_MEDIA,
 * DM_CONTROLLER, DM_PATH or DM_ALIAS (drives.json's drives: DM_ALIAS only).
 */
dm_descriptor_t *dm_get_associated_descriptors(dm_descriptor_t desc, dm_desc_type_t type, int *errp);
/*
 * A descriptor's name (a drive's and an alias's: the ctd name); null with
 * *errp 0 for a descriptor without one.
 */
char *dm_get_name(dm_descriptor_t desc, int *errp);
/*
 * A descriptor's attributes as a new list (nvlist_free() it); null with
 * *errp 0 for a descriptor without attributes.
 */
nvlist_t *dm_get_attributes(dm_descriptor_t desc, int *errp);
/*
 * A drive's statistics of one kind (DM_DRV_STAT_) as a new list, empty when
 * the drive reports none: performance from the I/O statistic it names in
 * kstat.json ("nread", "nwritten", "reads", "writes", "rtime", "wtime",
 * "rlentime", "wlentime"), diagnostic from that statistic's error
 * statistic ("nsoft_errors", "nhard_errors", "ntransport_errors"),
 * temperature from the description.
 */
nvlist_t *dm_get_stats(dm_descriptor_t desc, int stat_type, int *errp);
/*
 * A drive's kernel-statistics name ("sd3", the disks file's "statistics"),
 * freed with dm_free_name(); null with *errp ENOENT for a drive without
 * one, EINVAL for a descriptor that is no drive.
 */
char *dm_get_ksname(dm_descriptor_t desc, int *errp);

void dm_free_descriptors(dm_descriptor_t *desc_list);
void dm_free_descriptor(dm_descriptor_t desc);
void dm_free_name(char *name);

#ifdef __cplusplus
}
#endif

#endif /* LIBDISKMGT_H */
