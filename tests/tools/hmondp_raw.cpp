// hmondp_raw: sends the bytes of a file (or standard input) verbatim as one
// request message on a REQ socket and writes the raw answer to standard
// output. Tests use it to put hand-made, malformed or oversized requests on
// the wire and to see the daemon's answer byte for byte.
//
//   hmondp_raw [-t <ms>] <url> <file-or-'-'>
//
// Exit 0 with the answer on standard output; 1 with a message on standard
// error on a time-out (default 5000 ms) or any other failure. The request
// is sent once: the socket never resends it.

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

namespace {

int usage()
{
    fprintf(stderr, "Usage: hmondp_raw [-t <ms>] <url> <file-or-'-'>\n");
    return 1;
}

bool read_input(const char *name, std::string &bytes)
{
    if (strcmp(name, "-") == 0) {
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return !std::cin.bad();
    }
    std::ifstream in(name, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool set_option(int sock, int level, int option, int value)
{
    return nn_setsockopt(sock, level, option, &value, sizeof(value)) == 0;
}

int exchange(const char *url, const std::string &request, int timeout_ms)
{
    int sock = nn_socket(AF_SP, NN_REQ);
    if (sock < 0) {
        fprintf(stderr, "hmondp_raw: cannot open a socket: %s\n", nn_strerror(errno));
        return 1;
    }
    if (!set_option(sock, NN_SOL_SOCKET, NN_SNDTIMEO, timeout_ms) ||
        !set_option(sock, NN_SOL_SOCKET, NN_RCVTIMEO, timeout_ms) ||
        !set_option(sock, NN_REQ, NN_REQ_RESEND_IVL, INT_MAX) ||
        !set_option(sock, NN_SOL_SOCKET, NN_RCVMAXSIZE, -1) || nn_connect(sock, url) < 0) {
        fprintf(stderr, "hmondp_raw: cannot connect to %s: %s\n", url, nn_strerror(errno));
        nn_close(sock);
        return 1;
    }
    void *answer = nullptr;
    int len = -1;
    if (nn_send(sock, request.data(), request.size(), 0) >= 0)
        len = nn_recv(sock, &answer, NN_MSG, 0);
    if (len < 0) {
        int err = errno;
        if (err == ETIMEDOUT || err == EAGAIN)
            fprintf(stderr, "hmondp_raw: no answer from %s within %d ms\n", url, timeout_ms);
        else
            fprintf(stderr, "hmondp_raw: exchange with %s failed: %s\n", url, nn_strerror(err));
        nn_close(sock);
        return 1;
    }
    size_t written = fwrite(answer, 1, (size_t)len, stdout);
    nn_freemsg(answer);
    nn_close(sock);
    if (written != (size_t)len || fflush(stdout) != 0) {
        fprintf(stderr, "hmondp_raw: cannot write the answer: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int timeout_ms = 5000;
    int opt;
    while ((opt = getopt(argc, argv, "t:")) != -1) {
        if (opt != 't')
            return usage();
        char *end;
        long value = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || value < 0 || value > INT_MAX)
            return usage();
        timeout_ms = (int)value;
    }
    if (argc - optind != 2)
        return usage();
    std::string request;
    if (!read_input(argv[optind + 1], request)) {
        fprintf(stderr, "hmondp_raw: cannot read %s: %s\n", argv[optind + 1], strerror(errno));
        return 1;
    }
    return exchange(argv[optind], request, timeout_ms);
}
