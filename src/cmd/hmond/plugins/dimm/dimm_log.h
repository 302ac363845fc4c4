/*
 * Log lines and errors of the dimm plug-in.
 *
 * Messages carry the manager's name first: "[DIMM] " before the text, or
 * "[DIMM INFO: <file> at line <n> in <fn>()] " when the daemon logs at the
 * Debug level. Debug messages carry "[DIMM DEBUG: <file> at line <n> in
 * <fn>()] " and pass only when the manager's own mask word ("DIMMSnapshots")
 * has a bit set.
 *
 * Errors go on an error stack and are logged at once:
 * - dimm_snapshot_error(): a problem of an update or of a request, logged as
 *   "[DIMM] Snapshot error: <errno text> : <text>";
 * - add_dimm_error(): a problem found at init (kept in dimm_error_stack and
 *   repeated in every snapshot), logged as "DIMM error: <errno text> : <text>".
 * Level 0-1 gives severity ERROR, 2 WARNING, higher NOTICE.
 */
#ifndef DIMM_LOG_H
#define DIMM_LOG_H

#include <hmond.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The manager's name, as registered with the daemon. */
#define DIMM_MANAGER_NAME "DIMM"

/* The manager, set once by init; its debug mask gates DIMM_DEBUG. */
extern hmond_snapshot_manager_t *plugin;

#define DIMM_MSG(level, fmt, ...)                                                                              \
    do {                                                                                                       \
        if (get_info_level() >= INFO_DEBUG)                                                                    \
            print_info((level), "[%s INFO: %s at line %d in %s()] " fmt, DIMM_MANAGER_NAME, HMON_SRC_FILE,     \
                       __LINE__, __func__, ##__VA_ARGS__);                                                     \
        else                                                                                                   \
            print_info((level), "[%s] " fmt, DIMM_MANAGER_NAME, ##__VA_ARGS__);                                \
    } while (0)

#define DIMM_DEBUG(fmt, ...)                                                                                   \
    do {                                                                                                       \
        if (plugin != NULL && plugin->debug_mask != 0 && get_info_level() > INFO_INFO)                         \
            print_debug(plugin->debug_mask, 0xffffffffu, "[%s DEBUG: %s at line %d in %s()] " fmt,             \
                        DIMM_MANAGER_NAME, HMON_SRC_FILE, __LINE__, __func__, ##__VA_ARGS__);                  \
    } while (0)

void dimm_error_at(boolean_t init_error, const char *file, int line, const char *fn, info_level_t level,
                   hmond_error_stack_t *stack, int code, const char *format, ...)
    __attribute__((format(printf, 8, 9)));

#define dimm_snapshot_error(level, stack, code, fmt, ...)                                                      \
    dimm_error_at(B_FALSE, HMON_SRC_FILE, __LINE__, __func__, (level), (stack), (code), fmt, ##__VA_ARGS__)
#define add_dimm_error(level, stack, code, fmt, ...)                                                           \
    dimm_error_at(B_TRUE, HMON_SRC_FILE, __LINE__, __func__, (level), (stack), (code), fmt, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* DIMM_LOG_H */
