// "getInfo": the daemon's status report, one object of it (a snapshot
// manager, a pinger or a worker), or one property of either.
//
// Counters and lists are read without the daemon mutex; each worker's
// current command is read under the worker's mutex, each manager's
// dependency and overlay data under their own mutexes, and the peers table
// is deep-copied under the daemon mutex.

#include "hmond.h"
#include "daemon.h"
#include "parked_waits.h"

#include <errno.h>
#include <string.h>

#include <cstdio>

#include <procfs.h>

namespace {

json_t *process_stats(const psinfo_t &ps)
{
    return json_pack("{s:i,s:I,s:I,s:f,s:f}", "activeThreads", ps.pr_nlwp, "processSize",
                     (json_int_t)ps.pr_size, "residentSize", (json_int_t)ps.pr_rssize, "percentCPUTime",
                     percentage2float(ps.pr_pctcpu), "percentMemory", percentage2float(ps.pr_pctmem));
}

// Gives the statistics of one thread, or JSON false when the thread has no id or its /proc record
// cannot be read. The result is JSON false rather than nullptr so that worker_json() and
// snapshot_mgr_json() can pack it with a plain o, which would fail the whole object on nullptr.
json_t *thread_stats(pthread_t thread)
{
    int id = plat_thread_id(thread);
    json_t *stats = id >= 0 ? lwp_stats_json(id) : nullptr;
    return stats != nullptr ? stats : json_false();
}

// Copies n names into a new array, or returns nullptr if the array cannot be made. A name that
// does not become a JSON string, such as one that is not valid UTF-8, is left out without a
// message.
json_t *string_array(const char **names, int n)
{
    json_t *a = json_array();
    for (int i = 0; a != nullptr && i < n; i++)
        json_array_append_new(a, json_string(names[i]));
    return a;
}

// The caller owns the array returned. A manager without a dependency table gives an empty array,
// whereas nullptr means the array could not be allocated.
json_t *dependency_names(hmond_snapshot_manager_t *m)
{
    json_t *names = json_array();
    if (names == nullptr)
        return nullptr;
    // The table pointer, its count and the names are read under one lock, so the loop sees a
    // single state of the table. json_string copies each name, so the array stays valid after the
    // unlock.
    pthread_mutex_lock(&m->dep_mutex);
    for (unsigned i = 0; m->dependents != nullptr && i < m->n_dependents; i++)
        if (json_array_append_new(names, json_string(m->dependents[i].manager_name)) != 0)
            INFO_MSG(INFO_ERROR, "Failed to add dependent for mgr %s\n", m->manager_name);
    pthread_mutex_unlock(&m->dep_mutex);
    return names;
}

// Adds overlay and overlayOnly when the manager has an overlay and leaves status alone otherwise.
// json_object_set takes a reference and makes no copy, so status and the manager then hold the
// same overlay object.
void add_overlay(json_t *status, hmond_snapshot_manager_t *m)
{
    pthread_mutex_lock(&m->overlay_mutex);
    if (m->overlay_js != nullptr &&
        (json_object_set(status, "overlay", m->overlay_js) != 0 ||
         json_object_set_new(status, "overlayOnly", json_boolean(m->overlay_only)) != 0))
        INFO_MSG(INFO_ERROR, "Failed to add overlay for mgr %s\n", m->manager_name);
    pthread_mutex_unlock(&m->overlay_mutex);
}

// A manager counts as present only with a plug-in handle. The test for nullptr lets callers pass a
// slot or a command's manager without checking it first.
bool loaded(hmond_snapshot_manager_t *m)
{
    return m != nullptr && m->plugin_handle != nullptr;
}

// The first loaded manager whose name or UUID is text.
hmond_snapshot_manager_t *find_manager(hmond_state_t *h, const char *text)
{
    for (uint32_t i = 0; i < h->n_snapshot_mgrs; i++) {
        hmond_snapshot_manager_t *m = snapshot_manager_at(h, i);
        if (loaded(m) && (strcmp(m->manager_name, text) == 0 || strcmp(m->manager_uuid_str, text) == 0))
            return m;
    }
    return nullptr;
}

// Matches text against URL and UUID alike and returns the first worker that fits. A state without
// a worker array gives nullptr, whatever the running count says.
hmond_worker_t *find_worker(hmond_state_t *h, const char *text)
{
    for (uint32_t i = 0; h->hmond_workers != nullptr && i < h->n_workers_running; i++) {
        hmond_worker_t *w = &h->hmond_workers[i];
        if (strcmp(w->url, text) == 0 || strcmp(w->worker_uuid_str, text) == 0)
            return w;
    }
    return nullptr;
}

// Accepts the target URL or the UUID. If several pingers share a target URL, the one with the
// lowest index is returned, so the UUID is the way to reach the others.
hmond_pinger_t *find_pinger(hmond_state_t *h, const char *text)
{
    for (uint32_t i = 0; i < h->n_pingers; i++) {
        hmond_pinger_t *p = pinger_at(h, i);
        if (strcmp(pinger_target_url(p), text) == 0 || strcmp(pinger_uuid(p), text) == 0)
            return p;
    }
    return nullptr;
}

// The deep copy lets the report be used after the unlock while the table goes on changing. A
// missing table gives an empty object; nullptr means the copy failed, and that makes the json_pack
// in full_report() fail too.
json_t *peers_copy(hmond_state_t *h)
{
    pthread_mutex_lock(&h->daemon_mutex);
    json_t *copy = h->peers_js != nullptr ? json_deep_copy(h->peers_js) : json_object();
    pthread_mutex_unlock(&h->daemon_mutex);
    return copy;
}

// Packs the daemon-wide members first, with empty objects for pingers, workers and
// snapshotManagers, then fills those three keyed by UUID. Failure of the frame is reported on w
// and gives nullptr; failure of a single entry is only logged, and the report goes out without it.
json_t *full_report(hmond_state_t *h, hmond_worker_t *w)
{
    char version[64];
    // snprintf returns the length the full text needs, so 64 or more means it was cut short. A
    // text of 63 characters just fits with its NUL.
    if (snprintf(version, sizeof(version), "%d.%d (%s)", HMOND_VERSION_MAJOR, HMOND_VERSION_MINOR,
                 hmond_build_tag) >= (int)sizeof(version)) {
        add_worker_error(w, ENOMEM, "Unable to allocate daemon version");
        return nullptr;
    }
    json_t *ps = ps_stats_json();
    // Format and arguments must be changed together. A {} takes no argument, so the keys pingers,
    // workers and snapshotManagers are followed directly by the next key. O keeps the daemon's own
    // reference to its UUID, o gives the new value away, and o? turns a nullptr start time into
    // JSON null instead of failing the pack.
    json_t *info = json_pack(
        "{s:O,s:s,s:i,s:i,s:o,s:s,s:o,s:o,s:s,s:o?,s:i,s:{},s:i,s:i,s:I,s:{},s:i,s:{},s:o}", "UUID", h->uuid_js,
        "daemonVersion", version, "protocolVersion", HMONDP_VERSION, "maxMessageSize", (int)h->max_msgsz,
        "processStats", ps != nullptr ? ps : json_false(), "hostName", h->my_hostname, "router",
        router_info_json(h->hmond_router), "publisher", publisher_info_json(h->hmond_publisher), "infoLevel",
        info_level2str(get_info_level()), "startTime", json_time(&h->sod), "nPingers", (int)h->n_pingers,
        "pingers", "nWorkers", (int)h->n_workers_running, "nBusyWorkers", (int)h->n_workers_busy,
        "nWaitingRequests", (json_int_t)parked_waits::count(), "workers",
        "nSnapshotManagers", (int)h->n_snapshot_mgrs_running, "snapshotManagers", "peers", peers_copy(h));
    if (info == nullptr) {
        add_worker_error(w, ENOMEM, "Failed to create info structure");
        return nullptr;
    }
    // The debug mask appears only from the debug level upwards; at lower levels the member is
    // absent, so asking for it as a property fails.
    if (get_info_level() >= INFO_DEBUG &&
        json_object_set_new(info, "debugMask", json_string(debug_masks2str())) != 0) {
        add_worker_error(w, ENOMEM, "Failed to create info structure");
        json_decref(info);
        return nullptr;
    }
    // json_object_get lends the reference. The empty object still belongs to info, so it is filled
    // in place and must not be released here; the same holds for workers and snapshotManagers
    // below.
    json_t *pingers = json_object_get(info, "pingers");
    for (uint32_t i = 0; i < h->n_pingers; i++) {
        hmond_pinger_t *p = pinger_at(h, i);
        json_t *status = pinger_json(p);
        if (status == nullptr || json_object_set_new(pingers, pinger_uuid(p), status) != 0)
            INFO_MSG(INFO_ERROR, "Failed to add pinger info for%s\n", pinger_target_url(p));
    }
    json_t *workers = json_object_get(info, "workers");
    for (uint32_t i = 0; h->hmond_workers != nullptr && i < h->n_workers_running; i++) {
        hmond_worker_t *wk = &h->hmond_workers[i];
        json_t *status = worker_json(wk);
        if (status == nullptr || json_object_set_new(workers, wk->worker_uuid_str, status) != 0)
            INFO_MSG(INFO_ERROR, "Failed to add worker info for %s\n", wk->url);
    }
    json_t *mgrs = json_object_get(info, "snapshotManagers");
    // This walks all manager slots, not just the running ones that nSnapshotManagers counts, so
    // slots without a plug-in have to be skipped.
    for (uint32_t i = 0; i < h->n_snapshot_mgrs; i++) {
        hmond_snapshot_manager_t *m = snapshot_manager_at(h, i);
        if (!loaded(m))
            continue;
        json_t *status = snapshot_mgr_json(m);
        if (status == nullptr || json_object_set_new(mgrs, m->manager_uuid_str, status) != 0)
            INFO_MSG(INFO_ERROR, "Failed to add snapshot manager info for %s\n", m->manager_name);
    }
    return info;
}

} // namespace

extern "C" {

// The /proc percentages are 16-bit binary fractions in which 0x8000 stands for the whole. A value
// of 0x4000 (16384) gives 16384 * 100 / 32768 = 50.0.
double percentage2float(uint16_t value)
{
    return (double)value * 100.0 / 0x8000;
}

// Reads the process's own psinfo record in one piece and hands it to process_stats(). Each failure
// is logged here and returns nullptr, which full_report() replaces by JSON false.
json_t *ps_stats_json(void)
{
    const char *path = "/proc/self/psinfo";
    int fd = plat_proc_open(path);
    if (fd < 0) {
        INFO_MSG(INFO_ERROR, "Failed to open process info %s:%s\n", path, strerror(errno));
        return nullptr;
    }
    psinfo_t ps;
    ssize_t n = plat_proc_read(fd, &ps, sizeof(ps));
    // errno is saved before the close, which may overwrite it.
    int err = errno;
    plat_proc_close(fd);
    if (n != (ssize_t)sizeof(ps)) {
        // A short read sets no errno, so it is reported as EIO; only a negative count has a cause
        // in err.
        INFO_MSG(INFO_ERROR, "Failed to read process info from %s:%s\n", path, strerror(n < 0 ? err : EIO));
        return nullptr;
    }
    json_t *stats = process_stats(ps);
    if (stats == nullptr)
        INFO_MSG(INFO_ERROR, "Failed to create process info structure\n");
    return stats;
}

// thread_id is the lwp number as /proc names it, not a pthread_t; thread_stats() does the
// conversion. Returns nullptr after logging if the record cannot be opened, read in full or
// packed.
json_t *lwp_stats_json(int thread_id)
{
    char path[64];
    // The longest path, with a ten-digit id, takes 34 characters and a NUL, well within the 64
    // bytes.
    snprintf(path, sizeof(path), "/proc/self/lwp/%d/lwpsinfo", thread_id);
    int fd = plat_proc_open(path);
    if (fd < 0) {
        INFO_MSG(INFO_ERROR, "Failed to open thread info %s:%s\n", path, strerror(errno));
        return nullptr;
    }
    lwpsinfo_t lwp;
    ssize_t n = plat_proc_read(fd, &lwp, sizeof(lwp));
    int err = errno;
    plat_proc_close(fd);
    if (n != (ssize_t)sizeof(lwp)) {
        INFO_MSG(INFO_ERROR, "Failed to read thread info from %s:%s\n", path, strerror(n < 0 ? err : EIO));
        return nullptr;
    }
    json_t *stats = json_pack("{s:i,s:f}", "threadId", lwp.pr_lwpid, "percentCPUTime",
                              percentage2float(lwp.pr_pctcpu));
    if (stats == nullptr)
        INFO_MSG(INFO_ERROR, "Failed to create thread info structure\n");
    return stats;
}

// Walks the linked list without locking, so the caller must hold the mutex of the router or
// publisher that owns it. A nullptr list gives an empty array, and a binding that cannot be added
// is logged and skipped.
json_t *bindings_info_json(hmond_binding_t *bindings)
{
    json_t *urls = json_array();
    if (urls == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create bindings array\n");
        return nullptr;
    }
    for (hmond_binding_t *b = bindings; b != nullptr; b = b->next)
        if (json_array_append_new(urls, json_string(b->binding_url)) != 0)
            INFO_MSG(INFO_ERROR, "Failed to create binding info for %s", b->binding_url);
    return urls;
}

// No router gives JSON null rather than nullptr, so full_report() can pack it with a plain o.
// Inside the object, o? likewise turns a part that could not be obtained into JSON null.
json_t *router_info_json(hmond_router_t *router)
{
    if (router == nullptr)
        return json_null();
    // The lock covers just the walk over the bindings; the socket statistics are fetched after it
    // is released.
    pthread_mutex_lock(&router->mutex);
    json_t *bindings = bindings_info_json(router->rep_bindings);
    pthread_mutex_unlock(&router->mutex);
    return json_pack("{s:o?,s:o?,s:o?}", "bindings", bindings, "repSocketStats", router_listener_stats_json(router),
                     "reqSocketStats", nn_socket_stats_json(router->req_sock));
}

// Like router_info_json(), but the statistics come from the publisher's front and are taken under
// the same lock as the bindings.
json_t *publisher_info_json(hmond_publisher_t *publisher)
{
    if (publisher == nullptr)
        return json_null();
    pthread_mutex_lock(&publisher->mutex);
    json_t *bindings = bindings_info_json(publisher->pub_bindings);
    json_t *stats = front_stats_json(publisher->front);
    pthread_mutex_unlock(&publisher->mutex);
    return json_pack("{s:o?,s:o?}", "bindings", bindings, "socketStats", stats);
}

// Describes one worker and what it is running. An idle worker has JSON null for command and
// commandRunTime, and lacks currentCommand and currentSnapshotUUID altogether. The mutex is taken
// here, so the caller must not already hold it.
json_t *worker_json(hmond_worker_t *w)
{
    pthread_mutex_lock(&w->mutex);
    // cmd is only borrowed from the worker. Its text, its manager and the stopwatch are all used
    // before the unlock, after which the worker may move on to another command.
    const hmond_cmd_t *cmd = w->cur_cmd;
    json_t *status = json_pack("{s:s,s:s,s:o,s:o?,s:o,s:o}", "UUID", w->worker_uuid_str, "URL", w->url,
                               "threadStats", thread_stats(w->thread), "socketStats",
                               nn_socket_stats_json(w->sock), "command",
                               cmd != nullptr ? json_string(cmd->cmd) : json_null(), "commandRunTime",
                               cmd != nullptr ? json_string(stopwatch_str(&w->cmd_sw)) : json_null());
    if (status != nullptr && cmd != nullptr) {
        json_object_set_new(status, "currentCommand", json_string(cmd->cmd));
        if (loaded(cmd->hmsm))
            json_object_set_new(status, "currentSnapshotUUID", json_string(cmd->hmsm->manager_uuid_str));
    }
    pthread_mutex_unlock(&w->mutex);
    if (status == nullptr)
        INFO_MSG(INFO_ERROR, "Failed to obtain worker info for %s\n", w->url);
    return status;
}

// Needs a manager whose snapshot_ops is set; both callers here pass loaded managers only. The
// update duration is given in seconds, so 2 s and 500000 us become 2.5. Index lists or a snapshot
// summary that could not be built appear as JSON null.
json_t *snapshot_mgr_json(hmond_snapshot_manager_t *m)
{
    json_t *status = json_pack(
        "{s:s,s:o,s:s,s:i,s:i,s:I,s:f,s:o?,s:o?,s:o?}", "UUID", m->manager_uuid_str, "threadStats",
        thread_stats(m->thread), "name", m->manager_name, "version", m->manager_version, "updateInterval",
        m->update_interval, "generation", (json_int_t)m->snapshot_generation, "lastSnapshotUpdateDuration",
        (double)m->update_duration.tv_sec + (double)m->update_duration.tv_usec / 1e6, "indices",
        string_array(m->snapshot_indices, m->n_indices), "summaryIndices",
        string_array(m->summary_indices, m->n_summary_indices), "snapshots", snapshots_summary_json(m));
    if (status == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to obtain mgr info for %s\n", m->manager_name);
        return nullptr;
    }
    // dependsOn is present only for managers whose plug-in can map dependencies, so a missing
    // member differs from an empty array.
    if (m->snapshot_ops->snapshot_map_deps_fn != nullptr) {
        json_t *deps = dependency_names(m);
        if (deps == nullptr || json_object_set_new(status, "dependsOn", deps) != 0)
            INFO_MSG(INFO_ERROR, "Failed to add dependents for mgr %s\n", m->manager_name);
    }
    // dependency_names() has already released its mutex, so the dependency and overlay mutexes are
    // not held together.
    add_overlay(status, m);
    return status;
}

// Handles the request in three steps: choose the object, build its JSON, then cut it down to one
// property if asked. Every failure is reported on w and leaves response without an answer from
// here.
void cmd_get_info(hmond_worker_t *w, hmond_snapshot_manager_t *, json_t *request, json_t *response)
{
    hmond_state_t *h = w->hmond;
    const char *property = nullptr, *mgr = nullptr, *pinger = nullptr, *worker = nullptr;
    get_string_arg(request, "property", &property);
    get_string_arg(request, "snapshotManager", &mgr);
    get_string_arg(request, "pinger", &pinger);
    get_string_arg(request, "worker", &worker);
    // Each comparison counts as 0 or 1, so the sum is the number of selectors given; none at all
    // selects the daemon itself.
    if ((mgr != nullptr) + (pinger != nullptr) + (worker != nullptr) > 1) {
        add_worker_error(w, EINVAL, "Only one of snapshotManager, pingerThread or workerThreadmay be specified");
        return;
    }
    // This one property is answered straight from the state, without building the full report.
    // With a selector present the request takes the normal path.
    if (mgr == nullptr && pinger == nullptr && worker == nullptr && property != nullptr &&
        strcmp(property, "maxMessageSize") == 0) {
        if (json_object_set_new(response, "response", json_integer(h->max_msgsz)) != 0)
            add_worker_error(w, ENOMEM, "Failed to return info");
        return;
    }
    json_t *result = nullptr;
    const char *what = "info";
    if (mgr != nullptr) {
        hmond_snapshot_manager_t *m = find_manager(h, mgr);
        if (m == nullptr || (result = snapshot_mgr_json(m)) == nullptr) {
            add_worker_error(w, EINVAL, "No snapshot manager data for %s is available", mgr);
            return;
        }
        what = "snapshotManagers";
    } else if (pinger != nullptr) {
        hmond_pinger_t *p = find_pinger(h, pinger);
        if (p == nullptr || (result = pinger_json(p)) == nullptr) {
            add_worker_error(w, EINVAL, "No pinger data for %s is available", pinger);
            return;
        }
        what = "pinger";
    } else if (worker != nullptr) {
        hmond_worker_t *wk = find_worker(h, worker);
        if (wk == nullptr || (result = worker_json(wk)) == nullptr) {
            add_worker_error(w, EINVAL, "No worker data for %s is available", worker);
            return;
        }
        what = "worker";
    } else if ((result = full_report(h, w)) == nullptr) {
        return;
    }
    if (property != nullptr) {
        json_t *value = json_object_get(result, property);
        if (value == nullptr) {
            add_worker_error(w, ENOMEM, "No property %s exists in %s", property, what);
            json_decref(result);
            return;
        }
        // value is only lent by result. Without its own reference it would be freed together with
        // the report; for hostName, the string survives while everything around it is released.
        json_incref(value);
        json_decref(result);
        result = value;
    }
    // The response takes over result even when the call fails, so there is nothing to release
    // afterwards.
    if (json_object_set_new(response, "response", result) != 0)
        add_worker_error(w, ENOMEM, "Failed to return info");
}

} // extern "C"
