// The Opal packet engine on the capturing device: framing of tokens and
// credentials, the three lengths, the reply rules, the session number of a
// SyncSession reply in any atom width, the MSID and active-key callbacks,
// and skipped session closes.

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "capture_device.h"
#include "opal_methods.h"
#include "opal_packet.h"
#include "sim_machine.h"
#include "tcg_debug.h"

namespace {

using bytes = std::vector<uint8_t>;
using sv_test::captured;
using sv_test::reply_with_tokens;

uint32_t be32(const bytes &b, size_t at)
{
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

const bytes sync_head = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0xF0};
const bytes status_ok = {0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

slice_t *as_slice(const bytes &b)
{
    slice_t *s = slice_create((uint32_t)b.size(), SET_LENGTH_TO_ZERO);
    slice_append(s, b.data(), (uint32_t)b.size());
    return s;
}

class OpalPacket : public ::testing::Test {
protected:
    void SetUp() override { drv = sv_test::capture_handle(); ASSERT_NE(drv, nullptr); }
    void TearDown() override { sv_test::close_capture_handle(drv); }
    tcg_drv_data_t *drv = nullptr;
};

TEST_F(OpalPacket, ThirtySevenTokenBytesGive37And52And76)
{
    bytes tokens(37, 0x11);
    captured().replies.push_back(reply_with_tokens(status_ok));
    drv->odd_session_id = 0x1001;
    drv->odd_sequence_num = 5;
    EXPECT_EQ(common_cmd_request(drv, "x", tokens.data(), 37, nullptr, nullptr, 0, TCG_OP_TYPE_NORMAL, nullptr), 0);
    ASSERT_EQ(captured().sent.size(), 1u);
    const bytes &w = captured().sent[0];
    ASSERT_EQ(w.size(), 512u);
    EXPECT_EQ(be32(w, 16), 76u);
    EXPECT_EQ(be32(w, 40), 52u);
    EXPECT_EQ(be32(w, 52), 37u);
    EXPECT_EQ(w[4], 0x10);
    EXPECT_EQ(w[5], 0x00);
    EXPECT_EQ(be32(w, 20), 0x1001u);
    EXPECT_EQ(be32(w, 24), 0x8a3f1c02u);
    EXPECT_EQ(be32(w, 28), 5u);
    EXPECT_EQ(drv->odd_sequence_num, 6u);
    EXPECT_EQ(0, memcmp(&w[56], tokens.data(), 37));
    for (size_t i = 93; i < 512; i++)
        ASSERT_EQ(w[i], 0) << i;
    // INC_512 and one block, protocol 1, the drive's ComID
    const bytes cdb = {0xb5, 0x01, 0x10, 0x00, 0x80, 0, 0, 0, 0, 0x01, 0, 0};
    EXPECT_EQ(captured().cdbs[0], cdb);
    EXPECT_EQ(captured().cdbs[1][0], 0xa2);
}

TEST_F(OpalPacket, CredentialsAreFramedAsByteStrings)
{
    const struct {
        size_t len;
        bytes head;
    } rows[] = {{32, {0xD0, 0x20}}, {8, {0xA8}}, {15, {0xAF}}, {16, {0xD0, 0x10}}, {0, {0xA0}}};
    for (const auto &r : rows) {
        captured() = sv_test::capture();
        captured().replies.push_back(reply_with_tokens(status_ok));
        bytes cred(r.len, 0x5A);
        slice_t *c = as_slice(cred);
        const uint8_t head[2] = {0xF8, 0xF2}, tail[1] = {0xF3};
        EXPECT_EQ(common_cmd_request(drv, "c", head, 2, c, tail, 1, TCG_OP_TYPE_NORMAL, nullptr), 0);
        slice_destroy(c);
        bytes want = cat({{0xF8, 0xF2}, r.head, cred, {0xF3}});
        const bytes &w = captured().sent.at(0);
        EXPECT_EQ(bytes(w.begin() + 56, w.begin() + 56 + (long)want.size()), want) << r.len;
        EXPECT_EQ(be32(w, 52), want.size());
    }
}

TEST_F(OpalPacket, SessionOpenClearsTheSessionNumbersAndSequence)
{
    drv->odd_session_id = 77;
    drv->odd_sequence_num = 9;
    captured().replies.push_back(reply_with_tokens(cat({sync_head, {0x84, 0x8a, 0x3f, 0x1c, 0x02, 0x84, 0, 0, 0x10, 0x05}, status_ok})));
    EXPECT_EQ(open_admin_session(drv), 0);
    const bytes &w = captured().sent.at(0);
    EXPECT_EQ(be32(w, 20), 0u);
    EXPECT_EQ(be32(w, 24), 0u);
    EXPECT_EQ(be32(w, 28), 0u);
    EXPECT_EQ(drv->odd_session_id, 0x1005u);
    // StartSession: HSN as a 4-byte atom, the Admin SP, Write = TRUE
    const bytes tokens = cat({{0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x02, 0xF0,
                               0x84, 0x8a, 0x3f, 0x1c, 0x02, 0xA8, 0, 0, 0x02, 0x05, 0, 0, 0, 0x01, 0x01},
                              status_ok});
    EXPECT_EQ(bytes(w.begin() + 56, w.begin() + 56 + (long)tokens.size()), tokens);
}

TEST(ReplyRules, StatusListsAndShortReplies)
{
    const struct {
        bytes tokens;
        size_t size;  // reply buffer size
        int status;
        bool good;
        const char *text;
        bool empty = false; // an empty ComPacket: no lengths at all
    } rows[] = {
        {{0xF0, 0xF1, 0xF9, 0xF0, 0x01, 0x00, 0x00, 0xF1}, 512, 1, false, "Not Authorized"},
        {{0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}, 512, 0, true, "Success"},
        {{0xF0, 0xF1, 0xF9, 0xF0, 0x12, 0x00, 0x00, 0xF1}, 512, 18, false, "Authority Locked Out"},
        {{0xF0, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1}, 512, 11, false, "Invalid Error Code"},
        {{}, 40, 160, false, "Reply too small"},
        // No status list: never a success, whatever the method.
        {{}, 512, 11, false, "Invalid Error Code", true},                    // an empty ComPacket
        {bytes(456, 0), 512, 11, false, "Invalid Error Code"},               // all zero
        {{0xFA}, 512, 11, false, "Invalid Error Code"},                      // end of session only
        {{0x01, 0x02, 0x03}, 512, 11, false, "Invalid Error Code"},          // a few bytes
        {{0xF0, 0x00, 0x00, 0x00, 0xF1}, 512, 11, false, "Invalid Error Code"}, // a status list without end of data
        // The status list ends the tokens; bytes inside an atom are not taken for one.
        {{0xA6, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}, 512, 11, false, "Invalid Error Code"},
        {{0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1, 0xF0}, 512, 11, false, "Invalid Error Code"},
    };
    for (const auto &r : rows) {
        bytes reply = reply_with_tokens(r.tokens);
        if (r.empty) {
            reply.assign(512, 0); // what an IN with nothing waiting gets: the ComID and zeros
            reply[4] = 0x10;
        }
        reply.resize(r.size);
        slice_t *s = as_slice(reply);
        int status = -1;
        const char *text = nullptr;
        EXPECT_EQ(check_return_status(s, &status, &text) == B_TRUE, r.good) << r.text << " " << r.tokens.size();
        EXPECT_EQ(status, r.status);
        EXPECT_STREQ(text, r.text);
        slice_destroy(s);
    }
    // An end of session is answered by the end-of-session token alone.
    const struct {
        bytes tokens;
        bool good;
    } closes[] = {{{0xFA}, true}, {{}, false}, {{0xFA, 0x00}, false}, {{0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}, false}};
    for (const auto &c : closes) {
        slice_t *s = as_slice(reply_with_tokens(c.tokens));
        int status = -1;
        const char *text = nullptr;
        EXPECT_EQ(check_end_of_session_reply(s, &status, &text) == B_TRUE, c.good) << c.tokens.size();
        EXPECT_EQ(status, c.good ? 0 : 11);
        slice_destroy(s);
    }
}

TEST(ReplyRules, SessionNumberInAnyAtomWidth)
{
    const struct {
        bytes values; // HSN and TSN atoms
        uint32_t tsn;
    } rows[] = {
        {{0x84, 0x8a, 0x3f, 0x1c, 0x02, 0x84, 0x00, 0x00, 0x10, 0x01}, 0x1001},
        {{0x82, 0x12, 0x34, 0x05}, 5},                 // compact: 2-byte HSN, tiny TSN
        {{0x05, 0x81, 0xfe}, 0xfe},                    // tiny HSN, 1-byte TSN
        {{0x83, 0x01, 0x02, 0x03, 0x84, 0xff, 0xff, 0xff, 0xff}, 0xffffffff},
        {{0x84, 0, 0, 0, 1, 0x85, 1, 2, 3, 4, 5}, 0},  // a TSN wider than 4 bytes
        {{0x84, 0, 0, 0, 1, 0xA2, 1, 2}, 0},           // a byte string is no number
        {{0x84, 0, 0, 0, 1}, 0},                       // no TSN
        {{0x84, 0, 0}, 0},                             // an atom cut short
    };
    for (const auto &r : rows) {
        slice_t *s = as_slice(reply_with_tokens(cat({sync_head, r.values, status_ok})));
        EXPECT_EQ(get_session_id(s), r.tsn);
        slice_destroy(s);
    }
    bytes wrong = sync_head;
    wrong[0] = 0xF0; // not a call
    slice_t *s = as_slice(reply_with_tokens(cat({wrong, {0x01, 0x02}, status_ok})));
    EXPECT_EQ(get_session_id(s), 0u);
    slice_destroy(s);
}

TEST_F(OpalPacket, MsidRepliesInBothAtomForms)
{
    bytes msid32(32), msid12(12);
    for (size_t i = 0; i < 32; i++)
        msid32[i] = (uint8_t)('A' + i % 26);
    for (size_t i = 0; i < 12; i++)
        msid12[i] = (uint8_t)('a' + i);
    const struct {
        bytes tokens;
        int status;
        bytes msid;
    } rows[] = {
        {cat({{0xF0, 0xF0, 0xF2, 0x03, 0xD0, 0x20}, msid32, {0xF3, 0xF1}, status_ok}), 0, msid32},
        {cat({{0xF0, 0xF0, 0xF2, 0x03, 0xAC}, msid12, {0xF3, 0xF1}, status_ok}), 0, msid12},
        {cat({{0xF0, 0xF0, 0xF2, 0x04, 0x01, 0xF3, 0xF1}, status_ok}), 19, {}},   // no PIN column
        // An atom that runs past the reply: no token stream, so no status list either.
        {cat({{0xF0, 0xF0, 0xF2, 0x03, 0xD0, 0xF0}, msid32, {0xF3, 0xF1}, status_ok}), 11, {}},
    };
    for (const auto &r : rows) {
        captured().replies.push_back(reply_with_tokens(r.tokens, 0x1001, 0x8a3f1c02));
        drv->odd_session_id = 0x1001;
        EXPECT_EQ(get_msid(drv), r.status);
        if (r.msid.empty()) {
            EXPECT_EQ(drv->odd_msid, nullptr);
        } else {
            ASSERT_NE(drv->odd_msid, nullptr);
            EXPECT_EQ(bytes(slice_data(drv->odd_msid), slice_data(drv->odd_msid) + slice_len(drv->odd_msid)), r.msid);
        }
    }
    // The Get names column 3 as start and end of its Cellblock.
    const bytes &w = captured().sent.at(0);
    const bytes get = {0xF8, 0xA8, 0, 0, 0, 0x0B, 0, 0, 0x84, 0x02, 0xA8, 0, 0, 0, 0x06, 0, 0, 0, 0x16,
                       0xF0, 0xF0, 0xF2, 0x03, 0x03, 0xF3, 0xF2, 0x04, 0x03, 0xF3, 0xF1, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1};
    EXPECT_EQ(bytes(w.begin() + 56, w.begin() + 56 + (long)get.size()), get);
}

TEST_F(OpalPacket, ActiveKeyReply)
{
    const bytes key = {0, 0, 0x08, 0x06, 0, 0, 0, 0x01};
    captured().replies.push_back(reply_with_tokens(cat({{0xF0, 0xF0, 0xF2, 0x0A, 0xA8}, key, {0xF3, 0xF1}, status_ok})));
    EXPECT_EQ(retrieve_locking_uid(drv), 0);
    ASSERT_NE(drv->odd_locking_uid, nullptr);
    EXPECT_EQ(bytes(slice_data(drv->odd_locking_uid), slice_data(drv->odd_locking_uid) + 8), key);
    // Another encoding at byte 60 leaves none, and the erase then goes out without an invoking UID.
    captured().replies.push_back(reply_with_tokens(cat({{0xF0, 0xF0, 0xF2, 0x0A, 0x00, 0xF3, 0xF1}, status_ok})));
    EXPECT_EQ(retrieve_locking_uid(drv), 0);
    EXPECT_EQ(drv->odd_locking_uid, nullptr);
    captured().replies.push_back(reply_with_tokens(cat({{0xF0, 0xF1, 0xF9, 0xF0, 0x0C, 0, 0, 0xF1}})));
    EXPECT_EQ(erase_with_locking_uid(drv), 12);
    const bytes &w = captured().sent.back();
    EXPECT_EQ(w[56], 0xF8);
    EXPECT_EQ(w[57], 0xA8);
    EXPECT_EQ(bytes(w.begin() + 58, w.begin() + 66), (bytes{0, 0, 0, 0x06, 0, 0, 0, 0x10})); // GenKey right after the call
}

TEST_F(OpalPacket, LeftOpenSessionsSendNothing)
{
    tcg_debug_leave_open_session = 2;
    drv->odd_session_id = 9;
    EXPECT_EQ(close_session(drv), 0);
    EXPECT_EQ(drv->odd_session_id, 0u);
    drv->odd_session_id = 9;
    EXPECT_EQ(close_session(drv), 0);
    EXPECT_TRUE(captured().sent.empty());
    EXPECT_EQ(close_session(drv), 0); // no session open: nothing to end
    EXPECT_TRUE(captured().sent.empty());
    drv->odd_session_id = 9;
    captured().replies.push_back(reply_with_tokens({0xFA}, 9, 0x8a3f1c02));
    EXPECT_EQ(close_session(drv), 0);
    ASSERT_EQ(captured().sent.size(), 1u);
    EXPECT_EQ(captured().sent[0][56], 0xFA);
    EXPECT_EQ(drv->odd_session_id, 0u);
    tcg_debug_leave_open_session = 0;
}

TEST_F(OpalPacket, TransportFailuresAndRetries)
{
    sv_test::record_pauses();
    // Five ECOMM failures, then the exchange completes.
    for (int i = 0; i < 5; i++)
        captured().failures.push_back(ECOMM);
    captured().replies.push_back(reply_with_tokens(status_ok));
    const uint8_t t[1] = {0x01};
    EXPECT_EQ(common_cmd_request(drv, "x", t, 1, nullptr, nullptr, 0, TCG_OP_TYPE_NORMAL, nullptr), 0);
    EXPECT_EQ(sv_test::pauses(), (std::vector<uint32_t>{130, 190, 250, 310, 370}));
    EXPECT_EQ(sv_test::paused_total(), 1250u);
    // A sixth gives 161.
    sv_test::record_pauses();
    for (int i = 0; i < 6; i++)
        captured().failures.push_back(ECOMM);
    EXPECT_EQ(common_cmd_request(drv, "x", t, 1, nullptr, nullptr, 0, TCG_OP_TYPE_NORMAL, nullptr), 161);
    // Another errno is not retried.
    captured() = sv_test::capture();
    captured().failures.push_back(EIO);
    EXPECT_EQ(common_cmd_request(drv, "x", t, 1, nullptr, nullptr, 0, TCG_OP_TYPE_NORMAL, nullptr), 161);
    EXPECT_EQ(captured().cdbs.size(), 1u);
    // A failing IN is not retried either.
    captured() = sv_test::capture();
    captured().failures.push_back(0);
    captured().failures.push_back(EIO);
    EXPECT_EQ(common_cmd_request(drv, "x", t, 1, nullptr, nullptr, 0, TCG_OP_TYPE_NORMAL, nullptr), 161);
    EXPECT_EQ(captured().cdbs.size(), 2u);
}

TEST_F(OpalPacket, SessionOpenRetriesSpBusyThreeTimes)
{
    sv_test::record_pauses();
    bytes busy = reply_with_tokens(cat({sync_head, {0xF1, 0xF9, 0xF0, 0x03, 0, 0, 0xF1}}));
    for (int i = 0; i < 4; i++)
        captured().replies.push_back(busy);
    EXPECT_EQ(open_admin_session(drv), 3);
    EXPECT_EQ(captured().sent.size(), 4u);
    EXPECT_EQ(sv_test::pauses(), (std::vector<uint32_t>{140, 200, 260}));
    // Inside a session SP_BUSY is not retried.
    captured() = sv_test::capture();
    captured().replies.push_back(reply_with_tokens({0xF0, 0xF1, 0xF9, 0xF0, 0x03, 0, 0, 0xF1}));
    EXPECT_EQ(enable_global_rwlock(drv), 3);
    EXPECT_EQ(captured().sent.size(), 1u);
}

} // namespace
