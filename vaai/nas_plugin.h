/*
 * Inside the NAS copy-offload plug-in: the session record, the process-wide
 * durations, the host's log callbacks and the calls that the plug-in's files
 * share. Nothing here is seen by the host: the plug-in exports only
 * VixDiskLibPlugin_EntryPoint (vixDiskLibNasPlugin.h).
 *
 * The plug-in starts no threads. Locks, outermost first: a connection's
 * clnt_mutex (held around every COMPOUND exchange on it), the pool's
 * pool_mutex, gSessionListLock; sci_counter_mutex and the version-text
 * once-flag stand alone.
 */
#ifndef MVK_NAS_PLUGIN_H
#define MVK_NAS_PLUGIN_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "nfs4_prot.h"
#include "vixDiskLibNasPlugin.h"

struct conn_handle_t;
struct conn_pool_t;

/* One started session; its address is the host's session identifier. */
typedef struct exNasPluginSession {
    uint64_t magic;                 /* MVK_SESSION_MAGIC while the session lives */
    struct conn_handle_t *handle;   /* pooled connection; one reference held */
    char *remoteIP;
    char *remoteMountPoint;
    char *localMountPoint;
    int localMPLen;
    struct timeval timeout;         /* connection time-out of this session */
    char rootFH[32];                /* reserved; never filled */
    clientid4 clientid;             /* confirmed by the last create */
    verifier4 verifier;             /* its SETCLIENTID confirmation verifier */
    uint32_t orvaver_major, orvaver_minor, orvaver_point;
    struct exNasPluginSession *next, *prev;
} exNasPluginSession;

#define MVK_SESSION_MAGIC 0x4d564b4e41535331ULL   /* "MVKNASS1" */

/*
 * The process-wide durations. The plug-in ships these values; in-process
 * tests shorten them (and may replace the pause function to record pauses).
 */
typedef struct mvk_durations {
    uint64_t throttle_delay_us;         /* MvkRpcSessThrottleDelay, 10 s */
    uint64_t sync_copy_timeout_us;      /* syncCopyTimeout, 30 s */
    uint64_t err_sync_copy_timeout_us;  /* rpcSessErrSyncCopyTimeout, 60 s */
    uint64_t default_timeout_us;        /* exDefaultTimeout, 10 s */
    uint64_t retry_pause_unit_us;       /* one "second" of the retry pauses */
    uint64_t grace_wait_us;             /* the grace-period wait, 90 s */
    void (*pause)(uint64_t usec);       /* every pause goes through here */
} mvk_durations;

extern mvk_durations mvk_tunables;
#define MvkRpcSessErrMaxRetries 20

/* Resets the durations to the shipped values. */
void mvk_durations_reset(void);
/* Pauses for usec microseconds through mvk_tunables.pause. */
void mvk_pause(uint64_t usec);

/*
 * Time-outs between microseconds or milliseconds and a timeval. A value
 * beyond what the other side holds becomes the largest it holds (a timeval
 * of the largest time_t, which is 32 bits wide on i386; UINT64_MAX), never
 * a wrapped one; a negative timeval counts as 0.
 */
struct timeval mvk_timeval(uint64_t usec);
struct timeval mvk_timeval_ms(uint64_t msec);
uint64_t mvk_timeval_us(const struct timeval *tv);
uint64_t mvk_timeval_msec(const struct timeval *tv);

/* Microseconds of the monotonic clock. */
uint64_t mvk_now_us(void);
/* The time timeout after now on that clock; UINT64_MAX when it lies beyond. */
uint64_t mvk_deadline(const struct timeval *timeout);
/*
 * Waits for events on fd until the deadline (mvk_now_us time): poll's
 * result, 0 once the deadline has passed. Signals and waits longer than one
 * poll can take are waited out.
 */
int mvk_poll_until(int fd, short events, uint64_t deadline);

/* The host's callbacks; every message begins with "MorvekNasPlugin: ". */
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void mvk_set_callbacks(VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warning,
                       VixDiskLibGenericLogFunc *panic);

/* A step label "<label>: <step>" in a buffer of MVK_LABEL_LEN bytes. */
#define MVK_LABEL_LEN 100
typedef struct mvk_label {
    char text[MVK_LABEL_LEN];
} mvk_label;
mvk_label mvk_label_make(const char *label, const char *step);

/* Stops the process unless s is a live session record. */
void mvk_check_magic(const exNasPluginSession *s, const char *where);

/* The fixed client texts of the version operation. */
extern const char clientIdString[];
/* The client version text, filled once on first use (logged once). */
const char *mvk_client_version(void);

/* The process's connection pool, made by the first session. */
extern struct conn_pool_t global_conn_pool;
/* Creates the pool once; 0 or the pool's status. */
int mvk_conn_pool_ensure(void);

/* The version query of a session (stores the server version in it). */
VixError MorvekNas_getOrvaVersion(exNasPluginSession *session);

/* Maps an RPC status and an NFS status to a VixError. */
VixError MorvekNasMakeVixError(int rpc_status, int nfs_status);

/* Primitives (statistics and clone). */
VixError MorvekNasGetXStats(exNasPluginSession *session, VixDiskLibNasPluginStatXResult *result,
                            const char *fileName);
VixError MorvekNasCloneFile(exNasPluginSession *src, exNasPluginSession *dst,
                            VixDiskLibNasPluginCloneFileParams *params);

/* Starts and ends sessions (the host's entries use these too). */
VixError MorvekNas_StartSession(const VixDiskLibNasPluginDataStoreParams *ds,
                                const VixDiskLibNasPluginSessionParams *sp,
                                VixDiskLibNasPluginSessionID *id);
VixError MorvekNas_EndSession(VixDiskLibNasPluginSessionID id);

/* The entry array that VixDiskLibPlugin_EntryPoint points to. */
extern VixDiskLibPlugin *gPlugins[];

#endif /* MVK_NAS_PLUGIN_H */
