// The worker pool. Each worker owns a REP socket on an in-process endpoint
// that the router's raw REQ socket connects to, so each request reaches one
// worker. A worker decodes the request, finds and checks its command, runs
// the processor and answers with a header line and the compact JSON body,
// deflated when the request asked for it.
//
// The worker's socket is raw: each request comes with its routing header,
// which its answer goes back with. So a worker can leave a request whose
// command waits for a snapshot parked (parked_waits.h) and serve others
// meanwhile; when the wait is over it runs that command again and answers
// it through the same path. A worker waits for whichever comes first: a
// message on its socket, one of its parked requests made ready, or the
// first time-out among them. A parked request whose client left is dropped
// instead, with the holds the worker kept for it.

#include "hmond.h"
#include "malloc_fail.h"
#include "daemon.h"
#include "parked_waits.h"

#include <daemon_support.h>
#include <request_front.h>

#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>
#include <plat_errno.h>
#include <procfs.h>
#include <zlib.h>

namespace {

constexpr int SHUTDOWN_SEND_TIMEOUT_MS = 10000;
constexpr size_t DESC_SIZE = 4096;
// A message at least this large is decoded into many times its size.
constexpr int LARGE_MESSAGE_SIZE = 256 * 1024;

struct json_ref {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_ref>;

struct nn_msg_ref {
    void operator()(void *m) const { nn_freemsg(m); }
};

const char *request_string(json_t *request, const char *member, const char *def)
{
    const char *s = json_string_value(json_object_get(request, member));
    return s != nullptr ? s : def;
}

json_t *new_response(hmond_worker_t *w)
{
    return json_pack("{s:n,s:s,s:o?}", "errors", "worker", w->url, "reqStartTime", json_now());
}

// The worker's part of the pool as its thread sees it.
struct worker_loop {
    hmond_worker_t *w;
    unsigned index;                        // the worker's slot of parked requests
    int rcvfd = -1;                        // readable when a message can be received
    int wake_fd = -1;                      // readable when a parked request is ready
    std::unique_ptr<parked_waits::request> rs;  // the request being received
};

// What waiting for the next message ended with.
enum class arrival { message, ready, stop };

// Waits until the socket may have a message (0), a parked request may be
// ready or one of their time-outs passed (1), or the wait failed (-1, errno).
int wait_readable(const worker_loop &loop)
{
    struct pollfd fds[2] = {{loop.rcvfd, POLLIN, 0}, {loop.wake_fd, POLLIN, 0}};
    int rc = poll(fds, loop.wake_fd >= 0 ? 2 : 1, parked_waits::next_timeout_ms(loop.index));
    if (rc < 0)
        return -1;
    if (rc == 0)
        return 1;
    if (fds[1].revents & POLLIN) {
        uint64_t count;
        if (read(loop.wake_fd, &count, sizeof(count)) < 0 && errno != EAGAIN)
            INFO_MSG(INFO_WARN, "Failed to read worker wake-up: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

// Receives the next message into *buf (the library's allocation) with its
// route, unless a parked request becomes ready first or the worker stops.
arrival next_message(worker_loop &loop, char **buf, int *len)
{
    hmond_worker_t *w = loop.w;
    DEBUG_MSG(HMOND_DEBUG_WORKER, "Waiting for a request to process on %s...\n", w->url);
    for (;;) {
        daemon_support::routed_message m;
        int n = nn_recvmsg(w->sock, &m.hdr, NN_DONTWAIT);
        if (n >= 0) {
            loop.rs->client = request_front::server::connection_of(m.header, m.header_size());
            try {
                loop.rs->route.assign(m.header, m.header_size());
            } catch (...) {
                // Served all the same; its answer finds no way back.
                loop.rs->route.clear();
                INFO_MSG(INFO_ERROR, "Failed to keep the route of a request on %s\n", w->url);
            }
            *buf = static_cast<char *>(m.body);
            *len = n;
            return arrival::message;
        }
        int err = nn_errno();
        if (err == EAGAIN) {
            int woke = wait_readable(loop);
            if (woke > 0)
                return arrival::ready;
            if (woke == 0)
                continue;
            err = errno;
        }
        if (err == EINTR)
            hmond_log_signal();
        INFO_MSG(INFO_WARN, "Worker failed to receive message: %s\n", nn_strerror(err));
        if (!w->run || err == ETERM || err == EBADF)
            return arrival::stop;
    }
}

// Once a request that came in a large message is done with (answered, or
// parked without its body), the memory its reading and decoding took goes
// back to the system: the allocator would otherwise keep every worker's
// and the router's peak for good, and clients that send large bodies, most
// of all to requests that then wait, would leave the daemon as large as all
// their bodies at once.
struct give_back_after {
    bool large;
    ~give_back_after()
    {
        if (large)
            malloc_trim(0);
    }
};

// Decodes one received message; NULL when there is none to process.
json_t *decode_req(hmond_worker_t *w, char *buf, int len)
{
    json_t *args_raw = nullptr, *data_raw = nullptr;
    if (hmondp_decode_max(buf, (size_t)len, &args_raw, &data_raw, w->hmond->max_msgsz) < 0)
        return nullptr;
    json_ptr args(args_raw), data(data_raw);
    const char *cmd = json_string_value(json_object_get(args.get(), "cmd"));
    const char *compression = json_string_value(json_object_get(args.get(), "compression"));
    if (cmd == nullptr) {
        INFO_MSG(INFO_ERROR, "Malformed HMONDP request\n");
        DEBUG_MSG(HMOND_DEBUG_WORKER, "...no command specified in request\n");
        return nullptr;
    }
    json_t *req = json_pack("{s:s,s:s}", "cmd", cmd, "compression",
                            compression != nullptr ? compression : "none");
    if (req == nullptr) {
        INFO_MSG(INFO_WARN, "Failed to pack request\n");
        return nullptr;
    }
    if (data && json_object_set(req, "data", data.get()) != 0) {
        INFO_MSG(INFO_WARN, "Failed to set data in request\n");
        json_decref(req);
        return nullptr;
    }
    if (json_object_set(req, "args", args.get()) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create request object\n");
        json_decref(req);
        return nullptr;
    }
    return req;
}

// Sends the parts of one answer along the route its request came with,
// retrying on interruption.
void send_parts(hmond_worker_t *w, struct nn_iovec *iov, int n_iov, const std::string &route)
{
    int saved_timeout = -1;
    size_t optlen = sizeof(saved_timeout);
    nn_getsockopt(w->sock, NN_SOL_SOCKET, NN_SNDTIMEO, &saved_timeout, &optlen);
    struct nn_msghdr hdr = {};
    hdr.msg_iov = iov;
    hdr.msg_iovlen = n_iov;
    // The library copies the header: the same one serves every retry.
    hdr.msg_control = route.empty() ? nullptr : const_cast<char *>(route.data());
    hdr.msg_controllen = route.size();
    for (;;) {
        if (nn_sendmsg(w->sock, &hdr, 0) >= 0)
            break;
        int err = nn_errno();
        if (err == EAGAIN)
            continue;
        if (err == EINTR) {
            hmond_log_signal();
            if (!w->run) {
                int timeout = SHUTDOWN_SEND_TIMEOUT_MS;
                nn_setsockopt(w->sock, NN_SOL_SOCKET, NN_SNDTIMEO, &timeout, sizeof(timeout));
            }
            continue;
        }
        INFO_MSG(INFO_ERROR, "Failed to send nanomsg: %s\n", nn_strerror(err));
        break;
    }
    nn_setsockopt(w->sock, NN_SOL_SOCKET, NN_SNDTIMEO, &saved_timeout, sizeof(saved_timeout));
}

int send_response(hmond_worker_t *w, json_t *req, json_t *resp, const std::string &route)
{
    const hmond_error_t *top = w->error_stack.errors;
    int code = top != nullptr ? plat_wire_errno(top->error_code) : 0;
    const char *text = top == nullptr ? "" : top->error_string != nullptr ? top->error_string : "Unknown";
    const char *compression = resp != nullptr ? request_string(req, "compression", "none") : "none";

    std::unique_ptr<char, decltype(&free)> body(nullptr, free);
    size_t body_len = 0;
    if (resp != nullptr) {
        body.reset(json_dumps(resp, JSON_COMPACT));
        if (!body) {
            // One answer that cannot be serialised (memory) must not end the
            // daemon: the client gets an error answer instead.
            char desc[DESC_SIZE];
            const char *d = cmd_desc_str(req, desc, sizeof(desc));
            JSON_TRACE(HMOND_DEBUG_WORKER, resp, JSON_INDENT(4), "Failed to serialise JSON response to %s", d);
            INFO_MSG(INFO_ERROR, "Failed to serialise JSON response to %s\n", d);
            code = plat_wire_errno(ENOMEM);
            text = "Failed to serialise JSON response";
            json_t *fallback = json_pack("{s:O?,s:s}", "errors", json_object_get(resp, "errors"), "worker", w->url);
            body.reset(fallback != nullptr ? json_dumps(fallback, JSON_COMPACT) : nullptr);
            json_decref(fallback);
            if (!body) {
                resp = nullptr;
                compression = "none";
            }
        }
        if (body) {
            body_len = strlen(body.get());
            DEBUG_MSG(HMOND_DEBUG_WORKER, "Response is %s\n", body.get());
        }
    }

    std::unique_ptr<Bytef[]> packed;
    const void *payload = body.get();
    size_t payload_len = body_len;
    if (resp != nullptr && strcmp(compression, "deflate") == 0) {
        uLongf packed_len = compressBound((uLong)body_len);
        packed.reset(new (std::nothrow) Bytef[packed_len]);
        if (!packed) {
            INFO_MSG(INFO_ERROR, "Failed to allocate compressed response buffer: %s\n", strerror(ENOMEM));
            return -1;
        }
        if (compress(packed.get(), &packed_len, (const Bytef *)body.get(), (uLong)body_len) != Z_OK) {
            INFO_MSG(INFO_WARN, "Failed to compress response\n");
            return -1;
        }
        DEBUG_MSG(HMOND_DEBUG_WORKER, "Compressed response data from %d to %d bytes\n", (int)body_len,
                  (int)packed_len);
        payload = packed.get();
        payload_len = packed_len;
    } else {
        DEBUG_MSG(HMOND_DEBUG_WORKER, "Uncompressed response data %d bytes\n", (int)body_len);
    }

    char *header = nullptr;
    int header_len = asprintf(&header, "HMONDP %s=%d,%s=\"%s\",%s=%d,%s=%s,%s=%d\n", "error", code,
                              "errorString", text, "version", HMONDP_VERSION, "compression",
                              compression, "dataSize", (int)body_len);
    if (header_len < 0) {
        INFO_MSG(INFO_ERROR, "Failed to create response hader\n");
        return -1;
    }
    struct nn_iovec iov[2] = {{header, (size_t)header_len}, {const_cast<void *>(payload), payload_len}};
    send_parts(w, iov, payload_len > 0 ? 2 : 1, route);
    free(header);
    return 0;
}

int set_response_errors(hmond_worker_t *w, json_t *resp)
{
    json_t *errors = error_stack_json(&w->error_stack);
    if (errors == nullptr || json_object_set_new(resp, "errors", errors) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to set error stack\n");
        return -1;
    }
    return 0;
}

// Runs a found and checked command with its stopwatch and the busy count.
void run_processor(hmond_worker_t *w, const hmond_cmd_t *row, json_t *req, json_t *resp)
{
    hmond_state_t *h = w->hmond;
    char desc[DESC_SIZE];
    hmond_incr_counter(h, &h->n_workers_busy);
    pthread_mutex_lock(&w->mutex);
    w->cur_cmd = row;
    stopwatch_start(&w->cmd_sw);
    DEBUG_MSG(HMOND_DEBUG_WORKER, "Executing %s from %s\n", cmd_desc_str(req, desc, sizeof(desc)), w->url);
    pthread_mutex_unlock(&w->mutex);

    row->fn(w, row->hmsm, req, resp);

    pthread_mutex_lock(&w->mutex);
    DEBUG_MSG(HMOND_DEBUG_WORKER, "Executed %s from %s in %s\n", row->cmd, w->url, stopwatch_str(&w->cmd_sw));
    w->cur_cmd = nullptr;
    pthread_mutex_unlock(&w->mutex);
    hmond_decr_counter(h, &h->n_workers_busy);
    if (json_object_set_new(resp, "reqFinishTime", json_now()) != 0 ||
        json_object_set(resp, "hmondInstanceUUID", h->uuid_js) != 0)
        add_worker_error(w, ENOMEM, "Failed to build response structure");
}

// Sends the answer of a request and empties the error stack.
void answer(hmond_worker_t *w, json_t *req, json_t *resp, const std::string &route)
{
    set_response_errors(w, resp);
    send_response(w, req, resp, route);
    clear_error_stack(&w->error_stack);
}

// Runs the command of rs; true when the request parked instead of ending
// (what the command answered is dropped: a later run answers).
bool run_command(hmond_worker_t *w, parked_waits::request *rs, json_t *resp)
{
    {
        parked_waits::running scope(rs);
        run_processor(w, rs->row, rs->req, resp);
    }
    if (!rs->parked())
        return false;
    DEBUG_MSG(HMOND_DEBUG_WORKER, "Parked %s on %s until its wait is over\n", rs->row->cmd, w->url);
    rs->slim();
    clear_error_stack(&w->error_stack);
    return true;
}

// A parked request whose wait is over: its command runs again and answers
// (or parks once more, when it waits again). One whose client left is
// dropped, unanswered, with the holds that the worker kept for it; the
// router is told with an answer of no bytes, which reaches no client and
// frees what the front end kept for the request.
void resume(hmond_worker_t *w, std::unique_ptr<parked_waits::request> rs)
{
    if (rs->abandoned()) {
        DEBUG_MSG(HMOND_DEBUG_WORKER, "Dropping %s on %s: its client has left\n", rs->row->cmd, w->url);
        rs->release_holds(w->worker_uuid_str);
        char nothing = 0;
        struct nn_iovec none = {&nothing, 0};
        send_parts(w, &none, 1, rs->route);
        return;
    }
    DEBUG_MSG(HMOND_DEBUG_WORKER, "Resuming %s on %s\n", rs->row->cmd, w->url);
    // The answer as the worker began it when the request arrived.
    json_ptr resp(json_pack("{s:n,s:s,s:O?,s:O}", "errors", "worker", w->url, "reqStartTime", rs->start_time,
                            "cmd", json_object_get(rs->req, "cmd")));
    if (!resp)
        INFO_MSG(INFO_CRITICAL, "Failed to allocate response\n");
    if (run_command(w, rs.get(), resp.get())) {
        parked_waits::adopt(std::move(rs));
        return;
    }
    answer(w, rs->req, resp.get(), rs->route);
}

// Leaves the request being received parked (the registry keeps it) and
// takes a fresh record for the next one.
void hand_over(worker_loop &loop, json_t *resp)
{
    auto *next = new (std::nothrow) parked_waits::request(loop.index);
    if (next == nullptr)
        INFO_MSG(INFO_CRITICAL, "Failed to allocate worker state\n");
    loop.rs->start_time = json_incref(json_object_get(resp, "reqStartTime"));
    parked_waits::adopt(std::move(loop.rs));
    loop.rs.reset(next);
}

// One turn of the worker: a parked request whose wait is over, or the next
// request from receipt to answer; false when the worker should stop.
bool serve_one(worker_loop &loop)
{
    hmond_worker_t *w = loop.w;
    if (std::unique_ptr<parked_waits::request> ready = parked_waits::take_ready(loop.index)) {
        resume(w, std::move(ready));
        return true;
    }
    json_ptr resp(new_response(w));
    if (!resp)
        INFO_MSG(INFO_CRITICAL, "Failed to allocate response\n");
    char *buf = nullptr;
    int len = 0;
    switch (next_message(loop, &buf, &len)) {
    case arrival::stop:
        return false;
    case arrival::ready:
        return true;
    case arrival::message:
        break;
    }
    give_back_after give_back{len >= LARGE_MESSAGE_SIZE};
    parked_waits::request *rs = loop.rs.get();
    {
        std::unique_ptr<void, nn_msg_ref> msg(buf);
        rs->req = decode_req(w, buf, len);
    }
    json_t *req = rs->req;
    if (req == nullptr) {
        if (!w->run)
            return false;
        add_worker_error(w, ENOTSUP, "Failed to process request");
    } else if (json_object_set(resp.get(), "cmd", json_object_get(req, "cmd")) != 0) {
        add_worker_error(w, ENOMEM, "Failed to build response structure");
    } else {
        const char *name = json_string_value(json_object_get(req, "cmd"));
        const hmond_cmd_t *row = processor_for_cmd(w->hmond, name);
        if (row == nullptr) {
            add_worker_error(w, EINVAL, "Bad request: invalid command '%s'", name);
        } else if (!validate_cmd_args(w, row, req)) {
            ;  // the check pushed its error
        } else if (!check_cmd_autorisation(w->hmond, row, req)) {
            add_worker_error(w, EPERM, "No authorisation for command '%s'", name);
        } else {
            rs->row = row;
            if (run_command(w, rs, resp.get())) {
                hand_over(loop, resp.get());
                return true;
            }
        }
    }
    answer(w, req, resp.get(), rs->route);
    rs->reset();
    return true;
}

void append_desc(std::string &out, const char *key, json_t *value)
{
    char num[64];
    out += ' ';
    out += key;
    out += '=';
    switch (json_typeof(value)) {
    case JSON_STRING: out += json_string_value(value); return;
    case JSON_INTEGER: snprintf(num, sizeof(num), "%lld", (long long)json_integer_value(value)); break;
    case JSON_REAL: snprintf(num, sizeof(num), "%f", json_real_value(value)); break;
    case JSON_TRUE: snprintf(num, sizeof(num), "True"); break;
    case JSON_FALSE: snprintf(num, sizeof(num), "False"); break;
    default: snprintf(num, sizeof(num), "Null"); break;
    }
    out += num;
}

} // namespace

// The worker's index in the daemon's pool (its slot of parked requests).
static unsigned worker_index(const hmond_worker_t *w)
{
    const hmond_worker_t *pool = w->hmond->hmond_workers;
    if (pool == nullptr || w < pool || w >= pool + w->hmond->n_workers)
        return UINT_MAX;
    return (unsigned)(w - pool);
}

// The worker thread (named like its record, as the stat() idiom allows).
static void *hmond_worker(void *arg)
{
    auto *w = static_cast<hmond_worker_t *>(arg);
    hmond_unblock_sigusr1();
    plat_thread_register();
    hmond_incr_counter(w->hmond, &w->hmond->n_workers_running);
    pthread_mutex_lock(&w->mutex);
    w->started = B_TRUE;
    pthread_cond_broadcast(&w->start_cv);
    pthread_mutex_unlock(&w->mutex);

    worker_loop loop;
    loop.w = w;
    loop.index = worker_index(w);
    size_t optlen = sizeof(loop.rcvfd);
    nn_getsockopt(w->sock, NN_SOL_SOCKET, NN_RCVFD, &loop.rcvfd, &optlen);
    loop.wake_fd = parked_waits::attach_worker(loop.index, w->worker_uuid_str);
    loop.rs.reset(new (std::nothrow) parked_waits::request(loop.index));
    if (!loop.rs)
        INFO_MSG(INFO_CRITICAL, "Failed to allocate worker state\n");

    malloc_fail_scope scope(HMOND_ALLOC_SCOPE_WORKERS);
    while (w->run && serve_one(loop))
        ;
    // What it left parked goes now, within the workers' part of the shutdown.
    parked_waits::detach_worker(loop.index);
    INFO_MSG(INFO_INFO, "Worker %s thread terminating\n", w->url);
    return nullptr;
}

extern "C" {

const char *cmd_desc_str(json_t *request, char *buf, size_t size)
{
    if (size <= 3)
        return "...";
    const char *cmd = json_string_value(json_object_get(request, "cmd"));
    buf[0] = '\0';
    if (cmd == nullptr)
        return buf;
    std::string text = cmd;
    if (text.size() >= size) {
        INFO_MSG(INFO_WARN, "Truncated command description for %s\n", cmd);
        snprintf(buf, size, "%s", cmd);
        memcpy(buf + size - 4, "...", 4);
        return buf;
    }
    const char *key;
    json_t *value;
    json_object_foreach(json_object_get(request, "args"), key, value) {
        if (strcmp(key, "authority") == 0)
            continue;
        append_desc(text, key, value);
        if (text.size() >= size) {
            INFO_MSG(INFO_WARN, "Truncated command description for %s (arg %s)\n", cmd, key);
            snprintf(buf, size, "%s", text.c_str());
            memcpy(buf + size - 4, "...", 4);
            return buf;
        }
    }
    snprintf(buf, size, "%s", text.c_str());
    return buf;
}

hmond_worker_t *worker_for_thread(hmond_state_t *h, pthread_t thread)
{
    for (uint32_t i = 0; h->hmond_workers != nullptr && i < h->n_workers; i++)
        if (h->hmond_workers[i].started && pthread_equal(h->hmond_workers[i].thread, thread))
            return &h->hmond_workers[i];
    return nullptr;
}

int hmond_start_worker(hmond_state_t *h, hmond_worker_t *w, int id)
{
    w->hmond = h;
    if (init_error_stack(&w->error_stack) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create worker error stack mutex\n");
        return -1;
    }
    w->worker_uuid_str = generate_uuid_str();
    if (w->worker_uuid_str == nullptr || asprintf(&w->url, "inproc://worker.%d", id) < 0) {
        w->url = nullptr;
        INFO_MSG(INFO_ERROR, "Failed to allocate worker state\n");
        goto fail_stack;
    }
    INFO_MSG(INFO_INFO, "Starting worker on endpoint %s\n", w->url);
    // Raw, so that a request can be answered after others (see the top).
    if ((w->sock = nn_socket(AF_SP_RAW, NN_REP)) < 0) {
        INFO_MSG(INFO_ERROR, "Failed to open worker socket: %s\n", nn_strerror(nn_errno()));
        goto fail_stack;
    }
    if (nn_setsockopt(w->sock, NN_SOL_SOCKET, NN_RCVMAXSIZE, &h->max_msgsz, sizeof(h->max_msgsz)) < 0) {
        INFO_MSG(INFO_ERROR, "Failed to set maximum message size for worker socket: %s\n",
                 nn_strerror(nn_errno()));
        goto fail_sock;
    }
    if ((w->epid = nn_bind(w->sock, w->url)) < 0) {
        INFO_MSG(INFO_ERROR, "Failed to bind worker socket to %s: %s\n", w->url, nn_strerror(nn_errno()));
        goto fail_sock;
    }
    if ((w->router_epid = nn_connect(h->hmond_router->req_sock, w->url)) < 0) {
        INFO_MSG(INFO_ERROR, "Failed to bind router socket to %s: %s\n", w->url, nn_strerror(nn_errno()));
        goto fail_sock;
    }
    if (parked_waits::attach_worker((unsigned)id, w->worker_uuid_str) < 0) {
        INFO_MSG(INFO_ERROR, "Failed to create worker wake-up descriptor\n");
        goto fail_connect;
    }
    if (pthread_mutex_init(&w->mutex, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create worker mutex\n");
        goto fail_detach;
    }
    if (pthread_cond_init(&w->start_cv, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create worker start cv\n");
        goto fail_mutex;
    }
    w->run = B_TRUE;
    w->cur_cmd = nullptr;
    if (pthread_create(&w->thread, nullptr, hmond_worker, w) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create worker thread\n");
        pthread_cond_destroy(&w->start_cv);
        goto fail_mutex;
    }
    pthread_mutex_lock(&w->mutex);
    while (!w->started)
        pthread_cond_wait(&w->start_cv, &w->mutex);
    pthread_mutex_unlock(&w->mutex);
    return 0;

fail_mutex:
    pthread_mutex_destroy(&w->mutex);
fail_detach:
    parked_waits::detach_worker((unsigned)id);
fail_connect:
    nn_shutdown(h->hmond_router->req_sock, w->router_epid);
fail_sock:
    nn_close(w->sock);
fail_stack:
    destroy_error_stack(&w->error_stack);
    free(w->url);
    free(w->worker_uuid_str);
    w->url = nullptr;
    w->worker_uuid_str = nullptr;
    return -1;
}

int hmond_start_workers(hmond_state_t *h, int n_workers)
{
    if (h->hmond_workers != nullptr) {
        INFO_MSG(INFO_ERROR, "hmond workers already started\n");
        return -1;
    }
    h->hmond_workers = static_cast<hmond_worker_t *>(calloc((size_t)n_workers, sizeof(hmond_worker_t)));
    if (h->hmond_workers == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate worker state\n");
        return -1;
    }
    h->n_workers = (uint32_t)n_workers;
    for (int i = 0; i < n_workers; i++) {
        if (hmond_start_worker(h, &h->hmond_workers[i], i) != 0) {
            INFO_MSG(INFO_WARN, "Failed to start worker - only %d of %d running\n", i, n_workers);
            h->n_workers = (uint32_t)i;
            break;
        }
    }
    hmond_wait_counter(h, &h->n_workers_running, h->n_workers, -1);
    return (int)h->n_workers;
}

void hmond_wait_for_worker_shutdown(hmond_worker_t *w)
{
    if (!w->started)
        return;
    DEBUG_MSG(HMOND_DEBUG_WORKER, "Waiting for worker %s to terminate\n", w->url);
    // A worker signalled just before it entered its receive would block
    // there for good: keep signalling until it has left.
    for (;;) {
        struct timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += 100 * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
        if (pthread_timedjoin_np(w->thread, nullptr, &deadline) == 0)
            break;
        pthread_kill(w->thread, SIGUSR1);
    }
    w->started = B_FALSE;
    hmond_decr_counter(w->hmond, &w->hmond->n_workers_running);
    DEBUG_MSG(HMOND_DEBUG_WORKER, "Worker %s has terminated\n", w->url);
}

int hmond_wait_for_workers_shutdown(hmond_state_t *h)
{
    for (uint32_t i = 0; i < h->n_workers; i++)
        hmond_wait_for_worker_shutdown(&h->hmond_workers[i]);
    return (int)h->n_workers;
}

int hmond_free_worker(hmond_worker_t *w)
{
    int rc = 0;
    // What the worker left parked is dropped unanswered, with its holds.
    parked_waits::detach_worker(worker_index(w));
    if (pthread_mutex_destroy(&w->mutex) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to destroy worker mutex\n");
        rc = -1;
    }
    pthread_cond_destroy(&w->start_cv);
    destroy_error_stack(&w->error_stack);
    free(w->url);
    free(w->worker_uuid_str);
    w->url = nullptr;
    w->worker_uuid_str = nullptr;
    return rc;
}

int hmond_free_workers(hmond_state_t *h)
{
    int n = (int)h->n_workers;
    for (uint32_t i = 0; i < h->n_workers; i++)
        hmond_free_worker(&h->hmond_workers[i]);
    free(h->hmond_workers);
    h->hmond_workers = nullptr;
    h->n_workers = 0;
    return n;
}

} // extern "C"
