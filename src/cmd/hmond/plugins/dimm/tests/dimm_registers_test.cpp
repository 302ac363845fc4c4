// The families' register reads and fault injection against the controller
// models of the simulated kernel in this test process, with the bus trace
// as witness: page reads in block steps, the SMART supercapacitor window
// and part validation, the JESD245 page rows and PowerGem EEPROM, and the
// fault-injection lists with their arguments and settings.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <jansson.h>

#include <plat_dev.h>
#include <plat_kernel.h>

#include "dimm_machine.h"
#include "dimm_plugin.h"
#include "hmon_test.h"
#include "json_view.h"

namespace {

using namespace hmon_test;
using namespace dimm_test;

// All tests in this process share this one machine directory, which is why SetUp clears its dev,
// var and platform trees before a test writes its own machine.
const std::string &root = process_machine_root();

// Sixteen characters, so supercap() fills registers 0x00 to 0x0F exactly and the serial number can
// start at 0x10 without overwriting the part.
const std::string kSmartSupercap = "SSC14041SMCD011B";
// The decimal digits carry a date: 2019, 12, 31, then 00042. SmartPartProblems changes the two
// month digits to 13 to have the serial number refused.
const uint64_t kScapSerial = 2019123100042ULL;

// The "w" texts of the traced transfers to a controller (identifier 8), in order.
std::vector<std::string> controller_writes()
{
    // Taking the trace also ends it for the next caller: each call returns just the transfers
    // since the previous take, so a test can check several operations one after another. A text
    // such as "3437" is register 0x34 written with 0x37, while a lone "35" is the address sent
    // before register 0x35 is read.
    std::vector<std::string> out;
    char *text = plat_kernel_trace_take();
    if (text == nullptr)
        return out;
    std::istringstream in(text);
    // The stream holds its own copy of the text, so the buffer can be freed before the lines are
    // parsed.
    free(text);
    std::string line;
    while (std::getline(in, line)) {
        json_t *e = json_loads(line.c_str(), 0, nullptr);
        // Relies on each trace line being a JSON object with a text "ev", and on transfers to the
        // controller having a text "w", because a std::string cannot be built from a null pointer.
        if (std::string(json_string_value(json_object_get(e, "ev"))) == "transfer" &&
            json_integer_value(json_object_get(e, "dti")) == 8)
            out.push_back(json_string_value(json_object_get(e, "w")));
        json_decref(e);
    }
    return out;
}

// A test boots one simulated module with boot_smart() or boot_jesd245(), calls the family's
// function on dimm, then compares the JSON, the error stack and the bus trace. One SetUp allows
// one boot; a test that needs several machines must run TearDown and SetUp between them.
class Registers : public ::testing::Test {
protected:
    hmond_snapshot_manager_t manager{};
    hmond_error_stack_t stack;
    dimm_t dimm{};
    // Filled by the props functions and owned by the fixture, which releases them in TearDown.
    // They stay null when a call fails.
    json_t *props = nullptr, *regs = nullptr;

    void SetUp() override
    {
        // Must come before boot() writes spd.json and the image, since it removes the platform
        // directory they are placed in.
        ASSERT_EQ(system(("rm -rf " + root + "/dev " + root + "/var " + root + "/platform").c_str()), 0);
        dimm = dimm_t{};
        dimm.fd = -1;
        // TearDown drops these references but leaves the pointers as they are. Without this reset,
        // a test that runs TearDown and SetUp by hand would release the same objects twice.
        props = regs = nullptr;
        manager.manager_name = "DIMM";
        manager.hmond = &hmond;
        // The global points into the fixture object, so TearDown must set it back to null before
        // the fixture is destroyed.
        plugin = &manager;
        init_error_stack(&stack);
        set_info_level(INFO_INFO);
        // Throws away whatever trace an earlier test left behind.
        free(plat_kernel_trace_take());
    }

    void TearDown() override
    {
        // json_decref accepts null, so this also works for tests whose calls gave no objects or
        // that never made any.
        json_decref(props);
        json_decref(regs);
        if (dimm.fd >= 0)
            plat_close(dimm.fd);
        dimm.fd = -1;
        destroy_error_stack(&stack);
        plat_kernel_trace(0);
        plat_kernel_unload();
        set_info_level(INFO_INFO);
        plugin = nullptr;
        json_decref(hmond.config_js);
        // Cleared so that the next test starts without settings; ProdTestNeedsItsSettings depends
        // on that for its first call.
        hmond.config_js = nullptr;
    }

    // Boots a machine of one module and opens it as the plug-in does.
    void boot(const std::vector<uint8_t> &image, const std::string &controller)
    {
        // Both files have to exist before plat_kernel_boot(). The name matches because spd_json()
        // puts "spd/" in front of the module's image name.
        write_file(root + "/platform/spd/m0.hex", image_text(image));
        write_file(root + "/platform/spd.json", spd_json({{{"m0.hex", 3, controller}}}));
        ASSERT_EQ(plat_kernel_boot(), 0);
        dimm.fd = plat_open("/dev/spd/dimm0", O_RDONLY);
        ASSERT_GE(dimm.fd, 0) << strerror(errno);
        ASSERT_EQ(plat_ioctl(dimm.fd, SPD_IOCTL_GET_SPD, (intptr_t)&dimm.spd), 0);
        snprintf(dimm.dev_path, sizeof dimm.dev_path, "/dev/spd/dimm0");
        // A string literal, so dimm does not own it and nothing may write to it or free it.
        // Expected messages contain it as the module's location.
        dimm.smbi_location = const_cast<char *>("LOC");
        dimm.spd_protocol = "Generic";
        // JESD245 is tried first and SMART only when that declines. If neither accepts the module,
        // the protocol stays "Generic" and the assertion in boot_smart() or boot_jesd245() fails.
        if (!jesd245_identify(&dimm))
            smart_identify(&dimm);
        // As in every update, the NVDIMM state is read before the vendor pages
        // (the JESD245 family learns its pages on its first operation).
        EXPECT_GE(plat_ioctl(dimm.fd, SPD_IOCTL_NVDIMM_READY, 0), 0);
        // Drops the traffic of identification and the readiness call, so that the trace a test
        // takes starts with its own first transfer.
        free(plat_kernel_trace_take());
        plat_kernel_trace(1);
    }

    void boot_smart(const std::map<int, int> &scap, const std::map<int, int> &ctlr = {}, const std::string &more = "")
    {
        // Later maps win: a test's ctlr values replace the two set here, and smart_controller()
        // lays the result over its own defaults. A test that passes {0x0E, 0x85} therefore
        // replaces the default 0x80.
        boot(appliance_image("smart-nvdimm.hex"), smart_controller(merged({{0x3E, 'S'}, {0x3F, 0x40}}, ctlr), scap, more));
        ASSERT_STREQ(dimm.spd_protocol, "SMART");
    }

    void boot_jesd245(const std::map<int, std::map<int, int>> &pages, const std::string &eeprom = "",
                      int manu_id = -1)
    {
        std::vector<uint8_t> img = appliance_image("jesd245-nvdimm.hex");
        // A negative manu_id keeps the appliance's image unchanged. Otherwise the maker's code is
        // patched in together with a new serial number: 0x0b80 puts 0x0b in byte 320 and 0x80 in
        // byte 321.
        if (manu_id >= 0)
            img = with_serial(img, 0x7A000302, manu_id);
        boot(img, jesd245_controller(pages, eeprom));
        ASSERT_STREQ(dimm.spd_protocol, "JESD245");
    }

    std::vector<std::string> errors()
    {
        // Each text is put in front of those before it, so the result runs opposite to the linked
        // list. The expected lists in the tests are written in this order.
        std::vector<std::string> out;
        for (hmond_error_t *e = stack.errors; e != nullptr; e = e->next)
            out.insert(out.begin(), e->error_string);
        return out;
    }

    json_t *at(json_t *object, const char *a, const char *b = nullptr)
    {
        json_t *v = json_object_get(object, a);
        return b != nullptr ? json_object_get(v, b) : v;
    }
};

TEST_F(Registers, PageReadTakesOneBlockStepPerRun)
{
    boot_smart(supercap(kSmartSupercap, kScapSerial, 1, 5), {{0x07, 1}, {0x08, 2}, {0x0A, 3}, {0x0B, 4}, {0x0E, 0x85}});
    // The log line is checked below, so both the plug-in's debug mask and the debug level are
    // opened up for this test.
    manager.debug_mask = 0xffffffffu;
    set_info_level(INFO_DEBUG);
    // Three runs of neighbouring offsets: 07-08, 0a-0b and 0e. That gives the 3 operations in the
    // log line, although the bus still sees five single-register reads.
    const uint8_t offsets[] = {0x07, 0x08, 0x0a, 0x0b, 0x0e};
    uint8_t image[NVDIMM_IMAGE_SIZE] = {};
    StderrCapture err;
    ASSERT_EQ(dimm_spd_read_page(dimm.fd, image, 0, offsets, 5), 0);
    std::string log = err.text();
    EXPECT_NE(log.find("] Reading NVD page 0: 5 registers require 3 ops\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[DIMM DEBUG: nvdimm_props.cpp at line "), std::string::npos) << log;
    EXPECT_EQ((std::vector<int>{image[7], image[8], image[0xa], image[0xb], image[0xe]}),
              (std::vector<int>{1, 2, 3, 4, 0x85}));
    EXPECT_EQ(image[9], 0) << "only the offsets asked for";
    std::vector<std::string> w = controller_writes();
    EXPECT_EQ(w, (std::vector<std::string>{"07", "08", "0a", "0b", "0e"})) << "one read per register";
}

TEST_F(Registers, SmartValidPartReadsItsOwnTable)
{
    boot_smart(supercap(kSmartSupercap, kScapSerial, 1, 5, {{0x3A, 5}, {0x1A, 0xFA}, {0x34, 0x03}}), {{0x1E, 25}});
    ASSERT_EQ(smart_nvdimm_props(&dimm, &props, &regs, &stack), 0);
    // The streamed errors()[0] is evaluated only when the check fails, so an empty list is never
    // indexed.
    EXPECT_TRUE(errors().empty()) << errors()[0];
    EXPECT_EQ(keys(props), (std::vector<std::string>{"controllerProperties", "superCapacitorProperties"}));
    EXPECT_EQ(keys(regs), (std::vector<std::string>{"controllerRegisters", "superCapacitorRegisters"}));
    json_t *ctlr = at(props, "controllerProperties");
    EXPECT_EQ(json_object_size(ctlr), 58u);
    EXPECT_EQ(dump(at(ctlr, "deviceType")), "\"DDR4 x4 16GB MLC NAND\"");
    EXPECT_EQ(dump(at(ctlr, "backupPowerRequired")), "250.0");
    EXPECT_EQ(dump(at(ctlr, "superCapacitorEnable")), "true") << "the window register reads 0x01";
    json_t *scap = at(props, "superCapacitorProperties");
    // 17 properties common to supercapacitors plus 26 from this part's own table.
    // SmartPartProblems sees the 17 alone for a part without a table.
    EXPECT_EQ(json_object_size(scap), 17u + 26u);
    EXPECT_EQ(dump(at(scap, "partNumber")), "\"" + kSmartSupercap + "\"");
    EXPECT_EQ(dump(at(scap, "serialNumber")), std::to_string(kScapSerial));
    EXPECT_EQ(dump(at(scap, "revision")), "\"1.05\"");
    EXPECT_EQ(dump(at(scap, "chargePercentage")), "100") << "the model's charge";
    EXPECT_EQ(dump(at(scap, "density")), "\"16GB\"");
    EXPECT_EQ(dump(at(scap, "initialCapacitance")), "25.0");
    EXPECT_EQ(dump(at(scap, "status")), "\"strong\"");
    json_t *scap_regs = at(regs, "superCapacitorRegisters");
    EXPECT_EQ(json_array_size(scap_regs), 40u + 25u) << "the common registers, then the part's others";
    // 83 is 'S', the first character of the part number at register 0x00.
    EXPECT_EQ(dump(json_array_get(scap_regs, 0)), "{\"address\":0,\"value\":83}");
    // Each supercapacitor register: its address written to 0x34, then 0x35 read.
    std::vector<std::string> w = controller_writes();
    EXPECT_EQ(count(w, "3400"), 1u) << "each register once: the part table leaves out what was read";
    EXPECT_EQ(count(w, "3437"), 1u);
    // 40 common and 25 part-specific registers make 65 reads through the window, matching the size
    // of the register array.
    EXPECT_EQ(count(w, "35"), 65u);
}

TEST_F(Registers, SmartPartProblems)
{
    // The rows cover a part number made only of '0' (0x30), a well-formed but unknown part, month
    // 13 in the serial number, and a control byte inside the part number. That last literal is
    // split after \x01 because the hex escape would otherwise take in the following "11B".
    struct row {
        std::map<int, int> scap;
        std::vector<std::string> errors;
        bool common_only; // a valid part without a table of its own
    } rows[] = {
        {supercap("0000000000000000", kScapSerial, 1, 5),
         {"Invalid part number for supercap on LOC (all 0x30)",
          "No valid part number obtained for supercap on SMART NVDIMM LOC"},
         false},
        {supercap("SSC99999SMCD011B", kScapSerial, 1, 5),
         {"No part-specific properties for supercap SSC99999SMCD011B on SMART NVDIMM LOC"},
         true},
        {supercap(kSmartSupercap, 2019133100042ULL, 1, 5),
         {"Invalid month in serial number for supercap on LOC (13)",
          "No valid part number obtained for supercap on SMART NVDIMM LOC"},
         false},
        {supercap("SSC14041SMCD\x01" "11B", kScapSerial, 1, 5),
         {"Corrupted part number for supercap on LOC", "No valid part number obtained for supercap on SMART NVDIMM LOC"},
         false},
    };
    for (const row &r : rows) {
        boot_smart(r.scap);
        // A supercapacitor that cannot be identified is no failure of the call: it still returns 0
        // and reports the trouble on the error stack.
        ASSERT_EQ(smart_nvdimm_props(&dimm, &props, &regs, &stack), 0);
        EXPECT_EQ(errors(), r.errors);
        json_t *scap = at(props, "superCapacitorProperties");
        if (r.common_only)
            EXPECT_EQ(json_object_size(scap), 17u);
        else
            EXPECT_TRUE(json_is_null(scap));
        // The 40 common registers are reported even when the part is refused, so the raw values
        // behind the refusal stay visible.
        EXPECT_EQ(json_array_size(at(regs, "superCapacitorRegisters")), 40u);
        EXPECT_EQ(json_object_size(at(props, "controllerProperties")), 58u);
        // Unloads this row's machine and releases its objects so the next row can boot. The SetUp
        // after the last row is paired with the TearDown that the test framework runs itself.
        TearDown();
        SetUp();
    }
}

TEST_F(Registers, SmartFailedReadGivesNoVendorObjects)
{
    // Register 0x35 is the data side of the supercapacitor window, so every supercapacitor read
    // fails while the controller's own registers remain readable. The call still gives no partial
    // result.
    boot_smart(supercap(kSmartSupercap, kScapSerial, 1, 5), {}, ", \"faults\": {\"failReads\": [\"0x35\"]}");
    EXPECT_EQ(smart_nvdimm_props(&dimm, &props, &regs, &stack), -1);
    EXPECT_EQ(props, nullptr);
    EXPECT_EQ(regs, nullptr);
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed to read supercap common data on SMART NVDIMM LOC: "
                                                 "Input/output error"});
}

// A universal PowerGem EEPROM: model number, capacitor part, serial, PCB version, date.
std::string universal_eeprom()
{
    // The fields lie at fixed places: model at 0-15, filler 0xff at 16-31, capacitor part at
    // 32-47, serial at 48-55, filler at 56-63, then "B2" and the date "1923" at 64-69. A text of
    // another length would shift all that follow it.
    std::string e = "AGIGA PGEM-U4000";
    e += std::string(16, '\xff') + "HCAP-40F-2R7V-01" + "PG731002" + std::string(8, '\xff') + "B21923";
    return hex_of(e);
}

TEST_F(Registers, AgigaModuleReadsEveryPageAndTheUniversalPowerGem)
{
    boot_jesd245({{0, jesd245_page0({{0x07, 0x05}, {0x08, 0x12}, {0x0B, 0x03}, {0x64, 0x21}})},
                  {1, {{0x04, 1}, {0x06, 0x21}, {0x07, 0x10}}},
                  {2, {{0x24, 0x05}, {0x25, 0x01}, {0x64, 0x01}}},
                  {3, {{0x42, 0x11}}},
                  {10, {}}},
                 universal_eeprom());
    // This maker code is what brings in the manufacturer3480 tables;
    // ThreePagesWithoutVendorPagesOnAnotherMaker shows the result without them.
    ASSERT_EQ(dimm.spd.manu_id, 0x3480);
    // Page 10 is read by one row for each PowerGem layout. The row that does not fit leaves an
    // error, but the call as a whole succeeds.
    ASSERT_EQ(jesd245_nvdimm_props(&dimm, &props, &regs, &stack), 0);
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed to read JESD245 DIMM page 10 : PowerGem's EEPROM content: "
                                                 "No such device"})
        << "the legacy row finds a universal PowerGem";
    EXPECT_EQ(keys(regs), (std::vector<std::string>{"page0Registers", "manufacturer3480Page0Registers", "page1Registers",
                                                    "manufacturer3480Page1Registers", "page2Registers",
                                                    "page3Registers", "manufacturer3480Page10Registers"}));
    EXPECT_EQ(dump(at(regs, "page2Registers")), "[{\"address\":100,\"value\":1}]") << "row 13's dump";
    json_t *ctlr = at(props, "controllerProperties"), *es = at(props, "energySourceProperties");
    EXPECT_EQ(json_object_size(ctlr), 73u + 46u + 2u);
    EXPECT_EQ(dump(at(ctlr, "slot0FirmwareRevision")), "\"1.2 RC00 5 Subcomponent 0.3\"") << "AgigA's decode replaces";
    EXPECT_EQ(dump(at(ctlr, "catastrophicSaveAbortStatus")), "\"FAILED\"");
    // 261 is 0x0105, with the low byte 0x05 from register 0x24 of page 2 and the high byte 0x01
    // from 0x25.
    EXPECT_EQ(dump(at(ctlr, "firmwareOperationsSuccessCount")), "261");
    EXPECT_EQ(dump(at(ctlr, "runningFirmwareSlot")), "1");
    EXPECT_EQ(dump(at(es, "firmwareRevision")), "\"1.1\"");
    EXPECT_EQ(dump(at(es, "esFailureInjected")), "true");
    EXPECT_EQ(dump(at(es, "pgemModelNumber")), "\"AGIGA PGEM-U4000\"");
    EXPECT_EQ(dump(at(es, "pgemSerialNumber")), "\"PG731002\"");
    EXPECT_EQ(dump(at(es, "pgemManufDate")), "\"1923\"");
    // 46 equals the text bytes of universal_eeprom(), 16 + 16 + 8 + 6, without its two 0xff
    // fillers.
    EXPECT_EQ(json_array_size(at(regs, "manufacturer3480Page10Registers")), 46u);
}

TEST_F(Registers, LegacyPowerGem)
{
    // Starts as 256 zero bytes. Each replace swaps in a text of exactly the length it removes,
    // which keeps the later offsets right: the part at 0x4C ends at 0x5C, where the serial number
    // begins.
    std::string e(256, '\0');
    e.replace(0x4C, 16, "HCAP-25F-2R7V-02");
    e.replace(0x5C, 8, "PG500001");
    e[0x7C] = 1;
    e.replace(0xF2, 11, "PGEM-L2500A");
    boot_jesd245({{0, jesd245_page0()}, {10, {}}}, hex_of(e));
    ASSERT_EQ(jesd245_nvdimm_props(&dimm, &props, &regs, &stack), 0);
    // The same message as for a universal PowerGem, but here it is the universal row that finds a
    // legacy one.
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed to read JESD245 DIMM page 10 : PowerGem's EEPROM content: "
                                                 "No such device"});
    json_t *es = at(props, "energySourceProperties");
    EXPECT_EQ(dump(at(es, "pgemType")), "\"Type-A PGEM\"");
    EXPECT_EQ(dump(at(es, "pgemPartNumber")), "\"PGEM-L2500A\"");
    EXPECT_EQ(dump(at(es, "pgemCapPartNumber")), "\"HCAP-25F-2R7V-02\"");
}

TEST_F(Registers, ThreePagesWithoutVendorPagesOnAnotherMaker)
{
    // Register 0x01 gives the number of standard pages, so 3 means pages 0 to 2. Zero in 0x02 and
    // 0x03 declares no vendor pages, which rules out page 10.
    boot_jesd245({{0, jesd245_page0({{0x01, 3}, {0x02, 0}, {0x03, 0}})}, {2, {{0x64, 0x3F}}}}, "", 0x0b80);
    ASSERT_EQ(jesd245_nvdimm_props(&dimm, &props, &regs, &stack), 0);
    std::vector<std::string> e = errors();
    EXPECT_EQ(count(e, "Page 3 is not supported on LOC"), 1u);
    // Every table row on an unsupported page adds its own warning: one row for page 3 and ten for
    // page 10, 11 in all. None of them makes the call fail.
    EXPECT_EQ(count(e, "Page 10 is not supported on LOC"), 10u);
    EXPECT_EQ(e.size(), 11u);
    for (hmond_error_t *x = stack.errors; x != nullptr; x = x->next)
        EXPECT_EQ(x->error_severity, HMOND_ERROR_SEVERITY_WARNING);
    EXPECT_EQ(keys(regs), (std::vector<std::string>{"page0Registers", "page1Registers", "page2Registers"}));
    EXPECT_EQ(dump(at(props, "energySourceProperties", "esTempErrorInjected")), "true");
    // Pages selected: 0 (page 0's row), then 1 and 2; never 3 or 10.
    std::vector<std::string> w = controller_writes();
    // A page is selected by writing its number to register 0x00, so "0003" would select page 3 and
    // "000a" page 10.
    EXPECT_EQ(count(w, "0003"), 0u);
    EXPECT_EQ(count(w, "000a"), 0u);
    EXPECT_GE(count(w, "0001"), 1u);
    EXPECT_GE(count(w, "0002"), 1u);
}

TEST_F(Registers, NoSupportedPagesGivesNoVendorObjects)
{
    boot_jesd245({{0, jesd245_page0({{0x01, 0}})}});
    EXPECT_EQ(jesd245_nvdimm_props(&dimm, &props, &regs, &stack), -1);
    EXPECT_EQ(props, nullptr);
    EXPECT_EQ(regs, nullptr);
}

TEST_F(Registers, JesdBadBlocksArgumentStaysUntilTheNext)
{
    boot_jesd245({{0, jesd245_page0()}, {2, {}}});
    // 300 does not fit in a byte: 300 - 256 = 44, or 0x2c. This is the value written to register
    // 0x67 as "672c".
    const uint8_t arg = (uint8_t)(300 & 0xff);
    json_t *r = jesd245_fault_injection_method_execute(&dimm, "bad-blocks", &arg, &stack);
    // Success without a message is a JSON null, whereas a failure is a null pointer.
    // json_is_null() is false for the pointer, so this check tells the two apart.
    EXPECT_TRUE(json_is_null(r));
    json_decref(r);
    std::vector<std::string> w = controller_writes();
    auto at_arg = std::find(w.begin(), w.end(), "672c");
    ASSERT_NE(at_arg, w.end());
    EXPECT_EQ(std::vector<std::string>(at_arg, std::min(at_arg + 6, w.end())),
              (std::vector<std::string>{"672c", "6800", "6080", "6100", "6400", "6500"}));
    EXPECT_EQ(w.front(), "10") << "CAPABILITIES0 read on page 0 first";
    EXPECT_EQ(count(w, "0002"), 1u) << "the method runs on page 2";

    StderrCapture err;
    // Without an argument the method uses the value of the call before, 0x2c, so the argument
    // outlives the call that gave it. The order of the two calls matters here.
    r = jesd245_fault_injection_method_execute(&dimm, "bad-blocks", nullptr, &stack);
    EXPECT_TRUE(json_is_null(r));
    json_decref(r);
    std::string log = err.text();
    EXPECT_NE(log.find("[DIMM] No argument supplied for method bad-blocks on LOC, using default 0x2c\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("[DIMM] Executing method bad-blocks on LOC\n"), std::string::npos) << log;
    EXPECT_EQ(count(controller_writes(), "672c"), 1u);
    EXPECT_TRUE(errors().empty());

    EXPECT_EQ(jesd245_fault_injection_method_execute(&dimm, "no-such-method", nullptr, &stack), nullptr);
    EXPECT_EQ(controller_writes(), std::vector<std::string>{"10"}) << "only the support check";
}

TEST_F(Registers, JesdWithoutTheCapabilityRefuses)
{
    // The default value 5 has bits 0x04 and 0x01 set. Writing 0x01 clears just 0x04, and fault
    // injection is then refused.
    boot_jesd245({{0, jesd245_page0({{0x10, 0x01}})}});
    EXPECT_EQ(jesd245_fault_injection_method_execute(&dimm, "clear-all", nullptr, &stack), nullptr);
    EXPECT_EQ(errors(), std::vector<std::string>{"Fault injection is not supported for LOC : Operation not supported"});
}

TEST_F(Registers, SmartControllerOkAndSupportCheck)
{
    boot_smart(supercap(kSmartSupercap, kScapSerial, 1, 5), {{0x0B, 0x81}});
    json_t *r = smart_fault_injection_method_execute(&dimm, "controller-ok", nullptr, &stack);
    EXPECT_EQ(dump(r), "\"Controller faulted - reboot to clear\"");
    json_decref(r);
    // "1680" and "16" write the enable value and read it back, then 0x0B is read for the state
    // that the returned message reports. Unlike flash-ok below, this method does not end by
    // writing 0 to 0x16.
    EXPECT_EQ(controller_writes(), (std::vector<std::string>{"1680", "16", "0b"}));
    r = smart_fault_injection_method_execute(&dimm, "flash-ok", nullptr, &stack);
    EXPECT_TRUE(json_is_null(r));
    json_decref(r);
    EXPECT_EQ(controller_writes(), (std::vector<std::string>{"1680", "16", "0820", "0a08", "1600"}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(Registers, SmartEnableFailure)
{
    // The write to 0x16 can succeed, but reading it back fails, so the method stops at the enable
    // step and returns a null pointer.
    boot_smart(supercap(kSmartSupercap, kScapSerial, 1, 5), {}, ", \"faults\": {\"failReads\": [\"0x16\"]}");
    EXPECT_EQ(smart_fault_injection_method_execute(&dimm, "flash-warning", nullptr, &stack), nullptr);
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed to execute fault injection enable for LOC : Input/output error"});
}

TEST_F(Registers, ProdTestNeedsItsSettings)
{
    boot_smart(supercap(kSmartSupercap, kScapSerial, 1, 5));
    StderrCapture err;
    EXPECT_EQ(smart_fault_injection_method_execute(&dimm, "prod-test", nullptr, &stack), nullptr);
    EXPECT_NE(err.text().find("\"prodTestMagic\""), std::string::npos);
    EXPECT_TRUE(controller_writes().empty()) << "nothing reaches the bus";
    // Each setting breaks one rule: a magic of one value instead of two, a value of 256 that
    // exceeds a byte, and a missing trigger.
    for (const char *bad : {R"({"DIMM": {"prodTestMagic": [1], "prodTestTrigger": 2}})",
                            R"({"DIMM": {"prodTestMagic": [1, 256], "prodTestTrigger": 2}})",
                            R"({"DIMM": {"prodTestMagic": [1, 2]}})"}) {
        json_decref(hmond.config_js);
        hmond.config_js = json_loads(bad, 0, nullptr);
        StderrCapture quiet;
        EXPECT_EQ(smart_fault_injection_method_execute(&dimm, "prod-test", nullptr, &stack), nullptr) << bad;
    }
    json_decref(hmond.config_js);
    hmond.config_js = json_loads(R"({"DIMM": {"prodTestMagic": [18, 52], "prodTestTrigger": 86}})", 0, nullptr);
    json_t *r = smart_fault_injection_method_execute(&dimm, "prod-test", nullptr, &stack);
    EXPECT_TRUE(json_is_null(r));
    json_decref(r);
    // The settings 18, 52 and 86 are 0x12, 0x34 and 0x56, written to registers 0x30, 0x31 and
    // 0x09. As the trace was last taken before the loop, the exact match also proves that the
    // refused settings sent nothing to the controller.
    EXPECT_EQ(controller_writes(), (std::vector<std::string>{"1680", "16", "3012", "3134", "0956"}));
}

} // namespace
