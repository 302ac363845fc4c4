// The request router: listeners of our own on "tcp://[addr]:5557" for
// every configured address (the TCP front end of request_front, which
// speaks the messaging library's request/reply protocol and bounds what
// clients can hold), and a raw REQ socket connected to every worker's
// in-process endpoint; the front end runs on the router thread. The
// binding list is the diagnostic daemon's.
//
// The listeners together take at most half of the descriptors that the
// limit (which start-up raised to its hard limit) leaves the daemon, so
// that clients never use up its descriptors; a newcomer that finds no room
// takes it only from a client that holds more, so a flood of one client
// never costs another its connection.

#include "xecd.h"
#include "xecd_internal.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <daemon_support.h>
#include <daemon_templates.h>
#include <request_front.h>
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

namespace {

request_front::server *front_of(xecd_router_t *r)
{
    return static_cast<request_front::server *>(r->front);
}

void *xecd_router_thread(void *arg)
{
    auto *r = static_cast<xecd_router_t *>(arg);
    xecd_unblock_sigusr1();
    pthread_mutex_lock(&r->mutex);
    r->started = B_TRUE;
    pthread_cond_broadcast(&r->start_cv);
    pthread_mutex_unlock(&r->mutex);
    DEBUG_MSG(XECD_DEBUG_ROUTER, "Routing between the listeners and %d\n", r->req_sock);
    // The front end returns when it is stopped or the library is terminated at shutdown.
    front_of(r)->run();
    DEBUG_MSG(XECD_DEBUG_ROUTER, "Router exiting\n");
    return nullptr;
}

void free_router(xecd_router_t *r)
{
    delete front_of(r);
    pthread_cond_destroy(&r->start_cv);
    pthread_mutex_destroy(&r->mutex);
    free(r);
}

} // namespace

extern "C" {

int xecd_init_router(xecd_state_t *x)
{
    auto *r = static_cast<xecd_router_t *>(calloc(1, sizeof(xecd_router_t)));
    if (r == nullptr || pthread_mutex_init(&r->mutex, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to allocate router state\n");
        free(r);
        return -1;
    }
    pthread_cond_init(&r->start_cv, nullptr);
    r->rep_sock = -1;
    r->req_sock = daemon_support::open_raw_socket(NN_REQ, x->max_msgsz, "Unable to open router socket\n",
                                                  "Unable to set maximum message size for router REQ socket: %s\n");
    if (r->req_sock < 0) {
        free_router(r);
        return -1;
    }
    json_t *addrs = xecd_conf_get_array(x, nullptr, "bindAddrs", nullptr);
    request_front::settings set;
    set.req_sock = r->req_sock;
    set.max_msgsz = x->max_msgsz;
    set.connections = std::max<size_t>(request_front::server::descriptor_room() / 2, 8);
    set.debug_category = XECD_DEBUG_ROUTER;
    auto *front = new request_front::server(set);
    r->front = front;
    if (!front->ready()) {
        nn_close(r->req_sock);
        free_router(r);
        return -1;
    }
    size_t i;
    json_t *addr;
    json_array_foreach(addrs, i, addr) {
        if (!json_is_string(addr))
            continue;
        char url[320];
        snprintf(url, sizeof(url), "tcp://[%s]:%d", json_string_value(addr), XECD_REQ_PORT);
        xecd_bind_router(r, url);  // a failure is logged and the address skipped
    }
    if (r->rep_bindings == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to bind any listeners\n");
        nn_close(r->req_sock);
        free_router(r);
        return -1;
    }
    x->xecd_router = r;
    return 0;
}

int xecd_start_router(xecd_state_t *x)
{
    xecd_router_t *r = x->xecd_router;
    if (r == nullptr)
        return -1;
    r->run = B_TRUE;
    if (pthread_create(&r->thread, nullptr, xecd_router_thread, r) != 0)
        return -1;
    pthread_mutex_lock(&r->mutex);
    DEBUG_MSG(XECD_DEBUG_WORKER, "Waiting for router to start...\n");
    while (!r->started)
        pthread_cond_wait(&r->start_cv, &r->mutex);
    pthread_mutex_unlock(&r->mutex);
    return 0;
}

int xecd_shutdown_router(xecd_state_t *x)
{
    xecd_router_t *r = x->xecd_router;
    if (r == nullptr)
        return -1;
    DEBUG_MSG(XECD_DEBUG_ROUTER, "Shutting down router\n");
    front_of(r)->stop();
    if (r->started)
        pthread_join(r->thread, nullptr);
    pthread_mutex_lock(&r->mutex);
    daemon_support::forget_front_bindings(&r->rep_bindings, XECD_DEBUG_ROUTER);
    pthread_mutex_unlock(&r->mutex);
    x->xecd_router = nullptr;
    free_router(r);
    return 0;
}

int xecd_bind_router(xecd_router_t *r, const char *url)
{
    pthread_mutex_lock(&r->mutex);
    int rc = daemon_support::add_front_binding(&r->rep_bindings, front_of(r), url);
    pthread_mutex_unlock(&r->mutex);
    if (rc == 0)
        INFO_MSG(INFO_INFO, "Router bound to %s\n", url);
    return rc;
}

int xecd_unbind_router(xecd_router_t *r, const char *url)
{
    pthread_mutex_lock(&r->mutex);
    int rc = daemon_support::drop_front_binding(&r->rep_bindings, front_of(r), url, XECD_DEBUG_ROUTER);
    pthread_mutex_unlock(&r->mutex);
    if (rc == 0)
        INFO_MSG(INFO_INFO, "Router unbound from %s\n", url);
    return rc;
}

} // extern "C"
