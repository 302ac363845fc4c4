/*
 * The errno values of the library's open results and transport failures,
 * with the platform's numbers. The host's errno is translated once, where a
 * stand-in hands it over (plat_open, plat_ioctl), so every comparison and
 * every errno-style result inside the library uses these.
 */
#ifndef TCG_ERRNO_H
#define TCG_ERRNO_H

enum tcg_errno {
    SV_EPERM = 1,
    SV_ENOENT = 2,
    SV_EINTR = 4,
    SV_EIO = 5,
    SV_EAGAIN = 11,
    SV_ENOMEM = 12,
    SV_EACCES = 13,
    SV_EBUSY = 16,
    SV_EEXIST = 17,
    SV_ENOTTY = 25,
    SV_ETXTBSY = 26,
    SV_EIDRM = 36,
    SV_ENOTSUP = 48,
    SV_ECOMM = 70,
};

/* The platform's value of the host's current errno. */
int tcg_errno_now(void);

#endif
