// libhbrm against the simulated hbrm driver under this process's machine
// root: the bytes of every command as the driver recorded them, the
// driver's table after each change, the results and system-log lines of
// every failure, the open retries of a busy device, the pool walks, and
// one run on the bundled appliance.

#include <libhbrm.h>

#include <libnvpair.h>
#include <plat_dev.h>
#include <plat_root.h>

#include "hbrm_internal.h"

#include <jansson.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace fs = std::filesystem;
using hmon_test::read_file;
using hmon_test::write_file;

namespace {

// Evaluated during static initialisation, so process_machine_root() is called before main starts a
// test. The paths below come from plat_root() through machine(), not from this reference.
const std::string &root = hmon_test::process_machine_root();

// Takes a path relative to the machine root, without a leading slash, because the slash is added
// here.
std::string machine(const std::string &rel)
{
    return std::string(plat_root()) + "/" + rel;
}

// Owns exactly one jansson reference and drops it at the end of the scope, also when an ASSERT
// returns early. Wrap only new references, as json_loads and json_load_file return them; the
// borrowed ones from json_object_get would be released twice. A NULL from a failed parse is fine,
// since json_decref ignores it. Copying is deleted because two owners would drop the same
// reference.
struct JsonRef {
    json_t *j;
    explicit JsonRef(json_t *v) : j(v) {}
    ~JsonRef() { json_decref(j); }
    JsonRef(const JsonRef &) = delete;
};

// One command as the driver recorded it.
struct Command {
    uint32_t cmd = 0, version = 0, ibuf = 0, obuf = 0;
    std::vector<uint8_t> input;
};

// Parses the driver's record file afresh on each call, one JSON object per line in the order sent,
// so commands().back() is the latest command. The list covers what was recorded since the file was
// last removed, and a missing file counts as no commands.
std::vector<Command> commands()
{
    std::vector<Command> out;
    std::string text = hmon_test::file_exists(machine("platform/hbrm.commands")) ? read_file(machine("platform/hbrm.commands")) : "";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // For a last line without a newline nl is npos, and substr clips the huge count to the
        // rest of the text.
        std::string line = text.substr(pos, nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        JsonRef j(json_loads(line.c_str(), 0, nullptr));
        // A line that does not parse fails the test but is skipped, so the later lines are still
        // read.
        EXPECT_NE(j.j, nullptr) << line;
        if (j.j == nullptr)
            continue;
        Command c;
        c.cmd = (uint32_t)json_integer_value(json_object_get(j.j, "cmd"));
        c.version = (uint32_t)json_integer_value(json_object_get(j.j, "version"));
        c.ibuf = (uint32_t)json_integer_value(json_object_get(j.j, "ibufSize"));
        c.obuf = (uint32_t)json_integer_value(json_object_get(j.j, "obufSize"));
        std::string hex = json_string_value(json_object_get(j.j, "input"));
        // Two hex digits make one byte: "7372" becomes 0x73, 0x72. The bound i + 1 keeps a lone
        // trailing digit from being read as a byte.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            c.input.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
        out.push_back(c);
    }
    return out;
}

// The system-log lines, each checked for the library's priority.
std::vector<std::string> messages()
{
    std::vector<std::string> out;
    std::string path = machine("var/adm/messages");
    std::string text = hmon_test::file_exists(path) ? read_file(path) : "";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        EXPECT_EQ(line.rfind("<190>", 0), 0u) << line;
        // Cuts everything up to and including the first "]: ", three characters, so that tests
        // compare the bare message without the varying head of the line. A line without that mark
        // is kept whole.
        size_t colon = line.find("]: ");
        out.push_back(colon == std::string::npos ? line : line.substr(colon + 3));
    }
    return out;
}

// Compares whole messages, not parts of them, so an expected text must match to the last
// character. The log is read again on each call, and a message from any earlier step since the log
// was last removed counts too.
bool logged(const std::string &text)
{
    for (const std::string &m : messages())
        if (m == text)
            return true;
    return false;
}

// The ids of the driver's table, in order.
std::vector<std::string> table_ids()
{
    // With no table file, or no "groups" in it, the result is empty: jansson's getters and the
    // array loop accept NULL.
    JsonRef j(json_load_file(machine("platform/hbrm.json").c_str(), 0, nullptr));
    std::vector<std::string> out;
    size_t i;
    json_t *g;
    json_array_foreach(json_object_get(j.j, "groups"), i, g) out.push_back(json_string_value(json_object_get(g, "id")));
    return out;
}

// The busy opens still to come, which the simulated driver counts down in its own table file as it
// refuses them. An unchanged count after a call is therefore the tests' evidence that the device
// was not opened. A missing counter reads as 0.
uint32_t busy_left()
{
    JsonRef j(json_load_file(machine("platform/hbrm.json").c_str(), 0, nullptr));
    return (uint32_t)json_integer_value(json_object_get(json_object_get(j.j, "faults"), "busyOpens"));
}

// The driver's state lives in files under the machine root and would otherwise carry over from one
// test to the next. Each test here starts with a device node, no recorded commands, no log, no
// driver table and the default retry pause.
class Hbrm : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(plat_dev_mknod(HBRM_ADMIN_DEVICE, "hbrm", 287, 0, nullptr, 0644), 0);
        // The result of remove is ignored, because a file that is not there yet is the state
        // wanted.
        for (const char *f : {"platform/hbrm.commands", "var/adm/messages", "platform/hbrm.json"})
            std::remove(machine(f).c_str());
        // Puts the real pause back after a test that replaced it;
        // BusyForTwoOpensIsRetriedEvery300ms measures real time and would fail with a leftover
        // no-op.
        hbrm::set_retry_pause(nullptr);
    }

    // Replaces the driver's whole table, faults included, so groups and busy counts from an
    // earlier call are gone unless the new text repeats them.
    static void table(const std::string &json) { write_file(machine("platform/hbrm.json"), json); }
};

// The i-th id of a list (the record is allocated with room for all of them).
std::string id_at(const hbrm_srg_list_t *list, uint32_t i)
{
    // srgIDs is declared with one element, so the address is computed from the start of the
    // allocation instead of indexing past that bound. Ids are 128 bytes apart: i = 299 lies 38272
    // bytes after the first. The caller must keep i below cnt.
    return reinterpret_cast<const char *>(list) + offsetof(hbrm_srg_list_t, srgIDs) + i * sizeof(srgUniqueID_t);
}

// The record keeps only the two address pointers, so the texts must outlive it. The id is copied
// and cut to 127 characters plus terminator, which is why the unterminated case builds its record
// by hand. The casts are needed because the struct's members are plain char pointers.
hbrm_srg_hb_t heartbeat(const char *id, int32_t trans, const char *local, const char *remote)
{
    hbrm_srg_hb_t hb{};
    std::snprintf(hb.srg_id, sizeof(hb.srg_id), "%s", id);
    hb.trans_type = trans;
    hb.local_ips = const_cast<char *>(local);
    hb.remote_ips = const_cast<char *>(remote);
    return hb;
}

// Lowest byte first, so 7 gives 07 00 00 00. Shifting instead of copying memory keeps the expected
// bytes the same whatever the host's byte order.
std::vector<uint8_t> le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The input record by the driver's table: id[128], trans, counts, 40-byte slots, 4 bytes.
std::vector<uint8_t> op_record(const std::string &id, int32_t trans, const std::vector<std::string> &local,
                               const std::vector<std::string> &remote)
{
    // The id must have at most 128 bytes, since it is copied into this zeroed block unchecked. The
    // zeros left over are part of the comparison, so stray bytes behind the id in a sent record
    // would fail a test.
    std::vector<uint8_t> out(128, 0);
    std::memcpy(out.data(), id.data(), id.size());
    for (uint32_t v : {(uint32_t)trans, (uint32_t)local.size(), (uint32_t)remote.size()}) {
        auto b = le32(v);
        out.insert(out.end(), b.begin(), b.end());
    }
    // Local slots come first and the remote ones follow directly, with no gap for unused slots.
    // The two counts written above are thus what tells where the remote addresses begin.
    for (const auto *list : {&local, &remote})
        for (const std::string &a : *list) {
            std::vector<uint8_t> slot(40, 0);
            std::memcpy(slot.data(), a.data(), a.size());
            out.insert(out.end(), slot.begin(), slot.end());
        }
    // The closing 4 bytes are there even without addresses, which makes the shortest record 128 +
    // 12 + 4 = 144 bytes.
    out.insert(out.end(), 4, 0);
    return out;
}

TEST_F(Hbrm, RegisterSendsTheRecordOfTheTable)
{
    hbrm_srg_hb_t hb = heartbeat("srg-1", 7, "10.1.1.1,10.1.1.2", "10.2.2.1");
    ASSERT_EQ(hbrm_register_srg_hb(&hb), 0);
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, 0x52000001u);
    EXPECT_EQ(sent[0].version, 1u);
    // 128 for the id, 12 for transport and counts, 3 slots of 40 for two local and one remote
    // address, and 4 at the end: 264.
    EXPECT_EQ(sent[0].ibuf, 264u);
    EXPECT_EQ(sent[0].obuf, 0u);
    EXPECT_EQ(sent[0].input, op_record("srg-1", 7, {"10.1.1.1", "10.1.1.2"}, {"10.2.2.1"}));
    EXPECT_EQ(table_ids(), std::vector<std::string>{"srg-1"});
    EXPECT_TRUE(logged("hbrm_register_srg_hb: lip_cnt: 2, rip_cnt: 1"));
    EXPECT_TRUE(logged("hbrm_register_srg_hb: cmd: 52000001h, ret: 0"));

    // Empty pieces are skipped; an absent text counts none.
    hbrm_srg_hb_t sparse = heartbeat("srg-2", 1, ",10.1.1.1,,", nullptr);
    ASSERT_EQ(hbrm_register_srg_hb(&sparse), 0);
    EXPECT_EQ(commands().back().input, op_record("srg-2", 1, {"10.1.1.1"}, {}));
}

TEST_F(Hbrm, ModifyDeregisterAndTheDriversRefusals)
{
    hbrm_srg_hb_t hb = heartbeat("srg-1", 1, "10.1.1.1", "10.2.2.1");
    ASSERT_EQ(hbrm_register_srg_hb(&hb), 0);
    // The second registration does reach the driver, which refuses the id it already holds. The
    // caller sees only -1; errno 17 and the driver's own error 5 appear in the log alone, followed
    // by the usual result line.
    EXPECT_EQ(hbrm_register_srg_hb(&hb), -1);
    EXPECT_TRUE(logged("hbrm_register_srg_hb: cmd: 52000001h failed, ret: -1, errno: 17, hbrm_error: 5h"));
    EXPECT_TRUE(logged("hbrm_register_srg_hb: cmd: 52000001h, ret: -1"));

    hbrm_srg_hb_t moved = heartbeat("srg-1", 2, "10.1.1.9", "10.2.2.9,10.2.2.8");
    // The new record replaces the old one as a whole, so the number of addresses may change too,
    // here from one remote address to two.
    ASSERT_EQ(hbrm_modify_registered_srg_hb(&moved), 0);
    EXPECT_EQ(commands().back().cmd, 0x52000003u);
    EXPECT_EQ(commands().back().input, op_record("srg-1", 2, {"10.1.1.9"}, {"10.2.2.9", "10.2.2.8"}));
    hbrm_srg_hb_t unknown = heartbeat("srg-9", 1, "10.1.1.1", "10.2.2.1");
    EXPECT_EQ(hbrm_modify_registered_srg_hb(&unknown), -1);
    EXPECT_TRUE(logged("hbrm_modify_registered_srg_hb: cmd: 52000003h failed, ret: -1, errno: 2, hbrm_error: 6h"));

    srgUniqueID_t id = "srg-1";
    // Only the id matters for a removal, yet the command carries the same record layout as a
    // registration, with transport and both counts at zero.
    ASSERT_EQ(hbrm_deregister_srg_hb(&id), 0);
    EXPECT_EQ(commands().back().cmd, 0x52000002u);
    EXPECT_EQ(commands().back().input, op_record("srg-1", 0, {}, {}));
    EXPECT_TRUE(table_ids().empty());
    EXPECT_EQ(hbrm_deregister_srg_hb(&id), -1);
}

TEST_F(Hbrm, RefusedBeforeAnythingIsSent)
{
    // An address that does not fit its slot with the terminator.
    std::string fits(39, '1'), too_long(40, '1');
    std::string ok_v6 = "fe80:0000:0000:0000:0202:b3ff:fe1e:8329";  // 39 characters
    hbrm_srg_hb_t hb = heartbeat("srg-1", 1, "10.1.1.1", too_long.c_str());
    EXPECT_EQ(hbrm_register_srg_hb(&hb), -1);
    EXPECT_TRUE(logged("hbrm_register_srg_hb: address " + too_long + " is too long for its 40-byte slot"));
    hbrm_srg_hb_t unterminated{};
    // Fills all 128 bytes, leaving no terminator, so the library has to notice this within the
    // array's bounds.
    std::memset(unterminated.srg_id, 'x', sizeof(unterminated.srg_id));
    EXPECT_EQ(hbrm_register_srg_hb(&unterminated), -1);
    EXPECT_EQ(hbrm_register_srg_hb(nullptr), -1);
    // One check covers all three refusals above: the long address, the unterminated id and the
    // NULL record.
    EXPECT_TRUE(commands().empty());

    hbrm_srg_hb_t v6 = heartbeat("srg-1", 1, "10.1.1.1", ok_v6.c_str());
    // Guards the literal itself: 39 characters is the longest address that still leaves room for a
    // terminator in a 40-byte slot, so the next call tests the exact limit.
    ASSERT_EQ(ok_v6.size(), fits.size());
    EXPECT_EQ(hbrm_register_srg_hb(&v6), 0);
    EXPECT_EQ(commands().size(), 1u);
}

TEST_F(Hbrm, Status)
{
    // "down" leaves out "active" and is expected to read as inactive. The single busy open serves
    // as a probe: the first real open would use it up.
    table(R"({"groups": [{"id": "up", "localIps": ["10.1.1.1"], "remoteIps": ["10.2.2.1"], "active": true},
                         {"id": "down", "localIps": ["10.1.1.1"], "remoteIps": ["10.2.2.2"]}],
              "faults": {"busyOpens": 1}})");
    boolean_t active = B_FALSE;
    srgUniqueID_t up = "up", down = "down", none = "none";
    // A missing output is refused without opening the device.
    EXPECT_EQ(hbrm_get_srg_hb_status(&up, nullptr), HBRM_E_NO_OUTPUT);
    EXPECT_EQ(busy_left(), 1u);
    // The next call meets the busy open left in the table, and an empty pause spares the test the
    // 300 ms wait.
    hbrm::set_retry_pause([](unsigned) {});
    ASSERT_EQ(hbrm_get_srg_hb_status(&up, &active), 0);
    EXPECT_EQ(active, B_TRUE);
    ASSERT_EQ(hbrm_get_srg_hb_status(&down, &active), 0);
    EXPECT_EQ(active, B_FALSE);
    auto sent = commands();
    // Neither the refused call nor the busy open shows up as a command; only the two successful
    // queries do.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].cmd, 0x52000004u);
    EXPECT_EQ(sent[0].ibuf, 144u);
    EXPECT_EQ(sent[0].obuf, 4u);
    // A status query sends the id in the shortest record, 144 bytes, with everything behind the id
    // zero.
    std::vector<uint8_t> expect(144, 0);
    std::memcpy(expect.data(), "up", 2);
    EXPECT_EQ(sent[0].input, expect);
    EXPECT_EQ(hbrm_get_srg_hb_status(&none, &active), -1);
    EXPECT_TRUE(logged("hbrm_get_srg_hb_status: failed to get hb status, ret: -1, errno: 2, hbrm_error: 6h"));
}

// Builds a table of n groups named srg-0 to srg-(n-1), each with one local and one remote address.
std::string groups_json(int n)
{
    std::string out = R"({"groups": [)";
    for (int i = 0; i < n; i++)
        out += (i ? ", " : "") + std::string(R"({"id": "srg-)") + std::to_string(i) +
               R"(", "localIps": ["10.1.1.1"], "remoteIps": ["10.2.2.1"]})";
    return out + "]}";
}

TEST_F(Hbrm, ListRegrowsOnceForALargeTable)
{
    // The first buffer of 32000 bytes holds 32000 / 128 = 250 ids, so 300 groups do not fit and a
    // second command must follow.
    table(groups_json(300));
    hbrm_srg_list_t *list = nullptr;
    ASSERT_EQ(hbrm_get_srg_list(&list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->cnt, 300u);
    EXPECT_EQ(id_at(list, 0), "srg-0");
    EXPECT_EQ(id_at(list, 299), "srg-299");
    free(list);
    auto sent = commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].cmd, 0x52000005u);
    EXPECT_EQ(sent[0].obuf, 32000u);
    // The second buffer is sized to the real count, 300 * 128 = 38400 bytes, rather than by
    // doubling the first.
    EXPECT_EQ(sent[1].obuf, 300u * 128);

    // A table that fits takes one command; no output pointer opens nothing.
    std::remove(machine("platform/hbrm.commands").c_str());
    table(groups_json(3));
    ASSERT_EQ(hbrm_get_srg_list(&list), 0);
    EXPECT_EQ(list->cnt, 3u);
    free(list);
    EXPECT_EQ(commands().size(), 1u);
    // Resets the busy count to 1, so the check after the call can tell whether the device was
    // opened.
    table(R"({"faults": {"busyOpens": 1}})");
    EXPECT_EQ(hbrm_get_srg_list(nullptr), HBRM_E_NO_OUTPUT);
    EXPECT_EQ(busy_left(), 1u);  // the device was not opened
    EXPECT_EQ(commands().size(), 1u);
    EXPECT_TRUE(logged("hbrm_get_srg_list: cmd: 52000005h, ret: 8003h"));
}

TEST_F(Hbrm, InfoGivesOneRecordPerLink)
{
    // Each local address is paired with each remote one, so 2 x 2 addresses give 4 links. The
    // group's transport type and state are repeated in its link records.
    table(R"({"groups": [{"id": "g", "transType": 3, "localIps": ["10.1.1.1", "10.1.1.2"],
                          "remoteIps": ["10.2.2.1", "10.2.2.2"], "active": true}]})");
    srgUniqueID_t id = "g";
    hbrm_srg_hb_info_list_t *info = nullptr;
    ASSERT_EQ(hbrm_get_srg_hb_info(&id, &info), 0);
    ASSERT_EQ(info->cnt, 4u);
    EXPECT_STREQ(info->hbInfos[0].local_ip, "10.1.1.1");
    EXPECT_STREQ(info->hbInfos[0].remote_ip, "10.2.2.1");
    EXPECT_STREQ(info->hbInfos[3].local_ip, "10.1.1.2");
    EXPECT_STREQ(info->hbInfos[3].remote_ip, "10.2.2.2");
    EXPECT_EQ(info->hbInfos[3].is_active, B_TRUE);
    EXPECT_EQ(info->hbInfos[3].trans_type, 3);
    free(info);
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, 0x52000006u);
    // Unlike the status query, this command's input is the bare 128-byte id without counts or
    // slots.
    EXPECT_EQ(sent[0].ibuf, 128u);
    // Room for 200 records of 88 bytes.
    EXPECT_EQ(sent[0].obuf, 17600u);

    // 15 x 15 links overflow the first 200 records.
    std::string many = R"({"groups": [{"id": "g", "localIps": [)";
    for (int i = 0; i < 15; i++)
        many += (i ? ", " : "") + std::string("\"10.1.1.") + std::to_string(i + 1) + "\"";
    many += R"(], "remoteIps": [)";
    for (int i = 0; i < 15; i++)
        many += (i ? ", " : "") + std::string("\"10.2.2.") + std::to_string(i + 1) + "\"";
    table(many + "]}]}");
    ASSERT_EQ(hbrm_get_srg_hb_info(&id, &info), 0);
    EXPECT_EQ(info->cnt, 225u);
    EXPECT_STREQ(info->hbInfos[224].remote_ip, "10.2.2.15");
    free(info);
    // 15 x 15 = 225 links need 225 * 88 = 19800 bytes, the size of the repeated command's buffer.
    EXPECT_EQ(commands().back().obuf, 225u * 88);

    srgUniqueID_t none = "none";
    EXPECT_EQ(hbrm_get_srg_hb_info(&none, &info), -1);
    EXPECT_TRUE(logged("hbrm_get_srg_hb_info: failed to get srg hb list, ret: -1, errno: 2, hbrm_error: 6h"));
    table(R"({"faults": {"busyOpens": 1}})");
    EXPECT_EQ(hbrm_get_srg_hb_info(&id, nullptr), HBRM_E_NO_OUTPUT);
    EXPECT_EQ(busy_left(), 1u);
}

TEST_F(Hbrm, OpenFailures)
{
    struct Case {
        const char *table;
        bool node;
        int result;
        const char *log;
    };
    // Three ways for an open to fail: permission denied (13) has a result of its own, while a
    // table the driver rejects (5) and a missing node (2) both give HBRM_E_DEV_OPEN and differ
    // only by the errno in the log.
    const Case cases[] = {
        {R"({"faults": {"denyOpen": true}})", true, HBRM_E_DEV_ACCESS, "errno: 13"},
        {R"({"groups": 1})", true, HBRM_E_DEV_OPEN, "errno: 5"},
        {R"({})", false, HBRM_E_DEV_OPEN, "errno: 2"},
    };
    for (const Case &c : cases) {
        table(c.table);
        if (!c.node)
            std::remove(machine("devices/pseudo/hbrm@0:admin").c_str());
        // Cleared for each case, so that a message from the previous case cannot satisfy the
        // checks below.
        std::remove(machine("var/adm/messages").c_str());
        hbrm_srg_list_t *list = nullptr;
        hmon_test::StderrCapture cap;
        EXPECT_EQ(hbrm_get_srg_list(&list), c.result) << c.table;
        std::string err = cap.text();
        // Both sides are compared as strings, since comparing the char pointers would compare
        // addresses. Only this case has a malformed table, about which a complaint is expected on
        // standard error.
        if (std::string(c.table) == R"({"groups": 1})") {
            EXPECT_NE(err.find(machine("platform/hbrm.json") + ": groups: must be an array"), std::string::npos) << err;
        }
        EXPECT_EQ(list, nullptr);
        char expect[128];
        std::snprintf(expect, sizeof(expect), "openHbrm: failed to open %s, flag=%xh, %s", HBRM_ADMIN_DEVICE, O_NDELAY, c.log);
        EXPECT_TRUE(logged(expect)) << expect;
        std::snprintf(expect, sizeof(expect), "hbrm_get_srg_list:openHbrm failed, cmd: 52000005h, ret: %xh", c.result);
        EXPECT_TRUE(logged(expect)) << expect;
        EXPECT_TRUE(commands().empty());
        // Brings back the node that the last case removes. The call must also succeed where the
        // node still exists, as after the first two cases.
        ASSERT_EQ(plat_dev_mknod(HBRM_ADMIN_DEVICE, "hbrm", 287, 0, nullptr, 0644), 0);
    }
}

TEST_F(Hbrm, BusyForTwoOpensIsRetriedEvery300ms)
{
    table(R"({"faults": {"busyOpens": 2}})");
    auto start = std::chrono::steady_clock::now();
    srgUniqueID_t id = "g";
    hbrm_srg_hb_t hb = heartbeat("g", 1, "10.1.1.1", "10.2.2.1");
    ASSERT_EQ(hbrm_register_srg_hb(&hb), 0);
    // Two refused opens mean two pauses of 300 ms. Only the lower bound is checked, because a
    // loaded machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
    char retry[64];
    for (int i = 1; i <= 2; i++) {
        std::snprintf(retry, sizeof(retry), "openHbrm: retrying open, flag=%xh, retry=%d", O_NDELAY, i);
        EXPECT_TRUE(logged(retry)) << retry;
    }
    // The third open succeeds, so no third retry may be logged.
    std::snprintf(retry, sizeof(retry), "openHbrm: retrying open, flag=%xh, retry=3", O_NDELAY);
    EXPECT_FALSE(logged(retry));
    EXPECT_EQ(busy_left(), 0u);
    EXPECT_EQ(hbrm_deregister_srg_hb(&id), 0);
}

// At namespace scope because the lambda given to set_retry_pause captures nothing and still has to
// record its calls.
std::vector<unsigned> pauses;

TEST_F(Hbrm, BusyThroughEveryRetryGivesUpAfter200)
{
    // The real pause would make this a minute; the recorded pauses are that minute.
    table(R"({"faults": {"busyOpens": 1000}})");
    pauses.clear();
    hbrm::set_retry_pause([](unsigned ms) { pauses.push_back(ms); });
    hbrm_srg_list_t *list = nullptr;
    EXPECT_EQ(hbrm_get_srg_list(&list), HBRM_E_DEV_BUSY);
    EXPECT_EQ(pauses, std::vector<unsigned>(200, 300));
    // One first open plus 200 retries make 201 attempts, which leaves 799 of the 1000.
    EXPECT_EQ(busy_left(), 1000u - 201);
    size_t retries = 0;
    for (const std::string &m : messages())
        retries += m.find("retrying open") != std::string::npos;
    EXPECT_EQ(retries, 200u);
    char last[64];
    std::snprintf(last, sizeof(last), "openHbrm: retrying open, flag=%xh, retry=200", O_NDELAY);
    EXPECT_TRUE(logged(last));
    EXPECT_TRUE(logged("hbrm_get_srg_list:openHbrm failed, cmd: 52000005h, ret: 8001h"));
}

TEST_F(Hbrm, FailingCommandSwitch)
{
    // The fault names one command, so the list call further down still succeeds. 4660 is 0x1234,
    // which the log prints as 1234h.
    table(R"({"faults": {"failCommand": {"cmd": "register", "errno": 5, "hbrmError": 4660}}})");
    hbrm_srg_hb_t hb = heartbeat("g", 1, "10.1.1.1", "10.2.2.1");
    EXPECT_EQ(hbrm_register_srg_hb(&hb), -1);
    EXPECT_TRUE(logged("hbrm_register_srg_hb: cmd: 52000001h failed, ret: -1, errno: 5, hbrm_error: 1234h"));
    EXPECT_EQ(commands().size(), 1u);  // sent, and refused by the driver
    hbrm_srg_list_t *list = nullptr;
    ASSERT_EQ(hbrm_get_srg_list(&list), 0);  // other commands still work
    EXPECT_EQ(list->cnt, 0u);
    free(list);
}

// ---- By pool --------------------------------------------------------------

struct Group {
    std::string id;
    const char *local, *remote;  // nullptr: the member is left out
    bool trans = true;
};

// Writes a packed pool file: each group becomes a nested list under its id inside
// "syncrep_heartbeat". Names are unique in these lists, so a repeated id would replace the earlier
// group. The function must return void for ASSERT_EQ to compile, and a failed ASSERT leaves only
// this helper, not the calling test.
void write_pool(const std::string &pool, const std::vector<Group> &groups, bool with_list = true)
{
    nvlist_t *config = nullptr, *list = nullptr;
    nvlist_alloc(&config, NV_UNIQUE_NAME, 0);
    nvlist_alloc(&list, NV_UNIQUE_NAME, 0);
    nvlist_add_int32(config, "version", 1);
    for (const Group &g : groups) {
        nvlist_t *e = nullptr;
        nvlist_alloc(&e, NV_UNIQUE_NAME, 0);
        if (g.local)
            nvlist_add_string(e, "local_ips", g.local);
        if (g.remote)
            nvlist_add_string(e, "remote_ips", g.remote);
        if (g.trans)
            nvlist_add_int32(e, "trans_type", 1);
        nvlist_add_nvlist(list, g.id.c_str(), e);
        // nvlist_add_nvlist stores a copy, so the group's own list can be freed at once.
        nvlist_free(e);
    }
    if (with_list)
        nvlist_add_nvlist(config, "syncrep_heartbeat", list);
    char *buf = nullptr;
    size_t len = 0;
    // With buf NULL, nvlist_pack allocates the buffer itself, and it is released with free below.
    ASSERT_EQ(nvlist_pack(config, &buf, &len, NV_ENCODE_NATIVE, 0), 0);
    fs::create_directories(machine(pool));
    write_file(machine(pool + "/java_config.config"), std::string(buf, len));
    free(buf);
    nvlist_free(list);
    nvlist_free(config);
}

TEST_F(Hbrm, ConfigureByPoolResults)
{
    struct Case {
        const char *what;
        std::vector<Group> groups;
        const char *registered_before;  // a group the driver holds already, or nullptr
        int result;
        std::vector<std::string> table;  // the driver's groups afterwards
    };
    // A refused command lets the walk go on: with b already held, its registration gives -1, yet c
    // is added, leaving b, a, c. A missing member ends the walk: b lacks its remote addresses, so
    // ENOENT returns and c is not reached. When both happen, the earlier result stays: a gives -1,
    // and the ENOENT from b does not replace it. An id of 128 characters leaves no room for its
    // terminator and fails only its own group.
    const Case cases[] = {
        {"all register", {{"a", "10.1.1.1", "10.2.2.1"}, {"b", "10.1.1.2", "10.2.2.2"}}, nullptr, 0, {"a", "b"}},
        {"no groups", {}, nullptr, 0, {}},
        {"a failed command does not stop the walk",
         {{"a", "10.1.1.1", "10.2.2.1"}, {"b", "10.1.1.2", "10.2.2.2"}, {"c", "10.1.1.3", "10.2.2.3"}}, "b", -1,
         {"b", "a", "c"}},
        {"a bad address fails its group only", {{"a", "10.1.1.1", "nonsense"}, {"b", "10.1.1.2", "10.2.2.2"}}, nullptr, -1, {"b"}},
        {"a missing member stops the walk",
         {{"a", "10.1.1.1", "10.2.2.1"}, {"b", "10.1.1.2", nullptr}, {"c", "10.1.1.3", "10.2.2.3"}}, nullptr, ENOENT, {"a"}},
        {"the first failure wins",
         {{"a", "10.1.1.1", "10.2.2.1"}, {"b", nullptr, "10.2.2.2"}}, "a", -1, {"a"}},
        {"missing trans_type", {{"a", "10.1.1.1", "10.2.2.1", false}}, nullptr, ENOENT, {}},
        {"an id too long for the driver", {{std::string(128, 'i'), "10.1.1.1", "10.2.2.1"}, {"b", "10.1.1.2", "10.2.2.2"}},
         nullptr, -1, {"b"}},
    };
    for (const Case &c : cases) {
        // Each case gets a new driver table and a rewritten pool file, so groups registered by one
        // case do not reach the next.
        table(c.registered_before ? std::string(R"({"groups": [{"id": ")") + c.registered_before + R"("}]})" : "{}");
        write_pool("pool1", c.groups);
        EXPECT_EQ(hbrm_configure_srgs_by_pool("pool1"), c.result) << c.what;
        EXPECT_EQ(table_ids(), c.table) << c.what;
    }
    // The log is not cleared between the cases, so both messages can be looked up after the loop.
    EXPECT_TRUE(logged("hbrm_configure_srgs_by_pool: Failed to get trans_type for a, ret: 2"));
    // This message prints the command in decimal: 1375731713 is 0x52000001, the register command.
    EXPECT_TRUE(logged("hbrm_configure_srgs_by_pool: cmd: 1375731713 failed for srgid: b, err: -1"));
}

TEST_F(Hbrm, CleanupByPoolRemovesThePoolsGroups)
{
    // "other" is missing from the pool file, so it must survive the cleanup.
    table(R"({"groups": [{"id": "a"}, {"id": "other"}, {"id": "b"}]})");
    write_pool("pool1", {{"a", "10.1.1.1", "10.2.2.1"}, {"b", "10.1.1.2", "10.2.2.2"}});
    EXPECT_EQ(hbrm_cleanup_srgs_by_pool("pool1"), 0);
    EXPECT_EQ(table_ids(), std::vector<std::string>{"other"});
    EXPECT_EQ(commands().size(), 2u);
    EXPECT_EQ(commands()[0].cmd, 0x52000002u);
    EXPECT_EQ(hbrm_cleanup_srgs_by_pool("pool1"), -1);  // gone already
}

TEST_F(Hbrm, PoolFilesThatCannotBeUsed)
{
    table("{}");
    write_pool("nolist", {}, false);
    EXPECT_EQ(hbrm_configure_srgs_by_pool("nolist"), ENOENT);
    EXPECT_TRUE(logged("hbrm_configure_srgs_by_pool: nvlist_lookup_nvlist for syncrep_heartbeat failed, ret: 2"));

    write_pool("cut", {{"a", "10.1.1.1", "10.2.2.1"}});
    std::string whole = read_file(machine("cut/java_config.config"));
    // Dropping the last five bytes leaves a file that opens and reads but does not unpack.
    write_file(machine("cut/java_config.config"), whole.substr(0, whole.size() - 5));
    int rc = hbrm_configure_srgs_by_pool("cut");
    EXPECT_EQ(rc, EFAULT);
    // The logged path is the one inside the machine, without the machine root in front, and the
    // size is that of the shortened file.
    EXPECT_TRUE(logged("hbrm_configure_srgs_by_pool: Failed to unpack nvlist for file: /cut/java_config.config, size: " +
                       std::to_string(whole.size() - 5) + ", ret: " + std::to_string(EFAULT)));

    EXPECT_EQ(hbrm_configure_srgs_by_pool("nosuchpool"), -1);
    EXPECT_TRUE(logged("hbrm_configure_srgs_by_pool: Failed to open file /nosuchpool/java_config.config"));

    // A group that is no list.
    nvlist_t *config = nullptr, *list = nullptr;
    // Built by hand, because write_pool can only make groups that are lists. The expected EINVAL
    // differs from the ENOENT of a missing member.
    nvlist_alloc(&config, NV_UNIQUE_NAME, 0);
    nvlist_alloc(&list, NV_UNIQUE_NAME, 0);
    nvlist_add_string(list, "a", "not a list");
    nvlist_add_nvlist(config, "syncrep_heartbeat", list);
    char *buf = nullptr;
    size_t len = 0;
    nvlist_pack(config, &buf, &len, NV_ENCODE_NATIVE, 0);
    fs::create_directories(machine("odd"));
    write_file(machine("odd/java_config.config"), std::string(buf, len));
    free(buf);
    nvlist_free(list);
    nvlist_free(config);
    EXPECT_EQ(hbrm_configure_srgs_by_pool("odd"), EINVAL);
    EXPECT_TRUE(logged("hbrm_configure_srgs_by_pool: Failed to get nvlist for key: a, ret: " + std::to_string(EINVAL)));
    EXPECT_TRUE(commands().empty());
}

TEST_F(Hbrm, PoolNamesThatLeaveTheirFolderAreRefused)
{
    table("{}");
    // A pool file at the machine root itself, which "." would reach.
    write_pool("", {{"a", "10.1.1.1", "10.2.2.1"}});
    // An unreadable pool file gives -1 as well, so the result alone would not prove a refusal. Had
    // a name such as "." been accepted, group a would be in the table and a command in the record,
    // and both are checked after the loop.
    for (const char *pool : {"", ".", "..", "a/..", "../etc", "/"}) {
        EXPECT_EQ(hbrm_configure_srgs_by_pool(pool), -1) << pool;
        EXPECT_EQ(hbrm_cleanup_srgs_by_pool(pool), -1) << pool;
    }
    EXPECT_EQ(hbrm_configure_srgs_by_pool(nullptr), -1);
    EXPECT_TRUE(table_ids().empty());
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(logged("hbrm_configure_srgs_by_pool: Refusing pool name \"..\""));
}

// A plain TEST, so the fixture's SetUp does not run. The driver table, device node and pool file
// come from the copied machine, whose files overwrite what earlier tests left under the same
// names.
TEST(HbrmAppliance, ListInfoCleanupAndConfigureThePool)
{
    fs::copy(hmon_test::source_path("machines/appliance"), std::string(plat_root()),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    hbrm_srg_list_t *list = nullptr;
    ASSERT_EQ(hbrm_get_srg_list(&list), 0);
    ASSERT_EQ(list->cnt, 3u);
    std::vector<std::string> ids;
    for (uint32_t i = 0; i < list->cnt; i++)
        ids.push_back(id_at(list, i));
    free(list);
    EXPECT_EQ(ids, (std::vector<std::string>{"srg-orders-db", "srg-vmstore", "srg-archive"}));

    srgUniqueID_t orders = "srg-orders-db";
    hbrm_srg_hb_info_list_t *info = nullptr;
    ASSERT_EQ(hbrm_get_srg_hb_info(&orders, &info), 0);
    EXPECT_EQ(info->cnt, 4u);
    free(info);
    boolean_t active = B_FALSE;
    ASSERT_EQ(hbrm_get_srg_hb_status(&orders, &active), 0);
    EXPECT_EQ(active, B_TRUE);

    EXPECT_EQ(hbrm_cleanup_srgs_by_pool("tank"), 0);
    // An empty table shows that the pool file names all three groups listed above.
    EXPECT_TRUE(table_ids().empty());
    EXPECT_EQ(hbrm_configure_srgs_by_pool("tank"), 0);
    // Compares order as well as content: registering from the pool file has to give the same
    // sequence as the bundled table had.
    EXPECT_EQ(table_ids(), ids);
    EXPECT_EQ(hbrm_configure_srgs_by_pool("tank"), -1);  // registered already
}

} // namespace
