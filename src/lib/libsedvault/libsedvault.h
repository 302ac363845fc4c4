/*
 * libsedvault: the appliance's library for self-encrypting drives that
 * speak the TCG storage security protocols over SCSI or NVMe.
 *
 * It takes drives into ownership with per-drive PINs derived from a master
 * key, locks and unlocks them, changes their keys, crypto-erases and
 * reverts them, reports their authorization status and keeps a status
 * cache file. A drive is named by its ctd name (c1t5000C500A1B2C3D4d0);
 * every operation addresses its whole-disk raw device /dev/rdsk/<ctd>p0.
 *
 * Calling order: the master key must exist before drives are taken into
 * ownership (libsedvault_create_keyfile, or the enable itself: no other
 * call makes a master key, and neither does while an owned drive waits
 * for the import of its key or a present drive cannot be probed,
 * libsedvault_is_key_import_required);
 * libsedvault_enable_authorization takes drives into ownership; then
 * any of the status, lock, unlock, key, passcode and cache functions; a key
 * image handed out by libsedvault_get_master_key is what
 * libsedvault_is_master_key_valid(_all) and libsedvault_update_master_key
 * accept; libsedvault_disable_authorization, libsedvault_sanitize_disks or
 * libsedvault_revert_disk end ownership.
 *
 * Most functions return a tcg_status_code_t. Every function is safe to call
 * from several threads; no function keeps a drive open after it returns.
 * The calls that change the key file, the drives' keys, their protection
 * or lock state, or the status cache run one at a time on the machine,
 * across processes: one waits for another at most two minutes, then fails
 * with its failure value having read and written nothing. A call that
 * writes no file also works on a read-only key folder. A call that fails
 * answers its own failure value; 66 (Cachefile Fail) means that the call
 * did what it was asked but the status cache could not follow. A present drive
 * that cannot be read fails every call that was to act on it; only one
 * that is absent, no self-encrypting drive or held by the peer
 * controller's reservation is passed over. The status queries never wait.
 * While a drive is open the library records SIGINT, SIGTERM, SIGQUIT and
 * SIGHUP instead of letting them act, ends the operation early, and
 * re-raises them under the process's own actions when the last open drive
 * is closed.
 */
#ifndef LIBSEDVAULT_H
#define LIBSEDVAULT_H

#include <stdint.h>

#include <plat/boolean.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The result of the drive operations: TCG method statuses and the library's own. */
typedef enum tcg_status_code_e {
    TCGSTATUS_SUCCESS = 0,
    TCGSTATUS_NOT_AUTHORIZED = 1,
    TCGSTATUS_OBSOLETE = 2,
    TCGSTATUS_SP_BUSY = 3,
    TCGSTATUS_SP_FAILED = 4,
    TCGSTATUS_SP_DISABLED = 5,
    TCGSTATUS_SP_FROZEN = 6,
    TCGSTATUS_NO_SESSIONS_AVAILABLE = 7,
    TCGSTATUS_UNIQUENESS_CONFLICT = 8,
    TCGSTATUS_INSUFFICIENT_SPACE = 9,
    TCGSTATUS_INSUFFICIENT_ROWS = 10,
    TCGSTATUS_INVALID_METHOD = 11,
    TCGSTATUS_INVALID_PARAMETER = 12,
    TCGSTATUS_OBSOLETE_A = 13,
    TCGSTATUS_OBSOLETE_B = 14,
    TCGSTATUS_TPER_MALFUNCTION = 15,
    TCGSTATUS_TRANSACTION_FAILURE = 16,
    TCGSTATUS_RESPONSE_OVERFLOW = 17,
    TCGSTATUS_AUTHORITY_LOCKED_OUT = 18,
    TCGSTATUS_NO_DATA_IN_REPLY = 19,
    TCGSTATUS_FAIL = 63,
    TCGSTATUS_RESV_CONFLICT = 64,
    TCGSTATUS_KEYFILE_EMPTY = 65,
    TCGSTATUS_CACHEFILE_FAIL = 66,
    TCGSTATUS_ZERO_WWN = 67,
    TCGSTATUS_KEYFILE_READ_FAILED = 68,
    TCGSTATUS_NOT_SUPPORTED = 69,
    TCGSTATUS_NOT_ENABLED = 70,
    TCGSTATUS_LOCKED = 71,
    TCGSTATUS_ACCESS_RESTRICTED = 72,
    TCGSTATUS_RESOURCE_BUSY = 73,
    TCGSTATUS_INVALID_DEVICE = 80,
    TCGSTATUS_INTERNAL_ERROR = 81,
    TCGSTATUS_NO_MEMORY = 82,
    TCGSTATUS_DEVICE_NOT_READY = 83,
    TCGSTATUS_OPAL_V2_REPLY_TOO_SMALL = 160,
    TCGSTATUS_OPAL_V2_SEC_PROTO_FAILURE = 161
} tcg_status_code_t;

/* The drive family that discovery finds; 0 when none was determined. */
typedef enum sed_drive_type_e {
    TCG_DEVICE_OPALV1 = 1, /* TPer without Opal v2: fixed payloads (Enterprise SSC) */
    TCG_DEVICE_OPALV2 = 2, /* Opal SSC v2: sessions and state machines */
    TCG_DEVICE_RUBY = 3    /* Ruby SSC: refused */
} sed_drive_type_t;

/* One drive's status as handed to callers. */
typedef struct drive_auth_status_s {
    char *das_dname;      /* ctd name (owned by the caller) */
    int das_type;         /* sed_drive_type_t */
    boolean_t das_sup;    /* the drive supports locking */
    boolean_t das_enabled; /* locking is enabled */
    boolean_t das_locked; /* the drive is locked */
    int das_auth_ret;     /* tcg_status_code_t of the query */
} drive_auth_status_t;

/* Whether the drives of a storage pool are locked. */
typedef enum pool_encryption_state_s {
    PES_UNKNOWN = 0,
    PES_LOCKED = 1,
    PES_PARTIALLY_LOCKED = 2,
    PES_UNLOCKED = 3
} pool_encryption_state_t;

/* Called by the list operations once for each drive whose operation failed. */
typedef void (*sedvault_op_failed)(char *ctd_name, int status);

/*
 * The status of one drive: whether it supports locking, has it enabled and
 * is locked. 80 for a null name (outputs untouched); a drive that is no
 * self-encrypting drive (it has no security protocol, or its discovery
 * shows no family the library drives) gives 0 with every flag FALSE; a
 * drive whose discovery fails gives 63; a non-zero result means the flags
 * are not to be trusted (1 the library's credential is refused, 65 no key
 * file for an owned drive, 73 busy, ...). A drive that a change left
 * half-way is completed first; one whose locking is not in force on its
 * global range is never reported enabled.
 */
int libsedvault_get_authorization_status(const char *ctd_name, boolean_t *supported, boolean_t *enabled,
                                         boolean_t *locked);
/* As above for the drive named in das_dname; fills the record and das_auth_ret. */
int libsedvault_get_authorization_status_ext(drive_auth_status_t *status);
/*
 * The status of every drive of the machine into a new array (*out), one
 * record per drive; returns their number, 0 when nothing was collected
 * (*out is then null). The caller frees every das_dname and the array.
 */
int libsedvault_get_authorization_status_all(drive_auth_status_t **out);
/* Whether the drive supports locking (80 for a null name). */
int libsedvault_get_supported_status(const char *ctd_name, boolean_t *supported);
/* The text of a status code; "Unknown Error Code" for a code without one. */
const char *libsedvault_tcg_status_string(int code);
/* Always 0. */
int libsedvault_is_authorization_module_initialized(void);
/* Whether the drives of a pool are locked; PES_UNKNOWN when it cannot be told. */
pool_encryption_state_t libsedvault_get_pool_encryption_state(const char *pool_name, const char *pool_config_path);

/* Ownership of a list of drives (at most 500). */
int libsedvault_enable_authorization(char **ctd_names, int count, sedvault_op_failed failed);
int libsedvault_disable_authorization(char **ctd_names, int32_t count, sedvault_op_failed failed);

/*
 * Lock and unlock; the passcode protects the master key when one is set.
 * A drive that a change left half-way is completed before it is unlocked.
 */
int libsedvault_lock_disk(const char *ctd_name, const uint8_t *passcode);
int libsedvault_unlock_disk(const char *ctd_name, const uint8_t *passcode, int32_t passcode_len);
int libsedvault_unlock_disks_all(const uint8_t *passcode, int32_t passcode_len);

/* Revert a drive to its factory state with its PSID; reset its protocol stack. */
int libsedvault_revert_disk(const char *ctd_name, const char *psid);
int libsedvault_tcg_reset(const char *ctd_name);

/* Crypto erase. */
int libsedvault_sanitize_disks(char **ctd_names, int count, sedvault_op_failed failed);
int libsedvault_sanitize_disks_all(void);

/* The key file: 0 when a new one was made, 1 when one exists or it failed. */
int libsedvault_create_keyfile(void);
/*
 * A new random primary key; every owned drive follows. While a listed
 * drive is not reached (absent, unreadable, refused) it fails and the key
 * file stays as it is.
 */
int libsedvault_change_authorization_keys(void);
/*
 * The key image for another controller (*image freed by the caller with
 * free). An image is valid, and taken, only when every owned drive accepts
 * one of its keys; a listed drive that is not reached makes it invalid, and
 * the key file stays as it is.
 */
int libsedvault_get_master_key(const uint8_t *passcode, int32_t passcode_len, uint8_t **image, int32_t *image_len);
int libsedvault_update_master_key(const uint8_t *image, int32_t image_len, const uint8_t *passcode,
                                  int32_t passcode_len, boolean_t accept_without_passcode);
boolean_t libsedvault_is_master_key_valid(char **ctd_names, int count, const uint8_t *image, int32_t image_len,
                                          const uint8_t *passcode, int32_t passcode_len,
                                          boolean_t accept_without_passcode);
boolean_t libsedvault_is_master_key_valid_all(const uint8_t *image, int32_t image_len, const uint8_t *passcode,
                                              int32_t passcode_len, boolean_t accept_without_passcode);
boolean_t libsedvault_is_key_import_required(void);

/* Passcodes on the master key. */
boolean_t libsedvault_get_passcode_status(void);
int libsedvault_enable_passcode(const uint8_t *passcode, int32_t passcode_len);
int libsedvault_disable_passcode(const uint8_t *passcode, int32_t passcode_len, boolean_t forgot);
int libsedvault_change_passcode(const uint8_t *old_passcode, int32_t old_len, const uint8_t *new_passcode,
                                int32_t new_len);

/* The status cache file: exists 0 / -1; create (when missing) and refresh 0 written, 1 not. */
int libsedvault_cachefile_exists(void);
int libsedvault_create_cachefile(void);
int libsedvault_refresh_cachefile(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBSEDVAULT_H */
