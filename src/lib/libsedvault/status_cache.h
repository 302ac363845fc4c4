/*
 * The status of every drive, collected at once (one thread per drive) for
 * a caller or into the status cache file "/etc/diskencryption/status_file"
 * (a packed name-value list, one member per drive named by its raw device
 * path; docs/sedvault-files.md). The fixed-payload family answers status
 * queries that are not forced from the file when it holds a good entry,
 * no change is in progress (tcg_change.h) and the drive's own discovery
 * agrees that it is locked or not.
 *
 * The file is written only by a thread that holds the change lock. A
 * change of drives moves it aside ("status_file.stale") before its first
 * drive command and writes it anew when it is done; while it is aside the
 * cache counts as existing but answers nothing.
 */
#ifndef STATUS_CACHE_H
#define STATUS_CACHE_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <libnvpair.h>

#include "tcg_drive.h"

extern const char *const TCG_STATUS_CACHE_PATH;
extern const char *const TCG_STATUS_CACHE_STALE_PATH;

/* The collection's argument: the result list, its mutex, and whether it is for the file. */
typedef struct tcg_status_info_s {
    nvlist_t *tsi_nvl;
    pthread_mutex_t tsi_mtx;
    boolean_t tsi_for_cache;
} tcg_status_info_t;

/* Whether a status query's answer tells the drive's flags: 0, 1, 18, 65 or 68. */
boolean_t tcg_status_tells_flags(int status);
/* Every drive's status list (keyed by raw path for the file, else by ctd name), or null. */
nvlist_t *sedvault_get_status_nvl(boolean_t for_cache);
/* Writes the cache file anew from the drives (its copy set aside removed): 0, or 1 (also without the change lock). */
int sedvault_do_create_cachefile(void);
/* TRUE when the cache file is missing or empty and none is set aside. */
boolean_t tcg_cachefile_empty(void);
/* Moves the cache file aside, when there is one, for a change of drives: false when it stays in place. */
bool tcg_cache_set_aside(void);
/* Writes the cache file anew when it was set aside: 0, or 1 (it then stays aside). */
int tcg_cache_follow(void);
/* The cached status of the handle's drive (its flags into the outputs), or -1. */
int tcg_get_authorization_status_from_cachefile(tcg_drv_data_t *drv, boolean_t *supported, boolean_t *enabled,
                                                boolean_t *locked);
/* The entry named key of a cache file image: its status (flags into the outputs), or -1. */
int tcg_cache_entry(const uint8_t *image, size_t len, const char *key, boolean_t *supported, boolean_t *enabled,
                    boolean_t *locked);

#endif
