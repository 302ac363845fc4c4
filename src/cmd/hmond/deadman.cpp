// The shutdown watchdog: a thread with a time-out that the shutting-down
// thread re-arms before each step. When a step outlives its time-out the
// watchdog names the step and, by its action, warns, exits or aborts. The
// thread and its record's life are shared with xecd (daemon_templates.h).

#include "hmond.h"

#include <daemon_templates.h>

namespace {

void note_exit(const char *name)
{
    INFO_MSG(INFO_ERROR, "Deadman %s exiting\n", name);
}

} // namespace

// The watchdog thread (named like its record, as the stat() idiom allows).
static void *hmond_deadman(void *arg)
{
    return daemon_support::deadman_thread(static_cast<hmond_deadman_t *>(arg), note_exit);
}

extern "C" hmond_deadman_t *hmond_start_deadman(hmond_state_t *hmond, int seconds,
                                                hmond_deadman_action_t action, const char *name,
                                                const char *msg)
{
    return daemon_support::start_deadman(&hmond_deadman_t::hmond, hmond, seconds, action, name, msg, hmond_deadman,
                                         "Failed to allocate deadman ");
}

extern "C" void hmond_deadman_reset(hmond_deadman_t *d, int seconds, const char *msg)
{
    daemon_support::reset_deadman(d, seconds, msg);
}

extern "C" void hmond_stop_deadman(hmond_deadman_t *d)
{
    daemon_support::stop_deadman(d);
}
