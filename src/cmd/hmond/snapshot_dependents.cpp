// Dependents: a manager that reads the snapshots of other managers (the
// health summary) declares them in dependency rows. Before its own update it
// may ask each of them for a DEPENDENT update and then waits until every
// resolved row is marked ready again; its handler of the snapshot-update
// event marks a row ready when that manager's new snapshot arrives.
//
// The wait ends when every row is ready, when the manager is stopping, or
// after a time limit, so a dependent whose updates keep failing cannot hold
// the parent back for ever. The same limit bounds a parent's own waits for
// its dependents' snapshots (snapshot_dependents_timeout); test builds
// shorten it with HMOND_DEPENDENTS_TIMEOUT (seconds, 1 to 60).

#include "snapshot_internal.h"

#include <errno.h>

#include <cstdlib>
#include <ctime>

using namespace snapshot_internal;

namespace {

// How long an update waits for its dependents.
const int dependents_wait_s = 60;

int configured_timeout()
{
#ifdef HMON_TEST_SWITCHES
    const char *env = getenv("HMOND_DEPENDENTS_TIMEOUT");
    long value = env != nullptr ? strtol(env, nullptr, 10) : 0;
    if (value >= 1 && value <= dependents_wait_s)
        return (int)value;
#endif
    return dependents_wait_s;
}

bool all_ready(hmond_snapshot_manager_t *hmsm)
{
    for (unsigned i = 0; i < hmsm->n_dependents; i++) {
        const hmond_dependent_snapshot_mgr_t &row = hmsm->dependents[i];
        if (row.hmsm != nullptr && !row.update_ready)
            return false;
    }
    return true;
}

hmond_dependent_snapshot_mgr_t *row_for(hmond_snapshot_manager_t *parent, hmond_snapshot_manager_t *hmsm)
{
    for (unsigned i = 0; hmsm != nullptr && i < parent->n_dependents; i++)
        if (parent->dependents[i].hmsm == hmsm)
            return &parent->dependents[i];
    return nullptr;
}

} // namespace

extern "C" {

int snapshot_dependents_timeout(void)
{
    return configured_timeout();
}

boolean_t snapshot_mgr_is_dependent(hmond_snapshot_manager_t *parent, hmond_snapshot_manager_t *hmsm)
{
    mutex_guard lock(&parent->dep_mutex);
    return row_for(parent, hmsm) != nullptr ? B_TRUE : B_FALSE;
}

int set_dependent_snapshot_updated(hmond_snapshot_manager_t *parent, hmond_snapshot_manager_t *hmsm,
                                   boolean_t ready)
{
    mutex_guard lock(&parent->dep_mutex);
    hmond_dependent_snapshot_mgr_t *row = row_for(parent, hmsm);
    if (row == nullptr)
        return -1;
    row->update_ready = ready;
    pthread_cond_broadcast(&parent->dep_cv);
    return 0;
}

boolean_t all_dependent_snapshots_updated(hmond_snapshot_manager_t *hmsm)
{
    mutex_guard lock(&hmsm->dep_mutex);
    return all_ready(hmsm) ? B_TRUE : B_FALSE;
}

void update_dependent_snapshots(hmond_snapshot_manager_t *hmsm, boolean_t initiate)
{
    mutex_guard lock(&hmsm->dep_mutex);
    if (initiate) {
        for (unsigned i = 0; i < hmsm->n_dependents; i++) {
            hmond_dependent_snapshot_mgr_t &row = hmsm->dependents[i];
            if (row.hmsm == nullptr)
                continue;
            row.update_ready = B_FALSE;
            snapshot_initiate_update(row.hmsm, SNAPSHOT_UPDATE_REQUEST_DEPENDENT, hmsm->manager_uuid_str);
        }
    }
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);  // the clock of pthread_cond_timedwait
    deadline.tv_sec += snapshot_dependents_timeout();
    while (!all_ready(hmsm) && manager_runs(hmsm)) {
        if (pthread_cond_timedwait(&hmsm->dep_cv, &hmsm->dep_mutex, &deadline) == ETIMEDOUT) {
            INFO_MSG(INFO_WARN, "Timed out waiting for the dependents of %s\n", hmsm->manager_name);
            break;
        }
    }
}

} // extern "C"
