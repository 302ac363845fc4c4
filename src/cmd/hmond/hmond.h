/*
 * hmond: the diagnostic daemon. This header is the contract between the
 * daemon's components and between the daemon and its snapshot-manager
 * plug-ins, which are loaded into the same process and call back into the
 * functions declared here.
 *
 * One global state record, `hmond`, lives for the life of the process; every
 * component receives a pointer to it. JSON values follow one reference
 * rule: a function whose name ends in _new takes over the caller's
 * reference to the value passed in; all others leave it with the caller and
 * return new references unless said otherwise.
 *
 * Error codes pushed on error stacks are host errno values; they are
 * translated to the wire's values where they leave the process.
 */
#ifndef HMOND_H
#define HMOND_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <jansson.h>
#include <libhmond.h>
#include <libnvpair.h>
#include <plat/boolean.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HMOND_VERSION_MAJOR 1
#define HMOND_VERSION_MINOR 0

/* Debug categories of the daemon, on global_debug_mask. */
#define HMOND_DEBUG_GENERAL   0x1
#define HMOND_DEBUG_PROTOCOL  0x2
#define HMOND_DEBUG_ROUTER    0x4
#define HMOND_DEBUG_WORKER    0x8
#define HMOND_DEBUG_SNAPSHOT  0x10
#define HMOND_DEBUG_TRANSFER  0x20
#define HMOND_DEBUG_CLIENT    0x40
#define HMOND_DEBUG_KSTAT     0x80
#define HMOND_DEBUG_EVENT     0x100
#define HMOND_DEBUG_PUBLISHER 0x200

#define HMOND_DEFAULT_MAX_MSGSZ 1048576
#define HMOND_MIN_MAX_MSGSZ 128
#define HMOND_DEFAULT_WORKERS 16
#define HMOND_MAX_WORKERS 64

typedef struct hmond_state hmond_state_t;
typedef struct hmond_worker hmond_worker_t;
typedef struct hmond_snapshot_manager hmond_snapshot_manager_t;
typedef struct hmond_pinger hmond_pinger_t;
typedef struct hmond_router hmond_router_t;
typedef struct hmond_publisher hmond_publisher_t;
typedef struct hmond_cmd hmond_cmd_t;

/* ---- Error stack and stopwatch ---------------------------------------- */

typedef enum {
    HMOND_ERROR_SEVERITY_NOTICE = 0,
    HMOND_ERROR_SEVERITY_WARNING = 1,
    HMOND_ERROR_SEVERITY_ERROR = 2
} hmond_error_severity_t;

typedef struct hmond_error {
    struct timeval error_time;             /* when it was pushed */
    char *error_string;                    /* the formatted message (owned) */
    hmond_error_severity_t error_severity;
    int error_code;                        /* host errno value */
    struct hmond_error *next;              /* the next older entry */
} hmond_error_t;

typedef struct hmond_error_stack {
    pthread_mutex_t mutex;                 /* guards errors and missing */
    hmond_error_t *errors;                 /* newest entry first */
    int missing;                           /* errors that could not be recorded */
} hmond_error_stack_t;

typedef struct hmond_sw {
    struct timespec start;                 /* zero: not running */
    char desc[25];                         /* text of the last reading */
} hmond_sw_t;

/* Initialise and destroy a stack embedded in another record; 0 or -1. */
int init_error_stack(hmond_error_stack_t *stack);
void destroy_error_stack(hmond_error_stack_t *stack);

void stack_error(hmond_error_stack_t *stack, hmond_error_severity_t severity, int code,
                 const char *format, va_list ap) __attribute__((format(printf, 4, 0)));
void stack_errorf(hmond_error_stack_t *stack, hmond_error_severity_t severity, int code,
                  const char *format, ...) __attribute__((format(printf, 4, 5)));
/* Push an ERROR entry on the worker's stack and log it at Info. */
void add_worker_error(hmond_worker_t *worker, int code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void clear_error_stack(hmond_error_stack_t *stack);
void copy_error_stack(hmond_error_stack_t *source, hmond_error_stack_t *destination);
/* The stack as a new JSON array, newest first; NULL on failure. */
json_t *error_stack_json(hmond_error_stack_t *stack);
const char *error_severity_str(hmond_error_severity_t severity);
hmond_error_t *hmond_error(hmond_error_severity_t severity, int code, const struct timeval *time,
                           const char *format, ...) __attribute__((format(printf, 4, 5)));
hmond_error_t *vhmond_error(hmond_error_severity_t severity, int code, const struct timeval *time,
                            const char *format, va_list ap) __attribute__((format(printf, 4, 0)));
void free_errors(hmond_error_t *error);

void stopwatch_start(hmond_sw_t *sw);
const char *stopwatch_str(hmond_sw_t *sw);

/* ---- Command table and request arguments ------------------------------ */

typedef void (*cmd_processor_t)(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm,
                                json_t *request, json_t *response);

struct hmond_cmd {
    const char *cmd;                       /* command name; NULL ends the table */
    const char *desc;                      /* one-line description for "help" */
    const char **req_args;                 /* NULL-terminated argument declarations */
    const char **opt_args;
    boolean_t public_cmd;                  /* listed by "help" */
    boolean_t authority_required;          /* the request must carry the authority */
    cmd_processor_t fn;
    hmond_snapshot_manager_t *hmsm;        /* owning manager; NULL for built-in rows */
};

const hmond_cmd_t *processor_for_cmd(hmond_state_t *hmond, const char *name);
const hmond_cmd_t *processor_for_snapshot_cmd(hmond_snapshot_manager_t *hmsm, const char *name);
const hmond_cmd_t *processor_for_cmd_in_table(const hmond_cmd_t *table, const char *name);
const char *type_for_arg(const char **decl);
boolean_t arg_in_args(const char *name, const char **list, const char **type_out);
boolean_t validate_cmd_args(hmond_worker_t *worker, const hmond_cmd_t *cmd, json_t *request);
boolean_t check_cmd_autorisation(hmond_state_t *hmond, const hmond_cmd_t *cmd, json_t *request);
/* The JSON type name used in argument checks ("string", ..., or NULL). */
const char *json_arg_type_name(const json_t *value);

boolean_t arg_present(json_t *request, const char *name);
int get_bool_arg(json_t *request, const char *name, boolean_t *value);
int get_string_arg(json_t *request, const char *name, const char **value);
int get_int64_arg(json_t *request, const char *name, int64_t *value);

/* ---- Workers ---------------------------------------------------------- */

struct hmond_worker {
    hmond_state_t *hmond;
    char *worker_uuid_str;                 /* names the worker in "getInfo" */
    int sock;                              /* raw REP socket */
    int epid;                              /* endpoint of the worker's bind */
    int router_epid;                       /* endpoint of the router's connection */
    volatile boolean_t started;
    volatile boolean_t run;                /* cleared at shutdown */
    hmond_sw_t cmd_sw;                     /* stopwatch of the running command */
    const hmond_cmd_t *cur_cmd;            /* the running command or NULL */
    char *url;                             /* "inproc://worker.%d" */
    hmond_error_stack_t error_stack;       /* errors of the current request */
    pthread_t thread;
    pthread_mutex_t mutex;                 /* guards cur_cmd, cmd_sw, started */
    pthread_cond_t start_cv;
};

int hmond_start_workers(hmond_state_t *hmond, int n_workers);
int hmond_start_worker(hmond_state_t *hmond, hmond_worker_t *worker, int id);
int hmond_wait_for_workers_shutdown(hmond_state_t *hmond);
void hmond_wait_for_worker_shutdown(hmond_worker_t *worker);
int hmond_free_workers(hmond_state_t *hmond);
int hmond_free_worker(hmond_worker_t *worker);
hmond_worker_t *worker_for_thread(hmond_state_t *hmond, pthread_t thread);
/* A one-line description of a request for log lines (never the authority). */
const char *cmd_desc_str(json_t *request, char *buf, size_t size);

/* ---- Listener bindings, router and publisher -------------------------- */

typedef struct hmond_binding {
    int binding_epid;                      /* endpoint id of the bind */
    char *binding_url;                     /* "tcp://[addr]:port" (owned) */
    struct hmond_binding *next;            /* next older binding */
} hmond_binding_t;

struct hmond_router {
    int req_sock;                          /* raw REQ, connected to every worker */
    int rep_sock;                          /* -1: the clients are served by front below */
    hmond_binding_t *rep_bindings;         /* the listeners of front, by URL */
    volatile boolean_t run;
    volatile boolean_t started;
    pthread_t thread;
    pthread_mutex_t mutex;                 /* guards rep_bindings, started */
    pthread_cond_t start_cv;
    void *front;                           /* the clients' side: the TCP front end (request_front::server) */
};

struct hmond_publisher {
    int pub_sock;                          /* -1: the subscribers are served by front below */
    hmond_binding_t *pub_bindings;         /* the listeners of front, by URL */
    pthread_mutex_t mutex;                 /* guards pub_bindings, serialises sends */
    void *front;                           /* the subscribers' side: a TCP front end (request_front::server) */
    pthread_t thread;                      /* runs front */
};

/* "tcp://[addr]:port" into buf; returns buf. */
char *hmond_listener_url(const char *addr, int port, char *buf, size_t size);
/*
 * Calls bind(target, url) for the listener URL of each "bindAddrs" entry with
 * port, in order, up to the first entry that is not a string; a failed bind
 * is logged by bind and skipped.
 */
void bind_configured_addrs(hmond_state_t *h, int port, int (*bind)(void *target, const char *url), void *target);

hmond_binding_t **binding_ptr_for_url(hmond_binding_t **list, const char *url);
int add_binding_for_url(hmond_binding_t **list, int sock, const char *url);
int destroy_binding(hmond_binding_t **link, int sock, boolean_t unbind);
int destroy_binding_for_url(hmond_binding_t **list, int sock, const char *url, boolean_t unbind);
void destroy_all_bindings(hmond_binding_t **list, int sock, boolean_t unbind);

int hmond_init_router(hmond_state_t *hmond);
int hmond_start_router(hmond_state_t *hmond);
int hmond_shutdown_router(hmond_state_t *hmond);
int hmond_bind_router(hmond_router_t *router, const char *url);
int hmond_unbind_router(hmond_router_t *router, const char *url);

int hmond_init_publisher(hmond_state_t *hmond);
int hmond_shutdown_publisher(hmond_state_t *hmond);
int hmond_bind_publisher(hmond_publisher_t *publisher, const char *url);
int hmond_unbind_publisher(hmond_publisher_t *publisher, const char *url);
int hmond_publish_json(hmond_state_t *hmond, const char *topic, json_t *data);

void cmd_bind_addr(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *);
void cmd_unbind_addr(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *);

/* ---- In-process events ------------------------------------------------ */

typedef enum {
    HMOND_EV_ALL = 0,
    HMOND_EV_SNAPSHOT_UPDATE = 1
} hmond_event_type_t;

typedef void (*hmond_event_handler_fn_t)(hmond_event_type_t type, void *data);

typedef struct hmond_event_handler {
    hmond_event_type_t ev_type;            /* type handled; 0 for all */
    hmond_event_handler_fn_t ev_fn;
    const char *ev_desc;                   /* borrowed from the registrant */
    struct hmond_event_handler *next;      /* next older registration */
} hmond_event_handler_t;

int register_event_handler(hmond_state_t *hmond, hmond_event_type_t type,
                           hmond_event_handler_fn_t fn, const char *desc);
int unregister_event_handler(hmond_state_t *hmond, hmond_event_type_t type,
                             hmond_event_handler_fn_t fn);
int broadcast_event(hmond_state_t *hmond, hmond_event_type_t type, void *data);

/* ---- Configuration ---------------------------------------------------- */

typedef enum {
    MERGE_NOCHANGE = 0,
    MERGE_CHANGED = 1,
    MERGE_FAILED = 2
} hmond_merge_result_t;

int hmond_load_config(hmond_state_t *hmond);
int hmond_save_config(hmond_state_t *hmond);
int hmond_write_config(hmond_state_t *hmond, json_t *config);
int hmond_write_empty_config(hmond_state_t *hmond);
json_t *hmond_read_config(hmond_state_t *hmond);
json_t *hmond_default_config(hmond_state_t *hmond);
int check_config_file(hmond_state_t *hmond, uid_t uid, gid_t gid, mode_t mode);
hmond_merge_result_t hmond_merge_objects(json_t **target, json_t *defaults);
hmond_merge_result_t hmond_merge_arrays(json_t **target, json_t *defaults);
int append_addr_for_if(json_t *array, const char *ifname, int family);

/*
 * Typed accessors; parent NULL is the top level, otherwise the name of a
 * top-level object. They serialise with each other through one lock, so
 * workers and other threads may call them at any time.
 */
boolean_t hmond_conf_get_bool(hmond_state_t *hmond, const char *parent, const char *key, boolean_t def);
int hmond_conf_get_int(hmond_state_t *hmond, const char *parent, const char *key, int def);
const char *hmond_conf_get_string(hmond_state_t *hmond, const char *parent, const char *key,
                                  const char *def);
json_t *hmond_conf_get_object(hmond_state_t *hmond, const char *parent, const char *key, json_t *def);
json_t *hmond_conf_get_array(hmond_state_t *hmond, const char *parent, const char *key, json_t *def);
int hmond_conf_set(hmond_state_t *hmond, const char *parent, const char *key, json_t *value);
int hmond_conf_set_new(hmond_state_t *hmond, const char *parent, const char *key, json_t *value);
int hmond_conf_set_bool(hmond_state_t *hmond, const char *parent, const char *key, boolean_t value);
int hmond_conf_set_int(hmond_state_t *hmond, const char *parent, const char *key, int value);
int hmond_conf_set_string(hmond_state_t *hmond, const char *parent, const char *key, const char *value);
json_t *config_object_for_parent(hmond_state_t *hmond, const char *parent);
/* The lock under which the in-memory configuration is read and changed. */
void hmond_config_lock(hmond_state_t *hmond);
void hmond_config_unlock(hmond_state_t *hmond);

/* ---- Shutdown watchdog ------------------------------------------------ */

typedef enum {
    HMOND_DEADMAN_WARN = 0,
    HMOND_DEADMAN_QUIT = 1,
    HMOND_DEADMAN_ABORT = 2
} hmond_deadman_action_t;

typedef struct hmond_deadman {
    hmond_state_t *hmond;
    int timeout_s;
    boolean_t run;
    const char *name;                      /* borrowed */
    const char *msg;                       /* the current step, borrowed */
    pthread_t thread;
    pthread_mutex_t mutex;                 /* guards timeout_s, msg, run */
    pthread_cond_t cv;
    hmond_deadman_action_t action;
} hmond_deadman_t;

hmond_deadman_t *hmond_start_deadman(hmond_state_t *hmond, int seconds, hmond_deadman_action_t action,
                                     const char *name, const char *msg);
void hmond_deadman_reset(hmond_deadman_t *deadman, int seconds, const char *msg);
void hmond_stop_deadman(hmond_deadman_t *deadman);

/* ---- The daemon state ------------------------------------------------- */

struct hmond_state {
    pthread_mutex_t daemon_mutex;          /* guards the counters and the peers table */
    pthread_cond_t daemon_cv;              /* broadcast on every counter change */
    pthread_t main_thread;
    volatile boolean_t run;                /* cleared by SIGTERM, "restart" or "-e" */
    char my_hostname[256];
    char *snapshot_dir;                    /* NULL: snapshots are not persistent */
    json_t *uuid_js;                       /* "hmondUUID" */
    json_t *authority_js;                  /* "authority" */
    struct timeval sod;                    /* start of day */
    const hmond_cmd_t *cmds;               /* the built-in command table */
    json_t *config_js;
    json_t *peers_js;
    char *config_filename;
    int32_t max_msgsz;                     /* -1 unlimited */
    hmond_event_handler_t *event_handlers;
    pthread_mutex_t event_mutex;
    hmond_worker_t *hmond_workers;
    uint32_t n_workers;
    uint32_t n_workers_running;
    uint32_t n_workers_busy;
    hmond_pinger_t *hmond_pingers;
    uint32_t n_pingers;
    uint32_t n_pingers_running;
    hmond_snapshot_manager_t *hmond_snapshot_mgrs;
    uint32_t n_snapshot_mgrs;
    uint32_t n_snapshot_mgrs_running;
    hmond_router_t *hmond_router;
    hmond_publisher_t *hmond_publisher;
};

extern hmond_state_t hmond;
extern const char *hmond_plugin_dir;
extern const char *hmond_build_tag;

uint32_t hmond_incr_counter(hmond_state_t *hmond, uint32_t *counter);
uint32_t hmond_decr_counter(hmond_state_t *hmond, uint32_t *counter);
/* Wait under daemon_mutex until *counter reaches target; 0, or -1 after timeout_ms (-1: none). */
int hmond_wait_counter(hmond_state_t *hmond, uint32_t *counter, uint32_t target, int timeout_ms);
void hmond_start_shutdown(hmond_state_t *hmond);
/* The daemon UUID text ("" before the configuration is read). */
const char *hmond_uuid_str(hmond_state_t *hmond);

/* Built-in commands. */
extern const hmond_cmd_t hmond_builtin_cmds[];
void cmd_restart(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *);
void cmd_set_props(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *);
void cmd_enable_debug(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *);
void cmd_disable_debug(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *);
void cmd_help(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *);
void cmd_selftest(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *);
void cmd_get_info(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *);

/* Status reports of "getInfo" (new references, NULL on failure). */
double percentage2float(uint16_t value);
json_t *ps_stats_json(void);
json_t *lwp_stats_json(int thread_id);
json_t *bindings_info_json(hmond_binding_t *bindings);
json_t *router_info_json(hmond_router_t *router);
json_t *publisher_info_json(hmond_publisher_t *publisher);
json_t *worker_json(hmond_worker_t *worker);
json_t *snapshot_mgr_json(hmond_snapshot_manager_t *hmsm);

/* Adds the "help" entries of one table's public rows (only name's, when given); the count added. */
int add_help_for_cmds(json_t *help, const hmond_cmd_t *table, const char *name);

/* Snapshot managers and pingers: the daemon's entry points into them. */
int hmond_load_snapshot_managers(hmond_state_t *hmond);
int hmond_start_snapshot_managers(hmond_state_t *hmond);
int hmond_shutdown_snapshot_managers(hmond_state_t *hmond, boolean_t unload);
hmond_snapshot_manager_t *snapshot_manager_for_thread(hmond_state_t *hmond, pthread_t thread);
/* The i-th manager slot, and its command table (NULL when its plug-in is not loaded). */
hmond_snapshot_manager_t *snapshot_manager_at(hmond_state_t *hmond, uint32_t i);
const hmond_cmd_t *snapshot_manager_cmds(hmond_snapshot_manager_t *hmsm);
const char *snapshot_manager_name(hmond_snapshot_manager_t *hmsm);
void hmond_signal_snapshot_managers(hmond_state_t *hmond);
int hmond_init_pingers(hmond_state_t *hmond);
int hmond_start_pingers(hmond_state_t *hmond);
int hmond_shutdown_pingers(hmond_state_t *hmond);
hmond_pinger_t *pinger_for_thread(hmond_state_t *hmond, pthread_t thread);
hmond_pinger_t *pinger_at(hmond_state_t *hmond, uint32_t i);
const char *pinger_target_url(hmond_pinger_t *pinger);
const char *pinger_uuid(hmond_pinger_t *pinger);
/* A pinger's status for "getInfo" (new reference), or NULL. */
json_t *pinger_json(hmond_pinger_t *pinger);
void hmond_signal_pingers(hmond_state_t *hmond);

/* ---- JSON and name-value-list utilities -------------------------------- */

json_t *json_time(const struct timeval *tv);
json_t *json_now(void);
json_t *hrtime_json(int64_t hrtime);
int json_object_add(json_t *object, const char *key, json_t *value);
int json_object_add_new(json_t *object, const char *key, json_t *value);
int json_object_add_as_array(json_t *object, const char *key, json_t *value);
int json_object_merge(json_t *target, json_t *source);
json_t *json_object_diff(json_t *previous, json_t *current);
json_t *json_object_get_regexp(json_t *object, const char *expression);
int json_array_append_unique(json_t *array, json_t *value);
int json_array_append_unique_new(json_t *array, json_t *value);
const char *json_type_str(json_type type);
char *underbar_to_camel_case(const char *text);
char *camel_case_to_underbar(const char *text);
char *generate_uuid_str(void);
json_t *generate_uuid_js(void);
json_t *generate_authority_js(void);
json_t *sas_address_json(uint64_t address);
json_t *nn_socket_stats_json(int sock);
json_t *nn_socket_stat_json(int sock, int statistic);

/*
 * Texts from outside the daemon (what a device, a firmware table or a
 * machine file reports) as JSON strings, the one way such a text becomes
 * JSON. The bytes need not be UTF-8: valid UTF-8 passes unchanged but for
 * the backslash, which becomes two ("\\"), and each byte outside a valid
 * sequence becomes the four characters "\xhh" (its value in lower-case
 * hexadecimal). So the same bytes always give the same text and different
 * bytes never do. The string (new reference), or NULL when text is NULL or
 * memory ran out, never for the bytes.
 */
json_t *json_text(const char *text);
/* The same for the len bytes of text, or up to its first NUL when that comes sooner. */
json_t *json_textn(const char *text, size_t len);
/*
 * Sets the member key to the outside text; a NULL text (one the device left
 * out) leaves the object without the member. 0, or -1 when memory ran out
 * or object is no object.
 */
int json_object_set_text(json_t *object, const char *key, const char *text);
/* Sets the member named by the outside text key, converted as json_text(), to value (taken over); 0 or -1. */
int json_object_set_text_key_new(json_t *object, const char *key, json_t *value);

/* Name-value lists to JSON (names become camelCase) and back. */
json_t *nvpair_value_json(nvpair_t *pair);
int nvlist_to_json(nvlist_t *list, json_t *object, const char *const *keys);
int json_to_nvlist(json_t *value, nvlist_t *list, const char *const *keys);
int json_array_to_nvlist(nvlist_t *list, const char *name, json_t *array, unsigned int count);
void free_nvlist_array(nvlist_t **lists, unsigned int count);
void free_array_strs(char **strs, unsigned int count);

#ifdef __cplusplus
}
#endif

#include "hmond_snapshot.h"
#include "hmond_kstat.h"
#include "hmond_peers.h"

#endif /* HMOND_H */
