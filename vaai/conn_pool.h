/*
 * The connection pool and the RPC retry policy.
 *
 * One process-wide pool keeps up to MVK_CONNS_PER_ADDR RPC connections per
 * server address, in buckets chosen by the number after the address's last
 * ".", and lends them in rotation: sessions hold references to handles,
 * never connections of their own. A handle's client may be destroyed and
 * rebuilt in place any number of times (and may be missing between a failed
 * rebuild and the next lending).
 *
 * Status values are the RPC layer's clnt_stat numbers or the pool's own:
 * 7 (no AUTH_UNIX credentials), 12 (no address, no memory, or a client that
 * cannot be created), 17 (the server does not answer the version operation).
 *
 * Locks: a handle's clnt_mutex before pool_mutex; nothing takes a
 * clnt_mutex while holding pool_mutex. pool_mutex guards buckets, lists,
 * slots, ref_count and the replacement of a handle's client.
 */
#ifndef MVK_CONN_POOL_H
#define MVK_CONN_POOL_H

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>

#include <rpc/rpc.h>

#include "nas_plugin.h"

#define MVK_CONNS_PER_ADDR 8
#define MVK_POOL_BUCKETS 6
#define MVK_NFS_PORT "2049"

/* The pool's own statuses. */
#define MVK_POOL_NO_AUTH 7
#define MVK_POOL_NO_CLIENT 12
#define MVK_POOL_NOT_PROVEN 17

typedef struct conn_handle_t {
    std::atomic<CLIENT *> clnt;         /* absent after a failed rebuild */
    pthread_mutex_t clnt_mutex;         /* held around every exchange on clnt */
    std::atomic<uintptr_t> clnt_owner;  /* thread holding clnt_mutex, or 0 */
    uint64_t last_used;                 /* seconds: made or last rebuilt */
    int conn_id;                        /* slot in its list */
    int ref_count;                      /* sessions holding the handle */
} conn_handle_t;

typedef struct conn_list_t {
    conn_handle_t *handle[MVK_CONNS_PER_ADDR];
    struct conn_list_t *next, *prev;
    char *remote_ip;
    int remote_ip_len;
    int conn_allocated;   /* slots in use, from 0 up */
    int next_avail;       /* slot lent next */
} conn_list_t;

typedef struct conn_table_t {
    conn_list_t *head;
} conn_table_t;

typedef struct conn_pool_t {
    int hash_size;
    conn_table_t *tbl;
    pthread_mutex_t pool_mutex;
} conn_pool_t;

unsigned simple_conn_hash(unsigned long value, int size);
/* The bucket of an address in a pool of hash_size buckets. */
int conn_bucket(const conn_pool_t *pool, const char *address);

/* Creates pool_mutex and n empty buckets; 0, the mutex's error, or 12. */
int conn_map_init(conn_pool_t *pool, int n);
/* Closes every connection and frees the pool (tests and tools only; no handle may be in use). */
void conn_map_destroy(conn_pool_t *pool);

/* The list of address in a chain; sets *found and *may_add (fewer than 8, or no list). */
conn_list_t *find_conn_list(conn_list_t *head, const char *address, int *found, int *may_add);
/* Places a new client; runs under pool_mutex held by the lender. Null when out of memory. */
conn_handle_t *conn_add_to_pool(conn_pool_t *pool, const char *address, conn_table_t *bucket,
                                CLIENT *client);
/* Lends a handle (reference taken); returns a status; *out stays null on failure. */
int conn_get_from_pool(conn_pool_t *pool, const char *address, const struct timeval *timeout,
                       conn_handle_t **out, const char *label);
/* Gives a reference back; the connection stays open in the pool. */
void conn_ret_to_pool(conn_pool_t *pool, const char *address, conn_handle_t *handle);
/* Checks (with check) and, if need be, rebuilds the handle's client; 0 or the failure status. */
int conn_refresh_in_pool(conn_pool_t *pool, const char *address, conn_handle_t *handle,
                         const struct timeval *timeout, int check, const char *label);

/*
 * Makes a client for NFSv4 on port 2049 of address (names resolved) with
 * AUTH_UNIX credentials and proves it: a NULL call, then (unless
 * rebuilding) the version operation. 0 with *client, or the status.
 */
int create_connection(const char *address, const struct timeval *timeout, CLIENT **client,
                      int attempts, int rebuild, const char *label);
/* Destroys the client's credentials, then the client. */
void cleanup_rpc_client_handle(CLIENT *client);

/* clnt_mutex with its owner tracked, so "held" means held by this thread. */
void conn_lock(conn_handle_t *handle);
void conn_unlock(conn_handle_t *handle);
int conn_held_by_me(const conn_handle_t *handle);

/* The NULL procedure's argument and result. */
#define MVK_XDR_VOID reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(xdr_void))

/* The largest reply record a call reads; a longer one fails the call as a lost connection. */
#define MVK_MAX_REPLY (1u << 20)

/*
 * The two calls on a client. Each ends by timeout after its send, whatever
 * the server sends meanwhile: records under other transaction ids are
 * skipped, and a reply cut by the deadline leaves the socket shut for
 * reading (later calls fail with RPC_CANTRECV). Calls on one client must
 * not overlap (the handle's clnt_mutex, or a client nobody else has yet).
 * They return the call's status.
 */
/* A NULL call. */
enum clnt_stat mvk_null_call(CLIENT *client, struct timeval timeout);
/*
 * One COMPOUND call; the reply is cleared first. *err (may be null) gets the
 * status, errno and reply details as clnt_geterr gives them.
 */
enum clnt_stat mvk_compound_call(CLIENT *client, COMPOUND4args *req, COMPOUND4res *res,
                                 struct timeval timeout, struct rpc_err *err = nullptr);

/*
 * One COMPOUND exchange under the retry policy; the caller holds the
 * session connection's clnt_mutex and frees the reply afterwards.
 * 0 or a VixError.
 */
VixError MorvekNas_doNfs4Compound_RetryCall(exNasPluginSession *session, COMPOUND4args *req,
                                            COMPOUND4res *res, const char *label);

#endif /* MVK_CONN_POOL_H */
