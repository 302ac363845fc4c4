// sedvaultctl's drive operations as child processes on machine roots of
// simulated drives: ownership with the failure lines, lock and unlock of
// both families after a power cycle, key rotation, every passcode command
// reading its secrets from standard input, a key exported from one machine
// root and imported on another, revert, sanitize and pool states; and the
// owner never locked out: changes interrupted by a signal or a kill, a
// rotation while an owned drive cannot be reached, the temporaries of a
// killed key-file write; and a call on a read-only or full key folder, or
// on a controller whose owned drives wait for their key import, makes no
// key and leaves every drive opening with its key.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <jansson.h>

#include "hmon_test.h"
#include "sed_machine.h"

namespace {

using hmon_test::sed_drive;
using result = std::pair<int, std::string>;
using namespace std::chrono_literals;

const char *const OPAL = "c0t5000C500A1B2C3D4d0";
const char *const SAS = "c0t5000CCA2A1B2C001d0";
const char *const PLAIN = "c0t5000CCA2A1B2C002d0";
const std::string PSID = "PSIDpsidPSIDpsidPSIDpsidPSIDpsid";

struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

class SedvaultOps : public hmon_test::SedMachine {
protected:
    void SetUp() override
    {
        machine(drives());
        ASSERT_EQ(ctl({"create-keyfile"}).first, 0);
    }
    /* The machine's drives: OPAL (with opal_more among its members), SAS and PLAIN. */
    static std::string drives(const std::string &opal_more = "")
    {
        return "[" + sed_drive(OPAL, "opal2", "5000C500A1B2C3D4", ", \"psid\": \"" + PSID + "\"" + opal_more) + "," +
               sed_drive(SAS, "enterprise", "5000CCA2A1B2C001") + "," + sed_drive(PLAIN, "none", "5000CCA2A1B2C002") +
               "]";
    }
    /* sedvaultctl status of a drive that answers: its output, after it ended with status 0. */
    std::string status(const char *ctd)
    {
        auto [rc, out] = ctl({"status", ctd});
        EXPECT_EQ(rc, 0) << out;
        return out;
    }
    std::string sim_state(const char *ctd) { return hmon_test::read_file(root.at(std::string("var/sim/drives/") + ctd + ".json")); }
};

const std::string OWNED_UNLOCKED = "supported=1 enabled=1 locked=0\n0 Success\n";

TEST_F(SedvaultOps, OwnershipLockAndUnlock)
{
    EXPECT_EQ(ctl({"enable", OPAL, SAS}), (result{0, "0 Success\n"}));
    EXPECT_EQ(status(OPAL), OWNED_UNLOCKED);
    EXPECT_EQ(status(SAS), OWNED_UNLOCKED);
    std::string events = hmon_test::read_file(root.at("var/log/sysmon/events.jsonl"));
    EXPECT_NE(events.find("\"class\":\"authorization.enable.key\""), std::string::npos);
    EXPECT_EQ(ctl({"lock", OPAL}), (result{0, "0 Success\n"}));
    EXPECT_EQ(status(OPAL), "supported=1 enabled=1 locked=1\n0 Success\n");
    EXPECT_EQ(ctl({"lock", SAS}), (result{1, "63 General Failure\n"}));
    EXPECT_EQ(ctl({"cache-create"}).first, 0);
    EXPECT_EQ(simctl({"drive", "power-cycle", SAS}).first, 0);
    EXPECT_EQ(ctl({"unlock", SAS}), (result{0, "0 Success\n"}));
    EXPECT_NE(sim_state(SAS).find("\"readLocked\": false"), std::string::npos) << sim_state(SAS);
    EXPECT_EQ(simctl({"drive", "power-cycle", "all"}).first, 0);
    EXPECT_EQ(ctl({"unlock-all"}), (result{0, "0 Success\n"}));
    for (const char *ctd : {OPAL, SAS})
        EXPECT_NE(sim_state(ctd).find("\"readLocked\": false"), std::string::npos) << ctd;
}

TEST_F(SedvaultOps, RotationDisableAndListLimits)
{
    EXPECT_EQ(ctl({"enable", OPAL, SAS}), (result{0, "0 Success\n"}));
    EXPECT_EQ(ctl({"change-keys"}), (result{0, "0 Success\n"}));
    EXPECT_EQ(status(OPAL), OWNED_UNLOCKED);
    EXPECT_EQ(status(SAS), OWNED_UNLOCKED);
    // A disable that fails for one drive reports it and goes on.
    EXPECT_EQ(ctl({"disable", PLAIN, OPAL}), (result{0, "0 Success\n"}));
    EXPECT_EQ(status(OPAL), "supported=1 enabled=0 locked=0\n0 Success\n");
    std::vector<std::string> many(501, OPAL);
    many.insert(many.begin(), "enable");
    EXPECT_EQ(ctl(many), (result{1, "-1\n"}));
    many[0] = "disable";
    EXPECT_EQ(ctl(many), (result{1, "80 Invalid Device\n"}));
    EXPECT_EQ(ctl({"lock"}).first, 2);
    EXPECT_EQ(ctl({"lock", "-x", OPAL}).first, 2);
}

TEST_F(SedvaultOps, FailedDrivesArePrinted)
{
    root.write("platform/zpools.json", "{\"pools\": []}\n");
    EXPECT_EQ(ctl({"sanitize", PLAIN, SAS}), (result{1, "failed " + std::string(PLAIN) + " -1 Unknown Error Code\n-1\n"}));
}

TEST_F(SedvaultOps, PasscodesFromStandardInput)
{
    ASSERT_EQ(ctl({"enable", OPAL}).first, 0);
    EXPECT_EQ(ctl({"passcode-enable", "-p"}, {}, "s3cret\n"), (result{0, "0 Success\n"}));
    EXPECT_EQ(ctl({"passcode-status"}), (result{0, "true\n"}));
    EXPECT_EQ(ctl({"passcode-enable"}).first, 2);
    EXPECT_EQ(ctl({"lock", "-p", OPAL}, {}, "s3cret\n"), (result{0, "0 Success\n"}));
    EXPECT_EQ(ctl({"unlock", "-p", OPAL}, {}, "wrong\n"), (result{1, "63 General Failure\n"}));
    EXPECT_EQ(ctl({"unlock", "-p", OPAL}, {}, "s3cret\n"), (result{0, "0 Success\n"}));
    EXPECT_EQ(ctl({"unlock", "-p", OPAL}).first, 2); // no passcode line
    std::string key = hmon_test::read_file(root.at("root/.key"));
    EXPECT_EQ(ctl({"passcode-disable", "-f"}).first, 1);
    EXPECT_EQ(hmon_test::read_file(root.at("root/.key")), key);
    EXPECT_EQ(ctl({"passcode-change"}, {}, "s3cret\nn3w\n"), (result{0, "0 Success\n"}));
    EXPECT_EQ(ctl({"passcode-disable", "-p"}, {}, "s3cret\n"), (result{1, "63 General Failure\n"}));
    EXPECT_EQ(ctl({"passcode-disable", "-p"}, {}, "n3w\n"), (result{0, "0 Success\n"}));
    EXPECT_EQ(ctl({"passcode-status"}), (result{1, "false\n"}));
    EXPECT_EQ(ctl({"unlock", "-p", OPAL}, {}, std::string(1025, 'x') + "\n").first, 2);
}

TEST_F(SedvaultOps, KeyExportedFromOneMachineImportedOnAnother)
{
    ASSERT_EQ(ctl({"enable", OPAL, SAS}).first, 0);
    std::string image = root.at("image");
    EXPECT_EQ(ctl({"export-key", image}), (result{0, "0 Success\n"}));
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ctl({"export-key", image}).first, 1); // never over an existing file
    EXPECT_EQ(ctl({"key-valid", image}), (result{0, "true\n"}));
    EXPECT_EQ(ctl({"key-valid", image, OPAL}), (result{0, "true\n"}));
    root.write("garbage", std::string(77, 'g'));
    EXPECT_EQ(ctl({"key-valid", root.at("garbage")}), (result{1, "false\n"}));
    EXPECT_EQ(ctl({"import-key", root.at("garbage")}), (result{1, "-1\n"}));
    // A FIFO named for an image is never waited on, nor is an image written into one.
    std::string fifo = root.at("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string no_file = "sedvaultctl: " + fifo + ": not a regular file\n";
    EXPECT_EQ(ctl({"key-valid", fifo}), (result{1, no_file + "false\n"}));
    EXPECT_EQ(ctl({"import-key", fifo}), (result{1, no_file + "-1\n"}));
    EXPECT_EQ(ctl({"export-key", fifo}), (result{1, "sedvaultctl: " + fifo + ": File exists\n1 Not Authorized\n"}));
    // The other controller: the same drives, no key file of its own.
    hmon_test::MachineRoot other;
    std::filesystem::copy(root.at("platform"), other.at("platform"), std::filesystem::copy_options::recursive);
    std::filesystem::copy(root.at("var/sim"), other.at("var/sim"), std::filesystem::copy_options::recursive);
    auto on_other = [&](std::vector<std::string> args) {
        args.insert(args.begin(), hmon_test::build_path("bin/sedvaultctl"));
        return hmon_test::run(args, {{"PLATFORM_ROOT", other.path()}});
    };
    ASSERT_EQ(hmon_test::run({hmon_test::build_path("bin/simctl"), "drive", "nodes"}, {{"PLATFORM_ROOT", other.path()}})
                  .first,
              0);
    EXPECT_EQ(on_other({"import-required"}), (result{0, "true\n"}));
    EXPECT_EQ(on_other({"import-key", image}), (result{0, "0\n"}));
    EXPECT_EQ(on_other({"status", OPAL}), (result{0, OWNED_UNLOCKED}));
    EXPECT_EQ(on_other({"import-required"}), (result{1, "false\n"}));
}

TEST_F(SedvaultOps, RevertSanitizeAndPoolState)
{
    ASSERT_EQ(ctl({"enable", OPAL}).first, 0);
    root.write("platform/zpools.json",
               "{\"pools\": [{\"name\": \"tank\", \"imported\": true, \"config\": {\"vdev_tree\": {\"children\": [{\"path\": "
               "\"/dev/dsk/" + std::string(OPAL) + "s0\", \"vdev_stats\": [0, 7]}]}}},"
               "{\"name\": \"cold\", \"imported\": false, \"config\": {\"vdev_tree\": {\"children\": [{\"path\": "
               "\"/dev/dsk/" + std::string(PLAIN) + "s0\", \"vdev_stats\": [0, 7]}]}}}]}\n");
    EXPECT_EQ(ctl({"pool-state", "tank"}), (result{0, "3 PES_UNLOCKED\n"}));
    ASSERT_EQ(ctl({"lock", OPAL}).first, 0);
    EXPECT_EQ(ctl({"pool-state", "tank"}), (result{0, "1 PES_LOCKED\n"}));
    EXPECT_EQ(ctl({"pool-state", "cold"}), (result{1, "0 PES_UNKNOWN\n"}));
    EXPECT_EQ(simctl({"zpool", "pack", root.at("cold.cfg")}).first, 0);
    EXPECT_EQ(ctl({"pool-state", "cold", root.at("cold.cfg")}), (result{0, "3 PES_UNLOCKED\n"}));
    std::string before = sim_state(OPAL);
    EXPECT_EQ(ctl({"sanitize", OPAL}), (result{1, "1\n"}));
    EXPECT_EQ(ctl({"sanitize-all"}), (result{1, "1\n"}));
    EXPECT_EQ(ctl({"sanitize", SAS}), (result{0, "0\n"}));
    EXPECT_NE(hmon_test::read_file(root.at("var/log/sysmon/events.jsonl")).find("\"class\":\"secure_erase\""),
              std::string::npos);
    // Revert: no PSID read leaves the drive alone; the PSID brings it back to its factory state.
    EXPECT_EQ(ctl({"revert", OPAL}), (result{0, "0 Success\n"}));
    EXPECT_EQ(status(OPAL).substr(0, 30), "supported=1 enabled=1 locked=1");
    EXPECT_EQ(ctl({"revert", OPAL}, {}, PSID + "\n"), (result{0, "0 Success\n"}));
    EXPECT_EQ(status(OPAL), "supported=1 enabled=0 locked=0\n0 Success\n");
    EXPECT_EQ(ctl({"reset", OPAL}), (result{0, "0 Success\n"}));
}

// The owner is never locked out.

const char *const OTHER = "c0t5000C500A1B2C3D6d0";

std::map<std::string, std::string> backups(const hmon_test::MachineRoot &root)
{
    std::map<std::string, std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(root.at("etc/diskencryption")))
        if (e.path().filename().string().rfind(".key.", 0) == 0)
            out[e.path().filename().string()] = hmon_test::read_file(e.path().string());
    return out;
}

TEST_F(SedvaultOps, RotationKeepsTheKeyOfAnOwnedDriveItCannotReach)
{
    auto drives = [&](bool fault) {
        drives_file("[" + sed_drive(OPAL, "opal2", "5000C500A1B2C3D4", fault ? ", \"faults\": {\"eacces\": true}" : "") +
                    "," + sed_drive(OTHER, "opal2", "5000C500A1B2C3D6") + "]");
    };
    machine("[" + sed_drive(OPAL, "opal2", "5000C500A1B2C3D4") + "," + sed_drive(OTHER, "opal2", "5000C500A1B2C3D6") +
            "]");
    ASSERT_EQ(ctl({"enable", OPAL, OTHER}), (result{0, "0 Success\n"}));
    drives(true); // a reservation of the peer controller on OPAL
    std::string key = hmon_test::read_file(root.at("root/.key"));
    for (int i = 0; i < 2; i++) {
        auto [rc, out] = ctl({"change-keys"});
        EXPECT_NE(rc, 0) << out;
        EXPECT_NE(out, "0 Success\n");
        EXPECT_EQ(status(OTHER), OWNED_UNLOCKED) << "rotation " << i;
    }
    EXPECT_EQ(hmon_test::read_file(root.at("root/.key")), key);
    drives(false);
    EXPECT_EQ(status(OPAL), OWNED_UNLOCKED);
    ASSERT_EQ(simctl({"drive", "power-cycle", "all"}).first, 0);
    EXPECT_EQ(ctl({"unlock", OPAL}), (result{0, "0 Success\n"}));
    EXPECT_EQ(ctl({"unlock", OTHER}), (result{0, "0 Success\n"}));
    EXPECT_EQ(ctl({"change-keys"}), (result{0, "0 Success\n"}));
    EXPECT_NE(hmon_test::read_file(root.at("root/.key")), key);
    EXPECT_EQ(status(OPAL), OWNED_UNLOCKED);
    EXPECT_EQ(status(OTHER), OWNED_UNLOCKED);
}

TEST_F(SedvaultOps, KeyFileWriteRemovesTheTemporariesOfAKilledWrite)
{
    ASSERT_EQ(ctl({"enable", OPAL}).first, 0);
    ASSERT_EQ(ctl({"change-keys"}).first, 0); // a backup to keep
    root.write("root/.key.tmp.Zq81Kx", "key material of a write that was killed", 0600);
    root.write("root/.key.tmp.Held01", "a write in progress", 0600);
    root.write("root/.key.notes", "not a temporary of the key file");
    int held = open(root.at("root/.key.tmp.Held01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    auto before = backups(root);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(ctl({"change-keys"}), (result{0, "0 Success\n"}));
    close(held);
    EXPECT_FALSE(hmon_test::file_exists(root.at("root/.key.tmp.Zq81Kx")));
    EXPECT_TRUE(hmon_test::file_exists(root.at("root/.key.tmp.Held01")));
    EXPECT_TRUE(hmon_test::file_exists(root.at("root/.key.notes")));
    auto after = backups(root);
    EXPECT_EQ(after.size(), before.size() + 1);
    for (const auto &[name, content] : before)
        EXPECT_EQ(after[name], content) << name;
    EXPECT_EQ(status(OPAL), OWNED_UNLOCKED); // the key file serves
}

// What a call promises, whatever the key folder and the key file: one that
// writes no file works on a read-only key folder as on a writable one; one
// that cannot finish answers its own failure value, never 66 (which says
// that the change was made) and makes no master key while an owned drive
// waits for the import of the key it uses. Each row sets up its machine
// (create-keyfile first), runs its steps (each with the key folder mounted
// as it says), finds the key file as it says, and then every drive it owns
// opens, after a power cycle, with the key that opened it before (imported
// where the row's controller lost its key file). A row may change the
// machine again once its steps are done (a fault switched off).

using hmon_test::key_folder;

enum class output { is, holds, holds_debug };

struct step {
    key_folder folder;
    std::vector<std::string> args; // "@img" stands for the row's exported key image
    result want; // the exit status and the output, or a text it holds (holds_debug: with TCG_DEBUG_OUTPUT=1)
    output match = output::is;
};

enum class key_after { kept, none };

class OwnerKeepsItsDrives;

struct owner_row {
    const char *name;
    void (*before)(OwnerKeepsItsDrives &);
    std::vector<step> steps;
    key_after key;
    std::vector<const char *> owned;
    void (*after)(OwnerKeepsItsDrives &) = nullptr; // once the steps are done
};

void PrintTo(const owner_row &r, std::ostream *os)
{
    *os << r.name;
}

class OwnerKeepsItsDrives : public SedvaultOps, public ::testing::WithParamInterface<owner_row> {
public:
    using SedvaultOps::ctl;
    using SedvaultOps::root;
    using SedvaultOps::simctl;
    std::string image() const { return root.at("peer.img"); }
    // OPAL and SAS owned, their key exported.
    void owned_and_exported()
    {
        ASSERT_EQ(ctl({"enable", OPAL, SAS}), (result{0, "0 Success\n"}));
        ASSERT_EQ(ctl({"export-key", image()}).first, 0);
    }
    // The controller replaced: no key file, no backup.
    void key_file_gone()
    {
        std::filesystem::remove(root.at("root/.key"));
        for (const auto &[name, content] : backups(root))
            std::filesystem::remove(root.at("etc/diskencryption/" + name));
    }
    // OPAL with these fault switches (none: "{}"), its state kept.
    void opal_faults(const std::string &faults) { drives_file(drives(", \"faults\": " + faults)); }
    // OPAL as D1 of a replaced controller: owned, its key exported, the key
    // file gone, and the drive unreadable by the fault switches given.
    void owned_drive_not_probed(const std::string &faults)
    {
        ASSERT_EQ(ctl({"enable", OPAL}), (result{0, "0 Success\n"}));
        ASSERT_EQ(ctl({"export-key", image()}).first, 0);
        key_file_gone();
        opal_faults(faults);
    }
    // The ComPackets that OPAL has taken.
    json_int_t opal_compackets()
    {
        json_ptr st(json_loads(sim_state(OPAL).c_str(), 0, nullptr));
        return json_integer_value(json_object_get(st.get(), "comPackets"));
    }

protected:
    void run_step(const step &s)
    {
        std::vector<std::string> args = s.args;
        for (std::string &a : args)
            if (a.rfind("@img", 0) == 0)
                a = image() + a.substr(4);
        std::map<std::string, std::string> debug = {{"TCG_DEBUG_OUTPUT", "1"}};
        auto [rc, out] = ctl(args, s.match == output::holds_debug ? debug : std::map<std::string, std::string>{});
        EXPECT_EQ(rc, s.want.first) << out;
        if (s.match == output::is)
            EXPECT_EQ(out, s.want.second);
        else
            EXPECT_NE(out.find(s.want.second), std::string::npos) << out;
    }
};

TEST_P(OwnerKeepsItsDrives, EveryDriveOpensWithItsKey)
{
    const owner_row &r = GetParam();
    r.before(*this);
    if (HasFatalFailure())
        return;
    const std::string key = hmon_test::file_exists(root.at("root/.key")) ? root.read("root/.key") : "";
    for (const step &s : r.steps) {
        SCOPED_TRACE(s.args[0]);
        std::string why = key_folder_mount.mount_as(s.folder);
        if (!why.empty())
            GTEST_SKIP() << "the key folder cannot be mounted as a step needs (" << why << "): needs root";
        run_step(s);
    }
    ASSERT_EQ(key_folder_mount.mount_as(key_folder::writable), "");
    if (r.after != nullptr)
        r.after(*this);
    if (r.key == key_after::kept) {
        EXPECT_EQ(root.read("root/.key"), key) << "the key file changed";
    } else {
        EXPECT_FALSE(hmon_test::file_exists(root.at("root/.key"))) << "a key file was made";
        EXPECT_EQ(ctl({"import-key", image()}), (result{0, "0\n"}));
    }
    ASSERT_EQ(simctl({"drive", "power-cycle", "all"}).first, 0);
    EXPECT_EQ(ctl({"unlock-all"}), (result{0, "0 Success\n"}));
    for (const char *ctd : r.owned)
        EXPECT_EQ(status(ctd), OWNED_UNLOCKED) << ctd;
}

const key_folder ro = key_folder::read_only, rw = key_folder::writable, full = key_folder::full;
const output holds = output::holds, debug = output::holds_debug;

// A replaced controller whose owned drive OPAL cannot be probed or listed
// (the row's before sets the fault, its after ends it) makes no key, until
// the fault is gone and the key imported.
owner_row not_probed_row(const char *name, void (*before)(OwnerKeepsItsDrives &),
                         void (*after)(OwnerKeepsItsDrives &) = [](OwnerKeepsItsDrives &t) { t.opal_faults("{}"); })
{
    return {name,
            before,
            {
                {rw, {"import-required"}, {0, "true\n"}},
                {rw, {"enable", SAS}, {1, "68 Keyfile Read Failed\n"}},
                {rw, {"create-keyfile"}, {1, "1\n"}},
                {rw, {"status", SAS}, {0, "supported=1 enabled=0 locked=0\n0 Success\n"}},
            },
            key_after::none,
            {OPAL},
            after};
}

const owner_row owner_rows[] = {
    {"ReadOnlyKeyFolder",
     [](OwnerKeepsItsDrives &t) {
         t.owned_and_exported();
         std::filesystem::remove(t.root.at("etc/diskencryption/sedvault.lock"));
         ASSERT_EQ(t.simctl({"drive", "power-cycle", "all"}).first, 0);
     },
     {
         // The lock file cannot be made there: the call fails, saying why.
         {ro, {"unlock", OPAL}, {1, "sedvault.lock not taken (errno 30): Read-only file system"}, debug},
         {rw, {"create-keyfile"}, {1, "1\n"}}, // the lock file is made again
         {ro, {"unlock-all"}, {0, "0 Success\n"}},
         {ro, {"status-all"}, {0, std::string(OPAL) + " type=2 supported=1 enabled=1 locked=0 status=0\n"}, holds},
         {ro, {"status-all"}, {0, std::string(SAS) + " type=1 supported=1 enabled=1 locked=0 status=0\n"}, holds},
         {ro, {"lock", OPAL}, {0, "0 Success\n"}},
         {ro, {"status", OPAL}, {0, "supported=1 enabled=1 locked=1\n0 Success\n"}},
         {ro, {"unlock", OPAL}, {0, "0 Success\n"}},
         {ro, {"import-required"}, {1, "false\n"}},
         {ro, {"passcode-status"}, {1, "false\n"}},
         {ro, {"key-valid", "@img"}, {0, "true\n"}},
         {ro, {"cache-exists"}, {1, "-1\n"}},
         {ro, {"export-key", "@img.2"}, {0, "0 Success\n"}},
         // A call that writes finds out when it writes, and changes nothing.
         {ro, {"change-keys"}, {1, "1 Not Authorized\n"}},
         {ro, {"cache-create"}, {1, "1\n"}},
     },
     key_after::kept,
     {OPAL, SAS}},
    {"ReadOnlyKeyFolderWithAStatusCacheAndALegacyKeyFile",
     [](OwnerKeepsItsDrives &t) {
         std::string legacy;
         for (int i = 0; i < 64; i++)
             legacy += (char)i;
         t.root.write("root/.key", legacy, 0600);
         t.owned_and_exported();
         ASSERT_EQ(t.ctl({"cache-create"}), (result{0, "0\n"}));
         t.root.write("root/.key", legacy, 0600); // the first read rewrote it in the current form
         ASSERT_EQ(t.simctl({"drive", "power-cycle", "all"}).first, 0);
     },
     {
         {ro, {"unlock", OPAL}, {0, "0 Success\n"}},
         {ro, {"unlock", SAS}, {0, "0 Success\n"}},
         {ro, {"lock", OPAL}, {0, "0 Success\n"}},
         {ro, {"status", OPAL}, {0, "supported=1 enabled=1 locked=1\n0 Success\n"}},
         // Every drive unlocked; the cache cannot follow.
         {ro, {"unlock-all"}, {1, "66 Cachefile Fail\n"}},
         {ro, {"status", OPAL}, {0, OWNED_UNLOCKED}},
         {ro, {"status", SAS}, {0, OWNED_UNLOCKED}},
     },
     key_after::kept,
     {OPAL, SAS}},
    {"FullKeyFolder",
     [](OwnerKeepsItsDrives &t) {
         t.owned_and_exported();
         ASSERT_EQ(t.ctl({"cache-create"}), (result{0, "0\n"}));
     },
     {
         // The key file cannot be kept as a backup: the change fails before any drive moves.
         {full, {"change-keys"}, {1, "1 Not Authorized\n"}},
         {full, {"import-key", "@img"}, {1, "1\n"}},
     },
     key_after::kept,
     {OPAL, SAS}},
    {"EnableWhileAnOwnedDriveWaitsForItsKeyImport",
     [](OwnerKeepsItsDrives &t) {
         ASSERT_EQ(t.ctl({"enable", OPAL}), (result{0, "0 Success\n"}));
         ASSERT_EQ(t.ctl({"export-key", t.image()}).first, 0);
         t.key_file_gone();
     },
     {
         {rw, {"import-required"}, {0, "true\n"}},
         {rw, {"enable", SAS}, {1, "68 Keyfile Read Failed\n"}},
         {rw, {"create-keyfile"}, {1, "1\n"}},
         {rw, {"status", SAS}, {0, "supported=1 enabled=0 locked=0\n0 Success\n"}},
         {rw, {"import-required"}, {0, "true\n"}},
     },
     key_after::none,
     {OPAL}},
    {"LockAndUnlockWithoutAKeyFile",
     [](OwnerKeepsItsDrives &t) {
         t.owned_and_exported();
         t.key_file_gone();
         ASSERT_EQ(t.simctl({"drive", "power-cycle", OPAL}).first, 0);
     },
     {
         {rw, {"lock", OPAL}, {1, "63 General Failure\n"}},
         {rw, {"unlock", OPAL}, {1, "65 Keyfile Empty\n"}},
         {rw, {"unlock-all"}, {1, "65 Keyfile Empty\n"}},
     },
     key_after::none,
     {OPAL, SAS}},
    // The replaced controller's owned drive cannot be probed: its discovery
    // fails for a while, or the peer's reservation holds it. It may use the
    // peer's key: no key is made until it is imported.
    not_probed_row("EnableWhileAnOwnedDriveIsNotReady",
                   [](OwnerKeepsItsDrives &t) { t.owned_drive_not_probed("{\"eagain\": 1000}"); }),
    not_probed_row("EnableWhileThePeerReservesAnOwnedDrive",
                   [](OwnerKeepsItsDrives &t) { t.owned_drive_not_probed("{\"eacces\": true}"); }),
    // The drives cannot be listed (the disk manager's listing fails): any of them may be owned.
    not_probed_row(
        "EnableWhileTheDrivesCannotBeListed",
        [](OwnerKeepsItsDrives &t) {
            t.owned_drive_not_probed("{}");
            t.root.write("platform/disks.json", R"({"faults": {"descriptors": "EIO"}, "drives": []})");
        },
        [](OwnerKeepsItsDrives &t) { std::filesystem::remove(t.root.at("platform/disks.json")); }),
    // unlock-all killed while its session on OPAL is open (OPAL has taken
    // StartSession): the session holds OPAL's ComID until a reset, which the
    // next unlock-all makes, as the unlock of OPAL alone does.
    {"UnlockAllAfterAKillAtAComPacket",
     [](OwnerKeepsItsDrives &t) {
         t.owned_and_exported();
         ASSERT_EQ(t.simctl({"drive", "power-cycle", "all"}).first, 0);
         t.opal_faults("{\"killAfter\": " + std::to_string(t.opal_compackets() + 1) + "}");
     },
     {
         {rw, {"unlock-all"}, {128 + SIGKILL, ""}},
         {rw, {"status-all"}, {0, std::string(OPAL) + " type=0 supported=0 enabled=0 locked=0 status=73\n"}, holds},
         {rw, {"unlock-all"}, {0, "0 Success\n"}},
         {rw, {"status-all"}, {0, std::string(OPAL) + " type=2 supported=1 enabled=1 locked=0 status=0\n"}, holds},
         {rw, {"status-all"}, {0, std::string(SAS) + " type=1 supported=1 enabled=1 locked=0 status=0\n"}, holds},
     },
     key_after::kept,
     {OPAL, SAS}},
};

INSTANTIATE_TEST_SUITE_P(Rows, OwnerKeepsItsDrives, ::testing::ValuesIn(owner_rows),
                         [](const ::testing::TestParamInfo<owner_row> &p) { return std::string(p.param.name); });

// A credential change stopped where the drive's transcript shows SID's Set:
// by SIGTERM or SIGINT (acted on only once the drive is whole) or by
// SIGKILL (the next status query completes the drive).
class InterruptedChange : public hmon_test::SedMachine {
protected:
    void drives(int latency_ms)
    {
        drives_file("[" + sed_drive(OPAL, "opal2", "5000C500A1B2C3D4", ", \"latencyMs\": " + std::to_string(latency_ms)) +
                    "]");
    }
    std::string cpin(const json_ptr &st, const char *who)
    {
        const json_t *v = json_object_get(json_object_get(st.get(), "cpin"), who);
        return json_is_string(v) ? json_string_value(v) : "";
    }
    // SID and Admin1 on one PIN with the Locking SP active, or SID on the MSID with it inactive.
    bool whole()
    {
        json_ptr st(json_load_file(root.at(std::string("var/sim/drives/") + OPAL + ".json").c_str(), 0, nullptr));
        if (!st)
            return false;
        if (json_is_true(json_object_get(st.get(), "lockingActive")))
            return cpin(st, "SID") == cpin(st, "Admin1") && cpin(st, "SID") != cpin(st, "MSID");
        return cpin(st, "SID") == cpin(st, "MSID");
    }
    size_t sid_sets()
    {
        std::string log = hmon_test::read_file(root.at(std::string("var/sim/drives/") + OPAL + ".log"));
        size_t n = 0;
        for (size_t at = log.find(SID_SET); at != std::string::npos; at = log.find(SID_SET, at + 1))
            n++;
        return n;
    }
    static constexpr const char *SID_SET = "\"object\":\"0000000b00000001\",\"method\":\"Set\"";
};

TEST_F(InterruptedChange, LeavesADriveThatUnlocks)
{
    const struct {
        const char *op;
        int sig;
        bool owned;
    } rows[] = {
        {"change-keys", SIGTERM, true}, {"disable", SIGINT, true}, {"enable", SIGTERM, false},
        {"change-keys", SIGKILL, true}, {"disable", SIGKILL, true}, {"enable", SIGKILL, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.op) + " stopped by " + strsignal(r.sig));
        machine("[" + sed_drive(OPAL, "opal2", "5000C500A1B2C3D4") + "]");
        ctl({"create-keyfile"});
        if (r.owned) {
            ASSERT_EQ(ctl({"enable", OPAL}), (result{0, "0 Success\n"}));
        }
        drives(100); // a window of several commands between SID's Set and Admin1's
        size_t sets = sid_sets();
        std::vector<std::string> argv = {hmon_test::build_path("bin/sedvaultctl"), r.op};
        if (strcmp(r.op, "change-keys") != 0)
            argv.push_back(OPAL);
        hmon_test::Child c(argv, env());
        ASSERT_TRUE(hmon_test::wait_until([&] { return sid_sets() > sets; }, 60000ms));
        c.expect_exit(128 + r.sig);
        c.signal(r.sig);
        EXPECT_EQ(c.wait_exit(60000ms), std::optional<int>(128 + r.sig));
        drives(0);
        if (r.sig == SIGKILL) {
            ASSERT_FALSE(whole()) << "the kill came after the change was whole";
            auto [rc, out] = ctl({"status", OPAL}, {{"TCG_DEBUG_OUTPUT", "1"}});
            EXPECT_EQ(rc, 0) << out;
            EXPECT_NE(out.find(std::string("tcg_v2_repair: ") + OPAL + ": "), std::string::npos) << out;
        }
        EXPECT_TRUE(whole()) << hmon_test::read_file(root.at(std::string("var/sim/drives/") + OPAL + ".json"));
        ASSERT_EQ(simctl({"drive", "power-cycle", OPAL}).first, 0);
        EXPECT_EQ(ctl({"unlock", OPAL}), (result{0, "0 Success\n"}));
        EXPECT_EQ(ctl({"change-keys"}), (result{0, "0 Success\n"}));
        ASSERT_EQ(simctl({"drive", "power-cycle", OPAL}).first, 0);
        EXPECT_EQ(ctl({"unlock", OPAL}), (result{0, "0 Success\n"}));
        EXPECT_TRUE(whole());
    }
}

} // namespace
