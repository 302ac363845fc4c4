/*
 * Ioctls of the appliance's NVMe driver on a controller's ":devctl" node
 * (plat_ioctl). Each takes an nvme_ioctl_t: a buffer or value in n_buf of
 * n_len bytes, and an argument in n_arg that the driver overwrites with its
 * answer.
 *
 * The security-session lock keeps the security commands of one owner (a
 * process and thread) from interleaving with another's on the same
 * controller. NVME_IOC_SEC_SESSION_LOCK takes it for the owner carried in
 * n_buf (process id in the low 32 bits, thread id in the high 32 bits, as
 * an nvme_sec_session_t would hold them) with n_len 16; n_arg then holds
 * 0 taken, 4 (EINTR) taken after the previous owner's hold ran out,
 * 17 (EEXIST) this process holds it already, 11 (EAGAIN) another owner
 * holds it. The lock is held by the open node: NVME_IOC_SEC_SESSION_UNLOCK
 * releases it, and so does the node's last close.
 */
#ifndef PLAT_NVME_IOCTL_H
#define PLAT_NVME_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#include <plat/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    size_t n_len;    /* bytes at n_buf, or the size of the value in n_buf */
    uintptr_t n_buf; /* buffer address or value */
    uint64_t n_arg;  /* in: argument; out: the driver's answer */
} nvme_ioctl_t;

/* The owner of a security session. */
typedef struct {
    int32_t req_pid;  /* process id */
    uint32_t req_thr; /* thread id */
    hrtime_t req_time; /* when it was taken (sent as 0) */
} nvme_sec_session_t;

#ifdef __cplusplus
#if UINTPTR_MAX == UINT64_MAX
static_assert(sizeof(nvme_ioctl_t) == 24, "nvme_ioctl_t is 24 bytes");
#endif
static_assert(sizeof(nvme_sec_session_t) == 16, "nvme_sec_session_t is 16 bytes");
#endif

#define NVME_IOC                    (('N' << 24) | ('V' << 16) | ('M' << 8))
#define NVME_IOC_SEC_SESSION_LOCK   (NVME_IOC | 0x0F)
#define NVME_IOC_SEC_SESSION_UNLOCK (NVME_IOC | 0x10)

#ifdef __cplusplus
}
#endif

#endif /* PLAT_NVME_IOCTL_H */
