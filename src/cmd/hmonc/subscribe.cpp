// Following the daemon's published events.
//
// One subscriber socket on the server's publisher port, one subscription
// per topic prefix (the empty prefix for every topic), then the library's
// receive loop, which calls back once per message and returns only when the
// socket fails. Each message is printed and flushed at once, so a reader of
// a pipe or file sees every event as it arrives. The summary callback
// reduces a difference summary to its class, time and generation.

#include "hmonc.h"

#include <errno.h>
#include <string.h>

#include <string>

int do_subscribe(const hmonc_server_opts_t *server_opts, const hmonc_print_opts_t *print_opts,
                 hmonc_receive_cb_fn_t cb, int argc, char **argv)
{
    std::string url_text = std::string("tcp://") + server_opts->server + ":" + std::to_string(HMONDP_PUB_PORT);
    const char *url = url_text.c_str();
    int epid = -1;
    int sock = hmonc_connect_to_publisher(url, &epid);
    if (sock < 0) {
        INFO_MSG(INFO_ERROR, "Failed to connect to the publisher at %s: %s\n", url, strerror(errno));
        return 1;
    }
    int status = 0;
    const char *every_topic[] = {""};
    const char *const *topics = argc > 0 ? argv : every_topic;
    int n_topics = argc > 0 ? argc : 1;
    for (int i = 0; i < n_topics && status == 0; i++) {
        DEBUG_MSG(HMONC_DEBUG_PUBLISHER, "Subscribing to '%s' at %s\n", topics[i], url);
        if (hmonc_subscribe(sock, topics[i]) < 0) {
            INFO_MSG(INFO_ERROR, "Failed to subscribe to '%s' at %s: %s\n", topics[i], url,
                     strerror(errno));
            status = 1;
        }
    }
    if (status == 0 && hmonc_receive_msgs(sock, cb, const_cast<hmonc_print_opts_t *>(print_opts)) < 0) {
        INFO_MSG(INFO_ERROR, "Stopped receiving events from %s: %s\n", url, strerror(errno));
        status = 1;
    }
    if (hmonc_disconnect(sock, epid) < 0)
        status = 1;
    return status;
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
