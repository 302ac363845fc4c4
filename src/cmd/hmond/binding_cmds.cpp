// "bindAddress" and "unbindAddress": add or remove a listener address for
// both the router (port 5555) and the publisher (port 5556), optionally in
// the configuration file as well.

#include "hmond.h"

#include <errno.h>
#include <string.h>

namespace {

// The address points into the request's JSON, so this must not outlive the request. The two URLs
// are held here and have no content until read_args fills them.
struct address_args {
    const char *address = nullptr;
    boolean_t persistent = B_FALSE;
    char router_url[320];
    char publisher_url[320];
};

// The getters leave their target alone when an argument is absent or of another type, so an
// omitted "persistent" keeps its default of false. The address has no such fallback: the
// processors rely on it being declared as a required string.
address_args read_args(json_t *request)
{
    address_args a;
    get_string_arg(request, "address", &a.address);
    get_bool_arg(request, "persistent", &a.persistent);
    hmond_listener_url(a.address, HMONDP_REQ_PORT, a.router_url, sizeof(a.router_url));
    hmond_listener_url(a.address, HMONDP_PUB_PORT, a.publisher_url, sizeof(a.publisher_url));
    return a;
}

// Index of the first "bindAddrs" element equal to addr, or -1.
long find_address(json_t *addrs, const char *addr)
{
    // A null array has size 0 in jansson and so gives -1. Elements that are not strings yield a
    // null text and are passed over.
    for (size_t i = 0; i < json_array_size(addrs); i++) {
        const char *s = json_string_value(json_array_get(addrs, i));
        if (s != nullptr && strcmp(s, addr) == 0)
            return (long)i;
    }
    return -1;
}

} // namespace

// Each step reports its own failure and the next one still runs, so a single request can collect
// several errors, for example one for the router and one for the publisher.
extern "C" void cmd_bind_addr(hmond_worker_t *w, hmond_snapshot_manager_t *, json_t *request, json_t *)
{
    hmond_state_t *h = w->hmond;
    address_args a = read_args(request);
    if (hmond_bind_router(h->hmond_router, a.router_url) != 0)
        add_worker_error(w, EIO, "Failed to bind router to %s", a.address);
    if (hmond_bind_publisher(h->hmond_publisher, a.publisher_url) != 0)
        add_worker_error(w, EIO, "Failed to bind publisher to %s", a.address);
    if (!a.persistent)
        return;
    // The lock spans the lookup, the change and the save, so the array cannot be altered by
    // another holder of this lock in between.
    hmond_config_lock(h);
    json_t *addrs = hmond_conf_get_array(h, nullptr, "bindAddrs", nullptr);
    // json_array_append_new takes over the new string's reference even when it fails, so there is
    // nothing to release here.
    if (addrs == nullptr || json_array_append_new(addrs, json_string(a.address)) != 0)
        add_worker_error(w, EIO, "Failed to add address to persistent config");
    else if (hmond_save_config(h) != 0)
        add_worker_error(w, EIO, "Failed to store persistent config");
    hmond_config_unlock(h);
}

extern "C" void cmd_unbind_addr(hmond_worker_t *w, hmond_snapshot_manager_t *, json_t *request, json_t *)
{
    hmond_state_t *h = w->hmond;
    address_args a = read_args(request);
    // The configuration comes first here, unlike in cmd_bind_addr: if that part fails, the
    // function returns before touching either socket and the listeners stay bound.
    if (a.persistent) {
        hmond_config_lock(h);
        json_t *addrs = hmond_conf_get_array(h, nullptr, "bindAddrs", nullptr);
        long index = find_address(addrs, a.address);
        // Starts as true and is cleared only after a successful save, so every failing branch
        // reaches the unlock below before the early return.
        bool failed = true;
        if (index < 0)
            add_worker_error(w, EINVAL, "Address was not present in persistent config");
        else if (json_array_remove(addrs, (size_t)index) != 0)
            add_worker_error(w, EIO, "Failed to remove address from persistent config");
        else if (hmond_save_config(h) != 0)
            add_worker_error(w, EIO, "Failed to store persistent config");
        else
            failed = false;
        hmond_config_unlock(h);
        if (failed)
            return;
    }
    // As with binding, a router failure does not keep the publisher from being tried.
    if (hmond_unbind_router(h->hmond_router, a.router_url) != 0)
        add_worker_error(w, EIO, "Failed to un-bind router from %s", a.address);
    if (hmond_unbind_publisher(h->hmond_publisher, a.publisher_url) != 0)
        add_worker_error(w, EIO, "Failed to un-bind publisher from %s", a.address);
}
