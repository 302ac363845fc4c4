// The status queries of one drive.

#include "libsedvault.h"
#include "tcg_debug.h"
#include "tcg_drive.h"
#include "tcg_errno.h"

// Opens a drive by name, asks its function table for the status or support flags, closes it and
// returns a status code. The plain status query wraps the structure-based one and copies its flags
// out, while the support query opens the drive itself. A drive that is not supported counts as
// success with false flags.
extern "C" int libsedvault_get_authorization_status_ext(drive_auth_status_t *st)
{
    if (st == nullptr || st->das_dname == nullptr)
        return TCGSTATUS_INVALID_DEVICE;
    tcg_debug_printf("libsedvault_get_authorization_status_ext(%s)\n", st->das_dname);
    // Cleared before the open, so every later failure leaves the flags false.
    st->das_sup = st->das_enabled = st->das_locked = B_FALSE;
    tcg_drv_data_t *drv = nullptr;
    int ret = tcg_init_drive(st->das_dname, &drv, B_FALSE);
    if (ret == SV_ETXTBSY) {
        // The drive's session is busy: once, take it anyway and reset its protocol stack.
        ret = TCGSTATUS_RESOURCE_BUSY;
        // The order matters: the reset needs the handle from the second open. If any part fails,
        // ret stays TCGSTATUS_RESOURCE_BUSY.
        if (tcg_debug_retry_busy_on_get_status && tcg_init_drive(st->das_dname, &drv, B_TRUE) == 0 &&
            drv->odd_funcs->tcg_reset(drv) == 0)
            ret = 0;
        if (ret != 0) {
            tcg_fini_drive(drv);
            // A null handle skips the query below, which would otherwise overwrite the busy
            // result.
            drv = nullptr;
        }
    } else if (ret == SV_ENOTSUP) {
        ret = 0; // not a self-encrypting drive
    } else {
        ret = err_to_tcg_status_code(ret);
    }
    if (drv != nullptr) {
        ret = drv->odd_funcs->tcg_get_authorization_status(drv, tcg_debug_stat_auth_test ? B_FALSE : B_TRUE,
                                                             &st->das_sup, &st->das_enabled, &st->das_locked,
                                                             B_FALSE);
        // Set only when the drive was queried; otherwise das_type keeps the caller's value.
        st->das_type = drv->odd_type;
        tcg_fini_drive(drv);
    }
    st->das_auth_ret = ret;
    tcg_debug_printf("libsedvault_get_authorization_status_ext(%s)=%d\n", st->das_dname, ret);
    return ret;
}

// The three outputs must be valid pointers; they are written on failure too, except when the name
// is null.
extern "C" int libsedvault_get_authorization_status(const char *ctd_name, boolean_t *supported, boolean_t *enabled,
                                                    boolean_t *locked)
{
    if (ctd_name == nullptr)
        return TCGSTATUS_INVALID_DEVICE;
    tcg_debug_printf("libsedvault_get_authorization_status(%s)\n", ctd_name);
    drive_auth_status_t st = {};
    st.das_dname = const_cast<char *>(ctd_name);
    int ret = libsedvault_get_authorization_status_ext(&st);
    *supported = st.das_sup;
    *enabled = st.das_enabled;
    *locked = st.das_locked;
    tcg_debug_printf("libsedvault_get_authorization_status(%s)=%d\n", ctd_name, ret);
    return ret;
}

extern "C" int libsedvault_get_supported_status(const char *ctd_name, boolean_t *supported)
{
    if (ctd_name == nullptr)
        return TCGSTATUS_INVALID_DEVICE;
    tcg_debug_printf("libsedvault_get_supported_status(%s)\n", ctd_name);
    *supported = B_FALSE;
    tcg_drv_data_t *drv = nullptr;
    // Takes a busy drive at the first attempt, unlike the status query, and does no reset.
    int ret = tcg_init_drive(ctd_name, &drv, B_TRUE);
    if (ret == SV_ENOTSUP) {
        ret = 0;
    } else if (ret != 0) {
        ret = err_to_tcg_status_code(ret);
    } else {
        ret = drv->odd_funcs->tcg_get_supported_status(drv, supported);
        tcg_fini_drive(drv);
    }
    tcg_debug_printf("libsedvault_get_supported_status(%s)=%d\n", ctd_name, ret);
    return ret;
}

extern "C" int libsedvault_is_authorization_module_initialized(void)
{
    tcg_debug_printf("libsedvault_is_authorization_module_initialized()\n");
    return 0;
}
