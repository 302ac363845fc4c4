/*
 * Helpers shared by the snapshot-manager sources of hmond; not part of the
 * plug-in contract (hmond_snapshot.h is).
 */
#ifndef HMOND_SNAPSHOT_INTERNAL_H
#define HMOND_SNAPSHOT_INTERNAL_H

#include "hmond.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace parked_waits {
class request;
}

namespace snapshot_internal {

/* Owns one JSON reference. */
struct json_decref_deleter {
    void operator()(json_t *js) const { json_decref(js); }
};
using json_ptr = std::unique_ptr<json_t, json_decref_deleter>;

/* A scoped lock on a pthread mutex. */
class mutex_guard {
public:
    explicit mutex_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~mutex_guard() { pthread_mutex_unlock(m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

private:
    pthread_mutex_t *m_;
};

/* The manager's run flag, read and written atomically (it is polled by other threads). */
inline bool manager_runs(const hmond_snapshot_manager_t *hmsm)
{
    return __atomic_load_n(&hmsm->run, __ATOMIC_ACQUIRE) != B_FALSE;
}
inline void set_manager_run(hmond_snapshot_manager_t *hmsm, boolean_t value)
{
    __atomic_store_n(&hmsm->run, value, __ATOMIC_RELEASE);
}

/* The started flag likewise: lookups by thread read it from any thread. */
inline bool manager_started(const hmond_snapshot_manager_t *hmsm)
{
    return __atomic_load_n(&hmsm->started, __ATOMIC_ACQUIRE) != B_FALSE;
}
inline void set_manager_started(hmond_snapshot_manager_t *hmsm, boolean_t value)
{
    __atomic_store_n(&hmsm->started, value, __ATOMIC_RELEASE);
}

/*
 * Whether a snapshot may be numbered generation: the counter then moves on
 * to generation + 1, so the largest value there is cannot be used. The one
 * check of the update that numbers snapshots and of the load that restores
 * the counter, so the counter never overflows.
 */
inline bool generation_can_follow(int64_t generation)
{
    return generation < INT64_MAX;
}

/*
 * The largest generation counter a load restores: from there a manager can
 * go on updating for as long as it will ever run (2^62 more snapshots). A
 * larger counter, which only a damaged file holds, would leave a manager
 * that stops updating after a few snapshots.
 */
constexpr int64_t SNAPSHOT_MAX_LOADED_GENERATION = (int64_t)1 << 62;

/* The machine's UUID text: machine itself, or this daemon's UUID for NULL. */
const char *machine_uuid(hmond_snapshot_manager_t *hmsm, const char *machine);

/*
 * The words that name a snapshot and a machine in messages:
 * "<manager> snapshot <uuid>" or "latest <manager> snapshot", and
 * "machine <uuid>" or "this machine".
 */
struct snapshot_words {
    const char *a, *b, *c;
    snapshot_words(hmond_snapshot_manager_t *hmsm, const char *snapshot);
};
struct machine_words {
    const char *a, *b;
    explicit machine_words(const char *machine);
};

/* The owner record {"UUID", "lockTime", "type"} (new reference), or NULL. */
json_t *owner_record(const char *owner, json_t *lock_time, const char *type);
/* The "type" text of an owner record, "" when it has none. */
const char *owner_type(json_t *owner);

/*
 * Waits, as snapshot_wait() does, for the machine's latest snapshot to be
 * other than `noted` (the latest UUID when the caller began, or NULL);
 * 0 or -ETIMEDOUT. With a request (a call on a worker thread) a wait that
 * is not over at once parks the request instead (parked_waits.h):
 * -EINPROGRESS, or -EBUSY when the parked requests are at their bound, or
 * -E2BIG when the request would keep more than one may.
 */
int wait_for_latest(hmond_snapshot_manager_t *hmsm, const char *machine, int timeout,
                    snapshot_update_type_t mode, json_t *noted, parked_waits::request *rs = nullptr);
/*
 * Whether a wait in the mode is over: the machine has a latest snapshot
 * (mode NONE), or one other than noted (the other modes). `mutex` is held.
 */
bool wait_over(hmond_snapshot_manager_t *hmsm, const char *machine, snapshot_update_type_t mode, json_t *noted);
/*
 * A machine's latest snapshot changed, or the manager is stopping: wakes
 * every waiter, blocked or parked. `mutex` is held.
 */
void latest_changed(hmond_snapshot_manager_t *hmsm);
/* The UUID of the machine's current latest record (new reference), or NULL. */
json_t *note_latest(hmond_snapshot_manager_t *hmsm, const char *machine);

/* Applies a valid overlay copy to the data; 0, or -1 when an item cannot be added. */
int apply_overlay(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *overlay);
/* A deep copy of the overlay when it is valid (validated without a worker), and overlay_only. */
json_t *overlay_copy(hmond_snapshot_manager_t *hmsm, boolean_t *overlay_only);

/*
 * Returns once no monitor thread is handing a snapshot to the peers or the
 * publisher; managers whose `run` is clear start no new hand-over.
 */
void wait_for_announcements();

/*
 * Drops the caller's reference to value on a background thread (here when
 * that thread cannot run). For large trees nobody reads any more, such as a
 * replaced snapshot record; values shared with live data stay valid.
 */
void release_in_background(json_t *value);
/* Returns once every value handed to release_in_background() is released. */
void wait_for_background_releases();

/*
 * While one lives, the values this thread hands to release_in_background()
 * wait; they go to the background thread when it ends (so that the release
 * does not run beside the work the batch covers). Batches nest.
 */
class release_batch {
public:
    release_batch();
    ~release_batch();
    release_batch(const release_batch &) = delete;
    release_batch &operator=(const release_batch &) = delete;

private:
    std::vector<json_t *> *outer_;
    std::vector<json_t *> values_;
};

/* The manager being initialised by the loader, or NULL (destroy leaves closing it to the loader). */
extern hmond_snapshot_manager_t *manager_in_init;

/*
 * Key maps as a snapshot file stores them (stored_key_maps.cpp): keys
 * without a backslash under their index's name, those with one under the
 * index's name followed by "EscapedKeys".
 *
 * key_maps_from_file: the manager's in-memory maps (new reference) for the
 * file's "keyMaps" (saved, already checked to be objects of UUID texts;
 * path names the file in messages), with an empty map for every summary
 * index the file has none for. Keys that an earlier build stored are read
 * in that build's meaning; one that can mean two texts is dropped. NULL
 * when memory ran out.
 *
 * key_maps_for_file: the file's "keyMaps" for the in-memory maps (new
 * reference; the UUID texts are shared), or NULL when memory ran out.
 */
json_t *key_maps_from_file(hmond_snapshot_manager_t *hmsm, json_t *saved, const char *path);
json_t *key_maps_for_file(json_t *maps);

/* The debug-mask name of a manager: its name, first letter upper-cased, then "Snapshots". */
std::string debug_mask_name(const char *manager_name);

} // namespace snapshot_internal

#endif
