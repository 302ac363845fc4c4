// mask2plen: count the leading ones, then make sure nothing follows them.

#include "libinetutil.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// Reads the address part of the mask as 4 or 16 bytes in network order, so the host's byte order
// plays no part.
extern "C" int mask2plen(const struct sockaddr *mask)
{
    if (mask == nullptr)
        return -1;
    const uint8_t *bytes;
    size_t n;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(mask)->sin_addr);
        n = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr);
        n = 16;
    } else {
        return -1;
    }
    int plen = 0;
    size_t i = 0;
    for (; i < n && bytes[i] == 0xff; i++)
        plen += 8;
    if (i < n) {
        uint8_t b = bytes[i++];
        while (b & 0x80) {
            plen++;
            b = (uint8_t)(b << 1);
        }
        if (b != 0)
            return -1;
    }
    for (; i < n; i++)
        if (bytes[i] != 0)
            return -1;
    return plen;
}
