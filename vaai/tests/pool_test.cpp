// The connection pool and the retry policy in process, against nfs4_server
// children, with shortened durations and recorded pauses.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "compound.h"
#include "conn_pool.h"
#include "plugin_fixture.h"

using namespace vaai_test;

namespace {

// Checks how the connection pool picks buckets, rotates slots and rebuilds clients, how the retry
// policy treats each kind of RPC failure, and how sessions share connections when many threads
// start at once. Pool tests work on a local_pool of their own, while test_session borrows its
// handle from global_conn_pool, which outlives a single test. Retry tests script faults through
// the server's settings file, make one compound call, and judge it by its result, the log lines it
// left and the pauses recorded. The log texts are therefore part of what is tested, and rewording
// one in the plug-in breaks the counts here.
const std::string &root = hmon_test::process_machine_root();

/* 127.a.b.<last> of this test's own address. */
std::string sibling(int last)
{
    std::string a = hmon_test::test_address();
    return a.substr(0, a.rfind('.') + 1) + std::to_string(last);
}

// A pool that starts empty, so that connection ids and bucket lists can be checked from their
// first entry.
struct local_pool {
    conn_pool_t pool{};
    local_pool() { EXPECT_EQ(conn_map_init(&pool, MVK_POOL_BUCKETS), 0); }
    ~local_pool() { conn_map_destroy(&pool); }
};

/* A session record on a handle lent by the process's pool. */
struct test_session {
    exNasPluginSession s{};
    // Owns the characters that s.remoteIP points to, so it must live as long as s; a copied
    // test_session would point into the source's string.
    std::string ip;
    explicit test_session(const std::string &addr, uint64_t timeout_us = 1000000) : ip(addr)
    {
        EXPECT_EQ(mvk_conn_pool_ensure(), 0);
        s.magic = MVK_SESSION_MAGIC;
        s.remoteIP = ip.data();
        s.timeout = mvk_timeval(timeout_us);
        // EXPECT does not stop the constructor, so a test must check that s.handle is not null
        // before using it.
        EXPECT_EQ(conn_get_from_pool(&global_conn_pool, ip.c_str(), &s.timeout, &s.handle, "T"), 0);
    }
    ~test_session()
    {
        if (s.handle)
            conn_ret_to_pool(&global_conn_pool, ip.c_str(), s.handle);
    }
    // Sends one version query under the handle's mutex, which RetryCall demands of its caller and
    // refuses to work without. The reply starts zeroed because it is released after failed calls
    // too.
    VixError query()
    {
        mvk_request req;
        EXPECT_EQ(build_orvaversion(req), 0);
        COMPOUND4res res{};
        conn_lock(s.handle);
        VixError rc = MorvekNas_doNfs4Compound_RetryCall(&s, &req.args, &res, "Q");
        conn_unlock(s.handle);
        mvk_reply_free(&res);
        return rc;
    }
};

TEST(Pool, Buckets)
{
    local_pool p;
    // Last octets 1 and 13 are 12 apart and share bucket 1, while 14 lands in bucket 2. A host
    // name or an IPv6 address falls into bucket 0.
    EXPECT_EQ(conn_bucket(&p.pool, "127.3.4.1"), 1);
    EXPECT_EQ(conn_bucket(&p.pool, "127.3.4.13"), 1);
    EXPECT_EQ(conn_bucket(&p.pool, "127.3.4.14"), 2);
    EXPECT_EQ(conn_bucket(&p.pool, "appliance"), 0);
    EXPECT_EQ(conn_bucket(&p.pool, "::1"), 0);
    EXPECT_EQ(simple_conn_hash(13, 6), 1u);
}

TEST(Pool, RotationAndSharedBucket)
{
    log_capture logs;
    short_durations d;
    // The last octets 1 and 13 are chosen because they collide in one bucket. The pool is declared
    // after the servers and so is destroyed while they still run.
    test_server one(sibling(1)), thirteen(sibling(13));
    local_pool p;
    struct timeval tv = mvk_timeval(2000000);
    std::vector<conn_handle_t *> lent;
    // Ten requests against eight slots: the first eight each open a connection, and the last two
    // wrap around to slots 0 and 1.
    for (int i = 0; i < 10; i++) {
        conn_handle_t *h = nullptr;
        ASSERT_EQ(conn_get_from_pool(&p.pool, one.addr().c_str(), &tv, &h, "T"), 0);
        lent.push_back(h);
    }
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(lent[i]->conn_id, i);
    EXPECT_EQ(lent[8], lent[0]);   // the ninth shares slot 0, the tenth slot 1
    EXPECT_EQ(lent[9], lent[1]);
    // Slot 0 was lent twice, by requests one and nine; slot 2 only once.
    EXPECT_EQ(lent[0]->ref_count, 2);
    EXPECT_EQ(lent[2]->ref_count, 1);
    EXPECT_EQ(logs.count("T: Creating new connection to " + one.addr()), 8u);

    conn_handle_t *other = nullptr;
    ASSERT_EQ(conn_get_from_pool(&p.pool, thirteen.addr().c_str(), &tv, &other, "T"), 0);
    // Both addresses share bucket 1 with lists of their own, the newest first.
    conn_list_t *head = p.pool.tbl[1].head;
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::string(head->remote_ip), thirteen.addr());
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(std::string(head->next->remote_ip), one.addr());
    EXPECT_EQ(head->next->conn_allocated, 8);
    EXPECT_EQ(head->handle[0], other);
    // Returning a shared handle drops one reference, and the other borrower's reference remains.
    conn_ret_to_pool(&p.pool, one.addr().c_str(), lent[0]);
    EXPECT_EQ(lent[0]->ref_count, 1);
}

TEST(Pool, RebuildAgainstRefusedConnections)
{
    log_capture logs;
    short_durations d;
    local_pool p;
    // Built by hand and never placed in the pool, so the rebuild starts from a handle without a
    // client.
    conn_handle_t h;
    pthread_mutex_init(&h.clnt_mutex, nullptr);
    h.clnt = nullptr;
    h.clnt_owner = 0;
    // No server is started on this address, so each connection attempt is refused.
    std::string nobody = hmon_test::test_address();
    struct timeval tv = mvk_timeval(500000);
    EXPECT_EQ(conn_refresh_in_pool(&p.pool, nobody.c_str(), &h, &tv, 1, "R"), MVK_POOL_NO_CLIENT);
    EXPECT_EQ(logs.count("R: CreateConn: clnt_create: failed for " + nobody + " tried "), 20u);
    EXPECT_EQ(logs.count("tried 20/20"), 1u);
    EXPECT_EQ(logs.count("MorvekNasPlugin: R: CreateConn: failed"), 1u);
    std::vector<uint64_t> pauses = short_durations::pauses();
    // Twenty tries have 19 gaps between them: no pause follows the last failure.
    EXPECT_EQ(pauses, std::vector<uint64_t>(19, mvk_tunables.throttle_delay_us));
    EXPECT_EQ(h.clnt.load(), nullptr);
    pthread_mutex_destroy(&h.clnt_mutex);
}

// These are globals because on_pause() takes a plain function pointer, which cannot carry any
// state.
conn_handle_t *paused_handle;
int free_during_pauses;

void check_lock_free(uint64_t)
{
    // The hook runs on the retrying thread in the middle of a pause. The trylock succeeds only if
    // the retry policy let go of the mutex first, which is what leaves other users of a shared
    // handle free to work meanwhile.
    if (pthread_mutex_trylock(&paused_handle->clnt_mutex) == 0) {
        free_during_pauses++;
        pthread_mutex_unlock(&paused_handle->clnt_mutex);
    }
}

TEST(Retry, AlwaysTimingOut)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    // "after": 1 lets the first version query through, which is the probe of the new connection,
    // so the session gets its handle and the silence begins with query().
    srv.settings(R"({"faults": [{"tag": "mvk.orvaversion", "after": 1, "silent": true}]})");
    test_session t(srv.addr());
    ASSERT_NE(t.s.handle, nullptr);
    paused_handle = t.s.handle;
    short_durations::on_pause(check_lock_free);
    logs.clear();
    EXPECT_EQ(t.query(), VIX_E_FAIL);
    // Three attempts time out. A timed-out call alone does not replace the client: the connection
    // check still gets its answer, so the same connection is kept.
    EXPECT_EQ(logs.count("Q: RESP_proc: RPC call to " + srv.addr() + " timed out, rc 5"), 3u);
    EXPECT_EQ(logs.count("Q: ConnRefresh: ConnCheck: Continuing with same connection"), 3u) << logs.text();
    EXPECT_EQ(logs.count("Q: REQ_snd: Sleeping for 1 sec, rpc return = 5"), 1u);
    EXPECT_EQ(logs.count("Q: REQ_snd: Sleeping for 2 sec, rpc return = 5"), 1u);
    EXPECT_EQ(logs.count("Q: REQ_snd: Retry count:"), 3u);   // 0, 1, 2
    // The pause grows with the retry number: 10000 and then 20000 microseconds here, though the
    // log text speaks of 1 and 2 sec. The third failure ends the call without a pause.
    std::vector<uint64_t> want{mvk_tunables.retry_pause_unit_us, 2 * mvk_tunables.retry_pause_unit_us};
    EXPECT_EQ(short_durations::pauses(), want);
    EXPECT_EQ(free_during_pauses, 2);   // both pauses ran without clnt_mutex
}

TEST(Retry, HandleWithoutClientIsRebuiltAndSentWithTheLongTimeOut)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    test_session t(srv.addr());
    ASSERT_NE(t.s.handle, nullptr);
    // Takes the client out of the handle before closing it, so the handle holds null and not a
    // stale pointer.
    cleanup_rpc_client_handle(t.s.handle->clnt.exchange(nullptr));
    // Longer than syncCopyTimeout, shorter than rpcSessErrSyncCopyTimeout.
    srv.settings(R"({"faults": [{"tag": "mvk.orvaversion", "delayMs": 2000}]})");
    logs.clear();
    EXPECT_EQ(t.query(), VIX_OK) << logs.text();
    EXPECT_EQ(logs.count("Q: REQ_snd: clnt is NULL, trying for a new connection"), 1u);
    // A missing client is reported as a send failure, rc 3, which leads into the rebuild.
    EXPECT_EQ(logs.count("Q: RESP_proc: CANTSEND/CANTRECV on RPC connection to " + srv.addr() + ", rc 3"), 1u);
    EXPECT_EQ(logs.count("Q: ConnRefresh: Creating a new connection"), 1u);
    EXPECT_EQ(logs.count("Q: ConnRefresh: CreateConn: connection to " + srv.addr() +
                         " established successfully after 1/20 tries"), 1u);
    EXPECT_EQ(logs.count("Q: REQ_snd: Retry count:1"), 1u);
    // After a successful rebuild the request is sent again at once, without a pause.
    EXPECT_EQ(logs.count("Sleeping"), 0u);
    EXPECT_NE(t.s.handle->clnt.load(), nullptr);
}

TEST(Retry, FailedRebuildLosesTheConnection)
{
    log_capture logs;
    short_durations d;
    auto srv = std::make_unique<test_server>(hmon_test::test_address());
    test_session t(srv->addr());
    ASSERT_NE(t.s.handle, nullptr);
    // The server stops only after the handle was lent, so the call meets a dead connection and the
    // rebuild finds nobody listening.
    srv->stop();
    logs.clear();
    EXPECT_EQ(t.query(), VIX_E_HOST_CONNECTION_LOST);
    EXPECT_EQ(logs.count("Q: ConnRefresh: failed Connection to " + t.ip + " lost"), 1u);
    // The handle keeps no client after a failed rebuild, so a later call would start with the
    // rebuild path.
    EXPECT_EQ(t.s.handle->clnt.load(), nullptr);
}

TEST(Retry, ClntMutexMustBeHeldByTheCaller)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    test_session t(srv.addr());
    ASSERT_NE(t.s.handle, nullptr);
    // Setting up the session already left trace lines, so the check below compares with this
    // number and not with zero.
    size_t before = srv.trace().size();
    mvk_request req;
    ASSERT_EQ(build_orvaversion(req), 0);
    COMPOUND4res res{};
    EXPECT_EQ(MorvekNas_doNfs4Compound_RetryCall(&t.s, &req.args, &res, "N"), VIX_E_FAIL);
    // Held by another thread is not held by this one.
    std::thread other([&] {
        conn_lock(t.s.handle);
        EXPECT_EQ(MorvekNas_doNfs4Compound_RetryCall(&t.s, &req.args, &res, "N"), VIX_OK);
        // The mutex is locked at this point, but by the outer thread. The refusal shows that the
        // check asks who holds it, not just whether it is held. Joining before the unlock keeps it
        // held during the whole inner call.
        std::thread third([&] {
            EXPECT_EQ(MorvekNas_doNfs4Compound_RetryCall(&t.s, &req.args, &res, "N"), VIX_E_FAIL);
        });
        third.join();
        conn_unlock(t.s.handle);
    });
    other.join();
    mvk_reply_free(&res);
    // One refusal came from the main thread and one from the third.
    EXPECT_EQ(logs.count("MorvekNasPlugin: N: REQ_snd: clnt_mutex not held"), 2u);
    EXPECT_EQ(srv.trace().size(), before + 1);   // only the held call was sent
    EXPECT_EQ(pthread_mutex_trylock(&t.s.handle->clnt_mutex), 0);   // left free
    pthread_mutex_unlock(&t.s.handle->clnt_mutex);
}

TEST(Retry, OtherRpcErrorsAreRetriedWithoutRebuild)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    test_session t(srv.addr());
    ASSERT_NE(t.s.handle, nullptr);
    // Written after the session exists, so the single fault hits query() and not the probe of the
    // new connection.
    srv.settings(R"({"faults": [{"tag": "mvk.orvaversion", "times": 1, "rpcError": "SYSTEM_ERR"}]})");
    logs.clear();
    EXPECT_EQ(t.query(), VIX_OK);
    EXPECT_EQ(logs.count("Q: RESP_proc: rpc error from server; rpc return = 12, rpc status = 12"), 1u);
    EXPECT_EQ(logs.count("ConnRefresh"), 0u);
    // One failure costs one pause of one unit, 10000 microseconds, before the second attempt
    // succeeds.
    EXPECT_EQ(short_durations::pauses(), std::vector<uint64_t>{mvk_tunables.retry_pause_unit_us});
}

TEST(Sessions, ManyThreadsStartAtOnce)
{
    log_capture logs;   // the shipped durations: nothing here may time out
    test_server srv(hmon_test::test_address());
    constexpr int K = 16;
    std::vector<VixDiskLibNasPluginSessionID> ids(K);
    std::vector<VixError> rcs(K);
    std::vector<std::thread> threads;
    // Must outlive the threads, as their parameter records point into it.
    std::string addr = srv.addr();
    for (int i = 0; i < K; i++)
        threads.emplace_back([&, i] {
            VixDiskLibNasPluginDataStoreParams ds = {"NFS", 0, addr.c_str(), "/export", "/volumes/ds1"};
            // Each thread writes its own elements of rcs and ids, so no lock is needed; they are
            // read after the joins.
            rcs[i] = MorvekNas_StartSession(&ds, nullptr, &ids[i]);
        });
    for (auto &t : threads)
        t.join();
    std::set<conn_handle_t *> handles;
    for (int i = 0; i < K; i++) {
        ASSERT_EQ(rcs[i], VIX_OK) << i;
        handles.insert(reinterpret_cast<exNasPluginSession *>(ids[i])->handle);
    }
    EXPECT_LE(handles.size(), 8u);
    int refs = 0;
    for (conn_handle_t *h : handles)
        refs += h->ref_count;
    // Each session holds one reference, so 16 sessions on 8 handles add up to 16 however they are
    // spread.
    EXPECT_EQ(refs, K);
    for (int i = 0; i < K; i++)
        EXPECT_EQ(MorvekNas_EndSession(ids[i]), VIX_OK);
    // The pool keeps a connection after its last borrower has gone, so these pointers are still
    // valid here.
    for (conn_handle_t *h : handles)
        EXPECT_EQ(h->ref_count, 0);
    // The version text was filled once (in this process, maybe by an earlier test), never torn.
    EXPECT_LE(logs.count("MorvekNasPlugin: OrvaVersion: setting the client vers string"), 1u);
    size_t versions = 0;
    for (const std::string &line : srv.trace()) {
        if (line.find("\"clientVersion\"") == std::string::npos)
            continue;
        versions++;
        EXPECT_NE(line.find("\"clientVersion\":\"1.0.15.710000\""), std::string::npos) << line;
    }
    // Every session's query, and the probe of every connection made (8 to K of them).
    size_t made = logs.count("StartSession: ConnGet: Creating new connection to " + addr);
    // Threads that start together can open more connections than there are slots, so made may
    // exceed 8 although at most 8 handles are in use.
    EXPECT_GE(made, 8u);
    // With 8 connections made, for example, 16 session queries and 8 probes give 24.
    EXPECT_EQ(versions, K + made) << logs.text();
}

} // namespace
