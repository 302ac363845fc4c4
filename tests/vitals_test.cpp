// The vitals plug-in end to end: hmond as a child process with the vitals
// and topology plug-ins and the test plug-in's stand-ins for the other
// managers it reads (FCDevice, Device, Disk, DIMM, NetworkObject,
// ExpanderDevice), on small fixture snapshots written by each test; then
// once on the bundled appliance with every plug-in the build has, checked
// against the machine's own description files.
//
// The stand-ins' objects follow the member names of the plug-ins they stand
// for: disk objects with their port log parameters and phys, expander
// devices with their wider phys, physical datalinks with their "mac"
// statistics, DIMM objects with their SPD and SMBIOS properties, and the
// adapter and device-tree objects of the two managers no plug-in provides.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "daemon.h"
#include "hmon_test.h"
#include "json_view.h"

using namespace hmon_test;
namespace fs = std::filesystem;

namespace {

// Path inside the build tree. The fixture tests copy single modules from it with build_path(),
// while the appliance tests hand the whole directory to the daemon's -P option.
const char *const kPlugins = "lib/hmond/plugins/amd64";

// ---- Fixture snapshots ----------------------------------------------------

// One SAS phy as its plug-in describes it: address and identifier, and the
// attached phy ("" when nothing is attached).
struct Phy {
    std::string address;
    int id;
    // The empty string is the sentinel for an unattached phy. Every formatter tests this field and
    // then writes JSON null for the attached members, so attached_id has no effect when it is
    // empty.
    std::string attached;
    int attached_id;
};

// Puts quotes around the text and escapes nothing, so callers must pass text without quotes or
// backslashes. All fixture names, paths and addresses here are of that kind.
std::string q(const std::string &s)
{
    return "\"" + s + "\"";
}

// The value must already be JSON text: strings go through q() first and numbers through
// std::to_string(). A raw string passed here would make the whole fixture unparsable.
std::string attached_or_null(const Phy &p, const std::string &value)
{
    return p.attached.empty() ? "null" : value;
}

// The same constant goes into the source object and into the expected summary, so the rows check
// that counters are carried over unchanged. Disk and expander values differ (3, 1, 0, 0 against 0,
// 0, 2, 0), so a summary that took the wrong kind's data would not match.
const char *const kDiskCounters =
    R"({"invalidDWordCount": 3, "runningDisparityErrorCount": 1, "lossOfDWordSyncCount": 0, "phyResetProblemCount": 0})";
const char *const kDiskEvents =
    R"([{"name": "Invalid word count", "value": 3, "peakDetectorThreshold": null}, {"name": "Peak arbitration time", "value": 12, "peakDetectorThreshold": 40}])";
const char *const kExpanderCounters =
    R"({"invalidDWordCount": 0, "runningDisparityErrorCount": 0, "lossOfDWordSyncCount": 2, "phyResetProblemCount": 0})";
// The threshold comes before the value here and after it in the disk events. summary_text() dumps
// members in their stored order, so the comparison also shows that the events were not rebuilt in
// some fixed order.
const char *const kExpanderEvents = R"([{"name": "Invalid DWORD count", "peakDetectorThreshold": null, "value": 0}])";

// A phy of a disk's port log page.
std::string disk_phy(const Phy &p)
{
    // The fixed values here, "Hard reset", "Expander" or "None", "12GBps" and "Power on", are
    // repeated by the disk branch of phy_summary(). Changing one of them means changing both
    // functions, or the disk phy rows fail.
    return R"({"attachedDeviceType": )" + q(p.attached.empty() ? "None" : "Expander") +
           R"(, "attachedReason": )" + attached_or_null(p, q("Power on")) + R"(, "reason": "Hard reset")" +
           R"(, "negotiatedPhysicalLinkRate": )" + attached_or_null(p, q("12GBps")) +
           R"(, "attachedSSPInitiatorPort": false, "attachedSTPInitiatorPort": false, "attachedSMPInitiatorPort": false)"
           R"(, "attachedSSPTargetPort": false, "attachedSTPTargetPort": false, "attachedSMPTargetPort": true)"
           R"(, "address": )" + q(p.address) + R"(, "identifier": )" + std::to_string(p.id) +
           R"(, "attachedAddress": )" + attached_or_null(p, q(p.attached)) + R"(, "attachedIdentifier": )" +
           attached_or_null(p, std::to_string(p.attached_id)) + R"(, "errorCounters": )" + kDiskCounters +
           R"(, "events": )" + kDiskEvents + "}";
}

// A phy of an expander.
std::string expander_phy(const Phy &p)
{
    // Carries more members than the summary keeps: the change count, the minimum, maximum and
    // programmed rates, the logical rate and the port flags do not appear in phy_summary(). An
    // expected summary is compared whole, so one of these leaking through would show as a
    // difference.
    return R"({"changeCount": 4, "address": )" + q(p.address) + R"(, "identifier": )" + std::to_string(p.id) +
           R"(, "reason": "Power on", "minimumPhysicalLinkRate": "1.5GBps", "maximumPhysicalLinkRate": "12GBps")"
           R"(, "programmedMinimumPhysicalLinkRate": "1.5GBps", "programmedMaximumPhysicalLinkRate": "12GBps")"
           R"(, "attachedAddress": )" + attached_or_null(p, q(p.attached)) + R"(, "attachedIdentifier": )" +
           attached_or_null(p, std::to_string(p.attached_id)) + R"(, "attachedReason": )" +
           attached_or_null(p, q("Power on")) + R"(, "attachedDeviceType": )" +
           q(p.attached.empty() ? "None" : "SAS/SATA") + R"(, "negotiatedLogicalLinkRate": )" +
           attached_or_null(p, q("12GBps")) + R"(, "negotiatedPhysicalLinkRate": )" +
           attached_or_null(p, q("12GBps")) +
           R"(, "attachedSSPInitiatorPort": false, "attachedSTPInitiatorPort": false, "attachedSMPInitiatorPort": false)"
           R"(, "attachedSATAHost": false, "attachedSSPTargetPort": true, "attachedSTPTargetPort": false)"
           R"(, "attachedSMPTargetPort": false, "attachedSATADevice": false, "events": )" +
           kExpanderEvents + R"(, "errorCounters": )" + kExpanderCounters + "}";
}

// The "sasPhy" summary the vitals manager makes of a disk or expander phy.
std::string phy_summary(const Phy &p, bool disk, const std::string &path)
{
    // The key is address, colon, identifier, for example "5000cca000000001:0". Both ends of a link
    // are named this way too, so link_summary() can be given the same strings.
    std::string key = p.address + ":" + std::to_string(p.id);
    std::string reason = disk ? "Hard reset" : "Power on";
    std::string type = p.attached.empty() ? "None" : disk ? "Expander" : "SAS/SATA";
    // The order of members matters, because summary_text() compares dumped text. A new summary
    // member has to be added at the place where the vitals manager puts it.
    return R"({"objectType": "sasPhy", "sasPhy": )" + q(key) + R"(, "address": )" + q(p.address) +
           R"(, "identifier": )" + std::to_string(p.id) + R"(, "attachedAddress": )" +
           attached_or_null(p, q(p.attached)) + R"(, "attachedIdentifier": )" +
           attached_or_null(p, std::to_string(p.attached_id)) + R"(, "reason": )" + q(reason) +
           R"(, "attachedDeviceType": )" + q(type) + R"(, "negotiatedPhysicalLinkRate": )" +
           attached_or_null(p, q("12GBps")) + R"(, "attachedReason": )" + attached_or_null(p, q("Power on")) +
           R"(, "errorCounters": )" + (disk ? kDiskCounters : kExpanderCounters) + R"(, "events": )" +
           (disk ? kDiskEvents : kExpanderEvents) + R"(, "deviceType": )" + q(disk ? "disk" : "expander") +
           R"(, "devicePath": )" + q(path) + "}";
}

// A disk object of the disks plug-in with the given port log parameters.
std::string disk(const std::string &id, const std::string &log_parameters, const std::string &extra = "")
{
    // The device path ends in "p0" while opath ends in "s2". The rows expect the "p0" path as
    // devicePath, which tells the two members apart.
    std::string path = "/dev/rdsk/" + id + "p0";
    // There are three distinct cases for the log parameters: an empty string leaves the member
    // out, "null" writes a JSON null, and anything else is inserted as JSON text. The extra text
    // goes in just before the closing brace, so it must begin with its own comma.
    return R"({"type": "disk", "diskID": )" + q(id) + R"(, "attrs": {"opath": )" + q("/dev/rdsk/" + id + "s2") +
           R"(, "status": 1}, )" + (log_parameters.empty() ? "" : R"("logParameters": )" + log_parameters + ", ") +
           R"("authorization": null, "nvmeProperties": null, "scsiReservationStatus": null, "device": )" + q(path) +
           R"(, "media": null, "controllers": {"scsi_vhci0": {"name": "scsi_vhci0", "ctype": "scsi"}}, "aliases": {},)"
           R"( "paths": {}, "performanceStats": {}, "diagnosticStats": {}, "temperatureStats": {})" + extra + "}";
}

std::string log_parameter(int rtp, const std::vector<Phy> &phys)
{
    // nPhys is taken from the vector, so count and array agree. Two phys give "nPhys": 2 with two
    // entries; an empty vector gives 0 with an empty array.
    std::string out = R"({"generationCode": 0, "RTP": )" + std::to_string(rtp) + R"(, "nPhys": )" +
                      std::to_string(phys.size()) + R"(, "phys": [)";
    for (size_t i = 0; i < phys.size(); i++)
        out += (i ? ", " : "") + disk_phy(phys[i]);
    return out + "]}";
}

// Must stay above the phys that copy it. Objects of one source file are initialised in the order
// of their definitions, so a phy defined earlier would copy a string that is not yet constructed.
const std::string kExpAddr = "5000c50000000a00";
const Phy kDiskA0 = {"5000cca000000001", 0, kExpAddr, 0};        // met again from the expander
const Phy kDiskA1 = {"5000cca000000002", 1, "", 0};              // second port, nothing attached
// No fixture object has the phy 5000c5000000dead:7, so the link to it must be built with isLocal
// false.
const Phy kDiskC0 = {"5000cca000000005", 0, "5000c5000000dead", 7};  // attached outside the snapshot
// Points at identifier 9 of the expander, whose fixture has only phys 0, 2 and 3. The address is
// known but the phy is not, so the link must not count as local; matching on the address alone
// would get this wrong.
const Phy kDiskZ0 = {"5000cca000000009", 0, kExpAddr, 9};        // after a disk without log parameters
// The same cable as kDiskA0 seen from the other end: address and attached address are swapped and
// both identifiers are 0. It must yield a second sasPhy but no second sasLink.
const Phy kExp0 = {kExpAddr, 0, "5000cca000000001", 0};
// The attached address matches the "w500605b000000001" initiator port of the device fixture once
// the leading "w" is dropped. An iport phy has identifier 0, so this end becomes
// 500605b000000001:0 and the link is local.
const Phy kExp2 = {kExpAddr, 2, "500605b000000001", 0};          // the HBA's initiator port
const Phy kExp3 = {kExpAddr, 3, "", 0};

std::string disks_machine()
{
    // The text must begin exactly with the 13 characters up to and including the opening bracket,
    // since the refresh test inserts another disk at offset 13. The disks cover two ports with
    // phys, a port without a phys member, null log parameters and a disk with no such member,
    // followed by one that must still be read.
    return R"({"objects": [)" +
           disk("c0t5000CCA000000001d0", "[" + log_parameter(1, {kDiskA0}) + ", " + log_parameter(2, {kDiskA1}) +
                                             R"(, {"generationCode": 0, "RTP": 3, "nPhys": 0}])") +
           ", " + disk("c1t1d0", "null", R"(, "nvmeProperties": {"controller": {}, "namespaces": []})") + ", " +
           disk("c0t5000CCA000000005d0", "[" + log_parameter(1, {kDiskC0}) + "]") + ", " +
           disk("c0t5000CCA000000007d0", "") + ", " +
           disk("c0t5000CCA000000009d0", "[" + log_parameter(1, {kDiskZ0}) + "]") + "]}";
}

std::string expanders_machine()
{
    // The targetAddress differs from the address of the phys, so a key built from it would not
    // match the rows. The null stands in the place of phy 1 and keeps array position and
    // identifier in step: 0, null, 2, 3.
    return R"({"objects": [{"device": "/dev/smp/expd0", "targetAddress": "5000c50000000a3f", "vendor": "SOLVANE",)"
           R"( "product": "SX28-12G", "revision": "0204", "componentVendor": "SOLVANE", "componentId": 528,)"
           R"( "componentRevision": 3, "changeCount": 4, "phys": [)" +
           expander_phy(kExp0) + ", null, " + expander_phy(kExp2) + ", " + expander_phy(kExp3) + "]}]}";
}

// Device-tree nodes: an HBA with two initiator ports (one attached), one
// without a path, and three NTB transports of which two are malformed.
const char *const kDeviceMachine = R"({"objects": [
  {"UUID": "00000000-0000-0000-0000-00000000d001", "name": "pci", "path": "/pci@0,0", "instance": 0,
   "parentUUID": null, "properties": {}},
  {"UUID": "00000000-0000-0000-0000-00000000d002", "name": "iport", "path": "/pci@0,0/pci8086,2f02@1/iport@f",
   "instance": 0, "parentUUID": "00000000-0000-0000-0000-00000000d001",
   "properties": {"initiator-port": ["w500605b000000001"], "attached-port": ["w5000c50000000a00"], "num-phys": [4]}},
  {"UUID": "00000000-0000-0000-0000-00000000d003", "name": "iport", "path": "/pci@0,0/pci8086,2f02@1/iport@f0",
   "instance": 1, "parentUUID": "00000000-0000-0000-0000-00000000d001",
   "properties": {"initiator-port": ["w500605b000000004"]}},
  {"UUID": "00000000-0000-0000-0000-00000000d004", "name": "iport", "instance": 2,
   "parentUUID": "00000000-0000-0000-0000-00000000d001", "properties": {"initiator-port": ["w500605b000000008"]}},
  {"UUID": "00000000-0000-0000-0000-00000000d005", "name": "ntb-transport", "path": "/pci@0,0/ntb@3",
   "instance": 0, "parentUUID": "00000000-0000-0000-0000-00000000d001", "properties": {}},
  {"UUID": "00000000-0000-0000-0000-00000000d006", "name": "ntb-transport", "path": "/pci@0,0/ntb@4",
   "parentUUID": "00000000-0000-0000-0000-00000000d001", "properties": {}},
  {"UUID": "00000000-0000-0000-0000-00000000d007", "name": "ntb-transport", "path": "/pci@0,0/ntb@5",
   "instance": 5, "parentUUID": "00000000-0000-0000-0000-0000000dead0", "properties": {}}]})";

// The port fc1 has no "state" and so must give a warning instead of an object. The second adapter
// has no ports member at all, which is no error: it adds neither an object nor a message.
const char *const kFcMachine = R"({"objects": [
  {"path": "/pci@1,0/fc@0", "manufacturer": "Fibrecore", "model": "FC-3202", "ports": [
    {"name": "fc0", "state": "online", "portWWN": "21000024ff000001", "supportedSpeeds": ["8Gb", "16Gb", "32Gb"],
     "speed": "32Gb"},
    {"name": "fc1", "portWWN": "21000024ff000002", "supportedSpeeds": ["8Gb"], "speed": null}]},
  {"path": "/pci@2,0/fc@0", "manufacturer": "Fibrecore", "model": "FC-1601"}]})";

std::string smbios(int size, const std::string &form, const std::string &type, int speed)
{
    // Speed is a parameter while clockSpeed stays 2666. The module with speed 2400 must be
    // summarised with 2400, which proves that the first member is the one read.
    return R"({"totalWidth": 72, "dataWidth": 64, "size": )" + std::to_string(size) + R"(, "formFactor": )" +
           q(form) + R"(, "set": 0, "type": )" + q(type) + R"(, "flags": 8320, "speed": )" + std::to_string(speed) +
           R"(, "physicalDeviceLocator": "A0", "physicalBankLocator": "NODE 0", "rank": 2, "clockSpeed": 2666,)"
           R"( "minimumVoltage": 1200, "maximumVoltage": 1350, "configuredVoltage": 1200})";
}

std::string spd(bool nv, const std::string &dimm_type, const std::string &part, const std::string &nv_state)
{
    // These values are chosen to differ from the SMBIOS ones: clock 2667 against speed 2666, a
    // numeric manufacturerId against the text "Vantor", and size 32768 even where SMBIOS says
    // 16384. Each expected summary therefore shows which source it came from. The nv_state text
    // closes the object, so it holds complete members without a trailing comma.
    return R"({"socket": 0, "slot": 1, "manufacturerId": 1243, "DRAMType": "DDR4 SDRAM", "nonVolatile": )" +
           std::string(nv ? "true" : "false") + R"(, "DIMMType": )" + q(dimm_type) +
           R"(, "size": 32768, "version": 17, "ranks": 2, "banks": 16, "rows": 17, "columns": 10, "bits": 64,)"
           R"( "manufactureYear": 21, "manufactureWeek": 14, "serialNumber": 439041101, "revision": "0x0000",)"
           R"( "clock": 2667, "partNumber": )" + q(part) + ", " + nv_state + "}";
}

std::string dimm(const std::string &location, const std::string &serial, const std::string &model,
                 const std::string &spd_js, const std::string &smbios_js)
{
    // The model becomes spdProgrammingModel, which the summary of an NVDIMM shows as
    // controllerType. Passing "null" as spd_js makes the vitals manager take the SMBIOS
    // properties.
    return R"({"serialNumber": )" + q(serial) + R"(, "manufacturer": "Vantor", "product": "MV16G1R8-2400",)"
           R"( "asset": "A-1", "location": )" + q(location) + R"(, "spdProgrammingModel": )" + q(model) +
           R"(, "spdProperties": )" + spd_js + R"(, "spdVendorProperties": null, "spdVendorRegisters": null,)"
           R"( "smbiosProperties": )" + smbios_js + "}";
}

// A volatile module has the same four members as an NVDIMM, but as nulls, and its summary must not
// contain them.
const std::string kNoNv = R"("hasBackup": null, "flashOk": null, "restoreStatus": null, "isReady": null)";

std::string dimm_machine()
{
    std::string twin = dimm("CPU1_DIMM_B0", "5D4C3B2A", "Generic", "null", smbios(16384, "DIMM", "DDR4", 2400));
    // Position 1 is just behind the opening brace, so the UUID becomes the first member. The
    // inserted text ends with a comma because the other members follow it.
    twin.insert(1, R"("UUID": "00000000-0000-0000-0000-0000000d1mm0", )");
    // The twins are listed in the hand-written index, not among the objects. Their location maps
    // to an array of two entries, which leaves no single module to summarise, so the row for
    // CPU1_DIMM_B0 expects no object and the error list expects one warning.
    return R"({"objects": [)" +
           dimm("CPU0_DIMM_A0", "1A2B3C4D", "Generic", spd(false, "RDIMM", "MV32G2R8-2666", kNoNv),
                smbios(32768, "DIMM", "DDR4", 2666)) +
           ", " + dimm("CPU0_DIMM_A1", "1A2B3C4E", "Generic", "null", smbios(16384, "SODIMM", "DDR4", 2400)) + ", " +
           dimm("CPU0_DIMM_B0", "2B3C4D5E", "JESD245",
                spd(true, "Unknown", "MVNV16G-2666",
                    R"("hasBackup": true, "flashOk": true, "restoreStatus": false, "isReady": true)"),
                smbios(16384, "DIMM", "DDR4", 2666)) +
           R"(], "rawIndex": {"location": {"CPU1_DIMM_B0": [)" + twin + ", " + twin + "]}}}";
}

// A physical datalink of the network plug-in with its "mac" statistics.
std::string datalink(const std::string &name, const std::string &mac_stats, bool speed = true)
{
    // The name also serves as physicalDevice. An empty mac_stats and speed set to false leave
    // their members out altogether, which are the two ways to build a link whose source data is
    // incomplete.
    return R"({"name": )" + q(name) + R"(, "media": "Ethernet", "class": "phys", "physicalDevice": )" + q(name) +
           R"(, "MACAddresses": ["00:1b:21:c4:5a:10"], "VLANUUIDs": [], "aggregationUUIDs": [], "addressUUIDs": [],)"
           R"( "IPMPGroupUUIDs": [], "stats": {})" +
           (mac_stats.empty() ? "" : R"(, "macStats": )" + mac_stats) + (speed ? R"(, "linkSpeed": 10000)" : "") +
           "}";
}

std::string network_machine()
{
    // Each capability group mixes names that count with ones that must be dropped: a zero
    // (cap_1000fdx), a text (cap_100fdx is "1"), and the pause, asmpause and rem_fault names even
    // when set. That leaves ["autoneg", "10gfdx"] for the link itself, ["10gfdx"] advertised and
    // ["1000fdx", "10gfdx"] for the partner.
    const std::string full =
        R"({"ifspeed": 10000000000, "link_up": 1, "link_duplex": 2, "cap_autoneg": 1, "cap_10gfdx": 1,)"
        R"( "cap_1000fdx": 0, "cap_100fdx": "1", "cap_pause": 1, "cap_asmpause": 1, "cap_rem_fault": 1,)"
        R"( "adv_cap_10gfdx": 1, "adv_cap_pause": 1, "lp_cap_1000fdx": 1, "lp_cap_10gfdx": 1,)"
        R"( "adv_rem_fault": 0, "lp_rem_fault": 3, "rbytes64": 123})";
    // After the complete link, each device lacks or spoils one thing: no link_duplex, no
    // capabilities, no statistics, no linkSpeed, and a duplex given as text. Of these five only
    // nocaps0 still becomes a port, with empty capability arrays.
    std::string out = R"({"objects": [)" + datalink("ixgbe0", full) + ", " +
                      datalink("nodup0", R"({"link_up": 1, "cap_10gfdx": 1})") + ", " +
                      datalink("nocaps0", R"({"link_duplex": 1})") + ", " + datalink("nomac0", "") + ", " +
                      datalink("nospeed0", R"({"link_duplex": 2})", false) + ", " +
                      datalink("textdup0", R"({"link_duplex": "2"})");
    // The duplex and fault-state tables, one device per value.
    const char *const rows[] = {R"({"link_duplex": 0, "adv_rem_fault": 1, "lp_rem_fault": 2})",
                                R"({"link_duplex": 5, "adv_rem_fault": 4, "lp_rem_fault": -1})",
                                R"({"link_duplex": 1, "adv_rem_fault": "0", "lp_rem_fault": 0})"};
    // Yields table0 to table2, the keys the rows use. The fault states cover 1 and 2, then 4 and
    // -1, which lie just outside the valid 0 to 3 on either side, then the text "0", which must
    // read as Unknown, beside an integer 0, which reads as good.
    for (int i = 0; i < 3; i++)
        out += ", " + datalink("table" + std::to_string(i), rows[i]);
    return out + "]}";
}

// A sensor facility node of topo.json.
std::string sensor_node(const std::string &name, int type, int units, const std::string &reading, int state)
{
    // The reading is passed as text, so the number appears in the file exactly as written. Type
    // and units are codes that the summary turns into names: the rows expect type 1 with units 1
    // as TEMP in DEGREES_C, and type 2 with units 4 as VOLTAGE in VOLTS. State 0 is expected as
    // OK.
    return R"({"name": )" + q(name) + R"(, "facility": "sensor", "propertyGroups": [{"name": "facility", "properties": [)" +
           R"({"name": "type", "uint32": )" + std::to_string(type) + R"(}, {"name": "units", "uint32": )" +
           std::to_string(units) + R"(}, {"name": "reading", "double": )" + reading +
           R"(}, {"name": "state", "uint32": )" + std::to_string(state) + "}]}]}";
}

// chassis0 { AMB, psu1 { temp, service }, fan2 { RPM (no facility group) },
// controller0 { board3 { VCORE } } }
std::string topo_machine(const std::string &temp_reading = "40.5")
{
    // The depth of each sensor decides its key, which takes at most the two nearest ancestors. AMB
    // has one ancestor and becomes chassis0-AMB; VCORE has three and becomes
    // controller0-board3-VCORE, without the chassis.
    return R"({"hc": [{"name": "chassis", "instance": 0, "children": [)" + sensor_node("AMB", 1, 1, "21.5", 0) +
           R"(, {"name": "psu", "instance": 1, "children": [)" + sensor_node("temp", 1, 1, temp_reading, 0) +
           R"(, {"name": "service", "facility": "indicator", "propertyGroups": [{"name": "facility", "properties": [)"
           R"({"name": "type", "uint32": 0}, {"name": "mode", "uint32": 1}]}]}]},)"
           R"( {"name": "fan", "instance": 2, "children": [{"name": "RPM", "facility": "sensor"}]},)"
           R"( {"name": "controller", "instance": 0, "children": [{"name": "board", "instance": 3, "children": [)" +
           sensor_node("VCORE", 2, 4, "1.05", 0) + "]}]}]}]}";
}

// ---- The daemon -------------------------------------------------------------

// The stand-ins, by manager name.
const std::map<std::string, std::string> kStandins = {
    {"FCDevice", "standin_fcdevice"}, {"Device", "standin_device"},     {"Disk", "standin_disk"},
    {"DIMM", "standin_dimm"},         {"NetworkObject", "standin_network"}, {"ExpanderDevice", "standin_expanders"},
};

// Sets an environment variable for the daemons this test starts.
struct ScopedEnv {
    std::string name;
    // The daemon is a child process and gets its environment when it is started, so an object of
    // this type has to be created before start() is called.
    ScopedEnv(const std::string &n, const std::string &value) : name(n) { setenv(n.c_str(), value.c_str(), 1); }
    ~ScopedEnv() { unsetenv(name.c_str()); }
};

// A daemon whose vitals manager the test watches: requests, log counts,
// quiescence, and the latest vitals snapshot read whole.
class VitalsTest : public ::testing::Test {
protected:
    Daemon d;
    // settle() goes through this list and needs a saved snapshot from each manager in it. A
    // manager missing from the list is not waited for; one that never makes a snapshot keeps
    // settle() waiting until its limit.
    std::vector<std::string> loaded;       // the dependents loaded, by manager name

    explicit VitalsTest(const std::string &machine = "") : d(machine) {}

    // A wrong return code is recorded and the answer is returned all the same, because a fatal
    // assertion cannot be used in a function that returns a value. Callers go on with whatever
    // came back.
    JsonRef call(const std::string &cmd, const std::string &params = "", int expect = 0, bool authority = false,
                 json_t *data = nullptr)
    {
        JsonRef answer;
        int rc = d.exec(cmd, params, authority, answer.out(), data, "none", 60000);
        EXPECT_EQ(rc, expect) << cmd << " " << params << "\n" << d.output();
        return answer;
    }

    // Counts over everything the daemon has written so far. Tests that look for new events take
    // the count beforehand and compare the difference.
    size_t count(const std::string &text) { return d.child().count_output(text); }
    // Lines of the output holding every one of the texts.
    size_t count_lines(const std::vector<std::string> &all) const
    {
        // Works line by line because the texts must occur together in one message; separate counts
        // over the whole output could not tell that.
        std::istringstream in(d.output());
        std::string line;
        size_t n = 0;
        while (std::getline(in, line))
            n += std::all_of(all.begin(), all.end(), [&](const std::string &t) { return line.find(t) != std::string::npos; });
        return n;
    }

    // Waits until every loaded dependent's first snapshot was announced (its
    // monitor thread saves after the announcement) and every vitals update
    // asked for since has run, or was dropped because one was running.
    // user: the vitals updates the test itself asked for.
    void settle(size_t user = 0)
    {
        // The condition is read from a log that keeps growing, so the counts may briefly disagree;
        // the wait simply tries again until they fit or 30 seconds have passed.
        bool quiet = wait_until([&] {
            // A manager wakes those who wait for its new snapshot before it
            // tells vitals: every snapshot obtained must have reached vitals.
            for (const std::string &m : loaded)
                if (count("Saving " + m + " snapshots to ") == 0 ||
                    count("Obtained " + m + " snapshot ") != count("Got event from " + m + "\n"))
                    return false;
            size_t asked = count("Update VitalsObject snapshot due to new ");
            // A request that arrives while an update is running is logged as asked for but never
            // runs, so it must be taken off the expected number.
            size_t dropped = count_lines({"VitalsObject is already serving", ": dropping system event request"});
            // The 1 is the initial update. Example: two snapshots each asked for an update and one
            // request was dropped, with no user update, so 1 + 0 + 2 - 1 = 2 vitals snapshots must
            // have been obtained. A test that itself refreshes vitals must pass that number as
            // user, or the sum never fits.
            return count("Obtained VitalsObject snapshot") == 1 + user + asked - dropped;
        }, 30000ms);
        // A fatal assertion ends this function, not the test that called it. The test continues
        // after a failed settle() with the failure recorded.
        ASSERT_TRUE(quiet) << d.output();
    }

    // The latest vitals snapshot: its objects by "<objectType>:<key>", its UUID and errors.
    struct Vitals {
        // Owns the whole answer. The pointers in the map below are borrowed from it, so they are
        // usable only as long as this struct lives.
        JsonRef all;
        std::string uuid;
        int64_t generation = -1;
        std::map<std::string, json_t *> objects;
        // A multiset, because the same text can rightly occur more than once: two NTB nodes
        // without a usable name give two identical warnings, and a plain set would hide one of
        // them.
        std::multiset<std::string> errors;  // "<severity> <code> <text>"

        // Returns a borrowed pointer, or null when there is no such object. Tests use the null to
        // check that something was not built.
        json_t *at(const std::string &type, const std::string &key) const
        {
            auto it = objects.find(type + ":" + key);
            return it != objects.end() ? it->second : nullptr;
        }
        // The comparison includes the colon, so a type whose name merely begins with the given one
        // is not counted. Colons inside the key, as in "sasPhy:5000cca000000001:0", do no harm
        // because just the beginning is compared.
        size_t of_type(const std::string &type) const
        {
            size_t n = 0;
            for (const auto &[k, v] : objects)
                n += k.compare(0, type.size() + 1, type + ":") == 0;
            return n;
        }
    };
    // Reads objects and errors in two requests. The second names the UUID from the first, so both
    // describe the same snapshot even if a newer one has been made in between.
    Vitals vitals(const std::string &params = "")
    {
        Vitals v;
        v.all = call("getVitalsObject", params);
        v.uuid = str(json_object_get(v.all.get(), "snapshotUUID"));
        v.generation = json_integer_value(json_object_get(v.all.get(), "snapshotGeneration"));
        size_t i;
        json_t *o;
        json_array_foreach(json_object_get(v.all.get(), "response"), i, o) {
            // An object holds its key in a member named after its own type. With "objectType":
            // "sensor" the key is the value of "sensor", so the map entry becomes
            // "sensor:chassis0-AMB". Two objects with the same type and key would share one entry.
            std::string type = str(json_object_get(o, "objectType"));
            v.objects[type + ":" + str(json_object_get(o, type.c_str()))] = o;
        }
        JsonRef desc = call("getVitalsObjectSnapshot", "snapshotUUID=\"" + v.uuid + "\"");
        for (const std::string &line : error_lines(member(desc.get(), "response.errors")))
            v.errors.insert(line);
        return v;
    }
};

// The vitals and topology plug-ins with stand-ins, on fixture snapshots.
class VitalsPlugin : public VitalsTest {
protected:
    std::string plugins = d.root().at("plugins");

    // The directory has to exist before plugin() runs, since copying a file does not create the
    // directories above it.
    void SetUp() override { fs::create_directories(plugins); }

    void plugin(const std::string &built)
    {
        // Each test gets its own plug-in directory, filled with just the modules it names.
        // Managers left out are then really absent, and the vitals sections that read them report
        // so.
        fs::path from = build_path(built);
        fs::copy_file(from, plugins + "/" + from.filename().string(), fs::copy_options::overwrite_existing);
    }
    // The vitals and topology plug-ins and the named stand-ins.
    void with(const std::vector<std::string> &managers)
    {
        plugin(std::string(kPlugins) + "/vitals.so");
        plugin(std::string(kPlugins) + "/topo.so");
        loaded = {"TopoNode"};
        for (const std::string &m : managers) {
            // An unknown manager name makes at() throw, so a misspelt name fails the test at once
            // instead of running it without that manager.
            plugin("tests/standins/" + kStandins.at(m) + ".so");
            loaded.push_back(m);
        }
    }
    void standin(const std::string &manager, const std::string &machine)
    {
        d.root().write("platform/" + kStandins.at(manager) + ".json", machine);
    }
    void topo(const std::string &machine) { d.root().write("platform/topo.json", machine); }

    bool start()
    {
        // settle() and many tests read the daemon's log, so the verbosity and the debug pattern
        // are part of what they rely on. Narrowing either can make waits time out although the
        // daemon works.
        return d.start({"-v", "-w", "4", "-P", plugins, "-d", "Snapshot|VitalsObjectSnapshots"});
    }
    void start_all()
    {
        // All fixture files are written before the daemon starts, because the first snapshots are
        // taken straight after it.
        with({"FCDevice", "Device", "Disk", "DIMM", "NetworkObject", "ExpanderDevice"});
        topo(topo_machine());
        standin("Disk", disks_machine());
        standin("ExpanderDevice", expanders_machine());
        standin("Device", kDeviceMachine);
        standin("FCDevice", kFcMachine);
        standin("DIMM", dimm_machine());
        standin("NetworkObject", network_machine());
        ASSERT_TRUE(start()) << d.output();
    }

};

// The object without the members the daemon adds, as compact JSON with its members in order.
std::string summary_text(json_t *object)
{
    if (object == nullptr)
        return "<absent>";
    // The copy is shallow and gets its own top-level members, so deleting from it leaves the
    // snapshot's object as it was. The nested values are shared and are not touched.
    JsonRef copy(json_copy(object));
    for (const char *added : {"UUID", "snapshotName", "snapshotVersion", "snapshotIndices"})
        json_object_del(copy.get(), added);
    // Reals are printed with ten significant digits on both sides of a comparison. Members are not
    // sorted, so their order is part of what is compared.
    char *text = json_dumps(copy.get(), JSON_COMPACT | JSON_REAL_PRECISION(10));
    std::string out = text != nullptr ? text : "";
    // The dumped text was allocated for the caller, who has to free it. Freeing a null pointer
    // after a failed dump is harmless.
    free(text);
    return out;
}

std::string compact(const std::string &json)
{
    JsonRef v(json_loads(json.c_str(), 0, nullptr));
    // Without this check a mistyped expectation would parse to null and become "<absent>", and the
    // row would then pass just when the object is missing. The returned text cannot equal any
    // summary and shows the faulty JSON in the failure message.
    if (!v.get())
        return "<bad expectation: " + json + ">";
    return summary_text(v.get());
}

std::string link_summary(const std::string &phy0, const std::string &phy1, bool local)
{
    // The key repeats both ends in the order in which they were met, for example
    // "5000cca000000001:0-5000c50000000a00:0". The reverse order is a different key, which is how
    // the tests see that a connection was added once.
    return R"({"objectType": "sasLink", "sasLink": )" + q(phy0 + "-" + phy1) + R"(, "phy0": )" + q(phy0) +
           R"(, "phy1": )" + q(phy1) + R"(, "isLocal": )" + (local ? "true" : "false") + "}";
}

std::string iport_summary(const std::string &address, const std::string &path, const std::string &attached)
{
    // A device-tree node knows only its own and possibly its attached address. The identifier is
    // therefore fixed at 0, and everything a phy log would supply is null.
    return R"({"objectType": "sasPhy", "deviceType": "iport", "devicePath": )" + q(path) + R"(, "sasPhy": )" +
           q(address + ":0") + R"(, "address": )" + q(address) + R"(, "identifier": 0, "attachedAddress": )" +
           (attached.empty() ? "null" : q(attached)) +
           R"(, "attachedIdentifier": null, "reason": null, "attachedDeviceType": null,)"
           R"( "negotiatedPhysicalLinkRate": null, "attachedReason": null, "errorCounters": null, "events": null})";
}

std::string ethernet_summary(const std::string &name, const std::string &duplex, const std::string &caps,
                             const std::string &adv, const std::string &lp, const std::string &state,
                             const std::string &remote)
{
    // The three capability arguments are inserted as JSON arrays, while name, duplex and states
    // are quoted here. The state argument stands for adv_rem_fault and remote for lp_rem_fault.
    return R"({"objectType": "ethernetPort", "ethernetPort": )" + q(name) +
           R"(, "media": "Ethernet", "linkSpeed": 10000, "linkDuplex": )" + q(duplex) +
           R"(, "MACAddresses": ["00:1b:21:c4:5a:10"], "linkCapabilities": )" + caps +
           R"(, "advertisedLinkCapabilities": )" + adv + R"(, "linkPartnerCapabilities": )" + lp +
           R"(, "linkState": )" + q(state) + R"(, "remoteLinkState": )" + q(remote) + "}";
}

std::string sensor_summary(const std::string &key, const std::string &fmri, const std::string &rest)
{
    // The rest argument holds the four members that come from the facility group: reading, units,
    // type and state. They are null when the sensor node has no such group, while status is null
    // in every row.
    return R"({"objectType": "sensor", "FMRI": )" + q(fmri) + R"(, "sensor": )" + q(key) + R"(, "status": null, )" +
           rest + "}";
}

std::string dimm_summary(const std::string &type, const std::string &location, const std::string &serial,
                         const std::string &model, const std::string &six, const std::string &nv = "")
{
    // The type is both the objectType and the name of the key member. The controllerType appears
    // only for "nvdimm", so the model passed for a plain DIMM is ignored; the nv text is appended
    // last and starts with its own comma.
    return R"({"objectType": )" + q(type) + ", " + q(type) + ": " + q(location) + R"(, "serialNumber": )" + q(serial) +
           (type == "nvdimm" ? R"(, "controllerType": )" + q(model) : "") + ", " + six + nv + "}";
}

// One row per case: the object the vitals manager must hold under a key,
// or none ("" expected).
struct Row {
    const char *what;
    // An empty expected text means that no object may exist under the key. It is turned into
    // "<absent>", the same text that summary_text() gives for a null object.
    std::string type, key, expected;
};

TEST_F(VitalsPlugin, SummariesOfEveryKind)
{
    start_all();
    // Needed before reading: the first vitals snapshot can be followed by further ones, started by
    // the dependents' own first snapshots, and reading in between would make the results depend on
    // timing.
    settle();
    EXPECT_TRUE(d.child().wait_for_output("Initialising vitals monitor\n"));
    Vitals v = vitals();
    // The six members as taken from SPD. A summary wrongly built from SMBIOS would show part
    // MV16G1R8-2400, manufacturer "Vantor", form factor DIMM and speed 2666.
    const std::string spd_six =
        R"("size": 32768, "partNumber": "MV32G2R8-2666", "manufacturer": 1243, "memoryType": "DDR4 SDRAM",)"
        R"( "formFactor": "RDIMM", "memorySpeed": 2667)";
    const std::string expander = "/dev/smp/expd0";
    const std::vector<Row> rows = {
        {"three-part sensor key", "sensor", "chassis0-psu1-temp",
         sensor_summary("chassis0-psu1-temp", "hc:///chassis=0/psu=1?sensor=temp",
                        R"("reading": 40.5, "units": "DEGREES_C", "type": "TEMP", "state": "OK")")},
        {"two-part key: the parent has no parent", "sensor", "chassis0-AMB",
         sensor_summary("chassis0-AMB", "hc:///chassis=0?sensor=AMB",
                        R"("reading": 21.5, "units": "DEGREES_C", "type": "TEMP", "state": "OK")")},
        {"no facility group: nulls", "sensor", "chassis0-fan2-RPM",
         sensor_summary("chassis0-fan2-RPM", "hc:///chassis=0/fan=2?sensor=RPM",
                        R"("reading": null, "units": null, "type": null, "state": null)")},
        {"deeper sensor: the two nearest ancestors", "sensor", "controller0-board3-VCORE",
         sensor_summary("controller0-board3-VCORE", "hc:///chassis=0/controller=0/board=3?sensor=VCORE",
                        R"("reading": 1.05, "units": "VOLTS", "type": "VOLTAGE", "state": "OK")")},
        {"an indicator is no sensor", "sensor", "chassis0-psu1-service", ""},
        {"every capability kind and fault state", "ethernetPort", "ixgbe0",
         ethernet_summary("ixgbe0", "Full", R"(["autoneg", "10gfdx"])", R"(["10gfdx"])", R"(["1000fdx", "10gfdx"])",
                          "good", "autoNegotiationFailed")},
        {"no capability members: empty arrays", "ethernetPort", "nocaps0",
         ethernet_summary("nocaps0", "Half", "[]", "[]", "[]", "Unknown", "Unknown")},
        {"without link_duplex: none", "ethernetPort", "nodup0", ""},
        {"without macStats: none", "ethernetPort", "nomac0", ""},
        {"without linkSpeed: none", "ethernetPort", "nospeed0", ""},
        {"a text link_duplex is no integer: none", "ethernetPort", "textdup0", ""},
        {"duplex 0, fault states 1 and 2", "ethernetPort", "table0",
         ethernet_summary("table0", "Unknown", "[]", "[]", "[]", "offLine", "failed")},
        {"duplex 5, fault states out of the table", "ethernetPort", "table1",
         ethernet_summary("table1", "Unknown", "[]", "[]", "[]", "Unknown", "Unknown")},
        {"a text fault state is Unknown", "ethernetPort", "table2",
         ethernet_summary("table2", "Half", "[]", "[]", "[]", "Unknown", "good")},
        {"disk phy", "sasPhy", "5000cca000000001:0", phy_summary(kDiskA0, true, "/dev/rdsk/c0t5000CCA000000001d0p0")},
        {"disk phy of the second port, unattached", "sasPhy", "5000cca000000002:1",
         phy_summary(kDiskA1, true, "/dev/rdsk/c0t5000CCA000000001d0p0")},
        {"a disk without logParameters has no phys, the disk after it has", "sasPhy", "5000cca000000009:0",
         phy_summary(kDiskZ0, true, "/dev/rdsk/c0t5000CCA000000009d0p0")},
        {"expander phy", "sasPhy", "5000c50000000a00:0", phy_summary(kExp0, false, expander)},
        {"expander phy to the initiator port", "sasPhy", "5000c50000000a00:2", phy_summary(kExp2, false, expander)},
        {"a vacant expander phy adds nothing", "sasPhy", "5000c50000000a00:1", ""},
        {"iport with both ports", "sasPhy", "500605b000000001:0",
         iport_summary("500605b000000001", "/pci@0,0/pci8086,2f02@1/iport@f", "5000c50000000a00")},
        {"iport without attached-port", "sasPhy", "500605b000000004:0",
         iport_summary("500605b000000004", "/pci@0,0/pci8086,2f02@1/iport@f0", "")},
        {"iport without path adds nothing", "sasPhy", "500605b000000008:0", ""},
        {"one link per connection, keyed from the end met first", "sasLink", "5000cca000000001:0-5000c50000000a00:0",
         link_summary("5000cca000000001:0", "5000c50000000a00:0", true)},
        {"the expander's view of the same connection is not added", "sasLink",
         "5000c50000000a00:0-5000cca000000001:0", ""},
        {"attached outside the snapshot: not local", "sasLink", "5000cca000000005:0-5000c5000000dead:7",
         link_summary("5000cca000000005:0", "5000c5000000dead:7", false)},
        {"to an expander phy outside the snapshot: not local", "sasLink", "5000cca000000009:0-5000c50000000a00:9",
         link_summary("5000cca000000009:0", "5000c50000000a00:9", false)},
        {"expander to initiator port", "sasLink", "5000c50000000a00:2-500605b000000001:0",
         link_summary("5000c50000000a00:2", "500605b000000001:0", true)},
        {"FC port", "fcPort", "fc0",
         R"({"objectType": "fcPort", "fcPort": "fc0", "manufacturer": "Fibrecore", "model": "FC-3202", "speed": "32Gb",)"
         R"( "supportedSpeeds": ["8Gb", "16Gb", "32Gb"], "portWWN": "21000024ff000001", "state": "online"})"},
        {"FC port without state: none", "fcPort", "fc1", ""},
        {"ntb-transport0", "ntb", "ntb-transport0", R"({"objectType": "ntb", "ntb": "ntb-transport0"})"},
        {"DIMM from SPD", "dimm", "CPU0_DIMM_A0", dimm_summary("dimm", "CPU0_DIMM_A0", "1A2B3C4D", "", spd_six)},
        {"DIMM from SMBIOS", "dimm", "CPU0_DIMM_A1",
         dimm_summary("dimm", "CPU0_DIMM_A1", "1A2B3C4E", "",
                      R"("size": 16384, "partNumber": "MV16G1R8-2400", "manufacturer": "Vantor", "memoryType": "DDR4",)"
                      R"( "formFactor": "SODIMM", "memorySpeed": 2400)")},
        {"NVDIMM with its controller type", "nvdimm", "CPU0_DIMM_B0",
         dimm_summary("nvdimm", "CPU0_DIMM_B0", "2B3C4D5E", "JESD245",
                      R"("size": 32768, "partNumber": "MVNV16G-2666", "manufacturer": 1243, "memoryType": "DDR4 SDRAM",)"
                      R"( "formFactor": "Unknown", "memorySpeed": 2667)",
                      R"(, "flashOK": true, "hasBackup": true, "restoreStatus": false, "isReady": true)")},
        {"two DIMMs under one location: none", "dimm", "CPU1_DIMM_B0", ""},
    };
    for (const Row &r : rows)
        EXPECT_EQ(summary_text(v.at(r.type, r.key)), r.expected.empty() ? "<absent>" : compact(r.expected)) << r.what;

    // Nothing else was made.
    EXPECT_EQ(v.of_type("sensor"), 4u);
    // These are ixgbe0, nocaps0 and table0 to table2. The four other links lack the duplex, the
    // statistics or the speed, or give the duplex as text.
    EXPECT_EQ(v.of_type("ethernetPort"), 5u);
    EXPECT_EQ(v.of_type("sasPhy"), 9u);  // A0, A1, C0, Z0, three expander phys, two iports
    // The links start at disk phys A0, C0 and Z0 and at expander phy 2. The iport names an
    // attached address too, but without an identifier, and the count shows that it adds no link of
    // its own.
    EXPECT_EQ(v.of_type("sasLink"), 4u);
    // One FC port, one NTB, two DIMMs and one NVDIMM make five. Together with the rows above,
    // which find each of them by key, the sum rules out extra objects of these kinds.
    EXPECT_EQ(v.of_type("fcPort") + v.of_type("ntb") + v.of_type("dimm") + v.of_type("nvdimm"), 5u);
    // Each case that builds nothing says so, at its level, and no source is missing.
    EXPECT_EQ(v.errors, (std::multiset<std::string>{
                            "WARNING 5 Failed to obtain summary for ethernet nodup0",
                            "WARNING 5 Failed to obtain summary for ethernet nomac0",
                            "WARNING 5 Failed to obtain summary for ethernet nospeed0",
                            "WARNING 5 Failed to obtain summary for ethernet textdup0",
                            "WARNING 5 Failed to obtain summary for FC fc1",
                            "WARNING 5 Failed to obtain summary for NTB ",
                            "WARNING 5 Failed to obtain summary for NTB ",
                            "WARNING 5 Failed to obtain summary for DIMM CPU1_DIMM_B0",
                        }));
    // The plug-in logs what it pushes, and its debug lines name the manager.
    EXPECT_NE(d.output().find("[VitalsObject] Snapshot error: Input/output error : Failed to obtain summary for "
                              "DIMM CPU1_DIMM_B0\n"),
              std::string::npos);
    // The absent reverse link alone could also mean that the expander phy was never looked at.
    // This message shows that it was processed and its link recognised as a duplicate.
    EXPECT_NE(d.output().find("Link already present between 5000c50000000a00:0 and 5000cca000000001:0\n"),
              std::string::npos);
    EXPECT_NE(d.output().find("[VitalsObject DEBUG: sas_phys.cpp at line "), std::string::npos);

    // The summary: one array per kind, the objects keeping their UUIDs.
    JsonRef summary = call("getVitalsObjectSummary");
    // The order of the arrays is compared as well, and every kind has its array whether or not a
    // manager supplied data for it.
    EXPECT_EQ(keys(json_object_get(summary.get(), "response")),
              (std::vector<std::string>{"sensors", "ethernetPorts", "sasPhys", "sasLinks", "fcPorts", "ntbs", "dimms",
                                        "nvdimms"}));
}

// ---- Events and dependents ------------------------------------------------

const std::string kOneDisk = R"({"objects": [)" + disk("c0t5000CCA000000001d0", "[" + log_parameter(1, {kDiskA0}) + "]") + "]}";

// The INITIAL update asks nobody: each section waits for its source's first
// snapshot, here the Disk stand-in's, held open until the test lets it go.
TEST_F(VitalsPlugin, TheInitialUpdateWaitsForFirstSnapshots)
{
    with({"Disk"});
    topo(topo_machine());
    // The offset 12 cuts off everything before the opening bracket of the object array, so the
    // remainder, including the final brace, completes the new object with holdUpdate in front.
    standin("Disk", R"({"holdUpdate": true, "objects": )" + kOneDisk.substr(12));
    ASSERT_TRUE(start()) << d.output();
    // The sections before the SAS one are done; the SAS one waits for Disk.
    ASSERT_TRUE(d.child().wait_for_output("No network snapshot manager loaded, ethernet data unavailable\n"))
        << d.output();
    EXPECT_EQ(count("Obtained VitalsObject snapshot"), 0u);
    d.root().write("platform/standin_disk.release", "");
    ASSERT_TRUE(d.child().wait_for_output("Obtained VitalsObject snapshot")) << d.output();
    std::string out = d.output();
    // Compares the first occurrence of each message. The vitals snapshot must come later, since it
    // was waiting for the Disk one.
    EXPECT_LT(out.find("Obtained Disk snapshot"), out.find("Obtained VitalsObject snapshot"));
    EXPECT_EQ(count("update: request from a dependent"), 0u);
    settle();
    Vitals v = vitals();
    EXPECT_NE(v.at("sasPhy", "5000cca000000001:0"), nullptr);
    EXPECT_NE(v.at("sensor", "chassis0-psu1-temp"), nullptr);
    // This notice belongs to a wait that ended without data. Here the snapshot came in time, so
    // the section must not have reported it.
    EXPECT_EQ(v.errors.count("NOTICE 5 No Disk data for vitals snapshot"), 0u);
}

// A dependent's own new snapshot starts one SYSEV update, which asks no
// dependent for anything; the snapshots of other managers change nothing.
TEST_F(VitalsPlugin, ADependentsOwnSnapshotStartsOneUpdate)
{
    with({"Disk"});
    // Not entered in the list that settle() goes through, because TestObject is not one of the
    // managers vitals depends on and starts no update.
    plugin("tests/plugins/testobject.so");
    topo(topo_machine());
    standin("Disk", kOneDisk);
    d.root().write("platform/testobject.json", R"({"objects": [{"serial": 1}]})");
    ASSERT_TRUE(start()) << d.output();
    settle();
    // Start-up may have produced one or several vitals snapshots, depending on how the first
    // events fell, so the number is taken as a baseline instead of being assumed.
    size_t obtained = count("Obtained VitalsObject snapshot");
    int64_t generation = vitals().generation;

    // A USER update of Disk, asked by a client, not by the vitals manager.
    JsonRef held = call("testHoldDisk", "ownerUUID=\"client-1\",mode=1");
    // The snapshot's UUID ties the log line below to this very update, so a line left from Disk's
    // first snapshot cannot satisfy the wait.
    std::string disk_uuid = str(member(held.get(), "response.snapshotUUID"));
    call("testReleaseDisk", "ownerUUID=\"client-1\",snapshotUUID=\"" + disk_uuid + "\"");
    ASSERT_TRUE(d.child().wait_for_output("Update VitalsObject snapshot due to new Disk snapshot UUID " + disk_uuid +
                                          " from client-1\n"))
        << d.output();
    settle();
    EXPECT_EQ(count("Obtained VitalsObject snapshot"), obtained + 1);
    // The generation rises by one per snapshot, which confirms from the data what the log count
    // above says.
    EXPECT_EQ(vitals().generation, generation + 1);
    EXPECT_EQ(count("update: request from a dependent"), 0u);

    // TestObject is no dependent; nor is the vitals manager itself.
    size_t saves = count("Saving TestObject snapshots to ");
    JsonRef other = call("testHoldTestObject", "ownerUUID=\"client-2\",mode=1");
    // A manager saves after it has announced its snapshot. Once the new save is seen, the event
    // has been sent, and the counts below can be compared without another wait.
    ASSERT_TRUE(wait_until([&] { return count("Saving TestObject snapshots to ") > saves; })) << d.output();
    EXPECT_EQ(count("Got event from TestObject\n"), 2u);  // its first snapshot and this one
    // The vitals manager hears of its own snapshots as well. If it treated them like a
    // dependent's, each update would start the next one without end.
    EXPECT_GE(count("Got event from VitalsObject\n"), 2u);
    EXPECT_EQ(count("due to new TestObject"), 0u);
    EXPECT_EQ(count("due to new VitalsObject"), 0u);
    settle();
    EXPECT_EQ(count("Obtained VitalsObject snapshot"), obtained + 1);
}

// "refreshCache" asks every loaded dependent once, as the vitals manager's
// own DEPENDENT request, waits for all of them, and starts no further
// vitals update; the answer holds their new data, and the summary objects
// keep their UUIDs.
TEST_F(VitalsPlugin, RefreshCacheAsksEachDependentOnce)
{
    start_all();
    settle();
    Vitals before = vitals();
    std::map<std::string, size_t> obtained;
    for (const std::string &m : loaded)
        obtained[m] = count("Obtained " + m + " snapshot");
    // The number of requests caused by events is recorded too, so that the test can tell updates
    // started by a dependent's snapshot from the one the client asks for.
    size_t vitals_obtained = count("Obtained VitalsObject snapshot"), asked = count("due to new ");

    // Disk finds one more drive for its next snapshot.
    standin("Disk", disks_machine().insert(13, disk("c0t5000CCA00000000Bd0",
                                                    "[" + log_parameter(1, {{"5000cca00000000b", 0, "", 0}}) + "]") +
                                                   ", "));
    // Returns after the refreshed vitals snapshot exists, so the answer itself can be searched for
    // the new drive below; no wait for the log is needed for that.
    JsonRef summary = call("getVitalsObjectSummary", "refreshCache=true");
    for (const std::string &m : loaded) {
        EXPECT_EQ(count("Obtained " + m + " snapshot"), obtained[m] + 1) << m;
        // Polled, because this line may be written after the client already has its answer. The
        // exact count of one shows that no dependent answered twice.
        EXPECT_TRUE(wait_until([&] { return count("Received requested " + m + " snapshot for VitalsObject") == 1; }))
            << m;
        if (m != "TopoNode") {  // the stand-ins log each update's reason
            EXPECT_EQ(count("] " + m + " update: request from a dependent\n"), 1u) << m;
        }
    }
    // The refresh is a vitals update that no event asked for, so it has to be passed as one user
    // update for the sum in settle() to come out.
    settle(1);
    EXPECT_EQ(count("Obtained VitalsObject snapshot"), vitals_obtained + 1);
    // The dependents' new snapshots were announced like any others, yet none may start another
    // update, as the running one had asked for them itself.
    EXPECT_EQ(count("due to new "), asked);

    bool found = false;
    size_t i;
    json_t *phy;
    json_array_foreach(member(summary.get(), "response.sasPhys"), i, phy)
        found = found || str(json_object_get(phy, "sasPhy")) == "5000cca00000000b:0";
    EXPECT_TRUE(found) << d.output();
    Vitals after = vitals();
    EXPECT_EQ(after.generation, before.generation + 1);
    // An object missing afterwards is looked up as null, whose UUID does not match the earlier
    // one, so the loop also catches objects that disappeared. The added drive is not visited,
    // since the loop goes over the earlier objects.
    for (const auto &[key, object] : before.objects)
        EXPECT_EQ(str(json_object_get(after.objects[key], "UUID")), str(json_object_get(object, "UUID"))) << key;
}

// A dependent that never makes a snapshot holds each vitals update back
// only for the dependents' time limit (shortened here); the section then
// reports it and the update goes on; shutdown is not held up.
TEST_F(VitalsPlugin, ADependentThatNeverSucceedsCostsABoundedWait)
{
    ScopedEnv timeout("HMOND_DEPENDENTS_TIMEOUT", "2");
    with({"Disk", "NetworkObject"});
    topo(topo_machine());
    standin("Disk", R"({"failUpdate": true})");
    standin("NetworkObject", network_machine());
    ASSERT_TRUE(start()) << d.output();
    ASSERT_TRUE(d.child().wait_for_output("Obtained VitalsObject snapshot", 20000ms)) << d.output();
    EXPECT_NE(d.output().find("Timed out waiting for latest Disk snapshot for this machine"), std::string::npos);
    Vitals v = vitals();
    EXPECT_EQ(v.errors.count("NOTICE 5 No Disk data for vitals snapshot"), 1u);
    // The five ports and four sensors are the full numbers of the fixtures: the missing Disk data
    // costs its own section and nothing else in the snapshot.
    EXPECT_EQ(v.of_type("ethernetPort"), 5u);
    EXPECT_EQ(v.of_type("sensor"), 4u);

    // The next update tries again: a user refresh waits for Disk's answer,
    // then for its snapshot, and still answers.
    auto t0 = std::chrono::steady_clock::now();
    JsonRef refreshed = call("getVitalsObjectSummary", "refreshCache=true");
    // A loose upper limit for an update in which Disk's answer and its first snapshot are both
    // waited for. It is far above the two seconds set here and still well below the one-minute
    // default.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20000ms);
    // The refresh must return a newer snapshot than the one read before, not the old one handed
    // out again after the failed wait.
    EXPECT_GT(json_integer_value(json_object_get(refreshed.get(), "snapshotGeneration")), v.generation);

    auto stop = std::chrono::steady_clock::now();
    EXPECT_EQ(d.stop(), 0) << d.output();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 5000ms);
}

// SIGTERM while a section waits (for up to a minute) for a first snapshot
// that never comes ends the wait at once.
TEST_F(VitalsPlugin, ShutdownEndsTheWaitForAFirstSnapshot)
{
    with({"Disk"});
    topo(topo_machine());
    standin("Disk", R"({"failUpdate": true})");
    ASSERT_TRUE(start()) << d.output();
    // This message comes from the section just before the SAS one, so once it appears the update
    // is about to wait for Disk, or already does. Stopping earlier would not exercise the wait.
    ASSERT_TRUE(d.child().wait_for_output("No network snapshot manager loaded, ethernet data unavailable\n"))
        << d.output();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d.stop(), 0) << d.output();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5000ms) << d.output();
    std::string out = d.output();
    // A wait ended by shutdown logs the same message as one that ran out of time. With the
    // five-second limit above, its presence shows that the wait had begun and was cut short.
    EXPECT_NE(out.find("Timed out waiting for latest Disk snapshot for this machine"), std::string::npos) << out;
    EXPECT_NE(out.find("Shutdown complete for HMOND instance"), std::string::npos) << out;
}

// ---- Bad input ------------------------------------------------------------

// The object text with one member set to a JSON value ("" removes it).
std::string with_member(const std::string &object, const std::string &name, const std::string &value)
{
    JsonRef o(json_loads(object.c_str(), 0, nullptr));
    // An empty value means removal, so a member is set to an empty text by passing a pair of
    // quotes.
    if (value.empty())
        json_object_del(o.get(), name.c_str());
    else
        json_object_set_new(o.get(), name.c_str(), json_loads(value.c_str(), JSON_DECODE_ANY, nullptr));
    char *text = json_dumps(o.get(), JSON_COMPACT);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

std::string phys_parameter(const std::vector<std::string> &phys)
{
    // Does the same as log_parameter(), but takes phys that are already JSON text, so damaged
    // entries can be mixed with good ones.
    std::string out = R"({"generationCode": 0, "RTP": 1, "nPhys": )" + std::to_string(phys.size()) + R"(, "phys": [)";
    for (size_t i = 0; i < phys.size(); i++)
        out += (i ? ", " : "") + phys[i];
    return out + "]}";
}

std::string bad_disks_machine()
{
    Phy a4 = {"5000cca0000000a4", 0, "", 0};
    // Eight phys in one port. The first four, with a numeric address, a text identifier, an
    // identifier of 1000 and a 5000-character address, are passed over. The one without events
    // gives an error. The next two have an unusable attachment and become phys without a link; the
    // last is attached to a phy of the expander fixture and gets the one link.
    std::string bad_phys = phys_parameter({
        with_member(disk_phy(a4), "address", "5"),
        with_member(disk_phy(a4), "identifier", "\"1\""),
        disk_phy({"5000cca0000000a4", 1000, "", 0}),
        disk_phy({std::string(5000, 'a'), 0, "", 0}),
        with_member(disk_phy({"5000cca0000000e1", 0, "", 0}), "events", ""),
        disk_phy({"5000cca0000000e2", 0, "5000c5" + std::string(3000, 'b'), 1}),
        with_member(disk_phy({"5000cca0000000e3", 0, kExpAddr, 0}), "attachedIdentifier", "\"0\""),
        disk_phy({"5000cca0000000e4", 0, "5000c500000000ff", 1}),
    });
    // The second and third disks have log parameters of the wrong shape and add nothing. The one
    // with F0 is good here and is spoilt later by an overlay. The A6 disk has lost its device
    // path, so its phy is reported, and the A7 disk at the end shows that reading went on.
    return R"({"objects": [)" +
           disk("c0t5000CCA0000000A1d0", "[" + log_parameter(1, {{"5000cca0000000a1", 0, "", 0}}) + "]") + ", " +
           disk("c0t5000CCA0000000A2d0", R"([7, {"RTP": 1, "phys": {"x": 1}}, {"RTP": 2, "phys": "x"}])") + ", " +
           disk("c0t5000CCA0000000A3d0", R"({"phys": []})") + ", " +
           disk("c0t5000CCA0000000A4d0", "[" + bad_phys + "]") + ", " +
           disk("c0t5000CCA0000000F0d0", "[" + log_parameter(1, {{"5000cca0000000f0", 0, "", 0}}) + "]") + ", " +
           with_member(disk("c0t5000CCA0000000A6d0", "[" + log_parameter(1, {{"5000cca0000000a6", 0, "", 0}}) + "]"),
                       "device", "") +
           ", " + disk("c0t5000CCA0000000A7d0", "[" + log_parameter(1, {{"5000cca0000000a7", 0, "", 0}}) + "]") +
           "]}";
}

std::string bad_expanders_machine()
{
    // A text in place of the phys, a number among them, and an expander without a device path,
    // which gets an error for its phy. The good expander comes last, so it is found only if the
    // earlier ones did not end the loop.
    return R"({"objects": [{"device": "/dev/smp/expd1", "phys": "x"},)"
           R"( {"device": "/dev/smp/expd2", "phys": [null, 5, )" +
           expander_phy({"5000c500000000ff", 1, "", 0}) + R"(]}, {"targetAddress": "5000c500000000cc", "phys": [)" +
           expander_phy({"5000c500000000cc", 0, "", 0}) + R"(]}, {"device": "/dev/smp/expd4", "phys": [)" +
           expander_phy({"5000c500000000dd", 0, "", 0}) + "]}]}";
}

// The first four iports have an initiator port that is no array, empty or far too long, or
// properties that are a text; none becomes a phy. The fifth has a good initiator port and a
// numeric attached port, so it is built with a null attachedAddress. The NTB with instance "0" as
// text gets the warning and the next one is built.
const char *const kBadDeviceMachine = R"({"objects": [
  {"UUID": "00000000-0000-0000-0000-00000000e001", "name": "pci", "path": "/pci@0,0", "properties": {}},
  {"name": "iport", "path": "/i/a", "properties": {"initiator-port": "w500605b0000000a1"}},
  {"name": "iport", "path": "/i/b", "properties": {"initiator-port": [""]}},
  {"name": "iport", "path": "/i/c", "properties": {"initiator-port": ["w5555555555555555555555555555555555555555"]}},
  {"name": "iport", "path": "/i/d", "properties": "x"},
  {"name": "iport", "path": "/i/e", "properties": {"initiator-port": ["w500605b0000000e5"], "attached-port": [7]}},
  {"name": "ntb-transport", "path": "/n/f", "instance": "0", "parentUUID": "00000000-0000-0000-0000-00000000e001"},
  {"name": "ntb-transport", "path": "/n/g", "instance": 1, "parentUUID": "00000000-0000-0000-0000-00000000e001"}]})";

// The first adapter's ports are an object and the second has a number in front of a good port;
// together they leave a single warning without a name. An empty supportedSpeeds array is valid,
// but a port whose adapter has no model is refused with its name in the message.
const char *const kBadFcMachine = R"({"objects": [
  {"path": "/fc/1", "manufacturer": "Fibrecore", "model": "FC-1", "ports": {"name": "x"}},
  {"path": "/fc/2", "manufacturer": "Fibrecore", "model": "FC-2", "ports": [5,
    {"name": "fcgood", "state": "online", "portWWN": "21000024ff0000aa", "supportedSpeeds": [], "speed": "16Gb"}]},
  {"path": "/fc/3", "manufacturer": "Fibrecore", "ports": [
    {"name": "fcnomodel", "state": "online", "portWWN": "21000024ff0000bb", "supportedSpeeds": [], "speed": "8Gb"}]}]})";

std::string bad_dimm_machine()
{
    // D1 has a text where the SPD properties belong and falls back to SMBIOS, with its speed of
    // 2133. D2 has neither source. D3 appears only in the index, as an object with nothing but a
    // UUID. The last two each give a warning with their location.
    return R"({"objects": [)" + dimm("D1", "D1D1", "Generic", "\"x\"", smbios(8192, "DIMM", "DDR4", 2133)) + ", " +
           with_member(dimm("D2", "D2D2", "Generic", "null", "{}"), "smbiosProperties", "") +
           R"(], "rawIndex": {"location": {"D3": {"UUID": "00000000-0000-0000-0000-0000000000d3"}}}})";
}

// Every malformed source entry gets its section's message or is passed
// over; everything else is still built.
TEST_F(VitalsPlugin, MalformedSourcesArePassedOverOrReported)
{
    with({"FCDevice", "Device", "Disk", "DIMM", "NetworkObject", "ExpanderDevice"});
    topo(topo_machine());
    standin("Disk", bad_disks_machine());
    standin("ExpanderDevice", bad_expanders_machine());
    standin("Device", kBadDeviceMachine);
    standin("FCDevice", kBadFcMachine);
    standin("DIMM", bad_dimm_machine());
    // Statistics that are a text give a warning. The second link has a name of 2000 characters and
    // is otherwise complete, so it must be built under its full name.
    standin("NetworkObject", R"({"objects": [)" + datalink("badmac0", "\"x\"") + ", " +
                                 datalink(std::string(2000, 'n'), R"({"link_duplex": 2})") + "]}");
    ASSERT_TRUE(start()) << d.output();
    settle();

    // Overlays (with the authority) can give a dependent's objects any shape.
    JsonRef chassis = call("getTopoNode", "name=chassis");
    // The overlay sensors need a real parent, or they would get no key. The chassis of the
    // topology fixture serves for this, which is why those keys begin with "chassis0-".
    std::string parent = str(json_object_get(json_array_get(json_object_get(chassis.get(), "response"), 0), "UUID"));
    // The name and parent are inserted as JSON text, unlike the FMRI, which is quoted here. That
    // lets the caller give a number for the name or null for the parent.
    auto sensor_item = [&](const std::string &fmri, const std::string &name, const std::string &parent_uuid) {
        return R"({"FMRI": )" + q(fmri) + R"(, "name": )" + name +
               R"(, "instance": 0, "resource": {"facility": {"facility-type": "sensor"}}, "parentUUID": )" +
               parent_uuid + "}";
    };
    std::string long_name(2000, 'L');
    // Seven sensors that a topology file would not give. PGX, whose property groups are a text, is
    // still built with a null reading; three end in warnings; the remaining three are passed over
    // without a message.
    std::string topo_overlay =
        "[" + sensor_item("hc:///loose", q("LOOSE"), "null") + ", " +
        sensor_item("hc:///orphan", q("ORPHAN"), q("00000000-0000-0000-0000-000000000bad")) + ", " +
        sensor_item("hc:///long", q(long_name), q(parent)) + ", " + sensor_item("hc:///number", "7", q(parent)) + ", " +
        with_member(sensor_item("hc:///pg", q("PGX"), q(parent)), "propertyGroups", "\"x\"") + ", " +
        with_member(with_member(sensor_item("", q("NOFMRI"), q(parent)), "FMRI", ""), "UUID",
                    "\"00000000-0000-0000-0000-0000000000f1\"") +
        R"(, {"FMRI": "hc:///weird", "name": "WEIRD", "resource": {"facility": "sensor"}, "parentUUID": )" + q(parent) +
        "}]";
    JsonRef overlay(json_loads(topo_overlay.c_str(), 0, nullptr));
    ASSERT_TRUE(overlay.get() != nullptr);
    // Sent with the authority flag set, which overlay commands need. The data only takes effect
    // with the manager's next snapshot, hence the refreshes that follow.
    call("setTopoNodeOverlay", "", 0, true, overlay.get());
    // The overlay names the disk by its diskID and replaces its log parameters with an object, so
    // the phy 5000cca0000000f0:0, which the source file describes correctly, must be gone from the
    // final snapshot.
    JsonRef disk_overlay(json_loads(R"([{"diskID": "c0t5000CCA0000000F0d0", "logParameters": {"phys": 5}}])", 0, nullptr));
    call("setDiskOverlay", "", 0, true, disk_overlay.get());
    call("getTopoNodeSummary", "refreshCache=true");
    call("getDiskSummary", "refreshCache=true");
    // No user updates are passed: the refreshes went to the topology and disk managers, and the
    // vitals updates that follow were started by their events, which the sum already includes.
    settle();
    Vitals v = vitals();

    // An error text is cut at 1023 characters. The words before the name take 36, so 987 of the
    // 2000 letters remain in the expected message.
    std::string long_message = ("Failed to obtain summary for sensor " + long_name).substr(0, 1023);
    // Every source object that lacks what its summary needs is bad data (EIO), never a lack of memory.
    EXPECT_EQ(v.errors, (std::multiset<std::string>{
                            "ERROR 5 Failed to obtain summary for PHY 5000cca0000000e1:0",
                            "ERROR 5 Failed to update 5000cca0000000a6:0 for vitals",
                            "ERROR 5 Failed to update 5000c500000000cc:0 for vitals",
                            "WARNING 5 Failed to obtain summary for NTB ",
                            "WARNING 5 Failed to obtain summary for FC ",
                            "WARNING 5 Failed to obtain summary for FC fcnomodel",
                            "WARNING 5 Failed to obtain summary for DIMM D2",
                            "WARNING 5 Failed to obtain summary for DIMM D3",
                            "WARNING 5 Failed to obtain summary for ethernet badmac0",
                            "WARNING 5 " + long_message,
                            "WARNING 5 Failed to obtain summary for sensor chassis0-NOFMRI",
                            "WARNING 5 Failed to obtain summary for sensor ",
                        }));
    // A phy of a device without a path is left out; the devices after it are still read.
    const std::vector<std::pair<std::string, std::string>> built = {
        {"sensor", "chassis0-psu1-temp"},     {"sensor", "chassis0-PGX"},
        {"sasPhy", "5000cca0000000a1:0"},     {"sasPhy", "5000cca0000000e2:0"},
        {"sasPhy", "5000cca0000000e3:0"},     {"sasPhy", "5000cca0000000e4:0"},
        {"sasPhy", "5000cca0000000a7:0"},     {"sasPhy", "5000c500000000ff:1"},
        {"sasPhy", "5000c500000000dd:0"},     {"sasPhy", "500605b0000000e5:0"},
        {"sasLink", "5000cca0000000e4:0-5000c500000000ff:1"}, {"ntb", "ntb-transport1"},
        {"fcPort", "fcgood"},                 {"dimm", "D1"},
        {"ethernetPort", std::string(2000, 'n')},
    };
    // The key is shortened for the failure message, since one of them is 2000 characters long.
    for (const auto &[type, key] : built)
        EXPECT_NE(v.at(type, key), nullptr) << type << " " << key.substr(0, 40);
    // The four sensors of the topology fixture and PGX from the overlay. None of the other six
    // overlay items may become a sensor.
    EXPECT_EQ(v.of_type("sensor"), 5u);
    EXPECT_EQ(v.of_type("sasPhy"), 8u);
    // Just the connection from disk phy e4 to expander phy 5000c500000000ff:1. The phys e2 and e3
    // also name an attached device, but with an address or identifier that cannot be used.
    EXPECT_EQ(v.of_type("sasLink"), 1u);
    EXPECT_EQ(v.of_type("ntb") + v.of_type("fcPort") + v.of_type("dimm") + v.of_type("ethernetPort"), 4u);
    EXPECT_TRUE(json_is_null(member(v.at("sensor", "chassis0-PGX"), "reading")));
    EXPECT_TRUE(json_is_null(member(v.at("sasPhy", "500605b0000000e5:0"), "attachedAddress")));
    // str() gives this marker for anything that is not a JSON string, so the line shows that the
    // speed stayed a number and did not become a text.
    EXPECT_EQ(str(member(v.at("dimm", "D1"), "memorySpeed")), "<not a text>");
    EXPECT_EQ(json_integer_value(member(v.at("dimm", "D1"), "memorySpeed")), 2133);
    EXPECT_NE(d.output().find("Invalid PHY entry, skipping\n"), std::string::npos);
    EXPECT_NE(d.output().find("PHY 5000cca0000000e2:0 is not attached\n"), std::string::npos);
    EXPECT_NE(d.output().find("PHY 5000cca0000000e3:0 is not attached\n"), std::string::npos);
    // None of the bad input may have ended the daemon. Without this check a crash after the last
    // answer would pass unnoticed.
    EXPECT_TRUE(d.child().running());
}

// ---- Saved files ------------------------------------------------------------

// Every saved snapshot file of the machine, as text.
std::vector<std::pair<std::string, std::string>> saved_files(MachineRoot &root)
{
    std::vector<std::pair<std::string, std::string>> out;
    // Called after the daemon has stopped, so that no file is read while it is being written. A
    // missing directory throws, which fails the test.
    for (const auto &entry : fs::directory_iterator(root.at("var/hmond")))
        out.emplace_back(entry.path().filename().string(), read_file(entry.path().string()));
    return out;
}

// The vitals manager's holds on its dependents' snapshots end with the
// process: a dependent that saves while one is taken leaves it out, and
// the vitals manager itself never saves.
TEST_F(VitalsPlugin, NoSavedFileNamesTheVitalsManager)
{
    with({"Disk"});
    topo(topo_machine());
    standin("Disk", kOneDisk);
    ASSERT_TRUE(start()) << d.output();
    settle();
    JsonRef info = call("getInfo", "snapshotManager=VitalsObject");
    std::string manager = str(member(info.get(), "response.UUID"));
    // Guards the searches below. A UUID in text form has 36 characters; with any other value, such
    // as the marker for a missing text, the search would find nothing and the test would pass
    // without having checked anything.
    ASSERT_EQ(manager.size(), 36u) << manager;

    // Disk saves a new snapshot while its previous one is held as the vitals manager holds it.
    JsonRef held = call("testHoldDisk", "ownerUUID=\"" + manager + "\",ownerType=\"snapshotManager\"");
    size_t saves = count("Saving Disk snapshots to ");
    // A hold by a client that makes Disk take and save a new snapshot while the previous one is
    // still held in the vitals manager's name.
    call("testHoldDisk", "ownerUUID=\"client-1\",mode=1");
    ASSERT_TRUE(wait_until([&] { return count("Saving Disk snapshots to ") > saves; })) << d.output();
    call("getVitalsObjectSummary", "refreshCache=true");
    settle(1);
    // The files are examined after a clean stop, so anything written during shutdown is checked as
    // well.
    ASSERT_EQ(d.stop(), 0) << d.output();

    auto files = saved_files(d.root());
    EXPECT_GE(files.size(), 2u);
    for (const auto &[name, text] : files) {
        EXPECT_NE(name, "VitalsObject.json");
        EXPECT_EQ(text.find(manager), std::string::npos) << name;
    }
    // The client's hold is found in the same file. This shows that holds are saved as a rule and
    // that the vitals manager's were left out on purpose, not because no hold is ever written.
    EXPECT_NE(read_file(d.root().at("var/hmond/Disk.json")).find("client-1"), std::string::npos);
}

// ---- The bundled appliance ----------------------------------------------------

// What a section reports when its manager is not loaded.
const std::multimap<std::string, std::string> kMissingManager = {
    {"TopoNode", "WARNING 5 No topology snapshot manager loaded, sensor data unavailable"},
    {"NetworkObject", "WARNING 5 No network snapshot manager loaded, ethernet data unavailable"},
    {"Disk", "NOTICE 5 No Disk snapshot manager loaded, SAS data unavailable"},
    {"ExpanderDevice", "NOTICE 5 No ExpanderDevice snapshot manager loaded, SAS data unavailable"},
    {"FCDevice", "WARNING 5 No FC snapshot manager loaded, FC data unavailable"},
    {"Device", "NOTICE 5 No Device snapshot manager loaded, iport data unavailable"},
    {"Device", "WARNING 5 No Device snapshot manager loaded, NTB data unavailable"},
    {"DIMM", "WARNING 5 No DIMM snapshot manager loaded, DIMM data unavailable"},
};
// The order counts: it is compared with the dependsOn answer, and start() fills the loaded list by
// walking through it.
const std::vector<std::string> kDependents = {"TopoNode", "NetworkObject", "Disk", "ExpanderDevice",
                                              "FCDevice", "Device",        "DIMM"};
// Those that the plug-ins of this system provide, in the same order.
const std::vector<std::string> kBuiltDependents = {"TopoNode", "NetworkObject", "Disk", "ExpanderDevice", "DIMM"};

// The appliance with every plug-in of the build: the five of the seven
// managers that this system's plug-ins provide are loaded, read and
// cross-checked (one missing fails the test); the FC and Device managers,
// which no plug-in provides, are reported.
class VitalsAppliance : public VitalsTest {
protected:
    VitalsAppliance() : VitalsTest(source_path("machines/appliance")) {}

    void start()
    {
        ASSERT_TRUE(d.start({"-v", "-w", "4", "-P", build_path(kPlugins), "-d", "Snapshot|VitalsObjectSnapshots"}))
            << d.output();
        // What is loaded is read from the log and not assumed. Going through kDependents gives the
        // list a fixed order, whatever order the daemon loaded the plug-ins in, so it can be
        // compared directly.
        for (const std::string &m : kDependents)
            if (count("Initialised snapshot manager " + m + " in ") > 0)
                loaded.push_back(m);
        // Stops before settle() if the set is not the expected one, since settle() relies on this
        // list being right.
        ASSERT_EQ(loaded, kBuiltDependents) << d.output();
        settle();
    }
    bool is_loaded(const std::string &m) const { return std::find(loaded.begin(), loaded.end(), m) != loaded.end(); }
    JsonRef machine_file(const std::string &name)
    {
        // Reads the copy in the daemon's own root. The object returned owns the parsed tree, so it
        // has to be kept as long as pointers into it are used.
        return JsonRef(json_loads(d.root().read("platform/" + name).c_str(), 0, nullptr));
    }
};

// The sensor keys of topo.json with the facility group's reading of each.
void topo_sensors(json_t *node, json_t *parent, json_t *grandparent, std::map<std::string, json_t *> &out)
{
    // A node without an instance counts as instance 0, because jansson returns 0 for the integer
    // value of a missing member.
    auto part = [](json_t *n) {
        json_int_t instance = json_integer_value(json_object_get(n, "instance"));
        return str(json_object_get(n, "name")) + std::to_string(instance);
    };
    // The key is worked out here from the file alone, independent of the plug-in, so both must
    // arrive at the same one. A sensor at the root has no parent to name it and is skipped.
    if (str(json_object_get(node, "facility")) == "sensor" && parent != nullptr) {
        json_t *reading = nullptr;
        size_t i, j;
        json_t *group, *property;
        json_array_foreach(json_object_get(node, "propertyGroups"), i, group) {
            if (str(json_object_get(group, "name")) == "facility")
                json_array_foreach(json_object_get(group, "properties"), j, property)
                    if (str(json_object_get(property, "name")) == "reading")
                        reading = json_object_get(property, "double");
        }
        // For example chassis0-psu0-PSU0_VIN with a grandparent, and chassis0-AMBIENT_TEMP without
        // one. The reading is a borrowed pointer and is null if the node has no facility group
        // with one.
        out[(grandparent != nullptr ? part(grandparent) + "-" : "") + part(parent) + "-" +
            str(json_object_get(node, "name"))] = reading;
    }
    size_t i;
    json_t *child;
    // Each step down shifts the roles by one: the node becomes the parent and its parent the
    // grandparent. Anything higher is forgotten, which limits the key to the two nearest
    // ancestors. A node without children ends the descent, as the loop then runs zero times.
    json_array_foreach(json_object_get(node, "children"), i, child)
        topo_sensors(child, node, parent, out);
}

// The "mac" statistics of kstat.json by "<module><instance>", as name -> value.
std::map<std::string, std::vector<std::pair<std::string, json_t *>>> mac_stats(json_t *kstats)
{
    std::map<std::string, std::vector<std::pair<std::string, json_t *>>> out;
    size_t i, j;
    json_t *k, *entry;
    json_array_foreach(json_object_get(kstats, "kstats"), i, k) {
        if (str(json_object_get(k, "name")) != "mac")
            continue;
        // Module and instance are joined to the form of a link name: "ixgbe" and 0 give "ixgbe0".
        // The values stored below are borrowed from the kstat tree, which the caller must keep
        // alive.
        auto &stats = out[str(json_object_get(k, "module")) +
                          std::to_string(json_integer_value(json_object_get(k, "instance")))];
        // A vector and not a map, because the port lists its capabilities in the order of the
        // statistics and the test compares that order.
        json_array_foreach(json_object_get(k, "data"), j, entry)
            stats.emplace_back(str(json_object_get(entry, "name")), json_object_get(entry, "value"));
    }
    return out;
}

json_int_t stat_value(const std::vector<std::pair<std::string, json_t *>> &stats, const std::string &name, bool *found)
{
    // A value that is not an integer counts as not found, which matches the rule for a text
    // link_duplex or fault state. The flag is needed because 0 is itself a valid value.
    for (const auto &[n, v] : stats)
        if (n == name && json_is_integer(v)) {
            *found = true;
            return json_integer_value(v);
        }
    *found = false;
    return 0;
}

TEST_F(VitalsAppliance, EveryLoadedSourceIsReadAndCrossChecked)
{
    start();
    EXPECT_TRUE(d.child().wait_for_output("Initialising vitals monitor\n"));
    Vitals v = vitals();

    // Through the client: exactly the eight summary arrays.
    auto [rc, out] = run({build_path("bin/hmonc"), "-s", d.address(), "-j", "getVitalsObjectSummary"});
    ASSERT_EQ(rc, 0) << out;
    JsonRef summary(json_loads(out.c_str(), 0, nullptr));
    // The client prints the eight arrays at the top level, while a direct request has them below
    // "response". The order is compared too.
    EXPECT_EQ(keys(summary.get()), (std::vector<std::string>{"sensors", "ethernetPorts", "sasPhys", "sasLinks",
                                                             "fcPorts", "ntbs", "dimms", "nvdimms"}))
        << out;

    // The sections of missing managers report them, and only those.
    for (const auto &[manager, message] : kMissingManager)
        EXPECT_EQ(v.errors.count(message), is_loaded(manager) ? 0u : 1u) << message;
    EXPECT_FALSE(is_loaded("FCDevice"));
    EXPECT_FALSE(is_loaded("Device"));

    {  // the topology's sensors
        json_t *vin = v.at("sensor", "chassis0-psu0-PSU0_VIN");
        ASSERT_NE(vin, nullptr);
        JsonRef node = call("getTopoNode", "name=PSU0_VIN");
        // The reading is compared with what the topology manager itself answers, not just with the
        // file, so both managers are checked against one another.
        json_t *facility = member(json_array_get(json_object_get(node.get(), "response"), 0), "propertyGroups.facility");
        EXPECT_EQ(str(json_object_get(vin, "objectType")), "sensor");
        EXPECT_TRUE(json_is_null(json_object_get(vin, "status")));
        EXPECT_TRUE(json_equal(json_object_get(vin, "reading"), json_object_get(facility, "reading")));
        EXPECT_EQ(str(json_object_get(vin, "units")), "VOLTS");
        EXPECT_EQ(str(json_object_get(vin, "type")), "VOLTAGE");
        EXPECT_EQ(str(json_object_get(vin, "state")), "OK");
        EXPECT_NE(v.at("sensor", "chassis0-AMBIENT_TEMP"), nullptr);

        // Every sensor of topo.json under its key, with its reading; no other.
        JsonRef topo = machine_file("topo.json");
        std::map<std::string, json_t *> expected;
        size_t i;
        json_t *root;
        json_array_foreach(json_object_get(topo.get(), "hc"), i, root)
            topo_sensors(root, nullptr, nullptr, expected);
        // With equal counts and every expected key found below, the two sets are the same; no
        // sensor can be extra.
        EXPECT_EQ(v.of_type("sensor"), expected.size());
        for (const auto &[key, reading] : expected) {
            json_t *sensor = v.at("sensor", key);
            ASSERT_NE(sensor, nullptr) << key;
            EXPECT_DOUBLE_EQ(json_number_value(json_object_get(sensor, "reading")), json_number_value(reading)) << key;
        }
    }

    {  // the network's ports
        // Every physical device's port follows the "mac" statistics of its driver instance.
        JsonRef kstats = machine_file("kstat.json");
        // Holds pointers into the tree parsed just above, so that tree must stay in scope for the
        // whole block.
        auto stats = mac_stats(kstats.get());
        JsonRef links = call("getNetworkObjectSummary");
        size_t i;
        json_t *link;
        json_array_foreach(member(links.get(), "response.physicalDevices"), i, link) {
            // Two names with different uses: the statistics are found by the link's name, while
            // the port is keyed by the physical device. A renamed link would have them differ.
            std::string name = str(json_object_get(link, "name")), device = str(json_object_get(link, "physicalDevice"));
            json_t *port = v.at("ethernetPort", device);
            auto it = stats.find(name);
            bool has_duplex = false;
            json_int_t duplex = it != stats.end() ? stat_value(it->second, "link_duplex", &has_duplex) : 0;
            // The three reasons for a port to be missing: no statistics, no integer link_duplex,
            // or no linkSpeed. In that case the warning must be there exactly once, so a port
            // cannot vanish without a message.
            if (it == stats.end() || !has_duplex || json_object_get(link, "linkSpeed") == nullptr) {
                EXPECT_EQ(port, nullptr) << device;
                EXPECT_EQ(v.errors.count("WARNING 5 Failed to obtain summary for ethernet " + device), 1u) << device;
                continue;
            }
            ASSERT_NE(port, nullptr) << device;
            // The expected values are worked out from the raw file: 1 is Half, 2 is Full, and
            // anything else, such as 0, is Unknown.
            EXPECT_EQ(str(json_object_get(port, "linkDuplex")), duplex == 1 ? "Half" : duplex == 2 ? "Full" : "Unknown");
            EXPECT_TRUE(json_equal(json_object_get(port, "MACAddresses"), json_object_get(link, "MACAddresses")));
            EXPECT_TRUE(json_equal(json_object_get(port, "linkSpeed"), json_object_get(link, "linkSpeed")));
            for (const auto &[member_name, prefix] : std::vector<std::pair<std::string, std::string>>{
                     {"linkCapabilities", "cap_"}, {"advertisedLinkCapabilities", "adv_cap_"},
                     {"linkPartnerCapabilities", "lp_cap_"}}) {
                std::vector<std::string> caps;
                for (const auto &[n, value] : it->second) {
                    // The prefix must stand at the very beginning, so "adv_cap_10gfdx" is not
                    // taken for a "cap_" statistic. With "cap_10gfdx" and the prefix "cap_" the
                    // remainder is "10gfdx"; a name that does not fit gives an empty text and is
                    // skipped.
                    std::string rest = n.substr(0, prefix.size()) == prefix ? n.substr(prefix.size()) : "";
                    if (!rest.empty() && json_is_integer(value) && json_integer_value(value) != 0 && rest != "pause" &&
                        rest != "asmpause" && rest != "rem_fault")
                        caps.push_back(rest);
                }
                EXPECT_EQ(texts(json_object_get(port, member_name.c_str())), caps) << device << " " << member_name;
            }
            const char *const states[] = {"good", "offLine", "failed", "autoNegotiationFailed"};
            for (const auto &[member_name, stat] : std::vector<std::pair<std::string, std::string>>{
                     {"linkState", "adv_rem_fault"}, {"remoteLinkState", "lp_rem_fault"}}) {
                bool found = false;
                json_int_t fault = stat_value(it->second, stat, &found);
                // The range is tested before the table is indexed, as the file may hold any
                // integer. A missing statistic and one outside 0 to 3 both mean Unknown.
                EXPECT_EQ(str(json_object_get(port, member_name.c_str())),
                          found && fault >= 0 && fault <= 3 ? states[fault] : "Unknown")
                    << device << " " << member_name;
            }
        }
    }

    {  // the expanders' phys
        // Every expander phy that is not null, keyed <address>:<identifier>.
        JsonRef expanders = call("getExpanderDevice");
        size_t i, j;
        json_t *expander, *phy;
        json_array_foreach(json_object_get(expanders.get(), "response"), i, expander)
            json_array_foreach(json_object_get(expander, "phys"), j, phy) {
                // A null entry is a vacant phy. It has no address to build a key from, and the
                // vitals manager adds nothing for it.
                if (json_is_null(phy))
                    continue;
                std::string key = str(json_object_get(phy, "address")) + ":" +
                                  std::to_string(json_integer_value(json_object_get(phy, "identifier")));
                json_t *summary_phy = v.at("sasPhy", key);
                ASSERT_NE(summary_phy, nullptr) << key;
                EXPECT_EQ(str(json_object_get(summary_phy, "deviceType")), "expander") << key;
                EXPECT_EQ(str(json_object_get(summary_phy, "devicePath")), str(json_object_get(expander, "device")));
            }
    }

    {  // the disks' phys and links
        // Each disk phy is summarised; each connection to a phy of the
        // snapshot is one local link, whichever end was met first.
        JsonRef disks = call("getDisk");
        size_t i, j, k;
        json_t *disk_js, *parameter, *phy;
        json_array_foreach(json_object_get(disks.get(), "response"), i, disk_js)
            json_array_foreach(json_object_get(disk_js, "logParameters"), j, parameter)
                json_array_foreach(json_object_get(parameter, "phys"), k, phy) {
                    std::string key = str(json_object_get(phy, "address")) + ":" +
                                      std::to_string(json_integer_value(json_object_get(phy, "identifier")));
                    json_t *own = v.at("sasPhy", key);
                    ASSERT_NE(own, nullptr) << key;
                    EXPECT_EQ(str(json_object_get(own, "deviceType")), "disk") << key;
                    // An unattached phy has null here and therefore no link to look for.
                    if (!json_is_string(json_object_get(phy, "attachedAddress")))
                        continue;
                    std::string attached = str(json_object_get(phy, "attachedAddress")) + ":" +
                                           std::to_string(json_integer_value(json_object_get(phy, "attachedIdentifier")));
                    // The attached phy is not part of this snapshot, so the link, if any, would
                    // not be local. Such links are left to the fixture tests.
                    if (v.at("sasPhy", attached) == nullptr)
                        continue;
                    json_t *one = v.at("sasLink", key + "-" + attached), *other = v.at("sasLink", attached + "-" + key);
                    // Exactly one of the two directions must exist. None would be a lost link, and
                    // both would mean the same connection was added from either end.
                    EXPECT_TRUE((one == nullptr) != (other == nullptr)) << key << " " << attached;
                    json_t *link = one != nullptr ? one : other;
                    // If the check above has already failed because neither link exists, the null
                    // is accepted here, so one cause does not give two failures.
                    EXPECT_TRUE(link == nullptr || json_is_true(json_object_get(link, "isLocal"))) << key;
                }
    }

    {  // the memory modules
        JsonRef modules = call("getDIMMSummary");
        size_t i;
        json_t *module;
        json_array_foreach(member(modules.get(), "response.locations"), i, module) {
            std::string location = str(json_object_get(module, "location"));
            // Which of the two kinds a module belongs to depends on its SPD data, so either key is
            // accepted; what counts is that no location is left out.
            EXPECT_TRUE(v.at("dimm", location) != nullptr || v.at("nvdimm", location) != nullptr) << location;
        }
    }

    // The dependency table, the help text, the commands it lacks.
    JsonRef deps = call("getInfo", "snapshotManager=VitalsObject,property=dependsOn");
    EXPECT_EQ(texts(json_object_get(deps.get(), "response")), kDependents);
    auto [hrc, help] = run({build_path("bin/hmonc"), "-s", d.address(), "-h", "releaseVitalsObjectSnapshot"});
    EXPECT_EQ(hrc, 0) << help;
    EXPECT_EQ(help, "releaseVitalsObjectSnapshot : Release vitalsm health snapshot (requires 'snapshotUUID' (string) "
                    "& 'ownerUUID' (string), accepts 'machineUUID' (string))\n");
    // The request is sent with the authority, so the refusal with code 22 cannot come from a lack
    // of rights. The command does not exist for this manager, as the error text says.
    JsonRef refused = call("setVitalsObjectOverlay", "", 22, true);
    EXPECT_EQ(error_strings(refused.get()),
              std::vector<std::string>{"Bad request: invalid command 'setVitalsObjectOverlay'"});

    // A refresh asks each loaded dependent once and updates vitals once;
    // the summary objects keep their UUIDs.
    std::map<std::string, size_t> obtained;
    for (const std::string &m : loaded)
        obtained[m] = count("Obtained " + m + " snapshot");
    size_t vitals_obtained = count("Obtained VitalsObject snapshot");
    call("getVitalsObjectSummary", "refreshCache=true");
    for (const std::string &m : loaded)
        EXPECT_EQ(count("Obtained " + m + " snapshot"), obtained[m] + 1) << m;
    settle(1);
    EXPECT_EQ(count("Obtained VitalsObject snapshot"), vitals_obtained + 1);
    Vitals after = vitals();
    // The same number of objects before and after, together with the loop below, which finds each
    // earlier UUID again, shows that the refresh neither added nor replaced any object.
    EXPECT_EQ(after.objects.size(), v.objects.size());
    for (const auto &[key, object] : v.objects)
        EXPECT_EQ(str(json_object_get(after.objects[key], "UUID")), str(json_object_get(object, "UUID"))) << key;

    // The answer is a temporary that lives until the end of this statement. The UUID is copied
    // into a string before then, and it must be asked for while the daemon still runs.
    std::string manager = str(member(call("getInfo", "snapshotManager=VitalsObject").get(), "response.UUID"));
    ASSERT_EQ(d.stop(), 0) << d.output();
    for (const auto &[name, text] : saved_files(d.root())) {
        EXPECT_NE(name, "VitalsObject.json");
        EXPECT_EQ(text.find(manager), std::string::npos) << name;
    }
}

// A reading changed in topo.json and a system event: after the topology's
// own (SYSEV) snapshot, the vitals update it starts shows the new reading,
// without asking any dependent for an update.
TEST_F(VitalsAppliance, ASystemEventUpdateOfTheTopologyReachesTheSummary)
{
    start();
    std::string topo = d.root().read("platform/topo.json");
    const std::string old_reading = R"({"name": "reading", "double": 229.6})";
    size_t at = topo.find(old_reading);
    // Stops the test if the bundled file no longer holds this exact text, since the replacement
    // below needs a valid position.
    ASSERT_NE(at, std::string::npos);
    // The value 231.25 can be represented exactly in binary, so the test may later compare it with
    // == instead of allowing for rounding.
    topo.replace(at, old_reading.size(), R"({"name": "reading", "double": 231.25})");
    d.root().write("platform/topo.json", topo);
    // Counts answers to the vitals manager's own requests so far. It must be the same at the end,
    // which shows that the event was followed up without asking any dependent.
    size_t answered = count("Received requested ");
    std::string old_topo = str(json_object_get(call("getTopoNodeSummary").get(), "snapshotUUID"));

    // PLATFORM_ROOT points the tool at this daemon's machine directory, so the event reaches the
    // instance under test.
    auto [rc, out] = run({build_path("bin/simctl"), "sysevent", "EC_dev_add", "ESC_disk"},
                         {{"PLATFORM_ROOT", d.root().path()}});
    ASSERT_EQ(rc, 0) << out;
    JsonRef topo_after = call("getTopoNodeSummary", "waitForUpdate=true,timeout=90");
    std::string new_topo = str(json_object_get(topo_after.get(), "snapshotUUID"));
    // A different UUID proves that the answer comes from a new topology snapshot. Without that,
    // the log line awaited below would name the old one and might already be there.
    ASSERT_NE(new_topo, old_topo);
    ASSERT_TRUE(d.child().wait_for_output("Update VitalsObject snapshot due to new TopoNode snapshot UUID " + new_topo,
                                          30000ms))
        << d.output();
    // The log line above marks the start of the vitals update, not its end, so the reading is
    // polled until the new snapshot is served. Asking for one key returns the object itself, hence
    // "response.reading" without an array index.
    EXPECT_TRUE(wait_until([&] {
        JsonRef vin = call("getVitalsObject", "sensor=chassis0-psu0-PSU0_VIN");
        return json_number_value(member(vin.get(), "response.reading")) == 231.25;
    })) << d.output();
    EXPECT_EQ(count("Received requested "), answered);
}

} // namespace
