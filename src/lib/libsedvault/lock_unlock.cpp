// Locking and unlocking drives.
//
// A passcode given to a call is checked once, before any drive is touched,
// and the call's keys are read once (P with that passcode) for all the
// drives it unlocks. The unlock's status query asks the drive itself, not
// the status cache file: a fixed-payload drive that locked at power-on
// would read as unlocked from a cache written before.
//
// Reset and retry: a drive that is not of the Opal v2 family (or cannot be
// opened) whose unlock answers SP_BUSY, NO_SESSIONS_AVAILABLE or a general
// failure gets a protocol stack reset, a pause of 3 seconds and one more
// unlock. A present drive that cannot be opened answers a general failure
// in both forms (unless the unlock of every drive passes it over), so that
// form resets and retries a drive exactly where the unlock of that drive
// alone would: a drive whose ComID a killed call left held by its session
// opens only after that reset.
//
// Each exported call is one tcg_change that changes lock states only (the
// machine-wide lock; the status cache follows the drives, or stays in
// place where it cannot be moved aside, as on a read-only key folder). No
// call here makes a key: without a key file they fail. An unlock of every drive passes over only a drive that is
// absent, no self-encrypting drive or held by the peer's reservation; a
// present drive that cannot be read, or whose status cannot be asked,
// fails the call (it may stay locked).

#include <cstring>

#include "drive_ops.h"
#include "tcg_change.h"
#include "tcg_debug.h"
#include "tcg_runtime.h"

namespace {

constexpr uint32_t retry_pause_ms = 3000;

bool passcode_given(const uint8_t *passcode, int32_t passcode_len)
{
    return passcode != nullptr && passcode_len != 0;
}

// The call's keys, after the check of a given passcode; none from an empty
// key file (no key is made).
struct unlock_keys {
    tcg_call_keys_t keys;
    tcg_unlock_arg_t arg = {nullptr};
    bool refused = false; // a passcode was given and is not the one in force
    unlock_keys(const uint8_t *passcode, int32_t passcode_len)
    {
        if (passcode_given(passcode, passcode_len))
            refused = !tcg_passcode_validate_keys(passcode, passcode_len, &keys);
        else if (!tcg_keyfile_empty())
            tcg_read_call_keys(&keys, nullptr, 0);
        else
            keys.primary_read = -1;
        if (!refused && keys.primary_read == 0)
            arg.tua_keys = &keys;
    }
    ~unlock_keys() { tcg_wipe_call_keys(&keys); }
};

// One unlock of one drive. The keyed open completes a change that an
// earlier call left half-way (the first unlock after a power loss meets a
// whole drive); the flags are those of the drive as it then stands.
int sedvault_do_unlock_disk(const char *ctd_name, const tcg_unlock_arg_t *arg, boolean_t for_all)
{
    const tcg_call_keys_t *keys = arg != nullptr ? arg->tua_keys : nullptr;
    tcg_key_scope scope(keys);
    tcg_drive_ref d;
    tcg_drive_status st;
    int err = d.open_keyed(ctd_name, st);
    if (err != 0)
        return for_all && tcg_open_failure(ctd_name, err) == 0 ? 0 : TCGSTATUS_FAIL;
    tcg_drv_data_t *drv = d.drv;
    if (!st.read())
        return st.ret; // the drive's flags are not known: it may be locked
    if (!st.sup || !st.en || !st.lk)
        return 0;
    int ret;
    if (tcg_drv_type(drv) == TCG_DEVICE_OPALV1) {
        uint8_t msid[TCG_CREDENTIAL_LEN];
        ret = drv->odd_funcs->tcg_get_msid(drv, msid);
        if (ret == 0)
            ret = drv->odd_funcs->tcg_unlock_disk(drv, msid);
        memset(msid, 0, sizeof(msid));
        if (ret != TCGSTATUS_NOT_AUTHORIZED)
            return ret;
    }
    if (tcg_keyfile_empty())
        return TCGSTATUS_KEYFILE_EMPTY;
    if (keys == nullptr)
        return TCGSTATUS_FAIL; // no passcode where one is in force, or P cannot be read
    {
        tcg_pin pin(keys->primary, drv);
        ret = drv->odd_funcs->tcg_unlock_disk(drv, pin.bytes);
    }
    if (ret == TCGSTATUS_NOT_AUTHORIZED && keys->secondary_read == 0) {
        tcg_pin pin(keys->secondary, drv);
        ret = drv->odd_funcs->tcg_unlock_disk(drv, pin.bytes);
    }
    return ret;
}

bool worth_a_retry(int ret)
{
    return ret == TCGSTATUS_SP_BUSY || ret == TCGSTATUS_NO_SESSIONS_AVAILABLE || ret == TCGSTATUS_FAIL;
}

} // namespace

int sedvault_unlock_with_retry(const char *ctd_name, const tcg_unlock_arg_t *arg, boolean_t for_all)
{
    int ret = sedvault_do_unlock_disk(ctd_name, arg, for_all);
    if (worth_a_retry(ret) && !tcg_signal_pending() && libsedvault_retry_drive_ops(ctd_name)) {
        tcg_debug_printf("sedvault_unlock_disk(%s): ret %d, reset and retry\n", ctd_name, ret);
        libsedvault_tcg_reset(ctd_name);
        tcg_pause_ms(retry_pause_ms);
        ret = sedvault_do_unlock_disk(ctd_name, arg, for_all);
    }
    return ret;
}

ctdname_iter_state_t sedvault_unlock_disk(char *ctd_name, void *arg)
{
    int ret = sedvault_unlock_with_retry(ctd_name, static_cast<const tcg_unlock_arg_t *>(arg), B_TRUE);
    return ret == 0 ? CTDNAME_ITERATOR_CONTINUE : CTDNAME_ITERATOR_TERMINATE;
}

extern "C" int libsedvault_unlock_disk(const char *ctd_name, const uint8_t *passcode, int32_t passcode_len)
{
    if (ctd_name == nullptr)
        return TCGSTATUS_FAIL;
    tcg_debug_printf("libsedvault_unlock_disk(%s)\n", ctd_name);
    tcg_change change(tcg_change::locks_only);
    if (!change.held())
        return TCGSTATUS_FAIL;
    unlock_keys k(passcode, passcode_len);
    if (k.refused)
        return TCGSTATUS_FAIL;
    return change.done(sedvault_unlock_with_retry(ctd_name, &k.arg, B_FALSE));
}

extern "C" int libsedvault_unlock_disks_all(const uint8_t *passcode, int32_t passcode_len)
{
    tcg_debug_printf("libsedvault_unlock_disks_all()\n");
    tcg_change change(tcg_change::locks_only);
    if (!change.held())
        return TCGSTATUS_FAIL;
    unlock_keys k(passcode, passcode_len);
    if (k.refused)
        return TCGSTATUS_FAIL;
    if (tcg_named_disk_iterator(sedvault_unlock_disk, &k.arg) != 0)
        return change.done(tcg_keyfile_empty() ? TCGSTATUS_KEYFILE_EMPTY : TCGSTATUS_FAIL);
    // A cache left in place is rewritten too: 66 when it cannot be.
    return change.done(change.cache_kept() ? tcg_refresh_cache_if_present(0) : 0);
}

extern "C" int libsedvault_lock_disk(const char *ctd_name, const uint8_t *passcode)
{
    if (ctd_name == nullptr)
        return TCGSTATUS_FAIL;
    tcg_debug_printf("libsedvault_lock_disk(%s)\n", ctd_name);
    tcg_change change(tcg_change::locks_only);
    if (!change.held())
        return TCGSTATUS_FAIL;
    int32_t len = passcode != nullptr ? (int32_t)strnlen((const char *)passcode, 1u << 20) : 0;
    unlock_keys k(len > 0 ? passcode : nullptr, len);
    if (k.refused || k.arg.tua_keys == nullptr)
        return TCGSTATUS_FAIL; // a wrong passcode, or no key to lock with (none is made)
    const tcg_call_keys_t &keys = k.keys;
    int ret = 0;
    {
        tcg_key_scope scope(&keys);
        tcg_drive_ref d;
        tcg_drive_status st;
        if (d.open_keyed(ctd_name, st) != 0)
            return TCGSTATUS_FAIL;
        if (st.ret != 0)
            ret = TCGSTATUS_FAIL;
        else if (!st.sup)
            ret = TCGSTATUS_NOT_SUPPORTED;
        else if (!st.en)
            ret = TCGSTATUS_NOT_ENABLED;
        else if (!st.lk) {
            tcg_pin pin(keys.primary, d.drv);
            ret = d.drv->odd_funcs->tcg_lock_disk(d.drv, pin.bytes);
        }
    }
    return change.done(ret);
}
