// Exported functions whose operations are not available in this build:
// each writes its debug line and answers its failure value.

#include "libsedvault.h"
#include "tcg_debug.h"

extern "C" {


// Answers a set of C-callable requests with fixed results: the bodies contact no drive, read no
// key file and do nothing beyond a debug line and, for the master key, clearing its outputs. The
// functions share no state, so they can be called in any order. The failure value differs from one
// to the next (-1, 1, a TCGSTATUS code, B_FALSE or PES_UNKNOWN), so a caller must test for the one
// its function uses.
pool_encryption_state_t libsedvault_get_pool_encryption_state(const char *pool_name, const char *)
{
    // Null must not reach the %s below, which is undefined for it; the answer is the same either
    // way.
    if (pool_name == nullptr)
        return PES_UNKNOWN;
    tcg_debug_printf("libsedvault_get_pool_encryption_state(%s)\n", pool_name);
    return PES_UNKNOWN;
}

int libsedvault_enable_authorization(char **, int count, sedvault_op_failed)
{
    // Only the count is logged. The callback is unnamed and so never called: the caller learns of
    // the failure from the -1 alone, not disk by disk.
    tcg_debug_printf("libsedvault_enable_authorization(%d)\n", count);
    return -1;
}

int libsedvault_disable_authorization(char **, int32_t count, sedvault_op_failed)
{
    tcg_debug_printf("libsedvault_disable_authorization(%d)\n", (int)count);
    return TCGSTATUS_INVALID_DEVICE;
}

int libsedvault_lock_disk(const char *ctd_name, const uint8_t *)
{
    // A null name only drops the debug line; the result does not depend on it.
    if (ctd_name != nullptr)
        tcg_debug_printf("libsedvault_lock_disk(%s)\n", ctd_name);
    return TCGSTATUS_FAIL;
}

int libsedvault_unlock_disk(const char *ctd_name, const uint8_t *, int32_t)
{
    if (ctd_name != nullptr)
        tcg_debug_printf("libsedvault_unlock_disk(%s)\n", ctd_name);
    return TCGSTATUS_FAIL;
}

int libsedvault_unlock_disks_all(const uint8_t *, int32_t)
{
    tcg_debug_printf("libsedvault_unlock_disks_all()\n");
    return TCGSTATUS_FAIL;
}

int libsedvault_revert_disk(const char *ctd_name, const char *)
{
    if (ctd_name != nullptr)
        tcg_debug_printf("libsedvault_revert_disk(%s)\n", ctd_name);
    return TCGSTATUS_FAIL;
}

int libsedvault_tcg_reset(const char *ctd_name)
{
    if (ctd_name != nullptr)
        tcg_debug_printf("libsedvault_tcg_reset(%s)\n", ctd_name);
    return TCGSTATUS_FAIL;
}

int libsedvault_sanitize_disks(char **, int count, sedvault_op_failed)
{
    tcg_debug_printf("libsedvault_sanitize_disks(%d)\n", count);
    return -1;
}

int libsedvault_sanitize_disks_all(void)
{
    tcg_debug_printf("libsedvault_sanitize_disks_all()\n");
    // The failure is 1 here but -1 in the variant that takes a list, so a test for a negative
    // result would miss it.
    return 1;
}

int libsedvault_change_authorization_keys(void)
{
    tcg_debug_printf("libsedvault_change_authorization_keys()\n");
    return 1;
}

int libsedvault_get_master_key(const uint8_t *, int32_t, uint8_t **image, int32_t *image_len)
{
    tcg_debug_printf("libsedvault_get_master_key()\n");
    // Both outputs are optional. They are cleared so that a caller that looks at them after the
    // failure finds null and 0, not stale values.
    if (image != nullptr)
        *image = nullptr;
    if (image_len != nullptr)
        *image_len = 0;
    return -1;
}

int libsedvault_update_master_key(const uint8_t *, int32_t, const uint8_t *, int32_t, boolean_t)
{
    tcg_debug_printf("libsedvault_update_master_key()\n");
    return -1;
}

boolean_t libsedvault_is_master_key_valid(char **, int count, const uint8_t *, int32_t, const uint8_t *, int32_t,
                                          boolean_t)
{
    tcg_debug_printf("libsedvault_is_master_key_valid(%d)\n", count);
    // B_FALSE here means that nothing was compared, not that the key was found to be wrong.
    return B_FALSE;
}

boolean_t libsedvault_is_master_key_valid_all(const uint8_t *, int32_t, const uint8_t *, int32_t, boolean_t)
{
    tcg_debug_printf("libsedvault_is_master_key_valid_all()\n");
    return B_FALSE;
}

boolean_t libsedvault_is_key_import_required(void)
{
    tcg_debug_printf("libsedvault_is_key_import_required()\n");
    return B_FALSE;
}

boolean_t libsedvault_get_passcode_status(void)
{
    tcg_debug_printf("libsedvault_get_passcode_status()\n");
    return B_FALSE;
}

int libsedvault_enable_passcode(const uint8_t *, int32_t)
{
    tcg_debug_printf("libsedvault_enable_passcode()\n");
    // The three passcode calls answer this code without looking at the key file.
    return TCGSTATUS_KEYFILE_EMPTY;
}

int libsedvault_disable_passcode(const uint8_t *, int32_t, boolean_t)
{
    tcg_debug_printf("libsedvault_disable_passcode()\n");
    return TCGSTATUS_KEYFILE_EMPTY;
}

int libsedvault_change_passcode(const uint8_t *, int32_t, const uint8_t *, int32_t)
{
    tcg_debug_printf("libsedvault_change_passcode()\n");
    return TCGSTATUS_KEYFILE_EMPTY;
}




} // extern "C"
