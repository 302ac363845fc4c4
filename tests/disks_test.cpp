// The disks plug-in end to end: hmond as a child process with the build's
// plug-in folder, on small machines written by each test (drives.json and
// the nodes simctl makes from it, disks.json, kstat.json) and on the
// bundled appliance, whose disks are checked against its topology and its
// expanders' wiring. Requests go through the client library; changes are
// made by replacing disks.json and asking for a fresh snapshot or posting
// a system event.

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <jansson.h>

#include "daemon.h"
#include "hmon_test.h"
#include "json_view.h"

using namespace hmon_test;

namespace {


// Writes each byte as two digits and a blank, for example "18 00 00 78 ". The buffer of four holds
// exactly the two digits, the blank and the terminating zero.
std::string hex(const std::vector<uint8_t> &b)
{
    std::string out;
    char h[4];
    for (uint8_t c : b) {
        snprintf(h, sizeof(h), "%02x ", c);
        out += h;
    }
    return out;
}

// Stores the value with its highest byte first: for i = 0 the shift is 56, for i = 7 it is 0. The
// caller must have room for eight bytes from at on, as there is no check here.
void put64(std::vector<uint8_t> &d, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        d[at + i] = (uint8_t)(v >> (56 - 8 * i));
}

// A SAS phy descriptor without events: attached to an expander phy, or to nothing.
std::vector<uint8_t> phy(uint8_t id, uint64_t address, uint64_t expander, uint8_t expander_phy)
{
    // The descriptor has a fixed size of 52 bytes, and the 48 in byte 3 is the length after the
    // first four. An expander address of 0 means that nothing is attached, and byte 4 is then 0 as
    // well. The two addresses occupy bytes 8 to 15 and 16 to 23.
    std::vector<uint8_t> d(52, 0);
    d[1] = id;
    d[3] = 48;
    d[4] = expander != 0 ? 0x21 : 0x00;
    d[5] = 0x1b;
    put64(d, 8, address);
    put64(d, 16, expander);
    d[24] = expander_phy;
    d[50] = 12;
    return d;
}

// Page 0x18 of a dual-ported drive: one parameter per port, one phy each.
std::string sas_page(uint64_t wwn, uint64_t expander_a, uint64_t expander_b)
{
    // The port addresses follow the drive's name: for 5000cca2a1b2c001 port 1 has ...c002 and port
    // 2 has ...c003. Drives in one machine therefore need names at least three apart, or their
    // addresses would overlap.
    std::vector<uint8_t> body;
    for (int port = 0; port < 2; port++) {
        std::vector<uint8_t> p = phy((uint8_t)port, wwn + 1 + port, port == 0 ? expander_a : expander_b, 9);
        // Eight bytes precede the phy descriptor. The length in the fourth byte leaves out the
        // first four, so it is 4 + 52 = 56, and the whole parameter is 60 bytes long.
        std::vector<uint8_t> param = {0, (uint8_t)(port + 1), 0x03, (uint8_t)(4 + p.size()), 6, 0, 1, 1};
        param.insert(param.end(), p.begin(), p.end());
        body.insert(body.end(), param.begin(), param.end());
    }
    // The page length covers the body only: two parameters of 60 bytes make 120, written as 00 78,
    // and the page with its four-byte header is 124 bytes.
    std::vector<uint8_t> page = {0x18, 0, (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
    page.insert(page.end(), body.begin(), body.end());
    return hex(page);
}

// Describes one drive for disk_json(). The texts are pasted into the JSON as they stand, without
// escaping, so each must already be valid there.
struct DiskSpec {
    // The order of the arguments puts the ones most often given first; a test that wants another
    // status has to spell out those before it. The constructor is not explicit, so a braced list
    // in the call of disks() becomes a DiskSpec by itself.
    DiskSpec(std::string n, std::string a = "", std::string c = "scsi", std::string m = "", std::string o = "",
             std::string st = R"({"name": "status", "uint32": 1})")
        : name(std::move(n)), attrs(std::move(a)), ctype(std::move(c)), more(std::move(m)), opath(std::move(o)),
          status(std::move(st))
    {
    }
    std::string name;
    std::string attrs;  // typed members after "opath" and "status"; empty: none more
    std::string ctype;
    std::string more;   // further members of the drive, each with a leading ", "
    std::string opath;  // empty: /dev/rdsk/<name>s0
    std::string status; // the "status" member; empty: none
};

// Builds the JSON object of one drive with a single controller c0 and a single alias that has the
// drive's own name. The text in more is added last, inside the closing brace, which is why it has
// to begin with a comma.
std::string disk_json(const DiskSpec &s)
{
    std::string opath = s.opath.empty() ? "/dev/rdsk/" + s.name + "s0" : s.opath;
    std::string attrs = R"({"name": "opath", "string": ")" + opath + "\"}";
    // The path is always the first attribute, so status and the further members can each bring
    // their own comma in front and either may be missing.
    if (!s.status.empty())
        attrs += ", " + s.status;
    if (!s.attrs.empty())
        attrs += ", " + s.attrs;
    return R"({"name": ")" + s.name + R"(", "attributes": [)" + attrs +
           R"(], "controllers": [{"name": "c0", "attributes": [{"name": "ctype", "string": ")" + s.ctype +
           R"("}]}], "aliases": [{"name": ")" + s.name + R"(", "attributes": [{"name": "lun", "uint32": 0}]}])" + s.more + "}";
}

// Base fixture for the disk tests. drives() describes the simulated devices and makes their nodes,
// disks() describes what the daemon is told about them, and start() comes after both. A test may
// leave drives() out, and then the disks are listed but their devices cannot be opened.
class DisksPlugin : public ::testing::Test {
protected:
    explicit DisksPlugin(const std::string &machine = "") : d(machine) {}

    Daemon d;

    // drives.json from {ctd, transport, wwn}; every drive without TCG support; then their nodes.
    void drives(const std::vector<std::vector<std::string>> &list)
    {
        // Each inner list must have three entries, in the order name, transport, WWN, since they
        // are taken by index.
        std::string text;
        for (const auto &d3 : list)
            text += std::string(text.empty() ? "" : ", ") + R"({"ctd": ")" + d3[0] + R"(", "transport": ")" + d3[1] +
                    R"(", "family": "none", "wwn": ")" + d3[2] + "\"}";
        d.root().write("platform/drives.json", R"({"drives": [)" + text + "]}");
        // The tool reads drives.json from the folder in PLATFORM_ROOT and makes the device nodes
        // from it, so the file has to be written first.
        auto [rc, out] = run({build_path("bin/simctl"), "drive", "nodes"}, {{"PLATFORM_ROOT", d.root().path()}});
        ASSERT_EQ(rc, 0) << out;
    }

    void disks(const std::vector<DiskSpec> &list, const std::string &more = "")
    {
        std::string text;
        for (const DiskSpec &s : list)
            text += std::string(text.empty() ? "" : ",\n ") + disk_json(s);
        // Replaces the whole file, which is how a test changes the set of disks while the daemon
        // runs.
        d.root().write("platform/disks.json", "{" + more + R"("drives": [)" + text + "]}");
    }

    void start(const std::vector<std::string> &args = {"-v", "-w", "4"})
    {
        // The plug-in folder is added to whatever arguments the test gives, so a test that
        // overrides the defaults for more debug output does not have to repeat it.
        std::vector<std::string> all = args;
        all.push_back("-P");
        all.push_back(plugin_dir());
        ASSERT_TRUE(d.start(all)) << d.output();
    }

    // Makes a request without authority and compares the return code with expect. A mismatch is
    // reported with the full answer, and the test continues with that answer.
    JsonRef call(const std::string &cmd, const std::string &params = "", int expect = 0)
    {
        JsonRef answer;
        int rc = d.exec(cmd, params, false, answer.out(), nullptr, "none", 120000);
        EXPECT_EQ(rc, expect) << cmd << " " << params << "\n" << json_dumps(answer.get(), JSON_INDENT(1));
        return answer;
    }

    // The latest snapshot's disks by diskID, and its errors as "<severity> <code> <text>".
    struct Snapshot {
        JsonRef summary, info;
        // The pointers are borrowed from summary in the same struct and last as long as it does.
        // Reading an unknown diskID with [] gives a null pointer and adds an entry.
        std::map<std::string, json_t *> disks;
        std::vector<std::string> errors;
        std::string uuid;
    };

    // The errors are fetched with the UUID from the summary just received, so the disks and the
    // errors describe the same snapshot. Parameters such as refreshCache or waitForUpdate go to
    // the first request, which decides which snapshot that is.
    Snapshot snapshot(const std::string &params = "")
    {
        Snapshot s;
        s.summary = call("getDiskSummary", params);
        size_t i;
        json_t *o = nullptr;
        json_array_foreach(member(s.summary.get(), "response.diskIDs"), i, o)
            s.disks[str(json_object_get(o, "diskID"))] = o;
        s.uuid = str(json_object_get(s.summary.get(), "snapshotUUID"));
        s.info = call("getDiskSnapshot", "snapshotUUID=\"" + s.uuid + "\"");
        s.errors = error_lines(member(s.info.get(), "response.errors"));
        // After the reversal the errors are in the order in which they occurred, so the tests can
        // write their expectations drive by drive.
        std::reverse(s.errors.begin(), s.errors.end()); // the stack lists the latest first
        return s;
    }

    // The disks one index key answers, by diskID.
    std::vector<std::string> by_key(const std::string &index, const std::string &key)
    {
        // An index such as attachedAddress can lead to several disks, hence a list. It is sorted
        // so that the result does not depend on the order of the answer.
        JsonRef a = call("getDisk", index + "=" + key);
        std::vector<std::string> out;
        size_t i;
        json_t *disk;
        json_array_foreach(json_object_get(a.get(), "response"), i, disk) out.push_back(str(json_object_get(disk, "diskID")));
        std::sort(out.begin(), out.end());
        return out;
    }
};

// JSON_ENCODE_ANY is needed for values that are neither object nor array, which jansson otherwise
// refuses to write. A null pointer makes json_dumps() return null and is shown as "(null)". The
// text is allocated by jansson and has to be freed here.
std::string dump(json_t *v)
{
    char *s = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = s != nullptr ? s : "(null)";
    free(s);
    return out;
}

std::string lines(const std::vector<std::string> &v)
{
    std::string out;
    for (const std::string &s : v)
        out += s + "\n";
    return out;
}

// The error numbers as they appear in the text form of an error, each with the blank that
// separates it from the message.
const std::string kIo = "5 ", kNoMem = "12 ", kInval = "22 ";

TEST_F(DisksPlugin, DriveFilterAndDevicePaths)
{
    // The prefix has 10 characters, so the full name gives a path of 1023. The three drives built
    // from it below approach the limit from both sides.
    std::string long_name(1023 - 10, 'c'); // "/dev/rdsk/" + 1013 characters
    // c0t2d0 to c0t5d0 are to be dropped without an error: a removable drive, one with status 0,
    // one without a status and one with a path under /iscsi. The drives after them pass the filter
    // and test how the device path is made.
    disks({{"c0t1d0", R"({"name": "vendor_id", "string": "HGST"})"},
           {"c0t2d0", R"({"name": "removable", "boolean": true})"},
           {"c0t3d0", "", "scsi", "", "", R"({"name": "status", "uint32": 0})"},
           {"c0t4d0", "", "scsi", "", "", ""},
           {"c0t5d0", "", "scsi", R"(, "paths": [{"name": "/pci@0,0/iport@1"}, {"name": "/iscsi/disk@0"}])"},
           {"c0t6d0", "", "scsi", "", "/dev/dsk/c0t6d0"},
           {"c0t7d0", "", "scsi", "", "/dev/rdsk/" + long_name.substr(0, long_name.size() - 2) + "s"},
           {"c0t8d0", "", "scsi", "", "/dev/rdsk/" + long_name.substr(0, long_name.size() - 1) + "s"},
           {"c0t9d0", "", "scsi", "", "/dev/rdsk/" + long_name + "s"},
           {"c0t10d0", "", "scsi", "", "no-slash"},
           // The device of c0t1d0 a second time: refused, with why.
           {"c0t11d0", "", "scsi", "", "/dev/rdsk/c0t1d0s0"}});
    // The extra debug type is needed for the "CTD for" line checked at the end of this test.
    start({"-v", "-w", "4", "-d", "DiskSnapshots"});
    EXPECT_TRUE(d.child().wait_for_output("Initialising disk monitor\n")) << d.output();
    Snapshot s = snapshot();
    std::vector<std::string> ids;
    for (const auto &[id, disk] : s.disks)
        ids.push_back(id);
    // Eleven drives are described. Four are filtered, three have no usable path and one repeats a
    // device, which leaves three.
    EXPECT_EQ(ids, (std::vector<std::string>{"c0t1d0", "c0t6d0", "c0t7d0"}));
    EXPECT_EQ(str(json_object_get(s.disks["c0t1d0"], "device")), "/dev/rdsk/c0t1d0p0");
    EXPECT_EQ(str(member(s.disks["c0t1d0"], "attrs.vendorId")), "HGST");
    EXPECT_EQ(str(json_object_get(s.disks["c0t6d0"], "device")), "/dev/dsk/c0t6d0"); // no 's': unchanged
    // 1023 characters fit; 1023 with "p0" for the last 's' no longer do, nor do 1024.
    EXPECT_EQ(str(json_object_get(s.disks["c0t7d0"], "device")).size(), 1023u);
    // The three failures are c0t8d0 and c0t9d0, whose paths are too long, and c0t10d0, whose path
    // has no slash.
    std::vector<std::string> want(3, "ERROR " + kInval + "Unable to obtain disk path");
    std::vector<std::string> path_errors;
    for (const std::string &e : s.errors)
        if (e.find("disk path") != std::string::npos)
            path_errors.push_back(e);
    EXPECT_EQ(path_errors, want) << lines(s.errors);
    // c0t11d0 ends up with the same device as c0t1d0 once "s0" has become "p0". The device has to
    // be unique in a snapshot, so the later drive is refused and the earlier one stays.
    const std::string refused =
        "ERROR 17 Failed to add disk to snapshot: another object has its device \"/dev/rdsk/c0t1d0p0\"";
    EXPECT_EQ(std::count(s.errors.begin(), s.errors.end(), refused), 1) << lines(s.errors);
    // No drive has a node here: every reservation read says so, and nothing else fails.
    for (const std::string &e : s.errors)
        EXPECT_TRUE(e.find("disk path") != std::string::npos || e.find("Unable to open /dev/") != std::string::npos ||
                    e.find("libscsi") != std::string::npos || e == refused)
            << e;
    EXPECT_TRUE(d.child().wait_for_output("CTD for /dev/dsk/c0t6d0 is c0t6d0\n")) << d.output();
}

TEST_F(DisksPlugin, MembersIndicesAndStatistics)
{
    drives({{"c0t5000CCA2A1B2C001d0", "scsi", "5000CCA2A1B2C001"}});
    // The first entry holds the I/O counters and the second, with ",err" in its name, the error
    // counters. The drive refers to them by the name "sd4" in its "statistics" member, and no two
    // of the I/O numbers are equal, so a mix-up would show.
    d.root().write("platform/kstat.json", R"({"kstats": [
        {"module": "sd", "instance": 4, "name": "sd4", "class": "disk", "type": "io",
         "data": {"nread": 4096, "nwritten": 8192, "reads": 3, "writes": 5, "rtime": 70, "wtime": 11}},
        {"module": "sderr", "instance": 4, "name": "sd4,err", "class": "device_error", "type": "named",
         "data": [{"name": "Soft Errors", "type": "uint32", "value": 2}, {"name": "Hard Errors", "type": "uint32", "value": 1},
                  {"name": "Transport Errors", "type": "uint32", "value": 7}]}]})");
    const uint64_t w = 0x5000cca2a1b2c001;
    std::vector<uint8_t> page;
    DiskSpec sas{"c0t5000CCA2A1B2C001d0", R"({"name": "serial", "string": "VAHD4XKL"})"};
    // The drive has two media although only the first is to be reported, and its second port gets
    // expander address 0, which makes that phy unattached.
    sas.more = R"(, "paths": [{"name": "/pci@0,0/iport@f0"}, {"name": "/pci@0,0/iport@f1"}],
        "media": [{"name": "m0", "attributes": [{"name": "size", "uint64": 4096}]}, {"name": "m1"}],
        "statistics": "sd4", "temperature": [{"name": "temp", "uint32": 34}],
        "scsi": {"logPages": {"18": ")" +
               sas_page(w, 0x500304800a1b2c3f, 0) + R"("}})";
    disks({sas});
    start();
    Snapshot s = snapshot();
    json_t *disk = s.disks["c0t5000CCA2A1B2C001d0"];
    // Without this the checks below would run on a null object and hide the real cause.
    ASSERT_NE(disk, nullptr) << json_dumps(s.summary.get(), JSON_INDENT(1));
    // The list fixes the order of the members as well as their names; the last four belong to the
    // snapshot rather than to the disk.
    EXPECT_EQ(keys(disk), (std::vector<std::string>{"type", "diskID", "attrs", "logParameters", "authorization",
                                                    "nvmeProperties", "scsiReservationStatus", "device", "media",
                                                    "controllers", "aliases", "paths", "performanceStats",
                                                    "diagnosticStats", "temperatureStats", "snapshotIndices", "UUID",
                                                    "snapshotName", "snapshotVersion"}));
    EXPECT_EQ(str(member(disk, "media.name")), "m0"); // the first medium alone
    EXPECT_EQ(json_integer_value(member(disk, "media.size")), 4096);
    // The paths become member names with empty objects as values. They contain no dot, so member()
    // can still take them as one step of its dotted path.
    EXPECT_EQ(keys(json_object_get(disk, "paths")), (std::vector<std::string>{"/pci@0,0/iport@f0", "/pci@0,0/iport@f1"}));
    EXPECT_EQ(json_object_size(member(disk, "paths./pci@0,0/iport@f0")), 0u);
    EXPECT_EQ(str(member(disk, "controllers.c0.ctype")), "scsi");
    EXPECT_EQ(str(member(disk, "aliases.c0t5000CCA2A1B2C001d0.name")), "c0t5000CCA2A1B2C001d0");
    EXPECT_EQ(json_integer_value(member(disk, "performanceStats.nread")), 4096);
    EXPECT_EQ(json_integer_value(member(disk, "performanceStats.rtime")), 70);
    // The counters are read by their names in the error entry: "Hard Errors" gives nhardErrors and
    // "Transport Errors" gives ntransportErrors.
    EXPECT_EQ(json_integer_value(member(disk, "diagnosticStats.nhardErrors")), 1);
    EXPECT_EQ(json_integer_value(member(disk, "diagnosticStats.ntransportErrors")), 7);
    EXPECT_EQ(json_integer_value(member(disk, "temperatureStats.temp")), 34);
    // A drive without TCG support: its status says so; it holds no reservations.
    EXPECT_EQ(dump(json_object_get(disk, "authorization")),
              R"({"authorizationSupported":false,"authorizationEnabled":false,"locked":false})");
    EXPECT_EQ(json_array_size(member(disk, "scsiReservationStatus.keys")), 0u);
    EXPECT_TRUE(json_is_null(json_object_get(disk, "nvmeProperties")));
    // One phy attached, one not: both addresses in "address", the attached one alone in "attachedAddress".
    json_t *params = json_object_get(disk, "logParameters");
    ASSERT_EQ(json_array_size(params), 2u);
    // The second port has a phy but nothing attached to it, so the member is null and must not put
    // a zero address into the index.
    EXPECT_TRUE(json_is_null(json_object_get(json_array_get(json_object_get(json_array_get(params, 1), "phys"), 0),
                                             "attachedAddress")));
    std::vector<std::string> one = {"c0t5000CCA2A1B2C001d0"};
    // The index takes addresses as lower-case text. These two are the drive's name ...c001 plus 1
    // and plus 2, one for each port.
    EXPECT_EQ(by_key("address", "5000cca2a1b2c002"), one);
    EXPECT_EQ(by_key("address", "5000cca2a1b2c003"), one);
    EXPECT_EQ(by_key("attachedAddress", "500304800a1b2c3f"), one);
    // The drive has its node, its page and its counters, so nothing about it may be reported as an
    // error.
    EXPECT_TRUE(s.errors.empty()) << lines(s.errors);
}

// What a drive's node answers to LOG SENSE, and what the disk then shows.
struct PageFault {
    // Faults that are "" add no "faults" member at all. An empty list of errors in a row means
    // that the log page is expected to be read.
    const char *faults;  // the drive's "faults" member, or "" for none
    bool page;           // whether the drive has page 0x18
    std::vector<std::string> errors;
    bool empty = false;  // the page is "", not even its header
};

TEST_F(DisksPlugin, LogSenseFailuresKeepTheDisk)
{
    // The transfer rows change the number of bytes delivered for the four-byte header: one fewer
    // gives 3, two more give 6, and an empty page gives 0. The last row's fault concerns the ioctl
    // that reads reservation keys, so there the log page succeeds and another part of the disk
    // fails.
    const PageFault rows[] = {
        {R"({"checkCondition": [5, 36, 0]})", true, {"ERROR " + kIo + "log sense failed: ILLEGAL REQUEST - invalid field in cdb"}},
        {R"({"scsiStatus": 8})", true, {"ERROR " + kIo + "log sense failed: 0x8"}},
        {R"({"scsiStatus": 2})", true, {"ERROR " + kIo + "log sense failed: 0x2"}},
        {R"({"transfer": -1})", true, {"ERROR " + kIo + "buffer size mismatch (expected 4, got 3)"}},
        {R"({"transfer": 2})", true, {"ERROR " + kIo + "buffer size mismatch (expected 4, got 6)"}},
        {"", false, {"ERROR " + kIo + "log sense failed: ILLEGAL REQUEST - invalid field in cdb"}},
        {"", true, {"ERROR " + kIo + "buffer size mismatch (expected 4, got 0)"}, true},
        {R"({"ioctls": {"0x4D05": "EIO"}})", true, {}},
    };
    std::vector<std::vector<std::string>> list;
    std::vector<DiskSpec> specs;
    for (size_t i = 0; i < std::size(rows); i++) {
        char wwn[20];
        // The 13 fixed digits and three counted ones make a 16-digit name: 100, 110 and so on up
        // to 170. The step of 16 keeps the port addresses of neighbouring drives apart.
        snprintf(wwn, sizeof(wwn), "5000CCA2A1B2C%03zX", 0x100 + i * 16);
        std::string name = "c0t" + std::string(wwn) + "d0";
        list.push_back({name, "scsi", wwn});
        DiskSpec s{name};
        // A drive without a page gets no "scsi" member, while an empty page is present with no
        // bytes. The two cases have different errors.
        if (rows[i].page)
            s.more += R"(, "scsi": {"logPages": {"18": ")" +
                      (rows[i].empty ? std::string()
                                     : sas_page(std::stoull(wwn, nullptr, 16), 0x500304800a1b2c3f, 0x500304800a1b2d3f)) +
                      "\"}}";
        if (*rows[i].faults != '\0')
            s.more += std::string(R"(, "faults": )") + rows[i].faults;
        specs.push_back(s);
    }
    drives(list);
    disks(specs);
    start();
    Snapshot s = snapshot();
    // No drive may be lost because of its log page, so the number of disks must equal the number
    // of rows before they are looked up by name.
    ASSERT_EQ(s.disks.size(), std::size(rows)) << lines(s.errors);
    std::vector<std::string> want;
    for (size_t i = 0; i < std::size(rows); i++) {
        json_t *disk = s.disks[specs[i].name];
        SCOPED_TRACE(rows[i].faults);
        ASSERT_NE(disk, nullptr);
        bool read = rows[i].errors.empty();
        // The size of a JSON null is 0 for jansson, so this line cannot tell an empty list from
        // null; the next line does that.
        EXPECT_EQ(json_array_size(json_object_get(disk, "logParameters")), read ? 2u : 0u);
        EXPECT_EQ(json_is_null(json_object_get(disk, "logParameters")), !read);
        // The expected errors are collected in the order of the drives, the order that snapshot()
        // restores.
        want.insert(want.end(), rows[i].errors.begin(), rows[i].errors.end());
    }
    // The ioctl fault of the last drive: its keys are unreadable, its status null.
    json_t *last = s.disks[specs.back().name];
    EXPECT_TRUE(json_is_null(json_object_get(last, "scsiReservationStatus")));
    // The line break is part of the message itself. The warning belongs to the last drive, so it
    // stands at the end of the expected list.
    want.push_back("WARNING " + kIo + "Failed to read SCSI PGR keys from /dev/rdsk/" + specs.back().name +
                   "p0: Input/output error\n");
    EXPECT_EQ(s.errors, want);
}

TEST_F(DisksPlugin, ReservationLists)
{
    std::string keys;
    // Seventy keys are more than the 64 there is room for at first, so the list has to be enlarged
    // and read a second time. Key 0 has its top bit set to test the sign, and key 69 ends in 45,
    // the hexadecimal form of 69.
    for (int i = 0; i < 70; i++) {
        char k[20];
        snprintf(k, sizeof(k), "%016" PRIx64, (uint64_t)(i == 0 ? 0x8000000000000001ull : 0x5341323400000000ull + i));
        keys += std::string(keys.empty() ? "" : ", ") + "\"" + k + "\"";
    }
    drives({{"c0t1d0", "scsi", "5000CCA2A1B2C001"}, {"c0t2d0", "scsi", "5000CCA2A1B2C002"},
            {"c0t3d0", "scsi", "5000CCA2A1B2C003"}, {"c0t4d0", "scsi", "5000CCA2A1B2C004"}});
    DiskSpec many{"c0t1d0"}, liar{"c0t2d0"}, growing{"c0t3d0"}, other{"c0t4d0"};
    // The key generation is the largest 32-bit value, which would come out as -1 if it were
    // treated as signed. The first reservation has a type and a scope without a name, the second
    // has known ones.
    many.more = R"(, "scsi": {"reservations": {"keyGeneration": 4294967295, "keys": [)" + keys +
                R"(], "reservationGeneration": 9, "reservations": [
                    {"key": "8000000000000001", "type": 7, "scope": 3, "scopeSpecificAddress": 4294967295},
                    {"key": "5341323400000001", "type": 3, "scope": 2}]}})";
    // The drive claims far more keys than it lists: 100000 against one. The next drive does the
    // same with its reservations, 5000 against one.
    liar.more = R"(, "scsi": {"reservations": {"keys": ["0000000000000001"], "keysReported": 100000}})";
    growing.more = R"(, "scsi": {"reservations": {"reservations": [{"key": "0000000000000002", "type": 1}],
                                                  "reservationsReported": 5000}})";
    // The controller type decides whether the log page is requested, so this drive has to stay
    // without the log sense error that the three others produce.
    other.ctype = "unknown";
    disks({many, liar, growing, other});
    start();
    Snapshot s = snapshot();
    json_t *r = json_object_get(s.disks["c0t1d0"], "scsiReservationStatus");
    // The qualified name is necessary because the local string keys hides the function of that
    // name.
    EXPECT_EQ(hmon_test::keys(r), (std::vector<std::string>{"keyGeneration", "keys", "reservationGeneration", "reservations"}));
    EXPECT_EQ(json_integer_value(json_object_get(r, "keyGeneration")), 4294967295);
    json_t *k = json_object_get(r, "keys");
    ASSERT_EQ(json_array_size(k), 70u); // read again after 64
    // JSON integers are signed here, so 0x8000000000000001 is reported as -9223372036854775807,
    // the same number as in the text compared below.
    EXPECT_EQ(json_integer_value(json_array_get(k, 0)), (json_int_t)0x8000000000000001ull); // negative
    EXPECT_LT(json_integer_value(json_array_get(k, 0)), 0);
    EXPECT_EQ(json_integer_value(json_array_get(k, 69)), 0x5341323400000045);
    json_t *res = json_object_get(r, "reservations");
    ASSERT_EQ(json_array_size(res), 2u);
    char *first = json_dumps(json_array_get(res, 0), JSON_COMPACT);
    EXPECT_STREQ(first, R"({"key":-9223372036854775807,"type":"Unknown 0x7","scope":"Unknown 0x3","scopeSpecificAddress":4294967295})");
    free(first);
    EXPECT_EQ(str(json_object_get(json_array_get(res, 1), "type")), "Exclusive Access");
    EXPECT_EQ(str(json_object_get(json_array_get(res, 1), "scope")), "Element");
    // Counts past what a reply can carry: the lists are not grown, the status stays null.
    EXPECT_TRUE(json_is_null(json_object_get(s.disks["c0t2d0"], "scsiReservationStatus")));
    EXPECT_TRUE(json_is_null(json_object_get(s.disks["c0t3d0"], "scsiReservationStatus")));
    // A drive of another type gets the reservation read too, but no log page.
    EXPECT_EQ(json_array_size(member(s.disks["c0t4d0"], "scsiReservationStatus.keys")), 0u);
    EXPECT_TRUE(json_is_null(json_object_get(s.disks["c0t4d0"], "logParameters")));
    const std::string no_page = "ERROR " + kIo + "log sense failed: ILLEGAL REQUEST - invalid field in cdb";
    // The three scsi drives have no log page and give one error each. The second and third add an
    // error for the list that could not be enlarged, and the fourth adds nothing, which makes
    // five.
    EXPECT_EQ(s.errors, (std::vector<std::string>{no_page, no_page, "ERROR " + kNoMem + "Unable to reallocate keys list\n",
                                                  no_page, "ERROR " + kNoMem + "Unable to reallocate reservations list\n"}));
}

// Puts the tail at byte offset n of a hexadecimal text: zeros_then(2, "07") is "00 00 07". With an
// empty tail it is plain filling.
std::string zeros_then(size_t n, const std::string &tail)
{
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += "00 ";
    return out + tail;
}

// An NVMe drive's "nvme" member: version, Identify bytes 76 and 30-31, host identifier, report.
std::string nvme_member(const std::string &version, const std::string &more = "")
{
    std::string report = "05 00 00 80 03 03 00 00 00 01" + zeros_then(14, "") + "21 00 01" + zeros_then(5, "") +
                         "aa 00 00 00 00 00 00 00 80 00 00 00 00 00 00 01 " + "22 00 00" + zeros_then(5, "") +
                         "bb 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 " + "23 00 00" + zeros_then(21, "");
    // The extra members in more go inside the "nvme" object. Text added after the call, as the
    // faults of the third drive are, goes to the drive itself.
    return R"(, "nvme": {"version": ")" + version + R"(", "identifyController": ")" + zeros_then(76, "07") +
           R"(", "identifyNamespace": ")" + zeros_then(30, "01 1f") + R"(", "hostId": "01 00 00 00 00 00 00 80",
           "reservationReport": ")" + report + "\"" + more + "}";
}

TEST_F(DisksPlugin, NvmeProperties)
{
    drives({{"c4t1d0", "nvme", "0025385A71B2C3D4"},
            {"c4t2d0", "nvme", "0025385A71B2C3D5"},
            {"c4t3d0", "nvme", "0025385A71B2C3D6"},
            {"c4t4d0", "nvme", "0025385A71B2C3D7"}});
    // The second drive's unit address has no ',' and names its namespace minor with a leading 'w'.
    d.root().write("devices/pci@0,0/pci8086,2030@2/nvme@0:abcd", R"({"provider":"drive","major":204,"minor":300,"name":"c4t2d0"})" "\n");
    // A path that can be opened but is not a device node. It has no entry in drives.json, so it
    // tests the case where the lookup of a controller must stop early.
    d.root().write("dev/rdsk/c9t0d0p0", "a regular file\n");
    DiskSpec old{"c4t1d0"}, v2{"c4t2d0"}, faulty{"c4t3d0"}, lost{"c4t4d0"}, plain{"c9t0d0"};
    // The loop runs over pointers so that the change reaches the variables themselves; a list of
    // values would change copies.
    for (DiskSpec *s : {&old, &v2, &faulty, &lost, &plain})
        s->ctype = "nvme";
    // Two drives that can be read, with versions 1.0 and 2.0, show which members depend on the
    // version. The other three fail at different steps: reading the version, finding the minor
    // node and finding a device node at all.
    old.more = nvme_member("1.0");
    v2.more = nvme_member("2.0", R"(, "unitAddress": "wABCD", "namespaceMinor": "abcd")");
    faulty.more = nvme_member("1.3") + R"(, "faults": {"ioctls": {"0x4E564D07": "EIO"}})";
    lost.more = nvme_member("1.3", R"(, "device": {"major": 203, "minor": 9999})");
    disks({old, v2, faulty, lost, plain});
    start({"-v", "-w", "4", "-d", "DiskSnapshots"});
    Snapshot s = snapshot();
    ASSERT_EQ(s.disks.size(), 5u) << lines(s.errors);

    char *text = json_dumps(json_object_get(s.disks["c4t1d0"], "nvmeProperties"), JSON_COMPACT);
    // With version 1.0 the members that the drive cannot vouch for are null and not false, among
    // them multipleControllers, shared and the reservation capabilities. The reservation status is
    // reported all the same.
    EXPECT_STREQ(text, R"({"controllerProperties":{"version":"1.0","hostId":-9223372036854775807,)"
                       R"("multiplePCIePorts":true,"multipleControllers":null,"isSRIOV":null},)"
                       R"("namespaceProperties":{"shared":null,"reservationCapabilities":null,)"
                       R"("reservationStatus":{"reservationGeneration":2147483653,)"
                       R"("reservationType":"Write Exclusive - Registrants Only","persistThroughPowerLoss":true,)"
                       R"("reservations":[{"controllerId":33,"status":1,"hostId":170,"key":-9223372036854775807},)"
                       R"({"controllerId":34,"status":0,"hostId":187,"key":2}]}}})");
    free(text);
    json_t *v2p = json_object_get(s.disks["c4t2d0"], "nvmeProperties");
    EXPECT_TRUE(json_is_true(member(v2p, "controllerProperties.isSRIOV")));
    EXPECT_TRUE(json_is_true(member(v2p, "namespaceProperties.shared")));
    // The two capability bits are checked with opposite values, so a result that sets both alike
    // fails.
    EXPECT_TRUE(json_is_false(member(v2p, "namespaceProperties.reservationCapabilities.exclusiveAccessAllRegistrants")));
    EXPECT_TRUE(json_is_true(member(v2p, "namespaceProperties.reservationCapabilities.exclusiveAccessRegistrantsOnly")));
    EXPECT_EQ(json_array_size(member(v2p, "namespaceProperties.reservationStatus.reservations")), 2u);
    for (const char *id : {"c4t3d0", "c4t4d0", "c9t0d0"})
        EXPECT_TRUE(json_is_null(json_object_get(s.disks[id], "nvmeProperties"))) << id;
    // Every NVMe drive refuses the SCSI reservation ioctls.
    std::vector<std::string> want;
    // The expected warnings follow the order in disks(). Each drive starts with the refused
    // reservation read, and three of them add the warning for the step at which they fail.
    for (const char *id : {"c4t1d0", "c4t2d0", "c4t3d0", "c4t4d0", "c9t0d0"}) {
        std::string dev = std::string("/dev/rdsk/") + id + "p0";
        want.push_back("WARNING " + kIo + "Failed to read SCSI PGR keys from " + dev + ": Inappropriate ioctl for device\n");
        if (id == std::string("c4t3d0"))
            want.push_back("WARNING " + kIo + "Failed to read NVMe version\n");
        if (id == std::string("c4t4d0") || id == std::string("c9t0d0"))
            want.push_back("WARNING " + kIo + "Unable to open controller device for " + dev + "\n");
    }
    EXPECT_EQ(s.errors, want);
    // These lines are debug output and give the exact reason, which the warnings for the last two
    // drives do not: both say only that the controller device could not be opened.
    EXPECT_TRUE(d.child().wait_for_output("/dev/rdsk/c9t0d0p0 is not a device node\n")) << d.output();
    EXPECT_TRUE(d.child().wait_for_output("Failed to find minor node for /dev/rdsk/c4t4d0p0\n")) << d.output();
    EXPECT_TRUE(d.child().wait_for_output("blkdev /dev/rdsk/c4t2d0p0 has parent NVMe path "
                                          "/devices/pci@0,0/pci8086,2030@2/nvme@0:abcd\n"))
        << d.output();
    EXPECT_TRUE(d.child().wait_for_output("CTD for /dev/rdsk/c4t1d0p0 is c4t1d0\n")) << d.output();
}

// A malformed disks.json fails the walk and keeps the previous snapshot.
TEST_F(DisksPlugin, MalformedDescriptionKeepsThePreviousSnapshot)
{
    drives({{"c0t1d0", "scsi", "5000CCA2A1B2C001"}});
    disks({{"c0t1d0"}});
    start();
    Snapshot first = snapshot();
    ASSERT_EQ(first.disks.size(), 1u);
    // The status attribute has a name but no value. The message expected below gives the exact
    // place, drives[0].attributes[0].
    d.root().write("platform/disks.json", R"({"drives": [{"name": "c0t1d0", "attributes": [{"name": "status"}]}]})");
    // The update fails, so the request for a fresh snapshot runs out of time.
    JsonRef refused = call("getDiskSummary", "refreshCache=true,timeout=3", 145);
    EXPECT_TRUE(d.child().wait_for_output("[Disk] Snapshot error: Invalid argument : Failed to obtain drive "
                                          "descriptors: Invalid argument\n"))
        << d.output();
    EXPECT_TRUE(d.child().wait_for_output(d.root().path() + "/platform/disks.json: drives[0].attributes[0]: has no value"))
        << d.output();
    // Asked for without refreshCache, the daemon still answers with the snapshot from before the
    // change, which the equal UUID proves.
    Snapshot same = snapshot();
    EXPECT_EQ(same.uuid, first.uuid);
    EXPECT_EQ(same.disks.size(), 1u);
}

class DisksAppliance : public DisksPlugin {
protected:
    DisksAppliance() : DisksPlugin(source_path("machines/appliance")) {}
};

// The appliance's ten disks: names, serials and wiring as its topology and expanders have them.
TEST_F(DisksAppliance, TenDualPortedDisks)
{
    start();
    auto [rc, listed] = run({build_path("bin/hmonc"), "-s", d.address(), "listDisks", "index=diskID"});
    ASSERT_EQ(rc, 0) << listed;
    JsonRef topo(json_loads(d.root().read("platform/topo.json").c_str(), 0, nullptr));
    // The bay is -1 until the walk returns to the bay node above the disk, because the disk node
    // does not hold the number itself.
    std::vector<std::pair<int, std::map<std::string, std::string>>> bays; // bay, storage properties
    // A std::function is used because the lambda calls itself and therefore has to capture its own
    // name by reference.
    std::function<void(json_t *)> walk = [&](json_t *n) {
        if (str(json_object_get(n, "name")) == "disk") {
            std::map<std::string, std::string> props;
            size_t i, j;
            json_t *g, *p;
            json_array_foreach(json_object_get(n, "propertyGroups"), i, g) json_array_foreach(json_object_get(g, "properties"), j, p)
            {
                // Only text properties are kept. The groups are merged into one map, so a name
                // that occurs in two groups would keep the later value.
                if (json_is_string(json_object_get(p, "string")))
                    props[str(json_object_get(p, "name"))] = str(json_object_get(p, "string"));
            }
            bays.push_back({-1, props});
        }
        size_t i;
        json_t *c;
        json_array_foreach(json_object_get(n, "children"), i, c)
        {
            // Remembers how many disks were known before the child was visited. Those added by it
            // lie below this node, and if the node is a bay they receive its instance number.
            size_t before = bays.size();
            walk(c);
            if (str(json_object_get(n, "name")) == "bay")
                for (size_t k = before; k < bays.size(); k++)
                    bays[k].first = (int)json_integer_value(json_object_get(n, "instance"));
        }
    };
    size_t i;
    json_t *h;
    json_array_foreach(json_object_get(topo.get(), "hc"), i, h) walk(h);
    // The comparisons below run over this list, so an empty one would let the test pass without
    // checking a disk.
    ASSERT_EQ(bays.size(), 10u);
    Snapshot s = snapshot();
    EXPECT_TRUE(s.errors.empty()) << lines(s.errors);
    for (const auto &[bay, props] : bays) {
        // The logical disk name in the topology is the diskID in the snapshot and links the two
        // descriptions. at() throws if a property is missing, so a gap in the topology cannot go
        // unnoticed.
        const std::string name = props.at("logical-disk");
        SCOPED_TRACE(name);
        EXPECT_NE(listed.find("= " + name + "\n"), std::string::npos) << listed;
        json_t *disk = s.disks[name];
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(str(json_object_get(disk, "device")), "/dev/rdsk/" + name + "p0");
        EXPECT_EQ(str(member(disk, "attrs.serial")), props.at("serial-number"));
        EXPECT_EQ(str(member(disk, "attrs.productId")), props.at("model"));
        EXPECT_EQ(str(member(disk, "controllers.c0.ctype")), "scsi");
        EXPECT_EQ(json_object_size(json_object_get(disk, "paths")), 2u);
        json_t *auth = json_object_get(disk, "authorization");
        ASSERT_TRUE(json_is_object(auth));
        EXPECT_EQ(keys(auth), (std::vector<std::string>{"authorizationSupported", "authorizationEnabled", "locked"}));
        EXPECT_EQ(json_is_true(json_object_get(auth, "authorizationSupported")),
                  name != "c0t5000C500D4E5F6B3d0"); // the drive without TCG support
        EXPECT_EQ(json_array_size(member(disk, "scsiReservationStatus.keys")), 2u);
        EXPECT_EQ(json_array_size(member(disk, "scsiReservationStatus.reservations")), 1u);
        EXPECT_GE(json_integer_value(member(disk, "performanceStats.reads")), 1);
        // Port 1 on expander A, port 2 on expander B, both at phy 8 + bay.
        uint64_t w = std::stoull(name.substr(3, 16), nullptr, 16);
        // The 16 digits after "c0t" in the name are the drive's address. Its ports have that
        // number plus 1 and plus 2, the same rule as in sas_page().
        json_t *params = json_object_get(disk, "logParameters");
        ASSERT_EQ(json_array_size(params), 2u);
        for (int port = 0; port < 2; port++) {
            json_t *param = json_array_get(params, port);
            EXPECT_EQ(json_integer_value(json_object_get(param, "RTP")), port + 1);
            json_t *p = json_array_get(json_object_get(param, "phys"), 0);
            char address[20];
            snprintf(address, sizeof(address), "%016" PRIx64, w + 1 + port);
            EXPECT_EQ(str(json_object_get(p, "address")), address);
            EXPECT_EQ(json_integer_value(json_object_get(p, "identifier")), port);
            EXPECT_EQ(str(json_object_get(p, "attachedAddress")), port == 0 ? "500304800a1b2c3f" : "500304800a1b2d3f");
            // The position in the chassis determines the wiring: the disk in bay 0 is at phy 8 and
            // the one in bay 3 at phy 11, on both expanders.
            EXPECT_EQ(json_integer_value(json_object_get(p, "attachedIdentifier")), 8 + bay);
            EXPECT_EQ(str(json_object_get(p, "negotiatedPhysicalLinkRate")), "12GBps");
            EXPECT_GE(json_array_size(json_object_get(p, "events")), 4u);
        }
    }
    // Each expander must lead to all ten disks, as every disk has one port on each of them.
    EXPECT_EQ(by_key("attachedAddress", "500304800a1b2c3f").size(), 10u);
    EXPECT_EQ(by_key("attachedAddress", "500304800a1b2d3f").size(), 10u);
    // The expanders see each disk's ports at the same phys.
    JsonRef smp(json_loads(d.root().read("platform/smp.json").c_str(), 0, nullptr));
    for (const auto &[bay, props] : bays) {
        uint64_t w = std::stoull(props.at("logical-disk").substr(3, 16), nullptr, 16);
        for (int e = 0; e < 2; e++) {
            // The same wiring seen from the other end. Target 0 must hold the address of port 1
            // and target 1 that of port 2, at index 8 + bay; this compares the machine's own files
            // and does not involve the daemon.
            json_t *ph = json_array_get(json_object_get(json_array_get(json_object_get(smp.get(), "targets"), e), "phys"), 8 + bay);
            char address[20];
            snprintf(address, sizeof(address), "%016" PRIx64, w + 1 + e);
            EXPECT_EQ(str(member(ph, "attached.address")), address);
        }
    }
}

// A change of disks.json and a device-removal event: one new snapshot about 30 seconds later.
TEST_F(DisksAppliance, DeviceRemovalBringsANewSnapshot)
{
    start();
    Snapshot before = snapshot();
    // The count makes sure that removing index 9 below takes away an existing drive, the last one.
    ASSERT_EQ(before.disks.size(), 10u);
    JsonRef file(json_loads(d.root().read("platform/disks.json").c_str(), JSON_PRESERVE_ORDER, nullptr));
    json_array_remove(json_object_get(file.get(), "drives"), 9);
    char *text = json_dumps(file.get(), JSON_INDENT(1) | JSON_PRESERVE_ORDER);
    // The file is replaced before the event is posted, so the update that the event causes finds
    // nine drives.
    d.root().write("platform/disks.json", text);
    free(text);
    // Taken before the event is sent, so the time measured later includes the whole delay and
    // cannot come out too short.
    auto posted = std::chrono::steady_clock::now();
    auto [rc, out] = run({build_path("bin/simctl"), "sysevent", "EC_dev_remove", "disk"}, {{"PLATFORM_ROOT", d.root().path()}});
    ASSERT_EQ(rc, 0) << out;
    // The request waits for the next update instead of returning the cached snapshot. The 90
    // seconds leave ample room beyond the delay of about 30.
    Snapshot after = snapshot("waitForUpdate=true,timeout=90");
    // One second less than the nominal delay allows for rounding in the timer.
    EXPECT_GE(std::chrono::steady_clock::now() - posted, std::chrono::seconds(29));
    EXPECT_NE(after.uuid, before.uuid);
    EXPECT_EQ(after.disks.size(), 9u);
    // Two updates in total, the first one at the start and one for the event; a third would mean
    // that the event had caused more than one.
    EXPECT_EQ(d.child().count_output("Obtained Disk snapshot"), 2u) << d.output();
}

} // namespace
