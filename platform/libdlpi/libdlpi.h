/*
 * libdlpi: the one DLPI service the system needs, splitting a link name
 * into its provider (driver) name and its instance, the physical point of
 * attachment: "ixgbe0" is provider "ixgbe", instance 0; "vlan100" is "vlan",
 * 100. It is pure text work and reads nothing from the machine.
 */
#ifndef LIBDLPI_H
#define LIBDLPI_H

#include <plat/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest link or provider name with its NUL. */
#define DLPI_LINKNAME_MAX 32

/* Results of the library's calls. */
#define DLPI_SUCCESS  0
#define DLPI_EINVAL   1            /* a null argument */
#define DLPI_EBADLINK 2            /* not a link name */

/*
 * Splits linkname into provider (DLPI_LINKNAME_MAX bytes) and *ppa. A link
 * name is a provider name (letters, digits, '_' or '.', beginning with a
 * letter) followed by a decimal instance without leading zeros, shorter
 * than DLPI_LINKNAME_MAX in all. DLPI_SUCCESS, or DLPI_EBADLINK with the
 * outputs untouched.
 */
int dlpi_parselink(const char *linkname, char *provider, uint_t *ppa);

#ifdef __cplusplus
}
#endif

#endif /* LIBDLPI_H */
