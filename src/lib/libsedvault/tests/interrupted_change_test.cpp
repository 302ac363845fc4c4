// The owner is never locked out, tried at every point of every change.
//
// Each change is stopped once the drive it is tried on has taken n
// ComPackets, for every n between two of the commands it sends that drive,
// by each fault between two commands: a kill -9 (the change then runs in a
// child process, which the drive kills), the drive vanishing, its
// discovery failing, its sessions ended under it. Then the drive is back
// and power-cycled, and the library is asked what the first calls after a
// power loss ask, in either order (the drive as the fault left it is put
// back between the two): unlock with the key file as it then is must open
// the drive, and the drive may not be reported enabled while its global
// range's locks are not enabled (a power cycle would not lock it) or while
// its credential is the MSID (anyone may unlock it). A change that answers
// 0 in spite of a fault leaves the drive as the whole change does.
//
// Points where a fault cannot make a difference are tried once: a failing
// discovery with no discovery after it is the whole change; sessions ended
// where the next command opens one change nothing (no session is open
// between two); a kill leaves what the drive holds and the key file, so
// kills between the same two changes of either are one trial (the key file
// changes only before a drive is opened).

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drive_model.h"
#include "hmon_test.h"
#include "libsedvault.h"
#include "sim_machine.h"
#include "tcg_debug.h"
#include "tcg_keyfile.h"

namespace {

using sv_test::at;
namespace fs = std::filesystem;

// The drives a change is tried on, one at a time: one of each family.
const struct drive_of {
    const char *ctd, *family, *wwn;
    uint64_t wwn_value;
} drives_tried[] = {
    {"c0t5000C500A1B2C3D4d0", "opal2", "5000C500A1B2C3D4", 0x5000C500A1B2C3D4ULL},
    {"c0t5000CCA2A1B2C001d0", "enterprise", "5000CCA2A1B2C001", 0x5000CCA2A1B2C001ULL},
};

const drive_of *tried = nullptr; // the drive of the trial

int on_the_drive(int (*op)(char **, int, sedvault_op_failed))
{
    char *names[] = {const_cast<char *>(tried->ctd)};
    return op(names, 1, nullptr);
}

struct change {
    const char *name;
    std::function<int()> call;
    bool owned; // the drive starts owned, with PIN(P)
};

// Taking a drive into ownership (enable: the Opal drive's enable machine,
// the Enterprise drive's key change from its MSID), giving it up, and a new
// master key (the re-key that every change of the keys runs).
const change changes[] = {
    {"enable", [] { return on_the_drive(libsedvault_enable_authorization); }, false},
    {"disable", [] { return on_the_drive(libsedvault_disable_authorization); }, true},
    {"change_keys", [] { return libsedvault_change_authorization_keys(); }, true},
};

void PrintTo(const change &c, std::ostream *os)
{
    *os << c.name;
}

// The faults between two commands, by their switch; each is tried on both drives.
const char *const faults[] = {"killAfter", "discoveryFailsAfter", "vanishAfter", "endSessionsAfter"};

// The drives file: the drive tried, owned or not, with a fault switch or none.
std::string drives_file(bool owned, const std::string &fault = "")
{
    std::string more;
    if (owned)
        more += ", \"owned\": {\"pin\": \"" + sv_test::hex(sv_test::pin_of(0, tried->wwn_value)) + "\"}";
    if (!fault.empty())
        more += ", \"faults\": {" + fault + "}";
    return "{\"hostid\": \"0x8a3f1c02\", \"drives\": [" + sv_test::drive(tried->ctd, tried->family, tried->wwn, more) +
           "]}\n";
}

bool locks_enabled(json_t *st)
{
    return json_is_true(at(st, {"range", "readLockEnabled"})) && json_is_true(at(st, {"range", "writeLockEnabled"}));
}

// Whether SID (Opal) or BandMaster0 (Enterprise) is on the drive's MSID.
bool on_the_msid(json_t *st)
{
    std::string msid = sv_test::hex_member(st, {"cpin", "MSID"});
    return sv_test::hex_member(st, {"cpin", "SID"}) == msid || sv_test::hex_member(st, {"cpin", "BandMaster0"}) == msid;
}

// What a change leaves on the drive: each credential as the MSID, PIN(P) or
// PIN(S) of the key file as it stands, or another; the Locking SP; the
// global range's locks enabled.
std::string left_on_the_drive(json_t *st)
{
    uint8_t key[TCG_KEY_LEN], pin[TCG_KEY_LEN];
    std::string p, s;
    if (tcg_get_master_key(key, nullptr, 0) == 0) {
        tcg_get_key(key, tried->wwn_value, pin);
        p = sv_test::hex(std::vector<uint8_t>(pin, pin + TCG_KEY_LEN));
    }
    if (tcg_get_secondary_master_key(key) == 0) {
        tcg_get_key(key, tried->wwn_value, pin);
        s = sv_test::hex(std::vector<uint8_t>(pin, pin + TCG_KEY_LEN));
    }
    std::string msid = sv_test::hex_member(st, {"cpin", "MSID"}), out;
    for (const char *who : {"SID", "Admin1", "BandMaster0"}) {
        std::string v = sv_test::hex_member(st, {"cpin", who});
        out += std::string(who) + "=" + (v == msid ? "MSID" : v == p ? "P" : v == s ? "S" : v.empty() ? "-" : "other") + " ";
    }
    return out + "lockingActive=" + (json_is_true(at(st, {"lockingActive"})) ? "1" : "0") +
           " locksEnabled=" + (locks_enabled(st) ? "1" : "0");
}

bool locked(json_t *st)
{
    return (json_is_true(at(st, {"range", "readLockEnabled"})) && json_is_true(at(st, {"range", "readLocked"}))) ||
           (json_is_true(at(st, {"range", "writeLockEnabled"})) && json_is_true(at(st, {"range", "writeLocked"})));
}

// The change in a child process (fork: the same library and drives): its exit status, 128 + signal when killed.
int in_a_child(const std::function<int()> &call)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(call() == 0 ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// What the whole change sent the drive, from its transcript.
struct sent_to_drive {
    uint32_t compackets = 0;
    std::set<uint32_t> before_discovery; // n: a discovery follows the (n + 1)-th ComPacket
    std::set<uint32_t> in_session;       // n: the (n + 1)-th ComPacket is a call in an open session
    std::set<uint32_t> kill_points{1};   // n: the n-th ComPacket changed the drive, or a discovery follows it
};

bool changes_the_drive(const char *method, json_int_t status)
{
    static const std::set<std::string> changing = {"Set", "Activate", "RevertSP", "Revert", "GenKey", "Erase"};
    return method != nullptr && status == 0 && changing.count(method) != 0;
}

sent_to_drive what_was_sent(const char *ctd)
{
    sent_to_drive out;
    for (const auto &line : sv_test::transcript(ctd)) {
        const char *cdb = json_string_value(json_object_get(line.get(), "cdb"));
        const char *method = json_string_value(json_object_get(line.get(), "method"));
        const char *request = json_string_value(json_object_get(line.get(), "request"));
        bool out_cmd = cdb != nullptr && std::string(cdb).rfind("b501", 0) == 0;
        if (out_cmd && request != nullptr && std::string(request) == "Level 0 Discovery" && out.compackets >= 1) {
            out.kill_points.insert(out.compackets);
            if (out.compackets >= 2)
                out.before_discovery.insert(out.compackets - 1);
        }
        if (out_cmd && json_integer_value(json_object_get(line.get(), "comId")) != 1) {
            if (out.compackets >= 1 && (method == nullptr || std::string(method) != "StartSession"))
                out.in_session.insert(out.compackets);
            out.compackets++;
            if (changes_the_drive(method, json_integer_value(json_object_get(line.get(), "status"))))
                out.kill_points.insert(out.compackets);
        }
    }
    return out;
}

// Whether a fault at point n can change what the change does.
bool matters(const char *fault, uint32_t n, const sent_to_drive &sent)
{
    if (std::string(fault) == "discoveryFailsAfter")
        return sent.before_discovery.count(n) != 0;
    if (std::string(fault) == "endSessionsAfter")
        return sent.in_session.count(n) != 0;
    if (std::string(fault) == "killAfter")
        return sent.kill_points.count(n) != 0;
    return true;
}

class InterruptedChange : public ::testing::TestWithParam<change> {
protected:
    void SetUp() override
    {
        sv_test::record_pauses(); // in the children too
        tcg_debug_stat_auth_test = B_TRUE;
    }
    // A new start: the standard key file, the drive as described (state and transcript made anew).
    void fresh(const std::string &file)
    {
        if (key_image_.empty()) {
            sv_test::standard_key_file();
            key_image_ = hmon_test::read_file(sv_test::root() + "/root/.key");
        }
        fs::remove_all(sv_test::root() + "/root");
        fs::remove_all(sv_test::root() + "/etc/diskencryption");
        hmon_test::write_file(sv_test::root() + "/root/.key", key_image_, 0600);
        fs::remove_all(sv_test::root() + "/var/sim/drives");
        hmon_test::write_file(sv_test::root() + "/platform/drives.json", file);
    }
    json_t *state() { return (st_ = sv_test::state(tried->ctd)).get(); }
    std::string state_path() const { return sv_test::root() + "/var/sim/drives/" + tried->ctd + ".json"; }
    uint32_t compackets() { return (uint32_t)json_integer_value(at(state(), {"comPackets"})); }
    // The status query: the drive is not reported enabled while its
    // range's locks are not enabled or its credential is the MSID.
    void check_the_status()
    {
        sv_test::status s = sv_test::query(tried->ctd);
        EXPECT_EQ(s.ret, 0);
        if (s.en) {
            EXPECT_TRUE(locks_enabled(state())) << "reported enabled without its range's locks";
            EXPECT_FALSE(on_the_msid(state())) << "reported enabled on its MSID";
        }
    }
    // After a power cycle, unlock first or the status query first: unlock
    // with the key file opens the drive, and the status is as it stands.
    void check_the_promise(const std::string &trial)
    {
        const std::string as_left = hmon_test::read_file(state_path()); // no command runs now
        for (bool unlock_first : {true, false}) {
            SCOPED_TRACE(trial + (unlock_first ? ", unlock first" : ", status first"));
            hmon_test::write_file(state_path(), as_left);
            std::string why;
            ASSERT_TRUE(drive_sim::power_cycle_drives("all", why)) << why;
            if (!unlock_first)
                check_the_status();
            EXPECT_EQ(libsedvault_unlock_disks_all(nullptr, 0), 0);
            EXPECT_FALSE(locked(state())) << "stays locked";
            check_the_status();
        }
    }
    sv_test::json_ptr st_;
    std::string key_image_;
};

TEST_P(InterruptedChange, EveryDriveStillUnlocksWithTheKeyFile)
{
    const change &c = GetParam();
    for (const drive_of &d : drives_tried) {
        tried = &d;
        SCOPED_TRACE(d.ctd);
        fresh(drives_file(c.owned));
        std::string why;
        ASSERT_TRUE(drive_sim::make_nodes(nullptr, why)) << why;
        ASSERT_EQ(c.call(), 0) << "the change whole";
        const std::string whole = left_on_the_drive(state());
        // The points between two of the change's commands to the drive: after its 1st to its last but one.
        const sent_to_drive sent_whole = what_was_sent(d.ctd);
        const uint32_t sent = compackets();
        ASSERT_EQ(sent_whole.compackets, sent);
        ASSERT_GT(sent, 1u);
        check_the_promise("the change whole");
        for (const char *f : faults)
            for (uint32_t n = 1; n < sent; n++) {
                if (!matters(f, n, sent_whole))
                    continue;
                std::string trial = std::string(f) + " " + std::to_string(n) + " of " + std::to_string(sent);
                fresh(drives_file(c.owned, "\"" + std::string(f) + "\": " + std::to_string(n)));
                bool kill = std::string(f) == "killAfter";
                int rc = kill ? in_a_child(c.call) : c.call();
                EXPECT_EQ(json_integer_value(at(state(), {"faultsUsed", f})), 1) << trial << ": the fault came";
                if (kill) {
                    EXPECT_EQ(rc, 128 + SIGKILL) << trial;
                } else if (rc == 0) {
                    EXPECT_EQ(left_on_the_drive(state()), whole) << trial << ": answered 0 for a change not done";
                }
                hmon_test::write_file(sv_test::root() + "/platform/drives.json", drives_file(false)); // the drive is back
                check_the_promise(trial);
            }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryChange, InterruptedChange, ::testing::ValuesIn(changes),
                         [](const ::testing::TestParamInfo<change> &p) { return std::string(p.param.name); });

} // namespace
