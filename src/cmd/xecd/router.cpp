// The request router: a raw REP socket bound to "tcp://[addr]:5557" for
// every configured address and a raw REQ socket connected to every worker's
// in-process endpoint, joined by the router device (daemon_support) on a
// thread of its own. The binding list is the diagnostic daemon's.

#include "xecd.h"
#include "xecd_internal.h"

#include <string.h>

#include <cstdio>
#include <cstdlib>

#include <daemon_support.h>
#include <daemon_templates.h>
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

namespace {

void *xecd_router_thread(void *arg)
{
    auto *r = static_cast<xecd_router_t *>(arg);
    xecd_unblock_sigusr1();
    pthread_mutex_lock(&r->mutex);
    r->started = B_TRUE;
    pthread_cond_broadcast(&r->start_cv);
    pthread_mutex_unlock(&r->mutex);
    DEBUG_MSG(XECD_DEBUG_ROUTER, "Routing between %d and %d\n", r->rep_sock, r->req_sock);
    // The device returns only when the library is terminated at shutdown.
    daemon_support::run_router_device(r->rep_sock, r->req_sock, [] {});
    DEBUG_MSG(XECD_DEBUG_ROUTER, "Router exiting\n");
    return nullptr;
}

int open_raw(int protocol, int32_t max_msgsz, const char *size_msg)
{
    return daemon_support::open_raw_socket(protocol, max_msgsz, "Unable to open router socket\n", size_msg);
}

void free_router(xecd_router_t *r)
{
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
    r->rep_sock = open_raw(NN_REP, x->max_msgsz, "Unable to set maximum message size for router REP socket: %s\n");
    r->req_sock = r->rep_sock < 0 ? -1
                                  : open_raw(NN_REQ, x->max_msgsz,
                                             "Unable to set maximum message size for router REQ socket: %s\n");
    if (r->req_sock < 0) {
        if (r->rep_sock >= 0)
            nn_close(r->rep_sock);
        free_router(r);
        return -1;
    }
    json_t *addrs = xecd_conf_get_array(x, nullptr, "bindAddrs", nullptr);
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
        nn_close(r->rep_sock);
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
    if (r->started)
        pthread_join(r->thread, nullptr);
    daemon_support::drop_all_bindings(&r->rep_bindings, r->rep_sock, false, XECD_DEBUG_ROUTER);
    x->xecd_router = nullptr;
    free_router(r);
    return 0;
}

int xecd_bind_router(xecd_router_t *r, const char *url)
{
    pthread_mutex_lock(&r->mutex);
    int rc = daemon_support::add_binding(&r->rep_bindings, r->rep_sock, url);
    pthread_mutex_unlock(&r->mutex);
    if (rc == 0)
        INFO_MSG(INFO_INFO, "Router bound to %s\n", url);
    return rc;
}

int xecd_unbind_router(xecd_router_t *r, const char *url)
{
    pthread_mutex_lock(&r->mutex);
    xecd_binding_t **link = daemon_support::binding_link(&r->rep_bindings, url);
    int rc = -1;
    if (link == nullptr)
        INFO_MSG(INFO_ERROR, "No binding for %s exists\n", url);
    else
        rc = daemon_support::drop_binding(link, r->rep_sock, true, XECD_DEBUG_ROUTER);
    pthread_mutex_unlock(&r->mutex);
    if (rc == 0)
        INFO_MSG(INFO_INFO, "Router unbound from %s\n", url);
    return rc;
}

} // extern "C"
