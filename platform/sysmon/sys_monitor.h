/*
 * The appliance's system-monitor events: fault and audit events that the
 * driver spd, libsedvault and libovses raise.
 *
 * A caller creates an empty name-value list for one event, adds the event's
 * members to it with the libnvpair add calls and posts it; posting hands the
 * list over. On the simulated machine the sink records every event posted,
 * as one JSON line appended to <root>/var/log/sysmon/events.jsonl, so tests
 * and users can read what was raised (docs/sysmon.md). The same library
 * serves the simulated kernel and user processes; every call is safe from
 * any thread and from several processes at once.
 */
#ifndef SYS_MONITOR_H
#define SYS_MONITOR_H

#include <stdint.h>

#include <libnvpair.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A new empty list for one event of the given category and class, to be
 * posted with orva_sys_monitor_ereport_post(). NULL when the list cannot be
 * made: out of memory, a null text, or while <root>/platform/sysmon.json
 * holds "failCreate": true (read at every call).
 */
nvlist_t *orva_sys_monitor_ereport_create(const char *category, const char *event_class, int version,
                                          uint64_t detail);

/*
 * Records the event of a list made by orva_sys_monitor_ereport_create()
 * with its members in order, then frees the list. NULL is ignored.
 */
void orva_sys_monitor_ereport_post(nvlist_t *event, int flag);

#ifdef __cplusplus
}
#endif

#endif /* SYS_MONITOR_H */
