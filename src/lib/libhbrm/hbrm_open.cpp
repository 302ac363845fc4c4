// Opening the driver's administrative node. The driver answers EBUSY while
// another opener holds it exclusively; the open is retried every 300 ms up
// to 200 times (about a minute) before the caller is told the device
// stayed busy. The pause is a process-wide function so that a test can
// count the retries of a device that stays busy without waiting a minute.

#include "hbrm_internal.h"

#include <plat_dev.h>

#include <fcntl.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace hbrm {

namespace {

constexpr int open_retries = 200;
constexpr unsigned retry_pause_ms = 300;

void sleep_ms(unsigned ms)
{
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::atomic<pause_fn> retry_pause{sleep_ms};

} // namespace

void set_retry_pause(pause_fn fn)
{
    retry_pause = fn != nullptr ? fn : sleep_ms;
}

int open_driver(int flags, int *fd)
{
    int flag = flags | O_NDELAY;
    for (int retry = 0;;) {
        *fd = plat_open(HBRM_ADMIN_DEVICE, O_RDONLY | flag);
        if (*fd >= 0)
            return 0;
        int err = errno;
        if (err == EBUSY && retry < open_retries) {
            retry_pause.load()(retry_pause_ms);
            retry++;
            HBRM_LOG("%s: retrying open, flag=%xh, retry=%d", "openHbrm", flag, retry);
            continue;
        }
        HBRM_LOG("%s: failed to open %s, flag=%xh, errno: %d", "openHbrm", HBRM_ADMIN_DEVICE, flag, err);
        return err == EBUSY ? HBRM_E_DEV_BUSY : err == EACCES ? HBRM_E_DEV_ACCESS : HBRM_E_DEV_OPEN;
    }
}

} // namespace hbrm
