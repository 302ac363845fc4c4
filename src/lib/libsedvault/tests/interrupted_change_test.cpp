// The owner is never locked out, tried at every point of every change.
//
// Changes run one at a time, however many processes start them: the same
// change run by two processes at once answers 0 in both and leaves a key
// file that opens the drive, and a kill of the first at any point lets
// the second have the lock. The status cache follows every change: after
// each change (before a power cycle locks the drive), a good entry of the
// cache file says what the drive says.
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
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drive_model.h"
#include "hmon_test.h"
#include "libsedvault.h"
#include "sim_machine.h"
#include "status_cache.h"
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
    std::vector<const char *> faults_tried = {"killAfter", "discoveryFailsAfter", "vanishAfter", "endSessionsAfter"};
};

// A change run by two processes at once: 0 when both answered 0. A process
// that the drive's fault killed is passed on: once the other has ended,
// this one dies of SIGKILL too.
int by_two_processes(int (*call)())
{
    pid_t pids[2];
    for (pid_t &pid : pids) {
        pid = fork();
        if (pid == 0)
            _exit(call() == 0 ? 0 : 1);
    }
    bool both = true, killed = false;
    for (pid_t pid : pids) {
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            both = false;
            continue;
        }
        killed = killed || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        both = both && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (killed)
        raise(SIGKILL);
    return both ? 0 : 1;
}

// Taking a drive into ownership (enable: the Opal drive's enable machine,
// the Enterprise drive's key change from its MSID), giving it up, and a new
// master key (the re-key that every change of the keys runs).
const change changes[] = {
    {"enable", [] { return on_the_drive(libsedvault_enable_authorization); }, false},
    {"disable", [] { return on_the_drive(libsedvault_disable_authorization); }, true},
    {"change_keys", [] { return libsedvault_change_authorization_keys(); }, true},
    {"change_keys_by_two_processes", [] { return by_two_processes(libsedvault_change_authorization_keys); }, true,
     {"killAfter"}},
};

void PrintTo(const change &c, std::ostream *os)
{
    *os << c.name;
}

// The faults between two commands (by their switch) are each tried on both drives.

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
    // A new start: the standard key file, the drive as described (state and
    // transcript made anew) and, when asked, a status cache file with the
    // drive's entry as it starts (written here: no command reaches the drive).
    void fresh(const std::string &file, bool owned, bool cache)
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
        if (!cache)
            return;
        std::vector<uint8_t> image = sv_test::packed([&](nvlist_t *nvl) {
            nvlist_t *d = nullptr;
            nvlist_alloc(&d, NV_UNIQUE_NAME, 0);
            nvlist_add_boolean_value(d, "auth-supported", B_TRUE);
            nvlist_add_boolean_value(d, "auth-enabled", owned ? B_TRUE : B_FALSE);
            nvlist_add_boolean_value(d, "locked", B_FALSE);
            nvlist_add_int32(d, "type", std::string(tried->family) == "opal2" ? 2 : 1);
            nvlist_add_int32(d, "status", 0);
            nvlist_add_nvlist(nvl, cache_key().c_str(), d);
            nvlist_free(d);
        });
        hmon_test::write_file(cache_path(), std::string(image.begin(), image.end()), 0600);
    }
    std::string cache_path() const { return sv_test::root() + "/etc/diskencryption/status_file"; }
    std::string cache_key() const { return std::string("/dev/rdsk/") + tried->ctd + "p0"; }
    // A good entry of the status cache file says what the drive, asked, says
    // (a drive that cannot be read now tells nothing). false when the file
    // holds no good entry of the drive.
    bool check_the_cache(const std::string &trial)
    {
        SCOPED_TRACE(trial + ": the status cache");
        if (!hmon_test::file_exists(cache_path()))
            return false;
        std::string image = hmon_test::read_file(cache_path());
        boolean_t sup = B_FALSE, en = B_FALSE, lk = B_FALSE;
        if (tcg_cache_entry((const uint8_t *)image.data(), image.size(), cache_key().c_str(), &sup, &en, &lk) != 0)
            return false;
        drive_auth_status_t *all = nullptr;
        int n = libsedvault_get_authorization_status_all(&all);
        for (int i = 0; i < n; i++) {
            if (std::string(all[i].das_dname) == tried->ctd && all[i].das_auth_ret == 0) {
                EXPECT_EQ(sup, all[i].das_sup);
                EXPECT_EQ(en, all[i].das_enabled) << "the cache says the drive is " << (en ? "" : "not ")
                                                  << "enabled";
                EXPECT_EQ(lk, all[i].das_locked) << "the cache says the drive is " << (lk ? "" : "not ") << "locked";
            }
            free(all[i].das_dname);
        }
        free(all);
        return true;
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
    // The status cache file and its copy set aside, as they are: a text for each, "-" for none.
    std::vector<std::string> cache_files() const
    {
        std::vector<std::string> out;
        for (const std::string &f : {cache_path(), cache_path() + ".stale"})
            out.push_back(hmon_test::file_exists(f) ? hmon_test::read_file(f) : "-");
        return out;
    }
    void put_cache_files(const std::vector<std::string> &files) const
    {
        const std::string paths[] = {cache_path(), cache_path() + ".stale"};
        for (size_t i = 0; i < files.size(); i++) {
            fs::remove(paths[i]);
            if (files[i] != "-")
                hmon_test::write_file(paths[i], files[i], 0600);
        }
    }
    // After a power cycle, unlock first or the status query first: unlock
    // with the key file opens the drive, and the status is as it stands.
    // The drive and the status cache are put back as the change left them
    // before each.
    void check_the_promise(const std::string &trial)
    {
        const std::string as_left = hmon_test::read_file(state_path()); // no command runs now
        const std::vector<std::string> cache_as_left = cache_files();
        for (bool unlock_first : {true, false}) {
            SCOPED_TRACE(trial + (unlock_first ? ", unlock first" : ", status first"));
            hmon_test::write_file(state_path(), as_left);
            put_cache_files(cache_as_left);
            std::string why;
            ASSERT_TRUE(drive_sim::power_cycle_drives("all", why)) << why;
            if (!unlock_first)
                check_the_status();
            EXPECT_EQ(libsedvault_unlock_disks_all(nullptr, 0), 0);
            EXPECT_FALSE(locked(state())) << "stays locked";
            check_the_cache(trial + ", after the unlock");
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
        // The points between two of the change's commands to the drive (after
        // its 1st to its last but one) are those of the change without a
        // status cache, which then has none to rewrite.
        fresh(drives_file(c.owned), c.owned, false);
        std::string why;
        ASSERT_TRUE(drive_sim::make_nodes(nullptr, why)) << why;
        ASSERT_EQ(c.call(), 0) << "the change whole";
        const std::string whole = left_on_the_drive(state());
        const sent_to_drive sent_whole = what_was_sent(d.ctd);
        const uint32_t sent = compackets();
        ASSERT_EQ(sent_whole.compackets, sent);
        ASSERT_GT(sent, 1u);
        check_the_promise("the change whole");
        fresh(drives_file(c.owned), c.owned, true);
        ASSERT_EQ(c.call(), 0) << "the change whole, with a status cache";
        EXPECT_TRUE(check_the_cache("the change whole")) << "no entry of the drive";
        for (const char *f : c.faults_tried)
            for (uint32_t n = 1; n < sent; n++) {
                if (!matters(f, n, sent_whole))
                    continue;
                std::string trial = std::string(f) + " " + std::to_string(n) + " of " + std::to_string(sent);
                fresh(drives_file(c.owned, "\"" + std::string(f) + "\": " + std::to_string(n)), c.owned, true);
                bool kill = std::string(f) == "killAfter";
                int rc = kill ? in_a_child(c.call) : c.call();
                EXPECT_EQ(json_integer_value(at(state(), {"faultsUsed", f})), 1) << trial << ": the fault came";
                if (kill) {
                    EXPECT_EQ(rc, 128 + SIGKILL) << trial;
                } else if (rc == 0) {
                    EXPECT_EQ(left_on_the_drive(state()), whole) << trial << ": answered 0 for a change not done";
                }
                check_the_cache(trial);
                hmon_test::write_file(sv_test::root() + "/platform/drives.json", drives_file(false)); // the drive is back
                check_the_promise(trial);
            }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryChange, InterruptedChange, ::testing::ValuesIn(changes),
                         [](const ::testing::TestParamInfo<change> &p) { return std::string(p.param.name); });

} // namespace
