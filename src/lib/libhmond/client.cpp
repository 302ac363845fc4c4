// The request-protocol client: request/reply sockets to a daemon, one
// request at a time, and subscriber sockets for its published messages.
//
// A request socket is a raw REQ socket: the client keeps the request ids
// itself instead of leaving them to nanomsg's REQ state machine, which
// keeps an answer that comes after its caller stopped waiting, loses it at
// the next send without freeing it, and frees a stale one twice when the
// socket closes. Each request carries a fresh id as its one backtrace word
// (top bit set, as the wire's REQ side writes it); an answer is taken only
// when its backtrace is exactly that word. Anything else that arrives (an
// answer to an earlier request that timed out, a second answer, a frame
// without a backtrace) is freed as soon as it is read, which is at the next
// exchange on that socket, or when the socket closes. A raw socket never
// sends a request again, so a command whose answer is late or lost never
// runs twice, not even on a new connection after the peer restarted.
//
// A request is encoded whole and checked against the peer's maximum
// message size before anything is sent. The caller's time-out bounds the
// whole exchange, counted from the call: the send (which waits while there
// is no connection) and every receive share it, so a peer that keeps
// sending answers to other requests cannot keep the caller past it. A
// time-out surfaces as EAGAIN, the same value as a peer that cannot be
// reached, since the two cannot be told apart. An answer comes only on the
// connection its request went out on, so the wait ends with ECONNRESET as
// soon as that connection breaks (it is looked at every BREAK_CHECK_MS):
// the peer went away, or answered more than the socket's receive limit,
// which nanomsg refuses by dropping the connection before it allocates
// anything. Answers are decoded by the codec, their bodies bounded by this
// socket's own receive limit. The authority travels only inside the
// encoded header and never reaches a log line.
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
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>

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

int connect_socket(int domain, int protocol, const char *url, int *epid)
{
    if (url == nullptr)
        return fail(EINVAL);
    int sock = nn_socket(domain, protocol);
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

int connect_socket(int protocol, const char *url, int *epid)
{
    return connect_socket(AF_SP, protocol, url, epid);
}

bool set_int_option(int sock, int level, int option, int value)
{
    return nn_setsockopt(sock, level, option, &value, sizeof(value)) == 0;
}

// How often, in milliseconds, a wait for an answer looks whether its connection broke.
constexpr int BREAK_CHECK_MS = 100;

// The bit that marks a backtrace word as the request id, the last word.
constexpr uint32_t REQUEST_ID_BIT = 0x80000000u;

// A fresh request id. The ids of one process follow each other from a
// random start, so that two runs of a client never send the same request
// with the same id (a daemon takes that for a resend and does not run it).
uint32_t next_request_id()
{
    static std::atomic<uint32_t> last{[] {
        uint32_t seed = 0;
        if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) != (ssize_t)sizeof(seed))
            seed = (uint32_t)time(nullptr) * 2654435761u ^ (uint32_t)getpid();
        return seed;
    }()};
    return (last.fetch_add(1, std::memory_order_relaxed) + 1) | REQUEST_ID_BIT;
}

// The end of one exchange's time-out, counted from its start.
class deadline {
public:
    explicit deadline(int timeout_ms)
        : endless_(timeout_ms < 0), end_(clock::now() + std::chrono::milliseconds(endless_ ? 0 : timeout_ms))
    {
    }

    /* Milliseconds left (0 once passed), or -1 without a time-out. */
    int left() const
    {
        if (endless_)
            return -1;
        auto rest = std::chrono::ceil<std::chrono::milliseconds>(end_ - clock::now()).count();
        return rest <= 0 ? 0 : rest > INT_MAX ? INT_MAX : (int)rest;
    }

private:
    using clock = std::chrono::steady_clock;
    bool endless_;
    clock::time_point end_;
};

// The control data of one message on a raw REQ socket: its backtrace as
// nanomsg passes it, one SP_HDR header holding a size_t length and the
// words. A request's is its id; a receive has room for more, so that a
// longer backtrace is seen (and refused) rather than cut.
class backtrace_control {
public:
    static constexpr size_t ROOM = NN_CMSG_SPACE(sizeof(size_t) + 64);

    /* Control data holding the one word id. */
    explicit backtrace_control(uint32_t id)
    {
        unsigned char word[4] = {(unsigned char)(id >> 24), (unsigned char)(id >> 16), (unsigned char)(id >> 8),
                                 (unsigned char)id};
        size_t size = sizeof(word);
        auto *cmsg = reinterpret_cast<struct nn_cmsghdr *>(buf_);
        cmsg->cmsg_len = NN_CMSG_SPACE(sizeof(size_t) + sizeof(word));
        cmsg->cmsg_level = PROTO_SP;
        cmsg->cmsg_type = SP_HDR;
        memcpy(NN_CMSG_DATA(cmsg), &size, sizeof(size));
        memcpy(NN_CMSG_DATA(cmsg) + sizeof(size), word, sizeof(word));
        len_ = cmsg->cmsg_len;
    }
    /* Room for a receive to fill. */
    backtrace_control() = default;

    void *data() { return buf_; }
    size_t size() const { return len_; }

    /* The id of a received backtrace of exactly one id word; 0 for any other. */
    uint32_t id(struct nn_msghdr *hdr) const
    {
        // Room that a receive left unfilled holds headers of length 0, which end the walk.
        for (struct nn_cmsghdr *cmsg = NN_CMSG_FIRSTHDR(hdr); cmsg != nullptr && cmsg->cmsg_len >= NN_CMSG_SPACE(0);
             cmsg = NN_CMSG_NXTHDR(hdr, cmsg)) {
            if (cmsg->cmsg_level != PROTO_SP || cmsg->cmsg_type != SP_HDR)
                continue;
            size_t size = 0;
            if (cmsg->cmsg_len < NN_CMSG_SPACE(sizeof(size_t)))
                return 0;
            memcpy(&size, NN_CMSG_DATA(cmsg), sizeof(size));
            if (size != 4 || cmsg->cmsg_len < NN_CMSG_LEN(sizeof(size_t) + 4))
                return 0;
            const unsigned char *word = NN_CMSG_DATA(cmsg) + sizeof(size_t);
            uint32_t id = (uint32_t)word[0] << 24 | (uint32_t)word[1] << 16 | (uint32_t)word[2] << 8 | word[3];
            return (id & REQUEST_ID_BIT) != 0 ? id : 0;
        }
        return 0;
    }

private:
    alignas(struct nn_cmsghdr) unsigned char buf_[ROOM] = {};
    size_t len_ = ROOM;
};

// Sends msg as the request with this id; 0 or -1 with errno.
int send_request(int sock, uint32_t id, const std::string &msg)
{
    backtrace_control control(id);
    struct nn_iovec iov = {const_cast<char *>(msg.data()), msg.size()};
    struct nn_msghdr hdr = {};
    hdr.msg_iov = &iov;
    hdr.msg_iovlen = 1;
    hdr.msg_control = control.data();
    hdr.msg_controllen = control.size();
    return nn_sendmsg(sock, &hdr, 0) < 0 ? -1 : 0;
}

// Receives one message into reply: its length, with the id of its
// backtrace in *id (0 when it is not one id word), or -1 with errno.
int receive_message(int sock, nn_message &reply, uint32_t *id)
{
    backtrace_control control;
    struct nn_iovec iov = {&reply.buf, NN_MSG};
    struct nn_msghdr hdr = {};
    hdr.msg_iov = &iov;
    hdr.msg_iovlen = 1;
    hdr.msg_control = control.data();
    hdr.msg_controllen = control.size();
    int len = nn_recvmsg(sock, &hdr, 0);
    if (len >= 0)
        *id = control.id(&hdr);
    return len;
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

// A failed send or receive of one exchange; -1 with the caller's errno.
int exchange_failed(const char *cmd, const char *what, int err, broken_connections &connection)
{
    err = transport_errno(err);
    if (err == EAGAIN && connection.broke())
        err = ECONNRESET;
    DEBUG_MSG(DEBUG_CLIENT, "%s %s request: %s\n", what, cmd, strerror(err));
    return fail(err);
}

// Sends msg and receives its answer into reply, dropping whatever else
// arrives meanwhile; the answer's length, or -1 with errno.
int exchange(int sock, int timeout_ms, const char *cmd, const std::string &msg, nn_message &reply)
{
    deadline until(timeout_ms);
    broken_connections connection(sock);
    if (!set_int_option(sock, NN_SOL_SOCKET, NN_SNDTIMEO, until.left())) {
        int err = errno;
        DEBUG_MSG(DEBUG_CLIENT, "Failed to set socket options for %s: %s\n", cmd, strerror(err));
        return fail(err);
    }
    uint32_t id = next_request_id();
    DEBUG_MSG(DEBUG_CLIENT, "Sending %s request of %zu bytes\n", cmd, msg.size());
    if (send_request(sock, id, msg) != 0)
        return exchange_failed(cmd, "Failed to send", errno, connection);
    // The answer comes on the connection the request went out on, or never:
    // from here on, a break is that connection's, and ends the wait.
    connection.broke();
    for (;;) {
        int left = until.left();
        int slice = left < 0 || left > BREAK_CHECK_MS ? BREAK_CHECK_MS : left;
        if (!set_int_option(sock, NN_SOL_SOCKET, NN_RCVTIMEO, slice)) {
            int err = errno;
            DEBUG_MSG(DEBUG_CLIENT, "Failed to set socket options for %s: %s\n", cmd, strerror(err));
            return fail(err);
        }
        uint32_t answered = 0;
        int len = receive_message(sock, reply, &answered);
        if (len >= 0 && answered == id)
            return len;
        if (len >= 0) {
            DEBUG_MSG(DEBUG_CLIENT, "Dropped a message of %d bytes that does not answer this %s request\n", len,
                      cmd);
            nn_freemsg(reply.buf);
            reply.buf = nullptr;
        } else if (errno != ETIMEDOUT) {
            return exchange_failed(cmd, "No answer to", errno, connection);
        } else if (connection.broke()) {
            return exchange_failed(cmd, "No answer to", ECONNRESET, connection);
        }
        if (until.left() == 0)
            return exchange_failed(cmd, "No answer to", ETIMEDOUT, connection);
    }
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
    return connect_socket(AF_SP_RAW, NN_REQ, url, epid);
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
