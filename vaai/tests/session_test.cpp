// The host contract in process: Init and Done, session parameters, and a
// session whose connection cannot be placed.

#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "conn_pool.h"
#include "plugin_fixture.h"

using namespace vaai_test;

/* Allocation failures on demand for the pool's nothrow allocations. */
static std::atomic<bool> fail_nothrow_new{false};

// Replaces the nothrow form for the whole test program. Plain new is untouched, so the test
// framework, strings and vectors still allocate while failures are switched on.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    if (fail_nothrow_new)
        return nullptr;
    // malloc(0) may return null, which would look like a failed allocation, so at least one byte
    // is requested.
    return malloc(size ? size : 1);
}

// The language calls this form when a constructor throws after a nothrow new, so it has to match
// the malloc above.
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    free(p);
}

namespace {

// The entry is declared as the general plug-in type; the cast gives access to the NAS calls, and
// EntryArray checks the type field that justifies it.
VixDiskLibNasPlugin *plugin()
{
    return reinterpret_cast<VixDiskLibNasPlugin *>(gPlugins[0]);
}

// Two separate sinks, so a test can tell which set of callbacks received a line.
std::vector<std::string> first, second;

void first_log(const char *fmt, va_list ap)
{
    // Longer lines are cut to 511 characters and still end with a zero byte.
    char b[512];
    vsnprintf(b, sizeof b, fmt, ap);
    first.push_back(b);
}

void second_log(const char *fmt, va_list ap)
{
    char b[512];
    vsnprintf(b, sizeof b, fmt, ap);
    second.push_back(b);
}

TEST(Contract, EntryArray)
{
    ASSERT_NE(gPlugins[0], nullptr);
    // A null entry ends the array.
    EXPECT_EQ(gPlugins[1], nullptr);
    EXPECT_EQ(gPlugins[0]->majorVersion, 1);
    EXPECT_EQ(gPlugins[0]->minorVersion, 1);
    EXPECT_EQ(gPlugins[0]->type, VIXDISKLIB_PLUGIN_TYPE_NAS);
    EXPECT_STREQ(gPlugins[0]->name, "MorvekNasPlugin");
}

TEST(Contract, InitKeepsTheFirstCallbacks)
{
    VixDiskLibPlugin *p = gPlugins[0];
    // This needs a process in which no callbacks are set at the moment: the same call succeeds
    // further down, once a full set has been accepted.
    EXPECT_EQ(p->Init(nullptr, nullptr, nullptr), VIX_E_INVALID_ARG);
    EXPECT_EQ(p->Init(first_log, first_log, nullptr), VIX_E_INVALID_ARG);
    EXPECT_EQ(p->Init(first_log, first_log, first_log), VIX_OK);
    EXPECT_EQ(p->Init(nullptr, nullptr, nullptr), VIX_OK);
    // A second full set is accepted with VIX_OK but not installed, as the next call's log line
    // shows by arriving in first.
    EXPECT_EQ(p->Init(second_log, second_log, second_log), VIX_OK);
    EXPECT_EQ(plugin()->EndSession(0), VIX_E_INVALID_ARG);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], "MorvekNasPlugin: EndSession: failed INVALID SESSION ID\n");
    EXPECT_TRUE(second.empty());
    // Three calls of Done match the three calls of Init that succeeded.
    for (int i = 0; i < 3; i++)
        p->Done();
    EXPECT_EQ(first.size(), 1u);   // no session left: Done said nothing
}

TEST(Contract, SessionTimeouts)
{
    log_capture logs;
    test_server srv(hmon_test::test_address());
    VixDiskLibNasPluginDataStoreParams ds = {"NFS", 3, srv.addr().c_str(), "/export", "/volumes/ds1"};
    struct {
        std::optional<uint64_t> ms;
        // Milliseconds split into seconds and microseconds: 2500 gives 2 and 500000. Without
        // parameters the time-out is 10 s. UINT64_MAX is 18446744073709551615 ms, so its last
        // three digits become 615000 microseconds.
        time_t sec;
        suseconds_t usec;
    } cases[] = {{2500, 2, 500000}, {std::nullopt, 10, 0}, {999, 0, 999000},
                 {UINT64_MAX, 18446744073709551, 615000}};   // a host's "no limit": the longest wait
    for (const auto &c : cases) {
        // The 0 for a missing value never reaches the plug-in, because a null pointer is passed in
        // that case.
        VixDiskLibNasPluginSessionParams sp = {c.ms.value_or(0)};
        VixDiskLibNasPluginSessionID id = 0;
        ASSERT_EQ(plugin()->StartSession(&ds, c.ms ? &sp : nullptr, &id), VIX_OK);
        auto *s = reinterpret_cast<exNasPluginSession *>(id);
        EXPECT_EQ(s->timeout.tv_sec, c.sec);
        EXPECT_EQ(s->timeout.tv_usec, c.usec);
        // The length of "/volumes/ds1", without the terminating zero.
        EXPECT_EQ(s->localMPLen, 12);
        EXPECT_EQ(s->orvaver_major, 3u);
        EXPECT_EQ(s->orvaver_point, 11u);
        EXPECT_EQ(plugin()->EndSession(id), VIX_OK);
    }
    EXPECT_EQ(logs.count("MorvekNasPlugin: StartSession: Req for " + srv.addr() +
                         " /export /volumes/ds1 NFS 3 "), 4u);
}

TEST(Contract, LongestTimeOutsWaitForASlowServer)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    // Every NULL call is answered late: only a wait that lasts gets the answer.
    srv.settings(R"({"faults": [{"op": "NULL", "delayMs": 300}]})");
    VixDiskLibNasPluginDataStoreParams ds = {"NFS", 3, srv.addr().c_str(), "/export", "/volumes/ds1"};
    // Values at the edge of 64-bit arithmetic: 2^63 no longer fits a signed integer, and
    // multiplying any of the three by 1000 overflows. A time-out that wrapped to something short
    // would expire before the 300 ms answer.
    for (uint64_t ms : {UINT64_C(1) << 62, UINT64_C(1) << 63, UINT64_MAX}) {
        SCOPED_TRACE(ms);
        // The counts below are per round, so lines of the previous time-out must go first.
        logs.clear();
        VixDiskLibNasPluginSessionParams sp = {ms};
        VixDiskLibNasPluginSessionID id = 0;
        ASSERT_EQ(plugin()->StartSession(&ds, &sp, &id), VIX_OK);
        auto *s = reinterpret_cast<exNasPluginSession *>(id);
        // The new connection's NULL call waited for its answer,
        EXPECT_EQ(logs.count("NULL proc failed"), 0u) << logs.text();
        // and so does the check of the connection that the retry policy makes with the session's time-out.
        conn_lock(s->handle);
        // Called with the handle's mutex held, as the retry policy does.
        EXPECT_EQ(conn_refresh_in_pool(&global_conn_pool, s->remoteIP, s->handle, &s->timeout, 1, "R"), 0);
        conn_unlock(s->handle);
        EXPECT_EQ(logs.count("R: ConnCheck: Continuing with same connection"), 1u) << logs.text();
        EXPECT_EQ(plugin()->EndSession(id), VIX_OK);
    }
}

TEST(Contract, UnplacedConnectionGivesOutOfMemory)
{
    log_capture logs;
    test_server srv(hmon_test::test_address());
    VixDiskLibNasPluginDataStoreParams ds = {"NFS", 0, srv.addr().c_str(), "/export", "/volumes/ds1"};
    // Starts nonzero, so the check for 0 below proves that the failed call wrote it.
    VixDiskLibNasPluginSessionID id = 1;
    // The flag is on for this one call, and the result is checked only after it is off again, so
    // no assertion runs under failing allocations.
    fail_nothrow_new = true;
    VixError rc = plugin()->StartSession(&ds, nullptr, &id);
    fail_nothrow_new = false;
    EXPECT_EQ(rc, VIX_E_OUT_OF_MEMORY);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(logs.count("MorvekNasPlugin: StartSession: ConnGet: failed"), 1u);
    // The unplaced client was closed; the next session makes a new connection.
    ASSERT_EQ(plugin()->StartSession(&ds, nullptr, &id), VIX_OK);
    // The failed start logged its connection as well, before placing it failed, so the total is
    // two.
    EXPECT_EQ(logs.count("Creating new connection to " + srv.addr()), 2u);
    EXPECT_EQ(plugin()->EndSession(id), VIX_OK);
    // The trace is written by another process, so the second connection's line is polled for and
    // not expected at once.
    EXPECT_TRUE(hmon_test::wait_until([&] {
        for (const std::string &l : srv.trace())
            if (l.find("\"conn\":2") != std::string::npos)
                return true;
        return false;
    }));
}

TEST(Contract, ExecPrimitiveWithoutResultRecord)
{
    log_capture logs;
    test_server srv(hmon_test::test_address());
    VixDiskLibNasPluginDataStoreParams ds = {"NFS", 0, srv.addr().c_str(), "/export", "/volumes/ds1"};
    VixDiskLibNasPluginSessionID id = 0;
    ASSERT_EQ(plugin()->StartSession(&ds, nullptr, &id), VIX_OK);
    VixDiskLibNasPluginCommonParams c = {VIXDISKLIB_NASPLUGIN_PRIM_STATX, nullptr, nullptr};
    // Neither a null result pointer nor, in the next call, a null parameter record gives the
    // plug-in a place to store an error. Both are only logged, and the session stays usable.
    plugin()->ExecPrimitive(id, &c);
    plugin()->ExecPrimitive(id, nullptr);
    EXPECT_EQ(logs.count("MorvekNasPlugin: ExecPrimitive: failed INVALID ARGS(result (nil))"), 2u);
    EXPECT_EQ(plugin()->EndSession(id), VIX_OK);
}

} // namespace

namespace {

TEST(Contract, MissingTextsAreRefusedWithoutSending)
{
    log_capture logs;
    test_server srv(hmon_test::test_address());
    const char *ip = srv.addr().c_str();
    VixDiskLibNasPluginDataStoreParams cases[] = {
        {nullptr, 0, ip, "/export", "/volumes/ds1"},
        {"NFS", 0, nullptr, "/export", "/volumes/ds1"},
        {"NFS", 0, ip, nullptr, "/volumes/ds1"},
        {"NFS", 0, ip, "/export", nullptr},
    };
    for (const auto &ds : cases) {
        VixDiskLibNasPluginSessionID id = 7;
        EXPECT_EQ(plugin()->StartSession(&ds, nullptr, &id), VIX_E_NOT_SUPPORTED);
        EXPECT_EQ(id, 0u);
    }
    VixDiskLibNasPluginSessionID id = 7;
    EXPECT_EQ(plugin()->StartSession(nullptr, nullptr, &id), VIX_E_NOT_SUPPORTED);
    // Split by log text: the null type and the null record print as (null), while the three
    // records that lack another text print NFS.
    EXPECT_EQ(logs.count("MorvekNasPlugin: StartSession: reject non-NFS params ((null))"), 2u) << logs.text();
    EXPECT_EQ(logs.count("MorvekNasPlugin: StartSession: reject non-NFS params (NFS)"), 3u);
    // Not even a connection probe was traced, so the parameters are checked before any request
    // goes out.
    EXPECT_TRUE(srv.trace().empty());
}

TEST(ContractDeathTest, ABrokenSessionRecordStopsTheProcess)
{
    // In this style each death check runs the test program anew in a child process, which avoids
    // forking a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A zeroed record without the session magic. Its address serves as the id, just as a real
    // session id is the address of its record.
    exNasPluginSession fake{};
    VixDiskLibNasPluginResultCommon result{};
    VixDiskLibNasPluginCommonParams c = {VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE, nullptr, &result};
    auto id = (VixDiskLibNasPluginSessionID)(uintptr_t)&fake;
    EXPECT_DEATH(plugin()->ExecPrimitive(id, &c), "ExecPrimitive: assertion failed");
    EXPECT_DEATH(plugin()->EndSession(id), "EndSession: assertion failed");
    // SupportStatus stops with the name OrvaVersion in its message, so that is the text to expect
    // here.
    EXPECT_DEATH(plugin()->SupportStatus(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX), "OrvaVersion: assertion failed");
}

} // namespace
