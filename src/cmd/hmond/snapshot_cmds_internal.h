/*
 * What the standard snapshot commands share: reading the snapshot selection
 * arguments, refusing their contradictions, and a hold that remembers
 * exactly which snapshot it obtained so that it can release that one (and
 * not whatever is latest by then). Internal to hmond.
 */
#ifndef HMOND_SNAPSHOT_CMDS_INTERNAL_H
#define HMOND_SNAPSHOT_CMDS_INTERNAL_H

#include "hmond.h"

#include <errno.h>

#include <string>

namespace snapshot_cmds {

/* The default time-out of a selection, in seconds. */
constexpr int64_t default_timeout = 180;

/* The selection arguments of a request; absent or mistyped ones keep the defaults. */
struct selection {
    const char *machine = nullptr;         /* "machineUUID"; NULL: this machine */
    const char *snapshot = nullptr;        /* "snapshotUUID"; NULL: the latest */
    boolean_t refresh = B_FALSE;           /* "refreshCache" */
    boolean_t wait = B_FALSE;              /* "waitForUpdate" */
    int64_t timeout = default_timeout;     /* "timeout", seconds */
};

selection read_selection(json_t *request);

/* Pushes EINVAL for the first contradiction among the arguments; false when there was one. */
bool selection_consistent(hmond_worker_t *worker, const selection &sel);

/* The wait mode for the two flags. */
snapshot_update_type_t update_type(boolean_t refresh, boolean_t wait);

/* A time-out in seconds as the hold takes it: an int, clamped to the int range. */
int hold_timeout(int64_t seconds);

/* " with UUID " when a UUID was asked for, else "" (for the obtain failure texts). */
const char *with_uuid(const char *snapshot);
/*
 * What follows "Failed to obtain ... snapshot" in the error of an obtain
 * that ended with rc: ", timed out", ", too many requests are waiting",
 * ", the request is too large to wait", or "" for any other failure.
 */
const char *obtain_failure_suffix(int rc);

/*
 * Runs a handler's body so that no exception leaves the handler: memory
 * that runs out in the C++ parts becomes an ENOMEM failure of the request.
 */
template <typename Body>
void run_guarded(hmond_worker_t *worker, Body &&body) noexcept
{
    try {
        body();
    } catch (...) {
        add_worker_error(worker, ENOMEM, "Out of memory");
    }
}

/*
 * One hold on one snapshot for one owner. obtain() waits and holds as
 * snapshot_obtain() does; the destructor releases the hold (by the UUID
 * obtained, on the same machine, with the same owner and type) unless
 * keep() was called.
 */
class snapshot_hold {
public:
    snapshot_hold(hmond_snapshot_manager_t *hmsm, const char *machine, const char *owner, const char *type);
    ~snapshot_hold();
    snapshot_hold(const snapshot_hold &) = delete;
    snapshot_hold &operator=(const snapshot_hold &) = delete;

    /* The result of snapshot_obtain(): 0, ETIMEDOUT or ENOENT. */
    int obtain(const char *snapshot, snapshot_update_type_t mode, int timeout);
    /* Waits for a latest snapshot other than `after` and holds it; as obtain(). */
    int obtain_newer(const char *after, int timeout);
    /* The UUID of the held snapshot ("" when none is held). */
    const char *held_uuid() const { return held_ ? uuid_.c_str() : ""; }
    /* Drops the hold now (once); the result of snapshot_release(), 0 when nothing is held. */
    int release();
    /* Leaves the hold in place beyond this object. */
    void keep() { held_ = false; }
    /* Whether other holds the same snapshot of the same machine. */
    bool same_snapshot(const snapshot_hold &other) const;

    /* Borrowed from the held record; valid while the hold stands. */
    json_t *uuid = nullptr;
    json_t *data = nullptr;
    json_t *timestamp = nullptr;
    json_t *generation = nullptr;

private:
    hmond_snapshot_manager_t *hmsm_;
    std::string machine_;                  /* empty: this machine */
    bool has_machine_;
    std::string owner_, type_, uuid_;
    bool held_ = false;

    int took(int rc);
};

} // namespace snapshot_cmds

#endif
