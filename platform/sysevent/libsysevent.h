/*
 * System events: a process binds a handle with a handler function,
 * subscribes it to event classes and subclasses, and the handler is called
 * on the handle's own delivery thread for every matching event posted on
 * this machine.
 *
 * The stand-in carries events over Unix datagram sockets under the machine
 * root: every bound handle listens on its own socket in
 * <root>/var/run/sysevent/, and posting an event (the tool `simctl
 * sysevent`, or plat_sysevent_post) sends one datagram to every socket
 * there. docs/sysevent.md describes the socket and the event format.
 *
 * An event passed to a handler, and the texts read from it, are valid only
 * during that call.
 */
#ifndef LIBSYSEVENT_H
#define LIBSYSEVENT_H

#include <stdint.h>

#include <plat/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sysevent sysevent_t;
typedef struct sysevent_handle sysevent_handle_t;

/* Subscribing to every class, or to every subclass of a class. */
#define EC_ALL     "register_all_classes"
#define EC_SUB_ALL "register_all_subclasses"

/* A handle delivering to handler; NULL with errno on failure. */
sysevent_handle_t *sysevent_bind_handle(void (*handler)(sysevent_t *ev));

/* Stops delivery (waiting for a handler call in progress) and frees the handle. */
void sysevent_unbind_handle(sysevent_handle_t *shp);

/*
 * Adds a subscription: events of event_class (or of any class for EC_ALL)
 * whose subclass is in the list (or any subclass when the list holds
 * EC_SUB_ALL). 0, or -1 with errno EINVAL.
 */
int sysevent_subscribe_event(sysevent_handle_t *shp, const char *event_class,
                             const char **subclasses, int num_subclasses);

char *sysevent_get_class_name(sysevent_t *ev);
char *sysevent_get_subclass_name(sysevent_t *ev);
char *sysevent_get_pub_name(sysevent_t *ev);
/* When the event was posted, on the monotonic clock. */
void sysevent_get_time(sysevent_t *ev, hrtime_t *etime);
/* The machine-wide sequence number of the event. */
uint64_t sysevent_get_seq(sysevent_t *ev);

/*
 * Posts an event to every bound handle of this machine. time 0 means now,
 * seq 0 the next machine-wide sequence number. Texts must be non-empty and
 * hold no line feed. Returns the number of handles reached, or -1 with errno.
 */
int plat_sysevent_post(const char *event_class, const char *subclass, const char *publisher,
                       hrtime_t time, uint64_t seq);

#ifdef __cplusplus
}
#endif

#endif /* LIBSYSEVENT_H */
