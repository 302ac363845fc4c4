// Symbolic links planted where the daemons write and secure their own
// files (the pid files of hmond and xecd, hmond's configuration), each
// pointing at a file outside the machine root. The daemons never follow
// them: a pid file that is a link fails the start, a configuration that is
// one is handled as a configuration that cannot be opened, and the file
// outside keeps its content, mode and owner (its status-change time too).

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon.h"
#include "hmon_test.h"

using namespace hmon_test;
namespace fs = std::filesystem;

namespace {

// A file outside every machine root, and what it must still be at the end.
class OutsideFile {
public:
    explicit OutsideFile(const std::string &content) : content_(content)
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
    RemoveAtExit dir_{make_temp_dir("outside-")};
    std::string path_ = dir_.path() + "/target";
    std::string content_;
    struct stat before_ = {};
};

bool is_link(const std::string &path)
{
    return fs::is_symlink(fs::symlink_status(path));
}

TEST(PlantedLinks, APidFileThatIsALinkFailsTheStartAndChangesNothing)
{
    ASSERT_TRUE(own_network_namespace());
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
        EXPECT_EQ(daemon.wait_exit(5000ms).value_or(-1), 1) << daemon.output();
        EXPECT_NE(daemon.output().find(c.message), std::string::npos) << daemon.output();
        EXPECT_TRUE(is_link(root.at(c.pid_file)));
        outside.expect_unchanged();
    }
}

TEST(PlantedLinks, AConfigurationThatIsALinkIsNeitherReadNorSecured)
{
    ASSERT_TRUE(own_network_namespace());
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

} // namespace
