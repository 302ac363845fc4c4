// libovses by disk name and by physical path, on small machines with real
// drives (platform/disks.json with their device-tree nodes and multipath
// paths), their /dev/rdsk links and enclosures whose elements report the
// drives' SAS addresses; and once on a copy of the bundled appliance. The
// disk is found through libovdsk as on the platform: its alias and link,
// then the element whose phy leads back to its device path.

#include <libovses.h>

#include <plat_root.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "ovses_test_machine.h"

namespace fs = std::filesystem;
using namespace ovses_test;

namespace {

const std::string &root = hmon_test::process_machine_root();

char *text(const std::string &s)
{
    static std::vector<std::string> keep;
    keep.push_back(s);
    return keep.back().data();
}

// A dual-ported SAS drive c0t<W>d0 whose ports are W+1 and W+2, multipathed below /scsi_vhci.
std::string drive(const std::string &wwn_upper, const std::string &wwn, const std::string &port1,
                  const std::string &port2)
{
    std::string name = "c0t" + wwn_upper + "d0";
    return R"({"name": ")" + name + R"(", "attributes": [{"name": "opath", "string": "/dev/rdsk/)" + name +
           R"(s0"}, {"name": "status", "uint32": 1}, {"name": "drvtype", "uint32": 1}, {"name": "vendor_id", "string": "HGST"},
            {"name": "product_id", "string": "HUS728T8TAL5204"}, {"name": "revision_id", "string": "C9E0"}],
           "controllers": [{"name": "c0", "attributes": [{"name": "ctype", "string": "scsi"}]}],
           "media": [{"name": ")" + name + R"(", "attributes": [{"name": "size", "uint64": 15628053168}, {"name": "blocksize", "uint32": 512}]}],
           "aliases": [{"name": ")" + name + R"(", "attributes": []}], "statistics": "sd0",
           "devinfo": {"path": "/scsi_vhci/disk@g)" + wwn + R"(", "paths": [{"state": "online", "ses-sas-address": ")" +
           port1 + R"("}, {"state": "online", "ses-sas-address": ")" + port2 + R"("}]}})";
}

class DiskLed : public ::testing::Test {
protected:
    static constexpr const char *disk = "/scsi_vhci/disk@g5000cca2a1b2c24d";

    void SetUp() override
    {
        clear_machine();
        fs::remove_all(machine("/var/sim"));
        hmon_test::write_file(machine("/platform/topo.json"), R"({"hc": []})");
        hmon_test::write_file(machine("/platform/disks.json"),
                              "{\"drives\": [" + drive("5000CCA2A1B2C24D", "5000cca2a1b2c24d", "5000cca2a1b2c24e", "5000cca2a1b2c24f") +
                                  "]}");
        hmon_test::write_file(machine("/devices/scsi_vhci/disk@g5000cca2a1b2c24d:a,raw"), "{}\n");
        fs::create_directories(machine("/dev/rdsk"));
        fs::create_symlink("../../devices/scsi_vhci/disk@g5000cca2a1b2c24d:a,raw",
                           machine("/dev/rdsk/c0t5000CCA2A1B2C24Dd0s0"));
        make_enclosure_node(enc0, "ses", "/dev/es/ses0");
        write_ses({enclosure(enc0, "ses", bays_with_disk_at(3))});
        write_zpools(R"({"pools": []})");
        ASSERT_TRUE(getcwd(cwd_, sizeof(cwd_)) != nullptr);
    }
    void TearDown() override
    {
        char now[PATH_MAX];
        ASSERT_TRUE(getcwd(now, sizeof(now)) != nullptr);
        EXPECT_STREQ(now, cwd_);
    }

    // Bays 0 to 4: bay 1 of another disk, bay 2 with a zero address, the disk's ports at `at`.
    static std::string bays_with_disk_at(int at, const std::string &ports = "0x5000cca2a1b2c24e 0x5000cca2a1b2c24f")
    {
        std::string els;
        for (int b = 0; b < 5; b++) {
            std::string sas = b == at ? ports : b == 1 ? "0x5000cca2a1b2c002" : b == 2 ? "0" : "";
            els += (b ? ", " : "") + element(23, b, sas);
        }
        return els;
    }

    char cwd_[PATH_MAX] = "";
};

TEST_F(DiskLed, ByNameTheSliceIsCutAndTheEventNamesTheDisk)
{
    ASSERT_EQ(ovses_set_led_on_by_diskname(text("c0t5000CCA2A1B2C24Dd0s0"), B_TRUE, OVSES_LED_RED), B_TRUE);
    EXPECT_EQ(identify_states(), (std::vector<bool>{false, false, false, true, false}));
    EXPECT_EQ(events(), (std::vector<std::string>{led_event("led.on", 3, disk)}));

    ASSERT_EQ(ovses_set_led_off_by_diskname(text("c0t5000CCA2A1B2C24Dd0p1")), B_TRUE);
    ASSERT_EQ(ovses_set_led_on_by_diskname(text("c0t5000CCA2A1B2C24Dd0"), B_FALSE, OVSES_LED_RED), B_TRUE);
    EXPECT_EQ(identify_states()[3], true);
    EXPECT_EQ(events(), (std::vector<std::string>{led_event("led.on", 3, disk), led_event("led.off", 3, disk),
                                                  led_event("led.on", 3, disk)}));
}

TEST_F(DiskLed, ANameNoDriveHasFailsAlsoRightAfterOneThatWasFound)
{
    ASSERT_EQ(ovses_set_led_on_by_diskname(text("c0t5000CCA2A1B2C24Dd0s0"), B_FALSE, OVSES_LED_RED), B_TRUE);
    clear_events();
    write_ses({enclosure(enc0, "ses", bays_with_disk_at(3))});
    for (const char *name : {"c0t5000CCA2A1B2C24Ed0s0", "c0t5000CCA2A1B2C24D", "", "c0t5000CCA2A1B2C24Dd0x"}) {
        EXPECT_EQ(ovses_set_led_on_by_diskname(text(name), B_FALSE, OVSES_LED_RED), B_FALSE) << name;
    }
    EXPECT_EQ(ovses_set_led_on_by_diskname(nullptr, B_FALSE, OVSES_LED_RED), B_FALSE);
    EXPECT_EQ(identify_states(), (std::vector<bool>(5, false)));
    EXPECT_TRUE(events().empty());
}

TEST_F(DiskLed, ADriveWhoseLinkGivesNoPhysicalPathIsNotSwitched)
{
    fs::remove(machine("/dev/rdsk/c0t5000CCA2A1B2C24Dd0s0"));
    hmon_test::write_file(machine("/dev/rdsk/c0t5000CCA2A1B2C24Dd0s0"), "{}\n");
    EXPECT_EQ(ovses_set_led_on_by_diskname(text("c0t5000CCA2A1B2C24Dd0s0"), B_FALSE, OVSES_LED_RED), B_FALSE);
    EXPECT_EQ(identify_states(), (std::vector<bool>(5, false)));
}

TEST_F(DiskLed, ByPhysicalPathTheElementOfEitherPortIsFound)
{
    for (const char *ports : {"0x5000cca2a1b2c24e", "0 0x5000cca2a1b2c24f", "0x5000cca2a1b2c24f 0x5000cca2a1b2c24e"}) {
        clear_events();
        write_ses({enclosure(enc0, "ses", bays_with_disk_at(4, ports))});
        ASSERT_EQ(ovses_set_led_on_by_disk_phys_path(text(disk), B_FALSE, OVSES_LED_RED), B_TRUE) << ports;
        EXPECT_EQ(identify_states(), (std::vector<bool>{false, false, false, false, true})) << ports;
        EXPECT_EQ(events(), (std::vector<std::string>{led_event("led.on", 4, disk)})) << ports;
    }
    // A path that only begins like the disk's, or has its minor name, is no element's disk.
    for (const std::string &other : {std::string(disk).substr(0, 30), std::string(disk) + ":a", std::string("")}) {
        clear_events();
        EXPECT_EQ(ovses_set_led_off_by_disk_phys_path(text(other)), B_FALSE) << other;
        EXPECT_TRUE(events().empty()) << other;
    }
}

TEST_F(DiskLed, TheAppliancesOwnEnclosureDriverIsTriedFirstThenSes)
{
    const std::string quelta = "/pci@0,0/pci1000,30e0@1/iport@f0/enclosure@w500304800a1b2d3d,0";
    make_enclosure_node(quelta, "quelta_ses", "/dev/es/ses1");
    // Both enclosures hold the disk: the quelta_ses one is switched, the ses one is not tried.
    write_ses({enclosure(enc0, "ses", bays_with_disk_at(3)), enclosure(quelta, "quelta_ses", bays_with_disk_at(1))});
    ASSERT_EQ(ovses_set_led_on_by_disk_phys_path(text(disk), B_FALSE, OVSES_LED_RED), B_TRUE);
    EXPECT_EQ(identify_states(), (std::vector<bool>{false, false, false, false, false,  // ses
                                                    false, true, false, false, false}));
    EXPECT_EQ(events(), (std::vector<std::string>{led_event("led.on", 1, disk)}));

    // Without the disk there, the ses enclosure is walked next.
    clear_events();
    write_ses({enclosure(enc0, "ses", bays_with_disk_at(3)), enclosure(quelta, "quelta_ses", bays_with_disk_at(9))});
    ASSERT_EQ(ovses_set_led_on_by_disk_phys_path(text(disk), B_FALSE, OVSES_LED_RED), B_TRUE);
    EXPECT_EQ(identify_states(), (std::vector<bool>{false, false, false, true, false,
                                                    false, false, false, false, false}));
    EXPECT_EQ(events(), (std::vector<std::string>{led_event("led.on", 3, disk)}));
}

TEST_F(DiskLed, AFailedControlOnTheDisksElementGivesFalseAndNoEvent)
{
    write_ses({enclosure(enc0, "ses", bays_with_disk_at(3))}, R"({"control": true})");
    write_pool_with_leaf(std::string(disk) + ":a", "ses-enclosure=0/bay=3");
    std::string before = read_ses();
    EXPECT_EQ(ovses_set_led_on_by_diskname(text("c0t5000CCA2A1B2C24Dd0s0"), B_FALSE, OVSES_LED_RED), B_FALSE);
    EXPECT_EQ(ovses_set_led_off_by_disk_phys_path(text(disk)), B_FALSE);
    EXPECT_EQ(read_ses(), before);
    EXPECT_TRUE(events().empty());
}

TEST_F(DiskLed, WhenNoEnclosureCanBeOpenedThePoolsNameTheBay)
{
    // The device tree has the ses node (from ses.json) but its node file is gone; the pool's
    // leaf names enclosure 1, whose node is there.
    const std::string other = "/pci@0,0/pci1000,30e0@1/iport@f0/enclosure@w500304800a1b2d3d,0";
    make_enclosure_node(other, "ses", "/dev/es/ses1");
    write_ses({enclosure(enc0, "ses", bays_with_disk_at(3)), enclosure(other, "ses", bays_with_disk_at(-1))});
    fs::remove(machine("/devices" + enc0 + ":0"));
    write_pool_with_leaf(std::string(disk) + ":a", "hc://:chassis-id=T/ses-enclosure=1/bay=2/disk=0");
    // The second enclosure's elements lead nowhere, so its walk does not find the disk either.
    ASSERT_EQ(ovses_set_led_on_by_disk_phys_path(text(disk), B_FALSE, OVSES_LED_RED), B_TRUE);
    EXPECT_EQ(identify_states(), (std::vector<bool>{false, false, false, false, false,
                                                    false, false, true, false, false}));
    EXPECT_EQ(events(), (std::vector<std::string>{led_event("led.on", 2)}));
}

TEST_F(DiskLed, AnElementsNvmePortLeadsToTheNamespace)
{
    // The first NVMe drive's controller sits at bus 0, device 1, function 0.
    hmon_test::write_file(machine("/platform/drives.json"),
                          R"({"drives": [{"ctd": "c1t0CDE5A2B3C4D5E6Fd0", "family": "opal2", "wwn": "0CDE5A2B3C4D5E6F",
                              "transport": "nvme", "msid": "MSID0000000000000000000000000001",
                              "psid": "PSID0000000000000000000000000001"}]})");
    const std::string ns = "/pci@0,0/pci8086,2030@1/nvme@0/blkdev@w0CDE5A2B3C4D5E6F,0";
    auto port = [](int bus, int dev, int fn) {
        std::string out = R"({"ses-nvme-bus": )" + std::to_string(bus) + R"(, "ses-nvme-device": )" + std::to_string(dev);
        return out + (fn >= 0 ? R"(, "ses-nvme-function": )" + std::to_string(fn) : "") + "}";
    };
    // Bay 0: a port without its function; bay 1: another device; bay 2: a wrong port, then the drive's.
    write_ses({enclosure(enc0, "ses",
                         R"({"ses-element-type": 23, "ses-bay-number": 0, "ses-nvme-ports": [)" + port(0, 1, -1) + "]}, " +
                             R"({"ses-element-type": 23, "ses-bay-number": 1, "ses-nvme-ports": [)" + port(0, 2, 0) + "]}, " +
                             R"({"ses-element-type": 1, "ses-bay-number": 2, "ses-nvme-ports": [)" + port(5, 1, 0) + ", " +
                             port(0, 1, 0) + "]}")});
    ASSERT_EQ(ovses_set_led_on_by_disk_phys_path(text(ns), B_FALSE, OVSES_LED_RED), B_TRUE);
    EXPECT_EQ(identify_states(), (std::vector<bool>{false, false, true}));
    EXPECT_EQ(events(), (std::vector<std::string>{led_event("led.on", 2, ns)}));
}

TEST(Appliance, EnclosureLedsOfTheBundledMachine)
{
    clear_machine();
    fs::copy(hmon_test::source_path("machines/appliance"), std::string(plat_root()),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)) != nullptr);
    auto bays = [] {
        std::vector<bool> s = identify_states();
        return std::vector<bool>(s.begin(), s.begin() + 12);
    };

    ASSERT_EQ(ovses_set_disk_led_on(text("/dev/es/ses0"), 3, B_FALSE, OVSES_LED_RED), B_TRUE);
    std::vector<bool> want(12, false);
    want[3] = true;
    EXPECT_EQ(bays(), want);
    EXPECT_EQ(events(), (std::vector<std::string>{led_event("led.on", 3)}));

    // Bay 3 holds c0t5000CCA2A1B2C24Dd0: off by its name, the event names its path.
    ASSERT_EQ(ovses_set_led_off_by_diskname(text("c0t5000CCA2A1B2C24Dd0s0")), B_TRUE);
    EXPECT_EQ(bays(), std::vector<bool>(12, false));
    // Bay 6 by its disk's physical path (the topology's devfs-path).
    ASSERT_EQ(ovses_set_led_on_by_disk_phys_path(text("/scsi_vhci/disk@g5000c500d4e5f601"), B_FALSE, OVSES_LED_RED),
              B_TRUE);
    want[3] = false;
    want[6] = true;
    EXPECT_EQ(bays(), want);
    EXPECT_EQ(events(), (std::vector<std::string>{led_event("led.on", 3),
                                                  led_event("led.off", 3, "/scsi_vhci/disk@g5000cca2a1b2c24d"),
                                                  led_event("led.on", 6, "/scsi_vhci/disk@g5000c500d4e5f601")}));

    // A bay the enclosure lacks: nothing written, still B_TRUE. Bay 11 is empty but has its
    // element, which is switched. Red only.
    std::string before = read_ses();
    EXPECT_EQ(ovses_set_disk_led_on(text("/dev/es/ses0"), 12, B_FALSE, OVSES_LED_RED), B_TRUE);
    EXPECT_EQ(read_ses(), before);
    EXPECT_EQ(ovses_set_disk_led_on(text("/dev/es/ses0"), 11, B_FALSE, OVSES_LED_RED), B_TRUE);
    want[11] = true;
    EXPECT_EQ(ovses_set_disk_led_on(text("/dev/es/ses0"), 2, B_FALSE, OVSES_LED_MAX_COLORS), B_FALSE);
    EXPECT_EQ(ovses_set_led_on_by_diskname(text("c0t5000CCA2A1B2C24Dd0s0"), B_FALSE, OVSES_LED_MAX_COLORS), B_FALSE);
    EXPECT_EQ(bays(), want);
    EXPECT_EQ(events().size(), 4u);

    // The whole enclosure: every array device, not the power supplies or the fan; no event.
    ASSERT_EQ(ovses_set_enclosure_led_on(text("/dev/es/ses0")), B_TRUE);
    std::vector<bool> all = identify_states();
    EXPECT_EQ(all, (std::vector<bool>{true, true, true, true, true, true, true, true, true, true, true, true, false,
                                      false, false}));
    ASSERT_EQ(ovses_set_enclosure_led_off(text("/dev/es/ses0")), B_TRUE);
    EXPECT_EQ(identify_states(), std::vector<bool>(15, false));
    EXPECT_EQ(events().size(), 4u);

    char now[PATH_MAX];
    ASSERT_TRUE(getcwd(now, sizeof(now)) != nullptr);
    EXPECT_STREQ(now, cwd);
}

} // namespace
