// The fixed-payload family's operations (opal_v1_funcs). Not available in
// this build: every slot answers 63.

#include "fixed_payload.h"

#include "tcg_debug.h"

namespace {

// Fills the drive-family function table with operations that all fail: each passes its own name to
// not_built, which logs it and returns the shared failure code. No command is sent, and output
// parameters such as the supported, enabled and locked flags or the MSID buffer are left as the
// caller set them, so the result must be tested before they are read. The names are also defined
// in fixed_payload.cpp and fixed_status.cpp, so a program can link only one of the two sets.
int not_built(const char *slot)
{
    tcg_debug_printf("%s: not available in this build\n", slot);
    return TCGSTATUS_FAIL;
}

} // namespace

int tcg_v1_get_supported_status(tcg_drv_data_t *, boolean_t *)
{
    return not_built("tcg_v1_get_supported_status");
}

int tcg_v1_get_authorization_status(tcg_drv_data_t *, boolean_t, boolean_t *, boolean_t *, boolean_t *, boolean_t)
{
    return not_built("tcg_v1_get_authorization_status");
}

int tcg_v1_enable_auth(tcg_drv_data_t *, uint8_t *)
{
    return not_built("tcg_v1_enable_auth");
}

int tcg_v1_disable_auth(tcg_drv_data_t *, uint8_t *)
{
    return not_built("tcg_v1_disable_auth");
}

int tcg_v1_do_change_key(tcg_drv_data_t *, uint8_t *, uint8_t *, boolean_t)
{
    return not_built("tcg_v1_do_change_key");
}

int tcg_v1_do_authenticate(tcg_drv_data_t *, uint8_t *)
{
    return not_built("tcg_v1_do_authenticate");
}

int tcg_v1_sanitize_disk(tcg_drv_data_t *)
{
    return not_built("tcg_v1_sanitize_disk");
}

int tcg_v1_unlock_disk(tcg_drv_data_t *, uint8_t *)
{
    return not_built("tcg_v1_unlock_disk");
}

int tcg_v1_lock_disk(tcg_drv_data_t *, uint8_t *)
{
    return not_built("tcg_v1_lock_disk");
}

int tcg_v1_get_msid(tcg_drv_data_t *, uint8_t *)
{
    return not_built("tcg_v1_get_msid");
}

int tcg_v1_revert_disk(tcg_drv_data_t *, const char *)
{
    return not_built("tcg_v1_revert_disk");
}

int tcg_v1_reset_disk(tcg_drv_data_t *)
{
    return not_built("tcg_v1_reset_disk");
}

// The initializer is positional: entries must follow the member order of tcg_device_funcs_t, and
// swapping two with the same signature would compile silently.
tcg_device_funcs_t opal_v1_funcs = {
    tcg_v1_get_supported_status, tcg_v1_get_authorization_status, tcg_v1_enable_auth, tcg_v1_disable_auth,
    tcg_v1_do_change_key,        tcg_v1_do_authenticate,          tcg_v1_sanitize_disk, tcg_v1_unlock_disk,
    tcg_v1_lock_disk,            tcg_v1_get_msid,                 tcg_v1_revert_disk,  tcg_v1_reset_disk,
};
