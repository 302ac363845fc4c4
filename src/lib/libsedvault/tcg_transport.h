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
 * The same with the request's sense data asked for: a failure sets
 * *no_such_command when the drive answered that it has no such command
 * (CHECK CONDITION, ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE).
 */
boolean_t send_uscsi_sensed(int fd, const uint8_t *cdb, uint8_t cdb_len, uint8_t *buf, size_t len, int flags,
                            boolean_t *no_such_command);

/*
 * One Opal exchange of a complete packet: OUT, then IN, with the retries of
 * the transport; retry_status (3 for a session open, else 0) is retried as
 * well. The 512-byte reply, or null with *status set.
 */
slice_t *send_security_two_way(struct opal_v2_packet *packet, int *status, int retry_status);

/* An Opal or protocol-2 CDB: opcode, protocol, ComID, INC_512 and one 512-byte block. */
void tcg_security_cdb(uint8_t cdb[12], uint8_t opcode, uint8_t protocol, uint16_t comid);

/*
 * The fixed-payload family's exchange: one OUT request and its IN (either
 * may be null). An OUT refused with CHECK CONDITION, command sequence error
 * (2C/00), is followed by the IN and sent once more. 0 or -1.
 */
int tcg_send_uscsi_cmd(tcg_drv_data_t *drv, struct uscsi_cmd *out_cmd, struct uscsi_cmd *in_cmd);
/* The OUT request of a fixed-payload command (payload of 512 bytes, 2048 for the data store). */
int scsi_tcg_in_cmd_init(struct uscsi_cmd *cmd, uint8_t *payload, int command);
/* The IN request with a new page-aligned reply buffer: 0, or -1; fini frees the buffer. */
int scsi_tcg_response_cmd_init(struct uscsi_cmd *cmd, int command);
void scsi_tcg_response_cmd_fini(struct uscsi_cmd *cmd);
/* Whether the request's sense data carries the additional sense code and qualifier. */
boolean_t tcg_is_scsi_sense_error(const struct uscsi_cmd *cmd, uint8_t asc, uint8_t ascq);
/* Attaches a 252-byte sense buffer. */
void tcg_update_sense_info(struct uscsi_cmd *cmd, uint8_t *buffer);
#define TCG_SENSE_LEN 252

/* Reads the WWN into odd_wwn: 0, or -1. */
int tcg_get_drv_wwn(tcg_drv_data_t *drv);

/* The NVMe security-session lock (errno-style results, platform values). */
int open_security_session(tcg_drv_data_t *drv, const char *path);
void close_security_session(tcg_drv_data_t *drv);

/* The machine path of the ":devctl" node of the NVMe controller behind a raw device link; 0 or errno. */
int ctdtodev(const char *path, char *out, size_t outlen);

#endif
