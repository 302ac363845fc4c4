// Pauses and the signal guard.
//
// The guard is process-wide: a count of open handles under a mutex. The
// first open installs the handler for the four signals (empty mask, no
// flags, so blocked calls return EINTR) and keeps the actions it replaced;
// the last close puts them back and then sends the process every signal
// recorded meanwhile, so the process's own action (its handler, or the default)
// runs once the library holds no drive. The handler is async-signal-safe:
// it only sets flags. A thread inside a tcg_signal_hold does not see the
// flags (a per-thread count of holds), and its pauses run their full length.

#include "tcg_runtime.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace {

constexpr int guarded[4] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

std::mutex guard_mutex;
int open_handles = 0;
struct sigaction saved_actions[4];
volatile sig_atomic_t recorded[4];
volatile sig_atomic_t any_recorded;
thread_local int holds = 0;

void sleep_ms(uint32_t ms)
{
    // In short steps, so a signal recorded on another thread ends the pause too.
    while (ms > 0 && !tcg_signal_pending()) {
        uint32_t step = ms < 20 ? ms : 20;
        struct timespec ts = {0, (long)step * 1000000L};
        nanosleep(&ts, nullptr);
        ms -= step;
    }
}

} // namespace

tcg_pause_fn_t tcg_pause_fn = sleep_ms;

void tcg_pause_ms(uint32_t ms)
{
    tcg_pause_fn(ms);
}

boolean_t tcg_signal_pending(void)
{
    return any_recorded && holds == 0 ? B_TRUE : B_FALSE;
}

tcg_signal_hold::tcg_signal_hold() : held_(!tcg_signal_pending())
{
    if (held_)
        holds++;
}

tcg_signal_hold::~tcg_signal_hold()
{
    if (held_)
        holds--;
}

void tcg_sig_handler(int sig)
{
    for (int i = 0; i < 4; i++)
        if (guarded[i] == sig)
            recorded[i] = 1;
    any_recorded = 1;
}

void tcg_signals_hold(struct sigaction saved[4])
{
    std::lock_guard<std::mutex> g(guard_mutex);
    if (open_handles++ == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = tcg_sig_handler;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 4; i++)
            sigaction(guarded[i], &sa, &saved_actions[i]);
    }
    for (int i = 0; i < 4; i++)
        saved[i] = saved_actions[i];
}

void tcg_signals_release(void)
{
    int raise_these[4] = {0, 0, 0, 0};
    {
        std::lock_guard<std::mutex> g(guard_mutex);
        if (open_handles == 0 || --open_handles > 0)
            return;
        for (int i = 0; i < 4; i++)
            sigaction(guarded[i], &saved_actions[i], nullptr);
        for (int i = 0; i < 4; i++) {
            raise_these[i] = recorded[i];
            recorded[i] = 0;
        }
        any_recorded = 0;
    }
    // Sent to the process, not raised on this thread: in a threaded caller
    // this thread may block the signal (a daemon leaves signals to its main
    // thread), and a signal raised here would then stay pending for ever.
    for (int i = 0; i < 4; i++)
        if (raise_these[i])
            kill(getpid(), guarded[i]);
}
