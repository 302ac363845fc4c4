// The pass-through requests of the fixed-payload family: every command is
// one SECURITY PROTOCOL OUT of a 512-byte payload on ComID 0x07FF and one IN
// of its reply, with INC_512 and a length of one block (four for the data
// store commands); the stack reset goes on protocol 2.

#include <cstdlib>
#include <cstring>

#include "fixed_payload.h"
#include "plat_dev.h"
#include "tcg_transport.h"

namespace {

// Byte 1 is the protocol, bytes 2 and 3 the ComID, and bytes 6 to 9 the big-endian length, counted
// in 512-byte units because byte 4 sets INC_512.
const uint8_t SCSI_SECURITY_OUT_CDB[12] = {0xb5, 0x01, 0x07, 0xff, 0x80, 0, 0, 0, 0, 0x01, 0, 0};
const uint8_t SCSI_SECURITY_IN_CDB[12] = {0xa2, 0x01, 0x07, 0xff, 0x80, 0, 0, 0, 0, 0x01, 0, 0};
const uint8_t SCSI_SECURITY_OUT_CDB_MULTIPLE4[12] = {0xb5, 0x01, 0x07, 0xff, 0x80, 0, 0, 0, 0, 0x04, 0, 0};
const uint8_t SCSI_SECURITY_IN_CDB_MULTIPLE4[12] = {0xa2, 0x01, 0x07, 0xff, 0x80, 0, 0, 0, 0, 0x04, 0, 0};
const uint8_t SCSI_SECURITY_OUT_CDB_TCG_RESET[12] = {0xb5, 0x02, 0x07, 0xff, 0x80, 0, 0, 0, 0, 0x01, 0, 0};
const uint8_t SCSI_SECURITY_IN_CDB_TCG_RESET[12] = {0xa2, 0x02, 0x07, 0xff, 0x80, 0, 0, 0, 0, 0x01, 0, 0};

bool data_store_command(int command)
{
    return command == TCGCMD_WRITE_DATASTORE || command == TCGCMD_READ_DATASTORE;
}

const uint8_t *cdb_for(int command, bool out)
{
    if (data_store_command(command))
        return out ? SCSI_SECURITY_OUT_CDB_MULTIPLE4 : SCSI_SECURITY_IN_CDB_MULTIPLE4;
    if (command == TCGCMD_RESET_SESSION)
        return out ? SCSI_SECURITY_OUT_CDB_TCG_RESET : SCSI_SECURITY_IN_CDB_TCG_RESET;
    return out ? SCSI_SECURITY_OUT_CDB : SCSI_SECURITY_IN_CDB;
}

// Must agree with the length in the CDB that cdb_for picks for the same command: 4 units of 512
// are 2048 bytes.
size_t payload_size(int command)
{
    return data_store_command(command) ? 2048 : 512;
}

// ASC 2Ch with ASCQ 00h is COMMAND SEQUENCE ERROR. Sense is looked at only under CHECK CONDITION.
bool sequence_error(const uscsi_cmd *cmd)
{
    return cmd->uscsi_status == STATUS_CHECK && tcg_is_scsi_sense_error(cmd, 0x2C, 0x00);
}

} // namespace

// "In" is the drive's view: this prepares the OUT command. The payload stays the caller's and must
// hold payload_size(command) bytes, so 2048 for a data store command.
int scsi_tcg_in_cmd_init(struct uscsi_cmd *cmd, uint8_t *payload, int command)
{
    memset(cmd, 0, sizeof(*cmd));
    cmd->uscsi_cdb = (caddr_t)cdb_for(command, true);
    cmd->uscsi_cdblen = 12;
    cmd->uscsi_bufaddr = (caddr_t)payload;
    cmd->uscsi_buflen = payload_size(command);
    cmd->uscsi_flags = USCSI_RQENABLE | USCSI_ISOLATE;
    cmd->uscsi_timeout = 60;
    return 0;
}

// The command owns the reply buffer until scsi_tcg_response_cmd_fini. On -1 its address is still
// null from the memset, so calling fini is harmless then too.
int scsi_tcg_response_cmd_init(struct uscsi_cmd *cmd, int command)
{
    memset(cmd, 0, sizeof(*cmd));
    void *buf = nullptr;
    size_t n = payload_size(command);
    if (posix_memalign(&buf, 4096, n) != 0)
        return -1;
    // A reply shorter than the buffer is followed by zeros, not by old heap contents.
    memset(buf, 0, n);
    cmd->uscsi_cdb = (caddr_t)cdb_for(command, false);
    cmd->uscsi_cdblen = 12;
    cmd->uscsi_bufaddr = (caddr_t)buf;
    cmd->uscsi_buflen = n;
    cmd->uscsi_flags = USCSI_RQENABLE | USCSI_READ | USCSI_ISOLATE;
    cmd->uscsi_timeout = 60;
    return 0;
}

void scsi_tcg_response_cmd_fini(struct uscsi_cmd *cmd)
{
    free(cmd->uscsi_bufaddr);
    // A second call then frees null, which does nothing.
    cmd->uscsi_bufaddr = nullptr;
}

void tcg_update_sense_info(struct uscsi_cmd *cmd, uint8_t *buffer)
{
    memset(buffer, 0, TCG_SENSE_LEN);
    cmd->uscsi_rqbuf = (caddr_t)buffer;
    cmd->uscsi_rqlen = TCG_SENSE_LEN;
    // Starts as "no sense received", so a command that returns none is not matched against the
    // zeroed buffer.
    cmd->uscsi_rqresid = TCG_SENSE_LEN;
}

boolean_t tcg_is_scsi_sense_error(const struct uscsi_cmd *cmd, uint8_t asc, uint8_t ascq)
{
    const auto *s = reinterpret_cast<const uint8_t *>(cmd->uscsi_rqbuf);
    if (s == nullptr || cmd->uscsi_rqresid >= 249)
        return B_FALSE; // fewer than 4 sense bytes
    // The mask drops the VALID bit. Codes 70h and 71h are fixed format, with ASC and ASCQ at bytes
    // 12 and 13; 72h and 73h are descriptor format, with them at 2 and 3.
    if ((s[0] & 0x7f) < 0x72) {
        if (cmd->uscsi_rqresid >= 239)
            return B_FALSE; // fixed format needs 14 bytes
        return s[12] == asc && s[13] == ascq ? B_TRUE : B_FALSE;
    }
    return s[2] == asc && s[3] == ascq ? B_TRUE : B_FALSE;
}

int tcg_send_uscsi_cmd(tcg_drv_data_t *drv, struct uscsi_cmd *out_cmd, struct uscsi_cmd *in_cmd)
{
    uint8_t out_sense[TCG_SENSE_LEN], in_sense[TCG_SENSE_LEN];
    auto send = [drv](uscsi_cmd *c) { return plat_ioctl(drv->odd_fd, USCSICMD, (intptr_t)c) == 0; };
    // The second pass exists only for a sequence error on the first OUT; every other outcome
    // returns at once.
    for (int attempt = 0; attempt < 2; attempt++) {
        if (out_cmd != nullptr) {
            tcg_update_sense_info(out_cmd, out_sense);
            bool ok = send(out_cmd);
            if (!ok && sequence_error(out_cmd)) {
                if (attempt > 0)
                    return -1;
                // Reading the reply still pending lets the drive take a new OUT. That reply is
                // discarded: the next pass reads into the same buffer.
                if (in_cmd != nullptr) {
                    tcg_update_sense_info(in_cmd, in_sense);
                    if (!send(in_cmd) || in_cmd->uscsi_status != 0)
                        return -1;
                }
                continue;
            }
            if (out_cmd->uscsi_status != 0)
                return -1; // CHECK CONDITION with another sense, or another status
        }
        if (in_cmd != nullptr) {
            tcg_update_sense_info(in_cmd, in_sense);
            if (!send(in_cmd) || in_cmd->uscsi_status != 0)
                return -1;
        }
        return 0;
    }
    return -1;
}
