/*
 * xecd: the command execution daemon. It runs executables that an
 * administrator declared in script description files, for clients that
 * present the description's authority, each in a process contract of its
 * own with a time-out and a kill sequence, and keeps the results in a
 * database until the client fetches them.
 *
 * This header is the daemon's contract between its parts: the one state
 * record, the script descriptions, the error stack, the router and
 * workers, and the utilities every part uses. Records are plain C structs
 * with their fields in a fixed order; functions return 0 (or a count) on
 * success and -1 or NULL on failure.
 */
#ifndef XECD_H
#define XECD_H

#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <jansson.h>
#include <plat/boolean.h>

#include <libhmond.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XECD_VERSION_MAJOR 2
#define XECD_VERSION_MINOR 0
#define XECD_DEFAULT_WORKERS 8
#define XECD_MIN_WORKERS 1
#define XECD_MAX_WORKERS 16
#define XECD_DEFAULT_MAX_MSGSZ 1048576
#define XECD_MIN_MAX_MSGSZ 128
#define XECD_REQ_PORT 5557
/* The longest time-out in seconds (script or kill step) whose milliseconds fit an int, as every wait counts them. */
#define XECD_MAX_TIMEOUT (INT_MAX / 1000)

/* Debug categories. */
#define XECD_DEBUG_GENERAL 0x1
#define XECD_DEBUG_PROTOCOL 0x2
#define XECD_DEBUG_ROUTER 0x4
#define XECD_DEBUG_WORKER 0x8
#define XECD_DEBUG_CONTRACT 0x10
#define XECD_DEBUG_COMMAND 0x20
#define XECD_DEBUG_DB 0x40
#define XECD_DEBUG_LEGACY 0x80

/* ---- Execution states ------------------------------------------------- */

typedef enum xecd_exec_state {
    XECD_EXEC_COMPLETE = 0,
    XECD_EXEC_RUNNING = 1,
    XECD_EXEC_LOST = 2,
    XECD_EXEC_ARCHIVED = 3,
    XECD_EXEC_CMD_INVALID = 4,
    XECD_EXEC_SCRIPT_INVALID = 5,
    XECD_EXEC_FAILED = 6,
    XECD_EXEC_TIMEDOUT = 7,
    XECD_EXEC_ABNORMAL_EXIT = 8,
    XECD_EXEC_DIED = 9,
    XECD_EXEC_WONTDIE = 10
} xecd_exec_state_t;

/* The state's text as stored and sent ("UNKNOWN" for other values). */
const char *xecd_exec_res_str(xecd_exec_state_t state);
/* True when text is present and equals the state's text. */
boolean_t xecd_exec_res_is(const char *text, xecd_exec_state_t state);

/* ---- Script descriptions ---------------------------------------------- */

/* One step of a kill sequence: send sig, then wait timeout seconds. */
typedef struct contract_killer_desc {
    int sig;
    int timeout;
    struct contract_killer_desc *next;
} contract_killer_desc_t;

/* The built-in sequence: SIGQUIT 30 s, SIGTERM 5 s, SIGKILL 5 s. Never freed. */
extern contract_killer_desc_t *const default_killsigs;

typedef struct xecd_script {
    pthread_mutex_t script_mutex;      /* guards script_instances and script_holds */
    pthread_cond_t script_cv;          /* broadcast when either count decreases */
    char *script_name;
    char *script_path;                 /* as written; stat, digest and exec resolve it under the machine root */
    char *script_digest;               /* 64 lower-case hex digits, or "" */
    char *script_authority;
    int script_timeout;                /* seconds (0 in the file becomes 5) */
    boolean_t script_nonblock;
    boolean_t script_concurrent;
    uint32_t script_redact_argv;       /* bit n modulo 32 hides argument n (xecd_argument_hidden) */
    contract_killer_desc_t *script_killsigs;
    time_t last_digest_check_time;     /* status-change time at the last digest match */
    uint32_t script_instances;         /* executions running now */
    uint32_t script_holds;             /* requests that found this description and are not done */
    struct xecd_script *next;
} xecd_script_t;

/* What traces, logs and stored records show in place of a hidden argument or an authority. */
#define XECD_HIDDEN_TEXT "********"

/* Whether a hidden-argument mask hides argument n (bit n modulo 32). */
static inline int xecd_argument_hidden(uint32_t mask, size_t n)
{
    return (int)((mask >> (n % 32)) & 1u);
}

/* ---- Errors ------------------------------------------------------------ */

typedef enum xecd_error_severity {
    XECD_ERROR_SEVERITY_NOTICE = 0,
    XECD_ERROR_SEVERITY_WARNING = 1,
    XECD_ERROR_SEVERITY_ERROR = 2
} xecd_error_severity_t;

/* One entry of a request's error stack; a stack is its newest entry. */
typedef struct xecd_error {
    struct timeval error_time;
    char *error_string;
    xecd_error_severity_t error_severity;
    int error_code;                    /* the platform's errno value */
    json_t *error_data_js;
    struct xecd_error *next;
} xecd_error_t;

/* ---- Router and workers ---------------------------------------------- */

typedef struct xecd_binding {
    int binding_epid;
    char *binding_url;
    struct xecd_binding *next;
} xecd_binding_t;

typedef struct xecd_router {
    int req_sock;                      /* raw REQ towards the workers */
    int rep_sock;                      /* -1: the clients are served by front below */
    xecd_binding_t *rep_bindings;      /* the listeners of front, by URL */
    boolean_t run;
    boolean_t started;
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t start_cv;
    void *front;                       /* the clients' side: the TCP front end (request_front::server) */
} xecd_router_t;

struct xecd_state;

typedef struct xecd_worker {
    struct xecd_state *xecd;
    char *worker_uuid_str;
    int sock;
    int epid;
    int router_epid;
    boolean_t started;
    volatile boolean_t run;
    char *url;
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t start_cv;
} xecd_worker_t;

typedef struct xecd_worker_list {
    xecd_worker_t *worker;
    struct xecd_worker_list *next;
} xecd_worker_list_t;

/* ---- The daemon -------------------------------------------------------- */

typedef struct xecd_state {
    pthread_mutex_t daemon_mutex;      /* worker counters and the script list */
    pthread_cond_t daemon_cv;
    pthread_t main_thread;
    volatile boolean_t run;
    volatile boolean_t reload_scripts;
    char my_hostname[256];
    json_t *uuid_js;
    json_t *config_js;
    char *config_filename;
    char *cmd_db_filename;
    int32_t max_msgsz;
    char *scripts_dir;
    xecd_script_t *xecd_scripts;
    xecd_worker_list_t *xecd_workers;
    pthread_mutex_t workers_mutex;
    uint32_t n_workers;
    uint32_t n_workers_running;
    xecd_router_t *xecd_router;
    void *xecd_cmd_db;                 /* sqlite3 * */
    int xec_fd;
    size_t xec_cmd_buf_sz;
    char *xec_cmd_buf;
} xecd_state_t;

extern xecd_state_t xecd;

uint32_t xecd_incr_counter(xecd_state_t *x, uint32_t *counter);
uint32_t xecd_decr_counter(xecd_state_t *x, uint32_t *counter);

/* A new UUID as 36 lower-case characters (caller frees), or as a JSON string. */
char *generate_uuid_str(void);
json_t *generate_uuid_js(void);
/* Local time "%Y-%m-%dT%H:%M:%S.<6 digits><zone>" as a JSON string, or NULL. */
json_t *json_time(struct timeval *tv);
/* The current time in that form as a new text (caller frees), or NULL. */
char *now_str(void);
/* The daemon's UUID text. */
const char *xecd_uuid_str(xecd_state_t *x);

typedef struct xecd_sw {
    struct timespec start;
    char desc[25];
} xecd_sw_t;

void stopwatch_start(xecd_sw_t *sw);
const char *stopwatch_str(xecd_sw_t *sw);

/* ---- Shutdown watchdog ------------------------------------------------ */

typedef enum xecd_deadman_action {
    XECD_DEADMAN_WARN = 0,
    XECD_DEADMAN_QUIT = 1,
    XECD_DEADMAN_ABORT = 2
} xecd_deadman_action_t;

typedef struct xecd_deadman {
    xecd_state_t *xecd;
    int timeout_s;
    boolean_t run;
    const char *name;
    const char *msg;
    pthread_t thread;
    pthread_mutex_t mutex;
    pthread_cond_t cv;
    xecd_deadman_action_t action;
} xecd_deadman_t;

xecd_deadman_t *xecd_start_deadman(xecd_state_t *x, int seconds, xecd_deadman_action_t action, const char *name,
                                   const char *msg);
void xecd_deadman_reset(xecd_deadman_t *d, int seconds, const char *msg);
void xecd_stop_deadman(xecd_deadman_t *d);

/* ---- Configuration ---------------------------------------------------- */

typedef enum xecd_merge_result { MERGE_NOCHANGE = 0, MERGE_CHANGED = 1, MERGE_FAILED = 2 } xecd_merge_result_t;

int xecd_load_config(xecd_state_t *x);
json_t *xecd_default_config(void);
xecd_merge_result_t xecd_merge_config_objects(json_t **conf_js, json_t *default_js);
xecd_merge_result_t xecd_merge_config_arrays(json_t **conf_js, json_t *default_js);
boolean_t xecd_conf_get_bool(xecd_state_t *x, const char *parent, const char *key, boolean_t default_val);
int xecd_conf_get_int(xecd_state_t *x, const char *parent, const char *key, int default_val);
const char *xecd_conf_get_string(xecd_state_t *x, const char *parent, const char *key, const char *default_val);
json_t *xecd_conf_get_object(xecd_state_t *x, const char *parent, const char *key, json_t *default_val);
json_t *xecd_conf_get_array(xecd_state_t *x, const char *parent, const char *key, json_t *default_val);
int xecd_conf_set(xecd_state_t *x, const char *parent, const char *key, json_t *val);
int xecd_conf_set_new(xecd_state_t *x, const char *parent, const char *key, json_t *val);
int xecd_conf_set_bool(xecd_state_t *x, const char *parent, const char *key, boolean_t val);
int xecd_conf_set_int(xecd_state_t *x, const char *parent, const char *key, int val);
int xecd_conf_set_string(xecd_state_t *x, const char *parent, const char *key, const char *val);

/* ---- Script descriptions ---------------------------------------------- */

/* Reads the script folder and swaps in the new list; 0 or -1. */
int xecd_load_scripts(xecd_state_t *x);
/*
 * The first description whose path equals path, with a hold taken on it:
 * it stays valid (a reload waits) until xecd_release_script. NULL when
 * none declares the path.
 */
xecd_script_t *xecd_script(xecd_state_t *x, const char *path);
/* Ends the hold that xecd_script took. */
void xecd_release_script(xecd_script_t *script);
int validate_script(xecd_script_t *script, xecd_error_t **errors);
int validate_authority(xecd_script_t *script, const char *authority, xecd_error_t **errors);
/* SHA-256 of the file's content as lower-case hex; 0 or -1. */
int xecd_script_digest(const char *path, char *digest_str, size_t digest_strsz);
/* One parsed description file, or NULL after its message. */
xecd_script_t *xecd_script_from_file(const char *file_name);
/* Frees a description once no request holds it and no execution runs it (it waits for them). */
void free_xecd_script(xecd_script_t *script);
void free_xecd_scripts(xecd_script_t *scripts);
/*
 * Frees the descriptions that no request holds and no execution runs,
 * without waiting; returns the others, still valid, in their order.
 */
xecd_script_t *free_idle_xecd_scripts(xecd_script_t *scripts);
void free_contract_killer_descs(contract_killer_desc_t *descs);

/* ---- Error stack ------------------------------------------------------ */

int set_err(info_level_t lvl, xecd_error_t **errors, int error_code, json_t *error_data_js, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
int stack_error(xecd_error_t **errors, xecd_error_severity_t severity, int error_code, json_t *error_data_js,
                const char *format, va_list ap);
int stack_formatted_error(xecd_error_t **errors, struct timeval *error_time, xecd_error_severity_t severity,
                          int error_code, json_t *error_data_js, char *error_string);
void clear_error_stack(xecd_error_t **errors);
json_t *error_stack_json(xecd_error_t *errors);

/* ---- Router and workers ---------------------------------------------- */

typedef void (*xecd_op_handler_fn_t)(xecd_state_t *x, const char *request_uuid, json_t *request, json_t *response,
                                     xecd_error_t **errors);

int xecd_init_router(xecd_state_t *x);
int xecd_start_router(xecd_state_t *x);
int xecd_shutdown_router(xecd_state_t *x);
int xecd_bind_router(xecd_router_t *router, const char *url);
int xecd_unbind_router(xecd_router_t *router, const char *url);
int xecd_start_workers(xecd_state_t *x, uint32_t n);
void xecd_start_shutdown(xecd_state_t *x);
void xecd_wait_for_workers_shutdown(xecd_state_t *x);
void xecd_free_workers(xecd_state_t *x);
xecd_op_handler_fn_t xecd_op_fn(const char *op);

/* The response skeleton: UUID, requestUUID and op (NULL: null), FAILED result, no errors. */
json_t *xecd_response_skeleton(xecd_state_t *x, const char *request_uuid, const char *op);

#ifdef __cplusplus
}
#endif

#endif
