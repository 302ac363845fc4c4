/*
 * Event ports and port timers. A port is a queue of events read by one
 * thread: user events posted by any thread (each carrying a pointer) and
 * timer expiries (each carrying the pointer given when the timer was made).
 *
 * Built on epoll: a port is an epoll descriptor with an eventfd that says
 * "the user queue is not empty"; a port timer is a timerfd registered with
 * its port. Expiries of one timer that nobody has read yet coalesce into one
 * event, as a port timer's overruns do. A blocked port_get() returns -1 with
 * EINTR when a signal is delivered to the waiting thread (handlers installed
 * without SA_RESTART never restart it).
 *
 * Every call is thread-safe. A port must outlive its timers.
 */
#ifndef PLAT_PORT_H
#define PLAT_PORT_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Event sources. */
#define PORT_SOURCE_USER  3
#define PORT_SOURCE_TIMER 4

typedef struct port_event {
    int portev_events;          /* user events: the value posted; timers: the expiries read */
    unsigned short portev_source; /* PORT_SOURCE_USER or PORT_SOURCE_TIMER */
    uintptr_t portev_object;    /* timers: the timer id; user events: 0 */
    void *portev_user;          /* the pointer posted or given to the timer */
} port_event_t;

/* A port timer's id. */
typedef int port_timer_t;

/* A new port; -1 with errno on failure. */
int port_create(void);

/* Closes the port; events still queued are dropped. 0, or -1 with EBADF. */
int port_close(int port);

/* Queues a user event carrying events and user. 0, or -1 with errno (EBADF: no such port). */
int port_send(int port, int events, void *user);

/*
 * Waits for one event. timeout NULL waits without limit; a zero timeout
 * polls. 0 with *pe filled; -1 with errno ETIME (time ran out), EINTR
 * (interrupted by a signal) or EBADF (no such port).
 */
int port_get(int port, port_event_t *pe, const struct timespec *timeout);

/*
 * A disarmed timer on clock (CLOCK_REALTIME or CLOCK_MONOTONIC) whose
 * expiries arrive at port as PORT_SOURCE_TIMER events carrying user.
 * 0 with *timer set, or -1 with errno.
 */
int port_timer_create(clockid_t clock, int port, void *user, port_timer_t *timer);

/*
 * Arms (relative, or absolute with TIMER_ABSTIME) or, with a zero it_value,
 * disarms the timer; re-arming replaces the previous setting. old, when not
 * NULL, receives the previous setting. 0, or -1 with errno.
 */
int port_timer_settime(port_timer_t timer, int flags, const struct itimerspec *value,
                       struct itimerspec *old);

/* Deletes the timer; an expiry not yet read is dropped. 0, or -1 with EINVAL. */
int port_timer_delete(port_timer_t timer);

#ifdef __cplusplus
}
#endif

#endif /* PLAT_PORT_H */
