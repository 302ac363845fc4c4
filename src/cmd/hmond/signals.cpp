// Signal handling. The handler does no I/O and takes no lock: it notes the
// signal in a per-thread word and clears the run flag that the signal stands
// for. The interrupted thread logs the signal once its blocking call has
// returned with EINTR (hmond_log_signal).

#include "daemon.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Holds one signal only: a second one arriving before the first is logged replaces it. Zero means
// none, as no signal has that number.
thread_local volatile sig_atomic_t pending_signal = 0;

bool is_main_thread()
{
    return pthread_equal(pthread_self(), hmond.main_thread) != 0;
}

bool is_router_thread()
{
    // The thread id is compared only once the router exists and is marked started, because before
    // that the field need not hold a valid id.
    hmond_router_t *r = hmond.hmond_router;
    return r != nullptr && r->started && pthread_equal(pthread_self(), r->thread) != 0;
}

int thread_id()
{
    // The kernel's thread number, as system tools show it, unlike the opaque pthread_t used for
    // comparisons.
    return (int)syscall(SYS_gettid);
}

} // namespace

// Runs on whichever thread received the signal. Only SIGTERM on the main thread and SIGUSR1 on the
// router clear a flag; any other pairing is just noted for hmond_log_signal().
extern "C" void signal_handler(int sig)
{
    pending_signal = sig;
    if (is_main_thread()) {
        if (sig == SIGTERM)
            hmond.run = B_FALSE;
    } else if (is_router_thread()) {
        if (sig == SIGUSR1)
            hmond.hmond_router->run = B_FALSE;
    }
}

int hmond_install_signal_handlers(void)
{
    struct sigaction sa = {};
    sa.sa_handler = signal_handler;
    sa.sa_flags = 0;  // no SA_RESTART: a signal must interrupt a blocking call
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGUSR1, &sa, nullptr) != 0)
        return -1;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    // Blocks both signals in the calling thread. Threads it creates afterwards inherit the mask,
    // so they receive SIGUSR1 only after calling hmond_unblock_sigusr1().
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
}

// Affects the calling thread alone, so each thread that is to be interrupted must call it itself.
// A SIGUSR1 already pending is delivered before pthread_sigmask() returns.
void hmond_unblock_sigusr1(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Must be called on the interrupted thread, since another thread would read its own word.
void hmond_log_signal(void)
{
    int sig = pending_signal;
    if (sig == 0)
        return;
    // Cleared so that later calls do not log the same signal again.
    pending_signal = 0;
    int tid = thread_id();
    pthread_t self = pthread_self();
    // The thread's role decides which signal is expected: SIGTERM on the main thread, SIGUSR1 on
    // the others named below. Anything else is also logged as an error.
    if (is_main_thread()) {
        DEBUG_MSG(HMOND_DEBUG_GENERAL, "HMOND main thread %d got signal %d\n", tid, sig);
        if (sig != SIGTERM)
            INFO_MSG(INFO_ERROR, "Unexpected signal %d on main thread\n", sig);
    } else if (is_router_thread()) {
        DEBUG_MSG(HMOND_DEBUG_GENERAL, "Router on thread %d got signal %d\n", tid, sig);
        if (sig != SIGUSR1)
            INFO_MSG(INFO_ERROR, "Unexpected signal %d on router thread\n", sig);
    } else if (hmond_worker_t *w = worker_for_thread(&hmond, self)) {
        DEBUG_MSG(HMOND_DEBUG_GENERAL, "Worker for %s on thread %d got signal %d\n", w->url, tid, sig);
        if (sig != SIGUSR1)
            INFO_MSG(INFO_ERROR, "Unexpected signal %d on worker thread\n", sig);
    } else if (hmond_snapshot_manager_t *m = snapshot_manager_for_thread(&hmond, self)) {
        DEBUG_MSG(HMOND_DEBUG_GENERAL, "Snapshot manager for %s on thread %d got signal %d\n",
                  snapshot_manager_name(m), tid, sig);
        if (sig != SIGUSR1)
            INFO_MSG(INFO_ERROR, "Unexpected signal %d on snapshot manager thread\n", sig);
    } else if (hmond_pinger_t *p = pinger_for_thread(&hmond, self)) {
        DEBUG_MSG(HMOND_DEBUG_GENERAL, "Pinger for %s on thread %d got signal %d\n",
                  pinger_target_url(p), tid, sig);
        if (sig != SIGUSR1)
            INFO_MSG(INFO_ERROR, "Unexpected signal %d on pinger thread\n", sig);
    } else {
        // A thread with no known role has no expected signal, so only the debug line is written.
        DEBUG_MSG(HMOND_DEBUG_GENERAL, "Thread %d got signal %d\n", tid, sig);
    }
}
