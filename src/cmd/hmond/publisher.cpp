// The event publisher: subscribers on port 5556 of every listener address,
// served by a front end of our own (request_front, a server of subscribers)
// on the publisher's thread, which stands in for the messaging library's
// I/O thread of a PUB socket and speaks the same wire: each published
// message is written whole to every subscriber that keeps up and skipped
// for one that does not, so that a slow or absent subscriber never blocks
// a publish. A message is the topic, one NUL byte, then the compact JSON
// data with its terminating NUL. The mutex serialises sends and binding
// changes.
//
// The front end takes at most a quarter of the descriptors that the limit
// leaves the daemon (the router takes half), so subscribers never use up
// the descriptors that requests need: a newcomer that finds no room takes
// it only from a client that holds more subscribers, otherwise it is the
// one refused.
//
// The publisher is shut down before the snapshot managers, whose monitor
// threads may still be finishing an update and publishing it. The daemon's
// reference to the publisher is therefore taken under its own lock, and
// shutdown waits for a publish in progress before it frees the record.

#include "hmond.h"
#include "daemon.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <daemon_templates.h>
#include <procfs.h>
#include <request_front.h>

namespace {

pthread_mutex_t publisher_ref_mutex = PTHREAD_MUTEX_INITIALIZER;

request_front::server *front_of(hmond_publisher_t *p)
{
    return static_cast<request_front::server *>(p->front);
}

void *hmond_publisher_thread(void *arg)
{
    auto *p = static_cast<hmond_publisher_t *>(arg);
    plat_thread_register();
    front_of(p)->run();
    DEBUG_MSG(HMOND_DEBUG_PUBLISHER, "Publisher exiting\n");
    return nullptr;
}

void free_publisher(hmond_publisher_t *p)
{
    daemon_support::forget_front_bindings(&p->pub_bindings, HMOND_DEBUG_PUBLISHER);
    delete front_of(p);
    pthread_mutex_destroy(&p->mutex);
    free(p);
}

// The subscribers' room: a quarter of the descriptors the limit leaves the daemon.
size_t subscriber_connections()
{
    return std::max<size_t>(request_front::server::descriptor_room() / 4, 8);
}

} // namespace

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
    p->pub_sock = -1;
    request_front::settings set;
    set.connections = subscriber_connections();
    set.debug_category = HMOND_DEBUG_PUBLISHER;
    auto *front = new (std::nothrow) request_front::server(set);
    p->front = front;
    if (front == nullptr || !front->ready()) {
        INFO_MSG(INFO_ERROR, "Failed to create publisher socket\n");
        free_publisher(p);
        return -1;
    }
    bind_configured_addrs(h, HMONDP_PUB_PORT, [](void *target, const char *url) {
        return hmond_bind_publisher(static_cast<hmond_publisher_t *>(target), url);
    }, p);
    if (p->pub_bindings == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to bind any publishers\n");
        free_publisher(p);
        return -1;
    }
    if (pthread_create(&p->thread, nullptr, hmond_publisher_thread, p) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create publisher thread\n");
        free_publisher(p);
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
    front_of(p)->stop();
    pthread_join(p->thread, nullptr);
    free_publisher(p);
    return 0;
}

int hmond_bind_publisher(hmond_publisher_t *p, const char *url)
{
    if (p == nullptr)
        return -1;
    pthread_mutex_lock(&p->mutex);
    int rc = daemon_support::add_front_binding(&p->pub_bindings, front_of(p), url);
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
    int rc = daemon_support::drop_front_binding(&p->pub_bindings, front_of(p), url, HMOND_DEBUG_PUBLISHER);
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
    int rc = 0;
    size_t subscribers = 0;
    try {
        std::string message(topic);
        message.push_back('\0');
        if (text)
            message.append(text.get(), strlen(text.get()) + 1);
        subscribers = front_of(p)->publish(message.data(), message.size());
    } catch (const std::bad_alloc &) {
        INFO_MSG(INFO_ERROR, "Failed to send nanomsg: %s\n", strerror(ENOMEM));
        rc = -1;
    }
    DEBUG_MSG(HMOND_DEBUG_PUBLISHER, "Published %s to %lld subscribers\n", topic, (long long)subscribers);
    pthread_mutex_unlock(&p->mutex);
    return rc;
}

} // extern "C"
