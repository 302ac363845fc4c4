// Event ports on epoll. Each port is an epoll descriptor; user events wait
// in a queue under the port's mutex, and an eventfd registered with the
// epoll descriptor is readable exactly while that queue is not empty. Port
// timers are timerfds registered with their port; the epoll entry names the
// timerfd, and the timer table maps it back to the timer's user pointer, so
// an expiry of a timer deleted meanwhile is recognised and dropped.

#include "plat_port.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct Port {
    int epfd = -1;
    int efd = -1;                     // readable while `queue` is not empty
    std::mutex mu;                    // guards queue
    std::deque<port_event_t> queue;

    ~Port()
    {
        if (efd >= 0)
            close(efd);
        if (epfd >= 0)
            close(epfd);
    }
};

struct Timer {
    int fd;
    int port;
    void *user;
};

// The tables are never destroyed: a thread may still use a port while the
// process ends.
std::mutex registry_mu;               // guards ports and timers
std::map<int, std::shared_ptr<Port>> &ports = *new std::map<int, std::shared_ptr<Port>>;
std::map<int, Timer> &timers = *new std::map<int, Timer>;

std::shared_ptr<Port> find_port(int port)
{
    std::lock_guard<std::mutex> lock(registry_mu);
    auto it = ports.find(port);
    return it == ports.end() ? nullptr : it->second;
}

bool find_timer(int fd, int port, Timer *out)
{
    std::lock_guard<std::mutex> lock(registry_mu);
    auto it = timers.find(fd);
    if (it == timers.end() || (port >= 0 && it->second.port != port))
        return false;
    *out = it->second;
    return true;
}

void drain_eventfd(int efd)
{
    uint64_t count;
    while (read(efd, &count, sizeof(count)) == (ssize_t)sizeof(count)) {
    }
}

// Takes the oldest user event, if any; true when *pe was filled.
bool pop_user_event(Port &p, port_event_t *pe)
{
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.queue.empty()) {
        drain_eventfd(p.efd);  // a post whose queueing failed left the count set
        return false;
    }
    *pe = p.queue.front();
    p.queue.pop_front();
    if (p.queue.empty())
        drain_eventfd(p.efd);
    return true;
}

// Reads the expiries of a ready timer; true when *pe was filled.
bool take_timer_event(int port, int fd, port_event_t *pe)
{
    Timer t;
    if (!find_timer(fd, port, &t))
        return false;
    uint64_t expiries = 0;
    if (read(fd, &expiries, sizeof(expiries)) != (ssize_t)sizeof(expiries) || expiries == 0)
        return false;
    pe->portev_events = expiries > INT32_MAX ? INT32_MAX : (int)expiries;
    pe->portev_source = PORT_SOURCE_TIMER;
    pe->portev_object = (uintptr_t)fd;
    pe->portev_user = t.user;
    return true;
}

// Milliseconds left until deadline, rounded up; -1 for no deadline.
int wait_ms(bool limited, std::chrono::steady_clock::time_point deadline)
{
    if (!limited)
        return -1;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (std::chrono::milliseconds(ms) < left)
        ms++;
    return ms > INT32_MAX ? INT32_MAX : (int)ms;
}

} // namespace

extern "C" {

int port_create(void)
{
    auto p = std::make_shared<Port>();
    p->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (p->epfd < 0)
        return -1;
    p->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (p->efd < 0)
        return -1;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = p->efd;
    if (epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->efd, &ev) != 0)
        return -1;
    int id = p->epfd;
    std::lock_guard<std::mutex> lock(registry_mu);
    ports[id] = std::move(p);
    return id;
}

int port_close(int port)
{
    std::shared_ptr<Port> p;
    {
        std::lock_guard<std::mutex> lock(registry_mu);
        auto it = ports.find(port);
        if (it == ports.end()) {
            errno = EBADF;
            return -1;
        }
        p = std::move(it->second);
        ports.erase(it);
    }
    return 0;  // the descriptors close with the last reference
}

int port_send(int port, int events, void *user)
{
    std::shared_ptr<Port> p = find_port(port);
    if (!p) {
        errno = EBADF;
        return -1;
    }
    port_event_t pe = {};
    pe.portev_events = events;
    pe.portev_source = PORT_SOURCE_USER;
    pe.portev_user = user;
    std::lock_guard<std::mutex> lock(p->mu);
    uint64_t one = 1;
    if (write(p->efd, &one, sizeof(one)) != (ssize_t)sizeof(one))
        return -1;
    try {
        p->queue.push_back(pe);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int port_get(int port, port_event_t *pe, const struct timespec *timeout)
{
    std::shared_ptr<Port> p = find_port(port);
    if (!p || pe == nullptr) {
        errno = p ? EINVAL : EBADF;
        return -1;
    }
    bool limited = timeout != nullptr;
    auto deadline = std::chrono::steady_clock::now();
    if (limited)
        deadline += std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec);
    for (;;) {
        if (pop_user_event(*p, pe))
            return 0;
        struct epoll_event evs[16];
        int n = epoll_wait(p->epfd, evs, 16, wait_ms(limited, deadline));
        if (n < 0)
            return -1;  // errno: EINTR when a signal interrupted the wait
        if (n == 0) {
            errno = ETIME;
            return -1;
        }
        for (int i = 0; i < n; i++) {
            if (evs[i].data.fd != p->efd && take_timer_event(port, evs[i].data.fd, pe))
                return 0;
        }
    }
}

int port_timer_create(clockid_t clock, int port, void *user, port_timer_t *timer)
{
    std::shared_ptr<Port> p = find_port(port);
    if (!p || timer == nullptr) {
        errno = p ? EINVAL : EBADF;
        return -1;
    }
    int fd = timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return -1;
    {
        std::lock_guard<std::mutex> lock(registry_mu);
        timers[fd] = Timer{fd, port, user};
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(p->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int err = errno;
        port_timer_delete(fd);
        errno = err;
        return -1;
    }
    *timer = fd;
    return 0;
}

int port_timer_settime(port_timer_t timer, int flags, const struct itimerspec *value,
                       struct itimerspec *old)
{
    Timer t;
    if (value == nullptr || !find_timer(timer, -1, &t)) {
        errno = EINVAL;
        return -1;
    }
    return timerfd_settime(t.fd, (flags & TIMER_ABSTIME) != 0 ? TFD_TIMER_ABSTIME : 0, value, old);
}

int port_timer_delete(port_timer_t timer)
{
    Timer t;
    {
        std::lock_guard<std::mutex> lock(registry_mu);
        auto it = timers.find(timer);
        if (it == timers.end()) {
            errno = EINVAL;
            return -1;
        }
        t = it->second;
        timers.erase(it);
    }
    if (std::shared_ptr<Port> p = find_port(t.port))
        epoll_ctl(p->epfd, EPOLL_CTL_DEL, t.fd, nullptr);
    close(t.fd);
    return 0;
}

} // extern "C"
