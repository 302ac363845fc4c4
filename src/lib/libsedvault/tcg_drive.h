/*
 * The drive handle and the family operations table: what every part of
 * the library shares about one open drive.
 *
 * A handle lives from a successful open to its close inside one call of
 * the library, and is used by one thread. Different drives may be open in
 * different threads at once. While the handle of an NVMe drive is open,
 * the process holds the drive's security-session lock.
 */
#ifndef TCG_DRIVE_H
#define TCG_DRIVE_H

#include <signal.h>
#include <stdint.h>

#include "libsedvault.h"
#include "slice.h"

/* The method statuses of Opal replies (the texts are code_to_str's). */
typedef enum opal_v2_err_code {
    OPAL_V2_SUCCESS = 0,
    OPAL_V2_NOT_AUTHORIZED = 1,
    OPAL_V2_OBSOLETE = 2,
    OPAL_V2_SP_BUSY = 3,
    OPAL_V2_SP_FAILED = 4,
    OPAL_V2_SP_DISABLED = 5,
    OPAL_V2_SP_FROZEN = 6,
    OPAL_V2_NO_SESSIONS_AVAILABLE = 7,
    OPAL_V2_UNIQUENESS_CONFLICT = 8,
    OPAL_V2_INSUFFICIENT_SPACE = 9,
    OPAL_V2_INSUFFICIENT_ROWS = 10,
    OPAL_V2_INVALID_ERROR_CODE = 11,
    OPAL_V2_INVALID_PARAMETER = 12,
    OPAL_V2_OBSOLETE1 = 13,
    OPAL_V2_OBSOLETE2 = 14,
    OPAL_V2_TPER_MALFUNCTION = 15,
    OPAL_V2_TRANSACTION_FAILURE = 16,
    OPAL_V2_RESPONSE_OVERFLOW = 17,
    OPAL_V2_AUTHORITY_LOCKED_OUT = 18,
    OPAL_V2_REPLY_TOO_SMALL = 160,
    OPAL_V2_SEC_PROTO_FAILURE = 161
} opal_v2_err_code_t;

struct tcg_device_funcs;

/* One open drive. */
typedef struct tcg_drv_data {
    struct tcg_device_funcs *odd_funcs; /* the family's operations, chosen after discovery */
    int odd_fd;                         /* raw whole-disk device, read-write, non-blocking */
    int odd_device_fd;                  /* NVMe controller node while the session lock is held; 0 none */
    struct sigaction odd_sigint_oact;   /* the process's actions while the handle is open */
    struct sigaction odd_sigterm_oact;
    struct sigaction odd_sigquit_oact;
    struct sigaction odd_sighup_oact;
    sed_drive_type_t odd_type;          /* family found by discovery */
    uint64_t odd_wwn;                   /* never 0 in an open handle */
    boolean_t odd_locking_enabled;      /* Locking feature bits */
    boolean_t odd_locking_supported;
    boolean_t odd_is_locked;
    boolean_t odd_mediaenc_enabled;
    boolean_t odd_allow_busy;           /* only while discovery runs for a caller accepting a busy ComID */
    uint16_t odd_comm_id;               /* ComID of this drive's Opal traffic */
    uint16_t odd_base_commid;           /* from the Opal v2 feature */
    uint16_t odd_num_commids;
    uint32_t odd_sequence_num;          /* of the next Opal packet */
    uint32_t odd_hsn;                   /* host session number */
    uint32_t odd_session_id;            /* TPer session number; 0 when no session is open */
    slice_t *odd_msid;                  /* MSID as read */
    slice_t *odd_psid;                  /* PSID of a revert */
    slice_t *odd_master;                /* credential of the current operation */
    slice_t *odd_locking_uid;           /* active key of the global range */
    slice_t *odd_new_key;               /* new credential of a key change */
    char *odd_ctd_name;
    char *odd_dev_fullpath;             /* /dev/rdsk/<ctd>p0 */
    boolean_t odd_range_lock_enabled;   /* the global range's read and write locks enabled, as last read */
} tcg_drv_data_t;

/* The operations of a drive family; every slot returns a tcg_status_code_t. */
typedef struct tcg_device_funcs {
    int (*tcg_get_supported_status)(tcg_drv_data_t *, boolean_t *supported);
    int (*tcg_get_authorization_status)(tcg_drv_data_t *, boolean_t no_auth_test, boolean_t *supported,
                                        boolean_t *enabled, boolean_t *locked, boolean_t force);
    int (*tcg_enable_auth)(tcg_drv_data_t *, uint8_t *pin);
    int (*tcg_disable_auth)(tcg_drv_data_t *, uint8_t *pin);
    int (*tcg_do_change_key)(tcg_drv_data_t *, uint8_t *old_pin, uint8_t *new_pin, boolean_t enable_locking);
    int (*tcg_do_authenticate)(tcg_drv_data_t *, uint8_t *pin);
    int (*tcg_sanitize_disk)(tcg_drv_data_t *);
    int (*tcg_unlock_disk)(tcg_drv_data_t *, uint8_t *pin);
    int (*tcg_lock_disk)(tcg_drv_data_t *, uint8_t *pin);
    int (*tcg_get_msid)(tcg_drv_data_t *, uint8_t *msid_out);
    int (*tcg_revert)(tcg_drv_data_t *, const char *psid);
    int (*tcg_reset)(tcg_drv_data_t *);
} tcg_device_funcs_t;

extern tcg_device_funcs_t opal_v1_funcs;
extern tcg_device_funcs_t opal_v2_funcs;

/* A credential (PIN, MSID used for authentication) is always this long. */
#define TCG_CREDENTIAL_LEN 32

/*
 * Opens a drive: the raw device, the NVMe session lock, discovery and
 * ComID selection, the WWN. Returns 0 with the handle in *out, or an
 * errno-style value (platform numbers) with *out null. unused is accepted
 * and never written; allow_busy accepts a ComID held by another session.
 */
int tcg_init_drive_extended(const char *ctd_name, tcg_drv_data_t **out, boolean_t *unused, boolean_t allow_busy);
int tcg_init_drive(const char *ctd_name, tcg_drv_data_t **out, boolean_t allow_busy);
/* Closes a handle; null is accepted. */
void tcg_fini_drive(tcg_drv_data_t *drv);
sed_drive_type_t tcg_drv_type(const tcg_drv_data_t *drv);
/* An open result as a status. */
int err_to_tcg_status_code(int err);

/* A 32-byte credential buffer holding pin (or zeros past a shorter source). */
slice_t *tcg_credential(const uint8_t *bytes, uint32_t len);
/* Destroys *field and clears it. */
void tcg_drop(slice_t **field);

#endif
