// The in-process event registry: handlers registered by type and called, on
// the broadcasting thread with the registry's mutex held, newest first.

#include "hmond.h"

#include <cstdlib>

extern "C" {

// The description is stored as a pointer, not copied, so it must outlive the registration.
// Duplicates are not looked for: a function registered twice is called twice per matching event.
int register_event_handler(hmond_state_t *h, hmond_event_type_t type, hmond_event_handler_fn_t fn,
                           const char *desc)
{
    auto *e = static_cast<hmond_event_handler_t *>(calloc(1, sizeof(hmond_event_handler_t)));
    if (e == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate event handler\n");
        return -1;
    }
    pthread_mutex_lock(&h->event_mutex);
    e->ev_type = type;
    e->ev_fn = fn;
    e->ev_desc = desc;
    e->next = h->event_handlers;
    h->event_handlers = e;
    pthread_mutex_unlock(&h->event_mutex);
    return 0;
}

// A null fn matches every function and HMOND_EV_ALL every type, so the two together empty the
// registry. Returns 0 when at least one handler went, otherwise -1.
int unregister_event_handler(hmond_state_t *h, hmond_event_type_t type, hmond_event_handler_fn_t fn)
{
    DEBUG_MSG(HMOND_DEBUG_EVENT, "Unregister handler for type 0x%x, fn %p\n", (unsigned)type, (void *)fn);
    int removed = 0;
    pthread_mutex_lock(&h->event_mutex);
    // Walking the links rather than the records lets the head be removed like any other. After a
    // removal the link already points at the following record, so it moves on only when a record
    // is kept.
    for (hmond_event_handler_t **link = &h->event_handlers; *link != nullptr;) {
        hmond_event_handler_t *e = *link;
        if ((fn == nullptr || e->ev_fn == fn) && (type == HMOND_EV_ALL || e->ev_type == type)) {
            DEBUG_MSG(HMOND_DEBUG_EVENT, "Removing handler for 0x%x, fn %p\n", (unsigned)e->ev_type,
                      (void *)e->ev_fn);
            *link = e->next;
            free(e);
            removed++;
        } else {
            link = &e->next;
        }
    }
    pthread_mutex_unlock(&h->event_mutex);
    return removed > 0 ? 0 : -1;
}

int broadcast_event(hmond_state_t *h, hmond_event_type_t type, void *data)
{
    DEBUG_MSG(HMOND_DEBUG_EVENT, "Broadcasting event...\n");
    int called = 0;
    pthread_mutex_lock(&h->event_mutex);
    for (hmond_event_handler_t *e = h->event_handlers; e != nullptr; e = e->next) {
        if (e->ev_type != HMOND_EV_ALL && e->ev_type != type)
            continue;
        DEBUG_MSG(HMOND_DEBUG_EVENT, "Sending to %s\n", e->ev_desc);
        // The record is still read after the handler returns, for its description and its next
        // pointer, so a handler must not unregister itself from inside the call.
        e->ev_fn(type, data);
        DEBUG_MSG(HMOND_DEBUG_EVENT, "Event procesed by %s\n", e->ev_desc);
        called++;
    }
    pthread_mutex_unlock(&h->event_mutex);
    return called > 0 ? 0 : -1;
}

} // extern "C"
