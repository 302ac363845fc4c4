/*
 * Commands of the test snapshot managers: take and drop holds through the
 * daemon's snapshot_obtain() and snapshot_release(), so end-to-end tests
 * can hold snapshots as clients, wait for updates and read what the store
 * holds. Each test plug-in names its own rows (command names are global).
 */
#ifndef TEST_CMDS_H
#define TEST_CMDS_H

#include <hmond.h>

/*
 * Required "ownerUUID"; optional "ownerType" (default "client"),
 * "machineUUID", "snapshotUUID", "mode" (0 none, 1 update and wait, 2 wait
 * for new) and "timeout" (seconds, default 0). Answers {"snapshotUUID",
 * "generation", "objects": number of objects in "UUIDIndex"}.
 */
void test_cmd_hold(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response);
/* Required "snapshotUUID" and "ownerUUID"; optional "ownerType", "machineUUID". */
void test_cmd_release(hmond_worker_t *w, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response);

extern const char *test_hold_req_args[];
extern const char *test_hold_opt_args[];
extern const char *test_release_req_args[];
extern const char *test_release_opt_args[];

#endif
