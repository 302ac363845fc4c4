// The request-protocol client: request/reply sockets to a daemon, one
// request at a time, and subscriber sockets for its published messages.
//
// A request is encoded whole, checked against the peer's maximum message
// size before anything is sent, and sent exactly once: the REQ socket's
// resend interval is set to its maximum, so nanomsg never repeats a request
// whose answer is late or lost (a repeated command would run twice). The
// caller's time-out becomes the socket's send and receive time-outs; a
// time-out surfaces as EAGAIN, the same value as a peer that cannot be
// reached, since the two cannot be told apart on a REQ socket. nanomsg
// drops a connection whose answer is longer than the socket's receive
// limit (before allocating it), just as it notices a peer that went away:
// a time-out during which the connection broke surfaces as ECONNRESET, so
// an answer refused for its size is not mistaken for silence. Answers are
// decoded by the codec, their bodies bounded by this socket's own receive
// limit. The authority travels only inside the encoded header and never
// reaches a log line.
//
// A subscriber socket takes every published message up to
// HMONC_MAX_EVENT_SIZE. A longer one breaks its connection like a
// publisher that went away, and nanomsg makes the connection again; the
// messages on their way are lost either way, so each break is reported.

#include "libhmond.h"
#include "protocol_codec_internal.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <nanomsg/nn.h>
#include <nanomsg/pubsub.h>
#include <nanomsg/reqrep.h>

using namespace hmondp;

namespace {

// One message that nanomsg allocated.
struct nn_message {
    void *buf = nullptr;
    ~nn_message()
    {
        if (buf != nullptr)
            nn_freemsg(buf);
    }
};

int fail(int err)
{
    errno = err;
    return -1;
}

// nanomsg reports an expired time-out as ETIMEDOUT; callers see EAGAIN.
int transport_errno(int err)
{
    return err == ETIMEDOUT ? EAGAIN : err;
}

int connect_socket(int protocol, const char *url, int *epid)
{
    if (url == nullptr)
        return fail(EINVAL);
    int sock = nn_socket(AF_SP, protocol);
    if (sock < 0)
        return -1;
    int ep = nn_connect(sock, url);
    if (ep < 0) {
        int err = errno;
        nn_close(sock);
        return fail(err);
    }
    if (epid != nullptr)
        *epid = ep;
    return sock;
}

bool set_int_option(int sock, int level, int option, int value)
{
    return nn_setsockopt(sock, level, option, &value, sizeof(value)) == 0;
}

// Time-outs for one exchange, and no resend ever.
bool prepare_exchange(int sock, int timeout_ms)
{
    int timeout = timeout_ms < 0 ? -1 : timeout_ms;
    return set_int_option(sock, NN_SOL_SOCKET, NN_SNDTIMEO, timeout) &&
           set_int_option(sock, NN_SOL_SOCKET, NN_RCVTIMEO, timeout) &&
           set_int_option(sock, NN_REQ, NN_REQ_RESEND_IVL, INT_MAX);
}

// This socket's receive limit (-1: none).
int32_t receive_limit(int sock)
{
    int value = -1;
    size_t size = sizeof(value);
    if (nn_getsockopt(sock, NN_SOL_SOCKET, NN_RCVMAXSIZE, &value, &size) != 0)
        return -1;
    return value;
}

int negated(json_int_t code)
{
    return code > INT_MAX ? -INT_MAX : code < -INT_MAX ? INT_MAX : -(int)code;
}

// The first entry of the answer's "errors", or the header's error when the
// answer has no such entry.
void log_answer_error(const char *cmd, const answer &ans)
{
    json_t *errors = ans.body ? json_object_get(ans.body.get(), "errors") : nullptr;
    json_t *first = json_array_get(errors, 0);
    if (json_is_object(first)) {
        json_t *text = json_object_get(first, "errorString");
        json_t *code = json_object_get(first, "errorCode");
        INFO_MSG(INFO_ERROR, "%s failed: %s (%d)\n", cmd,
                 json_is_string(text) ? json_string_value(text) : "Unknown",
                 json_is_integer(code) ? negated(json_integer_value(code)) : -ans.error);
        return;
    }
    INFO_MSG(INFO_ERROR, "%s failed: %s (%d)\n", cmd, ans.error_string.c_str(), -ans.error);
}

// Counts the connections of a socket that broke after they were made.
class broken_connections {
public:
    explicit broken_connections(int sock) : sock_(sock), seen_(count()) {}

    /* Whether one broke since the last call (or the construction); false when it cannot be told. */
    bool broke()
    {
        uint64_t now = count();
        if (now == UNKNOWN || seen_ == UNKNOWN) {
            seen_ = now;
            return false;
        }
        bool changed = now != seen_;
        seen_ = now;
        return changed;
    }

private:
    // nanomsg's answer for a socket it no longer serves (closed, or the library terminated).
    static constexpr uint64_t UNKNOWN = (uint64_t)-1;

    uint64_t count() const { return nn_get_statistic(sock_, NN_STAT_BROKEN_CONNECTIONS); }

    int sock_;
    uint64_t seen_;
};

// Sends msg and receives the answer into reply; 0 or -1 with errno.
int exchange(int sock, int timeout_ms, const char *cmd, const std::string &msg, nn_message &reply)
{
    if (!prepare_exchange(sock, timeout_ms)) {
        int err = errno;
        DEBUG_MSG(DEBUG_CLIENT, "Failed to set socket options for %s: %s\n", cmd, strerror(err));
        return fail(err);
    }
    broken_connections connection(sock);
    DEBUG_MSG(DEBUG_CLIENT, "Sending %s request of %zu bytes\n", cmd, msg.size());
    if (nn_send(sock, msg.data(), msg.size(), 0) < 0) {
        int err = transport_errno(errno);
        DEBUG_MSG(DEBUG_CLIENT, "Failed to send %s request: %s\n", cmd, strerror(err));
        return fail(err);
    }
    int len = nn_recv(sock, &reply.buf, NN_MSG, 0);
    if (len < 0) {
        int err = transport_errno(errno);
        if (err == EAGAIN && connection.broke())
            err = ECONNRESET;
        DEBUG_MSG(DEBUG_CLIENT, "No answer to %s request: %s\n", cmd, strerror(err));
        return fail(err);
    }
    return len;
}

int execute(int sock, int timeout_ms, const char *cmd, const char *params,
            const char *compression, const char *authority, json_t *data, json_t **response,
            int remote_max_msgsz)
{
    std::string msg, why;
    if (encode_request(cmd, params, compression, authority, data, msg, why) != 0) {
        int err = errno;
        INFO_MSG(INFO_ERROR, "Failed to build request %s: %s\n", cmd != nullptr ? cmd : "",
                 why.c_str());
        return fail(err);
    }
    if (remote_max_msgsz >= 0 && msg.size() > (size_t)remote_max_msgsz) {
        INFO_MSG(INFO_WARN, "Request %s of %zu bytes is larger than the peer's maximum message size %d\n",
                 cmd, msg.size(), remote_max_msgsz);
        return fail(EMSGSIZE);
    }
    nn_message reply;
    int len = exchange(sock, timeout_ms, cmd, msg, reply);
    if (len < 0)
        return -1;
    answer ans;
    if (!decode_answer(static_cast<const char *>(reply.buf), (size_t)len, receive_limit(sock), ans,
                       why)) {
        INFO_MSG(INFO_ERROR, "Malformed answer of %d bytes to %s: %s\n", len, cmd, why.c_str());
        return fail(EBADMSG);
    }
    DEBUG_MSG(DEBUG_CLIENT, "Answer to %s: error %d, %zu bytes of data\n", cmd, ans.error,
              ans.data_size);
    if (ans.error != 0)
        log_answer_error(cmd, ans);
    if (response != nullptr)
        *response = ans.body.release();
    return ans.error;
}

// The receive wait of a subscriber socket. A caller's own time-out stays as
// it is and ends the receiving; without one, the wait is cut into slices of
// HMONC_EVENT_CHECK_MS, so that a broken connection is reported soon even
// when no message follows it. The socket's time-out is restored at the end.
class receive_wait {
public:
    explicit receive_wait(int sock) : sock_(sock)
    {
        int timeout = -1;
        size_t size = sizeof(timeout);
        sliced_ = nn_getsockopt(sock, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, &size) == 0 && timeout < 0 &&
                  set_int_option(sock, NN_SOL_SOCKET, NN_RCVTIMEO, HMONC_EVENT_CHECK_MS);
    }
    ~receive_wait()
    {
        if (sliced_)
            set_int_option(sock_, NN_SOL_SOCKET, NN_RCVTIMEO, -1);
    }
    receive_wait(const receive_wait &) = delete;
    receive_wait &operator=(const receive_wait &) = delete;

    /* Whether a time-out is one slice of an endless wait. */
    bool sliced() const { return sliced_; }

private:
    int sock_;
    bool sliced_ = false;
};

} // namespace

extern "C" {

int hmonc_connect(const char *url, int *epid)
{
    return connect_socket(NN_REQ, url, epid);
}

int hmonc_disconnect(int sock, int epid)
{
    int rc = nn_shutdown(sock, epid);
    int err = errno;
    if (nn_close(sock) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    if (rc != 0)
        return fail(err);
    return 0;
}

int hmonc_set_max_msgsz(int sock, int size)
{
    return set_int_option(sock, NN_SOL_SOCKET, NN_RCVMAXSIZE, size) ? 0 : -1;
}

int hmonc_get_remote_max_msgsz(int sock)
{
    // A peer that never answers must not hold the caller for ever.
    json_t *resp = nullptr;
    int rc = hmonc_execute_cmd(sock, HMONC_MSGSZ_TIMEOUT_MS, "getInfo", "property=maxMessageSize",
                               "none", nullptr, nullptr, &resp, -1);
    json_ptr holder(resp);
    if (rc != 0)
        return HMONC_MSGSZ_ERROR;
    json_t *size = json_object_get(resp, "response");
    if (!json_is_integer(size) || json_integer_value(size) < -1 ||
        json_integer_value(size) > INT_MAX) {
        INFO_MSG(INFO_WARN, "The daemon's answer holds no valid maximum message size\n");
        return HMONC_MSGSZ_ERROR;
    }
    return (int)json_integer_value(size);
}

int hmonc_execute_cmd(int sock, int timeout_ms, const char *cmd, const char *params,
                      const char *compression, const char *authority, json_t *data,
                      json_t **response, int remote_max_msgsz)
{
    if (response != nullptr)
        *response = nullptr;
    try {
        return execute(sock, timeout_ms, cmd, params, compression, authority, data, response,
                       remote_max_msgsz);
    } catch (...) {
        return fail(ENOMEM);
    }
}

int hmonc_connect_to_publisher(const char *url, int *epid)
{
    int sock = connect_socket(NN_SUB, url, epid);
    if (sock < 0)
        return -1;
    if (!set_int_option(sock, NN_SOL_SOCKET, NN_RCVMAXSIZE, HMONC_MAX_EVENT_SIZE)) {
        int err = errno;
        nn_close(sock);
        return fail(err);
    }
    return sock;
}

int hmonc_subscribe(int sock, const char *topic)
{
    if (topic == nullptr)
        return fail(EINVAL);
    return nn_setsockopt(sock, NN_SUB, NN_SUB_SUBSCRIBE, topic, strlen(topic)) == 0 ? 0 : -1;
}

int hmonc_receive_msgs(int sock, hmonc_receive_cb_fn_t cb, void *arg)
{
    if (cb == nullptr)
        return fail(EINVAL);
    try {
        receive_wait wait(sock);
        broken_connections connection(sock);
        std::string topic, why;
        for (;;) {
            nn_message msg;
            int len = nn_recv(sock, &msg.buf, NN_MSG, 0);
            int err = errno;
            if (connection.broke())
                INFO_MSG(INFO_WARN,
                         "Lost the connection to the publisher: messages published until it is made "
                         "again are missed (the publisher went away, or sent a message of more than "
                         "%d bytes)\n",
                         (int)HMONC_MAX_EVENT_SIZE);
            if (len < 0 && wait.sliced() && err == ETIMEDOUT)
                continue;
            if (len < 0) {
                DEBUG_MSG(DEBUG_CLIENT, "Stopped receiving published messages: %s\n",
                          strerror(err));
                return fail(err);
            }
            json_ptr data;
            if (!decode_published(static_cast<const char *>(msg.buf), (size_t)len, topic, data,
                                  why)) {
                INFO_MSG(INFO_WARN, "Ignoring malformed published message of %d bytes: %s\n", len,
                         why.c_str());
                continue;
            }
            cb(topic.c_str(), data.release(), arg);
        }
    } catch (...) {
        return fail(ENOMEM);
    }
}

} // extern "C"
