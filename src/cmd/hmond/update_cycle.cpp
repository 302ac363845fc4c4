// The update cycle: each manager's monitor thread waits on the manager's
// event port and turns every update request (interval timer, system-event
// timer, dependents, users) into a new latest snapshot: the plug-in builds
// the data (or the overlay alone does), the overlay is applied, the record
// is stored and diffed, peers get it queued, in-process listeners hear of it,
// subscribers get the differences and the new snapshot, and the store is
// saved before the thread waits again.
//
// Only the monitor thread runs the plug-in's update and dependency mapping
// and saves the store, so the updates of one manager never overlap. While a
// request is being served (until the new record is about to be stored) new
// requests are dropped: the running update already produces the snapshot
// their senders wait for.
//
// Stopping: shutdown clears `run`, wakes every condition wait, posts an
// empty event to the port and signals the thread. A wait on the port that a
// signal interrupts while `run` is still set simply waits again. A manager
// that is stopping no longer hands snapshots to the peer exchange or the
// publisher: shutdown takes those down before it joins the monitor threads,
// and waits (wait_for_announcements) until no hand-over is under way.

#include "daemon.h"
#include "snapshot_internal.h"

#include <errno.h>
#include <string.h>

#include <plat_port.h>
#include <procfs.h>

#include <cstdarg>
#include <shared_mutex>
#include <string>

using namespace snapshot_internal;

namespace {

// Held shared while a monitor thread hands a new snapshot to the peers or
// the publisher, exclusively by a stop that waits for those to finish.
std::shared_mutex announce_gate;

// Runs fn unless the manager is stopping; false when it did not run.
template <typename F>
bool announce(hmond_snapshot_manager_t *hmsm, F fn)
{
    std::shared_lock<std::shared_mutex> gate(announce_gate);
    if (!manager_runs(hmsm))
        return false;
    fn();
    return true;
}

// A failing plug-in costs this pause before the next request is handled.
const int failed_update_pause_s = 5;

struct timeval elapsed_since(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (long long)(now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
    struct timeval tv;
    tv.tv_sec = (time_t)(ns / 1000000000LL);
    tv.tv_usec = (suseconds_t)((ns % 1000000000LL) / 1000);
    return tv;
}

// Waits out the pause after a failed update, or until the manager stops.
void pause_after_failure(hmond_snapshot_manager_t *hmsm)
{
    struct timespec deadline = {time(nullptr) + failed_update_pause_s, 0};
    mutex_guard lock(&hmsm->mutex);
    while (manager_runs(hmsm)) {
        if (pthread_cond_timedwait(&hmsm->update_done_cv, &hmsm->mutex, &deadline) == ETIMEDOUT)
            break;
    }
}

struct new_snapshot_parts {
    json_ptr uuid, data, timestamp, errors;
};

// The plug-in's data (or the overlay-only empty data) for the request; false
// when the update is abandoned.
bool build_data(hmond_snapshot_manager_t *hmsm, hmond_snapshot_update_request_t *req, boolean_t overlay_only,
                new_snapshot_parts *p)
{
    if (overlay_only) {
        p->data.reset(new_snapshot(hmsm));
        p->uuid.reset(generate_uuid_js());
        p->timestamp.reset(json_now());
        p->errors.reset(json_array());
        return p->data && p->uuid && p->timestamp && p->errors;
    }
    hmond_snapshot_ops_t *ops = hmsm->snapshot_ops;
    if (ops->snapshot_map_deps_fn != nullptr && ops->snapshot_map_deps_fn(hmsm) < 0) {
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Mapping the dependents of %s failed\n", hmsm->manager_name);
        return false;
    }
    if (hmsm->n_dependents > 0 && req->reason != SNAPSHOT_UPDATE_REQUEST_SYSEV)
        update_dependent_snapshots(hmsm, req->reason != SNAPSHOT_UPDATE_REQUEST_INITIAL ? B_TRUE : B_FALSE);
    json_t *data = nullptr, *timestamp = nullptr, *errors = nullptr;
    p->uuid.reset(get_snapshot_for_manager(hmsm, &data, &timestamp, &errors));
    p->data.reset(data);
    p->timestamp.reset(timestamp);
    p->errors.reset(errors);
    if (!p->uuid) {
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "No %s snapshot was made, pausing %ds\n", hmsm->manager_name,
                  failed_update_pause_s);
        pause_after_failure(hmsm);
        return false;
    }
    return true;
}

// The record of the new snapshot, held by the manager; NULL on failure.
json_t *pack_record(hmond_snapshot_manager_t *hmsm, new_snapshot_parts *p, json_int_t generation)
{
    json_t *owner = owner_record(hmsm->manager_uuid_str, p->timestamp.get(), SNAPSHOT_OWNER_MANAGER);
    if (owner == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create owner for %s manager (UUID %s)\n", hmsm->manager_name,
                 hmsm->manager_uuid_str);
        return nullptr;
    }
    json_t *record = json_pack("{s:O,s:{s:o},s:O,s:O,s:O,s:I}", "UUID", p->uuid.get(), "owners",
                               hmsm->manager_uuid_str, owner, "snapshot", p->data.get(), "timeStamp",
                               p->timestamp.get(), "errors", p->errors.get(), "generation", generation);
    if (record == nullptr)
        INFO_MSG(INFO_ERROR, "Failed to pack new %s snapshot\n", hmsm->manager_name);
    return record;
}

// Stores, hands on, announces and publishes the new record.
void store_and_announce(hmond_snapshot_manager_t *hmsm, hmond_snapshot_update_request_t *req, json_t *record,
                        const char *uuid)
{
    json_ptr keep(json_incref(record));
    json_ptr summaries(snapshot_update_latest(hmsm, nullptr, uuid, record));
    announce(hmsm, [&] { transfer_snapshot(hmsm, uuid, B_TRUE); });
    broadcast_snapshot_event(hmsm, HMOND_EV_SNAPSHOT_UPDATE, uuid, req->reason, req->source);
    bool published = announce(hmsm, [&] {
        if (summaries)
            publish_snapshot_update(hmsm, summaries.get());
        publish_snapshot(hmsm, keep.get());
    });
    if (!published)
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "%s is stopping: snapshot %s is not published\n", hmsm->manager_name, uuid);
    snapshot_manager_needs_save(hmsm);
}

// Hands one port event to the update cycle.
void handle_event(hmond_snapshot_manager_t *hmsm, const port_event_t &pe)
{
    auto *req = static_cast<hmond_snapshot_update_request_t *>(pe.portev_user);
    switch (pe.portev_source) {
    case PORT_SOURCE_TIMER:
        if (req != nullptr && req->reason != SNAPSHOT_UPDATE_REQUEST_NONE)
            snapshot_manager_update(hmsm, req);
        break;
    case PORT_SOURCE_USER:
        if (req != nullptr && req->reason != SNAPSHOT_UPDATE_REQUEST_NONE)
            snapshot_manager_update(hmsm, req);
        free_update_request(req);
        break;
    default:
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Got unexpected port event %d\n", (int)pe.portev_source);
        break;
    }
}

} // namespace

namespace snapshot_internal {

void wait_for_announcements()
{
    std::unique_lock<std::shared_mutex> gate(announce_gate);
}

} // namespace snapshot_internal

extern "C" {

void *snapshot_monitor(void *arg)
{
    auto *hmsm = static_cast<hmond_snapshot_manager_t *>(arg);
    hmond_state_t *h = hmsm->hmond;
    hmond_unblock_sigusr1();
    plat_thread_register();  // so that getInfo can report this thread's figures
    hmond_incr_counter(h, &h->n_snapshot_mgrs_running);
    {
        mutex_guard lock(&hmsm->mutex);
        set_manager_started(hmsm, B_TRUE);
        pthread_cond_broadcast(&hmsm->start_cv);
    }
    while (manager_runs(hmsm)) {
        port_event_t pe;
        if (port_get(hmsm->port, &pe, nullptr) != 0) {
            int err = errno;
            if (err == EINTR) {
                hmond_log_signal();
                continue;  // the loop ends only when `run` was cleared
            }
            if (manager_runs(hmsm))
                INFO_MSG(INFO_ERROR, "Failed to get %s snapshot port event: %s\n", hmsm->manager_name,
                         strerror(err));
            break;
        }
        release_batch replaced;  // what the update and the save replaced is freed after them
        handle_event(hmsm, pe);
        if (hmsm->snapshot_needs_save)
            snapshot_manager_save(hmsm);
    }
    hmond_log_signal();
    INFO_MSG(INFO_INFO, "Snapshot manager %s thread terminating\n", hmsm->manager_name);
    return nullptr;
}

json_t *get_snapshot_for_manager(hmond_snapshot_manager_t *hmsm, json_t **data, json_t **timestamp,
                                 json_t **errors)
{
    *data = *timestamp = *errors = nullptr;
    hmond_error_stack_t stack;
    if (init_error_stack(&stack) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create error stack for %s snapshot\n", hmsm->manager_name);
        return nullptr;
    }
    hmond_sw_t sw;
    stopwatch_start(&sw);
    json_t *uuid = hmsm->snapshot_ops->snapshot_update_fn(hmsm, data, &stack);
    struct timeval took = elapsed_since(sw.start);
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Update of %s took %s\n", hmsm->manager_name, stopwatch_str(&sw));
    {
        mutex_guard lock(&hmsm->mutex);
        hmsm->update_duration = took;
    }
    *errors = error_stack_json(&stack);
    destroy_error_stack(&stack);
    if (*errors == nullptr)
        *errors = json_array();
    *timestamp = json_now();
    if (*timestamp == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to obtain timestamp for %s snapshot\n", hmsm->manager_name);
    } else if (uuid != nullptr && (!json_is_string(uuid) || !json_is_object(*data))) {
        // Data the store cannot hold: dropped like a failed update.
        INFO_MSG(INFO_ERROR, "Malformed %s snapshot from its plug-in\n", hmsm->manager_name);
    } else {
        return uuid;
    }
    json_decref(uuid);
    json_decref(*data);
    *data = nullptr;
    return nullptr;
}

int snapshot_manager_update(hmond_snapshot_manager_t *hmsm, hmond_snapshot_update_request_t *req)
{
    snapshot_set_update_request(hmsm, req);
    boolean_t overlay_only = B_FALSE;
    json_ptr overlay(overlay_copy(hmsm, &overlay_only));
    new_snapshot_parts p;
    bool ok = build_data(hmsm, req, overlay_only, &p);
    const char *uuid = ok ? json_string_value(p.uuid.get()) : nullptr;
    if (ok && overlay) {
        INFO_MSG(INFO_INFO, "Applying overlay for %s snapshot %s\n", hmsm->manager_name, uuid);
        ok = apply_overlay(hmsm, p.data.get(), overlay.get()) == 0;
    }
    json_ptr record;
    json_int_t generation = 0;
    if (ok) {
        {
            mutex_guard lock(&hmsm->mutex);
            generation = hmsm->snapshot_generation;
        }
        if (!generation_can_follow(generation)) {
            INFO_MSG(INFO_ERROR, "Failed to number %s snapshot %s: generation %lld is the last\n",
                     hmsm->manager_name, uuid, (long long)generation);
            ok = false;
        } else {
            record.reset(pack_record(hmsm, &p, generation));
            ok = record != nullptr;
        }
    }
    if (!ok) {
        snapshot_set_update_request(hmsm, nullptr);
        return -1;
    }
    INFO_MSG(INFO_INFO, "Obtained %s snapshot %s generation %d\n", hmsm->manager_name, uuid, (int)generation);
    {
        mutex_guard lock(&hmsm->mutex);
        hmsm->snapshot_generation++;
        hmsm->active_update_request = nullptr;
    }
    store_and_announce(hmsm, req, record.release(), uuid);
    return 0;
}

int set_update_interval(hmond_snapshot_manager_t *hmsm, int seconds)
{
    mutex_guard lock(&hmsm->mutex);
    struct itimerspec its = {};
    its.it_value.tv_sec = seconds;
    its.it_interval.tv_sec = seconds;
    if (port_timer_settime(hmsm->update_timer, 0, &its, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create %s snapshot timer: %s\n", hmsm->manager_name, strerror(errno));
        return -1;
    }
    hmsm->update_interval = seconds;
    return 0;
}

void broadcast_snapshot_event(hmond_snapshot_manager_t *hmsm, hmond_event_type_t type, const char *snapshot,
                              hmond_snapshot_update_reason_t reason, const char *source)
{
    hmond_snapshot_event_t ev = {hmsm, snapshot, reason, source};
    broadcast_event(hmsm->hmond, type, &ev);
}

void publish_index_update(hmond_snapshot_manager_t *hmsm, const char *member, json_t *summary)
{
    std::string topic = std::string("hmond.snapshotUpdate.") + hmsm->manager_name + "." + member;
    if (hmond_publish_json(hmsm->hmond, topic.c_str(), summary) != 0)
        INFO_MSG(INFO_WARN, "Failed to publish %s\n", topic.c_str());
}

void publish_snapshot_update(hmond_snapshot_manager_t *hmsm, json_t *summaries)
{
    const char *member;
    json_t *summary;
    json_object_foreach(summaries, member, summary) {
        publish_index_update(hmsm, member, summary);
    }
}

void publish_snapshot(hmond_snapshot_manager_t *hmsm, json_t *record)
{
    std::string topic = std::string("hmond.newSnapshot.") + hmsm->manager_name;
    json_ptr message(json_pack("{s:O,s:O,s:O,s:O}", "UUID", json_object_get(record, "UUID"), "snapshot",
                               json_object_get(record, "snapshot"), "timeStamp",
                               json_object_get(record, "timeStamp"), "generation",
                               json_object_get(record, "generation")));
    if (!message) {
        INFO_MSG(INFO_WARN, "Failed to create object to publish %s\n", topic.c_str());
        return;
    }
    if (hmond_publish_json(hmsm->hmond, topic.c_str(), message.get()) != 0)
        INFO_MSG(INFO_WARN, "Failed to publish %s\n", topic.c_str());
}

void add_snapshot_error(info_level_t level, hmond_error_stack_t *stack, int code, const char *format, ...)
{
    hmond_error_severity_t severity = level <= INFO_ERROR  ? HMOND_ERROR_SEVERITY_ERROR
                                      : level == INFO_WARN ? HMOND_ERROR_SEVERITY_WARNING
                                                           : HMOND_ERROR_SEVERITY_NOTICE;
    va_list ap;
    va_start(ap, format);
    stack_error(stack, severity, code, format, ap);
    va_end(ap);
}

void snapshot_plugin_verror(hmond_snapshot_manager_t *hmsm, info_level_t level, hmond_error_stack_t *stack,
                            int code, const char *format, va_list ap)
{
    char text[1024];
    vsnprintf(text, sizeof(text), format, ap);
    INFO_MSG(level, "[%s] Snapshot error: %s : %s\n", hmsm->manager_name, strerror(code), text);
    add_snapshot_error(level, stack, code, "%s", text);
}

void snapshot_plugin_error(hmond_snapshot_manager_t *hmsm, info_level_t level, hmond_error_stack_t *stack, int code,
                           const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    snapshot_plugin_verror(hmsm, level, stack, code, format, ap);
    va_end(ap);
}

void snapshot_plugin_add_error(hmond_snapshot_manager_t *hmsm, info_level_t level, hmond_error_stack_t *stack,
                               const char *format, ...)
{
    const char *reason = nullptr;
    int code = snapshot_add_refusal(&reason);
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    snapshot_plugin_error(hmsm, level, stack, code, "%s: %s", text, reason);
}

json_t *snapshot_plugin_uuid(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack)
{
    json_t *uuid = generate_uuid_js();
    if (uuid == nullptr) {
        snapshot_plugin_error(hmsm, INFO_ERROR, stack, ENOMEM, "Failed to generate snapshot UUID");
        json_decref(*data);
        *data = nullptr;
    }
    return uuid;
}

} // extern "C"
