/*
 * Opal packets and the method-call engine: a ComPacket built around a
 * token stream, sent, its method status judged, its reply handed to a
 * per-call callback; and the end of a session.
 */
#ifndef OPAL_PACKET_H
#define OPAL_PACKET_H

#include <stdint.h>

#include "tcg_drive.h"

/* A packet under construction. */
typedef struct opal_v2_packet {
    slice_t *op_com_packet;  /* ComPacket header, 20 bytes */
    slice_t *op_packet;      /* Packet header, 24 bytes */
    slice_t *op_subpacket;   /* data SubPacket: 12-byte header, then the tokens */
    uint32_t op_total_len;   /* ComPacket length */
    char *op_description;
    tcg_drv_data_t *op_drv_data;
    int op_fd;
} opal_v2_packet_t;

/* The wire image is always this long. */
#define OPAL_PACKET_SIZE 512

typedef enum tcg_op_type {
    TCG_OP_TYPE_OPEN = 1,
    TCG_OP_TYPE_NORMAL = 2,
    TCG_OP_TYPE_CLOSE = 3
} tcg_op_type_t;

/*
 * A reply callback: keeps what the call's reply carries. Its result, when
 * not 0, becomes the call's status.
 */
typedef int (*opal_reply_cb_t)(opal_v2_packet_t *packet, slice_t *reply);

opal_v2_packet_t *packet_create(const char *description, tcg_drv_data_t *drv);
void packet_destroy(opal_v2_packet_t *packet);
boolean_t packet_append_to_subpacket(opal_v2_packet_t *packet, const uint8_t *bytes, uint32_t n);
boolean_t packet_complete(opal_v2_packet_t *packet);
/* The 512-byte wire image (the caller destroys it), or null. */
slice_t *packet_alldata(opal_v2_packet_t *packet);

/*
 * One method call: tokens, then an optional credential framed as a byte
 * string, then the tail. Returns its status.
 */
int common_cmd_request(tcg_drv_data_t *drv, const char *description, const uint8_t *tokens, uint32_t token_len,
                       const slice_t *credential, const uint8_t *tail, uint32_t tail_len, tcg_op_type_t type,
                       opal_reply_cb_t cb);

/*
 * TRUE when the reply's tokens end with a status list whose status is 0;
 * the status and its text in the outputs. A reply shorter than its headers
 * gives 160, one without a status list (empty, zeros, an end of session
 * only) 11.
 */
boolean_t check_return_status(const slice_t *reply, int *status, const char **text);
/* The same for the reply to an end of session: TRUE when its tokens are the end-of-session token alone. */
boolean_t check_end_of_session_reply(const slice_t *reply, int *status, const char **text);
/* 0 when the ComPacket length is below 36, else the SubPacket length. */
uint32_t reply_sz(const slice_t *reply);
/* Ends the open session (nothing is sent when none is open); always 0. */
int close_session(tcg_drv_data_t *drv);
int common_open_session_cb(opal_v2_packet_t *packet, slice_t *reply);
/* The TPer session number of a SyncSession reply (its tokens walked); 0 when there is none. */
uint32_t get_session_id(const slice_t *reply);
/*
 * The TPer session number in n bytes of SyncSession tokens (call, Session
 * Manager, SyncSession, start list, host session number, TPer session
 * number, each atom in any width); FALSE when they are not that or the
 * number is wider than 4 bytes.
 */
boolean_t tcg_sync_session_tsn(const uint8_t *tokens, uint32_t n, uint32_t *tsn);
/* The text of a method status in both families. */
const char *code_to_str(int code);

#endif
