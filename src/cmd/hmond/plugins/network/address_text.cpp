// Texts of link-layer and IP addresses. IP texts come from getnameinfo in
// numeric form; a family other than IPv4 and IPv6 (or no address) is "?".

#include "network_plugin.h"

#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

// buf must have room for 3 * len characters: two digits a byte, a colon between bytes and the
// final NUL, so 18 for a 6-byte address. An empty address still needs one and gives "".
void macaddr2str(const uchar_t *bytes, size_t len, char *buf)
{
    static const char hex[] = "0123456789abcdef";
    char *p = buf;
    for (size_t i = 0; i < len; i++) {
        if (i > 0)
            *p++ = ':';
        *p++ = hex[bytes[i] >> 4];
        *p++ = hex[bytes[i] & 0xf];
    }
    *p = '\0';
}

void sockaddr2str(const struct sockaddr *addr, char *buf, size_t size)
{
    // A length of 0 marks an address that cannot be shown, and it keeps getnameinfo() from being
    // called at all.
    socklen_t len = 0;
    if (addr != nullptr && addr->sa_family == AF_INET)
        len = sizeof(struct sockaddr_in);
    else if (addr != nullptr && addr->sa_family == AF_INET6)
        len = sizeof(struct sockaddr_in6);
    // NI_NUMERICHOST keeps this to formatting, with no name lookup. A buffer too small for the
    // text also ends as "?".
    if (len == 0 || getnameinfo(addr, len, buf, (socklen_t)size, nullptr, 0, NI_NUMERICHOST | NI_NOFQDN) != 0)
        snprintf(buf, size, "?");
}

void network2str(const struct sockaddr *addr, const struct sockaddr *mask, char *buf, size_t size)
{
    struct sockaddr_storage net;
    // Clearing the whole structure leaves the port and the IPv6 scope at zero, so nothing but the
    // network address reaches the text.
    memset(&net, 0, sizeof(net));
    uint8_t *out = nullptr;
    const uint8_t *a = nullptr, *m = nullptr;
    size_t n = 0;
    if (addr != nullptr && mask != nullptr && addr->sa_family == AF_INET && mask->sa_family == AF_INET) {
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&net);
        sin->sin_family = AF_INET;
        out = reinterpret_cast<uint8_t *>(&sin->sin_addr);
        a = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const struct sockaddr_in *>(addr)->sin_addr);
        m = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const struct sockaddr_in *>(mask)->sin_addr);
        n = 4;
    } else if (addr != nullptr && mask != nullptr && addr->sa_family == AF_INET6 && mask->sa_family == AF_INET6) {
        auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&net);
        sin6->sin6_family = AF_INET6;
        out = reinterpret_cast<uint8_t *>(&sin6->sin6_addr);
        a = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_addr);
        m = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const struct sockaddr_in6 *>(mask)->sin6_addr);
        n = 16;
    }
    for (size_t i = 0; i < n; i++)
        out[i] = a[i] & m[i];
    // Passing a null address makes sockaddr2str() write "?".
    sockaddr2str(n != 0 ? reinterpret_cast<struct sockaddr *>(&net) : nullptr, buf, size);
}
