/*
 * The user SCSI pass-through: one SCSI command sent to a disk's raw device
 * with plat_ioctl(fd, USCSICMD, &cmd).
 *
 * The caller fills in the CDB, the data buffer and its direction, a time-out
 * and, with USCSI_RQENABLE, a request-sense buffer. The ioctl returns 0 when
 * the command completed with GOOD status; otherwise -1 with errno (EIO for a
 * command that completed with another status, which then stands in
 * uscsi_status, with the sense data in the request-sense buffer; the
 * device's own errors such as EACCES for a reservation conflict). Either way
 * the residuals say how many bytes of the data and sense buffers were not
 * transferred.
 */
#ifndef PLAT_USCSI_H
#define PLAT_USCSI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef char *caddr_t;

struct uscsi_cmd {
    int uscsi_flags;          /* USCSI_ flags below */
    short uscsi_status;       /* SCSI status byte of the command */
    short uscsi_timeout;      /* seconds */
    caddr_t uscsi_cdb;        /* the CDB */
    caddr_t uscsi_bufaddr;    /* data buffer */
    size_t uscsi_buflen;      /* its length */
    size_t uscsi_resid;       /* data bytes not transferred */
    uint8_t uscsi_cdblen;     /* CDB length */
    uint8_t uscsi_rqlen;      /* request-sense buffer length */
    uint8_t uscsi_rqstatus;   /* status of the request sense */
    uint8_t uscsi_rqresid;    /* sense bytes not transferred */
    caddr_t uscsi_rqbuf;      /* request-sense buffer */
    uint64_t uscsi_path_instance; /* unused */
};

/* uscsi_flags */
#define USCSI_WRITE    0x00000 /* data out (the default direction) */
#define USCSI_SILENT   0x00001 /* no error messages */
#define USCSI_DIAGNOSE 0x00002 /* no retries, fail at once */
#define USCSI_ISOLATE  0x00004 /* keep the command apart from others */
#define USCSI_READ     0x00008 /* data in */
#define USCSI_RQENABLE 0x10000 /* fill the request-sense buffer */

/* SCSI status bytes */
#define STATUS_GOOD  0x00
#define STATUS_CHECK 0x02
#define STATUS_BUSY  0x08
#define STATUS_RESERVATION_CONFLICT 0x18

/* The ioctl. */
#define USCSIIOC  (0x04 << 8)
#define USCSICMD  (USCSIIOC | 201)

#ifdef __cplusplus
}
#endif

#endif /* PLAT_USCSI_H */
