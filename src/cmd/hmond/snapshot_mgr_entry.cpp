// Entry points of the snapshot managers. The managers themselves are not
// built yet: these calls only say so at Debug, and the daemon runs with no
// manager loaded.

#include "hmond.h"

extern "C" {

int hmond_load_snapshot_managers(hmond_state_t *)
{
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Snapshot managers are not built yet\n");
    return 0;
}

int hmond_start_snapshot_managers(hmond_state_t *)
{
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Snapshot managers are not built yet: none started\n");
    return 0;
}

int hmond_shutdown_snapshot_managers(hmond_state_t *, boolean_t)
{
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Snapshot managers are not built yet: none to shut down\n");
    return 0;
}

void hmond_signal_snapshot_managers(hmond_state_t *) {}

hmond_snapshot_manager_t *snapshot_manager_for_thread(hmond_state_t *, pthread_t)
{
    return nullptr;
}

hmond_snapshot_manager_t *snapshot_manager_at(hmond_state_t *, uint32_t)
{
    return nullptr;
}

const hmond_cmd_t *snapshot_manager_cmds(hmond_snapshot_manager_t *)
{
    return nullptr;
}

const char *snapshot_manager_name(hmond_snapshot_manager_t *)
{
    return "";
}

} // extern "C"
