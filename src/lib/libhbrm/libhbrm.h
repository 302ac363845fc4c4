/*
 * libhbrm: the heartbeats of replication groups.
 *
 * Other components of the appliance configure, through this library, the
 * heartbeat links (pairs of a local and a remote IP address) that the
 * pseudo-driver hbrm keeps per replication group: register, modify and
 * remove a group, read its heartbeat state, list the registered groups,
 * read per-link heartbeat information, and register or remove every group
 * that a storage pool's configuration file names. Each request opens the
 * driver's administrative node (hbrm_io.h), issues one command (the list
 * and information calls a second one when their buffer was too small) and
 * closes it again; the library keeps no state and may be called from any
 * thread. Every request writes its steps and its result to the system log
 * at priority LOG_LOCAL7 | LOG_INFO (190).
 *
 * Results: 0 done; HBRM_E_* below; -1 when the command failed, an address
 * does not fit its slot, an output list could not be allocated or the pool
 * file could not be read; libnvpair's errno values passed through from a
 * pool file that does not unpack or lacks a member.
 */
#ifndef LIBHBRM_H
#define LIBHBRM_H

#include <stdint.h>

#include <hbrm_io.h>
#include <plat/boolean.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HBRM_E_DEV_OPEN   0x8000  /* the device cannot be opened */
#define HBRM_E_DEV_BUSY   0x8001  /* the device stayed busy through every retry */
#define HBRM_E_NO_OUTPUT  0x8003  /* no output pointer was given */
#define HBRM_E_NOMEM      0x8005  /* out of memory for the request */
#define HBRM_E_DEV_ACCESS 0x8006  /* permission denied on the device */

/* The system-log priority of every message: facility local7, level info. */
#define HBRM_SYSLOG_PRIORITY 190

/* The file of a pool's configuration: "/<pool>/java_config.config", a packed name-value list. */
#define HBRM_POOL_CONFIG "java_config.config"

/* A group's heartbeat as callers give it. */
typedef struct _hbrm_srg_hb {
    srgUniqueID_t srg_id;   /* the group id, terminated */
    int32_t trans_type;     /* transport type */
    char *local_ips;        /* comma-separated local addresses; NULL for none */
    char *remote_ips;       /* comma-separated remote addresses; NULL for none */
} hbrm_srg_hb_t;

/* The registered groups; allocated by the library, freed by the caller with free(). */
typedef struct _hbrm_srg_list {
    uint32_t cnt;
    srgUniqueID_t srgIDs[1]; /* cnt ids */
} hbrm_srg_list_t;

/* A group's links; allocated by the library, freed by the caller with free(). */
typedef struct _hbrm_srg_hb_info_list {
    uint32_t cnt;
    hbrm_srg_hb_info_t hbInfos[1]; /* cnt records */
} hbrm_srg_hb_info_list_t;

/*
 * Registers a group with its addresses (HBRM_CMD_REGISTER). An address of
 * HBRM_IP_SLOT_LEN characters or more is refused with -1 before anything is
 * sent; so is an id that is not terminated within its 128 bytes.
 */
int hbrm_register_srg_hb(const hbrm_srg_hb_t *hb);
/* Removes a group (HBRM_CMD_DEREGISTER with the id, transport 0 and no addresses). */
int hbrm_deregister_srg_hb(srgUniqueID_t *id);
/* Replaces a registered group's addresses and transport (HBRM_CMD_MODIFY). */
int hbrm_modify_registered_srg_hb(const hbrm_srg_hb_t *hb);
/* The group's heartbeat state into *active (HBRM_CMD_STATUS); HBRM_E_NO_OUTPUT for a NULL active. */
int hbrm_get_srg_hb_status(srgUniqueID_t *id, boolean_t *active);
/* The registered groups into a new *list; HBRM_E_NO_OUTPUT for a NULL list, without opening the device. */
int hbrm_get_srg_list(hbrm_srg_list_t **list);
/* The group's links into a new *list; HBRM_E_NO_OUTPUT for a NULL list, without opening the device. */
int hbrm_get_srg_hb_info(srgUniqueID_t *id, hbrm_srg_hb_info_list_t **list);

/*
 * Registers (configure) or removes (cleanup) every group of the pool's
 * "syncrep_heartbeat" list. A failed command does not stop the others; the
 * result is the first failure, 0 only when every command succeeded (and
 * for a pool without groups). A pool name that is empty, holds "/" or is
 * "." or ".." is refused with -1 before any file is opened.
 */
int hbrm_configure_srgs_by_pool(const char *pool);
int hbrm_cleanup_srgs_by_pool(const char *pool);

#ifdef __cplusplus
}
#endif

#endif /* LIBHBRM_H */
