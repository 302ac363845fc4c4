// Transfer records and the per-pinger transfer queues.
//
// A record stands for one snapshot of this machine on its way to one peer.
// It holds the snapshot in the manager's store (owner type "transfer",
// owner the record's own UUID) from its creation to its release, so the
// data it borrows stays alive and unchanged however many newer snapshots
// the manager makes, and no copy is ever taken.
//
// Each pinger's queue is a singly linked list under the pinger's mutex.
// Pushing with `unique` first drops every queued record of the same
// manager, so after each new snapshot a peer's queue holds at most one
// record per manager, the newest at the tail. A record whose send failed
// goes back to the head only while no newer record of its manager has been
// queued: the newest snapshot is always the one that is sent.
//
// The queues live from hmond_init_pingers() until hmond_shutdown_pingers();
// monitor threads may still finish an update while the pingers are being
// shut down, so queueing and the teardown exclude each other through one
// lifetime lock, and queueing after the teardown does nothing.

#include "hmond.h"
#include "pingers_internal.h"

#include <errno.h>
#include <string.h>

#include <cstdlib>

namespace {

pthread_rwlock_t queue_lifetime = PTHREAD_RWLOCK_INITIALIZER;
bool queues_open = false;

const char *uuid_text(json_t *uuid)
{
    const char *s = json_string_value(uuid);
    return s != nullptr ? s : "";
}

const char *position_text(pending_transfer_pos_t position)
{
    return position == PENDING_HEAD ? "head" : "tail";
}

void free_record(hmond_transfer_t *record)
{
    free(record->transfer_uuid_str);
    free(record);
}

// Unlinks every record of the manager (queue mutex held); the unlinked list.
hmond_transfer_t *unlink_manager(hmond_pinger_t *p, hmond_snapshot_manager_t *hmsm)
{
    hmond_transfer_t *dropped = nullptr;
    hmond_transfer_t **link = &p->pending_transfers;
    while (*link != nullptr) {
        hmond_transfer_t *r = *link;
        if (r->hmsm == hmsm) {
            *link = r->next;
            r->next = dropped;
            dropped = r;
        } else {
            link = &r->next;
        }
    }
    return dropped;
}

void release_all(hmond_transfer_t *list)
{
    while (list != nullptr) {
        hmond_transfer_t *next = list->next;
        hmt_release(list);
        list = next;
    }
}

void link_record(hmond_pinger_t *p, hmond_transfer_t *record, pending_transfer_pos_t position)
{
    hmond_transfer_t **link = &p->pending_transfers;
    if (position == PENDING_TAIL)
        while (*link != nullptr)
            link = &(*link)->next;
    record->next = *link;
    *link = record;
}

// Queues on one pinger while the queues are open; the record is released otherwise.
void push_if_open(hmond_pinger_t *p, hmond_transfer_t *record, boolean_t unique)
{
    pthread_rwlock_rdlock(&queue_lifetime);
    if (queues_open)
        hmp_push_hmt(p, record, unique, PENDING_TAIL);
    else
        hmt_release(record);
    pthread_rwlock_unlock(&queue_lifetime);
}

} // namespace

void pinger_queues_open()
{
    pthread_rwlock_wrlock(&queue_lifetime);
    queues_open = true;
    pthread_rwlock_unlock(&queue_lifetime);
}

void pinger_queues_close(hmond_state_t *h)
{
    pthread_rwlock_wrlock(&queue_lifetime);
    queues_open = false;
    // The holds of records never sent end with the managers' stores.
    for (uint32_t i = 0; i < h->n_pingers; i++) {
        hmond_pinger_t *p = &h->hmond_pingers[i];
        pthread_mutex_lock(&p->mutex);
        hmond_transfer_t *r = p->pending_transfers;
        p->pending_transfers = nullptr;
        pthread_mutex_unlock(&p->mutex);
        while (r != nullptr) {
            hmond_transfer_t *next = r->next;
            free_record(r);
            r = next;
        }
    }
    pthread_rwlock_unlock(&queue_lifetime);
}

extern "C" {

hmond_transfer_t *hmt_allocate(hmond_snapshot_manager_t *hmsm, const char *snapshot)
{
    auto *r = static_cast<hmond_transfer_t *>(calloc(1, sizeof(hmond_transfer_t)));
    if (r == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate transfer\n");
        return nullptr;
    }
    r->hmsm = hmsm;
    if ((r->transfer_uuid_str = generate_uuid_str()) == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate transfer UUID\n");
        free(r);
        return nullptr;
    }
    if (snapshot_obtain(hmsm, nullptr, snapshot, r->transfer_uuid_str, SNAPSHOT_OWNER_TRANSFER, SNAPSHOT_UPDATE_NONE,
                        0, &r->snapshot_uuid_js, &r->snapshot_js, &r->snapshot_ts_js, &r->snapshot_gen_js) != 0) {
        INFO_MSG(INFO_ERROR, "No snapshot with UUID '%s' exists\n", snapshot != nullptr ? snapshot : "");
        free_record(r);
        return nullptr;
    }
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Allocated new transfer %s for %s snapshot %s\n", r->transfer_uuid_str,
              hmsm->manager_name, uuid_text(r->snapshot_uuid_js));
    return r;
}

void hmt_release(hmond_transfer_t *r)
{
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Releasing transfer %s for %s snapshot %s\n", r->transfer_uuid_str,
              r->hmsm->manager_name, uuid_text(r->snapshot_uuid_js));
    // The borrowed UUID may die with the hold: release and report a copy of it.
    char *uuid = strdup(uuid_text(r->snapshot_uuid_js));
    int rc = uuid != nullptr ? snapshot_release(r->hmsm, nullptr, uuid, r->transfer_uuid_str, SNAPSHOT_OWNER_TRANSFER)
                             : ENOMEM;
    const char *shown = uuid != nullptr ? uuid : "";
    switch (rc) {
    case 0: break;
    case ENOENT: INFO_MSG(INFO_ERROR, "No snapshot with UUID '%s' exists\n", shown); break;
    case EACCES: INFO_MSG(INFO_ERROR, "Snapshot '%s' is not owned by '%s'\n", shown, r->transfer_uuid_str); break;
    case EPERM: INFO_MSG(INFO_ERROR, "Owner '%s' of '%s' is not a client\n", r->transfer_uuid_str, shown); break;
    default: INFO_MSG(INFO_ERROR, "Failed to release snapshot %s\n", shown); break;
    }
    free(uuid);
    free_record(r);
}

void hmp_push_hmt(hmond_pinger_t *p, hmond_transfer_t *r, boolean_t unique, pending_transfer_pos_t position)
{
    const char *name = r->hmsm->manager_name, *snapshot = uuid_text(r->snapshot_uuid_js);
    const char *replacing = unique ? ", replacing existing transfers" : "";
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Pushing %s transfer %s of snapshot %s to the %s for %s%s\n", name,
              r->transfer_uuid_str, snapshot, position_text(position), p->pinger_uuid_str, replacing);
    pthread_mutex_lock(&p->mutex);
    if (unique)
        release_all(unlink_manager(p, r->hmsm));
    link_record(p, r, position);
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Pushed %s transfer %s of snapshot %s to the %s for %s%s\n", name,
              r->transfer_uuid_str, snapshot, position_text(position), p->pinger_uuid_str, replacing);
    pthread_mutex_unlock(&p->mutex);
}

hmond_transfer_t *hmp_pop_hmt(hmond_pinger_t *p)
{
    pthread_mutex_lock(&p->mutex);
    hmond_transfer_t *r = p->pending_transfers;
    if (r != nullptr) {
        p->pending_transfers = r->next;
        r->next = nullptr;
        hmond_transfer_t *next = p->pending_transfers;
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Popped %s transfer %s of snapshot %s for %s%s%s\n", r->hmsm->manager_name,
                  r->transfer_uuid_str, uuid_text(r->snapshot_uuid_js), p->pinger_uuid_str,
                  next != nullptr ? ", next transfer is " : "", next != nullptr ? next->transfer_uuid_str : "");
    }
    pthread_mutex_unlock(&p->mutex);
    return r;
}

void hmp_requeue_failed_hmt(hmond_pinger_t *p, hmond_transfer_t *r)
{
    pthread_mutex_lock(&p->mutex);
    hmond_transfer_t *newer = p->pending_transfers;
    while (newer != nullptr && newer->hmsm != r->hmsm)
        newer = newer->next;
    if (newer == nullptr) {
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Pushing %s transfer %s of snapshot %s to the head for %s\n",
                  r->hmsm->manager_name, r->transfer_uuid_str, uuid_text(r->snapshot_uuid_js), p->pinger_uuid_str);
        link_record(p, r, PENDING_HEAD);
        pthread_mutex_unlock(&p->mutex);
        return;
    }
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Dropping %s transfer %s of snapshot %s for %s: snapshot %s is queued\n",
              r->hmsm->manager_name, r->transfer_uuid_str, uuid_text(r->snapshot_uuid_js), p->pinger_uuid_str,
              uuid_text(newer->snapshot_uuid_js));
    hmt_release(r);
    pthread_mutex_unlock(&p->mutex);
}

int transfer_snapshot(hmond_snapshot_manager_t *hmsm, const char *snapshot, boolean_t unique)
{
    hmond_state_t *h = hmsm->hmond;
    DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Scheduling transfer of snapshot %s for %s\n", snapshot, hmsm->manager_name);
    for (uint32_t i = 0; i < h->n_pingers; i++) {
        hmond_transfer_t *r = hmt_allocate(hmsm, snapshot);
        if (r == nullptr)
            return -1;
        push_if_open(&h->hmond_pingers[i], r, unique);
    }
    return 0;
}

int transfer_all_snapshots_to_peer(hmond_state_t *h, const char *url)
{
    hmond_pinger_t *p = pinger_for_machine(h, url);
    if (p == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to transfer to %s: no pinger\n", url);
        return -1;
    }
    for (uint32_t i = 0; i < h->n_snapshot_mgrs; i++) {
        hmond_snapshot_manager_t *hmsm = snapshot_manager_at(h, i);
        if (hmsm == nullptr || hmsm->plugin_handle == nullptr)
            continue;
        hmond_transfer_t *r = hmt_allocate(hmsm, nullptr);
        if (r == nullptr)
            continue;
        DEBUG_MSG(HMOND_DEBUG_TRANSFER, "Scheduling transfer of %s snapshot %s to %s\n", hmsm->manager_name,
                  uuid_text(r->snapshot_uuid_js), url);
        push_if_open(p, r, B_TRUE);
    }
    return 0;
}

} // extern "C"
