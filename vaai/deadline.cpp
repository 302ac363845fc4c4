/*
 * Time-outs and deadlines.
 *
 * The host gives time-outs as any 64-bit count of milliseconds; the RPC
 * layer takes timevals, whose seconds are a time_t (32 bits on i386), and
 * poll takes an int of milliseconds. Every conversion here clamps to the
 * largest value its result holds instead of wrapping, so a longer time-out
 * never becomes a shorter wait. A deadline is a point on the monotonic
 * clock in microseconds, and a wait for a deadline beyond what one poll can
 * take polls again until it is reached.
 */
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <limits>

#include "nas_plugin.h"

namespace {

/* sec seconds and usec (below a million) microseconds, clamped to the largest time_t. */
struct timeval timeval_of(uint64_t sec, uint64_t usec)
{
    constexpr uint64_t max_sec = (uint64_t)std::numeric_limits<time_t>::max();
    struct timeval tv;
    tv.tv_sec = (time_t)std::min(sec, max_sec);
    tv.tv_usec = (suseconds_t)(sec > max_sec ? 999999 : usec);
    return tv;
}

/* tv in units of 1/per_sec seconds (per_sec 1000 or 1000000), clamped to UINT64_MAX. */
uint64_t timeval_in(const struct timeval *tv, uint64_t per_sec)
{
    if (tv->tv_sec < 0 || tv->tv_usec < 0)
        return 0;
    uint64_t sec = (uint64_t)tv->tv_sec, part = (uint64_t)tv->tv_usec / (1000000 / per_sec);
    if (sec > (UINT64_MAX - part) / per_sec)
        return UINT64_MAX;
    return sec * per_sec + part;
}

} // namespace

struct timeval mvk_timeval(uint64_t usec)
{
    return timeval_of(usec / 1000000, usec % 1000000);
}

struct timeval mvk_timeval_ms(uint64_t msec)
{
    return timeval_of(msec / 1000, msec % 1000 * 1000);
}

uint64_t mvk_timeval_us(const struct timeval *tv)
{
    return timeval_in(tv, 1000000);
}

uint64_t mvk_timeval_msec(const struct timeval *tv)
{
    return timeval_in(tv, 1000);
}

uint64_t mvk_now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

uint64_t mvk_deadline(const struct timeval *timeout)
{
    uint64_t now = mvk_now_us(), wait = mvk_timeval_us(timeout);
    return wait > UINT64_MAX - now ? UINT64_MAX : now + wait;
}

int mvk_poll_until(int fd, short events, uint64_t deadline)
{
    for (;;) {
        uint64_t now = mvk_now_us();
        uint64_t left = now < deadline ? deadline - now : 0;
        uint64_t ms = left / 1000 + (left % 1000 != 0);
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, (int)std::min<uint64_t>(ms, INT_MAX));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && mvk_now_us() < deadline)
            continue;   /* a wait longer than one poll takes */
        return n;
    }
}
