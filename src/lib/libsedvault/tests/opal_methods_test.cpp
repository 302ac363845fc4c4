// Every Opal v2 method call against a simulated Opal drive, in the order an
// owner takes the drive through its life: each checked in the drive's
// state and transcript. The transcript never holds a credential.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "opal_methods.h"
#include "opal_packet.h"
#include "sim_machine.h"
#include "tcg_debug.h"

namespace {

using sv_test::hex_member;
using sv_test::state;

const char *const CTD = "c0t5000C500A1B2C3D4d0";
const std::string MSID = "MSID4a61b0c2e7f19d3385a0c64e12ff";
const std::string PSID = "PSIDX7Q2M9K4T1R8V6W3Z5B0N2C7L4J9";

std::string text_hex(const std::string &s)
{
    return sv_test::hex(std::vector<uint8_t>(s.begin(), s.end()));
}

class OpalMethods : public ::testing::Test {
protected:
    void SetUp() override
    {
        sv_test::set_drives("[" + sv_test::drive(CTD, "opal2", "5000C500A1B2C3D4",
                                                 ", \"msid\": \"" + MSID + "\", \"psid\": \"" + PSID + "\"") +
                            "]");
        h = std::make_unique<sv_test::handle>(CTD);
        ASSERT_EQ(h->err, 0);
        drv = h->drv;
    }
    void use_master(const std::vector<uint8_t> &pin)
    {
        tcg_drop(&drv->odd_master);
        drv->odd_master = tcg_credential(pin.data(), 32);
    }
    size_t sessions() { return json_array_size(sv_test::at(state(CTD).get(), {"sessions"})); }
    std::string last(const char *member)
    {
        auto lines = sv_test::transcript(CTD);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (json_t *v = json_object_get(it->get(), member))
                return json_is_string(v)    ? json_string_value(v)
                       : json_is_boolean(v) ? (json_is_true(v) ? "true" : "false")
                                            : std::to_string(json_integer_value(v));
        return "";
    }

    std::unique_ptr<sv_test::handle> h;
    tcg_drv_data_t *drv = nullptr;
    const std::vector<uint8_t> pin = sv_test::counting_pin(0x40);
    const std::vector<uint8_t> other = sv_test::counting_pin(0x90);
};

TEST_F(OpalMethods, AnOwnersWholeLife)
{
    // Anybody reads the MSID in an Admin SP session, and may not set SID's PIN.
    ASSERT_EQ(open_admin_session(drv), 0);
    EXPECT_NE(drv->odd_session_id, 0u);
    EXPECT_EQ(sessions(), 1u);
    EXPECT_EQ(hex_member(state(CTD).get(), {"sessions"}), "<missing>");
    EXPECT_EQ(last("authority"), "Anybody");
    ASSERT_EQ(get_msid(drv), 0);
    ASSERT_NE(drv->odd_msid, nullptr);
    EXPECT_EQ(std::string((char *)slice_data(drv->odd_msid), slice_len(drv->odd_msid)), MSID);
    use_master(pin);
    EXPECT_EQ(set_sid_from_master(drv), 1);
    EXPECT_EQ(close_session(drv), 0);
    EXPECT_EQ(drv->odd_session_id, 0u);
    EXPECT_EQ(sessions(), 0u);

    // SID with the MSID sets its own PIN.
    ASSERT_EQ(open_msid_locking_session(drv), 0);
    EXPECT_EQ(last("authority"), "SID");
    ASSERT_EQ(set_sid_from_master(drv), 0);
    EXPECT_EQ(hex_member(state(CTD).get(), {"cpin", "SID"}), sv_test::hex(pin));
    close_session(drv);

    // A wrong PIN is refused and counted.
    use_master(other);
    EXPECT_EQ(open_master_admin_locking_session(drv), 1);
    EXPECT_EQ(json_integer_value(sv_test::at(state(CTD).get(), {"tries", "SID"})), 1);
    EXPECT_EQ(drv->odd_session_id, 0u);

    // SID activates the Locking SP; Admin1 takes SID's PIN.
    use_master(pin);
    ASSERT_EQ(open_master_admin_locking_session(drv), 0);
    EXPECT_EQ(json_integer_value(sv_test::at(state(CTD).get(), {"tries", "SID"})), 0);
    ASSERT_EQ(active_locking_request(drv), 0);
    EXPECT_EQ(last("method"), "Activate");
    json_t *st = nullptr;
    sv_test::json_ptr s = state(CTD);
    st = s.get();
    EXPECT_TRUE(json_is_true(sv_test::at(st, {"lockingActive"})));
    EXPECT_EQ(hex_member(st, {"cpin", "Admin1"}), sv_test::hex(pin));
    close_session(drv);

    // Admin1 in the Locking SP: its PIN, User1, the DataStore ACEs, the global range.
    ASSERT_EQ(open_sp_locking_session(drv), 0);
    EXPECT_EQ(last("sp"), "Locking");
    EXPECT_EQ(last("authority"), "Admin1");
    ASSERT_EQ(set_admin1_password(drv), 0);
    ASSERT_EQ(enable_user1_password(drv), 0);
    ASSERT_EQ(change_user1_password(drv), 0);
    ASSERT_EQ(set_data_store_write(drv), 0);
    ASSERT_EQ(set_data_store_read(drv), 0);
    ASSERT_EQ(enable_global_rwlock(drv), 0);
    s = state(CTD);
    st = s.get();
    EXPECT_TRUE(json_is_true(sv_test::at(st, {"user1Enabled"})));
    EXPECT_EQ(hex_member(st, {"cpin", "User1"}), text_hex(MSID));
    EXPECT_STREQ(json_string_value(json_array_get(sv_test::at(st, {"dataStoreAce", "set"}), 0)), "User1");
    EXPECT_STREQ(json_string_value(json_array_get(sv_test::at(st, {"dataStoreAce", "get"}), 0)), "User1");
    EXPECT_TRUE(json_is_true(sv_test::at(st, {"range", "readLockEnabled"})));
    EXPECT_TRUE(json_is_true(sv_test::at(st, {"range", "writeLockEnabled"})));
    ASSERT_EQ(lock_global(drv), 0);
    EXPECT_TRUE(json_is_true(sv_test::at(state(CTD).get(), {"range", "readLocked"})));
    EXPECT_TRUE(json_is_true(sv_test::at(state(CTD).get(), {"range", "writeLocked"})));
    ASSERT_EQ(unlock_global(drv), 0);
    EXPECT_TRUE(json_is_false(sv_test::at(state(CTD).get(), {"range", "readLocked"})));
    ASSERT_EQ(retrieve_locking_uid(drv), 0);
    ASSERT_NE(drv->odd_locking_uid, nullptr);
    EXPECT_EQ(sv_test::hex(std::vector<uint8_t>(slice_data(drv->odd_locking_uid), slice_data(drv->odd_locking_uid) + 8)),
              "0000080600000001");
    ASSERT_EQ(erase_with_locking_uid(drv), 0);
    EXPECT_EQ(last("method"), "GenKey");
    EXPECT_EQ(json_integer_value(sv_test::at(state(CTD).get(), {"keyGeneration"})), 1);
    close_session(drv);

    // User1, with the MSID, writes the DataStore the ACE now grants it.
    ASSERT_EQ(open_user1_locking_session(drv), 0);
    EXPECT_EQ(last("authority"), "User1");
    EXPECT_EQ(enable_global_rwlock(drv), 1); // User1 may not touch the range
    ASSERT_EQ(set_data_store(drv), 0);
    EXPECT_EQ(hex_member(state(CTD).get(), {"dataStore"}).substr(0, 64), sv_test::hex(pin));
    close_session(drv);

    // RevertSP keeping the key: the Locking SP is inactive again, the drive ends the session.
    ASSERT_EQ(open_sp_locking_session(drv), 0);
    ASSERT_EQ(disable_locking_request(drv), 0);
    EXPECT_EQ(last("keepGlobalRangeKey"), "true");
    s = state(CTD);
    st = s.get();
    EXPECT_TRUE(json_is_false(sv_test::at(st, {"lockingActive"})));
    EXPECT_EQ(json_integer_value(sv_test::at(st, {"keyGeneration"})), 1);
    EXPECT_TRUE(json_is_false(sv_test::at(st, {"user1Enabled"})));
    EXPECT_EQ(hex_member(st, {"dataStore"}).substr(0, 64), std::string(64, '0'));
    EXPECT_EQ(sessions(), 0u);
    close_session(drv); // the drive drops it: no session any more
    EXPECT_EQ(open_sp_locking_session(drv), 12); // an inactive SP opens no session

    // Activate again, then RevertSP with erase: a new key.
    ASSERT_EQ(open_master_admin_locking_session(drv), 0);
    ASSERT_EQ(active_locking_request(drv), 0);
    close_session(drv);
    ASSERT_EQ(open_sp_locking_session(drv), 0);
    ASSERT_EQ(disable_locking_with_erase(drv), 0);
    EXPECT_EQ(json_integer_value(sv_test::at(state(CTD).get(), {"keyGeneration"})), 2);

    // A key change: SID, then (after activation) Admin1, to the new key.
    tcg_drop(&drv->odd_new_key);
    drv->odd_new_key = tcg_credential(other.data(), 32);
    ASSERT_EQ(open_master_admin_locking_session(drv), 0);
    ASSERT_EQ(active_locking_request(drv), 0);
    ASSERT_EQ(set_sid_from_new(drv), 0);
    close_session(drv);
    ASSERT_EQ(open_sp_locking_session(drv), 0);
    ASSERT_EQ(set_admin1_to_new(drv), 0);
    close_session(drv);
    EXPECT_EQ(hex_member(state(CTD).get(), {"cpin", "SID"}), sv_test::hex(other));
    EXPECT_EQ(hex_member(state(CTD).get(), {"cpin", "Admin1"}), sv_test::hex(other));

    // The PSID reverts the whole TPer.
    tcg_drop(&drv->odd_psid);
    drv->odd_psid = slice_create((uint32_t)PSID.size(), SET_LENGTH_TO_ZERO);
    slice_append(drv->odd_psid, PSID.data(), (uint32_t)PSID.size());
    ASSERT_EQ(open_psid_locking_session(drv), 0);
    EXPECT_EQ(last("authority"), "PSID");
    EXPECT_EQ(active_locking_request(drv), 1); // the PSID may only revert
    ASSERT_EQ(revert_tper(drv), 0);
    s = state(CTD);
    st = s.get();
    EXPECT_EQ(hex_member(st, {"cpin", "SID"}), text_hex(MSID));
    EXPECT_TRUE(json_is_false(sv_test::at(st, {"lockingActive"})));
    EXPECT_EQ(json_integer_value(sv_test::at(st, {"keyGeneration"})), 3);

    // No credential in the transcript, which records every call.
    std::string log = hmon_test::read_file(sv_test::root() + "/var/sim/drives/" + CTD + ".log");
    for (const std::string &secret : {sv_test::hex(pin), sv_test::hex(other), text_hex(MSID), text_hex(PSID), MSID, PSID})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(sv_test::count_lines(CTD, "method", "StartSession"), 13u);
    EXPECT_EQ(sv_test::count_lines(CTD, "method", "RevertSP"), 2u);
    EXPECT_EQ(sv_test::count_lines(CTD, "method", "Revert"), 1u);
}

TEST_F(OpalMethods, CompactAtomsAndEchoedHostSession)
{
    sv_test::set_drives("[" + sv_test::drive(CTD, "opal2", "5000C500A1B2C3D4",
                                             ", \"msid\": \"" + MSID + "\", \"faults\": {\"compactAtoms\": true}") +
                        "]");
    sv_test::handle c(CTD);
    ASSERT_EQ(c.err, 0);
    ASSERT_EQ(open_admin_session(c.drv), 0);
    EXPECT_GT(c->odd_session_id, 0u);
    EXPECT_LT(c->odd_session_id, 64u); // a tiny atom
    ASSERT_EQ(get_msid(c.drv), 0);
    EXPECT_EQ(close_session(c.drv), 0);
    EXPECT_EQ(c->odd_session_id, 0u);
}

TEST_F(OpalMethods, OneSessionPerComIdAndFaultsOfStartSession)
{
    ASSERT_EQ(open_admin_session(drv), 0);
    uint32_t first = drv->odd_session_id;
    EXPECT_EQ(open_admin_session(drv), 7); // the ComID's session is taken
    drv->odd_session_id = first;
    close_session(drv);
    sv_test::set_drives("[" + sv_test::drive(CTD, "opal2", "5000C500A1B2C3D4",
                                             ", \"faults\": {\"spBusy\": 2, \"noSessions\": 1}") + "]");
    sv_test::record_pauses();
    sv_test::handle f(CTD);
    ASSERT_EQ(f.err, 0);
    // Two SP_BUSY answers are retried; the third try meets NO_SESSIONS_AVAILABLE, which is not.
    EXPECT_EQ(open_admin_session(f.drv), 7);
    EXPECT_EQ(sv_test::pauses(), (std::vector<uint32_t>{140, 200}));
    EXPECT_EQ(sv_test::count_lines(CTD, "method", "StartSession"), 3u);
    EXPECT_EQ(open_admin_session(f.drv), 0);
    close_session(f.drv);
}

TEST_F(OpalMethods, TryLimitLocksTheAuthorityOut)
{
    sv_test::set_drives("[" + sv_test::drive(CTD, "opal2", "5000C500A1B2C3D4",
                                             ", \"msid\": \"" + MSID + "\", \"faults\": {\"tryLimit\": 2}") + "]");
    sv_test::handle t(CTD);
    ASSERT_EQ(t.err, 0);
    tcg_drop(&t->odd_master);
    t->odd_master = tcg_credential(other.data(), 32);
    EXPECT_EQ(open_master_admin_locking_session(t.drv), 1);
    EXPECT_EQ(open_master_admin_locking_session(t.drv), 1);
    EXPECT_EQ(open_master_admin_locking_session(t.drv), 18);
    // Even the right PIN, until a power cycle.
    t->odd_msid = slice_create((uint32_t)MSID.size(), SET_LENGTH_TO_ZERO);
    slice_append(t->odd_msid, MSID.data(), (uint32_t)MSID.size());
    EXPECT_EQ(open_msid_locking_session(t.drv), 18);
}

TEST_F(OpalMethods, UnlockIsDescribedAsTheDriveLogSaysIt)
{
    sv_test::debug_capture debug;
    use_master(pin);
    unlock_global(drv); // no session: refused, but described
    std::string log = debug.text();
    EXPECT_NE(log.find("[] ---- Unock Range1 ---- []"), std::string::npos);
}

} // namespace
