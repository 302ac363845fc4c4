/*
 * libinetutil: the one Internet-address helper the system needs, the prefix
 * length of a network mask. Pure computation; reads nothing from the machine.
 */
#ifndef LIBINETUTIL_H
#define LIBINETUTIL_H

#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The number of leading one bits of an AF_INET or AF_INET6 mask (0 to 32 or
 * 128); -1 when the ones are not contiguous, the mask is NULL or of another
 * family.
 */
int mask2plen(const struct sockaddr *mask);

#ifdef __cplusplus
}
#endif

#endif /* LIBINETUTIL_H */
