// Following the daemon's published events.
//
// One subscriber socket on the server's publisher port, one subscription
// per topic prefix (the empty prefix for every topic), then the library's
// receive loop, which calls back once per message and returns only when the
// socket fails. Each message is printed and flushed at once, so a reader of
// a pipe or file sees every event as it arrives. The summary callback
// reduces a difference summary to its class, time and generation.
//
// SIGINT (Ctrl-C) and SIGTERM end the subscription cleanly: both are
// blocked before the messaging library starts its threads, so that they
// inherit the mask, and one thread of our own waits for them and then
// terminates the library, which makes the receive loop return however
// late the signal comes; the socket is closed and hmonc exits 0 with what
// it held freed.

#include "hmonc.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <string>

#include <nanomsg/nn.h>

namespace {

// Waits, on a thread of its own, for SIGINT or SIGTERM and then ends the
// messaging library's blocking calls. SIGUSR1 ends the wait when no signal
// came.
class stop_on_signal {
public:
    stop_on_signal()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGUSR1);
        started_ = pthread_sigmask(SIG_BLOCK, &set_, nullptr) == 0 &&
                   pthread_create(&thread_, nullptr, wait_for_signal, this) == 0;
        if (!started_)
            INFO_MSG(INFO_WARN, "Ctrl-C will not end the subscription cleanly: %s\n", strerror(errno));
    }
    ~stop_on_signal()
    {
        if (!started_)
            return;
        done_ = true;
        pthread_kill(thread_, SIGUSR1);
        pthread_join(thread_, nullptr);
    }
    stop_on_signal(const stop_on_signal &) = delete;
    stop_on_signal &operator=(const stop_on_signal &) = delete;

    /* Whether a signal ended the subscription. */
    bool stopped() const { return stopped_; }

private:
    static void *wait_for_signal(void *arg)
    {
        auto *self = static_cast<stop_on_signal *>(arg);
        for (;;) {
            int sig = 0;
            if (sigwait(&self->set_, &sig) != 0 || self->done_)
                return nullptr;
            if (sig == SIGINT || sig == SIGTERM) {
                DEBUG_MSG(HMONC_DEBUG_PUBLISHER, "Ending the subscription on signal %d\n", sig);
                self->stopped_ = true;
                nn_term();
                return nullptr;
            }
        }
    }

    sigset_t set_;
    pthread_t thread_;
    bool started_ = false;
    std::atomic<bool> done_{false};
    std::atomic<bool> stopped_{false};
};

} // namespace

int do_subscribe(const hmonc_server_opts_t *server_opts, const hmonc_print_opts_t *print_opts,
                 hmonc_receive_cb_fn_t cb, int argc, char **argv)
{
    std::string url_text = std::string("tcp://") + server_opts->server + ":" + std::to_string(HMONDP_PUB_PORT);
    const char *url = url_text.c_str();
    stop_on_signal signals;
    int epid = -1;
    int sock = hmonc_connect_to_publisher(url, &epid);
    if (sock < 0) {
        if (signals.stopped())
            return 0;
        INFO_MSG(INFO_ERROR, "Failed to connect to the publisher at %s: %s\n", url, strerror(errno));
        return 1;
    }
    // From here on a failure that a signal caused (the library terminated)
    // is the end the user asked for, not a failure.
    bool failed = false;
    const char *every_topic[] = {""};
    const char *const *topics = argc > 0 ? argv : every_topic;
    int n_topics = argc > 0 ? argc : 1;
    for (int i = 0; i < n_topics && !failed; i++) {
        DEBUG_MSG(HMONC_DEBUG_PUBLISHER, "Subscribing to '%s' at %s\n", topics[i], url);
        if (hmonc_subscribe(sock, topics[i]) < 0) {
            failed = true;
            if (!signals.stopped())
                INFO_MSG(INFO_ERROR, "Failed to subscribe to '%s' at %s: %s\n", topics[i], url,
                         strerror(errno));
        }
    }
    if (!failed && hmonc_receive_msgs(sock, cb, const_cast<hmonc_print_opts_t *>(print_opts)) < 0) {
        failed = true;
        if (!signals.stopped())
            INFO_MSG(INFO_ERROR, "Stopped receiving events from %s: %s\n", url, strerror(errno));
    }
    if (hmonc_disconnect(sock, epid) < 0)
        failed = true;
    return failed && !signals.stopped() ? 1 : 0;
}

int print_hmond_msg(const char *topic, json_t *data, void *arg)
{
    const auto *opts = static_cast<const hmonc_print_opts_t *>(arg);
    hmonc_json_ptr holder(data);
    DEBUG_MSG(HMONC_DEBUG_PUBLISHER, "Received event %s\n", topic);
    print_data(opts, data);
    fflush(opts->out_file);
    return 0;
}

int print_hmond_msg_summary(const char *topic, json_t *data, void *arg)
{
    const auto *opts = static_cast<const hmonc_print_opts_t *>(arg);
    hmonc_json_ptr holder(data);
    json_t *time = json_object_get(data, "currentTimeStamp");
    json_t *generation = json_object_get(data, "currentGeneration");
    if (time == nullptr || generation == nullptr)
        return 0;
    hmonc_json_ptr summary(json_object());
    if (!summary)
        return 0;
    json_object_set_new(summary.get(), "class", json_string(topic));
    json_object_set(summary.get(), "time", time);
    json_object_set(summary.get(), "generation", generation);
    print_data(opts, summary.get());
    fflush(opts->out_file);
    return 0;
}
