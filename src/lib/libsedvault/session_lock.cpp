// The NVMe security-session lock. An NVMe drive's security commands pass
// through its controller, which serialises the owners of security sessions:
// the library takes the lock on the controller's ":devctl" node for the
// life of a handle. The node is found from the raw device's link,
//   /dev/rdsk/<ctd>p0 -> ../../devices/.../nvme@0/blkdev@w...,0:q,raw
// by replacing the target's last component with ":devctl"
// (.../nvme@0:devctl). A drive behind any other controller needs no lock.

#include <plat/dkio.h>
#include <plat/nvme_ioctl.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat_dev.h"
#include "plat_fileio.h"
#include "plat_root.h"
#include "tcg_debug.h"
#include "tcg_errno.h"
#include "tcg_transport.h"

namespace {

// One NVMe driver request; FALSE when the ioctl fails.
boolean_t nvme_ioctl(int fd, int cmd, size_t len, uintptr_t buf, uint64_t arg, uint64_t *answer)
{
    nvme_ioctl_t io;
    memset(&io, 0, sizeof(io));
    io.n_len = len;
    io.n_buf = buf;
    io.n_arg = arg;
    int ret = plat_ioctl(fd, cmd, (intptr_t)&io);
    if (ret < 0) {
        tcg_debug_printf("nvme_ioctl() ret=%d\n", ret);
        return B_FALSE;
    }
    if (answer != nullptr)
        *answer = io.n_arg;
    return B_TRUE;
}

// The owner of a session, as the driver takes it: process id low, thread id high.
uintptr_t session_owner()
{
    uint64_t pid = (uint32_t)getpid();
    uint64_t tid = (uint32_t)syscall(SYS_gettid);
    return (uintptr_t)(pid | (sizeof(uintptr_t) >= 8 ? tid << 32 : 0));
}

} // namespace

int ctdtodev(const char *path, char *out, size_t outlen)
{
    const size_t target_max = 1024;
    std::string t;
    if (int err = plat::read_link(plat_path(path), t); err != 0) {
        errno = err;
        err = tcg_errno_now();
        tcg_debug_printf("ctdtodev: readlink failed %d\n", err);
        return err;
    }
    t = t.substr(0, target_max - 1); // as much as the platform's buffer holds
    size_t slash = t.rfind('/');
    if (slash == std::string::npos || slash + sizeof(":devctl") > target_max) {
        tcg_debug_printf("ctdtodev: failed to convert %s\n", t.c_str());
        return SV_ENOENT;
    }
    t = t.substr(0, slash) + ":devctl";
    if (t[0] != '/') {
        std::string dir = path;
        t = dir.substr(0, dir.rfind('/') + 1) + t;
    }
    if (plat_dev_resolve(t.c_str(), out, outlen) == nullptr) {
        int err = tcg_errno_now();
        tcg_debug_printf("ctdtodev: failed to convert %s\n", t.c_str());
        return err;
    }
    tcg_debug_printf("ctdtodev: %s is %s\n", path, out);
    return 0;
}

int open_security_session(tcg_drv_data_t *drv, const char *path)
{
    struct dk_cinfo info;
    memset(&info, 0, sizeof(info));
    if (plat_ioctl(drv->odd_fd, DKIOCINFO, (intptr_t)&info) < 0) {
        tcg_debug_printf("open_security_session: DKIOCINFO failed on %s\n", path);
        return SV_ENOENT;
    }
    if (strncmp(info.dki_cname, "nvme", sizeof(info.dki_cname)) != 0)
        return 0;
    char device[1024];
    int ret = ctdtodev(path, device, sizeof(device));
    if (ret != 0)
        return ret;
    int fd = plat_open(device, O_RDWR);
    if (fd < 0)
        return tcg_errno_now();
    uint64_t answer = 0;
    if (!nvme_ioctl(fd, NVME_IOC_SEC_SESSION_LOCK, sizeof(nvme_sec_session_t), session_owner(), 0, &answer)) {
        plat_close(fd);
        return SV_ENOTTY;
    }
    int res = (int)answer;
    if (res == 0 || res == SV_EINTR || res == SV_EEXIST)
        drv->odd_device_fd = fd;
    else
        plat_close(fd);
    tcg_debug_printf("open_security_session: device=%s res=%d fdd=%d\n", device, res,
                     res == 0 || res == SV_EINTR || res == SV_EEXIST ? fd : -1);
    return res;
}

void close_security_session(tcg_drv_data_t *drv)
{
    if (drv == nullptr) {
        tcg_debug_printf("close_security_session called with drv_data=NULL\n");
        return;
    }
    tcg_debug_printf("close_security_session fd=%d\n", drv->odd_device_fd);
    if (drv->odd_device_fd > 0) {
        nvme_ioctl(drv->odd_device_fd, NVME_IOC_SEC_SESSION_UNLOCK, 0, 0, 0, nullptr);
        plat_close(drv->odd_device_fd);
    }
    drv->odd_device_fd = 0;
}
