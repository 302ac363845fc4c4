// What the leak check of the test runs sees, under the settings every test
// runs with (HMON_LSAN_OPTIONS): a received nanomsg message that is never
// freed is reported wherever the library allocated it, and the daemons'
// router device loses no message at shutdown, so no suppression has to hide
// one; a daemon that leaks fails the test that started it.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "hmon_test.h"

namespace {

using namespace hmon_test;

std::pair<int, std::string> probe(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {build_path("tests/nn_message_probe")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {{"LSAN_OPTIONS", HMON_LSAN_OPTIONS}}, 60000ms);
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

TEST(LeakCheck, TheRouterDeviceFreesARequestInTransitAtTermination)
{
    auto [status, out] = probe({"device"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("device ended: -1 ("), std::string::npos) << out;
    EXPECT_EQ(out.find("LeakSanitizer"), std::string::npos) << out;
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

} // namespace
