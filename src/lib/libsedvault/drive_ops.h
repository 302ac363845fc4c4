/*
 * What the drive operations share: a drive handle held for a scope, the
 * drive PIN of a key, the ownership events, the status cache rewrite that
 * follows a change, and the unlock of one drive that the unlock calls and
 * the key import run.
 */
#ifndef DRIVE_OPS_H
#define DRIVE_OPS_H

#include <stdint.h>

#include "drive_iter.h"
#include "status_cache.h"
#include "tcg_drive.h"
#include "tcg_keyfile.h"

/* Most drives a list operation takes. */
#define TCG_MAX_DRIVE_LIST 500

/* A drive's status as the status query with its credential probe answered. */
struct tcg_drive_status {
    int ret = 0; /* the query's status */
    boolean_t sup = B_FALSE, en = B_FALSE, lk = B_FALSE;
    bool owned() const { return sup && en; }
    /* Whether the flags are the drive's (the query answered, if only that our key is refused). */
    bool read() const { return tcg_status_tells_flags(ret); }
};

/*
 * Opens a drive for an operation that uses the keys: tcg_init_drive
 * without allowing busy, then the status query with its credential probe,
 * which completes a change that an earlier call left half-way (a kill, a
 * power loss, a drive gone between two of its commands), so that the
 * operation meets a whole drive. The probe asks the drive, never the
 * status cache file (which a change stopped half-way left behind), with the
 * keys in force in the thread (tcg_key_scope) or the key file's. Returns
 * the open's errno-style value; st holds the query's answer when the open
 * succeeded.
 */
int tcg_init_drive_keyed(const char *ctd_name, tcg_drv_data_t **out, tcg_drive_status &st);

/* An open drive, closed with its holder. */
struct tcg_drive_ref {
    tcg_drv_data_t *drv = nullptr;
    tcg_drive_ref() = default;
    tcg_drive_ref(const tcg_drive_ref &) = delete;
    tcg_drive_ref &operator=(const tcg_drive_ref &) = delete;
    ~tcg_drive_ref() { tcg_fini_drive(drv); }
    /* tcg_init_drive into this holder: 0 or its errno-style value. */
    int open(const char *ctd_name, boolean_t allow_busy);
    /* tcg_init_drive_keyed into this holder. */
    int open_keyed(const char *ctd_name, tcg_drive_status &st);
    void close();
};

/* A drive's PIN for a key: tcg_get_key with the handle's WWN; wiped with its holder. */
struct tcg_pin {
    uint8_t bytes[TCG_KEY_LEN];
    tcg_pin(const uint8_t key[TCG_KEY_LEN], const tcg_drv_data_t *drv);
    ~tcg_pin();
    tcg_pin(const tcg_pin &) = delete;
    tcg_pin &operator=(const tcg_pin &) = delete;
};

/* The status query slot; owned is supported and enabled. */
int tcg_query_status(tcg_drv_data_t *drv, boolean_t no_auth_test, boolean_t force, boolean_t *supported,
                     boolean_t *enabled, boolean_t *locked);

/* Posts an event of category "disk" with "disk-name" and "WWN". */
void tcg_post_drive_event(const char *event_class, const char *disk_name, uint64_t wwn);

/* When the status cache file exists, rewrites it (under the change lock): 66 when that fails, else result. */
int tcg_refresh_cache_if_present(int result);

/*
 * What a failed open of a listed drive means for a call that was to act on
 * it: 0 when the drive is passed over (absent, no self-encrypting drive, or
 * held by the peer controller's reservation), else the failure's status (a
 * present drive whose discovery or reads fail may be owned and locked: the
 * call has not done what it was asked).
 */
int tcg_open_failure(const char *ctd_name, int err);

/* The argument of the unlock callback: the call's keys (null: none could be read). */
typedef struct tcg_unlock_arg {
    const tcg_call_keys_t *tua_keys;
} tcg_unlock_arg_t;

/* One drive's unlock with reset and retry (not for all drives: an open failure is 63). */
int sedvault_unlock_with_retry(const char *ctd_name, const tcg_unlock_arg_t *arg, boolean_t for_all);
/* The iterator callback: one unlock for all drives; 1 when it did not give 0. */
ctdname_iter_state_t sedvault_unlock_disk(char *ctd_name, void *arg);

/* TRUE when the drive cannot be opened or is not of the Opal v2 family. */
boolean_t libsedvault_retry_drive_ops(const char *ctd_name);

/* Baseline: every owned drive on PIN(S) moves to PIN(P) of the keys; 0, or 1. */
int tcg_baseline_all(const tcg_call_keys_t *keys);
/* 0 when every owned drive accepts PIN(SHA-256(S || passcode)) with S of the keys; else 1. */
int tcg_validate_passcode(const uint8_t *passcode, int32_t len, const tcg_call_keys_t *keys);

/*
 * TRUE when, while the key file is missing or empty, some owned drive
 * answers its status query with 0 or 65, or some present drive cannot be
 * probed (its open, discovery or status query fails, the peer's
 * reservation holds it, or the drives cannot be listed): the drives may
 * use a key from elsewhere, which only its import brings back. While it is
 * TRUE no master key is made (a new one would end the need without
 * opening those drives).
 */
boolean_t tcg_key_import_required(void);

/* Rewrites the key file with the same keys and the given passcode status: 0, or non-zero. */
int tcg_update_passcode(boolean_t status);

#endif
