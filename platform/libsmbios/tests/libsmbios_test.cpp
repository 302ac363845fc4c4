// libsmbios against real smbios.json files under this process's machine
// root: the open and its failures, the walk and its early end, common and
// memory-device information with absent texts, the checks that refuse a
// broken file, and the names of form factors and memory types.

#include <libsmbios.h>

#include <plat_root.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace {

// Drives the library through its public C calls, with descriptions written as real files below a
// machine root of this process. The usual path is to write the default file, open a handle with
// open_ok and query it, and hdl_ptr closes the handle when the test ends. The tests share that one
// file path, so a test that opens the default file writes it first and does not rely on what an
// earlier test left there. Binding this reference is what calls process_machine_root, before the
// test bodies run.
const std::string &root = hmon_test::process_machine_root();

// The path the library falls back to when file is NULL. The tests also compare it with the path
// printed in error messages.
std::string smbios_file()
{
    return std::string(plat_root()) + "/platform/smbios.json";
}

void write_smbios(const std::string &content)
{
    hmon_test::write_file(smbios_file(), content);
}

// The four structures differ on purpose: type 1 has some texts and an empty version, type 16 can
// carry neither texts nor memory information, the first type 17 has everything, and the second has
// only a location. Several tests rely on these handles and on their order.
const std::string kMachine = R"({"failOpen": false, "structures": [
  {"type": 1, "handle": 1, "manufacturer": "Maker", "product": "Box", "version": "", "serial": "SYS1"},
  {"type": 16, "handle": 4096},
  {"type": 17, "handle": 4353, "manufacturer": "Mem Inc", "product": "P", "version": "", "serial": "4A1C03F2",
   "asset": "A", "location": "CPU0_DIMM_A1", "part": "M393A2K43CB2",
   "memoryDevice": {"twidth": 72, "dwidth": 64, "size": 17179869184, "form": 9, "set": 0, "type": 26,
     "flags": 128, "speed": 2666, "dloc": "CPU0_DIMM_A1", "bloc": "NODE 0", "rank": 2, "clkspeed": 2666,
     "minvolt": 1200, "maxvolt": 1350, "confvolt": 1200}},
  {"type": 17, "handle": 4354, "location": "CPU0_DIMM_B1"}]})";

// smbios_hdl is an incomplete type here, so unique_ptr cannot delete it by itself and has to go
// through smbios_close. This also closes the handle when an ASSERT leaves a test early.
struct hdl_closer {
    void operator()(smbios_hdl_t *shp) const { smbios_close(shp); }
};
using hdl_ptr = std::unique_ptr<smbios_hdl_t, hdl_closer>;

// Uses EXPECT because an ASSERT returns without a value and so cannot stand in a function that
// returns one. After a failed open the test goes on with an empty pointer, on which the library's
// calls return -1.
hdl_ptr open_ok()
{
    int err = 0;
    smbios_hdl_t *shp = smbios_open(nullptr, SMB_VERSION, 0, &err);
    EXPECT_NE(shp, nullptr) << smbios_errmsg(err);
    return hdl_ptr(shp);
}

TEST(SmbiosOpen, VersionSwitchAndFailures)
{
    write_smbios(kMachine);
    int err = 0;
    // 0x0300 is one below SMB_VERSION, which shows that an older version is refused as well. The
    // file is valid at this point, so the version alone causes the failure.
    EXPECT_EQ(smbios_open(nullptr, 0x0300, 0, &err), nullptr);
    EXPECT_EQ(err, ESMB_VERSION);
    // 0x0301 is 3 * 256 + 1 = 769. This pins the number itself, which callers pass as a plain int.
    EXPECT_EQ(SMB_VERSION, 769);
    // Opened while the good file is in place and held while that file is replaced and then
    // removed; the end of the test queries it.
    hdl_ptr ok = open_ok();

    write_smbios(R"({"failOpen": true, "structures": []})");
    // Cleared so that the code checked next can only come from this call and not from the one
    // before.
    err = 0;
    EXPECT_EQ(smbios_open(nullptr, SMB_VERSION, 0, &err), nullptr);
    EXPECT_EQ(err, ESMB_NOTFOUND);
    EXPECT_STREQ(smbios_errmsg(err), "SMBIOS tables not found on this system");

    std::remove(smbios_file().c_str());
    // Has to exist before the open, because the library prints its line on standard error during
    // that call.
    hmon_test::StderrCapture cap;
    err = 0;
    EXPECT_EQ(smbios_open(nullptr, SMB_VERSION, 0, &err), nullptr);
    EXPECT_EQ(err, ESMB_FILE);
    // The line consists of the library's prefix, the path and the reason, which for a missing file
    // is the system's own error text.
    EXPECT_NE(cap.text().find("libsmbios: " + smbios_file() + ": No such file or directory"), std::string::npos);

    // The handle read before keeps what it read.
    smbios_info_t info;
    ASSERT_EQ(smbios_info_common(ok.get(), 1, &info), 0);
    EXPECT_STREQ(info.smbi_serial, "SYS1");
}

TEST(SmbiosOpen, ADescriptionFileOfItsOwn)
{
    std::string other = std::string(plat_root()) + "/other-smbios.json";
    // Leaves out failOpen, so this also shows that the member is optional and that its absence
    // lets the open succeed.
    hmon_test::write_file(other, R"({"structures": [{"type": 3, "handle": 7, "serial": "CH"}]})");
    int err = 0;
    hdl_ptr shp(smbios_open(other.c_str(), SMB_VERSION, 0, &err));
    ASSERT_NE(shp, nullptr) << smbios_errmsg(err);
    smbios_info_t info;
    ASSERT_EQ(smbios_info_common(shp.get(), 7, &info), 0);
    EXPECT_STREQ(info.smbi_serial, "CH");
}

TEST(SmbiosIter, InFileOrderUntilTheCallbackStops)
{
    write_smbios(kMachine);
    hdl_ptr shp = open_ok();
    std::vector<std::pair<unsigned, unsigned>> seen;
    // The vector travels through arg because a lambda that captured it could not convert to the
    // plain function pointer that smbios_iter takes.
    auto record = [](smbios_hdl_t *, const smbios_struct_t *sp, void *arg) {
        static_cast<std::vector<std::pair<unsigned, unsigned>> *>(arg)->emplace_back(sp->smbstr_type, sp->smbstr_id);
        return 0;
    };
    EXPECT_EQ(smbios_iter(shp.get(), record, &seen), 0);
    EXPECT_EQ(seen, (std::vector<std::pair<unsigned, unsigned>>{{1, 1}, {16, 4096}, {17, 4353}, {17, 4354}}));

    int calls = 0;
    auto stop_at_second = [](smbios_hdl_t *, const smbios_struct_t *, void *arg) {
        // The counter goes up before it is compared: the first call makes it 1 and returns 0, the
        // second makes it 2 and returns 42. The walk then ends with two of the four structures
        // unvisited.
        return ++*static_cast<int *>(arg) == 2 ? 42 : 0;
    };
    EXPECT_EQ(smbios_iter(shp.get(), stop_at_second, &calls), 42);
    EXPECT_EQ(calls, 2);
}

TEST(SmbiosInfo, CommonTextsAbsentTextsAndErrors)
{
    write_smbios(kMachine);
    hdl_ptr shp = open_ok();
    smbios_info_t info;
    ASSERT_EQ(smbios_info_common(shp.get(), 4353, &info), 0);
    EXPECT_STREQ(info.smbi_manufacturer, "Mem Inc");
    EXPECT_STREQ(info.smbi_product, "P");
    // The file gives "version" as an empty text, which must stay distinct from an absent one.
    EXPECT_STREQ(info.smbi_version, "");
    EXPECT_STREQ(info.smbi_serial, "4A1C03F2");
    EXPECT_STREQ(info.smbi_asset, "A");
    EXPECT_STREQ(info.smbi_location, "CPU0_DIMM_A1");
    EXPECT_STREQ(info.smbi_part, "M393A2K43CB2");

    ASSERT_EQ(smbios_info_common(shp.get(), 4354, &info), 0);
    // info still held "4A1C03F2" from the call before, so this also proves that an absent text
    // overwrites the old pointer with NULL.
    EXPECT_EQ(info.smbi_serial, nullptr);
    EXPECT_EQ(info.smbi_manufacturer, nullptr);
    EXPECT_STREQ(info.smbi_location, "CPU0_DIMM_B1");

    // Handle 4096 exists but is of type 16, hence ESMB_NOINFO; no structure has handle 99, hence
    // ESMB_NOENT.
    EXPECT_EQ(smbios_info_common(shp.get(), 4096, &info), -1);
    EXPECT_EQ(smbios_errno(shp.get()), ESMB_NOINFO);
    EXPECT_EQ(smbios_info_common(shp.get(), 99, &info), -1);
    EXPECT_EQ(smbios_errno(shp.get()), ESMB_NOENT);
}

TEST(SmbiosInfo, MemoryDevice)
{
    write_smbios(kMachine);
    hdl_ptr shp = open_ok();
    smbios_memdevice_t md;
    ASSERT_EQ(smbios_info_memdevice(shp.get(), 4353, &md), 0);
    EXPECT_EQ(md.smbmd_twidth, 72u);
    EXPECT_EQ(md.smbmd_dwidth, 64u);
    // This is 16 * 1024^3, or 2^34, and would come out as 0 if any step cut it to 32 bits.
    EXPECT_EQ(md.smbmd_size, 17179869184u);
    EXPECT_EQ(md.smbmd_form, 9);
    EXPECT_EQ(md.smbmd_set, 0);
    EXPECT_EQ(md.smbmd_type, 26);
    EXPECT_EQ(md.smbmd_flags, 128u);
    EXPECT_EQ(md.smbmd_speed, 2666u);
    EXPECT_STREQ(md.smbmd_dloc, "CPU0_DIMM_A1");
    EXPECT_STREQ(md.smbmd_bloc, "NODE 0");
    EXPECT_EQ(md.smbmd_rank, 2);
    EXPECT_EQ(md.smbmd_clkspeed, 2666);
    EXPECT_EQ(md.smbmd_minvolt, 1200);
    EXPECT_EQ(md.smbmd_maxvolt, 1350);
    EXPECT_EQ(md.smbmd_confvolt, 1200);
    EXPECT_STREQ(smbios_memdevice_form_desc(md.smbmd_form), "DIMM");
    EXPECT_STREQ(smbios_memdevice_type_desc(md.smbmd_type), "DDR4");

    // A record without "memoryDevice" has no such information.
    EXPECT_EQ(smbios_info_memdevice(shp.get(), 4354, &md), -1);
    EXPECT_EQ(smbios_errno(shp.get()), ESMB_NOINFO);
    // A type 1 structure gives the same code as a type 17 without the record, because the call
    // tests only whether the record is there.
    EXPECT_EQ(smbios_info_memdevice(shp.get(), 1, &md), -1);
    EXPECT_EQ(smbios_errno(shp.get()), ESMB_NOINFO);
}

TEST(SmbiosFile, BrokenFilesAreRefusedWithTheirPlace)
{
    struct Case {
        const char *content;
        const char *message;
    };
    // Each row breaks one rule and gives the part of the message that follows the file name. The
    // first row stops after the position, leaving the parser's own wording open. 256 and 65536 are
    // the first values too large for the 8-bit type and the 16-bit handle.
    const Case cases[] = {
        {"", "line 1, column 0: "},
        {"[]", "top level: must be an object"},
        {"{}", "structures: is missing"},
        {R"({"structures": {}})", "structures: must be an array"},
        {R"({"structures": [], "extra": 1})", "top level: unknown member \"extra\""},
        {R"({"failOpen": 1, "structures": []})", "failOpen: must be true or false"},
        {R"({"structures": [{"handle": 1}]})", "structures[0].type: is missing"},
        {R"({"structures": [{"type": 1}]})", "structures[0].handle: is missing"},
        {R"({"structures": [{"type": 256, "handle": 1}]})", "structures[0].type: out of range"},
        {R"({"structures": [{"type": 1, "handle": 65536}]})", "structures[0].handle: out of range"},
        {R"({"structures": [{"type": 1, "handle": 1}, {"type": 2, "handle": 1}]})",
         "structures[1].handle: a second structure with handle 1"},
        {R"({"structures": [{"type": 1, "handle": 1, "serial": 5}]})", "structures[0].serial: must be a text"},
        {R"({"structures": [{"type": 1, "handle": 1, "sku": "x"}]})", "structures[0]: unknown member \"sku\""},
        {R"({"structures": [{"type": 16, "handle": 1, "serial": "x"}]})",
         "structures[0].serial: a structure of type 16 carries no common texts"},
        {R"({"structures": [{"type": 4, "handle": 1, "memoryDevice": {}}]})",
         "structures[0].memoryDevice: only a memory device (type 17) has one"},
        {R"({"structures": [{"type": 17, "handle": 1, "memoryDevice": {"form": 300}}]})",
         "structures[0].memoryDevice.form: out of range"},
        {R"({"structures": [{"type": 17, "handle": 1, "memoryDevice": {"size": -1}}]})",
         "structures[0].memoryDevice.size: must not be negative"},
        {R"({"structures": [{"type": 17, "handle": 1, "memoryDevice": {"volts": 1}}]})",
         "structures[0].memoryDevice: unknown member \"volts\""},
        {R"({"structures": [{"type": 17, "handle": 1, "memoryDevice": {"dloc": 1}}]})",
         "structures[0].memoryDevice.dloc: must be a text"},
    };
    for (const Case &c : cases) {
        write_smbios(c.content);
        // A new capture for each case keeps the message of an earlier one from satisfying the
        // checks below.
        hmon_test::StderrCapture cap;
        int err = 0;
        EXPECT_EQ(smbios_open(nullptr, SMB_VERSION, 0, &err), nullptr) << c.content;
        EXPECT_EQ(err, ESMB_FILE) << c.content;
        std::string out = cap.text();
        // rfind with position 0 can match only at the very start, so this is a prefix test, while
        // the find below accepts the message anywhere.
        EXPECT_EQ(out.rfind("libsmbios: " + smbios_file() + ": ", 0), 0u) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.content << "\n" << out;
    }
}

TEST(SmbiosNames, FormFactorsAndMemoryTypesOfTheStandard)
{
    const std::pair<unsigned, const char *> forms[] = {
        {1, "Other"}, {2, "Unknown"}, {3, "SIMM"}, {9, "DIMM"}, {13, "SODIMM"}, {15, "FB-DIMM"}, {16, "Die"},
    };
    for (const auto &[code, name] : forms)
        EXPECT_STREQ(smbios_memdevice_form_desc(code), name) << code;
    // Codes 20 and 24 stand on either side of the unnamed codes 21 to 23; dropping one of those
    // empty table entries would shift each later name by one.
    const std::pair<unsigned, const char *> types[] = {
        {3, "DRAM"}, {15, "SDRAM"}, {18, "DDR"}, {19, "DDR2"}, {20, "DDR2 FB-DIMM"}, {24, "DDR3"},
        {26, "DDR4"}, {30, "LPDDR4"}, {31, "Logical non-volatile device"}, {34, "DDR5"}, {36, "HBM3"},
    };
    for (const auto &[code, name] : types)
        EXPECT_STREQ(smbios_memdevice_type_desc(code), name) << code;
    // 0 and 21 to 23 are empty entries inside the table, while 37 is the first code past its end,
    // as 36 is the last index. For form factors that first code is 17.
    for (unsigned reserved : {0u, 21u, 22u, 23u, 37u, 255u})
        EXPECT_EQ(smbios_memdevice_type_desc(reserved), nullptr) << reserved;
    for (unsigned reserved : {0u, 17u, 255u})
        EXPECT_EQ(smbios_memdevice_form_desc(reserved), nullptr) << reserved;
}

TEST(SmbiosErrmsg, EveryCodeHasItsOwnText)
{
    std::set<std::string> texts;
    // Starts after ESMB_BASE, which has no text of its own, and relies on the codes being
    // consecutive. insert gives false for a text already seen, so two codes sharing one would fail
    // here.
    for (int e = ESMB_NOTFOUND; e <= ESMB_NOINFO; e++)
        EXPECT_TRUE(texts.insert(smbios_errmsg(e)).second) << e;
    // One past the last code reaches the default text. A code added after ESMB_NOINFO means moving
    // both this line and the loop's upper bound.
    EXPECT_STREQ(smbios_errmsg(ESMB_NOINFO + 1), "unknown SMBIOS error");
}

} // namespace
