/*
 * The drives of the simulated machine as <root>/platform/drives.json
 * describes them (docs/drives.md). The file is read whole and checked at
 * once; a malformed file is refused with a message that names the file and
 * the place. Every call reads the file afresh; the parse of the text it
 * held last is kept and serves while the text is the same.
 */
#ifndef DRIVE_DESC_H
#define DRIVE_DESC_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drive_sim {

using bytes = std::vector<uint8_t>;

enum class transport { scsi, nvme };

/* The security protocols a drive speaks. */
enum class family {
    opal2,      /* TCG Opal SSC 2.0 */
    enterprise, /* TCG Enterprise SSC */
    ruby,       /* TCG Ruby SSC */
    none        /* no TCG support: security commands are refused */
};

/* Fault switches: counts are used up (the state remembers how many). */
struct fault_switches {
    uint32_t ecomm = 0;          /* OUTs carrying a ComPacket fail with ECOMM */
    uint32_t eagain = 0;         /* discovery OUTs fail with EAGAIN */
    bool eacces = false;         /* every security command fails with EACCES */
    uint32_t sp_busy = 0;        /* StartSession answers SP_BUSY */
    uint32_t no_sessions = 0;    /* StartSession answers NO_SESSIONS_AVAILABLE */
    bool inquiry_no_data = false; /* INQUIRY transfers no data */
    bool comid_busy = false;     /* a stale session holds the ComID until a stack reset */
    bool lock_held_by_other = false; /* the NVMe session lock is always another owner's */
    bool strict_cdb_length = false;  /* a transfer length that disagrees with the buffer is refused */
    std::optional<uint32_t> discovery_length; /* the Level 0 header's length field */
    bool compact_atoms = false;  /* shortest integer encodings in replies */
    uint32_t try_limit = 0;      /* TryLimit of every credential; 0 none */
    uint32_t sense_2c00 = 0;     /* OUTs carrying a ComPacket fail with CHECK CONDITION 2C/00 */
    uint32_t format_polls = 0;   /* TEST UNIT READY answers "format in progress" this often after a format */
    /*
     * Faults between two commands: each fires once, when the drive has
     * taken n ComPackets and the next one comes (n >= 1; 0 is off).
     */
    uint32_t kill_after = 0;            /* the sender of the next ComPacket dies of SIGKILL before it is taken */
    uint32_t vanish_after = 0;          /* the drive is gone (every ioctl ENXIO) until a power cycle */
    uint32_t discovery_fails_after = 0; /* Level 0 discovery answers a header length of 0 until a power cycle */
    uint32_t end_sessions_after = 0;    /* every session ends and the replies waiting are dropped */
};

struct drive_desc {
    std::string ctd;             /* c0t5000CCA2A1B2C001d0 */
    transport xport = transport::scsi;
    family fam = family::none;
    uint64_t wwn = 0;            /* first designator of INQUIRY page 0x83 */
    bool ssd = false;
    bool locking_supported = true; /* Level 0 Locking feature's LockingSupported bit */
    bool fixed = true;           /* a fixed drive for the disk manager */
    bytes msid;
    bytes psid;
    uint16_t comid_base = 0;
    uint16_t comid_count = 0;
    bool owned = false;          /* taken into ownership at the factory state */
    bytes owned_pin;             /* 32 bytes */
    bool owned_locked = false;
    uint32_t latency_ms = 0;     /* pause per security command */
    fault_switches faults;
    uint32_t index = 0;          /* position in the file */
};

/* The whole file. */
struct drives_file {
    std::optional<uint32_t> hostid; /* the machine's host identifier */
    std::vector<drive_desc> drives; /* in the file's order */
};

/* The drives file of this machine: its host path. */
std::string drives_file_path();

/*
 * Reads and checks the drives file. False with a message naming the file
 * (and the place in it) in why.
 */
bool load_drives_file(drives_file &out, std::string &why);
bool load_drives(std::vector<drive_desc> &out, std::string &why);

/* The drive named ctd; false with why when the file is bad or has no such drive. */
bool find_drive(const std::string &ctd, drive_desc &out, std::string &why);

/* Hexadecimal text of bytes, and back (false for anything else). */
std::string to_hex(const uint8_t *p, size_t n);
inline std::string to_hex(const bytes &b) { return to_hex(b.data(), b.size()); }
bool from_hex(const std::string &text, bytes &out);

} // namespace drive_sim

#endif
