// Ownership, lock and unlock, revert, reset, sanitize and pool state.

#include <cstdio>
#include <cstring>

#include "libsedvault.h"
#include "sedvaultctl.h"

namespace {

// The list operations' callback: one line per failed drive.
void report_failure(char *ctd_name, int status)
{
    printf("failed %s %d %s\n", ctd_name, status, libsedvault_tcg_status_string(status));
}

// Indexed by the numeric value of the state, 0 to 3, so the order matters and the bound in
// cmd_pool_state must grow with the list.
const char *const pool_state_names[] = {"PES_UNKNOWN", "PES_LOCKED", "PES_PARTIALLY_LOCKED", "PES_UNLOCKED"};

} // namespace

int cmd_enable(const invocation &inv)
{
    // report_failure prints its lines on standard output too, so a caller reading the output can
    // meet "failed" lines besides the status line.
    return print_status(libsedvault_enable_authorization(inv.args, inv.nargs, report_failure));
}

int cmd_disable(const invocation &inv)
{
    return print_status(libsedvault_disable_authorization(inv.args, inv.nargs, report_failure));
}

int cmd_sanitize(const invocation &inv)
{
    return print_number(libsedvault_sanitize_disks(inv.args, inv.nargs, report_failure));
}

int cmd_sanitize_all(const invocation &)
{
    return print_number(libsedvault_sanitize_disks_all());
}

int cmd_lock(const invocation &inv)
{
    std::string passcode = passcode_of(inv);
    return print_status(libsedvault_lock_disk(inv.args[0], bytes_of(passcode)));
}

int cmd_unlock(const invocation &inv)
{
    std::string passcode = passcode_of(inv);
    // The cast can't overflow, as read_secret_line stops at 1024 bytes. Without -p the library
    // gets null and length 0.
    return print_status(libsedvault_unlock_disk(inv.args[0], bytes_of(passcode), (int32_t)passcode.size()));
}

int cmd_unlock_all(const invocation &inv)
{
    std::string passcode = passcode_of(inv);
    return print_status(libsedvault_unlock_disks_all(bytes_of(passcode), (int32_t)passcode.size()));
}

int cmd_revert(const invocation &inv)
{
    // The PSID is read without any option asking for it. End of input gives a null pointer, while
    // a blank line gives an empty string.
    std::optional<std::string> psid = read_secret_line();
    return print_status(libsedvault_revert_disk(inv.args[0], psid ? psid->c_str() : nullptr));
}

int cmd_reset(const invocation &inv)
{
    return print_status(libsedvault_tcg_reset(inv.args[0]));
}

int cmd_pool_state(const invocation &inv)
{
    pool_encryption_state_t state =
        libsedvault_get_pool_encryption_state(inv.args[0], inv.nargs > 1 ? inv.args[1] : nullptr);
    int n = (int)state;
    // The range check guards the array index: 2 prints "2 PES_PARTIALLY_LOCKED", while 7 would
    // print "7 PES_UNKNOWN".
    printf("%d %s\n", n, n >= 0 && n <= 3 ? pool_state_names[n] : "PES_UNKNOWN");
    return state == PES_UNKNOWN ? 1 : 0;
}
