// libovdsk on small machines written by each test (disks, drives, kernel
// statistics, topology, device nodes under this process's machine root)
// and once on a copy of the bundled appliance: the drive records with each
// step's code under the disk manager's fault switches, the topology data,
// the rotation rate and the NVMe ports through the drives' nodes, and the
// two device-path lookups with their prefix and bit rules.

#include <libovdsk.h>
#include <libovtopo.h>

#include <plat_root.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace fs = std::filesystem;
using hmon_test::write_file;

namespace {

const std::string &root = hmon_test::process_machine_root();

std::string machine(const std::string &rel)
{
    return std::string(plat_root()) + "/" + rel;
}

// A fresh machine: no descriptions, no nodes.
void reset_machine()
{
    for (const char *d : {"platform", "dev", "devices"})
        fs::remove_all(machine(d));
}

// One SAS drive of disks.json; extra holds further members (", \"rpm\": 7200").
std::string sas_drive(const std::string &name, const std::string &stat, const std::string &faults = "{}",
                      const std::string &extra = "")
{
    return R"({"name": ")" + name + R"(", "statistics": ")" + stat + R"(", "faults": )" + faults + extra +
           R"(, "attributes": [{"name": "opath", "string": "/dev/rdsk/)" + name + R"(s0"},
             {"name": "status", "uint32": 1}, {"name": "drvtype", "uint32": 1},
             {"name": "vendor_id", "string": "HGST"}, {"name": "product_id", "string": "HUS728T8TAL5204"},
             {"name": "revision_id", "string": "C9E0X"}],
           "controllers": [{"name": "c0", "attributes": [{"name": "ctype", "string": "scsi"}]}],
           "media": [{"name": ")" + name + R"(", "attributes": [{"name": "size", "uint64": 15628053168},
             {"name": "blocksize", "uint32": 512}]}],
           "aliases": [{"name": ")" + name + R"("}]})";
}

void write_disks(const std::vector<std::string> &drives)
{
    std::string out = R"({"drives": [)";
    for (size_t i = 0; i < drives.size(); i++)
        out += (i ? ", " : "") + drives[i];
    write_file(machine("platform/disks.json"), out + "]}");
}

// The error statistic "<name>,err" with soft 1, hard 2, transport 3 (hard left out on request).
std::string error_kstat(const std::string &name, int instance, bool with_hard = true)
{
    return R"({"module": "sderr", "instance": )" + std::to_string(instance) + R"(, "name": ")" + name +
           R"(,err", "class": "device_error", "type": "named", "data": [
             {"name": "Soft Errors", "type": "uint32", "value": 1},)" +
           (with_hard ? R"({"name": "Hard Errors", "type": "uint32", "value": 2},)" : "") +
           R"({"name": "Transport Errors", "type": "uint32", "value": 3}]})";
}

void write_kstats(const std::vector<std::string> &stats)
{
    std::string out = R"({"kstats": [)";
    for (size_t i = 0; i < stats.size(); i++)
        out += (i ? ", " : "") + stats[i];
    write_file(machine("platform/kstat.json"), out + "]}");
}

std::string topo_disk(const std::string &logical, const std::string &serial)
{
    return R"({"name": "disk", "propertyGroups": [{"name": "storage", "properties": [
             {"name": "logical-disk", "string": ")" + logical + R"("}, {"name": "serial-number", "string": ")" +
           serial + R"("}]}]})";
}

std::string led(const std::string &name, uint32_t mode)
{
    return R"({"name": ")" + name + R"(", "facility": "indicator", "propertyGroups": [{"name": "facility",
             "properties": [{"name": "type", "uint32": 1}, {"name": "mode", "uint32": )" +
           std::to_string(mode) + "}]}]}";
}

// A chassis whose bays hold the given children.
void write_topo(const std::vector<std::pair<int, std::vector<std::string>>> &bays, const std::string &loose = "")
{
    std::string out = R"({"authority": {"product-id": "SA-T", "chassis-id": "CH-1", "server-id": "s"},
      "hc": [{"name": "chassis", "children": [)";
    for (size_t i = 0; i < bays.size(); i++) {
        out += std::string(i ? ", " : "") + R"({"name": "bay", "instance": )" + std::to_string(bays[i].first) +
               R"(, "children": [)";
        for (size_t k = 0; k < bays[i].second.size(); k++)
            out += (k ? ", " : "") + bays[i].second[k];
        out += "]}";
    }
    write_file(machine("platform/topo.json"), out + "]}" + loose + "]}");
}

std::vector<ov_dsk_info_t> collected;

int32_t collect(ov_dsk_info_t *info)
{
    collected.push_back(*info);
    return 7; // not used
}

std::vector<ov_dsk_info_t> walk(int32_t expect = 0)
{
    collected.clear();
    EXPECT_EQ(ov_disk_iter(collect), expect);
    return collected;
}

int32_t code(const ov_dsk_info_t &d)
{
    return (int32_t)d.dsk_info_err;
}

// A machine of two SAS drives in bays 0 and 4, each with its statistics.
void two_drive_machine(const std::string &faults0 = "{}", bool hard0 = true)
{
    reset_machine();
    write_disks({sas_drive("c0t1d0", "sd1", faults0), sas_drive("c0t2d0", "sd2")});
    write_kstats({error_kstat("sd1", 1, hard0), error_kstat("sd2", 2)});
    write_topo({{0, {led("ident", 1), led("fail", 0), topo_disk("c0t1d0", "SER-1")}},
                {4, {led("fail", 1), led("attention-led", 0), topo_disk("c0t2d0", "SER-2")}}});
}

TEST(DriveWalk, RecordsOfEveryStep)
{
    two_drive_machine();
    auto drives = walk();
    ASSERT_EQ(drives.size(), 2u);
    const ov_dsk_info_t &d = drives[0];
    EXPECT_EQ(code(d), 0);
    EXPECT_STREQ(d.dsk_name, "c0t1d0");
    EXPECT_STREQ(d.dsk_alias, "c0t1d0");
    EXPECT_STREQ(d.dsk_ksname, "sd1");
    EXPECT_STREQ(d.dsk_controller, "c0");
    EXPECT_STREQ(d.dsk_path, "/dev/rdsk/c0t1d0s0");
    EXPECT_STREQ(d.dsk_vid, "HGST");
    EXPECT_STREQ(d.dsk_prod, "HUS728T8TAL5204");
    EXPECT_STREQ(d.dsk_revision_id, "C9E0"); // cut to its 4 characters
    EXPECT_EQ(d.dsk_status, 1u);
    EXPECT_EQ(d.dsk_type, 1u);
    EXPECT_EQ(d.dsk_nblk, 15628053168u);
    EXPECT_EQ(d.dsk_blksz, 512u);
    EXPECT_EQ(d.dsk_soft_errors, 1u);
    EXPECT_EQ(d.dsk_hard_errors, 2u);
    EXPECT_EQ(d.dsk_transport_errors, 3u);
    EXPECT_EQ(d.dsk_bay, 0);
    EXPECT_STREQ(d.dsk_chassis, "CH-1");
    EXPECT_STREQ(d.dsk_serial, "SER-1");
    EXPECT_EQ(d.dsk_led_status, 1u);
    EXPECT_EQ(d.dsk_rpm, 0u); // no node to ask
    EXPECT_EQ(d.dsk_is_nvme, 0u);
    // The second: bay 4, whose first LED child of the two kinds is its "attention-led".
    EXPECT_EQ(drives[1].dsk_bay, 4);
    EXPECT_STREQ(drives[1].dsk_serial, "SER-2");
    EXPECT_EQ(drives[1].dsk_led_status, 0u);
}

// Each step's fault switch: the step's code, the earlier steps' members filled, the later ones 0, no bay.
TEST(DriveWalk, StepCodesUnderFaults)
{
    struct Row {
        const char *faults;
        int32_t code;
        std::function<void(const ov_dsk_info_t &)> check;
    };
    const Row rows[] = {
        {R"({"alias": "EIO"})", OV_DSK_ERR_ALIAS,
         [](const ov_dsk_info_t &d) {
             ov_dsk_info_t only_name;
             memset(&only_name, 0, sizeof(only_name));
             strcpy(only_name.dsk_name, "c0t1d0");
             only_name.dsk_info_err = (uint32_t)OV_DSK_ERR_ALIAS;
             only_name.dsk_bay = -1;
             EXPECT_EQ(memcmp(&d, &only_name, sizeof(d)), 0);
         }},
        {R"({"ksname": "ENXIO"})", OV_DSK_ERR_KSNAME,
         [](const ov_dsk_info_t &d) {
             EXPECT_STREQ(d.dsk_alias, "c0t1d0");
             EXPECT_STREQ(d.dsk_ksname, "");
         }},
        {R"({"controllers": "EIO"})", OV_DSK_ERR_CONTROLLER,
         [](const ov_dsk_info_t &d) {
             EXPECT_STREQ(d.dsk_ksname, "sd1");
             EXPECT_STREQ(d.dsk_controller, "");
         }},
        {R"({"controllerAttributes": "EIO"})", OV_DSK_ERR_CONTROLLER,
         [](const ov_dsk_info_t &d) { EXPECT_STREQ(d.dsk_path, ""); }},
        {R"({"attributes": "ENOMEM"})", OV_DSK_ERR_ATTRIBUTES,
         [](const ov_dsk_info_t &d) {
             EXPECT_STREQ(d.dsk_controller, "c0");
             EXPECT_STREQ(d.dsk_path, "");
         }},
        {R"({"media": "EIO"})", OV_DSK_ERR_MEDIA,
         [](const ov_dsk_info_t &d) {
             EXPECT_STREQ(d.dsk_path, "/dev/rdsk/c0t1d0s0");
             EXPECT_EQ(d.dsk_nblk, 0u);
         }},
        {R"({"statistics": "EIO"})", OV_DSK_ERR_STATISTICS,
         [](const ov_dsk_info_t &d) {
             EXPECT_EQ(d.dsk_blksz, 512u);
             EXPECT_STREQ(d.dsk_serial, "");
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.faults);
        two_drive_machine(r.faults);
        auto drives = walk();
        ASSERT_EQ(drives.size(), 2u);
        EXPECT_EQ(code(drives[0]), r.code);
        EXPECT_EQ(drives[0].dsk_bay, -1);
        EXPECT_STREQ(drives[0].dsk_chassis, "");
        r.check(drives[0]);
        EXPECT_EQ(code(drives[1]), 0); // the next drive is untouched
        EXPECT_EQ(drives[1].dsk_bay, 4);
    }
}

TEST(DriveWalk, MissingCountersOrAttributes)
{
    // Without "nhard_errors": -7 and no topology data.
    two_drive_machine("{}", false);
    auto drives = walk();
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(code(drives[0]), OV_DSK_ERR_STATISTICS);
    EXPECT_EQ(drives[0].dsk_bay, -1);
    EXPECT_STREQ(drives[0].dsk_serial, "");
    EXPECT_EQ(drives[0].dsk_led_status, 0u);

    // A drive without a statistics name, and one that lacks "revision_id".
    reset_machine();
    std::string no_rev = sas_drive("c0t2d0", "sd2");
    no_rev.replace(no_rev.find("revision_id"), 11, "product_revision");
    std::string no_stat = sas_drive("c0t1d0", "sd1");
    no_stat.replace(no_stat.find(R"("statistics": "sd1", )"), 21, "");
    write_disks({no_stat, no_rev});
    write_kstats({error_kstat("sd2", 2)});
    write_topo({});
    drives = walk();
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(code(drives[0]), OV_DSK_ERR_KSNAME);
    EXPECT_EQ(code(drives[1]), OV_DSK_ERR_ATTRIBUTES);
}

TEST(DriveWalk, DrivesNoBayHolds)
{
    reset_machine();
    std::string long_name(130, 'x');
    std::string removable = sas_drive("c0t9d0", "sd9");
    removable.replace(removable.find(R"({"name": "status")"), 0, R"({"name": "removable", "boolean": true}, )");
    write_disks({sas_drive("c0t1d0", "sd1"), sas_drive("c0t2d0", "sd2"), sas_drive(long_name, "sd3"), removable});
    write_kstats({error_kstat("sd1", 1), error_kstat("sd2", 2), error_kstat("sd3", 3), error_kstat("sd9", 9)});
    // c0t1d0 sits in no bay (a disk node under the chassis itself), c0t2d0 has no topology node,
    // and the long name's bay is passed over: 128 characters or more name no disk.
    write_topo({{7, {led("ident", 1), topo_disk(long_name, "SER-L")}}},
               ", " + topo_disk("c0t1d0", "SER-1"));
    auto drives = walk();
    ASSERT_EQ(drives.size(), 3u); // the removable drive is no fixed drive
    for (const auto &d : drives) {
        SCOPED_TRACE(d.dsk_name);
        EXPECT_EQ(code(d), 0);
        EXPECT_EQ(d.dsk_bay, -1);
        EXPECT_STREQ(d.dsk_chassis, "");
        EXPECT_STREQ(d.dsk_serial, "");
        EXPECT_EQ(d.dsk_led_status, 0u);
    }
    EXPECT_EQ(strlen(drives[2].dsk_name), 127u);
}

TEST(DriveWalk, WholeWalkFailures)
{
    // No topology: -1 and no call; a drive list that cannot be read: the same.
    reset_machine();
    write_disks({sas_drive("c0t1d0", "sd1")});
    EXPECT_TRUE(walk(-1).empty());
    write_topo({});
    write_file(machine("platform/disks.json"), R"({"faults": {"descriptors": "EIO"}, "drives": []})");
    EXPECT_TRUE(walk(-1).empty());
    EXPECT_EQ(ov_disk_iter(nullptr), -1);
    // A malformed description fails the walk, naming the file.
    write_file(machine("platform/disks.json"), R"({"drives": [{"name": "c0t1d0", "rpm": "fast"}]})");
    hmon_test::StderrCapture err;
    EXPECT_TRUE(walk(-1).empty());
    std::string text = err.text();
    EXPECT_NE(text.find("platform/disks.json"), std::string::npos) << text;
    EXPECT_NE(text.find("rpm"), std::string::npos) << text;
}

// A drive model node for a drive of drives.json.
void drive_node(const std::string &path, uint32_t major, uint32_t minor, const std::string &ctd)
{
    write_file(machine(path), R"({"provider":"drive","major":)" + std::to_string(major) + R"(,"minor":)" +
                                  std::to_string(minor) + R"(,"name":")" + ctd + R"("})");
}

TEST(DriveWalk, RotationRateFromTheMedium)
{
    reset_machine();
    write_file(machine("platform/drives.json"), R"({"drives": [
        {"ctd": "c0t1d0", "family": "none", "wwn": "5000CCA2A1B2C001"},
        {"ctd": "c0t2d0", "family": "none", "wwn": "5000CCA2A1B2C002", "ssd": true},
        {"ctd": "c0t3d0", "family": "none", "wwn": "5000CCA2A1B2C003"}]})");
    write_disks({sas_drive("c0t1d0", "sd1", "{}", R"(, "rpm": 7200)"),
                 sas_drive("c0t2d0", "sd2", "{}", R"(, "rpm": 1)"),
                 sas_drive("c0t3d0", "sd3", R"({"ioctls": {"0x430": "EIO"}})", R"(, "rpm": 10000)")});
    write_kstats({error_kstat("sd1", 1), error_kstat("sd2", 2), error_kstat("sd3", 3)});
    write_topo({});
    // c0t1d0s0 is a link into /devices, as on the platform; the others are nodes themselves.
    drive_node("devices/scsi_vhci/disk@g5000cca2a1b2c001:a,raw", 203, 0, "c0t1d0");
    fs::create_directories(machine("dev/rdsk"));
    fs::create_symlink("../../devices/scsi_vhci/disk@g5000cca2a1b2c001:a,raw", machine("dev/rdsk/c0t1d0s0"));
    drive_node("dev/rdsk/c0t2d0s0", 203, 16, "c0t2d0");
    drive_node("dev/rdsk/c0t3d0s0", 203, 32, "c0t3d0");
    auto drives = walk();
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0].dsk_rpm, 7200u);
    EXPECT_EQ(drives[1].dsk_rpm, 1u);
    EXPECT_EQ(drives[2].dsk_rpm, 0u); // a failing ioctl leaves 0 and fails nothing
    for (const auto &d : drives)
        EXPECT_EQ(code(d), 0);
}

// An NVMe drive whose controller answers Identify with the given CMIC byte (offset 76).
std::string nvme_drive(const std::string &ctd, int n, const std::string &cmic, const std::string &faults = "{}")
{
    std::string d = sas_drive(ctd, "sd" + std::to_string(n), faults,
                              R"(, "nvme": {"identifyController": ")" + std::string(76 * 2, '0') + cmic + R"("})");
    std::string ctl = R"("controllers": [{"name": "c0", "attributes": [{"name": "ctype", "string": "scsi"}]}])";
    d.replace(d.find(ctl), ctl.size(),
              R"("controllers": [{"name": "/pci@0,0/pci8086,2030@)" + std::to_string(n) +
                  R"(/nvme@0", "attributes": [{"name": "ctype", "string": "nvme"}]}])");
    return d;
}

TEST(DriveWalk, NvmePorts)
{
    reset_machine();
    write_file(machine("platform/drives.json"), R"({"drives": [
        {"ctd": "c1t1d0", "transport": "nvme", "family": "none", "wwn": "58CE38EE2010F001"},
        {"ctd": "c1t2d0", "transport": "nvme", "family": "none", "wwn": "58CE38EE2010F002"},
        {"ctd": "c1t3d0", "transport": "nvme", "family": "none", "wwn": "58CE38EE2010F003"},
        {"ctd": "c1t4d0", "transport": "nvme", "family": "none", "wwn": "58CE38EE2010F004"}]})");
    write_disks({nvme_drive("c1t1d0", 1, "00"), nvme_drive("c1t2d0", 2, "fb"), nvme_drive("c1t3d0", 3, "00"),
                 nvme_drive("c1t4d0", 4, "00", R"({"ioctls": {"0x4E564D01": "EIO"}})")});
    write_kstats({error_kstat("sd1", 1), error_kstat("sd2", 2), error_kstat("sd3", 3), error_kstat("sd4", 4)});
    write_topo({});
    for (int n : {1, 2, 4}) // drive 3's controller has no node
        drive_node("devices/pci@0,0/pci8086,2030@" + std::to_string(n) + "/nvme@0:devctl", 204, n - 1,
                   "c1t" + std::to_string(n) + "d0");
    auto drives = walk();
    ASSERT_EQ(drives.size(), 4u);
    EXPECT_EQ(code(drives[0]), 0);
    EXPECT_EQ(drives[0].dsk_is_nvme, 1u);
    EXPECT_EQ(drives[0].dsk_nvme_single_port, 1u);
    EXPECT_STREQ(drives[0].dsk_controller, "/pci@0,0/pci8086,2030@1/nvme@0");
    EXPECT_EQ(code(drives[1]), 0);
    EXPECT_EQ(drives[1].dsk_nvme_single_port, 0u); // bit 0 set: several PCI ports (the other bits do not count)
    EXPECT_EQ(code(drives[2]), OV_DSK_ERR_CONTROLLER); // open failed
    EXPECT_EQ(drives[2].dsk_is_nvme, 1u);
    EXPECT_EQ(code(drives[3]), OV_DSK_ERR_CONTROLLER); // identify failed
}

// The SAS lookup over sd nodes whose description a test writes.
void sd_machine(const std::vector<std::string> &devinfos)
{
    reset_machine();
    std::vector<std::string> drives;
    for (size_t i = 0; i < devinfos.size(); i++)
        drives.push_back(R"({"name": "c0t)" + std::to_string(i) + R"(d0", "devinfo": )" + devinfos[i] + "}");
    write_disks(drives);
}

std::string lookup(const char *address)
{
    char out[OV_DSK_FSPATH_LEN];
    memset(out, 'z', sizeof(out));
    char addr[64];
    snprintf(addr, sizeof(addr), "%s", address);
    return ov_dsk_lookup_fspath(addr, out) == 0 ? std::string(out) : "-1";
}

TEST(Lookup, SasAddressPrefixRules)
{
    sd_machine({
        // A multipathed disk: an offline path, a path without the property, then two online ones.
        R"({"path": "/scsi_vhci/disk@g5000cca2a1b2c001", "paths": [
            {"state": "offline", "ses-sas-address": "5000cca2a1b2c0ff"}, {"state": "online"},
            {"state": "online", "ses-sas-address": "5000cca2a1b2c002"}, {"state": 3, "ses-sas-address": "5000cca2a1b2c003"}]})",
        // An empty address on an online path, and an empty target port, match nothing.
        R"({"path": "/scsi_vhci/disk@g5000cca2a1b2c100", "paths": [{"state": "online", "ses-sas-address": ""}]})",
        R"({"path": "/pci@0,0/pci1000,30e0@0/iport@f0/disk@w0,0", "target-port": ""})",
        // Disks on a plain HBA: by target port, and only with a minor node.
        R"({"path": "/pci@0,0/pci1000,30e0@0/iport@f0/disk@w5000c500d4e5f602,0", "target-port": "5000c500d4e5f602"})",
        R"({"path": "/pci@0,0/pci1000,30e0@0/iport@f0/disk@w5000c500d4e5f6b4,0", "target-port": "5000c500d4e5f6b4", "minors": []})",
        // A multipathed disk ignores a target port of its own.
        R"({"path": "/scsi_vhci/disk@g58ce38ee2010f9c1", "target-port": "58ce38ee2010f9c2"})",
    });
    struct Row {
        const char *address;
        const char *path;
    };
    const Row rows[] = {
        {"5000cca2a1b2c002", "/scsi_vhci/disk@g5000cca2a1b2c001"},
        {"5000cca2a1b2c003", "/scsi_vhci/disk@g5000cca2a1b2c001"},
        {"5000cca2a1b2c0021f", "/scsi_vhci/disk@g5000cca2a1b2c001"}, // more digits still match
        {"5000cca2a1b2c00", "-1"},  // fewer do not
        {"5000cca2a1b2c0ff", "-1"}, // only through an offline path
        {"5000cca2a1b2c100", "-1"},
        {"", "-1"},
        {"5000c500d4e5f602", "/pci@0,0/pci1000,30e0@0/iport@f0/disk@w5000c500d4e5f602,0"},
        {"5000c500d4e5f6020", "/pci@0,0/pci1000,30e0@0/iport@f0/disk@w5000c500d4e5f602,0"},
        {"5000c500d4e5f6b4", "-1"}, // no minor node
        {"58ce38ee2010f9c2", "-1"},
        {"5000CCA2A1B2C002", "-1"}, // texts compare exactly
    };
    for (const Row &r : rows)
        EXPECT_EQ(lookup(r.address), r.path) << r.address;
    EXPECT_EQ(ov_dsk_lookup_fspath(nullptr, nullptr), -1);
}

TEST(Lookup, TreeThatCannotBeRead)
{
    sd_machine({R"({"path": "/scsi_vhci/disk@g5000cca2a1b2c001", "paths": [{"ses-sas-address": "5000cca2a1b2c002"}]})"});
    EXPECT_EQ(lookup("5000cca2a1b2c002"), "/scsi_vhci/disk@g5000cca2a1b2c001");
    write_file(machine("platform/ses.json"), R"({"enclosures": [{"path": "/scsi_vhci/disk@g5000cca2a1b2c001"}]})");
    {
        hmon_test::StderrCapture err;
        EXPECT_EQ(lookup("5000cca2a1b2c002"), "-1"); // two devices claim one node
        std::string text = err.text();
        EXPECT_NE(text.find("ses.json"), std::string::npos) << text;
    }
    write_file(machine("platform/ses.json"), R"({"enclosures": [{"path": "/pci@0,0/ses@1", "driver": "sas"}]})");
    EXPECT_EQ(lookup("5000cca2a1b2c002"), "-1");
    write_file(machine("platform/ses.json"), "{");
    EXPECT_EQ(lookup("5000cca2a1b2c002"), "-1");
    char out[OV_DSK_FSPATH_LEN];
    EXPECT_EQ(ov_dsk_lookup_nvme_fspath(0, 1, 0, out), -1);
    fs::remove(machine("platform/ses.json"));
    write_file(machine("platform/disks.json"), R"({"drives": [{"name": "c0t1d0", "devinfo": {"path": "/a/../b"}}]})");
    hmon_test::StderrCapture err;
    EXPECT_EQ(lookup("5000cca2a1b2c002"), "-1");
    std::string text = err.text();
    EXPECT_NE(text.find("disks.json"), std::string::npos) << text;
    EXPECT_NE(text.find("devinfo.path"), std::string::npos) << text;
}

TEST(Lookup, NvmeByPciAddress)
{
    reset_machine();
    write_file(machine("platform/drives.json"), R"({"drives": [
        {"ctd": "c1t1d0", "transport": "nvme", "family": "none", "wwn": "58CE38EE2010F001"},
        {"ctd": "c0t2d0", "family": "none", "wwn": "5000CCA2A1B2C002"},
        {"ctd": "c1t3d0", "transport": "nvme", "family": "none", "wwn": "58CE38EE2010F003"}]})");
    // The second NVMe drive's bridge: bus 0x85, device 0x1d, function 5, with the other bits all set.
    write_file(machine("platform/disks.json"), R"({"drives": [
        {"name": "c1t3d0", "devinfo": {"reg": [4286967295, 0, 0, 0, 0]}}]})");
    ASSERT_EQ(0xFF85EDFFu, 4286967295u);
    struct Row {
        int bus, dev, func;
        const char *path;
    };
    const Row rows[] = {
        {0, 1, 0, "/pci@0,0/pci8086,2030@1/nvme@0/blkdev@w58CE38EE2010F001,0"},
        {0x85, 0x1d, 5, "/pci@0,0/pci8086,2030@2/nvme@0/blkdev@w58CE38EE2010F003,0"},
        {0x85, 0x1d, 4, "-1"},
        {0x85, 0x1c, 5, "-1"},
        {0x84, 0x1d, 5, "-1"},
        {0, 2, 0, "-1"},
    };
    for (const Row &r : rows) {
        char out[OV_DSK_FSPATH_LEN] = "";
        int32_t rc = ov_dsk_lookup_nvme_fspath(r.bus, r.dev, r.func, out);
        EXPECT_EQ(rc == 0 ? std::string(out) : "-1", r.path) << r.bus << " " << r.dev << " " << r.func;
    }
}

TEST(Appliance, RecordsAndLookups)
{
    reset_machine();
    fs::copy(hmon_test::source_path("machines/appliance"), std::string(plat_root()),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    ASSERT_EQ(ovtopo_set_led_by_bay(3, B_TRUE), B_TRUE);
    auto drives = walk();
    ASSERT_EQ(drives.size(), 10u);
    const char *serials[] = {"VAHD4XKL", "VAHD5ZTR", "VAHD6B2M", "VAHD6C1Q", "VAHD71WE"};
    for (size_t i = 0; i < drives.size(); i++) {
        const ov_dsk_info_t &d = drives[i];
        SCOPED_TRACE(d.dsk_name);
        EXPECT_EQ(code(d), 0);
        EXPECT_EQ(d.dsk_bay, (int32_t)i);
        EXPECT_STREQ(d.dsk_chassis, "SA24C0173B");
        EXPECT_EQ(d.dsk_led_status, i == 3 ? 1u : i == 7 ? 2u : 0u); // bay 7's LED blinks in topo.json
        EXPECT_EQ(d.dsk_ksname, "sd" + std::to_string(i));
        EXPECT_EQ(d.dsk_rpm, i >= 8 ? 1u : 7200u);
        EXPECT_STREQ(d.dsk_alias, d.dsk_name);
        EXPECT_EQ(d.dsk_path, "/dev/rdsk/" + std::string(d.dsk_name) + "s0");
        if (i < 5) {
            EXPECT_STREQ(d.dsk_serial, serials[i]);
        }
        EXPECT_EQ(d.dsk_blksz, 512u);
        EXPECT_EQ(d.dsk_is_nvme, 0u);
        // Each disk's two target ports lead to its node at the topology's devfs-path.
        std::string wwn = std::string(d.dsk_name).substr(3, 16);
        for (char &c : wwn)
            c = (char)tolower((unsigned char)c);
        std::string node = "/scsi_vhci/disk@g" + wwn;
        for (int port : {1, 2}) {
            char addr[24];
            snprintf(addr, sizeof(addr), "%" PRIx64, (uint64_t)std::stoull(wwn, nullptr, 16) + port);
            EXPECT_EQ(lookup(addr), node) << addr;
        }
    }
    // The error counters of sd1,err and sd7,err.
    EXPECT_EQ(std::vector<uint32_t>({drives[1].dsk_soft_errors, drives[1].dsk_hard_errors, drives[1].dsk_transport_errors}),
              std::vector<uint32_t>({3, 1, 2}));
    EXPECT_EQ(std::vector<uint32_t>({drives[7].dsk_soft_errors, drives[7].dsk_hard_errors, drives[7].dsk_transport_errors}),
              std::vector<uint32_t>({1, 0, 2}));
}

} // namespace
