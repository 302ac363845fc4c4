/*
 * libhmond: the logging facility and the request-protocol client and codec
 * shared by the diagnostic daemon hmond, its plug-ins and the client hmonc.
 *
 * Logging. Five levels; a message passes when its level is not above the
 * current one. Named debug categories map to bits of 32-bit mask words; a
 * debug message passes when the level is above Info and its category bit is
 * set. There is one main stream (a log file with a UTC time prefix, or
 * standard error without one); identical consecutive lines are suppressed
 * and counted. A Critical message ends the process after it is written.
 * Every call is thread-safe.
 *
 * Protocol. A request is one header line and an optional body (see
 * docs/protocol.md); hmondp_decode() is the daemon's decoder of it, and the
 * hmonc_* calls are the client that sends one and decodes the answer.
 */
#ifndef LIBHMOND_H
#define LIBHMOND_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <jansson.h>
#include <plat/boolean.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Logging ---------------------------------------------------------- */

typedef enum {
    INFO_CRITICAL = 0,
    INFO_ERROR = 1,
    INFO_WARN = 2,
    INFO_INFO = 3,
    INFO_DEBUG = 4
} info_level_t;

/* One row of the level-name table; the table ends with a row whose item is NULL. */
typedef struct info_level_desc {
    const char *item;
    info_level_t level;
} info_level_desc_t;

extern const info_level_desc_t info_level_descs[];

/* One registered debug category. */
typedef struct debug_mask_desc {
    char *debug_ident;               /* the category's name (owned copy) */
    uint32_t debug_bit;              /* the bit or bits it stands for */
    uint32_t *debug_mask_ptr;        /* the mask word the bits belong to */
    struct debug_mask_desc *next;    /* the next older category */
} debug_mask_desc_t;

typedef enum {
    DEBUG_MASK_ACTION_SET = 0,
    DEBUG_MASK_ACTION_CLEAR = 1
} debug_mask_action_t;

extern uint32_t global_debug_mask;
extern boolean_t abort_on_error;
extern debug_mask_desc_t *debug_mask_descs;

void set_abort_on_error(boolean_t new_value);
void set_info_level(info_level_t new_level);
info_level_t get_info_level(void);

/* The level's name, or "Unknown". */
const char *info_level2str(info_level_t info_level);

/* 0 with the level parsed from a number (1 to 4) or a level name; -1 with an Error message. */
int str2info_level(const char *desc, info_level_t *info_level);

void set_global_debug_mask(uint32_t new_mask);

/* Registers a category; -1 when it duplicates a name, or bits on the same word. */
int debug_register_mask_desc(uint32_t debug_bit, uint32_t *debug_mask_ptr, const char *debug_ident);

/* Names of the set categories, newest first, joined by "|"; valid until the next call. */
const char *debug_masks2str(void);

/* Apply a mask text (a number, "All", or names joined by "|"); 0 or -1. */
int set_debug_masks_from_string(const char *debug_mask_str, boolean_t show_errors);
int clear_debug_masks_from_string(const char *debug_mask_str, boolean_t show_errors);

/*
 * Installs the main log file (appending, synchronous writes). Returns 0, or
 * -1 after logging the failure, in which case messages go to standard error.
 */
int set_log_file(const char *filename);
int set_exec_log_file(const char *filename);
/*
 * Appends record to the execution log (xecd alone): dumped with an
 * indentation of 4, a line end, flushed, under the execution log's mutex.
 * Nothing happens when no execution log is installed. 0, or -1 when the
 * dump failed.
 */
int exec_log_json(const json_t *record);

void print_info(info_level_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vprint_info(info_level_t level, const char *format, va_list ap);
void print_debug(uint32_t debug_mask, uint32_t debug_type, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void json_trace(uint32_t debug_mask, uint32_t debug_type, const json_t *obj_js, int json_flags,
                const char *format, ...) __attribute__((format(printf, 5, 6)));

/*
 * Caller macros. Below the Debug level a message is written as it is; at
 * the Debug level it carries "[INFO: file at line n in fn()] " in front.
 * Debug messages always carry "[DEBUG: file at line n in fn()] ".
 */
#ifdef __FILE_NAME__
#define HMON_SRC_FILE __FILE_NAME__
#else
#define HMON_SRC_FILE __FILE__
#endif

#define INFO_MSG(level, fmt, ...)                                                              \
    do {                                                                                       \
        if (get_info_level() >= INFO_DEBUG)                                                    \
            print_info((level), "[INFO: %s at line %d in %s()] " fmt, HMON_SRC_FILE, __LINE__, \
                       __func__, ##__VA_ARGS__);                                               \
        else                                                                                   \
            print_info((level), fmt, ##__VA_ARGS__);                                           \
    } while (0)

#define DEBUG_MSG(type, fmt, ...)                                                          \
    do {                                                                                   \
        if (get_info_level() > INFO_INFO && (global_debug_mask & (uint32_t)(type)) != 0)   \
            print_debug(global_debug_mask, (type), "[DEBUG: %s at line %d in %s()] " fmt,  \
                        HMON_SRC_FILE, __LINE__, __func__, ##__VA_ARGS__);                 \
    } while (0)

#define JSON_TRACE(type, js, flags, fmt, ...)                                                 \
    do {                                                                                      \
        if (get_info_level() > INFO_INFO && (global_debug_mask & (uint32_t)(type)) != 0)      \
            json_trace(global_debug_mask, (type), (js), (flags),                              \
                       "[DEBUG: %s at line %d in %s()] " fmt, HMON_SRC_FILE, __LINE__,        \
                       __func__, ##__VA_ARGS__);                                              \
    } while (0)

/* ---- Request protocol ------------------------------------------------- */

#define HMONDP_REQ_PORT 5555
#define HMONDP_PUB_PORT 5556
#define HMONDP_VERSION 1

/* hmonc_get_remote_max_msgsz() result when the size cannot be read (-1 means unlimited). */
#define HMONC_MSGSZ_ERROR (-2)

/*
 * Decodes one request message of len bytes. Returns 0 with *args a new
 * object of the header parameters and command arguments and *data the
 * decoded body (new reference) or NULL; negative, with both NULL, for a
 * malformed message. max_data bounds the inflated body (-1: no bound).
 */
int hmondp_decode(const char *msg, size_t len, json_t **args, json_t **data);
int hmondp_decode_max(const char *msg, size_t len, json_t **args, json_t **data, int32_t max_data);

/* 1 when name is selected by the NULL-terminated list keys; a NULL list selects every name. */
int key_in_keys(const char *name, const char *const *keys);

/*
 * A request socket connected to url (a raw REQ socket, whose request ids
 * hmonc_execute_cmd() keeps), or negative with errno. It carries one
 * request at a time.
 */
int hmonc_connect(const char *url, int *epid);
int hmonc_disconnect(int sock, int epid);

/* How long hmonc_get_remote_max_msgsz() waits for its answer. */
#define HMONC_MSGSZ_TIMEOUT_MS 10000

/*
 * The remote daemon's maximum message size (-1 unlimited), or
 * HMONC_MSGSZ_ERROR, also when no answer comes within HMONC_MSGSZ_TIMEOUT_MS.
 */
int hmonc_get_remote_max_msgsz(int sock);

/* The largest answer this socket accepts (-1 unlimited); negative on failure. */
int hmonc_set_max_msgsz(int sock, int size);

/*
 * Sends one request and waits for its answer, at most timeout_ms (-1: no
 * limit) from the call. params is "name=value" pairs joined by "," or ", "
 * (or NULL); compression "none" or "deflate"; authority NULL for none; data
 * the body or NULL. Returns negative with
 * errno on a transport failure (EAGAIN or EINPROGRESS: peer unreachable,
 * also EAGAIN when timeout_ms passed without an answer; ECONNRESET: the
 * connection broke while the answer was awaited, as it does when the
 * answer is longer than the socket's receive limit, so no answer can come;
 * EMSGSIZE: request larger than remote_max_msgsz, not sent; EINVAL: bad
 * parameter text; EBADMSG: an answer that cannot be decoded), 0 when the
 * answer holds no error, else the answer's error code. *response, when
 * asked for, gets the decoded answer body (new reference), or NULL. A
 * request is never resent. Only the answer that carries this request's id
 * is taken; whatever else the socket receives (an answer after its
 * request's time-out, to an earlier request, or garbled) is freed when it
 * is read, by this call or the next one on the socket, or at its close.
 */
int hmonc_execute_cmd(int sock, int timeout_ms, const char *cmd, const char *params,
                      const char *compression, const char *authority, json_t *data,
                      json_t **response, int remote_max_msgsz);

/*
 * The longest published message a subscriber socket takes, in bytes. The
 * daemon publishes snapshots whatever its own maximum message size, which
 * bounds only what it receives; this bound keeps a subscriber from
 * allocating whatever length a publisher's frame claims.
 */
#define HMONC_MAX_EVENT_SIZE 268435456

/* How often, in milliseconds, a subscriber without a time-out of its own looks for broken connections. */
#define HMONC_EVENT_CHECK_MS 1000

/*
 * A SUB socket connected to url that takes messages of up to
 * HMONC_MAX_EVENT_SIZE bytes, or negative with errno.
 */
int hmonc_connect_to_publisher(const char *url, int *epid);
int hmonc_subscribe(int sock, const char *topic);

/* Called for every published message; data (may be NULL) belongs to the callback. Return 0. */
typedef int (*hmonc_receive_cb_fn_t)(const char *topic, json_t *data, void *arg);

/*
 * Receives and decodes messages until the socket fails (a receive time-out
 * set on the socket counts as a failure); then negative with errno. Every
 * break of the connection is logged at Warning, since the messages on
 * their way are lost with it: one longer than HMONC_MAX_EVENT_SIZE breaks
 * it too.
 */
int hmonc_receive_msgs(int sock, hmonc_receive_cb_fn_t cb, void *arg);

/* The authority to present to server (new reference), a JSON string or NULL. */
json_t *authority_json(const char *server);

#ifdef __cplusplus
}
#endif

#endif /* LIBHMOND_H */
