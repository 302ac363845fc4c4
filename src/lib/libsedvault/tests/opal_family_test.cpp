// The Opal family's operations against simulated drives: the credential
// probe of the status query (primary key, then secondary, then MSID), the
// enable machine and what it leaves on the drive, key changes, lock and
// unlock, erase, revert and the disable; a failing step closes its session;
// and no credential reaches the debug output.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "capture_device.h"
#include "hmon_test.h"
#include "libsedvault.h"
#include "opal_state.h"
#include "sim_machine.h"
#include "tcg_change.h"
#include "tcg_debug.h"
#include "tcg_keyfile.h"

namespace {

using sv_test::at;
using sv_test::hex_member;
using sv_test::state;
namespace fs = std::filesystem;

const char *const CTD = "c0t5000C500A1B2C3D4d0";
// The WWN goes into the PIN derivation, so it has to match the digits in CTD and in the drive
// description; otherwise the PINs computed here would not be those of the simulated drive.
const uint64_t WWN = 0x5000C500A1B2C3D4ULL;
// Exactly 32 characters, the size of a PIN, so it also fits the 32-byte buffer of tcg_get_msid and
// can stand in as an owner's PIN.
const std::string MSID = "MSIDmsidMSIDmsidMSIDmsidMSIDmsid";

// With the standard key file, a start of 0 gives the PIN of the primary key and 32 that of the
// secondary; 64 matches neither.
std::vector<uint8_t> pin_of(uint8_t key_start)
{
    return sv_test::pin_of(key_start, WWN);
}

class OpalFamily : public ::testing::Test {
protected:
    void SetUp() override
    {
        sv_test::record_pauses();
        tcg_debug_stat_auth_test = B_TRUE;
        // These switches are globals. One test below turns the retry off, and setting it here
        // keeps that from reaching the next test.
        tcg_debug_retry_busy_on_get_status = B_TRUE;
        sv_test::standard_key_file();
    }
    // The argument is pasted into the drive's JSON object after the msid member, so it has to
    // begin with a comma.
    void drive(const std::string &more = "")
    {
        sv_test::set_drives("[" + sv_test::drive(CTD, "opal2", "5000C500A1B2C3D4", ", \"msid\": \"" + MSID + "\"" + more) +
                            "]");
    }
    // Describes a drive whose locking is already on and whose credentials are the given PIN,
    // without running the enable machine.
    void owned_with(const std::vector<uint8_t> &pin, bool locked = false, const std::string &more = "")
    {
        drive(", \"owned\": {\"pin\": \"" + sv_test::hex(pin) + "\", \"locked\": " + (locked ? "true" : "false") + "}" +
              more);
    }
    sv_test::status query() { return sv_test::query(CTD); }
};

TEST_F(OpalFamily, ProbeAnswers)
{
    // The return value and the enabled flag are independent: a factory drive accepts a credential
    // (0) yet is not enabled, while a drive with a foreign PIN refuses them all (1) and still
    // reports enabled.
    const struct {
        const char *what;
        std::vector<uint8_t> pin; // empty: factory state
        int ret;
        bool en;
    } rows[] = {
        {"factory: the MSID is accepted", {}, 0, false},
        {"owned with PIN(P)", pin_of(0), 0, true},
        {"owned with PIN(S): a key change it missed", pin_of(32), 0, true},
        {"owned with another PIN", pin_of(64), 1, true},
    };
    for (const auto &r : rows) {
        if (r.pin.empty())
            drive();
        else
            owned_with(r.pin);
        sv_test::status s = query();
        EXPECT_EQ(s.ret, r.ret) << r.what;
        EXPECT_TRUE(s.sup) << r.what;
        EXPECT_EQ(s.en == B_TRUE, r.en) << r.what;
        EXPECT_FALSE(s.lk) << r.what;
    }
    // The vector of the PIN derivation.
    EXPECT_EQ(sv_test::hex(pin_of(0)), "c92a738f85abd9c9e4d759c411adb159019b8a45364aa167705a2e297863f168");
}

// A status query must only read the key file: it neither creates a missing one nor replaces an
// unusable one, and the two cases have separate codes, 65 and 68.
TEST_F(OpalFamily, ProbeWithoutUsableKeyFile)
{
    owned_with(pin_of(0));
    fs::remove(sv_test::root() + "/root/.key");
    fs::remove_all(sv_test::root() + "/etc/diskencryption");
    EXPECT_EQ(query().ret, 65);
    EXPECT_FALSE(hmon_test::file_exists(sv_test::root() + "/root/.key"));
    std::string junk(4097, 'x');
    hmon_test::write_file(sv_test::root() + "/root/.key", junk, 0600);
    EXPECT_EQ(query().ret, 68);
    EXPECT_EQ(hmon_test::read_file(sv_test::root() + "/root/.key"), junk);
}

TEST_F(OpalFamily, ProbeGettingNoSessionsTwiceResetsOnce)
{
    // The fault counts refused StartSession calls. The first is refused with 7, the stack is
    // reset, the second is refused too and its 7 is returned; a second retry would find the fault
    // used up and succeed.
    drive(", \"faults\": {\"noSessions\": 2}");
    sv_test::debug_capture debug;
    EXPECT_EQ(query().ret, 7);
    std::string log = debug.text();
    EXPECT_NE(log.find("tcg_v2_get_authorization_status: Retry with tcg_reset  tret 0x7\n"), std::string::npos);
    EXPECT_EQ(sv_test::count_lines(CTD, "request", "STACK_RESET"), 1u);
    // With the retry off there is no reset.
    drive(", \"faults\": {\"noSessions\": 2}");
    tcg_debug_retry_busy_on_get_status = B_FALSE;
    EXPECT_EQ(query().ret, 7);
    // Zero is the right count although the first query logged a reset, because setting up the
    // drive again starts with a fresh transcript and a fresh fault count.
    EXPECT_EQ(sv_test::count_lines(CTD, "request", "STACK_RESET"), 0u);
}

TEST_F(OpalFamily, EnableLeavesNoSecretBehindTheMsid)
{
    drive();
    std::vector<uint8_t> pin = pin_of(0);
    {
        // The block closes the handle before the state is examined, so the session count below
        // also covers what closing leaves behind.
        sv_test::handle h(CTD);
        ASSERT_EQ(h.err, 0);
        ASSERT_EQ(h->odd_funcs->tcg_enable_auth(h.drv, pin.data()), 0);
    }
    auto s = state(CTD);
    EXPECT_EQ(hex_member(s.get(), {"cpin", "SID"}), sv_test::hex(pin));
    EXPECT_EQ(hex_member(s.get(), {"cpin", "Admin1"}), sv_test::hex(pin));
    EXPECT_TRUE(json_is_true(at(s.get(), {"lockingActive"})));
    EXPECT_TRUE(json_is_true(at(s.get(), {"range", "readLockEnabled"})));
    EXPECT_TRUE(json_is_true(at(s.get(), {"range", "writeLockEnabled"})));
    EXPECT_TRUE(json_is_false(at(s.get(), {"user1Enabled"})));
    // The MSID can be read by anybody, so a User1 that opened with it would expose whatever it may
    // read. Hence User1 stays disabled with an empty PIN, the DataStore is 512 zero bytes (1024
    // hex digits), and reading it is left to the Admins.
    EXPECT_EQ(hex_member(s.get(), {"cpin", "User1"}), "");
    EXPECT_EQ(hex_member(s.get(), {"dataStore"}), std::string(1024, '0'));
    EXPECT_STREQ(json_string_value(json_array_get(at(s.get(), {"dataStoreAce", "get"}), 0)), "Admins");
    EXPECT_EQ(json_array_size(at(s.get(), {"sessions"})), 0u);
    EXPECT_EQ(sv_test::count_lines(CTD, "method", "Activate"), 1u);
    sv_test::status q = query();
    EXPECT_EQ(q.ret, 0);
    EXPECT_TRUE(q.en);
}

TEST_F(OpalFamily, LockUnlockChangeKeyEraseDisable)
{
    owned_with(pin_of(0));
    std::vector<uint8_t> p = pin_of(0), n = pin_of(32);
    sv_test::handle h(CTD);
    ASSERT_EQ(h.err, 0);
    ASSERT_EQ(h->odd_funcs->tcg_lock_disk(h.drv, p.data()), 0);
    EXPECT_TRUE(json_is_true(at(state(CTD).get(), {"range", "readLocked"})));
    // The refusal must leave the range locked and the handle usable, since the unlock with the
    // right PIN follows on the same handle.
    EXPECT_EQ(h->odd_funcs->tcg_unlock_disk(h.drv, n.data()), 1); // the wrong PIN
    ASSERT_EQ(h->odd_funcs->tcg_unlock_disk(h.drv, p.data()), 0);
    EXPECT_TRUE(json_is_false(at(state(CTD).get(), {"range", "readLocked"})));
    ASSERT_EQ(h->odd_funcs->tcg_do_change_key(h.drv, p.data(), n.data(), B_TRUE), 0);
    // SID and Admin1 live in different SPs and are set in separate sessions, so both are checked:
    // a change that reached just one would leave the drive with two PINs.
    EXPECT_EQ(hex_member(state(CTD).get(), {"cpin", "SID"}), sv_test::hex(n));
    EXPECT_EQ(hex_member(state(CTD).get(), {"cpin", "Admin1"}), sv_test::hex(n));
    EXPECT_EQ(h->odd_funcs->tcg_do_authenticate(h.drv, p.data()), 1);
    EXPECT_EQ(h->odd_funcs->tcg_do_authenticate(h.drv, n.data()), 0);
    // Erase: GenKey on the global range's active key.
    h->odd_locking_enabled = B_TRUE;
    {
        tcg_change change(tcg_change::keys_only);
        ASSERT_EQ(tcg_update_key_file(B_FALSE, sv_test::counting_pin(32).data(), sv_test::counting_pin(0).data(),
                                      nullptr, 0),
                  0); // P and S swapped: the drive's PIN(n) is now the primary's
    }
    // No PIN is passed in, so the key file must already hold a key the drive accepts; that is why
    // it was updated first.
    ASSERT_EQ(h->odd_funcs->tcg_sanitize_disk(h.drv), 0);
    // A generation of 1 shows the media key was replaced once, while locking stays active: the
    // erase does not give up ownership.
    EXPECT_EQ(json_integer_value(at(state(CTD).get(), {"keyGeneration"})), 1);
    EXPECT_TRUE(json_is_true(at(state(CTD).get(), {"lockingActive"})));
    uint8_t msid[32];
    ASSERT_EQ(h->odd_funcs->tcg_get_msid(h.drv, msid), 0);
    // The MSID comes back as 32 raw bytes without a terminator, so the length is given explicitly.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(msid), 32), MSID);
    // Disable: back to the MSID, the Locking SP inactive, the key kept.
    ASSERT_EQ(h->odd_funcs->tcg_disable_auth(h.drv, n.data()), 0);
    auto s = state(CTD);
    EXPECT_EQ(hex_member(s.get(), {"cpin", "SID"}), sv_test::hex(std::vector<uint8_t>(MSID.begin(), MSID.end())));
    EXPECT_TRUE(json_is_false(at(s.get(), {"lockingActive"})));
    // Still 1, from the erase above: disabling made no new key, so data on the drive stays
    // readable.
    EXPECT_EQ(json_integer_value(at(s.get(), {"keyGeneration"})), 1);
}

TEST_F(OpalFamily, SanitizeOfAnUnownedDriveEnablesThenRevertsWithErase)
{
    drive();
    sv_test::handle h(CTD);
    ASSERT_EQ(h.err, 0);
    ASSERT_EQ(h->odd_funcs->tcg_sanitize_disk(h.drv), 0);
    auto s = state(CTD);
    EXPECT_TRUE(json_is_false(at(s.get(), {"lockingActive"})));
    // The end state looks like the factory state apart from this count, which is the proof that
    // the data was erased.
    EXPECT_EQ(json_integer_value(at(s.get(), {"keyGeneration"})), 1);
    EXPECT_EQ(hex_member(s.get(), {"cpin", "SID"}), sv_test::hex(std::vector<uint8_t>(MSID.begin(), MSID.end())));
}

TEST_F(OpalFamily, EnableOfADriveWithLockingEnabledChangesItsKey)
{
    // Locking already on, its credentials still the MSID.
    std::vector<uint8_t> msid32(MSID.begin(), MSID.end());
    // The MSID's own bytes serve as the owner's PIN here.
    owned_with(msid32);
    std::vector<uint8_t> pin = pin_of(0);
    sv_test::handle h(CTD);
    ASSERT_EQ(h.err, 0);
    // If the handle had not seen locking as enabled, the test would take the activation path and
    // prove nothing about the key change.
    ASSERT_TRUE(h->odd_locking_enabled);
    ASSERT_EQ(h->odd_funcs->tcg_enable_auth(h.drv, pin.data()), 0);
    EXPECT_EQ(hex_member(state(CTD).get(), {"cpin", "SID"}), sv_test::hex(pin));
    // No Activate in the transcript shows that the existing Locking SP was kept and just its
    // credentials changed.
    EXPECT_EQ(sv_test::count_lines(CTD, "method", "Activate"), 0u);
}

TEST_F(OpalFamily, RevertWithThePsid)
{
    // The drive starts locked and no PIN is offered, so the PSID alone has to be enough.
    owned_with(pin_of(0), true, ", \"psid\": \"PSIDPSIDPSIDPSIDPSIDPSIDPSIDPSID\"");
    sv_test::handle h(CTD);
    ASSERT_EQ(h.err, 0);
    EXPECT_EQ(h->odd_funcs->tcg_revert(h.drv, "wrong"), 1);
    ASSERT_EQ(h->odd_funcs->tcg_revert(h.drv, "PSIDPSIDPSIDPSIDPSIDPSIDPSIDPSID"), 0);
    auto s = state(CTD);
    EXPECT_TRUE(json_is_false(at(s.get(), {"lockingActive"})));
    EXPECT_TRUE(json_is_false(at(s.get(), {"range", "readLockEnabled"})));
    // The handle must not keep the PSID once the revert is over.
    EXPECT_EQ(h->odd_psid, nullptr);
}

TEST_F(OpalFamily, ProbesShowNoCredentialInTheDebugOutput)
{
    owned_with(pin_of(0));
    sv_test::debug_capture debug;
    EXPECT_EQ(query().ret, 0);
    drive(); // and a factory drive, probed with its MSID
    EXPECT_EQ(query().ret, 0);
    std::string log = debug.text();
    // Proves that the probe's output was captured; on an empty log the searches below would pass
    // without testing anything.
    EXPECT_NE(log.find(std::string("[.... State Op: Authenticate (") + CTD + ") ....]"), std::string::npos);
    // Both the derived PIN and the raw key it comes from are searched for. Each is 64 hex digits,
    // cut into eight groups, the PIN's first being c92a738f.
    std::string pin = sv_test::hex(pin_of(0)), p = sv_test::hex(sv_test::counting_pin(0));
    std::string msid_hex = sv_test::hex(std::vector<uint8_t>(MSID.begin(), MSID.end()));
    // The dump shows 4 bytes to a group: no group of a secret may appear.
    for (const std::string &secret : {pin, p, msid_hex})
        for (size_t i = 0; i + 8 <= secret.size(); i += 8)
            EXPECT_EQ(log.find(secret.substr(i, 8)), std::string::npos) << secret.substr(i, 8);
    // The same secret as plain text, which the hex groups would not find.
    EXPECT_EQ(log.find("MSIDmsid"), std::string::npos);
}

// Every machine on a fixed-payload handle is no operation.
TEST_F(OpalFamily, MachinesOnAFixedPayloadHandleSendNothing)
{
    sv_test::set_drives("[" + sv_test::drive("c0t5000CCA2A1B2C001d0", "enterprise", "5000CCA2A1B2C001") + "]");
    sv_test::handle h("c0t5000CCA2A1B2C001d0");
    ASSERT_EQ(h.err, 0);
    // Taken after the open, because opening the handle may itself talk to the drive.
    size_t before = sv_test::transcript("c0t5000CCA2A1B2C001d0").size();
    // The loop relies on the ids being consecutive, with these two as first and last; a machine
    // added outside them would go untested.
    for (int id = TCG_STATE_ENABLE; id <= TCG_STATE_DISABLE_LOCKING_WERASE; id++)
        EXPECT_EQ(tcg_run_state_for((tcg_state_machine_id_t)id, h.drv), 0) << id;
    EXPECT_EQ(sv_test::transcript("c0t5000CCA2A1B2C001d0").size(), before);
}

// A failure at "Set Admin1 Password" closes the Locking SP session and answers the drive's status.
TEST(OpalEnableMachine, FailingStepClosesItsSession)
{
    using sv_test::captured;
    using sv_test::reply_with_tokens;
    tcg_drv_data_t *drv = sv_test::capture_handle();
    ASSERT_NE(drv, nullptr);
    // An empty result list, end of data, then a status list whose first byte is 0 for success.
    const std::vector<uint8_t> ok = {0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
    // The TSN is sent as a one-byte tiny atom, so it must stay below 64.
    auto sync = [](uint8_t tsn) {
        return reply_with_tokens({0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0xF0,
                                  0x84, 0x8a, 0x3f, 0x1c, 0x02, tsn, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1});
    };
    std::vector<uint8_t> msid = {0xF0, 0xF0, 0xF2, 0x03, 0xA4, 'M', 'S', 'I', 'D', 0xF3, 0xF1, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1};
    // Replies are handed out in the order they are queued, so this list has to follow the
    // machine's steps exactly. Each session has its own TSN, which lets the end of the test tell
    // which one was closed.
    auto &r = captured().replies;
    r.push_back(sync(1));                          // Open Admin Session
    r.push_back(reply_with_tokens(msid, 1));       // Get MSID
    r.push_back(reply_with_tokens({0xFA}, 1));     // Close
    r.push_back(sync(2));                          // Open MSID Session
    r.push_back(reply_with_tokens(ok, 2));         // Set SID
    r.push_back(reply_with_tokens({0xFA}, 2));
    r.push_back(sync(3));                          // Open Admin with Master
    r.push_back(reply_with_tokens(ok, 3));         // Activate
    r.push_back(reply_with_tokens({0xFA}, 3));
    r.push_back(sync(4));                          // Open Locking Session
    // Status 1 is Not Authorized, the value the machine must return even though the close after it
    // succeeds.
    r.push_back(reply_with_tokens({0xF0, 0xF1, 0xF9, 0xF0, 0x01, 0x00, 0x00, 0xF1}, 4)); // Set Admin1: refused
    r.push_back(reply_with_tokens({0xFA}, 4));     // the runner's close
    std::vector<uint8_t> pin = sv_test::counting_pin();
    drv->odd_master = tcg_credential(pin.data(), 32);
    EXPECT_EQ(tcg_run_state_for(TCG_STATE_ENABLE, drv), 1);
    // Three sessions of three exchanges make 9, the fourth open and the refused Set make 11, and
    // the close is the twelfth. More would mean the machine went on after the failure.
    ASSERT_EQ(captured().sent.size(), 12u);
    // Tokens start at byte 56, after the packet headers; 0xFA is the end-of-session token.
    EXPECT_EQ(captured().sent[11][56], 0xFA);            // the session was closed
    // The TSN is a big-endian number in bytes 20 to 23, so a small one shows in the last of them.
    EXPECT_EQ(captured().sent[11][23], 4);               // the Locking SP session's TSN
    EXPECT_EQ(drv->odd_session_id, 0u);
    sv_test::close_capture_handle(drv);
}

} // namespace
