// The workers: each has a REP socket bound to "inproc://worker.<n>", to
// which the router's REQ socket connects, and a thread that receives one
// request at a time, decodes it, calls the operation's handler and sends
// the response. A request that gets none (text that does not parse, a
// response that cannot be made) is answered to the router with a message
// of no bytes, which frees the client's connection and reaches no client.
//
// A receive waits at most half a second before the worker looks at its run
// flag again, so a shutdown signal that arrives between the flag test and
// the receive can never leave a worker blocked (and the shutdown waiting
// for the watchdog). Nothing a request carries reaches the log unmasked.

#include "xecd.h"
#include "xecd_internal.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

namespace {

const int receive_wait_ms = 500;

// One message that nanomsg allocated.
struct nn_message {
    void *buf = nullptr;
    ~nn_message()
    {
        if (buf != nullptr)
            nn_freemsg(buf);
    }
};

// Sends one message on the worker's socket, retried while a signal or the
// send time-out interrupts it (with a time-out of 10 s once the worker is
// told to stop).
void send_message(xecd_worker_t *w, const char *data, size_t len)
{
    int saved = -1;
    size_t saved_size = sizeof(saved);
    nn_getsockopt(w->sock, NN_SOL_SOCKET, NN_SNDTIMEO, &saved, &saved_size);
    for (;;) {
        if (nn_send(w->sock, data, len, 0) >= 0)
            break;
        int err = nn_errno();
        if (err == EINTR) {
            if (!w->run) {
                int timeout = 10000;
                nn_setsockopt(w->sock, NN_SOL_SOCKET, NN_SNDTIMEO, &timeout, sizeof(timeout));
            }
            continue;
        }
        if (err == EAGAIN || err == ETIMEDOUT)
            continue;
        INFO_MSG(INFO_ERROR, "Failed to send response: %s\n", nn_strerror(err));
        break;
    }
    nn_setsockopt(w->sock, NN_SOL_SOCKET, NN_SNDTIMEO, &saved, sizeof(saved));
}

// A request that gets no response: the router is told with a message of
// no bytes, which it never passes on, so the client's connection is free
// for its next request at once (a response always holds its NUL byte).
void send_no_response(xecd_worker_t *w)
{
    send_message(w, "", 0);
}

// A response that cannot be serialised (memory ran out) is none.
void send_response(xecd_worker_t *w, json_t *response, const char *op)
{
    char *text = json_dumps(response, JSON_COMPACT);
    if (text == nullptr) {
        json_trace(global_debug_mask, XECD_DEBUG_WORKER, response, JSON_INDENT(1), "Response: ");
        INFO_MSG(INFO_CRITICAL, "Unable to serialise JSON response to %s\n", op != nullptr ? op : "(none)");
        send_no_response(w);
        return;
    }
    size_t len = strlen(text) + 1;
    DEBUG_MSG(XECD_DEBUG_WORKER, "Response is %s (%zu bytes)\n", text, len);
    send_message(w, text, len);
    free(text);
}

// One received and parsed request (new reference), or NULL; *received
// tells whether a message came (one that did not parse gets no response).
json_t *receive_request(xecd_worker_t *w, bool *received)
{
    *received = false;
    DEBUG_MSG(XECD_DEBUG_WORKER, "Waiting for a request to process on %s...\n", w->url);
    nn_message msg;
    int len = nn_recv(w->sock, &msg.buf, NN_MSG, 0);
    if (len < 0) {
        int err = nn_errno();
        if (err == ENOTCONN)
            DEBUG_MSG(XECD_DEBUG_WORKER, "Worker socket shut down\n");
        else if (err != EINTR && err != EAGAIN && err != ETIMEDOUT && err != ETERM && err != EBADF)
            INFO_MSG(INFO_WARN, "Worker failed to receive message: %s\n", nn_strerror(err));
        return nullptr;
    }
    *received = true;
    DEBUG_MSG(XECD_DEBUG_WORKER, "...received request to process on %s (%d bytes)\n", w->url, len);
    const char *text = static_cast<const char *>(msg.buf);
    json_error_t error;
    json_t *request = xecd_parse_request(text, (size_t)len, &error);
    if (request == nullptr) {
        INFO_MSG(INFO_WARN, "Bad request: %s (line %d)\n", parser_message(error.text).c_str(), error.line);
        trace_unparsed_request((size_t)len, error);
    }
    return request;
}

void serve(xecd_worker_t *w, json_t *request)
{
    xecd_state_t *x = w->xecd;
    xecd_error_t *errors = nullptr;
    json_t *response = xecd_response_skeleton(x, nullptr, nullptr);
    if (response == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate response on %s\n", w->url);
        send_no_response(w);
        return;
    }
    const char *uuid = nullptr, *authority = nullptr, *op = nullptr;
    json_t *args = nullptr;
    json_error_t error;
    if (xecd_unpack_request(request, &uuid, &authority, &op, &args, &error) != 0) {
        trace_request(XECD_DEBUG_WORKER, "Request: ", request, description_positions(x), JSON_INDENT(1));
        set_err(INFO_ERROR, &errors, EINVAL, nullptr, "Malformed request: %s (line %d)",
                parser_message(error.text).c_str(), error.line);
        op = nullptr;
    } else if (json_object_set_new(response, "requestUUID", json_string(uuid)) != 0) {
        set_err(INFO_ERROR, &errors, ENOMEM, nullptr, "Failed to set 'requestUUID' in resposne");
    } else if (json_object_set_new(response, "op", json_string(op)) != 0) {
        set_err(INFO_ERROR, &errors, ENOMEM, nullptr, "Failed to set 'op' in resposne");
    } else {
        xecd_op_handler_fn_t fn = xecd_op_fn(op);
        if (fn == nullptr)
            set_err(INFO_ERROR, &errors, EINVAL, nullptr, "Invalid op '%s' in request", op);
        else
            fn(x, uuid, request, response, &errors);
    }
    json_t *stack = error_stack_json(errors);
    if (stack == nullptr || json_object_set_new(response, "errors", stack) != 0)
        INFO_MSG(INFO_ERROR, "Unable to set error stack for request %s\n", uuid != nullptr ? uuid : "(none)");
    send_response(w, response, op);
    clear_error_stack(&errors);
    json_decref(response);
}

void *xecd_worker(void *arg)
{
    auto *w = static_cast<xecd_worker_t *>(arg);
    xecd_unblock_sigusr1();
    DEBUG_MSG(XECD_DEBUG_WORKER, "Starting worker thread for %s\n", w->url);
    xecd_incr_counter(w->xecd, &w->xecd->n_workers_running);
    pthread_mutex_lock(&w->mutex);
    w->started = B_TRUE;
    pthread_cond_broadcast(&w->start_cv);
    pthread_mutex_unlock(&w->mutex);
    while (w->run) {
        bool received;
        json_t *request = receive_request(w, &received);
        if (request != nullptr) {
            serve(w, request);
            json_decref(request);
        } else if (received) {
            send_no_response(w);
        }
    }
    INFO_MSG(INFO_INFO, "Worker %s thread terminating\n", w->url);
    return nullptr;
}

void free_worker(xecd_worker_t *w)
{
    if (w->sock >= 0)
        nn_close(w->sock);
    free(w->url);
    free(w->worker_uuid_str);
    free(w);
}

// Starts worker number n; 0, or -1 with everything undone.
int start_worker(xecd_state_t *x, xecd_worker_t *w, int n)
{
    w->xecd = x;
    w->sock = -1;
    w->worker_uuid_str = generate_uuid_str();
    if (w->worker_uuid_str == nullptr || asprintf(&w->url, "inproc://worker.%d", n) < 0) {
        w->url = nullptr;
        INFO_MSG(INFO_ERROR, "Failed to allocate worker state\n");
        return -1;
    }
    INFO_MSG(INFO_INFO, "Starting worker on endpoint %s\n", w->url);
    int timeout = receive_wait_ms;
    bool made_sync = false;
    if ((w->sock = nn_socket(AF_SP, NN_REP)) < 0) {
        INFO_MSG(INFO_ERROR, "Unable to open worker socket: %s\n", nn_strerror(nn_errno()));
    } else if (nn_setsockopt(w->sock, NN_SOL_SOCKET, NN_RCVMAXSIZE, &x->max_msgsz, sizeof(x->max_msgsz)) < 0 ||
               nn_setsockopt(w->sock, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof(timeout)) < 0) {
        INFO_MSG(INFO_ERROR, "Unable to set maximum message size for worker socket: %s\n", nn_strerror(nn_errno()));
    } else if ((w->epid = nn_bind(w->sock, w->url)) < 0) {
        INFO_MSG(INFO_ERROR, "Unable to bind worker socket to %s: %s\n", w->url, nn_strerror(nn_errno()));
    } else if ((w->router_epid = nn_connect(x->xecd_router->req_sock, w->url)) < 0) {
        INFO_MSG(INFO_ERROR, "Unable to bind router socket to %s: %s\n", w->url, nn_strerror(nn_errno()));
    } else if (pthread_mutex_init(&w->mutex, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create worker mutex\n");
    } else if (pthread_cond_init(&w->start_cv, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create worker start cv\n");
        pthread_mutex_destroy(&w->mutex);
    } else {
        made_sync = true;
        w->run = B_TRUE;
        if (pthread_create(&w->thread, nullptr, xecd_worker, w) == 0) {
            pthread_mutex_lock(&w->mutex);
            DEBUG_MSG(XECD_DEBUG_WORKER, "Waiting for worker to start...\n");
            while (!w->started)
                pthread_cond_wait(&w->start_cv, &w->mutex);
            pthread_mutex_unlock(&w->mutex);
            return 0;
        }
        INFO_MSG(INFO_ERROR, "Failed to create worker thread\n");
        w->run = B_FALSE;
    }
    if (made_sync) {
        pthread_cond_destroy(&w->start_cv);
        pthread_mutex_destroy(&w->mutex);
    }
    if (w->router_epid > 0)
        nn_shutdown(x->xecd_router->req_sock, w->router_epid);
    DEBUG_MSG(XECD_DEBUG_WORKER, "Worker failed to start\n");
    return -1;
}

} // namespace

extern "C" {

int xecd_start_workers(xecd_state_t *x, uint32_t n)
{
    if (x->xecd_workers != nullptr) {
        INFO_MSG(INFO_ERROR, "xecd workers already started\n");
        return -1;
    }
    for (uint32_t i = 0; i < n; i++) {
        auto *w = static_cast<xecd_worker_t *>(calloc(1, sizeof(xecd_worker_t)));
        auto *link = static_cast<xecd_worker_list_t *>(calloc(1, sizeof(xecd_worker_list_t)));
        if (w == nullptr) {
            free(link);
            INFO_MSG(INFO_WARN, "Failed to alloc worker - only %d of %d running\n", (int)x->n_workers, (int)n);
            break;
        }
        w->router_epid = -1;
        if (start_worker(x, w, (int)i) != 0) {
            free(link);
            free_worker(w);
            INFO_MSG(INFO_WARN, "Failed to start worker - only %d running\n", (int)i);
            break;
        }
        if (link == nullptr) {
            // A worker that cannot be linked must not run unreferenced.
            w->run = B_FALSE;
            pthread_kill(w->thread, SIGUSR1);
            pthread_join(w->thread, nullptr);
            xecd_decr_counter(x, &x->n_workers_running);
            pthread_cond_destroy(&w->start_cv);
            pthread_mutex_destroy(&w->mutex);
            free_worker(w);
            INFO_MSG(INFO_ERROR, "Failed to link worker - only %d of %d running\n", (int)x->n_workers, (int)n);
            break;
        }
        pthread_mutex_lock(&x->workers_mutex);
        link->worker = w;
        link->next = x->xecd_workers;
        x->xecd_workers = link;
        x->n_workers++;
        pthread_mutex_unlock(&x->workers_mutex);
    }
    pthread_mutex_lock(&x->daemon_mutex);
    while (x->n_workers_running < x->n_workers) {
        DEBUG_MSG(XECD_DEBUG_WORKER, "Waiting for workers to start (%d of %d have started)\n",
                  (int)x->n_workers_running, (int)x->n_workers);
        pthread_cond_wait(&x->daemon_cv, &x->daemon_mutex);
    }
    pthread_mutex_unlock(&x->daemon_mutex);
    DEBUG_MSG(XECD_DEBUG_WORKER, "All workers have started\n");
    return (int)x->n_workers;
}

void xecd_start_shutdown(xecd_state_t *x)
{
    pthread_mutex_lock(&x->workers_mutex);
    for (xecd_worker_list_t *l = x->xecd_workers; l != nullptr; l = l->next) {
        xecd_worker_t *w = l->worker;
        w->run = B_FALSE;
        if (w->started) {
            INFO_MSG(INFO_INFO, "Signalling worker for %s\n", w->url);
            pthread_kill(w->thread, SIGUSR1);
        }
    }
    pthread_mutex_unlock(&x->workers_mutex);
}

void xecd_wait_for_workers_shutdown(xecd_state_t *x)
{
    pthread_mutex_lock(&x->workers_mutex);
    for (xecd_worker_list_t *l = x->xecd_workers; l != nullptr; l = l->next) {
        xecd_worker_t *w = l->worker;
        if (w->started) {
            pthread_join(w->thread, nullptr);
            w->started = B_FALSE;
            xecd_decr_counter(x, &x->n_workers_running);
        }
    }
    pthread_mutex_unlock(&x->workers_mutex);
}

void xecd_free_workers(xecd_state_t *x)
{
    pthread_mutex_lock(&x->workers_mutex);
    while (x->xecd_workers != nullptr) {
        xecd_worker_list_t *l = x->xecd_workers;
        x->xecd_workers = l->next;
        pthread_cond_destroy(&l->worker->start_cv);
        pthread_mutex_destroy(&l->worker->mutex);
        free_worker(l->worker);
        free(l);
    }
    x->n_workers = 0;
    pthread_mutex_unlock(&x->workers_mutex);
}

json_t *xecd_response_skeleton(xecd_state_t *x, const char *request_uuid, const char *op)
{
    return json_pack("{s:O,s:s?,s:s?,s:{s:n,s:s},s:[]}", "xecdInstanceUUID", x->uuid_js, "requestUUID",
                     request_uuid, "op", op, "result", "output", "state", xecd_exec_res_str(XECD_EXEC_FAILED),
                     "errors");
}

} // extern "C"
