// Disk descriptors over the drives file: the fixed drives in the file's
// order, their aliases, names, and the errors of bad descriptors; and over
// the disks file, which takes its place: descriptors with names and
// attributes, statistics from kstat.json and the description, and the
// fault switches.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "libdiskmgt.h"

namespace {

// Checks the disk descriptor library by writing description files under this machine root and
// calling the dm_ functions on them. The drives and disks_file helpers write the two descriptions,
// and names and names_of turn the descriptors read back into text that a test can compare. The
// files stay on disk between tests, so a test writes what it depends on, and those that write
// disks.json remove it when they end.
const std::string &root = hmon_test::process_machine_root();

// The argument is the bare JSON array; the object around it is added here. Each call replaces the
// whole file, so the drives of an earlier test don't linger.
void drives(const std::string &list)
{
    std::filesystem::create_directories(root + "/platform");
    hmon_test::write_file(root + "/platform/drives.json", "{\"drives\": " + list + "}");
}

// Lists the drives that pass the filter, a DM_FILTER_END-terminated array or null for no filter,
// by the name of each one's alias. It suits drives.json only, since it insists on exactly one
// alias for each drive.
std::vector<std::string> names(int *filter)
{
    // Starts at -1 so that the check for 0 proves the call wrote a success and didn't merely leave
    // the variable alone.
    int err = -1;
    dm_descriptor_t *list = dm_get_descriptors(DM_DRIVE, filter, &err);
    EXPECT_EQ(err, 0);
    std::vector<std::string> out;
    // A descriptor of 0 ends the list; the first test also lets a null list through as empty.
    for (dm_descriptor_t *d = list; d && *d; d++) {
        dm_descriptor_t *aliases = dm_get_associated_descriptors(*d, DM_ALIAS, &err);
        EXPECT_EQ(err, 0);
        EXPECT_NE(aliases[0], 0u);
        // The zero right after the first entry is the terminator, so there is one alias and no
        // more.
        EXPECT_EQ(aliases[1], 0u);
        char *n = dm_get_name(aliases[0], &err);
        // The vector stores its own std::string copy, which is why the library's name can be freed
        // on the next line.
        out.push_back(n);
        dm_free_name(n);
        dm_free_descriptors(aliases);
    }
    dm_free_descriptors(list);
    return out;
}

TEST(DiskMgt, FixedDrivesInOrder)
{
    // The names run downwards, so a library that sorted them would fail. Only c0t1d0 says "fixed":
    // false; the other two leave the member out and count as fixed.
    drives("[{\"ctd\": \"c0t2d0\", \"family\": \"none\", \"wwn\": \"5000CCA2A1B2C002\"},"
           " {\"ctd\": \"c0t1d0\", \"family\": \"opal2\", \"wwn\": \"5000CCA2A1B2C001\", \"fixed\": false},"
           " {\"ctd\": \"c0t0d0\", \"family\": \"enterprise\", \"wwn\": \"5000CCA2A1B2C000\"}]");
    int fixed[] = {DM_DT_FIXED, DM_FILTER_END};
    EXPECT_EQ(names(fixed), (std::vector<std::string>{"c0t2d0", "c0t0d0"}));
    EXPECT_EQ(names(nullptr), (std::vector<std::string>{"c0t2d0", "c0t1d0", "c0t0d0"}));
    // No drive is a CD-ROM, and names still requires err to be 0: a filter that matches nothing is
    // a success, not an error.
    int cdrom[] = {DM_DT_CDROM, DM_FILTER_END};
    EXPECT_TRUE(names(cdrom).empty());
}

TEST(DiskMgt, Errors)
{
    int err = 0;
    EXPECT_EQ(dm_get_descriptors(DM_SLICE, nullptr, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    // A number that no call handed out as a descriptor gives ENODEV, the same errno as a freed
    // descriptor below.
    EXPECT_EQ(dm_get_name(12345678, &err), nullptr);
    EXPECT_EQ(err, ENODEV);
    drives("[{\"ctd\": \"c0t0d0\", \"family\": \"none\", \"wwn\": \"5000CCA2A1B2C000\"}]");
    dm_descriptor_t *list = dm_get_descriptors(DM_DRIVE, nullptr, &err);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(dm_get_associated_descriptors(list[0], DM_MEDIA, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    // Keeps the value before the array goes, because list[0] can't be read once the list is freed.
    dm_descriptor_t d = list[0];
    dm_free_descriptors(list);
    EXPECT_EQ(dm_get_name(d, &err), nullptr); // freed
    EXPECT_EQ(err, ENODEV);
    // An unfinished object. A broken drives.json gives EIO, whereas a broken disks.json gives
    // EINVAL in the last test.
    hmon_test::write_file(root + "/platform/drives.json", "{");
    // Has to exist before the call, since the message is written to standard error during it.
    hmon_test::StderrCapture capture;
    EXPECT_EQ(dm_get_descriptors(DM_DRIVE, nullptr, &err), nullptr);
    EXPECT_EQ(err, EIO);
    EXPECT_NE(capture.text().find(root + "/platform/drives.json"), std::string::npos);
}

void disks_file(const std::string &text)
{
    hmon_test::write_file(root + "/platform/disks.json", text);
}

// Declared first in a test, it removes disks.json at the end of the scope, even when an ASSERT
// returns early. A file left behind would hide the drives.json of other tests. Removing a file
// that is already gone is no error.
struct Removed {
    ~Removed() { std::filesystem::remove(root + "/platform/disks.json"); }
};

// Joins the names with commas and shows a descriptor without a name as "(none)", so two paths of
// which the second is nameless read "/pci@0,0/iport@f0,(none)". The list stays the caller's to
// free.
std::string names_of(dm_descriptor_t *list)
{
    std::string out;
    int err = 0;
    for (dm_descriptor_t *d = list; d && *d; d++) {
        char *n = dm_get_name(*d, &err);
        out += std::string(out.empty() ? "" : ",") + (n != nullptr ? n : "(none)");
        dm_free_name(n);
    }
    return out;
}

TEST(DiskMgt, DisksFileDescriptorsAndAttributes)
{
    Removed removed;
    // A decoy: c9t9d0 must not appear in the list below, which shows that disks.json replaces this
    // file and isn't merged with it.
    drives("[{\"ctd\": \"c9t9d0\", \"family\": \"none\", \"wwn\": \"5000CCA2A1B2C009\"}]");
    // The first drive has every kind of associated descriptor, with a nameless second path. The
    // second is removable, which is what keeps it out of the DM_DT_FIXED list.
    disks_file(R"({"drives": [
        {"name": "c0t1d0", "attributes": [{"name": "opath", "string": "/dev/rdsk/c0t1d0s0"}, {"name": "status", "uint32": 1}],
         "controllers": [{"name": "c0", "attributes": [{"name": "ctype", "string": "scsi"}]}, {"name": "c1"}],
         "paths": [{"name": "/pci@0,0/iport@f0"}, {"attributes": [{"name": "state", "uint32": 1}]}],
         "media": [{"name": "m0"}], "aliases": [{"name": "c0t1d0"}, {"name": "old"}]},
        {"name": "c0t2d0", "attributes": [{"name": "removable", "boolean": true}]}]})");
    int err = -1;
    dm_descriptor_t *all = dm_get_descriptors(DM_DRIVE, nullptr, &err);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(names_of(all), "c0t1d0,c0t2d0");
    int fixed[] = {DM_DT_FIXED, DM_FILTER_END};
    dm_descriptor_t *only_fixed = dm_get_descriptors(DM_DRIVE, fixed, &err);
    EXPECT_EQ(names_of(only_fixed), "c0t1d0");
    dm_free_descriptors(only_fixed);

    nvlist_t *attrs = dm_get_attributes(all[0], &err);
    ASSERT_NE(attrs, nullptr);
    char *opath = nullptr;
    uint32_t status = 0;
    // The lookup returns a pointer into the list, not a copy, so opath must be read before
    // nvlist_free.
    EXPECT_EQ(nvlist_lookup_string(attrs, "opath", &opath), 0);
    EXPECT_STREQ(opath, "/dev/rdsk/c0t1d0s0");
    EXPECT_EQ(nvlist_lookup_uint32(attrs, "status", &status), 0);
    EXPECT_EQ(status, 1u);
    nvlist_free(attrs);
    struct {
        dm_desc_type_t kind;
        const char *names;
    } kinds[] = {{DM_CONTROLLER, "c0,c1"}, {DM_PATH, "/pci@0,0/iport@f0,(none)"}, {DM_MEDIA, "m0"},
                 {DM_ALIAS, "c0t1d0,old"}};
    for (const auto &k : kinds) {
        dm_descriptor_t *list = dm_get_associated_descriptors(all[0], k.kind, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(names_of(list), k.names) << k.kind;
        // The first has attributes only for controllers; a descriptor without them gives null and no error.
        nvlist_t *a = dm_get_attributes(list[0], &err);
        // The second path does have attributes, but only list[0] is examined, so controllers are
        // the one kind expected to give a list.
        EXPECT_EQ(a != nullptr, k.kind == DM_CONTROLLER) << k.kind;
        EXPECT_EQ(err, 0);
        nvlist_free(a);
        dm_free_descriptors(list);
    }
    // An unsupported kind is an error with a null result, unlike a supported kind that merely has
    // no attributes.
    EXPECT_EQ(dm_get_associated_descriptors(all[0], DM_SLICE, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    dm_free_descriptors(all);
}

TEST(DiskMgt, StatisticsFromKstatAndTheDescription)
{
    Removed removed;
    // Two kstats serve one drive: sd2 carries the I/O counters and "sd2,err" the error counters.
    // The drive's "statistics": "sd2" leads to both.
    hmon_test::write_file(root + "/platform/kstat.json", R"({"kstats": [
        {"module": "sd", "instance": 2, "name": "sd2", "type": "io", "data": {"nread": 10, "writes": 3, "wlentime": 9}},
        {"module": "sderr", "instance": 2, "name": "sd2,err", "type": "named",
         "data": [{"name": "Soft Errors", "type": "uint32", "value": 4}, {"name": "Hard Errors", "type": "uint32", "value": 5},
                  {"name": "Transport Errors", "type": "uint32", "value": 6}]}]})");
    disks_file(R"({"drives": [
        {"name": "c0t1d0", "statistics": "sd2", "temperature": [{"name": "temp", "uint32": 41}]},
        {"name": "c0t2d0"},
        {"name": "c0t3d0", "statistics": "sd2", "faults": {"statistics": "EIO", "associated": "ENXIO"}}]})");
    int err = -1;
    dm_descriptor_t *all = dm_get_descriptors(DM_DRIVE, nullptr, &err);
    ASSERT_NE(all, nullptr);
    // Gives -1 for a missing pair, so a counter that is absent can't pass for one that is 0.
    auto u64 = [](nvlist_t *l, const char *n) {
        uint64_t v = 0;
        return nvlist_lookup_uint64(l, n, &v) == 0 ? (int64_t)v : -1;
    };
    // The error counts and the temperature are 32-bit pairs; a lookup of another width doesn't
    // match them, hence a second helper.
    auto u32 = [](nvlist_t *l, const char *n) {
        uint32_t v = 0;
        return nvlist_lookup_uint32(l, n, &v) == 0 ? (int64_t)v : -1;
    };
    nvlist_t *perf = dm_get_stats(all[0], DM_DRV_STAT_PERFORMANCE, &err);
    ASSERT_NE(perf, nullptr);
    EXPECT_EQ(u64(perf, "nread"), 10);
    EXPECT_EQ(u64(perf, "writes"), 3);
    EXPECT_EQ(u64(perf, "wlentime"), 9);
    // The kstat data has no rtime, yet the pair must be there with 0; a missing pair would read as
    // -1.
    EXPECT_EQ(u64(perf, "rtime"), 0);
    nvlist_free(perf);
    nvlist_t *diag = dm_get_stats(all[0], DM_DRV_STAT_DIAGNOSTIC, &err);
    // The kstat's "Soft Errors" comes back under the name nsoft_errors, and the other two are
    // renamed in the same way.
    EXPECT_EQ(u32(diag, "nsoft_errors"), 4);
    EXPECT_EQ(u32(diag, "nhard_errors"), 5);
    EXPECT_EQ(u32(diag, "ntransport_errors"), 6);
    nvlist_free(diag);
    // This value comes from the drive's own "temperature" member, not from kstat.json.
    nvlist_t *temp = dm_get_stats(all[0], DM_DRV_STAT_TEMPERATURE, &err);
    EXPECT_EQ(u32(temp, "temp"), 41);
    nvlist_free(temp);
    // A drive without statistics reports empty lists; the fault switches give their errno.
    nvlist_t *none = dm_get_stats(all[1], DM_DRV_STAT_PERFORMANCE, &err);
    ASSERT_NE(none, nullptr);
    // Asking for the pair after null gives the first one, so null here means the list is empty.
    EXPECT_EQ(nvlist_next_nvpair(none, nullptr), nullptr);
    nvlist_free(none);
    // This drive names sd2 as well, so the null comes from its fault switch and not from a lack of
    // statistics.
    EXPECT_EQ(dm_get_stats(all[2], DM_DRV_STAT_PERFORMANCE, &err), nullptr);
    EXPECT_EQ(err, EIO);
    EXPECT_EQ(dm_get_associated_descriptors(all[2], DM_PATH, &err), nullptr);
    EXPECT_EQ(err, ENXIO);
    EXPECT_EQ(dm_get_stats(all[0], 3, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    // The statistics name: the drive's own, none (ENOENT) without one.
    char *ks = dm_get_ksname(all[0], &err);
    ASSERT_NE(ks, nullptr);
    EXPECT_STREQ(ks, "sd2");
    EXPECT_EQ(err, 0);
    dm_free_name(ks);
    EXPECT_EQ(dm_get_ksname(all[1], &err), nullptr);
    EXPECT_EQ(err, ENOENT);
    dm_free_descriptors(all);
}

TEST(DiskMgt, DisksFileFaultsAndMistakes)
{
    Removed removed;
    // Each row is a whole disks.json, the errno it must give and the text expected on standard
    // error. The first row is well formed and fails only by its switch, so it has no message to
    // look for.
    struct {
        const char *text;
        int err;
        const char *message; // in the line on standard error
    } rows[] = {
        {R"({"faults": {"descriptors": "ENOMEM"}, "drives": []})", ENOMEM, nullptr},
        {R"({"drives": [{"name": "a"}, {"name": "a"}]})", EINVAL, "drives[1].name: names a drive listed before"},
        {R"({"drives": [{"name": "a", "scsi": {"logPages": {"18": "18 0"}}}]})", EINVAL,
         "drives[0].scsi.logPages.18: has an odd number of hexadecimal digits"},
        {R"({"drives": [{"name": "a", "scsi": {"reservations": {"keys": ["12"]}}}]})", EINVAL,
         "drives[0].scsi.reservations.keys[0]: must be 16 hexadecimal digits"},
        {R"({"drives": [{"name": "a", "nvme": {"version": "one"}}]})", EINVAL, "drives[0].nvme.version"},
        {R"({"drives": [{"name": "a", "colour": 1}]})", EINVAL, "drives[0]: unknown member \"colour\""},
        {R"({"drives": [{"name": "a", "devinfo": {"paths": [{"state": "gone"}]}}]})", EINVAL,
         "drives[0].devinfo.paths[0].state: unknown value \"gone\""},
        {R"({"drives": [{"name": "a", "devinfo": {"target-port": "w1"}}]})", EINVAL, "drives[0].devinfo.path: is missing"},
        {R"({"drives": [{"name": "a", "devinfo": {"path": "/x"}}, {"name": "b", "devinfo": {"path": "/x"}}]})", EINVAL,
         "drives[1].devinfo.path: names the node of a drive listed before"},
        {R"({"drives": [{"name": "a", "faults": {"media": "EWHAT"}}]})", EINVAL, "drives[0].faults.media"},
        {"{", EINVAL, "disks.json: line 1,"},
    };
    for (const auto &r : rows) {
        disks_file(r.text);
        // A fresh capture for each row, so a message from one row can't satisfy the check of the
        // next.
        hmon_test::StderrCapture capture;
        int err = 0;
        EXPECT_EQ(dm_get_descriptors(DM_DRIVE, nullptr, &err), nullptr) << r.text;
        EXPECT_EQ(err, r.err) << r.text;
        std::string said = capture.text();
        if (r.message != nullptr) {
            EXPECT_NE(said.find(root + "/platform/disks.json"), std::string::npos) << said;
            EXPECT_NE(said.find(r.message), std::string::npos) << said;
        }
    }
    // Without the disks file nor the drives file, a machine has no drives.
    std::filesystem::remove(root + "/platform/disks.json");
    std::filesystem::remove(root + "/platform/drives.json");
    int err = -1;
    dm_descriptor_t *none = dm_get_descriptors(DM_DRIVE, nullptr, &err);
    // No drives is a list holding only the terminator, which the caller still frees; null is kept
    // for failures.
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(none[0], 0u);
    dm_free_descriptors(none);
}

} // namespace
