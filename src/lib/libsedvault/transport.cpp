// SECURITY PROTOCOL IN and OUT through USCSICMD.
//
// The Opal exchange sends the packet's 512-byte image with an OUT, then
// fetches the reply with an IN on the drive's ComID. The CDBs carry INC_512
// and a transfer length of one block, so the amount they move agrees with
// the buffer under SPC-4 (a drive that checks the length works too).
//
// Retries: an OUT that fails with ECOMM is repeated up to 5 times after
// 130, 190, 250, 310 and 370 ms; a reply whose method status is the
// caller's retry status (SP_BUSY for a session open) is sent again up to 3
// times after 140, 200 and 260 ms. A recorded signal stops the retries.

#include "tcg_transport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "opal_packet.h"
#include "plat_dev.h"
#include "plat_syslog.h"
#include "tcg_debug.h"
#include "tcg_errno.h"
#include "tcg_runtime.h"

namespace {

constexpr int ecomm_retries = 5;
constexpr int status_retries = 3;

} // namespace

boolean_t send_uscsi(int fd, const uint8_t *cdb, uint8_t cdb_len, uint8_t *buf, size_t len, int flags)
{
    return send_uscsi_sensed(fd, cdb, cdb_len, buf, len, flags, nullptr);
}

boolean_t send_uscsi_sensed(int fd, const uint8_t *cdb, uint8_t cdb_len, uint8_t *buf, size_t len, int flags,
                            boolean_t *no_such_command)
{
    struct uscsi_cmd cmd;
    uint8_t sense[TCG_SENSE_LEN];
    memset(&cmd, 0, sizeof(cmd));
    memset(sense, 0, sizeof(sense));
    cmd.uscsi_cdb = (caddr_t)cdb;
    cmd.uscsi_cdblen = cdb_len;
    cmd.uscsi_bufaddr = (caddr_t)buf;
    cmd.uscsi_buflen = len;
    cmd.uscsi_timeout = 30;
    cmd.uscsi_rqbuf = (caddr_t)sense;
    cmd.uscsi_rqlen = sizeof(sense);
    cmd.uscsi_flags = flags | (cdb[0] == 0xA2 ? USCSI_READ : 0) | (no_such_command != nullptr ? USCSI_RQENABLE : 0);
    if (no_such_command != nullptr)
        *no_such_command = B_FALSE;
    if (plat_ioctl(fd, USCSICMD, (intptr_t)&cmd) < 0) {
        int err = tcg_errno_now();
        tcg_debug_printf("Failed send_uscsi() for 0x%x, errno %d\n", cdb[0], err);
        // CHECK CONDITION, ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE (20/00).
        if (no_such_command != nullptr && cmd.uscsi_status == STATUS_CHECK && (sense[2] & 0x0F) == 0x05 &&
            tcg_is_scsi_sense_error(&cmd, 0x20, 0x00))
            *no_such_command = B_TRUE;
        errno = err;
        return B_FALSE;
    }
    return B_TRUE;
}

void tcg_security_cdb(uint8_t cdb[12], uint8_t opcode, uint8_t protocol, uint16_t comid)
{
    memset(cdb, 0, 12);
    cdb[0] = opcode;
    cdb[1] = protocol;
    cdb[2] = (uint8_t)(comid >> 8);
    cdb[3] = (uint8_t)comid;
    cdb[4] = 0x80; // INC_512
    cdb[9] = 1;    // one 512-byte block
}

slice_t *send_security_two_way(opal_v2_packet_t *packet, int *status, int retry_status)
{
    tcg_drv_data_t *drv = packet->op_drv_data;
    slice_t *request = packet_alldata(packet);
    slice_t *reply = slice_create(OPAL_PACKET_SIZE, SET_LENGTH_TO_SIZE);
    if (request == nullptr || reply == nullptr) {
        slice_destroy(request);
        slice_destroy(reply);
        *status = TCGSTATUS_NO_MEMORY;
        return nullptr;
    }
    uint8_t out_cdb[12], in_cdb[12];
    tcg_security_cdb(out_cdb, 0xB5, 1, drv->odd_comm_id);
    tcg_security_cdb(in_cdb, 0xA2, 1, drv->odd_comm_id);
    int ecomm = 0, busy = 0;
    bool closing = slice_data(request)[56] == 0xFA; // an end of session, answered by one
    for (;;) {
        if (tcg_signal_pending() && !closing) {
            *status = TCGSTATUS_FAIL; // a signal ends the operation; only a session close still goes out
            break;
        }
        if (!send_uscsi(drv->odd_fd, out_cdb, 12, slice_data(request), OPAL_PACKET_SIZE, 0)) {
            if (errno == SV_ECOMM && ecomm < ecomm_retries && !tcg_signal_pending()) {
                tcg_pause_ms(130 + 60 * (uint32_t)ecomm++);
                tcg_debug_printf("Retry Sec Send uscsi().\n");
                continue;
            }
            *status = TCGSTATUS_OPAL_V2_SEC_PROTO_FAILURE;
            break;
        }
        memset(slice_data(reply), 0, OPAL_PACKET_SIZE);
        if (!send_uscsi(drv->odd_fd, in_cdb, 12, slice_data(reply), OPAL_PACKET_SIZE, 0)) {
            *status = TCGSTATUS_OPAL_V2_SEC_PROTO_FAILURE;
            break;
        }
        const char *text = nullptr;
        if (closing ? check_end_of_session_reply(reply, status, &text) : check_return_status(reply, status, &text)) {
            slice_destroy(request);
            return reply;
        }
        tcg_debug_printf("    ---- Error Response (%s)----\n", text);
        tcg_dump_memory(slice_data(reply), OPAL_PACKET_SIZE, "    ");
        if (*status != TCGSTATUS_NOT_AUTHORIZED)
            plat_syslog(LOG_ERR, "%s returned error '%s'(%d)", drv->odd_ctd_name, text, *status);
        if (retry_status != 0 && *status == retry_status && busy < status_retries && !tcg_signal_pending()) {
            tcg_pause_ms(140 + 60 * (uint32_t)busy++);
            tcg_debug_printf("Retry send_security_two_way() for err %d.\n", *status);
            continue;
        }
        break;
    }
    slice_destroy(request);
    slice_destroy(reply);
    return nullptr;
}

int tcg_get_drv_wwn(tcg_drv_data_t *drv)
{
    static const uint8_t cdb[6] = {0x12, 0x01, 0x83, 0x00, 0xfc, 0x00};
    uint8_t *page = nullptr;
    uint8_t sense[252];
    if (posix_memalign((void **)&page, 4096, 512) != 0)
        return -1;
    memset(page, 0, 512);
    memset(sense, 0, sizeof(sense));
    struct uscsi_cmd cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.uscsi_cdb = (caddr_t)cdb;
    cmd.uscsi_cdblen = sizeof(cdb);
    cmd.uscsi_bufaddr = (caddr_t)page;
    cmd.uscsi_buflen = 512;
    cmd.uscsi_flags = USCSI_RQENABLE | USCSI_READ | USCSI_ISOLATE;
    cmd.uscsi_timeout = 60;
    cmd.uscsi_rqbuf = (caddr_t)sense;
    cmd.uscsi_rqlen = sizeof(sense);
    int ret = -1;
    // The identifier is bytes 8 to 15: a page shorter than that holds none.
    if (plat_ioctl(drv->odd_fd, USCSICMD, (intptr_t)&cmd) == 0 && cmd.uscsi_status == 0 && cmd.uscsi_resid != 512 &&
        512 - cmd.uscsi_resid >= 16) {
        uint64_t wwn = 0;
        for (int i = 8; i < 16; i++)
            wwn = wwn << 8 | page[i];
        drv->odd_wwn = wwn;
        ret = 0;
    }
    free(page);
    return ret;
}
