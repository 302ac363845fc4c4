// Shared pieces of the drive operations, and the two single-drive calls
// that need no key: revert with the PSID (a change of the drive, under the
// change lock) and the protocol stack reset.
//
// Every operation that uses the keys opens its drives through
// tcg_init_drive_keyed: the status query that follows the open is where
// the families complete an interrupted change, so no such operation meets
// a drive that a kill or a power loss left half-way.

#include "drive_ops.h"

#include <openssl/crypto.h>

#include <cstring>

#include "status_cache.h"
#include "tcg_change.h"
#include "tcg_debug.h"
#include "tcg_errno.h"
#include "tcg_events.h"

int tcg_drive_ref::open(const char *ctd_name, boolean_t allow_busy)
{
    close();
    return tcg_init_drive(ctd_name, &drv, allow_busy);
}

int tcg_drive_ref::open_keyed(const char *ctd_name, tcg_drive_status &st)
{
    close();
    return tcg_init_drive_keyed(ctd_name, &drv, st);
}

int tcg_init_drive_keyed(const char *ctd_name, tcg_drv_data_t **out, tcg_drive_status &st)
{
    st = tcg_drive_status();
    int err = tcg_init_drive(ctd_name, out, B_FALSE);
    if (err == 0)
        st.ret = tcg_query_status(*out, B_FALSE, B_TRUE, &st.sup, &st.en, &st.lk);
    return err;
}

void tcg_drive_ref::close()
{
    tcg_fini_drive(drv);
    drv = nullptr;
}

tcg_pin::tcg_pin(const uint8_t key[TCG_KEY_LEN], const tcg_drv_data_t *drv)
{
    tcg_get_key(key, drv->odd_wwn, bytes);
}

tcg_pin::~tcg_pin()
{
    OPENSSL_cleanse(bytes, sizeof(bytes));
}

int tcg_query_status(tcg_drv_data_t *drv, boolean_t no_auth_test, boolean_t force, boolean_t *supported,
                     boolean_t *enabled, boolean_t *locked)
{
    *supported = *enabled = *locked = B_FALSE;
    return drv->odd_funcs->tcg_get_authorization_status(drv, no_auth_test, supported, enabled, locked, force);
}

void tcg_post_drive_event(const char *event_class, const char *disk_name, uint64_t wwn)
{
    nvlist_t *ev = tcg_event_create(event_class);
    if (ev == nullptr)
        return;
    nvlist_add_string(ev, "disk-name", disk_name);
    nvlist_add_uint64(ev, "WWN", wwn);
    tcg_event_post(ev);
}

int tcg_refresh_cache_if_present(int result)
{
    if (tcg_cachefile_empty())
        return result;
    return sedvault_do_create_cachefile() == 0 ? result : TCGSTATUS_CACHEFILE_FAIL;
}

int tcg_open_failure(const char *ctd_name, int err)
{
    if (err == SV_ENOTSUP || err == SV_EACCES || strchr(ctd_name, '/') != nullptr || !is_disk_present(ctd_name))
        return 0;
    int status = err_to_tcg_status_code(err);
    tcg_debug_printf("tcg_open_failure: %s is present but cannot be read (errno %d): status %d\n", ctd_name, err,
                     status);
    return status;
}

boolean_t libsedvault_retry_drive_ops(const char *ctd_name)
{
    tcg_drive_ref d;
    if (d.open(ctd_name, B_FALSE) != 0)
        return B_TRUE;
    return tcg_drv_type(d.drv) != TCG_DEVICE_OPALV2 ? B_TRUE : B_FALSE;
}

extern "C" int libsedvault_revert_disk(const char *ctd_name, const char *psid)
{
    if (ctd_name == nullptr)
        return TCGSTATUS_FAIL;
    tcg_debug_printf("libsedvault_revert_disk(%s)\n", ctd_name);
    tcg_change change(tcg_change::drives);
    if (!change.held())
        return TCGSTATUS_FAIL;
    int ret;
    {
        tcg_drive_ref d;
        ret = d.open(ctd_name, B_TRUE); // an open failure: its errno-style value, as it stands
        if (ret == 0 && psid != nullptr)
            ret = d.drv->odd_funcs->tcg_revert(d.drv, psid);
    }
    return change.done(ret);
}

extern "C" int libsedvault_tcg_reset(const char *ctd_name)
{
    if (ctd_name == nullptr)
        return TCGSTATUS_FAIL;
    tcg_debug_printf("libsedvault_tcg_reset(%s)\n", ctd_name);
    tcg_drive_ref d;
    int ret = d.open(ctd_name, B_TRUE);
    if (ret != 0)
        return ret;
    return d.drv->odd_funcs->tcg_reset(d.drv);
}
