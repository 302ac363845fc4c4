/*
 * Peer exchange: the pingers that send this daemon's snapshots to the peer
 * daemons named in "peerAddrs", their transfer queues, the peers table and
 * the commands peers and clients send about it. Included by hmond.h.
 *
 * One pinger per configured peer address that this daemon does not bind
 * itself: a thread that every 5 seconds pings the peer and, after a
 * successful ping, sends the snapshots queued for it. Every new snapshot of
 * this machine is queued for every pinger, at most one record per manager
 * and peer; each queued record holds its snapshot (owner type "transfer")
 * until it is sent or replaced.
 *
 * Peer identity: the peers table (`peers_js`, machine UUID -> peer record)
 * only holds machines that this daemon's own pingers learnt from the
 * answers of their "peerAddrs" targets, at most one per pinger. "ping" and
 * "transferSnapshot" are accepted only from those machines.
 *
 * Locks: `daemon_mutex` (the peers table) before a pinger's `mutex` (its
 * queue); a manager's store mutex innermost.
 */
#ifndef HMOND_PEERS_H
#define HMOND_PEERS_H

#include <pthread.h>

#include <jansson.h>
#include <plat/boolean.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How often a pinger pings its peer, in seconds. */
#define HMOND_PING_INTERVAL_S 5
#define HMOND_PING_TIMEOUT_MS 1000
#define HMOND_TRANSFER_TIMEOUT_MS 100000
/*
 * The largest answer a pinger takes from its peer when neither this daemon
 * nor the peer bounds its messages (both -1): the default maximum message
 * size. Answers to pings and transfers are a few hundred bytes; the bound
 * keeps a length that a peer claims from sizing an allocation.
 */
#define HMOND_PEER_ANSWER_CEILING HMOND_DEFAULT_MAX_MSGSZ

/* One queued snapshot for one peer. */
typedef struct hmond_transfer {
    hmond_snapshot_manager_t *hmsm;        /* the manager */
    char *transfer_uuid_str;               /* owner UUID of the record's "transfer" hold (owned) */
    json_t *snapshot_uuid_js;              /* the held record's members, borrowed while held */
    json_t *snapshot_js;
    json_t *snapshot_ts_js;
    json_t *snapshot_gen_js;
    struct hmond_transfer *next;
} hmond_transfer_t;

typedef enum {
    PENDING_TAIL = 0,
    PENDING_HEAD = 1
} pending_transfer_pos_t;

struct hmond_pinger {
    hmond_state_t *hmond;
    char *pinger_uuid_str;                 /* names the pinger (owned) */
    char *target_url;                      /* "tcp://[addr]:5555" (owned) */
    int sock;                              /* client connection to the peer; -1 when none */
    int epid;                              /* the connection's endpoint */
    int port;                              /* the pinger's event port */
    int timer;                             /* port timer posting to `port` every 5 seconds */
    volatile boolean_t started;            /* the thread was created */
    volatile boolean_t run;                /* cleared to make the thread stop */
    int max_msgsz;                         /* the peer's maximum message size (-1 unlimited) */
    hmond_transfer_t *pending_transfers;   /* queue head, linked through next */
    pthread_t thread;
    pthread_mutex_t mutex;                 /* guards pending_transfers and its records */
};

/* ---- Pingers ------------------------------------------------------------ */

int hmond_init_pinger(hmond_state_t *hmond, hmond_pinger_t *pinger, const char *url);
int hmond_start_pinger(hmond_pinger_t *pinger);
/* Joins the thread and frees what init made; the queued records are dropped. 0. */
int hmond_shutdown_pinger(hmond_pinger_t *pinger, boolean_t unbind);
int set_pinger_timer(hmond_pinger_t *pinger, int seconds);
void *hmond_pinger(void *pinger);
/* Whether url is one of this daemon's listener URLs ("bindAddrs"). */
boolean_t url_is_bound(hmond_state_t *hmond, const char *url);
/* The pinger whose target URL is exactly url, or NULL. */
hmond_pinger_t *pinger_for_machine(hmond_state_t *hmond, const char *url);

/* One ping of the peer; 0 when it answered as a peer that knows this daemon. */
int hmond_ping(hmond_pinger_t *pinger);
/* Sends the queued transfers, oldest first, until the queue is empty or a send fails. */
void hmond_process_transfers(hmond_pinger_t *pinger);

/* ---- Transfer records and queues --------------------------------------- */

/* A record holding this machine's snapshot (NULL: the latest) of hmsm, or NULL. */
hmond_transfer_t *hmt_allocate(hmond_snapshot_manager_t *hmsm, const char *snapshot_uuid);
/* Drops the record's hold and frees it. */
void hmt_release(hmond_transfer_t *record);
/* Queues record; unique drops (and releases) every queued record of the same manager first. */
void hmp_push_hmt(hmond_pinger_t *pinger, hmond_transfer_t *record, boolean_t unique,
                  pending_transfer_pos_t position);
/* Unlinks and returns the queue head, or NULL. */
hmond_transfer_t *hmp_pop_hmt(hmond_pinger_t *pinger);
/*
 * Puts back a record whose send failed, at the head, unless a record of the
 * same manager was queued meanwhile: that one is newer, and the failed one
 * is released instead.
 */
void hmp_requeue_failed_hmt(hmond_pinger_t *pinger, hmond_transfer_t *record);

/* Queues the snapshot for every pinger; 0, or -1 when a record cannot be made. */
int transfer_snapshot(hmond_snapshot_manager_t *hmsm, const char *snapshot, boolean_t unique);
/* Queues the latest snapshot of every loaded manager for the pinger of url; 0 or -1. */
int transfer_all_snapshots_to_peer(hmond_state_t *hmond, const char *url);

/* ---- The peers table (every call needs daemon_mutex held) --------------- */

/* The peer record of uuid, created as {"UUID": uuid} when absent (borrowed), or NULL. */
json_t *peer_for_uuid(hmond_state_t *hmond, const char *uuid);
/* Whether uuid is a peer this daemon's pingers learnt (never this daemon itself). */
boolean_t peer_is_known(hmond_state_t *hmond, const char *uuid);
/*
 * Records that the pinger's target answered as machine uuid: the pinger's
 * previous peer, when it was another machine that no other pinger reaches,
 * leaves the table. The peer record (borrowed), or NULL.
 */
json_t *peer_learnt_by_pinger(hmond_pinger_t *pinger, const char *uuid);
/* Forgets what the pinger learnt (its peer record stays). */
void peer_forget_pinger(hmond_pinger_t *pinger);

/* ---- Checks of received snapshots -------------------------------------- */

/*
 * Whether the transfer data {"snapshotUUID", "snapshot", "snapshotTimeStamp",
 * "snapshotGeneration"} has the shape the store relies on: texts, an
 * integer, and snapshot data whose every index maps keys to objects (or
 * arrays of objects) carrying a "UUID" text that its "UUIDIndex" holds.
 * When not, *why (when not NULL) names the first fault.
 */
boolean_t transfer_data_is_valid(json_t *data, const char **why);

/* ---- Peer commands ----------------------------------------------------- */

void cmd_ping(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *);
void cmd_transfer_snapshot(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *);
void cmd_peer_list(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *);
void cmd_peer_get(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *);

#ifdef __cplusplus
}
#endif

#endif /* HMOND_PEERS_H */
