/*
 * Process and thread status records, as the original platform's /proc
 * offers them ("/proc/<pid>/psinfo", "/proc/<pid>/usage", with "self" for
 * the calling process, and "/proc/self/lwp/<id>/lwpsinfo"), read from Linux
 * /proc and converted. Only the fields the system reads exist.
 *
 * Percentages are 16-bit binary fractions: 0x8000 is 100%. The CPU share is
 * the share of one CPU used since the process (or thread) started.
 *
 * A psinfo record is read from one process: every field, the texts and the
 * contract included, belongs to the process that had the pid when the
 * record is read, or the read fails (ENOENT) when it has gone.
 */
#ifndef PLAT_PROCFS_H
#define PLAT_PROCFS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <pthread.h>

#include "libcontract.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PRFNSZ 16   /* command name, with its NUL */
#define PRARGSZ 80  /* initial argument text, with its NUL */

typedef struct psinfo {
    int pr_nlwp;           /* number of threads */
    pid_t pr_pid;
    size_t pr_size;        /* virtual size in kilobytes */
    size_t pr_rssize;      /* resident size in kilobytes */
    uint16_t pr_pctcpu;    /* CPU share */
    uint16_t pr_pctmem;    /* share of physical memory */
    char pr_fname[PRFNSZ];   /* command name */
    char pr_psargs[PRARGSZ]; /* the first PRARGSZ - 1 bytes of the argument list */
    ctid_t pr_contract;      /* the process contract it belongs to, -1 for none, CT_FOREIGN for one not ours */
} psinfo_t;

/* Usage times and block counts of a process ("/proc/<pid>/usage"). */
typedef struct prusage {
    struct timespec pr_rtime;  /* elapsed time since the process started */
    struct timespec pr_utime;  /* user time */
    struct timespec pr_stime;  /* system-call time */
    struct timespec pr_ttime;  /* other trap time (none on Linux: 0) */
    uint64_t pr_inblk;         /* input blocks (512 bytes read from storage), 0 when unknown */
    uint64_t pr_oublk;         /* output blocks, 0 when unknown */
} prusage_t;

typedef struct lwpsinfo {
    int pr_lwpid;          /* thread id */
    uint16_t pr_pctcpu;    /* CPU share */
} lwpsinfo_t;

/*
 * Opens a status record by its path ("/proc/<pid>/psinfo",
 * "/proc/<pid>/usage", <pid> a number or "self", or
 * "/proc/self/lwp/<id>/lwpsinfo"); a descriptor, or -1 with errno (ENOENT
 * for a process or thread that does not exist).
 */
int plat_proc_open(const char *path);
/* Reads the record into buf; the bytes read (less than size is a short read), or -1 with errno. */
ssize_t plat_proc_read(int fd, void *buf, size_t size);
int plat_proc_close(int fd);

/*
 * Thread ids. A thread registers itself when it starts so that others can
 * find its id from its pthread_t; plat_thread_id gives -1 for an unknown thread.
 */
void plat_thread_register(void);
int plat_thread_id(pthread_t thread);

#ifdef __cplusplus
}
#endif

#endif
