// The list of URLs a socket is bound to, newest first, each at most once.
// The router and the publisher keep one list each; the list itself is
// shared with xecd (daemon_templates.h).

#include "hmond.h"

#include <daemon_templates.h>

#include <errno.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>

#include <nanomsg/nn.h>

extern "C" {

char *hmond_listener_url(const char *addr, int port, char *buf, size_t size)
{
    snprintf(buf, size, "tcp://[%s]:%d", addr, port);
    return buf;
}

void bind_configured_addrs(hmond_state_t *h, int port, int (*bind)(void *target, const char *url), void *target)
{
    hmond_config_lock(h);
    json_t *addrs = hmond_conf_get_array(h, nullptr, "bindAddrs", nullptr);
    // The configuration lock is held across all the bind calls. Their results are not looked at,
    // so one address that fails does not stop the following ones.
    for (size_t i = 0; i < json_array_size(addrs); i++) {
        const char *addr = json_string_value(json_array_get(addrs, i));
        if (addr == nullptr)
            break;
        // This buffer is reused for the next address, so the callback must copy the URL if it
        // keeps it.
        char url[320];
        bind(target, hmond_listener_url(addr, port, url, sizeof(url)));
    }
    hmond_config_unlock(h);
}

// Returns the link that points at the binding, not the binding itself, so destroy_binding can take
// the entry out without searching for its predecessor.
hmond_binding_t **binding_ptr_for_url(hmond_binding_t **list, const char *url)
{
    return daemon_support::binding_link(list, url);
}

int add_binding_for_url(hmond_binding_t **list, int sock, const char *url)
{
    return daemon_support::add_binding(list, sock, url);
}

int destroy_binding(hmond_binding_t **link, int sock, boolean_t unbind)
{
    return daemon_support::drop_binding(link, sock, unbind != B_FALSE, HMOND_DEBUG_ROUTER);
}

// An unknown URL is logged and gives -1 without touching the socket. Otherwise the result is that
// of destroy_binding.
int destroy_binding_for_url(hmond_binding_t **list, int sock, const char *url, boolean_t unbind)
{
    hmond_binding_t **link = binding_ptr_for_url(list, url);
    if (link == nullptr) {
        INFO_MSG(INFO_ERROR, "No binding for %s exists\n", url);
        return -1;
    }
    return destroy_binding(link, sock, unbind);
}

void destroy_all_bindings(hmond_binding_t **list, int sock, boolean_t unbind)
{
    daemon_support::drop_all_bindings(list, sock, unbind != B_FALSE, HMOND_DEBUG_ROUTER);
}

} // extern "C"
