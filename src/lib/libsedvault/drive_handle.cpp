// Opening and closing a drive handle.
//
// The open: the raw device, the signal guard, the NVMe security-session
// lock (retried with doubling pauses while another owner holds it),
// discovery and ComID selection (machine 1), the family's operations, the
// WWN. Any failure after the allocation undoes all of it. Results are
// errno-style with the platform's numbers; callers map them with
// err_to_tcg_status_code.

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "opal_state.h"
#include "plat_dev.h"
#include "tcg_debug.h"
#include "tcg_discovery.h"
#include "tcg_errno.h"
#include "tcg_runtime.h"
#include "tcg_transport.h"

namespace {

constexpr int lock_tries = 10; // pauses while the session lock is held elsewhere

// The NVMe security-session lock: 0 held (or not needed), else an errno.
int take_session_lock(tcg_drv_data_t *drv)
{
    int w = 10;
    for (int tries = 0;; tries++) {
        int ret = open_security_session(drv, drv->odd_dev_fullpath);
        if (ret == SV_EAGAIN) {
            if (tries == lock_tries || tcg_signal_pending()) {
                tcg_debug_printf("tcg_init_drive: open_security_session failed to get session ret=%d\n", ret);
                return tries == lock_tries ? SV_EBUSY : SV_EINTR;
            }
            tcg_debug_printf("tcg_init_drive: open_security_session loop retry %di %d/%d\n", tries + 1, w / 1000, w);
            tcg_pause_ms((uint32_t)w);
            w *= 2;
            continue;
        }
        if (ret == SV_EEXIST || ret == SV_EINTR) {
            tcg_debug_printf(ret == SV_EEXIST
                                 ? "tcg_init_drive: open_security_session: this process is attempting to re-acquire "
                                   "the session lock. Possible issue in libsedvault. Closing session before "
                                   "continuing.\n"
                                 : "tcg_init_drive: open_security_session acquired lock after timeout. Closing "
                                   "session before continuing.\n");
            tcg_pause_ms(1000);
            return 0;
        }
        if (ret != 0 && ret != SV_ENOTSUP)
            tcg_debug_printf("tcg_init_drive: open_security_session failed to get session ret=%d\n", ret);
        return ret;
    }
}

// ENOTSUP only for a drive that discovery showed to be no self-encrypting
// drive of a family the library drives; a discovery that could not be read
// is EIO, so that nobody counts the drive as one without keys.
int discovery_errno(int tret)
{
    switch (tret) {
    case TCGSTATUS_RESOURCE_BUSY:
        return SV_ETXTBSY;
    case TCGSTATUS_DEVICE_NOT_READY:
        return SV_EAGAIN;
    case TCGSTATUS_RESV_CONFLICT:
        return SV_EACCES;
    case TCGSTATUS_NOT_SUPPORTED:
        return SV_ENOTSUP;
    default:
        return SV_EIO;
    }
}

void free_handle(tcg_drv_data_t *drv)
{
    tcg_drop(&drv->odd_master);
    tcg_drop(&drv->odd_psid);
    tcg_drop(&drv->odd_msid);
    tcg_drop(&drv->odd_locking_uid);
    tcg_drop(&drv->odd_new_key);
    close_security_session(drv);
    if (drv->odd_fd >= 0)
        plat_close(drv->odd_fd);
    free(drv->odd_ctd_name);
    free(drv->odd_dev_fullpath);
    free(drv);
}

// Everything after the raw device is open; 0 or an errno.
int open_steps(tcg_drv_data_t *drv, boolean_t allow_busy)
{
    int ret = take_session_lock(drv);
    if (ret != 0)
        return ret;
    drv->odd_allow_busy = allow_busy;
    int tret = tcg_run_state_for(TCG_STATE_RUN_DISCOVERY, drv);
    drv->odd_allow_busy = B_FALSE;
    if (tret != 0 && !(tret == TCGSTATUS_RESOURCE_BUSY && allow_busy)) {
        tcg_debug_printf("tcg_init_drive_extended: TCG_STATE_RUN_DISCOVERY tret=%d\n", tret);
        return tcg_signal_pending() ? SV_EINTR : discovery_errno(tret);
    }
    if (drv->odd_type == TCG_DEVICE_OPALV2)
        drv->odd_funcs = &opal_v2_funcs;
    else if (drv->odd_type == TCG_DEVICE_OPALV1)
        drv->odd_funcs = &opal_v1_funcs;
    else
        return SV_ENOTSUP;
    if (tcg_get_drv_wwn(drv) != 0 || drv->odd_wwn == 0)
        return SV_EIDRM;
    return 0;
}

} // namespace

int tcg_init_drive_extended(const char *ctd_name, tcg_drv_data_t **out, boolean_t *, boolean_t allow_busy)
{
    char path[1024];
    *out = nullptr;
    // A ctd name is one path component: a name that would climb to another node opens nothing.
    if (ctd_name == nullptr || strchr(ctd_name, '/') != nullptr ||
        snprintf(path, sizeof(path), "/dev/rdsk/%sp0", ctd_name) >= (int)sizeof(path))
        return SV_ENOENT;
    int fd = plat_open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        int err = tcg_errno_now();
        tcg_debug_printf("tcg_init_drive: full_diskname=%s failed to open. errno=%d\n", path, err);
        return err;
    }
    tcg_debug_printf("tcg_init_drive: full_diskname=%s\n", path);
    auto *drv = static_cast<tcg_drv_data_t *>(calloc(1, sizeof(tcg_drv_data_t)));
    if (drv != nullptr) {
        drv->odd_ctd_name = strdup(ctd_name);
        drv->odd_dev_fullpath = strdup(path);
    }
    if (drv == nullptr || drv->odd_ctd_name == nullptr || drv->odd_dev_fullpath == nullptr) {
        if (drv != nullptr) {
            drv->odd_fd = -1;
            free_handle(drv);
        }
        plat_close(fd);
        return SV_ENOMEM;
    }
    drv->odd_fd = fd;
    drv->odd_hsn = get_hsn();
    struct sigaction saved[4];
    tcg_signals_hold(saved);
    drv->odd_sigint_oact = saved[0];
    drv->odd_sigterm_oact = saved[1];
    drv->odd_sigquit_oact = saved[2];
    drv->odd_sighup_oact = saved[3];
    int ret = open_steps(drv, allow_busy);
    if (ret != 0) {
        free_handle(drv);
        tcg_debug_printf("tcg_init_drive_extended: failure ret=%d\n", ret);
        tcg_signals_release();
        return ret;
    }
    *out = drv;
    tcg_debug_printf("tcg_init_drive_extended: wwn=0x%llx success ret=%d\n", (unsigned long long)drv->odd_wwn, 0);
    return 0;
}

int tcg_init_drive(const char *ctd_name, tcg_drv_data_t **out, boolean_t allow_busy)
{
    boolean_t unused = B_FALSE;
    return tcg_init_drive_extended(ctd_name, out, &unused, allow_busy);
}

void tcg_fini_drive(tcg_drv_data_t *drv)
{
    if (drv == nullptr)
        return;
    free_handle(drv);
    tcg_signals_release();
}

sed_drive_type_t tcg_drv_type(const tcg_drv_data_t *drv)
{
    return drv->odd_type;
}
