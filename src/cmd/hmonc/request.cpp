// Running one command on a daemon and printing its answer.
//
// A run is one connection: connect, read the daemon's maximum message size,
// lift this socket's own receive limit, send the command once, disconnect.
// The library logs the first error of a failed answer itself; the further
// ones are logged here, aligned under the first. Transport failures (no
// connection, no answer within the time-out, an answer that cannot be
// decoded) are logged here too, naming the command and the server.
//
// The maximum-size query is sent with the request's own time-out, so a
// server that never answers costs one time-out and not an endless wait. A
// daemon that answers it with an error, or without a valid size, leaves the
// size unknown and the command is sent unchecked; no usable answer at all
// (none in time, or one that cannot be decoded) ends the run, since the
// command would fare no better.
//
// The authority is handed to the library and nothing else: no message here
// ever formats it.

#include "hmonc.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <string>

namespace {

std::string url_for(const char *server, int port)
{
    return std::string("tcp://") + server + ":" + std::to_string(port);
}

bool is_no_answer(int err)
{
    return err == EAGAIN || err == EINPROGRESS || err == ETIMEDOUT;
}

void log_transport_failure(const char *cmd, const char *server, int err)
{
    if (is_no_answer(err))
        INFO_MSG(INFO_ERROR, "Failed to execute %s on %s: no answer (server unreachable or timed out)\n",
                 cmd, server);
    else
        INFO_MSG(INFO_ERROR, "Failed to execute %s on %s: %s\n", cmd, server, strerror(err));
}

int negated(json_int_t code)
{
    if (code > INT_MAX)
        return -INT_MAX;
    if (code < -INT_MAX)
        return INT_MAX;
    return -(int)code;
}

// Every error of a failed answer after the first, which the library logged.
void log_further_errors(const char *cmd, const json_t *answer)
{
    const json_t *errors = json_object_get(answer, "errors");
    int width = (int)strlen(cmd) + 9;
    for (size_t i = 1; i < json_array_size(errors); i++) {
        const json_t *err = json_array_get(errors, i);
        const json_t *text = json_object_get(err, "errorString");
        const json_t *code = json_object_get(err, "errorCode");
        INFO_MSG(INFO_ERROR, "%*c%s (%d)\n", width, ' ',
                 json_is_string(text) ? json_string_value(text) : "Unknown",
                 json_is_integer(code) ? negated(json_integer_value(code)) : 0);
    }
}

// 0 with *size the daemon's maximum message size (HMONC_MSGSZ_ERROR when
// it gives none); -1, logged, when the query got no usable answer at all.
int remote_max_msgsz(int sock, const hmonc_server_opts_t *opts, const char *cmd, int *size)
{
    json_t *resp = nullptr;
    int rc = hmonc_execute_cmd(sock, opts->timeout, "getInfo", "property=maxMessageSize", "none",
                               nullptr, nullptr, &resp, -1);
    int err = errno;
    hmonc_json_ptr holder(resp);
    if (rc < 0) {
        log_transport_failure(cmd, opts->server, err);
        return -1;
    }
    *size = HMONC_MSGSZ_ERROR;
    const json_t *value = json_object_get(resp, "response");
    if (rc == 0 && json_is_integer(value) && json_integer_value(value) >= -1 &&
        json_integer_value(value) <= INT_MAX)
        *size = (int)json_integer_value(value);
    DEBUG_MSG(HMONC_DEBUG_CLIENT, "Maximum message size of %s is %d\n", opts->server, *size);
    return 0;
}

// Sends cmd on a connected socket; 0 with *response, or -1 (logged).
int run_on_socket(int sock, const hmonc_server_opts_t *opts, const char *cmd, const char *params,
                  json_t *data, json_t **response)
{
    int remote = HMONC_MSGSZ_ERROR;
    if (remote_max_msgsz(sock, opts, cmd, &remote) != 0)
        return -1;
    if (hmonc_set_max_msgsz(sock, -1) < 0) {
        INFO_MSG(INFO_ERROR, "Failed to set the maximum message size for %s: %s\n", opts->server,
                 strerror(errno));
        return -1;
    }
    const char *authority =
        opts->authority != nullptr && opts->authority[0] != '\0' ? opts->authority : nullptr;
    json_t *resp = nullptr;
    int rc = hmonc_execute_cmd(sock, opts->timeout, cmd, params, opts->compression, authority,
                               data, &resp, remote);
    int err = errno;
    hmonc_json_ptr holder(resp);
    if (rc < 0) {
        log_transport_failure(cmd, opts->server, err);
        return -1;
    }
    if (rc != 0) {
        log_further_errors(cmd, resp);
        return -1;
    }
    *response = holder.release();
    return 0;
}

std::string join_params(int argc, char **argv)
{
    std::string params;
    for (int i = 0; i < argc; i++) {
        if (i > 0)
            params += ',';
        params += argv[i];
    }
    return params;
}

// The member's text, or NULL when it is absent or not a string.
const char *string_member(const json_t *answer, const char *member)
{
    return json_string_value(json_object_get(answer, member));
}

// The answer's identity and timing lines, at the Info level.
void log_answer_info(const json_t *answer)
{
    const char *text;
    if ((text = string_member(answer, "hmondInstanceUUID")) != nullptr)
        INFO_MSG(INFO_INFO, "HMOND UUID: %s\n", text);
    if ((text = string_member(answer, "snapshotUUID")) != nullptr)
        INFO_MSG(INFO_INFO, "Snapshot UUID: %s\n", text);
    const json_t *generation = json_object_get(answer, "snapshotGeneration");
    if (json_is_integer(generation))
        INFO_MSG(INFO_INFO, "Snapshot generation: %d\n", (int)json_integer_value(generation));
    if ((text = string_member(answer, "snapshotTime")) != nullptr)
        INFO_MSG(INFO_INFO, "Snapshot timestamp: %s\n", text);
    if ((text = string_member(answer, "reqStartTime")) != nullptr)
        INFO_MSG(INFO_INFO, "Request started: %s\n", text);
    if ((text = string_member(answer, "reqFinishTime")) != nullptr)
        INFO_MSG(INFO_INFO, "Request finished: %s\n", text);
}

// No command: the usage and, when the daemon answers "help", its commands.
int no_command(const hmonc_server_opts_t *server_opts)
{
    INFO_MSG(INFO_ERROR, "Error: No command specified\n");
    usage();
    hmonc_server_opts_t help_opts = *server_opts;
    help_opts.timeout = 1000;
    help_opts.authority = "";
    json_t *resp = nullptr;
    if (hmonc_run_cmd(&help_opts, "help", "", nullptr, &resp) == 0) {
        print_command_list(server_opts->server, json_object_get(resp, "response"));
        json_decref(resp);
    }
    return 1;
}

} // namespace

const char *authority_for_server(const char *server)
{
    static std::string authority;
    hmonc_json_ptr found(authority_json(server));
    authority = json_is_string(found.get()) ? json_string_value(found.get()) : "";
    return authority.c_str();
}

int hmonc_run_cmd(const hmonc_server_opts_t *opts, const char *cmd, const char *params,
                  json_t *data, json_t **response)
{
    *response = nullptr;
    std::string url = url_for(opts->server, HMONDP_REQ_PORT);
    int epid = -1;
    int sock = hmonc_connect(url.c_str(), &epid);
    if (sock < 0) {
        INFO_MSG(INFO_ERROR, "Failed to connect to %s: %s\n", url.c_str(), strerror(errno));
        return -1;
    }
    int rc = run_on_socket(sock, opts, cmd, params, data, response);
    hmonc_disconnect(sock, epid);
    return rc;
}

int do_cmd(const hmonc_server_opts_t *server_opts, const hmonc_print_opts_t *print_opts,
           json_t *data, int argc, char **argv)
{
    if (argc < 1)
        return no_command(server_opts);
    std::string params = join_params(argc - 1, argv + 1);
    json_t *resp = nullptr;
    if (hmonc_run_cmd(server_opts, argv[0], params.c_str(), data, &resp) != 0)
        return 1;
    hmonc_json_ptr answer(resp);
    JSON_TRACE(HMONC_DEBUG_GENERAL, resp, JSON_INDENT(4), "Answer to %s: ", argv[0]);
    log_answer_info(resp);
    json_t *response = json_object_get(resp, "response");
    if (response != nullptr)
        print_data(print_opts, response);
    return 0;
}
