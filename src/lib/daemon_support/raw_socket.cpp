// The raw nanomsg sockets of a request router, as both daemons open them,
// and the messages with routing headers that travel on them.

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

routed_message::routed_message()
{
    iov.iov_base = &body;
    iov.iov_len = NN_MSG;
    hdr = {};
    hdr.msg_iov = &iov;
    hdr.msg_iovlen = 1;
    hdr.msg_control = header;
    hdr.msg_controllen = sizeof(header);
    reinterpret_cast<struct nn_cmsghdr *>(header)->cmsg_len = 0;
}

size_t routed_message::header_size() const
{
    // The library puts the routing header first, as one control header.
    size_t len = reinterpret_cast<const struct nn_cmsghdr *>(header)->cmsg_len;
    return len >= sizeof(struct nn_cmsghdr) && len <= sizeof(header) ? len : 0;
}

} // namespace daemon_support
