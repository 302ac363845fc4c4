// System-event handles: each bound handle owns a Unix datagram socket in the
// machine's socket folder and a delivery thread that receives datagrams,
// drops what is not a well-formed event or matches no subscription, and
// calls the handler with the rest, one at a time, in arrival order. The
// delivery thread blocks every signal, so signals aimed at the process never
// land there. Unbinding wakes the thread through an eventfd and joins it, so
// no handler call outlives sysevent_unbind_handle(). The socket folder is
// walked inside the machine root and held open; the socket is bound from
// its descriptor and removed through it, so a folder planted as a link
// never gets a socket of ours, and nothing but our own socket is removed.

#include "sysevent_wire.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "plat_fileio.h"

namespace {

struct subscription {
    std::string event_class;
    std::vector<std::string> subclasses;

    bool matches(const sysevent &ev) const
    {
        if (event_class != EC_ALL && event_class != ev.event_class)
            return false;
        return std::any_of(subclasses.begin(), subclasses.end(), [&](const std::string &s) {
            return s == EC_SUB_ALL || s == ev.subclass;
        });
    }
};

std::atomic<unsigned> handle_counter{0};

} // namespace

struct sysevent_handle {
    void (*handler)(sysevent_t *) = nullptr;
    int sock = -1;
    int wake = -1;                          // eventfd: stop delivering
    int dir = -1;                           // the socket folder (O_PATH)
    std::string name;                       // the bound socket's name in it
    struct stat bound = {};                 // the socket file made by the bind
    pthread_t thread{};
    bool thread_started = false;
    std::mutex mu;                          // guards subs
    std::vector<subscription> subs;

    ~sysevent_handle()
    {
        if (sock >= 0)
            close(sock);
        if (wake >= 0)
            close(wake);
        // Removed only while its name still holds the socket file the bind made.
        struct stat now;
        if (!name.empty() && fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(now.st_mode) &&
            now.st_dev == bound.st_dev && now.st_ino == bound.st_ino)
            unlinkat(dir, name.c_str(), 0);
        if (dir >= 0)
            close(dir);
    }

    bool wanted(const sysevent &ev)
    {
        std::lock_guard<std::mutex> lock(mu);
        return std::any_of(subs.begin(), subs.end(), [&](const subscription &s) { return s.matches(ev); });
    }
};

namespace {

void *deliver(void *arg)
{
    auto *shp = static_cast<sysevent_handle *>(arg);
    std::vector<char> buf(sysevent_wire::max_datagram + 1);
    for (;;) {
        struct pollfd fds[2] = {{shp->sock, POLLIN, 0}, {shp->wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        ssize_t n = recv(shp->sock, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 || (size_t)n > sysevent_wire::max_datagram)
            continue;  // nothing there, or too long to be an event
        std::optional<sysevent> ev = sysevent_wire::decode(buf.data(), (size_t)n);
        if (ev && shp->wanted(*ev))
            shp->handler(&*ev);
    }
    return nullptr;
}

// Binds the handle's socket in the socket folder, from the folder's
// descriptor: 0, or -1 with errno.
int bind_socket(sysevent_handle *shp)
{
    shp->dir = sysevent_wire::open_socket_dir();
    if (shp->dir < 0)
        return -1;
    std::string name = sysevent_wire::socket_prefix + std::to_string(getpid()) + "." +
                       std::to_string(handle_counter++);
    plat::socket_address addr;
    if (int err = addr.for_bind(shp->dir, name); err != 0) {
        errno = err;
        return -1;
    }
    shp->sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (shp->sock < 0)
        return -1;
    unlinkat(shp->dir, name.c_str(), 0); // left by an earlier process with the same pid
    if (bind(shp->sock, addr.addr(), addr.size()) != 0)
        return -1;
    if (fstatat(shp->dir, name.c_str(), &shp->bound, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        unlinkat(shp->dir, name.c_str(), 0);
        errno = err;
        return -1;
    }
    shp->name = name;
    return 0;
}

int start_delivery(sysevent_handle *shp)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&shp->thread, nullptr, deliver, shp);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    shp->thread_started = true;
    return 0;
}

} // namespace

extern "C" {

sysevent_handle_t *sysevent_bind_handle(void (*handler)(sysevent_t *ev))
{
    if (handler == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    auto *shp = new (std::nothrow) sysevent_handle;
    if (shp == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    shp->handler = handler;
    shp->wake = eventfd(0, EFD_CLOEXEC);
    if (shp->wake < 0 || bind_socket(shp) != 0 || start_delivery(shp) != 0) {
        int err = errno;
        delete shp;
        errno = err;
        return nullptr;
    }
    return shp;
}

void sysevent_unbind_handle(sysevent_handle_t *shp)
{
    if (shp == nullptr)
        return;
    if (shp->thread_started) {
        uint64_t one = 1;
        ssize_t n = write(shp->wake, &one, sizeof(one));
        (void)n;
        pthread_join(shp->thread, nullptr);
    }
    delete shp;
}

int sysevent_subscribe_event(sysevent_handle_t *shp, const char *event_class, const char **subclasses,
                             int num_subclasses)
{
    if (shp == nullptr || event_class == nullptr || *event_class == '\0' || subclasses == nullptr ||
        num_subclasses < 1) {
        errno = EINVAL;
        return -1;
    }
    subscription sub;
    sub.event_class = event_class;
    for (int i = 0; i < num_subclasses; i++) {
        if (subclasses[i] == nullptr) {
            errno = EINVAL;
            return -1;
        }
        sub.subclasses.emplace_back(subclasses[i]);
    }
    std::lock_guard<std::mutex> lock(shp->mu);
    shp->subs.push_back(std::move(sub));
    return 0;
}

char *sysevent_get_class_name(sysevent_t *ev)
{
    return ev->event_class.data();
}

char *sysevent_get_subclass_name(sysevent_t *ev)
{
    return ev->subclass.data();
}

char *sysevent_get_pub_name(sysevent_t *ev)
{
    return ev->publisher.data();
}

void sysevent_get_time(sysevent_t *ev, hrtime_t *etime)
{
    *etime = ev->time;
}

uint64_t sysevent_get_seq(sysevent_t *ev)
{
    return ev->seq;
}

} // extern "C"
