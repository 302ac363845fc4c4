// The topology plug-in end to end: hmond as a child process with the build's
// plug-in folder, on small machines written by each test (a handful of
// nodes, one behaviour each) and once on the bundled appliance. Requests go
// through the client library; topology changes are made by replacing the
// machine's topo.json and posting system events with simctl.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>
#include <regex.h>

#include "daemon.h"
#include "hmon_test.h"
#include "json_view.h"

using namespace hmon_test;

namespace {

// A sensor facility node with the given facility properties.
std::string sensor(const std::string &name, const std::string &props)
{
    // Both arguments go into the JSON unescaped, so props has to be a comma-separated list of
    // complete property objects. The tail "]}]}" closes the properties, the facility group, the
    // group list and the node. The name serves as node name and, in the answers, as facility name.
    return R"({"name": ")" + name + R"(", "facility": "sensor", "propertyGroups": [{"name": "facility", "properties": [)" +
           props + "]}]}";
}

// chassis0 { psu0 { PSU0_VIN, PSU0_TEMP, service }, fan0 }
const std::string kSmall = R"({"authority": {"product-id": "SA-T", "chassis-id": "C0"}, "recordHolds": true, "hc": [
  {"name": "chassis", "label": "SYS", "children": [
    {"name": "psu", "instance": 0, "label": "PSU0", "serial": "PS-1", "children": [
      )" + sensor("PSU0_VIN", R"({"name": "type", "uint32": 2}, {"name": "units", "uint32": 4},
                                 {"name": "reading", "double": 229.5}, {"name": "state", "uint32": 0})") + R"(,
      )" + sensor("PSU0_TEMP", R"({"name": "type", "uint32": 1}, {"name": "units", "uint32": 2},
                                  {"name": "reading", "double": 95.0}, {"name": "state", "uint32": 24})") + R"(,
      {"name": "service", "facility": "indicator", "propertyGroups": [{"name": "facility", "properties": [
        {"name": "type", "uint32": 0}, {"name": "mode", "uint32": 1}]}]}]},
    {"name": "fan", "instance": 0, "propertyGroups": [{"name": "fan", "properties": [
      {"name": "type", "uint32": 1}, {"name": "speeds", "uint32_array": [1, 2]}, {"name": "FRU", "fmri": "/chassis=0/fan=0"}]}]}]}]})";

// The authority of kSmall as every FMRI of that machine starts with it. It repeats the product-id
// and chassis-id given there, so a change to one needs the same change in the other. Some FMRIs go
// on with ":serial=", others directly with the path.
const std::string kAuth = "hc://:product-id=SA-T:chassis-id=C0";

// A request parameter's text value: in double quotes, with backslashes and
// double quotes escaped.
std::string quoted(const char *text)
{
    // With this, bay=[\d] becomes "bay=[\\d]". Expressions such as ={,1}bay also contain a comma,
    // the character that separates request parameters.
    std::string out = "\"";
    // The std::string around the conditional is needed: a bare literal plus *c would move a
    // pointer by the character's value instead of appending the character.
    for (const char *c = text; *c != '\0'; c++)
        out += std::string(*c == '\\' || *c == '"' ? "\\" : "") + *c;
    return out + "\"";
}

// The keys that the C library's regexec(REG_EXTENDED) selects with expr.
std::set<std::string> regexec_selects(const char *expr, const std::vector<std::string> &keys)
{
    std::set<std::string> out;
    // REG_NOSUB is enough because only match or no match counts, which is why regexec below gets
    // no match array. An expression that does not compile fails the test and selects nothing; re
    // is then not freed, since regcomp has set up nothing to release.
    regex_t re;
    if (regcomp(&re, expr, REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << "the C library does not compile " << expr;
        return out;
    }
    // regexec searches for the expression anywhere in the key, so one without ^ or $ selects a key
    // as soon as some part of it matches.
    for (const std::string &k : keys)
        if (regexec(&re, k.c_str(), 0, nullptr, 0) == 0)
            out.insert(k);
    regfree(&re);
    return out;
}

// Googletest builds a new fixture for each test, so every test has its own daemon and machine
// root. A test calls start() first, then sends requests with call(), and picks the answers apart
// with nodes() or the JSON helpers.
class TopoPlugin : public ::testing::Test {
protected:
    Daemon d;

    // Replaces the whole description. Writing it gives a running daemon no new snapshot by itself:
    // the tests follow it with a refreshCache request or a posted system event.
    void write_topo(const std::string &content) { d.root().write("platform/topo.json", content); }

    void start(const std::string &topo)
    {
        // The description has to be in place before the daemon starts, because the first snapshot
        // is made from it.
        write_topo(topo);
        ASSERT_TRUE(d.start({"-v", "-w", "4", "-P", plugin_dir()})) << d.output();
    }

    // One command; the whole answer, after checking its error code.
    JsonRef call(const std::string &cmd, const std::string &params = "", int expect = 0, int timeout_ms = 30000)
    {
        JsonRef answer;
        int rc = d.exec(cmd, params, false, answer.out(), nullptr, "none", timeout_ms);
        // A wrong code is recorded without ending the test, and the answer is returned all the
        // same. ASSERT could not be used here, as it needs a function that returns void.
        EXPECT_EQ(rc, expect) << cmd << " " << params << "\n" << json_dumps(answer.get(), JSON_INDENT(1));
        return answer;
    }

    // The nodes of the latest snapshot by name+instance.
    std::map<std::string, json_t *> nodes(json_t *answer)
    {
        // The pointers are borrowed from the answer, which must stay alive as long as the map is
        // used. A node described without an instance has instance 0, so the sensor PSU0_VIN is
        // found as "PSU0_VIN0". Two nodes with the same name and instance under different parents
        // would share one entry, the later one winning.
        std::map<std::string, json_t *> out;
        size_t i;
        json_t *n;
        json_array_foreach(json_object_get(answer, "response"), i, n)
            out[str(json_object_get(n, "name")) + std::to_string(json_integer_value(json_object_get(n, "instance")))] = n;
        return out;
    }

    // The lines of topo.holds, oldest first. With "a\nb\n" the loop takes a at 0 and b at 2, then
    // stops at 4, the size, so the final newline adds no empty entry. A last line without a
    // newline is kept, because substr cuts the oversized length, and an empty file gives an empty
    // list.
    std::vector<std::string> holds()
    {
        std::vector<std::string> out;
        std::string text = d.root().read("platform/topo.holds");
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            out.push_back(text.substr(pos, nl - pos));
            pos = nl == std::string::npos ? text.size() : nl + 1;
        }
        return out;
    }
};

TEST_F(TopoPlugin, NodeObjects)
{
    start(kSmall);
    // The log line is awaited rather than looked up once, since the monitor writes it in its own
    // time after the start.
    EXPECT_TRUE(d.child().wait_for_output("Initialising topology monitor\n")) << d.output();
    JsonRef all = call("getTopoNode");
    auto n = nodes(all.get());
    // The count is asserted before any lookup, because n[...] with an unknown name would quietly
    // add a null entry.
    ASSERT_EQ(n.size(), 6u) << json_dumps(all.get(), JSON_INDENT(1));

    // Members in the order they are set, the daemon's in between.
    json_t *vin = n["PSU0_VIN0"];
    // Comparing vectors makes the order count: a member that moves fails here just as a missing
    // one does.
    EXPECT_EQ(keys(vin), (std::vector<std::string>{"name", "instance", "label", "resource", "propertyGroups", "FMRI",
                                                   "parentFMRI", "childFMRIs", "snapshotIndices", "UUID",
                                                   "snapshotName", "snapshotVersion", "parentUUID", "childUUIDs"}));
    // The label has to be present with the value null. A missing member would fail too, since
    // json_is_null is false for a null pointer.
    EXPECT_TRUE(json_is_null(json_object_get(vin, "label")));
    // The serial of psu0 enters the authority part and carries over to the facilities below it,
    // while the chassis and the fan have none. The sensor itself is no path element but follows
    // the question mark, so its hc-list has just the two entries chassis and psu.
    EXPECT_EQ(str(member(vin, "FMRI")), kAuth + ":serial=PS-1/chassis=0/psu=0?sensor=PSU0_VIN");
    EXPECT_EQ(str(member(vin, "parentFMRI")), kAuth + ":serial=PS-1/chassis=0/psu=0");
    EXPECT_EQ(str(member(vin, "snapshotName")), "TopoNode");
    EXPECT_EQ(str(member(vin, "resource.facility.facility-type")), "sensor");
    EXPECT_EQ(str(member(vin, "resource.facility.facility-name")), "PSU0_VIN");
    EXPECT_EQ(str(member(vin, "resource.authority.product-id")), "SA-T");
    EXPECT_EQ(json_array_size(member(vin, "resource.hc-list")), 2u);

    // Facility texts beside the numeric properties.
    json_t *fac = member(vin, "propertyGroups.facility");
    // Each text directly follows its number. The reading is a measured value and gets none.
    EXPECT_EQ(keys(fac), (std::vector<std::string>{"type", "typeString", "units", "unitsString", "reading", "state",
                                                   "stateString"}));
    EXPECT_EQ(str(json_object_get(fac, "typeString")), "VOLTAGE");
    EXPECT_EQ(str(json_object_get(fac, "unitsString")), "VOLTS");
    EXPECT_EQ(str(json_object_get(fac, "stateString")), "OK");
    EXPECT_DOUBLE_EQ(json_real_value(json_object_get(fac, "reading")), 229.5);
    json_t *temp = member(n["PSU0_TEMP0"], "propertyGroups.facility");
    EXPECT_EQ(str(json_object_get(temp, "typeString")), "TEMP");
    EXPECT_EQ(str(json_object_get(temp, "unitsString")), "DEGREES_F");
    // State 24 is 16 + 8, two bits set, and both names appear joined by a bar. State 0, with no
    // bit set, reads OK as seen on PSU0_VIN.
    EXPECT_EQ(str(json_object_get(temp, "stateString")), "UPPER_NON_CRITICAL|UPPER_CRITICAL");
    json_t *led = member(n["service0"], "propertyGroups.facility");
    // The kind of facility decides how a type is read: this 0 belongs to an indicator, while the
    // types 1 and 2 above belong to sensors.
    EXPECT_EQ(str(json_object_get(led, "typeString")), "SERVICE");
    EXPECT_EQ(str(json_object_get(led, "modeString")), "ON");
    // A node that is no facility gets no texts; FMRI values are texts, arrays stay arrays.
    json_t *fan = member(n["fan0"], "propertyGroups.fan");
    EXPECT_EQ(keys(fan), (std::vector<std::string>{"type", "speeds", "FRU"}));
    // The description gives only "/chassis=0/fan=0"; the authority of the machine is put in front
    // when the value is turned into text.
    EXPECT_EQ(str(json_object_get(fan, "FRU")), kAuth + "/chassis=0/fan=0");
    EXPECT_EQ(json_array_size(json_object_get(fan, "speeds")), 2u);
    // The protocol and authority groups are not in kSmall. They are built from the node's
    // resource, its label and the machine's authority.
    EXPECT_EQ(str(member(n["fan0"], "propertyGroups.protocol.resource")), kAuth + "/chassis=0/fan=0");
    EXPECT_EQ(str(member(n["chassis0"], "propertyGroups.protocol.label")), "SYS");
    EXPECT_EQ(str(member(n["chassis0"], "propertyGroups.authority.chassis-id")), "C0");

    // Parent and child links.
    json_t *chassis = n["chassis0"], *psu = n["psu0"];
    // The top node has its parent members too, set to null instead of being left out.
    EXPECT_TRUE(json_is_null(json_object_get(chassis, "parentFMRI")));
    EXPECT_TRUE(json_is_null(json_object_get(chassis, "parentUUID")));
    EXPECT_EQ(texts(json_object_get(chassis, "childFMRIs")),
              (std::vector<std::string>{kAuth + ":serial=PS-1/chassis=0/psu=0", kAuth + "/chassis=0/fan=0"}));
    // The UUIDs come in the same order as the child FMRIs above, so position i in both lists means
    // the same child.
    EXPECT_EQ(texts(json_object_get(chassis, "childUUIDs")),
              (std::vector<std::string>{str(json_object_get(psu, "UUID")), str(json_object_get(n["fan0"], "UUID"))}));
    EXPECT_EQ(str(json_object_get(psu, "parentUUID")), str(json_object_get(chassis, "UUID")));
    // The three children are the two sensors and the service indicator, facilities counting as
    // children like any other node.
    EXPECT_EQ(json_array_size(json_object_get(psu, "childUUIDs")), 3u);
    EXPECT_EQ(json_array_size(json_object_get(vin, "childUUIDs")), 0u);

    // The snapshot is named after the topology snapshot, update after update.
    std::string first = str(json_object_get(all.get(), "snapshotUUID"));
    // Nothing has changed on the machine, yet the refresh has to produce a new snapshot with a
    // UUID of its own.
    JsonRef again = call("getTopoNodeSummary", "refreshCache=true");
    std::string second = str(json_object_get(again.get(), "snapshotUUID"));
    EXPECT_NE(first, second);
    // Two updates leave exactly two entries, in order and equal to the UUIDs the client saw. An
    // extra topology snapshot, or a UUID made up separately for the daemon's snapshot, would show
    // here.
    EXPECT_EQ(holds(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(texts(member(again.get(), "response.FMRIs")).size(), 6u);
}

// The monitor thread reports its figures, and a diff waiting for the next
// snapshot shows its hold on the first one as a "worker" owner, which no
// client may release.
TEST_F(TopoPlugin, MonitorThreadFiguresAndWorkerHolds)
{
    start(kSmall);
    JsonRef stats = call("getInfo", "snapshotManager=TopoNode,property=threadStats");
    json_t *thread = json_object_get(stats.get(), "response");
    ASSERT_TRUE(json_is_object(thread)) << json_dumps(stats.get(), JSON_COMPACT);
    EXPECT_GT(json_integer_value(json_object_get(thread, "threadId")), 0);
    EXPECT_TRUE(json_is_real(json_object_get(thread, "percentCPUTime")));

    // The temporary answer lives until the end of this statement, long enough for its text to be
    // copied into first.
    std::string first = str(json_object_get(call("getTopoNodeSummary").get(), "snapshotUUID"));
    // Written by the waiter thread and read only after join(), so it needs no lock. The -1 remains
    // if the request never sets it.
    int rc = -1;
    // From here to join() only EXPECT may be used: an ASSERT would leave the test with the thread
    // still joinable, and its destructor would end the whole process.
    std::thread waiter([&] {
        // The daemon is told to give up after 30 seconds and the client after 40, so a diff that
        // times out is still reported by the daemon's own answer.
        JsonRef diff;
        rc = d.exec("diffTopoNodeSnapshots", "waitForUpdate=true,timeout=30", false, diff.out(), nullptr, "none",
                    40000);
    });
    // Requests made while the diff waits may land behind it (see exec_beside_busy).
    auto beside_diff = [&](const std::string &cmd, const std::string &params, int expect) {
        JsonRef answer;
        EXPECT_EQ(d.exec_beside_busy(cmd, params, answer.out()), expect) << cmd << " " << params;
        return answer;
    };
    std::string worker;
    // The hold appears only once the diff request has reached the daemon, so the snapshot's
    // description is fetched again until a worker owner turns up. Its UUID is copied into worker,
    // since desc and the keys in it are gone after each round.
    EXPECT_TRUE(wait_until([&] {
        JsonRef desc = beside_diff("getTopoNodeSnapshot", "snapshotUUID=\"" + first + "\"", 0);
        const char *owner;
        json_t *record;
        json_object_foreach(member(desc.get(), "response.owners"), owner, record)
            if (str(json_object_get(record, "type")) == "worker")
                worker = owner;
        return !worker.empty();
    }));
    // Without an owner the wait has already failed, and a release request with an empty UUID would
    // only add a misleading second failure.
    if (!worker.empty()) {
        JsonRef refused = beside_diff("releaseTopoNodeSnapshot",
                                      "snapshotUUID=\"" + first + "\",ownerUUID=\"" + worker + "\"", 1);
        EXPECT_EQ(str(json_object_get(json_array_get(json_object_get(refused.get(), "errors"), 0), "errorString")),
                  "Owner '" + worker + "' of '" + first + "' is not a client");
    }
    // This refresh supplies the snapshot the diff is waiting for. Without it the waiter would sit
    // until its own timeout. It runs even if no worker was found, so join() below can return
    // early.
    beside_diff("getTopoNodeSummary", "refreshCache=true", 0);
    waiter.join();
    EXPECT_EQ(rc, 0);
}

TEST_F(TopoPlugin, NameAndParentNameFilters)
{
    start(kSmall);
    // All cases below run on this one snapshot, and nothing asks for a refresh, so the UUIDs and
    // FMRIs taken from this answer stay valid.
    JsonRef all = call("getTopoNode");
    auto n = nodes(all.get());
    auto uuid = [&](const std::string &id) { return str(json_object_get(n[id], "UUID")); };
    auto fmri = [&](const std::string &id) { return str(json_object_get(n[id], "FMRI")); };

    struct Case {
        std::string cmd, params;
        // UUIDs differ from run to run, so the table names nodes by name and instance, and the
        // loop translates them with uuid() or fmri().
        std::set<std::string> nodes;  // expected, by name+instance
    };
    // Two filters must both hold: service under psu is found, fan under psu is not, since the fan
    // sits on the chassis. Names are compared with case, so Psu finds nothing. A filter that
    // leaves no node is no error: call() still expects code 0 and the answer is an empty array.
    const std::vector<Case> cases = {
        {"listTopoNodes", "name=psu", {"psu0"}},
        {"listTopoNodes", "parentName=psu", {"PSU0_VIN0", "PSU0_TEMP0", "service0"}},
        {"listTopoNodes", "parentName=chassis", {"psu0", "fan0"}},
        {"listTopoNodes", "name=service,parentName=psu", {"service0"}},
        {"listTopoNodes", "name=fan,parentName=psu", {}},
        {"listTopoNodes", "name=Psu", {}},
        // The hidden root is no node of the snapshot: the top node matches no parent name.
        {"listTopoNodes", "parentName=hc", {}},
        {"listTopoNodes", "", {"chassis0", "psu0", "fan0", "PSU0_VIN0", "PSU0_TEMP0", "service0"}},
        {"getTopoNode", "parentName=psu", {"PSU0_VIN0", "PSU0_TEMP0", "service0"}},
        {"getTopoNode", "name=chassis", {"chassis0"}},
        {"getTopoNode", "", {"chassis0", "psu0", "fan0", "PSU0_VIN0", "PSU0_TEMP0", "service0"}},
        {"getTopoNode", "FMRIRegEx=\".*psu=0[?].*\"", {"PSU0_VIN0", "PSU0_TEMP0", "service0"}},
        // A key or an expression selects by the index; the filters do not apply then.
        {"getTopoNode", "FMRIRegEx=\".*fan=0$\",name=psu", {"fan0"}},
    };
    for (const Case &c : cases) {
        JsonRef a = call(c.cmd, c.params);
        // listTopoNodes answers plain keys, by default UUIDs, while getTopoNode answers whole
        // nodes. The two are therefore compared by different identifiers.
        std::set<std::string> want;
        for (const std::string &id : c.nodes)
            want.insert(c.cmd == "listTopoNodes" ? uuid(id) : fmri(id));
        std::set<std::string> got;
        size_t i;
        json_t *v;
        json_t *response = json_object_get(a.get(), "response");
        // Filters and expressions answer an array even for a single node, unlike the exact key
        // further down.
        ASSERT_TRUE(json_is_array(response)) << c.cmd << " " << c.params;
        json_array_foreach(response, i, v) got.insert(c.cmd == "listTopoNodes" ? str(v) : str(json_object_get(v, "FMRI")));
        EXPECT_EQ(got, want) << c.cmd << " " << c.params;
        // Sets hide repeats, so the size is compared as well to catch a node that is answered
        // twice.
        EXPECT_EQ(json_array_size(response), want.size()) << c.cmd << " " << c.params;
    }

    // An exact FMRI key answers the one node; the FMRI index lists FMRIs.
    JsonRef one = call("getTopoNode", "FMRI=\"" + fmri("fan0") + "\"");
    // With an exact key the response is the node object itself, not an array of one.
    EXPECT_EQ(str(member(one.get(), "response.UUID")), uuid("fan0"));
    JsonRef by_fmri = call("listTopoNodes", "index=FMRI,parentName=chassis");
    std::set<std::string> fmris;
    for (const std::string &f : texts(json_object_get(by_fmri.get(), "response")))
        fmris.insert(f);
    EXPECT_EQ(fmris, (std::set<std::string>{fmri("psu0"), fmri("fan0")}));
}

TEST_F(TopoPlugin, SystemEventUpdateKeepsUuidsAndDiffShowsChanges)
{
    start(kSmall);
    // The hold keeps the first snapshot available for the diff at the end, after a newer one has
    // become the latest. The owner UUID is a fixed one, so the release at the end can name the
    // same owner.
    JsonRef before = call("holdTopoNodeSnapshot", "ownerUUID=\"11111111-2222-3333-4444-555555555555\"");
    std::string old_uuid = str(json_object_get(before.get(), "snapshotUUID"));
    JsonRef old_all = call("getTopoNode");
    auto old = nodes(old_all.get());

    // psu0 loses its serial (a new FMRI for it and its facilities), a fan comes in.
    std::string changed = kSmall;
    // Both edits search for the exact text of kSmall. If that text changes, find returns npos and
    // replace throws std::out_of_range. The first edit cuts the serial out; the second replaces
    // zero characters, which inserts fan1 in front of fan0.
    changed.replace(changed.find(R"("serial": "PS-1", )"), std::string(R"("serial": "PS-1", )").size(), "");
    changed.replace(changed.find(R"({"name": "fan", "instance": 0,)"), 0,
                    R"({"name": "fan", "instance": 1, "label": "FM1"}, )");
    // The new description must be written before the event is posted, as the event's update reads
    // it.
    write_topo(changed);
    // Taken before simctl runs, so the measured time can only be longer than the daemon's own
    // delay, never shorter.
    auto posted = std::chrono::steady_clock::now();
    // PLATFORM_ROOT points simctl at this daemon's machine, so the event reaches it and no other.
    auto [rc, out] = run({build_path("bin/simctl"), "sysevent", "EC_dev_add", "ESC_dev_add"},
                         {{"PLATFORM_ROOT", d.root().path()}});
    ASSERT_EQ(rc, 0) << out;
    JsonRef after = call("getTopoNode", "waitForUpdate=true,timeout=90", 0, 120000);
    // Nothing else asks for an update: it is the event's, after the subscription's delay.
    auto waited = std::chrono::steady_clock::now() - posted;
    EXPECT_GE(waited, std::chrono::seconds(29));
    std::string new_uuid = str(json_object_get(after.get(), "snapshotUUID"));
    ASSERT_NE(new_uuid, old_uuid);

    auto now = nodes(after.get());
    // The six nodes of kSmall and the new fan1.
    ASSERT_EQ(now.size(), 7u);
    // A node keeps its UUID as long as its FMRI stays the same. The chassis keeps its own although
    // its list of children changes.
    for (const char *same : {"chassis0", "fan0"})
        EXPECT_EQ(str(json_object_get(now[same], "UUID")), str(json_object_get(old[same], "UUID"))) << same;
    // Without the serial the FMRI of psu0 loses ":serial=PS-1", and that of its sensor with it, so
    // both count as new nodes and get new UUIDs.
    for (const char *moved : {"psu0", "PSU0_VIN0"})
        EXPECT_NE(str(json_object_get(now[moved], "UUID")), str(json_object_get(old[moved], "UUID"))) << moved;
    EXPECT_EQ(str(json_object_get(now["fan1"], "label")), "FM1");

    // With index=FMRI the changes are keyed by FMRI, which is how the lookups below find them.
    JsonRef diff = call("diffTopoNodeSnapshots", "snapshot1UUID=\"" + old_uuid + "\",snapshot2UUID=\"" + new_uuid +
                                                     "\",index=FMRI");
    json_t *changes = member(diff.get(), "response.changes");
    ASSERT_TRUE(json_is_object(changes)) << json_dumps(diff.get(), JSON_INDENT(1));
    std::string fan1 = kAuth + "/chassis=0/fan=1";
    std::string chassis = kAuth + "/chassis=0";
    // New nodes come whole; the chassis has new children; the unchanged fan is not listed.
    EXPECT_EQ(str(member(json_object_get(changes, fan1.c_str()), "label")), "FM1");
    EXPECT_NE(json_object_get(json_object_get(changes, chassis.c_str()), "childFMRIs"), nullptr);
    EXPECT_EQ(json_object_get(changes, (kAuth + "/chassis=0/fan=0").c_str()), nullptr);
    EXPECT_EQ(str(member(diff.get(), "response.previousUUID")), old_uuid);
    call("releaseTopoNodeSnapshot",
         "snapshotUUID=\"" + old_uuid + "\",ownerUUID=\"11111111-2222-3333-4444-555555555555\"");
}

// An update that is refused leaves the previous snapshot the latest; one that
// only warns, or leaves out a node it cannot describe, produces a snapshot
// that carries the errors. A node that cannot be described is the first of
// the walk, so a walk that ended there would lose the others.
struct BadTopology {
    // Names the test case, so it has to be unique and alphanumeric for googletest. The test body
    // also compares it to run the extra checks of two cases.
    std::string label;
    std::string topo;                     // the file written after the first update; empty: removed
    std::vector<std::string> log;         // lines the daemon logs (file path as <file>)
    // Chooses the half of the test that runs: true expects a new snapshot carrying errors, false
    // expects the refresh to time out and the old snapshot to stay.
    bool new_snapshot;
    // The default lets the cases without a new snapshot leave this field out.
    std::vector<std::string> nodes = {};  // the names of the new snapshot's nodes, sorted
};

// Googletest finds this by argument lookup, so it has to stay in the namespace of BadTopology.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const BadTopology &b, std::ostream *os)
{
    *os << b.label;
}

class TopoBadInput : public TopoPlugin, public ::testing::WithParamInterface<BadTopology> {};

// The start that most of the expected log lines share; the cases add the failing step and its
// reason.
const std::string kErr = "[TopoNode] Snapshot error: Input/output error : ";

// Deliberately left open inside the psu object: each case adds further members of psu0 and then
// closes with "}]}" before ending the hc list.
const std::string kTwo = R"({"name": "chassis", "children": [{"name": "psu", "instance": 0)";

// kTwo with a fault of the chassis, the first node.
std::string faulty_chassis(const std::string &fault)
{
    // The fault name becomes a key with the value true. The psu below has no fault, so it is the
    // one node left when the chassis cannot be described.
    return R"({"hc": [{"name": "chassis", "faults": {")" + fault + R"(": true}, "children": [{"name": "psu", "instance": 0}]}]})";
}

// Expected lines are matched as parts of the output, so some stop early, for instance after
// "column ". As an empty text stands for removing the file, the "empty" case writes a single
// space.
INSTANTIATE_TEST_SUITE_P(
    Topo, TopoBadInput,
    ::testing::Values(
        BadTopology{"missing", "", {"libtopo: <file>: No such file or directory",
                                    kErr + "Failed to obtain topology snapshot: topology description is missing or invalid"},
                    false},
        BadTopology{"empty", " ", {"libtopo: <file>: line 1, column ", kErr + "Failed to obtain topology snapshot"}, false},
        BadTopology{"truncated", R"({"hc": [{"name": "chassis", "chil)", {"libtopo: <file>: line 1, column "}, false},
        BadTopology{"contradictory", R"({"hc": [{"name": "a"}, {"name": "a"}]})",
                    {"libtopo: <file>: hc[1]: a second node with FMRI hc:///a=0"}, false},
        BadTopology{"resource", faulty_chassis("resource"),
                    {kErr + "Failed to get resource FMRI for chassis0: node data could not be read"}, true, {"psu"}},
        BadTopology{"propertyGroup", faulty_chassis("propertyGroup"),
                    {kErr + "Failed to obtain property group for chassis0"}, true, {"psu"}},
        BadTopology{"walkStep", R"({"faults": {"walk": "step"}, "hc": [{"name": "a"}]})",
                    {kErr + "Failed to walk topology", kErr + "Failed to create topology walk: topology walk failed"}, false},
        BadTopology{"walkInit", R"({"faults": {"walk": "init"}, "hc": [{"name": "a"}]})",
                    {kErr + "Failed to create topology walk: topology walk failed"}, false},
        BadTopology{"emptyTree", R"({"hc": []})", {kErr + "Failed to create topology walk: empty topology"}, false},
        BadTopology{"snapshot", R"({"faults": {"snapshot": true}, "hc": [{"name": "a"}]})",
                    {kErr + "Failed to obtain topology snapshot: topology snapshot failed"}, false},
        BadTopology{"properties", R"({"hc": [)" + kTwo + R"(, "faults": {"properties": true}}]}]})",
                    {"[TopoNode] Snapshot error: Input/output error : Failed to get properties for psu0: node data could not be read"},
                    true, {"chassis", "psu"}},
        BadTopology{"badFmriValue", R"({"hc": [)" + kTwo + R"(, "propertyGroups": [{"name": "g", "properties": [
                      {"name": "a", "uint32": 1}, {"name": "b", "nvlist": [{"name": "x", "uint32": 1}]},
                      {"name": "c", "uint32": 3}]}]}]}]})",
                    {"[TopoNode] Snapshot error: Invalid argument : Failed to convert FMRI to string: malformed FMRI"},
                    true, {"chassis", "psu"}},
        BadTopology{"stateWithoutType", R"({"hc": [)" + kTwo + R"(, "children": [)" +
                                            sensor("S", R"({"name": "state", "uint32": 1})") + R"(]}]}]})",
                    {"[TopoNode] Snapshot error: Invalid argument : Failed lookup of type in facility"}, true,
                    {"S", "chassis", "psu"}}),
    [](const ::testing::TestParamInfo<BadTopology> &info) { return info.param.label; });

// Each case starts from a good snapshot of kSmall, swaps in the bad description and asks for a
// refresh. What follows depends on new_snapshot.
TEST_P(TopoBadInput, PreviousSnapshotStaysOrErrorsTravel)
{
    const BadTopology &b = GetParam();
    start(kSmall);
    JsonRef first = call("getTopoNodeSummary");
    std::string first_uuid = str(json_object_get(first.get(), "snapshotUUID"));
    ASSERT_FALSE(first_uuid.empty());

    if (b.topo.empty())
        std::remove(d.root().at("platform/topo.json").c_str());
    else
        write_topo(b.topo);
    std::string file = d.root().at("platform/topo.json");
    if (b.new_snapshot) {
        // The request returns once the new snapshot exists, so the log can be searched directly
        // below, while the other branch has to wait for its lines.
        JsonRef next = call("getTopoNodeSummary", "refreshCache=true");
        std::string uuid = str(json_object_get(next.get(), "snapshotUUID"));
        EXPECT_NE(uuid, first_uuid);
        JsonRef info = call("getTopoNodeSnapshot", "snapshotUUID=\"" + uuid + "\"");
        std::vector<std::string> errors;
        size_t i;
        json_t *e;
        json_array_foreach(member(info.get(), "response.errors"), i, e) errors.push_back(str(json_object_get(e, "errorString")));
        EXPECT_FALSE(errors.empty());
        std::vector<std::string> names;
        json_array_foreach(member(next.get(), "response.FMRIs"), i, e) names.push_back(str(json_object_get(e, "name")));
        // Sorted by byte value like the expected lists, which puts the capital "S" before
        // "chassis".
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, b.nodes);
        for (const std::string &line : b.log)
            EXPECT_NE(d.output().find(line), std::string::npos) << line << "\n" << d.output();
        if (b.label == "badFmriValue") {
            // The group keeps what it had before the bad value and is still stored.
            JsonRef psu = call("getTopoNode", "name=psu");
            json_t *g = member(json_array_get(json_object_get(psu.get(), "response"), 0), "propertyGroups.g");
            // The property c is valid but comes after the bad b, so it is left out as well.
            EXPECT_EQ(keys(g), std::vector<std::string>{"a"});
        }
        if (b.label == "properties") {
            JsonRef psu = call("getTopoNode", "name=psu");
            // The node stays in the snapshot with its name and FMRI, and only its property groups
            // are empty.
            EXPECT_EQ(json_object_size(member(json_array_get(json_object_get(psu.get(), "response"), 0), "propertyGroups")),
                      0u);
        }
        return;
    }

    // The refresh waits for a snapshot that never comes; the failure is logged meanwhile.
    call("getTopoNodeSummary", "refreshCache=true,timeout=2", 145);
    // Taken by copy, because the placeholder is replaced by the path of this run's root and the
    // parameter itself is const.
    for (std::string line : b.log) {
        size_t at = line.find("<file>");
        if (at != std::string::npos)
            line.replace(at, 6, file);
        EXPECT_TRUE(d.child().wait_for_output(line)) << line << "\n" << d.output();
    }
    // Without refreshCache the request is answered from the latest snapshot, which has to be the
    // one made before the bad description.
    JsonRef latest = call("getTopoNodeSummary");
    EXPECT_EQ(str(json_object_get(latest.get(), "snapshotUUID")), first_uuid);
    JsonRef list = call("listTopoNodeSnapshots");
    // The failed update must not leave an empty or partial snapshot in the list either.
    EXPECT_EQ(texts(json_object_get(list.get(), "response")), std::vector<std::string>{first_uuid});
    EXPECT_TRUE(d.child().running());
}

TEST(TopoAppliance, BundledMachine)
{
    // A plain test with its own Daemon, as this machine comes from the bundled folder and not from
    // a description written by the test.
    Daemon d(source_path("machines/appliance"));
    ASSERT_TRUE(d.start({"-v", "-w", "4", "-P", plugin_dir()})) << d.output();
    JsonRef summary;
    ASSERT_EQ(d.exec("getTopoNodeSummary", "", false, summary.out(), nullptr, "none", 30000), 0);
    json_t *all = member(summary.get(), "response.FMRIs");
    ASSERT_TRUE(json_is_array(all));
    EXPECT_EQ(json_array_size(all), 101u);

    size_t sensors = 0, indicators = 0, disks = 0;
    size_t i;
    json_t *node;
    json_array_foreach(all, i, node) {
        // A node that is no facility has no such member, so its type matches neither kind and it
        // adds to neither count.
        std::string type = str(member(node, "resource.facility.facility-type"));
        // A comparison adds 1 when true and 0 when false.
        sensors += type == "sensor";
        indicators += type == "indicator";
        disks += str(json_object_get(node, "name")) == "disk";
        if (type == "sensor") {
            json_t *fac = member(node, "propertyGroups.facility");
            EXPECT_TRUE(json_is_string(json_object_get(fac, "typeString"))) << str(json_object_get(node, "FMRI"));
            EXPECT_TRUE(json_is_string(json_object_get(fac, "unitsString"))) << str(json_object_get(node, "FMRI"));
            EXPECT_TRUE(json_is_string(json_object_get(fac, "stateString"))) << str(json_object_get(node, "FMRI"));
            EXPECT_TRUE(json_is_string(json_object_get(node, "parentUUID")));
        }
    }
    // Sensors and indicators make 66 of the 101 nodes, so 35 are hardware nodes. These figures
    // belong to the bundled description and change with it.
    EXPECT_EQ(sensors, 26u);
    EXPECT_EQ(indicators, 40u);
    EXPECT_EQ(disks, 10u);

    JsonRef fan3;
    ASSERT_EQ(d.exec("getTopoNode", "name=FAN3_SPEED", false, fan3.out()), 0);
    json_t *fac = member(json_array_get(json_object_get(fan3.get(), "response"), 0), "propertyGroups.facility");
    EXPECT_EQ(str(json_object_get(fac, "typeString")), "FAN");
    EXPECT_EQ(str(json_object_get(fac, "unitsString")), "RPM");
    EXPECT_EQ(str(json_object_get(fac, "stateString")), "LOWER_NON_CRITICAL");

    JsonRef bays;
    ASSERT_EQ(d.exec("listTopoNodes", "parentName=bay", false, bays.out()), 0);
    EXPECT_EQ(json_array_size(json_object_get(bays.get(), "response")), 34u);

    // The FMRI keys are those the expression layer's differential test
    // runs on, and expressions that RE2 would read otherwise select what
    // the C library's regexec selects among them.
    JsonRef by_fmri;
    ASSERT_EQ(d.exec("listTopoNodes", "index=FMRI", false, by_fmri.out()), 0);
    // From here on the name keys means this vector and hides the helper function keys() used in
    // the tests above.
    std::vector<std::string> keys = texts(json_object_get(by_fmri.get(), "response"));
    std::vector<std::string> listed;
    // If the file cannot be opened, listed stays empty and the comparison below fails.
    std::ifstream file(source_path("platform/regex/tests/appliance_fmri_keys.txt"));
    for (std::string line; std::getline(file, line);)
        listed.push_back(line);
    // Order is not part of the comparison, but sorted vectors still show a key that is missing,
    // added or repeated.
    std::sort(keys.begin(), keys.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(keys, listed);
    // In a POSIX bracket a backslash is an ordinary character, so [\d] matches a backslash or the
    // letter d, where RE2 reads a digit. The others use a repeat without a lower bound, word
    // boundaries, and the collating and equivalence forms of a hyphen.
    for (const char *expr : {"={,1}bay", "bay=[\\d]", "\\<sensor", "bay=1\\>", "server[[.-.]]id", "server[[=-=]]id"}) {
        std::set<std::string> want = regexec_selects(expr, keys);
        JsonRef got;
        int status = d.exec("getTopoNode", "FMRIRegEx=" + quoted(expr), false, got.out());
        // An expression that selects nothing is answered with status 2, unlike a name filter that
        // leaves no node. The loop below then finds no array to walk, and selected stays empty
        // like want.
        EXPECT_EQ(status, want.empty() ? 2 : 0) << expr;
        std::set<std::string> selected;
        size_t j;
        json_t *v;
        json_array_foreach(json_object_get(got.get(), "response"), j, v) selected.insert(str(json_object_get(v, "FMRI")));
        EXPECT_EQ(selected, want) << expr;
    }

    // Through the client, as a user would.
    auto [rc, out] = run({build_path("bin/hmonc"), "-s", d.address(), "-j", "getTopoNode", "name=PSU0_VIN"});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("\"typeString\": \"VOLTAGE\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"parentUUID\""), std::string::npos) << out;
    // The daemon must also shut down with status 0 after serving the whole machine.
    EXPECT_EQ(d.stop(), 0) << d.output();
}

} // namespace
