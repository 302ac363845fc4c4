/*
 * libovdsk: one flat record per fixed drive of the machine, and the device
 * paths of SAS disks and NVMe namespaces.
 *
 * ov_disk_iter() gathers each drive's record from the disk manager
 * (libdiskmgt), the device tree (libdevinfo), the fault-management topology
 * (libtopo) and two disk ioctls, and hands the records one by one to the
 * caller's function. The lookups find a disk's device path (below /devices,
 * without minor name) by a SAS address or by the PCI address of its NVMe
 * controller.
 *
 * There is no shared state: every call opens and releases its own handles,
 * so every function may be called from any thread.
 */
#ifndef LIBOVDSK_H
#define LIBOVDSK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A step of the drive walk that failed, as stored in dsk_info_err. */
#define OV_DSK_ERR_ALIAS (-3)
#define OV_DSK_ERR_MEDIA (-4)
#define OV_DSK_ERR_CONTROLLER (-5)
#define OV_DSK_ERR_ATTRIBUTES (-6)
#define OV_DSK_ERR_STATISTICS (-7)
#define OV_DSK_ERR_KSNAME (-9)

/* Longest device path a lookup returns, with its terminator. */
#define OV_DSK_FSPATH_LEN 128

/*
 * One drive, zeroed before the drive is read; texts are terminated and cut
 * to their size. Members of the steps after a failed one stay 0, except
 * dsk_bay, which is -1 whenever no bay was found.
 */
typedef struct ov_dsk_info {
    char dsk_path[256];         /* drive attribute "opath" */
    char dsk_name[128];         /* the drive descriptor's name */
    char dsk_controller[128];   /* the (last) controller associated with the drive */
    char dsk_vid[64];           /* drive attribute "vendor_id" */
    char dsk_prod[64];          /* drive attribute "product_id" */
    char dsk_alias[64];         /* the first alias associated with the drive */
    char dsk_ksname[64];        /* the drive's kernel-statistics name */
    char dsk_serial[64];        /* topology: "serial-number" of group "storage" */
    uint64_t dsk_nblk;          /* media attribute "size" (blocks) */
    uint32_t dsk_blksz;         /* media attribute "blocksize" */
    uint32_t dsk_info_err;      /* 0, or the failed step's OV_DSK_ERR_ code */
    uint32_t dsk_status;        /* drive attribute "status" */
    uint32_t dsk_type;          /* drive attribute "drvtype" */
    uint32_t dsk_soft_errors;   /* diagnostic statistic "nsoft_errors" */
    uint32_t dsk_hard_errors;   /* "nhard_errors" */
    uint32_t dsk_transport_errors; /* "ntransport_errors" */
    int32_t dsk_bay;            /* instance of the disk's "bay" node; -1 for none */
    char dsk_chassis[128];      /* "chassis-id" of group "authority" */
    uint32_t dsk_led_status;    /* "mode" of the bay's "attention-led" or "ident" facility */
    char dsk_revision_id[5];    /* drive attribute "revision_id" */
    uint32_t dsk_rpm;           /* rotation rate from the media-information ioctl */
    uint32_t dsk_is_nvme;       /* 1 when a controller's "ctype" is "nvme" */
    uint32_t dsk_nvme_single_port; /* 1 when the NVMe controller reports one PCI port */
} ov_dsk_info_t;

/* The caller's function: called once per drive; its result is not used. */
typedef int32_t (*ov_disk_f)(ov_dsk_info_t *info);

/*
 * Calls func with the record of every fixed drive. 0 after all drives; -1
 * when the topology cannot be opened or the drive list cannot be read.
 * Per-drive failures reach func only through dsk_info_err.
 */
int32_t ov_disk_iter(ov_disk_f func);

/*
 * The device path of the "sd" disk reached at a SAS address: a multipathed
 * disk by the "ses-sas-address" of one of its online paths, any other by
 * its "target-port"; either value is a prefix of the address given.
 * 0 with the path in path_out (OV_DSK_FSPATH_LEN bytes); -1 when no disk
 * matches or the device tree cannot be read.
 */
int32_t ov_dsk_lookup_fspath(char *sas_address, char *path_out);

/*
 * The device path of the NVMe namespace ("blkdev" under "nvme") whose
 * controller sits at that PCI bus, device and function. 0 with the path in
 * path_out (OV_DSK_FSPATH_LEN bytes); -1 otherwise.
 */
int32_t ov_dsk_lookup_nvme_fspath(int bus, int dev, int func, char *path_out);

#ifdef __cplusplus
}
#endif

#endif /* LIBOVDSK_H */
