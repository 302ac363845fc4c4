// The standard snapshot commands that manage snapshots rather than read
// their objects: holding and releasing a snapshot for a client, listing and
// describing the stored snapshots, setting the update interval, and setting
// or clearing the overlay. Also the snapshot selection that every reading
// command shares, and the hold that releases exactly what it obtained.
//
// The store is read only under the manager's mutex (listing, describing;
// the owners are copied there because holds change them) or through a hold.
// Errors are pushed after the mutex is released, so no other lock is taken
// while the store mutex is held.

#include "hmond_snapshot_cmds.h"
#include "snapshot_cmds_internal.h"
#include "snapshot_internal.h"
#include "snapshot_limits.h"

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <string.h>

using namespace snapshot_internal;

namespace snapshot_cmds {

selection read_selection(json_t *request)
{
    selection sel;
    get_string_arg(request, "machineUUID", &sel.machine);
    get_string_arg(request, "snapshotUUID", &sel.snapshot);
    get_bool_arg(request, "refreshCache", &sel.refresh);
    get_bool_arg(request, "waitForUpdate", &sel.wait);
    get_int64_arg(request, "timeout", &sel.timeout);
    return sel;
}

bool selection_consistent(hmond_worker_t *worker, const selection &sel)
{
    const char *contradiction = nullptr;
    if (sel.snapshot != nullptr && sel.refresh)
        contradiction = "snapshotUUID and refreshCache are mutually exclusive";
    else if (sel.snapshot != nullptr && sel.wait)
        contradiction = "snapshotUUID and waitForUpdate are mutually exclusive";
    else if (sel.refresh && sel.wait)
        contradiction = "refreshCache and waitForUpdate are mutually exclusive";
    if (contradiction == nullptr)
        return true;
    add_worker_error(worker, EINVAL, "%s", contradiction);
    return false;
}

snapshot_update_type_t update_type(boolean_t refresh, boolean_t wait)
{
    if (refresh)
        return SNAPSHOT_UPDATE_AND_WAIT;
    return wait ? SNAPSHOT_WAIT_NEW : SNAPSHOT_UPDATE_NONE;
}

int hold_timeout(int64_t seconds)
{
    if (seconds > INT_MAX)
        return INT_MAX;
    if (seconds < INT_MIN)
        return INT_MIN;
    return (int)seconds;
}

const char *with_uuid(const char *snapshot)
{
    return snapshot != nullptr ? " with UUID " : "";
}

const char *obtain_failure_suffix(int rc)
{
    switch (rc) {
    case ETIMEDOUT: return ", timed out";
    case EBUSY: return ", too many requests are waiting";
    case E2BIG: return ", the request is too large to wait";
    default: return "";
    }
}

snapshot_hold::snapshot_hold(hmond_snapshot_manager_t *hmsm, const char *machine, const char *owner,
                             const char *type)
    : hmsm_(hmsm), machine_(machine != nullptr ? machine : ""), has_machine_(machine != nullptr),
      owner_(owner != nullptr ? owner : ""), type_(type)
{
}

snapshot_hold::~snapshot_hold()
{
    release();
}

int snapshot_hold::obtain(const char *snapshot, snapshot_update_type_t mode, int timeout)
{
    return took(snapshot_obtain(hmsm_, has_machine_ ? machine_.c_str() : nullptr, snapshot, owner_.c_str(),
                                type_.c_str(), mode, timeout, &uuid, &data, &timestamp, &generation));
}

int snapshot_hold::obtain_newer(const char *after, int timeout)
{
    return took(snapshot_obtain_newer(hmsm_, has_machine_ ? machine_.c_str() : nullptr, after, owner_.c_str(),
                                      type_.c_str(), timeout, &uuid, &data, &timestamp, &generation));
}

// Records a hold that snapshot_obtain() reported with rc.
int snapshot_hold::took(int rc)
{
    if (rc != 0)
        return rc;
    // The UUID is copied: the release must name this snapshot even after
    // the borrowed values are gone, whatever is latest by then.
    uuid_ = json_string_value(uuid) != nullptr ? json_string_value(uuid) : "";
    held_ = true;
    return 0;
}

int snapshot_hold::release()
{
    if (!held_)
        return 0;
    held_ = false;
    uuid = data = timestamp = generation = nullptr;
    return snapshot_release(hmsm_, has_machine_ ? machine_.c_str() : nullptr, uuid_.c_str(), owner_.c_str(),
                            type_.c_str());
}

bool snapshot_hold::same_snapshot(const snapshot_hold &other) const
{
    if (!held_ || !other.held_ || hmsm_ != other.hmsm_ || uuid_ != other.uuid_)
        return false;
    std::string mine = has_machine_ ? machine_ : machine_uuid(hmsm_, nullptr);
    std::string theirs = other.has_machine_ ? other.machine_ : machine_uuid(other.hmsm_, nullptr);
    return mine == theirs;
}

} // namespace snapshot_cmds

using namespace snapshot_cmds;

namespace {

// The machine named by "machineUUID", else this daemon's.
const char *requested_machine(hmond_snapshot_manager_t *hmsm, json_t *request)
{
    const char *machine = machine_uuid(hmsm, nullptr);
    get_string_arg(request, "machineUUID", &machine);
    return machine;
}

// Sets the three members that name the held snapshot; false after pushing the failure.
bool set_hold_members(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *response,
                      const snapshot_hold &hold)
{
    const char *name = hmsm->manager_name;
    if (json_object_set(response, "snapshotUUID", hold.uuid) != 0) {
        add_worker_error(w, ENOMEM, "Failed to set %s snapshot UUID object", name);
        return false;
    }
    if (json_object_set(response, "snapshotTime", hold.timestamp) != 0) {
        add_worker_error(w, ENOMEM, "Failed to set %s snapshot timestamp object", name);
        return false;
    }
    if (json_object_set(response, "snapshotGeneration", hold.generation) != 0) {
        add_worker_error(w, ENOMEM, "Failed to set %s snapshot generation object", name);
        return false;
    }
    return true;
}

// A snapshot description: {"UUID", "owners" (a copy), "timeStamp", "generation", "errors"}.
// With shared_errors the record's "errors" is shared as it is; otherwise the
// description starts with an empty array that the record's array replaces.
// NULL with the failure text in *why. The store mutex is held.
json_t *snapshot_description(const char *uuid, json_t *record, bool shared_errors, const char **why)
{
    *why = "Failed to construct snapshot description";
    json_t *owners = json_deep_copy(json_object_get(record, "owners"));
    if (owners == nullptr)
        return nullptr;
    json_t *errors = shared_errors ? json_incref(json_object_get(record, "errors")) : json_array();
    json_ptr desc(json_pack("{s:s,s:o,s:O,s:O,s:o}", "UUID", uuid, "owners", owners, "timeStamp",
                            json_object_get(record, "timeStamp"), "generation",
                            json_object_get(record, "generation"), "errors", errors));
    if (!desc)
        return nullptr;
    json_t *record_errors = json_object_get(record, "errors");
    if (!shared_errors && json_is_array(record_errors) &&
        json_object_set(desc.get(), "errors", record_errors) != 0) {
        *why = "Failed to add errors to snapshot description";
        return nullptr;
    }
    return desc.release();
}

// Every stored snapshot of the machine mapped to its description, or NULL
// with the failure text in *why. The store mutex is held.
json_t *all_descriptions(json_t *snapshots, const char **why)
{
    json_ptr all(json_object());
    if (!all) {
        *why = "Failed to allocate snapshot description";
        return nullptr;
    }
    const char *uuid;
    json_t *record;
    json_object_foreach(snapshots, uuid, record) {
        json_t *desc = snapshot_description(uuid, record, false, why);
        if (desc == nullptr)
            return nullptr;
        if (json_object_set_new(all.get(), uuid, desc) != 0) {
            *why = "Failed to construct snapshot description";
            return nullptr;
        }
    }
    return all.release();
}

// What a lookup in the store found, built under the store mutex and
// reported after it: the answer, or an error code with its text (a format
// with at most one text argument).
struct store_result {
    json_ptr answer;
    int code = 0;
    const char *format = nullptr;
    const char *arg = "";

    static store_result failure(int c, const char *f, const char *a = "")
    {
        store_result r;
        r.code = c;
        r.format = f;
        r.arg = a;
        return r;
    }
};

store_result list_uuids(hmond_snapshot_manager_t *hmsm, const char *machine)
{
    store_result r;
    mutex_guard lock(&hmsm->mutex);
    json_t *snapshots = snapshots_for_machine(hmsm, machine);
    if (snapshots == nullptr)
        return store_result::failure(ENOENT, "No snapshots exist for machine %s", machine);
    r.answer.reset(json_array());
    if (!r.answer)
        return store_result::failure(ENOMEM, "Failed to allocate snapshot UUIDs array");
    const char *uuid;
    json_t *record;
    json_object_foreach(snapshots, uuid, record) {
        if (json_array_append_new(r.answer.get(), json_string(uuid)) != 0)
            return store_result::failure(ENOMEM, "Failed to construct snapshot UUIDs array");
    }
    return r;
}

store_result describe(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot)
{
    store_result r;
    mutex_guard lock(&hmsm->mutex);
    json_t *snapshots = snapshots_for_machine(hmsm, machine);
    if (snapshots == nullptr)
        return store_result::failure(ENOENT, "No snapshots exist for machine %s", machine);
    const char *why = nullptr;
    if (snapshot != nullptr) {
        json_t *record = json_object_get(snapshots, snapshot);
        if (record == nullptr)
            return store_result::failure(ENOENT, "No snapshot with UUID %s exists", snapshot);
        r.answer.reset(snapshot_description(snapshot, record, true, &why));
    } else {
        r.answer.reset(all_descriptions(snapshots, &why));
    }
    if (!r.answer)
        return store_result::failure(ENOMEM, why);
    return r;
}

// Pushes the failure of a lookup, or sets its answer as "response".
void answer_store_result(hmond_worker_t *w, json_t *response, store_result &r)
{
    if (r.code != 0)
        add_worker_error(w, r.code, r.format, r.arg);
    else if (json_object_set_new(response, "response", r.answer.release()) != 0)
        add_worker_error(w, ENOMEM, "Failed to return snapshots array");
}

// Row "hold": the selection, held for the client "ownerUUID".
void hold_for_client(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response)
{
    selection sel = read_selection(request);
    const char *owner = nullptr;
    get_string_arg(request, "ownerUUID", &owner);
    if (!selection_consistent(w, sel))
        return;
    if (owner != nullptr && strlen(owner) > SNAPSHOT_MAX_CLIENT_OWNER_LENGTH) {
        add_worker_error(w, EINVAL, "Failed to obtain %s snapshot, ownerUUID is longer than %d bytes",
                         hmsm->manager_name, SNAPSHOT_MAX_CLIENT_OWNER_LENGTH);
        return;
    }
    snapshot_hold hold(hmsm, sel.machine, owner, SNAPSHOT_OWNER_CLIENT);
    int rc = hold.obtain(sel.snapshot, update_type(sel.refresh, sel.wait), hold_timeout(sel.timeout));
    if (rc == ENOSPC) {
        add_worker_error(w, rc, "Failed to obtain %s snapshot, too many client holds", hmsm->manager_name);
        return;
    }
    if (rc == EPERM) {
        add_worker_error(w, rc, "Failed to obtain %s snapshot, its owner '%s' is not a client", hmsm->manager_name,
                         owner);
        return;
    }
    if (rc != 0) {
        add_worker_error(w, rc, "Failed to obtain %s snapshot%s", hmsm->manager_name, obtain_failure_suffix(rc));
        return;
    }
    // Below, a failure drops the hold again (the destructor releases it).
    if (hold.data == nullptr) {
        add_worker_error(w, EINVAL, "No %s data is available", hmsm->manager_name);
        return;
    }
    if (!set_hold_members(w, hmsm, response, hold))
        return;
    // The client's hold outlasts the request, until it releases it.
    hold.keep();
}

} // namespace

extern "C" {

void cmd_snapshot_hold(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response)
{
    run_guarded(w, [&] { hold_for_client(w, hmsm, request, response); });
}

void cmd_snapshot_release(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *)
{
    const char *machine = nullptr, *snapshot = nullptr, *owner = nullptr;
    get_string_arg(request, "machineUUID", &machine);
    get_string_arg(request, "snapshotUUID", &snapshot);
    get_string_arg(request, "ownerUUID", &owner);
    // The row requires both; without a UUID the store would release the
    // latest snapshot instead of the one the client names.
    if (snapshot == nullptr || owner == nullptr) {
        add_worker_error(w, EINVAL, "Failed to release snapshot %s", snapshot != nullptr ? snapshot : "");
        return;
    }
    int rc = snapshot_release(hmsm, machine, snapshot, owner, SNAPSHOT_OWNER_CLIENT);
    switch (rc) {
    case 0:
        break;
    case ENOENT:
        add_worker_error(w, rc, "No snapshot with UUID '%s' exists", snapshot);
        break;
    case EACCES:
        add_worker_error(w, rc, "Snapshot '%s' is not owned by '%s'", snapshot, owner);
        break;
    case EPERM:
        add_worker_error(w, rc, "Owner '%s' of '%s' is not a client", owner, snapshot);
        break;
    default:
        add_worker_error(w, rc, "Failed to release snapshot %s", snapshot);
        break;
    }
}

void cmd_snapshot_info_list(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request,
                            json_t *response)
{
    store_result r = list_uuids(hmsm, requested_machine(hmsm, request));
    answer_store_result(w, response, r);
}

void cmd_snapshot_info_get(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request,
                           json_t *response)
{
    const char *snapshot = nullptr;
    get_string_arg(request, "snapshotUUID", &snapshot);
    store_result r = describe(hmsm, requested_machine(hmsm, request), snapshot);
    answer_store_result(w, response, r);
}

void cmd_snapshot_set_update_interval(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request,
                                      json_t *)
{
    int64_t interval = -1;
    boolean_t persistent = B_FALSE;
    get_int64_arg(request, "updateInterval", &interval);
    get_bool_arg(request, "persistent", &persistent);
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Setting update interval for %s to %" PRId64 "s\n", hmsm->manager_name,
              interval);
    // A value the timer cannot take is refused rather than cut down to an int.
    bool fits = interval >= INT_MIN && interval <= INT_MAX;
    if (!fits || set_update_interval(hmsm, (int)interval) != 0) {
        add_worker_error(w, ENOMEM, "Failed to set update interval for %s to %" PRId64 "s\n", hmsm->manager_name,
                         interval);
        return;
    }
    if (!persistent)
        return;
    hmond_state_t *h = hmsm->hmond;
    if (hmond_conf_set_int(h, hmsm->manager_name, "updateInterval", (int)interval) != 0)
        add_worker_error(w, ENOMEM, "Failed to set persistent config");
    if (hmond_save_config(h) != 0)
        add_worker_error(w, ENOMEM, "Failed to store persistent config");
}

void cmd_snapshot_set_overlay(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *)
{
    json_t *overlay = json_object_get(request, "data");
    boolean_t overlay_only = B_FALSE;
    get_bool_arg(request, "overlayOnly", &overlay_only);
    if (overlay == nullptr)
        return;
    if (!overlay_is_valid(w, hmsm, overlay))
        return;
    mutex_guard lock(&hmsm->overlay_mutex);
    json_decref(hmsm->overlay_js);
    hmsm->overlay_js = json_incref(overlay);
    hmsm->overlay_only = overlay_only;
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Successfully set overlay for %s\n", hmsm->manager_name);
}

void cmd_snapshot_clear_overlay(hmond_worker_t *, hmond_snapshot_manager_t *hmsm, json_t *, json_t *)
{
    mutex_guard lock(&hmsm->overlay_mutex);
    json_decref(hmsm->overlay_js);
    hmsm->overlay_js = nullptr;
    hmsm->overlay_only = B_FALSE;
}

} // extern "C"
