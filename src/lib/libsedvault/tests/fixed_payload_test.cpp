// The fixed-payload family against simulated Enterprise drives: the
// templates' lengths and host session numbers as the drive records them,
// the status query (MSID, primary and secondary PIN, no key file), its
// retries and the cache answer, the chains of the operations, the
// command-sequence error, and the reply rules on crafted replies.

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixed_payload.h"
#include "hmon_test.h"
#include "libsedvault.h"
#include "sim_machine.h"
#include "status_cache.h"
#include "tcg_debug.h"
#include "tcg_keyfile.h"

namespace {

using sv_test::at;
using sv_test::hex_member;
using sv_test::state;
namespace fs = std::filesystem;

// Runs the library's Enterprise operations against one simulated drive, and its reply parser
// against hand-built buffers. The fixture writes the key file and the drive's description, a test
// then calls the library, and the outcome is read back from the drive's state, its transcript and
// the recorded pauses. A drive has to be described before it is queried or opened. The
// FixedReplies tests use no drive: they pass buffers built by reply() straight to
// decipher_tcg_response.
const char *const CTD = "c0t5000CCA2A1B2C001d0";
// The same number as in CTD and in the text given to drive(). PINs are derived from it, so the
// three must change together or no derived PIN opens the drive.
const uint64_t WWN = 0x5000CCA2A1B2C001ULL;
const std::string MSID = "VAHD4XKL0Q7N3B5M9C2X6Z8A1S4D7F0G";

// The argument picks the master key: with the standard key file, 0 gives the primary key's PIN, 32
// the secondary's, and 64 a PIN that neither key yields.
std::vector<uint8_t> pin_of(uint8_t key_start)
{
    return sv_test::pin_of(key_start, WWN);
}

class FixedPayload : public ::testing::Test {
protected:
    void SetUp() override
    {
        sv_test::record_pauses();
        tcg_debug_stat_auth_test = B_TRUE;
        // Written again for each test, because one of them deletes the file.
        sv_test::standard_key_file();
    }
    // The text in more is pasted into the drive's JSON object as it is, so it must start with a
    // comma and hold whole members, as in ', "faults": {"spBusy": 3}'.
    void drive(const std::string &more = "")
    {
        sv_test::set_drives("[" + sv_test::drive(CTD, "enterprise", "5000CCA2A1B2C001", ", \"msid\": \"" + MSID + "\"" + more) +
                            "]");
    }
    // Without the "owned" member the drive starts in its factory state, with its MSID as the
    // credential.
    void owned_with(const std::vector<uint8_t> &pin, const std::string &more = "")
    {
        drive(", \"owned\": {\"pin\": \"" + sv_test::hex(pin) + "\"}" + more);
    }
    sv_test::status query() { return sv_test::query(CTD); }
    // The OUTs' ComPacket lengths and host session numbers, as the drive recorded them.
    std::set<std::string> lengths()
    {
        // A set drops repeats and order: a test learns which lengths and session numbers occurred,
        // not how often or which went together.
        std::set<std::string> out;
        for (const auto &l : sv_test::transcript(CTD)) {
            json_t *len = json_object_get(l.get(), "lengths");
            std::string cdb = json_string_value(json_object_get(l.get(), "cdb"));
            // Opcode B5 is SECURITY PROTOCOL OUT; transcript lines of other commands, or without
            // lengths, say nothing about the templates.
            if (len == nullptr || cdb.substr(0, 2) != "b5")
                continue;
            out.insert(std::to_string(json_integer_value(json_array_get(len, 0))) + "/" +
                       std::to_string(json_integer_value(json_array_get(len, 1))) + "/" +
                       std::to_string(json_integer_value(json_array_get(len, 2))));
            out.insert("hsn " + std::to_string(json_integer_value(json_object_get(l.get(), "hsn"))));
        }
        return out;
    }
};

TEST_F(FixedPayload, StatusQueryAnswers)
{
    // An empty PIN stands for a drive nobody owns. The query answers 0 when the MSID or either
    // key's PIN opens the drive, and only the MSID case counts as not enabled.
    const struct {
        const char *what;
        std::vector<uint8_t> pin;
        int ret;
        bool en;
    } rows[] = {
        {"factory: the MSID is BandMaster0's credential", {}, 0, false},
        {"owned with PIN(P)", pin_of(0), 0, true},
        {"owned with the previous primary key, now the secondary", pin_of(32), 0, true},
        {"owned with another PIN", pin_of(64), 1, false},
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
    }
    // The drive is still the last row's, which no known PIN opens, so this also shows that the
    // type is filled in when authentication fails.
    drive_auth_status_t st = {};
    st.das_dname = const_cast<char *>(CTD);
    libsedvault_get_authorization_status_ext(&st);
    EXPECT_EQ(st.das_type, TCG_DEVICE_OPALV1);
}

TEST_F(FixedPayload, TemplatesAsTheDriveSeesThem)
{
    // The secondary key's PIN makes the query go past the MSID and the primary PIN, so more of the
    // templates reach the drive.
    owned_with(pin_of(32));
    EXPECT_EQ(query().ret, 0);
    // Each triple is ComPacket, Packet and SubPacket length. The first two differ by the 24-byte
    // Packet header; the last two by the 12-byte SubPacket header plus padding to a multiple of
    // four. For 80/56/42: 42 is padded to 44, 44 + 12 = 56, 56 + 24 = 80.
    std::set<std::string> want = {"80/56/42",        "100/76/63",       "120/96/82",
                                  "68/44/29",        "40/16/1",         "hsn 0",
                                  "hsn " + std::to_string(0x11223344), "hsn " + std::to_string(0x55667788)};
    EXPECT_EQ(lengths(), want);
}

TEST_F(FixedPayload, OwnedWithoutKeyFileIsEnabledAndEmpty)
{
    owned_with(pin_of(0));
    fs::remove(sv_test::root() + "/root/.key");
    sv_test::status s = query();
    // The MSID no longer opens the drive, which is enough to call it enabled, but without keys no
    // PIN can be tried: hence 65 together with en set.
    EXPECT_EQ(s.ret, 65);
    EXPECT_TRUE(s.en);
    // A status query may not create a key file as a side effect.
    EXPECT_FALSE(hmon_test::file_exists(sv_test::root() + "/root/.key"));
}

TEST_F(FixedPayload, RetriesResetAndPauseBeforeTheLast)
{
    drive(", \"faults\": {\"spBusy\": 3}");
    sv_test::status s = query();
    EXPECT_EQ(s.ret, 0);
    // Three busy answers cost a single pause, in milliseconds, and a single stack reset.
    EXPECT_EQ(sv_test::pauses(), (std::vector<uint32_t>{3000}));
    EXPECT_EQ(sv_test::count_lines(CTD, "request", "STACK_RESET"), 1u);
    // A session open without sessions left is retried by the command itself, twice, 2 s apart.
    drive(", \"faults\": {\"noSessions\": 2}");
    // Starts the record again, so the 3000 of the first half is not in the list compared below.
    sv_test::record_pauses();
    EXPECT_EQ(query().ret, 0);
    EXPECT_EQ(sv_test::pauses(), (std::vector<uint32_t>{2000, 2000}));
}

TEST_F(FixedPayload, CommandSequenceErrorIsRetriedOnce)
{
    drive(", \"faults\": {\"sense2C00\": 1}");
    EXPECT_EQ(query().ret, 0);
    drive(", \"faults\": {\"sense2C00\": 2}");
    sv_test::handle h(CTD);
    ASSERT_EQ(h.err, 0);
    uint8_t msid[32];
    // Asks for the MSID directly, not through the status query, whose own retries could hide the
    // second error.
    EXPECT_EQ(tcg_do_get_msid(h.drv, msid), 63);
}

TEST_F(FixedPayload, CacheAnswersWithoutASession)
{
    owned_with(pin_of(0));
    ASSERT_EQ(libsedvault_create_cachefile(), 0);
    // Counted after the cache file is made, so sessions opened while filling it do not matter.
    size_t before = sv_test::count_lines(CTD, "method", "StartSession");
    sv_test::status s = query();
    EXPECT_EQ(s.ret, 0);
    EXPECT_TRUE(s.en);
    EXPECT_EQ(sv_test::count_lines(CTD, "method", "StartSession"), before);
    // Forced, the drive is asked.
    sv_test::handle h(CTD);
    ASSERT_EQ(h.err, 0);
    boolean_t sup, en, lk;
    EXPECT_EQ(h->odd_funcs->tcg_get_authorization_status(h.drv, B_FALSE, &sup, &en, &lk, B_TRUE), 0);
    // Only that some session was opened matters, not how many the query takes.
    EXPECT_GT(sv_test::count_lines(CTD, "method", "StartSession"), before);
}

TEST_F(FixedPayload, ChainsOfTheOperations)
{
    // The steps build on each other: factory drive, enabled with p, changed to n, unlocked with n,
    // erased, reset. Moving one changes what the later ones find.
    drive();
    std::vector<uint8_t> p = pin_of(0), n = pin_of(32);
    sv_test::handle h(CTD);
    ASSERT_EQ(h.err, 0);
    // A missing PIN is refused with -1 here, while tcg_disable_auth answers 63 for it.
    EXPECT_EQ(h->odd_funcs->tcg_enable_auth(h.drv, nullptr), -1);
    ASSERT_EQ(h->odd_funcs->tcg_enable_auth(h.drv, p.data()), 0);
    auto s = state(CTD);
    EXPECT_EQ(hex_member(s.get(), {"cpin", "BandMaster0"}), sv_test::hex(p));
    EXPECT_TRUE(json_is_true(at(s.get(), {"range", "readLockEnabled"})));
    EXPECT_TRUE(json_is_true(at(s.get(), {"range", "writeLockEnabled"})));
    EXPECT_EQ(h->odd_funcs->tcg_do_authenticate(h.drv, n.data()), 1);
    EXPECT_EQ(h->odd_funcs->tcg_do_authenticate(h.drv, p.data()), 0);
    // A key change keeps locking on: no Set of Band0 when nothing changes.
    size_t sets = sv_test::count_lines(CTD, "method", "Set");
    ASSERT_EQ(h->odd_funcs->tcg_do_change_key(h.drv, p.data(), n.data(), B_TRUE), 0);
    // The one Set is the new credential; a second would mean the range's lock settings were
    // written again.
    EXPECT_EQ(sv_test::count_lines(CTD, "method", "Set"), sets + 1);
    EXPECT_EQ(hex_member(state(CTD).get(), {"cpin", "BandMaster0"}), sv_test::hex(n));
    ASSERT_EQ(h->odd_funcs->tcg_unlock_disk(h.drv, n.data()), 0);
    // Lock and revert are not this family's.
    size_t lines = sv_test::transcript(CTD).size();
    EXPECT_EQ(h->odd_funcs->tcg_lock_disk(h.drv, n.data()), 63);
    EXPECT_EQ(h->odd_funcs->tcg_revert(h.drv, "PSID"), 63);
    // An unchanged transcript shows that both calls were refused before any command went to the
    // drive.
    EXPECT_EQ(sv_test::transcript(CTD).size(), lines);
    // The erase: EraseMaster with the MSID.
    ASSERT_EQ(h->odd_funcs->tcg_sanitize_disk(h.drv), 0);
    s = state(CTD);
    EXPECT_EQ(json_integer_value(at(s.get(), {"keyGeneration"})), 1);
    // Enabling and the key change touch BandMaster0 only. EraseMaster stays on the MSID, which is
    // why the erase needs no PIN from the caller.
    EXPECT_EQ(hex_member(s.get(), {"cpin", "EraseMaster"}), sv_test::hex(std::vector<uint8_t>(MSID.begin(), MSID.end())));
    ASSERT_EQ(h->odd_funcs->tcg_reset(h.drv), 0);
    // Counts the whole test, so none of the earlier steps fell back on a reset.
    EXPECT_EQ(sv_test::count_lines(CTD, "request", "STACK_RESET"), 1u);
}

TEST_F(FixedPayload, DisableGivesTheDriveBackItsMsid)
{
    owned_with(pin_of(0));
    std::vector<uint8_t> p = pin_of(0);
    sv_test::handle h(CTD);
    ASSERT_EQ(h.err, 0);
    EXPECT_EQ(h->odd_funcs->tcg_disable_auth(h.drv, nullptr), 63);
    ASSERT_EQ(h->odd_funcs->tcg_disable_auth(h.drv, p.data()), 0);
    auto s = state(CTD);
    // The state file holds credentials in hex, so the MSID's characters are converted before
    // comparing.
    EXPECT_EQ(hex_member(s.get(), {"cpin", "BandMaster0"}), sv_test::hex(std::vector<uint8_t>(MSID.begin(), MSID.end())));
    EXPECT_TRUE(json_is_false(at(s.get(), {"range", "readLockEnabled"})));
}

TEST_F(FixedPayload, CompactAtomsAreWalked)
{
    // Compact atoms change the size of the tokens, so values move away from their usual offsets,
    // and a parser that relied on those would misread the reply.
    owned_with(pin_of(0), ", \"faults\": {\"compactAtoms\": true}");
    EXPECT_EQ(query().ret, 0);
}

// The reply rules on crafted replies.
std::vector<uint8_t> reply(const std::vector<uint8_t> &tokens, size_t size = 512)
{
    std::vector<uint8_t> r(size, 0);
    uint32_t n = (uint32_t)tokens.size();
    // The SubPacket length is a big-endian number in bytes 52 to 55, and the tokens follow from
    // byte 56, after headers of 20, 24 and 12 bytes. It gives the full token count even when the
    // buffer is too small to hold them.
    if (size >= 56) {
        r[52] = (uint8_t)(n >> 24);
        r[53] = (uint8_t)(n >> 16);
        r[54] = (uint8_t)(n >> 8);
        r[55] = (uint8_t)n;
    }
    // Tokens that do not fit are dropped: with 600 tokens and 512 bytes, 456 are copied while the
    // length still says 600.
    for (size_t i = 0; i < tokens.size() && 56 + i < size; i++)
        r[56 + i] = tokens[i];
    return r;
}

TEST(FixedReplies, Rules)
{
    // End of data, then the status list with status 0: the tail of a successful method reply.
    const std::vector<uint8_t> ok = {0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
    auto with = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The start of a SyncSession call, up to its open argument list; the host and TPer session
    // numbers come next.
    std::vector<uint8_t> sync = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0xF0};
    // 0x84 announces a 4-byte integer, the host session number, and 0x85 a 5-byte one, which is
    // too wide for the 4-byte field of the response.
    std::vector<uint8_t> long_tsn = reply(with(with(sync, {0x84, 0x11, 0x22, 0x33, 0x44, 0x85, 1, 2, 3, 4, 5, 0xF1}), ok));
    std::vector<uint8_t> zero_l = reply({});
    std::vector<uint8_t> past = reply(std::vector<uint8_t>(600, 0xF1));
    // 0x07 is a tiny atom, a single byte that is itself the value 7.
    std::vector<uint8_t> tiny_tsn = reply(with(with(sync, {0x84, 0x11, 0x22, 0x33, 0x44, 0x07, 0xF1}), ok));
    // The method succeeds with status 0 but its result is FALSE, so the answer must come from the
    // result list, not from the status list alone.
    std::vector<uint8_t> auth_false = reply(with({0xF0, 0x00, 0xF1}, ok));
    std::vector<uint8_t> auth_true = reply(with({0xF0, 0x01, 0xF1}, ok));
    // The status in the list is 0x12, and it is handed on unchanged as 18.
    std::vector<uint8_t> refused = reply({0xF0, 0xF1, 0xF9, 0xF0, 0x12, 0x00, 0x00, 0xF1});
    std::vector<uint8_t> short_msid = reply(with({0xF0, 0xF0, 0xF0, 0xF2, 0xA3, 'P', 'I', 'N', 0xA2, 1, 2, 0xF3, 0xF1, 0xF1, 0xF1}, ok));
    // The 56-byte buffer ends where the token would start, although its length field says 1.
    std::vector<uint8_t> end_ok = reply({0xFA}), end_bad = reply({0xFA, 0x00}), end_cut = reply({0xFA}, 56);
    std::vector<uint8_t> short_band = reply(with({0xF0, 0xF0, 0xF0, 0xF1, 0xF1, 0xF1}, ok), 83); // a short reply buffer
    std::vector<uint8_t> reset_ok(512, 0), reset_no_data(512, 0), reset_failed(512, 0);
    // Byte 11 is the low byte of the reset reply's data length, where 0 means no outcome yet. Byte
    // 15 is the low byte of the outcome, where 0 means success.
    reset_ok[11] = 4;
    reset_failed[11] = 4;
    reset_failed[15] = 1;
    const struct {
        const char *what;
        // A reference to the buffers above, which must outlive the table.
        const std::vector<uint8_t> &r;
        tcg_cmd_t cmd;
        int status;
    } rows[] = {
        {"L = 0", zero_l, TCGCMD_SET_KEY, 63},
        {"SubPacket past the reply", past, TCGCMD_SET_KEY, 63},
        {"a TPer session number wider than 4 bytes", long_tsn, TCGCMD_OPEN_SESSION, 63},
        {"a tiny TPer session number", tiny_tsn, TCGCMD_OPEN_SESSION, 0},
        {"Authenticate answering FALSE", auth_false, TCGCMD_AUTHENTICATE_BANDMASTER, 1},
        {"Authenticate answering TRUE", auth_true, TCGCMD_AUTHENTICATE_ERASEMASTER0, 0},
        {"a refusal", refused, TCGCMD_ERASE_DISK, 18},
        {"an MSID shorter than the reply's offset", short_msid, TCGCMD_GET_MSID, 19},
        {"lock settings past the reply", short_band, TCGCMD_GET_GLOBAL_LOCK_SETTING, 19},
        {"end of session", end_ok, TCGCMD_END_SESSION, 0},
        {"end of session with more", end_bad, TCGCMD_END_SESSION, 63},
        {"end of session cut off", end_cut, TCGCMD_END_SESSION, 63},
        {"reset", reset_ok, TCGCMD_RESET_SESSION, 0},
        {"reset without data", reset_no_data, TCGCMD_RESET_SESSION, 63},
        {"reset failed", reset_failed, TCGCMD_RESET_SESSION, 63},
    };
    for (const auto &row : rows) {
        tcg_cmd_response_t resp = {};
        EXPECT_EQ(decipher_tcg_response(row.r.data(), row.r.size(), row.cmd, &resp), row.status) << row.what;
    }
    tcg_cmd_response_t resp = {};
    ASSERT_EQ(decipher_tcg_response(tiny_tsn.data(), tiny_tsn.size(), TCGCMD_OPEN_SESSION, &resp), 0);
    // The tiny value fills the field from the right, in big-endian order: 7 becomes 0, 0, 0, 7.
    EXPECT_EQ(std::vector<uint8_t>(resp.tcr_open_session_resp.tosr_device_session_id,
                                   resp.tcr_open_session_resp.tosr_device_session_id + 4),
              (std::vector<uint8_t>{0, 0, 0, 7}));
    // 40 bytes end before the SubPacket length at byte 52, so there is no length to read.
    std::vector<uint8_t> small(40, 0);
    EXPECT_EQ(decipher_tcg_response(small.data(), small.size(), TCGCMD_GET_MSID, &resp), 63);
    EXPECT_STREQ(tcg_cmd_text(16), "Unknown State");
    EXPECT_STREQ(tcg_cmd_text(9), "Authenticate EraseMaster0");
}

// A reply that holds no status list is a failure for every command whose
// reply carries one: an aborted session (only the end-of-session token, with
// or without padding) or zeros are never judged a success.
TEST(FixedReplies, NoStatusListIsGeneralFailure)
{
    // In the last row 0xA6 opens a byte string of six bytes, and F9 F0 00 00 00 F1 are exactly
    // those six. A search for the raw bytes would find a status list there; walking the tokens
    // finds none.
    const struct {
        const char *what;
        std::vector<uint8_t> r;
    } replies[] = {
        {"end of session, L = 1", reply({0xFA})},
        {"end of session, L = 2", reply({0xFA, 0x00})},
        {"end of session, L = 5", reply({0xFA, 0x00, 0x00, 0x00, 0x00})},
        {"zero-filled, L = 456", reply(std::vector<uint8_t>(456, 0))},
        {"a status list without end of data", reply({0xF0, 0x00, 0x00, 0x00, 0xF1})},
        {"a status list inside a byte string", reply({0xA6, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1})},
    };
    // End of session and reset are left out, since their replies carry no status list: a lone 0xFA
    // is a success for TCGCMD_END_SESSION.
    const tcg_cmd_t commands[] = {
        TCGCMD_OPEN_SESSION,  TCGCMD_GET_MSID,           TCGCMD_AUTHENTICATE_BANDMASTER, TCGCMD_GET_GLOBAL_LOCK_SETTING,
        TCGCMD_SET_KEY,       TCGCMD_SET_LOCKING_STATUS, TCGCMD_AUTHENTICATE_ERASEMASTER0, TCGCMD_ERASE_DISK,
        TCGCMD_UNLOCK_DISK,
    };
    for (const auto &rp : replies)
        for (tcg_cmd_t cmd : commands) {
            tcg_cmd_response_t resp = {};
            // A pattern other than zero shows whether a failed call wrote to the response; zeros
            // copied from a reply would not stand out in a cleared one.
            memset(&resp, 0x5A, sizeof(resp));
            EXPECT_EQ(decipher_tcg_response(rp.r.data(), rp.r.size(), cmd, &resp), 63) << rp.what << ", " << tcg_cmd_text(cmd);
            if (cmd == TCGCMD_GET_MSID) {
                EXPECT_EQ(resp.tcr_get_msid_resp.tgmr_msid[0], 0x5A) << rp.what << ": no MSID handed out";
            }
        }
    // The same commands with the status list their tokens end with.
    std::vector<uint8_t> set_ok = reply({0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1});
    for (tcg_cmd_t cmd : {TCGCMD_SET_KEY, TCGCMD_SET_LOCKING_STATUS, TCGCMD_ERASE_DISK, TCGCMD_UNLOCK_DISK}) {
        tcg_cmd_response_t resp = {};
        EXPECT_EQ(decipher_tcg_response(set_ok.data(), set_ok.size(), cmd, &resp), 0) << tcg_cmd_text(cmd);
    }
}

} // namespace
