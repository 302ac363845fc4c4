/*
 * Snapshot managers: the contract between hmond and its snapshot-manager
 * plug-ins. Included by hmond.h.
 *
 * A plug-in is a shared object in the plug-in folder that exports one data
 * symbol, `snapshot_manager_ops`, of type hmond_snapshot_ops_t. For each
 * plug-in the daemon keeps one hmond_snapshot_manager_t; the plug-in's init
 * operation fills it through snapshot_manager_init(), and from then on the
 * manager's monitor thread turns update requests into snapshots by calling
 * the plug-in's update operation. Snapshots are JSON records kept in the
 * manager's store for as long as somebody holds them; the manager itself
 * holds the latest snapshot of each machine.
 *
 * Threads: init and fini run on the daemon's main thread; map_deps and
 * update only on the manager's monitor thread; command handlers on worker
 * threads; a system-event handler on the platform's delivery thread.
 *
 * Locks: `mutex` (the store, latest map, key maps, active request, timers,
 * system-event replay state) is innermost; `overlay_mutex` guards the
 * overlay; `dep_mutex` the dependency rows. The update cycle never holds two
 * of them at once.
 *
 * JSON values follow the daemon's rule: functions ending in _new take over
 * the reference passed in; the others leave it with the caller and return
 * new references unless said otherwise.
 */
#ifndef HMOND_SNAPSHOT_H
#define HMOND_SNAPSHOT_H

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

#include <plat/types.h>
#include <sys/time.h>

#include <jansson.h>
#include <plat/boolean.h>

#ifdef __cplusplus
extern "C" {
#endif

/* System events and their handles (libsysevent). */
typedef struct sysevent sysevent_t;
typedef struct sysevent_handle sysevent_handle_t;

/* Marks a plug-in's `snapshot_manager_ops` as exported (plug-ins build with hidden visibility). */
#define HMOND_PLUGIN_EXPORT __attribute__((visibility("default")))

/* The plug-in interface version this daemon speaks. */
#define HMOND_SNAPSHOT_IFACE_MAJOR 1
#define HMOND_SNAPSHOT_IFACE_MINOR 0

/* Owner types of a hold. */
#define SNAPSHOT_OWNER_MANAGER  "snapshotManager"
#define SNAPSHOT_OWNER_CLIENT   "client"
#define SNAPSHOT_OWNER_WORKER   "worker"
#define SNAPSHOT_OWNER_TRANSFER "transfer"

/* ---- Update requests --------------------------------------------------- */

typedef enum {
    SNAPSHOT_UPDATE_REQUEST_NONE = 0,      /* no update: only wakes the monitor thread */
    SNAPSHOT_UPDATE_REQUEST_INITIAL = 1,
    SNAPSHOT_UPDATE_REQUEST_TIMER = 2,
    SNAPSHOT_UPDATE_REQUEST_SYSEV = 3,
    SNAPSHOT_UPDATE_REQUEST_DEPENDENT = 4,
    SNAPSHOT_UPDATE_REQUEST_USER = 5
} hmond_snapshot_update_reason_t;

typedef struct hmond_snapshot_update_request {
    hmond_snapshot_update_reason_t reason;
    char *source;                          /* requester's UUID text (owned) */
} hmond_snapshot_update_request_t;

/* Wait modes of snapshot_wait() and snapshot_obtain(). */
typedef enum {
    SNAPSHOT_UPDATE_NONE = 0,              /* until the machine has a latest snapshot */
    SNAPSHOT_UPDATE_AND_WAIT = 1,          /* request a USER update, wait for a new latest */
    SNAPSHOT_WAIT_NEW = 2                  /* wait for a new latest without requesting one */
} snapshot_update_type_t;

/* ---- The plug-in's operations ------------------------------------------ */

typedef struct hmond_snapshot_ops {
    /* 0 or more accepts the daemon's interface version; required. */
    int (*snapshot_probe_fn)(int major, int minor);
    /* Resolves the dependency rows; optional; negative abandons the update. */
    int (*snapshot_map_deps_fn)(hmond_snapshot_manager_t *hmsm);
    /* Calls snapshot_manager_init(); required; negative: not loaded. */
    int (*snapshot_init_fn)(hmond_snapshot_manager_t *hmsm);
    /*
     * Builds the snapshot data into *data and returns a new reference to the
     * snapshot's UUID (a JSON string), or NULL on failure; problems go on the
     * stack with add_snapshot_error(). The daemon takes over both. Required.
     */
    json_t *(*snapshot_update_fn)(hmond_snapshot_manager_t *hmsm, json_t **data,
                                  hmond_error_stack_t *stack);
    /* The last hold on a snapshot went; called under `mutex`. Optional. */
    void (*snapshot_release_fn)(hmond_snapshot_manager_t *hmsm, const char *machine_uuid,
                                const char *snapshot_uuid);
    /* Undoes init beyond snapshot_manager_init(). Optional; result ignored. */
    int (*snapshot_fini_fn)(hmond_snapshot_manager_t *hmsm);
} hmond_snapshot_ops_t;

/* One manager a plug-in depends on. */
typedef struct hmond_dependent_snapshot_mgr {
    const char *manager_name;
    boolean_t update_ready;                /* the dependent's latest snapshot is current */
    hmond_snapshot_manager_t *hmsm;        /* resolved manager; NULL while not loaded */
} hmond_dependent_snapshot_mgr_t;

/* One system-event subscription of a plug-in: a class and its subclasses. */
typedef struct hmond_sys_event_sub {
    const char *event_class;
    const char **subclasses;
    int n_subclasses;
} hmond_sys_event_sub_t;

/* ---- The manager record ------------------------------------------------- */

struct hmond_snapshot_manager {
    void *plugin_handle;                   /* NULL: slot not in use */
    hmond_snapshot_ops_t *snapshot_ops;
    hmond_state_t *hmond;
    int port;                              /* event port of the monitor thread */
    uint32_t debug_mask;                   /* "<Name>Snapshots", all 32 bits */
    char *manager_uuid_str;                /* owner UUID of the manager's own holds */
    const char *manager_name;              /* the plug-in's storage */
    int manager_version;
    pthread_mutex_t mutex;                 /* the store; innermost */
    pthread_mutex_t overlay_mutex;         /* overlay_js, overlay_only */
    pthread_mutex_t dep_mutex;             /* dependents and their readiness */
    pthread_cond_t update_done_cv;         /* (mutex) a machine's latest changed */
    pthread_cond_t start_cv;               /* (mutex) the monitor thread started */
    pthread_cond_t dep_cv;                 /* (dep_mutex) a dependent became ready */
    const char **snapshot_indices;         /* every index name, "*" removed; [0] "UUID" */
    int n_indices;
    const char **summary_indices;          /* the names that carried "*" */
    int n_summary_indices;
    json_t *key_maps_js;                   /* summary index -> (key -> object UUID) */
    json_t *snapshots_js;                  /* machine UUID -> (snapshot UUID -> record) */
    json_t *latest_snapshots_js;           /* machine UUID -> latest snapshot UUID */
    json_t *overlay_js;                    /* array of objects, or NULL */
    int64_t snapshot_generation;           /* generation of the next snapshot */
    boolean_t overlay_only;
    struct timeval update_duration;        /* of the last update operation */
    volatile boolean_t snapshot_needs_save;
    pthread_t thread;                      /* the monitor thread */
    volatile boolean_t started;
    volatile boolean_t run;                /* cleared to stop the monitor thread */
    hmond_snapshot_update_request_t *active_update_request;
    hmond_cmd_t *cmds;                     /* the plug-in's command table */
    int update_interval;                   /* seconds; 0: timer off */
    hmond_snapshot_update_request_t *timer_update_request;
    int update_timer;                      /* interval timer (port timer id) */
    int sysev_delay;                       /* seconds from the last event to the update */
    hmond_snapshot_update_request_t *sysev_update_request;
    int sysev_timer;                       /* one-shot system-event timer */
    sysevent_handle_t *shp;                /* subscription handle or NULL */
    hrtime_t last_sysev_time;
    uint64_t last_sysev_seq;
    hmond_dependent_snapshot_mgr_t *dependents; /* the plug-in's storage */
    unsigned int n_dependents;
    void *snapshot_priv;                   /* free for the plug-in */
};

/* The data of HMOND_EV_SNAPSHOT_UPDATE. */
typedef struct hmond_snapshot_event {
    hmond_snapshot_manager_t *ev_hmsm;     /* the manager that made the snapshot */
    const char *ev_snapshot_uuid;
    hmond_snapshot_update_reason_t ev_reason;
    const char *ev_source;                 /* who asked for the update */
} hmond_snapshot_event_t;

/* ---- Contract and loading ---------------------------------------------- */

/* 0 for interface version 1.0; else -1 after an Error message. */
int generic_snapshot_probe(int major, int minor);

/*
 * Called by a plug-in's init operation. indices (n_indices names, "*" in
 * front of a summary index, "UUID" first) and name must outlive the
 * manager; cmds is the plug-in's table, ended by a row whose cmd is NULL.
 * 0, or -1 after an Error message with everything undone.
 */
int snapshot_manager_init(hmond_snapshot_manager_t *hmsm, hmond_cmd_t *cmds, const char **indices,
                          int n_indices, const char *name, int version);
/* Joins the monitor thread, runs fini, releases everything; closes the plug-in when asked. */
void snapshot_manager_destroy(hmond_snapshot_manager_t *hmsm, boolean_t unload_plugin);
/* Creates the monitor thread and returns once it runs; 0 or -1. */
int snapshot_manager_start(hmond_snapshot_manager_t *hmsm);

/* Scans, loads and initialises the plug-ins: the number of slots, or -1. */
int hmond_init_snapshot_managers(hmond_state_t *hmond);
hmond_snapshot_manager_t *snapshot_manager_with_name(hmond_state_t *hmond, const char *name);
struct dirent;
int plugin_is_snapshot_manager(const struct dirent *entry);
int debug_register_snapshot_manager(uint32_t *mask, const char *name);

/* ---- Construction ------------------------------------------------------- */

int process_indices(hmond_snapshot_manager_t *hmsm, const char **indices, int n_indices);
/* Empty snapshot data: one empty object per index, named "<index>Index". */
json_t *new_snapshot(hmond_snapshot_manager_t *hmsm);
/*
 * Files the object under every index it has a key for; 0, or -1 leaving the
 * data unchanged, with errno EEXIST when another object of the data has one
 * of its keys, EINVAL when it is no object or has no key of any index, and
 * ENOMEM when memory ran out. snapshot_add_refusal() then tells why.
 */
int snapshot_add_object(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *object);
int snapshot_add_object_new(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *object);
/*
 * Why the calling thread's last refused object was refused: the errno value
 * snapshot_add_object() returned with, and the reason in words in *reason
 * ("another object has its location \"CPU0_DIMM_A1\""), valid until the
 * thread's next refusal.
 */
int snapshot_add_refusal(const char **reason);
/* The object's key for the index (a string, or an integer printed into buf), or NULL. */
const char *object_key_str(json_t *object, const char *index, char *buf, size_t size);
/* The object's stable UUID (new reference), recorded in the key maps; NULL on failure. */
json_t *uuid_for_object(hmond_snapshot_manager_t *hmsm, json_t *object);
/* uuid NULL: the UUID mapped by the first mapped summary key (borrowed), or NULL. Else records uuid. */
json_t *process_uuid_for_object(hmond_snapshot_manager_t *hmsm, json_t *object, json_t *uuid);
/* "index=key, index=key" for messages, into buf. */
const char *object_indices_kv_str(hmond_snapshot_manager_t *hmsm, json_t *object, char *buf,
                                  size_t size);
/* Merges an overlay item into the objects it matches; the index entries merged, or -1. */
int merge_object_to_snapshot(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *item);
/* Whether overlay is an array of objects each with "UUID" or a summary key. */
boolean_t overlay_is_valid(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *overlay);

/* ---- Store, holds and waiting ------------------------------------------ */

const char *update_reason_str(hmond_snapshot_update_reason_t reason);
/* A request with a copy of source, or a fresh UUID when source is NULL; NULL on failure. */
hmond_snapshot_update_request_t *new_update_request(hmond_snapshot_update_reason_t reason,
                                                    const char *source);
void free_update_request(hmond_snapshot_update_request_t *request);

/* Machine NULL is this daemon's own machine. The next two need `mutex` held. */
json_t *snapshots_for_machine(hmond_snapshot_manager_t *hmsm, const char *machine);
json_t *latest_snapshot_for_machine(hmond_snapshot_manager_t *hmsm, const char *machine);
/* The record (snapshot NULL: latest) with `mutex` held, or NULL with it released. */
json_t *snapshot_for_uuid(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot);
/*
 * Holds the record for owner; the record (valid while held), or NULL with
 * errno ENOENT (no such snapshot), ENOSPC (a client hold past the bounds of
 * snapshot_limits.h), EPERM (a client hold by an owner that holds the record
 * with another type: a client never takes over such a hold) or ENOMEM.
 */
json_t *snapshot_lock(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot,
                      const char *owner, const char *type);
/* Drops a hold: 0, ENOENT, EACCES (no hold by owner) or EPERM (held with another type). */
int snapshot_unlock(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot,
                    const char *owner, const char *type);
int snapshot_release(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot,
                     const char *owner, const char *type);
/* Both need `mutex` held. */
boolean_t hmsm_has_latest(hmond_snapshot_manager_t *hmsm, const char *machine);
boolean_t hmsm_latest_is(hmond_snapshot_manager_t *hmsm, const char *machine, json_t *uuid);
/*
 * Waits for a latest snapshot (mode NONE) or a new one; timeout in seconds,
 * 0 no waiting, negative no limit. 0, or -ETIMEDOUT when the time ran out or
 * the manager is stopping; -ENOENT at once for a machine that has no
 * snapshots in the store.
 *
 * On a worker thread (a command handler) no call here ever blocks: a wait
 * that is not over at once parks the request and returns -EINPROGRESS (or
 * EINPROGRESS from the obtains below), -EBUSY (EBUSY) when too many
 * requests are parked already, and -E2BIG (E2BIG) when the request's
 * arguments are too large to be kept while it waits. A handler that gets
 * EINPROGRESS returns, as from any failure; what it answered is dropped,
 * and once the wait is over the command is run again from the start, each
 * waiting call giving what it gave before (the same snapshot) and the one
 * that parked what the wait gave. Handlers must therefore make the same
 * waiting calls, in the same order, for the same request; and since a
 * parked request keeps its arguments only, a handler that waits never reads
 * the request's body ("data").
 */
int snapshot_wait(hmond_snapshot_manager_t *hmsm, const char *machine, int timeout,
                  snapshot_update_type_t mode);
/*
 * Waits as the mode says, then holds the snapshot for owner. 0 with the
 * record's "UUID", "snapshot", "timeStamp" and "generation" borrowed (valid
 * until the hold is released; any out pointer may be NULL), ETIMEDOUT,
 * ENOENT (also at once for a machine that has no snapshots in the store),
 * ENOSPC for a client hold past the bounds of snapshot_limits.h (refused
 * before it starts an update or waits), or EPERM as for snapshot_lock().
 * On a worker thread also EINPROGRESS, EBUSY or E2BIG (see snapshot_wait()).
 */
int snapshot_obtain(hmond_snapshot_manager_t *hmsm, const char *machine, const char *snapshot,
                    const char *owner, const char *type, snapshot_update_type_t mode, int timeout,
                    json_t **uuid, json_t **data, json_t **timestamp, json_t **generation);
/*
 * As snapshot_obtain() with SNAPSHOT_WAIT_NEW, waiting for a latest snapshot
 * other than `after` (a snapshot the caller already holds), so a snapshot
 * that became latest before the call still ends the wait.
 */
int snapshot_obtain_newer(hmond_snapshot_manager_t *hmsm, const char *machine, const char *after,
                          const char *owner, const char *type, int timeout, json_t **uuid, json_t **data,
                          json_t **timestamp, json_t **generation);
/* Queues an update request unless an update is already running. */
void snapshot_initiate_update(hmond_snapshot_manager_t *hmsm, hmond_snapshot_update_reason_t reason,
                              const char *source);
void snapshot_set_update_request(hmond_snapshot_manager_t *hmsm,
                                 hmond_snapshot_update_request_t *request);
/* types: a list of owner type texts ended by NULL. */
boolean_t snapshot_owner_type_is(json_t *owner, const char **types);
json_t *owners_of_type(json_t *owners, const char **types);
void snapshot_remove_owners(json_t *machines, const char **types);

/* ---- Latest snapshot and differences ----------------------------------- */

/* The "<index>Index" member of the data (borrowed), or NULL. */
json_t *snapshot_index_for_key(json_t *data, const char *index);
json_t *snapshot_index_diff(json_t *previous, json_t *current, const char *index);
json_t *snapshot_diff_summary_json(hmond_snapshot_manager_t *hmsm, json_t *previous, json_t *current,
                                   const char *index);
json_t *snapshot_diff_summaries(hmond_snapshot_manager_t *hmsm, json_t *previous, json_t *current);
/*
 * Stores record (taking over the reference) as the machine's latest
 * snapshot; the difference summaries against the previous latest (new
 * reference), or NULL.
 */
json_t *snapshot_update_latest(hmond_snapshot_manager_t *hmsm, const char *machine,
                               const char *snapshot, json_t *record);
json_t *snapshot_index_counts_json(hmond_snapshot_manager_t *hmsm, json_t *data);
json_t *snapshots_summary_json(hmond_snapshot_manager_t *hmsm);

/* ---- Update cycle, timers, system events and dependents ----------------- */

void *snapshot_monitor(void *hmsm);
int snapshot_manager_update(hmond_snapshot_manager_t *hmsm, hmond_snapshot_update_request_t *request);
json_t *get_snapshot_for_manager(hmond_snapshot_manager_t *hmsm, json_t **data, json_t **timestamp,
                                 json_t **errors);
/* Arms the interval timer every seconds (0 disarms); 0 or -1. */
int set_update_interval(hmond_snapshot_manager_t *hmsm, int seconds);
void broadcast_snapshot_event(hmond_snapshot_manager_t *hmsm, hmond_event_type_t type,
                              const char *snapshot, hmond_snapshot_update_reason_t reason,
                              const char *source);
void publish_snapshot(hmond_snapshot_manager_t *hmsm, json_t *record);
void publish_snapshot_update(hmond_snapshot_manager_t *hmsm, json_t *summaries);
void publish_index_update(hmond_snapshot_manager_t *hmsm, const char *member, json_t *summary);
/* Records a problem of the running update (level Error or worse: ERROR, Warning: WARNING, else NOTICE). */
void add_snapshot_error(info_level_t level, hmond_error_stack_t *stack, int code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/*
 * A plug-in's snapshot error: logs "[<manager name>] Snapshot error: <system
 * text of code> : <text>" at level, then records the text as
 * add_snapshot_error() does.
 */
void snapshot_plugin_verror(hmond_snapshot_manager_t *hmsm, info_level_t level, hmond_error_stack_t *stack,
                            int code, const char *format, va_list ap) __attribute__((format(printf, 5, 0)));
void snapshot_plugin_error(hmond_snapshot_manager_t *hmsm, info_level_t level, hmond_error_stack_t *stack, int code,
                           const char *format, ...) __attribute__((format(printf, 5, 6)));
/*
 * A plug-in's snapshot error about the object snapshot_add_object() has
 * just refused: the text followed by ": " and the refusal's reason, under
 * the refusal's code, logged and recorded as snapshot_plugin_error() does.
 */
void snapshot_plugin_add_error(hmond_snapshot_manager_t *hmsm, info_level_t level, hmond_error_stack_t *stack,
                               const char *format, ...) __attribute__((format(printf, 4, 5)));
/*
 * The end of a plug-in's update that names its snapshot with a fresh UUID:
 * the UUID as a JSON text (new reference), or NULL after the snapshot error
 * "Failed to generate snapshot UUID" (Error, ENOMEM), with *data released
 * and cleared.
 */
json_t *snapshot_plugin_uuid(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack);
/* From a plug-in's init: 0, or negative when a subscription failed. */
int snapshot_subscribe_sysevents(hmond_snapshot_manager_t *hmsm, void (*handler)(sysevent_t *ev),
                                 hmond_sys_event_sub_t *subs, int n_subs, int delay);
/* From the plug-in's system-event handler: (re)arms the system-event timer. */
void snapshot_handle_sysevent(hmond_snapshot_manager_t *hmsm, sysevent_t *ev);
/*
 * Seconds an update waits for its dependents: the daemon's wait in
 * update_dependent_snapshots(), and the bound of a plug-in's own waits for
 * a dependent's snapshot.
 */
int snapshot_dependents_timeout(void);
boolean_t snapshot_mgr_is_dependent(hmond_snapshot_manager_t *parent, hmond_snapshot_manager_t *hmsm);
int set_dependent_snapshot_updated(hmond_snapshot_manager_t *parent, hmond_snapshot_manager_t *hmsm,
                                   boolean_t ready);
boolean_t all_dependent_snapshots_updated(hmond_snapshot_manager_t *hmsm);
void update_dependent_snapshots(hmond_snapshot_manager_t *hmsm, boolean_t initiate);
/* Stores a peer's snapshot as that machine's latest; the JSON values stay the caller's. 0 or -1. */
int snapshot_import_for_machine(hmond_state_t *hmond, const char *name, const char *machine,
                                json_t *snapshot_uuid, json_t *data, json_t *timestamp,
                                json_t *generation);

/* ---- Persistence -------------------------------------------------------- */

/*
 * Loads the manager's file: 0, or -1 with the manager as init made it. A
 * file refused as a whole is set aside; one that could not be loaded for
 * lack of memory stays as it is, and later saves leave it alone (-1).
 */
int snapshot_manager_load(hmond_snapshot_manager_t *hmsm);
int snapshot_manager_save(hmond_snapshot_manager_t *hmsm);
void snapshot_manager_needs_save(hmond_snapshot_manager_t *hmsm);
json_t *prepare_snapshots_for_save(hmond_snapshot_manager_t *hmsm);
int prepare_index_for_save(json_t *data, const char *member, json_t *index);
/* 0, or -1 with errno ENOMEM (no memory) or EINVAL (the saved indices do not fit the objects). */
int reindex_loaded_snapshot(hmond_snapshot_manager_t *hmsm, json_t *record);
int reindex_entry(json_t *uuid_index, json_t *index, const char *key, json_t *saved);

#ifdef __cplusplus
}
#endif

/* ---- Standard snapshot commands -----------------------------------------
 * The handlers of the commands every plug-in declares, and the builder of
 * their rows (hmond_snapshot_cmds.h).
 */
#include "hmond_snapshot_cmds.h"

#endif /* HMOND_SNAPSHOT_H */
