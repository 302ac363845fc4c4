/*
 * An open simulated drive node, and the ioctl families behind it. The
 * provider (drive_device.cpp) reads the drives file at every open and keeps
 * the drive's description with the open; each family lives in a file of
 * its own and is listed in the provider's dispatch table.
 */
#ifndef DRIVE_DEVICE_H
#define DRIVE_DEVICE_H

#include <cstdint>
#include <mutex>
#include <string>

#include "drive_desc.h"

struct uscsi_cmd;

namespace drive_sim {

struct open_drive {
    drive_desc desc;
    bool devctl = false;        /* the NVMe controller's ":devctl" node */
    std::string node_host_path; /* host path of the node file */
    std::mutex lock_mutex;      /* guards lock_fd */
    int lock_fd = -1;           /* descriptor holding the security-session lock */
};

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
