// The disk ioctls of a drive's raw node: which controller driver serves it
// ("nvme" for an NVMe drive, "sd" for a SCSI one) and its medium (a fixed
// disk of 512-byte blocks; solid state when the description says "ssd";
// its rotation rate the disks file's "rpm").

#include <plat/dkio.h>

#include <cerrno>
#include <cstring>

#include "drive_device.h"

namespace drive_sim {

int dkioc_info(open_drive &od, intptr_t arg)
{
    auto *ci = reinterpret_cast<dk_cinfo *>(arg);
    if (od.devctl)
        return ENOTTY;
    if (ci == nullptr)
        return EFAULT;
    bool nvme = od.desc.xport == transport::nvme;
    memset(ci, 0, sizeof(*ci));
    strcpy(ci->dki_cname, nvme ? "nvme" : "sd");
    strcpy(ci->dki_dname, nvme ? "blkdev" : "sd");
    ci->dki_ctype = nvme ? DKC_BLKDEV : DKC_SCSI_CCS;
    ci->dki_unit = od.desc.index;
    ci->dki_maxtransfer = 2048;
    return 0;
}

int dkioc_media_info_ext(open_drive &od, intptr_t arg)
{
    auto *mi = reinterpret_cast<dk_minfo_ext *>(arg);
    if (od.devctl)
        return ENOTTY;
    if (mi == nullptr)
        return EFAULT;
    memset(mi, 0, sizeof(*mi));
    mi->dki_media_type = DK_FIXED_DISK;
    mi->dki_lbsize = 512;
    mi->dki_pbsize = od.desc.ssd ? 4096 : 512;
    mi->dki_solid_state = od.desc.ssd ? 1 : 0;
    mi->dki_rpm = od.disk != nullptr ? od.disk->rpm : 0;
    return 0;
}

} // namespace drive_sim
