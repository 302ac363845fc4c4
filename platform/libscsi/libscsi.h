/*
 * libscsi: SCSI commands sent to a target from user level. On the
 * simulated machine a target is a disk's node, opened through the
 * device-node layer; an action's CDB and buffer go to the node's device
 * with the pass-through ioctl (USCSICMD), so the drive model behind the
 * node answers (docs/disks.md).
 *
 * A handle (libscsi_init) holds the last error of the calls made with it;
 * a target and the actions made for it belong to their handle. Actions are
 * single-threaded; separate handles may be used on separate threads.
 */
#ifndef LIBSCSI_H
#define LIBSCSI_H

#include <stddef.h>
#include <stdint.h>

#include <plat/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIBSCSI_VERSION 1

typedef struct libscsi_hdl libscsi_hdl_t;
typedef struct libscsi_target libscsi_target_t;
typedef struct libscsi_action libscsi_action_t;

typedef enum {
    ESCSI_NONE = 0,
    ESCSI_NOMEM,       /* out of memory */
    ESCSI_ZERO_LENGTH, /* a zero-length buffer with a data direction */
    ESCSI_VERSION,     /* a library version not supported */
    ESCSI_BADFLAGS,    /* both data directions, or a direction without a buffer */
    ESCSI_BADCMD,      /* an operation code of no known command group */
    ESCSI_NOTSUP,      /* an engine other than the default */
    ESCSI_IO,          /* the command could not be sent */
    ESCSI_NODEV,       /* the target could not be opened */
    ESCSI_NOSENSE,     /* no sense data to parse */
    ESCSI_BADSTATE,    /* the action has not run */
} libscsi_errno_t;

/* Action flags. */
#define LIBSCSI_AF_READ     0x00000001 /* data in */
#define LIBSCSI_AF_WRITE    0x00000002 /* data out */
#define LIBSCSI_AF_SILENT   0x00000004
#define LIBSCSI_AF_DIAGNOSE 0x00000008 /* no retries; check conditions reported */
#define LIBSCSI_AF_ISOLATE  0x00000010
#define LIBSCSI_AF_RQSENSE  0x00000020 /* collect sense data */

/* SAM-4 status codes. */
typedef enum {
    SAM4_STATUS_GOOD = 0x00,
    SAM4_STATUS_CHECK_CONDITION = 0x02,
    SAM4_STATUS_BUSY = 0x08,
    SAM4_STATUS_RESERVATION_CONFLICT = 0x18,
} sam4_status_t;

typedef uint32_t spc3_cmd_t;
#define SPC3_CMD_LOG_SENSE 0x4D

/* A handle for version LIBSCSI_VERSION; null with *errp on failure. */
libscsi_hdl_t *libscsi_init(uint_t version, libscsi_errno_t *errp);
void libscsi_fini(libscsi_hdl_t *hp);
/* The last error of the handle's calls. */
libscsi_errno_t libscsi_errno(libscsi_hdl_t *hp);
/* The text of an error. */
const char *libscsi_strerror(libscsi_errno_t err);

/* Opens the target at a machine path; engine null is the default one. Null on failure. */
libscsi_target_t *libscsi_open(libscsi_hdl_t *hp, const char *engine, const void *target);
void libscsi_close(libscsi_hdl_t *hp, libscsi_target_t *tp);

/*
 * An action for command cmd with its CDB zeroed but for the operation code,
 * the flags and the caller's buffer (which stays the caller's). Null on
 * failure.
 */
libscsi_action_t *libscsi_action_alloc(libscsi_hdl_t *hp, spc3_cmd_t cmd, uint_t flags, void *buf, size_t buflen);
/* The action's CDB, to fill in before libscsi_exec(). */
uint8_t *libscsi_action_get_cdb(const libscsi_action_t *ap);
/* Sends the action to the target; 0 when the command ran (whatever its status), else -1. */
int libscsi_exec(libscsi_action_t *ap, libscsi_target_t *tp);
sam4_status_t libscsi_action_get_status(const libscsi_action_t *ap);
/* Sense key, additional sense code and qualifier of a ran action's sense data; 0, or -1 without any. */
int libscsi_action_parse_sense(const libscsi_action_t *ap, uint64_t *keyp, uint64_t *ascp, uint64_t *ascqp,
                               uint64_t *infop);
/*
 * The data buffer, its size and the bytes the device moved (valid after
 * libscsi_exec() of a data-in action); 0, or -1 when the count is not known.
 */
int libscsi_action_get_buffer(const libscsi_action_t *ap, uint8_t **bufp, size_t *sizep, size_t *lenp);
void libscsi_action_free(libscsi_action_t *ap);

/* Names of a sense key and of an additional sense code and qualifier (T10 SPC). */
const char *libscsi_sense_key_name(uint64_t key);
const char *libscsi_sense_code_name(uint64_t asc, uint64_t ascq);

#ifdef __cplusplus
}
#endif

#endif /* LIBSCSI_H */
