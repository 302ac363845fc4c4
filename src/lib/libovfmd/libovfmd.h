/*
 * libovfmd: replay of the fault manager's logs.
 *
 * ovfmd_log_iter() hands the caller every record of one fault-manager log
 * that is newer than a given time, oldest first, across the log's rotated
 * files: it looks back from the current log through its rotations until a
 * file holds no newer record (or the oldest rotation is reached), then
 * walks forward to the current log, handing over every newer record once.
 *
 * The logs lie in "/var/fm/fmd" under the machine root: the current log
 * "<name>" and its rotations "<name>.0" (the newest) to "<name>.254".
 * Nothing is shared between calls; the caller's function runs on the
 * calling thread. The library logs nothing.
 */
#ifndef LIBOVFMD_H
#define LIBOVFMD_H

#include <fmd_log.h>

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The logs (the log argument of ovfmd_log_iter). */
#define OVFMD_ERRLOG        0 /* "errlog": error reports */
#define OVFMD_FLTLOG        1 /* "fltlog": faults */
#define OVFMD_INFOLOG_HIVAL 2 /* "infolog_hival": high-value informational reports */

/* The caller's function for one record: 0 goes on, anything else stops the replay. */
typedef int ovfmd_cb_f(const fmd_log_record_t *rec);

/*
 * Replays log, handing cb every record newer than *after, with its
 * cross-referenced records. Returns 0 when every such record was handed
 * over; -2 when cb returned -2; -1 when cb or after is NULL, log is not one
 * of the three, a log file cannot be opened or read, or cb returned another
 * non-zero value. Damaged records are skipped.
 */
int32_t ovfmd_log_iter(ovfmd_cb_f *cb, struct timeval *after, uint32_t log);

#ifdef __cplusplus
}
#endif

#endif /* LIBOVFMD_H */
