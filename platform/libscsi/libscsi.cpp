// SCSI actions over the pass-through of a disk's node. The CDB length
// follows the operation code's group (SPC); an action remembers the status,
// the sense data and the bytes moved of its last run.

#include "libscsi.h"

#include <plat/uscsi.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "plat_dev.h"

// Builds SCSI commands, sends them to a device node and decodes what comes back. libscsi_init
// gives a handle, libscsi_open a target with an open descriptor, and libscsi_action_alloc an
// action whose CDB the caller completes. libscsi_exec turns the action into a USCSICMD ioctl and
// stores the result in it, where the status, sense and buffer calls read it. Failures are recorded
// in the handle, which actions point to, so it must outlive their use; a success does not clear an
// earlier error.
struct libscsi_hdl {
    libscsi_errno_t error = ESCSI_NONE;
};

struct libscsi_target {
    libscsi_hdl_t *hdl;
    int fd;
};

struct libscsi_action {
    libscsi_hdl_t *hdl;
    uint_t flags;
    // Borrowed from the caller: it must stay valid through libscsi_exec, and libscsi_action_free
    // leaves it alone.
    uint8_t *buf;
    size_t buflen;
    uint8_t cdb[16] = {0};
    size_t cdblen;
    bool ran = false;
    uint8_t status = 0;
    size_t moved = 0;
    uint8_t sense[32] = {0};
    size_t senselen = 0;
};

namespace {

// The CDB length of an operation code's group; 0 for a group without one.
size_t cdb_length(spc3_cmd_t cmd)
{
    // The group is the top three bits of the code: 0x4D >> 5 is 2, so SPC3_CMD_LOG_SENSE gets 10
    // bytes. Groups 3, 6 and 7 have no length here, and libscsi_action_alloc refuses them.
    switch (cmd >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 0;
    }
}

int fail(libscsi_hdl_t *hp, libscsi_errno_t err)
{
    hp->error = err;
    return -1;
}

} // namespace

extern "C" libscsi_hdl_t *libscsi_init(uint_t version, libscsi_errno_t *errp)
{
    libscsi_errno_t err = version == LIBSCSI_VERSION ? ESCSI_NONE : ESCSI_VERSION;
    libscsi_hdl_t *hp = err == ESCSI_NONE ? new (std::nothrow) libscsi_hdl : nullptr;
    if (hp == nullptr && err == ESCSI_NONE)
        err = ESCSI_NOMEM;
    // With no handle to hold the error, errp is the one way to learn why the call failed.
    if (errp != nullptr)
        *errp = err;
    return hp;
}

extern "C" void libscsi_fini(libscsi_hdl_t *hp)
{
    delete hp;
}

extern "C" libscsi_errno_t libscsi_errno(libscsi_hdl_t *hp)
{
    return hp->error;
}

extern "C" const char *libscsi_strerror(libscsi_errno_t err)
{
    switch (err) {
    case ESCSI_NONE: return "no error";
    case ESCSI_NOMEM: return "out of memory";
    case ESCSI_ZERO_LENGTH: return "zero-length buffer for a data transfer";
    case ESCSI_VERSION: return "library version not supported";
    case ESCSI_BADFLAGS: return "invalid action flags";
    case ESCSI_BADCMD: return "operation code of no known command group";
    case ESCSI_NOTSUP: return "engine not supported";
    case ESCSI_IO: return "command could not be sent";
    case ESCSI_NODEV: return "target could not be opened";
    case ESCSI_NOSENSE: return "no sense data";
    case ESCSI_BADSTATE: return "action has not been executed";
    }
    return "unknown error";
}

extern "C" libscsi_target_t *libscsi_open(libscsi_hdl_t *hp, const char *engine, const void *target)
{
    if (engine != nullptr && strcmp(engine, "uscsi") != 0) {
        fail(hp, ESCSI_NOTSUP);
        return nullptr;
    }
    int fd = plat_open(static_cast<const char *>(target), O_RDONLY | O_NDELAY);
    if (fd < 0) {
        fail(hp, ESCSI_NODEV);
        return nullptr;
    }
    auto *tp = new (std::nothrow) libscsi_target{hp, fd};
    if (tp == nullptr) {
        // No target exists to own the descriptor, so it is closed here; tp is then returned as
        // null.
        plat_close(fd);
        fail(hp, ESCSI_NOMEM);
    }
    return tp;
}

extern "C" void libscsi_close(libscsi_hdl_t *, libscsi_target_t *tp)
{
    if (tp == nullptr)
        return;
    plat_close(tp->fd);
    delete tp;
}

extern "C" libscsi_action_t *libscsi_action_alloc(libscsi_hdl_t *hp, spc3_cmd_t cmd, uint_t flags, void *buf,
                                                   size_t buflen)
{
    size_t len = cdb_length(cmd);
    bool both = (flags & LIBSCSI_AF_READ) && (flags & LIBSCSI_AF_WRITE);
    bool data = flags & (LIBSCSI_AF_READ | LIBSCSI_AF_WRITE);
    if (len == 0 || cmd > 0xff) {
        fail(hp, ESCSI_BADCMD);
        return nullptr;
    }
    if (both || (data && buf == nullptr)) {
        fail(hp, ESCSI_BADFLAGS);
        return nullptr;
    }
    if (data && buflen == 0) {
        fail(hp, ESCSI_ZERO_LENGTH);
        return nullptr;
    }
    auto *ap = new (std::nothrow) libscsi_action;
    if (ap == nullptr) {
        fail(hp, ESCSI_NOMEM);
        return nullptr;
    }
    ap->hdl = hp;
    ap->flags = flags;
    ap->buf = static_cast<uint8_t *>(buf);
    // Without a direction flag the length is dropped: a buflen of 512 is stored as 0, so the ioctl
    // is asked to move nothing.
    ap->buflen = data ? buflen : 0;
    ap->cdblen = len;
    ap->cdb[0] = (uint8_t)cmd;
    return ap;
}

extern "C" uint8_t *libscsi_action_get_cdb(const libscsi_action_t *ap)
{
    // Points into the action itself, so it is valid until libscsi_action_free. Just the first
    // cdblen bytes are sent.
    return const_cast<uint8_t *>(ap->cdb);
}

extern "C" int libscsi_exec(libscsi_action_t *ap, libscsi_target_t *tp)
{
    uscsi_cmd cmd;
    // Also sets uscsi_status to 0, so an ioctl that fails with EIO before a status is filled in
    // still reads as GOOD and counts as not sent.
    memset(&cmd, 0, sizeof(cmd));
    cmd.uscsi_flags = (ap->flags & LIBSCSI_AF_READ ? USCSI_READ : USCSI_WRITE) |
                      (ap->flags & LIBSCSI_AF_SILENT ? USCSI_SILENT : 0) |
                      (ap->flags & LIBSCSI_AF_DIAGNOSE ? USCSI_DIAGNOSE : 0) |
                      (ap->flags & LIBSCSI_AF_ISOLATE ? USCSI_ISOLATE : 0) |
                      (ap->flags & LIBSCSI_AF_RQSENSE ? USCSI_RQENABLE : 0);
    cmd.uscsi_timeout = 60;
    cmd.uscsi_cdb = reinterpret_cast<caddr_t>(ap->cdb);
    cmd.uscsi_cdblen = (uint8_t)ap->cdblen;
    cmd.uscsi_bufaddr = reinterpret_cast<caddr_t>(ap->buf);
    cmd.uscsi_buflen = ap->buflen;
    cmd.uscsi_rqbuf = reinterpret_cast<caddr_t>(ap->sense);
    cmd.uscsi_rqlen = sizeof(ap->sense);
    // Cleared before the send so that a failed rerun cannot show the sense data of the run before
    // it.
    ap->ran = false;
    ap->senselen = 0;
    // A completed command that failed with a status other than GOOD returns EIO; that is a run.
    if (plat_ioctl(tp->fd, USCSICMD, reinterpret_cast<intptr_t>(&cmd)) != 0 &&
        !(errno == EIO && cmd.uscsi_status != STATUS_GOOD))
        return fail(ap->hdl, ESCSI_IO);
    ap->ran = true;
    ap->status = (uint8_t)cmd.uscsi_status;
    // The residue is what was not moved: 512 asked with 112 left gives 400.
    ap->moved = cmd.uscsi_buflen - cmd.uscsi_resid;
    // The sense buffer is 32 bytes; with 14 left over, 18 are valid. Any other status leaves the
    // length at 0, which libscsi_action_parse_sense reports as ESCSI_NOSENSE.
    if (ap->status == STATUS_CHECK && (ap->flags & LIBSCSI_AF_RQSENSE))
        ap->senselen = sizeof(ap->sense) - cmd.uscsi_rqresid;
    return 0;
}

extern "C" sam4_status_t libscsi_action_get_status(const libscsi_action_t *ap)
{
    // Reads as 0, the GOOD code, until a command has run, so check the result of libscsi_exec
    // first.
    return static_cast<sam4_status_t>(ap->status);
}

extern "C" int libscsi_action_parse_sense(const libscsi_action_t *ap, uint64_t *keyp, uint64_t *ascp,
                                          uint64_t *ascqp, uint64_t *infop)
{
    const uint8_t *s = ap->sense;
    // The top bit is a flag, not part of the format code: 0xf0 and 0x70 both give 0x70.
    uint8_t code = s[0] & 0x7f;
    uint64_t key, asc, ascq, info = 0;
    if (!ap->ran || ap->senselen == 0)
        return fail(ap->hdl, ESCSI_NOSENSE);
    // Fixed format, current or deferred. The highest byte read is s[13], hence at least 14 bytes.
    if ((code == 0x70 || code == 0x71) && ap->senselen >= 14) {
        key = s[2] & 0xf;
        asc = s[12];
        ascq = s[13];
        // Big-endian: bytes 00 00 12 34 give 0x1234.
        info = (uint64_t)s[3] << 24 | (uint64_t)s[4] << 16 | (uint64_t)s[5] << 8 | s[6];
    } else if ((code == 0x72 || code == 0x73) && ap->senselen >= 4) {
        // Descriptor format keeps these in bytes 1 to 3; info stays 0, as no descriptor is
        // searched for it.
        key = s[1] & 0xf;
        asc = s[2];
        ascq = s[3];
    } else {
        return fail(ap->hdl, ESCSI_NOSENSE);
    }
    // Outputs are written after the format is accepted, so a failed call leaves them untouched; a
    // null pointer skips that value.
    if (keyp)
        *keyp = key;
    if (ascp)
        *ascp = asc;
    if (ascqp)
        *ascqp = ascq;
    if (infop)
        *infop = info;
    return 0;
}

extern "C" int libscsi_action_get_buffer(const libscsi_action_t *ap, uint8_t **bufp, size_t *sizep, size_t *lenp)
{
    if (bufp)
        *bufp = ap->buf;
    if (sizep)
        *sizep = ap->buflen;
    // The count is known for a read that has run. On this failure bufp and sizep are already set;
    // a null lenp avoids the check, so the buffer can be fetched before a run.
    if (lenp != nullptr) {
        if (!ap->ran || !(ap->flags & LIBSCSI_AF_READ))
            return fail(ap->hdl, ESCSI_BADSTATE);
        *lenp = ap->moved;
    }
    return 0;
}

extern "C" void libscsi_action_free(libscsi_action_t *ap)
{
    delete ap;
}

extern "C" const char *libscsi_sense_key_name(uint64_t key)
{
    static const char *const names[] = {"NO SENSE",        "RECOVERED ERROR", "NOT READY",       "MEDIUM ERROR",
                                        "HARDWARE ERROR",  "ILLEGAL REQUEST", "UNIT ATTENTION",  "DATA PROTECT",
                                        "BLANK CHECK",     "VENDOR SPECIFIC", "COPY ABORTED",    "ABORTED COMMAND",
                                        "OBSOLETE",        "VOLUME OVERFLOW", "MISCOMPARE",      "COMPLETED"};
    return key < 16 ? names[key] : "<unknown>";
}

extern "C" const char *libscsi_sense_code_name(uint64_t asc, uint64_t ascq)
{
    static const struct {
        uint8_t asc, ascq;
        const char *name;
    } codes[] = {
        {0x00, 0x00, "no additional sense information"},
        {0x04, 0x00, "logical unit not ready, cause not reportable"},
        {0x04, 0x01, "logical unit is in process of becoming ready"},
        {0x04, 0x02, "logical unit not ready, initializing command required"},
        {0x08, 0x00, "logical unit communication failure"},
        {0x11, 0x00, "unrecovered read error"},
        {0x1a, 0x00, "parameter list length error"},
        {0x20, 0x00, "invalid command operation code"},
        {0x24, 0x00, "invalid field in cdb"},
        {0x25, 0x00, "logical unit not supported"},
        {0x26, 0x00, "invalid field in parameter list"},
        {0x29, 0x00, "power on, reset, or bus device reset occurred"},
        {0x2a, 0x01, "mode parameters changed"},
        {0x2c, 0x00, "command sequence error"},
        {0x3a, 0x00, "medium not present"},
        {0x44, 0x00, "internal target failure"},
        {0x47, 0x00, "scsi parity error"},
    };
    // Both codes must match: 0x04 with 0x03 gives the unknown text, with no fallback to the 0x04,
    // 0x00 entry.
    for (const auto &c : codes)
        if (c.asc == asc && c.ascq == ascq)
            return c.name;
    return "<unknown>";
}
