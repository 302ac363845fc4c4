/*
 * Disk ioctls on a disk's raw device (plat_ioctl): the controller behind
 * it and the medium it holds.
 */
#ifndef PLAT_DKIO_H
#define PLAT_DKIO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DK_DEVLEN 16

/* DKIOCINFO: the controller and unit of a disk. */
struct dk_cinfo {
    char dki_cname[DK_DEVLEN]; /* controller driver name: "sd", "nvme", ... */
    uint16_t dki_ctype;        /* controller type (DKC_ below) */
    uint16_t dki_flags;
    uint16_t dki_cnum;         /* controller number */
    uint32_t dki_addr;
    uint32_t dki_space;
    uint32_t dki_prio;
    uint32_t dki_vec;
    char dki_dname[DK_DEVLEN]; /* unit driver name */
    uint32_t dki_unit;         /* unit number */
    uint16_t dki_slave;
    uint16_t dki_partition;
    uint16_t dki_maxtransfer;  /* in 512-byte blocks */
};

#define DKC_SCSI_CCS 13
#define DKC_BLKDEV   31

/* DKIOCGMEDIAINFOEXT: the medium of a disk. */
struct dk_minfo_ext {
    uint32_t dki_media_type;  /* DK_ media types below */
    uint32_t dki_lbsize;      /* logical block size */
    uint64_t dki_capacity;    /* capacity in logical blocks */
    uint32_t dki_pbsize;      /* physical block size */
    uint32_t dki_solid_state; /* non-zero for a solid-state medium */
    uint32_t dki_rpm;         /* rotation rate: 1 non-rotating, 0 unknown */
};

#ifdef __cplusplus
#if UINTPTR_MAX == UINT64_MAX
static_assert(sizeof(struct dk_minfo_ext) == 32, "dk_minfo_ext is 32 bytes on x86-64");
#else
static_assert(sizeof(struct dk_minfo_ext) == 28, "dk_minfo_ext is 28 bytes on i386");
#endif
static_assert(offsetof(struct dk_minfo_ext, dki_capacity) == 8 && offsetof(struct dk_minfo_ext, dki_rpm) == 24,
              "dk_minfo_ext keeps one layout up to dki_rpm in both data models");
#endif

#define DK_FIXED_DISK 0x10001

#define DKIOC              (0x04 << 8)
#define DKIOCINFO          (DKIOC | 3)
#define DKIOCGMEDIAINFOEXT (DKIOC | 48)

#ifdef __cplusplus
}
#endif

#endif /* PLAT_DKIO_H */
