/*
 * libfmd_log: the fault manager's logs of the simulated machine.
 *
 * A log is a file of records, one per line, each a JSON object
 *     {"time": [<seconds>, <nanoseconds>], "class": "<class>", ...}
 * whose other members make the record's name-value list, with an optional
 * "xrefs" array of the records it refers to (docs/fmd_log.md is the
 * format). Any other line is a damaged record.
 *
 * fmd_log_xiter() reads a log from its first line to its last and hands
 * each record that every filter passes to the caller's function. Records
 * and everything they point to are valid only during that call.
 *
 * A log handle is used by one thread at a time. Errors are values of errno
 * or the EFDL_ codes below; fmd_log_errmsg() gives the text of either.
 */
#ifndef FMD_LOG_H
#define FMD_LOG_H

#include <libnvpair.h>

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version that fmd_log_open() takes. */
#define FMD_LOG_VERSION 2

/* fmd_log_xiter() flag: hand over each record's cross-referenced records. */
#define FMD_LOG_XITER_REFS 0x1

/* Errors of the library, beyond the system's errno values. */
#define EFDL_BASE    1000
#define EFDL_VERSION (EFDL_BASE + 0) /* an interface version the library does not speak */
#define EFDL_NOTLOG  (EFDL_BASE + 1) /* the file is not a regular file */
#define EFDL_BADREC  (EFDL_BASE + 2) /* a damaged record, and no error function went on */
#define EFDL_BADFLAG (EFDL_BASE + 3) /* an unknown flag or a missing argument */

typedef struct fmd_log fmd_log_t;

/* One record of a log. */
typedef struct fmd_log_record {
    nvlist_t *rec_nvl;                /* its members but "time", "class" and "xrefs" */
    const char *rec_class;            /* its class */
    uint64_t rec_sec;                 /* its time: seconds since the epoch */
    uint64_t rec_nsec;                /* and nanoseconds, below 1000000000 */
    struct fmd_log_record *rec_xrefs; /* with FMD_LOG_XITER_REFS, the records it refers to */
    uint32_t rec_nrefs;               /* their number (0 without the flag) */
} fmd_log_record_t;

/* The caller's function for a record: 0 goes on, anything else stops. */
typedef int fmd_log_rec_f(fmd_log_t *lp, const fmd_log_record_t *rp, void *arg);
/* The caller's function for a damaged record: 0 skips it, anything else stops. */
typedef int fmd_log_err_f(fmd_log_t *lp, void *arg);
/* A filter: non-zero passes the record. */
typedef int fmd_log_filter_f(fmd_log_t *lp, const fmd_log_record_t *rp, void *arg);

typedef struct fmd_log_filter {
    fmd_log_filter_f *filt_func;
    void *filt_arg;
} fmd_log_filter_t;

/* A filter that passes records newer than the struct timeval its argument points to. */
int fmd_log_filter_after(fmd_log_t *lp, const fmd_log_record_t *rp, void *arg);

/*
 * Opens the log at path. NULL with *errp set on failure: EFDL_VERSION for a
 * version other than FMD_LOG_VERSION, EISDIR for a directory, EFDL_NOTLOG
 * for another file that is not regular, or the errno of the failed open.
 */
fmd_log_t *fmd_log_open(int version, const char *path, int *errp);

/* Closes a log; NULL is ignored. */
void fmd_log_close(fmd_log_t *lp);

/*
 * Reads the whole log and calls rfunc(lp, record, arg) for every record
 * that all nfilters filters pass. A damaged record goes to efunc(lp, arg)
 * instead. *rcount (when rcount is not NULL) becomes the number of records
 * read, passing the filters or not; damaged ones are not counted.
 * Returns 0 after the last record; the first non-zero result of rfunc,
 * which stops the reading; or -1 with fmd_log_errno() set: EFDL_BADREC when
 * a record is damaged and efunc is NULL or returns non-zero, EFDL_BADFLAG
 * for an unknown flag or a NULL rfunc, or the errno of a failed read.
 */
int fmd_log_xiter(fmd_log_t *lp, uint32_t flags, uint32_t nfilters, const fmd_log_filter_t *filters,
                  fmd_log_rec_f *rfunc, fmd_log_err_f *efunc, void *arg, uint64_t *rcount);

/* The last error of the log, 0 for none. */
int fmd_log_errno(fmd_log_t *lp);

/* The text of an error: of an EFDL_ code, or the system's text of an errno value. */
const char *fmd_log_errmsg(fmd_log_t *lp, int err);

#ifdef __cplusplus
}
#endif

#endif /* FMD_LOG_H */
