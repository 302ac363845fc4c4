/*
 * The IPv4 address of a network interface, as the original platform's
 * interface-address query gives it (here SIOCGIFADDR).
 */
#ifndef PLAT_IFADDR_H
#define PLAT_IFADDR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The IPv4 address of interface ifname (cut to 15 characters) as dotted
 * text in text (at least 16 bytes): 1 when it has one, 0 when the interface
 * has no IPv4 address, -1 with errno when it cannot be queried (ENODEV for
 * an interface that does not exist).
 */
int plat_if_ipv4_addr(const char *ifname, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
