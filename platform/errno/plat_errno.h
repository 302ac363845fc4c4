/*
 * Error codes on the wire. Codes that go into answers, files or peers carry
 * the original platform's values (22 EINVAL, 12 ENOMEM, 1 EPERM, 5 EIO,
 * 2 ENOENT, 13 EACCES, 145 ETIMEDOUT, 48 ENOTSUP, 150 EINPROGRESS, ...).
 * Inside a process every code is the host's errno; these two functions
 * translate at the boundary. Codes that the two platforms share, and codes
 * neither table knows, pass unchanged.
 */
#ifndef PLAT_ERRNO_H
#define PLAT_ERRNO_H

#ifdef __cplusplus
extern "C" {
#endif

/* The wire value of a host errno. */
int plat_wire_errno(int host_errno);

/* The host errno of a wire value. */
int plat_host_errno(int wire_errno);

#ifdef __cplusplus
}
#endif

#endif /* PLAT_ERRNO_H */
