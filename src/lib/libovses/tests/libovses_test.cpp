// libovses on small machines written by each test under this process's
// machine root: an enclosure node with its /dev/es link and ses.json, pools
// in zpools.json, and (for the calls by name and path) drives, their links
// and device-tree nodes. Every result is read back from the machine: the
// elements' identify state from ses.json and the events from the sink's
// var/log/sysmon/events.jsonl; the current directory is checked after
// every call.

#include <libovses.h>

#include <plat_dev.h>
#include <plat_root.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "hmon_test.h"
#include "ovses_test_machine.h"

namespace fs = std::filesystem;
using namespace ovses_test;

namespace {

const std::string &root = hmon_test::process_machine_root();

// Each test starts from a machine that holds only the enc0 node and its link. ses.json is not
// there yet, so a test, or the SetUp of a derived fixture, has to write it before the library can
// find any element.
class Libovses : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests of one process share the machine root, so what an earlier test left is removed
        // first, its event log included. This has to come before the node is made, because it
        // deletes /dev and /devices as a whole.
        clear_machine();
        // The driver "ses" gives minor "0", so the link /dev/es/ses0 points to "../../devices" +
        // enc0 + ":0": one step up for es and one for dev.
        make_enclosure_node(enc0, "ses", "/dev/es/ses0");
        // A fatal failure here makes GoogleTest skip the test body, so no test runs without a
        // directory to compare with.
        ASSERT_TRUE(getcwd(cwd_, sizeof(cwd_)) != nullptr);
    }
    // Runs after a body that an ASSERT ended early as well, and PoolFallback inherits it, so its
    // tests are covered too.
    void TearDown() override { expect_cwd_kept(); }

    // Tests also call this between two library calls: if one call moved the directory and the next
    // moved it back, the check in TearDown alone would miss it. The ASSERT inside returns from
    // this helper only, not from the calling test.
    void expect_cwd_kept()
    {
        char now[PATH_MAX];
        ASSERT_TRUE(getcwd(now, sizeof(now)) != nullptr);
        EXPECT_STREQ(now, cwd_);
    }

    char cwd_[PATH_MAX] = "";
};

// The library takes non-const char pointers, so the text is copied into storage that outlives the
// call expression. Use the pointer before calling text again: push_back may move the strings, and
// a short one can keep its characters inside the string object. The library calls here therefore
// take at most one text() each.
char *text(const std::string &s)
{
    static std::vector<std::string> keep;
    keep.push_back(s);
    return keep.back().data();
}

// Bays 0 to 4 of array-device elements, then a power supply with a bay number.
std::string five_bays()
{
    // Gives six elements in which index and bay number agree for 0 to 4, and index 5 is the power
    // supply. The expected vectors of identify_states() rely on this: six entries, with bay 3 at
    // index 3.
    std::string els;
    for (int b = 0; b < 5; b++)
        els += element(23, b) + ", ";
    return els + R"({"ses-element-type": 2, "ses-bay-number": 7})";
}

TEST_F(Libovses, DiskLedOnSwitchesThatBayAndPostsOneEvent)
{
    write_ses({enclosure(enc0, "ses", five_bays())});
    ASSERT_EQ(ovses_set_disk_led_on(text("/dev/es/ses0"), 3, B_TRUE, OVSES_LED_RED), B_TRUE);
    // All six states are compared, so a neighbouring bay or the power supply switched by mistake
    // would show as well.
    EXPECT_EQ(identify_states(), (std::vector<bool>{false, false, false, true, false, false}));
    EXPECT_EQ(events(), (std::vector<std::string>{led_event("led.on", 3)}));
    expect_cwd_kept();

    ASSERT_EQ(ovses_set_disk_led_off(text("/dev/es/ses0"), 3), B_TRUE);
    EXPECT_EQ(identify_states(), (std::vector<bool>(6, false)));
    // The log is not cleared between the two calls, so the first event is still there and the
    // order of the two is checked too.
    EXPECT_EQ(events(), (std::vector<std::string>{led_event("led.on", 3), led_event("led.off", 3)}));
}

TEST_F(Libovses, ABayTheEnclosureLacksSwitchesNothingAndStillSucceeds)
{
    write_ses({enclosure(enc0, "ses", five_bays())});
    // The file is kept as raw text, so the comparison below catches any change to it, not just a
    // changed identify state.
    std::string before = read_ses();
    // Bay 7 is only the power supply's: no device element has it.
    for (uint64_t bay : {5ull, 7ull, 1ull << 40}) {
        // The low 32 bits of 1 << 40 are all zero. If the bay number were narrowed to 32 bits on
        // its way, this case would switch bay 0 and fail the comparison below.
        EXPECT_EQ(ovses_set_disk_led_on(text("/dev/es/ses0"), bay, B_FALSE, OVSES_LED_RED), B_TRUE) << bay;
        EXPECT_EQ(ovses_set_disk_led_off(text("/dev/es/ses0"), bay), B_TRUE) << bay;
    }
    EXPECT_EQ(read_ses(), before);
    EXPECT_TRUE(events().empty());
}

TEST_F(Libovses, AnyColourButRedIsRefusedBeforeAnythingIsTouched)
{
    write_ses({enclosure(enc0, "ses", five_bays())});
    // The leaf belongs to the disk asked for below, and its fru leads to bay 3 of the existing
    // enclosure 0. The call by path thus has a bay to find, and an unchanged ses.json shows that
    // the colour stopped it.
    write_pool_with_leaf("/scsi_vhci/disk@g5000cca2a1b2c24d:a", "hc://:chassis-id=T/ses-enclosure=0/bay=3/disk=0");
    std::string before = read_ses();
    auto other = static_cast<ovses_led_color_t>(1);
    EXPECT_EQ(ovses_set_disk_led_on(text("/dev/es/ses0"), 3, B_FALSE, other), B_FALSE);
    EXPECT_EQ(ovses_set_led_on_by_disk_phys_path(text("/scsi_vhci/disk@g5000cca2a1b2c24d"), B_FALSE, other), B_FALSE);
    EXPECT_EQ(ovses_set_led_on_by_diskname(text("c0t5000CCA2A1B2C24Dd0s0"), B_FALSE, other), B_FALSE);
    EXPECT_EQ(ovses_set_disk_led_on(text("/dev/es/ses0"), 3, B_FALSE, OVSES_LED_MAX_COLORS), B_FALSE);
    EXPECT_EQ(read_ses(), before);
    EXPECT_TRUE(events().empty());
}

TEST_F(Libovses, EnclosureCallsSwitchEveryDeviceElementAndPostNothing)
{
    // Array devices 0-2, a device element of bay 3, a power supply and an array device without a bay.
    write_ses({enclosure(enc0, "ses",
                         element(23, 0) + ", " + element(23, 1) + ", " + element(23, 2) + ", " + element(1, 3) +
                             R"(, {"ses-element-type": 2, "ses-bay-number": 4}, {"ses-element-type": 23})")});
    ASSERT_EQ(ovses_set_enclosure_led_on(text("/dev/es/ses0")), B_TRUE);
    // Index 3 is the type 1 element, which counts as a device like type 23. Index 5 is of type 23
    // but stays off for want of a bay number, and index 4 has a bay number but is a power supply.
    EXPECT_EQ(identify_states(), (std::vector<bool>{true, true, true, true, false, false}));
    expect_cwd_kept();
    ASSERT_EQ(ovses_set_enclosure_led_off(text("/dev/es/ses0")), B_TRUE);
    EXPECT_EQ(identify_states(), (std::vector<bool>(6, false)));
    EXPECT_TRUE(events().empty());
}

TEST_F(Libovses, AFailedControlGivesFalseAndNoEvent)
{
    // The second argument becomes the "faults" member of ses.json. Only the control step is made
    // to fail here; failures of open and snapshot have their own test.
    write_ses({enclosure(enc0, "ses", five_bays())}, R"({"control": true})");
    std::string before = read_ses();
    EXPECT_EQ(ovses_set_disk_led_on(text("/dev/es/ses0"), 3, B_FALSE, OVSES_LED_RED), B_FALSE);
    EXPECT_EQ(ovses_set_disk_led_off(text("/dev/es/ses0"), 3), B_FALSE);
    EXPECT_EQ(ovses_set_enclosure_led_on(text("/dev/es/ses0")), B_FALSE);
    EXPECT_EQ(ovses_set_enclosure_led_off(text("/dev/es/ses0")), B_FALSE);
    EXPECT_EQ(read_ses(), before);
    EXPECT_TRUE(events().empty());
}

TEST_F(Libovses, AnEnclosureThatCannotBeOpenedOrWalkedGivesFalse)
{
    // The first two cases break a node that exists. The last two keep the enclosure sound and name
    // a link that was never made: ses1, and a path that resolves to /dev/es/ses0x, which merely
    // begins like ses0.
    struct {
        const char *faults;
        const char *node;
    } cases[] = {
        {R"({"open": true})", "/dev/es/ses0"},
        {R"({"snapshot": true})", "/dev/es/ses0"},
        {"", "/dev/es/ses1"},
        {"", "/dev/es/../es/ses0x"},
    };
    for (const auto &c : cases) {
        // Written anew for each case because the faults are part of the same file. An empty text
        // leaves the "faults" member out.
        write_ses({enclosure(enc0, "ses", five_bays())}, c.faults);
        std::string before = read_ses();
        EXPECT_EQ(ovses_set_disk_led_on(text(c.node), 3, B_FALSE, OVSES_LED_RED), B_FALSE) << c.faults << c.node;
        EXPECT_EQ(ovses_set_enclosure_led_on(text(c.node)), B_FALSE) << c.faults << c.node;
        EXPECT_EQ(read_ses(), before);
        expect_cwd_kept();
    }
    EXPECT_EQ(ovses_set_disk_led_on(nullptr, 3, B_FALSE, OVSES_LED_RED), B_FALSE);
    // The log is not cleared inside the loop, so this one check covers all the cases and the null
    // name.
    EXPECT_TRUE(events().empty());
}

TEST_F(Libovses, AMalformedDescriptionFailsTheOpenNamingTheFile)
{
    // Written directly because enclosure() would put the path in quotes, while the case needs a
    // number where a string belongs.
    hmon_test::write_file(machine("/platform/ses.json"), R"({"enclosures": [{"path": 7}]})");
    // Has to exist before the call, since the message is written to stderr while the call runs.
    hmon_test::StderrCapture err;
    EXPECT_EQ(ovses_set_disk_led_on(text("/dev/es/ses0"), 3, B_FALSE, OVSES_LED_RED), B_FALSE);
    std::string said = err.text();
    EXPECT_NE(said.find(machine("/platform/ses.json") + ": enclosures[0].path"), std::string::npos) << said;
}

TEST_F(Libovses, TheLedIsSwitchedEvenWhenTheSinkMakesNoEvent)
{
    write_ses({enclosure(enc0, "ses", five_bays())});
    // The file lies below /platform, so clear_machine() removes the fault before the next test.
    hmon_test::write_file(machine("/platform/sysmon.json"), R"({"failCreate": true})");
    ASSERT_EQ(ovses_set_disk_led_on(text("/dev/es/ses0"), 1, B_FALSE, OVSES_LED_RED), B_TRUE);
    EXPECT_EQ(identify_states()[1], true);
    EXPECT_TRUE(events().empty());
}

// The pools' fallback: no enclosure element leads to the disk, so the leaf
// devices' phys_path and fru decide.
class PoolFallback : public Libovses {
protected:
    void SetUp() override
    {
        // Must come first: it clears /platform, and a ses.json written earlier would be lost.
        Libovses::SetUp();
        write_ses({enclosure(enc0, "ses", five_bays())});
    }
};

TEST_F(PoolFallback, PhysPathMatchesOnlyAtAComponentBoundary)
{
    const std::string disk = "/scsi_vhci/disk@g5000c500d4e5f6";
    // A leaf matches when it equals the path or goes on with a colon, so ":a" and ":a,raw" are
    // found. A continuation with "01", "/x" or ",raw" is not, and neither is a leaf one character
    // shorter than the path.
    struct {
        std::string leaf;
        bool found;
    } cases[] = {
        {disk, true},
        {disk + ":a", true},
        {disk + ":a,raw", true},
        {disk + "01:a", false},  // another disk whose address begins alike
        {disk + "/x:a", false},
        {disk + ",raw", false},
        {"/scsi_vhci/disk@g5000c500d4e5f", false},
        {"", false},
    };
    for (const auto &c : cases) {
        clear_events();
        // A case that matched has left bay 2 lit, so the next one needs a fresh file or its state
        // check would see the old result.
        write_ses({enclosure(enc0, "ses", five_bays())});
        write_pool_with_leaf(c.leaf, "hc://:chassis-id=T/ses-enclosure=0/bay=2/disk=0");
        EXPECT_EQ(ovses_set_led_on_by_disk_phys_path(text(disk), B_FALSE, OVSES_LED_RED), c.found ? B_TRUE : B_FALSE)
            << c.leaf;
        EXPECT_EQ(identify_states()[2], c.found) << c.leaf;
        EXPECT_EQ(events(), c.found ? std::vector<std::string>{led_event("led.on", 2)} : std::vector<std::string>{})
            << c.leaf;
        expect_cwd_kept();
    }
    // An empty path names no disk, whatever the leaves hold.
    write_pool_with_leaf("", "hc://:chassis-id=T/ses-enclosure=0/bay=2/disk=0");
    // Leaf and path are both empty here, so a plain comparison for equality would match and light
    // bay 2.
    EXPECT_EQ(ovses_set_led_on_by_disk_phys_path(text(""), B_FALSE, OVSES_LED_RED), B_FALSE);
}

TEST_F(PoolFallback, CurrentConfigurationFirstThenThePreviousOne)
{
    const std::string disk = "/scsi_vhci/disk@g5000cca2a1b2c311";
    auto leaf = [](const std::string &phys, int bay) {
        return R"({"type": "disk", "path": "/dev/dsk/c0t1d0s0", "phys_path": ")" + phys +
               R"(", "fru": "hc://:chassis-id=T/ses-enclosure=0/bay=)" + std::to_string(bay) + R"(/disk=0"})";
    };
    // Built here rather than with pool(), which has no place for a "previousConfig" member.
    auto tree = [](const std::string &leaves) {
        return R"({"vdev_tree": {"type": "root", "children": [{"type": "mirror", "children": [)" + leaves + "]}]}}";
    };
    // The bay tells which configuration answered. When both hold the disk, bay 1 of the current
    // one wins over bay 4; when the current one holds only another disk, the previous one gives 4.
    // The last case finds the disk as the second leaf of the mirror, in bay 0, which must not be
    // mistaken for not found.
    struct {
        std::string current, previous;
        int bay; // -1: not found
    } cases[] = {
        {tree(leaf(disk + ":a", 1)), tree(leaf(disk + ":a", 4)), 1},
        {tree(leaf("/scsi_vhci/disk@g1:a", 1)), tree(leaf(disk + ":a", 4)), 4},
        {tree(leaf("/scsi_vhci/disk@g1:a", 1)), "", -1},
        {tree(leaf("/scsi_vhci/disk@g1:a", 1) + ", " + leaf(disk + ":a", 0)), "", 0},
    };
    for (const auto &c : cases) {
        clear_events();
        write_ses({enclosure(enc0, "ses", five_bays())});
        write_zpools(R"({"pools": [{"name": "pool0", "config": )" + c.current +
                     (c.previous.empty() ? "" : R"(, "previousConfig": )" + c.previous) + "}]}");
        EXPECT_EQ(ovses_set_led_on_by_disk_phys_path(text(disk), B_FALSE, OVSES_LED_RED), c.bay >= 0 ? B_TRUE : B_FALSE)
            << c.current << " / " << c.previous;
        std::vector<bool> want(6, false);
        if (c.bay >= 0)
            want[c.bay] = true;
        EXPECT_EQ(identify_states(), want) << c.current;
        EXPECT_EQ(events(), c.bay >= 0 ? std::vector<std::string>{led_event("led.on", c.bay)} : std::vector<std::string>{});
    }
}

TEST_F(PoolFallback, FruTextsAndPoolsDecideWhichBayIsSwitched)
{
    const std::string disk = "/scsi_vhci/disk@g5000cca2a1b2c311";
    // Bay and result are separate because they can differ: bay 9 is not in the enclosure, so
    // nothing is switched, yet the call returns B_TRUE.
    struct {
        std::string pools;
        int bay;      // switched bay, -1 none
        bool result;
    } cases[] = {
        // Without "bay=" the bay is 0.
        {pool("pool0", leaf_json(disk + ":a", "hc://:chassis-id=T/ses-enclosure=0/disk=0")), 0, true},
        // A leaf without an enclosure id is passed over for the next one.
        {pool("pool0", leaf_json(disk + ":a", "hc://:chassis-id=T/bay=3/disk=0") + ", " +
                           leaf_json(disk + ":b", "ses-enclosure=0:bay=4")),
         4, true},
        {pool("pool0", leaf_json(disk + ":a", "ses-enclosure=x/bay=4")), -1, false},
        // The enclosure the fru names does not exist: found, with an error, and the search stops.
        {pool("pool0", leaf_json(disk + ":a", "ses-enclosure=1/bay=4") + ", " + leaf_json(disk + ":b", "ses-enclosure=0/bay=2")),
         -1, false},
        // Pools that are not imported are not searched; the next imported pool is.
        {pool("old", leaf_json(disk + ":a", "ses-enclosure=0/bay=1"), false) + ", " +
             pool("pool1", leaf_json(disk + ":a", "ses-enclosure=0/bay=2")),
         2, true},
        // A bay the enclosure lacks: the bay call succeeds, so the call does.
        {pool("pool0", leaf_json(disk + ":a", "ses-enclosure=0/bay=9")), -1, true},
    };
    for (const auto &c : cases) {
        clear_events();
        write_ses({enclosure(enc0, "ses", five_bays())});
        write_zpools(R"({"pools": [)" + c.pools + "]}");
        EXPECT_EQ(ovses_set_led_on_by_disk_phys_path(text(disk), B_FALSE, OVSES_LED_RED), c.result ? B_TRUE : B_FALSE)
            << c.pools;
        std::vector<bool> want(6, false);
        if (c.bay >= 0)
            want[c.bay] = true;
        EXPECT_EQ(identify_states(), want) << c.pools;
        EXPECT_EQ(events().size(), c.bay >= 0 ? 1u : 0u) << c.pools;
    }
}

TEST_F(PoolFallback, WithoutPoolsOrWithAFailingControlTheCallFails)
{
    const std::string disk = "/scsi_vhci/disk@g5000cca2a1b2c311";
    // fs::remove does not throw when the file is missing, so this holds whether or not one was
    // there.
    fs::remove(machine("/platform/zpools.json"));
    EXPECT_EQ(ovses_set_led_off_by_disk_phys_path(text(disk)), B_FALSE);
    write_zpools(R"({"unavailable": true, "pools": []})");
    EXPECT_EQ(ovses_set_led_off_by_disk_phys_path(text(disk)), B_FALSE);

    write_ses({enclosure(enc0, "ses", five_bays())}, R"({"control": true})");
    // The leaf matches and bay 2 exists, so the control fault alone makes the next call fail, and
    // the failure has to come back through the search of the pools.
    write_pool_with_leaf(disk + ":a", "ses-enclosure=0/bay=2");
    EXPECT_EQ(ovses_set_led_on_by_disk_phys_path(text(disk), B_FALSE, OVSES_LED_RED), B_FALSE);
    EXPECT_EQ(identify_states()[2], false);
    EXPECT_TRUE(events().empty());
}

TEST_F(PoolFallback, TurningTheLedOffPostsLedOff)
{
    const std::string disk = "/scsi_vhci/disk@g5000cca2a1b2c311";
    // Replaces the six elements from SetUp with two, of which bay 1 starts lit. Had it started
    // dark, the state check could not tell a working call from one that did nothing.
    write_ses({enclosure(enc0, "ses", element(23, 0) + ", " + element(23, 1, "", true))});
    write_pool_with_leaf(disk + ":a", "hc://:chassis-id=T/ses-enclosure=0/bay=1/disk=0");
    ASSERT_EQ(ovses_set_led_off_by_disk_phys_path(text(disk)), B_TRUE);
    EXPECT_EQ(identify_states(), (std::vector<bool>{false, false}));
    EXPECT_EQ(events(), (std::vector<std::string>{led_event("led.off", 1)}));
}

} // namespace
