// The Opal v2 family's operations (opal_v2_funcs): each places its
// credentials in the handle (32-byte buffers, destroyed afterwards) and
// runs state machines.
//
// The credential probe of the status query asks every authority that the
// operations set. A drive with locking enabled: which of PIN(P), PIN(S)
// (a key change writes the new P before it re-keys the drives, so a drive
// that missed one still holds PIN(S)) and the MSID SID accepts, and which
// Admin1 accepts. A drive without locking enabled: whether SID accepts the
// MSID, else PIN(P) or PIN(S).
//
// The probe also completes what a change stopped half-way leaves (a kill,
// a power loss or a transport failure between two steps; signals are held
// until a change is whole). Every change sets SID first: Admin1 on another
// key than SID's is set to SID's; SID (and Admin1) on the MSID with the
// Locking SP still active finish the disable; SID on a key with the Locking
// SP inactive finishes the enable; SID and Admin1 on a key with the global
// range's locks not enabled get them enabled (the data left as readable as
// it is, so the next power cycle locks it). Each repair writes a debug line
// naming the drive, and the drive answers as it stands afterwards: a drive
// whose range's locks are not enabled never answers enabled.

#include <openssl/crypto.h>

#include <cstring>
#include <initializer_list>

#include "opal_state.h"
#include "tcg_debug.h"
#include "tcg_discovery.h"
#include "tcg_keyfile.h"
#include "tcg_runtime.h"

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

// Runs a machine with the old credential in odd_master and the new one in odd_new_key.
int run_with_change(tcg_drv_data_t *drv, const uint8_t *old_pin, const uint8_t *new_pin, tcg_state_machine_id_t id)
{
    tcg_drop(&drv->odd_new_key);
    drv->odd_new_key = tcg_credential(new_pin, TCG_CREDENTIAL_LEN);
    int ret = drv->odd_new_key != nullptr ? run_with_master(drv, old_pin, id) : TCGSTATUS_FAIL;
    tcg_drop(&drv->odd_new_key);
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

// The credentials an authority may hold, in the order they are preferred.
enum cred { CRED_P, CRED_S, CRED_MSID, CRED_NONE };
const char *const cred_names[] = {"PIN(P)", "PIN(S)", "the MSID", "none of the keys"};

struct credentials {
    uint8_t pin[CRED_NONE][TCG_CREDENTIAL_LEN] = {};
    bool have[CRED_NONE] = {false, false, false};
    credentials() = default;
    credentials(const credentials &) = delete;
    credentials &operator=(const credentials &) = delete;
    ~credentials() { OPENSSL_cleanse(pin, sizeof(pin)); }
};

// PIN(P) and, when it differs, PIN(S): 0, 65 (no key file) or 68 (P unreadable).
int load_pins(tcg_drv_data_t *drv, credentials &c)
{
    if (tcg_keyfile_empty())
        return TCGSTATUS_KEYFILE_EMPTY;
    uint8_t key[TCG_KEY_LEN];
    if (tcg_get_master_key(key, nullptr, 0) != 0)
        return TCGSTATUS_KEYFILE_READ_FAILED;
    tcg_get_key(key, drv->odd_wwn, c.pin[CRED_P]);
    c.have[CRED_P] = true;
    if (tcg_get_secondary_master_key(key) == 0) {
        tcg_get_key(key, drv->odd_wwn, c.pin[CRED_S]);
        c.have[CRED_S] = memcmp(c.pin[CRED_S], c.pin[CRED_P], TCG_CREDENTIAL_LEN) != 0;
    }
    OPENSSL_cleanse(key, sizeof(key));
    return 0;
}

// Which of the credentials (tried in the order given) the authority that a
// machine authenticates accepts: 0 with which set (CRED_NONE: none), or the
// status of a try that neither accepted nor refused.
int identify(tcg_drv_data_t *drv, tcg_state_machine_id_t authenticate, credentials &c, std::initializer_list<cred> order,
             cred &which)
{
    which = CRED_NONE;
    for (cred k : order) {
        if (k == CRED_MSID && !c.have[k]) {
            int ret = msid_credential(drv, c.pin[k]);
            if (ret != 0)
                return ret;
            c.have[k] = true;
        }
        if (!c.have[k])
            continue;
        int ret = run_with_master(drv, c.pin[k], authenticate);
        if (ret == 0) {
            which = k;
            return 0;
        }
        if (ret != TCGSTATUS_NOT_AUTHORIZED)
            return ret;
    }
    return 0;
}

// Level 0 discovery again, for the flags of a drive the probe changed.
int rediscover(tcg_drv_data_t *drv, int ret)
{
    return ret == 0 ? run_discovery(drv) : ret;
}

// SID on a key while the Locking SP is inactive: the rest of the enable.
int finish_enable(tcg_drv_data_t *drv, const credentials &c, cred sid)
{
    tcg_signal_hold hold;
    if (hold.interrupted())
        return TCGSTATUS_FAIL;
    tcg_debug_printf("tcg_v2_repair: %s: SID accepts %s but the Locking SP is inactive: completing the enable\n",
                     drv->odd_ctd_name, cred_names[sid]);
    return rediscover(drv, run_with_master(drv, c.pin[sid], TCG_STATE_FINISH_ENABLE));
}

// SID and Admin1 on a key with the Locking SP active, the global range's
// locks not enabled (an enable stopped after the activation): they are
// enabled and its data left readable, as the enable leaves them.
int finish_range(tcg_drv_data_t *drv, const credentials &c, cred key, bool &range_off)
{
    tcg_signal_hold hold;
    int ret = TCGSTATUS_FAIL;
    if (!hold.interrupted()) {
        tcg_debug_printf("tcg_v2_repair: %s: SID and Admin1 accept %s but the global range's locks are not enabled: "
                         "completing the enable\n",
                         drv->odd_ctd_name, cred_names[key]);
        ret = rediscover(drv, run_with_master(drv, c.pin[key], TCG_STATE_ENABLE_LOCKING_UNLOCKED));
    }
    range_off = ret != 0;
    return ret;
}

// SID and Admin1 on one key of ours: whole once the global range's locks are enabled.
int finish_owned(tcg_drv_data_t *drv, const credentials &c, cred key, bool &range_off)
{
    return drv->odd_range_lock_enabled ? 0 : finish_range(drv, c, key, range_off);
}

// SID and Admin1 disagree, or both are on the MSID with the Locking SP
// active. Every change sets SID first, so Admin1 follows SID; a drive whose
// SID is back on the MSID was being disabled: its Locking SP is reverted.
// Any other gets its global range's locks back on, as a change leaves them.
int complete_change(tcg_drv_data_t *drv, const credentials &c, cred sid, cred admin1, bool &range_off)
{
    tcg_signal_hold hold;
    if (hold.interrupted())
        return TCGSTATUS_FAIL;
    if (sid != admin1) {
        tcg_debug_printf("tcg_v2_repair: %s: SID accepts %s, Admin1 %s: completing the change of Admin1\n",
                         drv->odd_ctd_name, cred_names[sid], cred_names[admin1]);
        int ret = run_with_change(drv, c.pin[admin1], c.pin[sid], TCG_STATE_CHANGE_ADMIN1_KEY);
        if (ret != 0)
            return ret;
    }
    if (sid != CRED_MSID)
        return finish_owned(drv, c, sid, range_off);
    tcg_debug_printf("tcg_v2_repair: %s: SID and Admin1 accept the MSID with the Locking SP active: "
                     "completing the disable\n",
                     drv->odd_ctd_name);
    return rediscover(drv, run_with_master(drv, c.pin[CRED_MSID], TCG_STATE_DISABLE_LOCKING));
}

// Locking enabled: SID's and Admin1's credentials (and the global range's
// locks), completed when they disagree. range_off: the range's locks were
// found not enabled and stay so.
int probe_owned(tcg_drv_data_t *drv, bool &range_off)
{
    credentials c;
    int ret = load_pins(drv, c);
    if (ret != 0)
        return ret;
    tcg_debug_printf("tcg_v2_get_authorization_status: check auth succeeds\n");
    cred sid, admin1 = CRED_NONE;
    ret = identify(drv, TCG_STATE_AUTHENTICATE, c, {CRED_P, CRED_S, CRED_MSID}, sid);
    if (ret == 0 && sid != CRED_NONE)
        ret = identify(drv, TCG_STATE_AUTHENTICATE_ADMIN1, c, {CRED_P, CRED_S, CRED_MSID}, admin1);
    if (ret != 0)
        return ret;
    if (sid == CRED_NONE || admin1 == CRED_NONE) {
        if (sid != CRED_NONE)
            tcg_debug_printf("tcg_v2_get_authorization_status: %s: SID accepts %s, Admin1 none of the keys\n",
                             drv->odd_ctd_name, cred_names[sid]);
        return TCGSTATUS_NOT_AUTHORIZED;
    }
    if (sid == admin1 && sid != CRED_MSID)
        return finish_owned(drv, c, sid, range_off);
    return complete_change(drv, c, sid, admin1, range_off);
}

// Locking not enabled: SID on the MSID, else on a key of ours (an enable stopped after SID's Set).
int probe_unowned(tcg_drv_data_t *drv)
{
    tcg_debug_printf("tcg_v2_get_authorization_status: check MSID auth succeeds\n");
    int ret = tcg_v2_check_msid_auth(drv);
    credentials c;
    if (ret != TCGSTATUS_NOT_AUTHORIZED || load_pins(drv, c) != 0)
        return ret;
    cred sid;
    int found = identify(drv, TCG_STATE_AUTHENTICATE, c, {CRED_P, CRED_S}, sid);
    if (found != 0)
        return found;
    return sid == CRED_NONE ? ret : finish_enable(drv, c, sid);
}

int credential_probe(tcg_drv_data_t *drv, bool &range_off)
{
    return drv->odd_locking_enabled ? probe_owned(drv, range_off) : probe_unowned(drv);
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
    bool repeat = tcg_debug_retry_busy_on_get_status, range_off = false;
    int tret = 0;
    while (!no_auth_test) {
        range_off = false;
        tret = credential_probe(drv, range_off);
        if (!repeat || (tret != TCGSTATUS_SP_BUSY && tret != TCGSTATUS_NO_SESSIONS_AVAILABLE))
            break;
        tcg_debug_printf("tcg_v2_get_authorization_status: Retry with tcg_reset  tret 0x%x\n", tret);
        repeat = false;
        if (tcg_v2_reset_disk(drv) != 0)
            break;
    }
    // The flags as the drive stands, after a repair of the probe too.
    *supported = drv->odd_locking_supported;
    *enabled = drv->odd_locking_enabled && !range_off ? B_TRUE : B_FALSE;
    *locked = drv->odd_is_locked;
    if (no_auth_test)
        return 0;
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

// The credential changes below hold signals: SID's and Admin1's Sets, the
// locking that follows them and a disable's revert run as one.

int tcg_v2_do_change_key(tcg_drv_data_t *drv, uint8_t *old_pin, uint8_t *new_pin, boolean_t enable_locking)
{
    tcg_signal_hold hold;
    if (hold.interrupted())
        return TCGSTATUS_FAIL;
    int ret = run_with_change(drv, old_pin, new_pin, TCG_STATE_CHANGE_KEY);
    if (ret == 0 && enable_locking)
        ret = run_with_master(drv, new_pin, TCG_STATE_ENABLE_LOCKING);
    return ret;
}

int tcg_v2_enable_auth(tcg_drv_data_t *drv, uint8_t *pin)
{
    tcg_signal_hold hold;
    if (hold.interrupted())
        return TCGSTATUS_FAIL;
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
    tcg_signal_hold hold;
    if (hold.interrupted())
        return TCGSTATUS_FAIL;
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
