// What the leak check of the test runs sees of nanomsg messages.
//
//   nn_message_probe drop <tcp url>   receives three messages as NN_MSG
//                                     buffers and never frees them: a short
//                                     and a long one in process, a long one
//                                     over TCP (each allocated elsewhere in
//                                     the library), then exits 0
//
// Built with the sanitizers, the leak check decides the exit status.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nanomsg/nn.h>
#include <nanomsg/pair.h>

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

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "drop") == 0)
        return drop(argv[2]);
    fprintf(stderr, "usage: nn_message_probe drop <tcp url>\n");
    return 2;
}
