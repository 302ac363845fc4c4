// The DIMM object of one module from its inventory record: the data rate of
// the SPD's cycle time, the texts of the SPD and SMBIOS codes, the members
// that are null for a module without a node or without NVDIMM state, and the
// errors of the driver calls, and the texts a record lacks or that are no
// UTF-8.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jansson.h>

#include "dimm_machine.h"
#include "dimm_plugin.h"

namespace {

using dimm_test::dump;

std::vector<std::string> errors(hmond_error_stack_t &stack)
{
    std::vector<std::string> out;
    for (hmond_error_t *e = stack.errors; e != nullptr; e = e->next)
        out.insert(out.begin(), std::to_string(e->error_code) + " " + e->error_string);
    return out;
}

TEST(Clock, DataRateOfTheMinimumCycleTime)
{
    struct row {
        uint8_t ftb_dividend, ftb_divisor, mtb_dividend, mtb_divisor, mtb;
        int8_t ftb;
        int64_t mts;
    } rows[] = {
        {1, 1, 1, 8, 5, 0, 3200},     // 0.625 ns
        {1, 1, 1, 8, 10, 0, 1600},    // 1.25 ns
        {1, 1, 1, 8, 6, 0, 2667},     // 0.75 ns: 2666.67 rounds up
        {1, 1, 1, 8, 8, -62, 2132},   // 1 ns - 62 ps
        {1, 0, 1, 8, 6, 0, 0},        // no fine time base
        {1, 1, 1, 0, 6, 0, 0},        // no medium time base
        {1, 1, 1, 8, 0, 0, 0},        // no cycle time
        {1, 1, 1, 8, 1, -125, 0},     // a correction that cancels it
        {1, 1, 1, 8, 1, -128, 0},     // one below zero
    };
    for (const row &r : rows) {
        spd_dimm_t spd{};
        spd.ftb_dividend = r.ftb_dividend;
        spd.ftb_divisor = r.ftb_divisor;
        spd.mtb_dividend = r.mtb_dividend;
        spd.mtb_divisor = r.mtb_divisor;
        spd.min_ctime_mtb = r.mtb;
        spd.min_ctime_ftb = r.ftb;
        EXPECT_EQ(spd_clock_mts(&spd), r.mts) << (int)r.mtb << " " << (int)r.ftb;
    }
}

class DimmObject : public ::testing::Test {
protected:
    hmond_error_stack_t stack;
    dimm_t dimm{};
    char serial[9] = "4A310000", manufacturer[16] = "Halvard Memory", product[8] = "MV32G4", asset[6] = "Asset",
         location[13] = "CPU0_DIMM_A1", dloc[13] = "CPU0_DIMM_A1", bloc[7] = "NODE 0";

    void SetUp() override
    {
        init_error_stack(&stack);
        dimm.smbi_serial = serial;
        dimm.smbi_manufacturer = manufacturer;
        dimm.smbi_product = product;
        dimm.smbi_asset = asset;
        dimm.smbi_location = location;
        dimm.smbmd_dloc = dloc;
        dimm.smbmd_bloc = bloc;
        dimm.fd = -1;
        dimm.spd_protocol = "Generic";
        snprintf(dimm.dev_path, sizeof dimm.dev_path, "/dev/spd/dimm9");
    }
    void TearDown() override { destroy_error_stack(&stack); }

    // The member key of the module's "spdProperties", as compact JSON.
    std::string spd_member(const char *key)
    {
        json_t *o = dimm_json(&dimm, &stack);
        std::string out = dump(json_object_get(json_object_get(o, "spdProperties"), key));
        json_decref(o);
        return out;
    }
};

TEST_F(DimmObject, ModuleWithoutNode)
{
    dimm.smbmd_size = (1u << 20) - 1;
    dimm.smbmd_form = 9;
    dimm.smbmd_type = 26;
    dimm.smbmd_minvolt = 1200;
    dimm.smbmd_maxvolt = 1350;
    dimm.smbmd_confvolt = 1200;
    json_t *o = dimm_json(&dimm, &stack);
    EXPECT_EQ(dump(o), "{\"serialNumber\":\"4A310000\",\"manufacturer\":\"Halvard Memory\",\"product\":\"MV32G4\","
                       "\"asset\":\"Asset\",\"location\":\"CPU0_DIMM_A1\",\"spdProgrammingModel\":\"Generic\","
                       "\"spdProperties\":null,\"spdVendorProperties\":null,\"spdVendorRegisters\":null,"
                       "\"smbiosProperties\":{\"totalWidth\":null,\"dataWidth\":null,\"size\":null,"
                       "\"formFactor\":\"DIMM\",\"set\":0,\"type\":\"DDR4\",\"flags\":0,\"speed\":null,"
                       "\"physicalDeviceLocator\":\"CPU0_DIMM_A1\",\"physicalBankLocator\":\"NODE 0\",\"rank\":0,"
                       "\"clockSpeed\":null,\"minimumVoltage\":1200,\"maximumVoltage\":1350,"
                       "\"configuredVoltage\":1200}}");
    json_decref(o);
    EXPECT_TRUE(errors(stack).empty());
}

TEST_F(DimmObject, SpdCodesAsTexts)
{
    dimm.fd = 1000; // an ordinary module issues no driver call, so the descriptor is never used
    struct row {
        uint8_t dram_type;
        uint32_t dimm_type;
        uint16_t revision;
        std::string dram, module, rev;
    } rows[] = {
        {12, 1, 0x3031, "\"DDR4 SDRAM\"", "\"RDIMM\"", "\"01\""},
        {11, 11, 0x0102, "\"DDR3 SDRAM\"", "\"LRDIM\"", "\"0x0102\""},
        {1, 3, 0x7f41, "\"FPM\"", "\"SODIMM\"", "\"0x7f41\""},
        {13, 12, 0x4142, "\"Unknown\"", "\"Unknown\"", "\"AB\""},
        {0, 0x91, 0, "\"Unknown\"", "\"Unknown\"", "\"0x0000\""}, // a hybrid module's byte 3
    };
    for (const row &r : rows) {
        dimm.spd.dram_type = r.dram_type;
        memcpy(&dimm.spd.dimm_type, &r.dimm_type, sizeof r.dimm_type);
        dimm.spd.revision = r.revision;
        EXPECT_EQ(spd_member("DRAMType"), r.dram);
        EXPECT_EQ(spd_member("DIMMType"), r.module);
        EXPECT_EQ(spd_member("revision"), r.rev);
        EXPECT_EQ(spd_member("isReady"), "null");
    }
    snprintf(dimm.spd.part_no, sizeof dimm.spd.part_no, "MV32G4RD2666-A01");
    EXPECT_EQ(spd_member("partNumber"), "\"MV32G4RD2666-A01\"");
    EXPECT_TRUE(errors(stack).empty());
}

TEST_F(DimmObject, FailedNvdimmCallsAreNullWithTheirErrors)
{
    dimm.fd = 1000; // no node behind it: every call fails
    dimm.spd.non_volatile = 2;
    json_t *o = dimm_json(&dimm, &stack);
    ASSERT_NE(o, nullptr);
    json_t *spd = json_object_get(o, "spdProperties");
    for (const char *k : {"hasBackup", "flashOk", "restoreStatus", "isReady"})
        EXPECT_TRUE(json_is_null(json_object_get(spd, k))) << k;
    EXPECT_EQ(dump(json_object_get(spd, "nonVolatile")), "true");
    json_decref(o);
    std::vector<std::string> e = errors(stack);
    ASSERT_EQ(e.size(), 4u);
    const char *calls[] = {"SPD_IOCTL_HAS_BACKUP", "SPD_IOCTL_FLASH_STATUS", "SPD_IOCTL_RESTORE_STATUS",
                           "SPD_IOCTL_NVDIMM_READY"};
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(e[i].rfind(std::string("5 Failed to run ") + calls[i] + " on /dev/spd/dimm9 - ", 0), 0u) << e[i];
}

// Common texts a record leaves out are no members; bytes that are no text
// are kept, each as \xhh; the module is described either way.
TEST_F(DimmObject, AbsentTextsAndBytesThatAreNoText)
{
    char odd_manufacturer[] = "Halvard\xff";
    struct row {
        const char *what;
        std::function<void(dimm_t &)> change;
        std::vector<std::string> absent;
        const char *member;
        std::string value;                // as compact JSON
    } rows[] = {
        {"no asset", [](dimm_t &d) { d.smbi_asset = nullptr; }, {"asset"}, "product", "\"MV32G4\""},
        {"no manufacturer or product", [](dimm_t &d) { d.smbi_manufacturer = d.smbi_product = nullptr; },
         {"manufacturer", "product"}, "asset", "\"Asset\""},
        {"manufacturer not UTF-8", [&](dimm_t &d) { d.smbi_manufacturer = odd_manufacturer; }, {}, "manufacturer",
         "\"Halvard\\\\xff\""},
    };
    const dimm_t whole = dimm;
    for (const row &r : rows) {
        dimm = whole;
        r.change(dimm);
        json_t *o = dimm_json(&dimm, &stack);
        ASSERT_NE(o, nullptr) << r.what;
        for (const std::string &m : r.absent)
            EXPECT_EQ(json_object_get(o, m.c_str()), nullptr) << r.what << ": " << m;
        EXPECT_EQ(dump(json_object_get(o, r.member)), r.value) << r.what;
        EXPECT_EQ(json_object_size(o), 10u - r.absent.size()) << r.what;
        json_decref(o);
        EXPECT_TRUE(errors(stack).empty()) << r.what;
    }
}

} // namespace
