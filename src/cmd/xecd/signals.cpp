// Signals. SIGTERM, SIGHUP and SIGUSR1 are blocked in every thread; the
// main thread lets SIGTERM and SIGHUP through only while it waits (ppoll
// with its own mask), so a signal that arrives between its flag test and
// its wait ends the wait at once. Router and workers unblock SIGUSR1, which
// only interrupts their blocking calls. The handler only sets flags.

#include "xecd_internal.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>

namespace {

volatile sig_atomic_t unexpected_signal = 0;

void signal_handler(int sig)
{
    if (!pthread_equal(pthread_self(), xecd.main_thread))
        return;  // the signal only interrupts the thread's blocking call
    if (sig == SIGHUP)
        xecd.reload_scripts = B_TRUE;
    else if (sig == SIGTERM)
        xecd.run = B_FALSE;
    else
        unexpected_signal = sig;
}

sigset_t daemon_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

int xecd_install_signal_handlers(void)
{
    struct sigaction sa = {};
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int sig : {SIGTERM, SIGUSR1, SIGHUP})
        if (sigaction(sig, &sa, nullptr) != 0)
            return -1;
    sigset_t set = daemon_signals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
}

void xecd_unblock_sigusr1(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int xecd_wait_main(int fd, int timeout_ms)
{
    sigset_t during;
    pthread_sigmask(SIG_SETMASK, nullptr, &during);
    sigdelset(&during, SIGTERM);
    sigdelset(&during, SIGHUP);
    struct pollfd pfd = {fd, POLLIN, 0};
    struct timespec ts = {timeout_ms / 1000, (long)(timeout_ms % 1000) * 1000000L};
    return ppoll(fd >= 0 ? &pfd : nullptr, fd >= 0 ? 1 : 0, timeout_ms >= 0 ? &ts : nullptr, &during);
}

void xecd_log_unexpected_signal(void)
{
    int sig = unexpected_signal;
    if (sig != 0) {
        unexpected_signal = 0;
        INFO_MSG(INFO_ERROR, "Unexpected signal %d on main thread\n", sig);
    }
}
