/*
 * An open simulated drive node, and the ioctl families behind it. The
 * provider (drive_device.cpp) reads the drives file at every open and keeps
 * the drive's description with the open; each family lives in a file of
 * its own and is listed in the provider's dispatch table.
 */
#ifndef DRIVE_DEVICE_H
#define DRIVE_DEVICE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disks_file.h"
#include "drive_desc.h"

struct uscsi_cmd;

namespace drive_sim {

struct open_drive {
    drive_desc desc;
    bool devctl = false;        /* the NVMe controller's ":devctl" node */
    std::string node_host_path; /* host path of the node file */
    std::mutex lock_mutex;      /* guards lock_fd */
    int lock_fd = -1;           /* descriptor holding the security-session lock */
    bool devices_node = false;  /* a node under /devices (the NVMe ioctls answer there) */
    /* The drive's entry of the disks file as read at the open; null when it has none. */
    std::shared_ptr<const disks_sim::disks_file> disks;
    const disks_sim::disk *disk = nullptr;
};

/*
 * Copies the first min(room, src.size()) bytes of src to dst, the buffer
 * of the caller of an ioctl, and returns that count. Nothing is copied, and
 * neither pointer is used, when the count is 0: an empty byte string of the
 * disks file (a log page of "") or a caller's empty buffer is a short
 * answer, never a copy through a null pointer.
 */
size_t copy_bytes(void *dst, size_t room, const std::vector<uint8_t> &src);

/* MHIOCGRP_INKEYS and MHIOCGRP_INRESV from the disks file (reservation_ioctls.cpp). */
int mhioc_inkeys(open_drive &od, intptr_t arg);
int mhioc_inresv(open_drive &od, intptr_t arg);

/* The NVMe administrative ioctls from the disks file (nvme_admin.cpp). */
int nvme_version(open_drive &od, intptr_t arg);
int nvme_identify_ctrl(open_drive &od, intptr_t arg);
int nvme_identify_nsid(open_drive &od, intptr_t arg);
int nvme_get_features(open_drive &od, intptr_t arg);
int nvme_resv_report(open_drive &od, intptr_t arg);

/* USCSICMD: one SCSI command (scsi_target.cpp). Returns 0 or an errno value. */
int scsi_ioctl(open_drive &od, intptr_t arg);

/* DKIOCINFO and DKIOCGMEDIAINFOEXT (disk_ioctls.cpp). */
int dkioc_info(open_drive &od, intptr_t arg);
int dkioc_media_info_ext(open_drive &od, intptr_t arg);

/* The NVMe security-session lock (nvme_lock.cpp), and its release at close. */
int nvme_sec_session_lock(open_drive &od, intptr_t arg);
int nvme_sec_session_unlock(open_drive &od, intptr_t arg);
void nvme_release_at_close(open_drive &od);

} // namespace drive_sim

#endif
