// The event publisher: one PUB socket bound to port 5556 of every listener
// address. A message is the topic, one NUL byte, then the compact JSON data
// with its terminating NUL. The mutex serialises sends and binding changes.
//
// The publisher is shut down before the snapshot managers, whose monitor
// threads may still be finishing an update and publishing it. The daemon's
// reference to the publisher is therefore taken under its own lock, and
// shutdown waits for a publish in progress before it frees the record.

#include "hmond.h"

#include <errno.h>
#include <string.h>

#include <cstdlib>
#include <memory>

#include <nanomsg/nn.h>
#include <nanomsg/pubsub.h>

namespace {
pthread_mutex_t publisher_ref_mutex = PTHREAD_MUTEX_INITIALIZER;
}

extern "C" {

int hmond_init_publisher(hmond_state_t *h)
{
    auto *p = static_cast<hmond_publisher_t *>(calloc(1, sizeof(hmond_publisher_t)));
    if (p == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate publisher state\n");
        return -1;
    }
    if (pthread_mutex_init(&p->mutex, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create publisher mutex\n");
        free(p);
        return -1;
    }
    if ((p->pub_sock = nn_socket(AF_SP, NN_PUB)) < 0) {
        INFO_MSG(INFO_ERROR, "Failed to create publisher socket\n");
        pthread_mutex_destroy(&p->mutex);
        free(p);
        return -1;
    }
    int ipv4only = 0;
    nn_setsockopt(p->pub_sock, NN_SOL_SOCKET, NN_IPV4ONLY, &ipv4only, sizeof(ipv4only));
    bind_configured_addrs(h, HMONDP_PUB_PORT, [](void *target, const char *url) {
        return hmond_bind_publisher(static_cast<hmond_publisher_t *>(target), url);
    }, p);
    if (p->pub_bindings == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to bind any publishers\n");
        nn_close(p->pub_sock);
        pthread_mutex_destroy(&p->mutex);
        free(p);
        return -1;
    }
    pthread_mutex_lock(&publisher_ref_mutex);
    h->hmond_publisher = p;
    pthread_mutex_unlock(&publisher_ref_mutex);
    return 0;
}

int hmond_shutdown_publisher(hmond_state_t *h)
{
    pthread_mutex_lock(&publisher_ref_mutex);
    hmond_publisher_t *p = h->hmond_publisher;
    h->hmond_publisher = nullptr;
    pthread_mutex_unlock(&publisher_ref_mutex);
    if (p == nullptr)
        return -1;
    DEBUG_MSG(HMOND_DEBUG_PUBLISHER, "Shutting down publisher\n");
    pthread_mutex_lock(&p->mutex);  // let a publish in progress finish
    pthread_mutex_unlock(&p->mutex);
    destroy_all_bindings(&p->pub_bindings, p->pub_sock, B_FALSE);
    pthread_mutex_destroy(&p->mutex);
    free(p);
    return 0;
}

int hmond_bind_publisher(hmond_publisher_t *p, const char *url)
{
    if (p == nullptr)
        return -1;
    pthread_mutex_lock(&p->mutex);
    int rc = add_binding_for_url(&p->pub_bindings, p->pub_sock, url);
    pthread_mutex_unlock(&p->mutex);
    if (rc == 0)
        INFO_MSG(INFO_INFO, "Publisher bound to %s\n", url);
    return rc;
}

int hmond_unbind_publisher(hmond_publisher_t *p, const char *url)
{
    if (p == nullptr)
        return -1;
    pthread_mutex_lock(&p->mutex);
    int rc = destroy_binding_for_url(&p->pub_bindings, p->pub_sock, url, B_TRUE);
    pthread_mutex_unlock(&p->mutex);
    if (rc == 0)
        INFO_MSG(INFO_INFO, "Publisher unbound from %s\n", url);
    return rc;
}

int hmond_publish_json(hmond_state_t *h, const char *topic, json_t *data)
{
    pthread_mutex_lock(&publisher_ref_mutex);
    hmond_publisher_t *p = h->hmond_publisher;
    if (p == nullptr) {
        pthread_mutex_unlock(&publisher_ref_mutex);
        return -1;
    }
    pthread_mutex_lock(&p->mutex);
    pthread_mutex_unlock(&publisher_ref_mutex);
    std::unique_ptr<char, decltype(&free)> text(nullptr, free);
    if (data != nullptr) {
        text.reset(json_dumps(data, JSON_COMPACT));
        if (!text) {
            JSON_TRACE(HMOND_DEBUG_PUBLISHER, data, JSON_INDENT(4), "Failed to serialise JSON for publishing %s", topic);
            INFO_MSG(INFO_CRITICAL, "Failed to serialise JSON for publishing %s\n", topic);
        }
    }
    char nul = '\0';
    struct nn_iovec iov[3] = {
        {const_cast<char *>(topic), strlen(topic)},
        {&nul, 1},
        {text.get(), text ? strlen(text.get()) + 1 : 0},
    };
    struct nn_msghdr hdr = {};
    hdr.msg_iov = iov;
    hdr.msg_iovlen = text ? 3 : 2;
    int rc = 0;
    while (nn_sendmsg(p->pub_sock, &hdr, 0) < 0) {
        int err = nn_errno();
        if (err == EINTR || err == EAGAIN)
            continue;
        INFO_MSG(INFO_ERROR, "Failed to send nanomsg: %s\n", nn_strerror(err));
        rc = -1;
        break;
    }
    DEBUG_MSG(HMOND_DEBUG_PUBLISHER, "Published %s to %lld subscribers\n", topic,
              (long long)nn_get_statistic(p->pub_sock, NN_STAT_CURRENT_CONNECTIONS));
    pthread_mutex_unlock(&p->mutex);
    return rc;
}

} // extern "C"
