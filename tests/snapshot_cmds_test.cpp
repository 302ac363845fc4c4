// The standard snapshot commands end to end: hmond as a child process with a
// plug-in folder holding only the test manager "TestObject" (which declares
// its rows through the daemon's builder), on its own loopback address, its
// objects read from the machine file platform/testobject.json at every
// update. Requests go through
// the client library, and through hmonc where the output form matters.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>
#include <nanomsg/nn.h>
#include <nanomsg/pubsub.h>

#include "daemon.h"
#include "hmon_test.h"
#include "hmond/snapshot_limits.h"
#include "sp_wire_client.h"

using namespace hmon_test;

namespace {

struct Json {
    json_t *j = nullptr;
    Json() = default;
    explicit Json(json_t *v) : j(v) {}
    Json(Json &&o) noexcept : j(o.j) { o.j = nullptr; }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    ~Json() { json_decref(j); }
    json_t **out()
    {
        json_decref(j);
        j = nullptr;
        return &j;
    }
    json_t *get() const { return j; }
    json_t *operator[](const char *name) const { return json_object_get(j, name); }
};

std::string str(json_t *v)
{
    const char *s = json_string_value(v);
    return s != nullptr ? s : "<not a text>";
}

std::string dump(json_t *v)
{
    char *text = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY | JSON_SORT_KEYS);
    std::string out = text != nullptr ? text : "(null)";
    free(text);
    return out;
}

std::string first_error(json_t *answer)
{
    auto errors = error_strings(answer);
    return errors.empty() ? "" : errors.front();
}

// Two objects: "serial" and "location" are summary indices, "slot" a plain
// one, "tag" filled by the plug-in (tag -> array of objects).
const std::string kObjects = R"({"objects": [
  {"serial": 1, "location": "A", "slot": "s1", "tags": ["red", "blue"], "temp": 30},
  {"serial": 2, "location": "B", "slot": "s2", "tags": ["red"], "temp": 31}]})";

const char *const kName = "TestObject";

// A request as the wire carries it, without a body.
std::string wire_request(const std::string &cmd, const std::string &params)
{
    return "HMONDP version=1,cmd=" + cmd + ",compression=none,dataSize=0," + params + "\n";
}

// A client connection to the request port spoken by hand, so that a test
// can put several requests on one connection at once, close it while they
// wait, and make it another user's.
struct WireClient : SpWireClient {
    explicit WireClient(const std::string &address, long uid = -1) : SpWireClient(address, 5555, uid) {}
    WireClient(const std::string &address, const options &o) : SpWireClient(address, 5555, o) {}
};

class SnapshotCmds : public ::testing::Test {
protected:
    Daemon d;

    void machine(const std::string &content)
    {
        // Replaced whole, so an update never reads half a file.
        d.root().write("platform/testobject.json.new", content);
        ASSERT_EQ(rename(d.root().at("platform/testobject.json.new").c_str(),
                         d.root().at("platform/testobject.json").c_str()),
                  0);
    }

    void start(const std::string &objects = kObjects, bool wait_for_snapshot = true,
               const std::vector<std::string> &more_args = {})
    {
        machine(objects);
        // A copy, not a link: the loader takes regular files only.
        std::filesystem::create_directories(d.root().at("plugins"));
        std::filesystem::copy_file(build_path("tests/plugins/testobject.so"), d.root().at("plugins/testobject.so"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::vector<std::string> args = {"-v", "-w", "4", "-P", d.root().at("plugins")};
        args.insert(args.end(), more_args.begin(), more_args.end());
        ASSERT_TRUE(d.start(args)) << d.output();
        if (wait_for_snapshot) {
            ASSERT_TRUE(d.child().wait_for_output("Obtained TestObject snapshot")) << d.output();
        }
    }

    // One command; the whole answer, after checking its error code.
    Json call(const std::string &cmd, const std::string &params = "", int expect = 0, bool authority = false,
              json_t *data = nullptr)
    {
        Json answer;
        int rc = d.exec(cmd, params, authority, answer.out(), data, "none", 30000);
        EXPECT_EQ(rc, expect) << cmd << " " << params << "\n" << dump(answer.get());
        return answer;
    }

    std::pair<int, std::string> hmonc(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {build_path("bin/hmonc"), "-s", d.address(), "-t", "30000"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The client's own machine root holds no authority.
        return run(argv, {{"PLATFORM_ROOT", d.root().at("client")}});
    }

    std::string latest_uuid() { return str(call("holdTestObjectSnapshot", "ownerUUID=peek")["snapshotUUID"]); }

    // The owners of one stored snapshot: owner UUID -> type.
    std::map<std::string, std::string> owners(const std::string &snapshot)
    {
        Json desc = call("getTestObjectSnapshot", "snapshotUUID=" + snapshot);
        std::map<std::string, std::string> out;
        const char *key;
        json_t *owner;
        json_object_foreach(json_object_get(desc["response"], "owners"), key, owner)
            out[key] = str(json_object_get(owner, "type"));
        return out;
    }

    // The UUID of the object filed under "serial" key in the latest snapshot.
    std::string object_uuid(const std::string &serial)
    {
        return str(json_object_get(call("getTestObject", "serial=\"" + serial + "\"")["response"], "UUID"));
    }
};

TEST_F(SnapshotCmds, HoldDescribeAndRelease)
{
    start();
    Json hold = call("holdTestObjectSnapshot", "ownerUUID=c1");
    std::string uuid = str(hold["snapshotUUID"]);
    EXPECT_EQ(uuid.size(), 36u) << dump(hold.get());
    EXPECT_TRUE(json_is_string(hold["snapshotTime"]));
    EXPECT_EQ(json_integer_value(hold["snapshotGeneration"]), 0);
    EXPECT_EQ(hold["response"], nullptr);

    auto held = owners(uuid);
    EXPECT_EQ(held["c1"], "client");
    std::string manager;
    for (const auto &[owner, type] : held)
        if (type == "snapshotManager")
            manager = owner;
    ASSERT_FALSE(manager.empty());
    // Anybody may take a client hold, but never over the manager's own.
    Json taken = call("holdTestObjectSnapshot", "ownerUUID=" + manager, EPERM);
    EXPECT_EQ(first_error(taken.get()),
              "Failed to obtain TestObject snapshot, its owner '" + manager + "' is not a client");
    EXPECT_EQ(owners(uuid)[manager], "snapshotManager");
    Json list = call("listTestObjectSnapshots");
    ASSERT_EQ(json_array_size(list["response"]), 1u);
    EXPECT_EQ(str(json_array_get(list["response"], 0)), uuid);
    Json all = call("getTestObjectSnapshot");
    EXPECT_EQ(dump(json_object_get(json_object_get(all["response"], uuid.c_str()), "errors")), "[]");

    // A refresh makes a new latest snapshot; the old one lives on by the client's hold.
    Json refreshed = call("getTestObjectSummary", "refreshCache=true");
    std::string second = str(refreshed["snapshotUUID"]);
    EXPECT_NE(second, uuid);
    EXPECT_EQ(json_array_size(call("listTestObjectSnapshots")["response"]), 2u);

    struct Case {
        std::string params;
        int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"snapshotUUID=" + second + ",ownerUUID=" + manager, 1,
         "Owner '" + manager + "' of '" + second + "' is not a client"},
        {"snapshotUUID=" + uuid + ",ownerUUID=c2", 13, "Snapshot '" + uuid + "' is not owned by 'c2'"},
        {"snapshotUUID=nope,ownerUUID=c1", 2, "No snapshot with UUID 'nope' exists"},
        {"snapshotUUID=" + uuid + ",ownerUUID=c1", 0, ""},
        {"snapshotUUID=" + uuid + ",ownerUUID=c1", 2, "No snapshot with UUID '" + uuid + "' exists"},
    };
    for (const Case &c : cases) {
        Json r = call("releaseTestObjectSnapshot", c.params, c.code);
        EXPECT_EQ(first_error(r.get()), c.text) << c.params;
    }
    EXPECT_TRUE(d.child().wait_for_output("Released TestObject snapshot " + uuid + " generation 0\n"))
        << d.output();
    EXPECT_EQ(json_array_size(call("listTestObjectSnapshots")["response"]), 1u);
    Json other = call("listTestObjectSnapshots", "machineUUID=never", 2);
    EXPECT_EQ(first_error(other.get()), "No snapshots exist for machine never");
}

TEST_F(SnapshotCmds, ClientHoldSurvivesARestart)
{
    start();
    std::string uuid = str(call("holdTestObjectSnapshot", "ownerUUID=keeper")["snapshotUUID"]);
    call("getTestObject", "refreshCache=true");  // a new snapshot marks the store for saving
    ASSERT_TRUE(d.child().wait_for_output("Obtained TestObject snapshot")) << d.output();
    ASSERT_TRUE(wait_until([&] { return d.root().read("var/hmond/TestObject.json").find("keeper") != std::string::npos; }));
    ASSERT_EQ(d.stop(), 0) << d.output();
    start(kObjects, false);
    EXPECT_EQ(owners(uuid)["keeper"], "client");
    call("releaseTestObjectSnapshot", "snapshotUUID=" + uuid + ",ownerUUID=keeper");
}

// Client holds keep at most SNAPSHOT_MAX_CLIENT_SNAPSHOTS snapshots of a
// machine: one more is refused with ENOSPC before it starts an update, while
// more owners on a snapshot already kept, renewals, releases and the
// holds of workers and of the manager go on as before, and the file and the
// next start carry only what the bound lets in.
TEST_F(SnapshotCmds, ClientHoldsKeepABoundedNumberOfSnapshots)
{
    start();
    const std::string refused = "Failed to obtain TestObject snapshot, too many client holds";
    std::vector<std::string> held;
    for (int i = 0; i < SNAPSHOT_MAX_CLIENT_SNAPSHOTS; i++)
        held.push_back(str(call("holdTestObjectSnapshot", "ownerUUID=c" + std::to_string(i) + ",refreshCache=true")
                               ["snapshotUUID"]));
    ASSERT_EQ(std::set<std::string>(held.begin(), held.end()).size(), held.size());
    const size_t updates = d.child().count_output("Obtained TestObject snapshot");
    const std::string stored = dump(call("listTestObjectSnapshots")["response"]);
    for (const char *params : {"ownerUUID=extra,refreshCache=true", "ownerUUID=extra,waitForUpdate=true,timeout=1"})
        EXPECT_EQ(first_error(call("holdTestObjectSnapshot", params, ENOSPC).get()), refused) << params;
    EXPECT_EQ(d.child().count_output("Obtained TestObject snapshot"), updates);
    EXPECT_EQ(dump(call("listTestObjectSnapshots")["response"]), stored);

    // The latest snapshot is kept already: another owner joins it. An owner renews its own hold.
    EXPECT_EQ(str(call("holdTestObjectSnapshot", "ownerUUID=extra")["snapshotUUID"]), held.back());
    EXPECT_EQ(str(call("holdTestObjectSnapshot", "ownerUUID=c0,snapshotUUID=" + held[0])["snapshotUUID"]), held[0]);
    // A worker's read makes a new latest snapshot, which no client may keep now.
    std::string fresh = str(call("getTestObjectSummary", "refreshCache=true")["snapshotUUID"]);
    EXPECT_EQ(std::count(held.begin(), held.end(), fresh), 0);
    EXPECT_EQ(first_error(call("holdTestObjectSnapshot", "ownerUUID=late", ENOSPC).get()), refused);

    // Saved after that update: the kept snapshots and the latest, nothing
    // more. The next start loads them and keeps to the bound.
    ASSERT_TRUE(wait_until([&] {
        std::string text = d.root().read("var/hmond/TestObject.json");
        Json file(json_loads(text.c_str(), 0, nullptr));
        const char *machine;
        json_t *records;
        size_t n = 0;
        json_object_foreach(file["snapshots"], machine, records) n += json_object_size(records);
        return n == held.size() + 1 && text.find("\"extra\"") != std::string::npos;
    })) << d.output();
    ASSERT_EQ(d.stop(), 0) << d.output();
    start(kObjects);
    Json list = call("listTestObjectSnapshots");
    std::set<std::string> now;
    for (size_t i = 0; i < json_array_size(list["response"]); i++)
        now.insert(str(json_array_get(list["response"], i)));
    EXPECT_EQ(now.size(), held.size() + 1);  // and the new latest one
    for (const std::string &uuid : held)
        EXPECT_EQ(now.count(uuid), 1u) << uuid;
    EXPECT_EQ(first_error(call("holdTestObjectSnapshot", "ownerUUID=late,refreshCache=true", ENOSPC).get()), refused);
    // A release makes room for one.
    call("releaseTestObjectSnapshot", "snapshotUUID=" + held[1] + ",ownerUUID=c1");
    call("holdTestObjectSnapshot", "ownerUUID=late");
    EXPECT_EQ(first_error(call("holdTestObjectSnapshot", "ownerUUID=later,refreshCache=true", ENOSPC).get()), refused);
}

// At most SNAPSHOT_MAX_CLIENT_OWNERS client holds on a machine's
// snapshots, however few snapshots they keep.
TEST_F(SnapshotCmds, ClientOwnerRecordsAreBounded)
{
    start();
    const std::string latest = str(call("holdTestObjectSnapshot", "ownerUUID=o0")["snapshotUUID"]);
    const int threads = 4;
    std::vector<std::thread> senders;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; t++)
        senders.emplace_back([&, t] {
            for (int i = 1 + t; i < SNAPSHOT_MAX_CLIENT_OWNERS; i += threads) {
                json_t *answer = nullptr;
                std::string params = "ownerUUID=o" + std::to_string(i) + ",snapshotUUID=" + latest;
                failures[t] += d.exec("holdTestObjectSnapshot", params, false, &answer) != 0;
                json_decref(answer);
            }
        });
    for (auto &s : senders)
        s.join();
    EXPECT_EQ(std::accumulate(failures.begin(), failures.end(), 0), 0);
    EXPECT_EQ(owners(latest).size(), (size_t)SNAPSHOT_MAX_CLIENT_OWNERS + 1);  // and the manager

    const std::string one_more = "ownerUUID=one-more,snapshotUUID=" + latest;
    EXPECT_EQ(first_error(call("holdTestObjectSnapshot", one_more, ENOSPC).get()),
              "Failed to obtain TestObject snapshot, too many client holds");
    call("holdTestObjectSnapshot", "ownerUUID=o7,snapshotUUID=" + latest);
    call("getTestObjectSummary", "refreshCache=true");  // the worker and the manager are never refused
    call("releaseTestObjectSnapshot", "snapshotUUID=" + latest + ",ownerUUID=o7");
    call("holdTestObjectSnapshot", one_more);
    EXPECT_EQ(owners(latest).size(), (size_t)SNAPSHOT_MAX_CLIENT_OWNERS);
}

// An owner text of up to SNAPSHOT_MAX_CLIENT_OWNER_LENGTH bytes holds and
// releases as any other; a longer one is refused with EINVAL before it
// holds, waits or starts an update, so the owner records and the snapshot
// file stay small however many clients hold.
TEST_F(SnapshotCmds, ClientOwnerTextsAreBounded)
{
    start();
    const std::string longest(SNAPSHOT_MAX_CLIENT_OWNER_LENGTH, 'o');
    const std::string too_long = longest + "o";
    const std::string refused = "Failed to obtain TestObject snapshot, ownerUUID is longer than " +
                                std::to_string(SNAPSHOT_MAX_CLIENT_OWNER_LENGTH) + " bytes";
    const std::string latest = str(call("holdTestObjectSnapshot", "ownerUUID=\"" + longest + "\"")["snapshotUUID"]);
    EXPECT_EQ(owners(latest)[longest], "client");
    const size_t updates = d.child().count_output("Obtained TestObject snapshot");
    const std::string stored = dump(call("listTestObjectSnapshots")["response"]);
    for (const std::string &extra : {std::string(), std::string(",refreshCache=true"),
                                     ",snapshotUUID=" + latest, std::string(",waitForUpdate=true,timeout=1")})
        EXPECT_EQ(first_error(call("holdTestObjectSnapshot", "ownerUUID=\"" + too_long + "\"" + extra, EINVAL).get()),
                  refused)
            << extra;
    EXPECT_EQ(d.child().count_output("Obtained TestObject snapshot"), updates);
    EXPECT_EQ(dump(call("listTestObjectSnapshots")["response"]), stored);
    EXPECT_EQ(owners(latest).count(too_long), 0u);
    call("releaseTestObjectSnapshot", "snapshotUUID=" + latest + ",ownerUUID=\"" + longest + "\"");
    EXPECT_EQ(owners(latest).count(longest), 0u);
}

TEST_F(SnapshotCmds, SelectionRulesAndErrors)
{
    start();
    std::string uuid = latest_uuid();
    struct Case {
        std::string cmd, params;
        int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"listTestObjects", "snapshotUUID=" + uuid + ",refreshCache=true", 22,
         "snapshotUUID and refreshCache are mutually exclusive"},
        {"getTestObject", "snapshotUUID=" + uuid + ",waitForUpdate=true", 22,
         "snapshotUUID and waitForUpdate are mutually exclusive"},
        {"getTestObjectSummary", "refreshCache=true,waitForUpdate=true", 22,
         "refreshCache and waitForUpdate are mutually exclusive"},
        {"holdTestObjectSnapshot", "ownerUUID=c1,snapshotUUID=" + uuid + ",refreshCache=true", 22,
         "snapshotUUID and refreshCache are mutually exclusive"},
        {"diffTestObjectSnapshots", "snapshot2UUID=" + uuid + ",refreshCache=true", 22,
         "snapshot2UUID and refreshCache are mutually exclusive"},
        {"diffTestObjectSnapshots", "waitForUpdate=true,refreshCache=true", 22,
         "refreshCache and waitForUpdate are mutually exclusive"},
        {"diffTestObjectSnapshots", "snapshot2UUID=" + uuid + ",waitForUpdate=true", 22,
         "snapshot2UUID and waitForUpdate are mutually exclusive"},
        {"getTestObject", "location=A,slotRegEx=s", 22, "Only one index may be specified"},
        // A back-reference, which would make matching backtrack, matches nothing.
        {"getTestObject", "locationRegEx=\"^(A)\\\\1*$\"", 2, "No TestObject(s) matching regex '^(A)\\1*$' were found"},
        {"listTestObjects", "index=colour", 22, "Unknown TestObject index 'colour' requested"},
        {"diffTestObjectSnapshots", "index=colour", 22, "Unknown TestObject index 'colour' requested"},
        {"getTestObject", "waitForUpdate=true,timeout=1", 145, "Failed to obtain TestObject snapshot, timed out"},
        {"holdTestObjectSnapshot", "ownerUUID=c1,waitForUpdate=true,timeout=1", 145,
         "Failed to obtain TestObject snapshot, timed out"},
        {"diffTestObjectSnapshots", "waitForUpdate=true,timeout=1", 145,
         "Failed to obtain 2nd TestObject snapshot, timed out"},
        {"getTestObjectSummary", "snapshotUUID=gone", 2, "No TestObject snapshot with UUID gone exists"},
        {"listTestObjects", "machineUUID=peer,timeout=0", 2, "No TestObject snapshot exists"},
        // Refused at once, not left waiting for a snapshot that never comes.
        {"getTestObject", "machineUUID=peer,waitForUpdate=true,timeout=-1", 2, "No TestObject snapshot exists"},
        // Arguments too large to keep while waiting: refused before it waits.
        {"getTestObject", "waitForUpdate=true,timeout=-1,serial=\"" + std::string(SNAPSHOT_MAX_PARKED_REQUEST_SIZE, '7') + "\"",
         7, "Failed to obtain TestObject snapshot, the request is too large to wait"},
        {"holdTestObjectSnapshot", "ownerUUID=c1,snapshotUUID=gone", 2, "Failed to obtain TestObject snapshot"},
        {"diffTestObjectSnapshots", "snapshot1UUID=gone", 2, "No 1st TestObject snapshot with UUID gone exists"},
        {"getTestObjectSnapshot", "snapshotUUID=gone", 2, "No snapshot with UUID gone exists"},
        // The rows' argument lists, checked before any handler runs.
        {"getTestObject", "UUIDRegEx=x", 22, "Invalid argument UUIDRegEx for command getTestObject"},
        {"listTestObjects", "timeout=\"5\"", 22,
         "Argument timeout for command listTestObjects is of the wrong type (expected integer, got string)"},
        {"getTestObject", "serial=1", 22,
         "Argument serial for command getTestObject is of the wrong type (expected string, got integer)"},
        {"releaseTestObjectSnapshot", "snapshotUUID=" + uuid, 22,
         "Required argument 'ownerUUID' for command 'releaseTestObjectSnapshot' is missing"},
    };
    for (const Case &c : cases) {
        Json r = call(c.cmd, c.params, c.code);
        EXPECT_EQ(first_error(r.get()), c.text) << c.cmd << " " << c.params;
        EXPECT_EQ(r["response"], nullptr) << c.cmd << " " << c.params;
    }
    // Nothing was held by any of them (the peek hold of latest_uuid aside).
    auto held = owners(uuid);
    EXPECT_EQ(held.size(), 2u);
    EXPECT_EQ(held.count("c1"), 0u);

    // hmonc shows the failure with the wire code.
    auto [status, out] = hmonc({"getTestObject", "waitForUpdate=true", "timeout=1"});
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("getTestObject failed: Failed to obtain TestObject snapshot, timed out (-145)"),
              std::string::npos) << out;
}

TEST_F(SnapshotCmds, NoSnapshotYet)
{
    start(R"({"failUpdate": true})", false);
    ASSERT_TRUE(d.child().wait_for_output("TestObject update: initial request for data")) << d.output();
    Json now = call("listTestObjects", "timeout=0", 2);
    EXPECT_EQ(first_error(now.get()), "No TestObject snapshot exists");
    Json later = call("holdTestObjectSnapshot", "ownerUUID=c1,timeout=1", 145);
    EXPECT_EQ(first_error(later.get()), "Failed to obtain TestObject snapshot, timed out");
    Json summary = call("getTestObjectSummary", "timeout=1", 145);
    EXPECT_EQ(first_error(summary.get()), "Failed to obtain TestObject snapshot, timed out");
}

TEST_F(SnapshotCmds, ListAndGetByEveryIndex)
{
    start();
    std::string uuid1 = object_uuid("1"), uuid2 = object_uuid("2");
    struct ListCase {
        std::string index;
        std::set<std::string> keys;
    };
    const std::vector<ListCase> lists = {
        {"", {uuid1, uuid2}},       {"UUID", {uuid1, uuid2}}, {"serial", {"1", "2"}},
        {"location", {"A", "B"}},   {"slot", {"s1", "s2"}},   {"tag", {"red", "blue"}},
    };
    for (const ListCase &c : lists) {
        Json r = call("listTestObjects", c.index.empty() ? "" : "index=" + c.index);
        std::set<std::string> keys;
        size_t i;
        json_t *k;
        json_array_foreach(r["response"], i, k) keys.insert(str(k));
        EXPECT_EQ(keys, c.keys) << c.index;
        EXPECT_EQ(json_array_size(r["response"]), c.keys.size()) << c.index;
        EXPECT_EQ(str(r["snapshotUUID"]).size(), 36u);
    }

    // The serials of a get answer: "=n" for one object, else the list.
    auto serials = [](json_t *v) {
        auto one = [](json_t *o) { return std::to_string(json_integer_value(json_object_get(o, "serial"))); };
        if (json_is_object(v))
            return "=" + one(v);
        std::string out;
        for (size_t i = 0; i < json_array_size(v); i++) {
            json_t *e = json_array_get(v, i);
            out += (i > 0 ? "," : "");
            if (json_is_array(e)) {
                out += "[";
                for (size_t j = 0; j < json_array_size(e); j++)
                    out += (j > 0 ? "," : "") + one(json_array_get(e, j));
                out += "]";
            } else {
                out += one(e);
            }
        }
        return out;
    };
    struct GetCase {
        std::string params;
        int code;
        std::string expect;  // serials, or the error text
    };
    const std::vector<GetCase> gets = {
        {"", 0, "1,2"},
        {"UUID=" + uuid2, 0, "=2"},
        {"serial=\"1\"", 0, "=1"},
        {"location=B", 0, "=2"},
        {"slot=s1", 0, "=1"},
        {"tag=red", 0, "1,2"},
        {"tag=blue", 0, "1"},
        {"serialRegEx=\"^[12]$\"", 0, "1,2"},
        {"locationRegEx=A", 0, "1"},
        {"slotRegEx=\"2$\"", 0, "2"},
        {"tagRegEx=\"^bl\"", 0, "[1]"},
        {"location=C", 2, "No TestObject with key 'C' was found"},
        {"slotRegEx=x", 2, "No TestObject(s) matching regex 'x' were found"},
        {"locationRegEx=\"([\"", 2, "No TestObject(s) matching regex '([' were found"},
    };
    for (const GetCase &c : gets) {
        Json r = call("getTestObject", c.params, c.code);
        if (c.code != 0) {
            EXPECT_EQ(first_error(r.get()), c.expect) << c.params;
            continue;
        }
        EXPECT_EQ(serials(r["response"]), c.expect) << c.params;
        EXPECT_TRUE(json_is_integer(r["snapshotGeneration"])) << c.params;
    }
    // An expression longer than the platform takes is refused as matching nothing.
    std::string long_expression(1500, 'A');
    Json too_long = call("getTestObject", "locationRegEx=" + long_expression, 2);
    EXPECT_EQ(first_error(too_long.get()), "No TestObject(s) matching regex '" + long_expression + "' were found");

    auto [status, out] = hmonc({"listTestObjects", "index=location"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "[0] = A\n[1] = B\n");
    std::tie(status, out) = hmonc({"-j", "-I", "0", "getTestObject", "location=B"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.rfind("{\"serial\": 2, \"location\": \"B\", \"slot\": \"s2\"", 0), 0u) << out;
}

TEST_F(SnapshotCmds, SummaryAndDiffOfARefreshedSnapshot)
{
    start();
    Json summary = call("getTestObjectSummary");
    EXPECT_EQ(json_object_size(summary["response"]), 2u);
    EXPECT_EQ(json_array_size(json_object_get(summary["response"], "serials")), 2u);
    EXPECT_EQ(json_array_size(json_object_get(summary["response"], "locations")), 2u);
    std::string first = str(summary["snapshotUUID"]);

    Json same = call("diffTestObjectSnapshots");
    EXPECT_EQ(dump(json_object_get(json_object_get(same["response"], "UUID"), "changes")), "{}");
    EXPECT_EQ(str(same["snapshot1UUID"]), first);
    EXPECT_EQ(str(same["snapshot2UUID"]), first);

    std::string uuid2 = object_uuid("2");
    machine(R"({"objects": [
      {"serial": 1, "location": "A", "slot": "s1", "tags": ["red", "blue"], "temp": 30},
      {"serial": 2, "location": "B", "slot": "s2", "tags": ["red"], "temp": 35}]})");
    Json diff = call("diffTestObjectSnapshots", "refreshCache=true");
    EXPECT_EQ(str(diff["snapshot1UUID"]), first);
    EXPECT_NE(str(diff["snapshot2UUID"]), first);
    json_t *r = diff["response"];
    EXPECT_EQ(dump(json_object_get(json_object_get(r, "UUID"), "changes")), "{\"" + uuid2 + "\":{\"temp\":35}}");
    EXPECT_EQ(dump(json_object_get(json_object_get(r, "serial"), "changes")), "{\"2\":{\"temp\":35}}");
    EXPECT_EQ(dump(json_object_get(json_object_get(r, "location"), "changes")), "{\"B\":{\"temp\":35}}");
    EXPECT_TRUE(json_is_string(diff["snapshot1Time"]));
    EXPECT_TRUE(json_is_string(diff["snapshot2Time"]));

    Json one_index = call("diffTestObjectSnapshots", "snapshot1UUID=" + str(diff["snapshot2UUID"]) + ",index=slot");
    EXPECT_EQ(str(json_object_get(one_index["response"], "snapshotType")), kName);
    EXPECT_EQ(dump(json_object_get(one_index["response"], "changes")), "{}");
    // The first snapshot went when the worker let it go: only the manager held it.
    EXPECT_EQ(json_array_size(call("listTestObjectSnapshots")["response"]), 1u);
}

TEST_F(SnapshotCmds, DiffWaitsForTheNextUpdate)
{
    start();
    std::string first = latest_uuid();
    Json answer;
    int rc = -1;
    std::thread waiter([&] {
        rc = d.exec("diffTestObjectSnapshots", "waitForUpdate=true,timeout=30", false, answer.out(), nullptr, "none",
                    40000);
    });
    // The diff holds the current latest as a worker before it waits. The
    // requests made meanwhile may land behind it (see exec_beside_busy).
    bool holding = wait_until([&] {
        Json desc;
        EXPECT_EQ(d.exec_beside_busy("getTestObjectSnapshot", "snapshotUUID=" + first, desc.out()), 0);
        const char *key;
        json_t *owner;
        json_object_foreach(json_object_get(desc["response"], "owners"), key, owner)
            if (str(json_object_get(owner, "type")) == "worker")
                return true;
        return false;
    });
    EXPECT_TRUE(holding);
    machine(R"({"objects": [{"serial": 1, "location": "A", "slot": "s9", "tags": ["red", "blue"], "temp": 30}]})");
    EXPECT_EQ(d.exec_beside_busy("getTestObjectSummary", "refreshCache=true"), 0);
    waiter.join();
    ASSERT_EQ(rc, 0) << dump(answer.get());
    EXPECT_EQ(str(answer["snapshot1UUID"]), first);
    EXPECT_EQ(dump(json_object_get(json_object_get(answer["response"], "serial"), "changes")),
              "{\"1\":{\"slot\":\"s9\"}}");
    // No worker hold is left on either snapshot.
    for (const auto &[owner, type] : owners(str(answer["snapshot2UUID"])))
        EXPECT_NE(type, "worker");
}

TEST_F(SnapshotCmds, WaitingClientsLeaveTheWorkersFree)
{
    start(kObjects, true, {"-d", "Worker"});
    // No update comes by itself any more: the waits below last until the end.
    call("setTestObjectUpdateInterval", "updateInterval=0", 0, true);
    const int n_waiting = 6;  // more than the 4 workers
    std::vector<std::unique_ptr<Child>> waiting;
    for (int i = 0; i < n_waiting; i++)
        waiting.push_back(std::make_unique<Child>(
            std::vector<std::string>{build_path("bin/hmonc"), "-s", d.address(), "getTestObjectSummary",
                                     "waitForUpdate=true", "timeout=-1"},
            std::map<std::string, std::string>{{"PLATFORM_ROOT", d.root().at("client")}}));
    EXPECT_TRUE(wait_until([&] { return d.child().count_output("Parked getTestObjectSummary") >= n_waiting; }))
        << d.output();

    // Requests that do not wait are answered beside every wait, each within 5 s.
    auto answered = [&] {
        int n = 0;
        for (int i = 0; i < 3; i++)
            n += d.exec("getInfo", "", false, nullptr, nullptr, "none", 5000) == 0;
        return n;
    };
    EXPECT_EQ(answered(), 3);
    // Their clients gone, the waits still hold no worker.
    for (auto &client : waiting) {
        client->expect_exit(128 + SIGKILL);
        client->signal(SIGKILL);
        EXPECT_EQ(client->wait_exit(), 128 + SIGKILL);
    }
    EXPECT_EQ(answered(), 3);
}

// Waits are bounded in all and per client, a connection may carry several,
// a refresh asks for its update even when it cannot wait, the waits of a client that
// leaves go with its connection (and the holds kept for them), and SIGTERM
// ends the daemon with the bound full.
TEST_F(SnapshotCmds, WaitsAreBoundedAndEndWithTheirClients)
{
    start();
    // No update comes by itself: only the refreshes below end the waits.
    call("setTestObjectUpdateInterval", "updateInterval=0", 0, true);
    auto waiting = [&] { return json_integer_value(call("getInfo", "property=nWaitingRequests")["response"]); };
    auto workers_holding = [&](const std::string &snapshot) {
        auto held = owners(snapshot);
        return std::count_if(held.begin(), held.end(), [](const auto &o) { return o.second == "worker"; });
    };
    const std::string summary_wait = wire_request("getTestObjectSummary", "waitForUpdate=true,timeout=-1");
    const std::string diff_wait = wire_request("diffTestObjectSnapshots", "waitForUpdate=true,timeout=-1");
    const int bound = SNAPSHOT_MAX_PARKED_WAITS;
    const int share = SNAPSHOT_MAX_PARKED_WAITS_PER_CLIENT;
    const std::string too_many =
        "HMONDP error=16,errorString=\"Failed to obtain TestObject snapshot, too many requests are waiting\"";
    // Two clients (two users on loopback) fill the bound, each its share.
    auto user_of = [&](int i) { return i < share ? -1L : 65534L; };

    // One connection carries several waits at once (as a device of many
    // clients does): each parks and takes its place under the bound.
    const int pipelined = 4;
    std::vector<std::unique_ptr<WireClient>> clients;
    clients.push_back(std::make_unique<WireClient>(d.address()));
    for (int i = 0; i < pipelined; i++)
        ASSERT_TRUE(clients[0]->send(summary_wait));
    ASSERT_TRUE(wait_until([&] { return waiting() == pipelined; })) << waiting();
    for (int i = pipelined; i < bound; i++) {
        clients.push_back(std::make_unique<WireClient>(d.address(), user_of(i)));
        ASSERT_TRUE(clients.back()->send(i % 16 == 0 ? diff_wait : summary_wait));
    }
    ASSERT_TRUE(wait_until([&] { return waiting() == bound; })) << waiting();
    // The next wait is refused at once, whoever asks.
    for (long user : {-1L, 65534L, 1000L}) {
        WireClient late(d.address(), user);
        ASSERT_TRUE(late.send(summary_wait));
        std::string refused = late.answer();
        EXPECT_EQ(refused.rfind(too_many, 0), 0u) << user << ": " << refused;
    }

    // A refresh asks for its update whether or not it can wait: the
    // snapshot comes and ends every parked wait, each answered 0.
    size_t updates = d.child().count_output("Obtained TestObject snapshot");
    Json refreshed;
    int rc = d.exec("getTestObjectSummary", "refreshCache=true", false, refreshed.out());
    EXPECT_TRUE(rc == 0 || rc == EBUSY) << rc;
    EXPECT_TRUE(wait_until([&] { return d.child().count_output("Obtained TestObject snapshot") > updates; }));
    for (size_t i = 0; i < clients.size(); i++)
        for (int n = 0; n < (i == 0 ? pipelined : 1); n++) {
            std::string a = clients[i]->answer();
            EXPECT_EQ(a.rfind("HMONDP error=0,", 0), 0u) << i << ": " << a;
        }
    EXPECT_TRUE(wait_until([&] { return waiting() == 0; })) << waiting();

    // One client past its share is refused while the bound has room: the
    // other client's waits still park.
    std::vector<std::unique_ptr<WireClient>> one_user;
    for (int i = 0; i < share; i++) {
        one_user.push_back(std::make_unique<WireClient>(d.address()));
        ASSERT_TRUE(one_user.back()->send(summary_wait));
    }
    ASSERT_TRUE(wait_until([&] { return waiting() == share; })) << waiting();
    WireClient past_share(d.address());
    ASSERT_TRUE(past_share.send(summary_wait));
    std::string refused = past_share.answer();
    EXPECT_EQ(refused.rfind(too_many, 0), 0u) << refused;
    WireClient other_user(d.address(), 65534);
    ASSERT_TRUE(other_user.send(summary_wait));
    EXPECT_TRUE(wait_until([&] { return waiting() == share + 1; })) << waiting();
    one_user.clear();
    other_user.close_now();
    EXPECT_TRUE(wait_until([&] { return waiting() == 0; })) << waiting();

    // Diffs that hold the latest snapshot while they wait, then every client leaves.
    const std::string latest = latest_uuid();
    for (int i = 1; i <= 8; i++)
        ASSERT_TRUE(clients[i]->send(diff_wait));
    ASSERT_TRUE(wait_until([&] { return waiting() == 8; })) << waiting();
    EXPECT_GT(workers_holding(latest), 0);
    for (auto &c : clients)
        c->close_now();
    EXPECT_TRUE(wait_until([&] { return waiting() == 0; })) << waiting();
    EXPECT_EQ(workers_holding(latest), 0);
    call("getTestObjectSummary", "refreshCache=true");

    // With the bound full again, SIGTERM ends the daemon cleanly.
    clients.clear();
    for (int i = 0; i < bound; i++) {
        clients.push_back(std::make_unique<WireClient>(d.address(), user_of(i)));
        ASSERT_TRUE(clients.back()->send(summary_wait));
    }
    ASSERT_TRUE(wait_until([&] { return waiting() == bound; })) << waiting();
    EXPECT_EQ(d.stop(), 0) << d.output();
}

// hmond on 127.0.0.1 with the test plug-in, its configuration config,
// started with the usual soft limit of 1024 descriptors, its first
// snapshot taken and no update to come by itself.
void start_at_usual_limit(Daemon &daemon, const std::string &config)
{
    struct rlimit own, start_with;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    start_with = {1024, own.rlim_max};
    daemon.root().write("etc/hmond_config.json", config, 0600);
    daemon.root().write("platform/testobject.json", kObjects);
    std::filesystem::create_directories(daemon.root().at("plugins"));
    std::filesystem::copy_file(build_path("tests/plugins/testobject.so"), daemon.root().at("plugins/testobject.so"));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start_with), 0);
    bool started = daemon.start({"-v", "-w", "4", "-P", daemon.root().at("plugins")});
    setrlimit(RLIMIT_NOFILE, &own);
    ASSERT_TRUE(started) << daemon.output();
    ASSERT_TRUE(daemon.child().wait_for_output("Obtained TestObject snapshot")) << daemon.output();
    ASSERT_EQ(daemon.exec("setTestObjectUpdateInterval", "updateInterval=0", true), 0);
}

// A request of uid's on a connection of its own to address: its answer within 5 s, or "".
std::string asked_by(long uid, const std::string &address, const std::string &request)
{
    WireClient c(address, uid);
    return c.send(request) ? c.answer(5000ms) : "";
}

// An interface of the given name carrying 192.168.77.1, one end of a veth
// pair, in place of the one made before (none when name is empty), in the
// test's own network namespace. False, with the reason, when it cannot be made.
bool peer_interface_as(const std::string &name, std::string *why)
{
    static std::string made;
    auto ip = [](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"/sbin/ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    };
    if (!made.empty())
        ip({"link", "del", made});  // gone already when its namespace is
    made.clear();
    if (name.empty())
        return true;
    made = name;
    for (const std::vector<std::string> &step : {std::vector<std::string>{"link", "add", name, "type", "veth", "peer",
                                                                           "name", name + "p"},
                                                 {"addr", "add", "192.168.77.1/24", "dev", name},
                                                 {"link", "set", name, "up"},
                                                 {"link", "set", name + "p", "up"}}) {
        auto [status, out] = ip(step);
        if (status != 0) {
            *why = out;
            return false;
        }
    }
    return true;
}

// With the usual soft limit of 1024 descriptors the listeners take 256
// connections, those that hold a parked wait aside, and one client parks at
// most its share of the waits (64); on this host a client is its user,
// whatever addresses it uses. However the clients park their share and
// whatever else they hold on a listener, a request that does not wait is
// answered there, each client's waits past its share are refused at once,
// and a refresh ends the waits.
TEST_F(SnapshotCmds, ParkedWaitsNeverLockAClientOutOfAListener)
{
    SKIP_WITHOUT_OWN_NETWORK_NAMESPACE();
    const std::string peer_address = "192.168.77.1";
    const int share = SNAPSHOT_MAX_PARKED_WAITS_PER_CLIENT;
    const std::string three = R"({"bindAddrs": ["127.0.0.1", "127.0.0.2", "127.0.0.3"]})";
    const std::string wait = wire_request("getTestObjectSummary", "waitForUpdate=true,timeout=-1");
    // A frame whose length has come and only part of its bytes.
    const std::string half_frame = SpWireClient::be(64, 8) + SpWireClient::be(0x80000001u, 4) + "HMONDP";

    struct step {
        long uid;          // whose connections: -1 the test's own (root)
        std::string from;  // their source address ("": any)
        std::string to;    // the listener's address
        int count;
        bool waits;        // each sends a wait, else half a frame
        int parks;         // of those waits, the ones that park
    };
    const struct {
        const char *label;
        std::string config;
        std::string interface;  // of the host's address peer_address ("": none)
        std::vector<step> steps;
    } rows[] = {
        {"one client (root) parks its share, then sends as many waits again", three, "",
         {{-1, "", "127.0.0.1", share, true, share}, {-1, "", "127.0.0.1", share, true, 0}}},
        {"another user parks its share, then sends as many waits again", three, "",
         {{65534, "", "127.0.0.1", share, true, share}, {65534, "", "127.0.0.1", share, true, 0}}},
        {"root parks its share, then another user its share", three, "",
         {{-1, "", "127.0.0.1", share, true, share}, {65534, "", "127.0.0.1", share, true, share}}},
        {"root parks its share beside as many half-received frames of another user", three, "",
         {{-1, "", "127.0.0.1", share, true, share}, {65534, "", "127.0.0.1", share, false, 0}}},
        {"another user sends its share of waits from 127.0.0.1 and as many from another address of the host, "
         "then root one",
         R"({"bindAddrs": ["127.0.0.1"]})", "peerlink0",
         {{65534, "127.0.0.1", "127.0.0.1", share, true, share},
          {65534, peer_address, "127.0.0.1", share, true, 0},
          {-1, "", "127.0.0.1", 1, true, 1}}},
        // The default configuration binds the address of this interface too.
        {"the same, its second share sent to the interconnect's listener of the default configuration", "{}",
         "haprivnet252",
         {{65534, "127.0.0.1", "127.0.0.1", share, true, share},
          {65534, peer_address, peer_address, share, true, 0},
          {-1, "", "127.0.0.1", 1, true, 1}}},
    };
    int skipped = 0;
    std::string no_interface;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        if (!peer_interface_as(row.interface, &no_interface)) {
            skipped++;
            continue;
        }
        Daemon daemon("", "127.0.0.1");
        start_at_usual_limit(daemon, row.config);
        if (HasFatalFailure())
            return;
        auto waiting = [&] {
            json_t *answer = nullptr;
            daemon.exec("getInfo", "property=nWaitingRequests", false, &answer, nullptr, "none", 5000);
            json_int_t n = json_integer_value(json_object_get(answer, "response"));
            json_decref(answer);
            return n;
        };
        struct held {
            std::unique_ptr<WireClient> c;
            bool waits;
            std::string first;  // its first answer, once read
        };
        std::vector<held> clients;
        int parked = 0;
        for (const step &st : row.steps) {
            size_t first = clients.size();
            WireClient::options o;
            o.uid = st.uid;
            o.source = st.from;
            for (int i = 0; i < st.count; i++) {
                clients.push_back({std::make_unique<WireClient>(st.to, o), st.waits, ""});
                ASSERT_TRUE(clients.back().c->write_all(st.waits ? SpWireClient::request(1, wait) : half_frame));
            }
            // Each wait has parked or been refused; each half frame has been read.
            parked += st.parks;
            int refused = 0;
            auto settled = [&] {
                refused = 0;
                for (size_t i = first; i < clients.size(); i++) {
                    held &h = clients[i];
                    if (!h.waits) {
                        if (!h.c->read_by_server())
                            return false;
                        continue;
                    }
                    if (h.first.empty())
                        h.first = h.c->answer_now();
                    refused += h.first.empty() ? 0 : 1;
                }
                return refused == (st.waits ? st.count - st.parks : 0) && waiting() == parked;
            };
            EXPECT_TRUE(wait_until(settled)) << waiting() << " waiting, " << refused << " refused\n"
                                             << daemon.output();
        }
        for (const held &h : clients) {
            if (!h.first.empty()) {
                EXPECT_EQ(h.first.rfind("HMONDP error=16,", 0), 0u) << h.first;
            }
        }

        // Root's getInfo and the other user's, on 127.0.0.1, each answered within 5 s.
        for (long asker : {0L, 65534L}) {
            auto began = std::chrono::steady_clock::now();
            std::string a = asked_by(asker, "127.0.0.1", wire_request("getInfo", "property=nWaitingRequests"));
            EXPECT_EQ(a.rfind("HMONDP error=0,", 0), 0u) << "uid " << asker << ": " << a;
            std::cout << "[ measured ] uid " << asker << "'s getInfo beside " << waiting() << " waits: "
                      << (a.rfind("HMONDP error=0,", 0) == 0 ? "answered" : "not answered") << " in "
                      << std::chrono::duration_cast<duration>(std::chrono::steady_clock::now() - began).count()
                      << " ms" << std::endl;
        }
        // Root's refresh ends every parked wait.
        size_t updates = daemon.child().count_output("Obtained TestObject snapshot");
        std::string refreshed = asked_by(0, "127.0.0.1", wire_request("getTestObjectSummary", "refreshCache=true"));
        EXPECT_TRUE(refreshed.rfind("HMONDP error=0,", 0) == 0 || refreshed.rfind("HMONDP error=16,", 0) == 0)
            << refreshed;
        EXPECT_TRUE(wait_until([&] { return daemon.child().count_output("Obtained TestObject snapshot") > updates; }));
        EXPECT_TRUE(wait_until([&] { return waiting() == 0; })) << waiting();
        int answered = 0;
        for (held &h : clients)
            if (h.waits && h.first.empty())
                answered += h.c->answer(5000ms).rfind("HMONDP error=0,", 0) == 0 ? 1 : 0;
        EXPECT_EQ(answered, parked);
        clients.clear();
        EXPECT_EQ(daemon.stop(), 0) << daemon.output();
    }
    if (skipped > 0)
        GTEST_SKIP() << skipped << " rows need a veth interface, which cannot be made here: " << no_interface;
}

// With the usual soft limit of 1024 descriptors, however many connections
// another user opens to the request listeners (those bound at run time too)
// and to the publisher, the daemon stays below its limit and root is
// answered and gets published events.
TEST_F(SnapshotCmds, NoKindOfConnectionUsesUpTheDescriptors)
{
    SKIP_WITHOUT_OWN_NETWORK_NAMESPACE();
    // A frame whose length has come and only part of its bytes.
    const std::string half_frame = SpWireClient::be(64, 8) + SpWireClient::be(0x80000001u, 4) + "HMONDP";
    const std::vector<std::string> run_time = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    const struct {
        const char *label;
        std::vector<std::string> bound_later;  // addresses bound with bindAddress once the daemon runs
        int port;                              // where the other user's connections go, on every address
        int count;                             // on each address
        std::string hello;                     // what each sends
    } rows[] = {
        {"1,000 subscribers of another user, each having sent its greeting", {}, 5556, 1000,
         SpWireClient::subscriber_greeting()},
        {"one configured address and three bound at run time, each with 256 half-received frames of another user",
         run_time, 5555, 256, SpWireClient::greeting() + half_frame},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        Daemon daemon("", "127.0.0.1");
        start_at_usual_limit(daemon, R"({"bindAddrs": ["127.0.0.1"]})");
        if (HasFatalFailure())
            return;
        std::vector<std::string> addresses = {"127.0.0.1"};
        for (const std::string &a : row.bound_later) {
            ASSERT_EQ(daemon.exec("bindAddress", "address=" + a, true), 0) << a;
            addresses.push_back(a);
        }
        std::vector<std::unique_ptr<SpWireClient>> flood;
        SpWireClient::options o;
        o.uid = 65534;
        o.hello = row.hello;
        for (const std::string &a : addresses)
            for (int i = 0; i < row.count; i++)
                flood.push_back(std::make_unique<SpWireClient>(a, row.port, o));
        // The daemon has taken or closed each of them.
        auto taken = [&] {
            for (auto &c : flood) {
                c->answer_now();
                if (!c->ended() && !c->read_by_server())
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(wait_until(taken, 20000ms)) << daemon.output();
        size_t left_open = std::count_if(flood.begin(), flood.end(), [](const auto &c) { return !c->ended(); });
        size_t descriptors = open_descriptors(daemon.child().pid());
        std::cout << "[ measured ] " << left_open << " of the other user's " << flood.size()
                  << " connections not closed by the daemon, which holds " << descriptors << " descriptors"
                  << std::endl;
        EXPECT_LT(descriptors, 1024u);

        // Root's getInfo on every address, each answered within 5 s.
        for (const std::string &a : addresses) {
            auto began = std::chrono::steady_clock::now();
            std::string answer = asked_by(0, a, wire_request("getInfo", "property=nWaitingRequests"));
            EXPECT_EQ(answer.rfind("HMONDP error=0,", 0), 0u) << a << ": " << answer;
            std::cout << "[ measured ] root's getInfo on " << a << ": "
                      << (answer.rfind("HMONDP error=0,", 0) == 0 ? "answered" : "not answered") << " in "
                      << std::chrono::duration_cast<duration>(std::chrono::steady_clock::now() - began).count()
                      << " ms" << std::endl;
        }
        // Root's subscriber gets the snapshot that its refresh makes.
        int sub = nn_socket(AF_SP, NN_SUB);
        ASSERT_GE(sub, 0);
        nn_setsockopt(sub, NN_SUB, NN_SUB_SUBSCRIBE, "", 0);
        int timeout = 1000;
        nn_setsockopt(sub, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof(timeout));
        ASSERT_GE(nn_connect(sub, "tcp://127.0.0.1:5556"), 0);
        const std::string topic = "hmond.newSnapshot.TestObject";
        // Published only once the subscriber's connection is taken: a refresh each second until then.
        auto published = [&] {
            if (asked_by(0, "127.0.0.1", wire_request("getTestObjectSummary", "refreshCache=true")).empty())
                return false;
            for (;;) {
                char *msg = nullptr;
                int n = nn_recv(sub, &msg, NN_MSG, 0);
                if (n < 0)
                    return false;
                std::string got(msg, (size_t)n);
                nn_freemsg(msg);
                if (got.compare(0, topic.size() + 1, topic + std::string(1, '\0')) == 0)
                    return true;
            }
        };
        EXPECT_TRUE(wait_until(published, 10000ms)) << daemon.output();
        nn_close(sub);
        EXPECT_EQ(daemon.output().find("Too many open files"), std::string::npos) << daemon.output();
        flood.clear();
        EXPECT_EQ(daemon.stop(), 0) << daemon.output();
    }
}

TEST_F(SnapshotCmds, UpdateIntervalNeedsTheAuthorityAndPersists)
{
    start();
    Json refused = call("setTestObjectUpdateInterval", "updateInterval=1", 1);
    EXPECT_EQ(first_error(refused.get()), "No authorisation for command 'setTestObjectUpdateInterval'");
    Json bad = call("setTestObjectUpdateInterval", "updateInterval=-3", 12, true);
    EXPECT_EQ(first_error(bad.get()), "Failed to set update interval for TestObject to -3s\n");

    call("setTestObjectUpdateInterval", "updateInterval=1,persistent=true", 0, true);
    Json config(d.config());
    EXPECT_EQ(json_integer_value(json_object_get(config["TestObject"], "updateInterval")), 1);
    EXPECT_TRUE(wait_until([&] { return d.child().count_output("TestObject update: interval timer request") >= 2; }))
        << d.output();

    // At the next start the manager arms its timer from the configuration.
    ASSERT_EQ(d.stop(), 0) << d.output();
    start(kObjects, false);
    EXPECT_TRUE(d.child().wait_for_output("TestObject update: interval timer request")) << d.output();
    call("setTestObjectUpdateInterval", "updateInterval=0,persistent=true", 0, true);
    Json off(d.config());
    EXPECT_EQ(json_integer_value(json_object_get(off["TestObject"], "updateInterval")), 0);
    EXPECT_TRUE(json_is_string(off["authority"]));
}

TEST_F(SnapshotCmds, OverlaySetAndClear)
{
    start();
    Json overlay(json_loads(R"([{"serial": 1, "colour": "blue"}, {"location": "Z", "slot": "s9"}])", 0, nullptr));
    Json refused = call("setTestObjectOverlay", "", 1, false, overlay.get());
    EXPECT_EQ(first_error(refused.get()), "No authorisation for command 'setTestObjectOverlay'");
    EXPECT_EQ(first_error(call("clearTestObjectOverlay", "", 1).get()),
              "No authorisation for command 'clearTestObjectOverlay'");

    struct Case {
        const char *data;  // NULL: no data
        int code;
        std::string text;
    };
    const std::vector<Case> bad = {
        {nullptr, 0, ""},
        {R"({"serial": 1})", 22, "overlay must be an array of objects"},
        {"[1]", 22, "overlay must be an array of objects"},
        {R"([{"colour": "red"}])", 22, "overlay item 0 has no index key"},
        {R"([{"UUID": "x"}, {"slot": "s1"}])", 22, "overlay item 1 has no index key"},
    };
    for (const Case &c : bad) {
        Json data(c.data != nullptr ? json_loads(c.data, 0, nullptr) : nullptr);
        Json r = call("setTestObjectOverlay", "", c.code, true, data.get());
        EXPECT_EQ(first_error(r.get()), c.text) << (c.data != nullptr ? c.data : "no data");
    }
    // None of them set an overlay.
    EXPECT_EQ(json_array_size(call("getTestObject", "refreshCache=true")["response"]), 2u);

    call("setTestObjectOverlay", "", 0, true, overlay.get());
    Json merged = call("getTestObject", "refreshCache=true");
    ASSERT_EQ(json_array_size(merged["response"]), 3u) << dump(merged.get());
    EXPECT_EQ(str(json_object_get(call("getTestObject", "serial=\"1\"")["response"], "colour")), "blue");
    EXPECT_EQ(str(json_object_get(call("getTestObject", "location=Z")["response"], "slot")), "s9");

    call("setTestObjectOverlay", "overlayOnly=true", 0, true, overlay.get());
    Json only = call("getTestObject", "refreshCache=true");
    EXPECT_EQ(json_array_size(only["response"]), 2u) << dump(only.get());
    EXPECT_EQ(first_error(call("getTestObject", "location=A", 2).get()), "No TestObject with key 'A' was found");

    call("clearTestObjectOverlay", "", 0, true);
    Json cleared = call("getTestObject", "refreshCache=true");
    EXPECT_EQ(json_array_size(cleared["response"]), 2u);
    EXPECT_EQ(json_object_get(call("getTestObject", "serial=\"1\"")["response"], "colour"), nullptr);
}

} // namespace
