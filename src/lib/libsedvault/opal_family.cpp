// The Opal v2 family's operations (opal_v2_funcs): each places its
// credentials in the handle (32-byte buffers, destroyed afterwards) and
// runs state machines.
//
// The credential probe of the status query: a drive with locking enabled
// is asked whether it accepts the PIN of the primary master key P, and when
// it refuses, the PIN of the secondary key S (a key change writes the new P
// before it re-keys the drives, so a drive that missed one still holds
// PIN(S)); a drive without locking enabled is asked whether it accepts its
// MSID.

#include <openssl/crypto.h>

#include <cstring>

#include "opal_state.h"
#include "tcg_debug.h"
#include "tcg_discovery.h"
#include "tcg_keyfile.h"

namespace {

// Runs a machine with a credential in odd_master.
int run_with_master(tcg_drv_data_t *drv, const uint8_t *pin, tcg_state_machine_id_t id)
{
    tcg_drop(&drv->odd_master);
    drv->odd_master = tcg_credential(pin, TCG_CREDENTIAL_LEN);
    if (drv->odd_master == nullptr)
        return TCGSTATUS_FAIL;
    int ret = tcg_run_state_for(id, drv);
    tcg_drop(&drv->odd_master);
    return ret;
}

// The MSID read by machine 7 as a 32-byte credential: 0, or a status.
int msid_credential(tcg_drv_data_t *drv, uint8_t out[TCG_CREDENTIAL_LEN])
{
    int ret = tcg_run_state_for(TCG_STATE_GET_MSID, drv);
    if (ret != 0)
        return ret;
    if (drv->odd_msid == nullptr)
        return TCGSTATUS_FAIL;
    memset(out, 0, TCG_CREDENTIAL_LEN);
    uint32_t n = slice_len(drv->odd_msid);
    memcpy(out, slice_data(drv->odd_msid), n < TCG_CREDENTIAL_LEN ? n : TCG_CREDENTIAL_LEN);
    tcg_drop(&drv->odd_msid);
    return 0;
}

// Whether the drive accepts the PIN that a master key gives it: 0, 1, another status.
int probe_pin(tcg_drv_data_t *drv, const uint8_t key[TCG_KEY_LEN])
{
    uint8_t pin[TCG_KEY_LEN];
    tcg_get_key(key, drv->odd_wwn, pin);
    int ret = tcg_v2_do_authenticate(drv, pin);
    OPENSSL_cleanse(pin, sizeof(pin));
    return ret;
}

int credential_probe(tcg_drv_data_t *drv)
{
    if (!drv->odd_locking_enabled) {
        tcg_debug_printf("tcg_v2_get_authorization_status: check MSID auth succeeds\n");
        return tcg_v2_check_msid_auth(drv);
    }
    if (tcg_keyfile_empty())
        return TCGSTATUS_KEYFILE_EMPTY;
    uint8_t key[TCG_KEY_LEN];
    if (tcg_get_master_key(key, nullptr, 0) != 0)
        return TCGSTATUS_KEYFILE_READ_FAILED;
    tcg_debug_printf("tcg_v2_get_authorization_status: check auth succeeds\n");
    int ret = probe_pin(drv, key);
    if (ret == TCGSTATUS_NOT_AUTHORIZED && tcg_get_secondary_master_key(key) == 0) {
        int secondary = probe_pin(drv, key);
        if (secondary != TCGSTATUS_NOT_AUTHORIZED)
            ret = secondary;
    }
    OPENSSL_cleanse(key, sizeof(key));
    return ret;
}

} // namespace

int tcg_v2_get_supported_status(tcg_drv_data_t *drv, boolean_t *supported)
{
    if (drv == nullptr)
        return TCGSTATUS_NOT_SUPPORTED;
    *supported = drv->odd_locking_supported;
    return 0;
}

int tcg_v2_get_authorization_status(tcg_drv_data_t *drv, boolean_t no_auth_test, boolean_t *supported,
                                    boolean_t *enabled, boolean_t *locked, boolean_t)
{
    if (drv == nullptr) {
        *supported = *enabled = *locked = B_FALSE;
        return TCGSTATUS_NOT_SUPPORTED;
    }
    *supported = drv->odd_locking_supported;
    *enabled = drv->odd_locking_enabled;
    *locked = drv->odd_is_locked;
    if (no_auth_test)
        return 0;
    bool repeat = tcg_debug_retry_busy_on_get_status;
    int tret;
    for (;;) {
        tret = credential_probe(drv);
        if (!repeat || (tret != TCGSTATUS_SP_BUSY && tret != TCGSTATUS_NO_SESSIONS_AVAILABLE))
            break;
        tcg_debug_printf("tcg_v2_get_authorization_status: Retry with tcg_reset  tret 0x%x\n", tret);
        repeat = false;
        if (tcg_v2_reset_disk(drv) != 0)
            break;
    }
    tcg_debug_printf("tcg_v2_get_authorization_status: *is_authorization_enabled=%d tret=%d\n", (int)*enabled, tret);
    return tret;
}

int tcg_v2_get_msid(tcg_drv_data_t *drv, uint8_t *msid_out)
{
    return msid_credential(drv, msid_out);
}

int tcg_v2_check_msid_auth(tcg_drv_data_t *drv)
{
    uint8_t msid[TCG_CREDENTIAL_LEN];
    int ret = msid_credential(drv, msid);
    if (ret == 0)
        ret = tcg_v2_do_authenticate(drv, msid);
    OPENSSL_cleanse(msid, sizeof(msid));
    return ret;
}

int tcg_v2_do_authenticate(tcg_drv_data_t *drv, uint8_t *pin)
{
    return run_with_master(drv, pin, TCG_STATE_AUTHENTICATE);
}

int tcg_v2_lock_disk(tcg_drv_data_t *drv, uint8_t *pin)
{
    return run_with_master(drv, pin, TCG_STATE_LOCK);
}

int tcg_v2_unlock_disk(tcg_drv_data_t *drv, uint8_t *pin)
{
    return run_with_master(drv, pin, TCG_STATE_UNLOCK);
}

int tcg_v2_do_change_key(tcg_drv_data_t *drv, uint8_t *old_pin, uint8_t *new_pin, boolean_t enable_locking)
{
    tcg_drop(&drv->odd_master);
    tcg_drop(&drv->odd_new_key);
    drv->odd_master = tcg_credential(old_pin, TCG_CREDENTIAL_LEN);
    drv->odd_new_key = tcg_credential(new_pin, TCG_CREDENTIAL_LEN);
    int ret = TCGSTATUS_FAIL;
    if (drv->odd_master != nullptr && drv->odd_new_key != nullptr) {
        ret = tcg_run_state_for(TCG_STATE_CHANGE_KEY, drv);
        if (ret == 0 && enable_locking) {
            tcg_drop(&drv->odd_master);
            drv->odd_master = tcg_credential(new_pin, TCG_CREDENTIAL_LEN);
            ret = drv->odd_master != nullptr ? tcg_run_state_for(TCG_STATE_ENABLE_LOCKING, drv) : TCGSTATUS_FAIL;
        }
    }
    tcg_drop(&drv->odd_master);
    tcg_drop(&drv->odd_new_key);
    return ret;
}

int tcg_v2_enable_auth(tcg_drv_data_t *drv, uint8_t *pin)
{
    if (!drv->odd_locking_enabled)
        return run_with_master(drv, pin, TCG_STATE_ENABLE);
    uint8_t msid[TCG_CREDENTIAL_LEN];
    int ret = tcg_v2_get_msid(drv, msid);
    if (ret == 0)
        ret = tcg_v2_do_change_key(drv, msid, pin, B_TRUE);
    OPENSSL_cleanse(msid, sizeof(msid));
    return ret;
}

int tcg_v2_disable_auth_cmn(tcg_drv_data_t *drv, uint8_t *pin, boolean_t erase)
{
    uint8_t msid[TCG_CREDENTIAL_LEN];
    int ret = tcg_v2_get_msid(drv, msid);
    if (ret == 0)
        ret = tcg_v2_do_change_key(drv, pin, msid, B_FALSE);
    if (ret == 0)
        ret = run_with_master(drv, msid, erase ? TCG_STATE_DISABLE_LOCKING_WERASE : TCG_STATE_DISABLE_LOCKING);
    OPENSSL_cleanse(msid, sizeof(msid));
    return ret;
}

int tcg_v2_disable_auth(tcg_drv_data_t *drv, uint8_t *pin)
{
    return tcg_v2_disable_auth_cmn(drv, pin, B_FALSE);
}

int tcg_v2_sanitize_disk(tcg_drv_data_t *drv)
{
    uint8_t key[TCG_KEY_LEN], pin[TCG_KEY_LEN];
    if (tcg_get_master_key(key, nullptr, 0) != 0)
        return TCGSTATUS_FAIL;
    tcg_get_key(key, drv->odd_wwn, pin);
    OPENSSL_cleanse(key, sizeof(key));
    int ret;
    if (!drv->odd_locking_enabled) {
        ret = tcg_v2_enable_auth(drv, pin);
        if (ret == 0)
            ret = tcg_v2_disable_auth_cmn(drv, pin, B_TRUE);
    } else {
        ret = run_with_master(drv, pin, TCG_STATE_ERASE);
    }
    OPENSSL_cleanse(pin, sizeof(pin));
    return ret;
}

int tcg_v2_revert_disk(tcg_drv_data_t *drv, const char *psid)
{
    tcg_drop(&drv->odd_psid);
    size_t n = psid != nullptr ? strlen(psid) : 0;
    drv->odd_psid = slice_create((uint32_t)n, SET_LENGTH_TO_ZERO);
    if (drv->odd_psid == nullptr || !slice_append(drv->odd_psid, psid, (uint32_t)n)) {
        tcg_drop(&drv->odd_psid);
        return TCGSTATUS_FAIL;
    }
    int ret = tcg_run_state_for(TCG_STATE_REVERT, drv);
    tcg_drop(&drv->odd_psid);
    return ret;
}

int tcg_v2_reset_disk(tcg_drv_data_t *drv)
{
    return stack_reset_session(drv);
}

tcg_device_funcs_t opal_v2_funcs = {
    tcg_v2_get_supported_status, tcg_v2_get_authorization_status, tcg_v2_enable_auth, tcg_v2_disable_auth,
    tcg_v2_do_change_key,        tcg_v2_do_authenticate,          tcg_v2_sanitize_disk, tcg_v2_unlock_disk,
    tcg_v2_lock_disk,            tcg_v2_get_msid,                 tcg_v2_revert_disk,  tcg_v2_reset_disk,
};
