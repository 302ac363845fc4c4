// hmond_canned: a stand-in daemon for client tests. It answers requests
// with fixed answers in the daemon's wire format and publishes fixed events,
// so a client's output forms can be tested before any real command
// produces such answers, and its failure paths against answers that no
// sound daemon sends.
//
//   hmond_canned <address> <answers.json> [<events.json>]
//
// Requests arrive on a REP socket at tcp://<address>:5555 and are decoded
// with the daemon's own decoder; each is echoed to standard output as one
// line "request {"args": ..., "data": ...}". answers.json maps a command
// name to its answer:
//   "response": any JSON, the answer's "response" member;
//   "errors":   [{"errorCode": n, "errorString": s}, ...], newest first; the
//               header carries the first;
//   "members":  an object whose members are added to the answer body;
//   "raw":      a string sent verbatim instead of an answer;
//   "silent":   true, never answer (for time-outs).
// A command without an entry gets the daemon's invalid-command error. The
// command "cannedPublish" publishes every event of events.json, an array of
// {"topic": s, "data": any (optional)}, on a PUB socket at
// tcp://<address>:5556, then answers with an empty response. The tool
// prints "hmond_canned ready" once both sockets are bound and runs until it
// is killed.

#include <libhmond.h>

#include <nanomsg/nn.h>
#include <nanomsg/pubsub.h>
#include <nanomsg/reqrep.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    int rep = -1;
    int pub = -1;
    json_t *answers = nullptr;
    json_t *events = nullptr;
};

std::string dump(const json_t *js)
{
    char *text = json_dumps(js, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

int bind_socket(int protocol, const std::string &url)
{
    int sock = nn_socket(AF_SP, protocol);
    if (sock < 0 || nn_bind(sock, url.c_str()) < 0) {
        fprintf(stderr, "hmond_canned: cannot bind %s: %s\n", url.c_str(), nn_strerror(nn_errno()));
        exit(2);
    }
    return sock;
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

void send_bytes(int sock, const std::string &bytes)
{
    if (nn_send(sock, bytes.data(), bytes.size(), 0) < 0)
        fprintf(stderr, "hmond_canned: send failed: %s\n", nn_strerror(nn_errno()));
}

// One answer as the daemon writes it: header line, then the body, deflated on request.
void send_answer(int sock, int error, const std::string &error_string, const std::string &compression,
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
    send_bytes(sock, header + payload);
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
        send_bytes(c.pub, msg);
    }
}

void answer_request(const canned &c, const std::string &cmd, const std::string &compression)
{
    json_ref body(json_pack("{s:n,s:s,s:s,s:s}", "errors", "worker", "inproc://worker.0",
                            "reqStartTime", "2026-01-01T00:00:00.000000+0000", "cmd", cmd.c_str()));
    if (cmd == "cannedPublish") {
        publish_events(c);
        json_object_set_new(body.js, "response", json_object());
        send_answer(c.rep, 0, "", compression, body.js);
        return;
    }
    json_t *canned = json_object_get(c.answers, cmd.c_str());
    if (canned == nullptr) {
        std::string text = "Bad request: invalid command '" + cmd + "'";
        json_object_set_new(body.js, "errors", json_pack("[o]", error_entry(22, text)));
        send_answer(c.rep, 22, text, compression, body.js);
        return;
    }
    if (json_is_true(json_object_get(canned, "silent")))
        return;
    if (const char *raw = json_string_value(json_object_get(canned, "raw"))) {
        send_bytes(c.rep, std::string(raw, json_string_length(json_object_get(canned, "raw"))));
        return;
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
    send_answer(c.rep, error, error_string, compression, body.js);
}

void serve(const canned &c)
{
    for (;;) {
        void *buf = nullptr;
        int len = nn_recv(c.rep, &buf, NN_MSG, 0);
        if (len < 0) {
            if (nn_errno() == EINTR)
                continue;
            fprintf(stderr, "hmond_canned: receive failed: %s\n", nn_strerror(nn_errno()));
            exit(2);
        }
        json_t *args = nullptr, *data = nullptr;
        int rc = hmondp_decode(static_cast<const char *>(buf), (size_t)len, &args, &data);
        nn_freemsg(buf);
        json_ref args_ref(args), data_ref(data);
        if (rc < 0) {
            printf("request malformed\n");
            fflush(stdout);
            json_ref body(json_pack("{s:[o],s:s}", "errors", error_entry(48, "Failed to process request"),
                                    "worker", "inproc://worker.0"));
            send_answer(c.rep, 48, "Failed to process request", "none", body.js);
            continue;
        }
        json_ref echo(json_pack("{s:O}", "args", args));
        if (data != nullptr)
            json_object_set(echo.js, "data", data);
        printf("request %s\n", dump(echo.js).c_str());
        fflush(stdout);
        const char *cmd = json_string_value(json_object_get(args, "cmd"));
        const char *compression = json_string_value(json_object_get(args, "compression"));
        answer_request(c, cmd != nullptr ? cmd : "", compression != nullptr ? compression : "none");
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: hmond_canned <address> <answers.json> [<events.json>]\n");
        return 2;
    }
    canned c;
    c.answers = load(argv[2]);
    c.events = argc == 4 ? load(argv[3]) : json_array();
    std::string address = argv[1];
    c.rep = bind_socket(NN_REP, "tcp://" + address + ":" + std::to_string(HMONDP_REQ_PORT));
    c.pub = bind_socket(NN_PUB, "tcp://" + address + ":" + std::to_string(HMONDP_PUB_PORT));
    printf("hmond_canned ready\n");
    fflush(stdout);
    serve(c);
    return 0;
}
