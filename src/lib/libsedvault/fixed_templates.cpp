// The fixed-payload family's templates and reply rules.
//
// Payload (512 bytes, big-endian, zero where not stated): 4-7 07 ff 00 00
// (ComID 0x07FF, extension 0); 16-19 ComPacket length = 24 + Packet length;
// 20-23 TPer session number; 24-27 host session number; 40-43 Packet
// length = 12 + the token bytes rounded up to a multiple of 4; 52-55
// SubPacket length = the token bytes; tokens from 56. A session on the
// Admin SP carries the host session number 0x11223344, one on the Locking
// SP 0x55667788.
//
// Replies: the SubPacket length L, the method status at byte 52 + L (the
// first element of the status list that ends the tokens), and per command
// the values at the offsets the Enterprise SSC's encodings put them. A
// value the reply's tokens do not reach counts as missing; a reply whose
// tokens do not end with a status list (only the end-of-session token, or
// zeros) is a failure, never a success.


#include <cstring>

#include "fixed_payload.h"
#include "opal_packet.h"
#include "tcg_debug.h"
#include "tcg_tokens.h"

namespace {

using namespace tcg;

const char *const op_descriptions[] = {
    "None",         "Open Session",  "Get MSID",         "End Session",     "Authenticate Bandmaster",
    "Get Global Lock Setting", "Set Key", "Set Locking Status", "Authenticate Sid", "Authenticate EraseMaster0",
    "Erase Disk",   "Write Datastore", "Read Datastore", "Get Random Number", "Unlock Disk",
    "Reset Session",
};

uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Fills a payload around a template's tokens.
void fill(uint8_t *payload, const tokens &t, uint32_t tsn, uint32_t hsn)
{
    memset(payload, 0, TCG_PAYLOAD_SIZE);
    payload[4] = 0x07;
    payload[5] = 0xff;
    uint32_t n = t.size(), packet = 12 + (n + 3) / 4 * 4;
    uint_at(payload, 24 + packet, 16);
    uint_at(payload, tsn, 20);
    uint_at(payload, hsn, 24);
    uint_at(payload, packet, 40);
    uint_at(payload, n, 52);
    memcpy(payload + 56, t.data(), n);
}

int *status_of(tcg_cmd_response_t *r, tcg_cmd_t cmd)
{
    switch (cmd) {
    case TCGCMD_OPEN_SESSION:
        return &r->tcr_open_session_resp.tosr_status;
    case TCGCMD_GET_MSID:
        return &r->tcr_get_msid_resp.tgmr_status;
    case TCGCMD_END_SESSION:
        return &r->tcr_close_session_resp.tcsr_status;
    case TCGCMD_AUTHENTICATE_BANDMASTER:
    case TCGCMD_AUTHENTICATE_SID:
    case TCGCMD_AUTHENTICATE_ERASEMASTER0:
        return &r->tcr_authentication_resp.tar_status;
    case TCGCMD_GET_GLOBAL_LOCK_SETTING:
        return &r->tcr_lock_setting_resp.tlsr_status;
    case TCGCMD_SET_KEY:
        return &r->tcr_set_method_resp.tsmr_status;
    case TCGCMD_SET_LOCKING_STATUS:
    case TCGCMD_UNLOCK_DISK:
        return &r->tcr_set_locking_status_resp.tslr_status;
    case TCGCMD_ERASE_DISK:
        return &r->tcr_erase_disk_resp.tedr_status;
    case TCGCMD_WRITE_DATASTORE:
        return &r->tcr_write_datastore_resp.twdr_status;
    case TCGCMD_READ_DATASTORE:
        return &r->tcr_read_datastore_resp.trdr_status;
    case TCGCMD_GET_RANDOM_NUMBER:
        return &r->tcr_random_number_resp.trnr_status;
    default:
        return &r->tcr_reset_session_resp.trsr_status;
    }
}

// The reply rules of the ComPacket commands: the status of the status list
// that must end the L token bytes from 56, after end of data (the rule of
// both families).
int decipher_compacket(const uint8_t *r, size_t len, tcg_cmd_t cmd, tcg_cmd_response_t *resp)
{
    if (len < 56)
        return TCGSTATUS_FAIL;
    uint32_t l = be32(r + 52);
    if (l == 0)
        return TCGSTATUS_FAIL;
    if (l > len - 56)
        return TCGSTATUS_FAIL; // the SubPacket runs past the reply
    if (cmd == TCGCMD_END_SESSION)
        return reply_ends_session(r + 56, l) ? 0 : TCGSTATUS_FAIL;
    uint32_t method_status = 0;
    if (!reply_status(r + 56, l, method_status)) {
        // A drive that aborts the session answers with no status at all.
        tcg_debug_printf("decipher_tcg_response: %s: the reply's tokens end without a status list\n",
                         tcg_cmd_text(cmd));
        return TCGSTATUS_FAIL;
    }
    int status = (int)method_status;
    size_t end = 56 + (size_t)l; // the reply's tokens end here
    if (status != 0)
        return status;
    switch (cmd) {
    case TCGCMD_OPEN_SESSION: {
        uint32_t tsn = 0;
        if (!tcg_sync_session_tsn(r + 56, l, &tsn))
            return TCGSTATUS_FAIL;
        uint_at(resp->tcr_open_session_resp.tosr_device_session_id, tsn, 0);
        return 0;
    }
    case TCGCMD_GET_MSID:
        if (end < 66 + 32)
            return TCGSTATUS_NO_DATA_IN_REPLY;
        memcpy(resp->tcr_get_msid_resp.tgmr_msid, r + 66, 32);
        return 0;
    case TCGCMD_AUTHENTICATE_BANDMASTER:
    case TCGCMD_AUTHENTICATE_SID:
    case TCGCMD_AUTHENTICATE_ERASEMASTER0:
        return end > 57 && r[57] == 1 ? 0 : TCGSTATUS_NOT_AUTHORIZED;
    case TCGCMD_GET_GLOBAL_LOCK_SETTING: {
        // RangeStart and RangeLength take 9 bytes when non-zero, 1 when zero.
        if (end <= 142)
            return TCGSTATUS_NO_DATA_IN_REPLY;
        size_t k = 16 - (r[127] == 0 ? 8 : 0) - (r[142] == 0 ? 8 : 0);
        if (end <= 182 + k)
            return TCGSTATUS_NO_DATA_IN_REPLY;
        resp->tcr_lock_setting_resp.tlsr_is_auth_enabled = r[161 + k] == 1 && r[182 + k] == 1 ? B_TRUE : B_FALSE;
        return 0;
    }
    default:
        return 0;
    }
}

} // namespace

const char *tcg_cmd_text(int cmd)
{
    return cmd >= 0 && cmd <= 15 ? op_descriptions[cmd] : "Unknown State";
}

void tcg_open_session_payload_init(uint8_t *payload, boolean_t locking_sp)
{
    tokens t;
    t.call(SMUID, START_SESSION)
        .uint4(locking_sp ? TCG_LOCKING_SP_SESSION_ID : TCG_ADMIN_SP_SESSION_ID)
        .id(locking_sp ? ENTERPRISE_LOCKING_SP : ADMIN_SP)
        .op(1)
        .end_call();
    fill(payload, t, 0, 0);
}

void tcg_get_MSID_payload_init(uint8_t *payload, uint32_t tsn)
{
    tokens t;
    t.call(C_PIN_MSID, ENT_GET).op(START_LIST);
    t.op(START_NAME).text("startColumn").text("PIN").op(END_NAME);
    t.op(START_NAME).text("endColumn").text("PIN").op(END_NAME);
    t.op(END_LIST).end_call();
    fill(payload, t, tsn, TCG_ADMIN_SP_SESSION_ID);
}

void tcg_close_session_payload_init(uint8_t *payload, uint32_t tsn, uint32_t hsn)
{
    tokens t;
    t.op(END_OF_SESSION);
    fill(payload, t, tsn, hsn);
}

void tcg_authenticate_payload_init(uint8_t *payload, uint32_t tsn, boolean_t erase_master, const uint8_t *credential)
{
    tokens t;
    t.call(THIS_SP, ENT_AUTHENTICATE).id(erase_master ? ERASEMASTER_AUTHORITY : BANDMASTER0_AUTHORITY);
    t.op(START_NAME).text("Challenge").bytes(credential, TCG_CREDENTIAL_LEN).op(END_NAME).end_call();
    fill(payload, t, tsn, TCG_LOCKING_SP_SESSION_ID);
    explicit_bzero(t.b.data(), t.b.size());
}

void tcg_set_key_payload_init(uint8_t *payload, uint32_t tsn, const uint8_t *credential)
{
    tokens t;
    t.call(C_PIN_BANDMASTER0, ENT_SET).op(START_LIST).op(END_LIST).op(START_LIST).op(START_LIST);
    t.op(START_NAME).text("PIN").bytes(credential, TCG_CREDENTIAL_LEN).op(END_NAME);
    t.op(END_LIST).op(END_LIST).end_call();
    fill(payload, t, tsn, TCG_LOCKING_SP_SESSION_ID);
    explicit_bzero(t.b.data(), t.b.size());
}

namespace {

void set_band0(uint8_t *payload, uint32_t tsn, uint8_t enable, uint8_t locked)
{
    tokens t;
    t.call(LOCKING_GLOBAL_RANGE, ENT_SET).op(START_LIST).op(END_LIST).op(START_LIST).op(START_LIST);
    t.named("ReadLockEnabled", enable).named("WriteLockEnabled", enable).named("ReadLocked", locked);
    t.named("WriteLocked", locked).op(END_LIST).op(END_LIST).end_call();
    fill(payload, t, tsn, TCG_LOCKING_SP_SESSION_ID);
}

} // namespace

void tcg_set_locking_status_payload_init(uint8_t *payload, uint32_t tsn, boolean_t enable)
{
    set_band0(payload, tsn, enable ? 1 : 0, 0);
}

void tcg_unlock_disk_payload_init(uint8_t *payload, uint32_t tsn)
{
    set_band0(payload, tsn, 1, 0);
}

void tcg_get_lock_setting_payload_init(uint8_t *payload, uint32_t tsn)
{
    tokens t;
    t.call(LOCKING_GLOBAL_RANGE, ENT_GET).op(START_LIST).op(END_LIST).end_call();
    fill(payload, t, tsn, TCG_LOCKING_SP_SESSION_ID);
}

void tcg_erase_disk_payload_init(uint8_t *payload, uint32_t tsn)
{
    tokens t;
    t.call(LOCKING_GLOBAL_RANGE, ENT_ERASE).end_call();
    fill(payload, t, tsn, TCG_LOCKING_SP_SESSION_ID);
}

void tcg_reset_session_payload_init(uint8_t *payload)
{
    memset(payload, 0, TCG_PAYLOAD_SIZE);
    payload[0] = 0x07;
    payload[1] = 0xff;
    uint_at(payload, 2, 4); // the stack reset request
}

int decipher_tcg_response(const uint8_t *reply, size_t len, tcg_cmd_t cmd, tcg_cmd_response_t *resp)
{
    int status;
    if (cmd == TCGCMD_RESET_SESSION) {
        // Protocol 2: bytes 8-11 hold the length of the data, 12-15 the success word.
        status = len < 16 || be32(reply + 8) == 0 || be32(reply + 12) != 0 ? TCGSTATUS_FAIL : 0;
    } else {
        status = decipher_compacket(reply, len, cmd, resp);
    }
    *status_of(resp, cmd) = status;
    return status;
}
