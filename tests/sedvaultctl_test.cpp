// sedvaultctl and simctl drive as child processes on a machine root of
// simulated drives: the library's exported interface, the status queries
// of every family and fault the caller sees, the debug output and log
// file, the controller number, the NVMe lock held elsewhere, and a signal
// in the middle of an operation.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "sed_machine.h"

namespace {

using hmon_test::build_path;
using hmon_test::MachineRoot;

// The first four names are the drives of the machine that SetUp builds. NVME is not among them, so
// a test that uses it builds a machine of its own. A name fixes no family: ProbeWithTheDerivedPin
// makes PLAIN an opal2 drive.
const char *const OPAL = "c0t5000C500A1B2C3D4d0";
const char *const OWNED = "c0t5000C500A1B2C3D5d0";
const char *const SAS = "c0t5000CCA2A1B2C001d0";
const char *const PLAIN = "c0t5000CCA2A1B2C002d0";
const char *const NVME = "c3t0025385A71B2C3D4d0";

// The text in more is JSON put in among the drive's members, so it has to start with a comma, as
// in ", \"faults\": {...}". Left empty, it adds nothing.
std::string drive(const std::string &ctd, const std::string &family, const std::string &wwn,
                  const std::string &more = "")
{
    return hmon_test::sed_drive(ctd, family, wwn, more);
}

// Each test starts on a fresh machine of four drives with no key file. A test that needs other
// drives, faults or keys calls machine() again, and its list then takes the place of this one.
class Sedvaultctl : public hmon_test::SedMachine {
protected:
    void SetUp() override
    {
        // OWNED starts with a PIN of 64 sevens and its range locked. No key file in these tests
        // gives that PIN, so a probe that really authenticates to it is refused.
        machine("[" + drive(OPAL, "opal2", "5000C500A1B2C3D4") + "," +
                drive(OWNED, "opal2", "5000C500A1B2C3D5",
                      ", \"owned\": {\"pin\": \"" + std::string(64, '7') + "\", \"locked\": true}") +
                "," + drive(SAS, "enterprise", "5000CCA2A1B2C001") + "," + drive(PLAIN, "none", "5000CCA2A1B2C002") +
                "]");
    }
};

TEST_F(Sedvaultctl, ExportsThirtyFunctionsUnderOneVersion)
{
    // Going through env makes a missing objdump show as exit status 127, which skips the test. Any
    // other failure of objdump is a real one and stops it.
    auto [rc, out] = hmon_test::run({"/usr/bin/env", "objdump", "-T", build_path("lib/libsedvault.so.1")});
    if (rc == 127)
        GTEST_SKIP() << "objdump is not installed";
    ASSERT_EQ(rc, 0) << out;
    std::istringstream in(out);
    std::string line;
    std::set<std::string> exported, versions;
    while (std::getline(in, line)) {
        // In objdump's dynamic symbol table DF marks a function and DO a data object. Both are
        // kept, so an exported variable would also count towards the thirty and have to carry the
        // prefix. Headings and other lines drop out here.
        if (line.find(" DF ") == std::string::npos && line.find(" DO ") == std::string::npos)
            continue;
        if (line.find("*UND*") != std::string::npos || line.find("*ABS*") != std::string::npos)
            continue; // imports, and the version's own definition
        std::istringstream f(line);
        std::string word, prev, last;
        // The name is the last word of a line and its version the word before it. A line ending in
        // "SUNW_1.1 libsedvault_init" leaves prev as SUNW_1.1 and last as libsedvault_init. A
        // symbol without the version would put some other word into versions and fail the
        // comparison below.
        while (f >> word) {
            prev = last;
            last = word;
        }
        exported.insert(last);
        versions.insert(prev);
    }
    EXPECT_EQ(exported.size(), 30u) << out;
    for (const auto &name : exported)
        EXPECT_EQ(name.rfind("libsedvault_", 0), 0u) << name;
    EXPECT_EQ(versions, std::set<std::string>{"SUNW_1.1"});
    auto [rc2, dyn] = hmon_test::run({"/usr/bin/env", "objdump", "-p", build_path("lib/libsedvault.so.1")});
    ASSERT_EQ(rc2, 0) << dyn;
    // The run of spaces is objdump's own column layout, so the match depends on that layout as
    // well as on the library's name.
    EXPECT_NE(dyn.find("SONAME               libsedvault.so.1"), std::string::npos);
}

TEST_F(Sedvaultctl, TextsAndCommandLine)
{
    // A number with no text of its own, such as 20, is still answered with status 0 and the
    // general text. Status 2 is kept for a command line that cannot be used: an argument that is
    // not a number, a missing drive, an unknown command.
    EXPECT_EQ(ctl({"text", "161"}), (std::pair<int, std::string>{0, "Security Protocol Failure\n"}));
    EXPECT_EQ(ctl({"text", "20"}), (std::pair<int, std::string>{0, "Unknown Error Code\n"}));
    EXPECT_EQ(ctl({"initialized"}), (std::pair<int, std::string>{0, "0\n"}));
    EXPECT_EQ(ctl({"text", "x1"}).first, 2);
    EXPECT_EQ(ctl({"status"}).first, 2);
    EXPECT_EQ(ctl({"frobnicate", "x"}).first, 2);
}

TEST_F(Sedvaultctl, StatusOfEachFamily)
{
    // With this setting the status needs no key. OWNED answers with success here although the
    // machine has no key file, while without it an owned drive in that position ends with 65, as
    // KeyFilesThatCannotServe expects.
    std::map<std::string, std::string> noauth = {{"TCG_DEBUG_NO_AUTHTEST", "1"}};
    // A drive without support is an answer and not a failure: the fields are all 0 and the exit
    // status is 0 too.
    EXPECT_EQ(ctl({"status", PLAIN}), (std::pair<int, std::string>{0, "supported=0 enabled=0 locked=0\n0 Success\n"}));
    EXPECT_EQ(ctl({"status", OPAL}, noauth),
              (std::pair<int, std::string>{0, "supported=1 enabled=0 locked=0\n0 Success\n"}));
    EXPECT_EQ(ctl({"status", OWNED}, noauth),
              (std::pair<int, std::string>{0, "supported=1 enabled=1 locked=1\n0 Success\n"}));
    EXPECT_EQ(ctl({"status-ext", OPAL}, noauth),
              (std::pair<int, std::string>{0, "type=2 supported=1 enabled=0 locked=0\n0 Success\n"}));
    EXPECT_EQ(ctl({"supported", OPAL}), (std::pair<int, std::string>{0, "supported=1\n0 Success\n"}));
    EXPECT_EQ(ctl({"supported", PLAIN}), (std::pair<int, std::string>{0, "supported=0\n0 Success\n"}));
    // No drive of the machine has this name. The line of fields is printed even so, all zero, and
    // the failure shows in the second line and in the exit status.
    EXPECT_EQ(ctl({"status", "c9t9d9"}),
              (std::pair<int, std::string>{1, "supported=0 enabled=0 locked=0\n63 General Failure\n"}));
}

TEST_F(Sedvaultctl, DebugOutputOfTheOpen)
{
    auto [rc, out] = ctl({"status", OPAL}, {{"TCG_DEBUG_NO_AUTHTEST", "1"}, {"TCG_DEBUG_OUTPUT", "1"}});
    EXPECT_EQ(rc, 0);
    // Each text is looked for on its own, so this checks that all of them appear but not their
    // order. The debug lines share standard output with the command's own two result lines.
    for (const char *want : {"libsedvault_init()\n", "    Feature Code: Locking (MeE LSup)\n", "    COM ID: 0x1000\n",
                             "[] ---- Verify ComID Valid ---- []\n",
                             "tcg_init_drive_extended: wwn=0x5000c500a1b2c3d4 success ret=0\n",
                             "supported=1 enabled=0 locked=0\n0 Success\n", "libsedvault_fini()\n"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    auto [rc2, owned] = ctl({"status", OWNED}, {{"TCG_DEBUG_NO_AUTHTEST", "1"}, {"TCG_DEBUG_OUTPUT", "1"}});
    EXPECT_EQ(rc2, 0) << owned;
    // Compared with OPAL above, the same feature line gains Lkd and LEn, because this drive is
    // owned and locked.
    EXPECT_NE(owned.find("    Feature Code: Locking (MeE Lkd LEn LSup)\n"), std::string::npos) << owned;
    auto [rc3, fixed] = ctl({"status", SAS}, {{"TCG_DEBUG_NO_AUTHTEST", "1"}, {"TCG_DEBUG_OUTPUT", "1"}});
    EXPECT_EQ(rc3, 0) << fixed;
    EXPECT_NE(fixed.find("    COM ID: 0x7fe\n"), std::string::npos) << fixed;
    // The enterprise drive uses a different ComID, 0x7fe, and its open goes without the ComID
    // check that the opal2 drive gets.
    EXPECT_EQ(fixed.find("Verify ComID Valid"), std::string::npos) << fixed;
}

TEST_F(Sedvaultctl, ControllerNumberPicksTheSecondComId)
{
    // The drive offers two ComIDs from base 4096, which are 0x1000 and 0x1001. Controller 0 takes
    // the first and controller 1 the second.
    machine("[" + drive(OPAL, "opal2", "5000C500A1B2C3D4", ", \"comIds\": {\"base\": 4096, \"count\": 2}") + "]");
    std::map<std::string, std::string> dbg = {{"TCG_DEBUG_NO_AUTHTEST", "1"}, {"TCG_DEBUG_OUTPUT", "1"}};
    auto env1 = dbg;
    env1["CONTROLLER_NO"] = "1";
    for (const auto &[more, com_id] :
         {std::pair{dbg, "    COM ID: 0x1000\n"}, std::pair{env1, "    COM ID: 0x1001\n"}}) {
        auto [rc, out] = ctl({"status", OPAL}, more);
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find(com_id), std::string::npos) << out;
    }
    // Written only after the loop, because the loop's first pass needs a machine that names no
    // controller number anywhere. This run has no CONTROLLER_NO, so 0x1001 can only come from the
    // file.
    root.write("etc/orva/conf/orva.conf", "appliance.name=x\nappliance.controller.no=1\n");
    auto [rc, out] = ctl({"status", OPAL}, dbg);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("    COM ID: 0x1001\n"), std::string::npos) << out;
}

TEST_F(Sedvaultctl, FaultsTheCallerSees)
{
    std::map<std::string, std::string> noauth = {{"TCG_DEBUG_NO_AUTHTEST", "1"}};
    // Two different causes end in 67: a WWN of zeros and an inquiry that returns no data. The last
    // two rows have the same busy ComID and differ only in TCG_DEBUG_LEAVE_OPEN_SESSION: without
    // it the status gets past the busy ComID and succeeds, with it the caller sees 73.
    const struct {
        std::string more;
        std::string wwn;
        std::map<std::string, std::string> env;
        std::string result;
    } rows[] = {
        {"", "0000000000000000", noauth, "67 Zero WWN\n"},
        {", \"faults\": {\"inquiryNoData\": true}", "5000C500A1B2C3D4", noauth, "67 Zero WWN\n"},
        {", \"faults\": {\"eacces\": true}", "5000C500A1B2C3D4", noauth, "64 Resv Conflict\n"},
        {", \"faults\": {\"comIdBusy\": true}", "5000C500A1B2C3D4", noauth, "0 Success\n"},
        {", \"faults\": {\"comIdBusy\": true}", "5000C500A1B2C3D4",
         {{"TCG_DEBUG_NO_AUTHTEST", "1"}, {"TCG_DEBUG_LEAVE_OPEN_SESSION", "1"}}, "73 Resource Busy\n"},
    };
    for (const auto &r : rows) {
        machine("[" + drive(OPAL, "opal2", r.wwn, r.more) + "]");
        auto [rc, out] = ctl({"status", OPAL}, r.env);
        // Only the result line is compared, since the line of fields before it may differ from row
        // to row. The exit status follows from it: 0 for "0 Success", otherwise 1.
        EXPECT_NE(out.find(r.result), std::string::npos) << r.more << "\n" << out;
        EXPECT_EQ(rc, r.result == "0 Success\n" ? 0 : 1);
    }
}

TEST_F(Sedvaultctl, LockHeldByAnotherOwnerIsBusyAfterTenSeconds)
{
    machine("[" + drive(NVME, "opal2", "0025385A71B2C3D4",
                        ", \"transport\": \"nvme\", \"faults\": {\"lockHeldByOther\": true}") + "]");
    // A steady clock, so that a change of the system time during the wait cannot bend the
    // measurement.
    auto t0 = std::chrono::steady_clock::now();
    auto [rc, out] = ctl({"status", NVME}, {{"TCG_DEBUG_NO_AUTHTEST", "1"}});
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "supported=0 enabled=0 locked=0\n73 Resource Busy\n");
    // The lower bound shows that the call went on trying for the lock and did not give up at the
    // first refusal. The upper bound leaves room for a slow machine but still catches a wait that
    // does not end.
    EXPECT_GE(waited, std::chrono::milliseconds(10230));
    EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST_F(Sedvaultctl, DebugLogFileAndBadSetting)
{
    // A setting out of range is reported and the command then runs as usual: the text of code 0
    // follows and the exit status stays 0.
    EXPECT_EQ(ctl({"text", "0"}, {{"TCG_DEBUG_OUTPUT", "3"}}),
              (std::pair<int, std::string>{
                  0, "libsedvault: invalid TCG_DEBUG_OUTPUT (0=none, 1=stdout, 2=log file)\nSuccess\n"}));
    std::filesystem::create_directories(root.at("var/log/morvek/encryption"));
    // Started as a Child and not through ctl, because the log file's name ends in the process
    // number, which the test has to know to find the file.
    hmon_test::Child c({build_path("bin/sedvaultctl"), "status", OPAL}, env({{"TCG_DEBUG_OUTPUT", "2"}}));
    ASSERT_EQ(c.wait_exit(), std::optional<int>(0));
    std::string log = root.at("var/log/morvek/encryption/libsedvault.log." + std::to_string(c.pid()));
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0) << log;
    // The mask drops the file type and keeps the permission bits, so the log must be readable and
    // writable by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = hmon_test::read_file(log);
    EXPECT_NE(text.find("libsedvault_get_authorization_status(" + std::string(OPAL) + ")\n"), std::string::npos);
    // The line of the library's end being there shows that logging went on until the last call and
    // did not stop after the open.
    EXPECT_NE(text.find("libsedvault_fini()\n"), std::string::npos);
}

TEST_F(Sedvaultctl, SignalEndsTheOperationAndReleasesTheLock)
{
    // The latency stretches the status over enough time for the signal to arrive while it is still
    // running.
    machine("[" + drive(NVME, "opal2", "0025385A71B2C3D4", ", \"transport\": \"nvme\", \"latencyMs\": 300") + "]");
    hmon_test::Child c({build_path("bin/sedvaultctl"), "status", NVME}, env({{"TCG_DEBUG_NO_AUTHTEST", "1"}}));
    std::string transcript = root.at("var/sim/drives/" + std::string(NVME) + ".log");
    // The transcript appears once the drive has been spoken to. A signal sent before that could
    // end the process before it had begun the operation, and the test would show nothing about
    // releasing the lock.
    ASSERT_TRUE(hmon_test::wait_until([&] { return hmon_test::file_exists(transcript); }));
    c.expect_exit(128 + SIGTERM);
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait_exit(), std::optional<int>(128 + SIGTERM));
    // The .owner file stands for the drive's lock, so it must be gone when the process has ended,
    // even though a signal ended it.
    EXPECT_FALSE(hmon_test::file_exists(root.at("var/sim/drives/" + std::string(NVME) + ".owner")));
    // The drive was left without an open session, and the next caller gets it at once.
    EXPECT_EQ(ctl({"status", NVME}, {{"TCG_DEBUG_NO_AUTHTEST", "1"}}),
              (std::pair<int, std::string>{0, "supported=1 enabled=0 locked=0\n0 Success\n"}));
}

TEST_F(Sedvaultctl, SimctlPowerCycle)
{
    // The exit statuses of simctl in turn: 0 when done, 1 with a message naming the drive it does
    // not know, 2 when the command is incomplete.
    EXPECT_EQ(hmon_test::run({build_path("bin/simctl"), "drive", "power-cycle", "all"}, env()).first, 0);
    auto [rc, out] = hmon_test::run({build_path("bin/simctl"), "drive", "power-cycle", "c9t9d9"}, env());
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("no drive \"c9t9d9\""), std::string::npos);
    EXPECT_EQ(hmon_test::run({build_path("bin/simctl"), "drive"}, env()).first, 2);
    // This comes last because it breaks the list of drives for the whole machine. The message must
    // name the file, so that whoever wrote the list can find the mistake.
    root.write("platform/drives.json", "{\"drives\": [}");
    auto [rc2, out2] = hmon_test::run({build_path("bin/simctl"), "drive", "nodes"}, env());
    EXPECT_EQ(rc2, 1);
    EXPECT_NE(out2.find(root.at("platform/drives.json")), std::string::npos) << out2;
}

// The key file, the credential probe and the status cache, end to end.
class SedvaultKeys : public Sedvaultctl {
protected:
    // P = bytes 00 to 1f, S = 20 to 3f, in the legacy form the first read converts.
    void legacy_key_file()
    {
        // Built byte by byte because the first byte is 0, at which a string made from a plain C
        // literal would end. The file holds exactly these 64 bytes, P followed by S.
        std::string keys;
        for (int i = 0; i < 64; i++)
            keys += (char)i;
        root.write("root/.key", keys, 0600);
    }
    std::string key_file() { return hmon_test::read_file(root.at("root/.key")); }
};

// The PIN that key P gives for the WWN 5000C500A1B2C3D4. It belongs to that pair: another WWN or
// other bytes in legacy_key_file() need a new value here, or the drives set up with it no longer
// open.
const char *const PIN_P = "c92a738f85abd9c9e4d759c411adb159019b8a45364aa167705a2e297863f168";

TEST_F(SedvaultKeys, CreateKeyFile)
{
    // No drive owned with a key from elsewhere (which waits for its import: no key is made then).
    machine("[" + drive(OPAL, "opal2", "5000C500A1B2C3D4") + "," + drive(SAS, "enterprise", "5000CCA2A1B2C001") + "]");
    // The second call finds a key file and refuses, so the mode and text checked below are those
    // of the file that the first call made.
    EXPECT_EQ(ctl({"create-keyfile"}), (std::pair<int, std::string>{0, "0\n"}));
    EXPECT_EQ(ctl({"create-keyfile"}), (std::pair<int, std::string>{1, "1\n"}));
    struct stat st;
    ASSERT_EQ(stat(root.at("root/.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = key_file();
    EXPECT_NE(text.find("ENCRYPTION_KEYFILE_V2"), std::string::npos);
    EXPECT_NE(text.find("tcg-keyfile-passcode-status"), std::string::npos);
    std::string events = hmon_test::read_file(root.at("var/log/sysmon/events.jsonl"));
    EXPECT_NE(events.find("\"class\":\"encrypt.keyfile.changed\""), std::string::npos) << events;
    // The event gives the path as the machine sees it, /root/.key, and not the longer path below
    // the test's machine root.
    EXPECT_NE(events.find("{\"name\":\"keyfile-name\",\"type\":\"string\",\"value\":\"/root/.key\"}"),
              std::string::npos);
}

TEST_F(SedvaultKeys, ProbeWithTheDerivedPin)
{
    // Three opal2 drives for the three outcomes of a probe: a PIN that the key file gives, a PIN
    // that it does not give, and no owner at all.
    machine("[" + drive(OPAL, "opal2", "5000C500A1B2C3D4", std::string(", \"owned\": {\"pin\": \"") + PIN_P + "\"}") +
            "," + drive(OWNED, "opal2", "5000C500A1B2C3D5", ", \"owned\": {\"pin\": \"" + std::string(64, '7') + "\"}") +
            "," + drive(PLAIN, "opal2", "5000CCA2A1B2C002") + "]");
    legacy_key_file();
    EXPECT_EQ(ctl({"status", OPAL}), (std::pair<int, std::string>{0, "supported=1 enabled=1 locked=0\n0 Success\n"}));
    // The refusal does not empty the fields: supported and enabled are still reported, beside 1
    // Not Authorized.
    EXPECT_EQ(ctl({"status", OWNED}), (std::pair<int, std::string>{1, "supported=1 enabled=1 locked=0\n1 Not Authorized\n"}));
    EXPECT_EQ(ctl({"status", PLAIN}), (std::pair<int, std::string>{0, "supported=1 enabled=0 locked=0\n0 Success\n"}));
    // The legacy file was rewritten in the current form, its copy kept.
    EXPECT_NE(key_file().find("ENCRYPTION_KEYFILE_V2"), std::string::npos);
    size_t copies = 0;
    for (const auto &e : std::filesystem::directory_iterator(root.at("etc/diskencryption"))) {
        // Searching with rfind from position 0 can match only at the start of the name, so this
        // keeps names beginning with .key. and passes over the other files of the folder.
        if (e.path().filename().string().rfind(".key.", 0) != 0)
            continue;
        copies++;
        struct stat st;
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // Exactly 64 bytes means that the copy is the legacy file as it was and not the longer
        // text that replaced it.
        EXPECT_EQ(st.st_size, 64);
    }
    // Three status calls have read the key file by now, but only the first found the legacy form.
    // A second copy would mean that the file had been converted again.
    EXPECT_EQ(copies, 1u);
}

TEST_F(SedvaultKeys, KeyFilesThatCannotServe)
{
    machine("[" + drive(OPAL, "opal2", "5000C500A1B2C3D4", std::string(", \"owned\": {\"pin\": \"") + PIN_P + "\"}") + "]");
    // An owned drive and no key file: the status still tells that the drive is owned, but ends
    // with 65. No key file may be made on the way, since a new key would not give the PIN that the
    // drive already has.
    EXPECT_EQ(ctl({"status", OPAL}),
              (std::pair<int, std::string>{1, "supported=1 enabled=1 locked=0\n65 Keyfile Empty\n"}));
    EXPECT_FALSE(hmon_test::file_exists(root.at("root/.key")));
    std::string big(4097, 'k');
    root.write("root/.key", big, 0600);
    EXPECT_EQ(ctl({"status", OPAL}),
              (std::pair<int, std::string>{1, "supported=1 enabled=1 locked=0\n68 Keyfile Read Failed\n"}));
    // A file that cannot be read as keys stays as it was, byte for byte. It is neither converted,
    // as a legacy file of 64 bytes is, nor replaced by a new one.
    EXPECT_EQ(key_file(), big);
}

TEST_F(SedvaultKeys, FixedPayloadDriveOwnedWithTheSecondaryKey)
{
    // PIN(S) of the drive's WWN (S = bytes 20 to 3f), as python3 hashlib computes it.
    const char *pin_s = "d3ee74c88ebe66677f89e4cbd521686b0ced1d27dd6c24e6c12d692b34d078a4";
    // The drive's PIN comes from S alone, so success here means that the probe does not stop when
    // P fails to open the drive.
    machine("[" + drive(SAS, "enterprise", "5000CCA2A1B2C001", std::string(", \"owned\": {\"pin\": \"") + pin_s + "\"}") + "]");
    legacy_key_file();
    EXPECT_EQ(ctl({"status", SAS}), (std::pair<int, std::string>{0, "supported=1 enabled=1 locked=0\n0 Success\n"}));
    // A set, because only the different kinds of packet matter: repeated ones fall together, and
    // their order and number are not checked.
    std::set<std::string> seen;
    std::istringstream in(hmon_test::read_file(root.at("var/sim/drives/" + std::string(SAS) + ".log")));
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("\"lengths\":[");
        // Opcode b5 is SECURITY PROTOCOL OUT, the direction from host to drive. Answers from the
        // drive and lines without lengths are passed over.
        if (line.rfind("{\"cdb\":\"b5", 0) != 0 || at == std::string::npos)
            continue;
        // The marker "lengths":[ is 11 characters long, so the text from there to the closing
        // bracket is the list itself, for example 80,56,42. The hsn below is cut out in the same
        // way after a marker of 6 characters, up to the next comma or brace.
        seen.insert(line.substr(at + 11, line.find(']', at) - at - 11));
        size_t h = line.find("\"hsn\":");
        seen.insert("hsn " + line.substr(h + 6, line.find_first_of(",}", h) - h - 6));
    }
    // The three lengths are those of the ComPacket, the packet and the subpacket, from the outside
    // in. For a payload of 42 bytes, a subpacket header of 12 makes 54, padding to a multiple of 4
    // makes 56, and a packet header of 24 makes 80. A payload of 1 gives 13, then 16, then 40. The
    // two session numbers are 0x11223344 and 0x55667788 in decimal.
    EXPECT_EQ(seen, (std::set<std::string>{"80,56,42", "100,76,63", "120,96,82", "68,44,29", "40,16,1", "hsn 0",
                                           "hsn 287454020", "hsn 1432778632"}));
}

TEST_F(SedvaultKeys, ProbeThatGetsNoSessionsTwice)
{
    // The drive refuses two sessions: the first try and the one after the reset. With both used
    // up, the caller gets 7 and no third attempt is made.
    machine("[" + drive(OPAL, "opal2", "5000C500A1B2C3D4", ", \"faults\": {\"noSessions\": 2}") + "]");
    auto [rc, out] = ctl({"status", OPAL}, {{"TCG_DEBUG_OUTPUT", "1"}});
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("tcg_v2_get_authorization_status: Retry with tcg_reset  tret 0x7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("supported=1 enabled=0 locked=0\n7 No Sessions Available\n"), std::string::npos);
    // The first and the last place found can differ only if the text is there twice, so a second
    // reset would fail here.
    EXPECT_EQ(out.find("Stack Reset"), out.rfind("Stack Reset")); // once
}

TEST_F(SedvaultKeys, StatusCacheAndEveryDrive)
{
    // The answers follow the state of the file: cache-exists fails before the first create, the
    // second create refuses to replace what is there, and refresh needs no new create.
    EXPECT_EQ(ctl({"cache-exists"}), (std::pair<int, std::string>{1, "-1\n"}));
    EXPECT_EQ(ctl({"cache-create"}), (std::pair<int, std::string>{0, "0\n"}));
    EXPECT_EQ(ctl({"cache-create"}), (std::pair<int, std::string>{1, "1\n"}));
    EXPECT_EQ(ctl({"cache-exists"}), (std::pair<int, std::string>{0, "0\n"}));
    EXPECT_EQ(ctl({"cache-refresh"}), (std::pair<int, std::string>{0, "0\n"}));
    std::string cache = root.at("etc/diskencryption/status_file");
    struct stat st;
    ASSERT_EQ(stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text = hmon_test::read_file(cache);
    EXPECT_NE(text.find("/dev/rdsk/" + std::string(SAS) + "p0"), std::string::npos);
    EXPECT_NE(text.find("/dev/rdsk/" + std::string(OPAL) + "p0"), std::string::npos);
    // A drive without support gets no entry in the cache, yet status-all below still lists it,
    // with a status of its own, 69. That does not make the whole call fail.
    EXPECT_EQ(text.find(PLAIN), std::string::npos);
    auto [rc, all] = ctl({"status-all"});
    EXPECT_EQ(rc, 0);
    EXPECT_NE(all.find(std::string(PLAIN) + " type=0 supported=0 enabled=0 locked=0 status=69\n"), std::string::npos) << all;
    EXPECT_NE(all.find(std::string(OPAL) + " type=2 supported=1 enabled=0 locked=0 status=0\n"), std::string::npos);
    EXPECT_NE(all.find(std::string(SAS) + " type=1 supported=1 enabled=0 locked=0 status=0\n"), std::string::npos);
    // The output ends with the number of drives, here the four of SetUp's machine, those without
    // support included.
    EXPECT_EQ(all.substr(all.size() - 2), "4\n");
    // The cached fixed-payload drive answers without a session.
    std::string log = root.at("var/sim/drives/" + std::string(SAS) + ".log");
    size_t sessions = 0;
    // Reads the transcript afresh at each call, so that the counts before and after a command can
    // be compared.
    auto count = [&] {
        std::string t = hmon_test::read_file(log);
        size_t n = 0;
        for (size_t at = t.find("StartSession"); at != std::string::npos; at = t.find("StartSession", at + 1))
            n++;
        return n;
    };
    // Taken only now, because the cache commands and status-all may have opened sessions
    // themselves. Only the single status call that follows is measured.
    sessions = count();
    EXPECT_EQ(ctl({"status", SAS}), (std::pair<int, std::string>{0, "supported=1 enabled=0 locked=0\n0 Success\n"}));
    EXPECT_EQ(count(), sessions);
}

TEST_F(SedvaultKeys, DebugOutputOfAProbeHoldsNoSecret)
{
    // The MSID is set to a text that is easy to recognise, so that its appearance anywhere in the
    // output can be searched for.
    machine("[" + drive(OPAL, "opal2", "5000C500A1B2C3D4",
                        std::string(", \"msid\": \"MSIDmsidMSIDmsidMSIDmsidMSIDmsid\", \"owned\": {\"pin\": \"") + PIN_P +
                            "\"}") +
            "]");
    legacy_key_file();
    auto [rc, out] = ctl({"status", OPAL}, {{"TCG_DEBUG_OUTPUT", "1"}});
    EXPECT_EQ(rc, 0);
    // Shows that the probe did authenticate. Without this, the searches below could pass simply
    // because no secret had been used.
    EXPECT_NE(out.find(std::string("[.... State Op: Authenticate (") + OPAL + ") ....]"), std::string::npos);
    // The key is P of legacy_key_file() written in hex, bytes 00 to 1f. The PIN made from it is
    // searched for as well, since either would open the drive.
    std::string pin = PIN_P, key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    for (const std::string &secret : {pin, key})
        for (size_t i = 0; i + 8 <= secret.size(); i += 8)
            EXPECT_EQ(out.find(secret.substr(i, 8)), std::string::npos) << secret.substr(i, 8);
    EXPECT_EQ(out.find("MSIDmsid"), std::string::npos);
}

} // namespace

