// What the leak check of the test runs sees of nanomsg messages.
//
//   nn_message_probe drop <tcp url>   receives three messages as NN_MSG
//                                     buffers and never frees them: a short
//                                     and a long one in process, a long one
//                                     over TCP (each allocated elsewhere in
//                                     the library), then exits 0
//   nn_message_probe device           runs the router device with a request
//                                     in transit (no worker to take it),
//                                     terminates the library and exits 0
//
// Built with the sanitizers, the leak check decides the exit status.

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <daemon_support.h>
#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <nanomsg/reqrep.h>

namespace {

int fail(const char *what)
{
    fprintf(stderr, "nn_message_probe: %s: %s\n", what, nn_strerror(nn_errno()));
    return 2;
}

// Sends text from one socket of a connected pair and receives it on the
// other as an NN_MSG buffer, which is dropped.
bool pass_and_drop(const char *url, const std::string &text)
{
    int in = nn_socket(AF_SP, NN_PAIR), out = nn_socket(AF_SP, NN_PAIR);
    bool ok = in >= 0 && out >= 0 && nn_bind(in, url) >= 0 && nn_connect(out, url) >= 0 &&
              nn_send(out, text.data(), text.size(), 0) == (int)text.size();
    void *msg = nullptr;
    ok = ok && nn_recv(in, &msg, NN_MSG, 0) == (int)text.size();
    nn_close(out);
    nn_close(in);
    return ok;
}

// The three drops, on a thread of their own: once it has ended no stale
// copy of a buffer's address stays on a stack that the leak check scans.
void *drop_three(void *arg)
{
    const char *tcp_url = static_cast<const char *>(arg);
    bool ok = pass_and_drop("inproc://probe-short", "short") &&
              pass_and_drop("inproc://probe-long", std::string(300, 'i')) &&
              pass_and_drop(tcp_url, std::string(400, 't'));
    return ok ? arg : nullptr;
}

int drop(const char *tcp_url)
{
    pthread_t thread;
    void *result = nullptr;
    if (pthread_create(&thread, nullptr, drop_three, const_cast<char *>(tcp_url)) != 0 ||
        pthread_join(thread, &result) != 0 || result == nullptr)
        return fail("passing the messages");
    printf("three messages received and dropped\n");
    fflush(stdout);  // the leak check ends the process before stdio would
    return 0;
}

struct device_sockets {
    int rep, req, result, error;
};

void *run_device(void *arg)
{
    auto *d = static_cast<device_sockets *>(arg);
    d->result = daemon_support::run_router_device(d->rep, d->req, [] {});
    d->error = errno;
    return nullptr;
}

// A client's request reaches the device, which cannot pass it on: the
// REQ side has no worker. The library is then terminated under it.
int device()
{
    device_sockets d = {nn_socket(AF_SP_RAW, NN_REP), nn_socket(AF_SP_RAW, NN_REQ), 0, 0};
    int client = nn_socket(AF_SP, NN_REQ);
    if (d.rep < 0 || d.req < 0 || client < 0)
        return fail("nn_socket");
    if (nn_bind(d.rep, "inproc://probe-listener") < 0 || nn_connect(client, "inproc://probe-listener") < 0 ||
        nn_connect(d.req, "inproc://probe-no-worker") < 0)
        return fail("nn_bind/nn_connect");
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_device, &d) != 0)
        return fail("pthread_create");
    std::string request(500, 'r');
    if (nn_send(client, request.data(), request.size(), 0) < 0)
        return fail("nn_send");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (nn_get_statistic(d.rep, NN_STAT_MESSAGES_RECEIVED) < 1) {
        if (std::chrono::steady_clock::now() > deadline)
            return fail("the device never took the request");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    nn_term();
    pthread_join(thread, nullptr);
    printf("device ended: %d (%s)\n", d.result, strerror(d.error));
    fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "drop") == 0)
        return drop(argv[2]);
    if (argc == 2 && strcmp(argv[1], "device") == 0)
        return device();
    fprintf(stderr, "usage: nn_message_probe drop <tcp url> | device\n");
    return 2;
}
