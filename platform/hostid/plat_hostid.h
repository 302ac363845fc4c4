/*
 * The machine's host identifier (gethostid). On the simulated machine it is
 * the "hostid" member of <root>/platform/drives.json when that file names
 * one, otherwise the host's own (glibc's gethostid). The value is read at
 * every call, so a test can give the machine an identifier of its choice.
 */
#ifndef PLAT_HOSTID_H
#define PLAT_HOSTID_H

#ifdef __cplusplus
extern "C" {
#endif

/* The host identifier, a 32-bit value. */
long plat_gethostid(void);

#ifdef __cplusplus
}
#endif

#endif /* PLAT_HOSTID_H */
