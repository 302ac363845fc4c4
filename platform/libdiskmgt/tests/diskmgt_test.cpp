// Disk descriptors over the drives file: the fixed drives in the file's
// order, their aliases, names, and the errors of bad descriptors.

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "libdiskmgt.h"

namespace {

const std::string &root = hmon_test::process_machine_root();

void drives(const std::string &list)
{
    std::filesystem::create_directories(root + "/platform");
    hmon_test::write_file(root + "/platform/drives.json", "{\"drives\": " + list + "}");
}

std::vector<std::string> names(int *filter)
{
    int err = -1;
    dm_descriptor_t *list = dm_get_descriptors(DM_DRIVE, filter, &err);
    EXPECT_EQ(err, 0);
    std::vector<std::string> out;
    for (dm_descriptor_t *d = list; d && *d; d++) {
        dm_descriptor_t *aliases = dm_get_associated_descriptors(*d, DM_ALIAS, &err);
        EXPECT_EQ(err, 0);
        EXPECT_NE(aliases[0], 0u);
        EXPECT_EQ(aliases[1], 0u);
        char *n = dm_get_name(aliases[0], &err);
        out.push_back(n);
        dm_free_name(n);
        dm_free_descriptors(aliases);
    }
    dm_free_descriptors(list);
    return out;
}

TEST(DiskMgt, FixedDrivesInOrder)
{
    drives("[{\"ctd\": \"c0t2d0\", \"family\": \"none\", \"wwn\": \"5000CCA2A1B2C002\"},"
           " {\"ctd\": \"c0t1d0\", \"family\": \"opal2\", \"wwn\": \"5000CCA2A1B2C001\", \"fixed\": false},"
           " {\"ctd\": \"c0t0d0\", \"family\": \"enterprise\", \"wwn\": \"5000CCA2A1B2C000\"}]");
    int fixed[] = {DM_DT_FIXED, DM_FILTER_END};
    EXPECT_EQ(names(fixed), (std::vector<std::string>{"c0t2d0", "c0t0d0"}));
    EXPECT_EQ(names(nullptr), (std::vector<std::string>{"c0t2d0", "c0t1d0", "c0t0d0"}));
    int cdrom[] = {DM_DT_CDROM, DM_FILTER_END};
    EXPECT_TRUE(names(cdrom).empty());
}

TEST(DiskMgt, Errors)
{
    int err = 0;
    EXPECT_EQ(dm_get_descriptors(DM_SLICE, nullptr, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(dm_get_name(12345678, &err), nullptr);
    EXPECT_EQ(err, ENODEV);
    drives("[{\"ctd\": \"c0t0d0\", \"family\": \"none\", \"wwn\": \"5000CCA2A1B2C000\"}]");
    dm_descriptor_t *list = dm_get_descriptors(DM_DRIVE, nullptr, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(dm_get_associated_descriptors(list[0], DM_MEDIA, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    dm_descriptor_t d = list[0];
    dm_free_descriptors(list);
    EXPECT_EQ(dm_get_name(d, &err), nullptr); // freed
    EXPECT_EQ(err, ENODEV);
    hmon_test::write_file(root + "/platform/drives.json", "{");
    hmon_test::StderrCapture capture;
    EXPECT_EQ(dm_get_descriptors(DM_DRIVE, nullptr, &err), nullptr);
    EXPECT_EQ(err, EIO);
    EXPECT_NE(capture.text().find(root + "/platform/drives.json"), std::string::npos);
}

} // namespace
