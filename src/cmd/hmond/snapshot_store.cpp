// The snapshot store of a manager: every snapshot of every machine that
// somebody still holds, the latest snapshot per machine, the holds (owner
// records inside each snapshot record), waiting for a new latest snapshot,
// and the update requests with which anybody asks for a new snapshot.
//
// A record lives exactly as long as its "owners" object is not empty; the
// last release removes it. A held record is never removed and never changed
// apart from its "owners" member, so the values that snapshot_obtain() lends
// out stay valid and unchanged without the mutex until the hold is dropped.
//
// Waits end when the latest snapshot changes, when the time runs out, and
// when the manager is stopping: shutdown clears `run` and broadcasts under
// the store mutex, so no waiter can miss it. On a worker thread a wait never
// blocks: the request is parked (parked_waits.h) and its command is run
// again once the wait is over, each waiting call made before the park then
// giving what it gave the first time. A wait on a machine that has no
// snapshots in the store is refused at once: no snapshot of a machine this
// daemon never heard from may be waited for.
//
// Holds of type "client" are bounded per machine (snapshot_limits.h): they
// are counted and admitted under the store mutex in the same step that
// takes them, so concurrent holds can never pass a bound together.

#include "parked_waits.h"
#include "snapshot_internal.h"
#include "snapshot_limits.h"

#include <errno.h>
#include <plat_port.h>
#include <string.h>

#include <cstdlib>

using namespace snapshot_internal;

namespace {

const char *const reason_texts[] = {
    "no request pending",       "initial request for data", "interval timer request",
    "system event request",     "request from a dependent", "user initiated request",
};

// Aborts when the caller does not hold the store mutex (a free mutex can be taken).
void require_lock(hmond_snapshot_manager_t *hmsm, const char *message)
{
    if (pthread_mutex_trylock(&hmsm->mutex) == 0) {
        INFO_MSG(INFO_ERROR, "%s\n", message);
        abort();
    }
}

json_t *latest_record(hmond_snapshot_manager_t *hmsm, const char *machine)
{
    const char *m = machine_uuid(hmsm, machine);
    const char *uuid = json_string_value(json_object_get(hmsm->latest_snapshots_js, m));
    if (uuid == nullptr)
        return nullptr;
    return json_object_get(json_object_get(hmsm->snapshots_js, m), uuid);
}

// The record for the call, under the held mutex; NULL when there is none.
json_t *find_record(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot)
{
    json_t *machine_js = json_object_get(hmsm->snapshots_js, machine_uuid(hmsm, machine));
    if (machine_js == nullptr) {
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "No %s snapshots exist for %s\n", hmsm->manager_name,
                  machine_uuid(hmsm, machine));
        return nullptr;
    }
    return snapshot != nullptr ? json_object_get(machine_js, snapshot) : latest_record(hmsm, machine);
}

// The latest record's "UUID" equals uuid (both may be missing).
bool latest_matches(hmond_snapshot_manager_t *hmsm, const char *machine, json_t *uuid)
{
    json_t *latest = latest_record(hmsm, machine);
    if (latest == nullptr)
        return uuid == nullptr;
    return uuid != nullptr && json_equal(json_object_get(latest, "UUID"), uuid);
}

// The client owner records of a record.
size_t client_owners(json_t *record)
{
    size_t n = 0;
    const char *owner;
    json_t *owner_js;
    json_object_foreach(json_object_get(record, "owners"), owner, owner_js) {
        if (strcmp(owner_type(owner_js), SNAPSHOT_OWNER_CLIENT) == 0)
            n++;
    }
    return n;
}

// Whether owner may take a client hold on record (NULL: a snapshot still to
// come) within the bounds of the machine's client holds. A hold the owner
// already has as a client is only renewed, so it always fits. The store
// mutex is held.
bool client_hold_fits(hmond_snapshot_manager_t *hmsm, const char *machine, json_t *record, const char *owner)
{
    json_t *existing = json_object_get(json_object_get(record, "owners"), owner);
    if (existing != nullptr && strcmp(owner_type(existing), SNAPSHOT_OWNER_CLIENT) == 0)
        return true;
    size_t snapshots = 0, owners = 0;
    const char *uuid;
    json_t *stored;
    json_object_foreach(json_object_get(hmsm->snapshots_js, machine_uuid(hmsm, machine)), uuid, stored) {
        size_t n = client_owners(stored);
        snapshots += n > 0;
        owners += n;
    }
    bool new_snapshot = record == nullptr || client_owners(record) == 0;
    return owners < SNAPSHOT_MAX_CLIENT_OWNERS && (!new_snapshot || snapshots < SNAPSHOT_MAX_CLIENT_SNAPSHOTS);
}

// False when type is "client" and the hold does not fit; the store mutex is held.
bool hold_admitted(hmond_snapshot_manager_t *hmsm, const char *machine, json_t *record, const char *owner,
                   const char *type)
{
    return strcmp(type, SNAPSHOT_OWNER_CLIENT) != 0 || client_hold_fits(hmsm, machine, record, owner);
}

// Whether a client hold would replace the owner record of another kind of
// owner: the manager's hold on its latest snapshot, a worker's or a
// transfer's. Anybody may take a client hold, so it never takes over one
// of those, which the client could then release. The store mutex is held.
bool takes_over(json_t *record, const char *owner, const char *type)
{
    json_t *existing = json_object_get(json_object_get(record, "owners"), owner);
    return strcmp(type, SNAPSHOT_OWNER_CLIENT) == 0 && existing != nullptr && strcmp(owner_type(existing), type) != 0;
}

// Logged, without the store mutex, for a client hold that was refused.
void warn_holds_full(hmond_snapshot_manager_t *hmsm, const char *machine)
{
    machine_words m(machine);
    INFO_MSG(INFO_WARN, "Client holds on %s snapshots for %s %s are at their limit (%d snapshots, %d owners)\n",
             hmsm->manager_name, m.a, m.b, SNAPSHOT_MAX_CLIENT_SNAPSHOTS, SNAPSHOT_MAX_CLIENT_OWNERS);
}

// A wait that could not park (rc -EBUSY: the parked requests are at their
// bound, or those of its client at its share; -E2BIG: the request would
// keep too much), logged; its result.
int refuse_wait(hmond_snapshot_manager_t *hmsm, const char *snapshot, const char *machine, int rc)
{
    snapshot_words s(hmsm, snapshot);
    machine_words m(machine);
    if (rc == -E2BIG)
        INFO_MSG(INFO_WARN, "A request with more than %d bytes of arguments does not wait for %s %s %s for %s %s\n",
                 SNAPSHOT_MAX_PARKED_REQUEST_SIZE, s.a, s.b, s.c, m.a, m.b);
    else
        INFO_MSG(INFO_WARN,
                 "Waiting requests are at their limit of %d, or its client's at %zu: not waiting for %s %s %s for "
                 "%s %s\n",
                 SNAPSHOT_MAX_PARKED_WAITS, parked_waits::share(), s.a, s.b, s.c, m.a, m.b);
    return rc;
}

void log_timed_out(hmond_snapshot_manager_t *hmsm, const char *snapshot, const char *machine)
{
    snapshot_words s(hmsm, snapshot);
    machine_words m(machine);
    INFO_MSG(INFO_INFO, "Timed out waiting for %s %s %s for %s %s\n", s.a, s.b, s.c, m.a, m.b);
}

// Whether the store has snapshots of the machine (its own machine always).
bool has_store(hmond_snapshot_manager_t *hmsm, const char *machine)
{
    mutex_guard lock(&hmsm->mutex);
    return json_object_get(hmsm->snapshots_js, machine_uuid(hmsm, machine)) != nullptr;
}

// The last hold went: tell the plug-in and remove the record (mutex held).
void remove_record(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot,
                   json_t *record)
{
    const char *m = machine_uuid(hmsm, machine);
    const char *uuid = snapshot != nullptr ? snapshot : json_string_value(json_object_get(record, "UUID"));
    json_ptr keep(json_incref(record));
    if (hmsm->snapshot_ops != nullptr && hmsm->snapshot_ops->snapshot_release_fn != nullptr)
        hmsm->snapshot_ops->snapshot_release_fn(hmsm, machine, uuid);
    INFO_MSG(INFO_INFO, "Released %s snapshot %s generation %d\n", hmsm->manager_name, uuid,
             (int)json_integer_value(json_object_get(record, "generation")));
    json_t *machine_js = json_object_get(hmsm->snapshots_js, m);
    if (uuid == nullptr || json_object_del(machine_js, uuid) != 0) {
        snapshot_words s(hmsm, snapshot);
        machine_words mw(machine);
        INFO_MSG(INFO_WARN, "%s %s %s for %s %s was not present", s.a, s.b, s.c, mw.a, mw.b);
    }
}

// Whether owner's hold on the record stays although owner releases it: a
// worker's hold on a snapshot that a request it parked obtained, which the
// request gets again when it goes on. The store mutex is held.
bool kept_for_parked(hmond_snapshot_manager_t *hmsm, const char *machine, json_t *record, const char *owner,
                     const char *type)
{
    const char *uuid = json_string_value(json_object_get(record, "UUID"));
    json_t *owner_js = json_object_get(json_object_get(record, "owners"), owner);
    if (uuid == nullptr || owner_js == nullptr || strcmp(type, SNAPSHOT_OWNER_WORKER) != 0 ||
        strcmp(owner_type(owner_js), SNAPSHOT_OWNER_WORKER) != 0 || !parked_waits::keeps(owner, hmsm, machine, uuid))
        return false;
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "%s snapshot %s stays held by worker %s for a waiting request\n",
              hmsm->manager_name, uuid, owner);
    return true;
}

// Drops owner's hold on the record, removing it with the last hold; the
// result of snapshot_unlock(). The store mutex is held.
int drop_hold(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot, json_t *record,
              const char *owner, const char *type)
{
    snapshot_words s(hmsm, snapshot);
    machine_words m(machine);
    json_t *owners = json_object_get(record, "owners");
    json_t *owner_js = json_object_get(owners, owner);
    if (owner_js == nullptr) {
        INFO_MSG(INFO_WARN, "%s %s does not own %s %s %s for %s %s\n", type, owner, s.a, s.b, s.c, m.a, m.b);
        return EACCES;
    }
    if (strcmp(owner_type(owner_js), type) != 0) {
        INFO_MSG(INFO_WARN, "%s %s does not have permission to unlock %s %s %s for %s %s\n", type, owner,
                 s.a, s.b, s.c, m.a, m.b);
        return EPERM;
    }
    json_object_del(owners, owner);
    if (json_object_size(owners) > 0) {
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "%s %s %s for %s %s has %zu owners left\n", s.a, s.b, s.c, m.a,
                  m.b, json_object_size(owners));
        return 0;
    }
    remove_record(hmsm, machine, snapshot, record);
    return 0;
}

} // namespace

namespace snapshot_internal {

const char *machine_uuid(hmond_snapshot_manager_t *hmsm, const char *machine)
{
    return machine != nullptr ? machine : hmond_uuid_str(hmsm->hmond);
}

snapshot_words::snapshot_words(hmond_snapshot_manager_t *hmsm, const char *snapshot)
{
    if (snapshot != nullptr) {
        a = hmsm->manager_name;
        b = "snapshot";
        c = snapshot;
    } else {
        a = "latest";
        b = hmsm->manager_name;
        c = "snapshot";
    }
}

machine_words::machine_words(const char *machine)
{
    a = machine != nullptr ? "machine" : "this";
    b = machine != nullptr ? machine : "machine";
}

json_t *owner_record(const char *owner, json_t *lock_time, const char *type)
{
    if (lock_time == nullptr)
        return nullptr;
    return json_pack("{s:s,s:O,s:s}", "UUID", owner, "lockTime", lock_time, "type", type);
}

const char *owner_type(json_t *owner)
{
    const char *type = json_string_value(json_object_get(owner, "type"));
    return type != nullptr ? type : "";
}

json_t *note_latest(hmond_snapshot_manager_t *hmsm, const char *machine)
{
    mutex_guard lock(&hmsm->mutex);
    return json_incref(json_object_get(latest_record(hmsm, machine), "UUID"));
}

bool wait_over(hmond_snapshot_manager_t *hmsm, const char *machine, snapshot_update_type_t mode, json_t *noted)
{
    return mode == SNAPSHOT_UPDATE_NONE ? latest_record(hmsm, machine) != nullptr
                                        : !latest_matches(hmsm, machine, noted);
}

void latest_changed(hmond_snapshot_manager_t *hmsm)
{
    pthread_cond_broadcast(&hmsm->update_done_cv);
    parked_waits::wake(hmsm);
}

int wait_for_latest(hmond_snapshot_manager_t *hmsm, const char *machine, int timeout,
                    snapshot_update_type_t mode, json_t *noted, parked_waits::request *rs)
{
    if (timeout == 0) {
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "No need to wait for %s snapshot\n", hmsm->manager_name);
        return 0;
    }
    struct timespec deadline = {};
    if (timeout > 0)
        deadline.tv_sec = time(nullptr) + timeout;
    int rc = 0;
    mutex_guard lock(&hmsm->mutex);
    for (;;) {
        if (wait_over(hmsm, machine, mode, noted))
            break;
        if (!manager_runs(hmsm)) {
            DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "%s is stopping: no new snapshot to wait for\n",
                      hmsm->manager_name);
            rc = -ETIMEDOUT;
            break;
        }
        if (rs != nullptr) {
            // Registered under the store mutex: the snapshot that ends the
            // wait is published under it too, so it cannot be missed.
            parked_waits::parking p = parked_waits::park(rs, hmsm, machine, mode, noted, deadline.tv_sec);
            rc = p == parked_waits::parking::parked ? -EINPROGRESS
                 : p == parked_waits::parking::full ? -EBUSY
                                                    : -E2BIG;
            break;
        }
        int w = timeout > 0 ? pthread_cond_timedwait(&hmsm->update_done_cv, &hmsm->mutex, &deadline)
                            : pthread_cond_wait(&hmsm->update_done_cv, &hmsm->mutex);
        if (w == ETIMEDOUT) {
            rc = -ETIMEDOUT;
            break;
        }
    }
    return rc;
}

} // namespace snapshot_internal

extern "C" {

const char *update_reason_str(hmond_snapshot_update_reason_t reason)
{
    unsigned r = (unsigned)reason;
    return r < sizeof(reason_texts) / sizeof(reason_texts[0]) ? reason_texts[r] : "Unknown";
}

hmond_snapshot_update_request_t *new_update_request(hmond_snapshot_update_reason_t reason, const char *source)
{
    auto *req = static_cast<hmond_snapshot_update_request_t *>(calloc(1, sizeof(hmond_snapshot_update_request_t)));
    if (req == nullptr)
        return nullptr;
    req->reason = reason;
    req->source = source != nullptr ? strdup(source) : generate_uuid_str();
    if (req->source == nullptr) {
        free(req);
        return nullptr;
    }
    return req;
}

void free_update_request(hmond_snapshot_update_request_t *request)
{
    if (request == nullptr)
        return;
    free(request->source);
    free(request);
}

json_t *snapshots_for_machine(hmond_snapshot_manager_t *hmsm, const char *machine)
{
    require_lock(hmsm, "Attempted to obtain machine snapsots without lock");
    return json_object_get(hmsm->snapshots_js, machine_uuid(hmsm, machine));
}

json_t *latest_snapshot_for_machine(hmond_snapshot_manager_t *hmsm, const char *machine)
{
    require_lock(hmsm, "Attempted to obtain latest snapshot without lock");
    return latest_record(hmsm, machine);
}

json_t *snapshot_for_uuid(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot)
{
    pthread_mutex_lock(&hmsm->mutex);
    json_t *record = find_record(hmsm, machine, snapshot);
    if (record == nullptr)
        pthread_mutex_unlock(&hmsm->mutex);
    return record;
}

json_t *snapshot_lock(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot,
                      const char *owner, const char *type)
{
    snapshot_words s(hmsm, snapshot);
    machine_words m(machine);
    json_t *record = snapshot_for_uuid(hmsm, machine, snapshot);
    if (record == nullptr) {
        INFO_MSG(INFO_WARN, "No %s %s %s is available for %s %s\n", s.a, s.b, s.c, m.a, m.b);
        errno = ENOENT;
        return nullptr;
    }
    if (takes_over(record, owner, type)) {
        pthread_mutex_unlock(&hmsm->mutex);
        INFO_MSG(INFO_WARN, "%s %s does not have permission to lock %s %s %s for %s %s\n", type, owner, s.a, s.b,
                 s.c, m.a, m.b);
        errno = EPERM;
        return nullptr;
    }
    if (!hold_admitted(hmsm, machine, record, owner, type)) {
        pthread_mutex_unlock(&hmsm->mutex);
        warn_holds_full(hmsm, machine);
        errno = ENOSPC;
        return nullptr;
    }
    json_ptr now(json_now());
    json_t *owner_js = owner_record(owner, now.get(), type);
    if (owner_js == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create lock structure for %s owner %s\n", type, owner);
        pthread_mutex_unlock(&hmsm->mutex);
        errno = ENOMEM;
        return nullptr;
    }
    json_t *owners = json_object_get(record, "owners");
    if (json_object_set_new(owners, owner, owner_js) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to add owner %s for %s %s %s for %s %s\n", owner, s.a, s.b, s.c, m.a, m.b);
        pthread_mutex_unlock(&hmsm->mutex);
        errno = ENOMEM;
        return nullptr;
    }
    size_t n = json_object_size(owners);
    pthread_mutex_unlock(&hmsm->mutex);
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "%s %s %s for %s %s now has %zu owners\n", s.a, s.b, s.c, m.a, m.b, n);
    return record;
}

int snapshot_unlock(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot,
                    const char *owner, const char *type)
{
    snapshot_words s(hmsm, snapshot);
    machine_words m(machine);
    json_t *record = snapshot_for_uuid(hmsm, machine, snapshot);
    if (record == nullptr) {
        INFO_MSG(INFO_WARN, "No %s %s %s is available for %s %s\n", s.a, s.b, s.c, m.a, m.b);
        return ENOENT;
    }
    int rc = kept_for_parked(hmsm, machine, record, owner, type)
                 ? 0
                 : drop_hold(hmsm, machine, snapshot, record, owner, type);
    pthread_mutex_unlock(&hmsm->mutex);
    return rc;
}

int snapshot_release(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot,
                     const char *owner, const char *type)
{
    return snapshot_unlock(hmsm, machine, snapshot, owner, type);
}

boolean_t hmsm_has_latest(hmond_snapshot_manager_t *hmsm, const char *machine)
{
    return latest_snapshot_for_machine(hmsm, machine) != nullptr ? B_TRUE : B_FALSE;
}

boolean_t hmsm_latest_is(hmond_snapshot_manager_t *hmsm, const char *machine, json_t *uuid)
{
    require_lock(hmsm, "Attempted to obtain latest snapshot without lock");
    return latest_matches(hmsm, machine, uuid) ? B_TRUE : B_FALSE;
}

int snapshot_wait(hmond_snapshot_manager_t *hmsm, const char *machine, int timeout, snapshot_update_type_t mode)
{
    parked_waits::request *rs = parked_waits::current();
    parked_waits::turn t = rs != nullptr ? rs->begin_step() : parked_waits::turn();
    int rc;
    switch (t.kind) {
    case parked_waits::turn::after_park:
        return -EINPROGRESS;
    case parked_waits::turn::replay:
        return t.replayed->rc;
    case parked_waits::turn::resumed:
        rc = t.timed_out ? -ETIMEDOUT : 0;
        break;
    default: {
        if (timeout != 0 && !has_store(hmsm, machine)) {
            rc = -ENOENT;
            break;
        }
        json_ptr noted(timeout != 0 ? note_latest(hmsm, machine) : nullptr);
        rc = wait_for_latest(hmsm, machine, timeout, mode, noted.get(), rs);
        if (rc == -EINPROGRESS)
            return rc;
        if (rc == -EBUSY || rc == -E2BIG)
            refuse_wait(hmsm, nullptr, machine, rc);
        break;
    }
    }
    if (rs != nullptr)
        rs->record(rc, hmsm, machine, nullptr);
    return rc;
}

// Holds the record for owner and lends its values; 0, ENOSPC, EPERM or
// ENOENT. *held is the held snapshot's UUID text (valid while it is held).
static int hold_record(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot,
                       const char *owner, const char *type, const char **held, json_t **uuid, json_t **data,
                       json_t **timestamp, json_t **generation)
{
    json_t *record = snapshot_lock(hmsm, machine, snapshot, owner, type);
    if (record == nullptr && (errno == ENOSPC || errno == EPERM))
        return errno;
    if (record == nullptr) {
        snapshot_words s(hmsm, snapshot);
        machine_words m(machine);
        INFO_MSG(INFO_WARN, "No %s %s %s exists for %s %s\n", s.a, s.b, s.c, m.a, m.b);
        return ENOENT;
    }
    *held = json_string_value(json_object_get(record, "UUID"));
    if (uuid != nullptr)
        *uuid = json_object_get(record, "UUID");
    if (data != nullptr)
        *data = json_object_get(record, "snapshot");
    if (timestamp != nullptr)
        *timestamp = json_object_get(record, "timeStamp");
    if (generation != nullptr)
        *generation = json_object_get(record, "generation");
    return 0;
}

// Waits as the mode says, the new latest being one that differs from noted,
// parking the request rs instead of blocking when there is one. 0 once the
// wait is over; ETIMEDOUT; ENOENT (no snapshots of the machine at all),
// ENOSPC (a client hold that cannot be taken), EBUSY (too many parked
// requests), E2BIG (a request too large to park) at once; EINPROGRESS when
// rs was parked. A refresh asks for its update whether or not it can then
// wait: the snapshot it asks for ends the waits of others too.
static int wait_as_asked(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot,
                         const char *owner, const char *type, snapshot_update_type_t mode, int timeout,
                         json_t *noted, parked_waits::request *rs)
{
    snapshot_words s(hmsm, snapshot);
    machine_words m(machine);
    if (!has_store(hmsm, machine)) {
        INFO_MSG(INFO_WARN, "No %s %s %s exists for %s %s\n", s.a, s.b, s.c, m.a, m.b);
        return ENOENT;
    }
    if (mode == SNAPSHOT_UPDATE_AND_WAIT || mode == SNAPSHOT_WAIT_NEW) {
        // A hold on a snapshot still to come that could not be taken is
        // refused before it starts an update or waits.
        bool admitted;
        {
            mutex_guard lock(&hmsm->mutex);
            admitted = hold_admitted(hmsm, machine, nullptr, owner, type);
        }
        if (!admitted) {
            warn_holds_full(hmsm, machine);
            return ENOSPC;
        }
        if (timeout == 0)
            timeout = -1;
        if (mode == SNAPSHOT_UPDATE_AND_WAIT)
            snapshot_initiate_update(hmsm, SNAPSHOT_UPDATE_REQUEST_USER, owner);
    }
    int rc = wait_for_latest(hmsm, machine, timeout, mode, noted, rs);
    if (rc == -EINPROGRESS)
        return EINPROGRESS;
    if (rc == -EBUSY || rc == -E2BIG)
        return -refuse_wait(hmsm, snapshot, machine, rc);
    if (rc != 0) {
        log_timed_out(hmsm, snapshot, machine);
        return ETIMEDOUT;
    }
    return 0;
}

// Waits as the mode says, then holds the snapshot for owner. On a worker
// thread each call is one step of its request: in a run after a park the
// calls made before it hold again what they held, and the call that parked
// goes on from its wait's end.
static int obtain_after(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot,
                        const char *owner, const char *type, snapshot_update_type_t mode, int timeout,
                        json_t *noted, json_t **uuid, json_t **data, json_t **timestamp, json_t **generation)
{
    parked_waits::request *rs = parked_waits::current();
    parked_waits::turn t = rs != nullptr ? rs->begin_step() : parked_waits::turn();
    const char *held = nullptr;
    int rc;
    switch (t.kind) {
    case parked_waits::turn::after_park:
        return EINPROGRESS;
    case parked_waits::turn::replay:
        if (t.replayed->rc != 0)
            return t.replayed->rc;
        return hold_record(t.replayed->hmsm, t.replayed->has_machine ? t.replayed->machine.c_str() : nullptr,
                           t.replayed->uuid.c_str(), owner, type, &held, uuid, data, timestamp, generation);
    case parked_waits::turn::resumed:
        rc = t.timed_out ? ETIMEDOUT : 0;
        if (rc != 0)
            log_timed_out(hmsm, snapshot, machine);
        break;
    default:
        rc = wait_as_asked(hmsm, machine, snapshot, owner, type, mode, timeout, noted, rs);
        if (rc == EINPROGRESS)
            return rc;
        break;
    }
    if (rc == 0)
        rc = hold_record(hmsm, machine, snapshot, owner, type, &held, uuid, data, timestamp, generation);
    if (rs != nullptr)
        rs->record(rc, hmsm, machine, rc == 0 ? held : nullptr, strcmp(type, SNAPSHOT_OWNER_WORKER) == 0);
    return rc;
}

int snapshot_obtain(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot,
                    const char *owner, const char *type, snapshot_update_type_t mode, int timeout,
                    json_t **uuid, json_t **data, json_t **timestamp, json_t **generation)
{
    // The snapshot to be replaced is the latest one when the call began, so
    // an update that finishes before the wait starts still ends the wait.
    json_ptr noted(note_latest(hmsm, machine));
    return obtain_after(hmsm, machine, snapshot, owner, type, mode, timeout, noted.get(), uuid, data,
                        timestamp, generation);
}

int snapshot_obtain_newer(hmond_snapshot_manager_t *hmsm, const char *machine, const char *after,
                          const char *owner, const char *type, int timeout, json_t **uuid, json_t **data,
                          json_t **timestamp, json_t **generation)
{
    json_ptr noted(json_string(after));
    return obtain_after(hmsm, machine, nullptr, owner, type, SNAPSHOT_WAIT_NEW, timeout, noted.get(), uuid, data,
                        timestamp, generation);
}

void snapshot_initiate_update(hmond_snapshot_manager_t *hmsm, hmond_snapshot_update_reason_t reason,
                              const char *source)
{
    mutex_guard lock(&hmsm->mutex);
    if (hmsm->active_update_request != nullptr) {
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "%s is already serving %s from %s: dropping %s from %s\n",
                  hmsm->manager_name, update_reason_str(hmsm->active_update_request->reason),
                  hmsm->active_update_request->source, update_reason_str(reason),
                  source != nullptr ? source : "(none)");
        return;
    }
    hmond_snapshot_update_request_t *req = new_update_request(reason, source);
    if (req == nullptr || port_send(hmsm->port, 0, req) != 0) {
        INFO_MSG(INFO_WARN, "Failed to queue %s update request for %s\n", update_reason_str(reason),
                 hmsm->manager_name);
        free_update_request(req);
    }
}

void snapshot_set_update_request(hmond_snapshot_manager_t *hmsm, hmond_snapshot_update_request_t *request)
{
    mutex_guard lock(&hmsm->mutex);
    hmsm->active_update_request = request;
}

boolean_t snapshot_owner_type_is(json_t *owner, const char **types)
{
    const char *type = owner_type(owner);
    for (const char **t = types; t != nullptr && *t != nullptr; t++)
        if (strcmp(type, *t) == 0)
            return B_TRUE;
    return B_FALSE;
}

json_t *owners_of_type(json_t *owners, const char **types)
{
    json_t *uuids = json_array();
    if (uuids == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate owner UUID array\n");
        return nullptr;
    }
    const char *key;
    json_t *owner;
    json_object_foreach(owners, key, owner) {
        if (snapshot_owner_type_is(owner, types) && json_array_append_new(uuids, json_string(key)) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to allocate owner UUID array\n");
            json_decref(uuids);
            return nullptr;
        }
    }
    return uuids;
}

void snapshot_remove_owners(json_t *machines, const char **types)
{
    const char *machine;
    json_t *records;
    json_object_foreach(machines, machine, records) {
        const char *uuid;
        json_t *record;
        json_object_foreach(records, uuid, record) {
            json_t *owners = json_object_get(record, "owners");
            const char *owner;
            json_t *owner_js;
            void *tmp;
            json_object_foreach_safe(owners, tmp, owner, owner_js) {
                if (snapshot_owner_type_is(owner_js, types))
                    json_object_del(owners, owner);
            }
        }
    }
}

} // extern "C"
