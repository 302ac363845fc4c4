// The request router: a raw REP socket bound to every listener address and
// a raw REQ socket connected to every worker, joined by the router device
// (daemon_support) on a thread of their own. The device hands each request
// to one idle worker and carries its answer back to the client.

#include "hmond.h"
#include "daemon.h"

#include <daemon_support.h>

#include <cstdio>
#include <cstdlib>

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>
#include <procfs.h>

namespace {

void *hmond_router_thread(void *arg)
{
    auto *r = static_cast<hmond_router_t *>(arg);
    hmond_unblock_sigusr1();
    plat_thread_register();
    pthread_mutex_lock(&r->mutex);
    r->started = B_TRUE;
    pthread_cond_broadcast(&r->start_cv);
    pthread_mutex_unlock(&r->mutex);
    DEBUG_MSG(HMOND_DEBUG_ROUTER, "Routing between %d and %d\n", r->rep_sock, r->req_sock);
    // The device returns only when the library is terminated at shutdown;
    // a signal merely interrupts one of its waits.
    daemon_support::run_router_device(r->rep_sock, r->req_sock, hmond_log_signal);
    DEBUG_MSG(HMOND_DEBUG_ROUTER, "Router exiting\n");
    return nullptr;
}

int open_raw(int protocol, int32_t max_msgsz, const char *open_msg, const char *size_msg)
{
    return daemon_support::open_raw_socket(protocol, max_msgsz, open_msg, size_msg);
}

void free_router(hmond_router_t *r)
{
    pthread_cond_destroy(&r->start_cv);
    pthread_mutex_destroy(&r->mutex);
    free(r);
}

} // namespace

extern "C" {

int hmond_init_router(hmond_state_t *h)
{
    auto *r = static_cast<hmond_router_t *>(calloc(1, sizeof(hmond_router_t)));
    if (r == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate router state\n");
        return -1;
    }
    if (pthread_mutex_init(&r->mutex, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create router mutex\n");
        free(r);
        return -1;
    }
    if (pthread_cond_init(&r->start_cv, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create router start cv\n");
        pthread_mutex_destroy(&r->mutex);
        free(r);
        return -1;
    }
    r->rep_sock = open_raw(NN_REP, h->max_msgsz, "Failed to open router REP socket\n",
                           "Failed to set maximum message size for router REP socket: %s\n");
    if (r->rep_sock < 0) {
        free_router(r);
        return -1;
    }
    r->req_sock = open_raw(NN_REQ, h->max_msgsz, "Failed to open router REQ socket\n",
                           "Failed to set maximum message size for router REQ socket: %s\n");
    if (r->req_sock < 0) {
        nn_close(r->rep_sock);
        free_router(r);
        return -1;
    }
    bind_configured_addrs(h, HMONDP_REQ_PORT, [](void *target, const char *url) {
        return hmond_bind_router(static_cast<hmond_router_t *>(target), url);
    }, r);
    if (r->rep_bindings == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to bind any listeners\n");
        nn_close(r->req_sock);
        nn_close(r->rep_sock);
        free_router(r);
        return -1;
    }
    h->hmond_router = r;
    return 0;
}

int hmond_start_router(hmond_state_t *h)
{
    hmond_router_t *r = h->hmond_router;
    if (r == nullptr)
        return -1;
    r->run = B_TRUE;
    if (pthread_create(&r->thread, nullptr, hmond_router_thread, r) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create router thread\n");
        destroy_all_bindings(&r->rep_bindings, r->rep_sock, B_TRUE);
        nn_close(r->req_sock);
        nn_close(r->rep_sock);
        free_router(r);
        h->hmond_router = nullptr;
        return -1;
    }
    pthread_mutex_lock(&r->mutex);
    DEBUG_MSG(HMOND_DEBUG_ROUTER, "Waiting for router to start...\n");
    while (!r->started)
        pthread_cond_wait(&r->start_cv, &r->mutex);
    pthread_mutex_unlock(&r->mutex);
    return 0;
}

int hmond_shutdown_router(hmond_state_t *h)
{
    hmond_router_t *r = h->hmond_router;
    if (r == nullptr)
        return -1;
    DEBUG_MSG(HMOND_DEBUG_ROUTER, "Shutting down router\n");
    if (r->started)
        pthread_join(r->thread, nullptr);
    destroy_all_bindings(&r->rep_bindings, r->rep_sock, B_FALSE);
    h->hmond_router = nullptr;
    free_router(r);
    return 0;
}

int hmond_bind_router(hmond_router_t *r, const char *url)
{
    if (r == nullptr)
        return -1;
    pthread_mutex_lock(&r->mutex);
    int rc = add_binding_for_url(&r->rep_bindings, r->rep_sock, url);
    pthread_mutex_unlock(&r->mutex);
    if (rc == 0)
        INFO_MSG(INFO_INFO, "Router bound to %s\n", url);
    return rc;
}

int hmond_unbind_router(hmond_router_t *r, const char *url)
{
    if (r == nullptr)
        return -1;
    pthread_mutex_lock(&r->mutex);
    int rc = destroy_binding_for_url(&r->rep_bindings, r->rep_sock, url, B_TRUE);
    pthread_mutex_unlock(&r->mutex);
    if (rc == 0)
        INFO_MSG(INFO_INFO, "Router unbound from %s\n", url);
    return rc;
}

} // extern "C"
