// Opal packets and the method-call engine.
//
// Wire image (512 bytes, big-endian, zero where not stated):
//   4-5 ComID; 16-19 ComPacket length; 20-23 TPer session number;
//   24-27 host session number; 28-31 sequence number; 40-43 Packet length;
//   52-55 SubPacket length (token bytes, unpadded); tokens from 56, zero
//   filler to a multiple of 4 and to 512 bytes.
//
// A call's credential is framed as a byte-string atom between its tokens
// and its tail; packets and replies that carry one are never dumped.

#include "opal_packet.h"

#include <cstdlib>
#include <cstring>

#include "opal_methods.h"
#include "tcg_debug.h"
#include "tcg_runtime.h"
#include "tcg_tokens.h"
#include "tcg_transport.h"

namespace {

// Indexed directly by method status, so the order of the entries is the mapping. Entries 11 and 19
// also supply the text for replies this file rejects itself: no status list, and shorter than the
// headers.
const char *const static_error_codes[] = {
    "Success",          "Not Authorized",      "Obsolete",          "SP Busy",
    "SP Failed",        "SP Disabled",         "SP Frozen",         "No Sessions Available",
    "Uniqueness Conflict", "Insufficient Space", "Insufficient Rows", "Invalid Error Code",
    "Invalid Parameter", "Obsolete",           "Obsolete",          "TPer Malfunction",
    "Transaction Failure", "Response Overflow", "Authority Locked Out", "Reply too small",
};

// 20 bytes of ComPacket header, 24 of Packet header and 12 of SubPacket header come before the
// first token.
constexpr uint32_t token_start = 56;

// Forgets the session only when the reply holds tokens and the first is end of session (0xFA);
// after any other reply the number stays in the handle. Returning 0 leaves the call's own status
// as it was.
int cb_close(opal_v2_packet_t *packet, slice_t *reply)
{
    uint32_t rsz = reply_sz(reply);
    uint8_t first = slice_data(reply)[token_start];
    tcg_debug_printf("cb_close() rsz=%d, val=0x%x\n", (int)rsz, first);
    if (rsz != 0 && first == 0xFA)
        packet->op_drv_data->odd_session_id = 0;
    return 0;
}

} // namespace

const char *code_to_str(int code)
{
    // The lower bound matters as much as the upper one: a negative code would index before the
    // table.
    if (code >= 0 && code < (int)(sizeof(static_error_codes) / sizeof(static_error_codes[0])))
        return static_error_codes[code];
    if (code == 63)
        return "Generic TCG failure";
    return "Unknown error code";
}

// Takes the ComID, session numbers and sequence number from the handle as they stand now, so the
// handle must be up to date before the call. Null means an allocation failed, and then the
// sequence number has not moved.
opal_v2_packet_t *packet_create(const char *description, tcg_drv_data_t *drv)
{
    // Zeroed memory leaves members not yet set as null, which the combined check below relies on
    // to spot a failed allocation.
    auto *p = static_cast<opal_v2_packet_t *>(calloc(1, sizeof(opal_v2_packet_t)));
    if (p == nullptr)
        return nullptr;
    p->op_description = strdup(description != nullptr ? description : "");
    p->op_com_packet = slice_create(20, SET_LENGTH_TO_SIZE);
    p->op_packet = slice_create(24, SET_LENGTH_TO_SIZE);
    p->op_subpacket = slice_create(12, SET_LENGTH_TO_SIZE);
    if (p->op_description == nullptr || p->op_com_packet == nullptr || p->op_packet == nullptr ||
        p->op_subpacket == nullptr) {
        packet_destroy(p);
        return nullptr;
    }
    // Starts at the Packet header's 24 bytes; packet_complete adds the padded SubPacket. The
    // ComPacket's own 20 bytes are not counted.
    p->op_total_len = 24;
    p->op_drv_data = drv;
    p->op_fd = drv->odd_fd;
    // Offsets are relative to each header's slice: 4 here is wire byte 4, while 0, 4 and 8 in the
    // Packet header are wire bytes 20, 24 and 28.
    slice_ushort_at(p->op_com_packet, drv->odd_comm_id, 4);
    slice_uint_at(p->op_packet, drv->odd_session_id, 0);
    slice_uint_at(p->op_packet, drv->odd_hsn, 4);
    slice_uint_at(p->op_packet, drv->odd_sequence_num, 8);
    // Advanced once the packet has taken its number, so the next packet on this handle carries the
    // following one, even if this one is never sent.
    drv->odd_sequence_num++;
    tcg_debug_printf("drv_data->odd_hsn = 0x%x drv_data->odd_sequence_num=%d\n", drv->odd_hsn,
                     (int)drv->odd_sequence_num);
    return p;
}

void packet_destroy(opal_v2_packet_t *packet)
{
    if (packet == nullptr)
        return;
    slice_destroy(packet->op_com_packet);
    slice_destroy(packet->op_packet);
    slice_destroy(packet->op_subpacket);
    free(packet->op_description);
    free(packet);
}

boolean_t packet_append_to_subpacket(opal_v2_packet_t *packet, const uint8_t *bytes, uint32_t n)
{
    return slice_append(packet->op_subpacket, bytes, n);
}

// Call once, after the last token: a second call would count the SubPacket twice in the total. An
// end-of-session packet has 12 + 1 = 13 bytes, so its SubPacket length is 1; padding makes it 16,
// the Packet length 16 and the ComPacket length 24 + 16 = 40.
boolean_t packet_complete(opal_v2_packet_t *packet)
{
    slice_t *sub = packet->op_subpacket;
    // Written before the padding loop, because this length covers the tokens alone while the two
    // outer lengths include the filler.
    slice_uint_at(sub, slice_len(sub) - 12, 8);
    while (slice_len(sub) % 4 != 0)
        if (!slice_append_byte(sub, 0))
            return B_FALSE;
    packet->op_total_len += slice_len(sub);
    slice_uint_at(packet->op_packet, slice_len(sub), 20);
    slice_uint_at(packet->op_com_packet, packet->op_total_len, 16);
    return B_TRUE;
}

slice_t *packet_alldata(opal_v2_packet_t *packet)
{
    uint32_t n = slice_len(packet->op_com_packet) + slice_len(packet->op_packet) + slice_len(packet->op_subpacket);
    // Leaves room for at most 456 bytes of padded tokens after the 56 header bytes, and keeps the
    // filler length below from wrapping.
    if (n > OPAL_PACKET_SIZE)
        return nullptr;
    slice_t *all = slice_create(OPAL_PACKET_SIZE, SET_LENGTH_TO_ZERO);
    if (all == nullptr)
        return nullptr;
    slice_append_slice(all, packet->op_com_packet);
    slice_append_slice(all, packet->op_packet);
    slice_append_slice(all, packet->op_subpacket);
    static const uint8_t zeros[OPAL_PACKET_SIZE] = {0};
    slice_append(all, zeros, OPAL_PACKET_SIZE - n);
    return all;
}

int common_cmd_request(tcg_drv_data_t *drv, const char *description, const uint8_t *tokens, uint32_t token_len,
                       const slice_t *credential, const uint8_t *tail, uint32_t tail_len, tcg_op_type_t type,
                       opal_reply_cb_t cb)
{
    // Must precede packet_create, which copies the number: the open goes out with 0 and the
    // session's next call with 1.
    if (type == TCG_OP_TYPE_OPEN)
        drv->odd_sequence_num = 0;
    tcg_debug_printf("[] ---- %s ---- []\n", description);
    opal_v2_packet_t *packet = packet_create(description, drv);
    if (packet == nullptr)
        return TCGSTATUS_NO_MEMORY;
    bool ok = packet_append_to_subpacket(packet, tokens, token_len);
    if (ok && credential != nullptr) {
        uint32_t n = slice_len(credential);
        uint8_t head[2] = {(uint8_t)(0xA0 | n), 0};
        uint32_t head_len = 1;
        // Up to 15 bytes fit a short atom, whose length sits in the head byte: 10 bytes give 0xAA.
        // From 16 on a medium atom needs a second length byte: 32 bytes give 0xD0 0x20.
        if (n >= 16) {
            head[0] = 0xD0;
            head[1] = (uint8_t)n;
            head_len = 2;
        }
        // The length byte above has already been cut to 8 bits, so this must return before the
        // head is appended.
        if (n > 255) {
            packet_destroy(packet);
            return TCGSTATUS_FAIL; // longer than a one-byte medium atom length frames
        }
        ok = packet_append_to_subpacket(packet, head, head_len) &&
             packet_append_to_subpacket(packet, slice_data(credential), n);
    }
    if (ok && tail != nullptr)
        ok = packet_append_to_subpacket(packet, tail, tail_len);
    // An open is addressed to the session manager, outside any session, so both numbers
    // packet_create copied from the handle are overwritten with 0.
    if (ok && type == TCG_OP_TYPE_OPEN) {
        slice_uint_at(packet->op_packet, 0, 0);
        slice_uint_at(packet->op_packet, 0, 4);
    }
    if (!ok || !packet_complete(packet)) {
        packet_destroy(packet);
        return TCGSTATUS_NO_MEMORY;
    }
    if (tcg_debug_output != 0) {
        if (credential != nullptr) {
            tcg_debug_printf("    %s: %u token bytes with a credential (not shown)\n", description,
                             (unsigned)(slice_len(packet->op_subpacket) - 12));
        } else if (slice_t *image = packet_alldata(packet)) {
            tcg_dump_memory(slice_data(image), OPAL_PACKET_SIZE, "    ");
            slice_destroy(image);
        }
    }
    int status = 0;
    slice_t *reply = send_security_two_way(packet, &status, type == TCG_OP_TYPE_OPEN ? TCGSTATUS_SP_BUSY : 0);
    // Without a reply the callback is skipped and the status from the send stands. With one, the
    // callback runs even if that status is a failure, and must copy whatever it keeps, since the
    // reply is destroyed here.
    if (reply != nullptr) {
        if (cb != nullptr) {
            int cb_status = cb(packet, reply);
            if (cb_status != 0)
                status = cb_status;
        }
        // The MSID reply carries a credential, so it is kept out of the debug output.
        if (tcg_debug_output != 0 && cb != cb_msid) {
            tcg_debug_printf("    ---- Response ----\n");
            tcg_dump_memory(slice_data(reply), OPAL_PACKET_SIZE, "    ");
        }
        slice_destroy(reply);
    }
    packet_destroy(packet);
    return status;
}

namespace {

// The reply's token bytes (the SubPacket's), or false for a reply shorter than its headers (160).
bool reply_tokens(const slice_t *reply, int *status, const char **text, const uint8_t *&tokens, uint32_t &n)
{
    *status = 0;
    *text = code_to_str(0);
    uint32_t len = slice_len(reply);
    const uint8_t *p = slice_data(reply);
    if (len < token_start) {
        *status = TCGSTATUS_OPAL_V2_REPLY_TOO_SMALL;
        *text = code_to_str(19);
        return false;
    }
    tokens = p + token_start;
    n = data_to_uint(p, 52, 4);
    // The subtraction cannot wrap, as replies under 56 bytes have already returned.
    if (n > len - token_start)
        n = 0; // a SubPacket that runs past the reply holds nothing to judge
    return true;
}

boolean_t no_status_list(int *status, const char **text)
{
    *status = TCGSTATUS_INVALID_METHOD;
    *text = code_to_str(11);
    return B_FALSE;
}

} // namespace

boolean_t check_return_status(const slice_t *reply, int *status, const char **text)
{
    const uint8_t *tokens = nullptr;
    uint32_t n = 0, s = 0;
    if (!reply_tokens(reply, status, text, tokens, n))
        return B_FALSE;
    // A reply can be well formed and still fail here; only a status list that reads 0 gives TRUE.
    if (!tcg::reply_status(tokens, n, s))
        return no_status_list(status, text);
    *status = (int)s;
    *text = code_to_str(*status);
    return *status == 0 ? B_TRUE : B_FALSE;
}

// An end-of-session reply has no status list, so check_return_status would reject even a good one
// with 11.
boolean_t check_end_of_session_reply(const slice_t *reply, int *status, const char **text)
{
    const uint8_t *tokens = nullptr;
    uint32_t n = 0;
    if (!reply_tokens(reply, status, text, tokens, n))
        return B_FALSE;
    return tcg::reply_ends_session(tokens, n) ? B_TRUE : no_status_list(status, text);
}

uint32_t reply_sz(const slice_t *reply)
{
    const uint8_t *p = slice_data(reply);
    // 36 is a Packet header plus a SubPacket header (24 + 12). The result is the length the drive
    // claims, not checked against the reply's size, so callers must bound it themselves.
    if (slice_len(reply) < token_start || data_to_uint(p, 16, 4) < 36)
        return 0;
    return data_to_uint(p, 52, 4);
}

boolean_t tcg_sync_session_tsn(const uint8_t *p, uint32_t n, uint32_t *tsn)
{
    // call, Session Manager UID, SyncSession UID, start list, HSN, TSN
    using tcg::read_token;
    uint32_t pos = 0, hsn = 0;
    tcg::token_read a;
    if (!read_token(p, n, pos, a) || !a.control || a.head != 0xF8)
        return B_FALSE;
    // Both UIDs must be 8-byte string atoms, but their values are not compared.
    for (int i = 0; i < 2; i++)
        if (!read_token(p, n, pos, a) || a.control || a.head < 0xA0 || a.len != 8)
            return B_FALSE;
    if (!read_token(p, n, pos, a) || !a.control || a.head != 0xF0)
        return B_FALSE;
    // The host session number is decoded only to step past it to the TPer's, which follows.
    if (!read_token(p, n, pos, a) || !tcg::token_uint(a, hsn) || !read_token(p, n, pos, a) ||
        !tcg::token_uint(a, *tsn))
        return B_FALSE;
    return B_TRUE;
}

uint32_t get_session_id(const slice_t *reply)
{
    uint32_t n = slice_len(reply), sz = reply_sz(reply), tsn = 0;
    if (n <= token_start)
        return 0;
    // Bounds the claimed length by what arrived: a 100-byte reply claiming 200 token bytes is
    // walked for 44.
    uint32_t avail = n - token_start;
    return tcg_sync_session_tsn(slice_data(reply) + token_start, sz < avail ? sz : avail, &tsn) ? tsn : 0;
}

// A reply that is not a SyncSession stores 0, which close_session and the state runner both take
// as no session open.
int common_open_session_cb(opal_v2_packet_t *packet, slice_t *reply)
{
    packet->op_drv_data->odd_session_id = get_session_id(reply);
    return 0;
}

int close_session(tcg_drv_data_t *drv)
{
    if (drv->odd_session_id == 0)
        return 0; // no session open (a revert's ended with its reply): nothing to end
    // Debug aid: each count skips one close, dropping the number here while the drive is sent
    // nothing and its session stays open.
    if (tcg_debug_leave_open_session > 0) {
        tcg_debug_leave_open_session--;
        drv->odd_session_id = 0;
        return 0;
    }
    if (tcg_debug_session_msdelay != 0)
        tcg_pause_ms((uint32_t)tcg_debug_session_msdelay);
    static const uint8_t eos = 0xFA;
    // The status is dropped on purpose of the contract that closing returns 0: a failed close does
    // not stop a state machine. cb_close clears the session number.
    common_cmd_request(drv, "Close Session", &eos, 1, nullptr, nullptr, 0, TCG_OP_TYPE_CLOSE, cb_close);
    if (tcg_debug_session_msdelay != 0)
        tcg_pause_ms((uint32_t)tcg_debug_session_msdelay);
    return 0;
}
