// The DIMM plug-in end to end: hmond as a child process with the build's
// plug-in folder, on small machines written by each test (SPD images,
// spd.json with its NVDIMM controllers, the node files of /dev/spd and the
// SMBIOS records that name the modules) and on the bundled appliance.
// Requests go through the client library and hmonc; the simulated kernel
// inside the daemon appends its bus activity to a trace file, the witness
// of what reached the controllers.

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "daemon.h"
#include "dimm_machine.h"
#include "hmon_test.h"
#include "json_view.h"

using namespace hmon_test;
using namespace dimm_test;

namespace {

// The path is relative to the machine's root. Both sides use this constant: machine() and the
// appliance's SetUp() put it into spd.json as "traceFile", and controller_writes() reads the same
// file back, so the two cannot drift apart.
const char *const kTrace = "var/spd-trace.json";
// The supercapacitor part for which the tests expect part-specific properties. NvdimmMachine gives
// it to SMART_OK and swaps it for an unknown part and for sixteen '0' characters on the two other
// SMART modules, while the serial below stays the same for the three.
const std::string kSupercapPart = "SSC14041SMCD011B";
const uint64_t kSupercapSerial = 2019123100042ULL;

// Puts one entry on each line for a failure message, so that a wrong error count shows which
// errors were there. An empty list gives an empty string.
std::string lines_of(const std::vector<std::string> &v)
{
    std::string out;
    for (const std::string &s : v)
        out += s + "\n";
    return out;
}

// Base fixture for the DIMM tests. The machine has to be complete under d's root before start(),
// so image() and machine() come first; call() and the helpers built on it need the running daemon,
// and controller_writes() reads what the daemon has traced so far.
class DimmPlugin : public ::testing::Test {
protected:
    // An empty name is for tests that write their own machine; ApplianceDimm passes the folder of
    // the bundled one instead.
    explicit DimmPlugin(const std::string &machine = "") : d(machine) {}

    Daemon d;

    void start()
    {
        // ASSERT_TRUE returns from the function it stands in and so needs one that returns void,
        // which is why start() hands nothing back. The daemon's output goes into the message
        // because the reason for a failed start is found there.
        ASSERT_TRUE(d.start({"-v", "-w", "4", "-P", plugin_dir()})) << d.output();
    }

    // Runs one command and checks its return code against expect, so a test of a refusal passes
    // the error it wants, such as 22 or 5. The check is an EXPECT, not an ASSERT, because the
    // function returns a value; after a mismatch the caller still gets the answer. The commands
    // that change the daemon or a module pass authority as true.
    JsonRef call(const std::string &cmd, const std::string &params = "", int expect = 0, bool authority = false)
    {
        JsonRef answer;
        int rc = d.exec(cmd, params, authority, answer.out(), nullptr, "none", 60000);
        EXPECT_EQ(rc, expect) << cmd << " " << params << "\n" << dump(answer.get());
        return answer;
    }

    // Writes a machine: its modules by socket (images already under platform/spd), their nodes and SMBIOS.
    void machine(const std::vector<std::vector<module>> &sockets, const std::vector<record> &records,
                 bool fail_open = false)
    {
        // The trace member goes into the same description as the modules; without it
        // controller_writes() would find no file and return an empty list.
        d.root().write("platform/spd.json", spd_json(sockets, "\"traceFile\": \"" + std::string(kTrace) + "\""));
        // The node number runs on from one socket to the next and does not restart. With three
        // modules on socket 0 and two on socket 1, the second socket's modules become dimm3 and
        // dimm4, the instances that the tests pass to controller_writes().
        int minor = 0;
        for (const auto &socket : sockets)
            for (size_t i = 0; i < socket.size(); i++, minor++)
                d.root().write("dev/spd/dimm" + std::to_string(minor), spd_node(minor));
        d.root().write("platform/smbios.json", smbios_json(records, fail_open));
    }

    // Stores the bytes in the text form that image_text() makes, under the folder where the module
    // entries look for them; the name given here must be the one used in the module's entry.
    void image(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        d.root().write("platform/spd/" + name, image_text(bytes));
    }

    // The "w" texts of the transfers to the controller (identifier 8) of one node, in order.
    std::vector<std::string> controller_writes(int instance)
    {
        std::vector<std::string> out;
        // A trace file that does not exist is read as an empty text, so a daemon that has traced
        // nothing yet gives an empty list and not a failed read.
        std::istringstream in(file_exists(d.root().at(kTrace)) ? d.root().read(kTrace) : "");
        std::string line;
        // The trace holds one JSON object on each line, so every line is parsed by itself.
        while (std::getline(in, line)) {
            JsonRef e(json_loads(line.c_str(), 0, nullptr));
            // Four conditions pick a transfer: the event kind, identifier 8, the node and the
            // presence of written bytes. A member that is missing reads as integer 0, so an event
            // without "dti" cannot pass for identifier 8, and a transfer that only reads has no
            // "w" and is skipped.
            if (str(json_object_get(e.get(), "ev")) == "transfer" &&
                json_integer_value(json_object_get(e.get(), "dti")) == 8 &&
                json_integer_value(json_object_get(e.get(), "instance")) == instance &&
                json_object_get(e.get(), "w") != nullptr)
                out.push_back(str(json_object_get(e.get(), "w")));
        }
        // The list covers the time since the daemon started, not just the last command. Tests
        // therefore look at its tail or count a text that no earlier request of the same test has
        // written.
        return out;
    }

    // The latest snapshot's objects by location and its errors as "<code> <text>".
    struct Snapshot {
        // These two own the JSON of the answers. Keep the whole Snapshot alive while using its
        // dimms, since those pointers lead into summary.
        JsonRef summary, record;
        // Borrowed pointers, not to be released. Being a std::map it lists locations in sorted
        // order, and looking up an absent location with [] adds a null entry, so check size()
        // before such lookups.
        std::map<std::string, json_t *> dimms;
        std::vector<std::string> errors;
    };

    // Takes the summary first and then asks for the snapshot record by the UUID found in that same
    // answer. The objects and the errors thus belong to one snapshot even if the daemon makes
    // another between the two requests.
    Snapshot snapshot(const std::string &params = "")
    {
        Snapshot s;
        s.summary = call("getDIMMSummary", params);
        size_t i;
        json_t *o = nullptr;
        json_array_foreach(member(s.summary.get(), "response.locations"), i, o)
            s.dimms[str(json_object_get(o, "location"))] = o;
        std::string uuid = str(json_object_get(s.summary.get(), "snapshotUUID"));
        s.record = call("getDIMMSnapshot", "snapshotUUID=\"" + uuid + "\"");
        json_t *e = nullptr;
        json_array_foreach(member(s.record.get(), "response.errors"), i, e)
            s.errors.push_back(std::to_string(json_integer_value(json_object_get(e, "errorCode"))) + " " +
                               str(json_object_get(e, "errorString")));
        return s;
    }

    // The one DIMM object that getDIMM answers for a location.
    JsonRef get_dimm(const std::string &location, bool include_regs)
    {
        JsonRef a = call("getDIMM", "location=" + location + (include_regs ? ",includeRegs=true" : ""));
        json_t *r = json_object_get(a.get(), "response");
        if (json_is_array(r))
            r = json_array_get(r, 0);
        return JsonRef(json_incref(r));
    }
};

// ---- SMBIOS and the driver's nodes ------------------------------------------

TEST_F(DimmPlugin, InventoryFromSmbiosRecordsAndNodes)
{
    // One registered module's image serves as the source of several modules that differ in their
    // serial, the value by which nodes and SMBIOS records are matched.
    std::vector<uint8_t> rdimm = appliance_image("rdimm-s0-d0.hex");
    image("a.hex", with_serial(rdimm, 0x0000ABCD));
    image("f.hex", with_serial(rdimm, 0x0000ABCE));
    image("orphan.hex", with_serial(rdimm, 0x12345678));
    // An unprogrammed part number (DDR4 bytes 329-346) and a record without its asset tag.
    std::vector<uint8_t> blank_part = with_serial(rdimm, 0x0000ABD0);
    // The end of the range is exclusive: 329 up to but not including 347 is 18 bytes, the number
    // of \xff groups expected further down.
    std::fill(blank_part.begin() + 329, blank_part.begin() + 347, 0xff);
    image("g.hex", blank_part);
    // No node carries serial ABD1, so this module can only come from its SMBIOS record; it shows
    // that a record without a node is kept as well.
    record no_asset{"0000ABD1", "CPU0_DIMM_H1"};
    no_asset.asset = "";
    // Three records that must give no module, each for a different reason: no serial, a location
    // of blanks only, and a slot whose size is 0.
    record no_serial{"", "CPU0_DIMM_B1"}, blank_location{"00000005", "   "}, empty_slot{"00000042", "CPU0_DIMM_D1"};
    empty_slot.gib = 0;
    record no_device{"00000077", "CPU0_DIMM_E1"};
    no_device.memory_device = false;
    // Firmware that reports a second module at a location already taken.
    record same_location{"0000ABCF", "CPU0_DIMM_A1"};
    // The five entries become /dev/spd/dimm0 to dimm4. The image f.hex is used twice, which gives
    // dimm1 and dimm2 the same serial, and orphan.hex has a serial that none of the records names.
    machine({{{"a.hex", 0, ""}, {"f.hex", 1, ""}, {"f.hex", 2, ""}, {"orphan.hex", 3, ""}, {"g.hex", 4, ""}}},
            {{"0000ABCD", "CPU0_DIMM_A1"}, no_serial, blank_location, empty_slot, no_device,
             {"0000ABCE", "CPU0_DIMM_F1"}, same_location, {"0000ABD0", "CPU0_DIMM_G1"}, no_asset});
    start();
    EXPECT_TRUE(d.child().wait_for_output("Initialising DIMM monitor\n")) << d.output();

    // The registers are requested so that the member spdVendorRegisters appears in the object and
    // its place among the members can be checked.
    Snapshot s = snapshot("includeRegs=true");
    std::vector<std::string> locations;
    for (const auto &[loc, o] : s.dimms)
        locations.push_back(loc);
    // The order is that of the map, not of the records. Nine records minus the three rejected ones
    // and minus the second A1 leave five modules.
    EXPECT_EQ(locations, (std::vector<std::string>{"CPU0_DIMM_A1", "CPU0_DIMM_E1", "CPU0_DIMM_F1", "CPU0_DIMM_G1",
                                                   "CPU0_DIMM_H1"}))
        << "no serial, a blank location and an empty slot give no module";
    // Sorting makes the comparison independent of the order in which the problems were found. It
    // is a sort of texts, so "17 ..." comes before "5 ...".
    std::sort(s.errors.begin(), s.errors.end());
    // The second record of A1 maps to the first one's UUID.
    EXPECT_EQ(s.errors, (std::vector<std::string>{
                            "17 Failed to add CPU0_DIMM_A1 to the UUID index: another object has its UUID \"" +
                                str(json_object_get(s.dimms["CPU0_DIMM_A1"], "UUID")) + "\"",
                            "5 Duplicate SPD serial 0xabce on /dev/spd/dimm1 and /dev/spd/dimm2",
                            "5 No SMBIOS data is present for DIMM /dev/spd/dimm3 serial 0x12345678",
                        })) << d.output();

    // A serial text with leading zeros matches the SPD's; the voltages come each from its own field.
    json_t *a = s.dimms["CPU0_DIMM_A1"];
    std::vector<std::string> members = keys(a);
    // The minimum keeps resize() from padding a list that is too short with empty strings, which
    // would make the failure message misleading.
    members.resize(std::min<size_t>(members.size(), 10)); // the daemon's own members follow
    EXPECT_EQ(members, (std::vector<std::string>{"serialNumber", "manufacturer", "product", "asset", "location",
                                                 "spdProgrammingModel", "spdProperties", "spdVendorProperties",
                                                 "spdVendorRegisters", "smbiosProperties"}));
    EXPECT_EQ(json_integer_value(member(a, "spdProperties.serialNumber")), 0xABCD);
    EXPECT_EQ(json_object_size(member(a, "spdProperties")), 23u);
    EXPECT_EQ(dump(member(a, "spdProperties.DIMMType")), "\"RDIMM\"");
    // 2000 / 0.75 is 2666.67, which rounds up to 2667. The SMBIOS record says 2666 for the same
    // module, so the two numbers also tell which source a value came from.
    EXPECT_EQ(dump(member(a, "spdProperties.clock")), "2667") << "2000 / 0.75 ns";
    // A registered module without non-volatile memory keeps these members, but as null; a value of
    // false would claim that a state had been read.
    for (const char *nv : {"hasBackup", "flashOk", "restoreStatus", "isReady"})
        EXPECT_TRUE(json_is_null(member(a, std::string("spdProperties.") + nv))) << nv;
    EXPECT_TRUE(json_is_null(member(a, "spdVendorProperties")));
    json_t *smbios = member(a, "smbiosProperties");
    EXPECT_EQ(json_object_size(smbios), 15u);
    EXPECT_EQ(dump(smbios), "{\"totalWidth\":72,\"dataWidth\":64,\"size\":32768,\"formFactor\":\"DIMM\",\"set\":0,"
                            "\"type\":\"DDR4\",\"flags\":128,\"speed\":2666,\"physicalDeviceLocator\":\"CPU0_DIMM_A1\","
                            "\"physicalBankLocator\":\"NODE 0\",\"rank\":2,\"clockSpeed\":2666,"
                            "\"minimumVoltage\":1200,\"maximumVoltage\":1350,\"configuredVoltage\":1200}");

    // A record without memory-device data stays, with zero fields; no node matches it.
    json_t *e = s.dimms["CPU0_DIMM_E1"];
    // Without a node there is no SPD image to tell the family from, so the model is "Generic" and
    // the three SPD members are null.
    EXPECT_EQ(dump(member(e, "spdProgrammingModel")), "\"Generic\"");
    for (const char *m : {"spdProperties", "spdVendorProperties", "spdVendorRegisters"})
        EXPECT_TRUE(json_is_null(json_object_get(e, m))) << m;
    EXPECT_EQ(dump(member(e, "smbiosProperties")),
              "{\"totalWidth\":null,\"dataWidth\":null,\"size\":null,\"formFactor\":null,\"set\":0,\"type\":null,"
              "\"flags\":0,\"speed\":null,\"physicalDeviceLocator\":null,\"physicalBankLocator\":null,\"rank\":0,"
              "\"clockSpeed\":null,\"minimumVoltage\":null,\"maximumVoltage\":null,\"configuredVoltage\":null}");

    // Each byte of the blank part number kept as \xff; a record's missing asset is no member.
    std::string blank;
    // The escaped backslash makes each group four characters of plain text, so the expected string
    // is 72 characters long and not 18 raw bytes.
    for (int i = 0; i < 18; i++)
        blank += "\\xff";
    EXPECT_EQ(str(member(s.dimms["CPU0_DIMM_G1"], "spdProperties.partNumber")), blank);
    EXPECT_EQ(json_integer_value(member(s.dimms["CPU0_DIMM_G1"], "spdProperties.serialNumber")), 0xABD0);
    // jansson returns a null pointer for a member that does not exist and a JSON null object for
    // one that is null; comparing with nullptr checks for the first case.
    EXPECT_EQ(json_object_get(s.dimms["CPU0_DIMM_H1"], "asset"), nullptr);
    EXPECT_EQ(str(json_object_get(s.dimms["CPU0_DIMM_H1"], "manufacturer")), "Halvard Memory");
    JsonRef listed = call("listDIMMs");
    EXPECT_EQ(json_array_size(json_object_get(listed.get(), "response")), 5u) << dump(listed.get());

    // The second node of a serial replaces the first.
    EXPECT_EQ(json_integer_value(member(s.dimms["CPU0_DIMM_F1"], "spdProperties.slot")), 2);
}

// Each case runs a daemon of its own, and the fixture's daemon is not started. The cases are an
// open that fails, a handle of the wrong type, an unknown member and no file. In all four the
// daemon has to stay up and lose only the DIMM commands.
TEST_F(DimmPlugin, UnreadableSmbiosLeavesTheDaemonWithoutTheManager)
{
    struct Case {
        std::string smbios, error;
    } cases[] = {
        {smbios_json({{"0000ABCD", "CPU0_DIMM_A1"}}, true), "Failed to open smbios: "},
        {"{\"structures\": [{\"type\": 17, \"handle\": \"x\"}]}", "platform/smbios.json: structures[0].handle"},
        {"{\"structures\": [], \"colour\": 1}", "platform/smbios.json"},
        {"", "platform/smbios.json"},  // none at all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.smbios);
        Daemon one;
        // The empty text stands for a missing file: nothing is written, instead of a file without
        // content.
        if (!c.smbios.empty())
            one.root().write("platform/smbios.json", c.smbios);
        ASSERT_TRUE(one.start({"-v", "-w", "2", "-P", plugin_dir()})) << one.output();
        // Waiting for this line first matters for the check that "Initialising DIMM monitor" is
        // absent, which would prove nothing if it ran before the plug-in had been loaded.
        EXPECT_TRUE(one.child().wait_for_output("Failed to get SMBIOS info\n")) << one.output();
        EXPECT_NE(one.output().find(c.error), std::string::npos) << one.output();
        EXPECT_EQ(one.output().find("Initialising DIMM monitor"), std::string::npos);
        JsonRef r;
        EXPECT_NE(one.exec("listDIMMs", "", false, r.out()), 0) << "no DIMM manager";
        EXPECT_EQ(one.exec("help", "", false, r.out()), 0) << "the daemon runs on";
        EXPECT_EQ(one.stop(), 0) << one.output();
    }
}

// ---- NVDIMM families ----------------------------------------------------------

class NvdimmMachine : public DimmPlugin {
protected:
    // Socket 0: SMART modules whose supercapacitors are valid, of an unknown part and corrupted.
    // Socket 1: JESD245 modules of another maker, three pages, and one whose page-0 reads fail.
    void SetUp() override
    {
        std::vector<uint8_t> smart = appliance_image("smart-nvdimm.hex");
        std::vector<uint8_t> jesd = appliance_image("jesd245-nvdimm.hex");
        image("s0.hex", with_serial(smart, 0x5E000001));
        image("s1.hex", with_serial(smart, 0x5E000002));
        image("s2.hex", with_serial(smart, 0x5E000003));
        image("j0.hex", with_serial(jesd, 0x7A000001, 0x0b80));
        image("j1.hex", with_serial(jesd, 0x7A000002, 0x0b80));
        std::map<int, int> ctlr = {{0x3E, 'S'}, {0x3F, 0x40}};
        // The first SMART module starts with bit 7 of register 0x0B set. The fault injection test
        // relies on it: "controller-ok" has to answer there that the controller is still faulted.
        std::map<int, int> faulted = merged(ctlr, {{0x0B, 0x80}, {0x1E, 25}});
        // These become nodes 0 to 2. The part numbers lead to three results: full properties, the
        // common ones only, and none.
        std::vector<module> s0 = {
            {"s0.hex", 0, smart_controller(faulted, supercap(kSupercapPart, kSupercapSerial, 1, 5))},
            {"s1.hex", 1, smart_controller(ctlr, supercap("SSC99999SMCD011B", kSupercapSerial, 1, 5))},
            {"s2.hex", 2, smart_controller(ctlr, supercap(std::string(16, '0'), kSupercapSerial, 1, 5))},
        };
        // Pages 0, 1 and 2 exist and no others, so reads of higher pages are reported as
        // unsupported. Value 0x3F at register 0x64 of page 2 comes back in the register dump as
        // address 100 with value 63.
        std::string three_pages = jesd245_controller(
            {{0, jesd245_page0({{0x01, 3}, {0x02, 0}, {0x03, 0}})}, {1, {}}, {2, {{0x64, 0x3F}, {0x60, 0x80}}}});
        std::string failing = jesd245_controller({{0, jesd245_page0()}});
        // The fault is inserted just before the last character, the closing brace of the
        // controller's text, so that it becomes one more member of that object.
        failing.insert(failing.size() - 1, ", \"faults\": {\"failReads\": [\"0x99\"]}");
        std::vector<module> s1 = {{"j0.hex", 0, three_pages}, {"j1.hex", 1, failing}};
        // The serial is passed as text and must be the hexadecimal form of the number given to
        // with_serial() above, for example "7A000001" for 0x7A000001; otherwise record and node do
        // not match.
        auto nv = [](const std::string &serial, const std::string &loc) {
            record r{serial, loc, "NV Maker", "NV16G", "Asset", "NV16G"};
            r.gib = 16;
            return r;
        };
        machine({s0, s1}, {nv("5E000001", "SMART_OK"), nv("5E000002", "SMART_UNKNOWN"), nv("5E000003", "SMART_ZERO"),
                           nv("7A000001", "JESD_OTHER"), nv("7A000002", "JESD_FAILING")});
        start();
        // The tests start only after the first update is complete, so that its register reads are
        // not mixed up with the requests they make themselves.
        ASSERT_TRUE(d.child().wait_for_output("Obtained DIMM snapshot")) << "the first update";
    }
};

TEST_F(NvdimmMachine, VendorPropertiesAndTheirProblems)
{
    Snapshot s = snapshot("includeRegs=true");
    // Stops here if a module is missing, because the lookups below would otherwise go on with null
    // entries.
    ASSERT_EQ(s.dimms.size(), 5u) << dump(s.summary.get());

    json_t *ok = s.dimms["SMART_OK"];
    EXPECT_EQ(dump(member(ok, "spdProgrammingModel")), "\"SMART\"");
    json_t *ctlr = member(ok, "spdVendorProperties.controllerProperties");
    std::vector<std::string> k = keys(ctlr);
    // An ASSERT, since the element accesses that follow need a list that is not empty.
    ASSERT_EQ(k.size(), 58u);
    EXPECT_EQ(k.front(), "revision");
    EXPECT_EQ(k[1], "deviceType");
    EXPECT_EQ(k.back(), "restoreRetryCount");
    EXPECT_EQ(dump(json_object_get(ctlr, "backupPowerRequired")), "250.0");
    // 17 properties are common to the supercapacitors and 26 come from the table for this part;
    // the unknown part below gets just the 17.
    EXPECT_EQ(json_object_size(member(ok, "spdVendorProperties.superCapacitorProperties")), 17u + 26u);
    EXPECT_EQ(dump(member(ok, "spdProperties.nonVolatile")), "true");
    EXPECT_TRUE(json_is_boolean(member(ok, "spdProperties.isReady")));

    EXPECT_EQ(json_object_size(member(s.dimms["SMART_UNKNOWN"], "spdVendorProperties.superCapacitorProperties")), 17u)
        << "a valid part without a table of its own: the common properties";
    EXPECT_TRUE(json_is_null(member(s.dimms["SMART_ZERO"], "spdVendorProperties.superCapacitorProperties")));

    json_t *other = s.dimms["JESD_OTHER"];
    EXPECT_EQ(dump(member(other, "spdProgrammingModel")), "\"JESD245\"");
    EXPECT_EQ(keys(member(other, "spdVendorRegisters")),
              (std::vector<std::string>{"page0Registers", "page1Registers", "page2Registers"}));
    EXPECT_EQ(dump(member(other, "spdVendorRegisters.page2Registers")), "[{\"address\":100,\"value\":63}]")
        << "rows 12 and 13 share the key; the dump is row 13's";
    EXPECT_EQ(dump(member(other, "spdVendorProperties.controllerProperties.badBlocksInjected")), "true");
    EXPECT_EQ(dump(member(other, "spdVendorProperties.energySourceProperties.esTempErrorInjected")), "true");

    // The module's page reads fail, so its vendor data is null, while the properties decoded from
    // the SPD image are still present.
    json_t *failing = s.dimms["JESD_FAILING"];
    EXPECT_TRUE(json_is_null(member(failing, "spdVendorProperties")));
    EXPECT_TRUE(json_is_null(member(failing, "spdVendorRegisters")));
    EXPECT_TRUE(json_is_object(member(failing, "spdProperties"))) << "the update goes on";

    EXPECT_EQ(count(s.errors, "5 Page 3 is not supported on JESD_OTHER"), 1u);
    EXPECT_EQ(count(s.errors, "5 Page 10 is not supported on JESD_OTHER"), 10u);
    EXPECT_EQ(count(s.errors, "5 No part-specific properties for supercap SSC99999SMCD011B on SMART NVDIMM "
                              "SMART_UNKNOWN"), 1u);
    EXPECT_EQ(count(s.errors, "5 Invalid part number for supercap on SMART_ZERO (all 0x30)"), 1u);
    EXPECT_EQ(count(s.errors, "5 No valid part number obtained for supercap on SMART NVDIMM SMART_ZERO"), 1u);
    EXPECT_EQ(count(s.errors, "5 Failed to read JESD245 DIMM page 0 : Input/output error"), 1u);
    // The counts above add up to 1 + 10 + 1 + 1 + 1 + 1 = 15, so this line proves that there was
    // no further error.
    EXPECT_EQ(s.errors.size(), 15u) << lines_of(s.errors);
}

TEST_F(NvdimmMachine, RegistersOnlyWhenAskedForAndTheSnapshotKeepsThem)
{
    JsonRef plain = call("getDIMM", "location=SMART_OK");
    json_t *one = json_object_get(plain.get(), "response");
    EXPECT_TRUE(json_is_object(member(one, "spdVendorProperties"))) << dump(one);
    // Without includeRegs the member is left out altogether, not set to null.
    EXPECT_EQ(json_object_get(one, "spdVendorRegisters"), nullptr);
    std::string uuid = str(json_object_get(plain.get(), "snapshotUUID"));
    // Naming the UUID of the first answer ties the second request to that snapshot. It shows that
    // leaving registers out affects the answer only and not what the snapshot stores.
    JsonRef again = call("getDIMM", "location=SMART_OK,includeRegs=true,snapshotUUID=\"" + uuid + "\"");
    EXPECT_TRUE(json_is_array(member(again.get(), "response.spdVendorRegisters.controllerRegisters")))
        << "the same snapshot still has them";

    // A regular expression answers with an array even though the exact location above gave a
    // single object. Three of the five locations begin with SMART_.
    JsonRef regex = call("getDIMM", "locationRegEx=SMART_.*");
    EXPECT_EQ(json_array_size(json_object_get(regex.get(), "response")), 3u);
    for (bool include : {false, true}) {
        Snapshot s = snapshot(include ? "includeRegs=true" : "");
        ASSERT_EQ(s.dimms.size(), 5u);
        for (const auto &[loc, o] : s.dimms)
            EXPECT_EQ(json_object_get(o, "spdVendorRegisters") != nullptr, include) << loc;
    }
    size_t i;
    json_t *o;
    json_array_foreach(json_object_get(regex.get(), "response"), i, o)
        EXPECT_EQ(json_object_get(o, "spdVendorRegisters"), nullptr) << i;
}

TEST_F(NvdimmMachine, EachTableReadLogsItsSteps)
{
    // The page messages are debug output, so they have to be switched on first, and the command
    // needs authority.
    call("enableDebug", "types=DIMMSnapshots", 0, true);
    // Counting from here leaves out what was logged before the refresh. The refresh is needed
    // because an answer from the cached snapshot would read no pages.
    size_t before = d.child().count_output("] Reading NVD page ");
    call("getDIMMSummary", "refreshCache=true");
    ASSERT_TRUE(wait_until([&] { return d.child().count_output("] Reading NVD page ") > before; }));
    // Per SMART module one controller table; per JESD245 module page 0 and,
    // on the three-page module, rows 6, 12, 13 (row 0 fails on the other).
    EXPECT_TRUE(wait_until([&] { return d.child().count_output("] Reading NVD page ") - before == 3 + 4 + 1; }))
        << d.output();
    EXPECT_NE(d.output().find("[DIMM DEBUG: nvdimm_props.cpp at line "), std::string::npos);
    EXPECT_NE(d.output().find("] Reading NVD page 2: 1 registers require 1 ops\n"), std::string::npos)
        << "row 13: one register";
}

TEST_F(NvdimmMachine, FaultInjection)
{
    JsonRef all = call("getDIMMFaultInjectionMethods");
    // The two families offer different numbers of methods, 14 and 24. The answer without a
    // location is an object keyed by location.
    EXPECT_EQ(json_array_size(member(all.get(), "response.SMART_OK")), 14u);
    EXPECT_EQ(json_array_size(member(all.get(), "response.JESD_OTHER")), 24u);

    // "controller-ok" on a controller whose 0x0B bit 7 is set.
    JsonRef faulted = call("executeDIMMFaultInjectionMethods", "method=controller-ok,location=SMART_OK", 0, true);
    EXPECT_EQ(dump(json_object_get(faulted.get(), "response")), "\"Controller faulted - reboot to clear\"");
    std::vector<std::string> w = controller_writes(0);
    // Guards the step back of three elements from the end in the next check.
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(w.end() - 3, w.end()), (std::vector<std::string>{"1680", "16", "0b"}));

    // Without settings "prod-test" does not run.
    JsonRef prod = call("executeDIMMFaultInjectionMethods", "method=prod-test,location=SMART_OK", 22, true);
    // Code 22 goes with the generic text that names the method and the location; the same form is
    // expected for "clear-all" below.
    EXPECT_EQ(error_strings(prod.get()), std::vector<std::string>{"Failed to execute prod-test on SMART_OK"});

    // Without a location every NVDIMM runs the method; one that cannot ends the request.
    JsonRef fails = call("executeDIMMFaultInjectionMethods", "method=clear-all", 22, true);
    EXPECT_EQ(error_strings(fails.get()), std::vector<std::string>{"Failed to execute clear-all on SMART_OK"});
    EXPECT_EQ(json_object_get(fails.get(), "response"), nullptr);
    // Node 3 is JESD_OTHER, which comes after SMART_OK. No earlier request in this test has
    // injected anything there, so a count of 0 shows that it was not reached.
    EXPECT_EQ(count(controller_writes(3), "6800"), 0u) << "the request ended at the first module";
    JsonRef each = call("executeDIMMFaultInjectionMethods", "method=controller-failure", 0, true);
    EXPECT_EQ(keys(json_object_get(each.get(), "response")),
              (std::vector<std::string>{"SMART_OK", "SMART_UNKNOWN", "SMART_ZERO", "JESD_OTHER", "JESD_FAILING"}));
    // The two families are told apart by what arrives at their controllers: "1681" on the three
    // SMART nodes and "6010" on the two JESD245 nodes, once each.
    for (int node : {0, 1, 2})
        EXPECT_EQ(count(controller_writes(node), "1681"), 1u) << node;
    for (int node : {3, 4})
        EXPECT_EQ(count(controller_writes(node), "6010"), 1u) << node;
}

// ---- The appliance ----------------------------------------------------------

class ApplianceDimm : public DimmPlugin {
protected:
    ApplianceDimm() : DimmPlugin(source_path("machines/appliance")) {}

    void SetUp() override
    {
        json_error_t why;
        JsonRef spd(json_load_file(d.root().at("platform/spd.json").c_str(), JSON_ALLOW_NUL, &why));
        ASSERT_NE(spd.get(), nullptr) << d.root().at("platform/spd.json") << ": " << why.text;
        // The set_new form takes over the reference to the new string, so nothing is left to
        // release. The file has to be written back before start() for the daemon to see the trace
        // path.
        json_object_set_new(spd.get(), "traceFile", json_string(kTrace));
        ASSERT_EQ(json_dump_file(spd.get(), d.root().at("platform/spd.json").c_str(), JSON_INDENT(2)), 0);
        start();
    }

    // Runs the command-line client against this test's daemon and returns its exit code together
    // with its output.
    std::pair<int, std::string> hmonc(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {build_path("bin/hmonc"), "-s", d.address()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
};

TEST_F(ApplianceDimm, ModulesCommandsAndFaultInjection)
{
    EXPECT_TRUE(d.child().wait_for_output("Initialising DIMM monitor\n"));
    auto [rc, listed] = hmonc({"listDIMMs", "index=location"});
    EXPECT_EQ(rc, 0) << listed;
    for (const char *loc : {"CPU0_DIMM_A1", "CPU0_DIMM_B1", "CPU0_DIMM_C1", "CPU0_DIMM_D1", "CPU1_DIMM_A1",
                            "CPU1_DIMM_B1", "CPU1_DIMM_C1", "CPU1_DIMM_D1"})
        EXPECT_NE(listed.find(loc), std::string::npos) << loc << "\n" << listed;
    EXPECT_EQ(listed.find("CPU0_DIMM_E1"), std::string::npos) << "empty slots are no modules";

    auto [jrc, text] = hmonc({"-j", "getDIMM", "location=CPU0_DIMM_D1", "includeRegs=true"});
    ASSERT_EQ(jrc, 0) << text;
    JsonRef got(json_loads(text.c_str(), JSON_DECODE_ANY, nullptr));
    // Accepts an array or a single object. The pointer is borrowed from got, which therefore has
    // to outlive it.
    json_t *smart = json_is_array(got.get()) ? json_array_get(got.get(), 0) : got.get();
    // Index 9 is the tenth member, the last of those that the DIMM object brings itself; the
    // daemon's own members come after it.
    EXPECT_EQ(keys(smart)[9], "smbiosProperties") << text;
    EXPECT_EQ(json_integer_value(member(smart, "spdProperties.serialNumber")), 0x5E000301);
    EXPECT_EQ(json_object_size(member(smart, "spdProperties")), 23u);
    EXPECT_EQ(json_object_size(member(smart, "smbiosProperties")), 15u);
    EXPECT_EQ(json_object_size(member(smart, "spdVendorProperties.controllerProperties")), 58u);
    EXPECT_EQ(json_object_size(member(smart, "spdVendorProperties.superCapacitorProperties")), 17u + 26u);

    Snapshot s = snapshot("includeRegs=true");
    EXPECT_EQ(s.dimms.size(), 8u);
    EXPECT_TRUE(json_is_null(member(s.dimms["CPU0_DIMM_A1"], "spdProperties.hasBackup")));
    json_t *agiga = s.dimms["CPU1_DIMM_D1"];
    EXPECT_EQ(dump(member(agiga, "spdProgrammingModel")), "\"JESD245\"");
    EXPECT_EQ(dump(member(agiga, "spdVendorProperties.energySourceProperties.pgemModelNumber")),
              "\"AGIGA PGEM-U4000\"");
    EXPECT_EQ(s.errors, std::vector<std::string>{"5 Failed to read JESD245 DIMM page 10 : PowerGem's EEPROM content: "
                                                 "No such device"})
        << "the legacy PowerGem row on a universal PowerGem";

    JsonRef methods = call("getDIMMFaultInjectionMethods");
    json_t *m = json_object_get(methods.get(), "response");
    EXPECT_EQ(json_object_size(m), 8u);
    EXPECT_EQ(texts(json_object_get(m, "CPU0_DIMM_D1")).front(), "supercap-warning");
    EXPECT_EQ(texts(json_object_get(m, "CPU0_DIMM_D1")).back(), "prod-test");
    EXPECT_EQ(json_array_size(json_object_get(m, "CPU1_DIMM_D1")), 24u);
    // In the answer for the whole machine a module without support has an empty list. Asked for by
    // its location, the same module is an error with code 5.
    EXPECT_EQ(dump(json_object_get(m, "CPU0_DIMM_A1")), "[]");
    JsonRef one = call("getDIMMFaultInjectionMethods", "location=CPU0_DIMM_A1", 5);
    EXPECT_EQ(error_strings(one.get()), std::vector<std::string>{"DIMM CPU0_DIMM_A1 does not support fault injection"});

    // The same command without authority is refused with code 1 before anything else; the next one
    // has authority and fails with code 2 on the unknown location.
    JsonRef refused = call("executeDIMMFaultInjectionMethods", "method=bad-blocks,location=CPU1_DIMM_D1", 1);
    EXPECT_EQ(error_strings(refused.get()),
              std::vector<std::string>{"No authorisation for command 'executeDIMMFaultInjectionMethods'"});
    JsonRef nope = call("executeDIMMFaultInjectionMethods", "method=bad-blocks,location=NOPE", 2, true);
    EXPECT_EQ(error_strings(nope.get()), std::vector<std::string>{"No DIMM NOPE is available"});

    // The JESD245 module is node dimm7.
    JsonRef first = call("executeDIMMFaultInjectionMethods", "method=bad-blocks,location=CPU1_DIMM_D1,arg=300", 0, true);
    EXPECT_TRUE(json_is_null(json_object_get(first.get(), "response"))) << dump(first.get());
    std::vector<std::string> w = controller_writes(7);
    // The argument 300 is 0x12C and only its low byte 0x2C arrives, after register 0x67. The
    // default used further down is 0x2c too, so the second run adds the same text and the count
    // becomes 2.
    EXPECT_EQ(count(w, "672c"), 1u);
    auto at = std::find(w.begin(), w.end(), "672c");
    // Checks the order of the six writes from the argument on, not just that they occurred; min()
    // cuts the range if fewer follow.
    EXPECT_EQ(std::vector<std::string>(at, std::min(at + 6, w.end())),
              (std::vector<std::string>{"672c", "6800", "6080", "6100", "6400", "6500"}));
    call("executeDIMMFaultInjectionMethods", "method=bad-blocks,location=CPU1_DIMM_D1", 0, true);
    EXPECT_EQ(count(controller_writes(7), "672c"), 2u);
    EXPECT_TRUE(d.child().wait_for_output(
        "[DIMM] No argument supplied for method bad-blocks on CPU1_DIMM_D1, using default 0x2c\n"))
        << d.output();
}

} // namespace
