// Changing the master keys: a new random primary key, a passcode put on
// the primary key or taken off it; and the per-drive callbacks that bring
// owned drives to the current key (baseline), move them to a new one
// (re-key) and check that they accept a key (passcode check).
//
// Every change keeps the old primary key as the secondary key, writes the
// key file first and then re-keys the drives; a drive that missed a change
// still accepts PIN(S) and is moved by the baseline that starts every
// change. The keys are read once per call, with the call's passcode, and
// handed to the drive threads; while a passcode is in force a call without
// it fails at that read and changes nothing.
//
// S is dropped by the next change, so no drive may be left on it unseen: a
// listed drive that is not reached (its node absent, a reservation of the
// peer controller, a busy lock, a discovery that fails or cannot be read)
// may be owned, and fails the baseline (the change is refused, the key
// file unchanged) and the re-key (the change answers a failure; the drive
// stays on S, which the file still holds). Only a drive whose discovery
// shows it to be no self-encrypting drive is passed over. The callbacks
// ask the drives themselves, never the status cache, and the status query
// completes a drive that an earlier change left half-way.
//
// Every exported call here is one tcg_change: it holds the machine-wide
// lock from its first key read to its last drive command, so two changes
// never read the same P and re-key the drives each to a key of its own.
// The baseline and the re-key refuse to run without the lock.

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "drive_ops.h"
#include "tcg_change.h"
#include "tcg_debug.h"
#include "tcg_errno.h"

namespace {

// The argument of the re-key callback.
typedef struct tcg_change_key_s {
    uint8_t old_master_key[TCG_KEY_LEN];
    uint8_t new_master_key[TCG_KEY_LEN];
} tcg_change_key_t;

// The argument of the baseline and passcode-check callbacks: the keys in
// force and, for the check, the key whose PIN every owned drive must accept.
struct key_check_arg {
    const tcg_call_keys_t *keys;
    uint8_t key[TCG_KEY_LEN];
};

// The forgot form's current passcode: a placeholder that nothing compares.
const uint8_t forgot_placeholder[7] = {'f', 'o', 'r', 'g', 'o', 't', '!'};

bool present(const uint8_t *passcode, int32_t len)
{
    return passcode != nullptr && len > 0;
}

const char *yes_no(bool b)
{
    return b ? "true" : "false";
}

// Opens a drive for a callback and asks whether it is owned: 0 (owned set),
// -1 when discovery showed it to be no self-encrypting drive (passed over),
// 1 when it cannot be opened or read, or its query fails.
int open_owned(const char *ctd, tcg_drive_ref &d, bool &owned)
{
    tcg_drive_status st;
    int err = d.open_keyed(ctd, st);
    if (err == SV_ENOTSUP)
        return -1;
    if (err != 0) {
        tcg_debug_printf("open_owned: %s cannot be opened (errno %d) and may hold a key\n", ctd, err);
        return 1;
    }
    if (st.ret != 0)
        return 1;
    owned = st.owned();
    return 0;
}

int authenticate(tcg_drv_data_t *drv, const uint8_t key[TCG_KEY_LEN])
{
    tcg_pin pin(key, drv);
    return drv->odd_funcs->tcg_do_authenticate(drv, pin.bytes);
}

int change_key(tcg_drv_data_t *drv, const uint8_t from[TCG_KEY_LEN], const uint8_t to[TCG_KEY_LEN])
{
    tcg_pin old_pin(from, drv), new_pin(to, drv);
    return drv->odd_funcs->tcg_do_change_key(drv, old_pin.bytes, new_pin.bytes, B_TRUE);
}

ctdname_iter_state_t result(int r)
{
    return r == 0 ? CTDNAME_ITERATOR_CONTINUE : CTDNAME_ITERATOR_TERMINATE;
}

// Baseline: an owned drive on PIN(S) is moved to PIN(P).
ctdname_iter_state_t tcg_init_disk(char *ctd, void *p)
{
    const auto *arg = static_cast<const key_check_arg *>(p);
    tcg_debug_printf("tcg_init_disk: full_diskname=/dev/rdsk/%sp0\n", ctd);
    tcg_key_scope scope(arg->keys);
    tcg_drive_ref d;
    bool owned = false;
    int r = open_owned(ctd, d, owned);
    if (r != 0 || !owned)
        return result(r == 1 ? 1 : 0);
    const tcg_call_keys_t *k = arg->keys;
    int ret = authenticate(d.drv, k->primary);
    if (ret == 0)
        return CTDNAME_ITERATOR_CONTINUE;
    if (ret != TCGSTATUS_NOT_AUTHORIZED || k->secondary_read != 0 || authenticate(d.drv, k->secondary) != 0 ||
        change_key(d.drv, k->secondary, k->primary) != 0)
        return CTDNAME_ITERATOR_TERMINATE;
    tcg_post_drive_event("authorization.baseline.key", ctd, d.drv->odd_wwn);
    return CTDNAME_ITERATOR_CONTINUE;
}

// Re-key: an owned drive moves from PIN(old) to PIN(new).
ctdname_iter_state_t tcg_change_auth_key(char *ctd, void *p)
{
    const auto *ck = static_cast<const tcg_change_key_t *>(p);
    tcg_call_keys_t keys = {};
    memcpy(keys.primary, ck->new_master_key, TCG_KEY_LEN);
    memcpy(keys.secondary, ck->old_master_key, TCG_KEY_LEN);
    tcg_key_scope scope(&keys);
    tcg_drive_ref d;
    bool owned = false;
    int r = open_owned(ctd, d, owned);
    if (r == -1) {
        r = 0;
    } else if (r == 0 && owned) {
        r = change_key(d.drv, ck->old_master_key, ck->new_master_key);
        if (r == 0)
            tcg_post_drive_event("authorization.change.key", ctd, d.drv->odd_wwn);
    }
    tcg_wipe_call_keys(&keys);
    return result(r);
}

// Passcode check: every owned drive must accept PIN(key).
ctdname_iter_state_t tcg_validate_key(char *ctd, void *p)
{
    const auto *arg = static_cast<const key_check_arg *>(p);
    tcg_key_scope scope(arg->keys);
    tcg_drive_ref d;
    bool owned = false;
    int r = open_owned(ctd, d, owned);
    if (r != 0 || !owned)
        return result(r == 1 ? 1 : 0);
    return result(authenticate(d.drv, arg->key));
}

// Whether the change lock is held for a step that moves drives; a debug line when not.
bool locked_for(const char *step)
{
    if (tcg_change_held())
        return true;
    tcg_debug_printf("%s: the change lock is not held: no drive is moved\n", step);
    return false;
}

} // namespace

int tcg_baseline_all(const tcg_call_keys_t *keys)
{
    if (!locked_for("tcg_baseline_all"))
        return 1;
    key_check_arg arg = {keys, {}};
    return tcg_key_change_iterator(tcg_init_disk, &arg) == 0 ? 0 : 1;
}

int tcg_validate_passcode(const uint8_t *passcode, int32_t len, const tcg_call_keys_t *keys)
{
    key_check_arg arg = {keys, {}};
    tcg_get_passcode_key(keys->secondary, passcode, len, arg.key);
    int ret = tcg_key_change_iterator(tcg_validate_key, &arg);
    OPENSSL_cleanse(arg.key, sizeof(arg.key));
    return ret == 0 ? 0 : 1;
}

namespace {

// The new primary key of a change, written with P as its secondary key, then every owned drive re-keyed.
int tcg_change_auth_keys(const uint8_t *cur, int32_t cur_len, const uint8_t *next, int32_t next_len,
                         const tcg_call_keys_t *keys)
{
    bool has_cur = present(cur, cur_len), has_next = present(next, next_len);
    tcg_debug_printf("tcg_change_auth_keys() cur %s, new %s\n", yes_no(has_cur), yes_no(has_next));
    if (has_cur && has_next)
        return 1;
    tcg_change_key_t ck;
    memcpy(ck.old_master_key, keys->primary, TCG_KEY_LEN);
    boolean_t status = B_FALSE;
    int ret = 0;
    if (has_next) {
        tcg_get_passcode_key(keys->primary, next, next_len, ck.new_master_key);
        status = B_TRUE;
    } else if (has_cur) {
        if (keys->secondary_read != 0)
            ret = keys->secondary_read;
        else
            memcpy(ck.new_master_key, keys->secondary, TCG_KEY_LEN);
    } else if (tcg_get_random_key(ck.new_master_key) != 0) {
        ret = 1;
    }
    if (ret == 0 && !locked_for("tcg_change_auth_keys"))
        ret = 1;
    if (ret == 0)
        ret = tcg_update_key_file(status, ck.new_master_key, ck.old_master_key, next, next_len);
    if (ret == 0) {
        ret = tcg_key_change_iterator(tcg_change_auth_key, &ck) == 0 ? 0 : 1;
        tcg_debug_printf("tcg_change_auth_keys() ret %d\n", ret);
    }
    OPENSSL_cleanse(&ck, sizeof(ck));
    return ret;
}

int tcg_change_keys(const uint8_t *cur, int32_t cur_len, const uint8_t *next, int32_t next_len,
                    boolean_t check_current)
{
    if (check_current && !present(cur, cur_len))
        return 1;
    tcg_call_keys_t keys;
    int ret = tcg_read_call_keys(&keys, present(cur, cur_len) ? cur : nullptr, cur_len);
    if (ret == 0)
        ret = keys.secondary_read;
    if (ret == 0) {
        ret = tcg_baseline_all(&keys);
        tcg_debug_printf("tcg_change_keys() iterate:tcg_init_disk ret %d\n", ret);
    }
    if (ret == 0 && check_current)
        ret = tcg_validate_passcode(cur, cur_len, &keys);
    if (ret == 0) {
        bool has_cur = present(cur, cur_len), has_next = present(next, next_len);
        tcg_debug_printf("tcg_change_keys() cur %s, new %s\n", yes_no(has_cur), yes_no(has_next));
        ret = has_cur && has_next ? 1 : tcg_change_auth_keys(cur, cur_len, next, next_len, &keys);
    }
    tcg_wipe_call_keys(&keys);
    return ret;
}

} // namespace

int tcg_update_passcode(boolean_t status)
{
    tcg_call_keys_t keys;
    int ret = tcg_read_call_keys(&keys, nullptr, 0);
    if (ret == 0)
        ret = keys.secondary_read;
    // Status TRUE keeps no P in the file: only a passcode could make its verifier.
    if (ret == 0)
        ret = status ? 1 : tcg_update_key_file(B_FALSE, keys.primary, keys.secondary, nullptr, 0);
    tcg_wipe_call_keys(&keys);
    return ret;
}

extern "C" int libsedvault_create_keyfile(void)
{
    tcg_debug_printf("libsedvault_create_keyfile()\n");
    tcg_change change(tcg_change::keys_only);
    if (!change.held() || !tcg_keyfile_empty())
        return 1;
    if (tcg_key_import_required()) {
        tcg_debug_printf("libsedvault_create_keyfile: an owned drive waits for its key import: no master key is "
                         "made\n");
        return 1;
    }
    return tcg_create_master_keyfile() == 0 ? 0 : 1;
}

extern "C" int libsedvault_change_authorization_keys(void)
{
    tcg_debug_printf("libsedvault_change_authorization_keys()\n");
    tcg_change change(tcg_change::drives);
    if (!change.held())
        return 1;
    return change.done(tcg_change_keys(nullptr, 0, nullptr, 0, B_FALSE));
}

extern "C" boolean_t libsedvault_get_passcode_status(void)
{
    tcg_debug_printf("libsedvault_get_passcode_status()\n");
    boolean_t status = B_FALSE;
    return tcg_get_passcode_status(&status) && status ? B_TRUE : B_FALSE;
}

extern "C" int libsedvault_enable_passcode(const uint8_t *passcode, int32_t passcode_len)
{
    tcg_debug_printf("libsedvault_enable_passcode()\n");
    tcg_change change(tcg_change::drives);
    if (!change.held())
        return 1;
    boolean_t status = B_FALSE;
    if (!tcg_get_passcode_status(&status))
        return TCGSTATUS_KEYFILE_EMPTY;
    if (status)
        return 0;
    if (!present(passcode, passcode_len))
        return 1; // no passcode to put on the key: nothing changes
    return change.done(tcg_change_keys(nullptr, 0, passcode, passcode_len, B_FALSE));
}

extern "C" int libsedvault_disable_passcode(const uint8_t *passcode, int32_t passcode_len, boolean_t forgot)
{
    tcg_debug_printf("libsedvault_disable_passcode()\n");
    tcg_change change(tcg_change::drives);
    if (!change.held())
        return 1;
    boolean_t status = B_FALSE;
    if (!tcg_get_passcode_status(&status))
        return TCGSTATUS_KEYFILE_EMPTY;
    if (!status)
        return 0;
    if (forgot)
        return change.done(tcg_change_keys(forgot_placeholder, sizeof(forgot_placeholder), nullptr, 0, B_FALSE));
    if (passcode != nullptr && passcode_len != 0 && !tcg_passcode_validate(passcode, passcode_len))
        return TCGSTATUS_FAIL;
    return change.done(tcg_change_keys(passcode, passcode_len, nullptr, 0, B_TRUE));
}

extern "C" int libsedvault_change_passcode(const uint8_t *old_passcode, int32_t old_len, const uint8_t *new_passcode,
                                           int32_t new_len)
{
    tcg_debug_printf("libsedvault_change_passcode()\n");
    tcg_change change(tcg_change::drives); // both halves under one hold
    if (!change.held())
        return 1;
    int ret = libsedvault_disable_passcode(old_passcode, old_len, B_FALSE);
    return change.done(ret != 0 ? ret : libsedvault_enable_passcode(new_passcode, new_len));
}
