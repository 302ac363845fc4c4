/*
 * Kernel statistics as JSON, exported by the daemon to its plug-ins.
 *
 * kstats_json() lists every statistic that matches a module, an instance
 * and a name, each with its header and its data decoded by type;
 * kstat_lookup_named_json() gives the value of one named entry. Each call
 * opens and closes its own statistics handle, so both may run on any
 * thread. Problems go on the caller's error stack (when one is given) with
 * a severity derived from a log level, and are logged.
 *
 * A RAW statistic is decoded by the function named
 * raw_<module>_<name>_kstat_json found in the running program (the daemon
 * and every library and plug-in it has loaded); a plug-in adds a decoder by
 * exporting a function of that name with the kstat_json_fn_t signature.
 */
#ifndef HMOND_KSTAT_H
#define HMOND_KSTAT_H

#include <kstat.h>

#include "hmond.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A decoder of a statistic that has been read: its "data" as new JSON, or NULL. */
typedef json_t *(*kstat_json_fn_t)(kstat_t *ksp, hmond_error_stack_t *stack);

/*
 * A new array of statistic objects ("class", "module", "instance", "name",
 * "identifier", "creationTime", "snapshotTime", "data") for every statistic
 * whose module, instance and name equal the given ones (NULL or a negative
 * instance matches any), in chain order. Statistics that cannot be read or
 * decoded are left out. NULL when the statistics cannot be opened or the
 * array cannot be built. stack may be NULL.
 */
json_t *kstats_json(const char *module, int instance, const char *name, hmond_error_stack_t *stack);

/*
 * The value of the named entry `entry` of the first statistic matching
 * module, instance and statistic, as new JSON, or NULL. stack may be NULL.
 */
json_t *kstat_lookup_named_json(const char *module, int instance, const char *statistic,
                                const char *entry, hmond_error_stack_t *stack);

/*
 * Logs "KStat error: <text of code> : <message>" at level and, when stack
 * is not NULL, pushes the message with severity ERROR for Critical and
 * Error, WARNING for Warning and NOTICE for Info and Debug.
 */
void add_kstat_error(info_level_t level, hmond_error_stack_t *stack, int code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* The raw decoders of unix:vminfo and unix:sysinfo. */
json_t *raw_unix_vminfo_kstat_json(kstat_t *ksp, hmond_error_stack_t *stack);
json_t *raw_unix_sysinfo_kstat_json(kstat_t *ksp, hmond_error_stack_t *stack);

#ifdef __cplusplus
}
#endif

#endif /* HMOND_KSTAT_H */
