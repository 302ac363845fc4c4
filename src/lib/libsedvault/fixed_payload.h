/*
 * The fixed-payload family: drives that report the TPer feature but no
 * Opal v2 feature (TCG Enterprise SSC), driven with 512-byte payloads made
 * from fixed templates on ComID 0x07FF (opal_v1_funcs).
 */
#ifndef FIXED_PAYLOAD_H
#define FIXED_PAYLOAD_H

#include "tcg_drive.h"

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
