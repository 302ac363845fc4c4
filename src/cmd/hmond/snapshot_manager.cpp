// The life of a snapshot manager record: initialised by its plug-in's init
// operation (snapshot_manager_init), started (its monitor thread), signalled
// and joined at shutdown, and destroyed; plus the lookups by slot, name and
// thread.
//
// Initialisation creates the locks and conditions, the empty store, the
// event port, the interval and system-event timers with their persistent
// requests, arms the interval timer from the configuration and queues the
// INITIAL request, which waits in the port until the thread runs. A step
// that fails undoes exactly the steps before it.
//
// Signalling a manager clears `run`, wakes every wait on its conditions
// (waiters in snapshot_wait and dependents' waits never hold shutdown up),
// posts an empty event to its port (the signal alone could come before the
// thread blocks) and then waits until no monitor thread is handing a
// snapshot to the publisher or the pingers, which shut down before the
// managers do. Shutdown joins every monitor thread before any plug-in's
// fini runs or any plug-in is closed, so no thread can call into a plug-in
// being torn down; it ends once the snapshots handed to the background
// release are freed.

#include "daemon.h"
#include "snapshot_internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <string.h>

#include <libsysevent.h>
#include <plat_port.h>

#include <cstdio>
#include <cstdlib>

using namespace snapshot_internal;

static_assert(sizeof(port_timer_t) == sizeof(int), "manager records keep port timers as int");

namespace {

// What snapshot_manager_init() has created, for undoing it.
enum created : unsigned {
    C_MUTEX = 1u << 0,
    C_OVERLAY_MUTEX = 1u << 1,
    C_DEP_MUTEX = 1u << 2,
    C_START_CV = 1u << 3,
    C_DONE_CV = 1u << 4,
    C_DEP_CV = 1u << 5,
    C_PORT = 1u << 6,
    C_TIMER = 1u << 7,
    C_SYSEV_TIMER = 1u << 8,
    C_ALL = (1u << 9) - 1,
};

// Logs a failure whose text names the manager (and a system error text).
void log_failure(const char *format, const char *name, const char *detail = "")
{
    char text[512];
    snprintf(text, sizeof(text), format, name, detail);
    INFO_MSG(INFO_ERROR, "%s", text);
}

// Frees the requests still queued in the port.
void drain_port(int port)
{
    port_event_t pe;
    struct timespec zero = {0, 0};
    while (port_get(port, &pe, &zero) == 0) {
        if (pe.portev_source == PORT_SOURCE_USER)
            free_update_request(static_cast<hmond_snapshot_update_request_t *>(pe.portev_user));
    }
}

void release_resources(hmond_snapshot_manager_t *hmsm, unsigned made)
{
    json_decref(hmsm->snapshots_js);
    json_decref(hmsm->latest_snapshots_js);
    json_decref(hmsm->key_maps_js);
    json_decref(hmsm->overlay_js);
    hmsm->snapshots_js = hmsm->latest_snapshots_js = hmsm->key_maps_js = hmsm->overlay_js = nullptr;
    free(hmsm->manager_uuid_str);
    hmsm->manager_uuid_str = nullptr;
    free(hmsm->snapshot_indices);
    free(hmsm->summary_indices);
    hmsm->snapshot_indices = hmsm->summary_indices = nullptr;
    hmsm->n_indices = hmsm->n_summary_indices = 0;
    if (made & C_SYSEV_TIMER)
        port_timer_delete(hmsm->sysev_timer);
    free_update_request(hmsm->sysev_update_request);
    hmsm->sysev_update_request = nullptr;
    if (made & C_TIMER)
        port_timer_delete(hmsm->update_timer);
    free_update_request(hmsm->timer_update_request);
    hmsm->timer_update_request = nullptr;
    if (made & C_PORT) {
        drain_port(hmsm->port);
        port_close(hmsm->port);
    }
    if (made & C_DEP_CV)
        pthread_cond_destroy(&hmsm->dep_cv);
    if (made & C_DONE_CV)
        pthread_cond_destroy(&hmsm->update_done_cv);
    if (made & C_START_CV)
        pthread_cond_destroy(&hmsm->start_cv);
    if (made & C_DEP_MUTEX)
        pthread_mutex_destroy(&hmsm->dep_mutex);
    if (made & C_OVERLAY_MUTEX)
        pthread_mutex_destroy(&hmsm->overlay_mutex);
    if (made & C_MUTEX)
        pthread_mutex_destroy(&hmsm->mutex);
}

// Creates the locks and conditions in order; false after the message.
bool create_sync(hmond_snapshot_manager_t *hmsm, unsigned *made)
{
    auto step = [&](bool ok, unsigned bit, const char *message) {
        if (!ok)
            log_failure(message, hmsm->manager_name);
        else
            *made |= bit;
        return ok;
    };
    return step(pthread_mutex_init(&hmsm->mutex, nullptr) == 0, C_MUTEX, "Failed to create %s snapshot mutex\n") &&
           step(pthread_mutex_init(&hmsm->overlay_mutex, nullptr) == 0, C_OVERLAY_MUTEX,
                "Failed to create %s snapshot overlay mutex\n") &&
           step(pthread_mutex_init(&hmsm->dep_mutex, nullptr) == 0, C_DEP_MUTEX,
                "Failed to create %s snapshot dep mutex\n") &&
           step(pthread_cond_init(&hmsm->start_cv, nullptr) == 0, C_START_CV,
                "Failed to create %s snapshot start cv\n") &&
           step(pthread_cond_init(&hmsm->update_done_cv, nullptr) == 0, C_DONE_CV,
                "Failed to create %s snapshot update done cv\n") &&
           step(pthread_cond_init(&hmsm->dep_cv, nullptr) == 0, C_DEP_CV, "Failed to create %s snapshot dep cv\n");
}

// The store with this machine's empty entry, and the empty latest map.
bool create_store(hmond_snapshot_manager_t *hmsm)
{
    hmsm->snapshots_js = json_pack("{s:{}}", hmond_uuid_str(hmsm->hmond));
    hmsm->latest_snapshots_js = json_object();
    if (hmsm->snapshots_js == nullptr || hmsm->latest_snapshots_js == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create %s snapshot cache\n", hmsm->manager_name);
        return false;
    }
    return true;
}

// A persistent request and the timer that delivers it to the port.
bool create_timer(hmond_snapshot_manager_t *hmsm, hmond_snapshot_update_reason_t reason,
                  hmond_snapshot_update_request_t **request, int *timer, const char *request_message,
                  const char *timer_message)
{
    *request = new_update_request(reason, hmsm->manager_uuid_str);
    if (*request == nullptr) {
        log_failure(request_message, hmsm->manager_name);
        return false;
    }
    port_timer_t t;
    if (port_timer_create(CLOCK_REALTIME, hmsm->port, *request, &t) != 0) {
        log_failure(timer_message, hmsm->manager_name, strerror(errno));
        return false;
    }
    *timer = t;
    return true;
}

bool create_event_sources(hmond_snapshot_manager_t *hmsm, unsigned *made)
{
    hmsm->port = port_create();
    if (hmsm->port < 0) {
        INFO_MSG(INFO_ERROR, "Failed to create %s snapshot event port: %s\n", hmsm->manager_name, strerror(errno));
        return false;
    }
    *made |= C_PORT;
    if (!create_timer(hmsm, SNAPSHOT_UPDATE_REQUEST_TIMER, &hmsm->timer_update_request, &hmsm->update_timer,
                      "Failed to create %s timer update request\n", "Failed to create %s snapshot update timer: %s\n"))
        return false;
    *made |= C_TIMER;
    if (!create_timer(hmsm, SNAPSHOT_UPDATE_REQUEST_SYSEV, &hmsm->sysev_update_request, &hmsm->sysev_timer,
                      "Failed to create %s sysev update request\n", "Failed to create %s snapshot sysev timer: %s\n"))
        return false;
    *made |= C_SYSEV_TIMER;
    return true;
}

bool in_use(const hmond_snapshot_manager_t *hmsm)
{
    return hmsm != nullptr && hmsm->plugin_handle != nullptr;
}

// Clears `run` and wakes every thread waiting on the manager's conditions.
void stop_manager(hmond_snapshot_manager_t *hmsm)
{
    {
        mutex_guard lock(&hmsm->mutex);
        set_manager_run(hmsm, B_FALSE);
        latest_changed(hmsm);
    }
    mutex_guard lock(&hmsm->dep_mutex);
    pthread_cond_broadcast(&hmsm->dep_cv);
}

void join_monitor(hmond_snapshot_manager_t *hmsm)
{
    if (!manager_started(hmsm))
        return;
    pthread_join(hmsm->thread, nullptr);
    set_manager_started(hmsm, B_FALSE);
    hmond_decr_counter(hmsm->hmond, &hmsm->hmond->n_snapshot_mgrs_running);
}

} // namespace

extern "C" {

int snapshot_manager_init(hmond_snapshot_manager_t *hmsm, hmond_cmd_t *cmds, const char **indices, int n_indices,
                          const char *name, int version)
{
    set_manager_started(hmsm, B_FALSE);
    hmsm->key_maps_js = hmsm->snapshots_js = hmsm->latest_snapshots_js = nullptr;
    set_manager_run(hmsm, B_TRUE);
    hmsm->cmds = cmds;
    hmsm->manager_name = name;
    hmsm->manager_version = version;
    hmsm->manager_uuid_str = generate_uuid_str();
    unsigned made = 0;
    bool ok = hmsm->manager_uuid_str != nullptr;
    if (!ok)
        INFO_MSG(INFO_ERROR, "Failed to create %s manager UUID\n", name);
    if (ok && process_indices(hmsm, indices, n_indices) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to process %s snapshot indices\n", name);
        ok = false;
    }
    ok = ok && create_sync(hmsm, &made) && create_store(hmsm) && create_event_sources(hmsm, &made);
    if (ok) {
        int interval = hmond_conf_get_int(hmsm->hmond, name, "updateInterval", -1);
        if (interval >= 1 && set_update_interval(hmsm, interval) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to set update interval for %s to %d\n", name, interval);
            ok = false;
        }
    }
    if (!ok) {
        release_resources(hmsm, made);
        return -1;
    }
    for (hmond_cmd_t *row = cmds; row != nullptr && row->cmd != nullptr; row++)
        row->hmsm = hmsm;
    snapshot_initiate_update(hmsm, SNAPSHOT_UPDATE_REQUEST_INITIAL, hmsm->manager_uuid_str);
    return 0;
}

void snapshot_manager_destroy(hmond_snapshot_manager_t *hmsm, boolean_t unload_plugin)
{
    join_monitor(hmsm);
    if (hmsm->snapshot_ops != nullptr && hmsm->snapshot_ops->snapshot_fini_fn != nullptr)
        hmsm->snapshot_ops->snapshot_fini_fn(hmsm);
    if (hmsm->shp != nullptr) {
        sysevent_unbind_handle(hmsm->shp);
        hmsm->shp = nullptr;
    }
    release_resources(hmsm, C_ALL);
    // A plug-in destroying its manager from inside a failing init is closed
    // by the loader once init has returned.
    if (unload_plugin && hmsm != manager_in_init && hmsm->plugin_handle != nullptr) {
        dlclose(hmsm->plugin_handle);
        hmsm->plugin_handle = nullptr;
        hmsm->manager_name = nullptr;
        hmsm->cmds = nullptr;
    }
}

int snapshot_manager_start(hmond_snapshot_manager_t *hmsm)
{
    int rc = pthread_create(&hmsm->thread, nullptr, snapshot_monitor, hmsm);
    if (rc != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create %s snapshot monitor thread\n", hmsm->manager_name);
        return -1;
    }
    mutex_guard lock(&hmsm->mutex);
    while (!manager_started(hmsm))
        pthread_cond_wait(&hmsm->start_cv, &hmsm->mutex);
    return 0;
}

int hmond_start_snapshot_managers(hmond_state_t *h)
{
    uint32_t started = 0;
    for (uint32_t i = 0; i < h->n_snapshot_mgrs; i++) {
        hmond_snapshot_manager_t *hmsm = &h->hmond_snapshot_mgrs[i];
        if (in_use(hmsm) && snapshot_manager_start(hmsm) == 0)
            started++;
    }
    hmond_wait_counter(h, &h->n_snapshot_mgrs_running, started, -1);
    return (int)started;
}

void hmond_signal_snapshot_managers(hmond_state_t *h)
{
    for (uint32_t i = 0; i < h->n_snapshot_mgrs; i++) {
        hmond_snapshot_manager_t *hmsm = &h->hmond_snapshot_mgrs[i];
        if (!in_use(hmsm))
            continue;
        stop_manager(hmsm);
        if (manager_started(hmsm)) {
            INFO_MSG(INFO_INFO, "Signalling snapshot manager for %s\n", hmsm->manager_name);
            pthread_kill(hmsm->thread, SIGUSR1);
            // The signal may come before the thread blocks on the port; the
            // empty event wakes it in any case.
            port_send(hmsm->port, 0, nullptr);
        }
    }
    // The publisher and the pingers are shut down before the managers.
    wait_for_announcements();
}

int hmond_shutdown_snapshot_managers(hmond_state_t *h, boolean_t unload)
{
    for (uint32_t i = 0; i < h->n_snapshot_mgrs; i++) {
        hmond_snapshot_manager_t *hmsm = &h->hmond_snapshot_mgrs[i];
        if (in_use(hmsm)) {
            if (manager_runs(hmsm))
                stop_manager(hmsm);
            if (manager_started(hmsm))
                port_send(hmsm->port, 0, nullptr);
            join_monitor(hmsm);
        }
    }
    for (uint32_t i = 0; i < h->n_snapshot_mgrs; i++) {
        hmond_snapshot_manager_t *hmsm = &h->hmond_snapshot_mgrs[i];
        if (in_use(hmsm))
            snapshot_manager_destroy(hmsm, unload);
    }
    wait_for_background_releases();
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "All snapshot managers have terminated\n");
    return 0;
}

hmond_snapshot_manager_t *snapshot_manager_for_thread(hmond_state_t *h, pthread_t thread)
{
    for (uint32_t i = 0; i < h->n_snapshot_mgrs; i++) {
        hmond_snapshot_manager_t *hmsm = &h->hmond_snapshot_mgrs[i];
        if (in_use(hmsm) && manager_started(hmsm) && pthread_equal(hmsm->thread, thread))
            return hmsm;
    }
    return nullptr;
}

hmond_snapshot_manager_t *snapshot_manager_with_name(hmond_state_t *h, const char *name)
{
    for (uint32_t i = 0; name != nullptr && i < h->n_snapshot_mgrs; i++) {
        hmond_snapshot_manager_t *hmsm = &h->hmond_snapshot_mgrs[i];
        if (in_use(hmsm) && hmsm->manager_name != nullptr && strcmp(hmsm->manager_name, name) == 0)
            return hmsm;
    }
    return nullptr;
}

hmond_snapshot_manager_t *snapshot_manager_at(hmond_state_t *h, uint32_t i)
{
    return i < h->n_snapshot_mgrs ? &h->hmond_snapshot_mgrs[i] : nullptr;
}

const hmond_cmd_t *snapshot_manager_cmds(hmond_snapshot_manager_t *hmsm)
{
    return in_use(hmsm) ? hmsm->cmds : nullptr;
}

const char *snapshot_manager_name(hmond_snapshot_manager_t *hmsm)
{
    return in_use(hmsm) && hmsm->manager_name != nullptr ? hmsm->manager_name : "";
}

} // extern "C"
