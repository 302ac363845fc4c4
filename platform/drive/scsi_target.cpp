// SCSI commands of a simulated drive through USCSICMD. One handler per
// opcode in a table; a command the drive does not know completes with
// CHECK CONDITION, ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE.
//
// Completion follows the pass-through's rules: GOOD returns 0 with the data
// residual; CHECK CONDITION returns EIO with uscsi_status 2 and fixed-format
// sense data (18 bytes) in the request-sense buffer when the caller asked
// for it; a reservation conflict returns EACCES; a transport failure its
// errno.
//
// LOG SENSE (0x4D) answers the pages of the drive's entry in the disks file
// (page code and allocation length from the CDB; the smaller of the two is
// moved), with its fault switches: a status, a CHECK CONDITION, or a byte
// count reported beyond or below what was moved.
//
// SECURITY PROTOCOL IN (0xA2) and OUT (0xB5) run under the drive's state
// lock, apply the drive's fault switches, and append one transcript line:
// the CDB, protocol and ComID, and what the protocol handler noted (never
// payload bytes). The faults between two commands are counted in
// ComPackets taken, so a test can stop a change at any point of it.

#include <plat/uscsi.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "drive_device.h"
#include "security_command.h"

namespace drive_sim {

namespace {

struct scsi_result {
    int err = 0;                  /* errno of a failing transport */
    uint8_t status = STATUS_GOOD;
    uint8_t key = 0, asc = 0, ascq = 0; /* sense of a CHECK CONDITION */
    size_t transferred = 0;
    int64_t misreported = 0;      /* bytes reported beyond what was moved */
    bool no_sense = false;        /* a non-GOOD status without sense data */
};

void check_condition(scsi_result &r, uint8_t key, uint8_t asc, uint8_t ascq)
{
    r.status = STATUS_CHECK;
    r.key = key;
    r.asc = asc;
    r.ascq = ascq;
    r.transferred = 0;
}

enum : uint8_t { KEY_ILLEGAL_REQUEST = 0x05 };
enum : uint8_t { ASC_INVALID_OPCODE = 0x20, ASC_INVALID_FIELD_IN_CDB = 0x24, ASC_COMMAND_SEQUENCE_ERROR = 0x2C };

int complete(uscsi_cmd *cmd, const scsi_result &r)
{
    cmd->uscsi_status = r.status;
    cmd->uscsi_resid = cmd->uscsi_buflen - std::min(r.transferred, cmd->uscsi_buflen) - (size_t)r.misreported;
    cmd->uscsi_rqstatus = 0;
    cmd->uscsi_rqresid = cmd->uscsi_rqlen;
    if (r.err != 0)
        return r.err;
    if (r.status == STATUS_GOOD)
        return 0;
    if (r.status == STATUS_CHECK && !r.no_sense && (cmd->uscsi_flags & USCSI_RQENABLE) && cmd->uscsi_rqbuf != nullptr) {
        uint8_t sense[18] = {0x70, 0, r.key, 0, 0, 0, 0, 10, 0, 0, 0, 0, r.asc, r.ascq, 0, 0, 0, 0};
        size_t n = std::min<size_t>(sizeof(sense), cmd->uscsi_rqlen);
        memcpy(cmd->uscsi_rqbuf, sense, n);
        cmd->uscsi_rqresid = (uint8_t)(cmd->uscsi_rqlen - n);
    }
    return EIO;
}

uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// INQUIRY: the vital product data pages 0x00 (supported pages) and 0x83
// (device identification, the WWN as its first designator, NAA binary).
void inquiry(open_drive &od, uscsi_cmd *cmd, const uint8_t *cdb, scsi_result &r)
{
    if (!(cdb[1] & 0x01) || (cdb[2] != 0x00 && cdb[2] != 0x83)) {
        check_condition(r, KEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
        return;
    }
    if (od.desc.faults.inquiry_no_data)
        return; // GOOD, but nothing transferred
    std::vector<uint8_t> page;
    if (cdb[2] == 0x00) {
        page = {0x00, 0x00, 0x00, 0x02, 0x00, 0x83};
    } else {
        page = {0x00, 0x83, 0x00, 0x0C, 0x01, 0x03, 0x00, 0x08};
        for (int i = 7; i >= 0; i--)
            page.push_back((uint8_t)(od.desc.wwn >> (8 * i)));
    }
    size_t alloc = (size_t)cdb[3] << 8 | cdb[4];
    r.transferred = copy_bytes(cmd->uscsi_bufaddr, std::min(alloc, cmd->uscsi_buflen), page);
}

void log_sense(open_drive &od, uscsi_cmd *cmd, const uint8_t *cdb, scsi_result &r)
{
    const disks_sim::disk *d = od.disk;
    if (cmd->uscsi_cdblen < 10 || !(cmd->uscsi_flags & USCSI_READ)) {
        check_condition(r, KEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
        return;
    }
    if (d != nullptr && d->faults.check) {
        const auto &c = *d->faults.check;
        check_condition(r, c[0], c[1], c[2]);
        return;
    }
    if (d != nullptr && d->faults.scsi_status) {
        r.status = *d->faults.scsi_status;
        r.no_sense = true;
        return;
    }
    // Every page control gives the current values.
    if (d == nullptr || d->log_pages.count(cdb[2] & 0x3f) == 0) {
        check_condition(r, KEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
        return;
    }
    auto page = d->log_pages.find(cdb[2] & 0x3f);
    size_t alloc = (size_t)cdb[7] << 8 | cdb[8];
    // A page shorter than asked for (even an empty one) is moved as it is;
    // the caller sees the short transfer in the residual.
    r.transferred = copy_bytes(cmd->uscsi_bufaddr, std::min(alloc, cmd->uscsi_buflen), page->second);
    r.misreported = d->faults.transfer;
}

struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};

std::string sense_text(const scsi_result &r)
{
    if (r.err != 0)
        return r.err == EACCES ? "EACCES" : r.err == EAGAIN ? "EAGAIN" : r.err == ECOMM ? "ECOMM" : strerror(r.err);
    if (r.status == STATUS_GOOD)
        return "good";
    char t[40];
    snprintf(t, sizeof(t), "check condition %02x/%02x/%02x", r.key, r.asc, r.ascq);
    return t;
}

// The faults between two commands (docs/drives.md), at a ComPacket that the
// drive is about to take; false when it does not take it (it is gone).
bool between_commands(command_ctx &c, scsi_result &r)
{
    const fault_switches &f = c.desc.faults;
    drive_state &s = c.s();
    auto fires = [&](const char *name, uint32_t n) { return n != 0 && s.compackets == n && c.state.use_fault(name, 1); };
    if (fires("killAfter", f.kill_after)) {
        std::string why;
        if (c.state.save(why)) // the switch used up, for whoever comes next
            append_transcript(c.desc.ctd, "{\"fault\":\"killAfter\"}");
        kill(getpid(), SIGKILL);
    }
    if (fires("vanishAfter", f.vanish_after))
        s.gone = true;
    if (fires("discoveryFailsAfter", f.discovery_fails_after))
        s.discovery_broken = true;
    if (fires("endSessionsAfter", f.end_sessions_after)) {
        s.sessions.clear();
        s.responses.clear();
        c.note("fault", json_string("endSessionsAfter"));
    }
    if (s.gone) {
        c.note("fault", json_string("vanishAfter"));
        r.err = ENXIO;
        return false;
    }
    s.compackets++;
    return true;
}

// The protocols inside one security command, with its fault switches.
void security_payload(command_ctx &c, bool in, uint8_t proto, uint16_t comid, uint8_t *buf, size_t n, scsi_result &r)
{
    const fault_switches &f = c.desc.faults;
    r.transferred = n;
    if (proto == 1 && comid == 1) {
        if (!in && c.state.use_fault("eagain", f.eagain))
            r.err = EAGAIN;
        else if (in)
            level0_discovery(c, buf, n);
        else
            c.note("request", json_string("Level 0 Discovery"));
    } else if (proto == 1 && c.valid_comid(comid)) {
        if (!in && c.state.use_fault("sense2C00", f.sense_2c00))
            check_condition(r, KEY_ILLEGAL_REQUEST, ASC_COMMAND_SEQUENCE_ERROR, 0);
        else if (!in && c.state.use_fault("ecomm", f.ecomm))
            r.err = ECOMM;
        else if (in)
            compacket_in(c, comid, buf, n);
        else if (between_commands(c, r))
            compacket_out(c, comid, buf, n);
    } else if (proto == 2 && in && (comid == 0 || c.valid_comid(comid))) {
        comid_reply(c, comid, buf, n);
    } else if (proto == 2 && !in && c.valid_comid(comid)) {
        comid_request(c, comid, buf, n);
    } else {
        check_condition(r, KEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
    }
}

// SECURITY PROTOCOL IN and OUT.
void security_protocol(open_drive &od, uscsi_cmd *cmd, const uint8_t *cdb, scsi_result &r)
{
    const drive_desc &d = od.desc;
    bool in = cdb[0] == 0xA2;
    uint8_t proto = cdb[1];
    uint16_t comid = (uint16_t)(cdb[2] << 8 | cdb[3]);
    std::unique_ptr<json_t, json_deleter> line(json_object());
    json_object_set_new(line.get(), "cdb", json_string(to_hex((const uint8_t *)cmd->uscsi_cdb, cmd->uscsi_cdblen).c_str()));
    json_object_set_new(line.get(), "protocol", json_integer(proto));
    json_object_set_new(line.get(), "comId", json_integer(comid));

    locked_state ls;
    std::string why;
    if (cmd->uscsi_cdblen < 12 || d.fam == family::none) {
        check_condition(r, KEY_ILLEGAL_REQUEST, d.fam == family::none ? ASC_INVALID_OPCODE : ASC_INVALID_FIELD_IN_CDB, 0);
    } else if (!ls.open(d, why)) {
        fprintf(stderr, "drive: %s\n", why.c_str());
        r.err = EIO;
    } else {
        if (d.latency_ms != 0)
            usleep(d.latency_ms * 1000);
        size_t want = (size_t)be32(cdb + 6) * ((cdb[4] & 0x80) ? 512 : 1);
        if (d.faults.eacces) {
            r.err = EACCES;
            r.status = STATUS_RESERVATION_CONFLICT;
        } else if (want != cmd->uscsi_buflen && d.faults.strict_cdb_length) {
            check_condition(r, KEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
        } else {
            command_ctx c{d, ls, line.get()};
            security_payload(c, in, proto, comid, (uint8_t *)cmd->uscsi_bufaddr, cmd->uscsi_buflen, r);
        }
        if (!ls.save(why)) {
            fprintf(stderr, "drive: %s\n", why.c_str());
            r.err = EIO;
        }
    }
    json_object_set_new(line.get(), "scsi", json_string(sense_text(r).c_str()));
    char *text = json_dumps(line.get(), JSON_COMPACT | JSON_PRESERVE_ORDER);
    if (text != nullptr) {
        append_transcript(d.ctd, text);
        free(text);
    }
}

// Runs a medium command on the drive's state under its lock and appends its transcript line.
template <class Fn> void medium_command(open_drive &od, uscsi_cmd *cmd, scsi_result &r, Fn fn)
{
    std::unique_ptr<json_t, json_deleter> line(json_object());
    json_object_set_new(line.get(), "cdb", json_string(to_hex((const uint8_t *)cmd->uscsi_cdb, cmd->uscsi_cdblen).c_str()));
    locked_state ls;
    std::string why;
    if (!ls.open(od.desc, why)) {
        fprintf(stderr, "drive: %s\n", why.c_str());
        r.err = EIO;
    } else {
        fn(ls.get());
        if (!ls.save(why)) {
            fprintf(stderr, "drive: %s\n", why.c_str());
            r.err = EIO;
        }
    }
    json_object_set_new(line.get(), "scsi", json_string(sense_text(r).c_str()));
    char *text = json_dumps(line.get(), JSON_COMPACT | JSON_PRESERVE_ORDER);
    if (text != nullptr) {
        append_transcript(od.desc.ctd, text);
        free(text);
    }
}

enum : uint8_t { KEY_NOT_READY = 0x02, ASC_NOT_READY = 0x04, ASCQ_FORMAT_IN_PROGRESS = 0x04 };

// TEST UNIT READY: not ready while a format is still in progress.
void test_unit_ready(open_drive &od, uscsi_cmd *cmd, const uint8_t *, scsi_result &r)
{
    medium_command(od, cmd, r, [&](drive_state &s) {
        if (s.format_polls_left > 0) {
            s.format_polls_left--;
            check_condition(r, KEY_NOT_READY, ASC_NOT_READY, ASCQ_FORMAT_IN_PROGRESS);
        }
    });
}

// FORMAT UNIT with a parameter list header (FMTDATA); IMMED returns at once.
void format_unit(open_drive &od, uscsi_cmd *cmd, const uint8_t *cdb, scsi_result &r)
{
    bool fmtdata = (cdb[1] & 0x10) != 0;
    if (fmtdata && (cmd->uscsi_buflen < 4 || (cmd->uscsi_flags & USCSI_READ))) {
        check_condition(r, KEY_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
        return;
    }
    r.transferred = fmtdata ? 4 : 0;
    medium_command(od, cmd, r, [&](drive_state &s) {
        s.formats++;
        s.format_polls_left = od.desc.faults.format_polls;
    });
}

using scsi_handler = void (*)(open_drive &, uscsi_cmd *, const uint8_t *, scsi_result &);

const struct {
    uint8_t opcode;
    scsi_handler run;
} scsi_commands[] = {
    {0x00, test_unit_ready},
    {0x04, format_unit},
    {0x12, inquiry},
    {0x4D, log_sense},
    {0xA2, security_protocol},
    {0xB5, security_protocol},
};

} // namespace

int scsi_ioctl(open_drive &od, intptr_t arg)
{
    auto *cmd = reinterpret_cast<uscsi_cmd *>(arg);
    if (od.devctl)
        return ENOTTY;
    if (cmd == nullptr || cmd->uscsi_cdb == nullptr || cmd->uscsi_cdblen < 6 || cmd->uscsi_cdblen > 16 ||
        (cmd->uscsi_buflen != 0 && cmd->uscsi_bufaddr == nullptr))
        return EINVAL;
    const auto *cdb = reinterpret_cast<const uint8_t *>(cmd->uscsi_cdb);
    scsi_result r;
    for (const auto &c : scsi_commands)
        if (c.opcode == cdb[0]) {
            c.run(od, cmd, cdb, r);
            return complete(cmd, r);
        }
    check_condition(r, KEY_ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0);
    return complete(cmd, r);
}

} // namespace drive_sim
