// Snapshot managers end to end: hmond as a child process loading the test
// plug-ins from a folder of its machine root, publishing on its own loopback
// address, saving to its snapshot folder, and woken by simctl.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>
#include <nanomsg/nn.h>
#include <nanomsg/pubsub.h>

#include "daemon.h"
#include "hmon_test.h"

using namespace hmon_test;
namespace fs = std::filesystem;

namespace {

// Lets json_ptr drop one jansson reference when it goes out of scope. Only owned references may be
// put in a json_ptr. What json_object_get returns is borrowed, so it must stay a raw pointer or be
// passed through json_incref first.
struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

// Text that is not valid JSON gives a null json_ptr, not an error. The polling lambdas below rely
// on this: they test the pointer before they read a generation, so a file that does not parse yet
// just means another try.
json_ptr parse(const std::string &text)
{
    return json_ptr(json_loads(text.c_str(), 0, nullptr));
}

// A subscriber on the daemon's publisher.
class Subscriber {
public:
    explicit Subscriber(const std::string &address)
    {
        sock_ = nn_socket(AF_SP, NN_SUB);
        // A nanomsg SUB socket delivers nothing until it has a subscription. The zero-length
        // prefix matches every topic, so a test sees all that is published, in order.
        nn_setsockopt(sock_, NN_SUB, NN_SUB_SUBSCRIBE, "", 0);
        // Milliseconds. This short receive timeout lets next() come back regularly to look at its
        // own deadline; with nanomsg's default a receive would block without end when nothing is
        // published.
        int timeout = 200;
        nn_setsockopt(sock_, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof(timeout));
        // nn_connect returns before the connection is up, and a publisher drops messages for
        // subscribers it does not have yet. A test must therefore wait for connected() before it
        // lets the daemon publish something it wants to see.
        nn_connect(sock_, ("tcp://" + address + ":5556").c_str());
    }
    ~Subscriber() { nn_close(sock_); }
    bool connected() const { return nn_get_statistic(sock_, NN_STAT_CURRENT_CONNECTIONS) > 0; }
    // The next message: topic and data, or nothing within the timeout.
    std::optional<std::pair<std::string, json_ptr>> next(duration timeout = 10000ms)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            char *msg = nullptr;
            // With NN_MSG nanomsg allocates the buffer itself and stores its address in msg, so it
            // has to be given back with nn_freemsg. A negative result, such as the 200 ms timeout,
            // counts as nothing yet and the loop tries again, so the call can overrun its deadline
            // by about one receive timeout.
            int n = nn_recv(sock_, &msg, NN_MSG, 0);
            if (n < 0) {
                continue;
            }
            std::string raw(msg, (size_t)n);
            nn_freemsg(msg);
            // A message is the topic, a NUL, then the JSON text with a NUL of its own at the end.
            // For "a.b\0{}\0" nul is 3, the topic is "a.b" and the body is "{}\0"; passing
            // body.c_str() to parse drops the last NUL, which jansson would otherwise be spared
            // only by luck of the copy.
            size_t nul = raw.find('\0');
            std::string topic = raw.substr(0, nul);
            std::string body = nul + 1 < raw.size() ? raw.substr(nul + 1) : "";
            EXPECT_TRUE(body.empty() || body.back() == '\0') << topic;
            return std::make_pair(topic, parse(body.c_str()));
        }
        return std::nullopt;
    }

private:
    int sock_;
};

// Each test gets its own daemon and machine root. The usual order is with_plugins, machine and, if
// needed, config, then start, because the plug-ins and the settings have to be in place when the
// daemon comes up. machine may also be called later to change what the next update finds.
class SnapshotManagers : public ::testing::Test {
protected:
    Daemon d;
    // Must stay declared after d: members are initialised in declaration order, and this
    // initialiser already uses d.root().
    std::string plugins = d.root().at("plugins");

    void SetUp() override { fs::create_directories(plugins); }
    void with_plugins(std::initializer_list<const char *> built)
    {
        for (const char *b : built) {
            fs::path from = build_path(std::string("tests/") + b);
            // Only the file name is kept, so plug-ins from different build folders, such as
            // plugins/ and plugin-variants/, end up side by side in the one folder the daemon
            // scans.
            fs::copy_file(from, plugins + "/" + from.filename().string(), fs::copy_options::overwrite_existing);
        }
    }
    void machine(const std::string &json) { d.root().write("platform/testobject.json", json); }
    void config(const std::string &extra)
    {
        // Writes the whole configuration file, so the bind address has to be repeated here along
        // with the extra members. An extra of "TestObject": {"updateInterval": 1} gives
        // {"bindAddrs": ["<address>"], "TestObject": {"updateInterval": 1}}; an empty one adds no
        // comma, which would make the JSON invalid.
        d.root().write("etc/hmond_config.json",
                       "{\"bindAddrs\": [\"" + d.address() + "\"]" + (extra.empty() ? "" : ", " + extra) + "}", 0600);
    }
    bool start(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"-v", "-w", "2", "-P", plugins};
        args.insert(args.end(), extra.begin(), extra.end());
        return d.start(args);
    }
    std::string snapshot_file(const char *name = "TestObject") { return d.root().at("var/hmond/") + name + ".json"; }
    json_ptr saved(const char *name = "TestObject") { return parse(read_file(snapshot_file(name))); }
    // The object UUID the saved latest snapshot files under a serial key.
    std::string saved_uuid_for_serial(json_t *file, const char *serial)
    {
        json_t *machines = json_object_get(file, "snapshots");
        const char *machine;
        json_t *records;
        json_object_foreach(machines, machine, records) {
            // Two steps: latestSnapshots maps the machine to a snapshot UUID, and that UUID picks
            // the record among the machine's records. The jansson getters accept null and return
            // null, so a missing link anywhere in the chain ends as a null u and the loop goes on
            // to the next machine.
            const char *latest = json_string_value(json_object_get(json_object_get(file, "latestSnapshots"), machine));
            json_t *snap = json_object_get(json_object_get(records, latest != nullptr ? latest : ""), "snapshot");
            // The serial is a JSON object key and so a string: serial 1 of the machine description
            // is looked up as "1". The result is copied into the returned std::string, so it may
            // outlive the file object.
            const char *u = json_string_value(json_object_get(json_object_get(snap, "serialIndexUUIDs"), serial));
            if (u != nullptr)
                return u;
        }
        return "";
    }
    // "testHold<Manager>" with params; the answer's error and "response".
    std::pair<int, json_ptr> hold(const std::string &manager, const std::string &params, int timeout_ms = 20000)
    {
        json_t *answer = nullptr;
        int rc = d.exec("testHold" + manager, params, false, &answer, nullptr, "none", timeout_ms);
        json_ptr a(answer);
        // The response is borrowed from the answer, which a frees when this function returns. The
        // extra reference keeps the response alive for the caller. If there is no answer or no
        // response, both calls pass null through and the second of the pair is a null pointer.
        return {rc, json_ptr(json_incref(json_object_get(a.get(), "response")))};
    }
    size_t count(const std::string &text) { return d.child().count_output(text); }
    void simctl(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {build_path("bin/simctl"), "sysevent"};
        argv.insert(argv.end(), args.begin(), args.end());
        // simctl finds the same simulated machine as the daemon through PLATFORM_ROOT. Without it
        // the event would not reach the daemon under test.
        auto [status, out] = run(argv, {{"PLATFORM_ROOT", d.root().path()}});
        EXPECT_EQ(status, 0) << out;
        // Proves that the event had a receiver. Otherwise a test that expects no update could pass
        // merely because nobody was listening.
        EXPECT_NE(out.find("to 1 subscriber"), std::string::npos) << out;
    }
};

const char *two_objects = R"({"objects": [{"serial": 1, "location": "cpu0/a", "slot": "A", "tags": ["x"]},
                                         {"serial": 2, "location": "cpu0/b", "slot": "B", "tags": ["x", "y"]}]})";

TEST_F(SnapshotManagers, LoadingPassesOverBrokenPluginsAndLinks)
{
    with_plugins({"plugins/testobject.so", "plugins/testdependent.so", "plugin-variants/noops.so",
                  "plugin-variants/badprobe.so", "plugin-variants/failinit.so", "plugin-variants/unresolved.so"});
    // The link points at a valid plug-in, so if it is passed over, that is because it is a link
    // and not because of what it contains.
    fs::create_symlink(plugins + "/testobject.so", plugins + "/link.so");
    d.root().write("plugins/notes.txt", "not a plug-in");
    machine(two_objects);
    ASSERT_TRUE(start({"-d", "TestObjectSnapshots"})) << d.output();
    std::string out = d.output();
    size_t a = out.find("Loading snapshot manager failinit.so\n");
    size_t b = out.find("Failed to init snapshot_manager in failinit.so\n");
    size_t c = out.find("Loading snapshot manager testdependent.so\n");
    size_t e = out.find("Loading snapshot manager testobject.so\n");
    size_t f = out.find("Initialised snapshot manager TestObject in testobject.so (");
    ASSERT_NE(a, std::string::npos) << out;
    // The order of the lines is that of the file names: failinit, testdependent, testobject. It
    // also shows that a failed init does not stop the loading of the plug-ins after it.
    EXPECT_TRUE(a < b && b < c && c < e && e < f) << out;
    for (const char *skipped : {"link.so", "noops.so", "badprobe.so", "unresolved.so", "notes.txt"})
        EXPECT_EQ(out.find(std::string("Loading snapshot manager ") + skipped), std::string::npos) << skipped;
    // The debug mask named after the plug-in's manager is set once it is loaded.
    EXPECT_NE(out.find("Setting debug mask to TestObjectSnapshots\n"), std::string::npos) << out;
    // The slot of the failed plug-in is empty: its commands are unknown, the others work.
    EXPECT_EQ(hold("TestObject", "ownerUUID=\"c\",timeout=10").first, 0);
}

TEST_F(SnapshotManagers, TheInitialUpdateIsPublishedAndSaved)
{
    with_plugins({"plugins/testobject.so"});
    // holdUpdate keeps the first update open until the release file appears. That gives the test
    // time to connect its subscriber, so none of the four messages is published before somebody
    // can receive them. The second object has no slot, only a serial and a location.
    machine(R"({"holdUpdate": true, "objects": [{"serial": 1, "location": "cpu0/a", "slot": "A"},
                                               {"serial": 2, "location": "cpu0/b"}]})");
    ASSERT_TRUE(start()) << d.output();
    Subscriber sub(d.address());
    ASSERT_TRUE(wait_until([&] { return sub.connected(); }));
    ASSERT_TRUE(d.child().wait_for_output("TestObject update: initial request for data\n"));
    // Written only after the subscriber is connected and the update is known to have begun; this
    // lets the held update finish and publish.
    d.root().write("platform/testobject.release", "");

    std::vector<std::string> topics;
    json_ptr serial_summary, new_snapshot;
    // Collects exactly four messages and keeps the two whose contents are checked below. The
    // comparison after the loop also fixes their order: one summary per index, then the new
    // snapshot.
    while (topics.size() < 4) {
        auto m = sub.next();
        ASSERT_TRUE(m) << d.output();
        topics.push_back(m->first);
        if (m->first == "hmond.snapshotUpdate.TestObject.serial")
            serial_summary = std::move(m->second);
        else if (m->first == "hmond.newSnapshot.TestObject")
            new_snapshot = std::move(m->second);
    }
    EXPECT_EQ(topics, (std::vector<std::string>{"hmond.snapshotUpdate.TestObject.UUID",
                                                "hmond.snapshotUpdate.TestObject.serial",
                                                "hmond.snapshotUpdate.TestObject.location",
                                                "hmond.newSnapshot.TestObject"}));
    ASSERT_TRUE(serial_summary);
    EXPECT_STREQ(json_string_value(json_object_get(serial_summary.get(), "snapshotType")), "TestObject");
    // There is no earlier snapshot to compare with, so the previous UUID is null and both objects
    // count as changes.
    EXPECT_TRUE(json_is_null(json_object_get(serial_summary.get(), "previousUUID")));
    EXPECT_EQ(json_object_size(json_object_get(serial_summary.get(), "changes")), 2u);
    ASSERT_TRUE(new_snapshot);
    const char *uuid = json_string_value(json_object_get(new_snapshot.get(), "UUID"));
    ASSERT_NE(uuid, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(new_snapshot.get(), "generation")), 0);
    EXPECT_EQ(json_object_size(json_object_get(json_object_get(new_snapshot.get(), "snapshot"), "UUIDIndex")), 2u);

    ASSERT_TRUE(wait_until([&] { return file_exists(snapshot_file()); }));
    json_ptr file = saved();
    ASSERT_TRUE(file);
    std::vector<std::string> members;
    const char *key;
    json_t *v;
    // Collects the keys in the order jansson iterates them, so the comparison checks the order of
    // the members in the file as well as their names.
    json_object_foreach(file.get(), key, v) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"managerUUID", "managerVersion", "snapshots", "latestSnapshots",
                                                  "generation", "keyMaps"}));
    json_t *latest = json_object_get(file.get(), "latestSnapshots");
    ASSERT_EQ(json_object_size(latest), 1u);
    EXPECT_STREQ(json_string_value(json_object_iter_value(json_object_iter(latest))), uuid);
}

TEST_F(SnapshotManagers, UuidsAndClientHoldsSurviveARestart)
{
    with_plugins({"plugins/testobject.so"});
    machine(two_objects);
    ASSERT_TRUE(start()) << d.output();
    ASSERT_TRUE(wait_until([&] { return file_exists(snapshot_file()); }));
    auto [rc, held] = hold("TestObject", "ownerUUID=\"client-1\"");
    ASSERT_EQ(rc, 0) << d.output();
    std::string snapshot = json_string_value(json_object_get(held.get(), "snapshotUUID"));
    // A worker's hold on the snapshot, to be told apart from the client's: further down the saved
    // text must contain client-1 but neither of the two workers.
    ASSERT_EQ(hold("TestObject", "ownerUUID=\"worker-1\",ownerType=\"worker\"").first, 0);
    // A new snapshot makes the store change and be saved with both holds in memory.
    ASSERT_EQ(hold("TestObject", "ownerUUID=\"refresher\",ownerType=\"worker\",mode=1").first, 0);
    ASSERT_TRUE(d.child().wait_for_output("generation 1\n"));
    ASSERT_TRUE(wait_until([&] {
        json_ptr f = saved();
        // The saved generation is the number the next snapshot will get. The first snapshot has
        // generation 0 and leaves 1 in the file, the refresher's has generation 1 and leaves 2.
        // Waiting for 2 makes sure the file read next was written after all three holds.
        return f && json_integer_value(json_object_get(f.get(), "generation")) == 2;
    })) << d.output();
    json_ptr before = saved();
    std::string serial1 = saved_uuid_for_serial(before.get(), "1");
    ASSERT_FALSE(serial1.empty());
    std::string text = read_file(snapshot_file());
    EXPECT_NE(text.find("\"client-1\""), std::string::npos);
    EXPECT_EQ(text.find("\"worker-1\""), std::string::npos);
    EXPECT_EQ(text.find("\"refresher\""), std::string::npos);
    ASSERT_EQ(d.stop(), 0) << d.output();

    ASSERT_TRUE(start()) << d.output();
    ASSERT_TRUE(d.child().wait_for_output("Re-index TestObject snapshot\n"));
    ASSERT_TRUE(wait_until([&] {
        json_ptr f = saved();
        // The count goes on from the saved store instead of starting over: the update after the
        // restart makes generation 2 and leaves 3 in the file.
        return f && json_integer_value(json_object_get(f.get(), "generation")) == 3;
    })) << d.output();
    json_ptr after = saved();
    // The object is found again by its keys in the reloaded store, so it keeps its UUID across the
    // restart, as the manager does.
    EXPECT_EQ(saved_uuid_for_serial(after.get(), "1"), serial1);
    ASSERT_NE(json_object_get(after.get(), "managerUUID"), nullptr);
    EXPECT_TRUE(json_equal(json_object_get(after.get(), "managerUUID"), json_object_get(before.get(), "managerUUID")));
    // The client releases after the restart what it held before.
    EXPECT_EQ(d.exec("testReleaseTestObject", "snapshotUUID=\"" + snapshot + "\",ownerUUID=\"client-1\""), 0)
        << d.output();
    // The hold is gone after the first release, so repeating it is refused with 2. The message
    // below names generation 0, the snapshot that was held before the restart.
    EXPECT_EQ(d.exec("testReleaseTestObject", "snapshotUUID=\"" + snapshot + "\",ownerUUID=\"client-1\""), 2);
    EXPECT_TRUE(d.child().wait_for_output("Released TestObject snapshot " + snapshot + " generation 0\n"));
}

TEST_F(SnapshotManagers, RefusedSnapshotFilesAreSetAside)
{
    with_plugins({"plugins/testobject.so"});
    machine(two_objects);
    // Each case pairs the contents of a snapshot file with the log text that explains its refusal:
    // a wrong version, an unexpected member, JSON cut off in the middle, and two generations close
    // to the 64-bit limit 2^63 - 1. The last one, 2^63 - 2, could still be followed by one
    // snapshot but is above the 2^62 bound.
    struct Case {
        std::string file, message;
    } cases[] = {
        {R"({"managerUUID": "m", "managerVersion": 2, "snapshots": {}, "latestSnapshots": {}, "generation": 4, "keyMaps": {}})",
         "for TestObject: saved data is version 2, required version is 1\n"},
        {R"({"managerUUID": "m", "managerVersion": 1, "snapshots": {}, "latestSnapshots": {}, "generation": 4, "keyMaps": {}, "more": 1})",
         "Malformed snapshot data in "},
        {R"({"managerUUID": "m", "managerVersion": 1, "snaps)", "Failed to parse snapshot data from "},
        // No update could number a snapshot after the largest generation.
        {R"({"managerUUID": "m", "managerVersion": 1, "snapshots": {}, "latestSnapshots": {}, "generation": 9223372036854775807, "keyMaps": {}})",
         "the generation is the largest there is, no snapshot can follow it\n"},
        // Nor could it go on updating after the one below it.
        {R"({"managerUUID": "m", "managerVersion": 1, "snapshots": {}, "latestSnapshots": {}, "generation": 9223372036854775806, "keyMaps": {}})",
         "the generation is above 2^62, too near the largest for the manager to go on updating\n"},
    };
    for (const auto &c : cases) {
        // Written while no daemon is running, so that the coming start finds it as its saved data.
        d.root().write("var/hmond/TestObject.json", c.file);
        ASSERT_TRUE(start()) << d.output();
        EXPECT_TRUE(d.child().wait_for_output(c.message)) << d.output();
        EXPECT_TRUE(d.child().wait_for_output("aside to " + snapshot_file() + ".bad.")) << d.output();
        // The manager runs with a fresh store and writes a new file.
        ASSERT_TRUE(wait_until([&] {
            json_ptr f = saved();
            // Generation 1 shows a store that began at 0 and made one snapshot. Had the refused
            // data been used, the number would follow the 4 or the huge value in the file.
            return f && json_integer_value(json_object_get(f.get(), "generation")) == 1;
        })) << d.output();
        bool kept = false;
        for (const auto &e : fs::directory_iterator(d.root().at("var/hmond"))) {
            // True for names that begin with the prefix; what follows it varies, so it is not
            // compared. The contents must equal the refused file byte for byte, and the copy is
            // removed so that the next case can only find its own.
            if (e.path().filename().string().rfind("TestObject.json.bad.", 0) == 0) {
                kept = kept || read_file(e.path()) == c.file;
                fs::remove(e.path());
            }
        }
        EXPECT_TRUE(kept);
        ASSERT_EQ(d.stop(), 0) << d.output();
    }
}

TEST_F(SnapshotManagers, SystemEventsCauseOneUpdateAfterTheDelay)
{
    with_plugins({"plugins/testobject.so"});
    // The delay is long enough for the whole burst of posts to arrive
    // within it even on a loaded machine.
    machine(R"({"sysevDelay": 3, "objects": [{"serial": 1}]})");
    ASSERT_TRUE(start()) << d.output();
    // The initial update has to be over before the burst, so that the update seen afterwards is
    // the one the events caused.
    ASSERT_TRUE(d.child().wait_for_output("Obtained TestObject snapshot"));
    const std::string sysev = "TestObject update: system event request\n";
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; i++)
        simctl({"EC_test", "ESC_burst"});
    ASSERT_TRUE(d.child().wait_for_output(sysev)) << d.output();
    // The clock started before the first post, so the 3 second delay must lie fully within the
    // measured time. The 100 ms less allow for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
    // A replayed event (an old time stamp) arms nothing; nor did the burst twice.
    simctl({"-t", "1", "-s", "1", "EC_test", "ESC_old"});
    EXPECT_FALSE(wait_until([&] { return count(sysev) > 1; }, 2500ms)) << d.output();
}

TEST_F(SnapshotManagers, TheUpdateIntervalCausesPeriodicUpdates)
{
    with_plugins({"plugins/testobject.so"});
    machine(two_objects);
    config(R"("TestObject": {"updateInterval": 1})");
    ASSERT_TRUE(start()) << d.output();
    // Two requests, not one, show that the timer is set again after it has fired.
    EXPECT_TRUE(wait_until([&] { return count("TestObject update: interval timer request\n") >= 2; }, 10000ms))
        << d.output();
}

TEST_F(SnapshotManagers, TheDependentUpdatesAfterItsSourceAndIsNeverSaved)
{
    with_plugins({"plugins/testobject.so", "plugins/testdependent.so"});
    machine(two_objects);
    ASSERT_TRUE(start()) << d.output();
    ASSERT_TRUE(d.child().wait_for_output("Obtained TestDependent snapshot")) << d.output();
    // A user update of the dependent first asks TestObject for one.
    size_t mark = d.output().size();
    auto [rc, resp] = hold("TestDependent", "ownerUUID=\"c\",ownerType=\"worker\",mode=1");
    ASSERT_EQ(rc, 0) << d.output();
    EXPECT_EQ(json_integer_value(json_object_get(resp.get(), "objects")), 2);
    std::string tail = d.output().substr(mark);
    size_t asked = tail.find("TestObject update: request from a dependent\n");
    size_t own = tail.find("TestDependent update: user initiated request");
    ASSERT_NE(asked, std::string::npos) << tail;
    ASSERT_NE(own, std::string::npos) << tail;
    // Both offsets are relative to the same tail, so the smaller one was logged first: the request
    // to the source comes before the dependent's own update.
    EXPECT_LT(asked, own);
    // A new TestObject snapshot makes the dependent update after it.
    mark = d.output().size();
    ASSERT_EQ(hold("TestObject", "ownerUUID=\"c\",ownerType=\"worker\",mode=1").first, 0);
    ASSERT_TRUE(wait_until([&] {
        return d.output().substr(mark).find("TestDependent update: system event request") != std::string::npos;
    })) << d.output();
    EXPECT_TRUE(file_exists(snapshot_file()));
    EXPECT_FALSE(file_exists(snapshot_file("TestDependent")));
}

TEST_F(SnapshotManagers, BrokenUpdatesKeepTheOtherManagersRunning)
{
    with_plugins({"plugins/testobject.so", "plugins/testdependent.so"});
    // Every TestObject update fails with this description, so no snapshot of it is stored or saved
    // until the description is replaced further down.
    machine(R"({"failUpdate": true})");
    ASSERT_TRUE(start()) << d.output();
    // The dependent gives up waiting for a TestObject snapshot after 10 seconds.
    ASSERT_TRUE(d.child().wait_for_output("Obtained TestDependent snapshot", 30000ms)) << d.output();
    EXPECT_EQ(count("Obtained TestObject snapshot"), 0u);
    EXPECT_FALSE(file_exists(snapshot_file()));
    // Objects that cannot be filed become snapshot errors of a stored snapshot.
    machine(R"({"duplicateKey": true, "objects": [{"serial": 1}, 7, {"serial": 2}], "errors": ["fan slow"]})");
    ASSERT_TRUE(wait_until([&] {
        // The hold gives up after 3 seconds in the daemon, while the client waits 8, so the
        // daemon's own answer arrives before the client's timeout. A refused attempt is simply
        // repeated for up to 30 seconds.
        return hold("TestObject", "ownerUUID=\"c\",ownerType=\"worker\",mode=1,timeout=3", 8000).first == 0;
    }, 30000ms)) << d.output();
    ASSERT_TRUE(wait_until([&] { return file_exists(snapshot_file()); }));
    std::string text = read_file(snapshot_file());
    for (const char *e : {"Failed to add object 1", "Duplicate object refused", "fan slow"})
        EXPECT_NE(text.find(e), std::string::npos) << e;
    EXPECT_NE(d.output().find("Failed to add object to TestObject, bad data"), std::string::npos);
}

TEST_F(SnapshotManagers, ShutdownDoesNotWaitForBlockedUpdatesOrWaiters)
{
    with_plugins({"plugins/testobject.so", "plugins/testdependent.so"});
    // No release file is written in this test, so the update is still blocked when the daemon is
    // stopped.
    machine(R"({"holdUpdate": true, "objects": [{"serial": 1}]})");
    ASSERT_TRUE(start()) << d.output();
    // TestObject's update is held open; TestDependent's first update waits
    // (for up to ten seconds) for a TestObject snapshot that never comes.
    ASSERT_TRUE(d.child().wait_for_output("TestObject update: initial request for data\n"));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d.stop(), 0) << d.output();
    // The bound is well below the dependent's ten second wait, so a shutdown that sat out that
    // wait would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5000ms) << d.output();
    EXPECT_NE(d.output().find("Shutdown complete for HMOND instance"), std::string::npos);
    // When the dependent was already waiting for TestObject as the shutdown
    // began, its wait was ended by the shutdown, not by its ten seconds.
    std::string out = d.output();
    size_t shutdown = out.find("Initiating shutdown");
    size_t waiting = out.find("TestDependent update: initial request");
    // The dependent may not have begun its update when the shutdown starts. If its line is
    // missing, waiting is npos, the largest size_t, and the check is skipped just as when the line
    // comes later.
    if (waiting < shutdown) {
        EXPECT_NE(out.find("Timed out waiting for latest TestObject snapshot for this machine"), std::string::npos)
            << out;
    }
}

// Without "-P" the daemon scans the plug-in folder of its own word size under
// the machine root: "/usr/lib/hmond/plugins" when it is 32-bit, its amd64/
// subfolder when it is 64-bit. The test is built with the daemon's word size.
// The build's own plug-ins go there, a test plug-in into the other folder,
// where it must stay unloaded; then the client asks for a plug-in's snapshot.
TEST(SnapshotManagerFolders, WithoutAFolderOptionThePluginsOfTheWordSizeLoad)
{
    Daemon d(source_path("machines/appliance"));
    // The pointer size of the test stands for that of the daemon. On 64-bit, own is the amd64
    // folder inside other, so the test also shows that the parent folder is not scanned.
    bool ilp32 = sizeof(void *) == 4;
    std::string own = d.root().at(ilp32 ? "usr/lib/hmond/plugins" : "usr/lib/hmond/plugins/amd64");
    std::string other = d.root().at(ilp32 ? "usr/lib/hmond/plugins/amd64" : "usr/lib/hmond/plugins");
    fs::create_directories(own);
    fs::create_directories(other);
    std::vector<std::string> built;
    for (const auto &e : fs::directory_iterator(plugin_dir()))
        if (e.path().extension() == ".so") {
            built.push_back(e.path().filename().string());
            fs::copy_file(e.path(), own + "/" + built.back());
        }
    // Guards against an empty or wrong build folder, with which the loop over built would check
    // nothing.
    ASSERT_NE(std::find(built.begin(), built.end(), "topo.so"), built.end());
    fs::copy_file(build_path("tests/plugins/testobject.so"), other + "/testobject.so");

    ASSERT_TRUE(d.start({"-v", "-w", "2"})) << d.output();
    std::string out = d.output();
    for (const std::string &name : built)
        EXPECT_NE(out.find("Loading snapshot manager " + name + "\n"), std::string::npos) << name << "\n" << out;
    // One initialised manager for each copied plug-in: every one of them got past its init, and
    // nothing else was loaded.
    EXPECT_EQ(d.child().count_output("Initialised snapshot manager "), built.size()) << out;
    EXPECT_EQ(out.find("testobject.so"), std::string::npos) << out;

    auto [status, answer] = run({build_path("bin/hmonc"), "-s", d.address(), "-t", "20000", "-j", "getTopoNode"},
                                {{"PLATFORM_ROOT", d.root().path()}});
    EXPECT_EQ(status, 0) << answer;
    EXPECT_NE(answer.find("\"snapshotName\": \"TopoNode\""), std::string::npos) << answer;
#ifndef HMON_EMULATOR
    EXPECT_EQ(d.stop(), 0) << d.output();
#else
    // Not under qemu-i386: once a thread's signal handler returns, the
    // emulator gives it the thread-local storage of the newest thread, and
    // the shutdown signals every thread. The 64-bit tree checks the stop.
#endif
}

} // namespace
