// The NAS plug-in end to end: the harness nas_host loads the built plug-in
// and talks to nfs4_server on the test's own loopback address.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>

#include <jansson.h>

#include "hmon_test.h"
#include "nas_env.h"

using namespace hmon_test;
using namespace nas_e2e;

namespace {

// The whole vector is compared with a one-name list, so an extra, missing or repeated exported
// symbol fails the test, not just a missing entry point.
TEST(NasPlugin, ExportsTheEntryPointAlone)
{
    auto [rc, out] = run({"/usr/bin/nm", "-D", "--defined-only", build_path("lib/mvk-vaai-nas-diskplugin.so")});
    ASSERT_EQ(rc, 0) << out;
    std::vector<std::string> names;
    for (const std::string &l : lines_of(out)) {
        // nm ends each line with the symbol name, so the text after the last space is the name:
        // "0000 T Foo" gives "Foo".
        size_t sp = l.rfind(' ');
        if (sp != std::string::npos && !l.empty())
            names.push_back(l.substr(sp + 1));
    }
    EXPECT_EQ(names, std::vector<std::string>{"VixDiskLibPlugin_EntryPoint"}) << out;
}

// One run is checked from two sides: the harness's printed calls in exact order, then the requests
// the server recorded in its trace.
TEST(NasPlugin, StartPrintsEachCallInOrder)
{
    nas_env env;
    std::string out = env.host(0, {"start"});
    std::vector<std::string> calls;
    // A search pinned to position 0 is a starts-with test, so plug-in log lines drop out and only
    // the harness's own lines are ordered. The session pointer differs between runs and is
    // replaced by fixed text to make the comparison possible.
    for (const std::string &l : lines_of(out))
        if (l.rfind("Log: ", 0) != 0)
            calls.push_back(session_line(l, "session = ", "") ? "session = 0x..." : l);
    std::vector<std::string> want{"entry = MorvekNasPlugin 1.1 type 1", "Init = 0", "StartSession = 0",
                                  "session = 0x...", "SupportStatus CLONEFILE = 0", "SupportStatus STATX = 0",
                                  "EndSession = 0", "Done"};
    EXPECT_EQ(calls, want) << out;
    EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: StartSession: ConnGet: AddHandle: CreateConn: connection to " +
                                  env.addr() + " established successfully after 1/20 tries"))
        << out;
    EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: OrvaVersion: Plugin version:1.0.15.710000(0x2000000)\t "
                              "ORVA Version:3.7.11"))
        << out;
    // The primitive is logged in decimal: 1312903985 is 0x4e415331, one above the value that the
    // unsupported-primitive test below logs as INVALID.
    EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: SupportStatus: 0 for 1312903985")) << out;
    EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: SupportStatus: 0 for 1312903987")) << out;
    // The message is expected once although four version queries go out.
    EXPECT_EQ(count(out, "setting the client vers string"), 1u);

    trace_lines t(env.trace());
    ASSERT_EQ(t.size(), 5u);   // NULL, the probe, the session's query, the two support queries
    EXPECT_EQ(num(t[0], "proc"), 0);
    EXPECT_EQ(str(t[0], "flavor"), "AUTH_UNIX");
    // Starts at 1 because record 0 is the NULL call, which carries no tag, minor version or
    // operations.
    for (size_t i = 1; i < t.size(); i++) {
        EXPECT_EQ(num(t[i], "proc"), 1);
        EXPECT_EQ(str(t[i], "flavor"), "AUTH_UNIX");
        EXPECT_EQ(str(t[i], "tag"), "mvk.orvaversion");
        EXPECT_EQ(num(t[i], "minorversion"), 0);
        json_t *op = first_op(t[i]);
        EXPECT_EQ(str(op, "op"), "ORVAVERSION");
        EXPECT_EQ(str(op, "clientId"), "mvk-vaai-nas-diskplugin");
        EXPECT_EQ(str(op, "clientVersion"), "1.0.15.710000");
        EXPECT_EQ(num(op, "major"), 1);
        EXPECT_EQ(num(op, "minor"), 0);
        EXPECT_EQ(num(op, "point"), 15);
    }
}

// Only the exact string NFS41 is accepted; lower case, NFS4 and an empty type all end in 6 before
// any request is sent.
TEST(NasPlugin, FileSystemTypes)
{
    nas_env env;
    struct {
        const char *fstype;
        int code;
    } cases[] = {{"nfs", 6}, {"NFS4", 6}, {"", 6}, {"NFS41", 0}};
    // The cases share one server, so its trace keeps growing. This holds the record count after
    // the previous case: it stays 0 through the three rejected types, and only NFS41 may raise it.
    size_t sent = 0;
    for (const auto &c : cases) {
        std::string out = env.host(c.code != 0 ? 1 : 0, {"--fstype", c.fstype, "start"});
        EXPECT_TRUE(has_line(out, "StartSession = " + std::to_string(c.code))) << c.fstype << out;
        trace_lines t(env.trace());
        if (c.code != 0) {
            EXPECT_TRUE(has_line(out, "session = 0x0")) << out;
            EXPECT_TRUE(has_line(out, std::string("Log: MorvekNasPlugin: StartSession: reject non-NFS params (") +
                                          c.fstype + ")"))
                << out;
            EXPECT_EQ(t.size(), sent) << "nothing sent for " << c.fstype;
        } else {
            ASSERT_GT(t.size(), sent);
            // Skips the NULL call at index sent. The requests after it use minor version 0 even
            // though the type given is NFS41.
            for (size_t i = sent + 1; i < t.size(); i++)
                EXPECT_EQ(num(t[i], "minorversion"), 0);
        }
        sent = t.size();
    }
}

// A NULL call that gets no reply is not fatal: after the timeout the session still starts, whereas
// an RPC error reply to NULL makes StartSession fail in NullFaults.
TEST(NasPlugin, SilentNullTimesOutAndTheProbeStillFollows)
{
    nas_env env(R"({"faults": [{"op": "NULL", "silent": true}]})");
    auto t0 = std::chrono::steady_clock::now();
    std::string out = env.host(0, {"--timeout-ms", "2500", "leave", "1"});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(has_line(out, "StartSession = 0")) << out;
    EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: StartSession: ConnGet: AddHandle: CreateConn: NULL proc failed "
                              "1/20: status 5 RPC: Timed out "))
        << out;
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(took, 2500ms);
    trace_lines t(env.trace());
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(str(t[0], "fault"), "silent");
    EXPECT_EQ(str(t[1], "tag"), "mvk.orvaversion");
    // The same connection number shows that the timeout did not make the plug-in reconnect before
    // probing.
    EXPECT_EQ(num(t[1], "conn"), num(t[0], "conn"));
}

TEST(NasPlugin, ServerWithoutTheExtension)
{
    nas_env env(R"({"extension": false})");
    std::string out = env.host(1, {"leave", "2"});
    // The newline in the pattern keeps a longer code such as 60 from counting as 6.
    EXPECT_EQ(count(out, "StartSession = 6\n"), 2u) << out;
    EXPECT_EQ(count(out, "Log: MorvekNasPlugin: StartSession: ConnGet: AddHandle: CreateConn: Expected "
                         "OP_ORVAVERSION result, got op=10044\n"),
              2u)
        << out;
    EXPECT_EQ(count(out, "Log: MorvekNasPlugin: StartSession: ConnGet: failed\n"), 2u);
    // The second session tried a connection of its own.
    EXPECT_EQ(count(out, "Creating new connection to " + env.addr()), 2u);
    trace_lines t(env.trace());
    // Each of the two attempts sends NULL and the probe, 2 + 2 = 4. The failed probe ends the
    // attempt, so no session query follows, and record 3 is the second attempt's probe.
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(num(t[3], "conn"), 2);
    EXPECT_EQ(str(first_op(t[1]), "op"), "ORVAVERSION");
    EXPECT_EQ(num(t[1], "status"), 10044);
    EXPECT_FALSE(has_line(out, "Warning: "));
}

TEST(NasPlugin, PrimitivesThatAreNotSupported)
{
    nas_env env;
    struct {
        std::vector<std::string> args;
        // ExecPrimitive logs an unknown primitive in hex and SupportStatus logs it in decimal:
        // 0x4e415330 and 1312903984 are the same value.
        std::string result, log;
    } cases[] = {
        {{"exec", "resvspace"}, "ExecPrimitive RESVSPACE = 6", "Log: MorvekNasPlugin: ExecPrimitive: GetPrimtive: RESVSPACE"},
        {{"exec", "invalid"}, "ExecPrimitive INVALID = 6",
         "Log: MorvekNasPlugin: ExecPrimitive: GetPrimtive: INVALID primitive 0x4e415330"},
        {{"exec", "0x1234"}, "ExecPrimitive 0x1234 = 6",
         "Log: MorvekNasPlugin: ExecPrimitive: GetPrimtive: INVALID primitive 0x1234"},
        {{"support", "resvspace"}, "SupportStatus RESVSPACE = 6", "Log: MorvekNasPlugin: SupportStatus: 6 for 1312903986"},
        {{"support", "invalid"}, "SupportStatus INVALID = 6", "Log: MorvekNasPlugin: SupportStatus: 6 for 1312903984"},
    };
    for (const auto &c : cases) {
        // The server outlives each run, so the count is taken afresh and only this case's growth
        // is measured.
        size_t before = trace_lines(env.trace()).size();
        std::string out = env.host(1, c.args);
        EXPECT_TRUE(has_line(out, c.result)) << out;
        EXPECT_TRUE(has_line(out, c.log)) << out;
        // A refused primitive must leave the session fit to be closed normally.
        EXPECT_TRUE(has_line(out, "EndSession = 0")) << out;
        // Only the session's own probe and query (and the NULL) reached the server.
        EXPECT_EQ(trace_lines(env.trace()).size(), before + 3) << c.result;
    }
}

TEST(NasPlugin, DoneWarnsAboutLiveSessions)
{
    nas_env env;
    std::string out = env.host(0, {"leave", "2"});
    size_t n = 0;
    for (const std::string &l : lines_of(out))
        n += session_line(l, "Warning: MorvekNasPlugin:  Session ", " is active. ");
    EXPECT_EQ(n, 2u) << out;
    // The surrounding newlines and Done pin the order: the panic line is directly followed by
    // Done, so the harness carries on after the panic message, and status 0 is expected.
    EXPECT_EQ(count(out, "\nPanic: MorvekNasPlugin:  Some sessions are still active.\nDone\n"), 1u) << out;

    // The counter-check: a run that ends its session prints neither message.
    std::string quiet = env.host(0, {"start"});
    EXPECT_EQ(count(quiet, "Warning: "), 0u);
    EXPECT_EQ(count(quiet, "Panic: "), 0u);
}

TEST(NasPlugin, NinthSessionSharesTheFirstConnection)
{
    nas_env env;
    std::string out = env.host(0, {"leave", "9"});
    EXPECT_EQ(count(out, "Creating new connection to " + env.addr()), 8u);
    EXPECT_EQ(count(out, "StartSession = 0\n"), 9u);
    trace_lines t(env.trace());
    std::set<json_int_t> conns;
    for (size_t i = 0; i < t.size(); i++)
        conns.insert(num(t[i], "conn"));
    EXPECT_EQ(conns.size(), 8u);
    // The ninth session's query went over connection 1.
    ASSERT_GE(t.size(), 1u);
    // The size check above matters here, because size() - 1 on an empty trace would wrap round to
    // a huge index.
    EXPECT_EQ(num(t[t.size() - 1], "conn"), 1);
    EXPECT_EQ(str(t[t.size() - 1], "tag"), "mvk.orvaversion");
}

TEST(NasPlugin, ConnectionDroppedUnderAQuery)
{
    // The probe and the session's query pass; the first support query is dropped.
    nas_env env(R"({"faults": [{"tag": "mvk.orvaversion", "after": 2, "times": 1, "drop": true}]})");
    // Status 0 is expected although a query is lost, since the plug-in reconnects and resends it
    // without the caller seeing an error.
    std::string out = env.host(0, {"start"});
    EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: OrvaVersion: RESP_proc: CANTSEND/CANTRECV on RPC connection to " +
                                  env.addr() + ", rc 4"))
        << out;
    EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: OrvaVersion: ConnRefresh: Creating a new connection")) << out;
    EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: OrvaVersion: REQ_snd: Retry count:1")) << out;
    EXPECT_TRUE(has_line(out, "SupportStatus CLONEFILE = 0")) << out;
    trace_lines t(env.trace());
    bool dropped = false;
    // The dropped request is searched for by its fault mark, so the test does not depend on its
    // index in the trace.
    for (size_t i = 0; i < t.size(); i++)
        dropped = dropped || str(t[i], "fault") == "drop";
    EXPECT_TRUE(dropped);
    EXPECT_EQ(num(t[t.size() - 1], "conn"), 2);   // the rebuilt connection answered
}

TEST(NasPlugin, NullFaults)
{
    struct {
        const char *settings;
        bool serve;
        const char *code;
    } cases[] = {
        {R"({"faults": [{"op": "NULL", "rpcError": "AUTH_ERROR"}]})", true, "35"},
        {R"({"faults": [{"op": "NULL", "rpcError": "PROG_UNAVAIL"}]})", true, "20"},
        {R"({"faults": [{"op": "NULL", "rpcError": "PROC_UNAVAIL"}]})", true, "20"},
        {"", false, "20"},
    };
    for (const auto &c : cases) {
        // Faults are fixed when the environment is built, so each case needs its own. The last one
        // runs with no server and must give the same 20 as an unavailable program or procedure.
        nas_env env(c.settings, c.serve);
        std::string out = env.host(1, {"start"});
        EXPECT_TRUE(has_line(out, std::string("StartSession = ") + c.code)) << c.settings << "\n" << out;
        EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: StartSession: ConnGet: failed")) << out;
    }
}

// Usage and load errors end with status 2, apart from the 1 that the other tests expect when a
// plug-in call fails. No server is started, as none of these runs should need one.
TEST(NasPlugin, HarnessUsageAndLoadErrors)
{
    nas_env env("", false);
    // The first element spells out its type because the loop deduces the list's element type from
    // it; the bare braces after it could not supply one.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"frobnicate"}, {"clone", "a"}, {"support", "bogus"}})
        env.host(2, args);
    // Called through run directly so that the command line can name a plug-in path that does not
    // exist.
    auto [rc, out] = run({build_path("tests/nas_host"), "--plugin", "/nonexistent.so", "--server", "x", "--remote",
                          "/e", "--local", "/l", "start"});
    EXPECT_EQ(rc, 2) << out;
}

} // namespace
