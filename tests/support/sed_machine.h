/*
 * A machine root of simulated self-encrypting drives for end-to-end tests
 * of sedvaultctl: the drives file, its device nodes, the tool run as a
 * child process with its secrets on standard input, and the key folder
 * mounted read-only or full for the commands that follow.
 */
#ifndef SED_MACHINE_H
#define SED_MACHINE_H

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace hmon_test {

/* One drive of drives.json; more holds further members (", \"ssd\": true"). */
inline std::string sed_drive(const std::string &ctd, const std::string &family, const std::string &wwn,
                             const std::string &more = "")
{
    return "{\"ctd\": \"" + ctd + "\", \"family\": \"" + family + "\", \"wwn\": \"" + wwn + "\"" + more + "}";
}

/* How the key folder (etc/diskencryption) is mounted for the commands that follow. */
enum class key_folder { writable, read_only, full };

/*
 * The key folder of a machine root mounted as asked, in a mount namespace
 * of the test's own (the children started afterwards share it; root
 * ignores mode bits, so only a mount makes a folder that root cannot
 * write): read-only is a read-only bind mount of the folder itself; full
 * is a small file system holding a copy of it, filled up, whose changes
 * are gone with it. Writable again when it goes.
 */
class KeyFolderMount {
public:
    explicit KeyFolderMount(const std::string &dir) : dir_(dir) {}
    ~KeyFolderMount() { mount_as(key_folder::writable); }
    KeyFolderMount(const KeyFolderMount &) = delete;
    KeyFolderMount &operator=(const KeyFolderMount &) = delete;
    /* An empty text when it is mounted so, else why not. */
    std::string mount_as(key_folder how)
    {
        if (mounted_ && umount2(dir_.c_str(), MNT_DETACH) != 0)
            return why("umount");
        mounted_ = false;
        if (how == key_folder::writable)
            return "";
        if (!own_ && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
            return why("a mount namespace of the test's own");
        own_ = true;
        if (how == key_folder::read_only) {
            if (mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return why("bind");
            mounted_ = true;
            return mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 ? ""
                                                                                                            : why("ro");
        }
        std::string copy = make_temp_dir("keyfolder");
        RemoveAtExit remove(copy);
        std::filesystem::copy(dir_, copy, std::filesystem::copy_options::recursive);
        if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
            return why("tmpfs");
        mounted_ = true;
        std::filesystem::copy(copy, dir_, std::filesystem::copy_options::recursive);
        std::ofstream fill(dir_ + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (fill.write(block.data(), (std::streamsize)block.size()) && fill.flush()) {
        }
        return "";
    }

private:
    std::string why(const char *what) const { return std::string(what) + ": " + strerror(errno); }
    std::string dir_;
    bool own_ = false;     // in a mount namespace of its own
    bool mounted_ = false; // something is mounted on the folder
};

class SedMachine : public ::testing::Test {
protected:
    /* A new drives file (a JSON array of drives), fresh drive state and nodes. */
    void machine(const std::string &drives)
    {
        drives_file(drives);
        std::filesystem::remove_all(root.at("var/sim"));
        auto [rc, out] = run({build_path("bin/simctl"), "drive", "nodes"}, env());
        ASSERT_EQ(rc, 0) << out;
    }
    /* The drives file alone: the drives keep their state (a fault switch or latency changed). */
    void drives_file(const std::string &drives)
    {
        root.write("platform/drives.json", "{\"hostid\": \"0x8a3f1c02\", \"drives\": " + drives + "}\n");
    }
    std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const
    {
        more["PLATFORM_ROOT"] = root.path();
        return more;
    }
    std::pair<int, std::string> ctl(std::vector<std::string> args, std::map<std::string, std::string> more = {},
                                    const std::string &input = "")
    {
        args.insert(args.begin(), build_path("bin/sedvaultctl"));
        return run(args, env(more), 30000ms, input);
    }
    std::pair<int, std::string> simctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), build_path("bin/simctl"));
        return run(args, env());
    }
    MachineRoot root;
    KeyFolderMount key_folder_mount{root.at("etc/diskencryption")}; // unmounted before the root goes
};

} // namespace hmon_test

#endif
