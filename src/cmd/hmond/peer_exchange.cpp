// What a pinger says to its peer: "ping" (no data, 1 second) and, after a
// successful ping, one "transferSnapshot" per queued record (the snapshot
// deflated, 100 seconds). Neither carries the authority.
//
// The ping's answer tells who the peer is. A peer that does not know this
// daemon yet (it accepts pings only from machines its own pingers reached)
// refuses the ping with EACCES but still says who it is: the pinger records
// the peer either way, and the ping counts as successful only when it was
// accepted. Once both pingers have had one answer, both sides accept each
// other's pings and transfers.
//
// A change of the peer's start time means the peer daemon restarted and
// lost what it had received: the latest snapshot of every manager is
// queued for it again.
//
// A ping whose connection broke while its answer was awaited is logged at
// Warning: a peer whose answers pass this daemon's receive limit fails
// every ping that way, and would otherwise never be seen to.
//
// A transfer that fails for a reason that can pass (peer unreachable, slow,
// restarting) goes back to the head of the queue and is retried after the
// next successful ping; one that the peer can never take (too large for it,
// refused as malformed or unknown) is dropped, so it cannot hold back the
// snapshots queued behind it.

#include "daemon.h"
#include "hmond.h"
#include "pingers_internal.h"

#include <errno.h>
#include <string.h>

#include <memory>

#include <plat_errno.h>

namespace {

struct json_decref_deleter {
    void operator()(json_t *js) const { json_decref(js); }
};
using json_ptr = std::unique_ptr<json_t, json_decref_deleter>;

// "name=value, name=value" with quoted values; false when it cannot be built.
bool two_params(const char *n1, const char *v1, const char *n2, const char *v2, std::string &out)
{
    try {
        out = std::string(n1) + "=" + quoted_param(v1) + ", " + n2 + "=" + quoted_param(v2);
        return true;
    } catch (...) {
        return false;
    }
}

// The peer's identity in a ping answer, all three texts or none.
struct ping_reply {
    const char *uuid = nullptr, *name = nullptr, *start = nullptr;
    bool read(json_t *answer)
    {
        json_t *r = json_object_get(answer, "response");
        uuid = json_string_value(json_object_get(r, "machineUUID"));
        name = json_string_value(json_object_get(r, "machineName"));
        start = json_string_value(json_object_get(r, "machineStartTime"));
        return uuid != nullptr && *uuid != '\0' && name != nullptr && start != nullptr;
    }
};

// Records what the answer said about the peer (daemon_mutex held); 0 or -1.
int record_peer(hmond_pinger_t *p, const ping_reply &reply, json_t *ping_time)
{
    hmond_state_t *h = p->hmond;
    json_t *peer = peer_learnt_by_pinger(p, reply.uuid);
    if (peer == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to add peer node\n");
        return -1;
    }
    json_t *known = json_object_get(peer, "startTime");
    json_ptr start(json_string(reply.start));
    if (known != nullptr && !json_equal(known, start.get())) {
        INFO_MSG(INFO_INFO, "Peer node %s has restarted\n", reply.uuid);
        transfer_all_snapshots_to_peer(h, p->target_url);
    }
    if ((ping_time != nullptr && json_object_set(peer, "lastPingSent", ping_time) != 0) ||
        json_object_set_new(peer, "machineName", json_string(reply.name)) != 0 ||
        json_object_set(peer, "startTime", start.get()) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to set last pinged time/hostname for %s\n", reply.uuid);
        return -1;
    }
    return 0;
}

// A ping whose connection broke before its answer came: the peer went
// away, or it answered more than this daemon takes (which the messaging
// library refuses by dropping the connection). Either is worth a word.
void log_broken_ping(hmond_pinger_t *p)
{
    INFO_MSG(INFO_WARN,
             "Ping failed for %s: the connection broke before the answer came (the peer went away, or answered "
             "more than %d bytes)\n",
             p->target_url, pinger_receive_limit(p));
}

// Whether a failed transfer can never succeed, so retrying it is pointless.
bool transfer_cannot_succeed(int rc, int err)
{
    if (rc < 0)
        return err == EMSGSIZE;
    int host = plat_host_errno(rc);
    return host == ENOTSUP || host == EINVAL;
}

// Sends one record; 0, or the failure (rc of the call, errno in *err).
int send_transfer(hmond_pinger_t *p, hmond_transfer_t *r, int *err)
{
    hmond_state_t *h = p->hmond;
    const char *snapshot = json_string_value(r->snapshot_uuid_js);
    std::string params;
    if (!two_params("machineUUID", hmond_uuid_str(h), "snapshotName", r->hmsm->manager_name, params)) {
        INFO_MSG(INFO_ERROR, "Failed to create transfer parameters string\n");
        *err = ENOMEM;
        return -1;
    }
    json_ptr data(json_pack("{s:O,s:O,s:O,s:O}", "snapshotTimeStamp", r->snapshot_ts_js, "snapshot", r->snapshot_js,
                            "snapshotUUID", r->snapshot_uuid_js, "snapshotGeneration", r->snapshot_gen_js));
    if (!data) {
        INFO_MSG(INFO_ERROR, "Failed to pack snapshot %s for transfer to %s\n", snapshot, p->target_url);
        *err = ENOMEM;
        return -1;
    }
    int rc = hmonc_execute_cmd(p->sock, HMOND_TRANSFER_TIMEOUT_MS, "transferSnapshot", params.c_str(), "deflate",
                               nullptr, data.get(), nullptr, p->max_msgsz);
    *err = errno;
    hmond_log_signal();
    return rc;
}

} // namespace

std::string quoted_param(const char *value)
{
    std::string out = "\"";
    for (const char *c = value; *c != '\0'; c++) {
        if (*c == '"' || *c == '\\')
            out += '\\';
        out += *c;
    }
    out += '"';
    return out;
}

extern "C" {

int hmond_ping(hmond_pinger_t *p)
{
    hmond_state_t *h = p->hmond;
    json_ptr now(json_now());
    std::string params;
    if (!now || !two_params("machineUUID", hmond_uuid_str(h), "machineName", h->my_hostname, params)) {
        INFO_MSG(INFO_ERROR, "Failed to create ping params string\n");
        return -1;
    }
    json_t *raw = nullptr;
    int rc = hmonc_execute_cmd(p->sock, HMOND_PING_TIMEOUT_MS, "ping", params.c_str(), "none", nullptr, nullptr, &raw,
                               p->max_msgsz);
    int err = rc < 0 ? errno : rc > 0 ? plat_host_errno(rc) : 0;
    hmond_log_signal();
    json_ptr answer(raw);
    if (rc < 0 && err == ECONNRESET) {
        log_broken_ping(p);
        return -1;
    }
    if (rc < 0 || (rc > 0 && err != EACCES)) {
        if (rc > 0 || (err != EAGAIN && err != EINPROGRESS))
            DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Ping failed for %s: %s\n", p->target_url, strerror(err));
        return -1;
    }
    ping_reply reply;
    if (!reply.read(answer.get())) {
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Bad ping data returned\n");
        return -1;
    }
    if (strcmp(reply.uuid, hmond_uuid_str(h)) == 0) {
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Ping target %s is this daemon itself\n", p->target_url);
        return -1;
    }
    if (rc == 0)
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "PING --> %s (%s)\n", reply.uuid, json_string_value(now.get()));
    else
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Ping refused by %s (%s): this daemon is not its peer yet\n", reply.uuid,
                  p->target_url);
    pthread_mutex_lock(&h->daemon_mutex);
    int recorded = record_peer(p, reply, rc == 0 ? now.get() : nullptr);
    pthread_mutex_unlock(&h->daemon_mutex);
    return recorded == 0 && rc == 0 ? 0 : -1;
}

void hmond_process_transfers(hmond_pinger_t *p)
{
    hmond_state_t *h = p->hmond;
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Processing transfers for %s\n", p->target_url);
    while (p->run) {
        hmond_transfer_t *r = hmp_pop_hmt(p);
        if (r == nullptr) {
            DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Finished transfers for %s\n", p->target_url);
            return;
        }
        const char *name = r->hmsm->manager_name, *snapshot = json_string_value(r->snapshot_uuid_js);
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Sending %s snapshot %s to %s\n", name, snapshot, p->target_url);
        int err = 0;
        int rc = send_transfer(p, r, &err);
        if (rc == 0) {
            INFO_MSG(INFO_INFO, "Exported %s snapshot %s for machine %s\n", name, snapshot, hmond_uuid_str(h));
            hmt_release(r);
            continue;
        }
        if (transfer_cannot_succeed(rc, err)) {
            INFO_MSG(INFO_ERROR, "Dropped %s snapshot %s for %s: %s\n", name, snapshot, p->target_url,
                     strerror(rc < 0 ? err : plat_host_errno(rc)));
            hmt_release(r);
            continue;
        }
        hmp_requeue_failed_hmt(p, r);
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Aborted transfers for %s\n", p->target_url);
        return;
    }
}

} // extern "C"
