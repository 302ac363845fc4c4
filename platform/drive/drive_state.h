/*
 * The persistent state of one simulated drive: its credentials, locking
 * settings, data store, media-key generation, open sessions, the replies
 * waiting for a SECURITY PROTOCOL IN, and how much of each fault switch is
 * used up. It lives in <root>/var/sim/drives/<ctd>.json and is made from
 * the drive's description when missing (docs/drives.md).
 *
 * Every command works on the state under an exclusive lock of the drive
 * (a file lock beside the state), so commands of several threads and
 * processes on one drive run one at a time; nothing is kept in memory
 * between commands.
 */
#ifndef DRIVE_STATE_H
#define DRIVE_STATE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "drive_desc.h"

namespace drive_sim {

/* An open TCG session. */
struct session {
    uint16_t comid = 0;
    uint32_t tsn = 0;             /* TPer session number */
    uint32_t hsn = 0;             /* host session number */
    std::string sp;               /* "Admin", "Locking" or "EnterpriseLocking" */
    std::string authority;        /* the signing authority, "Anybody" when none */
    bool write = false;
    std::vector<std::string> authenticated; /* authorities proven with Authenticate */
};

/* The global range (Opal Locking_GlobalRange, Enterprise Band0). */
struct range_state {
    bool read_lock_enabled = false;
    bool write_lock_enabled = false;
    bool read_locked = false;
    bool write_locked = false;
    std::vector<uint32_t> lock_on_reset{0}; /* reset types; 0 is Power Cycle */

    bool locked() const { return (read_lock_enabled && read_locked) || (write_lock_enabled && write_locked); }
};

struct drive_state {
    std::map<std::string, bytes> cpin;       /* credential by authority name */
    std::map<std::string, uint32_t> tries;   /* failed tries by authority name */
    bool user1_enabled = false;
    bool locking_active = false;             /* Opal: the Locking SP is activated */
    range_state range;
    bytes data_store;
    std::vector<std::string> data_store_get_ace{"Admins"}; /* who may read the DataStore */
    std::vector<std::string> data_store_set_ace{"Admins"}; /* who may write it */
    uint64_t key_generation = 0;             /* bumped by every erase */
    uint32_t format_polls_left = 0;          /* TEST UNIT READYs still to answer "format in progress" */
    uint32_t formats = 0;                    /* FORMAT UNITs done */
    std::vector<session> sessions;
    uint32_t next_tsn = 1;
    std::map<uint16_t, bytes> responses;     /* protocol 1 replies by ComID */
    std::map<uint16_t, bytes> p2_responses;  /* protocol 2 replies by ComID */
    std::map<std::string, uint32_t> faults_used;
    uint32_t compackets = 0;                 /* ComPackets taken (the faults between commands count them) */
    bool gone = false;                       /* vanished (vanishAfter) until a power cycle */
    bool discovery_broken = false;           /* discoveryFailsAfter fired, until a power cycle */
};

/* Size of the Opal DataStore table in the model. */
constexpr size_t data_store_size = 512;

/* The state of a drive as it leaves the factory (or its "owned" description). */
drive_state factory_state(const drive_desc &d);

/* Host paths of a drive's files. */
std::string state_dir();
std::string state_path(const std::string &ctd);
std::string transcript_path(const std::string &ctd);
std::string owner_path(const std::string &ctd);

/*
 * The state of one drive, locked for one command. open() takes the lock,
 * completes a write that a dead process left half-way and loads the state
 * (made from the description when missing); save() writes it back in
 * place through a journal in the lock file, so that a process killed in
 * the middle leaves the old state or the new one; the destructor releases
 * the lock.
 */
class locked_state {
public:
    locked_state() = default;
    ~locked_state();
    locked_state(const locked_state &) = delete;
    locked_state &operator=(const locked_state &) = delete;

    bool open(const drive_desc &d, std::string &why);
    bool save(std::string &why);
    drive_state &get() { return state_; }
    const drive_desc &desc() const { return *desc_; }

    /* Uses up one unit of a counted fault switch; true when one was left. */
    bool use_fault(const char *name, uint32_t count);

private:
    int lock_fd_ = -1;
    const drive_desc *desc_ = nullptr;
    drive_state state_;
};

/* Appends one line (compact JSON without the line feed) to the drive's transcript. */
void append_transcript(const std::string &ctd, const std::string &line);

/*
 * A power cycle: every session and waiting reply is dropped, failed tries
 * are forgotten, a stale session of the comIdBusy switch is gone, a drive
 * that vanished is back, a broken discovery whole again, and the global
 * range applies its LockOnReset.
 */
void power_cycle(drive_state &s);

} // namespace drive_sim

#endif
