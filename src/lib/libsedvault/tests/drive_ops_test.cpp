// The drive operations against simulated drives: taking drives into
// ownership and out of it, lock and unlock of both families (the unlock
// asking the drive, not a stale cache), the reset-and-retry of unlocks,
// revert and reset; each checked in the drives' state, transcript and the
// events posted.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drive_ops.h"
#include "hmon_test.h"
#include "libsedvault.h"
#include "sim_machine.h"
#include "status_cache.h"
#include "tcg_debug.h"
#include "drive_model.h"

namespace {

using sv_test::at;
using sv_test::hex_member;
using sv_test::state;

// The digits between "c0t" and "d0" are the WWN. They appear a third time as the id given to
// `sv_test::drive`, so the name, the number and that text must change together; the expected PINs
// are computed from the number.
const char *const OPAL = "c0t5000C500A1B2C3D4d0";
const uint64_t OPAL_WWN = 0x5000C500A1B2C3D4ULL;
const char *const OPAL2 = "c0t5000C500A1B2C3D5d0";
const uint64_t OPAL2_WWN = 0x5000C500A1B2C3D5ULL;
const char *const SAS = "c0t5000CCA2A1B2C001d0";
const uint64_t SAS_WWN = 0x5000CCA2A1B2C001ULL;
const char *const PLAIN = "c0t5000CCA2A1B2C002d0";
// Only the first Opal drive is given this MSID, so the tests that expect a drive back on its MSID
// use that drive.
const std::string MSID = "MSIDmsidMSIDmsidMSIDmsidMSIDmsid";

// The simulated state holds credentials as hex, so a text credential is converted before it is
// compared with `hex_member`.
std::string hex_text(const std::string &s)
{
    return sv_test::hex(std::vector<uint8_t>(s.begin(), s.end()));
}

// Returns a fragment that starts with a comma, because it is appended to the members of a drive's
// JSON description. Further fragments can follow it, as the "faults" ones do.
std::string owned(const std::vector<uint8_t> &pin, bool locked)
{
    return ", \"owned\": {\"pin\": \"" + sv_test::hex(pin) + "\", \"locked\": " + (locked ? "true" : "false") + "}";
}

// Kept at file level because the callback's signature has no context argument through which a
// fixture could be reached. SetUp empties it.
std::vector<std::string> failures;

void record_failure(char *ctd, int status)
{
    failures.push_back(std::string(ctd) + " " + std::to_string(status));
}

class DriveOps : public ::testing::Test {
protected:
    void SetUp() override
    {
        sv_test::record_pauses();
        tcg_debug_stat_auth_test = B_TRUE;
        tcg_debug_retry_busy_on_get_status = B_TRUE;
        sv_test::standard_key_file();
        sv_test::clear_events();
        // Removing a file that is absent, or whose directory is gone, is no error here, so this
        // also works after the test that deletes /etc/diskencryption.
        std::filesystem::remove(sv_test::root() + "/etc/diskencryption/status_file");
        failures.clear();
    }
    // An Opal drive, a second Opal drive, a fixed-payload drive and a plain disk; more for each.
    void machine(const std::string &opal = "", const std::string &opal2 = "", const std::string &sas = "")
    {
        // Each argument is spliced in as extra members of one drive's description, so a non-empty
        // one must begin with a comma. The plain disk takes none.
        sv_test::set_drives("[" + sv_test::drive(OPAL, "opal2", "5000C500A1B2C3D4", ", \"msid\": \"" + MSID + "\"" + opal) +
                            "," + sv_test::drive(OPAL2, "opal2", "5000C500A1B2C3D5", opal2) + "," +
                            sv_test::drive(SAS, "enterprise", "5000CCA2A1B2C001", sas) + "," +
                            sv_test::drive(PLAIN, "none", "5000CCA2A1B2C002") + "]");
    }
    // Reads the simulated drive's own flag rather than the library's answer, so a wrong status
    // report cannot hide a drive left in the wrong state.
    static bool locked(const char *ctd) { return json_is_true(at(state(ctd).get(), {"range", "readLocked"})); }
};

TEST_F(DriveOps, EnableTakesBothFamiliesAndLeavesNoSecretBehindTheMsid)
{
    machine();
    sv_test::query(OPAL); // makes the drive's state
    std::string store_before = hex_member(state(OPAL).get(), {"dataStore"});
    char *names[] = {(char *)OPAL, (char *)SAS};
    EXPECT_EQ(libsedvault_enable_authorization(names, 2, record_failure), 0);
    EXPECT_TRUE(failures.empty());
    sv_test::json_ptr s = state(OPAL);
    // The first argument of `pin_of` picks the key by its first byte: 0 is the key 00..1f and 32
    // the key 20..3f, both in the standard key file, while 64 is a key that is not in it. The WWN
    // enters too, so two drives on one key have different PINs.
    std::string pin = sv_test::hex(sv_test::pin_of(0, OPAL_WWN));
    EXPECT_EQ(hex_member(s.get(), {"cpin", "SID"}), pin);
    EXPECT_EQ(hex_member(s.get(), {"cpin", "Admin1"}), pin);
    EXPECT_TRUE(json_is_false(at(s.get(), {"user1Enabled"})));
    // The data store must end as it began, which is why its content was read before the enable.
    EXPECT_EQ(hex_member(s.get(), {"dataStore"}), store_before);
    EXPECT_EQ(hex_member(state(SAS).get(), {"cpin", "BandMaster0"}), sv_test::hex(sv_test::pin_of(0, SAS_WWN)));
    for (const char *ctd : {OPAL, SAS}) {
        sv_test::status st = sv_test::query(ctd);
        EXPECT_EQ(st.ret, 0) << ctd;
        EXPECT_TRUE(st.sup && st.en && !st.lk) << ctd;
        EXPECT_EQ(sv_test::count_events(std::string("\"value\":\"") + ctd + "\""), 1u) << ctd;
    }
    // Together with the count of one per drive above, a total of two means that no drive was
    // reported twice and no other drive was reported.
    EXPECT_EQ(sv_test::count_events("\"class\":\"authorization.enable.key\""), 2u);
    // The WWN must appear as an unquoted decimal, here 5764824129537754068. That is beyond 2^53,
    // so a detour through a double would change its last digits.
    EXPECT_NE(sv_test::events().find("{\"name\":\"WWN\",\"type\":\"uint64\",\"value\":" + std::to_string(OPAL_WWN) + "}"),
              std::string::npos);
}

TEST_F(DriveOps, EnableLeavesAnEnabledDriveAloneAndSkipsDrivesThatCannotOpen)
{
    machine(owned(sv_test::pin_of(0, OPAL_WWN), false));
    size_t sets = sv_test::count_lines(OPAL, "method", "Set");
    // One drive already owned, one to take, and one name that no simulated drive has. The call
    // still returns 0, and the single event belongs to the second drive.
    char *names[] = {(char *)OPAL, (char *)OPAL2, (char *)"c9t9d9"};
    EXPECT_EQ(libsedvault_enable_authorization(names, 3, record_failure), 0);
    EXPECT_EQ(sv_test::count_lines(OPAL, "method", "Set"), sets);
    EXPECT_EQ(hex_member(state(OPAL2).get(), {"cpin", "SID"}), sv_test::hex(sv_test::pin_of(0, OPAL2_WWN)));
    EXPECT_EQ(sv_test::count_events("authorization.enable.key"), 1u);
    // A plain disk in the list: the first pass stops before anything changes.
    sv_test::set_drives("[" + sv_test::drive(OPAL, "opal2", "5000C500A1B2C3D4") + "," +
                        sv_test::drive(PLAIN, "opal2", "5000CCA2A1B2C002", ", \"lockingSupported\": false") + "]");
    // The drive that could be enabled comes first on purpose: if checking and changing were done
    // in one pass, it would already have received a Set when the second one fails.
    char *two[] = {(char *)OPAL, (char *)PLAIN};
    EXPECT_EQ(libsedvault_enable_authorization(two, 2, record_failure), TCGSTATUS_FAIL);
    EXPECT_EQ(sv_test::count_lines(OPAL, "method", "Set"), 0u);
}

TEST_F(DriveOps, ListArguments)
{
    machine();
    // All 501 entries name a real drive, so in the rows that use this list the count alone is the
    // reason for the refusal.
    std::vector<char *> many(501, (char *)OPAL);
    char *null_first[] = {nullptr, (char *)OPAL};
    const struct {
        char **names;
        int count;
        int enable, disable, sanitize;
    } rows[] = {
        {nullptr, 1, -1, TCGSTATUS_INVALID_DEVICE, -1},
        {many.data(), 0, -1, TCGSTATUS_INVALID_DEVICE, -1},
        {many.data(), -3, -1, TCGSTATUS_INVALID_DEVICE, -1},
        {many.data(), 501, -1, TCGSTATUS_INVALID_DEVICE, -1},
        {null_first, 2, -1, TCGSTATUS_INVALID_DEVICE, -1},
    };
    // The three calls refuse the same lists with different codes: enable and sanitize return -1,
    // disable returns TCGSTATUS_INVALID_DEVICE.
    for (const auto &r : rows) {
        EXPECT_EQ(libsedvault_enable_authorization(r.names, r.count, record_failure), r.enable) << r.count;
        EXPECT_EQ(libsedvault_disable_authorization(r.names, r.count, record_failure), r.disable) << r.count;
        EXPECT_EQ(libsedvault_sanitize_disks(r.names, r.count, record_failure), r.sanitize) << r.count;
    }
    EXPECT_EQ(sv_test::count_lines(OPAL, "method", "Set"), 0u);
    // Stricter than counting Sets: an empty transcript means the arguments were refused before
    // anything was sent to the drive.
    EXPECT_EQ(sv_test::transcript(OPAL).size(), 0u);
}

TEST_F(DriveOps, DisableGivesTheDrivesBackAndRefusesALockedOne)
{
    machine(owned(sv_test::pin_of(0, OPAL_WWN), false), owned(sv_test::pin_of(0, OPAL2_WWN), true));
    // The locked drive is second, so the first drive's SID, still on its PIN afterwards, shows
    // that the lock check comes before any change.
    char *locked_one[] = {(char *)OPAL, (char *)OPAL2};
    EXPECT_EQ(libsedvault_disable_authorization(locked_one, 2, record_failure), TCGSTATUS_LOCKED);
    EXPECT_EQ(hex_member(state(OPAL).get(), {"cpin", "SID"}), sv_test::hex(sv_test::pin_of(0, OPAL_WWN)));
    char *one[] = {(char *)OPAL, (char *)PLAIN};
    // The count of 1 keeps the plain disk, second in the array, out of the call.
    EXPECT_EQ(libsedvault_disable_authorization(one, 1, record_failure), 0);
    EXPECT_EQ(hex_member(state(OPAL).get(), {"cpin", "SID"}), hex_text(MSID));
    EXPECT_EQ(sv_test::count_events("authorization.disable.key"), 1u);
    sv_test::status st = sv_test::query(OPAL);
    EXPECT_EQ(st.ret, 0);
    EXPECT_FALSE(st.en);
}

TEST_F(DriveOps, EveryReturnClosesItsHandles)
{
    // An NVMe drive keeps its session lock while a handle is open: after
    // each call, another process-wide open of the same drive must succeed.
    const char *nvme = "c3t0025385A71B2C3D4d0";
    sv_test::set_drives("[" + sv_test::drive(nvme, "opal2", "0025385A71B2C3D4", ", \"transport\": \"nvme\"") + "," +
                        sv_test::drive(PLAIN, "opal2", "5000CCA2A1B2C002", ", \"lockingSupported\": false") + "]");
    // The NVMe drive is first, so the refusal caused by the second drive comes when the first may
    // already be open, and that return has to close it.
    char *names[] = {(char *)nvme, (char *)PLAIN};
    EXPECT_EQ(libsedvault_enable_authorization(names, 2, record_failure), TCGSTATUS_FAIL);
    EXPECT_EQ(libsedvault_disable_authorization(names, 2, record_failure), TCGSTATUS_NOT_SUPPORTED);
    // The failed enable above left the drive unowned, hence "not enabled" here. Unlocking such a
    // drive, on the next line, counts as success.
    EXPECT_EQ(libsedvault_lock_disk(nvme, nullptr), TCGSTATUS_NOT_ENABLED);
    EXPECT_EQ(libsedvault_unlock_disk(nvme, nullptr, 0), 0);
    sv_test::handle h(nvme);
    EXPECT_EQ(h.err, 0);
}

TEST_F(DriveOps, LockAndUnlock)
{
    machine(owned(sv_test::pin_of(0, OPAL_WWN), false), "", owned(sv_test::pin_of(0, SAS_WWN), false));
    EXPECT_EQ(libsedvault_lock_disk(OPAL, nullptr), 0);
    EXPECT_TRUE(locked(OPAL));
    // Locking a drive that is already locked succeeds without another Set, so the count taken here
    // must not move.
    size_t sets = sv_test::count_lines(OPAL, "method", "Set");
    EXPECT_EQ(libsedvault_lock_disk(OPAL, nullptr), 0);
    EXPECT_EQ(sv_test::count_lines(OPAL, "method", "Set"), sets);
    // This drive is owned and unlocked, yet the lock is refused: the fixed-payload family has no
    // lock through this call. The next drive is refused for another reason, as it was never
    // enabled.
    EXPECT_EQ(libsedvault_lock_disk(SAS, nullptr), TCGSTATUS_FAIL);
    EXPECT_EQ(libsedvault_lock_disk(OPAL2, nullptr), TCGSTATUS_NOT_ENABLED);
    EXPECT_EQ(libsedvault_lock_disk(PLAIN, nullptr), TCGSTATUS_FAIL);
    EXPECT_EQ(libsedvault_lock_disk(nullptr, nullptr), TCGSTATUS_FAIL);
    EXPECT_EQ(libsedvault_unlock_disk(OPAL, nullptr, 0), 0);
    EXPECT_FALSE(locked(OPAL));
    EXPECT_EQ(libsedvault_unlock_disk(nullptr, nullptr, 0), TCGSTATUS_FAIL);
    EXPECT_EQ(libsedvault_unlock_disk("c9t9d9", nullptr, 0), TCGSTATUS_FAIL);
    // A drive on the secondary key's PIN is unlocked with it.
    machine(owned(sv_test::pin_of(32, OPAL_WWN), true));
    EXPECT_EQ(libsedvault_unlock_disk(OPAL, nullptr, 0), 0);
    EXPECT_FALSE(locked(OPAL));
    // A drive on another PIN stays locked.
    machine(owned(sv_test::pin_of(64, OPAL_WWN), true));
    EXPECT_EQ(libsedvault_unlock_disk(OPAL, nullptr, 0), TCGSTATUS_NOT_AUTHORIZED);
    EXPECT_TRUE(locked(OPAL));
}

TEST_F(DriveOps, UnlockAsksTheDriveNotAStaleCache)
{
    machine(owned(sv_test::pin_of(0, OPAL_WWN), true), "", owned(sv_test::pin_of(0, SAS_WWN), false));
    ASSERT_EQ(libsedvault_create_cachefile(), 0); // the fixed-payload drive is cached unlocked
    std::string why;
    // The power cycle locks the drive behind the cache's back. The assertion after it confirms
    // that premise, without which the unlock below would prove nothing.
    ASSERT_TRUE(drive_sim::power_cycle_drives(SAS, why)) << why;
    ASSERT_TRUE(locked(SAS));
    EXPECT_EQ(libsedvault_unlock_disks_all(nullptr, 0), 0);
    EXPECT_FALSE(locked(SAS));
    EXPECT_FALSE(locked(OPAL));
    // The cache was rewritten: both drives unlocked in it.
    boolean_t sup, en, lk = B_TRUE;
    sv_test::handle h(SAS);
    ASSERT_EQ(h.err, 0);
    // `lk` starts as B_TRUE, so the check below passes only if the call really wrote "unlocked"
    // into it.
    EXPECT_EQ(tcg_get_authorization_status_from_cachefile(h.drv, &sup, &en, &lk), 0);
    EXPECT_FALSE(lk);
}

TEST_F(DriveOps, UnlockAllReportsAFailureAndAnEmptyKeyFile)
{
    machine(owned(sv_test::pin_of(64, OPAL_WWN), true));
    // The drive's PIN comes from a key that is not in the key file, so it cannot be unlocked, and
    // the call over all drives reports a general failure instead of the single drive's "not
    // authorized".
    EXPECT_EQ(libsedvault_unlock_disks_all(nullptr, 0), TCGSTATUS_FAIL);
    std::filesystem::remove(sv_test::root() + "/root/.key");
    std::filesystem::remove_all(sv_test::root() + "/etc/diskencryption");
    EXPECT_EQ(libsedvault_unlock_disks_all(nullptr, 0), TCGSTATUS_KEYFILE_EMPTY);
    EXPECT_FALSE(hmon_test::file_exists(sv_test::root() + "/root/.key")); // no key was made
}

TEST_F(DriveOps, AFixedPayloadUnlockWithoutSessionsIsResetAndRetriedAfterThreeSeconds)
{
    // Refusals for every StartSession of the call: the status query of the
    // open asks the locked drive too, with its own retries.
    machine("", "", owned(sv_test::pin_of(0, SAS_WWN), true) + ", \"faults\": {\"noSessions\": 40}");
    sv_test::record_pauses();
    sv_test::debug_capture dbg;
    int ret = libsedvault_unlock_disk(SAS, nullptr, 0);
    std::string out = dbg.text();
    EXPECT_NE(out.find(std::string("sedvault_unlock_disk(") + SAS + "): ret 7, reset and retry"), std::string::npos)
        << out;
    size_t resets = 0;
    for (const auto &line : sv_test::transcript(SAS))
        if (json_integer_value(json_object_get(line.get(), "protocol")) == 2)
            resets++;
    // Pauses are recorded in milliseconds, so the three seconds before the retry show up as 3000.
    std::vector<uint32_t> &p = sv_test::pauses();
    EXPECT_NE(std::find(p.begin(), p.end(), 3000u), p.end());
    EXPECT_GE(resets, 1u);
    // Every StartSession refused: the second try fails as the first did.
    EXPECT_EQ(ret, TCGSTATUS_NO_SESSIONS_AVAILABLE);
    // An Opal drive has no such retry.
    machine(owned(sv_test::pin_of(0, OPAL_WWN), true) + ", \"faults\": {\"noSessions\": 8}");
    // The record has to start afresh: the first half of the test left a 3000 in it, and the count
    // below must be 0.
    sv_test::record_pauses();
    EXPECT_NE(libsedvault_unlock_disk(OPAL, nullptr, 0), 0);
    EXPECT_EQ(std::count(sv_test::pauses().begin(), sv_test::pauses().end(), 3000u), 0);
}

TEST_F(DriveOps, RevertAndReset)
{
    machine(owned(sv_test::pin_of(0, OPAL_WWN), true));
    // Without a PSID the call returns 0 but leaves the drive owned, as the unchanged SID shows.
    EXPECT_EQ(libsedvault_revert_disk(OPAL, nullptr), 0);
    EXPECT_EQ(hex_member(state(OPAL).get(), {"cpin", "SID"}), sv_test::hex(sv_test::pin_of(0, OPAL_WWN)));
    sv_test::json_ptr s = state(OPAL);
    // The state gives the PSID as hex while the revert takes it as text, so the loop decodes two
    // digits at a time: "4d53" gives 0x4d and 0x53, "MS". The bound `i + 1` also copes with an
    // empty string, where `size() - 1` would wrap around.
    std::string psid_hex = hex_member(s.get(), {"cpin", "PSID"});
    std::string psid_text;
    for (size_t i = 0; i + 1 < psid_hex.size(); i += 2)
        psid_text += (char)std::stoi(psid_hex.substr(i, 2), nullptr, 16);
    // The wrong PSID is tried first, while the drive is still owned; after the right one the SID
    // is back on the MSID and the range, set up locked, is open.
    EXPECT_NE(libsedvault_revert_disk(OPAL, "not the PSID"), 0);
    EXPECT_EQ(libsedvault_revert_disk(OPAL, psid_text.c_str()), 0);
    EXPECT_EQ(hex_member(state(OPAL).get(), {"cpin", "SID"}), hex_text(MSID));
    EXPECT_FALSE(locked(OPAL));
    EXPECT_EQ(libsedvault_tcg_reset(OPAL), 0);
    EXPECT_EQ(libsedvault_tcg_reset(nullptr), TCGSTATUS_FAIL);
    EXPECT_EQ(libsedvault_revert_disk(nullptr, nullptr), TCGSTATUS_FAIL);
    EXPECT_NE(libsedvault_tcg_reset("c9t9d9"), 0);
}

} // namespace
