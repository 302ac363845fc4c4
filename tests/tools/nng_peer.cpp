// Peers of the daemons' request port made with NNG, an implementation of
// the request/reply protocol of its own, so that the tests speak to the
// front end as clients of another library do:
//
//   nng_peer req <url> <resend ms> <timeout ms> <message>
//       one request (the message and a NUL byte) from a REQ socket that
//       resends it every <resend ms> until its answer comes; the answer is
//       written to standard output. Exit 0, or 1 when none came in time.
//   nng_peer device <listen url> <dial url>
//       a request/reply device: a raw REP socket listening for clients and
//       a raw REQ socket dialling the daemon, one connection, joined until
//       SIGTERM or SIGINT. "device ready" on standard output once both are
//       up. Exit 0.
//
// It links NNG alone: NNG exports functions of the same names as nanomsg's.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

namespace {

int fail(const char *what, int rv)
{
    fprintf(stderr, "nng_peer: %s: %s\n", what, nng_strerror(rv));
    return 2;
}

int request(const char *url, int resend_ms, int timeout_ms, const char *message)
{
    nng_socket s;
    int rv = nng_req0_open(&s);
    if (rv != 0)
        return fail("req socket", rv);
    nng_socket_set_ms(s, NNG_OPT_REQ_RESENDTIME, resend_ms);
    nng_socket_set_ms(s, NNG_OPT_RECVTIMEO, timeout_ms);
    nng_socket_set_size(s, NNG_OPT_RECVMAXSZ, 0);
    if ((rv = nng_dial(s, url, nullptr, 0)) != 0)
        return fail(url, rv);
    std::string text = std::string(message) + std::string(1, '\0');
    if ((rv = nng_send(s, text.data(), text.size(), 0)) != 0)
        return fail("send", rv);
    void *answer = nullptr;
    size_t size = 0;
    rv = nng_recv(s, &answer, &size, NNG_FLAG_ALLOC);
    if (rv != 0) {
        nng_close(s);
        fprintf(stderr, "nng_peer: no answer: %s\n", nng_strerror(rv));
        return 1;
    }
    fwrite(answer, 1, size, stdout);
    nng_free(answer, size);
    nng_close(s);
    return 0;
}

volatile sig_atomic_t ending = 0;

void on_end(int)
{
    ending = 1;
}

int device(const char *listen_url, const char *dial_url)
{
    nng_socket front, back;
    int rv = nng_rep0_open_raw(&front);
    if (rv != 0 || (rv = nng_req0_open_raw(&back)) != 0)
        return fail("raw sockets", rv);
    nng_socket_set_size(front, NNG_OPT_RECVMAXSZ, 0);
    nng_socket_set_size(back, NNG_OPT_RECVMAXSZ, 0);
    if ((rv = nng_listen(front, listen_url, nullptr, 0)) != 0)
        return fail(listen_url, rv);
    if ((rv = nng_dial(back, dial_url, nullptr, 0)) != 0)
        return fail(dial_url, rv);
    // The signals wait, blocked, for sigsuspend(): none is missed between the test and the wait.
    sigset_t ends, before;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ends, &before);
    struct sigaction sa = {};
    sa.sa_handler = on_end;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::thread joined([&] { nng_device(front, back); });
    printf("device ready\n");
    fflush(stdout);
    while (!ending)
        sigsuspend(&before);
    nng_close(front);
    nng_close(back);
    joined.join();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && strcmp(argv[1], "req") == 0)
        return request(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5]);
    if (argc == 4 && strcmp(argv[1], "device") == 0)
        return device(argv[2], argv[3]);
    fprintf(stderr, "usage: nng_peer req <url> <resend ms> <timeout ms> <message>\n"
                    "       nng_peer device <listen url> <dial url>\n");
    return 2;
}
