// The daemon under faults that no input causes: allocations that fail while
// its files load, start-ups that fail half-way, saves killed half-way, and a
// Critical message while its threads run. hmond runs as a child process of the sanitizer build on a
// machine root of its own; the test switch HMOND_MALLOC_FAIL_SCOPE makes the
// JSON allocations of one scope fail.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "daemon.h"
#include "daemon_support.h"
#include "hmon_test.h"

using namespace hmon_test;
namespace fs = std::filesystem;

namespace {

const std::string kObjects = R"({"objects": [
  {"serial": 1, "location": "A", "slot": "s1", "tags": ["red"], "temp": 30},
  {"serial": 2, "location": "B", "slot": "s2", "tags": ["blue"], "temp": 31}]})";

// A daemon root with the test plug-in and its machine file.
struct Machine {
    MachineRoot root;
    std::string address = test_address();

    Machine()
    {
        fs::create_directories(root.at("plugins"));
        fs::copy_file(build_path("tests/plugins/testobject.so"), root.at("plugins/testobject.so"));
        root.write("platform/testobject.json", kObjects);
        root.write("etc/hmond_config.json", "{\"bindAddrs\": [\"" + address + "\"]}", 0600);
    }
    std::vector<std::string> args(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> a = {build_path("bin/hmond"), "-f", "-v", "-w", "2", "-P", root.at("plugins")};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::map<std::string, std::string> env(const std::string &failing_scope = "") const
    {
        std::map<std::string, std::string> e = {{"PLATFORM_ROOT", root.path()}};
        if (!failing_scope.empty())
            e["HMOND_MALLOC_FAIL_SCOPE"] = failing_scope;
        return e;
    }
    std::string snapshot_file() const { return root.at("var/hmond/TestObject.json"); }
    std::string config_file() const { return root.at("etc/hmond_config.json"); }
};

// Names in a folder that start with prefix.
std::vector<std::string> files_starting(const std::string &folder, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(e.path().filename().string());
    return out;
}

// Object UUID by serial in the saved file.
std::map<std::string, std::string> saved_uuids(const std::string &path)
{
    std::map<std::string, std::string> out;
    json_t *file = json_loads(read_file(path).c_str(), 0, nullptr);
    json_t *map = json_object_get(json_object_get(file, "keyMaps"), "serial");
    const char *key;
    json_t *uuid;
    json_object_foreach(map, key, uuid) out[key] = json_string_value(uuid);
    json_decref(file);
    return out;
}

bool sanitizer_spoke(const std::string &out)
{
    return out.find("Sanitizer") != std::string::npos;
}

// A TCP listener on address:port, taken away from the daemon.
int listen_on(const std::string &address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
    if (fd >= 0 && bind(fd, (struct sockaddr *)&sin, sizeof(sin)) == 0 && listen(fd, 1) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The port on the test's address and on 127.0.0.1, which every
// configuration's defaults add: the second may be held by another test's
// daemon for a while, which takes it just as well, so it is retried until
// this test holds it.
class TakenPort {
public:
    TakenPort(const std::string &address, int port)
    {
        own_ = listen_on(address, port);
        ok_ = own_ >= 0 && wait_until([&] { return (loopback_ = listen_on("127.0.0.1", port)) >= 0; }, 20000ms);
    }
    ~TakenPort()
    {
        for (int fd : {own_, loopback_})
            if (fd >= 0)
                close(fd);
    }
    bool ok() const { return ok_; }

private:
    int own_ = -1, loopback_ = -1;
    bool ok_ = false;
};

TEST(DaemonFaults, AllocationFailuresWhileLoadingLoseNothing)
{
    Machine m;
    std::map<std::string, std::string> uuids;
    {
        Child first(m.args(), m.env());
        ASSERT_TRUE(first.wait_for_output("Start-up complete")) << first.output();
        ASSERT_TRUE(wait_until([&] { return saved_uuids(m.snapshot_file()).size() == 2; })) << first.output();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait_exit(30000ms), 0) << first.output();
        uuids = saved_uuids(m.snapshot_file());
    }
    const std::string config = read_file(m.config_file());
    const std::string snapshots = read_file(m.snapshot_file());

    // The configuration cannot be parsed for lack of memory: the start fails.
    auto [status, out] = run(m.args(), m.env("config"));
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Not enough memory to parse config file " + m.config_file() + "; the file is left as it is\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Failed to load configuration\n"), std::string::npos) << out;

    // The snapshot file cannot be loaded for lack of memory: the daemon runs
    // on, updates, and never saves over the file.
    {
        Child second(m.args(), m.env("snapshots"));
        ASSERT_TRUE(second.wait_for_output("Start-up complete")) << second.output();
        EXPECT_TRUE(second.wait_for_output("Not enough memory to load snapshot file " + m.snapshot_file() +
                                           "; the file is left as it is\n"))
            << second.output();
        EXPECT_TRUE(second.wait_for_output("Obtained TestObject snapshot")) << second.output();
        second.signal(SIGTERM);
        EXPECT_EQ(second.wait_exit(30000ms), 0) << second.output();
    }
    EXPECT_EQ(read_file(m.config_file()), config);
    EXPECT_EQ(read_file(m.snapshot_file()), snapshots);
    EXPECT_TRUE(files_starting(m.root.at("etc"), "hmond_config.json.").empty());
    EXPECT_TRUE(files_starting(m.root.at("var/hmond"), "TestObject.json.").empty());

    // The next normal start finds every object under its old UUID.
    Child third(m.args(), m.env());
    ASSERT_TRUE(third.wait_for_output("Re-index TestObject snapshot")) << third.output();
    ASSERT_TRUE(third.wait_for_output("Obtained TestObject snapshot")) << third.output();
    ASSERT_TRUE(wait_until([&] { return read_file(m.snapshot_file()) != snapshots; }));
    EXPECT_EQ(saved_uuids(m.snapshot_file()), uuids);
    third.signal(SIGTERM);
    EXPECT_EQ(third.wait_exit(30000ms), 0) << third.output();
}

// What a save killed before its rename leaves: the daemon's own atomic
// replacement of path, in a child process killed while it writes.
void leave_killed_save(const std::string &path)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        daemon_support::replace_file(path, 0600, [](int fd) {
            daemon_support::write_all(fd, "{\"managerUUID\"", 14);
            raise(SIGKILL);
            return true;
        });
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
}

// Saves killed half-way leave their temporary files; the next start
// removes them before the manager loads, and nothing but them: not the
// files set aside, not another manager's, not names of another form (a
// copy kept as "<file>.backup" among them), not a temporary's name that
// another user's file or a link bears.
TEST(DaemonFaults, TemporariesOfKilledSavesAreRemovedAtTheNextStart)
{
    Machine m;
    {
        Child first(m.args(), m.env());
        ASSERT_TRUE(first.wait_for_output("Start-up complete")) << first.output();
        ASSERT_TRUE(wait_until([&] { return saved_uuids(m.snapshot_file()).size() == 2; })) << first.output();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait_exit(30000ms), 0) << first.output();
    }
    const auto uuids = saved_uuids(m.snapshot_file());
    for (int i = 0; i < 2; i++)
        leave_killed_save(m.snapshot_file());
    const std::vector<std::string> left = files_starting(m.root.at("var/hmond"), "TestObject.json.");
    ASSERT_EQ(left.size(), 2u);
    std::vector<std::string> kept = {
        "TestObject.json.bad.1700000000", "TestObject.json.ab12",       "TestObject.json.ab-12c",
        "TestObject.json.Ab12Cd.x",       "TopoNode.json.tmp.Ab12Cd",   "TestObjectX.json.tmp.Ab12Cd",
        "TestObject.json.backup",         "TestObject.json.tmp.Ab12Cd.x", "TestObject.json.Ab12Cd",
    };
    for (const std::string &name : kept)
        m.root.write("var/hmond/" + name, "kept");
    fs::create_directories(m.root.at("var/hmond/TestObject.json.tmp.Dir123"));
    m.root.write("outside", "kept");
    fs::create_symlink(m.root.at("outside"), m.root.at("var/hmond/TestObject.json.tmp.Link12"));
    kept.push_back("TestObject.json.tmp.Link12");
    if (geteuid() == 0) {
        m.root.write("var/hmond/TestObject.json.tmp.Other1", "kept", 0600);
        ASSERT_EQ(chown(m.root.at("var/hmond/TestObject.json.tmp.Other1").c_str(), 65534, 65534), 0);
        kept.push_back("TestObject.json.tmp.Other1");
    }

    Child second(m.args(), m.env());
    ASSERT_TRUE(second.wait_for_output("Start-up complete")) << second.output();
    for (const std::string &name : left)
        EXPECT_NE(second.output().find("Removed " + m.root.at("var/hmond/" + name) +
                                       ", left by a save that did not complete\n"),
                  std::string::npos)
            << second.output();
    // Removed before the load: the manager starts from its saved file.
    EXPECT_LT(second.output().find("Removed "), second.output().find("Re-index TestObject snapshot"))
        << second.output();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait_exit(30000ms), 0) << second.output();
    std::vector<std::string> now;
    for (const auto &e : fs::directory_iterator(m.root.at("var/hmond")))
        now.push_back(e.path().filename().string());
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {"TestObject.json", "TestObject.json.tmp.Dir123"});
    std::sort(now.begin(), now.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(now, expected);
    EXPECT_EQ(saved_uuids(m.snapshot_file()), uuids);
}

// Every start-up that fails half-way ends with status 1 and releases what it
// built: the sanitizer build reports no leak.
TEST(DaemonFaults, FailedStartsReleaseEverything)
{
    struct Case {
        const char *label;
        int taken_port;
        std::function<void(Machine &)> prepare;
        const char *message;
    };
    const Case cases[] = {
        {"publisher port taken", 5556, [](Machine &) {}, "Failed to initialise the publisher\n"},
        {"request port taken", 5555, [](Machine &) {}, "Failed to initialise the message router\n"},
        {"snapshot file unreadable", 5556,
         [](Machine &m) { fs::create_directories(m.snapshot_file()); },
         "Failed to open snapshot file "},
        {"plug-in whose init fails", 5556,
         [](Machine &m) {
             fs::copy_file(build_path("tests/plugin-variants/failinit.so"), m.root.at("plugins/failinit.so"));
         },
         "Failed to initialise the publisher\n"},
    };
    for (const Case &c : cases) {
        Machine m;
        c.prepare(m);
        TakenPort taken(m.address, c.taken_port);
        ASSERT_TRUE(taken.ok()) << c.label;
        auto [status, out] = run(m.args(), m.env());
        EXPECT_EQ(status, 1) << c.label << "\n" << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.label << "\n" << out;
        EXPECT_FALSE(sanitizer_spoke(out)) << c.label << "\n" << out;
    }
}

// A Critical message in a worker, while the router and a monitor thread
// run, ends the process at once with status 1 and frees its pid file and
// ports for the next daemon.
TEST(DaemonFaults, CriticalMessageEndsTheProcess)
{
    Machine m;
    Child doomed(m.args(), m.env("workers"));
    doomed.expect_exit(1);
    ASSERT_TRUE(doomed.wait_for_output("Start-up complete")) << doomed.output();
    ASSERT_TRUE(doomed.wait_for_output("Obtained TestObject snapshot")) << doomed.output();
    // The worker that serves this request cannot allocate its next response.
    Child client({build_path("bin/hmonc"), "-s", m.address, "-t", "5000", "ping"},
                 {{"PLATFORM_ROOT", m.root.at("client")}});
    client.expect_exit(1);  // its request dies with the daemon
    // The second is counted from the Critical line, not from the client's
    // start, which a loaded machine can delay.
    ASSERT_TRUE(doomed.wait_for_output("Failed to allocate response\n")) << doomed.output();
    auto status = doomed.wait_exit(1000ms);
    ASSERT_TRUE(status.has_value()) << doomed.output();
    EXPECT_EQ(*status, 1);
    EXPECT_NE(doomed.output().find("Failed to allocate response\n"), std::string::npos) << doomed.output();
    EXPECT_FALSE(sanitizer_spoke(doomed.output())) << doomed.output();

    Child next(m.args(), m.env());
    EXPECT_TRUE(next.wait_for_output("Start-up complete")) << next.output();
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait_exit(30000ms), 0) << next.output();
    EXPECT_EQ(client.wait_exit(10000ms), 1) << client.output();
}

} // namespace
