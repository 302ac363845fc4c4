/*
 * libkstat: kernel statistics of the simulated machine.
 *
 * A statistics handle (kstat_ctl_t) holds a chain of statistic headers
 * (kstat_t), one per statistic the kernel publishes, identified by module,
 * instance and name. kstat_open() takes the chain from the machine
 * description $PLATFORM_ROOT/platform/kstat.json; kstat_read() reads that
 * file again and fills the statistic's data, so values may change between
 * two reads of the same handle. Every reading resolves the file under the
 * machine root as it is then, so a handle opened before the program named
 * its machine (PLATFORM_ROOT still unset) reads that machine once it does.
 * docs/kstat.md describes the file, its fault switches and the errno values
 * they produce.
 *
 * A statistic's data has one of five layouts, by ks_type: an array of
 * ks_ndata kstat_named_t (NAMED), one kstat_intr_t (INTR), one kstat_io_t
 * (IO), an array of kstat_timer_t (TIMER) or a record whose layout only its
 * module knows (RAW; vminfo_t, sysinfo_t, cpu_stat_t and smbsrv_kstats_t are
 * four of them). ks_data is NULL until the first successful kstat_read().
 *
 * A handle is used by one thread at a time, except that private copies of
 * its headers may be read on any thread (kstat_read()); separate handles
 * share nothing.
 * Functions that fail return -1 or NULL and set errno.
 */
#ifndef KSTAT_H
#define KSTAT_H

#include <plat/types.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int kid_t;         /* chain and statistic identifiers */

/* Longest module, name and class text, with its terminating NUL. */
#define KSTAT_STRLEN 31

/* Statistic types (ks_type). */
#define KSTAT_TYPE_RAW   0
#define KSTAT_TYPE_NAMED 1
#define KSTAT_TYPE_INTR  2
#define KSTAT_TYPE_IO    3
#define KSTAT_TYPE_TIMER 4

/* One statistic header in the chain. */
typedef struct kstat {
    hrtime_t ks_crtime;            /* when the statistic was created */
    struct kstat *ks_next;         /* next statistic in chain order, NULL at the end */
    kid_t ks_kid;                  /* identifier, unique within the handle */
    char ks_module[KSTAT_STRLEN];  /* provider module, e.g. "unix" */
    int ks_instance;               /* provider instance */
    char ks_name[KSTAT_STRLEN];    /* statistic name */
    uchar_t ks_type;               /* KSTAT_TYPE_* */
    char ks_class[KSTAT_STRLEN];   /* statistic class, e.g. "disk" */
    void *ks_data;                 /* the data after a read, NULL before */
    uint_t ks_ndata;               /* number of records in the data */
    size_t ks_data_size;           /* bytes of data */
    hrtime_t ks_snaptime;          /* when the data was last taken */
} kstat_t;

/* A statistics handle. */
typedef struct kstat_ctl {
    kid_t kc_chain_id;             /* changes whenever the chain changes */
    kstat_t *kc_chain;             /* first statistic, NULL for an empty chain */
} kstat_ctl_t;

/* Data types of named entries (data_type). */
#define KSTAT_DATA_CHAR   0
#define KSTAT_DATA_INT32  1
#define KSTAT_DATA_UINT32 2
#define KSTAT_DATA_INT64  3
#define KSTAT_DATA_UINT64 4
#define KSTAT_DATA_STRING 9

/* One entry of a NAMED statistic. */
typedef struct kstat_named {
    char name[KSTAT_STRLEN];       /* entry name, NUL-terminated; "" for none */
    uchar_t data_type;             /* KSTAT_DATA_* */
    union {
        char c[16];                /* CHAR: up to 16 bytes, NUL-terminated only when shorter */
        int32_t i32;
        uint32_t ui32;
        int64_t i64;
        uint64_t ui64;
        struct {
            union {
                char *ptr;         /* STRING: the text, inside the statistic's data */
                char __pad[8];
            } addr;
            uint32_t len;          /* bytes of the text with its NUL; 0 for none */
        } str;
    } value;
} kstat_named_t;

#define KSTAT_NAMED_STR_PTR(knp) ((knp)->value.str.addr.ptr)
#define KSTAT_NAMED_STR_BUFLEN(knp) ((knp)->value.str.len)

/* Interrupt counters of an INTR statistic, in this order. */
#define KSTAT_INTR_HARD     0
#define KSTAT_INTR_SOFT     1
#define KSTAT_INTR_WATCHDOG 2
#define KSTAT_INTR_SPURIOUS 3
#define KSTAT_INTR_MULTSVC  4
#define KSTAT_NUM_INTRS     5

typedef struct kstat_intr {
    uint_t intrs[KSTAT_NUM_INTRS];
} kstat_intr_t;

/* The data of an IO statistic: a wait queue and a run queue. */
typedef struct kstat_io {
    uint64_t nread;                /* bytes read */
    uint64_t nwritten;             /* bytes written */
    uint_t reads;                  /* read operations */
    uint_t writes;                 /* write operations */
    hrtime_t wtime;                /* time spent waiting */
    hrtime_t wlentime;             /* cumulative wait length x time */
    hrtime_t wlastupdate;          /* last time the wait queue changed */
    hrtime_t rtime;                /* time spent running */
    hrtime_t rlentime;             /* cumulative run length x time */
    hrtime_t rlastupdate;          /* last time the run queue changed */
    uint_t wcnt;                   /* operations waiting now */
    uint_t rcnt;                   /* operations running now */
} kstat_io_t;

/* One timer of a TIMER statistic. */
typedef struct kstat_timer {
    char name[KSTAT_STRLEN];       /* event name */
    uchar_t resv;                  /* reserved */
    uint64_t num_events;           /* events timed */
    hrtime_t elapsed_time;         /* total time of all events */
    hrtime_t min_time;             /* shortest event */
    hrtime_t max_time;             /* longest event */
    hrtime_t start_time;           /* start of the last event */
    hrtime_t stop_time;            /* end of the last event */
} kstat_timer_t;

/* The RAW record of unix:0:vminfo: cumulative sums, one term per update. */
typedef struct vminfo {
    uint64_t freemem;              /* free memory, pages */
    uint64_t swap_resv;            /* reserved swap, pages */
    uint64_t swap_alloc;           /* allocated swap, pages */
    uint64_t swap_avail;           /* unreserved swap, pages */
    uint64_t swap_free;            /* unallocated swap, pages */
    uint64_t updates;              /* times the sums were updated */
} vminfo_t;

/* The RAW record of unix:0:sysinfo: cumulative counters. */
typedef struct sysinfo {
    uint_t updates;                /* times the counters were updated */
    uint_t runque;                 /* sum of runnable threads */
    uint_t runocc;                 /* updates with runnable threads */
    uint_t swpque;                 /* sum of swapped-out threads */
    uint_t swpocc;                 /* updates with swapped-out threads */
    uint_t waiting;                /* sum of threads waiting for I/O */
} sysinfo_t;

/*
 * The RAW record of cpu_stat:<n>:cpu_stat<n>: one CPU's cumulative counters.
 */
typedef struct cpu_stat {
    uint64_t idle;                 /* clock ticks idle */
    uint64_t user;                 /* clock ticks in user mode */
    uint64_t kernel;               /* clock ticks in kernel mode */
    uint64_t wait;                 /* clock ticks waiting for I/O */
    int64_t swap;                  /* threads that waited for swapped-out pages */
    uint64_t xcal;                 /* cross-calls */
    uint64_t intr;                 /* interrupts */
    uint64_t ithr;                 /* interrupts handled as threads */
    uint64_t csw;                  /* context switches */
    uint64_t icsw;                 /* involuntary context switches */
    uint64_t migr;                 /* thread migrations to another CPU */
    uint64_t syscl;                /* system calls */
} cpu_stat_t;

/*
 * The RAW record of the SMB server's statistics (module "smbsrv"): the
 * byte counters at its start, then the server's per-request counters,
 * which nothing here decodes. Its size identifies the layout.
 */
#define SMBSRV_KSTAT_SIZE 26592
typedef struct smbsrv_kstats {
    uint64_t txb;                  /* bytes transmitted */
    uint64_t rxb;                  /* bytes received */
    unsigned char ks_other[SMBSRV_KSTAT_SIZE - 16]; /* per-request counters */
} smbsrv_kstats_t;

/*
 * Opens a handle with a snapshot of the chain. A machine without a
 * statistics file gives an empty chain. NULL with errno on failure: the
 * file cannot be read or parsed (a message naming the file goes to standard
 * error), its "failOpen" switch is set (EACCES), or memory runs out.
 */
kstat_ctl_t *kstat_open(void);

/* Frees the handle, its chain and every statistic's data. 0, or -1 with EINVAL. */
int kstat_close(kstat_ctl_t *kc);

/*
 * Reads the statistic's current data and sets ks_ndata, ks_data_size and
 * ks_snaptime. ksp is a header of the handle's chain or a private copy of
 * one (same ks_kid, module, instance and name):
 *   - a chain header with buf NULL: the data goes to ks_data, storage the
 *     handle owns, valid until the next read of it or kstat_close();
 *   - a copy with buf NULL: the data goes to the copy's ks_data, which is
 *     NULL or malloc() storage of at least ks_data_size bytes; the read
 *     allocates or enlarges it with realloc() and the holder frees it with
 *     free(). The handle's chain is not touched, so copies may be read on
 *     several threads while another thread updates the chain;
 *   - buf not NULL: the data goes to buf (a chain header also gets it in
 *     ks_data), which holds ks_data_size bytes as the header gives them
 *     before the read; when the data has grown beyond them, nothing is
 *     written and the read fails with ENOMEM.
 * String pointers of NAMED entries point into the storage the data went to.
 * Returns the chain identifier, or -1 with errno: EINVAL for a header that
 * is not of this handle, ENXIO when the statistic no longer exists, EIO when
 * its "failRead" switch is set or the file cannot be parsed, ENOMEM when
 * the data does not fit buf or memory runs out.
 */
kid_t kstat_read(kstat_ctl_t *kc, kstat_t *ksp, void *buf);

/*
 * The first statistic in chain order whose module, instance and name equal
 * the given ones; a NULL module or name or a negative instance matches any.
 * NULL with ENOENT when none matches.
 */
kstat_t *kstat_lookup(kstat_ctl_t *kc, const char *module, int instance, const char *name);

/*
 * The entry of a read NAMED or TIMER statistic with the given name (a
 * kstat_named_t or a kstat_timer_t). NULL with EINVAL for another type or a
 * NULL argument, ENOENT when no entry has the name or nothing has been read.
 */
void *kstat_data_lookup(kstat_t *ksp, const char *name);

/*
 * Brings the chain up to date with the machine. Statistics that still exist
 * keep their kstat_t and data; others are freed or added. Returns the new
 * chain identifier when the chain changed, 0 when it did not, -1 with errno
 * as kstat_open() when the file cannot be read.
 */
kid_t kstat_chain_update(kstat_ctl_t *kc);

#ifdef __cplusplus
}

/* The records keep one layout on 32-bit and 64-bit builds. */
static_assert(sizeof(kstat_named_t) == 48, "kstat_named_t is 48 bytes");
static_assert(sizeof(kstat_io_t) == 80, "kstat_io_t is 80 bytes");
static_assert(sizeof(cpu_stat_t) == 96, "cpu_stat_t is 96 bytes");
static_assert(sizeof(smbsrv_kstats_t) == SMBSRV_KSTAT_SIZE, "the SMB server record is 26592 bytes");
#endif

#endif /* KSTAT_H */
