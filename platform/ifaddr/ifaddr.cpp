// Interface addresses through SIOCGIFADDR on a datagram socket.

#include "plat_ifaddr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Asks the kernel for the address over a socket that lives only for this one query, then turns the
// binary answer into text.
extern "C" int plat_if_ipv4_addr(const char *ifname, char *text, size_t size)
{
    if (ifname == nullptr || text == nullptr || size < INET_ADDRSTRLEN) {
        errno = EINVAL;
        return -1;
    }
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // The zeroed structure keeps a NUL after at most 15 copied characters.
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    int rc = ioctl(sock, SIOCGIFADDR, &ifr);
    // Saved first, because close can overwrite errno and the branches below depend on the ioctl's
    // value.
    int error = errno;
    close(sock);
    if (rc != 0) {
        if (error == EADDRNOTAVAIL)
            return 0;  // the interface exists without an IPv4 address
        errno = error;
        return -1;
    }
    struct sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
    return inet_ntop(AF_INET, &sin.sin_addr, text, (socklen_t)size) != nullptr ? 1 : -1;
}
