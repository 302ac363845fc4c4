// Tests of libsmp and the simulated expanders behind it, on expander nodes
// and an smp.json under a machine root of this process's own: a target's
// identity, the frames each function answers (checked byte by byte at the
// SAS protocol's offsets), the fault switches, and the checks that refuse a
// broken file.

#include <libsmp.h>
#include <plat_dev.h>
#include <plat_root.h>

#include <gtest/gtest.h>

#include "hmon_test.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Initialised with the program's other statics so that the machine root is set up ahead of the
// tests; no test reads the variable itself.
[[maybe_unused]] const std::string &machine_root = hmon_test::process_machine_root();

std::string smp_file()
{
    return std::string(plat_root()) + "/platform/smp.json";
}

// Replaces the file (by rename, as a running machine changes).
void write_smp(const std::string &content)
{
    hmon_test::write_file(smp_file(), content);
}

// The name serves both as the last part of the path and as the node's own name argument. A failed
// ASSERT leaves only this helper, not the test that called it.
void node(const std::string &name)
{
    ASSERT_EQ(plat_dev_mknod(("/dev/smp/" + name).c_str(), "expander", 240, 0, name.c_str(), 0600), 0);
}

// Phy 0 has every field set, phy 1 is empty, phy 2 is vacant and phy 3 carries the fault switches.
// Values such as 4660 (0x1234) and 258 (0x0102) have differing bytes, so a swapped byte order
// shows up in the frames.
const std::string kExpander = R"({"targets": [{"name": "expd0", "address": "500304800a1b2c3f",
  "vendor": "MORVEK", "product": "SA24-EXP-28", "revision": "0701", "componentVendor": "LSI",
  "componentId": 560, "componentRevision": 3, "changeCount": 4660,
  "phys": [
    {"attached": {"deviceType": "end device", "address": "500605b00e7f3a40", "phy": 2, "reason": 1,
                  "initiator": ["ssp", "stp", "smp"]},
     "reason": 2, "negotiatedLogicalRate": 11, "negotiatedPhysicalRate": 10, "minimumRate": 8,
     "maximumRate": 11, "programmedMinimumRate": 9, "programmedMaximumRate": 11,
     "errorCounters": {"invalidDWord": 1, "runningDisparity": 258, "lossOfDWordSync": 65536, "phyResetProblem": 4294967295},
     "events": [{"source": 1, "value": 256}, {"source": 44, "value": 7, "threshold": 1000}]},
    {},
    {"vacant": true},
    {"attached": {"deviceType": 5, "address": "5000cca2a1b2c002", "target": ["ssp", "sataDevice"]},
     "faults": {"discover": {"fail": true}, "errorLog": {"result": 5},
                "events": {"response": "41 14 00 01 12 34"}}}]}]})";

// Closes the target even when an ASSERT leaves the test early; a failed open leaves NULL, which
// smp_close ignores. Tests declare it after Library, so it is destroyed first and the target
// closes before smp_fini.
struct Target {
    smp_target_t *t = nullptr;
    ~Target() { smp_close(t); }
};

struct Library {
    // EXPECT is used because gtest's ASSERT macros return from the function and cannot stand in a
    // constructor. Should smp_init fail, the destructor's smp_fini finds a count of 0 and does
    // nothing.
    Library() { EXPECT_EQ(smp_init(LIBSMP_VERSION), 0) << smp_errmsg(); }
    ~Library() { smp_fini(); }
};

smp_target_t *open_target(const char *path)
{
    // A local definition is enough, since smp_open copies the path into the target and keeps no
    // pointer to def.
    smp_target_def_t def = {nullptr, path};
    return smp_open(&def);
}

// One phy function: the exec result and (when executed) the result and response.
struct Answer {
    int exec = -1;
    smp_result_t result = 0;
    std::vector<uint8_t> bytes;
};

// A negative phy leaves byte 9 alone. When the exchange fails, result stays 0 and bytes stays
// empty, so a test that expects a nonzero result also proves that the request was executed.
Answer ask(smp_target_t *t, smp_function_t fn, int phy)
{
    Answer a;
    smp_action_t *action = smp_action_alloc(fn, t, 0);
    EXPECT_NE(action, nullptr);
    void *req;
    size_t len;
    smp_action_get_request(action, &req, &len);
    // A function with the 4-byte default request has no byte 9 to write.
    if (phy >= 0 && len > 9)
        static_cast<uint8_t *>(req)[9] = (uint8_t)phy;
    a.exec = smp_exec(action, t);
    if (a.exec == 0) {
        const void *resp;
        size_t rlen;
        smp_action_get_response(action, &a.result, &resp, &rlen);
        // Copied because the response belongs to the action, which is freed below.
        a.bytes.assign(static_cast<const uint8_t *>(resp), static_cast<const uint8_t *>(resp) + rlen);
    }
    smp_action_free(action);
    return a;
}

// The range at to at + n must lie inside b; nothing here checks it.
std::vector<uint8_t> slice(const std::vector<uint8_t> &b, size_t at, size_t n)
{
    return std::vector<uint8_t>(b.begin() + (long)at, b.begin() + (long)(at + n));
}

TEST(Smp, TargetIdentity)
{
    write_smp(kExpander);
    node("expd0");
    Library lib;
    Target t;
    t.t = open_target("/dev/smp/expd0");
    ASSERT_NE(t.t, nullptr) << smp_errmsg();
    EXPECT_STREQ(smp_target_name(t.t), "/dev/smp/expd0");
    // REPORT GENERAL and REPORT MANUFACTURER INFORMATION do not supply this value; libsmp takes it
    // from the machine description by the node's name.
    EXPECT_EQ(smp_target_addr(t.t), 0x500304800a1b2c3fULL);
    EXPECT_STREQ(smp_target_vendor(t.t), "MORVEK");
    EXPECT_STREQ(smp_target_product(t.t), "SA24-EXP-28");
    EXPECT_STREQ(smp_target_revision(t.t), "0701");
    EXPECT_STREQ(smp_target_component_vendor(t.t), "LSI");
    EXPECT_EQ(smp_target_component_id(t.t), 560);
    EXPECT_EQ(smp_target_component_revision(t.t), 3);
    EXPECT_EQ(smp_target_get_change_count(t.t), 4660);
    EXPECT_EQ(smp_target_get_number_of_phys(t.t), 4u);

    // The request frames the actions begin with.
    smp_action_t *a = smp_action_alloc(SMP_FUNC_DISCOVER, t.t, 0);
    void *req;
    size_t len;
    smp_action_get_request(a, &req, &len);
    ASSERT_EQ(len, 12u);
    // The last byte is the request length in words after the header: (12 - 4) / 4 = 2.
    EXPECT_EQ(slice(std::vector<uint8_t>((uint8_t *)req, (uint8_t *)req + len), 0, 4),
              (std::vector<uint8_t>{0x40, 0x10, 0x00, 0x02}));
    smp_action_free(a);
}

TEST(Smp, ComposedFramesAtTheirOffsets)
{
    write_smp(kExpander);
    node("expd0");
    Library lib;
    Target t;
    t.t = open_target("/dev/smp/expd0");
    ASSERT_NE(t.t, nullptr) << smp_errmsg();

    Answer d = ask(t.t, SMP_FUNC_DISCOVER, 0);
    ASSERT_EQ(d.exec, 0) << smp_errmsg();
    EXPECT_EQ(d.result, 0);
    ASSERT_EQ(d.bytes.size(), 108u);
    // Byte 3 is 0x1a = 26 words, (108 - 4) / 4, and bytes 4 and 5 are the change count. Byte 12
    // joins device type 1 and attached reason 1, byte 13 joins reason 2 and logical rate 11, and
    // byte 14 sets the ssp, stp and smp initiator bits, 8 + 4 + 2 = 0x0e.
    EXPECT_EQ(slice(d.bytes, 0, 16), (std::vector<uint8_t>{0x41, 0x10, 0x00, 0x1a, 0x12, 0x34, 0, 0, 0, 0x00, 0, 0,
                                                           0x11, 0x2b, 0x0e, 0x00}));
    // The expander's own address, then the attached address, then the attached phy 2 in byte 32.
    EXPECT_EQ(slice(d.bytes, 16, 17), (std::vector<uint8_t>{0x50, 0x03, 0x04, 0x80, 0x0a, 0x1b, 0x2c, 0x3f, 0x50, 0x06,
                                                            0x05, 0xb0, 0x0e, 0x7f, 0x3a, 0x40, 0x02}));
    // The programmed rate is in the high half and the hardware rate in the low half: minimum 9 and
    // 8 give 0x98, maximum 11 and 11 give 0xbb.
    EXPECT_EQ(slice(d.bytes, 40, 2), (std::vector<uint8_t>{0x98, 0xbb}));
    // Reason 2 in the high half and negotiated physical rate 10 in the low half.
    EXPECT_EQ(d.bytes[94], 0x2a);
    // Nothing attached: the attached fields stay zero; the phy in byte 9.
    Answer empty = ask(t.t, SMP_FUNC_DISCOVER, 1);
    ASSERT_EQ(empty.exec, 0);
    EXPECT_EQ(empty.bytes[9], 1);
    EXPECT_EQ(slice(empty.bytes, 12, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(slice(empty.bytes, 24, 9), std::vector<uint8_t>(9, 0));
    EXPECT_EQ(empty.bytes[94], 0x00);

    Answer log = ask(t.t, SMP_FUNC_REPORT_PHY_ERROR_LOG, 0);
    ASSERT_EQ(log.exec, 0);
    // Four big-endian 32-bit counters start at byte 12: 1, 258 (0, 0, 1, 2), 65536 (0, 1, 0, 0)
    // and 4294967295 (four times 0xff). The frame is 4 + 6 * 4 = 28 bytes.
    EXPECT_EQ(log.bytes, (std::vector<uint8_t>{0x41, 0x11, 0x00, 0x06, 0x12, 0x34, 0, 0, 0, 0x00, 0, 0, 0, 0, 0, 1,
                                               0, 0, 1, 2, 0, 1, 0, 0, 0xff, 0xff, 0xff, 0xff}));

    Answer ev = ask(t.t, SMP_FUNC_REPORT_PHY_EVENT, 0);
    ASSERT_EQ(ev.exec, 0);
    // Byte 14 gives 3 words per descriptor and byte 15 gives 2 descriptors, so the frame is 16 + 2
    // * 12 = 40 bytes, or 9 words after the header. Each descriptor holds source, value and
    // threshold; the first event has no threshold and shows 0, the second has 1000 = 0x03e8.
    EXPECT_EQ(ev.bytes, (std::vector<uint8_t>{0x41, 0x14, 0x00, 0x09, 0x12, 0x34, 0, 0, 0, 0x00, 0, 0, 0, 0, 0x03, 0x02,
                                              0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0,
                                              0, 0, 0, 44, 0, 0, 0, 7, 0, 0, 0x03, 0xe8}));

    // Vacant, absent, and unknown.
    EXPECT_EQ(ask(t.t, SMP_FUNC_DISCOVER, 2).result, SMP_RES_PHY_VACANT);
    EXPECT_EQ(ask(t.t, SMP_FUNC_REPORT_PHY_EVENT, 2).result, SMP_RES_PHY_VACANT);
    // The phys are 0 to 3, so 4 is the first identifier past the end.
    EXPECT_EQ(ask(t.t, SMP_FUNC_DISCOVER, 4).result, 16);
    // A function value outside the enum gets the default 4-byte request and is still answered,
    // with a failing result.
    EXPECT_EQ(ask(t.t, (smp_function_t)0x91, -1).result, 1);
}

TEST(Smp, PhyFaultSwitches)
{
    write_smp(kExpander);
    node("expd0");
    Library lib;
    Target t;
    t.t = open_target("/dev/smp/expd0");
    ASSERT_NE(t.t, nullptr) << smp_errmsg();
    Answer fail = ask(t.t, SMP_FUNC_DISCOVER, 3);
    EXPECT_EQ(fail.exec, -1);
    // The "fail" switch makes the pass-through call itself fail, so the text comes from errno and
    // no function result exists.
    EXPECT_STREQ(smp_errmsg(), "SMP request failed: Input/output error");
    Answer busy = ask(t.t, SMP_FUNC_REPORT_PHY_ERROR_LOG, 3);
    ASSERT_EQ(busy.exec, 0);
    EXPECT_EQ(busy.result, 5);
    // A failing result comes as a bare header, which libsmp accepts because it asks for no more
    // than four bytes.
    EXPECT_EQ(busy.bytes.size(), 4u);
    // Bytes of its own, as short as they are.
    Answer raw = ask(t.t, SMP_FUNC_REPORT_PHY_EVENT, 3);
    ASSERT_EQ(raw.exec, 0);
    // Length byte 1 announces 4 + 4 = 8 bytes but only 6 arrive; smp_exec does not compare the two
    // and hands on the bytes received.
    EXPECT_EQ(raw.bytes, (std::vector<uint8_t>{0x41, 0x14, 0x00, 0x01, 0x12, 0x34}));
}

TEST(Smp, ResponsesThatAreNoFrameOfTheFunction)
{
    // Each answer breaks one check: three bytes are less than a header, function 0x10 answers a
    // request for 0x11, and 0x40 starts a request and not a response. The faults sit on the phy,
    // so the identity functions still succeed and the target opens.
    write_smp(R"({"targets": [{"name": "expd0", "address": "500304800a1b2c3f", "phys": [
      {"faults": {"discover": {"response": "41 10 00"}, "errorLog": {"response": "41 10 00 00"},
                  "events": {"response": "40 14 00 00"}}}]}]})");
    node("expd0");
    Library lib;
    Target t;
    t.t = open_target("/dev/smp/expd0");
    ASSERT_NE(t.t, nullptr) << smp_errmsg();
    EXPECT_EQ(ask(t.t, SMP_FUNC_DISCOVER, 0).exec, -1);
    EXPECT_STREQ(smp_errmsg(), "response too short");
    EXPECT_EQ(ask(t.t, SMP_FUNC_REPORT_PHY_ERROR_LOG, 0).exec, -1);
    EXPECT_STREQ(smp_errmsg(), "not a response frame of the function");
    EXPECT_EQ(ask(t.t, SMP_FUNC_REPORT_PHY_EVENT, 0).exec, -1);
}

TEST(Smp, OpenFailures)
{
    // Each target stops smp_open at a different stage: opening the node, the result of REPORT
    // GENERAL, and the length of the manufacturer answer, whose 4 bytes pass smp_exec but fall
    // short of the 51 needed.
    write_smp(R"({"targets": [{"name": "expd0", "address": "500304800a1b2c3f", "faults": {"open": true}},
      {"name": "expd1", "address": "500304800a1b2d3f", "faults": {"reportGeneral": {"result": 2}}},
      {"name": "expd2", "address": "500304800a1b2e3f", "faults": {"manufacturerInfo": {"response": "41 01 00 00"}}}]})");
    // expd9 gets a node but has no target in the file, while the path "none" used below has no
    // node at all.
    for (const char *n : {"expd0", "expd1", "expd2", "expd9"})
        node(n);
    {
        // Must run before Library is constructed, as it checks the refusal while the user count is
        // 0.
        smp_target_def_t def = {nullptr, "/dev/smp/expd0"};
        EXPECT_EQ(smp_open(&def), nullptr);
        EXPECT_STREQ(smp_errmsg(), "library not initialised");
    }
    Library lib;
    struct Case {
        const char *path, *message;
    };
    for (const Case &c : std::vector<Case>{
             {"/dev/smp/expd0", "cannot open /dev/smp/expd0: Input/output error"},
             {"/dev/smp/expd1", "REPORT GENERAL answered function result 2"},
             {"/dev/smp/expd2", "REPORT MANUFACTURER INFORMATION response too short"},
             {"/dev/smp/expd9", "cannot open /dev/smp/expd9: No such device or address"},
             {"/dev/smp/none", "cannot open /dev/smp/none: No such file or directory"},
         }) {
        EXPECT_EQ(open_target(c.path), nullptr) << c.path;
        EXPECT_STREQ(smp_errmsg(), c.message) << c.path;
    }
}

TEST(Smp, InitFailures)
{
    // The version is checked before the file is read, so the file's content does not matter here.
    EXPECT_EQ(smp_init(2), -1);
    EXPECT_STREQ(smp_errmsg(), "unsupported library version 2");
    write_smp(R"({"faults": {"init": true}})");
    // A failed smp_init adds no user, so no smp_fini follows it.
    EXPECT_EQ(smp_init(LIBSMP_VERSION), -1);
    EXPECT_STREQ(smp_errmsg(), "initialisation failed (the machine's init switch is set)");
    std::remove(smp_file().c_str());
    // A missing file is no error, unlike a broken one. This call succeeds and therefore needs the
    // smp_fini after it.
    ASSERT_EQ(smp_init(LIBSMP_VERSION), 0) << smp_errmsg();
    smp_fini();

    // Left without its closing brace so that a case can either close it or add further members
    // first.
    const std::string t = R"({"name": "e", "address": "500304800a1b2c3f")";
    struct Case {
        std::string content, message;
    };
    // Each message is the part expected after the file name: the place in the file, then the
    // reason. The values sit just outside a limit where there is one, such as 15 address digits
    // for 16, a 9-character vendor for 8, or reason 16 for 0 to 15.
    for (const Case &c : std::vector<Case>{
             {"{", "line 1, column 1: "},
             {R"({"targets": [{"name": "e"}]})", "targets[0].address: is missing"},
             {R"({"targets": [{"name": "e", "address": "500304800a1b2c3"}]})",
              "targets[0].address: shorter than 16 bytes"},
             {R"({"targets": [{"name": "e", "address": "500304800a1b2c3g"}]})",
              "targets[0].address: not a SAS address of sixteen hexadecimal digits"},
             {"{\"targets\": [" + t + R"(, "vendor": "NINECHARS"}]})", "targets[0].vendor: longer than 8 bytes"},
             {"{\"targets\": [" + t + R"(, "product": "caf\u00e9"}]})",
              "targets[0].product: holds a byte that is not printable ASCII"},
             {"{\"targets\": [" + t + "}, " + t + "}]}", "targets[1].name: a second target named \"e\""},
             {"{\"targets\": [" + t + R"(, "phys": [{"vacant": true, "attached": {"address": "500304800a1b2c3f"}}]}]})",
              "targets[0].phys[0].attached: a vacant phy has nothing attached"},
             {"{\"targets\": [" + t + R"(, "phys": [{"attached": {"deviceType": "disk", "address": "500304800a1b2c3f"}}]}]})",
              "targets[0].phys[0].attached.deviceType: unknown value \"disk\""},
             {"{\"targets\": [" + t + R"(, "phys": [{"attached": {"initiator": ["fcp"], "address": "500304800a1b2c3f"}}]}]})",
              "targets[0].phys[0].attached.initiator[0]: unknown value \"fcp\""},
             {"{\"targets\": [" + t + R"(, "phys": [{"reason": 16}]}]})", "targets[0].phys[0].reason: must be 0 to 15"},
             {"{\"targets\": [" + t + R"(, "phys": [{"events": [{"value": 1}]}]}]})",
              "targets[0].phys[0].events[0].source: is missing"},
             {"{\"targets\": [" + t + R"(, "phys": [{"faults": {"discover": {"fail": true, "result": 5}}}]}]})",
              "targets[0].phys[0].faults.discover: must hold exactly one of"},
             {"{\"targets\": [" + t + R"(, "phys": [{"faults": {"errorLog": {"response": "4"}}}]}]})",
              "targets[0].phys[0].faults.errorLog.response: not hexadecimal digit pairs"},
         }) {
        write_smp(c.content);
        EXPECT_EQ(smp_init(LIBSMP_VERSION), -1) << c.content;
        // Copied at once, since the pointer from smp_errmsg lasts only until the next failure.
        std::string msg = smp_errmsg();
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the library and file name.
        EXPECT_EQ(msg.rfind("libsmp: " + smp_file() + ": ", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.content << "\n" << msg;
    }
}

} // namespace
