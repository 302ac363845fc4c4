// The raw nanomsg sockets of a request router, as both daemons open them.

#include "daemon_support.h"

#include <cstdio>

#include <libhmond.h>
#include <nanomsg/nn.h>

namespace daemon_support {

int open_raw_socket(int protocol, int32_t max_msgsz, const char *open_failure, const char *size_failure_format)
{
    int sock = nn_socket(AF_SP_RAW, protocol);
    if (sock < 0) {
        INFO_MSG(INFO_ERROR, "%s", open_failure);
        return -1;
    }
    if (nn_setsockopt(sock, NN_SOL_SOCKET, NN_RCVMAXSIZE, &max_msgsz, sizeof(max_msgsz)) < 0) {
        char msg[256];
        snprintf(msg, sizeof(msg), size_failure_format, nn_strerror(nn_errno()));
        INFO_MSG(INFO_ERROR, "%s", msg);
        nn_close(sock);
        return -1;
    }
    int ipv4only = 0;  // accept IPv6 listener addresses too
    nn_setsockopt(sock, NN_SOL_SOCKET, NN_IPV4ONLY, &ipv4only, sizeof(ipv4only));
    return sock;
}

} // namespace daemon_support
