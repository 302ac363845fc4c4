// The physical path behind a device link, on real link chains under this
// process's machine root: relative and absolute targets, chains of several
// links, directory links inside the root, and every chain that must give
// no path (no link at all, a loop, a dangling or over-long target, a chain
// that climbs out of the root). The current directory is the test's own
// again after every resolution.

#include <plat_root.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "ovses_impl.h"

namespace fs = std::filesystem;

namespace {

// The initialiser runs before main, so process_machine_root() has been called by the time the
// suite's setup asks plat_root() for the directory.
const std::string &root = hmon_test::process_machine_root();

// Plain concatenation, so the path must begin with a slash. device_phys_path is given the machine
// path without this prefix.
std::string host(const std::string &path)
{
    return std::string(plat_root()) + path;
}

// The target is stored as given, without the host prefix and without a check that it exists; the
// loop and dangling cases below depend on that.
void link(const std::string &target, const std::string &at)
{
    fs::create_directories(fs::path(host(at)).parent_path());
    fs::create_symlink(target, host(at));
}

class DeviceLink : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        hmon_test::write_file(host("/devices/scsi_vhci/disk@g1:a,raw"), "{}\n");
        hmon_test::write_file(host("/other/x:a"), "{}\n");
        // A sibling whose name begins with the root's whole text: root /tmp/m gives
        // /tmp/m-outside. A check by bare text prefix would take it for a place inside the root.
        outside = std::string(plat_root()) + "-outside";
        hmon_test::write_file(outside + "/disk@g9:a", "{}\n");
        link("../../devices/scsi_vhci/disk@g1:a,raw", "/dev/rdsk/d1s0");
        link("/devices/scsi_vhci/disk@g1:a,raw", "/dev/rdsk/abs");
        link("../rdsk/d1s0", "/dev/dsk/d1s0");
        link("d1s0", "/dev/rdsk/alias");
        link("../../other/x:a", "/dev/rdsk/other");
        link("../devices", "/dev/vdev");
        // Passes through a directory link: /dev/vdev points to ../devices, so the chain goes on in
        // /devices/scsi_vhci.
        link("../vdev/scsi_vhci/disk@g1:a,raw", "/dev/rdsk/via-dir");
        link("./../../devices/./scsi_vhci/../scsi_vhci/disk@g1:a,raw", "/dev/rdsk/dots");
        link("loop-b", "/dev/rdsk/loop-a");
        link("loop-a", "/dev/rdsk/loop-b");
        link("../../devices/scsi_vhci/missing:a", "/dev/rdsk/dangling");
        link(std::string(1023, 'x'), "/dev/rdsk/long");
        link("../../devices/scsi_vhci/", "/dev/rdsk/slash");
        // Out of the root: ".." enough to climb above it, a host path, a directory link.
        std::string up;
        // One "../" for each slash, which is the link directory's depth: /tmp/m/dev/rdsk has four,
        // and four steps up reach the host's "/". The target then goes on with outside less its
        // leading slash.
        for (char c : std::string(plat_root()) + "/dev/rdsk")
            if (c == '/')
                up += "../";
        link(up + outside.substr(1) + "/disk@g9:a", "/dev/rdsk/escape");
        link(outside + "/disk@g9:a", "/dev/rdsk/host-abs");
        // From /dev/rdsk, two steps up reach the machine root and the third its parent.
        link("../../..", "/dev/rdsk/up3");
    }
    static void TearDownTestSuite() { fs::remove_all(outside); }

    void SetUp() override { ASSERT_TRUE(getcwd(cwd_, sizeof(cwd_)) != nullptr); }
    void TearDown() override
    {
        char now[PATH_MAX];
        ASSERT_TRUE(getcwd(now, sizeof(now)) != nullptr);
        EXPECT_STREQ(now, cwd_);
    }

    // Static because SetUpTestSuite fills it before any fixture object exists.
    static std::string outside;
    char cwd_[PATH_MAX] = "";
};

std::string DeviceLink::outside;

TEST_F(DeviceLink, ChainsEndAtTheNodeWithoutDevicesAndMinorName)
{
    // For /dev/dsk/d1s0 the chain is /dev/rdsk/d1s0, then /devices/scsi_vhci/disk@g1:a,raw;
    // without "/devices" and ":a,raw" that leaves /scsi_vhci/disk@g1. A node outside /devices, as
    // /other/x:a, loses only its minor name.
    struct {
        const char *link;
        const char *phys;
    } cases[] = {
        {"/dev/rdsk/d1s0", "/scsi_vhci/disk@g1"},
        {"/dev/rdsk/abs", "/scsi_vhci/disk@g1"},
        {"/dev/dsk/d1s0", "/scsi_vhci/disk@g1"},
        {"/dev/rdsk/alias", "/scsi_vhci/disk@g1"},
        {"/dev/rdsk/via-dir", "/scsi_vhci/disk@g1"},
        {"/dev/rdsk/dots", "/scsi_vhci/disk@g1"},
        {"/dev/rdsk/other", "/other/x"},
        {"/dev/../dev/rdsk/d1s0", "/scsi_vhci/disk@g1"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_TRUE(ovses::device_phys_path(c.link, out)) << c.link;
        EXPECT_EQ(out, c.phys) << c.link;
        char now[PATH_MAX];
        ASSERT_TRUE(getcwd(now, sizeof(now)) != nullptr);
        EXPECT_STREQ(now, cwd_) << c.link;
    }
}

TEST_F(DeviceLink, NoPathWithoutALinkOrWhenTheChainBreaksOrLeavesTheRoot)
{
    const char *cases[] = {
        "/devices/scsi_vhci/disk@g1:a,raw",  // no link at all
        "/dev/rdsk/loop-a",
        "/dev/rdsk/dangling",
        "/dev/rdsk/long",
        "/dev/rdsk/slash",
        "/dev/rdsk/escape",
        "/dev/rdsk/host-abs",
        "/dev/rdsk/up3",
        "/dev/rdsk/none",
        "/nowhere/d1s0",
        "dev/rdsk/d1s0",
        "/",
        "",
    };
    for (const char *c : cases) {
        // Shown in the failure message only; what a refused call leaves in out is not checked.
        std::string out = "unchanged";
        EXPECT_FALSE(ovses::device_phys_path(c, out)) << c << " gave " << out;
        char now[PATH_MAX];
        ASSERT_TRUE(getcwd(now, sizeof(now)) != nullptr);
        EXPECT_STREQ(now, cwd_) << c;
    }
    std::string out;
    EXPECT_FALSE(ovses::device_phys_path(nullptr, out));
}

TEST_F(DeviceLink, TheCallersDirectoryIsRestoredWhereverItWas)
{
    std::string start = host("/other");
    // Starts from a directory other than the one SetUp recorded, so going back to a fixed place
    // would not pass.
    ASSERT_EQ(chdir(start.c_str()), 0);
    std::string out;
    EXPECT_TRUE(ovses::device_phys_path("/dev/rdsk/d1s0", out));
    EXPECT_FALSE(ovses::device_phys_path("/dev/rdsk/escape", out));
    char now[PATH_MAX];
    ASSERT_TRUE(getcwd(now, sizeof(now)) != nullptr);
    // getcwd gives a path free of symbolic links, so this comparison needs a machine root path
    // without any.
    EXPECT_EQ(std::string(now), start);
    // TearDown compares with cwd_, so the test must go back there first.
    ASSERT_EQ(chdir(cwd_), 0);
}

} // namespace
