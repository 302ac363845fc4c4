/*
 * libovks: kernel statistics in fixed-size records.
 *
 * The library keeps, for each kind of statistic below, its own list of the
 * matching kernel statistics, and reads every statistic of one kind into an
 * array of typed records. The lists are built when the library is loaded
 * and rebuilt by ovks_get_count() whenever the kernel's list of statistics
 * has changed; ovks_get_data() reads the list as it stands. A caller
 * therefore calls ovks_get_count() first, sizes its buffer from the count
 * and the kind's record size, then calls ovks_get_data().
 *
 * A second interface answers free-form queries: every named and I/O
 * statistic whose module, class and name match wildcard patterns.
 *
 * Every record keeps one layout on 32-bit (i386) and 64-bit builds; the
 * sizes below are asserted. All calls may be made from several threads.
 * The library logs nothing: results are return values only.
 */
#ifndef LIBOVKS_H
#define LIBOVKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of statistic (ovks_ctl_t.type) and the record each yields. */
#define OVKS_CPU_STAT     0  /* ovks_cpu_stat_t: per-CPU times */
#define OVKS_MEM_STAT     1  /* ovks_mem_stat_t: system pages */
#define OVKS_SMB_STAT     2  /* ovks_io_stat_t: SMB server traffic */
#define OVKS_NFS_VOP      3  /* ovks_io_stat_t: NFS vnode operations */
#define OVKS_NFS3_VOP     4  /* ovks_io_stat_t */
#define OVKS_NFS4_VOP     5  /* ovks_io_stat_t */
#define OVKS_NIC_STAT     6  /* ovks_nic_stat_t: datalinks */
#define OVKS_STMF_LU      7  /* ovks_stmf_lu_t: SCSI target LUs and targets */
#define OVKS_STMF_ITL     8  /* ovks_stmf_itl_io_t: SCSI target ITL nexus counters */
#define OVKS_RFS_V2       9  /* ovks_io_stat_t: NFS server calls, version 2 */
#define OVKS_RFS_V3       10 /* ovks_io_stat_t */
#define OVKS_RFS_V4       11 /* ovks_io_stat_t */
#define OVKS_ARC_STAT     12 /* ovks_arcstats_t: ZFS ARC hit rates */
#define OVKS_CPU_XSTAT    13 /* ovks_cpu_xstat_t: the CPU list with more counters */
#define OVKS_CPU_INFO     14 /* ovks_cpu_info_t: CPU identity */
#define OVKS_IPMP_STAT    15 /* ovks_ipmp_stat_t: IPMP groups */
#define OVKS_IOPATTERN    16 /* ovks_iopattern_t: ZFS I/O patterns */
#define OVKS_NKINDS       17

/* Request and answer of the typed interface. */
typedef struct ovks_ctl {
    uint32_t count; /* answer: number of statistics (records) of the kind */
    uint8_t type;   /* request: the kind, 0 to 16 */
} ovks_ctl_t;

/* The start of every typed record. */
typedef struct ovks_header {
    char name[32];    /* the statistic's name, at most 30 characters */
    char mod[32];     /* its module, at most 30 characters */
    int64_t snaptime; /* high-resolution time of the read, nanoseconds */
    int64_t crtime;   /* when the statistic was created, same clock */
} ovks_header_t;

/* All counters below are unsigned 64-bit unless their type says otherwise. */

typedef struct ovks_cpu_stat {
    ovks_header_t hdr;
    uint64_t idle;   /* clock ticks idle */
    uint64_t user;   /* clock ticks in user mode */
    uint64_t kernel; /* clock ticks in kernel mode */
    uint64_t wait;   /* clock ticks waiting for I/O */
    int64_t swap;    /* swap wait count */
} ovks_cpu_stat_t;

typedef struct ovks_cpu_xstat {
    ovks_header_t hdr;
    uint64_t idle;
    uint64_t user;
    uint64_t kernel;
    uint64_t wait;
    int64_t swap;
    uint64_t xcal;  /* cross-calls */
    uint64_t intr;  /* interrupts */
    uint64_t ithr;  /* interrupts handled as threads */
    uint64_t csw;   /* context switches */
    uint64_t icsw;  /* involuntary context switches */
    uint64_t migr;  /* thread migrations */
    uint64_t syscl; /* system calls */
} ovks_cpu_xstat_t;

typedef struct ovks_mem_stat {
    ovks_header_t hdr;
    uint64_t freemem;     /* pages */
    uint64_t pageslocked;
    uint64_t pagestotal;
    uint64_t pp_kernel;
} ovks_mem_stat_t;

/* Traffic: NFS vnode operations, NFS server calls, the SMB server. */
typedef struct ovks_io_stat {
    ovks_header_t hdr;
    uint64_t rbytes;
    uint64_t wbytes;
    uint64_t rops;
    uint64_t wops;
} ovks_io_stat_t;

typedef struct ovks_nic_stat {
    ovks_header_t hdr;
    uint64_t rbytes;    /* the link's bytes sent ("obytes64") */
    uint64_t wbytes;    /* the link's bytes received ("rbytes64") */
    uint64_t ifspeed;   /* bits per second */
    int64_t link_state; /* the link's state, sign-extended from 32 bits */
} ovks_nic_stat_t;

typedef struct ovks_ipmp_stat {
    ovks_header_t hdr;
    uint64_t rbytes;   /* the group's bytes sent ("obytes64") */
    uint64_t wbytes;   /* the group's bytes received ("rbytes64") */
    uint64_t reserved; /* always 0 */
    int64_t link_up;   /* sign-extended from 32 bits */
} ovks_ipmp_stat_t;

typedef struct ovks_stmf_lu {
    ovks_header_t hdr;
    char alias[256]; /* LU or target alias */
    char name[256];  /* LU GUID or target name */
    char proto[16];  /* transport protocol */
} ovks_stmf_lu_t;

typedef struct ovks_arcstats {
    ovks_header_t hdr;
    uint64_t hits;
    uint64_t misses;
    uint64_t l2_hits;
    uint64_t l2_misses;
    uint64_t l2_skip_meta;
} ovks_arcstats_t;

typedef struct ovks_cpu_info {
    ovks_header_t hdr;
    char brand[64];
    uint64_t chipid;
} ovks_cpu_info_t;

typedef struct ovks_iopattern {
    ovks_header_t hdr;
    uint64_t oi_random_io;
    uint64_t oi_sequential_io;
    uint64_t oi_read;
    uint64_t oi_read_io;
    uint64_t oi_write;
    uint64_t oi_write_io;
    uint64_t oi_read_latency;
    uint64_t oi_write_latency;
} ovks_iopattern_t;

typedef struct ovks_stmf_itl_io {
    ovks_header_t hdr;
    char rport_name[256]; /* remote port */
    char lport_name[256]; /* local port */
    char lu_guid[33];
    uint32_t proto;
    uint64_t num_reads;
    uint64_t read_bytes;
    uint64_t read_times;
    uint64_t num_writes;
    uint64_t write_bytes;
    uint64_t write_times;
    uint64_t num_rsync_writes;
    uint64_t rsync_write_bytes;
    uint64_t rsync_write_times;
} ovks_stmf_itl_io_t;

/*
 * Sets ctl->count to the number of statistics of kind ctl->type (kind 13
 * counts the CPU list), after rebuilding the lists when the kernel's list
 * changed. Returns 0; -1 for a kind above 16, a NULL ctl, or when the
 * kernel statistics cannot be opened or read.
 */
int32_t ovks_get_count(ovks_ctl_t *ctl);

/*
 * Reads every statistic of kind ctl->type into buf, one record of the
 * kind's size per statistic in list order (each record zero-filled first),
 * and sets ctl->count. Returns 0; -1 for a kind above 16, a NULL ctl or
 * without kernel statistics; -2 when buflen is below record size times the
 * number of statistics (nothing is written); -3 when a statistic cannot be
 * read or decoded (the records before it are written). ctl->count is set
 * only on success. The lists are not rebuilt here.
 */
int32_t ovks_get_data(ovks_ctl_t *ctl, void *buf, uint32_t buflen);

/* Longest module, class, name and statistic-name text, with its NUL. */
#define OVKS_NAMELEN 31

/*
 * A query filter. Each field is empty (any) or a pattern in which "*"
 * matches any run of characters and "?" any one character; the whole text
 * must match.
 */
typedef struct ovks_named_filter {
    char onf_name[OVKS_NAMELEN];   /* statistic name */
    char onf_class[OVKS_NAMELEN];  /* class */
    char onf_module[OVKS_NAMELEN]; /* module */
    char onf_stat[OVKS_NAMELEN];   /* entry name within a named statistic */
} ovks_named_filter_t;

/* Values of ovks_named_stat_t.ons_type. */
#define OVKS_NAMED_NOVALUE 0 /* a type that carries no value here */
#define OVKS_NAMED_INT     1 /* signed integer: ons_intvalue.i64 */
#define OVKS_NAMED_UINT    2 /* unsigned integer: ons_intvalue.ui64 */

typedef struct ovks_named_stat {
    char ons_name[OVKS_NAMELEN];
    uint8_t ons_type;       /* OVKS_NAMED_* */
    union {
        int64_t i64;
        uint64_t ui64;
    } ons_intvalue;         /* signed or unsigned as ons_type says */
    char *ons_strvalue;     /* always NULL */
} ovks_named_stat_t;

typedef struct ovks_named_instance {
    char oni_name[OVKS_NAMELEN];
    char oni_module[OVKS_NAMELEN];
    uint32_t oni_instance;
    int64_t oni_snaptime;         /* high-resolution time of the read */
    int64_t oni_crtime;           /* creation time, same clock */
    ovks_named_stat_t *oni_stats; /* the instance's first statistic in onm_stats */
    uint32_t oni_nstats;
} ovks_named_instance_t;

typedef struct ovks_named_matches {
    ovks_named_instance_t *onm_instances;
    uint32_t onm_ninstances;
    ovks_named_stat_t *onm_stats;
    uint32_t onm_nstats;
} ovks_named_matches_t;

/*
 * Every named and I/O statistic whose module, class and name match one of
 * the count filters (each non-empty field by pattern), with the entries
 * whose name matches the onf_stat of any filter: a named statistic gives
 * those of its entries that are not character arrays and is an instance
 * when it gives one; an I/O statistic is an instance of 8 unsigned entries
 * ("reads", "writes", "nread", "nwritten", "wtime", "wlentime", "rtime",
 * "rlentime"). Returns a new result, with zero counts when nothing matched,
 * or NULL on failure. Free it with ovks_free_named_matches().
 */
ovks_named_matches_t *ovks_get_named_matches(ovks_named_filter_t *filters, uint32_t count);

/* Frees a result of ovks_get_named_matches() and its arrays; NULL is ignored. */
void ovks_free_named_matches(ovks_named_matches_t *matches);

#ifdef __cplusplus
}
#define OVKS_STATIC_ASSERT static_assert
#else
#define OVKS_STATIC_ASSERT _Static_assert
#endif

/* The i386 layout of the records, which the 64-bit build keeps too. */
OVKS_STATIC_ASSERT(sizeof(ovks_header_t) == 80, "ovks_header_t is 80 bytes");
OVKS_STATIC_ASSERT(sizeof(ovks_cpu_stat_t) == 120, "ovks_cpu_stat_t is 120 bytes");
OVKS_STATIC_ASSERT(sizeof(ovks_cpu_xstat_t) == 176, "ovks_cpu_xstat_t is 176 bytes");
OVKS_STATIC_ASSERT(sizeof(ovks_mem_stat_t) == 112, "ovks_mem_stat_t is 112 bytes");
OVKS_STATIC_ASSERT(sizeof(ovks_io_stat_t) == 112, "ovks_io_stat_t is 112 bytes");
OVKS_STATIC_ASSERT(sizeof(ovks_nic_stat_t) == 112, "ovks_nic_stat_t is 112 bytes");
OVKS_STATIC_ASSERT(sizeof(ovks_ipmp_stat_t) == 112, "ovks_ipmp_stat_t is 112 bytes");
OVKS_STATIC_ASSERT(sizeof(ovks_stmf_lu_t) == 608, "ovks_stmf_lu_t is 608 bytes");
OVKS_STATIC_ASSERT(sizeof(ovks_arcstats_t) == 120, "ovks_arcstats_t is 120 bytes");
OVKS_STATIC_ASSERT(sizeof(ovks_cpu_info_t) == 152, "ovks_cpu_info_t is 152 bytes");
OVKS_STATIC_ASSERT(sizeof(ovks_iopattern_t) == 144, "ovks_iopattern_t is 144 bytes");
OVKS_STATIC_ASSERT(sizeof(ovks_stmf_itl_io_t) == 704, "ovks_stmf_itl_io_t is 704 bytes");
OVKS_STATIC_ASSERT(__builtin_offsetof(ovks_stmf_itl_io_t, proto) == 628, "proto follows lu_guid");
OVKS_STATIC_ASSERT(__builtin_offsetof(ovks_stmf_itl_io_t, num_reads) == 632, "the counters follow proto");
OVKS_STATIC_ASSERT(sizeof(ovks_ctl_t) == 8, "ovks_ctl_t is 8 bytes");

#endif /* LIBOVKS_H */
