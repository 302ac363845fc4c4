/*
 * The replication-group heartbeat pseudo-driver hbrm: its administrative
 * device node, its commands and the records they carry.
 *
 * Every command is one ioctl on "/devices/pseudo/hbrm@0:admin" whose
 * command code is the request and whose argument is an hbrm_iocdata_t: the
 * interface version (HBRM_IOC_VERSION), the input and output buffers with
 * their sizes, and, written back by the driver, its own error code and the
 * number of entries it wrote and has in all. A command that fails returns
 * -1 with errno and leaves its reason in hbrm_error.
 *
 *   HBRM_CMD_REGISTER     input: an hbrm_srg_hb_op_t with addresses; EEXIST for a registered id
 *   HBRM_CMD_DEREGISTER   input: an hbrm_srg_hb_op_t (id only);      ENOENT for an unknown id
 *   HBRM_CMD_MODIFY       input: an hbrm_srg_hb_op_t with addresses; ENOENT for an unknown id
 *   HBRM_CMD_STATUS       input: the id (HBRM_SRG_HB_OP_SIZE(0) bytes); output: a boolean_t
 *   HBRM_CMD_LIST         output: ids of HBRM_SRG_ID_LEN bytes, as many as fit
 *   HBRM_CMD_INFO         input: the id (HBRM_SRG_ID_LEN bytes); output: hbrm_srg_hb_info_t
 *                         records, one per link, as many as fit
 *
 * The records' layouts are the driver's ABI: fixed-width fields, the same
 * for 32-bit and 64-bit callers (buffer addresses travel as uint64).
 * docs/hbrm.md describes the simulated driver.
 */
#ifndef HBRM_IO_H
#define HBRM_IO_H

#include <stddef.h>
#include <stdint.h>

#include <plat/boolean.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HBRM_ADMIN_DEVICE "/devices/pseudo/hbrm@0:admin"
#define HBRM_IOC_VERSION  1

#define HBRM_CMD_REGISTER   0x52000001
#define HBRM_CMD_DEREGISTER 0x52000002
#define HBRM_CMD_MODIFY     0x52000003
#define HBRM_CMD_STATUS     0x52000004
#define HBRM_CMD_LIST       0x52000005
#define HBRM_CMD_INFO       0x52000006

#define HBRM_SRG_ID_LEN  128  /* a group id, terminated */
#define HBRM_IP_SLOT_LEN 40   /* an address slot: a terminated text, zero-filled */

/* The driver's own error codes, in hbrm_error. */
#define HBRM_ERR_NONE    0
#define HBRM_ERR_VERSION 1  /* another interface version (EINVAL) */
#define HBRM_ERR_BUFFER  2  /* a buffer missing, too small or of the wrong size (EINVAL) */
#define HBRM_ERR_ID      3  /* an id that is empty or not terminated (EINVAL) */
#define HBRM_ERR_ADDRESS 4  /* an address slot that is not a terminated IP address (EINVAL) */
#define HBRM_ERR_EXISTS  5  /* the group is registered already (EEXIST) */
#define HBRM_ERR_NOENT   6  /* no such group (ENOENT) */
#define HBRM_ERR_CMD     7  /* an unknown command (ENOTTY) */
#define HBRM_ERR_STATE   8  /* the driver's table could not be read or written (EIO) */

/* A replication-group id. */
typedef char srgUniqueID_t[HBRM_SRG_ID_LEN];

/* The ioctl argument. */
typedef struct hbrm_iocdata {
    uint32_t hbrm_version;           /* always HBRM_IOC_VERSION */
    uint32_t hbrm_error;             /* the driver's error code */
    uint32_t hbrm_ibuf_size;         /* input buffer size */
    uint32_t hbrm_obuf_size;         /* output buffer size */
    uint32_t hbrm_obuf_nentries;     /* entries the driver wrote */
    uint32_t hbrm_obuf_max_nentries; /* entries the driver has in all */
    uint64_t hbrm_ibuf;              /* address of the input buffer */
    uint64_t hbrm_obuf;              /* address of the output buffer */
} hbrm_iocdata_t;

/*
 * The input of register, modify and deregister: the id, the transport, the
 * address counts, then the local addresses and the remote ones, one per
 * slot. The buffer is HBRM_SRG_HB_OP_SIZE(local + remote) bytes.
 */
typedef struct _hbrm_srg_hb_op {
    srgUniqueID_t srg_id;
    int32_t trans_type;
    uint32_t local_ip_count;
    uint32_t remote_ip_count;
    char ip_slots[][HBRM_IP_SLOT_LEN];
} hbrm_srg_hb_op_t;

#define HBRM_SRG_HB_OP_SIZE(naddrs) (144u + HBRM_IP_SLOT_LEN * (uint32_t)(naddrs))

/* One heartbeat link, as the driver reports it. */
typedef struct _hbrm_srg_hb_info {
    char local_ip[HBRM_IP_SLOT_LEN];
    char remote_ip[HBRM_IP_SLOT_LEN];
    boolean_t is_active;
    int32_t trans_type;
} hbrm_srg_hb_info_t;

#ifdef __cplusplus
static_assert(sizeof(hbrm_iocdata_t) == 40, "hbrm_iocdata_t is 40 bytes");
static_assert(offsetof(hbrm_iocdata_t, hbrm_error) == 4 && offsetof(hbrm_iocdata_t, hbrm_ibuf_size) == 8 &&
                  offsetof(hbrm_iocdata_t, hbrm_obuf_size) == 12 && offsetof(hbrm_iocdata_t, hbrm_obuf_nentries) == 16 &&
                  offsetof(hbrm_iocdata_t, hbrm_obuf_max_nentries) == 20 && offsetof(hbrm_iocdata_t, hbrm_ibuf) == 24 &&
                  offsetof(hbrm_iocdata_t, hbrm_obuf) == 32,
              "hbrm_iocdata_t layout");
static_assert(offsetof(hbrm_srg_hb_op_t, trans_type) == 128 && offsetof(hbrm_srg_hb_op_t, local_ip_count) == 132 &&
                  offsetof(hbrm_srg_hb_op_t, remote_ip_count) == 136 && offsetof(hbrm_srg_hb_op_t, ip_slots) == 140,
              "hbrm_srg_hb_op_t layout: address slots from 140");
static_assert(HBRM_SRG_HB_OP_SIZE(3) == 264, "a record with three addresses is 264 bytes");
static_assert(sizeof(hbrm_srg_hb_info_t) == 88 && offsetof(hbrm_srg_hb_info_t, remote_ip) == 40 &&
                  offsetof(hbrm_srg_hb_info_t, is_active) == 80 && offsetof(hbrm_srg_hb_info_t, trans_type) == 84,
              "hbrm_srg_hb_info_t is 88 bytes");
#endif

#ifdef __cplusplus
}
#endif

#endif /* HBRM_IO_H */
