// The request router's device: every message of a raw REP socket passed to
// a raw REQ socket and back, with the routing header that finds the way
// back to the client. Each way runs on a thread of its own and blocks in
// turn on receiving and on sending, as the messaging library's own device
// does. Unlike that one, a message that cannot be passed on is freed: at
// shutdown the library is terminated while a request or a late reply may
// be in transit, and that message would otherwise be lost.

#include "daemon_support.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <nanomsg/nn.h>

namespace daemon_support {

namespace {

struct device_way {
    int from, to;
    const std::function<void()> *on_signal;
    int error;  // the errno that ended this way
};

bool ends_device(int error)
{
    return error == ETERM || error == EBADF;
}

// Moves one message; false (and the error in way->error) once a socket
// fails for good. A message refused for any other reason is dropped.
bool forward_one(device_way *way)
{
    routed_message m;
    while (nn_recvmsg(way->from, &m.hdr, 0) < 0) {
        way->error = nn_errno();
        if (way->error != EINTR)
            return false;
        (*way->on_signal)();
    }
    // A failed send leaves the body to the caller.
    while (nn_sendmsg(way->to, &m.hdr, 0) < 0) {
        way->error = nn_errno();
        if (way->error != EINTR) {
            nn_freemsg(m.body);
            return !ends_device(way->error);
        }
        (*way->on_signal)();
    }
    return true;
}

void *run_way(void *arg)
{
    auto *way = static_cast<device_way *>(arg);
    while (forward_one(way))
        ;
    return nullptr;
}

} // namespace

int run_router_device(int rep_sock, int req_sock, const std::function<void()> &on_signal)
{
    device_way requests = {rep_sock, req_sock, &on_signal, 0};
    device_way replies = {req_sock, rep_sock, &on_signal, 0};
    // The replies' thread takes no signals: those meant for the router
    // (pthread_kill of the caller's thread) reach the requests' way.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, run_way, &replies);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    run_way(&requests);
    pthread_join(thread, nullptr);
    errno = requests.error;
    return -1;
}

} // namespace daemon_support
