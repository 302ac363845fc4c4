// The event sink on a temporary machine root: one JSON line per posted
// event with its members in order and typed, the failCreate switch, a
// malformed switch file, texts that are not UTF-8, and posts from several
// threads that never interleave.

#include "sys_monitor.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "hmon_test.h"

namespace {

// Drives create and post against the temporary root of the test process and judges them by the
// file they leave behind. The fixture clears the log and the switch file before each test, so
// event counts start at zero. Most checks go through events(), which parses the log line by line,
// and dump(), which turns a parsed value back into compact text for comparison. Where the parser
// cannot hold a value, the raw file is searched instead.
const std::string &root = hmon_test::process_machine_root();

struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

class SysMon : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root is shared by the tests of this process. A leftover log would spoil the counts,
        // and a leftover switch file could make create fail in the next test.
        std::filesystem::remove_all(root + "/var/log/sysmon");
        std::filesystem::remove_all(root + "/platform");
    }
    static std::string events_path() { return root + "/var/log/sysmon/events.jsonl"; }
    // Parses the log into one entry per line. A missing file means nothing was posted and gives an
    // empty result. A line that does not parse fails the test but still counts as a null entry, so
    // the size is the number of lines.
    static std::vector<json_ptr> events()
    {
        std::vector<json_ptr> out;
        if (!hmon_test::file_exists(events_path()))
            return out;
        std::istringstream in(hmon_test::read_file(events_path()));
        std::string line;
        while (std::getline(in, line)) {
            json_error_t err;
            json_t *j = json_loads(line.c_str(), 0, &err);
            EXPECT_NE(j, nullptr) << line << ": " << err.text;
            out.emplace_back(j);
        }
        return out;
    }
    // Compact and in stored order, so a plain text comparison also checks the order of the
    // members. The text from json_dumps is allocated and has to be freed here.
    static std::string dump(json_t *j)
    {
        char *s = json_dumps(j, JSON_COMPACT | JSON_PRESERVE_ORDER);
        std::string out = s;
        free(s);
        return out;
    }
};

TEST_F(SysMon, APostedEventIsOneLineWithItsMembersInOrder)
{
    nvlist_t *ev = orva_sys_monitor_ereport_create("spd", "dimm.not_write_protected", 1, 0);
    ASSERT_NE(ev, nullptr);
    // 0x2c80 is 11392 in decimal, the form expected in the output below.
    nvlist_add_uint32(ev, "manufacturer-id", 0x2c80);
    nvlist_add_string(ev, "part-no", "36ASF4G72PZ-2G6E1");
    nvlist_add_string(ev, "serial-no", "0012345678");
    nvlist_add_uint32(ev, "socket", 1);
    nvlist_add_boolean_value(ev, "is-ssd", B_TRUE);
    nvlist_add_uint64(ev, "WWN", 0x5000C500A1B2C3D4ull);
    nvlist_add_int32(ev, "scsi-format-unit-result", -5);
    orva_sys_monitor_ereport_post(ev, 1);

    auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(dump(evs[0].get()),
              R"({"category":"spd","class":"dimm.not_write_protected","version":1,"detail":0,"flag":1,"members":[)"
              R"({"name":"manufacturer-id","type":"uint32","value":11392},)"
              R"({"name":"part-no","type":"string","value":"36ASF4G72PZ-2G6E1"},)"
              R"({"name":"serial-no","type":"string","value":"0012345678"},)"
              R"({"name":"socket","type":"uint32","value":1},)"
              R"({"name":"is-ssd","type":"boolean_value","value":true},)"
              R"({"name":"WWN","type":"uint64","value":5764824129537754068},)"
              R"({"name":"scsi-format-unit-result","type":"int32","value":-5}]})");
}

TEST_F(SysMon, UnsignedValuesAboveTheSignedRangeAreExact)
{
    nvlist_t *ev = orva_sys_monitor_ereport_create("disk", "authorization.enable.key", 1, 0);
    ASSERT_NE(ev, nullptr);
    nvlist_add_uint64(ev, "WWN", 0xF000C500A1B2C3D4ull);
    orva_sys_monitor_ereport_post(ev, 1);
    // Jansson keeps integers as signed 64-bit values and refuses larger ones, so this line cannot
    // be read through events(); the raw text is searched instead.
    EXPECT_NE(hmon_test::read_file(events_path()).find(R"({"name":"WWN","type":"uint64","value":17294039175606223828})"),
              std::string::npos);
}

TEST_F(SysMon, EveryKindOfValueIsRendered)
{
    nvlist_t *ev = orva_sys_monitor_ereport_create("disk", "led.on", 1, 3);
    ASSERT_NE(ev, nullptr);
    // Added without a value, so it is expected back as true.
    nvlist_add_boolean(ev, "flag");
    uint8_t bytes[] = {1, 255};
    nvlist_add_uint8_array(ev, "bytes", bytes, 2);
    const char *texts[] = {"a", "b\"c"};
    nvlist_add_string_array(ev, "texts", const_cast<char *const *>(texts), 2);
    nvlist_t *inner = nullptr;
    nvlist_alloc(&inner, NV_UNIQUE_NAME, 0);
    nvlist_add_uint64(inner, "bay-no", 3);
    nvlist_add_nvlist(ev, "inner", inner);
    // The add call stored a copy of inner, so the original is still owned here and is freed before
    // the event is posted.
    nvlist_free(inner);
    nvlist_add_double(ev, "ratio", 0.5);
    // Three paths of the string writer: 0x01 is a control character, 0xff starts no valid sequence
    // and is read as Latin-1 ÿ, and 0xc3 0xa9 is a valid pair that passes through as é.
    nvlist_add_string(ev, "raw", "ok\x01\xff\xc3\xa9");
    orva_sys_monitor_ereport_post(ev, 7);

    auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(dump(json_object_get(evs[0].get(), "members")),
              R"([{"name":"flag","type":"boolean","value":true},)"
              R"({"name":"bytes","type":"uint8_array","value":[1,255]},)"
              R"({"name":"texts","type":"string_array","value":["a","b\"c"]},)"
              R"({"name":"inner","type":"nvlist","value":[{"name":"bay-no","type":"uint64","value":3}]},)"
              R"({"name":"ratio","type":"double","value":0.5},)"
              R"({"name":"raw","type":"string","value":"ok\u0001ÿé"}])");
    EXPECT_EQ(json_integer_value(json_object_get(evs[0].get(), "detail")), 3);
    EXPECT_EQ(json_integer_value(json_object_get(evs[0].get(), "flag")), 7);
}

TEST_F(SysMon, FailCreateMakesNoListAndAMalformedSwitchFileToo)
{
    std::filesystem::create_directories(root + "/platform");
    // Each content with whether create should return a list. Two of the six should, which is the
    // number of events expected after the loop.
    struct {
        const char *content;
        bool created;
    } cases[] = {
        {R"({"failCreate": true})", false},
        {R"({"failCreate": false})", true},
        {R"({})", true},
        {R"({"failCreate": 1})", false},
        {R"({"failCreat": true})", false},
        {R"({"failCreate": tru)", false},
    };
    for (const auto &c : cases) {
        hmon_test::write_file(root + "/platform/sysmon.json", c.content);
        // Set up before create, so the message about a bad switch file is caught.
        hmon_test::StderrCapture err;
        nvlist_t *ev = orva_sys_monitor_ereport_create("spd", "nvdimm.fault", 1, 0);
        std::string said = err.text();
        EXPECT_EQ(ev != nullptr, c.created) << c.content;
        // The well-formed "failCreate": true is a requested failure and needs no message. The
        // other refused contents, including the cut-off "tru", do not contain that text and must
        // name the file on standard error.
        if (!c.created && std::string(c.content).find("failCreate\": true") == std::string::npos) {
            EXPECT_NE(said.find("sysmon.json"), std::string::npos) << "no message naming the file: " << said;
        }
        // Called even when ev is null, which post ignores, so refused cases add no line.
        orva_sys_monitor_ereport_post(ev, 1);
    }
    EXPECT_EQ(events().size(), 2u);
    // The last case left a malformed file that makes every create fail. Without removing it, the
    // two calls below would return null whatever their texts.
    std::filesystem::remove(root + "/platform/sysmon.json");
    EXPECT_EQ(orva_sys_monitor_ereport_create(nullptr, "x", 1, 0), nullptr);
    EXPECT_EQ(orva_sys_monitor_ereport_create("x", nullptr, 1, 0), nullptr);
    orva_sys_monitor_ereport_post(nullptr, 1);
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(SysMon, PostsFromManyThreadsAndProcessesNeverInterleave)
{
    // Each writer repeats its own letter 300 times and adds the index, giving long lines in which
    // mixed writes would show up as broken JSON or a wrong count.
    auto post_many = [](int who) {
        for (int i = 0; i < 50; i++) {
            nvlist_t *ev = orva_sys_monitor_ereport_create("disk", "secure_erase", 1, 0);
            // The temporary string ends with this statement; the list keeps its own copy of the
            // text.
            nvlist_add_string(ev, "disk-name", (std::string(300, 'a' + who) + std::to_string(i)).c_str());
            orva_sys_monitor_ereport_post(ev, 1);
        }
    };
    // Forked before the threads start, so the child cannot inherit a lock held by a thread that
    // does not exist in it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        post_many(5);
        // Leaves without running the exit handlers and the rest of the test run inherited from the
        // parent.
        _exit(0);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(post_many, t);
    for (auto &t : threads)
        t.join();
    int status = 0;
    // The child has to be finished before the log is counted.
    waitpid(child, &status, 0);
    // Four threads and one child with 50 events each make 250, and events() also checks that each
    // line parses.
    EXPECT_EQ(events().size(), 250u);
}

} // namespace
