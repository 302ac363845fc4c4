// The fixed-payload family's status query and its operations table.
//
// Discovery tells whether locking is supported (MediaEncryption,
// LockingSupported and LockingEnabled) and whether the drive is locked; it
// does not tell whether the drive is owned, locked or not: a disable
// stopped after its Set Key leaves BandMaster0 on the MSID with Band0's
// locks enabled, and the next power cycle locks that drive. The query asks:
// the MSID accepted as BandMaster0's credential means a drive in its
// factory state; otherwise the PIN of the primary master key, then of the
// secondary (a drive left behind by a key change). A locked drive is asked
// for the two PINs before the MSID. The query with retries
// answers from the status cache file when it holds a good entry for the
// drive that its discovery does not contradict.
//
// A key and Band0's locks change together (Set Key, then Set Locking
// Status): a drive found with only one of them changed (a kill, a power
// loss or a failing transport between the two) is completed by the query:
// BandMaster0 on a key of ours gets its locks enabled, BandMaster0 on the
// MSID its locks disabled (which also unlocks it). A debug line names the
// drive.

#include <openssl/crypto.h>

#include "fixed_payload.h"
#include "status_cache.h"
#include "tcg_debug.h"
#include "tcg_keyfile.h"
#include "tcg_runtime.h"

namespace {

int done(int ret)
{
    tcg_debug_printf("tcg_do_get_authorization_status() ret %d\n", ret);
    return ret;
}

// BandMaster0 accepts a credential whose locking state the drive lacks: Band0's locks set to match.
int complete_pair(tcg_drv_data_t *drv, const uint8_t *credential, const char *which, boolean_t enable,
                  boolean_t *enabled)
{
    tcg_debug_printf("tcg_v1_repair: %s: BandMaster0 accepts %s but Band0's locks are %s: %s them\n",
                     drv->odd_ctd_name, which, enable ? "disabled" : "enabled", enable ? "enabling" : "disabling");
    int ret = tcg_v1_set_locking(drv, credential, enable);
    if (ret == 0)
        *enabled = enable;
    return ret;
}

// Whether the drive accepts the PIN of a master key: 0, 1, 68 when it cannot be read, another status.
int check_key(tcg_drv_data_t *drv, bool primary, boolean_t *enabled)
{
    uint8_t key[TCG_KEY_LEN], pin[TCG_KEY_LEN];
    int read = primary ? tcg_get_master_key(key, nullptr, 0) : tcg_get_secondary_master_key(key);
    if (read != 0)
        return TCGSTATUS_KEYFILE_READ_FAILED;
    tcg_get_key(key, drv->odd_wwn, pin);
    int ret = tcg_check_auth_status(drv, pin, enabled);
    if (ret == 0 && !*enabled)
        ret = complete_pair(drv, pin, primary ? "PIN(P)" : "PIN(S)", B_TRUE, enabled);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(pin, sizeof(pin));
    return ret;
}

} // namespace

namespace {

// Whether BandMaster0 accepts the MSID: 0 (a drive whose locks were left on
// gets them off, which also unlocks it), 1, or another status.
int check_msid(tcg_drv_data_t *drv, boolean_t *enabled, boolean_t *locked)
{
    uint8_t msid[32];
    int ret = tcg_do_get_msid(drv, msid);
    if (ret == 0)
        ret = tcg_check_auth_status(drv, msid, enabled);
    if (ret == 0 && *enabled) {
        ret = complete_pair(drv, msid, "the MSID", B_FALSE, enabled);
        if (ret == 0)
            *locked = B_FALSE;
    }
    OPENSSL_cleanse(msid, sizeof(msid));
    return ret;
}

// Whether BandMaster0 accepts PIN(P), else PIN(S): 0, 1, or another status
// (1 without asking the drive when the key file is empty).
int check_keys(tcg_drv_data_t *drv, boolean_t *enabled)
{
    if (tcg_keyfile_empty())
        return TCGSTATUS_NOT_AUTHORIZED;
    int ret = check_key(drv, true, enabled);
    return ret == TCGSTATUS_NOT_AUTHORIZED ? check_key(drv, false, enabled) : ret;
}

} // namespace

int tcg_do_get_authorization_status(tcg_drv_data_t *drv, boolean_t no_auth_test, boolean_t *supported,
                                    boolean_t *enabled, boolean_t *locked)
{
    tcg_debug_printf("tcg_do_get_authorization_status()\n");
    *supported = drv->odd_mediaenc_enabled && drv->odd_locking_supported && drv->odd_locking_enabled ? B_TRUE
                                                                                                      : B_FALSE;
    *enabled = *locked = drv->odd_is_locked;
    if (no_auth_test || !*supported)
        return done(0);
    // A locked drive is asked for our keys first (it is most likely owned,
    // and an accepted key forgets the tries that a refused one counted); an
    // unlocked one for its MSID first.
    int ret = *locked ? check_keys(drv, enabled) : check_msid(drv, enabled, locked);
    if (ret == TCGSTATUS_NOT_AUTHORIZED)
        ret = *locked ? check_msid(drv, enabled, locked) : check_keys(drv, enabled);
    if (ret != TCGSTATUS_NOT_AUTHORIZED)
        return done(ret);
    if (tcg_keyfile_empty()) {
        *enabled = B_TRUE;
        return done(TCGSTATUS_KEYFILE_EMPTY);
    }
    return done(TCGSTATUS_NOT_AUTHORIZED);
}

namespace {

// The status cache's answer for the drive: a good entry that the drive's
// own discovery does not contradict (a power cycle locks a drive that the
// cache saw unlocked).
bool cached_status(tcg_drv_data_t *drv, boolean_t *supported, boolean_t *enabled, boolean_t *locked)
{
    boolean_t sup = B_FALSE, en = B_FALSE, lk = B_FALSE;
    if (tcg_cachefile_empty() || tcg_get_authorization_status_from_cachefile(drv, &sup, &en, &lk) != 0)
        return false;
    bool found_sup = drv->odd_mediaenc_enabled && drv->odd_locking_supported && drv->odd_locking_enabled;
    if ((sup != B_FALSE) != found_sup || (lk != B_FALSE) != (drv->odd_is_locked != B_FALSE)) {
        tcg_debug_printf("tcg_get_authorization_status: the cache's entry of %s disagrees with its discovery: "
                         "the drive is asked\n",
                         drv->odd_ctd_name);
        return false;
    }
    *supported = sup;
    *enabled = en;
    *locked = lk;
    return true;
}

} // namespace

int tcg_get_authorization_status_with_retries(tcg_drv_data_t *drv, boolean_t no_auth_test, boolean_t *supported,
                                              boolean_t *enabled, boolean_t *locked, boolean_t force)
{
    if (!force && cached_status(drv, supported, enabled, locked))
        return 0;
    int ret = 0;
    for (int retry = 0; retry <= 3; retry++) {
        if (retry == 3) {
            tcg_v1_reset_disk(drv);
            tcg_pause_ms(3000);
        }
        ret = tcg_do_get_authorization_status(drv, no_auth_test, supported, enabled, locked);
        if ((ret != TCGSTATUS_SP_BUSY && ret != TCGSTATUS_NO_SESSIONS_AVAILABLE && ret != TCGSTATUS_FAIL) ||
            tcg_signal_pending())
            break;
    }
    return ret;
}

int tcg_v1_get_supported_status(tcg_drv_data_t *drv, boolean_t *supported)
{
    boolean_t enabled = B_FALSE, locked = B_FALSE;
    return tcg_get_authorization_status_with_retries(drv, B_TRUE, supported, &enabled, &locked, B_FALSE);
}

int tcg_v1_get_authorization_status(tcg_drv_data_t *drv, boolean_t no_auth_test, boolean_t *supported,
                                    boolean_t *enabled, boolean_t *locked, boolean_t force)
{
    return tcg_get_authorization_status_with_retries(drv, no_auth_test, supported, enabled, locked, force);
}

tcg_device_funcs_t opal_v1_funcs = {
    tcg_v1_get_supported_status, tcg_v1_get_authorization_status, tcg_v1_enable_auth, tcg_v1_disable_auth,
    tcg_v1_do_change_key,        tcg_v1_do_authenticate,          tcg_v1_sanitize_disk, tcg_v1_unlock_disk,
    tcg_v1_lock_disk,            tcg_v1_get_msid,                 tcg_v1_revert_disk,  tcg_v1_reset_disk,
};
