/*
 * The shutdown watchdog and the listener binding list of both daemons, as
 * templates over each daemon's own records (hmond_deadman_t and
 * xecd_deadman_t, hmond_binding_t and xecd_binding_t), which have the same
 * fields in the same order. Each daemon instantiates them behind its own
 * function names.
 *
 * Watchdog D: {owner, timeout_s, run, name, msg, thread, mutex, cv,
 * action}; actions 0 warn, 1 quit (status 1), 2 abort. The thread waits on
 * the wall clock for timeout_s seconds; a reset or stop wakes it and starts
 * a new period. Binding B: {binding_epid, binding_url, next}, newest first,
 * each URL at most once; its endpoint is a socket's (add_binding()) or a
 * listener of a request front end (add_front_binding()).
 */
#ifndef DAEMON_TEMPLATES_H
#define DAEMON_TEMPLATES_H

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <libhmond.h>
#include <nanomsg/nn.h>

#include "daemon_support.h"

namespace daemon_support {

/* How each daemon words the end of its watchdog thread. */
typedef void (*deadman_exit_note_fn)(const char *name);

template <class D>
void *deadman_thread(D *d, deadman_exit_note_fn note_exit)
{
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
            switch ((int)d->action) {
            case 0:
                INFO_MSG(INFO_WARN, "Deadman %s fired after %ds%s%s\n", d->name, d->timeout_s, sep, msg);
                break;
            case 1:
                INFO_MSG(INFO_WARN, "Deadman %s fired after %ds%s%s, exit\n", d->name, d->timeout_s, sep, msg);
                // Threads that cannot be stopped still run: no destructors.
                _exit(1);
            case 2:
                INFO_MSG(INFO_WARN, "Deadman %s fired after %ds%s%s, abort\n", d->name, d->timeout_s, sep, msg);
                abort();
            }
            continue;
        }
        INFO_MSG(INFO_ERROR, "Failure in deadman %s%s%s: %s\n", d->name, d->msg != nullptr ? ", " : "", msg,
                 strerror(rc));
        break;
    }
    pthread_mutex_unlock(&d->mutex);
    note_exit(d->name);
    return nullptr;
}

/*
 * A running watchdog whose thread runs body, or NULL: after alloc_failure
 * and the name (no line end) when the record cannot be had, silently when
 * its lock, condition or thread cannot be made.
 */
template <class D, class Owner, class Action>
D *start_deadman(Owner *D::*owner_field, Owner *owner, int seconds, Action action, const char *name,
                 const char *msg, void *(*body)(void *), const char *alloc_failure)
{
    auto *d = static_cast<D *>(calloc(1, sizeof(D)));
    if (d == nullptr) {
        INFO_MSG(INFO_ERROR, "%s%s", alloc_failure, name);
        return nullptr;
    }
    d->*owner_field = owner;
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
    if (pthread_create(&d->thread, nullptr, body, d) != 0) {
        pthread_cond_destroy(&d->cv);
        pthread_mutex_destroy(&d->mutex);
        free(d);
        return nullptr;
    }
    return d;
}

template <class D>
void reset_deadman(D *d, int seconds, const char *msg)
{
    if (d == nullptr)
        return;
    pthread_mutex_lock(&d->mutex);
    d->timeout_s = seconds;
    d->msg = msg;
    pthread_cond_broadcast(&d->cv);
    pthread_mutex_unlock(&d->mutex);
}

template <class D>
void stop_deadman(D *d)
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

/* The link that holds the binding of url, or NULL. */
template <class B>
B **binding_link(B **list, const char *url)
{
    for (B **link = list; *link != nullptr; link = &(*link)->next)
        if (strcmp((*link)->binding_url, url) == 0)
            return link;
    return nullptr;
}

/*
 * Binds url with bind (url -> endpoint id, or -1) and records it at the
 * head of the list; 0 or -1 after the message.
 */
template <class B, class Bind>
int add_binding_with(B **list, const char *url, Bind bind)
{
    if (binding_link(list, url) != nullptr) {
        INFO_MSG(INFO_ERROR, "Already bound to %s\n", url);
        return -1;
    }
    auto *b = static_cast<B *>(calloc(1, sizeof(B)));
    if (b == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate binding\n");
        return -1;
    }
    if ((b->binding_url = strdup(url)) == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create binding for %s\n", url);
        free(b);
        return -1;
    }
    if ((b->binding_epid = bind(url)) < 0) {
        INFO_MSG(INFO_ERROR, "Failed to bind %s\n", url);
        free(b->binding_url);
        free(b);
        return -1;
    }
    b->next = *list;
    *list = b;
    return 0;
}

/* Binds sock to url and records it at the head of the list; 0 or -1 after the message. */
template <class B>
int add_binding(B **list, int sock, const char *url)
{
    return add_binding_with(list, url, [sock](const char *u) { return nn_bind(sock, u); });
}

/*
 * Forgets the binding at link, ending its endpoint first with unbind
 * (endpoint id -> 0, or -1 with the error's text in *why) unless it is
 * empty; 0 or -1 (kept).
 */
template <class B>
int drop_binding_with(B **link, const std::function<int(int, const char **)> &unbind, uint32_t debug_category)
{
    B *b = *link;
    const char *why = nullptr;
    if (unbind && unbind(b->binding_epid, &why) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to shutdown binding for %s - %s\n", b->binding_url, why != nullptr ? why : "");
        return -1;
    }
    DEBUG_MSG(debug_category, "Destroy binding for %s\n", b->binding_url);
    *link = b->next;
    free(b->binding_url);
    free(b);
    return 0;
}

/* Forgets the binding at link, shutting its endpoint down first with unbind; 0 or -1 (kept). */
template <class B>
int drop_binding(B **link, int sock, bool unbind, uint32_t debug_category)
{
    auto shut = [sock](int epid, const char **why) {
        int rc = nn_shutdown(sock, epid);
        *why = rc != 0 ? nn_strerror(nn_errno()) : nullptr;
        return rc;
    };
    return drop_binding_with(link, unbind ? std::function<int(int, const char **)>(shut) : nullptr, debug_category);
}

/* Has the front end listen on url and records it at the head of the list; 0 or -1 after the message. */
template <class B, class Front>
int add_front_binding(B **list, Front *front, const char *url)
{
    return add_binding_with(list, url, [front](const char *u) { return front->listen(u); });
}

/*
 * Has the front end stop listening on url, which closes every connection
 * made through it, and forgets its binding; 0, or -1 after the message.
 */
template <class B, class Front>
int drop_front_binding(B **list, Front *front, const char *url, uint32_t debug_category)
{
    B **link = binding_link(list, url);
    if (link == nullptr) {
        INFO_MSG(INFO_ERROR, "No binding for %s exists\n", url);
        return -1;
    }
    auto unlisten = [front](int id, const char **why) {
        int done = front->unlisten(id);
        *why = done != 0 ? strerror(errno) : nullptr;
        return done;
    };
    return drop_binding_with(link, unlisten, debug_category);
}

/*
 * Forgets every binding of a front end's listeners, once the front end has
 * stopped: its listeners close with it.
 */
template <class B>
void forget_front_bindings(B **list, uint32_t debug_category)
{
    while (*list != nullptr)
        drop_binding_with(list, nullptr, debug_category);
}

/* Forgets every binding; one that cannot be shut down is logged and forgotten all the same. */
template <class B>
void drop_all_bindings(B **list, int sock, bool unbind, uint32_t debug_category)
{
    while (*list != nullptr) {
        if (drop_binding(list, sock, unbind, debug_category) != 0)
            drop_binding(list, sock, false, debug_category);
    }
}

} // namespace daemon_support

#endif
