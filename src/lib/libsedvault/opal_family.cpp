// The Opal v2 family's operations (opal_v2_funcs).

#include "opal_state.h"

#include "tcg_debug.h"
#include "tcg_discovery.h"

namespace {

int not_built(const char *slot)
{
    tcg_debug_printf("%s: not available in this build\n", slot);
    return TCGSTATUS_FAIL;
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
    return not_built("tcg_v2_get_authorization_status");
}

int tcg_v2_enable_auth(tcg_drv_data_t *, uint8_t *)
{
    return not_built("tcg_v2_enable_auth");
}

int tcg_v2_disable_auth(tcg_drv_data_t *, uint8_t *)
{
    return not_built("tcg_v2_disable_auth");
}

int tcg_v2_do_change_key(tcg_drv_data_t *, uint8_t *, uint8_t *, boolean_t)
{
    return not_built("tcg_v2_do_change_key");
}

int tcg_v2_do_authenticate(tcg_drv_data_t *, uint8_t *)
{
    return not_built("tcg_v2_do_authenticate");
}

int tcg_v2_sanitize_disk(tcg_drv_data_t *)
{
    return not_built("tcg_v2_sanitize_disk");
}

int tcg_v2_unlock_disk(tcg_drv_data_t *, uint8_t *)
{
    return not_built("tcg_v2_unlock_disk");
}

int tcg_v2_lock_disk(tcg_drv_data_t *, uint8_t *)
{
    return not_built("tcg_v2_lock_disk");
}

int tcg_v2_get_msid(tcg_drv_data_t *, uint8_t *)
{
    return not_built("tcg_v2_get_msid");
}

int tcg_v2_revert_disk(tcg_drv_data_t *, const char *)
{
    return not_built("tcg_v2_revert_disk");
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
