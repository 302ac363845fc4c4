// System events for snapshot managers: a plug-in subscribes its handler to
// event classes at init, and hands every event it receives to
// snapshot_handle_sysevent(), which (re)arms the manager's one-shot
// system-event timer `sysev_delay` seconds ahead. A burst of events
// therefore yields one SYSEV update, that long after the last event of the
// burst. Events older than the newest one accepted (by time, then sequence
// number) are replays and change nothing.
//
// The handler runs on the platform's delivery thread; it touches only the
// timer and the replay state, under the store mutex.

#include "snapshot_internal.h"

#include <errno.h>
#include <string.h>

#include <libsysevent.h>
#include <plat_port.h>

using namespace snapshot_internal;

extern "C" {

int snapshot_subscribe_sysevents(hmond_snapshot_manager_t *hmsm, void (*handler)(sysevent_t *ev),
                                 hmond_sys_event_sub_t *subs, int n_subs, int delay)
{
    hmsm->shp = sysevent_bind_handle(handler);
    if (hmsm->shp == nullptr) {
        INFO_MSG(INFO_WARN, "Failed to bind sys-event handler for %s: %s\n", hmsm->manager_name, strerror(errno));
        return 0;
    }
    int rc = 0;
    for (int i = 0; i < n_subs && rc == 0; i++)
        rc = sysevent_subscribe_event(hmsm->shp, subs[i].event_class, subs[i].subclasses, subs[i].n_subclasses);
    if (rc != 0) {
        INFO_MSG(INFO_ERROR, "Failed to subscribe to sys-events for %s: %s\n", hmsm->manager_name,
                 strerror(errno));
        sysevent_unbind_handle(hmsm->shp);
        hmsm->shp = nullptr;
    }
    hmsm->sysev_delay = delay;
    return rc;
}

void snapshot_handle_sysevent(hmond_snapshot_manager_t *hmsm, sysevent_t *ev)
{
    hrtime_t when;
    sysevent_get_time(ev, &when);
    uint64_t seq = sysevent_get_seq(ev);
    DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "%s got system event %s/%s from %s (time %lld, sequence %llu)\n",
              hmsm->manager_name, sysevent_get_class_name(ev), sysevent_get_subclass_name(ev),
              sysevent_get_pub_name(ev), (long long)when, (unsigned long long)seq);
    mutex_guard lock(&hmsm->mutex);
    if (when < hmsm->last_sysev_time || (when == hmsm->last_sysev_time && seq <= hmsm->last_sysev_seq)) {
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Ignoring replayed system event %llu for %s\n", (unsigned long long)seq,
                  hmsm->manager_name);
        return;
    }
    hmsm->last_sysev_time = when;
    hmsm->last_sysev_seq = seq;
    if (hmsm->sysev_delay <= 0)
        return;
    struct itimerspec its = {};
    its.it_value.tv_sec = hmsm->sysev_delay;
    if (port_timer_settime(hmsm->sysev_timer, 0, &its, nullptr) != 0)
        INFO_MSG(INFO_ERROR, "Failed to create %s event timer: %s\n", hmsm->manager_name, strerror(errno));
}

} // extern "C"
