// The daemons with something other than a file where they read one whole:
// a FIFO (whose open and read would wait for a writer for ever), a link to
// /dev/zero (which never ends; inside a machine root the link names the
// machine's /dev/zero, which it lacks, so it reads as a missing file and the
// host's device is never opened) or a folder. hmond runs on the bundled
// appliance with one at a machine description, at its configuration or at
// a snapshot file; xecd with one at its configuration or among its script
// descriptions, at start and at a reload. Neither waits on them: each logs
// that file's failure, fails or completes its start as it does for any
// unreadable file, keeps answering, and SIGTERM still ends it. The same
// holds for a FIFO where the daemons open a device node, append to a log
// (their own, the machine's system log, a drive's transcript) or read the
// tail of the system log.

#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "daemon.h"
#include "hmon_test.h"
#include "xecd_daemon.h"

using namespace hmon_test;
using namespace xecd_e2e;
namespace fs = std::filesystem;

namespace {

enum class Kind { fifo, zero_link, folder };

void PrintTo(Kind kind, std::ostream *os)
{
    const char *names[] = {"a FIFO", "a link to /dev/zero", "a folder"};
    *os << names[(int)kind];
}

void plant(const std::string &path, Kind kind)
{
    switch (kind) {
    case Kind::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        break;
    case Kind::zero_link:
        fs::create_symlink("/dev/zero", path);
        break;
    case Kind::folder:
        fs::create_directories(path);
        break;
    }
}

// A file the daemon reads whole, the plug-in that makes it read it, how it
// words the failure to read it, and what it logs without it.
struct Target {
    const char *file;    // under the machine root
    const char *plugin;  // the only plug-in loaded
    std::string (*message)(const std::string &path, const std::string &reason);
    std::string (*missing)(const std::string &path);
};


void PrintTo(const Target &t, std::ostream *os)
{
    *os << t.file;
}

const Target kTargets[] = {
    {"platform/smbios.json", "dimm.so",
     [](const std::string &p, const std::string &r) { return "libsmbios: " + p + ": " + r; },
     [](const std::string &p) { return "libsmbios: " + p + ": " + strerror(ENOENT); }},
    {"platform/spd.json", "dimm.so",
     [](const std::string &, const std::string &r) { return "kernel: platform/spd.json: cannot be read: " + r; },
     [](const std::string &) { return std::string("Failed to open /dev/spd/dimm0 - ") + strerror(ENXIO); }},
    {"platform/topo.json", "topo.so",
     [](const std::string &p, const std::string &r) { return "libtopo: " + p + ": " + r; },
     [](const std::string &p) { return "libtopo: " + p + ": " + strerror(ENOENT); }},
    {"platform/kstat.json", "network.so",
     [](const std::string &p, const std::string &r) { return "libkstat: " + p + ": " + r; },
     [](const std::string &) {
         return std::string("Failed to lookup stat ifspeed of igb0 in link0: ") + strerror(ENOENT);
     }},
    {"etc/hmond_config.json", "topo.so",
     [](const std::string &p, const std::string &) {
         return "Failed to open configuration file " + p + " for reading\n";
     },
     [](const std::string &p) { return "Failed to open configuration file " + p + " for reading\n"; }},
    {"var/hmond/TopoNode.json", "topo.so",
     [](const std::string &p, const std::string &) { return "Failed to open snapshot file " + p + " for reading\n"; },
     [](const std::string &p) { return "Failed to open snapshot file " + p + " for reading\n"; }},
};

class SpecialFiles : public ::testing::TestWithParam<std::tuple<Target, Kind>> {};

TEST_P(SpecialFiles, AreNeverWaitedOn)
{
    const auto &[target, kind] = GetParam();
    SKIP_WITHOUT_OWN_NETWORK_NAMESPACE();
    Daemon d(source_path("machines/appliance"), "127.0.0.1");
    std::string path = d.root().at(target.file);
    fs::create_directories(fs::path(path).parent_path());
    fs::remove_all(path);
    plant(path, kind);
    // A copy, not a link: the loader takes regular files only.
    fs::create_directories(d.root().at("plugins"));
    fs::copy_file(plugin_dir() + "/" + target.plugin, d.root().at(std::string("plugins/") + target.plugin));
    ASSERT_TRUE(d.start({"-v", "-w", "2", "-P", d.root().at("plugins")})) << d.output();
    std::string reason = kind == Kind::folder ? "Is a directory" : "not a regular file";
    std::string logged = kind == Kind::zero_link ? target.missing(path) : target.message(path, reason);
    EXPECT_TRUE(d.child().wait_for_output(logged)) << d.output();
    EXPECT_EQ(d.exec("getInfo"), 0) << d.output();
    EXPECT_EQ(d.stop(), 0) << d.output();
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Target, Kind>> &info)
{
    std::string name = fs::path(std::get<0>(info.param).file).stem().string();
    const char *kinds[] = {"Fifo", "ZeroLink", "Folder"};
    return name + kinds[(int)std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EveryFileAndKind, SpecialFiles,
                         ::testing::Combine(::testing::ValuesIn(kTargets),
                                            ::testing::Values(Kind::fifo, Kind::zero_link, Kind::folder)),
                         case_name);

// A FIFO where hmond opens a device node or appends a line: the DIMM
// manager's first node (whose open would wait for a writer), the system
// log that the simulated kernel writes at boot, the trace file that
// spd.json names (opened at the kernel's boot), the transcript of the
// first drive that the disk manager asks. The start completes, the
// managers take their snapshots and SIGTERM ends the daemon.
struct FifoTarget {
    const char *file;    // under the machine root
    const char *plugin;  // the only plug-in loaded
    const char *logged;  // a line the daemon logs once it is past the FIFO
    bool trace = false;  // spd.json names the file as the kernel's trace file
};

void PrintTo(const FifoTarget &t, std::ostream *os)
{
    *os << t.file;
}

const FifoTarget kFifoTargets[] = {
    {"dev/spd/dimm0", "dimm.so", "Failed to open /dev/spd/dimm0 - No such device or address"},
    {"var/adm/messages", "dimm.so", "Obtained DIMM snapshot"},
    {"var/spd-trace.json", "dimm.so", "var/spd-trace.json: No such device or address\n", true},
    {"var/sim/drives/c0t5000CCA2A1B2C001d0.log", "disks.so", "Obtained Disk snapshot"},
};

class FifosBeside : public ::testing::TestWithParam<FifoTarget> {};

TEST_P(FifosBeside, AreNeverWaitedOn)
{
    const FifoTarget &target = GetParam();
    SKIP_WITHOUT_OWN_NETWORK_NAMESPACE();
    Daemon d(source_path("machines/appliance"), "127.0.0.1");
    std::string path = d.root().at(target.file);
    fs::create_directories(fs::path(path).parent_path());
    fs::remove_all(path);
    plant(path, Kind::fifo);
    if (target.trace) {
        ASSERT_TRUE(set_json_member(d.root().at("platform/spd.json"), "traceFile", json_string(target.file)));
    }
    fs::create_directories(d.root().at("plugins"));
    fs::copy_file(plugin_dir() + "/" + target.plugin, d.root().at(std::string("plugins/") + target.plugin));
    ASSERT_TRUE(d.start({"-v", "-w", "2", "-P", d.root().at("plugins")})) << d.output();
    EXPECT_TRUE(d.child().wait_for_output(target.logged)) << d.output();
    if (target.trace) {
        EXPECT_TRUE(d.child().wait_for_output("Obtained DIMM snapshot")) << d.output();
    }
    EXPECT_EQ(d.exec("getInfo"), 0) << d.output();
    EXPECT_EQ(d.stop(10000ms), 0) << d.output();
}

INSTANTIATE_TEST_SUITE_P(EveryFile, FifosBeside, ::testing::ValuesIn(kFifoTargets),
                         [](const ::testing::TestParamInfo<FifoTarget> &info) {
                             std::string name;
                             for (char c : fs::path(info.param.file).stem().string())
                                 if (isalnum((unsigned char)c))
                                     name += c;
                             return name;
                         });

// Each kind, and why xecd's configuration cannot be opened with it in its
// place (the configuration refuses any link).
struct Planted {
    Kind kind;
    const char *config_reason;
};

const Planted kPlanted[] = {
    {Kind::fifo, "not a regular file"},
    {Kind::zero_link, "Too many levels of symbolic links"},
    {Kind::folder, "Is a directory"},
};

class XecdSpecialFiles : public XecdScripts {
protected:
    // Runs a script through the request port: the daemon still serves.
    void expect_serving()
    {
        JsonRef answer = execute("sf-" + std::to_string(++requests_), "hello", R"(["/opt/sf/hello.sh"])");
        EXPECT_EQ(str(json_object_get(answer["result"], "state")), "COMPLETE") << dump(answer.get()) << output();
    }
    // SIGTERM ends the daemon in good time and cleanly.
    void expect_stops()
    {
        child->signal(SIGTERM);
        EXPECT_EQ(child->wait_exit(10000ms).value_or(-1), 0) << output();
    }

private:
    int requests_ = 0;
};

TEST_F(XecdSpecialFiles, ConfigurationThatIsNoFileFailsTheStartAtOnce)
{
    for (const Planted &p : kPlanted) {
        SCOPED_TRACE(::testing::PrintToString(p.kind));
        fs::remove_all(root.at(kConfig));
        plant(root.at(kConfig), p.kind);
        child = std::make_unique<Child>(args({"-f", "-v", "-w", "2"}), env());
        child->expect_exit(1);
        EXPECT_EQ(child->wait_exit(5000ms).value_or(-1), 1) << output();
        EXPECT_NE(output().find("Unable to open configuration file " + root.at(kConfig) + ": " + p.config_reason +
                                "\n"),
                  std::string::npos)
            << output();
        EXPECT_NE(output().find("Failed to load configuration\n"), std::string::npos) << output();
    }
}

TEST_F(XecdSpecialFiles, ScriptDescriptionsThatAreNoFilesAreSkippedAtStartAndReload)
{
    script("hello.json", "hello", "/opt/sf/hello.sh", "#!/bin/sh\necho hello\n");
    const char *names[] = {"fifo.json", "zero.json", "folder.json"};
    for (size_t i = 0; i < 3; i++)
        plant(root.at(std::string(kScripts) + "/" + names[i]), kPlanted[i].kind);
    child = std::make_unique<Child>(args({"-f", "-v", "-w", "2"}), env());
    ASSERT_TRUE(child->wait_for_output("Start-up complete", 5000ms)) << output();
    for (const char *name : names)
        EXPECT_NE(output().find("Unable to open script file " + root.at(std::string(kScripts) + "/" + name) +
                                " for reading\n"),
                  std::string::npos)
            << name << "\n"
            << output();
    expect_serving();

    // A FIFO planted since, then a reload: the main thread reads past it,
    // serves the legacy port and stops on SIGTERM.
    std::string late = root.at(std::string(kScripts) + "/late.json");
    plant(late, Kind::fifo);
    child->signal(SIGHUP);
    ASSERT_TRUE(child->wait_for_output("Re-loaded script configuraton\n", 5000ms)) << output();
    EXPECT_NE(output().find("Unable to open script file " + late + " for reading\n"), std::string::npos) << output();
    EXPECT_EQ(legacy("/opt/sf/hello.sh"), (std::pair<int, std::string>{0, "hello\n"})) << output();
    expect_serving();
    expect_stops();
}

// A FIFO at the execution log (which xecd opens at every start) and at the
// system log (whose tail a time-out reports): the start completes with the
// log's failure, a script that times out is answered with an empty tail,
// and SIGTERM ends the daemon.
TEST_F(XecdSpecialFiles, LogsThatAreFifosNeverStallIt)
{
    script("hello.json", "hello", "/opt/sf/hello.sh", "#!/bin/sh\necho hello\n");
    script("nap.json", "nap", "/opt/sf/nap.sh", "#!/bin/sh\nexec sleep 20\n", "[]",
           "\"timeout\": 1, \"killSignals\": []");
    const std::string exec_log = root.at("var/log/morvek/xecd_exec.log");
    const std::string messages = root.at("var/adm/messages");
    plant(exec_log, Kind::fifo);
    plant(messages, Kind::fifo);
    child = std::make_unique<Child>(args({"-f", "-v", "-w", "2"}), env());
    ASSERT_TRUE(child->wait_for_output("Start-up complete", 5000ms)) << output();
    EXPECT_NE(output().find("Unable to open log file " + exec_log + ": " + strerror(ENXIO) + "\n"), std::string::npos)
        << output();
    expect_serving();
    JsonRef nap = execute("sf-nap", "nap", R"(["/opt/sf/nap.sh"])");
    json_t *errors = json_object_get(nap["result"], "errors");
    EXPECT_EQ(str(json_object_get(nap["result"], "state")), "TIMEDOUT") << dump(nap.get());
    json_t *data = json_object_get(json_array_get(errors, json_array_size(errors) - 1), "errorData");
    EXPECT_EQ(dump(json_object_get(data, "messages")), "[]") << dump(nap.get());
    EXPECT_NE(output().find("Unable to open " + messages + ": not a regular file\n"), std::string::npos) << output();
    expect_serving();
    expect_stops();
}

} // namespace
