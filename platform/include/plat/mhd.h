/*
 * The multihost-disk ioctls of SCSI-3 persistent reservations
 * (plat_ioctl on a disk's node): the registered keys and the reservations
 * held, each read into a list that the caller provides. The caller sets
 * listsize to the entries its list has room for; the device sets listlen to
 * the entries it holds and fills the first min(listsize, listlen) of them,
 * so a caller whose list was too small grows it and asks again.
 */
#ifndef PLAT_MHD_H
#define PLAT_MHD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MHIOC (('M' << 8))
#define MHIOCGRP_INKEYS (MHIOC | 5)
#define MHIOCGRP_INRESV (MHIOC | 6)

#define MHIOC_RESV_KEY_SIZE 8

typedef struct mhioc_resv_key {
    uint8_t key[MHIOC_RESV_KEY_SIZE]; /* most significant byte first */
} mhioc_resv_key_t;

typedef struct mhioc_key_list {
    uint32_t listsize;      /* entries of list */
    uint32_t listlen;       /* keys the device holds */
    mhioc_resv_key_t *list;
} mhioc_key_list_t;

typedef struct mhioc_inkeys {
    uint32_t generation;    /* the device's registration generation */
    mhioc_key_list_t *li;
} mhioc_inkeys_t;

typedef struct mhioc_resv_desc {
    mhioc_resv_key_t key;
    uint8_t type;
    uint8_t scope;
    uint32_t scope_specific_addr;
} mhioc_resv_desc_t;

typedef struct mhioc_resv_desc_list {
    uint32_t listsize;
    uint32_t listlen;
    mhioc_resv_desc_t *list;
} mhioc_resv_desc_list_t;

typedef struct mhioc_inresvs {
    uint32_t generation;
    mhioc_resv_desc_list_t *li;
} mhioc_inresvs_t;

#ifdef __cplusplus
static_assert(sizeof(mhioc_resv_key_t) == 8, "mhioc_resv_key_t is 8 bytes");
static_assert(sizeof(mhioc_resv_desc_t) == 16, "mhioc_resv_desc_t is 16 bytes");
}
#endif

#endif /* PLAT_MHD_H */
