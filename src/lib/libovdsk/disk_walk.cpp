// The drive walk: one topology handle and snapshot for the whole walk,
// the fixed drives from the disk manager, and for each drive a zeroed
// record run through the steps in order until one fails; the record
// reaches the caller in every case, with the failed step's code. dsk_bay
// stays -1 unless the topology step finds the drive's bay.

#include "libovdsk.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include "drive_walk.h"

static_assert(sizeof(ov_dsk_info_t) == 1024, "ov_dsk_info_t is 1024 bytes");
static_assert(offsetof(ov_dsk_info_t, dsk_name) == 256 && offsetof(ov_dsk_info_t, dsk_controller) == 384 &&
              offsetof(ov_dsk_info_t, dsk_vid) == 512 && offsetof(ov_dsk_info_t, dsk_serial) == 768 &&
              offsetof(ov_dsk_info_t, dsk_nblk) == 832 && offsetof(ov_dsk_info_t, dsk_blksz) == 840 &&
              offsetof(ov_dsk_info_t, dsk_bay) == 868 && offsetof(ov_dsk_info_t, dsk_chassis) == 872 &&
              offsetof(ov_dsk_info_t, dsk_led_status) == 1000 && offsetof(ov_dsk_info_t, dsk_revision_id) == 1004 &&
              offsetof(ov_dsk_info_t, dsk_rpm) == 1012 && offsetof(ov_dsk_info_t, dsk_nvme_single_port) == 1020,
              "ov_dsk_info_t keeps its members' places in both data models");

namespace {

using step_fn = int (*)(ovdsk::drive &);

const step_fn steps[] = {
    ovdsk::read_alias,      ovdsk::read_ksname, ovdsk::read_controllers,
    ovdsk::read_attributes, ovdsk::read_media,  ovdsk::read_error_counters,
};

// The topology for the walk, held until the walk ends.
struct topology {
    topo_hdl_t *thp = nullptr;
    bool held = false;

    bool open()
    {
        static const char *const schemes[] = {FM_FMRI_SCHEME_HC, FM_FMRI_SCHEME_DEV};
        int err = 0;
        thp = topo_open_specific(TOPO_VERSION, "/", "disk", schemes, 2, &err);
        if (thp == nullptr)
            return false;
        char *uuid = topo_snap_hold(thp, nullptr, &err);
        if (uuid == nullptr)
            return false;
        topo_hdl_strfree(thp, uuid);
        held = true;
        return true;
    }
    ~topology()
    {
        if (held)
            topo_snap_release(thp);
        if (thp != nullptr)
            topo_close(thp);
    }
};

void describe(topo_hdl_t *thp, dm_descriptor_t desc, ov_disk_f func)
{
    ov_dsk_info_t info;
    memset(&info, 0, sizeof(info));
    info.dsk_bay = -1;
    int err = 0;
    char *name = dm_get_name(desc, &err);
    if (name == nullptr)
        return;
    ovdsk::copy_text(info.dsk_name, sizeof(info.dsk_name), name);
    dm_free_name(name);
    ovdsk::drive d{desc, &info, {}};
    int code = 0;
    for (step_fn step : steps)
        if ((code = step(d)) != 0)
            break;
    if (code == 0)
        ovdsk::read_topology(thp, d);
    info.dsk_info_err = (uint32_t)code;
    func(&info);
}

} // namespace

extern "C" int32_t ov_disk_iter(ov_disk_f func)
{
    if (func == nullptr)
        return -1;
    try {
        topology topo;
        if (!topo.open())
            return -1;
        int filter[] = {DM_DT_FIXED, DM_FILTER_END};
        int err = 0;
        std::unique_ptr<dm_descriptor_t, void (*)(dm_descriptor_t *)> drives(
            dm_get_descriptors(DM_DRIVE, filter, &err), dm_free_descriptors);
        if (drives == nullptr || err != 0)
            return -1;
        for (dm_descriptor_t *d = drives.get(); *d != 0; d++)
            describe(topo.thp, *d, func);
        return 0;
    } catch (...) { // out of memory: nothing is held any more
        return -1;
    }
}
