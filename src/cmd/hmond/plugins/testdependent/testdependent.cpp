// A test snapshot manager ("TestDependent") that depends on "TestObject":
// its dependency mapping resolves that manager, its update reads the
// latest TestObject snapshot through snapshot_obtain() and makes one object
// per TestObject object, and its handler of new-snapshot events marks the
// dependency ready and asks for an update of its own, unless the event
// answers its own DEPENDENT request. Each update logs "TestDependent
// update: <reason> (source <TestObject snapshot UUID>)".

#include <hmond.h>

#include <errno.h>
#include <string.h>

#include "../testobject/test_cmds.h"

namespace {

// Derives one manager's snapshots from another's. dep_init() registers the handler and dep_map()
// fills the dependency table. From then on, on_snapshot() turns new source snapshots into update
// requests, and dep_update() borrows the source snapshot under a hold to build summaries from it.
// The handler receives no manager argument, so it relies on this pointer, while the update finds
// its source in deps.
hmond_snapshot_manager_t *plugin;

// The star marks a summary index. dep_init() passes the number of entries as a literal 2, so both
// must change together.
const char *indices[] = {"UUID", "*source"};

// The manager pointer stays null until dep_map() resolves it, and dep_update() checks for that.
hmond_dependent_snapshot_mgr_t deps[] = {
    {"TestObject", B_TRUE, nullptr},
};

hmond_cmd_t cmds[] = {
    {"testHoldTestDependent", "Hold a TestDependent snapshot", test_hold_req_args, test_hold_opt_args, B_TRUE,
     B_FALSE, test_cmd_hold, nullptr},
    {"testReleaseTestDependent", "Release a TestDependent snapshot", test_release_req_args,
     test_release_opt_args, B_TRUE, B_FALSE, test_cmd_release, nullptr},
    {nullptr, nullptr, nullptr, nullptr, B_FALSE, B_FALSE, nullptr, nullptr},
};

void on_snapshot(hmond_event_type_t, void *arg)
{
    auto *ev = static_cast<hmond_snapshot_event_t *>(arg);
    if (!snapshot_mgr_is_dependent(plugin, ev->ev_hmsm))
        return;
    set_dependent_snapshot_updated(plugin, ev->ev_hmsm, B_TRUE);
    // dep_update() uses this manager's UUID as its identity towards the source. Without this test,
    // a source snapshot made on our own behalf would ask for yet another update here, and the two
    // managers could keep triggering each other.
    bool answers_us = ev->ev_reason == SNAPSHOT_UPDATE_REQUEST_DEPENDENT && ev->ev_source != nullptr &&
                      strcmp(ev->ev_source, plugin->manager_uuid_str) == 0;
    if (!answers_us)
        snapshot_initiate_update(plugin, SNAPSHOT_UPDATE_REQUEST_SYSEV, ev->ev_hmsm->manager_uuid_str);
}

int dep_map(hmond_snapshot_manager_t *hmsm)
{
    // The list and its count change under one lock, so a reader holding dep_mutex cannot see one
    // without the other.
    pthread_mutex_lock(&hmsm->dep_mutex);
    deps[0].hmsm = snapshot_manager_with_name(hmsm->hmond, deps[0].manager_name);
    hmsm->dependents = deps;
    hmsm->n_dependents = 1;
    pthread_mutex_unlock(&hmsm->dep_mutex);
    return 0;
}

int dep_init(hmond_snapshot_manager_t *hmsm)
{
    if (snapshot_manager_init(hmsm, cmds, indices, 2, "TestDependent", 1) != 0)
        return -1;
    // Must be set before the handler is registered, because on_snapshot() dereferences it on the
    // first event.
    plugin = hmsm;
    if (register_event_handler(hmsm->hmond, HMOND_EV_SNAPSHOT_UPDATE, on_snapshot, "testdependent") != 0) {
        snapshot_manager_destroy(hmsm, B_TRUE);
        return -1;
    }
    return 0;
}

int dep_fini(hmond_snapshot_manager_t *hmsm)
{
    return unregister_event_handler(hmsm->hmond, HMOND_EV_ALL, on_snapshot);
}

json_t *dep_update(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack)
{
    const hmond_snapshot_update_request_t *req = hmsm->active_update_request;
    hmond_snapshot_manager_t *source = deps[0].hmsm;
    json_t *uuid = nullptr, *objects = nullptr;
    // Takes a hold under our own UUID without asking for a fresh source snapshot. An unresolved
    // source becomes ENOENT and follows the same path as a failed call.
    int rc = source != nullptr ? snapshot_obtain(source, nullptr, nullptr, hmsm->manager_uuid_str,
                                                 "snapshotManager", SNAPSHOT_UPDATE_NONE, 10, &uuid, &objects,
                                                 nullptr, nullptr)
                               : ENOENT;
    INFO_MSG(INFO_INFO, "%s update: %s (source %s)\n", hmsm->manager_name,
             update_reason_str(req != nullptr ? req->reason : SNAPSHOT_UPDATE_REQUEST_NONE),
             rc == 0 ? json_string_value(uuid) : "none");
    *data = new_snapshot(hmsm);
    // A missing source still yields a UUID and an empty snapshot with a warning; the update fails
    // only if new_snapshot() returned null.
    if (rc != 0) {
        add_snapshot_error(INFO_WARN, stack, rc, "No TestObject snapshot is available");
        return *data != nullptr ? generate_uuid_js() : nullptr;
    }
    const char *key;
    json_t *object;
    json_object_foreach(snapshot_index_for_key(objects, "UUID"), key, object) {
        // "O" adds a reference, so uuid can be shared by all summaries. With "?", an object that
        // has no serial gets "serial": null.
        json_t *summary = json_pack("{s:s,s:O,s:O?}", "source", key, "sourceSnapshot", uuid, "serial",
                                    json_object_get(object, "serial"));
        if (summary == nullptr || snapshot_add_object_new(hmsm, *data, summary) != 0)
            add_snapshot_error(INFO_WARN, stack, EINVAL, "Failed to add summary of %s", key);
    }
    // Copied first, since dropping the hold may free the snapshot that the UUID text belongs to.
    char source_uuid[64];
    snprintf(source_uuid, sizeof(source_uuid), "%s", json_string_value(uuid));
    snapshot_release(source, nullptr, source_uuid, hmsm->manager_uuid_str, "snapshotManager");
    return generate_uuid_js();
}

} // namespace

extern "C" {
HMOND_PLUGIN_EXPORT hmond_snapshot_ops_t snapshot_manager_ops = {
    generic_snapshot_probe, dep_map, dep_init, dep_update, nullptr, dep_fini,
};
}
