// Crypto erase: one drive's media key changed by its family, solid-state
// drives of the fixed-payload family formatted afterwards; the sanitize
// calls, which refuse to start while an affected drive is a healthy member
// of an imported pool, or while the pools cannot be read. Each sanitize
// call is one tcg_change (the machine-wide lock; the status cache follows
// the erased drives).

#include <plat/dkio.h>
#include <plat/uscsi.h>

#include <fcntl.h>

#include <string>

#include "drive_ops.h"
#include "pool_walk.h"
#include "plat_dev.h"
#include "tcg_change.h"
#include "tcg_debug.h"
#include "tcg_events.h"
#include "tcg_runtime.h"

namespace {

constexpr uint32_t format_poll_ms = 3000;
constexpr short format_timeout_s = 60;
constexpr uint8_t sense_len = 252;

// The raw whole-disk device of a drive, read-write and non-blocking, closed with its holder.
struct raw_disk {
    int fd;
    explicit raw_disk(const char *ctd)
        : fd(plat_open((std::string("/dev/rdsk/") + ctd + "p0").c_str(), O_RDWR | O_NONBLOCK))
    {
    }
    ~raw_disk()
    {
        if (fd >= 0)
            plat_close(fd);
    }
};

// One pass-through command; the ioctl's result, the SCSI status and the sense in the outputs.
int pass_through(int fd, const uint8_t *cdb, uint8_t cdb_len, uint8_t *data, size_t data_len, int flags,
                 uint8_t sense[sense_len], short *status)
{
    struct uscsi_cmd cmd = {};
    cmd.uscsi_cdb = (caddr_t)cdb;
    cmd.uscsi_cdblen = cdb_len;
    cmd.uscsi_bufaddr = (caddr_t)data;
    cmd.uscsi_buflen = data_len;
    cmd.uscsi_flags = flags;
    cmd.uscsi_timeout = format_timeout_s;
    cmd.uscsi_rqbuf = (caddr_t)sense;
    cmd.uscsi_rqlen = sense_len;
    int ret = plat_ioctl(fd, USCSICMD, (intptr_t)&cmd);
    *status = cmd.uscsi_status;
    return ret;
}

// TEST UNIT READY until it no longer answers "not ready, format in progress".
void wait_for_format_completion(int fd)
{
    const uint8_t tur[6] = {0};
    for (;;) {
        uint8_t sense[sense_len] = {};
        short status = 0;
        int ret = pass_through(fd, tur, sizeof(tur), nullptr, 0,
                               USCSI_RQENABLE | USCSI_READ | USCSI_ISOLATE | USCSI_DIAGNOSE, sense, &status);
        bool formatting = ret != 0 && status == STATUS_CHECK && sense[12] == 0x04 && sense[13] == 0x04;
        if (!formatting || tcg_signal_pending())
            return;
        tcg_debug_printf("wait_for_format_completion: format in progress\n");
        tcg_pause_ms(format_poll_ms);
    }
}

// FORMAT UNIT with FMTDATA, CMPLST and IMMED, then the wait: 0 or -1.
int scsi_format_unit(const char *ctd)
{
    raw_disk disk(ctd);
    if (disk.fd < 0)
        return -1;
    const uint8_t cdb[6] = {0x04, 0x18, 0, 0, 0, 0};
    uint8_t header[4] = {0x00, 0x02, 0x00, 0x00};
    uint8_t sense[sense_len] = {};
    short status = 0;
    int ret = pass_through(disk.fd, cdb, sizeof(cdb), header, sizeof(header),
                           USCSI_WRITE | USCSI_RQENABLE | USCSI_ISOLATE | USCSI_DIAGNOSE, sense, &status);
    if (ret != 0 || status != STATUS_GOOD)
        return -1;
    wait_for_format_completion(disk.fd);
    return 0;
}

boolean_t is_ssd(const char *ctd)
{
    raw_disk disk(ctd);
    struct dk_minfo_ext info = {};
    return disk.fd >= 0 && plat_ioctl(disk.fd, DKIOCGMEDIAINFOEXT, (intptr_t)&info) == 0 && info.dki_solid_state != 0
               ? B_TRUE
               : B_FALSE;
}

int tcg_do_secure_erase(const char *ctd)
{
    tcg_drive_ref d;
    tcg_drive_status st;
    if (d.open_keyed(ctd, st) != 0)
        return -1;
    tcg_drv_data_t *drv = d.drv;
    boolean_t sup = B_FALSE;
    int ret = drv->odd_funcs->tcg_get_supported_status(drv, &sup);
    nvlist_t *ev = tcg_event_create("secure_erase");
    if (ev != nullptr) {
        nvlist_add_string(ev, "disk-name", ctd);
        nvlist_add_boolean_value(ev, "authorization-supported", sup);
    }
    if (ret == 0 && sup) {
        boolean_t ssd = is_ssd(ctd);
        if (ev != nullptr)
            nvlist_add_boolean_value(ev, "is-ssd", ssd);
        ret = drv->odd_funcs->tcg_sanitize_disk(drv);
        if (ret == 0 && ssd && tcg_drv_type(drv) == TCG_DEVICE_OPALV1) {
            d.close(); // the format has the drive to itself
            ret = scsi_format_unit(ctd);
            if (ev != nullptr)
                nvlist_add_int32(ev, "scsi-format-unit-result", ret);
        }
    }
    if (ev != nullptr) {
        nvlist_add_boolean_value(ev, "secure-erase-failed", ret != 0 ? B_TRUE : B_FALSE);
        tcg_event_post(ev);
    }
    tcg_debug_printf("tcg_do_secure_erase(%s) ret %d\n", ctd, ret);
    return ret;
}

ctdname_iter_state_t tcg_secure_erase(char *ctd, void *)
{
    return tcg_do_secure_erase(ctd) == 0 ? CTDNAME_ITERATOR_CONTINUE : CTDNAME_ITERATOR_TERMINATE;
}

// A supported drive that is a pool member, or whose pools cannot be read, is not to be erased.
ctdname_iter_state_t tcg_is_active_pool_disk(char *ctd, void *)
{
    boolean_t sup = B_FALSE;
    {
        tcg_drive_ref d;
        if (d.open(ctd, B_FALSE) != 0 || d.drv->odd_funcs->tcg_get_supported_status(d.drv, &sup) != 0 || !sup)
            return CTDNAME_ITERATOR_CONTINUE;
    }
    return is_active_pool_disk(ctd) != 0 ? CTDNAME_ITERATOR_TERMINATE : CTDNAME_ITERATOR_CONTINUE;
}

int libsedvault_do_sanitize_disks(char **names, int count, sedvault_op_failed failed)
{
    if (names == nullptr || count <= 0 || names[0] == nullptr)
        return -1;
    int last = 0;
    for (int i = 0; i < count; i++) {
        if (names[i] == nullptr)
            continue;
        int ret = tcg_do_secure_erase(names[i]);
        if (ret != 0) {
            last = ret;
            if (failed != nullptr)
                failed(names[i], ret);
        }
    }
    return last;
}

} // namespace

extern "C" int libsedvault_sanitize_disks(char **ctd_names, int count, sedvault_op_failed failed)
{
    tcg_debug_printf("libsedvault_sanitize_disks(%d)\n", count);
    if (count > TCG_MAX_DRIVE_LIST || ctd_names == nullptr)
        return -1;
    tcg_change change(tcg_change::drives);
    if (!change.held())
        return 1;
    for (int i = 0; i < count; i++) {
        if (ctd_names[i] == nullptr)
            continue;
        int member = is_active_pool_disk(ctd_names[i]);
        if (member != 0)
            return member; // a pool member, or pools that cannot be read: nothing is erased
    }
    return change.done(libsedvault_do_sanitize_disks(ctd_names, count, failed));
}

extern "C" int libsedvault_sanitize_disks_all(void)
{
    tcg_debug_printf("libsedvault_sanitize_disks_all()\n");
    tcg_change change(tcg_change::drives);
    if (!change.held())
        return 1;
    int ret = tcg_named_disk_iterator(tcg_is_active_pool_disk, nullptr);
    if (ret != 0)
        return ret;
    ret = tcg_named_disk_iterator(tcg_secure_erase, nullptr);
    if (ret == 0 && !tcg_keyfile_empty() && tcg_update_passcode(B_FALSE) != 0)
        ret = 1;
    return change.done(ret);
}
