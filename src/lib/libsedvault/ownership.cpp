// Taking a list of drives into ownership and out of it.
//
// Both run two passes in the calling thread, as one tcg_change (the
// machine-wide lock, the status cache following). The first opens every
// named drive in list order and asks its status; a drive that is absent,
// no self-encrypting drive or held by the peer's reservation, or that is
// already in the wanted state, is left out; some answers stop the call, and
// so does a present drive that cannot be read (it is reported: it may be
// owned and nothing was done to it). The second changes the drives kept,
// reporting each failure to the caller's callback and posting an event for
// each success. Only an enable that keeps a drive to take into ownership
// makes a master key, when there is none and no owned drive waits for the
// import of the key it uses (libsedvault_is_key_import_required): the
// enable then fails and makes none. Every handle is closed, and every
// slot freed, on every return; the handles are closed before the status
// cache file is rewritten, so that the rewrite can open the same drives.

#include <openssl/crypto.h>

#include <new>
#include <vector>

#include "drive_ops.h"
#include "tcg_change.h"
#include "tcg_debug.h"

namespace {

// The open handles of one list operation, closed from the last to the first.
struct handle_slots {
    std::vector<tcg_drv_data_t *> slots;
    ~handle_slots() { close_all(); }
    void close_all()
    {
        for (size_t i = slots.size(); i-- > 0;) {
            tcg_fini_drive(slots[i]);
            slots[i] = nullptr;
        }
    }
};

struct ownership_op {
    bool enable;
    int unsupported;       // the first pass's answer for a drive without locking support
    const char *event_class;
};

const ownership_op enable_op = {true, TCGSTATUS_FAIL, "authorization.enable.key"};
const ownership_op disable_op = {false, TCGSTATUS_NOT_SUPPORTED, "authorization.disable.key"};

// First pass: 0 with the drives to change in slots, or the status that stops the call.
int first_pass(const ownership_op &op, char **names, int count, handle_slots &h, sedvault_op_failed failed)
{
    for (int i = 0; i < count; i++) {
        tcg_drive_status st;
        if (names[i] == nullptr)
            continue;
        int err = tcg_init_drive_keyed(names[i], &h.slots[i], st);
        if (err != 0) {
            h.slots[i] = nullptr;
            int ret = tcg_open_failure(names[i], err);
            if (ret == 0)
                continue; // left out without a report
            if (failed != nullptr)
                failed(names[i], ret);
            return ret;
        }
        if (st.ret != 0)
            return st.ret;
        if (!st.sup)
            return op.unsupported;
        if (!op.enable && st.lk)
            return TCGSTATUS_LOCKED;
        if (op.enable == (st.en != B_FALSE)) {
            tcg_fini_drive(h.slots[i]);
            h.slots[i] = nullptr;
        }
    }
    return 0;
}

// Second pass: the last failure, or 0.
int second_pass(const ownership_op &op, char **names, int count, const uint8_t key[TCG_KEY_LEN], handle_slots &h,
                sedvault_op_failed failed)
{
    int last = 0;
    for (int i = 0; i < count; i++) {
        tcg_drv_data_t *drv = h.slots[i];
        if (drv == nullptr)
            continue;
        tcg_pin pin(key, drv);
        int ret = op.enable ? drv->odd_funcs->tcg_enable_auth(drv, pin.bytes)
                            : drv->odd_funcs->tcg_disable_auth(drv, pin.bytes);
        if (ret != 0) {
            last = ret;
            if (failed != nullptr)
                failed(op.enable ? names[i] : drv->odd_ctd_name, ret);
        } else {
            tcg_post_drive_event(op.event_class, names[i], drv->odd_wwn);
        }
    }
    return last;
}

bool any_kept(const handle_slots &h)
{
    for (tcg_drv_data_t *drv : h.slots)
        if (drv != nullptr)
            return true;
    return false;
}

// Both operations after their argument checks, as one change: the status
// cache follows on every return, once the handles are closed; a failed
// rewrite after the second pass gives 66.
int change_ownership(const ownership_op &op, char **names, int count, sedvault_op_failed failed)
{
    tcg_change change(tcg_change::drives);
    if (!change.held())
        return TCGSTATUS_FAIL;
    handle_slots h;
    try {
        h.slots.assign((size_t)count, nullptr);
    } catch (const std::bad_alloc &) {
        return TCGSTATUS_NO_MEMORY;
    }
    uint8_t key[TCG_KEY_LEN];
    bool have_key = !tcg_keyfile_empty();
    if (have_key && tcg_get_master_key(key, nullptr, 0) != 0)
        return TCGSTATUS_KEYFILE_READ_FAILED;
    // Asked before any drive is held open: the check opens every drive.
    bool import_first = op.enable && !have_key && tcg_key_import_required();
    int ret = first_pass(op, names, count, h, failed);
    bool changed = ret == 0;
    // No key file: only an enable that takes a drive into ownership makes the master key.
    if (changed && !have_key && any_kept(h) && (!op.enable || import_first || tcg_get_or_make_master_key(key) != 0)) {
        if (import_first)
            tcg_debug_printf("libsedvault_enable_authorization: an owned drive waits for its key import: no master "
                             "key is made\n");
        ret = TCGSTATUS_KEYFILE_READ_FAILED;
    }
    changed = ret == 0;
    if (changed)
        ret = second_pass(op, names, count, key, h, failed);
    OPENSSL_cleanse(key, sizeof(key));
    h.close_all();
    return changed ? change.done(ret) : ret;
}

bool bad_list(char **names, int count)
{
    return names == nullptr || count <= 0 || count > TCG_MAX_DRIVE_LIST || names[0] == nullptr;
}

} // namespace

extern "C" int libsedvault_enable_authorization(char **ctd_names, int count, sedvault_op_failed failed)
{
    if (bad_list(ctd_names, count))
        return -1;
    tcg_debug_printf("libsedvault_enable_authorization(%d)\n", count);
    return change_ownership(enable_op, ctd_names, count, failed);
}

int libsedvault_do_disable_authorization(char **ctd_names, int32_t count, sedvault_op_failed failed)
{
    if (bad_list(ctd_names, count))
        return TCGSTATUS_INVALID_DEVICE;
    return change_ownership(disable_op, ctd_names, count, failed);
}

extern "C" int libsedvault_disable_authorization(char **ctd_names, int32_t count, sedvault_op_failed failed)
{
    tcg_debug_printf("libsedvault_disable_authorization(%d)\n", (int)count);
    return libsedvault_do_disable_authorization(ctd_names, count, failed);
}
