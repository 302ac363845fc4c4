// The daemon's one state record and the small utilities every part uses:
// counters, UUIDs, time texts, the stopwatch, the shutdown watchdog and the
// texts of the execution states. The time texts, the stopwatch and the
// watchdog are the diagnostic daemon's own (daemon_support).

#include "xecd.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <cstdlib>

#include <daemon_support.h>
#include <daemon_templates.h>

xecd_state_t xecd = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {}, B_TRUE, B_FALSE, "Unknown", nullptr, nullptr, nullptr,
    nullptr, XECD_DEFAULT_MAX_MSGSZ, nullptr, nullptr, nullptr, PTHREAD_MUTEX_INITIALIZER, 0, 0, nullptr, nullptr,
    -1, 0, nullptr,
};

namespace {

const char *const state_texts[] = {
    "COMPLETE", "RUNNING", "LOST",           "ARCHIVED", "INVALID_CMD", "INVALID_SCRIPT",
    "FAILED",   "TIMEDOUT", "ABNORMAL_EXOIT", "DIED",     "WONTDIE",
};

void note_deadman_exit(const char *name)
{
    DEBUG_MSG(XECD_DEBUG_GENERAL, "Deadman %s exiting\n", name);
}

// The watchdog thread.
void *deadman_body(void *arg)
{
    return daemon_support::deadman_thread(static_cast<xecd_deadman_t *>(arg), note_deadman_exit);
}

uint32_t change_counter(xecd_state_t *x, uint32_t *counter, int delta)
{
    pthread_mutex_lock(&x->daemon_mutex);
    uint32_t before = *counter;
    *counter = before + (uint32_t)delta;
    pthread_cond_broadcast(&x->daemon_cv);
    pthread_mutex_unlock(&x->daemon_mutex);
    return before;
}

} // namespace

extern "C" {

const char *xecd_exec_res_str(xecd_exec_state_t state)
{
    unsigned s = (unsigned)state;
    return s < sizeof(state_texts) / sizeof(state_texts[0]) ? state_texts[s] : "UNKNOWN";
}

boolean_t xecd_exec_res_is(const char *text, xecd_exec_state_t state)
{
    return text != nullptr && strcmp(text, xecd_exec_res_str(state)) == 0 ? B_TRUE : B_FALSE;
}

uint32_t xecd_incr_counter(xecd_state_t *x, uint32_t *counter)
{
    return change_counter(x, counter, 1);
}

uint32_t xecd_decr_counter(xecd_state_t *x, uint32_t *counter)
{
    return change_counter(x, counter, -1);
}

char *generate_uuid_str(void)
{
    return daemon_support::new_uuid_text();
}

json_t *generate_uuid_js(void)
{
    char *text = generate_uuid_str();
    json_t *js = text != nullptr ? json_string(text) : nullptr;
    free(text);
    return js;
}

json_t *json_time(struct timeval *tv)
{
    char text[64];
    if (tv == nullptr || !daemon_support::local_time_text(*tv, text, sizeof(text)))
        return nullptr;
    return json_string(text);
}

char *now_str(void)
{
    struct timeval tv;
    char text[64];
    if (gettimeofday(&tv, nullptr) != 0 || !daemon_support::local_time_text(tv, text, sizeof(text)))
        return nullptr;
    return strdup(text);
}

const char *xecd_uuid_str(xecd_state_t *x)
{
    const char *s = json_string_value(x->uuid_js);
    return s != nullptr ? s : "";
}

void stopwatch_start(xecd_sw_t *sw)
{
    if (!daemon_support::stopwatch_begin(&sw->start))
        INFO_MSG(INFO_WARN, "Failed to start stopwatch: %s\n", strerror(errno));
}

const char *stopwatch_str(xecd_sw_t *sw)
{
    return daemon_support::stopwatch_text(sw->start, sw->desc, sizeof(sw->desc));
}

xecd_deadman_t *xecd_start_deadman(xecd_state_t *x, int seconds, xecd_deadman_action_t action, const char *name,
                                   const char *msg)
{
    return daemon_support::start_deadman(&xecd_deadman_t::xecd, x, seconds, action, name, msg, deadman_body,
                                         "Unable to allocate deadman ");
}

void xecd_deadman_reset(xecd_deadman_t *d, int seconds, const char *msg)
{
    daemon_support::reset_deadman(d, seconds, msg);
}

void xecd_stop_deadman(xecd_deadman_t *d)
{
    daemon_support::stop_deadman(d);
}

} // extern "C"
