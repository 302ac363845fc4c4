// Hold and release commands of the test snapshot managers.

#include "test_cmds.h"

#include <errno.h>

// Turns client requests into snapshot holds and releases. Each handler reads its arguments into
// locals preset with defaults, passes them to the daemon and reports a failure on the worker. The
// tables list the arguments of each command and end with a null entry.
const char *test_hold_req_args[] = {"<String>ownerUUID", nullptr};
const char *test_hold_opt_args[] = {"<String>ownerType", "<String>machineUUID", "<String>snapshotUUID",
                                    "<Int>mode", "<Int>timeout", nullptr};
const char *test_release_req_args[] = {"<String>snapshotUUID", "<String>ownerUUID", nullptr};
const char *test_release_opt_args[] = {"<String>ownerType", "<String>machineUUID", nullptr};

void test_cmd_hold(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response)
{
    const char *owner = nullptr, *type = "client", *machine = nullptr, *snapshot = nullptr;
    int64_t mode = 0, timeout = 0;
    get_string_arg(request, "ownerUUID", &owner);
    get_string_arg(request, "ownerType", &type);
    get_string_arg(request, "machineUUID", &machine);
    get_string_arg(request, "snapshotUUID", &snapshot);
    get_int64_arg(request, "mode", &mode);
    get_int64_arg(request, "timeout", &timeout);
    // Checked before the cast to the enum, so a request with mode 3 ends with EINVAL and takes no
    // hold.
    if (mode < 0 || mode > 2) {
        add_worker_error(w, EINVAL, "mode must be 0, 1 or 2");
        return;
    }
    json_t *uuid, *data, *generation;
    int rc = snapshot_obtain(hmsm, machine, snapshot, owner, type, (snapshot_update_type_t)mode, (int)timeout,
                             &uuid, &data, nullptr, &generation);
    if (rc != 0) {
        add_worker_error(w, rc, "Failed to obtain %s snapshot", hmsm->manager_name);
        return;
    }
    // "O" adds references instead of taking over those from snapshot_obtain(). The hold itself
    // outlives the command: the client has to send the returned snapshotUUID back in a release,
    // with the same owner.
    json_object_set_new(response, "response",
                        json_pack("{s:O,s:O,s:I}", "snapshotUUID", uuid, "generation", generation, "objects",
                                  (json_int_t)json_object_size(snapshot_index_for_key(data, "UUID"))));
}

void test_cmd_release(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *)
{
    const char *owner = nullptr, *type = "client", *machine = nullptr, *snapshot = nullptr;
    get_string_arg(request, "snapshotUUID", &snapshot);
    get_string_arg(request, "ownerUUID", &owner);
    get_string_arg(request, "ownerType", &type);
    get_string_arg(request, "machineUUID", &machine);
    // Success adds nothing to the response; only a failure is reported.
    int rc = snapshot_release(hmsm, machine, snapshot, owner, type);
    if (rc != 0)
        add_worker_error(w, rc, "Failed to release snapshot %s", snapshot);
}
