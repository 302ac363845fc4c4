/*
 * The fixed-payload family: drives that report the TPer feature but no
 * Opal v2 feature (in practice SAS drives of the TCG Enterprise SSC). Every
 * command is a 512-byte payload made from a fixed template with a few
 * fields filled in, sent on ComID 0x07FF, one SECURITY PROTOCOL OUT and one
 * IN per command; commands are chained into short sessions
 * (opal_v1_funcs).
 */
#ifndef FIXED_PAYLOAD_H
#define FIXED_PAYLOAD_H

#include <stdint.h>

#include "tcg_drive.h"

typedef enum tcg_cmd_e {
    TCGCMD_NONE = 0,
    TCGCMD_OPEN_SESSION = 1,
    TCGCMD_GET_MSID = 2,
    TCGCMD_END_SESSION = 3,
    TCGCMD_AUTHENTICATE_BANDMASTER = 4,
    TCGCMD_GET_GLOBAL_LOCK_SETTING = 5,
    TCGCMD_SET_KEY = 6,
    TCGCMD_SET_LOCKING_STATUS = 7,
    TCGCMD_AUTHENTICATE_SID = 8,
    TCGCMD_AUTHENTICATE_ERASEMASTER0 = 9,
    TCGCMD_ERASE_DISK = 10,
    TCGCMD_WRITE_DATASTORE = 11,
    TCGCMD_READ_DATASTORE = 12,
    TCGCMD_GET_RANDOM_NUMBER = 13,
    TCGCMD_UNLOCK_DISK = 14,
    TCGCMD_RESET_SESSION = 15
} tcg_cmd_t;

/* Host session numbers of the two SPs' sessions. */
#define TCG_ADMIN_SP_SESSION_ID 0x11223344u
#define TCG_LOCKING_SP_SESSION_ID 0x55667788u
#define TCG_PAYLOAD_SIZE 512

/* What each kind of reply carries. */
typedef struct tcg_cmd_response_s {
    struct {
        uint8_t tosr_device_session_id[4];
        int tosr_status;
    } tcr_open_session_resp;
    struct {
        uint8_t tgmr_msid[32];
        int tgmr_status;
    } tcr_get_msid_resp;
    struct {
        int tcsr_status;
    } tcr_close_session_resp;
    struct {
        int tar_status;
    } tcr_authentication_resp;
    struct {
        int tsmr_status;
    } tcr_set_method_resp;
    struct {
        int tslr_status;
    } tcr_set_locking_status_resp;
    struct {
        int tedr_status;
    } tcr_erase_disk_resp;
    struct {
        int twdr_status;
    } tcr_write_datastore_resp;
    struct {
        int trdr_status;
        uint8_t trdr_data[1024];
    } tcr_read_datastore_resp;
    struct {
        int trnr_status;
        uint8_t trnr_data[32];
    } tcr_random_number_resp;
    struct {
        int tlsr_status;
        boolean_t tlsr_is_auth_enabled;
    } tcr_lock_setting_resp;
    struct {
        int trsr_status;
    } tcr_reset_session_resp;
} tcg_cmd_response_t;

/* The text of a command; "Unknown State" above 15. */
const char *tcg_cmd_text(int cmd);

/* The payload builders, one per template; payload is 512 bytes. */
void tcg_open_session_payload_init(uint8_t *payload, boolean_t locking_sp);
void tcg_get_MSID_payload_init(uint8_t *payload, uint32_t tsn);
void tcg_close_session_payload_init(uint8_t *payload, uint32_t tsn, uint32_t hsn);
void tcg_authenticate_payload_init(uint8_t *payload, uint32_t tsn, boolean_t erase_master, const uint8_t *credential);
void tcg_set_key_payload_init(uint8_t *payload, uint32_t tsn, const uint8_t *credential);
void tcg_set_locking_status_payload_init(uint8_t *payload, uint32_t tsn, boolean_t enable);
void tcg_unlock_disk_payload_init(uint8_t *payload, uint32_t tsn);
void tcg_get_lock_setting_payload_init(uint8_t *payload, uint32_t tsn);
void tcg_erase_disk_payload_init(uint8_t *payload, uint32_t tsn);
void tcg_reset_session_payload_init(uint8_t *payload);

/* One command (at most 3 tries of a session open the drive has no session for): its status. */
int tcg_execute_cmd(tcg_drv_data_t *drv, tcg_cmd_t cmd, uint8_t *payload, tcg_cmd_response_t *resp);
/* The reply rules: the command's status from a reply of len bytes, values into resp. */
int decipher_tcg_response(const uint8_t *reply, size_t len, tcg_cmd_t cmd, tcg_cmd_response_t *resp);

/* The chains. */
int tcg_do_get_msid(tcg_drv_data_t *drv, uint8_t *msid_out);
int tcg_check_auth_status(tcg_drv_data_t *drv, const uint8_t *credential, boolean_t *enabled);

/* Band0's locks enabled or disabled in a session of BandMaster0 with pin: the chain's result. */
int tcg_v1_set_locking(tcg_drv_data_t *drv, const uint8_t *pin, boolean_t enable);

/* The status query, and with the cache and retries. */
int tcg_do_get_authorization_status(tcg_drv_data_t *drv, boolean_t no_auth_test, boolean_t *supported,
                                    boolean_t *enabled, boolean_t *locked);
int tcg_get_authorization_status_with_retries(tcg_drv_data_t *drv, boolean_t no_auth_test, boolean_t *supported,
                                              boolean_t *enabled, boolean_t *locked, boolean_t force);

int tcg_v1_get_supported_status(tcg_drv_data_t *drv, boolean_t *supported);
int tcg_v1_get_authorization_status(tcg_drv_data_t *drv, boolean_t no_auth_test, boolean_t *supported,
                                    boolean_t *enabled, boolean_t *locked, boolean_t force);
int tcg_v1_enable_auth(tcg_drv_data_t *drv, uint8_t *pin);
int tcg_v1_disable_auth(tcg_drv_data_t *drv, uint8_t *pin);
int tcg_v1_do_change_key(tcg_drv_data_t *drv, uint8_t *old_pin, uint8_t *new_pin, boolean_t enable_locking);
int tcg_v1_do_authenticate(tcg_drv_data_t *drv, uint8_t *pin);
int tcg_v1_sanitize_disk(tcg_drv_data_t *drv);
int tcg_v1_unlock_disk(tcg_drv_data_t *drv, uint8_t *pin);
int tcg_v1_lock_disk(tcg_drv_data_t *drv, uint8_t *pin);
int tcg_v1_get_msid(tcg_drv_data_t *drv, uint8_t *msid_out);
int tcg_v1_revert_disk(tcg_drv_data_t *drv, const char *psid);
int tcg_v1_reset_disk(tcg_drv_data_t *drv);

#endif
