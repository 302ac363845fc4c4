// The expanders plug-in end to end: hmond as a child process with the
// build's plug-in folder, on small machines written by each test (expander
// nodes under dev/smp and the platform/smp.json behind them) and on the
// bundled appliance, whose expanders are checked against its topology.
// Requests go through the client library; changes are made by replacing
// smp.json and, where the behaviour needs it, posting a system event.

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "daemon.h"
#include "hmon_test.h"
#include "json_view.h"

using namespace hmon_test;

namespace {

// The prefix of the daemon's log line. A failure listed in a snapshot with code 5 (EIO) is logged
// as this prefix, then "Input/output error : " and the same text, so the tests build the expected
// line from these parts.
const std::string kErr = "[ExpanderDevice] Snapshot error: ";

// The last piece is an ordinary literal, not a raw one, because the file ends in a real newline.
std::string node_file(const std::string &name, int minor)
{
    return R"({"provider":"expander","major":241,"minor":)" + std::to_string(minor) + R"(,"name":")" + name + "\"}\n";
}

// A phy attached to an end device.
std::string end_device(const std::string &address, int phy, const std::string &more = "")
{
    // `more` lands inside the phy object after "reason", so it must start with a comma, as in `,
    // "errorCounters": {...}`; empty, it leaves valid JSON.
    return R"({"attached": {"deviceType": "end device", "address": ")" + address + R"(", "phy": )" +
           std::to_string(phy) + R"(, "reason": 1, "target": ["ssp"]}, "reason": 1)" + more + "}";
}

// `phys` holds finished JSON texts, and the position in the vector is the phy number that the
// answers and error texts use. `more` follows the phys array at the level of the expander itself,
// so it too must start with a comma; a fault for one phy belongs in that phy's text instead.
std::string expander(const std::string &name, const std::string &address, const std::vector<std::string> &phys,
                     const std::string &more = "")
{
    std::string list;
    // The comma goes before every element but the first, since JSON allows no trailing one.
    for (const std::string &p : phys)
        list += std::string(list.empty() ? "" : ", ") + p;
    return R"({"name": ")" + name + R"(", "address": ")" + address +
           R"(", "vendor": "MORVEK", "product": "TEST-EXP", "revision": "0100", "componentVendor": "AXIOSIL",
              "componentId": 17, "componentRevision": 2, "changeCount": 9, "phys": [)" +
           list + "]" + more + "}";
}

const std::string kA = "500304800a1b2c3f";
const std::string kHba = "500605b00e7f3a40";
// Built from `kHba` at start-up. Constants of one source file are initialised in the order they
// are defined, so this one has to stay below `kHba`, and whatever uses it has to stay below this
// one.
const std::string kHbaPhy = R"({"attached": {"deviceType": "end device", "address": ")" + kHba +
                            R"(", "phy": 0, "initiator": ["ssp", "stp", "smp"]}})";

// The fixture of all tests here. googletest makes a new one for each test, so each has its own
// Daemon and files. A test writes its machine through nodes() and write_smp(), calls start(), then
// reads the result through snapshot() and by_key(); files may be rewritten while the daemon runs.
class ExpandersPlugin : public ::testing::Test {
protected:
    // An empty `machine` is for tests that write their own files; ExpandersAppliance passes the
    // folder of a ready machine.
    explicit ExpandersPlugin(const std::string &machine = "") : d(machine) {}

    Daemon d;

    // Replaces the whole file, so each call has to name every target that shall remain. `more`
    // stands before "targets" and would have to end with a comma, unlike the `more` of expander()
    // and end_device(), which starts with one.
    void write_smp(const std::vector<std::string> &targets, const std::string &more = "")
    {
        std::string list;
        for (const std::string &t : targets)
            list += std::string(list.empty() ? "" : ", ") + t;
        d.root().write("platform/smp.json", "{" + more + R"("targets": [)" + list + "]}");
    }

    // The minor number is the position in `names`: {"expd0", "expd1"} get 0 and 1. A second call
    // would count from 0 again. The tests use the same names for the targets they put in smp.json.
    void nodes(const std::vector<std::string> &names)
    {
        for (size_t i = 0; i < names.size(); i++)
            d.root().write("dev/smp/" + names[i], node_file(names[i], (int)i));
    }

    // Arguments given here replace the defaults, so a caller that adds one repeats "-v", "-w",
    // "4"; the plug-in folder is appended in either case. The ASSERT needs a void function and
    // leaves only this one: after a failed start the test itself runs on to its next line.
    void start(const std::vector<std::string> &args = {"-v", "-w", "4"})
    {
        std::vector<std::string> all = args;
        all.push_back("-P");
        all.push_back(plugin_dir());
        ASSERT_TRUE(d.start(all)) << d.output();
    }

    // Sends one request and checks its return code, 0 unless the caller expects a failure. As a
    // function that returns a value it can't use ASSERT, so a wrong code is recorded and the
    // answer is handed back anyway; callers check what they find in it.
    JsonRef call(const std::string &cmd, const std::string &params = "", int expect = 0)
    {
        JsonRef answer;
        int rc = d.exec(cmd, params, false, answer.out(), nullptr, "none", 120000);
        EXPECT_EQ(rc, expect) << cmd << " " << params << "\n" << json_dumps(answer.get(), JSON_INDENT(1));
        return answer;
    }

    // The latest snapshot's devices by node path, and its errors as "<severity> <code> <text>".
    struct Snapshot {
        JsonRef summary, info;
        // Borrowed pointers into `summary`, valid only while that answer is alive. Looking up an
        // unlisted path with [] yields null and also adds an entry, so tests check size() before
        // they look up by name.
        std::map<std::string, json_t *> devices;
        std::vector<std::string> errors;
        std::string uuid;
    };

    // `params` goes to the summary request only, and that is where a refresh or a wait for an
    // update is asked for. The second request fetches the errors of the snapshot the first one
    // answered.
    Snapshot snapshot(const std::string &params = "")
    {
        Snapshot s;
        s.summary = call("getExpanderDeviceSummary", params);
        size_t i;
        json_t *o = nullptr;
        // jansson gives a null or non-array value the size 0, so an answer without devices leaves
        // the map empty and the loop body unused.
        json_array_foreach(member(s.summary.get(), "response.devices"), i, o)
            s.devices[str(json_object_get(o, "device"))] = o;
        s.uuid = str(json_object_get(s.summary.get(), "snapshotUUID"));
        // Asking by UUID ties the errors to the devices read above, even if a newer snapshot has
        // appeared between the two requests.
        s.info = call("getExpanderDeviceSnapshot", "snapshotUUID=\"" + s.uuid + "\"");
        s.errors = error_lines(member(s.info.get(), "response.errors"));
        return s;
    }

    // The devices one index key answers, by node path.
    std::vector<std::string> by_key(const std::string &index, const std::string &key)
    {
        // The request must succeed, so a key that should match nothing is tested with call() and
        // its error code instead. Nothing is sorted or merged here: an expander listed twice for
        // one key would show up twice and fail the comparison.
        JsonRef a = call("getExpanderDevice", index + "=" + key);
        std::vector<std::string> out;
        json_t *r = json_object_get(a.get(), "response");
        size_t i;
        json_t *dev;
        json_array_foreach(r, i, dev) out.push_back(str(json_object_get(dev, "device")));
        return out;
    }
};

std::string lines(const std::vector<std::string> &v)
{
    std::string out;
    for (const std::string &s : v)
        out += s + "\n";
    return out;
}

// Five phys, one of each kind: an HBA, a disk with counters and events, an empty phy, a vacant one
// and a link to another expander. The checks below pick them by these positions, 0 to 4.
TEST_F(ExpandersPlugin, DeviceAndPhyObjects)
{
    nodes({"expd0"});
    write_smp({expander("expd0", kA,
                        {kHbaPhy,
                         end_device("5000cca2a1b2c002", 0,
                                    R"(, "errorCounters": {"invalidDWord": 3, "phyResetProblem": 1},
                                       "events": [{"source": 1, "value": 3}, {"source": 45, "value": 9, "threshold": 50}])"),
                         "{}", R"({"vacant": true})",
                         R"({"attached": {"deviceType": "expander", "address": "500304800a1b2d3f", "phy": 7,
                                          "target": ["smp"]}, "negotiatedPhysicalRate": 10})"})});
    start();
    EXPECT_TRUE(d.child().wait_for_output("Initialising Expander monitor\n")) << d.output();
    Snapshot s = snapshot();
    json_t *dev = s.devices["/dev/smp/expd0"];
    ASSERT_NE(dev, nullptr) << json_dumps(s.summary.get(), JSON_INDENT(1));
    // Comparing the whole list of names makes a member that is added or dropped fail here, not
    // just one with a wrong value.
    EXPECT_EQ(keys(dev), (std::vector<std::string>{"device", "targetAddress", "vendor", "product", "revision",
                                                   "componentVendor", "componentId", "componentRevision",
                                                   "changeCount", "phys", "snapshotIndices", "UUID", "snapshotName",
                                                   "snapshotVersion"}));
    EXPECT_EQ(str(json_object_get(dev, "targetAddress")), kA);
    EXPECT_EQ(str(json_object_get(dev, "product")), "TEST-EXP");
    EXPECT_EQ(str(json_object_get(dev, "componentVendor")), "AXIOSIL");
    EXPECT_EQ(json_integer_value(json_object_get(dev, "componentId")), 17);
    EXPECT_EQ(json_integer_value(json_object_get(dev, "changeCount")), 9);
    json_t *phys = json_object_get(dev, "phys");
    // The vacant phy counts too: it keeps its place as a null entry, so an index in the array
    // remains the phy number.
    ASSERT_EQ(json_array_size(phys), 5u);

    json_t *disk = json_array_get(phys, 1);
    EXPECT_EQ(keys(disk), (std::vector<std::string>{
                              "changeCount", "address", "identifier", "reason", "minimumPhysicalLinkRate",
                              "maximumPhysicalLinkRate", "programmedMinimumPhysicalLinkRate",
                              "programmedMaximumPhysicalLinkRate", "attachedAddress", "attachedIdentifier",
                              "attachedReason", "attachedDeviceType", "negotiatedLogicalLinkRate",
                              "negotiatedPhysicalLinkRate", "attachedSSPInitiatorPort", "attachedSTPInitiatorPort",
                              "attachedSMPInitiatorPort", "attachedSATAHost", "attachedSSPTargetPort",
                              "attachedSTPTargetPort", "attachedSMPTargetPort", "attachedSATADevice", "events",
                              "errorCounters"}));
    // "address" is the expander's own address, the same on each of its phys; the other end of the
    // link is in "attachedAddress".
    EXPECT_EQ(str(json_object_get(disk, "address")), kA);
    EXPECT_EQ(str(json_object_get(disk, "attachedAddress")), "5000cca2a1b2c002");
    EXPECT_EQ(str(json_object_get(disk, "attachedDeviceType")), "SAS/SATA");
    // end_device() states no rate, and such a phy reads 12GBps. The cascade phy below sets
    // "negotiatedPhysicalRate" to 10 and reads 6GBps.
    EXPECT_EQ(str(json_object_get(disk, "negotiatedPhysicalLinkRate")), "12GBps");
    EXPECT_TRUE(json_is_true(json_object_get(disk, "attachedSSPTargetPort")));
    EXPECT_EQ(json_integer_value(member(disk, "errorCounters.invalidDWordCount")), 3);
    EXPECT_EQ(json_integer_value(member(disk, "errorCounters.phyResetProblemCount")), 1);
    // The second event of the input, source 45 with threshold 50; the source number comes back as
    // a name.
    json_t *peak = json_array_get(json_object_get(disk, "events"), 1);
    EXPECT_EQ(str(json_object_get(peak, "name")), "Peak arbitration time");
    EXPECT_EQ(json_integer_value(json_object_get(peak, "peakDetectorThreshold")), 50);
    EXPECT_TRUE(json_is_true(json_object_get(json_array_get(phys, 0), "attachedSMPInitiatorPort")));

    // An empty phy has null attached members; a vacant one is null.
    json_t *empty = json_array_get(phys, 2);
    for (const char *m : {"attachedAddress", "attachedIdentifier", "attachedReason", "negotiatedLogicalLinkRate",
                          "negotiatedPhysicalLinkRate"})
        EXPECT_TRUE(json_is_null(json_object_get(empty, m))) << m;
    // The device type of an empty phy is the text "None", not null like the members above.
    EXPECT_EQ(str(json_object_get(empty, "attachedDeviceType")), "None");
    EXPECT_EQ(json_array_size(json_object_get(empty, "events")), 0u);
    EXPECT_TRUE(json_is_null(json_array_get(phys, 3)));
    json_t *cascade = json_array_get(phys, 4);
    EXPECT_EQ(str(json_object_get(cascade, "attachedDeviceType")), "Expander");
    EXPECT_EQ(str(json_object_get(cascade, "negotiatedPhysicalLinkRate")), "6GBps");
    EXPECT_EQ(json_integer_value(json_object_get(cascade, "attachedIdentifier")), 7);
    EXPECT_TRUE(s.errors.empty()) << lines(s.errors);

    // The address indices: each address of a phy, the expander listed once.
    EXPECT_EQ(by_key("address", kA), std::vector<std::string>{"/dev/smp/expd0"});
    EXPECT_EQ(by_key("attachedAddress", "500304800a1b2d3f"), std::vector<std::string>{"/dev/smp/expd0"});
    JsonRef keys_of = call("listExpanderDevices", "index=attachedAddress");
    std::vector<std::string> attached = texts(json_object_get(keys_of.get(), "response"));
    // Sorted so that the test doesn't depend on the order of the keys. Five phys give three
    // addresses: the empty and the vacant one add no key.
    std::sort(attached.begin(), attached.end());
    EXPECT_EQ(attached, (std::vector<std::string>{"5000cca2a1b2c002", "500304800a1b2d3f", kHba}));
}

// The same host port on phys of two expanders: both answer it, each once.
TEST_F(ExpandersPlugin, OneAttachedAddressOnTwoExpanders)
{
    nodes({"expd0", "expd1"});
    // The HBA is on three phys of expd0 and two of expd1. An index that listed an expander once
    // per phy would answer five entries for it, not two.
    write_smp({expander("expd0", kA, {kHbaPhy, kHbaPhy, kHbaPhy, "{}"}),
               expander("expd1", "500304800a1b2d3f", {kHbaPhy, kHbaPhy, end_device("5000cca2a1b2c003", 1)})});
    start();
    snapshot();
    EXPECT_EQ(by_key("attachedAddress", kHba), (std::vector<std::string>{"/dev/smp/expd0", "/dev/smp/expd1"}));
    EXPECT_EQ(by_key("address", kA), std::vector<std::string>{"/dev/smp/expd0"});
    EXPECT_EQ(by_key("address", "500304800a1b2d3f"), std::vector<std::string>{"/dev/smp/expd1"});
    EXPECT_EQ(by_key("attachedAddress", "5000cca2a1b2c003"), std::vector<std::string>{"/dev/smp/expd1"});
    // The two expander addresses differ in one digit, c or d in "1b2c3f" and "1b2d3f"; the dot
    // matches either, so both devices are answered.
    JsonRef regex = call("getExpanderDevice", "addressRegEx=\"^500304800a1b2.3f$\"");
    EXPECT_EQ(json_array_size(json_object_get(regex.get(), "response")), 2u);
}

// A Busy error log is a notice, and the phy keeps null counters.
TEST_F(ExpandersPlugin, BusyErrorLog)
{
    nodes({"expd0"});
    write_smp({expander("expd0", kA, {kHbaPhy, end_device("5000cca2a1b2c002", 0,
                                                          R"(, "faults": {"errorLog": {"result": 5}})")})});
    start();
    Snapshot s = snapshot();
    json_t *phy = json_array_get(json_object_get(s.devices["/dev/smp/expd0"], "phys"), 1);
    ASSERT_TRUE(json_is_object(phy));
    // Only the counters are lost: the phy stays an object, its events are still an array, and the
    // expander stays listed.
    EXPECT_TRUE(json_is_null(json_object_get(phy, "errorCounters")));
    EXPECT_TRUE(json_is_array(json_object_get(phy, "events")));
    // The 5 after NOTICE goes with the log's "Input/output error" and not with the result 5 set
    // above: the bad-input cases report ERROR 5 without any such result.
    EXPECT_EQ(s.errors, std::vector<std::string>{"NOTICE 5 Failed to retrieve PHY log for /dev/smp/expd0 PHY 1: Busy"});
    EXPECT_TRUE(d.child().wait_for_output(kErr + "Input/output error : Failed to retrieve PHY log for /dev/smp/expd0 PHY 1: Busy"))
        << d.output();
}

// A phy whose DISCOVER answered no phy (a null entry) while its error log
// and events were accepted: the answers are dropped, the update goes on.
TEST_F(ExpandersPlugin, AcceptedAnswersForANullEntryAreDropped)
{
    nodes({"expd0"});
    write_smp({expander("expd0", kA, {R"({"faults": {"discover": {"result": 2}}})", kHbaPhy,
                                      R"({"vacant": true, "faults": {"errorLog": {"response":
                                          "41 11 00 06 00 09 00 00 00 02 00 00 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04"}}})"})});
    // This test and the next pass "-d", and both look in the output for a message that is absent
    // from the snapshot's errors.
    start({"-v", "-w", "4", "-d", "ExpanderDeviceSnapshots"});
    Snapshot s = snapshot("refreshCache=true,timeout=30");
    json_t *phys = json_object_get(s.devices["/dev/smp/expd0"], "phys");
    // Checked with ASSERT first, because the next lines rely on three entries: null, object, null.
    // The HBA between the two nulls shows that a dropped phy neither shifts nor ends the list.
    ASSERT_EQ(json_array_size(phys), 3u) << json_dumps(s.summary.get(), JSON_INDENT(1));
    EXPECT_TRUE(json_is_null(json_array_get(phys, 0)));
    EXPECT_TRUE(json_is_object(json_array_get(phys, 1)));
    EXPECT_TRUE(json_is_null(json_array_get(phys, 2)));
    EXPECT_TRUE(s.errors.empty()) << lines(s.errors);
    EXPECT_TRUE(d.child().wait_for_output("Failed to retrieve PHY description for /dev/smp/expd0 PHY 0: Function failed"))
        << d.output();
}

// What is no expander is passed over: no dev/smp at all, a regular file
// there, a node that does not open.
TEST_F(ExpandersPlugin, NoExpandersAndNodesThatAreNone)
{
    start({"-v", "-w", "4", "-d", "ExpanderDeviceSnapshots"});
    Snapshot none = snapshot();
    EXPECT_TRUE(none.devices.empty());
    EXPECT_TRUE(none.errors.empty()) << lines(none.errors);

    // These files appear while the daemon is already running, so the snapshot below asks for a
    // refresh rather than taking the empty one from before.
    nodes({"expd1", "expd2"});
    d.root().write("dev/smp/README", "not a node\n");
    write_smp({expander("expd1", kA, {"{}"}), expander("expd2", "500304800a1b2d3f", {"{}"}, R"(, "faults": {"open": true})")});
    Snapshot s = snapshot("refreshCache=true,timeout=30");
    // Checked before the lookup below, which would itself add an entry if expd1 were missing.
    EXPECT_EQ(s.devices.size(), 1u);
    EXPECT_NE(s.devices["/dev/smp/expd1"], nullptr);
    EXPECT_TRUE(s.errors.empty()) << lines(s.errors);
    // A node that does not open is logged but is no snapshot error, unlike an expander that opens
    // and then fails to answer.
    EXPECT_TRUE(d.child().wait_for_output("Failed to open expander /dev/smp/expd2: cannot open /dev/smp/expd2: "
                                          "Input/output error"))
        << d.output();
    EXPECT_EQ(d.child().count_output("/dev/smp/README"), 0u);
}

// An expander that cannot be described is left out of the new snapshot
// with its error, and the other expander stays; identity bytes that are no
// text are kept, each such byte as \xhh; an update that fails as a whole
// (the library does not start) leaves the previous snapshot the latest.
// The fault is the first expander's, so an update that stopped at it
// would lose the one after it.
struct BadExpander {
    // Also the last part of the test's name, so each label must be unique and made of letters,
    // digits or underscores.
    std::string label;
    std::string phy;                      // expd0's phy 1 in the second file; empty: see `file`
    std::string file;                     // the whole second file, when given
    std::string error;                    // what the daemon logs (<file>: the path of smp.json); empty: none
    // Chooses the checks together with `vendor`. True: the request fails and the old snapshot
    // stays. False with a vendor: both expanders stay and no error is listed. False without one:
    // expd0 is left out and `error` is listed.
    bool whole;                           // the update fails
    std::string vendor = "";              // expd0's vendor when it stays listed
};

// googletest finds this by its name and the argument's type and uses it to print the parameter;
// without it, a struct is shown as raw bytes.
void PrintTo(const BadExpander &b, std::ostream *os)
{
    *os << b.label;
}

// WithParamInterface adds just the parameter. ExpandersPlugin is a Test already, and TestWithParam
// would bring in a second Test base.
class ExpandersBadInput : public ExpandersPlugin, public ::testing::WithParamInterface<BadExpander> {};

// Deliberately unfinished JSON: each row appends the faults object and one more brace that closes
// the phy. For example, `{"discover": {"fail": true}}}` opens two braces and closes three.
const std::string kFaulty = R"({"attached": {"address": "5000cca2a1b2c002"}, "faults": )";

// REPORT MANUFACTURER INFORMATION with vendor bytes 0xff (an unprogrammed
// field), product "TEST-EXP", revision "0100", component vendor "AXIOSIL".
const std::string kBlankVendor =
    R"({"targets": [)" +
    expander("expd0", kA, {kHbaPhy},
             R"(, "faults": {"manufacturerInfo": {"response": ")"
             "41 01 00 0e 00 09 00 00 00 00 00 00 ff ff ff ff ff ff ff ff 54 45 53 54 2d 45 58 50 20 20 20 20 "
             "20 20 20 20 30 31 30 30 41 58 49 4f 53 49 4c 20 00 11 02 00 00 00 00 00 00 00 00 00\"}}") +
    ", " + expander("expd1", "500304800a1b2d3f", {kHbaPhy}) + "]}";

// A row fills either `phy` or `file` and leaves the other empty. A faulty phy is placed second in
// expd0's list, which is why those messages say PHY 1.
INSTANTIATE_TEST_SUITE_P(
    Expanders, ExpandersBadInput,
    ::testing::Values(
        BadExpander{"discoverFails", kFaulty + R"({"discover": {"fail": true}}})", "",
                    "Failed to execute PHY description req for /dev/smp/expd0 PHY 1: SMP request failed: "
                    "Input/output error",
                    false},
        BadExpander{"errorLogFails", kFaulty + R"({"errorLog": {"fail": true}}})", "",
                    "Failed to obtain PHY log for /dev/smp/expd0 PHY 1: SMP request failed: Input/output error", false},
        BadExpander{"eventsFail", kFaulty + R"({"events": {"fail": true}}})", "",
                    "Failed to obtain PHY events for /dev/smp/expd0 PHY 1: SMP request failed: Input/output error",
                    false},
        BadExpander{"shortDiscover",
                    kFaulty + R"({"discover": {"response": "41 10 00 00 00 09 00 00 00 01 00 00 10 0b"}}})", "",
                    "Failed to execute PHY description req for /dev/smp/expd0 PHY 1: response too short", false},
        BadExpander{"shortErrorLog", kFaulty + R"({"errorLog": {"response": "41 11 00 05 00 09 00 00 00 01 00 00"}}})",
                    "", "Failed to obtain PHY log for /dev/smp/expd0 PHY 1: response too short", false},
        BadExpander{"shortEvents", kFaulty + R"({"events": {"response": "41 14 00 02 00 09 00 00 00 01 00 00 00"}}})",
                    "", "Failed to obtain PHY events for /dev/smp/expd0 PHY 1: response too short", false},
        BadExpander{"noFrame", kFaulty + R"({"discover": {"response": "41"}}})", "",
                    "Failed to execute PHY description req for /dev/smp/expd0 PHY 1: response too short", false},
        BadExpander{"blankVendor", "", kBlankVendor, "", false, "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff"},
        BadExpander{"initFault", "", R"({"faults": {"init": true}})",
                    "Failed to initialise SMP library: initialisation failed (the machine's init switch is set)", true},
        BadExpander{"malformed", "", R"({"targets": [{"name": "expd0", "address": "5003048"}]})",
                    "Failed to initialise SMP library: libsmp: <file>: targets[0].address: shorter than 16 bytes",
                    true}),
    [](const ::testing::TestParamInfo<BadExpander> &info) { return info.param.label; });

TEST_P(ExpandersBadInput, OnlyWhatFailsIsLeftOut)
{
    const BadExpander &b = GetParam();
    nodes({"expd0", "expd1"});
    // The good state that each row starts from. Phy 1 of expd0 is empty here and is the one that
    // `b.phy` replaces.
    write_smp({expander("expd0", kA, {kHbaPhy, "{}"}), expander("expd1", "500304800a1b2d3f", {kHbaPhy})});
    start();
    Snapshot first = snapshot();
    ASSERT_EQ(first.devices.size(), 2u);

    if (b.file.empty())
        write_smp({expander("expd0", kA, {kHbaPhy, b.phy}), expander("expd1", "500304800a1b2d3f", {kHbaPhy})});
    else
        d.root().write("platform/smp.json", b.file);
    std::string error = b.error;
    size_t at = error.find("<file>");
    if (at != std::string::npos)
        error.replace(at, 6, d.root().at("platform/smp.json"));
    if (b.whole) {
        // Uses call() because snapshot() would demand success. The refresh request has to end with
        // code 145.
        call("getExpanderDeviceSummary", "refreshCache=true,timeout=2", 145);
        EXPECT_TRUE(d.child().wait_for_output(kErr + "Input/output error : " + error)) << error << "\n" << d.output();
        // Without refreshCache the daemon answers its latest snapshot, which must still be the
        // first one, with both expanders.
        JsonRef latest = call("getExpanderDeviceSummary");
        EXPECT_EQ(str(json_object_get(latest.get(), "snapshotUUID")), first.uuid);
        EXPECT_EQ(json_array_size(member(latest.get(), "response.devices")), 2u);
    } else if (!b.vendor.empty()) {
        Snapshot s = snapshot("refreshCache=true,timeout=30");
        EXPECT_NE(s.uuid, first.uuid);
        ASSERT_EQ(s.devices.size(), 2u) << json_dumps(s.summary.get(), JSON_INDENT(1));
        EXPECT_TRUE(s.errors.empty()) << lines(s.errors);
        // Each of the eight bytes turns into four characters, a backslash, x and two digits, so
        // the vendor is 32 characters long. The fields after it are unaffected.
        EXPECT_EQ(str(json_object_get(s.devices["/dev/smp/expd0"], "vendor")), b.vendor);
        EXPECT_EQ(str(json_object_get(s.devices["/dev/smp/expd0"], "product")), "TEST-EXP");
        EXPECT_EQ(str(json_object_get(s.devices["/dev/smp/expd1"], "vendor")), "MORVEK");
        EXPECT_EQ(by_key("address", kA), std::vector<std::string>{"/dev/smp/expd0"});
    } else {
        Snapshot s = snapshot("refreshCache=true,timeout=30");
        EXPECT_NE(s.uuid, first.uuid);
        EXPECT_EQ(s.devices.size(), 1u) << json_dumps(s.summary.get(), JSON_INDENT(1));
        ASSERT_NE(s.devices["/dev/smp/expd1"], nullptr);
        EXPECT_EQ(json_array_size(json_object_get(s.devices["/dev/smp/expd1"], "phys")), 1u);
        EXPECT_EQ(s.errors, std::vector<std::string>{"ERROR 5 " + error});
        // The indices follow the new snapshot. expd0's address now finds nothing, which is code 2,
        // and the HBA that was on both expanders leads to expd1 alone.
        call("getExpanderDevice", "address=" + kA, 2);
        EXPECT_EQ(by_key("attachedAddress", kHba), std::vector<std::string>{"/dev/smp/expd1"});
    }
    EXPECT_TRUE(d.child().running());
}

// ---- The bundled appliance ------------------------------------------------

// The logical disk of each bay that has one, from the appliance's topology.
std::map<int, uint64_t> bay_disks()
{
    // If the text does not parse, the lookups on null give null, the loops do not run and the map
    // stays empty; the caller's check for ten disks catches that.
    JsonRef topo(json_loads(read_file(source_path("machines/appliance/platform/topo.json")).c_str(), 0, nullptr));
    std::map<int, uint64_t> out;
    size_t i, j, k, l;
    json_t *bay, *child, *group, *prop;
    json_array_foreach(json_object_get(json_array_get(json_object_get(topo.get(), "hc"), 0), "children"), i, bay) {
        if (str(json_object_get(bay, "name")) != "bay")
            continue;
        json_array_foreach(json_object_get(bay, "children"), j, child) {
            json_array_foreach(json_object_get(child, "propertyGroups"), k, group) {
                json_array_foreach(json_object_get(group, "properties"), l, prop) {
                    if (str(json_object_get(prop, "name")) == "logical-disk") {
                        // "c0t" takes three characters and the WWN the next 16, so substr(3, 16)
                        // cuts out the WWN: c0t5000CCA2A1B2C000d0 gives 0x5000cca2a1b2c000. A
                        // controller number of two digits would shift it.
                        std::string disk = str(json_object_get(prop, "string"));  // c0t<WWN>d0
                        out[(int)json_integer_value(json_object_get(bay, "instance"))] =
                            std::stoull(disk.substr(3, 16), nullptr, 16);
                    }
                }
            }
        }
    }
    return out;
}

// Writes an address the way the daemon does: 16 lower-case hex digits with leading zeros. The
// buffer has one more place for the closing null. The cast matches %llx on platforms where
// uint64_t is unsigned long.
std::string sas(uint64_t a)
{
    char text[17];
    snprintf(text, sizeof(text), "%016llx", (unsigned long long)a);
    return text;
}

class ExpandersAppliance : public ExpandersPlugin {
protected:
    ExpandersAppliance() : ExpandersPlugin(source_path("machines/appliance")) {}
};

// The layout expected of each expander: phys 0 to 3 on one HBA, 4 to 7 on the other, 8 to 19 for
// bays 0 to 11, 20 to 23 empty, 24 to 27 vacant.
TEST_F(ExpandersAppliance, BaysHbasAndVacantPhys)
{
    start();
    EXPECT_TRUE(d.child().wait_for_output("Initialising Expander monitor\n")) << d.output();
    Snapshot s = snapshot();
    ASSERT_EQ(s.devices.size(), 2u) << json_dumps(s.summary.get(), JSON_INDENT(1));
    EXPECT_TRUE(s.errors.empty()) << lines(s.errors);
    std::map<int, uint64_t> disks = bay_disks();
    ASSERT_EQ(disks.size(), 10u);
    struct Side {
        const char *device, *address;
        uint64_t port;                    // disk port: WWN + 1 on A, + 2 on B
        // The phy number on the disk's side of the link, 0 for expd0 and 1 for expd1. The HBA
        // check below also uses it to tell the two sides apart.
        int disk_phy;
    };
    // Declared outside the loop because it is needed after it. By then it holds the address from
    // phy 0 of expd1, and the last index query shows that expd0 has the same HBA.
    std::string hba;
    for (const Side &side : {Side{"/dev/smp/expd0", "500304800a1b2c3f", 1, 0}, Side{"/dev/smp/expd1", "500304800a1b2d3f", 2, 1}}) {
        json_t *dev = s.devices[side.device];
        ASSERT_NE(dev, nullptr) << side.device;
        EXPECT_EQ(str(json_object_get(dev, "targetAddress")), side.address);
        json_t *phys = json_object_get(dev, "phys");
        ASSERT_EQ(json_array_size(phys), 28u);
        for (int p = 0; p < 28; p++) {
            json_t *phy = json_array_get(phys, p);
            std::string where = std::string(side.device) + " phy " + std::to_string(p);
            if (p >= 24) {
                EXPECT_TRUE(json_is_null(phy)) << where;
                continue;
            }
            ASSERT_TRUE(json_is_object(phy)) << where;
            EXPECT_EQ(str(json_object_get(phy, "address")), side.address) << where;
            std::string attached = str(json_object_get(phy, "attachedAddress"));
            if (p < 8) {
                // The two HBAs, initiators on every protocol.
                if (p == 0)
                    hba = attached;
                // Works in both directions: phys 1 to 3 must match phy 0, and phys 4 to 7 must
                // differ from it.
                EXPECT_EQ(attached == hba, p < 4) << where;
                EXPECT_TRUE(json_is_true(json_object_get(phy, "attachedSSPInitiatorPort"))) << where;
                EXPECT_TRUE(json_is_true(json_object_get(phy, "attachedSTPInitiatorPort"))) << where;
                EXPECT_TRUE(json_is_true(json_object_get(phy, "attachedSMPInitiatorPort"))) << where;
                // Each HBA gives four phys to each expander, 0 to 3 to expd0 and 4 to 7 to expd1.
                // Phy 6 thus expects 2 on expd0 and 6 on expd1.
                EXPECT_EQ(json_integer_value(json_object_get(phy, "attachedIdentifier")),
                          p % 4 + (side.disk_phy == 0 ? 0 : 4))
                    << where;
            } else if (p < 20 && disks.count(p - 8) != 0) {
                // Phy 10 is bay 2, and its address is that disk's WWN plus 1 on expd0 or plus 2 on
                // expd1. The count() in the condition comes first because [] would add a disk of 0
                // for an empty bay.
                EXPECT_EQ(attached, sas(disks[p - 8] + side.port)) << where;
                EXPECT_EQ(json_integer_value(json_object_get(phy, "attachedIdentifier")), side.disk_phy) << where;
                EXPECT_EQ(str(json_object_get(phy, "attachedDeviceType")), "SAS/SATA") << where;
            } else {
                EXPECT_TRUE(json_is_null(json_object_get(phy, "attachedAddress"))) << where;
                EXPECT_EQ(str(json_object_get(phy, "attachedDeviceType")), "None") << where;
            }
            // Holds for HBA and disk phys alike: whatever is attached has a rate, counters and
            // five events.
            if (!json_is_null(json_object_get(phy, "attachedAddress"))) {
                EXPECT_EQ(str(json_object_get(phy, "negotiatedPhysicalLinkRate")), "12GBps") << where;
                EXPECT_TRUE(json_is_object(json_object_get(phy, "errorCounters"))) << where;
                EXPECT_EQ(json_array_size(json_object_get(phy, "events")), 5u) << where;
            }
        }
    }
    EXPECT_EQ(by_key("attachedAddress", hba), (std::vector<std::string>{"/dev/smp/expd0", "/dev/smp/expd1"}));
    EXPECT_EQ(by_key("address", "500304800a1b2c3f"), std::vector<std::string>{"/dev/smp/expd0"});

    // The same device through the command-line client, which prints members as "name = value"
    // text.
    auto [rc, out] = run({build_path("bin/hmonc"), "-s", d.address(), "getExpanderDevice", "device=/dev/smp/expd0"});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("targetAddress = 500304800a1b2c3f"), std::string::npos) << out;
}

// A Busy error log set in the machine, then a phy event: about 30 seconds
// later a snapshot carries the notice and the phy its null counters.
TEST_F(ExpandersAppliance, PhyEventBringsTheBusyLog)
{
    start();
    Snapshot before = snapshot();
    JsonRef smp(json_loads(d.root().read("platform/smp.json").c_str(), JSON_PRESERVE_ORDER, nullptr));
    // Target 0 is expd0, as the notice below confirms, and phy 9 is the one for bay 1.
    json_t *phy9 = json_array_get(member(json_array_get(json_object_get(smp.get(), "targets"), 0), "phys"), 9);
    ASSERT_TRUE(json_is_object(phy9));
    // The new object belongs to `phy9` from here on, which is itself part of `smp`, so the dump
    // below contains the fault. It is the same fault as in BusyErrorLog.
    json_object_set_new(phy9, "faults", json_pack("{s:{s:i}}", "errorLog", "result", 5));
    char *text = json_dumps(smp.get(), JSON_INDENT(1) | JSON_PRESERVE_ORDER);
    ASSERT_NE(text, nullptr);
    d.root().write("platform/smp.json", text);
    free(text);
    // Taken before the event is posted. The time simctl needs can then only lengthen the measured
    // wait, never make it look too short.
    auto posted = std::chrono::steady_clock::now();
    auto [rc, out] = run({build_path("bin/simctl"), "sysevent", "EC_hba", "ESC_sas_phy_event"},
                         {{"PLATFORM_ROOT", d.root().path()}});
    ASSERT_EQ(rc, 0) << out;
    // Waits for the update that the event brings instead of asking for a refresh, which would not
    // show that the event works. The timeout of 90 leaves room for the delay of about 30 seconds.
    Snapshot after = snapshot("waitForUpdate=true,timeout=90");
    EXPECT_GE(std::chrono::steady_clock::now() - posted, std::chrono::seconds(29));
    EXPECT_NE(after.uuid, before.uuid);
    EXPECT_EQ(after.errors, std::vector<std::string>{"NOTICE 5 Failed to retrieve PHY log for /dev/smp/expd0 PHY 9: Busy"});
    json_t *phy = json_array_get(json_object_get(after.devices["/dev/smp/expd0"], "phys"), 9);
    EXPECT_TRUE(json_is_null(json_object_get(phy, "errorCounters")));
    EXPECT_EQ(str(json_object_get(phy, "attachedDeviceType")), "SAS/SATA");
    // The earlier snapshot had counters for this phy, so the null comes from the busy log.
    // `before` is still in scope, which keeps this pointer valid.
    json_t *same = json_array_get(json_object_get(before.devices["/dev/smp/expd0"], "phys"), 9);
    EXPECT_TRUE(json_is_object(json_object_get(same, "errorCounters")));
}

} // namespace
