// Events through the process's own system-monitor functions.

#include "tcg_events.h"

#include <dlfcn.h>

namespace {

using create_fn = nvlist_t *(*)(const char *, const char *, int, uint64_t);
using post_fn = void (*)(nvlist_t *, int);

} // namespace

nvlist_t *tcg_event_create(const char *event_class)
{
    auto create = reinterpret_cast<create_fn>(dlsym(RTLD_DEFAULT, "orva_sys_monitor_ereport_create"));
    // Both functions must resolve before an event is made, so a process that has only the create
    // function gets null instead of an event it could not post.
    if (create == nullptr || dlsym(RTLD_DEFAULT, "orva_sys_monitor_ereport_post") == nullptr)
        return nullptr;
    return create("disk", event_class, 1, 0);
}

void tcg_event_post(nvlist_t *event)
{
    if (event == nullptr)
        return;
    auto post = reinterpret_cast<post_fn>(dlsym(RTLD_DEFAULT, "orva_sys_monitor_ereport_post"));
    // The caller has already given the event up, so it is freed here when nothing can take it.
    if (post != nullptr)
        post(event, 1);
    else
        nvlist_free(event);
}
