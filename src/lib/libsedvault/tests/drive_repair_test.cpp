// Drives that a credential change left half-way (a kill, a power loss or a
// failing transport between two of its steps), completed by the status
// query from the key file's keys: Admin1 behind SID (every change sets SID
// first), a disable or an enable stopped in the middle, an Enterprise key
// without its locking state; and a drive the keys cannot complete, left as
// it is.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "libsedvault.h"
#include "sim_machine.h"
#include "tcg_debug.h"
#include "tcg_keyfile.h"

namespace {

using sv_test::at;
using sv_test::hex;
using sv_test::hex_member;
using sv_test::state;

const char *const OPAL = "c0t5000C500A1B2C3D4d0";
const uint64_t OPAL_WWN = 0x5000C500A1B2C3D4ULL;
const char *const SAS = "c0t5000CCA2A1B2C001d0";
const uint64_t SAS_WWN = 0x5000CCA2A1B2C001ULL;
const std::string MSID = "MSIDmsidMSIDmsidMSIDmsidMSIDmsid";

// What a credential holds: PIN(P), PIN(S), the MSID, a PIN of a key we do not have.
enum holds { P, S, M, X, EMPTY };

std::string pin(holds h, uint64_t wwn)
{
    switch (h) {
    case P:
        return hex(sv_test::pin_of(0, wwn));
    case S:
        return hex(sv_test::pin_of(32, wwn));
    case M:
        return hex(std::vector<uint8_t>(MSID.begin(), MSID.end()));
    case X:
        return hex(sv_test::pin_of(64, wwn));
    default:
        return "";
    }
}

// Rewrites members of a drive's state file.
void edit(const char *ctd, const std::vector<std::pair<std::vector<const char *>, json_t *>> &members)
{
    sv_test::json_ptr st = state(ctd);
    ASSERT_TRUE(st);
    for (const auto &[path, v] : members) {
        json_t *obj = st.get();
        for (size_t i = 0; i + 1 < path.size(); i++)
            obj = json_object_get(obj, path[i]);
        json_object_set_new(obj, path.back(), v);
    }
    ASSERT_EQ(json_dump_file(st.get(), (sv_test::root() + "/var/sim/drives/" + ctd + ".json").c_str(), 0), 0);
}

class DriveRepair : public ::testing::Test {
protected:
    void SetUp() override
    {
        sv_test::record_pauses();
        tcg_debug_stat_auth_test = B_TRUE;
        sv_test::standard_key_file(); // P = 00..1f, S = 20..3f
        std::string owned = ", \"msid\": \"" + MSID + "\", \"owned\": {\"pin\": \"";
        sv_test::set_drives("[" + sv_test::drive(OPAL, "opal2", "5000C500A1B2C3D4", owned + pin(P, OPAL_WWN) + "\"}") + "," +
                            sv_test::drive(SAS, "enterprise", "5000CCA2A1B2C001", owned + pin(P, SAS_WWN) + "\"}") + "]");
        sv_test::handle a(OPAL), b(SAS); // the states exist
        ASSERT_EQ(a.err, 0);
        ASSERT_EQ(b.err, 0);
    }
};

TEST_F(DriveRepair, OpalSidAndAdmin1AreMadeWhole)
{
    // Every row starts as a power cycle leaves the range (read- and write-locked).
    const struct {
        const char *what;
        holds sid, admin1;
        bool active, locks; // the Locking SP active; the global range's locks enabled
        int ret;
        holds sid_after, admin1_after; // the same (and the Locking SP active) when enabled
        bool enabled_after;
    } rows[] = {
        {"a rotation or a baseline stopped after SID's Set", P, S, true, true, 0, P, P, true},
        {"Admin1 follows SID, to S too", S, P, true, true, 0, S, S, true},
        {"a disable stopped after SID's Set", M, P, true, true, 0, M, EMPTY, false},
        {"Admin1 on a key we do not have", S, X, true, true, 1, S, X, true},
        {"a disable stopped before its revert", M, M, true, true, 0, M, EMPTY, false},
        {"an enable stopped before the activation", P, EMPTY, false, false, 0, P, P, true},
        {"an enable with S stopped before the activation", S, EMPTY, false, false, 0, S, S, true},
        {"an enable stopped after the activation", P, P, true, false, 0, P, P, true},
        {"an enable with S stopped after the activation", S, S, true, false, 0, S, S, true},
        {"whole on S: left for the baseline", S, S, true, true, 0, S, S, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        edit(OPAL, {{{"cpin", "SID"}, json_string(pin(r.sid, OPAL_WWN).c_str())},
                    {{"cpin", "Admin1"}, json_string(pin(r.admin1, OPAL_WWN).c_str())},
                    {{"lockingActive"}, json_boolean(r.active)},
                    {{"range", "readLockEnabled"}, json_boolean(r.locks)},
                    {{"range", "writeLockEnabled"}, json_boolean(r.locks)},
                    {{"range", "readLocked"}, json_boolean(true)},
                    {{"range", "writeLocked"}, json_boolean(true)}});
        sv_test::debug_capture dbg;
        sv_test::status s = sv_test::query(OPAL);
        std::string out = dbg.text();
        EXPECT_EQ(s.ret, r.ret) << out;
        EXPECT_EQ(s.en == B_TRUE, r.enabled_after);
        auto st = state(OPAL);
        EXPECT_EQ(hex_member(st.get(), {"cpin", "SID"}), pin(r.sid_after, OPAL_WWN));
        EXPECT_EQ(hex_member(st.get(), {"cpin", "Admin1"}), pin(r.admin1_after, OPAL_WWN));
        EXPECT_EQ(json_is_true(at(st.get(), {"lockingActive"})), r.enabled_after);
        bool repaired = r.sid != r.sid_after || r.admin1 != r.admin1_after || r.active != r.enabled_after ||
                        (r.enabled_after && !r.locks);
        EXPECT_EQ(out.find(std::string("tcg_v2_repair: ") + OPAL + ": ") != std::string::npos, repaired) << out;
        // Reported enabled: the range's locks are on. A repair never locks nor unlocks the data.
        EXPECT_EQ(json_is_true(at(st.get(), {"range", "readLockEnabled"})) &&
                      json_is_true(at(st.get(), {"range", "writeLockEnabled"})),
                  s.en == B_TRUE);
        EXPECT_EQ(json_is_true(at(st.get(), {"range", "readLocked"})) && json_is_true(at(st.get(), {"range", "readLockEnabled"})),
                  r.locks && r.enabled_after);
    }
}

TEST_F(DriveRepair, EnterpriseKeyAndLockingAreMadeWhole)
{
    // locked: as a power cycle leaves a drive whose locks are enabled, which
    // discovery reports as locked; it is asked all the same.
    const struct {
        const char *what;
        holds band_master;
        bool lock_enabled, locked;
        int ret;
        bool enabled_after, locked_after;
    } rows[] = {
        {"an enable stopped after the Set Key", P, false, false, 0, true, false},
        {"a rotation's baseline of a drive on S", S, false, false, 0, true, false},
        {"a disable stopped after the Set Key", M, true, false, 0, false, false},
        {"a disable stopped after the Set Key, then a power cycle", M, true, true, 0, false, false},
        {"an owned drive, locked", P, true, true, 0, true, true},
        {"another key's drive", X, false, false, 1, false, false},
        {"another key's drive, locked", X, true, true, 1, true, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        edit(SAS, {{{"cpin", "BandMaster0"}, json_string(pin(r.band_master, SAS_WWN).c_str())},
                   {{"range", "readLockEnabled"}, json_boolean(r.lock_enabled)},
                   {{"range", "writeLockEnabled"}, json_boolean(r.lock_enabled)},
                   {{"range", "readLocked"}, json_boolean(r.locked)},
                   {{"range", "writeLocked"}, json_boolean(r.locked)}});
        sv_test::debug_capture dbg;
        sv_test::status s = sv_test::query(SAS);
        std::string out = dbg.text();
        EXPECT_EQ(s.ret, r.ret) << out;
        EXPECT_EQ(s.en == B_TRUE, r.enabled_after);
        EXPECT_EQ(s.lk == B_TRUE, r.locked_after);
        auto st = state(SAS);
        EXPECT_EQ(hex_member(st.get(), {"cpin", "BandMaster0"}), pin(r.band_master, SAS_WWN));
        EXPECT_EQ(json_is_true(at(st.get(), {"range", "readLockEnabled"})), r.ret == 0 ? r.enabled_after : r.lock_enabled);
        EXPECT_EQ(json_is_true(at(st.get(), {"range", "readLocked"})), r.locked_after);
        EXPECT_EQ(out.find(std::string("tcg_v1_repair: ") + SAS + ": ") != std::string::npos,
                  r.ret == 0 && r.lock_enabled != r.enabled_after)
            << out;
    }
}

// An Enterprise drive that a disable left on its MSID with Band0's locks on,
// locked by a power cycle, is not taken for an owned one: the enable takes
// it into ownership instead of passing it over.
TEST_F(DriveRepair, EnableTakesAHalfDisabledLockedEnterpriseDrive)
{
    edit(SAS, {{{"cpin", "BandMaster0"}, json_string(pin(M, SAS_WWN).c_str())},
               {{"range", "readLocked"}, json_true()},
               {{"range", "writeLocked"}, json_true()}});
    char *names[] = {const_cast<char *>(SAS)};
    EXPECT_EQ(libsedvault_enable_authorization(names, 1, nullptr), 0);
    auto st = state(SAS);
    EXPECT_EQ(hex_member(st.get(), {"cpin", "BandMaster0"}), pin(P, SAS_WWN));
    EXPECT_TRUE(json_is_true(at(st.get(), {"range", "readLockEnabled"})));
    EXPECT_TRUE(json_is_true(at(st.get(), {"range", "writeLockEnabled"})));
}

TEST_F(DriveRepair, RotationRefusesADriveItCannotComplete)
{
    edit(OPAL, {{{"cpin", "Admin1"}, json_string(pin(X, OPAL_WWN).c_str())}});
    std::string before = hmon_test::read_file(sv_test::root() + "/root/.key");
    EXPECT_NE(libsedvault_change_authorization_keys(), 0);
    EXPECT_EQ(hmon_test::read_file(sv_test::root() + "/root/.key"), before);
    EXPECT_EQ(hex_member(state(OPAL).get(), {"cpin", "SID"}), pin(P, OPAL_WWN));
}

} // namespace
