/*
 * The Opal v2 state machines: every drive operation is a fixed sequence of
 * method calls, run step by step until one fails; and the family's
 * operations (opal_v2_funcs).
 */
#ifndef OPAL_STATE_H
#define OPAL_STATE_H

#include "tcg_drive.h"

typedef enum tcg_state_machine_id {
    TCG_STATE_END_OF_TABLE = 0,
    TCG_STATE_RUN_DISCOVERY = 1,
    TCG_STATE_ENABLE = 2,
    TCG_STATE_REVERT = 3,
    TCG_STATE_LOCK = 4,
    TCG_STATE_UNLOCK = 5,
    TCG_STATE_ERASE = 6,
    TCG_STATE_GET_MSID = 7,
    TCG_STATE_AUTHENTICATE = 8,
    TCG_STATE_CHANGE_KEY = 9,
    TCG_STATE_ENABLE_LOCKING = 10,
    TCG_STATE_DISABLE_LOCKING = 11,
    TCG_STATE_DISABLE_LOCKING_WERASE = 12,
    /* The pieces the credential probe checks and completes a drive with. */
    TCG_STATE_AUTHENTICATE_ADMIN1 = 13,
    TCG_STATE_CHANGE_ADMIN1_KEY = 14,
    TCG_STATE_FINISH_ENABLE = 15,
    TCG_STATE_ENABLE_LOCKING_UNLOCKED = 16
} tcg_state_machine_id_t;

typedef struct tcg_state_machine_ops {
    const char *sm_description;
    int (*sm_func)(tcg_drv_data_t *);
} tcg_state_machine_ops_t;

typedef struct tcg_state_table {
    tcg_state_machine_id_t tcg_id;
    const char *tcg_state_name;
    const tcg_state_machine_ops_t *tcg_ops; /* ends with a null entry */
} tcg_state_table_t;

extern const tcg_state_table_t tcg_state_table[];

/* Runs a machine: the status of the first failing step, or 0. */
int tcg_run_state_for(tcg_state_machine_id_t id, tcg_drv_data_t *drv);

int tcg_v2_get_supported_status(tcg_drv_data_t *drv, boolean_t *supported);
int tcg_v2_get_authorization_status(tcg_drv_data_t *drv, boolean_t no_auth_test, boolean_t *supported,
                                    boolean_t *enabled, boolean_t *locked, boolean_t force);
int tcg_v2_enable_auth(tcg_drv_data_t *drv, uint8_t *pin);
int tcg_v2_disable_auth(tcg_drv_data_t *drv, uint8_t *pin);
int tcg_v2_disable_auth_cmn(tcg_drv_data_t *drv, uint8_t *pin, boolean_t erase);
int tcg_v2_do_change_key(tcg_drv_data_t *drv, uint8_t *old_pin, uint8_t *new_pin, boolean_t enable_locking);
int tcg_v2_do_authenticate(tcg_drv_data_t *drv, uint8_t *pin);
int tcg_v2_sanitize_disk(tcg_drv_data_t *drv);
int tcg_v2_unlock_disk(tcg_drv_data_t *drv, uint8_t *pin);
int tcg_v2_lock_disk(tcg_drv_data_t *drv, uint8_t *pin);
int tcg_v2_get_msid(tcg_drv_data_t *drv, uint8_t *msid_out);
int tcg_v2_revert_disk(tcg_drv_data_t *drv, const char *psid);
int tcg_v2_reset_disk(tcg_drv_data_t *drv);
int tcg_v2_check_msid_auth(tcg_drv_data_t *drv);

#endif
