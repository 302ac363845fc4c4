// The legacy protocol on 127.0.0.1:4562: a 4-byte length and a command line
// in, a 4-byte exit status, a 4-byte length and the standard output back,
// in the machine's byte order, served on the main thread one connection at
// a time as a synchronous "execute" with the description's own authority.
//
// It runs scripts with their authority, so it serves only root: the peer's
// socket is looked up in the kernel's socket diagnostics (tcp_peer_uid) and
// a client that is not a live socket of uid 0 (or of xecd's own user) is
// closed without a reply, before anything of its request is read. A
// legacy client never stops the daemon: a stalled, closing or lying client
// is logged and dropped, and so is an accept that fails for want of a
// descriptor or memory; only a failing listening socket ends the main loop.

#include "xecd.h"
#include "xecd_execution.h"
#include "xecd_internal.h"
#include "xecd_services.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <daemon_support.h>

namespace {

const int legacy_port = 4562;
const uint32_t max_command = 16384;
const int wait_ms = 3000;
const int accept_rest_ms = 100;

typedef struct cmd_request {
    uint32_t length;
} cmd_request_t;

typedef struct cmd_response {
    int32_t exit_status;
    uint32_t length;
} cmd_response_t;

static_assert(sizeof(cmd_request_t) == 4 && sizeof(cmd_response_t) == 8, "legacy headers are fixed");

enum class io { done, closed, failed };

// Reads exactly size bytes, waiting at most wait_ms before each read.
io read_exactly(int fd, void *buf, size_t size, bool header, const char *uuid)
{
    size_t got = 0;
    while (got < size) {
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, wait_ms);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0 || (rc == 0 && !header)) {
            if (header)
                INFO_MSG(INFO_ERROR, "Header poll failed for xec request: %s\n", strerror(errno));
            else
                INFO_MSG(INFO_ERROR, "Data poll failed for xec request %s: %s\n", uuid,
                         rc == 0 ? "timed out" : strerror(errno));
            return io::failed;
        }
        if (rc == 0 || (p.revents & ~POLLIN) != 0) {
            // A hang-up with data still queued shows as POLLIN|POLLHUP: read what is left.
            if (rc != 0 && (p.revents & POLLIN) != 0) {
                // fall through to the read
            } else {
                if (header)
                    INFO_MSG(INFO_ERROR, "Unexpected return from header poll\n");
                else
                    INFO_MSG(INFO_ERROR, "Unexpected return from xec data poll\n");
                return io::failed;
            }
        }
        ssize_t n = read(fd, static_cast<char *>(buf) + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return io::closed;
        if (n < 0) {
            if (header)
                INFO_MSG(INFO_ERROR, "Header read failed for xec request: %s\n", strerror(errno));
            else
                INFO_MSG(INFO_ERROR, "Data read failed for xec request %s: %s\n", uuid, strerror(errno));
            return io::failed;
        }
        got += (size_t)n;
    }
    return io::done;
}

int send_response(int fd, cmd_response_t *reply, const char *data)
{
    ssize_t n = send(fd, reply, sizeof(*reply), MSG_NOSIGNAL);
    if (n < 0) {
        INFO_MSG(INFO_ERROR, "Failed to write legacy xec response header%s\n", strerror(errno));
        return -1;
    }
    if ((size_t)n != sizeof(*reply)) {
        INFO_MSG(INFO_ERROR, "Only wrote %zd bytes of legacy xec response header\n", n);
        return -1;
    }
    if (reply->length == 0)
        return 0;
    n = send(fd, data, reply->length, MSG_NOSIGNAL);
    if (n < 0) {
        INFO_MSG(INFO_ERROR, "Failed to write legacy xec response data: %s\n", strerror(errno));
        DEBUG_MSG(XECD_DEBUG_LEGACY, "Data is: '%s' (len %d)\n", data, (int)reply->length);
        return -1;
    }
    if ((size_t)n != reply->length) {
        INFO_MSG(INFO_ERROR, "Only wrote %zd of %d bytes of legacy xec data", n, (int)reply->length);
        return -1;
    }
    return 0;
}

int reply_code(int fd, int32_t code)
{
    cmd_response_t reply = {code, 0};
    return send_response(fd, &reply, nullptr);
}

// The reason of the last failed accept, until one succeeds: each is logged once.
int last_accept_error = 0;

// A failed accept: a client that went away, an interruption, or a resource
// that ran out (descriptors, buffers, memory) is no reason to end: it is
// logged and, when a resource ran out, waited out a while (signals still
// end the wait). Only a listening socket that fails otherwise ends the
// main loop (-1).
int failed_accept(int err)
{
    if (err == EINTR || err == EAGAIN)
        return 0;
    bool transient = err == ECONNABORTED || err == EPROTO || err == EMFILE || err == ENFILE || err == ENOBUFS ||
                     err == ENOMEM;
    if (!transient || err != last_accept_error)
        INFO_MSG(transient ? INFO_WARN : INFO_ERROR, "accept failed for xec client: %s\n", strerror(err));
    last_accept_error = err;
    if (!transient)
        return -1;
    if (err != ECONNABORTED && err != EPROTO)
        xecd_wait_main(-1, accept_rest_ms);
    return 0;
}

// The "xec request:" trace, the hidden arguments of the description found
// for it masked (its size alone when none was found).
void trace_legacy_request(json_t *request, const xecd_script_t *script)
{
    std::optional<uint32_t> hidden;
    if (script != nullptr)
        hidden = script->script_redact_argv;
    trace_request(XECD_DEBUG_LEGACY, "xec request:", request, [hidden](const char *) { return hidden; });
}

bool valid_utf8(const std::string &s)
{
    json_t *probe = json_stringn(s.data(), s.size());
    bool ok = probe != nullptr;
    json_decref(probe);
    return ok;
}

} // namespace

extern "C" {

json_t *xec_legacy_request_json(const char *uuid, char *line, size_t size)
{
    json_t *argv = json_array();
    std::string arg;
    bool quoted = false, ok = argv != nullptr;
    for (size_t i = 0; ok && i < size; i++) {
        char c = line[i];
        if (c == '"')
            quoted = !quoted;
        if (c == ' ' && !quoted) {
            ok = valid_utf8(arg) && json_array_append_new(argv, json_stringn(arg.data(), arg.size())) == 0;
            arg.clear();
            continue;
        }
        arg += c;
    }
    ok = ok && valid_utf8(arg) && json_array_append_new(argv, json_stringn(arg.data(), arg.size())) == 0;
    if (!ok) {
        json_decref(argv);
        return nullptr;
    }
    return json_pack("{s:s,s:s,s:n,s:{s:o,s:b}}", "op", "execute", "requestUUID", uuid, "authority", "args", "argv",
                     argv, "asynchronous", 0);
}

int set_xec_legacy_response(json_t *response, cmd_response_t *reply, const char **stdout_text)
{
    json_t *output;
    const char *state;
    json_error_t error;
    if (json_unpack_ex(response, &error, 0, "{s:{s:o,s:s}}", "result", "output", &output, "state", &state) != 0) {
        INFO_MSG(INFO_ERROR, "Malformed response: %s (line %d)\n", error.text, error.line);
        return -1;
    }
    *stdout_text = "";
    reply->length = 0;
    if (xecd_exec_res_is(state, XECD_EXEC_COMPLETE)) {
        int status;
        const char *text;
        if (json_unpack_ex(output, &error, 0, "{s:i,s:s}", "exitStatus", &status, "stdout", &text) != 0) {
            json_trace(global_debug_mask, XECD_DEBUG_LEGACY, output, JSON_COMPACT, "Output:");
            INFO_MSG(INFO_ERROR, "Malformed response: %s (line %d)\n", error.text, error.line);
            return -1;
        }
        reply->exit_status = status;
        reply->length = (uint32_t)strlen(text);
        *stdout_text = text;
    } else if (xecd_exec_res_is(state, XECD_EXEC_TIMEDOUT)) {
        reply->exit_status = 100;
    } else if (xecd_exec_res_is(state, XECD_EXEC_CMD_INVALID)) {
        reply->exit_status = 102;
    } else if (xecd_exec_res_is(state, XECD_EXEC_SCRIPT_INVALID)) {
        reply->exit_status = 103;
    } else if (xecd_exec_res_is(state, XECD_EXEC_WONTDIE)) {
        reply->exit_status = 104;
    } else {
        reply->exit_status = 101;
    }
    return 0;
}

int xec_legacy_start(xecd_state_t *x)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        INFO_MSG(INFO_ERROR, "Failed to open legacy xec socket: %s\n", strerror(errno));
        return -1;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to set SO_REUSEADDR on legacy xec socket: %s\n", strerror(errno));
    } else if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to set TCP_NODELAY on legacy xec socket: %s\n", strerror(errno));
    } else {
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(legacy_port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (struct sockaddr *)&sin, sizeof(sin)) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to bind legacy xec socket: %s\n", strerror(errno));
        } else if (listen(fd, 10) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to listen on xec socket: %s\n", strerror(errno));
        } else if ((x->xec_cmd_buf = static_cast<char *>(malloc(2048))) == nullptr) {
            INFO_MSG(INFO_ERROR, "Failed to allocate xec command buffer\n");
        } else {
            x->xec_cmd_buf_sz = 2048;
            x->xec_fd = fd;
            return 0;
        }
    }
    close(fd);
    return -1;
}

void xec_legacy_stop(xecd_state_t *x)
{
    if (x->xec_fd >= 0) {
        shutdown(x->xec_fd, SHUT_RDWR);
        close(x->xec_fd);
        x->xec_fd = -1;
    }
    free(x->xec_cmd_buf);
    x->xec_cmd_buf = nullptr;
    x->xec_cmd_buf_sz = 0;
}

// Serves one connection; 0, or -1 only when the listening socket fails.
int xec_legacy_poll(xecd_state_t *x)
{
    DEBUG_MSG(XECD_DEBUG_LEGACY, "Polling for xec request...\n");
    if (xecd_wait_main(x->xec_fd, -1) < 0) {
        if (errno == EINTR)
            return 0;
        INFO_MSG(INFO_ERROR, "accept failed for xec client: %s\n", strerror(errno));
        return -1;
    }
    int fd = accept4(x->xec_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return failed_accept(errno);
    last_accept_error = 0;
    DEBUG_MSG(XECD_DEBUG_LEGACY, "Processing request on fd %d\n", fd);
    long uid = daemon_support::tcp_peer_uid(fd);
    if (uid != 0 && uid != (long)getuid()) {
        INFO_MSG(INFO_WARN, "Refusing legacy xec client of uid %ld\n", uid);
        close(fd);
        return 0;
    }
    cmd_request_t header;
    io r = read_exactly(fd, &header, sizeof(header), true, "");
    if (r != io::done) {
        if (r == io::closed)
            INFO_MSG(INFO_WARN, "No header data from xec client\n");
        close(fd);
        return 0;
    }
    char *uuid = generate_uuid_str();
    if (uuid == nullptr) {
        INFO_MSG(INFO_ERROR, "Unable to generate a request UUID\n");
        close(fd);
        return 0;
    }
    DEBUG_MSG(XECD_DEBUG_LEGACY, "XEC client request %s (length %d)\n", uuid, (int)header.length);
    json_t *request = nullptr, *response = nullptr;
    xecd_error_t *errors = nullptr;
    if (header.length == 0 || header.length > max_command) {
        INFO_MSG(INFO_ERROR, "XEC client request %s has invalid size (%d bytes)\n", uuid, (int)header.length);
        reply_code(fd, 103);
    } else if (header.length >= x->xec_cmd_buf_sz &&
               [&] {
                   char *grown = static_cast<char *>(realloc(x->xec_cmd_buf, header.length + 1));
                   if (grown == nullptr) {
                       INFO_MSG(INFO_ERROR, "Unable to allocate %zd bytes for XEC buffer\n", (ssize_t)header.length + 1);
                       return true;
                   }
                   x->xec_cmd_buf = grown;
                   x->xec_cmd_buf_sz = header.length + 1;
                   return false;
               }()) {
        // the buffer could not grow: the connection is dropped
    } else if ((r = read_exactly(fd, x->xec_cmd_buf, header.length, false, uuid)) != io::done) {
        if (r == io::closed)
            INFO_MSG(INFO_WARN, "XEC client closed request %s before its command line arrived\n", uuid);
    } else {
        x->xec_cmd_buf[header.length] = '\0';
        request = xec_legacy_request_json(uuid, x->xec_cmd_buf, header.length);
        const char *first = request != nullptr
                                ? json_string_value(json_array_get(json_object_get(json_object_get(request, "args"), "argv"), 0))
                                : nullptr;
        xecd_script_t *script = first != nullptr ? xecd_script(x, first) : nullptr;
        if (request == nullptr) {
            INFO_MSG(INFO_ERROR, "Unable to construct xecd request\n");
        } else if (script == nullptr) {
            trace_legacy_request(request, nullptr);
            INFO_MSG(INFO_ERROR, "Invalid command '%s'\n", first);
            reply_code(fd, 102);
        } else {
            trace_legacy_request(request, script);
            if (json_object_set_new(request, "authority", json_string(script->script_authority)) != 0)
                INFO_MSG(INFO_ERROR, "Failed to construct request\n");
            else if ((response = xecd_response_skeleton(x, uuid, "execute")) == nullptr)
                INFO_MSG(INFO_ERROR, "Unable to construct xecd response\n");
            else {
                xecd_op_fn("execute")(x, uuid, request, response, &errors);
                // The answer holds no text of the request but masked ones (the
                // redacted arguments, masked process texts), as the workers'
                // "Response is" line shows it.
                json_trace(global_debug_mask, XECD_DEBUG_LEGACY, response, JSON_COMPACT, "xec response:");
                cmd_response_t reply;
                const char *text = nullptr;
                if (set_xec_legacy_response(response, &reply, &text) == 0) {
                    DEBUG_MSG(XECD_DEBUG_LEGACY, "Legacy xec request %s returns exit status %d (%d bytes data)\n",
                              uuid, reply.exit_status, (int)reply.length);
                    send_response(fd, &reply, text);
                }
            }
            xecd_release_script(script);
        }
    }
    close(fd);
    clear_error_stack(&errors);
    json_decref(request);
    json_decref(response);
    free(uuid);
    return 0;
}

} // extern "C"
