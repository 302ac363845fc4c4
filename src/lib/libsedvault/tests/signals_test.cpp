// Signals while a drive is open: the library records them, ends the
// operation at its next step after closing the open session, and sends
// them to the process under its own action once the last handle is closed. Each
// case runs in a child process of its own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "opal_methods.h"
#include "opal_packet.h"
#include "opal_state.h"
#include "sim_machine.h"
#include "tcg_runtime.h"

namespace {

const char *const OPAL = "c0t5000C500A1B2C3D4d0";
const char *const NVME = "c3t0025385A71B2C3D4d0";

volatile sig_atomic_t own_handler_ran = 0;
void own_handler(int)
{
    own_handler_ran = 1;
}

// Runs body in a child; returns its wait status.
template <class F> int in_child(F body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
}

class Signals : public ::testing::Test {
protected:
    void SetUp() override
    {
        sv_test::set_drives("[" + sv_test::drive(OPAL, "opal2", "5000C500A1B2C3D4") + "," +
                            sv_test::drive(NVME, "opal2", "0025385A71B2C3D4", ", \"transport\": \"nvme\"") + "]");
    }
};

TEST_F(Signals, OwnHandlerRunsAfterTheLastClose)
{
    int st = in_child([] {
        struct sigaction sa = {};
        sa.sa_handler = own_handler;
        sigaction(SIGTERM, &sa, nullptr);
        tcg_drv_data_t *a = nullptr, *b = nullptr;
        if (tcg_init_drive(OPAL, &a, B_FALSE) != 0 || tcg_init_drive(OPAL, &b, B_FALSE) != 0)
            return 10;
        if (open_admin_session(a) != 0)
            return 11;
        kill(getpid(), SIGTERM);
        if (own_handler_ran || !tcg_signal_pending())
            return 12;
        // The next step ends the machine, closing the session first.
        if (tcg_run_state_for(TCG_STATE_RUN_DISCOVERY, a) != TCGSTATUS_FAIL || a->odd_session_id != 0)
            return 13;
        if (get_msid(b) != TCGSTATUS_FAIL)
            return 14;
        tcg_fini_drive(a);
        if (own_handler_ran)
            return 15; // b is still open
        tcg_fini_drive(b);
        if (!own_handler_ran || tcg_signal_pending())
            return 16;
        struct sigaction now;
        sigaction(SIGTERM, nullptr, &now);
        if (now.sa_handler != own_handler)
            return 17;
        // The process goes on: a new handle works.
        tcg_drv_data_t *c = nullptr;
        if (tcg_init_drive(OPAL, &c, B_FALSE) != 0)
            return 18;
        tcg_fini_drive(c);
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    auto s = sv_test::state(OPAL);
    EXPECT_EQ(json_array_size(sv_test::at(s.get(), {"sessions"})), 0u);
}

// A threaded caller that leaves signals to its main thread: the drive is
// opened and closed on a thread that blocks the signal, so the recorded
// signal must go to the process, where the main thread's handler runs.
TEST_F(Signals, AThreadThatBlocksTheSignalHandsItToTheProcess)
{
    int st = in_child([] {
        struct sigaction sa = {};
        sa.sa_handler = own_handler;
        sigaction(SIGTERM, &sa, nullptr);
        int step = 0;
        std::thread worker([&step] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            tcg_drv_data_t *drv = nullptr;
            if (tcg_init_drive(OPAL, &drv, B_FALSE) != 0) {
                step = 10;
                return;
            }
            kill(getpid(), SIGTERM);
            for (int i = 0; i < 5000 && !tcg_signal_pending(); i++)
                usleep(1000);
            if (!tcg_signal_pending() || own_handler_ran)
                step = 11;
            tcg_fini_drive(drv);
        });
        worker.join();
        for (int i = 0; i < 5000 && !own_handler_ran; i++)
            usleep(1000);
        if (step != 0)
            return step;
        return own_handler_ran ? 0 : 12;
    });
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(Signals, DefaultActionEndsTheProcessAfterTheLockIsReleased)
{
    int st = in_child([] {
        signal(SIGTERM, SIG_DFL);
        tcg_drv_data_t *drv = nullptr;
        if (tcg_init_drive(NVME, &drv, B_FALSE) != 0)
            return 10;
        raise(SIGTERM);
        tcg_fini_drive(drv);
        return 20; // not reached
    });
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    EXPECT_FALSE(hmon_test::file_exists(sv_test::root() + "/var/sim/drives/" + std::string(NVME) + ".owner"));
}

TEST_F(Signals, PausesEndEarly)
{
    int st = in_child([] {
        struct sigaction sa = {};
        sa.sa_handler = own_handler;
        sigaction(SIGHUP, &sa, nullptr);
        tcg_drv_data_t *drv = nullptr;
        if (tcg_init_drive(OPAL, &drv, B_FALSE) != 0)
            return 10;
        raise(SIGHUP);
        auto t0 = std::chrono::steady_clock::now();
        tcg_pause_ms(60000);
        auto waited = std::chrono::steady_clock::now() - t0;
        tcg_fini_drive(drv);
        return waited < std::chrono::seconds(5) && own_handler_ran ? 0 : 11;
    });
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

} // namespace
