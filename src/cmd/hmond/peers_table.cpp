// The peers table: machine UUID -> peer record, guarded by daemon_mutex.
//
// A record enters the table only when one of this daemon's own pingers
// learns the machine UUID from the answer of its "peerAddrs" target; a
// request that merely names a UUID never creates one. Each pinger reaches
// one machine at a time, so when its target starts answering with another
// UUID (the peer was replaced), the old machine's record leaves the table
// unless another pinger still reaches it. The table therefore never holds
// more records than there are pingers, whatever the targets answer.

#include "hmond.h"

#include <cstring>
#include <map>
#include <string>

namespace {

// What each pinger learnt: the machine UUID its target answered with.
// Guarded by daemon_mutex, like the table.
std::map<const hmond_pinger_t *, std::string> &learnt()
{
    // Never destroyed: a pinger may still use it while the process ends.
    static auto *machines = new std::map<const hmond_pinger_t *, std::string>;
    return *machines;
}

bool reached_by_another(const hmond_pinger_t *pinger, const std::string &uuid)
{
    for (const auto &[other, machine] : learnt())
        if (other != pinger && machine == uuid)
            return true;
    return false;
}

} // namespace

extern "C" {

json_t *peer_for_uuid(hmond_state_t *h, const char *uuid)
{
    json_t *peer = json_object_get(h->peers_js, uuid);
    if (peer != nullptr)
        return peer;
    peer = json_pack("{s:s}", "UUID", uuid);
    if (peer == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create machine object for %s\n", uuid);
        return nullptr;
    }
    if (json_object_set_new(h->peers_js, uuid, peer) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to add machine %s to peers\n", uuid);
        return nullptr;
    }
    return peer;
}

boolean_t peer_is_known(hmond_state_t *h, const char *uuid)
{
    if (uuid == nullptr || strcmp(uuid, hmond_uuid_str(h)) == 0)
        return B_FALSE;
    return json_object_get(h->peers_js, uuid) != nullptr ? B_TRUE : B_FALSE;
}

json_t *peer_learnt_by_pinger(hmond_pinger_t *pinger, const char *uuid)
{
    hmond_state_t *h = pinger->hmond;
    try {
        auto it = learnt().find(pinger);
        if (it != learnt().end() && it->second != uuid) {
            if (!reached_by_another(pinger, it->second)) {
                INFO_MSG(INFO_INFO, "Peer %s answers as machine %s: forgetting machine %s\n", pinger->target_url,
                         uuid, it->second.c_str());
                json_object_del(h->peers_js, it->second.c_str());
            }
            learnt().erase(it);
        }
        json_t *peer = peer_for_uuid(h, uuid);
        if (peer != nullptr)
            learnt()[pinger] = uuid;
        return peer;
    } catch (...) {
        INFO_MSG(INFO_ERROR, "Failed to add machine %s to peers\n", uuid);
        return nullptr;
    }
}

void peer_forget_pinger(hmond_pinger_t *pinger)
{
    learnt().erase(pinger);
}

} // extern "C"
