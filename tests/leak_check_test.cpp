// What the leak check of the test runs sees of nanomsg messages, under the
// settings every test runs with (HMON_LSAN_OPTIONS): a received message
// that is never freed is reported wherever the library allocated it, and
// the daemons' router device loses no message at shutdown, so no
// suppression has to hide one.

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
    EXPECT_NE(status, 0) << out;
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

} // namespace
