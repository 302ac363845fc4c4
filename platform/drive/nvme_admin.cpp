// The administrative ioctls of an NVMe drive's nodes under /devices: the
// version, the Identify data, the host identifier feature and the
// reservation report, as the drive's "nvme" entry of the disks file gives
// them. A drive without one answers ENOTSUP. Buffers must be exactly the
// size the data has (the reservation report: room for n_arg entries); the
// report fills what the buffer holds and keeps its header's count.

#include <plat/nvme_ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "drive_device.h"

namespace drive_sim {

namespace {

struct request {
    nvme_ioctl_t *io = nullptr;
    const disks_sim::nvme_data *nvme = nullptr;
};

// The record and the drive's data; 0 or an errno value.
int take(open_drive &od, intptr_t arg, request &r)
{
    r.io = reinterpret_cast<nvme_ioctl_t *>(arg);
    if (r.io == nullptr)
        return EFAULT;
    if (od.disk == nullptr || !od.disk->nvme)
        return ENOTSUP;
    r.nvme = &*od.disk->nvme;
    return 0;
}

int copy_out(nvme_ioctl_t *io, const uint8_t *data, size_t n)
{
    if (io->n_len != n || io->n_buf == 0)
        return EINVAL;
    memcpy(reinterpret_cast<void *>(io->n_buf), data, n);
    return 0;
}

} // namespace

int nvme_version(open_drive &od, intptr_t arg)
{
    request r;
    if (int err = take(od, arg, r))
        return err;
    nvme_version_t v = {r.nvme->minor, r.nvme->major};
    return copy_out(r.io, reinterpret_cast<const uint8_t *>(&v), sizeof(v));
}

int nvme_identify_ctrl(open_drive &od, intptr_t arg)
{
    request r;
    if (int err = take(od, arg, r))
        return err;
    if (r.io->n_arg != 0)
        return EINVAL;
    return copy_out(r.io, r.nvme->identify_controller.data(), NVME_IDENTIFY_BUFSIZE);
}

int nvme_identify_nsid(open_drive &od, intptr_t arg)
{
    request r;
    if (int err = take(od, arg, r))
        return err;
    // One namespace: 0 on the controller's node names it, and so does 1.
    if (r.io->n_arg > 1)
        return EINVAL;
    return copy_out(r.io, r.nvme->identify_namespace.data(), NVME_IDENTIFY_BUFSIZE);
}

int nvme_get_features(open_drive &od, intptr_t arg)
{
    request r;
    if (int err = take(od, arg, r))
        return err;
    if ((r.io->n_arg >> 32 & 0xff) != NVME_FEAT_HOST_ID)
        return EINVAL;
    int err = copy_out(r.io, r.nvme->host_id.data(), r.nvme->host_id.size());
    if (err == 0)
        r.io->n_arg = 0;
    return err;
}

int nvme_resv_report(open_drive &od, intptr_t arg)
{
    request r;
    if (int err = take(od, arg, r))
        return err;
    if (r.io->n_arg > 65535 || r.io->n_len != 24 + 24 * r.io->n_arg || r.io->n_buf == 0)
        return EINVAL;
    auto *buf = reinterpret_cast<uint8_t *>(r.io->n_buf);
    memset(buf, 0, r.io->n_len);
    copy_bytes(buf, r.io->n_len, r.nvme->reservation_report);
    return 0;
}

} // namespace drive_sim
