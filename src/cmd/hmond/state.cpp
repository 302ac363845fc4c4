// The daemon's one state record and its counters.

#include "hmond.h"

#ifndef HMON_BUILD_TAG
#define HMON_BUILD_TAG "unknown"
#endif

extern "C" {

hmond_state_t hmond = {
    .daemon_mutex = PTHREAD_MUTEX_INITIALIZER,
    .daemon_cv = PTHREAD_COND_INITIALIZER,
    .main_thread = {},
    .run = B_FALSE,
    .my_hostname = "Unknown",
    .snapshot_dir = nullptr,
    .uuid_js = nullptr,
    .authority_js = nullptr,
    .sod = {},
    .cmds = hmond_builtin_cmds,
    .config_js = nullptr,
    .peers_js = nullptr,
    .config_filename = nullptr,
    .max_msgsz = HMOND_DEFAULT_MAX_MSGSZ,
    .event_handlers = nullptr,
    .event_mutex = PTHREAD_MUTEX_INITIALIZER,
    .hmond_workers = nullptr,
    .n_workers = 0,
    .n_workers_running = 0,
    .n_workers_busy = 0,
    .hmond_pingers = nullptr,
    .n_pingers = 0,
    .n_pingers_running = 0,
    .hmond_snapshot_mgrs = nullptr,
    .n_snapshot_mgrs = 0,
    .n_snapshot_mgrs_running = 0,
    .hmond_router = nullptr,
    .hmond_publisher = nullptr,
};

#if UINTPTR_MAX == 0xffffffffu
const char *hmond_plugin_dir = "/usr/lib/hmond/plugins";
#else
const char *hmond_plugin_dir = "/usr/lib/hmond/plugins/amd64";
#endif

const char *hmond_build_tag = HMON_BUILD_TAG;

// Returns the value from before the change, so going from 0 to 1 gives 0. A delta of -1 converts
// to 0xFFFFFFFF, and unsigned wraparound turns 5 into 4; a counter at 0 must not be decremented,
// as it would become 4294967295.
static uint32_t change_counter(hmond_state_t *h, uint32_t *counter, int delta)
{
    pthread_mutex_lock(&h->daemon_mutex);
    uint32_t before = *counter;
    *counter = before + (uint32_t)delta;
    // Waiters for different counters and targets share this one condition variable, so all are
    // woken and each rechecks its own.
    pthread_cond_broadcast(&h->daemon_cv);
    pthread_mutex_unlock(&h->daemon_mutex);
    return before;
}

uint32_t hmond_incr_counter(hmond_state_t *h, uint32_t *counter)
{
    return change_counter(h, counter, 1);
}

uint32_t hmond_decr_counter(hmond_state_t *h, uint32_t *counter)
{
    return change_counter(h, counter, -1);
}

// Waits for equality, not for passing the target. A negative timeout waits without limit.
int hmond_wait_counter(hmond_state_t *h, uint32_t *counter, uint32_t target, int timeout_ms)
{
    struct timespec deadline;
    // pthread_cond_timedwait takes an absolute time, measured by CLOCK_REALTIME for a condition
    // variable with default attributes.
    clock_gettime(CLOCK_REALTIME, &deadline);
    if (timeout_ms >= 0) {
        deadline.tv_sec += timeout_ms / 1000;
        deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
        // Starting at 0.7 s, 1500 ms gives 1200000000 ns, carried to one more second and 200000000
        // ns; timedwait rejects 1000000000 or more.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    int rc = 0;
    pthread_mutex_lock(&h->daemon_mutex);
    while (*counter != target && rc == 0) {
        if (timeout_ms < 0)
            pthread_cond_wait(&h->daemon_cv, &h->daemon_mutex);
        else
            rc = pthread_cond_timedwait(&h->daemon_cv, &h->daemon_mutex, &deadline);
    }
    // The counter decides, not rc, so reaching the target just as the time runs out still counts
    // as success.
    int result = *counter == target ? 0 : -1;
    pthread_mutex_unlock(&h->daemon_mutex);
    return result;
}

const char *hmond_uuid_str(hmond_state_t *h)
{
    const char *s = h->uuid_js != nullptr ? json_string_value(h->uuid_js) : nullptr;
    return s != nullptr ? s : "";
}

} // extern "C"
