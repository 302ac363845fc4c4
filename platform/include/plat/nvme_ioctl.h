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
/*
 * The driver's administrative ioctls, on a controller's or a namespace's
 * node: the version (an nvme_version_t in n_buf), the Identify Controller and
 * Identify Namespace data (4096 bytes; n_arg 0 on a controller's node names
 * its first namespace), a feature (its identifier in bits 39-32 of n_arg; the
 * host identifier, feature 0x81, is 8 bytes), and the reservation report
 * (24 bytes of header and 24 per registered controller; n_arg the entries
 * the buffer holds).
 */
#define NVME_IOC_IDENTIFY_CTRL      (NVME_IOC | 0x01)
#define NVME_IOC_IDENTIFY_NSID      (NVME_IOC | 0x02)
#define NVME_IOC_GET_FEATURES       (NVME_IOC | 0x05)
#define NVME_IOC_VERSION            (NVME_IOC | 0x07)
#define NVME_IOC_RESV_REPORT        (NVME_IOC | 0x0E)

#define NVME_IDENTIFY_BUFSIZE 4096
#define NVME_FEAT_HOST_ID 0x81

typedef struct {
    uint16_t v_minor;
    uint16_t v_major;
} nvme_version_t;

#ifdef __cplusplus
static_assert(sizeof(nvme_version_t) == 4, "nvme_version_t is 4 bytes");
#endif

#define NVME_IOC_SEC_SESSION_LOCK   (NVME_IOC | 0x0F)
#define NVME_IOC_SEC_SESSION_UNLOCK (NVME_IOC | 0x10)

#ifdef __cplusplus
}
#endif

#endif /* PLAT_NVME_IOCTL_H */
