// The request router: listeners of our own on "tcp://[addr]:5555" for every
// configured address (the TCP front end of request_front, which speaks the
// messaging library's request/reply protocol) and a raw REQ socket
// connected to every worker's in-process endpoint; the front end runs on
// the router thread and hands each request to one worker, its answer back
// to its client.
//
// The front end knows each client's connection, which a listening socket of
// the messaging library hides: when its client closes it while a request
// waits, the parked request is dropped with what it held (parked_waits.h).
// It knows who each client is, too, and decides whether a request may park:
// one client's waits take at most their share of the bound, and a
// connection that holds a parked request takes no room on its listener, so
// that a client always has room for a request that does not wait. The
// listeners together take at most half of the descriptors the limit leaves
// the daemon, the parked waits' connections among them, and the publisher
// a quarter (publisher.cpp); a newcomer that finds no room takes it only
// from a client that holds more.
#include "hmond.h"
#include "daemon.h"
#include "parked_waits.h"
#include "snapshot_limits.h"

#include <daemon_support.h>
#include <daemon_templates.h>
#include <request_front.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>
#include <procfs.h>

namespace {

request_front::server *front_of(hmond_router_t *r)
{
    return static_cast<request_front::server *>(r->front);
}

void *hmond_router_thread(void *arg)
{
    auto *r = static_cast<hmond_router_t *>(arg);
    hmond_unblock_sigusr1();
    plat_thread_register();
    pthread_mutex_lock(&r->mutex);
    r->started = B_TRUE;
    pthread_cond_broadcast(&r->start_cv);
    pthread_mutex_unlock(&r->mutex);
    DEBUG_MSG(HMOND_DEBUG_ROUTER, "Routing between the listeners and %d\n", r->req_sock);
    // The front end returns when it is stopped or the library is terminated
    // at shutdown; a signal merely interrupts one of its waits.
    front_of(r)->run();
    DEBUG_MSG(HMOND_DEBUG_ROUTER, "Router exiting\n");
    return nullptr;
}

void free_router(hmond_router_t *r)
{
    delete front_of(r);
    pthread_cond_destroy(&r->start_cv);
    pthread_mutex_destroy(&r->mutex);
    free(r);
}

// Forgets the listeners' bindings once the front end no longer runs.
void forget_bindings(hmond_router_t *r)
{
    pthread_mutex_lock(&r->mutex);
    daemon_support::forget_front_bindings(&r->rep_bindings, HMOND_DEBUG_ROUTER);
    pthread_mutex_unlock(&r->mutex);
}

// The room the listeners of the router take: half of the descriptors the
// limit leaves the daemon, the connections of parked waits included.
size_t router_connections()
{
    size_t half = request_front::server::descriptor_room() / 2;
    return half > SNAPSHOT_MAX_PARKED_WAITS + 8 ? half - SNAPSHOT_MAX_PARKED_WAITS : 8;
}

parked_waits::admission admission_of(request_front::parking p)
{
    switch (p) {
    case request_front::parking::parked:
        return parked_waits::admission::parked;
    case request_front::parking::full:
        return parked_waits::admission::full;
    case request_front::parking::gone:
        break;
    }
    return parked_waits::admission::gone;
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
    r->rep_sock = -1;
    r->req_sock = daemon_support::open_raw_socket(NN_REQ, h->max_msgsz, "Failed to open router REQ socket\n",
                                                  "Failed to set maximum message size for router REQ socket: %s\n");
    if (r->req_sock < 0) {
        free_router(r);
        return -1;
    }
    request_front::settings set;
    set.req_sock = r->req_sock;
    set.max_msgsz = h->max_msgsz;
    set.connections = router_connections();
    set.max_parked = SNAPSHOT_MAX_PARKED_WAITS;
    set.parked_share = SNAPSHOT_MAX_PARKED_WAITS_PER_CLIENT;
    set.debug_category = HMOND_DEBUG_ROUTER;
    set.on_departure = parked_waits::client_left;
    auto *front = new (std::nothrow) request_front::server(set);
    r->front = front;
    if (front == nullptr || !front->ready()) {
        if (front == nullptr)
            INFO_MSG(INFO_ERROR, "Failed to allocate router state\n");
        nn_close(r->req_sock);
        free_router(r);
        return -1;
    }
    bind_configured_addrs(h, HMONDP_REQ_PORT, [](void *target, const char *url) {
        return hmond_bind_router(static_cast<hmond_router_t *>(target), url);
    }, r);
    if (r->rep_bindings == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to bind any listeners\n");
        nn_close(r->req_sock);
        free_router(r);
        return -1;
    }
    parked_waits::client_watch watch;
    watch.is_open = [front](uint32_t connection) { return front->is_open(connection); };
    watch.admit = [front](const std::string &route) {
        return admission_of(front->park(route.data(), route.size()));
    };
    watch.share = SNAPSHOT_MAX_PARKED_WAITS_PER_CLIENT;
    parked_waits::watch_clients(std::move(watch));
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
        parked_waits::watch_clients({});
        forget_bindings(r);
        nn_close(r->req_sock);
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
    front_of(r)->stop();
    if (r->started)
        pthread_join(r->thread, nullptr);
    parked_waits::watch_clients({});
    forget_bindings(r);
    h->hmond_router = nullptr;
    free_router(r);
    return 0;
}

int hmond_bind_router(hmond_router_t *r, const char *url)
{
    if (r == nullptr)
        return -1;
    pthread_mutex_lock(&r->mutex);
    int rc = daemon_support::add_front_binding(&r->rep_bindings, front_of(r), url);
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
    int rc = daemon_support::drop_front_binding(&r->rep_bindings, front_of(r), url, HMOND_DEBUG_ROUTER);
    pthread_mutex_unlock(&r->mutex);
    if (rc == 0)
        INFO_MSG(INFO_INFO, "Router unbound from %s\n", url);
    return rc;
}

} // extern "C"

json_t *front_stats_json(void *front)
{
    request_front::server::statistics st = static_cast<request_front::server *>(front)->stats();
    return json_pack("{s:I,s:I,s:I,s:I,s:I,s:I,s:I,s:I,s:I,s:I,s:I,s:I}", "establishedConnections",
                     (json_int_t)0, "acceptedConnections", (json_int_t)st.accepted, "droppedConnections",
                     (json_int_t)st.dropped, "brokenConnections", (json_int_t)st.broken, "connectErrors",
                     (json_int_t)0, "bindErrors", (json_int_t)0, "acceptErrors", (json_int_t)st.accept_errors,
                     "currentConnections", (json_int_t)st.current, "messagesSent", (json_int_t)st.messages_sent,
                     "messagesReceived", (json_int_t)st.messages_received, "bytesSent",
                     (json_int_t)st.bytes_sent, "bytesReceived", (json_int_t)st.bytes_received);
}

json_t *router_listener_stats_json(hmond_router_t *r)
{
    return front_stats_json(r->front);
}
