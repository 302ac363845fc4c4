// The device provider "drive": the simulated drives behind the node files
// that name it. An open reads the drives file afresh and finds the drive by
// the node's name (its ctd); a node whose path ends in ":devctl" is the
// drive's NVMe controller. A missing or malformed drives file fails the
// open with EIO and one line on standard error naming the file.
//
// ioctls go through one table per node kind, so further ioctl families are
// one row each. The open also reads the disks file, when the machine has
// one, for the drive's reservations, NVMe data and fault switches (a failing
// open, an errno per ioctl code).

#include <plat/dkio.h>
#include <plat/mhd.h>
#include <plat/nvme_ioctl.h>
#include <plat/uscsi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "drive_device.h"
#include "drive_state.h"
#include "plat_dev.h"
#include "plat_root.h"

namespace drive_sim {

namespace {

using ioctl_fn = int (*)(open_drive &, intptr_t);

struct ioctl_row {
    int cmd;
    ioctl_fn run;
};

const ioctl_row disk_ioctls[] = {
    {USCSICMD, scsi_ioctl},
    {DKIOCINFO, dkioc_info},
    {DKIOCGMEDIAINFOEXT, dkioc_media_info_ext},
    {MHIOCGRP_INKEYS, mhioc_inkeys},
    {MHIOCGRP_INRESV, mhioc_inresv},
};

// On an NVMe drive's nodes under /devices.
const ioctl_row nvme_admin_ioctls[] = {
    {NVME_IOC_VERSION, nvme_version},
    {NVME_IOC_IDENTIFY_CTRL, nvme_identify_ctrl},
    {NVME_IOC_IDENTIFY_NSID, nvme_identify_nsid},
    {NVME_IOC_GET_FEATURES, nvme_get_features},
    {NVME_IOC_RESV_REPORT, nvme_resv_report},
};

const ioctl_row devctl_ioctls[] = {
    {NVME_IOC_SEC_SESSION_LOCK, nvme_sec_session_lock},
    {NVME_IOC_SEC_SESSION_UNLOCK, nvme_sec_session_unlock},
};

bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The drive's entry of the disks file, and its open fault; 0 or an errno value.
int read_disk_entry(open_drive &od)
{
    auto file = std::make_shared<disks_sim::disks_file>();
    std::string why;
    int loaded = disks_sim::load_disks(*file, why);
    if (loaded < 0) {
        fprintf(stderr, "drive: %s\n", why.c_str());
        return EIO;
    }
    if (loaded == 0)
        return 0;
    od.disk = disks_sim::find_disk(*file, od.desc.ctd);
    od.disks = file;
    return od.disk != nullptr ? od.disk->faults.open : 0;
}

int drive_open(const plat_dev_node_t *node, int, const plat_dev_cred_t *, void **statep)
{
    auto *od = new (std::nothrow) open_drive;
    if (od == nullptr)
        return ENOMEM;
    std::string why;
    if (!find_drive(node->name, od->desc, why)) {
        fprintf(stderr, "drive: %s\n", why.c_str());
        delete od;
        return EIO;
    }
    od->devctl = ends_with(node->real_path, ":devctl");
    if (od->devctl && od->desc.xport != transport::nvme) {
        fprintf(stderr, "drive: %s: \"%s\" is no NVMe drive\n", node->real_path, node->name);
        delete od;
        return ENXIO;
    }
    od->node_host_path = plat_path(node->real_path);
    od->devices_node = strncmp(node->real_path, "/devices/", 9) == 0;
    if (int err = read_disk_entry(*od); err != 0) {
        delete od;
        return err;
    }
    *statep = od;
    return 0;
}

// A drive that vanished (vanishAfter) answers nothing until a power cycle.
bool vanished(const open_drive &od)
{
    if (od.desc.faults.vanish_after == 0)
        return false;
    locked_state ls;
    std::string why;
    return ls.open(od.desc, why) && ls.get().gone;
}

int drive_ioctl(void *state, int cmd, intptr_t arg, int, const plat_dev_cred_t *, int *rvalp)
{
    auto *od = static_cast<open_drive *>(state);
    *rvalp = 0;
    if (vanished(*od))
        return ENXIO;
    if (od->disk != nullptr) {
        auto fault = od->disk->faults.ioctls.find((uint32_t)cmd);
        if (fault != od->disk->faults.ioctls.end())
            return fault->second;
    }
    if (od->devices_node && od->desc.xport == transport::nvme)
        for (const auto &row : nvme_admin_ioctls)
            if (row.cmd == cmd)
                return row.run(*od, arg);
    if (od->devctl) {
        for (const auto &row : devctl_ioctls)
            if (row.cmd == cmd)
                return row.run(*od, arg);
    } else {
        for (const auto &row : disk_ioctls)
            if (row.cmd == cmd)
                return row.run(*od, arg);
    }
    return ENOTTY;
}

int drive_close(void *state, int, const plat_dev_cred_t *)
{
    auto *od = static_cast<open_drive *>(state);
    nvme_release_at_close(*od);
    delete od;
    return 0;
}

const plat_dev_provider_t drive_provider = {"drive", drive_open, drive_ioctl, drive_close};

__attribute__((constructor)) void register_drive_provider()
{
    plat_dev_register(&drive_provider);
}

} // namespace

size_t copy_bytes(void *dst, size_t room, const std::vector<uint8_t> &src)
{
    size_t n = std::min(room, src.size());
    if (n != 0)
        memcpy(dst, src.data(), n);
    return n;
}

} // namespace drive_sim
