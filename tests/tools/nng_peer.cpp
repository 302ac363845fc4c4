// Peers of the daemons' request port made with NNG, an implementation of
// the request/reply protocol of its own, so that the tests speak to the
// front end as clients of another library do:
//
//   nng_peer req <url> <resend ms> <timeout ms> <message>
//       one request (the message and a NUL byte) from a REQ socket that
//       resends it every <resend ms> until its answer comes; the answer is
//       written to standard output. Exit 0, or 1 when none came in time.
//   nng_peer contexts <url> <n> <resend ms> <timeout ms> <message template>
//       n requests at once from n contexts of one REQ socket (one
//       connection), each the template with every "{i}" replaced by the
//       context's index (0 to n-1), each resent every <resend ms> until its
//       answer comes; each answer is written to standard output as a line
//       "answer <i>: <text>" (the text up to its first NUL). Exit 0 when
//       every context had its answer within <timeout ms>, else 1.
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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The template with every "{i}" replaced by i.
std::string message_of(const std::string &message_template, int i)
{
    std::string out = message_template;
    const std::string mark = "{i}", index = std::to_string(i);
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + index.size()))
        out.replace(at, mark.size(), index);
    return out;
}

// One request of context ctx, its answer printed; false when none came in time.
bool context_request(nng_ctx ctx, int i, int resend_ms, int timeout_ms, const std::string &text, std::mutex *out)
{
    nng_ctx_set_ms(ctx, NNG_OPT_REQ_RESENDTIME, resend_ms);
    nng_aio *aio = nullptr;
    nng_msg *msg = nullptr;
    int rv = nng_aio_alloc(&aio, nullptr, nullptr);
    if (rv == 0)
        rv = nng_msg_alloc(&msg, 0);
    if (rv == 0)
        rv = nng_msg_append(msg, text.data(), text.size() + 1);  // with its NUL
    if (rv == 0) {
        nng_aio_set_msg(aio, msg);
        nng_ctx_send(ctx, aio);
        nng_aio_wait(aio);
        rv = nng_aio_result(aio);
        if (rv != 0)
            nng_msg_free(msg);
    }
    if (rv == 0) {
        nng_aio_set_timeout(aio, timeout_ms);
        nng_ctx_recv(ctx, aio);
        nng_aio_wait(aio);
        rv = nng_aio_result(aio);
    }
    std::lock_guard<std::mutex> lock(*out);
    if (rv != 0) {
        fprintf(stderr, "nng_peer: no answer %d: %s\n", i, nng_strerror(rv));
    } else {
        nng_msg *answer = nng_aio_get_msg(aio);
        const char *body = static_cast<const char *>(nng_msg_body(answer));
        printf("answer %d: %s\n", i, std::string(body, strnlen(body, nng_msg_len(answer))).c_str());
        fflush(stdout);
        nng_msg_free(answer);
    }
    if (aio != nullptr)
        nng_aio_free(aio);
    return rv == 0;
}

int contexts(const char *url, int n, int resend_ms, int timeout_ms, const char *message_template)
{
    nng_socket s;
    int rv = nng_req0_open(&s);
    if (rv != 0)
        return fail("req socket", rv);
    nng_socket_set_size(s, NNG_OPT_RECVMAXSZ, 0);
    std::vector<nng_ctx> ctxs((size_t)std::max(n, 0));
    for (nng_ctx &ctx : ctxs)
        if ((rv = nng_ctx_open(&ctx, s)) != 0)
            return fail("context", rv);
    if ((rv = nng_dial(s, url, nullptr, 0)) != 0)
        return fail(url, rv);
    std::mutex out;
    std::vector<std::thread> running;
    std::vector<char> answered(ctxs.size(), 0);
    for (size_t i = 0; i < ctxs.size(); i++)
        running.emplace_back([&, i] {
            answered[i] = context_request(ctxs[i], (int)i, resend_ms, timeout_ms,
                                          message_of(message_template, (int)i), &out);
        });
    for (auto &t : running)
        t.join();
    for (nng_ctx &ctx : ctxs)
        nng_ctx_close(ctx);
    nng_close(s);
    for (char a : answered)
        if (!a)
            return 1;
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
    if (argc == 7 && strcmp(argv[1], "contexts") == 0)
        return contexts(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), argv[6]);
    if (argc == 4 && strcmp(argv[1], "device") == 0)
        return device(argv[2], argv[3]);
    fprintf(stderr, "usage: nng_peer req <url> <resend ms> <timeout ms> <message>\n"
                    "       nng_peer contexts <url> <n> <resend ms> <timeout ms> <message template>\n"
                    "       nng_peer device <listen url> <dial url>\n");
    return 2;
}
