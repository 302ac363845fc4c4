/*
 * The security-protocol transport: SECURITY PROTOCOL OUT (0xB5) and IN
 * (0xA2) through the user SCSI pass-through on the drive's raw device,
 * for SCSI and NVMe drives alike; the NVMe security-session lock; the WWN.
 */
#ifndef TCG_TRANSPORT_H
#define TCG_TRANSPORT_H

#include <plat/uscsi.h>

#include <stddef.h>
#include <stdint.h>

#include "tcg_drive.h"

struct opal_v2_packet;

/* One pass-through command; TRUE when the ioctl succeeds, else errno (platform value) set. */
boolean_t send_uscsi(int fd, const uint8_t *cdb, uint8_t cdb_len, uint8_t *buf, size_t len, int flags);

/*
 * One Opal exchange of a complete packet: OUT, then IN, with the retries of
 * the transport; retry_status (3 for a session open, else 0) is retried as
 * well. The 512-byte reply, or null with *status set.
 */
slice_t *send_security_two_way(struct opal_v2_packet *packet, int *status, int retry_status);

/* An Opal or protocol-2 CDB: opcode, protocol, ComID, INC_512 and one 512-byte block. */
void tcg_security_cdb(uint8_t cdb[12], uint8_t opcode, uint8_t protocol, uint16_t comid);

/* Reads the WWN into odd_wwn: 0, or -1. */
int tcg_get_drv_wwn(tcg_drv_data_t *drv);

/* The NVMe security-session lock (errno-style results, platform values). */
int open_security_session(tcg_drv_data_t *drv, const char *path);
void close_security_session(tcg_drv_data_t *drv);

/* The machine path of the ":devctl" node of the NVMe controller behind a raw device link; 0 or errno. */
int ctdtodev(const char *path, char *out, size_t outlen);

#endif
