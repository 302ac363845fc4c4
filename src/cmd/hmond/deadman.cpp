// The shutdown watchdog: a thread with a time-out that the shutting-down
// thread re-arms before each step. When a step outlives its time-out the
// watchdog names the step and, by its action, warns, exits or aborts.

#include "hmond.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>

// The watchdog thread (named like its record, as the stat() idiom allows).
static void *hmond_deadman(void *arg)
{
    auto *d = static_cast<hmond_deadman_t *>(arg);
    pthread_mutex_lock(&d->mutex);
    while (d->run) {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += d->timeout_s;
        int rc = pthread_cond_timedwait(&d->cv, &d->mutex, &deadline);
        if (rc == 0)
            continue;  // re-armed or stopped: start a new period with the new values
        const char *sep = d->msg != nullptr ? " " : "";
        const char *msg = d->msg != nullptr ? d->msg : "";
        if (rc == ETIMEDOUT) {
            switch (d->action) {
            case HMOND_DEADMAN_WARN:
                INFO_MSG(INFO_WARN, "Deadman %s fired after %ds%s%s\n", d->name, d->timeout_s, sep, msg);
                break;
            case HMOND_DEADMAN_QUIT:
                INFO_MSG(INFO_WARN, "Deadman %s fired after %ds%s%s, exit\n", d->name, d->timeout_s,
                         sep, msg);
                // Other threads are still running: leave without running
                // destructors under their feet.
                _exit(1);
            case HMOND_DEADMAN_ABORT:
                INFO_MSG(INFO_WARN, "Deadman %s fired after %ds%s%s, abort\n", d->name, d->timeout_s,
                         sep, msg);
                abort();
            }
            continue;
        }
        INFO_MSG(INFO_ERROR, "Failure in deadman %s%s%s: %s\n", d->name, d->msg != nullptr ? ", " : "",
                 msg, strerror(rc));
        break;
    }
    pthread_mutex_unlock(&d->mutex);
    INFO_MSG(INFO_ERROR, "Deadman %s exiting\n", d->name);
    return nullptr;
}

extern "C" hmond_deadman_t *hmond_start_deadman(hmond_state_t *hmond, int seconds,
                                                hmond_deadman_action_t action, const char *name,
                                                const char *msg)
{
    auto *d = static_cast<hmond_deadman_t *>(calloc(1, sizeof(hmond_deadman_t)));
    if (d == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate deadman %s", name);
        return nullptr;
    }
    d->hmond = hmond;
    d->timeout_s = seconds;
    d->run = B_TRUE;
    d->name = name;
    d->msg = msg;
    d->action = action;
    if (pthread_mutex_init(&d->mutex, nullptr) != 0) {
        free(d);
        return nullptr;
    }
    if (pthread_cond_init(&d->cv, nullptr) != 0) {
        pthread_mutex_destroy(&d->mutex);
        free(d);
        return nullptr;
    }
    if (pthread_create(&d->thread, nullptr, hmond_deadman, d) != 0) {
        pthread_cond_destroy(&d->cv);
        pthread_mutex_destroy(&d->mutex);
        free(d);
        return nullptr;
    }
    return d;
}

extern "C" void hmond_deadman_reset(hmond_deadman_t *d, int seconds, const char *msg)
{
    if (d == nullptr)
        return;
    pthread_mutex_lock(&d->mutex);
    d->timeout_s = seconds;
    d->msg = msg;
    pthread_cond_broadcast(&d->cv);
    pthread_mutex_unlock(&d->mutex);
}

extern "C" void hmond_stop_deadman(hmond_deadman_t *d)
{
    if (d == nullptr)
        return;
    pthread_mutex_lock(&d->mutex);
    d->run = B_FALSE;
    pthread_cond_broadcast(&d->cv);
    pthread_mutex_unlock(&d->mutex);
    pthread_join(d->thread, nullptr);
    pthread_cond_destroy(&d->cv);
    pthread_mutex_destroy(&d->mutex);
    free(d);
}
