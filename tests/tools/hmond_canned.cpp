// hmond_canned: a stand-in daemon for client tests. It answers requests
// with fixed answers in the daemon's wire format and publishes fixed events,
// so a client's output forms can be tested before any real command
// produces such answers, and its failure paths against answers that no
// sound daemon sends.
//
//   hmond_canned <address> <answers.json> [<events.json>]
//
// Requests arrive at tcp://<address>:5555, where the tool plays the REP
// side of the scalability protocol's request/reply over TCP itself (the
// 8-byte protocol header, then frames of an 8-byte big-endian length and
// the message, a request's message led by its request ID), so that it can
// also put frames on the wire that no nanomsg socket sends. Each request is
// decoded with the daemon's own decoder and echoed to standard output as
// one line "request {"args": ..., "data": ...}". answers.json maps a
// command name to its answer:
//   "response":    any JSON, the answer's "response" member;
//   "errors":      [{"errorCode": n, "errorString": s}, ...], newest first;
//                  the header carries the first;
//   "members":     an object whose members are added to the answer body;
//   "raw":         a string sent verbatim instead of an answer;
//   "silent":      true, never answer (for time-outs);
//   "frameLength": n, the answer is only a frame length that claims n
//                  bytes; the connection then carries nothing more;
//   "delayMs":     n, the answer is written n milliseconds after the
//                  request was read (the connection's next request is read
//                  only then), so that it comes after the client's time-out
//                  or after its next request;
//   "halfFrame":   true, only the first half of the answer's frame is
//                  written, so that the frames that follow on the
//                  connection are read from the wrong place.
// After writing an answer the tool prints "answered <command>".
// A command without an entry gets the daemon's invalid-command error. The
// command "cannedPublish" publishes every event of events.json, an array of
// {"topic": s, "data": any (optional)}, on a PUB socket at
// tcp://<address>:5556, then answers with an empty response. The tool
// prints "hmond_canned ready" once both sockets are bound and serves until
// SIGTERM or SIGINT: then it ends every connection, waits for their
// threads, frees what it holds and exits with status 0.

#include <libhmond.h>
#include <plat_fileio.h>

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nanomsg/nn.h>
#include <nanomsg/pubsub.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace {

struct json_ref {
    json_t *js = nullptr;
    explicit json_ref(json_t *j = nullptr) : js(j) {}
    ~json_ref() { json_decref(js); }
    json_ref(const json_ref &) = delete;
    json_ref &operator=(const json_ref &) = delete;
};

struct canned {
    int listener = -1;
    int pub = -1;
    json_t *answers = nullptr;
    json_t *events = nullptr;
};

// Standard output is shared by the connections' threads.
std::mutex output_mutex;

void print_line(const std::string &line)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    printf("%s\n", line.c_str());
    fflush(stdout);
}

// The scalability protocol's header for a REP socket (protocol 49) and the
// one a REQ peer sends (protocol 48).
const unsigned char REP_HEADER[8] = {0, 'S', 'P', 0, 0, 49, 0, 0};
const unsigned char REQ_HEADER[8] = {0, 'S', 'P', 0, 0, 48, 0, 0};

// The longest request frame taken; a longer one ends its connection.
constexpr uint64_t MAX_REQUEST_FRAME = 64 << 20;

// What to send back for one request: nothing, a message, or the length of
// a frame that never follows.
struct reply {
    bool silent = false;
    std::string message;
    uint64_t claimed = 0;  // 0: none; the message is sent
    int delay_ms = 0;      // how long to hold the answer back
    bool half = false;     // send only the first half of the frame
    std::string cmd;       // the command answered
};

std::string dump(const json_t *js)
{
    char *text = json_dumps(js, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

int bind_publisher(const std::string &url)
{
    int sock = nn_socket(AF_SP, NN_PUB);
    if (sock < 0 || nn_bind(sock, url.c_str()) < 0) {
        fprintf(stderr, "hmond_canned: cannot bind %s: %s\n", url.c_str(), nn_strerror(nn_errno()));
        exit(2);
    }
    return sock;
}

int listen_tcp(const std::string &address, int port)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        fprintf(stderr, "hmond_canned: bad address %s: %s\n", address.c_str(), gai_strerror(rc));
        exit(2);
    }
    int sock = socket(found->ai_family, SOCK_STREAM, 0);
    int one = 1;
    if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(sock, found->ai_addr, found->ai_addrlen) != 0 || listen(sock, 64) != 0) {
        fprintf(stderr, "hmond_canned: cannot listen on %s port %d: %s\n", address.c_str(), port,
                strerror(errno));
        exit(2);
    }
    freeaddrinfo(found);
    return sock;
}

bool read_all(int fd, void *buf, size_t n)
{
    auto *at = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t got = read(fd, at, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        n -= (size_t)got;
    }
    return true;
}

// A frame's 8-byte big-endian length.
bool write_length(int fd, uint64_t n)
{
    unsigned char length[8];
    for (int i = 0; i < 8; i++)
        length[i] = (unsigned char)(n >> (56 - 8 * i));
    return plat::write_all(fd, length, sizeof(length)) == 0;
}

bool write_frame(int fd, const std::string &bytes)
{
    return write_length(fd, bytes.size()) && plat::write_all(fd, bytes.data(), bytes.size()) == 0;
}

// A frame's length, then only the first half of what it claims.
bool write_half_frame(int fd, const std::string &bytes)
{
    return write_length(fd, bytes.size()) && plat::write_all(fd, bytes.data(), bytes.size() / 2) == 0;
}

bool read_frame(int fd, std::string &bytes)
{
    unsigned char length[8];
    if (!read_all(fd, length, sizeof(length)))
        return false;
    uint64_t n = 0;
    for (unsigned char byte : length)
        n = n << 8 | byte;
    if (n > MAX_REQUEST_FRAME)
        return false;
    bytes.resize((size_t)n);
    return read_all(fd, bytes.data(), bytes.size());
}

// The request's routing words: 4-byte words up to the first with its top
// bit set (the request ID), which the reply carries back.
bool split_backtrace(const std::string &frame, std::string &backtrace, std::string &request)
{
    for (size_t at = 0; at + 4 <= frame.size(); at += 4) {
        if (((unsigned char)frame[at] & 0x80) != 0) {
            backtrace = frame.substr(0, at + 4);
            request = frame.substr(at + 4);
            return true;
        }
    }
    return false;
}

json_t *load(const char *path)
{
    json_error_t err;
    json_t *js = json_load_file(path, 0, &err);
    if (js == nullptr) {
        fprintf(stderr, "hmond_canned: %s: %s (line %d)\n", path, err.text, err.line);
        exit(2);
    }
    return js;
}

void publish_bytes(int sock, const std::string &bytes)
{
    if (nn_send(sock, bytes.data(), bytes.size(), 0) < 0)
        fprintf(stderr, "hmond_canned: send failed: %s\n", nn_strerror(nn_errno()));
}

// One answer as the daemon writes it: header line, then the body, deflated on request.
std::string encode_answer(int error, const std::string &error_string, const std::string &compression,
                          const json_t *body)
{
    std::string text = dump(body);
    std::string payload = text;
    if (compression == "deflate") {
        uLongf size = compressBound(text.size());
        payload.assign(size, '\0');
        compress((Bytef *)payload.data(), &size, (const Bytef *)text.data(), text.size());
        payload.resize(size);
    }
    char header[1024];
    snprintf(header, sizeof(header),
             "HMONDP error=%d,errorString=\"%s\",version=1,compression=%s,dataSize=%zu\n", error,
             error_string.c_str(), compression.c_str(), text.size());
    return header + payload;
}

json_t *error_entry(int code, const std::string &text)
{
    return json_pack("{s:s,s:s,s:i,s:s}", "errorTime", "2026-01-01T00:00:00.000000+0000",
                     "errorSeverity", "ERROR", "errorCode", code, "errorString", text.c_str());
}

void publish_events(const canned &c)
{
    size_t i;
    json_t *event;
    json_array_foreach(c.events, i, event) {
        const char *topic = json_string_value(json_object_get(event, "topic"));
        std::string msg = topic != nullptr ? topic : "";
        msg += '\0';
        json_t *data = json_object_get(event, "data");
        if (data != nullptr) {
            msg += dump(data);
            msg += '\0';
        }
        publish_bytes(c.pub, msg);
    }
}

reply answer_request(const canned &c, const std::string &cmd, const std::string &compression)
{
    json_ref body(json_pack("{s:n,s:s,s:s,s:s}", "errors", "worker", "inproc://worker.0",
                            "reqStartTime", "2026-01-01T00:00:00.000000+0000", "cmd", cmd.c_str()));
    reply out;
    if (cmd == "cannedPublish") {
        publish_events(c);
        json_object_set_new(body.js, "response", json_object());
        out.message = encode_answer(0, "", compression, body.js);
        return out;
    }
    json_t *canned = json_object_get(c.answers, cmd.c_str());
    if (canned == nullptr) {
        std::string text = "Bad request: invalid command '" + cmd + "'";
        json_object_set_new(body.js, "errors", json_pack("[o]", error_entry(22, text)));
        out.message = encode_answer(22, text, compression, body.js);
        return out;
    }
    if (json_is_true(json_object_get(canned, "silent"))) {
        out.silent = true;
        return out;
    }
    if ((out.claimed = (uint64_t)json_integer_value(json_object_get(canned, "frameLength"))) != 0)
        return out;
    out.delay_ms = (int)json_integer_value(json_object_get(canned, "delayMs"));
    out.half = json_is_true(json_object_get(canned, "halfFrame"));
    if (const char *raw = json_string_value(json_object_get(canned, "raw"))) {
        out.message.assign(raw, json_string_length(json_object_get(canned, "raw")));
        return out;
    }
    int error = 0;
    std::string error_string;
    if (json_t *errors = json_object_get(canned, "errors")) {
        json_object_set(body.js, "errors", errors);
        json_t *first = json_array_get(errors, 0);
        error = (int)json_integer_value(json_object_get(first, "errorCode"));
        const char *text = json_string_value(json_object_get(first, "errorString"));
        error_string = text != nullptr ? text : "Unknown";
    }
    if (json_t *response = json_object_get(canned, "response"))
        json_object_set(body.js, "response", response);
    if (json_t *members = json_object_get(canned, "members"))
        json_object_update(body.js, members);
    out.message = encode_answer(error, error_string, compression, body.js);
    return out;
}

// The reply to one request message, which is echoed first.
reply handle_request(const canned &c, const std::string &request)
{
    json_t *args = nullptr, *data = nullptr;
    int rc = hmondp_decode(request.data(), request.size(), &args, &data);
    json_ref args_ref(args), data_ref(data);
    if (rc < 0) {
        print_line("request malformed");
        json_ref body(json_pack("{s:[o],s:s}", "errors", error_entry(48, "Failed to process request"),
                                "worker", "inproc://worker.0"));
        reply out;
        out.message = encode_answer(48, "Failed to process request", "none", body.js);
        out.cmd = "(malformed)";
        return out;
    }
    json_ref echo(json_pack("{s:O}", "args", args));
    if (data != nullptr)
        json_object_set(echo.js, "data", data);
    print_line("request " + dump(echo.js));
    const char *cmd = json_string_value(json_object_get(args, "cmd"));
    const char *compression = json_string_value(json_object_get(args, "compression"));
    reply out = answer_request(c, cmd != nullptr ? cmd : "", compression != nullptr ? compression : "none");
    out.cmd = cmd != nullptr ? cmd : "";
    return out;
}

struct connection {
    const canned *c;
    int fd;
};

// The connections being served, so that a stop can end them and wait for
// their threads. A thread closes its descriptor under the lock, after
// taking it out of the set: a descriptor in the set is always open.
struct served_connections {
    std::mutex lock;
    std::condition_variable ended;
    std::set<int> fds;
    size_t threads = 0;
};

served_connections served;

// Takes the connection out of the served ones and closes it.
void connection_ended(int fd)
{
    std::lock_guard<std::mutex> lock(served.lock);
    served.fds.erase(fd);
    close(fd);
    served.threads--;
    served.ended.notify_all();
}

// Serves one client connection until it closes, or until a frame that
// claims more than it carries has been sent on it.
void *serve_connection(void *arg)
{
    std::unique_ptr<connection> conn(static_cast<connection *>(arg));
    int fd = conn->fd;
    const canned &c = *conn->c;
    conn.reset();
    unsigned char peer[8];
    if (plat::write_all(fd, REP_HEADER, sizeof(REP_HEADER)) == 0 && read_all(fd, peer, sizeof(peer)) &&
        memcmp(peer, REQ_HEADER, sizeof(peer)) == 0) {
        std::string frame, backtrace, request;
        while (read_frame(fd, frame) && split_backtrace(frame, backtrace, request)) {
            reply r = handle_request(c, request);
            if (r.silent)
                continue;
            if (r.claimed != 0) {
                // Nothing follows the length; the client ends the connection.
                if (write_length(fd, r.claimed))
                    while (read_all(fd, peer, 1)) {
                    }
                break;
            }
            if (r.delay_ms > 0)
                usleep((useconds_t)r.delay_ms * 1000);  // the answer's lateness itself, not a wait for anything
            if (!(r.half ? write_half_frame(fd, backtrace + r.message) : write_frame(fd, backtrace + r.message)))
                break;
            print_line("answered " + r.cmd);
        }
    }
    connection_ended(fd);
    return nullptr;
}

volatile sig_atomic_t stopping = 0;

void on_stop(int)
{
    stopping = 1;
}

// Serves connections until SIGTERM or SIGINT, which the calling thread
// (and every thread it starts) keeps blocked outside the wait for the next
// connection; then ends every connection and waits for its thread.
void serve(const canned &c, const sigset_t &waiting_mask)
{
    while (!stopping) {
        pollfd p = {c.listener, POLLIN, 0};
        if (ppoll(&p, 1, nullptr, &waiting_mask) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "hmond_canned: poll failed: %s\n", strerror(errno));
            exit(2);
        }
        int fd = accept(c.listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            fprintf(stderr, "hmond_canned: accept failed: %s\n", strerror(errno));
            exit(2);
        }
        std::lock_guard<std::mutex> lock(served.lock);
        pthread_t thread;
        auto *conn = new connection{&c, fd};
        if (pthread_create(&thread, nullptr, serve_connection, conn) != 0) {
            fprintf(stderr, "hmond_canned: cannot start a connection thread\n");
            close(fd);
            delete conn;
            continue;
        }
        pthread_detach(thread);
        served.fds.insert(fd);
        served.threads++;
    }
    std::unique_lock<std::mutex> lock(served.lock);
    for (int fd : served.fds)
        shutdown(fd, SHUT_RDWR);
    served.ended.wait(lock, [] { return served.threads == 0; });
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: hmond_canned <address> <answers.json> [<events.json>]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);  // a client that closed its connection fails the write, not the tool
    sigset_t stops, waiting_mask;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, &waiting_mask);
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    canned c;
    c.answers = load(argv[2]);
    c.events = argc == 4 ? load(argv[3]) : json_array();
    std::string address = argv[1];
    c.listener = listen_tcp(address, HMONDP_REQ_PORT);
    c.pub = bind_publisher("tcp://" + address + ":" + std::to_string(HMONDP_PUB_PORT));
    printf("hmond_canned ready\n");
    fflush(stdout);
    serve(c, waiting_mask);
    close(c.listener);
    nn_close(c.pub);
    json_decref(c.answers);
    json_decref(c.events);
    return 0;
}
