// The standard snapshot commands that read a snapshot's objects: list the
// keys of one index, get objects by key, by regular expression or all of
// them, get the summary, and diff two snapshots. List and get also come in
// a filtered form that a plug-in wraps in its own handler.
//
// Each handler selects its snapshot(s) and holds them as the worker (owner
// the worker's UUID, type "worker") only for the length of the request: a
// snapshot_hold releases exactly the snapshot it obtained when the handler
// returns, whatever happened after the hold. Everything put into the answer
// is shared by reference with the held data, which is never changed once
// stored; the references keep it alive while the worker serialises the
// answer after the hold is gone.

#include "hmond_snapshot_cmds.h"
#include "snapshot_cmds_internal.h"
#include "snapshot_internal.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

using namespace snapshot_cmds;

namespace {

// Pushes the failure of a worker's hold on the selected snapshot.
void obtain_failure(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, int rc, const char *snapshot)
{
    const char *name = hmsm->manager_name;
    const char *phrase = with_uuid(snapshot);
    const char *uuid = snapshot != nullptr ? snapshot : "";
    if (rc == ENOENT)
        add_worker_error(w, rc, "No %s snapshot%s%s exists", name, phrase, uuid);
    else
        add_worker_error(w, rc, "Failed to obtain %s snapshot%s%s%s", name, phrase, uuid, obtain_failure_suffix(rc));
}

// Holds the selected snapshot as the worker; false after pushing the failure.
bool hold_selected(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, const selection &sel, snapshot_hold &hold)
{
    int rc = hold.obtain(sel.snapshot, update_type(sel.refresh, sel.wait), hold_timeout(sel.timeout));
    if (rc != 0) {
        obtain_failure(w, hmsm, rc, sel.snapshot);
        return false;
    }
    if (hold.data == nullptr) {
        add_worker_error(w, EINVAL, "No %s data is available", hmsm->manager_name);
        return false;
    }
    return true;
}

const char *first_index(hmond_snapshot_manager_t *hmsm)
{
    return hmsm->n_indices > 0 ? hmsm->snapshot_indices[0] : "UUID";
}

bool keep(snapshot_filter_fn_t filter, void *arg, json_t *request, json_t *data, json_t *value)
{
    return filter == nullptr || filter(request, data, value, arg);
}

// "snapshotUUID", "snapshotTime", "snapshotGeneration"; false after pushing the first failure.
bool set_snapshot_members(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *response,
                          const snapshot_hold &hold)
{
    if (json_object_set(response, "snapshotUUID", hold.uuid) != 0) {
        add_worker_error(w, ENOMEM, "Failed to set snapshot object");
        return false;
    }
    if (json_object_set(response, "snapshotTime", hold.timestamp) != 0) {
        add_worker_error(w, ENOMEM, "Failed to set snapshot timestamp object");
        return false;
    }
    if (json_object_set(response, "snapshotGeneration", hold.generation) != 0) {
        add_worker_error(w, ENOMEM, "Failed to set %s snapshot generation object", hmsm->manager_name);
        return false;
    }
    return true;
}

void list_body(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response,
               snapshot_filter_fn_t filter, void *arg)
{
    const char *name = hmsm->manager_name;
    selection sel = read_selection(request);
    const char *index = first_index(hmsm);
    get_string_arg(request, "index", &index);
    if (!selection_consistent(w, sel))
        return;
    snapshot_hold hold(hmsm, sel.machine, w->worker_uuid_str, SNAPSHOT_OWNER_WORKER);
    if (!hold_selected(w, hmsm, sel, hold))
        return;
    if (!snapshot_index_valid(hmsm, index)) {
        add_worker_error(w, EINVAL, "Unknown %s index '%s' requested", name, index);
        return;
    }
    json_t *index_js = snapshot_index_for_key(hold.data, index);
    if (index_js == nullptr) {
        add_worker_error(w, EINVAL, "No %s index is available for %s", index, name);
        return;
    }
    snapshot_internal::json_ptr keys(json_array());
    if (!keys) {
        add_worker_error(w, ENOMEM, "Failed to allocate %s array", name);
        return;
    }
    const char *key;
    json_t *value;
    json_object_foreach(index_js, key, value) {
        if (keep(filter, arg, request, hold.data, value) && json_array_append_new(keys.get(), json_string(key)) != 0) {
            add_worker_error(w, ENOMEM, "Failed to construct %s array", name);
            return;
        }
    }
    if (!set_snapshot_members(w, hmsm, response, hold))
        return;
    if (json_object_set_new(response, "response", keys.release()) != 0)
        add_worker_error(w, ENOMEM, "Failed to return %s array", name);
}

// The first index, in index order, that the request names a key or an
// expression for (-1 when none).
int requested_index(hmond_snapshot_manager_t *hmsm, const std::vector<const char *> &exact,
                    const std::vector<const char *> &regex)
{
    for (int i = 0; i < hmsm->n_indices; i++) {
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "For %s %s index...\n", hmsm->manager_name, hmsm->snapshot_indices[i]);
        if (exact[i] != nullptr || regex[i] != nullptr) {
            DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Looking for a %s %s index\n", hmsm->manager_name,
                      hmsm->snapshot_indices[i]);
            return i;
        }
    }
    return -1;
}

// Every value of the index that passes the filter, as a new array; NULL after pushing the failure.
json_t *all_values(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *data,
                   json_t *index_js, snapshot_filter_fn_t filter, void *arg)
{
    snapshot_internal::json_ptr values(json_array());
    if (!values) {
        add_worker_error(w, EINVAL, "Failed to create %s data array", hmsm->manager_name);
        return nullptr;
    }
    const char *key;
    json_t *value;
    json_object_foreach(index_js, key, value) {
        if (keep(filter, arg, request, data, value) && json_array_append(values.get(), value) != 0) {
            add_worker_error(w, EINVAL, "Failed to add %s data to array", hmsm->manager_name);
            return nullptr;
        }
    }
    return values.release();
}

void get_body(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response,
              snapshot_filter_fn_t filter, void *arg)
{
    const char *name = hmsm->manager_name;
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "%s has %d indices\n", name, hmsm->n_indices);
    selection sel = read_selection(request);
    std::vector<const char *> exact(hmsm->n_indices), regex(hmsm->n_indices);
    int n_keys = snapshot_index_args(hmsm, request, exact.data(), "");
    n_keys += snapshot_index_args(hmsm, request, regex.data(), "RegEx");
    if (!selection_consistent(w, sel))
        return;
    if (n_keys > 1) {
        add_worker_error(w, EINVAL, "Only one index may be specified");
        return;
    }
    snapshot_hold hold(hmsm, sel.machine, w->worker_uuid_str, SNAPSHOT_OWNER_WORKER);
    if (!hold_selected(w, hmsm, sel, hold))
        return;
    int found = requested_index(hmsm, exact, regex);
    const char *index = found >= 0 ? hmsm->snapshot_indices[found] : first_index(hmsm);
    json_t *index_js = snapshot_index_for_key(hold.data, index);
    if (index_js == nullptr) {
        add_worker_error(w, EINVAL, "No %s %s index is available", name, index);
        return;
    }
    snapshot_internal::json_ptr answer;
    if (found >= 0 && exact[found] != nullptr) {
        answer.reset(json_incref(json_object_get(index_js, exact[found])));
        if (!answer) {
            add_worker_error(w, ENOENT, "No %s with key '%s' was found", name, exact[found]);
            return;
        }
    } else if (found >= 0) {
        // The platform's expressions refuse an over-long expression; that,
        // like one that does not compile, matches nothing.
        answer.reset(json_object_get_regexp(index_js, regex[found]));
        if (!answer) {
            add_worker_error(w, ENOENT, "No %s(s) matching regex '%s' were found", name, regex[found]);
            return;
        }
    } else {
        answer.reset(all_values(w, hmsm, request, hold.data, index_js, filter, arg));
        if (!answer)
            return;
    }
    if (json_object_set_new(response, "response", answer.release()) != 0) {
        add_worker_error(w, ENOMEM, "Failed to return %s object", name);
        return;
    }
    set_snapshot_members(w, hmsm, response, hold);
}

// The summary object: one array per summary index; NULL after pushing the failure.
json_t *summary_object(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *data)
{
    const char *name = hmsm->manager_name;
    snapshot_internal::json_ptr summary(json_object());
    if (!summary) {
        add_worker_error(w, EINVAL, "Failed to create %s data object", name);
        return nullptr;
    }
    for (int i = 0; i < hmsm->n_summary_indices; i++) {
        const char *index = hmsm->summary_indices[i];
        json_t *index_js = snapshot_index_for_key(data, index);
        if (index_js == nullptr) {
            add_worker_error(w, EINVAL, "No %s data available in %s snapshot", index, name);
            return nullptr;
        }
        json_t *values = json_array();
        if (values == nullptr) {
            add_worker_error(w, EINVAL, "Failed to create %s data array", name);
            return nullptr;
        }
        if (json_object_set_new(summary.get(), (std::string(index) + "s").c_str(), values) != 0) {
            add_worker_error(w, ENOMEM, "Failed to set %s data for %s snapshot", index, name);
            return nullptr;
        }
        const char *key;
        json_t *value;
        json_object_foreach(index_js, key, value) {
            if (json_array_append(values, value) != 0) {
                add_worker_error(w, EINVAL, "Failed to add %s data to array", name);
                return nullptr;
            }
        }
    }
    return summary.release();
}

void summary_body(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response)
{
    selection sel = read_selection(request);
    if (!selection_consistent(w, sel))
        return;
    snapshot_hold hold(hmsm, sel.machine, w->worker_uuid_str, SNAPSHOT_OWNER_WORKER);
    if (!hold_selected(w, hmsm, sel, hold))
        return;
    json_t *summary = summary_object(w, hmsm, hold.data);
    if (summary == nullptr)
        return;
    if (json_object_set_new(response, "response", summary) != 0) {
        add_worker_error(w, ENOMEM, "Failed to return %s object", hmsm->manager_name);
        return;
    }
    if (json_object_set(response, "snapshotUUID", hold.uuid) != 0) {
        add_worker_error(w, ENOMEM, "Failed to set snapshot object");
        return;
    }
    if (json_object_set(response, "snapshotTime", hold.timestamp) != 0)
        add_worker_error(w, ENOMEM, "Failed to set snapshot timestamp object");
    if (json_object_set(response, "snapshotGeneration", hold.generation) != 0)
        add_worker_error(w, ENOMEM, "Failed to set %s snapshot generation object", hmsm->manager_name);
}

// The arguments of a diff.
struct diff_args {
    const char *machine1 = nullptr, *machine2 = nullptr;
    const char *snapshot1 = nullptr, *snapshot2 = nullptr;
    const char *index = nullptr;
    boolean_t refresh = B_FALSE, wait = B_FALSE;
    int64_t timeout = default_timeout;
};

diff_args read_diff_args(json_t *request)
{
    diff_args a;
    get_string_arg(request, "machine1UUID", &a.machine1);
    get_string_arg(request, "machine2UUID", &a.machine2);
    get_string_arg(request, "snapshot1UUID", &a.snapshot1);
    get_string_arg(request, "snapshot2UUID", &a.snapshot2);
    get_string_arg(request, "index", &a.index);
    get_bool_arg(request, "refreshCache", &a.refresh);
    get_bool_arg(request, "waitForUpdate", &a.wait);
    get_int64_arg(request, "timeout", &a.timeout);
    return a;
}

// Pushes EINVAL for the first contradiction of a diff's arguments; false when there was one.
bool diff_consistent(hmond_worker_t *w, const diff_args &a)
{
    const char *contradiction = nullptr;
    if (a.refresh && a.snapshot2 != nullptr)
        contradiction = "snapshot2UUID and refreshCache are mutually exclusive";
    else if (a.refresh && a.wait)
        contradiction = "refreshCache and waitForUpdate are mutually exclusive";
    else if (!a.refresh && a.wait && a.snapshot2 != nullptr)
        contradiction = "snapshot2UUID and waitForUpdate are mutually exclusive";
    if (contradiction == nullptr)
        return true;
    add_worker_error(w, EINVAL, "%s", contradiction);
    return false;
}

// Holds one side of a diff ("1st" or "2nd"); false after pushing the failure.
bool hold_side(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, snapshot_hold &hold, const char *side,
               const char *snapshot, snapshot_update_type_t mode, int timeout, const char *after = nullptr)
{
    const char *name = hmsm->manager_name;
    const char *phrase = with_uuid(snapshot);
    const char *uuid = snapshot != nullptr ? snapshot : "";
    int rc = after != nullptr ? hold.obtain_newer(after, timeout) : hold.obtain(snapshot, mode, timeout);
    if (rc == ENOENT)
        add_worker_error(w, rc, "No %s %s snapshot%s%s exists", side, name, phrase, uuid);
    else if (rc != 0)
        add_worker_error(w, rc, "Failed to obtain %s %s snapshot%s%s%s", side, name, phrase, uuid,
                         obtain_failure_suffix(rc));
    else if (hold.data == nullptr)
        add_worker_error(w, EINVAL, "No %s %s snapshot data is available", side, name);
    return rc == 0 && hold.data != nullptr;
}

// {"UUID", "snapshot", "timeStamp", "generation"} sharing the held values, or NULL.
json_t *diff_structure(const snapshot_hold &hold)
{
    return json_pack("{s:O,s:O,s:O,s:O}", "UUID", hold.uuid, "snapshot", hold.data, "timeStamp", hold.timestamp,
                     "generation", hold.generation);
}

// Sets the diff and the two snapshots' UUIDs and time stamps in the answer.
void answer_diff(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *response, json_t *diff,
                 const snapshot_hold &first, const snapshot_hold &second)
{
    if (json_object_set_new(response, "response", diff) != 0) {
        add_worker_error(w, ENOMEM, "Failed to return %s object", hmsm->manager_name);
        return;
    }
    if (json_object_set(response, "snapshot1UUID", first.uuid) != 0 ||
        json_object_set(response, "snapshot2UUID", second.uuid) != 0) {
        add_worker_error(w, ENOMEM, "Failed to set snapshot UUIDs");
        return;
    }
    if (json_object_set(response, "snapshot1Time", first.timestamp) != 0 ||
        json_object_set(response, "snapshot2Time", second.timestamp) != 0)
        add_worker_error(w, ENOMEM, "Failed to set snapshot timestamps");
}

void diff_body(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response)
{
    const char *name = hmsm->manager_name;
    diff_args a = read_diff_args(request);
    if (!diff_consistent(w, a))
        return;
    if (a.index != nullptr && !snapshot_index_valid(hmsm, a.index)) {
        add_worker_error(w, EINVAL, "Unknown %s index '%s' requested", name, a.index);
        return;
    }
    // The first hold is taken before the second waits, so a wait for the
    // next snapshot diffs the current latest against it.
    snapshot_hold first(hmsm, a.machine1, w->worker_uuid_str, SNAPSHOT_OWNER_WORKER);
    if (!hold_side(w, hmsm, first, "1st", a.snapshot1, SNAPSHOT_UPDATE_NONE, (int)default_timeout))
        return;
    snapshot_hold second(hmsm, a.machine2, w->worker_uuid_str, SNAPSHOT_OWNER_WORKER);
    // Waiting for the next snapshot of the same machine means one newer than
    // the first side, even when it became latest before this wait began.
    bool same_machine = (a.machine1 == nullptr && a.machine2 == nullptr) ||
                        (a.machine1 != nullptr && a.machine2 != nullptr && strcmp(a.machine1, a.machine2) == 0);
    const char *after = a.wait && same_machine ? first.held_uuid() : nullptr;
    if (!hold_side(w, hmsm, second, "2nd", a.snapshot2, update_type(a.refresh, a.wait), hold_timeout(a.timeout),
                   after))
        return;
    // The worker holds a snapshot once: when both sides are the same
    // snapshot, the second hold replaced the first and one release drops it.
    if (second.same_snapshot(first))
        second.keep();
    snapshot_internal::json_ptr previous(diff_structure(first)), current(diff_structure(second));
    if (!previous || !current) {
        add_worker_error(w, EINVAL, "Failed to create %s diff structure", name);
        return;
    }
    json_t *diff = a.index != nullptr ? snapshot_diff_summary_json(hmsm, previous.get(), current.get(), a.index)
                                      : snapshot_diff_summaries(hmsm, previous.get(), current.get());
    if (diff == nullptr) {
        add_worker_error(w, EINVAL, "Failed to obtain %s diff", name);
        return;
    }
    answer_diff(w, hmsm, response, diff, first, second);
}

} // namespace

extern "C" {

boolean_t snapshot_index_valid(hmond_snapshot_manager_t *hmsm, const char *index)
{
    if (index == nullptr)
        return B_FALSE;
    for (int i = 0; i < hmsm->n_indices; i++)
        if (strcmp(hmsm->snapshot_indices[i], index) == 0)
            return B_TRUE;
    return B_FALSE;
}

int snapshot_index_args(hmond_snapshot_manager_t *hmsm, json_t *request, const char **args, const char *suffix)
{
    int filled = 0;
    for (int i = 0; i < hmsm->n_indices; i++)
        args[i] = nullptr;
    try {
        std::string name;
        for (int i = 0; i < hmsm->n_indices; i++) {
            name.assign(hmsm->snapshot_indices[i]).append(suffix != nullptr ? suffix : "");
            if (get_string_arg(request, name.c_str(), &args[i]) == 0)
                filled++;
        }
    } catch (...) {
        // Out of memory: the slots not reached stay empty.
    }
    return filled;
}

void snapshot_list_filtered(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response,
                            snapshot_filter_fn_t filter, void *arg)
{
    run_guarded(w, [&] { list_body(w, hmsm, request, response, filter, arg); });
}

void cmd_snapshot_list(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response)
{
    snapshot_list_filtered(w, hmsm, request, response, nullptr, nullptr);
}

void snapshot_get_filtered(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response,
                           snapshot_filter_fn_t filter, void *arg)
{
    run_guarded(w, [&] { get_body(w, hmsm, request, response, filter, arg); });
}

void cmd_snapshot_get(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response)
{
    snapshot_get_filtered(w, hmsm, request, response, nullptr, nullptr);
}

void cmd_snapshot_summary(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response)
{
    run_guarded(w, [&] { summary_body(w, hmsm, request, response); });
}

void cmd_snapshot_diff(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response)
{
    run_guarded(w, [&] { diff_body(w, hmsm, request, response); });
}

} // extern "C"
