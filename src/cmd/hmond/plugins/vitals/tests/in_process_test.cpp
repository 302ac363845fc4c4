// The vitals plug-in in process, loaded by the daemon's own loader with the
// stand-ins of its seven sources, each update run on the test thread: the
// members said to come from a source are the source's own JSON values, and
// the waits for first snapshots of one update share one bound.

#include "snapshot_test_support.h"

#include <plat_root.h>

#include <chrono>
#include <filesystem>
#include <string>

using namespace snapshot_test;

namespace {

namespace fs = std::filesystem;

const char *const kStandins[] = {"standin_topo",     "standin_network", "standin_disk", "standin_expanders",
                                 "standin_fcdevice", "standin_device",  "standin_dimm"};

// A chain of three nodes joined by parentUUID: chassis 0, psu 1 and temp. Only the last has a
// facility-type of "sensor", so it alone becomes a summary, keyed by grandparent, parent and own
// name: chassis0-psu1-temp. The sensor's own instance, 0, is not part of the key.
const char *const kTopo = R"({"objects": [
  {"UUID": "00000000-0000-0000-0000-000000000001", "name": "chassis", "instance": 0, "FMRI": "hc:///chassis=0",
   "resource": {}, "propertyGroups": {}, "parentUUID": null},
  {"UUID": "00000000-0000-0000-0000-000000000002", "name": "psu", "instance": 1, "FMRI": "hc:///chassis=0/psu=1",
   "resource": {}, "propertyGroups": {}, "parentUUID": "00000000-0000-0000-0000-000000000001"},
  {"UUID": "00000000-0000-0000-0000-000000000003", "name": "temp", "instance": 0,
   "FMRI": "hc:///chassis=0/psu=1?sensor=temp", "resource": {"facility": {"facility-type": "sensor"}},
   "propertyGroups": {"facility": {"reading": 40.5, "unitsString": "DEGREES_C", "typeString": "TEMP",
                                   "stateString": "OK"}},
   "parentUUID": "00000000-0000-0000-0000-000000000002"}]})";

const char *const kNetwork = R"({"objects": [{"name": "ixgbe0", "media": "Ethernet", "class": "phys",
  "physicalDevice": "ixgbe0", "MACAddresses": ["a0:36:9f:3e:42:80"], "stats": {},
  "macStats": {"link_duplex": 2, "cap_10gfdx": 1}, "linkSpeed": 10000}]})";

// The disk's end of the one SAS connection: 5000cca000000001:0 attached to 5000c50000000a00:0, the
// phy in kExpanders. It carries the ten members that phy_summary_json takes over, so that each can
// be compared with its source.
const char *const kPhy = R"({"attachedDeviceType": "Expander", "attachedReason": "Power on", "reason": "Hard reset",
  "negotiatedPhysicalLinkRate": "12GBps", "address": "5000cca000000001", "identifier": 0,
  "attachedAddress": "5000c50000000a00", "attachedIdentifier": 0,
  "errorCounters": {"invalidDWordCount": 0, "runningDisparityErrorCount": 0, "lossOfDWordSyncCount": 0,
                    "phyResetProblemCount": 0},
  "events": []})";

std::string disks()
{
    // The closing brackets end, in order, the phys array, the log parameter, logParameters, the
    // disk, the objects array and the whole. The type "disk" is what leads add_phys_from_mgr to
    // look for phys inside logParameters rather than on the object itself.
    return std::string(R"({"objects": [{"type": "disk", "diskID": "c0t5000CCA000000001d0",
      "device": "/dev/rdsk/c0t5000CCA000000001d0p0", "logParameters": [{"RTP": 1, "phys": [)") +
           kPhy + "]}]}]}";
}

// The same connection seen from the other end, with the address pairs swapped. The object has no
// type, so its own phys member is what makes add_phys_from_mgr treat it as an expander.
const char *const kExpanders = R"({"objects": [{"device": "/dev/smp/expd0", "phys": [{"address": "5000c50000000a00",
  "identifier": 0, "reason": "Power on", "attachedAddress": "5000cca000000001", "attachedIdentifier": 0,
  "attachedReason": "Power on", "attachedDeviceType": "SAS/SATA", "negotiatedPhysicalLinkRate": "12GBps",
  "events": [{"name": "No event", "peakDetectorThreshold": null, "value": 0}], "errorCounters": null}]}]})";

// port_address drops the leading w, so this port is keyed 500605b000000001:0. It has no
// attached-port, so its attachedAddress is null, and the count of one link in the first test
// relies on no link being made for it.
const char *const kDevice = R"({"objects": [{"name": "iport", "path": "/pci@0,0/iport@f", "instance": 0,
  "parentUUID": null, "properties": {"initiator-port": ["w500605b000000001"]}}]})";

const char *const kFc = R"({"objects": [{"path": "/pci@1,0/fc@0", "manufacturer": "Fibrecore", "model": "FC-3202",
  "ports": [{"name": "fc0", "state": "online", "portWWN": "21000024ff000001", "supportedSpeeds": ["32Gb"],
             "speed": "32Gb"}]}]})";

// The two property groups word the memory type differently, "DDR4 SDRAM" against "DDR4", so a
// check on memoryType shows which of them was used.
const char *const kDimm = R"({"objects": [{"serialNumber": "1A2B3C4D", "manufacturer": "Vantor",
  "product": "MV16G1R8-2400", "location": "CPU0_DIMM_A0", "spdProgrammingModel": "Generic",
  "spdProperties": {"manufacturerId": 1243, "DRAMType": "DDR4 SDRAM", "nonVolatile": false, "DIMMType": "RDIMM",
                    "size": 32768, "clock": 2667, "partNumber": "MV32G2R8-2666"},
  "smbiosProperties": {"size": 32768, "formFactor": "DIMM", "type": "DDR4", "speed": 2666}}]})";

// Fixture that runs the plug-ins inside the test process. SetUp lays out a plug-in directory and
// the sources' data, then loads the managers; a test updates the sources it wants, then
// VitalsObject, and inspects the stored data. A source that a test does not update has no
// snapshot, which the last test uses.
class VitalsInProcess : public SnapshotTest {
protected:
    void SetUp() override
    {
        SnapshotTest::SetUp();
        free(hmond.hmond_snapshot_mgrs);  // the loader allocates its own array
        hmond.hmond_snapshot_mgrs = nullptr;
        // hmond holds a reference to uuid_js, so the old one is released before the new string's
        // reference takes its place.
        json_decref(hmond.uuid_js);
        hmond.uuid_js = json_string("11111111-2222-3333-4444-555555555555");
        free(hmond.snapshot_dir);
        hmond.snapshot_dir = nullptr;  // nothing is saved
        plugins_ = dir_ + "/plugins";
        fs::create_directories(plugins_);
        fs::create_directories(plat_path("/platform"));
        // The text is a std::string rather than a pointer because disks() returns a temporary,
        // which a stored c_str() would outlive.
        const std::pair<const char *, std::string> machines[] = {
            {"standin_topo", kTopo},         {"standin_network", kNetwork}, {"standin_disk", disks()},
            {"standin_expanders", kExpanders}, {"standin_device", kDevice}, {"standin_fcdevice", kFc},
            {"standin_dimm", kDimm}};
        for (const auto &[file, text] : machines)
            write_file(plat_path(std::string("/platform/") + file + ".json"), text);
        fs::copy_file(std::string(HMON_BUILD_DIR) + "/lib/hmond/plugins/amd64/vitals.so", plugins_ + "/vitals.so");
        for (const char *s : kStandins)
            fs::copy_file(std::string(HMON_BUILD_DIR) + "/tests/standins/" + s + ".so",
                          plugins_ + "/" + s + ".so");
        // hmond_plugin_dir becomes a pointer into plugins_, so that string must not change or go
        // away while the pointer is in use; TearDown puts the old one back before the fixture is
        // destroyed.
        saved_dir_ = hmond_plugin_dir;
        hmond_plugin_dir = plugins_.c_str();
        ASSERT_EQ(hmond_init_snapshot_managers(&hmond), 8);
    }
    void TearDown() override
    {
        // Unloaded, so that the next test loads the plug-ins afresh.
        hmond_shutdown_snapshot_managers(&hmond, B_TRUE);
        hmond_plugin_dir = saved_dir_;
        // The environment belongs to the process, so the short limit set by one test would
        // otherwise reach the tests that follow. Unsetting a variable that is not set does no
        // harm.
        unsetenv("HMOND_DEPENDENTS_TIMEOUT");
        SnapshotTest::TearDown();
    }

    hmond_snapshot_manager_t *manager(const char *name) { return snapshot_manager_with_name(&hmond, name); }
    // One update of the manager on this thread; 0 when it stored a snapshot.
    int update(const char *name, hmond_snapshot_update_reason_t reason = SNAPSHOT_UPDATE_REQUEST_USER)
    {
        // The request belongs to this method and is freed after the update has returned, so the
        // result is kept in rc first.
        hmond_snapshot_update_request_t *req = new_update_request(reason, nullptr);
        int rc = snapshot_manager_update(manager(name), req);
        free_update_request(req);
        return rc;
    }
    // The latest data of a manager, held by the test until TearDown drops the managers.
    json_t *latest_data(const char *name)
    {
        // json_object_get only lends its result, so the pointer lives no longer than the locked
        // record. The tests compare pointers taken from several managers, which needs each record
        // involved to stay in place until the comparison is done.
        json_t *record = snapshot_lock(manager(name), nullptr, nullptr, "in-process-test", "worker");
        return json_object_get(record, "snapshot");
    }

    std::string plugins_;
    const char *saved_dir_ = nullptr;
};

json_t *at(json_t *data, const char *index, const char *key)
{
    // The result is borrowed, and NULL when the key is missing. Jansson's getters accept NULL and
    // return NULL, so a chain of lookups survives missing data, but two missing values would then
    // compare equal; the ASSERT_NE on a summary guards against that.
    return json_object_get(snapshot_index_for_key(data, index), key);
}

// EXPECT_EQ on two json_t pointers compares addresses, not contents, so a copy with equal contents
// would fail. The plug-in passes by adding a reference to the source's value, as json_incref and
// the O of json_pack do.
TEST_F(VitalsInProcess, MembersFromASourceAreItsOwnValues)
{
    // The sources go first, since the vitals update reads their latest snapshots and would
    // otherwise wait for a first one.
    for (const char *m : {"TopoNode", "NetworkObject", "Disk", "ExpanderDevice", "FCDevice", "Device", "DIMM"})
        ASSERT_EQ(update(m), 0) << m;
    ASSERT_EQ(update("VitalsObject", SNAPSHOT_UPDATE_REQUEST_SYSEV), 0) << log_text();
    json_t *vitals = latest_data("VitalsObject");

    json_t *node = at(latest_data("TopoNode"), "UUID", "00000000-0000-0000-0000-000000000003");
    json_t *sensor = at(vitals, "sensor", "chassis0-psu1-temp");
    ASSERT_NE(sensor, nullptr) << log_text();
    EXPECT_EQ(json_object_get(sensor, "FMRI"), json_object_get(node, "FMRI"));
    EXPECT_EQ(json_object_get(sensor, "reading"),
              json_object_get(json_object_get(json_object_get(node, "propertyGroups"), "facility"), "reading"));

    json_t *link = at(latest_data("NetworkObject"), "physicalDevice", "ixgbe0");
    json_t *port = at(vitals, "ethernetPort", "ixgbe0");
    ASSERT_NE(port, nullptr);
    for (const char *m : {"media", "linkSpeed", "MACAddresses"})
        EXPECT_EQ(json_object_get(port, m), json_object_get(link, m)) << m;

    json_t *disk = at(latest_data("Disk"), "diskID", "c0t5000CCA000000001d0");
    json_t *source_phy = json_array_get(json_object_get(json_array_get(json_object_get(disk, "logParameters"), 0), "phys"), 0);
    json_t *phy = at(vitals, "sasPhy", "5000cca000000001:0");
    ASSERT_NE(phy, nullptr);
    // These are the ten names of phy_members in sas_phys.cpp; a member added there is not covered
    // until it is added here.
    for (const char *m : {"address", "identifier", "attachedAddress", "attachedIdentifier", "reason", "attachedDeviceType",
                          "negotiatedPhysicalLinkRate", "attachedReason", "errorCounters", "events"})
        EXPECT_EQ(json_object_get(phy, m), json_object_get(source_phy, m)) << m;
    // devicePath is not a member of the phy: parent_properties takes it from the disk's device,
    // and merge_parent puts that same value into the summary.
    EXPECT_EQ(json_object_get(phy, "devicePath"), json_object_get(disk, "device"));

    json_t *expander = at(latest_data("ExpanderDevice"), "device", "/dev/smp/expd0");
    json_t *expander_phy = at(vitals, "sasPhy", "5000c50000000a00:0");
    ASSERT_NE(expander_phy, nullptr);
    EXPECT_EQ(json_object_get(expander_phy, "events"),
              json_object_get(json_array_get(json_object_get(expander, "phys"), 0), "events"));
    EXPECT_EQ(json_object_get(expander_phy, "devicePath"), json_object_get(expander, "device"));
    // The one connection, met from the disk's end first.
    EXPECT_NE(at(vitals, "sasLink", "5000cca000000001:0-5000c50000000a00:0"), nullptr);
    // The expander's phy would give the reversed key, 5000c50000000a00:0-5000cca000000001:0.
    // sas_link_in_links tries both orders and finds the first link, so the second is dropped.
    EXPECT_EQ(json_object_size(snapshot_index_for_key(vitals, "sasLink")), 1u);

    json_t *iport_node = at(latest_data("Device"), "path", "/pci@0,0/iport@f");
    EXPECT_EQ(json_object_get(at(vitals, "sasPhy", "500605b000000001:0"), "devicePath"),
              json_object_get(iport_node, "path"));

    json_t *adapter = at(latest_data("FCDevice"), "path", "/pci@1,0/fc@0");
    json_t *fc = at(vitals, "fcPort", "fc0");
    ASSERT_NE(fc, nullptr);
    // The port summary draws on two levels of the source: manufacturer from the adapter, portWWN
    // from its port.
    EXPECT_EQ(json_object_get(fc, "manufacturer"), json_object_get(adapter, "manufacturer"));
    EXPECT_EQ(json_object_get(fc, "portWWN"), json_object_get(json_array_get(json_object_get(adapter, "ports"), 0), "portWWN"));

    json_t *module = at(latest_data("DIMM"), "location", "CPU0_DIMM_A0");
    json_t *summary = at(vitals, "dimm", "CPU0_DIMM_A0");
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(json_object_get(summary, "serialNumber"), json_object_get(module, "serialNumber"));
    EXPECT_EQ(json_object_get(summary, "memoryType"), json_object_get(json_object_get(module, "spdProperties"), "DRAMType"));
}

// A location and a sensor name with a backslash and a byte 0xFF, as their
// plug-ins store them (converted once): the vitals keys are those texts.
TEST_F(VitalsInProcess, KeysAreTheSourcesTextsAsStored)
{
    // Gives the text that json_text makes of raw bytes. The std::string is a copy, needed because
    // the JSON value is released on return.
    auto stored = [](const char *bytes) {
        json_ptr text(json_text(bytes));
        return std::string(json_string_value(text.get()));
    };
    // Swaps one JSON string in a machine's text for another. The argument from includes its quotes
    // because the dumped string brings its own. The machine is taken by value, so the constants
    // stay as they are; if from is not found, replace throws std::out_of_range.
    auto replaced = [](std::string machine, const std::string &from, const std::string &text) {
        json_ptr js(json_string(text.c_str()));
        machine.replace(machine.find(from), from.size(), dump(js.get()));
        return machine;
    };
    const std::string location = stored("CPU0\\DIMM_A1\xff"), name = stored("AMBIENT\\TEMP\xff");
    // Pins the conversion: the one backslash is stored as two, and the byte 0xFF as a backslash
    // followed by xff.
    ASSERT_EQ(location, "CPU0\\\\DIMM_A1\\xff");
    write_file(plat_path("/platform/standin_dimm.json"), replaced(kDimm, "\"CPU0_DIMM_A0\"", location));
    // The quotes around temp matter: the first match is replaced, and sensor=temp in the FMRI has
    // no quote before the word, so the node's name is what changes.
    write_file(plat_path("/platform/standin_topo.json"), replaced(kTopo, "\"temp\"", name));
    for (const char *m : {"TopoNode", "NetworkObject", "Disk", "ExpanderDevice", "FCDevice", "Device", "DIMM"})
        ASSERT_EQ(update(m), 0) << m;
    ASSERT_EQ(update("VitalsObject", SNAPSHOT_UPDATE_REQUEST_SYSEV), 0) << log_text();
    json_t *vitals = latest_data("VitalsObject");

    ASSERT_NE(at(latest_data("DIMM"), "location", location.c_str()), nullptr);
    json_t *dimm = at(vitals, "dimm", location.c_str());
    ASSERT_NE(dimm, nullptr) << dump(snapshot_index_for_key(vitals, "dimm"));
    // Converting the location a second time would double its backslashes again, from two to four,
    // and fail here.
    EXPECT_EQ(json_string_value(json_object_get(dimm, "dimm")), location);

    json_t *node = at(latest_data("TopoNode"), "UUID", "00000000-0000-0000-0000-000000000003");
    ASSERT_EQ(json_string_value(json_object_get(node, "name")), name);
    json_t *sensor = at(vitals, "sensor", ("chassis0-psu1-" + name).c_str());
    ASSERT_NE(sensor, nullptr) << dump(snapshot_index_for_key(vitals, "sensor"));
    EXPECT_EQ(json_string_value(json_object_get(sensor, "sensor")), "chassis0-psu1-" + name);
}

// Two sources without a snapshot: their sections wait, together, no longer
// than the dependents' time limit (shortened here), then report it.
TEST_F(VitalsInProcess, WaitsForFirstSnapshotsShareOneBound)
{
    setenv("HMOND_DEPENDENTS_TIMEOUT", "2", 1);
    // FCDevice and DIMM are left out, so their sections find no snapshot.
    for (const char *m : {"TopoNode", "NetworkObject", "Disk", "ExpanderDevice", "Device"})
        ASSERT_EQ(update(m), 0) << m;
    auto t0 = std::chrono::steady_clock::now();
    // A source without data does not fail the update: a snapshot is still stored, with the missing
    // sections reported in its errors.
    ASSERT_EQ(update("VitalsObject", SNAPSHOT_UPDATE_REQUEST_SYSEV), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the update did wait, the upper one that the wait was shared: two
    // waits of 2 seconds each would take about 4.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms);
    json_ptr record = latest(manager("VitalsObject"));
    // json_dumps returns allocated memory, or NULL on failure, so the text is copied before it is
    // freed and NULL becomes an empty string.
    char *dumped = json_dumps(json_object_get(record.get(), "errors"), JSON_COMPACT);
    std::string errors = dumped != nullptr ? dumped : "";
    free(dumped);
    EXPECT_NE(errors.find("No FC data for vitals snapshot"), std::string::npos) << errors;
    EXPECT_NE(errors.find("No DIMM data for vitals snapshot"), std::string::npos) << errors;
    // A section whose source had data is still filled.
    EXPECT_NE(at(json_object_get(record.get(), "snapshot"), "sensor", "chassis0-psu1-temp"), nullptr);
    // The first wait used up the bound; the second found no time left.
    EXPECT_EQ(log_count("Timed out waiting for latest FCDevice snapshot for this machine"), 1u);
    EXPECT_EQ(log_count("No latest DIMM snapshot is available for this machine"), 1u);
}

} // namespace
