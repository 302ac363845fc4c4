// The shutdown watchdog's three actions, re-arming and stopping.

#include <thread>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "hmond.h"

using namespace hmon_test;

namespace {

// Checks the watchdog against real time, through the text it logs and, for quitting and aborting,
// through how a child process ends. The fixture sends the log to a file that text() reads back
// whole. Member order matters: dir must stay declared before log, whose initializer calls
// dir.at().
class Deadman : public ::testing::Test {
protected:
    MachineRoot dir;
    std::string log = dir.at("deadman.log");
    void SetUp() override { ASSERT_EQ(set_log_file(log.c_str()), 0); }
    std::string text() const { return read_file(log); }
};

TEST_F(Deadman, StopBeforeFiringOnlyExits)
{
    // With a 120 s period the deadline cannot come before the stop, so the exit line is the sole
    // expected trace.
    hmond_deadman_t *d = hmond_start_deadman(&hmond, 120, HMOND_DEADMAN_QUIT, "shutdown", "step");
    ASSERT_NE(d, nullptr);
    hmond_stop_deadman(d);
    EXPECT_EQ(text().find("fired"), std::string::npos);
    EXPECT_NE(text().find("Deadman shutdown exiting\n"), std::string::npos) << text();
}

TEST_F(Deadman, WarnFiresAgainEachPeriod)
{
    hmond_deadman_t *d = hmond_start_deadman(&hmond, 1, HMOND_DEADMAN_WARN, "test", nullptr);
    // Firings are due at about 1 s and 2 s and the next at 3 s, which leaves half a second of
    // slack on either side.
    std::this_thread::sleep_for(2500ms);  // two periods pass
    hmond_stop_deadman(d);
    // The second firing is the same line: it shows as a repetition once the exit line follows.
    EXPECT_NE(text().find("Last message repeated 1 times\n"), std::string::npos) << text();
    EXPECT_NE(text().find("Deadman test fired after 1s\n"), std::string::npos) << text();
}

TEST_F(Deadman, ResetStartsAFullNewPeriod)
{
    auto start = std::chrono::steady_clock::now();
    hmond_deadman_t *d = hmond_start_deadman(&hmond, 2, HMOND_DEADMAN_WARN, "shutdown", "first");
    std::this_thread::sleep_for(1500ms);  // part of a period must pass before the reset
    hmond_deadman_reset(d, 1, "second");
    ASSERT_TRUE(wait_until([&] { return text().find("fired") != std::string::npos; }, 5000ms));
    auto fired = std::chrono::steady_clock::now() - start;
    hmond_stop_deadman(d);
    // The reset at 1.5 s plus the new 1 s period gives 2.5 s, less 100 ms of tolerance. A firing
    // at the old 2 s deadline would fail here.
    EXPECT_GE(fired, 2400ms);
    EXPECT_NE(text().find("Deadman shutdown fired after 1s second\n"), std::string::npos) << text();
    EXPECT_EQ(text().find("first"), std::string::npos);
}

TEST(DeadmanActions, QuitExitsAndAbortAborts)
{
    // The statement runs in a child process, and the endless pause() leaves the watchdog as what
    // ends it.
    EXPECT_EXIT(
        {
            hmond_start_deadman(&hmond, 1, HMOND_DEADMAN_QUIT, "shutdown", "shutting down snapshot managers");
            for (;;)
                pause();
        },
        ::testing::ExitedWithCode(1), "Deadman shutdown fired after 1s shutting down snapshot managers, exit");
    EXPECT_DEATH(
        {
            hmond_start_deadman(&hmond, 1, HMOND_DEADMAN_ABORT, "shutdown", nullptr);
            for (;;)
                pause();
        },
        "Deadman shutdown fired after 1s, abort");
}

} // namespace
