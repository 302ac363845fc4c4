// The NVMe driver's security-session lock. The lock is an OFD lock
// (fcntl F_OFD_SETLK) on the controller's node file, so it is held by the
// open node across threads and processes and falls away when its holder
// closes the node or dies; the owner (process and thread) is recorded in
// <ctd>.owner beside the drive's state while it is held. A record left by
// a holder that went away without releasing marks a stale hold: the next
// taker gets the lock with the answer EINTR ("taken after a time-out").
//
// Answers (in n_arg, the platform's values): 0 taken, 4 taken after a
// stale hold, 17 this process holds it already, 11 another owner holds it.

#include <plat/nvme_ioctl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "drive_device.h"
#include "drive_state.h"
#include "plat_fileio.h"

namespace drive_sim {

namespace {

enum : uint64_t { ANS_TAKEN = 0, ANS_TAKEN_AFTER_TIMEOUT = 4, ANS_HELD_BY_CALLER = 17, ANS_HELD_BY_OTHER = 11 };

// The process id in the owner record, or -1 when there is none.
long owner_pid(const std::string &ctd)
{
    std::string text;
    if (plat::read_file(owner_path(ctd), text) != 0)
        return -1;
    char *end = nullptr;
    long pid = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() ? pid : -1;
}

// Through a temporary of this process and call, never through a link at a
// fixed temporary name.
bool write_owner(const std::string &ctd, uint64_t owner)
{
    char text[48];
    snprintf(text, sizeof(text), "%lu %lu\n", (unsigned long)(owner & 0xffffffffu), (unsigned long)(owner >> 32));
    return plat::replace_file(owner_path(ctd), text, 0644) == 0;
}

int ofd_lock(int fd, short type)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

} // namespace

int nvme_sec_session_lock(open_drive &od, intptr_t arg)
{
    auto *io = reinterpret_cast<nvme_ioctl_t *>(arg);
    if (!od.devctl)
        return ENOTTY;
    if (io == nullptr || io->n_len != sizeof(nvme_sec_session_t))
        return EINVAL;
    std::lock_guard<std::mutex> g(od.lock_mutex);
    if (od.desc.faults.lock_held_by_other) {
        io->n_arg = ANS_HELD_BY_OTHER;
        return 0;
    }
    if (od.lock_fd >= 0) {
        io->n_arg = ANS_HELD_BY_CALLER;
        return 0;
    }
    int fd = plat::open_regular(od.node_host_path, O_RDWR);
    if (fd < 0)
        return EIO;
    if (ofd_lock(fd, F_WRLCK) != 0) {
        int err = errno;
        close(fd);
        if (err != EAGAIN && err != EACCES)
            return EIO;
        io->n_arg = owner_pid(od.desc.ctd) == (long)getpid() ? ANS_HELD_BY_CALLER : ANS_HELD_BY_OTHER;
        return 0;
    }
    bool stale = owner_pid(od.desc.ctd) != -1;
    if (!write_owner(od.desc.ctd, (uint64_t)io->n_buf)) {
        close(fd);
        return EIO;
    }
    od.lock_fd = fd;
    io->n_arg = stale ? ANS_TAKEN_AFTER_TIMEOUT : ANS_TAKEN;
    return 0;
}

int nvme_sec_session_unlock(open_drive &od, intptr_t)
{
    if (!od.devctl)
        return ENOTTY;
    std::lock_guard<std::mutex> g(od.lock_mutex);
    if (od.lock_fd >= 0) {
        plat::remove_file(owner_path(od.desc.ctd));
        close(od.lock_fd); // releases the OFD lock
        od.lock_fd = -1;
    }
    return 0;
}

void nvme_release_at_close(open_drive &od)
{
    std::lock_guard<std::mutex> g(od.lock_mutex);
    if (od.lock_fd >= 0) {
        close(od.lock_fd); // the owner record stays: a hold that was never released
        od.lock_fd = -1;
    }
}

} // namespace drive_sim
