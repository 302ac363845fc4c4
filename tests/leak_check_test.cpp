// What the leak check of the test runs sees, under the settings every test
// runs with (HMON_LSAN_OPTIONS): a received nanomsg message that is never
// freed is reported wherever the library allocated it, so no suppression
// has to hide one; a daemon that leaks fails the test that started it, and
// so does the test NFS server, stopped while a client is in the middle of a
// request, and any other program a test starts, however the test starts it.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "hmon_test.h"

namespace {

using namespace hmon_test;

// The probe's status and output; its end is judged by the caller.
std::pair<int, std::string> probe(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {build_path("tests/nn_message_probe")};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, {{"LSAN_OPTIONS", HMON_LSAN_OPTIONS}});
    c.expect_exit(kSanitizerStatus);
    std::optional<int> status = c.wait_exit(60000ms);
    return {status.value_or(-1), c.output()};
}

TEST(LeakCheck, ReceivedMessagesNeverFreedAreReported)
{
    auto [status, out] = probe({"drop", "tcp://" + test_address() + ":5559"});
    EXPECT_NE(out.find("three messages received and dropped\n"), std::string::npos) << out;
    // The sanitizers' own status, never that of a program's own failure.
    EXPECT_EQ(status, 23) << out;
    EXPECT_NE(out.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << out;
    // Each of the three: the short one copied out on receipt, the long one
    // made by the sender in process, the one read from the connection.
    EXPECT_NE(out.find("leaked in 3 allocation(s)"), std::string::npos) << out;
    EXPECT_EQ(out.find("Suppressions used:"), std::string::npos) << out;
}

// hmond made to leak 4 KiB by the preloaded tools library: stopped at the
// end of its child's life, it ends with the sanitizers' status, and the
// child, which expects a clean end, fails the test with the leak report.
TEST(LeakCheck, ADaemonThatLeaksFailsTheTestThatStartedIt)
{
    SKIP_WITHOUT_OWN_NETWORK_NAMESPACE();
    MachineRoot root;
    const std::map<std::string, std::string> env = {{"PLATFORM_ROOT", root.path()},
                                                    {"LSAN_OPTIONS", HMON_LSAN_OPTIONS},
                                                    {"LD_PRELOAD", build_path("tests/libleak_preload.so")},
                                                    {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    bool started = false;
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(&failures);
        Child hmond({build_path("bin/hmond"), "-f", "-w", "0"}, env);
        hmond.expect_exit(0);
        started = hmond.wait_for_output("Start-up complete", 20000ms);
    }
    ASSERT_TRUE(started);
    ASSERT_EQ(failures.size(), 1);
    std::string message = failures.GetTestPartResult(0).message();
    EXPECT_NE(message.find("bin/hmond ended with status 23, not with status 0:\n"), std::string::npos) << message;
    EXPECT_NE(message.find("Direct leak of 4096 byte(s) in 1 object(s)"), std::string::npos) << message;
}

// A program that a test starts and leaves to its Child (its end never
// named: it must end with status 0 on SIGTERM), and one that run() runs to
// completion for a caller that ignores its status: made to leak by the
// preloaded tools library, each fails the test with its leak report; left
// alone, neither does.
TEST(LeakCheck, EveryProgramATestStartsFailsItWhenItLeaks)
{
    SKIP_WITHOUT_OWN_NETWORK_NAMESPACE();  // the canned daemon's fixed ports
    MachineRoot root;
    root.write("canned.json", "{}");
    const struct {
        const char *program;
        std::function<void(const std::map<std::string, std::string> &env)> start;
    } rows[] = {
        {"hmond_canned",
         [&](const std::map<std::string, std::string> &env) {
             Child canned({build_path("tests/hmond_canned"), test_address(), root.at("canned.json")}, env);
             EXPECT_TRUE(canned.wait_for_output("hmond_canned ready")) << canned.output();
         }},
        {"simctl", [&](const std::map<std::string, std::string> &env) { run({build_path("bin/simctl"), "drive"}, env); }},
    };
    for (const auto &row : rows) {
        for (bool leaking : {true, false}) {
            SCOPED_TRACE(std::string(row.program) + (leaking ? " leaking" : " clean"));
            std::map<std::string, std::string> env = {{"PLATFORM_ROOT", root.path()},
                                                      {"LSAN_OPTIONS", HMON_LSAN_OPTIONS}};
            if (leaking)
                env.insert({{"LD_PRELOAD", build_path("tests/libleak_preload.so")},
                            {"HMON_LEAK_PROGRAMS", row.program},
                            {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
            ::testing::TestPartResultArray failures;
            {
                ::testing::ScopedFakeTestPartResultReporter intercept(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
                row.start(env);
            }
            ASSERT_EQ((size_t)failures.size(), leaking ? 1u : 0u)
                << (failures.size() > 0 ? failures.GetTestPartResult(0).message() : "no failure");
            if (!leaking)
                continue;
            std::string message = failures.GetTestPartResult(0).message();
            EXPECT_NE(message.find(std::string(row.program) + " ended with status 23, not with status 0:\n"),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find("Direct leak of 4096 byte(s) in 1 object(s)"), std::string::npos) << message;
        }
    }
}

/* A connection to nfs4_server on addr that had a NULL call answered and then sent half a record; -1 on failure. */
int connection_in_mid_record(const std::string &addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(2049);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // Record mark, then xid, CALL, RPC 2, NFS (100003) version 4, NULL, and empty AUTH_NONE credential and verifier.
    const uint32_t call[] = {0x80000028u, 1, 0, 2, 100003, 4, 0, 0, 0, 0, 0};
    const uint32_t half[] = {0x80000064u, 2};
    uint32_t wire[11];
    for (size_t i = 0; i < 11; i++)
        wire[i] = htonl(call[i]);
    char reply[4];
    bool answered = write(fd, wire, sizeof wire) == (ssize_t)sizeof wire && read(fd, reply, sizeof reply) == 4;
    for (size_t i = 0; i < 2; i++)
        wire[i] = htonl(half[i]);
    if (!answered || write(fd, wire, 2 * sizeof(uint32_t)) != (ssize_t)(2 * sizeof(uint32_t))) {
        close(fd);
        return -1;
    }
    return fd;
}

// nfs4_server stopped with SIGTERM while a connection thread waits for the
// rest of a record: it ends from main, so the leak check runs at its exit.
// Made to leak by the preloaded tools library, it fails the fixture that
// expects a clean end with the leak report; left alone, it ends with 0.
TEST(LeakCheck, TheTestNfsServerEndsSoThatItsLeaksAreReported)
{
    struct {
        bool leaking;
        size_t failures;
    } cases[] = {{true, 1}, {false, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.leaking ? "leaking" : "clean");
        MachineRoot root;
        root.write("srv/nfs/export/.keep", "");
        std::string addr = test_address();
        std::map<std::string, std::string> env = {{"PLATFORM_ROOT", root.path()}, {"LSAN_OPTIONS", HMON_LSAN_OPTIONS}};
        if (c.leaking)
            env.insert({{"LD_PRELOAD", build_path("tests/libleak_preload.so")},
                        {"HMON_LEAK_PROGRAMS", "nfs4_server"},
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
        bool started = false;
        int client = -1;
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter intercept(&failures);
            Child server({build_path("tests/nfs4_server"), "-a", addr}, env);
            server.expect_exit(0);
            started = server.wait_for_output("listening on " + addr + ":2049");
            if (started)
                client = connection_in_mid_record(addr);
        }
        if (client >= 0)
            close(client);
        ASSERT_TRUE(started);
        EXPECT_GE(client, 0);
        ASSERT_EQ((size_t)failures.size(), c.failures)
            << (failures.size() > 0 ? failures.GetTestPartResult(0).message() : "no failure");
        if (c.failures == 0)
            continue;
        std::string message = failures.GetTestPartResult(0).message();
        EXPECT_NE(message.find("tests/nfs4_server ended with status 23, not with status 0:\n"), std::string::npos)
            << message;
        EXPECT_NE(message.find("Direct leak of 4096 byte(s) in 1 object(s)"), std::string::npos) << message;
    }
}

} // namespace
