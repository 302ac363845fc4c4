// The list of URLs a socket is bound to, newest first, each at most once.
// The router and the publisher keep one list each.

#include "hmond.h"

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
    for (size_t i = 0; i < json_array_size(addrs); i++) {
        const char *addr = json_string_value(json_array_get(addrs, i));
        if (addr == nullptr)
            break;
        char url[320];
        bind(target, hmond_listener_url(addr, port, url, sizeof(url)));
    }
    hmond_config_unlock(h);
}

hmond_binding_t **binding_ptr_for_url(hmond_binding_t **list, const char *url)
{
    for (hmond_binding_t **link = list; *link != nullptr; link = &(*link)->next)
        if (strcmp((*link)->binding_url, url) == 0)
            return link;
    return nullptr;
}

int add_binding_for_url(hmond_binding_t **list, int sock, const char *url)
{
    if (binding_ptr_for_url(list, url) != nullptr) {
        INFO_MSG(INFO_ERROR, "Already bound to %s\n", url);
        return -1;
    }
    auto *b = static_cast<hmond_binding_t *>(calloc(1, sizeof(hmond_binding_t)));
    if (b == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate binding\n");
        return -1;
    }
    if ((b->binding_url = strdup(url)) == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create binding for %s\n", url);
        free(b);
        return -1;
    }
    if ((b->binding_epid = nn_bind(sock, url)) < 0) {
        INFO_MSG(INFO_ERROR, "Failed to bind %s\n", url);
        free(b->binding_url);
        free(b);
        return -1;
    }
    b->next = *list;
    *list = b;
    return 0;
}

int destroy_binding(hmond_binding_t **link, int sock, boolean_t unbind)
{
    hmond_binding_t *b = *link;
    if (unbind && nn_shutdown(sock, b->binding_epid) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to shutdown binding for %s - %s\n", b->binding_url,
                 nn_strerror(nn_errno()));
        return -1;
    }
    DEBUG_MSG(HMOND_DEBUG_ROUTER, "Destroy binding for %s\n", b->binding_url);
    *link = b->next;
    free(b->binding_url);
    free(b);
    return 0;
}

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
    while (*list != nullptr) {
        if (destroy_binding(list, sock, unbind) != 0)
            destroy_binding(list, sock, B_FALSE);  // logged; forget it all the same
    }
}

} // extern "C"
