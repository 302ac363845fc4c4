// The pingers: one per configured peer address that this daemon does not
// bind itself, each with its own client connection, event port, periodic
// port timer and thread.
//
// Every 5 seconds the timer posts to the pinger's port; the thread wakes,
// pings the peer and, when the ping succeeds, sends the queued transfers
// (peer_exchange.cpp). The array of pingers and its count are fixed at
// initialisation and never change afterwards, so lookups read them without
// a lock.
//
// The peer's maximum message size is asked for when the thread starts; a
// peer that is not up yet cannot tell it, so the pinger asks again at each
// wake-up until it knows, and pings only then. Only a size that the socket
// refuses ends the thread. The peer's size bounds what the pinger sends;
// what it receives stays bounded by this daemon's own maximum, narrowed to
// the peer's when that is smaller, and by HMOND_PEER_ANSWER_CEILING when
// neither side has one: the messaging library allocates what an answer's
// length claims, so a peer that claimed no limit could otherwise make the
// daemon allocate without bound. An answer above the limit breaks its
// connection, which fails that one ping or transfer.
//
// Stopping: the shutdown clears `run`, signals the thread (which interrupts
// any blocking call) and posts an empty event to its port (which ends a
// wait that the signal missed). A port wait interrupted while `run` is
// still set is simply resumed.

#include "daemon.h"
#include "hmond.h"
#include "pingers_internal.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <cstdlib>

#include <plat_port.h>
#include <procfs.h>

namespace {

constexpr size_t URL_SIZE = 4096;

// The largest answer taken from a peer: the narrower of this daemon's and
// the peer's maximum message sizes (-1 meaning no bound), and the ceiling
// when neither has a bound.
int answer_limit(int own, int peer)
{
    if (own < 0 && peer < 0)
        return HMOND_PEER_ANSWER_CEILING;
    if (own < 0)
        return peer;
    return peer >= 0 && peer < own ? peer : own;
}

// Frees what init made of a pinger that never started.
void undo_init(hmond_pinger_t *p, bool mutex_made)
{
    if (p->timer >= 0)
        port_timer_delete(p->timer);
    if (p->port >= 0)
        port_close(p->port);
    if (mutex_made)
        pthread_mutex_destroy(&p->mutex);
    if (p->sock >= 0)
        hmonc_disconnect(p->sock, p->epid);
    free(p->target_url);
    free(p->pinger_uuid_str);
    *p = hmond_pinger_t{};
    p->sock = p->port = p->timer = -1;
}

// 1 when the peer's maximum message size is learnt and the socket's
// receive limit set from it, 0 when the peer could not tell it (asked again
// at the next wake-up), -1 when the socket refuses the limit.
int learn_max_msgsz(hmond_pinger_t *p)
{
    int size = hmonc_get_remote_max_msgsz(p->sock);
    hmond_log_signal();
    if (size == HMONC_MSGSZ_ERROR) {
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Maximum message size of %s is not known yet\n", p->target_url);
        return 0;
    }
    int limit = answer_limit(p->hmond->max_msgsz, size);
    if (hmonc_set_max_msgsz(p->sock, limit) < 0)
        return -1;
    p->max_msgsz = size;
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Maximum message size of %s is %d; its answers may have %d bytes\n",
              p->target_url, size, limit);
    return 1;
}

// Waits for the next timer event; false when the thread should end.
bool wait_for_wakeup(hmond_pinger_t *p)
{
    for (;;) {
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Waiting for port event timer...\n");
        port_event_t pe;
        if (port_get(p->port, &pe, nullptr) == 0)
            break;
        int err = errno;
        if (err == EINTR) {
            hmond_log_signal();
            if (p->run)
                continue;
            return false;
        }
        if (p->run)
            INFO_MSG(INFO_ERROR, "Failed to get pinger port event: %s\n", strerror(err));
        return false;
    }
    if (!p->run)
        return false;
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "...got port event timer\n");
    return true;
}

json_t *thread_stats(hmond_pinger_t *p)
{
    int id = p->started ? plat_thread_id(p->thread) : -1;
    json_t *stats = id >= 0 ? lwp_stats_json(id) : nullptr;
    return stats != nullptr ? stats : json_false();
}

json_t *transfer_info(hmond_transfer_t *r)
{
    const char *uuid = json_string_value(r->snapshot_uuid_js);
    const char *ts = json_string_value(r->snapshot_ts_js);
    return json_pack("{s:s,s:s,s:s,s:s,s:s}", "transferUUID", r->transfer_uuid_str, "snapshotType",
                     r->hmsm->manager_name, "snapshotManagerUUID", r->hmsm->manager_uuid_str, "snapshotUUID",
                     uuid != nullptr ? uuid : "", "snapshotTimeStamp", ts != nullptr ? ts : "");
}

} // namespace

int pinger_receive_limit(const hmond_pinger_t *p)
{
    return answer_limit(p->hmond->max_msgsz, p->max_msgsz == HMONC_MSGSZ_ERROR ? -1 : p->max_msgsz);
}

extern "C" {

int hmond_init_pingers(hmond_state_t *h)
{
    if (h->hmond_pingers != nullptr) {
        INFO_MSG(INFO_ERROR, "hmond pingers already started\n");
        return -1;
    }
    json_t *addrs = hmond_conf_get_array(h, nullptr, "peerAddrs", nullptr);
    size_t n = json_array_size(addrs);
    if (n == 0) {
        INFO_MSG(INFO_INFO, "No ping targets configured\n");
        return 0;
    }
    auto *pingers = static_cast<hmond_pinger_t *>(calloc(n, sizeof(hmond_pinger_t)));
    if (pingers == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate pinger state\n");
        return -1;
    }
    uint32_t used = 0;
    for (size_t i = 0; i < n; i++) {
        const char *addr = json_string_value(json_array_get(addrs, i));
        if (addr == nullptr) {
            INFO_MSG(INFO_WARN, "Ignoring peer address %d: not a string\n", (int)i);
            continue;
        }
        char url[URL_SIZE];
        hmond_listener_url(addr, HMONDP_REQ_PORT, url, sizeof(url));
        if (url_is_bound(h, url))
            continue;
        if (strlen(addr) + 16 >= sizeof(url) || hmond_init_pinger(h, &pingers[used], url) != 0) {
            INFO_MSG(INFO_WARN, "Failed to initialise pinger %d for URL %s\n", (int)i, url);
            for (uint32_t j = 0; j < used; j++)
                hmond_shutdown_pinger(&pingers[j], B_TRUE);
            free(pingers);
            h->n_pingers = 0;
            return -1;
        }
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Initialised pinger %d for URL %s\n", (int)i, url);
        used++;
    }
    h->hmond_pingers = pingers;
    h->n_pingers = used;
    pinger_queues_open();
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Initialised %d pingers\n", (int)used);
    return (int)used;
}

int hmond_init_pinger(hmond_state_t *h, hmond_pinger_t *p, const char *url)
{
    *p = hmond_pinger_t{};
    p->sock = p->port = p->timer = -1;
    p->hmond = h;
    p->max_msgsz = HMONC_MSGSZ_ERROR;  // not known until the peer tells it
    p->pinger_uuid_str = generate_uuid_str();
    p->target_url = strdup(url);
    if (p->pinger_uuid_str == nullptr || p->target_url == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate pinger\n");
        undo_init(p, false);
        return -1;
    }
    if ((p->sock = hmonc_connect(url, &p->epid)) < 0) {
        p->sock = -1;
        undo_init(p, false);
        return -1;
    }
    if (hmonc_set_max_msgsz(p->sock, pinger_receive_limit(p)) < 0) {
        INFO_MSG(INFO_ERROR, "Failed to set maximum message size for pinger %s: %s\n", url, strerror(errno));
        undo_init(p, false);
        return -1;
    }
    if (pthread_mutex_init(&p->mutex, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create pinger mutex\n");
        undo_init(p, false);
        return -1;
    }
    if ((p->port = port_create()) < 0) {
        INFO_MSG(INFO_ERROR, "Failed to create pinger timer\n");
        undo_init(p, true);
        return -1;
    }
    set_pinger_timer(p, HMOND_PING_INTERVAL_S);  // a failure is logged there; such a pinger never wakes
    p->run = B_FALSE;
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Initialised pinger for %s\n", url);
    return 0;
}

int set_pinger_timer(hmond_pinger_t *p, int seconds)
{
    port_timer_t timer;
    if (port_timer_create(CLOCK_REALTIME, p->port, p, &timer) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create pinger timer: %s\n", strerror(errno));
        return -1;
    }
    struct itimerspec its = {};
    its.it_value.tv_sec = seconds;
    its.it_interval.tv_sec = seconds;
    if (port_timer_settime(timer, 0, &its, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create pinger timer: %s\n", strerror(errno));
        port_timer_delete(timer);
        return -1;
    }
    p->timer = timer;
    return 0;
}

int hmond_start_pinger(hmond_pinger_t *p)
{
    if (p->run) {
        INFO_MSG(INFO_ERROR, "Pinger thread for %s already started\n", p->target_url);
        return -1;
    }
    p->run = B_TRUE;
    if (pthread_create(&p->thread, nullptr, hmond_pinger, p) != 0) {
        p->run = B_FALSE;
        INFO_MSG(INFO_ERROR, "Failed to create pinger thread\n");
        return -1;
    }
    p->started = B_TRUE;
    INFO_MSG(INFO_INFO, "Started pinger for %s\n", p->target_url);
    return 0;
}

int hmond_start_pingers(hmond_state_t *h)
{
    for (uint32_t i = 0; i < h->n_pingers; i++) {
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Attempt to start pinger %d\n", (int)i);
        if (hmond_start_pinger(&h->hmond_pingers[i]) != 0)
            return -1;
    }
    pthread_mutex_lock(&h->daemon_mutex);
    while (h->n_pingers_running < h->n_pingers) {
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Waiting for %d pinger threads...\n",
                  (int)(h->n_pingers - h->n_pingers_running));
        pthread_cond_wait(&h->daemon_cv, &h->daemon_mutex);
    }
    pthread_mutex_unlock(&h->daemon_mutex);
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "All pinger threads running.\n");
    return 0;
}

void *hmond_pinger(void *arg)
{
    auto *p = static_cast<hmond_pinger_t *>(arg);
    hmond_state_t *h = p->hmond;
    hmond_unblock_sigusr1();
    plat_thread_register();
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Started pinger for target %s\n", p->target_url);
    hmond_incr_counter(h, &h->n_pingers_running);

    int sized = learn_max_msgsz(p);
    while (sized >= 0 && p->run && wait_for_wakeup(p)) {
        if (sized == 0 && (sized = learn_max_msgsz(p)) <= 0)
            continue;
        if (hmond_ping(p) == 0)
            hmond_process_transfers(p);
    }
    if (sized < 0) {
        INFO_MSG(INFO_ERROR, "Failed to determine maximum transfer size for target %s\n", p->target_url);
        p->run = B_FALSE;
    }
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Pinger %s has exited\n", p->target_url);
    return nullptr;
}

void hmond_signal_pingers(hmond_state_t *h)
{
    for (uint32_t i = 0; i < h->n_pingers; i++) {
        hmond_pinger_t *p = &h->hmond_pingers[i];
        p->run = B_FALSE;
        if (p->started) {
            INFO_MSG(INFO_INFO, "Signalling pinger for %s\n", p->target_url);
            pthread_kill(p->thread, SIGUSR1);
        }
        port_send(p->port, 0, nullptr);
    }
}

int hmond_shutdown_pinger(hmond_pinger_t *p, boolean_t unbind)
{
    if (p->started) {
        pthread_join(p->thread, nullptr);
        p->started = B_FALSE;
        hmond_decr_counter(p->hmond, &p->hmond->n_pingers_running);
    }
    if (p->timer >= 0) {
        struct itimerspec off = {};
        port_timer_settime(p->timer, 0, &off, nullptr);
        port_timer_delete(p->timer);
        p->timer = -1;
    }
    if (p->port >= 0) {
        port_close(p->port);
        p->port = -1;
    }
    if (unbind && p->sock >= 0) {
        hmonc_disconnect(p->sock, p->epid);
        p->sock = -1;
    }
    pthread_mutex_lock(&p->hmond->daemon_mutex);
    peer_forget_pinger(p);
    pthread_mutex_unlock(&p->hmond->daemon_mutex);
    pthread_mutex_destroy(&p->mutex);
    free(p->target_url);
    free(p->pinger_uuid_str);
    p->target_url = p->pinger_uuid_str = nullptr;
    return 0;
}

int hmond_shutdown_pingers(hmond_state_t *h)
{
    // The threads end first, so that no record is on its way while the
    // queues are emptied; then nothing more can be queued.
    for (uint32_t i = 0; i < h->n_pingers; i++) {
        hmond_pinger_t *p = &h->hmond_pingers[i];
        if (p->started) {
            pthread_join(p->thread, nullptr);
            p->started = B_FALSE;
            hmond_decr_counter(h, &h->n_pingers_running);
        }
    }
    pinger_queues_close(h);
    for (uint32_t i = 0; i < h->n_pingers; i++)
        hmond_shutdown_pinger(&h->hmond_pingers[i], B_FALSE);
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "All pingers have terminated.\n");
    return (int)h->n_pingers;
}

hmond_pinger_t *pinger_for_thread(hmond_state_t *h, pthread_t thread)
{
    for (uint32_t i = 0; i < h->n_pingers; i++) {
        hmond_pinger_t *p = &h->hmond_pingers[i];
        if (p->started && pthread_equal(p->thread, thread))
            return p;
    }
    return nullptr;
}

hmond_pinger_t *pinger_for_machine(hmond_state_t *h, const char *url)
{
    for (uint32_t i = 0; i < h->n_pingers; i++) {
        hmond_pinger_t *p = &h->hmond_pingers[i];
        if (p->target_url != nullptr && strcmp(p->target_url, url) == 0)
            return p;
    }
    return nullptr;
}

hmond_pinger_t *pinger_at(hmond_state_t *h, uint32_t i)
{
    return i < h->n_pingers ? &h->hmond_pingers[i] : nullptr;
}

const char *pinger_target_url(hmond_pinger_t *p)
{
    return p != nullptr && p->target_url != nullptr ? p->target_url : "";
}

const char *pinger_uuid(hmond_pinger_t *p)
{
    return p != nullptr && p->pinger_uuid_str != nullptr ? p->pinger_uuid_str : "";
}

boolean_t url_is_bound(hmond_state_t *h, const char *url)
{
    json_t *addrs = hmond_conf_get_array(h, nullptr, "bindAddrs", nullptr);
    size_t i;
    json_t *addr;
    json_array_foreach(addrs, i, addr) {
        char bound[URL_SIZE];
        const char *text = json_string_value(addr);
        if (text != nullptr && strcmp(hmond_listener_url(text, HMONDP_REQ_PORT, bound, sizeof(bound)), url) == 0)
            return B_TRUE;
    }
    return B_FALSE;
}

json_t *pinger_json(hmond_pinger_t *p)
{
    json_t *status = json_pack("{s:s,s:o,s:s,s:[]}", "UUID", pinger_uuid(p), "threadStats", thread_stats(p),
                               "targetURL", pinger_target_url(p), "pendingTransfers");
    if (status == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to obtain pinger info for %s\n", pinger_target_url(p));
        return nullptr;
    }
    json_t *list = json_object_get(status, "pendingTransfers");
    pthread_mutex_lock(&p->mutex);
    for (hmond_transfer_t *r = p->pending_transfers; r != nullptr; r = r->next) {
        json_t *info = transfer_info(r);
        if (info == nullptr)
            INFO_MSG(INFO_ERROR, "Failed to create transfer info\n");
        else if (json_array_append_new(list, info) != 0)
            INFO_MSG(INFO_ERROR, "Failed to append transfer info\n");
    }
    pthread_mutex_unlock(&p->mutex);
    return status;
}

} // extern "C"
