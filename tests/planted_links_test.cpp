// Symbolic links planted where the daemons write and secure their own
// files (the pid files of hmond and xecd, hmond's configuration, the logs,
// xecd's command database) and where the simulated machine keeps what the
// daemons' plug-ins write (the system log, the kernel's trace file and
// device nodes, the drives' state, lock and transcript files), each
// pointing at a file outside the machine root or at one that does not
// exist yet. The daemons never follow them: a pid file that is a link
// fails the start, a configuration that is one is handled as a
// configuration that cannot be opened, a log as a log that cannot be
// opened, the database as one that cannot be opened, and the file outside
// keeps its content, mode and owner (its status-change time too), or is
// never made. Folders of the machine that are links to folders of the host
// (the nodes' folder, the system events' socket folder) are walked inside
// the machine root, so the host's folder is never listed, written or bound
// in.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon.h"
#include "hmon_test.h"
#include "host_decoy.h"

using namespace hmon_test;
namespace fs = std::filesystem;

namespace {

// A file outside every machine root (in a folder of its own, or named in
// a folder outside that the caller keeps), and what it must still be at
// the end.
class OutsideFile {
public:
    explicit OutsideFile(const std::string &content, const std::string &folder = "",
                         const std::string &name = "target")
        : dir_(folder.empty() ? make_temp_dir("outside-") : ""),
          path_((folder.empty() ? dir_.path() : folder) + "/" + name), content_(content)
    {
        write_file(path_, content, 0644);
        EXPECT_EQ(lstat(path_.c_str(), &before_), 0);
    }
    const std::string &path() const { return path_; }
    void expect_unchanged() const
    {
        struct stat now;
        ASSERT_EQ(lstat(path_.c_str(), &now), 0);
        EXPECT_EQ(read_file(path_), content_);
        EXPECT_EQ(now.st_mode, before_.st_mode);
        EXPECT_EQ(now.st_uid, before_.st_uid);
        EXPECT_EQ(now.st_size, before_.st_size);
        EXPECT_EQ(now.st_mtim.tv_sec, before_.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, before_.st_mtim.tv_nsec);
        EXPECT_EQ(now.st_ctim.tv_sec, before_.st_ctim.tv_sec);
        EXPECT_EQ(now.st_ctim.tv_nsec, before_.st_ctim.tv_nsec);
    }

private:
    RemoveAtExit dir_;
    std::string path_;
    std::string content_;
    struct stat before_ = {};
};

bool is_link(const std::string &path)
{
    return fs::is_symlink(fs::symlink_status(path));
}

TEST(PlantedLinks, APidFileThatIsALinkFailsTheStartAndChangesNothing)
{
    SKIP_WITHOUT_OWN_NETWORK_NAMESPACE();
    struct Case {
        std::string program, pid_file, message;
        bool plugins;  // hmond is given an empty plug-in folder
    } cases[] = {
        {"bin/hmond", "var/run/hmond.pid", "Failed to create HMOND pid file\n", true},
        {"bin/xecd", "var/run/xecd.pid", "Unable to create xecd pid file\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        MachineRoot root;
        OutsideFile outside("not a pid\n");
        fs::create_symlink(outside.path(), root.at(c.pid_file));
        std::vector<std::string> argv = {build_path(c.program), "-f", "-v"};
        if (c.plugins) {
            fs::create_directories(root.at("plugins"));
            argv.insert(argv.end(), {"-P", root.at("plugins")});
        }
        Child daemon(argv, {{"PLATFORM_ROOT", root.path()}});
        daemon.expect_exit(1);
        EXPECT_EQ(daemon.wait_exit(5000ms).value_or(-1), 1) << daemon.output();
        EXPECT_NE(daemon.output().find(c.message), std::string::npos) << daemon.output();
        EXPECT_TRUE(is_link(root.at(c.pid_file)));
        outside.expect_unchanged();
    }
}

TEST(PlantedLinks, AConfigurationThatIsALinkIsNeitherReadNorSecured)
{
    SKIP_WITHOUT_OWN_NETWORK_NAMESPACE();
    OutsideFile outside("{\"hmondUUID\": \"outside-uuid\", \"authority\": \"outside-secret\"}");
    Daemon d;
    fs::create_directories(d.root().at("plugins"));
    std::string config = d.root().at("etc/hmond_config.json");
    fs::create_symlink(outside.path(), config);
    ASSERT_TRUE(d.start({"-v", "-w", "2", "-P", d.root().at("plugins")})) << d.output();
    EXPECT_NE(d.output().find("Failed to open configuration file " + config + " for reading\n"), std::string::npos)
        << d.output();
    EXPECT_EQ(d.output().find("outside-uuid"), std::string::npos) << d.output();
    // The link itself is set aside, still pointing where it did; a new
    // file of the daemon's own, mode 0600, takes its place.
    std::vector<std::string> aside;
    for (const auto &e : fs::directory_iterator(d.root().at("etc")))
        if (e.path().filename().string().rfind("hmond_config.json.bad.", 0) == 0)
            aside.push_back(e.path().string());
    ASSERT_EQ(aside.size(), 1u) << d.output();
    EXPECT_TRUE(is_link(aside[0]));
    EXPECT_EQ(fs::read_symlink(aside[0]).string(), outside.path());
    struct stat st;
    ASSERT_EQ(lstat(config.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(d.authority(), "outside-secret");
    EXPECT_EQ(d.stop(10000ms), 0) << d.output();
    outside.expect_unchanged();
}

// A link at path to a file outside the root that exists (the file, to
// check afterwards) or to one that does not (its path, never to appear).
struct PlantedLink {
    std::unique_ptr<OutsideFile> outside;
    RemoveAtExit dir{make_temp_dir("nowhere-")};
    std::string missing = dir.path() + "/target";

    PlantedLink(const std::string &path, bool dangling)
    {
        fs::create_directories(fs::path(path).parent_path());
        fs::remove(path);
        if (!dangling)
            outside = std::make_unique<OutsideFile>("outside\n");
        fs::create_symlink(dangling ? missing : outside->path(), path);
    }
    void expect_unchanged() const
    {
        if (outside)
            outside->expect_unchanged();
        EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
    }
};

TEST(PlantedLinks, ALogOrTheDatabaseThatIsALinkIsNeverWrittenThrough)
{
    SKIP_WITHOUT_OWN_NETWORK_NAMESPACE();
    const std::string loop = strerror(ELOOP);
    struct Case {
        std::string program, file;
        bool log_option;  // the file is given with -l
        int status;       // 0: the start completes, and SIGTERM ends it
        std::string message;
    } cases[] = {
        {"bin/hmond", "var/log/morvek/hmond.log", true, 1, "Unable to open log file %s: " + loop + "\n"},
        {"bin/xecd", "var/log/morvek/xecd.log", true, 1, "Unable to open log file %s: " + loop + "\n"},
        {"bin/xecd", "var/log/morvek/xecd_exec.log", false, 0, "Unable to open log file %s: " + loop + "\n"},
        {"bin/xecd", "var/cache/xecd.db", false, 1, "Failed to open command database: " + loop + "\n"},
    };
    for (const Case &c : cases)
        for (bool dangling : {false, true}) {
            SCOPED_TRACE(c.file + (dangling ? " to a missing file" : " to a file"));
            MachineRoot root;
            for (const char *d :
                 {"var/run", "var/log/morvek", "var/cache", "plugins", "orva/conf/xecd/script_config.d"})
                fs::create_directories(root.at(d));
            PlantedLink link(root.at(c.file), dangling);
            std::vector<std::string> argv = {build_path(c.program), "-f", "-v", "-w", "2"};
            if (c.program == "bin/hmond")
                argv.insert(argv.end(), {"-P", root.at("plugins")});
            if (c.log_option)
                argv.insert(argv.end(), {"-l", root.at(c.file)});
            Child daemon(argv, {{"PLATFORM_ROOT", root.path()}});
            daemon.expect_exit(c.status);
            std::string message = c.message;
            if (size_t at = message.find("%s"); at != std::string::npos)
                message.replace(at, 2, root.at(c.file));
            if (c.status == 0) {
                ASSERT_TRUE(daemon.wait_for_output("Start-up complete", 20000ms)) << daemon.output();
                daemon.signal(SIGTERM);
            }
            EXPECT_EQ(daemon.wait_exit(10000ms).value_or(-1), c.status) << daemon.output();
            EXPECT_NE(daemon.output().find(message), std::string::npos) << message << "\n" << daemon.output();
            EXPECT_TRUE(is_link(root.at(c.file)));
            link.expect_unchanged();
        }
}

// hmond on the appliance with the DIMM and disk managers: the simulated
// kernel traces its bus to the file that spd.json names and writes each
// stale DIMM node afresh at its boot (through a temporary beside it), and
// its messages go to the system log; the simulated drives keep their
// state, lock and transcript files. Links at them, and at every name that
// a node's temporary was once given ("<node>.tmp.<pid>.<n>", planted once
// the daemon's pid is known, before it runs), fail those writes or are
// never used. The nodes' folder /dev/spd is an absolute link: a path of
// the machine, where the machine's nodes are, and of the host, where a
// folder holds files of the nodes' names. The managers still take their
// snapshots, each node is a file of its own with the rule's mode in the
// machine's folder, and nothing outside changes.
TEST(PlantedLinks, TheMachinesFilesThatAreLinksAreNeverWrittenThrough)
{
    SKIP_WITHOUT_OWN_NETWORK_NAMESPACE();
    Daemon d(source_path("machines/appliance"), "127.0.0.1");
    const std::string drive = "var/sim/drives/c0t5000CCA2A1B2C001d0";
    const std::string trace = "var/spd-trace.json";
    ASSERT_TRUE(set_json_member(d.root().at("platform/spd.json"), "traceFile", json_string(trace.c_str())));
    const int nodes = 8;
    RemoveAtExit host_spd(make_temp_dir("outside-spd-"));
    std::vector<std::unique_ptr<OutsideFile>> host_nodes;
    // One name fewer on the host: a manager that listed the host's folder would miss the last module.
    for (int node = 0; node < nodes - 1; node++)
        host_nodes.push_back(
            std::make_unique<OutsideFile>("outside\n", host_spd.path(), "dimm" + std::to_string(node)));
    const std::string spd = d.root().at(host_spd.path().substr(1));
    fs::create_directories(fs::path(spd).parent_path());
    fs::rename(d.root().at("dev/spd"), spd);
    fs::create_symlink(host_spd.path(), d.root().at("dev/spd"));
    // Nodes that say more than the kernel's own: it writes each afresh.
    for (int node = 0; node < nodes; node++)
        write_file(spd + "/dimm" + std::to_string(node),
                   "{\"provider\":\"kernel\",\"major\":121,\"minor\":" + std::to_string(node) +
                       ",\"name\":\"stale\"}\n");
    std::vector<std::unique_ptr<PlantedLink>> links;
    for (const auto &[file, dangling] : std::vector<std::pair<std::string, bool>>{
             {"var/adm/messages", false},
             {drive + ".json", true},
             {drive + ".lock", false},
             {drive + ".log", false},
             {trace, false},
         })
        links.push_back(std::make_unique<PlantedLink>(d.root().at(file), dangling));
    auto node_temporaries = [&](pid_t pid) {
        for (int node = 0; node < nodes; node++)
            for (int n = 0; n < 2 * nodes; n++)
                links.push_back(std::make_unique<PlantedLink>(
                    spd + "/dimm" + std::to_string(node) + ".tmp." + std::to_string(pid) + "." + std::to_string(n),
                    n % 2 == 1));
    };
    fs::create_directories(d.root().at("plugins"));
    for (const char *plugin : {"dimm.so", "disks.so"})
        fs::copy_file(plugin_dir() + "/" + plugin, d.root().at(std::string("plugins/") + plugin));
    ASSERT_TRUE(d.start_after(node_temporaries, {"-v", "-w", "2", "-P", d.root().at("plugins")})) << d.output();
    // Deadlines for a loaded machine: the disk manager's first update and a
    // refresh of the drives' status ask every drive.
    for (const char *manager : {"DIMM", "Disk"})
        EXPECT_TRUE(d.child().wait_for_output(std::string("Obtained ") + manager + " snapshot", 30000ms))
            << d.output();
    EXPECT_NE(d.output().find(d.root().at(drive + ".lock") + ": " + strerror(ELOOP)), std::string::npos)
        << d.output();
    EXPECT_NE(d.output().find("kernel: cannot open trace file " + d.root().at(trace) + ": " + strerror(ELOOP)),
              std::string::npos)
        << d.output();
    EXPECT_EQ(d.exec("getDiskSummary", "refreshCache=true", false, nullptr, nullptr, "none", 60000), 0)
        << d.output();
    // Every module's SPD data, read from the nodes the manager listed in the machine's folder.
    json_t *listed = nullptr;
    EXPECT_EQ(d.exec("listDIMMs", "index=location", false, &listed, nullptr, "none", 60000), 0) << d.output();
    int with_spd = 0;
    size_t i;
    json_t *location;
    json_array_foreach(json_object_get(listed, "response"), i, location) {
        json_t *dimm = nullptr;
        std::string where = std::string("location=") + json_string_value(location);
        EXPECT_EQ(d.exec("getDIMM", where, false, &dimm, nullptr, "none", 60000), 0) << where;
        with_spd += json_is_object(json_object_get(json_object_get(dimm, "response"), "spdProperties")) ? 1 : 0;
        json_decref(dimm);
    }
    EXPECT_EQ(with_spd, nodes) << d.output();
    json_decref(listed);
    EXPECT_EQ(d.stop(10000ms), 0) << d.output();
    for (const auto &link : links)
        link->expect_unchanged();
    for (const auto &file : host_nodes)
        file->expect_unchanged();
    EXPECT_EQ(std::distance(fs::directory_iterator(host_spd.path()), {}), nodes - 1);
    for (int node = 0; node < nodes; node++) {
        std::string path = spd + "/dimm" + std::to_string(node);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
}

// hmond on the appliance with one plug-in, and a folder of the machine
// that it lists or binds in linked to a folder that the machine lacks and
// the host has: an absolute link, and a relative one that climbs out of
// the root with "..". The DIMM manager's nodes' folder /dev/spd, whose
// host folder holds a file of a node's name: never listed, so none of its
// names is logged or opened; the manager reports its own scan error. The
// system events' socket folder /var/run/sysevent, whose host folder holds
// a sequence file and a socket bound by a host process: the topology
// manager's subscriber socket is never bound there (hmond logs why), and a
// post with simctl fails as it does for a missing folder. Each manager
// still takes its snapshot, the host folder is as it was and its socket
// receives nothing.
TEST(PlantedLinks, AFolderLinkedOutsideTheMachineIsNeverListedNorBoundIn)
{
    SKIP_WITHOUT_OWN_NETWORK_NAMESPACE();
    const std::string missing = strerror(ENOENT);
    const struct {
        const char *folder, *plugin, *manager;
        std::string logged;
        bool events;  // the event folder: the host folder holds a socket, and a post is made
    } folders[] = {
        {"dev/spd", "dimm.so", "DIMM", "Failed to scan /dev/spd for DIMMs: " + missing, false},
        {"var/run/sysevent", "topo.so", "TopoNode", "Failed to bind sys-event handler for TopoNode: " + missing, true},
    };
    for (const auto &f : folders)
        for (bool climbing : {false, true}) {
            SCOPED_TRACE(std::string(f.folder) + (climbing ? ", a relative link climbing out of the root"
                                                           : ", an absolute link"));
            RemoveAtExit host(make_temp_dir("outside-folder-"));
            write_file(host.path() + (f.events ? "/sequence" : "/dimm_outside_the_root"),
                       "host data that must stay\n", 0644);
            std::unique_ptr<HostSocket> subscriber;
            if (f.events)
                subscriber = std::make_unique<HostSocket>(host.path() + "/sub.424242.0");
            const std::string before = folder_fingerprint(host.path());
            Daemon d(source_path("machines/appliance"), "127.0.0.1");
            std::string target = (climbing ? "../../../../../../../../../../../../../../../.." : "") + host.path();
            fs::remove_all(d.root().at(f.folder));
            fs::create_directories(fs::path(d.root().at(f.folder)).parent_path());
            fs::create_symlink(target, d.root().at(f.folder));
            ASSERT_TRUE(fs::is_directory(d.root().at(f.folder))) << "the host follows the link to its folder";
            fs::create_directories(d.root().at("plugins"));
            fs::copy_file(plugin_dir() + "/" + f.plugin, d.root().at(std::string("plugins/") + f.plugin));
            ASSERT_TRUE(d.start({"-v", "-w", "2", "-P", d.root().at("plugins")})) << d.output();
            EXPECT_TRUE(d.child().wait_for_output(std::string("Obtained ") + f.manager + " snapshot", 30000ms))
                << d.output();
            EXPECT_NE(d.output().find(f.logged), std::string::npos) << d.output();
            EXPECT_EQ(d.child().count_output("outside_the_root"), 0u) << d.output();
            if (f.events) {
                auto [rc, out] = run({build_path("bin/simctl"), "sysevent", "EC_probe", "ESC_probe"},
                                     {{"PLATFORM_ROOT", d.root().path()}});
                EXPECT_EQ(rc, 1) << out;
                EXPECT_NE(out.find("simctl: failed to post EC_probe/ESC_probe: " + missing), std::string::npos)
                    << out;
            }
            EXPECT_EQ(d.stop(10000ms), 0) << d.output();
            EXPECT_EQ(folder_fingerprint(host.path()), before);
            if (subscriber) {
                EXPECT_FALSE(subscriber->received());
            }
        }
}

} // namespace
