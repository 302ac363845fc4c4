// The libzfs stand-in on pool files under this process's machine root: a
// pool's previous configuration answered beside its current one, the
// leaves' physical path and FRU texts, and a malformed previous
// configuration refused with its place named.

#include <libzfs.h>
#include <plat_root.h>

#include <string>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace {

// Each test writes a pools file and then calls libzfs_init, in that order, since the file is read
// only there. The first walks the pools with record, which condenses each handle into a seen
// entry, and checks the entries after the library handle is closed. The second expects init to
// fail and looks at the text on standard error.
const std::string &root = hmon_test::process_machine_root();

void write_pools(const std::string &text)
{
    hmon_test::write_file(std::string(plat_root()) + "/platform/zpools.json", text);
}

std::string first_leaf_text(nvlist_t *config, const char *key)
{
    nvlist_t *tree = nullptr, **children = nullptr;
    uint_t n = 0;
    char *value = nullptr;
    if (config == nullptr || nvlist_lookup_nvlist(config, "vdev_tree", &tree) != 0 ||
        nvlist_lookup_nvlist_array(tree, "children", &children, &n) != 0 || n == 0 ||
        nvlist_lookup_string(children[0], key, &value) != 0)
        return "<none>";
    return value;
}

// Holds copies of the texts, because the handle's own go away with zpool_close.
struct seen {
    std::string name, current, previous, fru;
    bool has_previous = false;
};

int record(zpool_handle_t *zhp, void *arg)
{
    auto *out = static_cast<std::vector<seen> *>(arg);
    // Starts as a non-null dummy, so has_previous is false for pool1 only if zpool_get_config
    // really stores NULL.
    nvlist_t *old = reinterpret_cast<nvlist_t *>(1);
    nvlist_t *config = zpool_get_config(zhp, &old);
    char *name = nullptr;
    seen s{zpool_get_name(zhp), first_leaf_text(config, "phys_path"), first_leaf_text(old, "phys_path"),
           first_leaf_text(config, "fru"), old != nullptr};
    // The file gives previousConfig no name, so " in pool0" appears only if the reader filled in
    // the pool's name.
    if (old != nullptr && nvlist_lookup_string(old, "name", &name) == 0)
        s.previous += std::string(" in ") + name;
    out->push_back(s);
    zpool_close(zhp);
    return 0;
}

TEST(Libzfs, PreviousConfigurationBesideTheCurrentOne)
{
    write_pools(R"({"pools": [
      {"name": "pool0", "config": {"vdev_tree": {"type": "root", "children": [
         {"type": "disk", "phys_path": "/scsi_vhci/disk@g1:a", "fru": "hc://:chassis-id=C/ses-enclosure=0/bay=3/disk=0"}]}},
       "previousConfig": {"vdev_tree": {"type": "root", "children": [{"type": "disk", "phys_path": "/scsi_vhci/disk@g2:a"}]}}},
      {"name": "pool1", "config": {"vdev_tree": {"type": "root", "children": [{"type": "disk", "phys_path": "/x:a"}]}}}]})");
    libzfs_handle_t *h = libzfs_init();
    ASSERT_NE(h, nullptr);
    std::vector<seen> pools;
    EXPECT_EQ(zpool_iter(h, record, &pools), 0);
    libzfs_fini(h);
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].current, "/scsi_vhci/disk@g1:a");
    EXPECT_EQ(pools[0].fru, "hc://:chassis-id=C/ses-enclosure=0/bay=3/disk=0");
    EXPECT_TRUE(pools[0].has_previous);
    EXPECT_EQ(pools[0].previous, "/scsi_vhci/disk@g2:a in pool0");
    EXPECT_EQ(pools[1].current, "/x:a");
    EXPECT_FALSE(pools[1].has_previous);
}

TEST(Libzfs, APreviousConfigurationThatIsNoObjectIsRefused)
{
    // An empty config object is accepted, which leaves the array as the one cause of failure.
    write_pools(R"({"pools": [{"name": "pool0", "config": {}, "previousConfig": [1]}]})");
    hmon_test::StderrCapture err;
    EXPECT_EQ(libzfs_init(), nullptr);
    std::string said = err.text();
    EXPECT_NE(said.find("zpools.json: pools[0].previousConfig: must be an object"), std::string::npos) << said;
}

} // namespace
