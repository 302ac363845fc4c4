/*
 * The standard snapshot commands: the family of commands that every
 * snapshot-manager plug-in answers about its own snapshots, implemented once
 * by the daemon. A plug-in declares them in its command table with its
 * manager name as the noun of every command name ("listDisks", "getDisk",
 * "holdDiskSnapshot", ...); snapshot_cmd_rows() builds those rows. Each
 * handler learns its manager from the `hmsm` of the row it answers.
 *
 * Every handler has the cmd_processor_t signature, runs on a worker thread,
 * reports failures only on the worker's error stack (add_worker_error) and
 * leaves its result under "response"; the handlers that select a snapshot
 * add "snapshotUUID", "snapshotTime" and "snapshotGeneration" beside it.
 * Handlers that read a snapshot hold it as the worker for the length of the
 * request and release exactly the snapshot they obtained before returning;
 * what they put in the answer is shared by reference with the held data,
 * so a wrapper that edits an answer must copy what it changes.
 *
 * Included by hmond_snapshot.h (and so by hmond.h).
 */
#ifndef HMOND_SNAPSHOT_CMDS_H
#define HMOND_SNAPSHOT_CMDS_H

#include "hmond.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Handlers ------------------------------------------------------------ */

/* "hold<N>Snapshot": holds a snapshot for the client "ownerUUID" until it releases it. */
void cmd_snapshot_hold(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request,
                       json_t *response);
/* "release<N>Snapshot": drops the client hold of "ownerUUID" on "snapshotUUID". */
void cmd_snapshot_release(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request,
                          json_t *response);
/* "list<N>Snapshots": the UUIDs of a machine's stored snapshots. */
void cmd_snapshot_info_list(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request,
                            json_t *response);
/* "get<N>Snapshot": the description of one stored snapshot, or of all of a machine's. */
void cmd_snapshot_info_get(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request,
                           json_t *response);
/* "set<N>UpdateInterval": re-arms the interval timer, optionally in the configuration file. */
void cmd_snapshot_set_update_interval(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm,
                                      json_t *request, json_t *response);
/* "set<N>Overlay": the request's data becomes the overlay of the next updates. */
void cmd_snapshot_set_overlay(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request,
                              json_t *response);
/* "clear<N>Overlay": drops the overlay. */
void cmd_snapshot_clear_overlay(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request,
                                json_t *response);

/*
 * A plug-in's rule for keeping an object in a list or get answer: called
 * with the request, the held snapshot data, the value stored under one index
 * key and the wrapper's argument; B_TRUE keeps the value.
 */
typedef boolean_t (*snapshot_filter_fn_t)(json_t *request, json_t *data, json_t *value, void *arg);

/* "list<N>s": the keys of one index ("index", default "UUID") whose values pass filter (NULL: all). */
void snapshot_list_filtered(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request,
                            json_t *response, snapshot_filter_fn_t filter, void *arg);
void cmd_snapshot_list(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request,
                       json_t *response);
/*
 * "get<N>": the value under one exact key, the values whose keys match one
 * "<index>RegEx" expression, or every object (those that pass filter, NULL:
 * all; the filter applies only to the last form).
 */
void snapshot_get_filtered(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request,
                           json_t *response, snapshot_filter_fn_t filter, void *arg);
void cmd_snapshot_get(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request,
                      json_t *response);
/* "get<N>Summary": one array per summary index, named after the index with "s" appended. */
void cmd_snapshot_summary(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request,
                          json_t *response);
/* "diff<N>Snapshots": the difference summaries between two snapshots. */
void cmd_snapshot_diff(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request,
                       json_t *response);

/* ---- Index checks ---------------------------------------------------------- */

/* Whether index is one of the manager's index names. */
boolean_t snapshot_index_valid(hmond_snapshot_manager_t *hmsm, const char *index);
/*
 * Fills args[i] (one slot per index of the manager) with the request's text
 * argument named after index i followed by suffix, or NULL when that is
 * absent or not a text; returns how many slots were filled.
 */
int snapshot_index_args(hmond_snapshot_manager_t *hmsm, json_t *request, const char **args,
                        const char *suffix);

/* ---- The standard rows ------------------------------------------------------ */

/* The standard rows, in the order a plug-in's table declares them. */
typedef enum {
    SNAPSHOT_CMD_LIST = 0,                 /* "list<N>s" */
    SNAPSHOT_CMD_GET,                      /* "get<N>" */
    SNAPSHOT_CMD_SUMMARY,                  /* "get<N>Summary" */
    SNAPSHOT_CMD_DIFF,                     /* "diff<N>Snapshots" */
    SNAPSHOT_CMD_INFO_LIST,                /* "list<N>Snapshots" */
    SNAPSHOT_CMD_INFO_GET,                 /* "get<N>Snapshot" */
    SNAPSHOT_CMD_HOLD,                     /* "hold<N>Snapshot" */
    SNAPSHOT_CMD_RELEASE,                  /* "release<N>Snapshot" */
    SNAPSHOT_CMD_SET_UPDATE_INTERVAL,      /* "set<N>UpdateInterval" (authority) */
    SNAPSHOT_CMD_SET_OVERLAY,              /* "set<N>Overlay" (authority) */
    SNAPSHOT_CMD_CLEAR_OVERLAY,            /* "clear<N>Overlay" (authority) */
    SNAPSHOT_N_CMDS
} snapshot_cmd_row_t;

/* A plug-in's change to one standard row. */
typedef struct snapshot_cmd_override {
    cmd_processor_t fn;                    /* the plug-in's own handler; NULL: the standard one */
    const char **extra_opt_args;           /* appended to the optional arguments (NULL-terminated), or NULL */
} snapshot_cmd_override_t;

/*
 * Builds a plug-in's command table: the standard rows for the manager name
 * noun (with their descriptions; the vitals manager gets no overlay rows),
 * the "get" row taking "<String>UUID", then each other index, then each
 * other index followed by "RegEx", from the index list as given to
 * snapshot_manager_init() ("*" marks allowed). overrides, when given, has
 * SNAPSHOT_N_CMDS entries indexed by snapshot_cmd_row_t; own_rows, when
 * given, are the plug-in's further rows (ended by a row whose cmd is NULL),
 * copied after the standard ones. The table ends with a NULL row and lives
 * until the process ends (pass it to snapshot_manager_init()). Reading rows
 * are public; the rows that change state require the authority. NULL when
 * memory runs out.
 */
hmond_cmd_t *snapshot_cmd_rows(const char *noun, const char **indices, int n_indices,
                               const snapshot_cmd_override_t *overrides, const hmond_cmd_t *own_rows);

#ifdef __cplusplus
}
#endif

#endif /* HMOND_SNAPSHOT_CMDS_H */
