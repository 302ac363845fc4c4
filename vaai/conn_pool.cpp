/*
 * The connection pool: buckets of per-address lists of up to eight handles,
 * lent in rotation, rebuilt in place.
 *
 * A new connection for a free slot is made with pool_mutex released (a TCP
 * connect, a NULL call and a version probe) and placed afterwards, when the
 * lists may have changed; a handle found without client at lending is
 * rebuilt with pool_mutex held. A handle's client pointer is atomic because
 * an exchange reads it under clnt_mutex while lending may rebuild it under
 * pool_mutex.
 */
#include "conn_pool.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

uint64_t now_seconds()
{
    return (uint64_t)time(nullptr);
}

/* A marker unique to the calling thread. */
uintptr_t this_thread_mark()
{
    // Only the address matters; the byte is not read. An address is never 0, so a mark cannot be
    // mistaken for the 0 that clnt_owner holds while the mutex is free.
    static thread_local char mark;
    return reinterpret_cast<uintptr_t>(&mark);
}

// On failure the client stays the caller's, which must destroy it. ref_count starts at 0 because
// the reference is counted by conn_get_from_pool, not here.
conn_handle_t *new_handle(CLIENT *client, int id)
{
    conn_handle_t *h = new (std::nothrow) conn_handle_t;
    if (h == nullptr)
        return nullptr;
    if (pthread_mutex_init(&h->clnt_mutex, nullptr) != 0) {
        delete h;
        return nullptr;
    }
    h->clnt = client;
    h->clnt_owner = 0;
    h->last_used = now_seconds();
    h->conn_id = id;
    h->ref_count = 0;
    return h;
}

// Needs pool_mutex held and at least one handle in the list, since the modulo divides by
// conn_allocated; a list is linked in only once its first handle is placed. With 8 handles and
// next_avail 7, slot 7 is lent and next_avail wraps to 0.
conn_handle_t *lend_next(conn_list_t *list)
{
    conn_handle_t *h = list->handle[list->next_avail];
    list->next_avail = (list->next_avail + 1) % list->conn_allocated;
    return h;
}

} // namespace

void conn_lock(conn_handle_t *h)
{
    pthread_mutex_lock(&h->clnt_mutex);
    h->clnt_owner = this_thread_mark();
}

void conn_unlock(conn_handle_t *h)
{
    // Cleared before the release: afterwards another thread may have locked and stored its mark,
    // which this 0 would wipe out.
    h->clnt_owner = 0;
    pthread_mutex_unlock(&h->clnt_mutex);
}

// Can be asked without holding the mutex, because a thread's own mark is stored and cleared by
// that thread alone.
int conn_held_by_me(const conn_handle_t *h)
{
    return h->clnt_owner == this_thread_mark();
}

unsigned simple_conn_hash(unsigned long value, int size)
{
    return (unsigned)(value % (unsigned long)size);
}

int conn_bucket(const conn_pool_t *pool, const char *address)
{
    const char *dot = strrchr(address, '.');
    unsigned long value = strtoul(dot ? dot + 1 : address, nullptr, 10);
    return (int)simple_conn_hash(value, pool->hash_size);
}

// n must be above 0, because conn_bucket takes a remainder by hash_size. calloc leaves each bucket
// with a null head, which is an empty chain.
int conn_map_init(conn_pool_t *pool, int n)
{
    int rc = pthread_mutex_init(&pool->pool_mutex, nullptr);
    if (rc != 0)
        return rc;
    pool->tbl = static_cast<conn_table_t *>(calloc(n, sizeof(conn_table_t)));
    if (pool->tbl == nullptr) {
        pthread_mutex_destroy(&pool->pool_mutex);
        return MVK_POOL_NO_CLIENT;
    }
    pool->hash_size = n;
    return 0;
}

void conn_map_destroy(conn_pool_t *pool)
{
    for (int b = 0; b < pool->hash_size; b++) {
        conn_list_t *l = pool->tbl[b].head;
        while (l != nullptr) {
            conn_list_t *next = l->next;
            for (int i = 0; i < l->conn_allocated; i++) {
                // A handle whose last rebuild failed has no client, so only a non-null pointer is
                // cleaned up.
                if (CLIENT *c = l->handle[i]->clnt.exchange(nullptr))
                    cleanup_rpc_client_handle(c);
                pthread_mutex_destroy(&l->handle[i]->clnt_mutex);
                delete l->handle[i];
            }
            free(l->remote_ip);
            free(l);
            l = next;
        }
    }
    free(pool->tbl);
    pthread_mutex_destroy(&pool->pool_mutex);
    pool->tbl = nullptr;
    pool->hash_size = 0;
}

// The address is compared as text, so two spellings of one server get separate lists. With no list
// found, may_add is 1, which sends the lender on to connect and conn_add_to_pool to start the
// list.
conn_list_t *find_conn_list(conn_list_t *head, const char *address, int *found, int *may_add)
{
    *found = 0;
    *may_add = 1;
    for (conn_list_t *l = head; l != nullptr; l = l->next) {
        if (strcmp(l->remote_ip, address) == 0) {
            *found = 1;
            *may_add = l->conn_allocated < MVK_CONNS_PER_ADDR;
            return l;
        }
    }
    return nullptr;
}

// Takes over the client on every path: it ends up in a handle or is destroyed here, so the caller
// must not touch it afterwards. The list is searched again because the lender released pool_mutex
// while connecting.
conn_handle_t *conn_add_to_pool(conn_pool_t *, const char *address, conn_table_t *bucket,
                                CLIENT *client)
{
    int found, may_add;
    conn_list_t *list = find_conn_list(bucket->head, address, &found, &may_add);
    // Two threads can both see seven handles and both connect. The first fills slot 7; the second
    // arrives here, gives up its new client and shares the handle whose turn it is.
    if (list != nullptr && !may_add) {
        Log("MorvekNasPlugin: %s: Cleaning up RPC connection, no free slots in conn list. IP:%s\n",
            "conn_add_to_pool", address);
        cleanup_rpc_client_handle(client);
        return lend_next(list);
    }
    if (list != nullptr) {
        conn_handle_t *h = new_handle(client, list->conn_allocated);
        if (h == nullptr) {
            cleanup_rpc_client_handle(client);
            return nullptr;
        }
        list->handle[list->conn_allocated++] = h;
        return h;
    }
    list = static_cast<conn_list_t *>(calloc(1, sizeof(conn_list_t)));
    char *ip = strdup(address);
    // If either allocation failed, no handle is made and the branch below frees whatever was
    // obtained; free accepts null.
    conn_handle_t *h = (list && ip) ? new_handle(client, 0) : nullptr;
    if (h == nullptr) {
        free(list);
        free(ip);
        cleanup_rpc_client_handle(client);
        return nullptr;
    }
    list->remote_ip = ip;
    list->remote_ip_len = (int)strlen(ip);
    list->handle[0] = h;
    list->conn_allocated = 1;
    list->next_avail = 0;
    // New lists go to the front of the chain; calloc has already left their prev null.
    list->next = bucket->head;
    if (bucket->head != nullptr)
        bucket->head->prev = list;
    bucket->head = list;
    return h;
}

// While an address has fewer than eight handles, each lending opens a connection, even if existing
// handles have no references. Rotation starts once the list is full.
int conn_get_from_pool(conn_pool_t *pool, const char *address, const struct timeval *timeout,
                       conn_handle_t **out, const char *label)
{
    *out = nullptr;
    pthread_mutex_lock(&pool->pool_mutex);
    conn_table_t *bucket = &pool->tbl[conn_bucket(pool, address)];
    int found, may_add;
    conn_list_t *list = find_conn_list(bucket->head, address, &found, &may_add);
    conn_handle_t *h;
    if (may_add) {
        Log("MorvekNasPlugin: %s: Creating new connection to %s\n", label, address);
        // Connecting can take as long as the time-out, and lenders for other addresses must not
        // wait for it. The bucket pointer stays good because the table is not resized; the list
        // pointer is not used again on this path.
        pthread_mutex_unlock(&pool->pool_mutex);
        CLIENT *client = nullptr;
        mvk_label l = mvk_label_make(label, "AddHandle: CreateConn");
        int st = create_connection(address, timeout, &client, MvkRpcSessErrMaxRetries, 0, l.text);
        pthread_mutex_lock(&pool->pool_mutex);
        if (st != 0) {
            pthread_mutex_unlock(&pool->pool_mutex);
            return st;
        }
        h = conn_add_to_pool(pool, address, bucket, client);
        if (h == nullptr) {
            pthread_mutex_unlock(&pool->pool_mutex);
            return 0;
        }
    } else {
        h = lend_next(list);
    }
    // Reached when an earlier rebuild failed or one is under way in conn_refresh_in_pool. If
    // connecting fails, the handle keeps its slot without a client and no reference is counted, so
    // the caller has nothing to give back.
    if (h->clnt == nullptr) {
        CLIENT *client = nullptr;
        mvk_label l = mvk_label_make(label, "RefreshHandle: CreateConn");
        int st = create_connection(address, timeout, &client, MvkRpcSessErrMaxRetries, 0, l.text);
        if (st != 0) {
            Log("MorvekNasPlugin: %s: create connection failed for an active handle\n", label);
            pthread_mutex_unlock(&pool->pool_mutex);
            return st;
        }
        if (CLIENT *old = h->clnt.exchange(client))
            cleanup_rpc_client_handle(old);
        h->last_used = now_seconds();
    }
    h->ref_count++;
    pthread_mutex_unlock(&pool->pool_mutex);
    *out = h;
    return 0;
}

void conn_ret_to_pool(conn_pool_t *pool, const char *, conn_handle_t *handle)
{
    pthread_mutex_lock(&pool->pool_mutex);
    handle->ref_count--;
    pthread_mutex_unlock(&pool->pool_mutex);
}

// The handle keeps its address, slot and ref_count through the rebuild, so sessions sharing it
// need not be told. Without check, the old client is replaced without being tried first.
int conn_refresh_in_pool(conn_pool_t *pool, const char *address, conn_handle_t *h,
                         const struct timeval *timeout, int check, const char *label)
{
    if (check && h->clnt != nullptr) {
        enum clnt_stat st = mvk_null_call(h->clnt.load(), *timeout);
        if (st == RPC_SUCCESS) {
            Log("MorvekNasPlugin: %s: ConnCheck: Continuing with same connection\n", label);
            return 0;
        }
        Log("MorvekNasPlugin: %s: ConnCheck: failed\n", label);
    }
    Log("MorvekNasPlugin: %s: Creating a new connection\n", label);
    pthread_mutex_lock(&pool->pool_mutex);
    // The pointer is emptied under pool_mutex before the old client is destroyed, so a lender
    // finds null and not a dead client. The mutex is then released for the slow connect.
    if (CLIENT *old = h->clnt.exchange(nullptr))
        cleanup_rpc_client_handle(old);
    pthread_mutex_unlock(&pool->pool_mutex);

    CLIENT *client = nullptr;
    mvk_label l = mvk_label_make(label, "CreateConn");
    int st = create_connection(address, timeout, &client, MvkRpcSessErrMaxRetries, 1, l.text);
    // The handle is left as it is; if its client is still missing, the next lending of it tries to
    // connect again.
    if (st != 0) {
        Log("MorvekNasPlugin: %s: CreateConn: failed\n", label);
        return st;
    }
    pthread_mutex_lock(&pool->pool_mutex);
    // A lender may have seen the null pointer and installed a client during the connect. The
    // exchange hands that one back so that it can be destroyed and does not leak.
    CLIENT *other = h->clnt.exchange(client);
    h->last_used = now_seconds();
    pthread_mutex_unlock(&pool->pool_mutex);
    if (other != nullptr)   /* rebuilt at lending meanwhile; nobody else uses it */
        cleanup_rpc_client_handle(other);
    return 0;
}
