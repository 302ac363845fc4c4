/*
 * The system-monitor events the library raises. The two event functions
 * are supplied by the loading process (a program links the appliance's
 * event sink); they are looked up in the process when an event is raised,
 * so a process without them raises none.
 */
#ifndef TCG_EVENTS_H
#define TCG_EVENTS_H

#include <libnvpair.h>

/* A new event of category "disk", or null (no sink, or it refused). */
nvlist_t *tcg_event_create(const char *event_class);
/* Posts and hands over an event of tcg_event_create. */
void tcg_event_post(nvlist_t *event);

#endif
