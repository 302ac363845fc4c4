// The peer commands: "ping" and "transferSnapshot", which a peer's pinger
// sends, and "listPeers" and "getPeer", which show the peers table.
//
// "ping" and "transferSnapshot" are accepted only from machines this
// daemon's own pingers reached (peer_is_known); any other machine UUID gets
// EACCES and changes nothing. A refused ping still answers with this
// daemon's identity, which is how a peer's pinger learns who answers at
// its target. A received snapshot is checked for shape before the import
// sees it; the import's own result is not reported, so that a peer never
// retries a snapshot this daemon cannot take.
//
// Every read and write of the peers table happens under daemon_mutex, and
// answers carry copies, never the table's own objects.

#include "hmond.h"

#include <errno.h>

namespace {

const char *transfer_members[] = {"snapshotUUID", "snapshot", "snapshotTimeStamp", "snapshotGeneration"};

// This daemon's identity as a ping answer (new reference), or NULL.
json_t *ping_response(hmond_state_t *h)
{
    return json_pack("{s:O,s:o,s:s}", "machineUUID", h->uuid_js, "machineStartTime", json_time(&h->sod),
                     "machineName", h->my_hostname);
}

// Updates the known peer's record for its ping (daemon_mutex held); false after an error.
bool note_ping(hmond_worker_t *w, const char *uuid, const char *name, json_t *now)
{
    json_t *peer = peer_for_uuid(w->hmond, uuid);
    if (peer == nullptr) {
        add_worker_error(w, ENOMEM, "Failed to create machine object for %s", uuid);
        return false;
    }
    if (json_object_set(peer, "lastPingReceived", now) != 0) {
        add_worker_error(w, ENOMEM, "Failed to set last seen time for %s", uuid);
        return false;
    }
    if (json_object_set_new(peer, "machineName", json_string(name)) != 0) {
        add_worker_error(w, ENOMEM, "Failed to set machine URL for %s", uuid);
        return false;
    }
    return true;
}

bool known_peer(hmond_state_t *h, const char *uuid)
{
    pthread_mutex_lock(&h->daemon_mutex);
    boolean_t known = peer_is_known(h, uuid);
    pthread_mutex_unlock(&h->daemon_mutex);
    return known != B_FALSE;
}

} // namespace

extern "C" {

void cmd_ping(hmond_worker_t *w, hmond_snapshot_manager_t *, json_t *request, json_t *response)
{
    hmond_state_t *h = w->hmond;
    json_t *now = json_now();
    const char *uuid = "", *name = "";
    get_string_arg(request, "machineUUID", &uuid);
    get_string_arg(request, "machineName", &name);
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "PING <-- %s (%s)\n", uuid, now != nullptr ? json_string_value(now) : "");

    pthread_mutex_lock(&h->daemon_mutex);
    bool known = peer_is_known(h, uuid) != B_FALSE;
    bool noted = known && note_ping(w, uuid, name, now);
    pthread_mutex_unlock(&h->daemon_mutex);
    json_decref(now);
    if (known && !noted)
        return;

    json_t *answer = ping_response(h);
    if (answer == nullptr) {
        add_worker_error(w, ENOMEM, "Failed to create ping response for %s", uuid);
        return;
    }
    if (json_object_set_new(response, "response", answer) != 0) {
        add_worker_error(w, ENOMEM, "Failed to return ping response");
        return;
    }
    if (!known)
        add_worker_error(w, EACCES, "Machine %s is not a peer of this daemon", uuid);
}

void cmd_transfer_snapshot(hmond_worker_t *w, hmond_snapshot_manager_t *, json_t *request, json_t *)
{
    hmond_state_t *h = w->hmond;
    const char *uuid = "", *name = "";
    get_string_arg(request, "machineUUID", &uuid);
    get_string_arg(request, "snapshotName", &name);
    json_t *data = json_object_get(request, "data");
    if (data == nullptr) {
        add_worker_error(w, EINVAL, "Missing data key in request data");
        return;
    }
    for (const char *member : transfer_members) {
        if (json_object_get(data, member) == nullptr) {
            add_worker_error(w, EINVAL, "Missing %s key in request data", member);
            return;
        }
    }
    if (!known_peer(h, uuid)) {
        add_worker_error(w, EACCES, "Machine %s is not a peer of this daemon", uuid);
        return;
    }
    const char *why = nullptr;
    if (!transfer_data_is_valid(data, &why)) {
        add_worker_error(w, EINVAL, "Malformed %s snapshot from machine %s: %s", name, uuid, why);
        return;
    }
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Transfer from %s of %s snapshot:\n", uuid, name);
    snapshot_import_for_machine(h, name, uuid, json_object_get(data, "snapshotUUID"),
                                json_object_get(data, "snapshot"), json_object_get(data, "snapshotTimeStamp"),
                                json_object_get(data, "snapshotGeneration"));
}

void cmd_peer_list(hmond_worker_t *w, hmond_snapshot_manager_t *, json_t *, json_t *response)
{
    hmond_state_t *h = w->hmond;
    json_t *uuids = json_array();
    if (uuids == nullptr) {
        add_worker_error(w, ENOMEM, "Failed to allocate peer UUIDs array");
        return;
    }
    bool built = true;
    pthread_mutex_lock(&h->daemon_mutex);
    const char *uuid;
    json_t *peer;
    json_object_foreach(h->peers_js, uuid, peer) {
        if (json_array_append_new(uuids, json_string(uuid)) != 0) {
            built = false;
            break;
        }
    }
    pthread_mutex_unlock(&h->daemon_mutex);
    if (!built) {
        json_decref(uuids);
        add_worker_error(w, ENOMEM, "Failed to construct peer UUIDs array");
        return;
    }
    if (json_object_set_new(response, "response", uuids) != 0)
        add_worker_error(w, ENOMEM, "Failed to return peer UUIDs array");
}

void cmd_peer_get(hmond_worker_t *w, hmond_snapshot_manager_t *, json_t *request, json_t *response)
{
    hmond_state_t *h = w->hmond;
    const char *uuid = nullptr;
    get_string_arg(request, "peerUUID", &uuid);
    pthread_mutex_lock(&h->daemon_mutex);
    json_t *source = uuid != nullptr ? json_object_get(h->peers_js, uuid) : h->peers_js;
    json_t *copy = source != nullptr ? json_deep_copy(source) : uuid == nullptr ? json_object() : nullptr;
    pthread_mutex_unlock(&h->daemon_mutex);
    if (source == nullptr && uuid != nullptr) {
        add_worker_error(w, ENOENT, "No peer with UUID %s exists", uuid);
        return;
    }
    if (copy == nullptr || json_object_set_new(response, "response", copy) != 0)
        add_worker_error(w, ENOMEM, "Failed to return snapshots array");
}

} // extern "C"
