// The device tree's enclosure and heartbeat nodes, what a snapshot's flags
// let it answer, and the nodes on the way to a device.

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "libdevinfo.h"

namespace {

const std::string &root = hmon_test::process_machine_root();

// Owns one snapshot for the length of a scope: the destructor runs even when a failed ASSERT
// leaves the test early. Nodes, minors and strings got from root must not be used after the Tree
// is gone.
struct Tree {
    di_node_t root;
    explicit Tree(unsigned flags) : root(di_init("/", flags)) {}
    ~Tree()
    {
        di_fini(root);
    }
};

// Every node of a driver: its path and its minors' names.
std::vector<std::string> nodes_of(di_node_t tree, const char *driver)
{
    std::vector<std::string> out;
    for (di_node_t n = di_drv_first_node(driver, tree); n != DI_NODE_NIL; n = di_drv_next_node(n)) {
        char *path = di_devfs_path(n);
        // The path is copied into entry so that the library's buffer can be released before the
        // minors are appended.
        std::string entry = path;
        di_devfs_path_free(path);
        for (di_minor_t m = di_minor_next(n, DI_MINOR_NIL); m != DI_MINOR_NIL; m = di_minor_next(n, m))
            entry += std::string(" :") + di_minor_name(m);
        out.push_back(entry);
    }
    return out;
}

TEST(DevInfo, EnclosuresAndTheHeartbeatNode)
{
    // The tests share one machine root, so both directories are cleared first; otherwise
    // descriptions written by another test of the same process would show up in this tree.
    std::filesystem::remove_all(root + "/platform");
    std::filesystem::remove_all(root + "/devices");
    {
        // 0xDF27 is DINFOCPYALL with DINFOFORCE: 0xDF00 with the bits 0x01, 0x02, 0x04 and 0x20.
        Tree t(0xDF27);
        ASSERT_NE(t.root, DI_NODE_NIL);
        EXPECT_TRUE(nodes_of(t.root, "ses").empty());
        EXPECT_TRUE(nodes_of(t.root, "hbrm").empty());
    }
    hmon_test::write_file(root + "/platform/ses.json", R"({"faults": {"open": "EIO"}, "enclosures": [
        {"path": "/pci@0,0/pci1000,30e0@0/iport@f0/enclosure@w500304800a1b2c3e,0", "elements": [{"x": 1}]},
        {"path": "/pseudo/quelta_ses@1", "driver": "quelta_ses"}]})");
    hmon_test::write_file(root + "/devices/pseudo/hbrm@0:admin", R"({"provider":"hbrm","major":210,"minor":0})");
    // A new snapshot is needed because the files were written after the first one was taken, and a
    // snapshot doesn't follow later changes.
    Tree t(0xDF27);
    ASSERT_NE(t.root, DI_NODE_NIL);
    EXPECT_EQ(nodes_of(t.root, "ses"),
              std::vector<std::string>{"/pci@0,0/pci1000,30e0@0/iport@f0/enclosure@w500304800a1b2c3e,0 :0"});
    EXPECT_EQ(nodes_of(t.root, "quelta_ses"), std::vector<std::string>{"/pseudo/quelta_ses@1 :ses0"});
    EXPECT_EQ(nodes_of(t.root, "hbrm"), std::vector<std::string>{"/pseudo/hbrm@0 :admin"});
    // The nodes on the way: /pseudo bound to its nexus, the HBA's unbound with their unit addresses.
    di_node_t hbrm = di_drv_first_node("hbrm", t.root);
    EXPECT_STREQ(di_driver_name(di_parent_node(hbrm)), "pseudo");
    EXPECT_STREQ(di_node_name(hbrm), "hbrm");
    EXPECT_STREQ(di_bus_addr(hbrm), "0");
    di_node_t iport = di_parent_node(di_drv_first_node("ses", t.root));
    EXPECT_STREQ(di_node_name(iport), "iport");
    EXPECT_STREQ(di_bus_addr(iport), "f0");
    EXPECT_EQ(di_driver_name(iport), nullptr);
    // Three steps up from iport@f0: pci1000,30e0@0, then pci@0,0, then the root.
    EXPECT_EQ(di_parent_node(di_parent_node(di_parent_node(iport))), t.root);
}

TEST(DevInfo, FlagsSayWhatASnapshotHolds)
{
    std::filesystem::remove_all(root + "/platform");
    std::filesystem::remove_all(root + "/devices");
    hmon_test::write_file(root + "/platform/disks.json", R"({"drives": [{"name": "c0t1d0", "devinfo": {
        "path": "/scsi_vhci/disk@g1", "target-port": "w1", "paths": [{"state": "standby", "ses-sas-address": "2"}]}}]})");
    // Takes a snapshot with the given flags and joins what it answers about the sd node into one
    // string. A part is added only when its lookup succeeds, so an empty string means that the
    // node was there without minors, properties or paths.
    auto answers = [](unsigned flags) {
        Tree t(flags);
        di_node_t sd = di_drv_first_node("sd", t.root);
        EXPECT_NE(sd, DI_NODE_NIL);
        char *s = nullptr;
        std::string out = di_minor_next(sd, DI_MINOR_NIL) != DI_MINOR_NIL ? "minor " : "";
        if (di_prop_lookup_strings(DDI_DEV_T_ANY, sd, "target-port", &s) == 1)
            out += std::string("prop=") + s + " ";
        di_path_t p = di_path_client_next_path(sd, DI_PATH_NIL);
        if (p != DI_PATH_NIL && di_path_prop_lookup_strings(p, "ses-sas-address", &s) == 1)
            out += "path=" + std::to_string(di_path_state(p)) + "," + s;
        return out;
    };
    EXPECT_EQ(answers(DINFOSUBTREE), "");
    EXPECT_EQ(answers(DINFOCPYALL), "minor prop=w1 ");
    // 0xDF0F is DINFOCPYALL with DINFOPATHS. In "path=2,2" the first 2 is DI_PATH_STATE_STANDBY
    // and the second is the ses-sas-address.
    EXPECT_EQ(answers(0xDF0F), "minor prop=w1 path=2,2");
    // 0x10000 lies outside the DINFO bits, so no snapshot is made and there is nothing to give to
    // di_fini().
    EXPECT_EQ(di_init("/", 0x10000), DI_NODE_NIL);
    EXPECT_EQ(errno, EINVAL);
    Tree t(DINFOCPYALL);
    int *ints = nullptr;
    // The property exists but holds strings, so a lookup for ints fails as if it were absent.
    EXPECT_EQ(di_prop_lookup_ints(DDI_DEV_T_ANY, di_drv_first_node("sd", t.root), "target-port", &ints), -1);
    EXPECT_EQ(errno, ENXIO);
}

} // namespace
