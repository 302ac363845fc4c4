// libovtopo on small machines written by each test (a topology and an
// SMBIOS description under this process's machine root) and once on the
// bundled appliance: the chassis identity from both sources, the LED calls
// by bay and by disk name with their results, and LED states read back
// through fresh topology handles, in this process and in another one.

#include <libovtopo.h>

#include <libtopo.h>
#include <plat_root.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace fs = std::filesystem;
using hmon_test::read_file;
using hmon_test::write_file;
using hmon_test::StderrCapture;

namespace {

const std::string &root = hmon_test::process_machine_root();

// Takes a path relative to the machine root, without a leading slash. The root is asked for on
// each call, so the result follows whatever plat_root() returns at that moment.
std::string machine(const std::string &rel)
{
    return std::string(plat_root()) + "/" + rel;
}

// Replaces the whole topology, LED modes included, so a test that calls this starts from the modes
// in its own text and not from those an earlier test left behind.
void write_topo(const std::string &content)
{
    write_file(machine("platform/topo.json"), content);
}

void write_smbios(const std::string &content)
{
    write_file(machine("platform/smbios.json"), content);
}

// Builds one indicator node as JSON text. The faults argument is a complete member without a
// trailing comma, such as "faults": {"write": true}; the comma is added here, and an empty
// argument adds nothing.
std::string led(const std::string &name, uint32_t mode, const std::string &faults = "")
{
    // The parentheses around the conditional are needed because + binds tighter than ?:, which
    // would otherwise take the whole text so far as its condition.
    return R"({"name": ")" + name + R"(", "facility": "indicator", )" + (faults.empty() ? "" : faults + ", ") +
           R"("propertyGroups": [{"name": "facility", "properties": [{"name": "type", "uint32": 1}, {"name": "mode", "uint32": )" +
           std::to_string(mode) + "}]}]}";
}

// The name goes into the JSON unescaped, so it must hold no quotes or backslashes. This storage
// property is what the calls by disk name are matched against.
std::string disk(const std::string &logical)
{
    return R"({"name": "disk", "propertyGroups": [{"name": "storage", "properties": [{"name": "logical-disk", "string": ")" +
           logical + R"("}]}]})";
}

// The children are finished JSON nodes, as led() and disk() return them; their order in the vector
// is their order in the topology.
std::string bay(int instance, const std::vector<std::string> &children)
{
    std::string out = R"({"name": "bay", "instance": )" + std::to_string(instance) + R"(, "children": [)";
    for (size_t i = 0; i < children.size(); i++)
        out += (i ? ", " : "") + children[i];
    return out + "]}";
}

// Two enclosures, each with a bay 3; bay 1 has an "attention-led"; bay 5 is empty.
std::string enclosures(const std::string &ident3_faults = "", const std::string &top = "")
{
    // Here top must end with its own comma, because it is placed directly before the authority
    // member, while ident3_faults must not, because led() adds one. The faults reach only the
    // ident LED of bay 3 in the chassis; bay 3 of the enclosure has none.
    return "{" + top + R"("authority": {"product-id": "SA-T", "chassis-id": "TOPO-CH", "server-id": "srv-a"}, "hc": [
      {"name": "chassis", "children": [)" +
           bay(1, {led("attention-led", 0), led("fail", 0), disk("c0t1d0")}) + ", " +
           bay(3, {led("ident", 0, ident3_faults), led("fail", 0), disk("c0t3d0")}) + ", " +
           bay(5, {led("ident", 0), led("fail", 0)}) + R"(]},
      {"name": "enclosure", "instance": 1, "children": [)" +
           bay(3, {led("ident", 0), led("fail", 0), disk("c1t3d0")}) + "]}]}";
}

// Every LED mode of a fresh snapshot, by the node's path ("/chassis=0/bay=3?indicator=ident").
std::map<std::string, uint32_t> led_modes()
{
    std::map<std::string, uint32_t> out;
    int err = 0;
    // A handle of its own per call makes the result come from the stored topology and not from
    // anything a library call still holds in memory.
    topo_hdl_t *thp = topo_open(TOPO_VERSION, "/", &err);
    EXPECT_NE(thp, nullptr) << topo_strerror(err);
    // The function returns a value, so a fatal ASSERT cannot be used here; the failed expectation
    // is recorded and the empty map then also fails the caller's comparison.
    if (thp == nullptr)
        return out;
    char *uuid = topo_snap_hold(thp, nullptr, &err);
    EXPECT_NE(uuid, nullptr) << topo_strerror(err);
    // Only the text of the snapshot's id is given back here; the snapshot itself stays held for
    // the walk until topo_snap_release().
    topo_hdl_strfree(thp, uuid);
    // The lambda captures nothing, which lets it convert to the plain function pointer the walk
    // takes; the map travels through arg instead.
    auto cb = [](topo_hdl_t *h, tnode_t *node, void *arg) {
        uint32_t mode = 0;
        int e = 0;
        nvlist_t *res = nullptr;
        char *text = nullptr;
        // The chain stops at the first failure, so a node without a facility mode, such as a bay
        // or a disk, adds no entry. Both pointers start as null because the cleanup below runs
        // however far the chain came.
        if (topo_prop_get_uint32(node, "facility", "mode", &mode, &e) == 0 && topo_node_resource(node, &res, &e) == 0 &&
            topo_fmri_nvl2str(h, res, &text, &e) == 0) {
            std::string fmri = text;
            (*static_cast<std::map<std::string, uint32_t> *>(arg))[fmri.substr(fmri.find('/', 5))] = mode;
        }
        topo_hdl_strfree(h, text);
        nvlist_free(res);
        return TOPO_WALK_NEXT;
    };
    topo_walk_t *twp = topo_walk_init(thp, FM_FMRI_SCHEME_HC, cb, &out, &err);
    if (twp != nullptr) {
        topo_walk_step(twp, TOPO_WALK_CHILD);
        topo_walk_fini(twp);
    }
    topo_snap_release(thp);
    topo_close(thp);
    return out;
}

// The modes expected after a change: all 0 but the given ones.
std::map<std::string, uint32_t> modes_with(const std::map<std::string, uint32_t> &on)
{
    // Lists every LED that enclosures() creates. Comparing whole maps therefore also catches an
    // LED that changed without being asked, or one that is missing; a mistyped path in the
    // argument adds a ninth entry and fails too.
    std::map<std::string, uint32_t> all = {
        {"/chassis=0/bay=1?indicator=attention-led", 0}, {"/chassis=0/bay=1?indicator=fail", 0},
        {"/chassis=0/bay=3?indicator=ident", 0},         {"/chassis=0/bay=3?indicator=fail", 0},
        {"/chassis=0/bay=5?indicator=ident", 0},         {"/chassis=0/bay=5?indicator=fail", 0},
        {"/enclosure=1/bay=3?indicator=ident", 0},       {"/enclosure=1/bay=3?indicator=fail", 0},
    };
    for (const auto &[k, v] : on)
        all[k] = v;
    return all;
}

// Each record has its own texts, so a wrong source shows up in the comparison. Two chassis records
// tell the first from the last, and the closing type 16 record has no texts that could replace
// them.
const std::string kSmbios = R"({"structures": [
  {"type": 1, "handle": 1, "manufacturer": "SysMaker", "serial": "SYS-SERIAL"},
  {"type": 2, "handle": 2, "manufacturer": "BoardMaker", "serial": "BOARD-SERIAL"},
  {"type": 3, "handle": 3, "manufacturer": "OldChassisMaker", "serial": "OLD-CHASSIS"},
  {"type": 3, "handle": 4, "manufacturer": "ChassisMaker", "serial": "CHASSIS-SERIAL"},
  {"type": 16, "handle": 5}]})";

// All three ids are present, so the chassis node satisfies the search for a full authority and the
// product id alone decides which SMBIOS records are used.
std::string with_product(const std::string &product)
{
    return R"({"authority": {"product-id": ")" + product +
           R"(", "chassis-id": "TOPO-CH", "server-id": "srv-a"}, "hc": [{"name": "chassis"}]})";
}

// Fills every byte with 'x' and leaves no terminator, so a member that the call never wrote cannot
// pass for an empty or an expected string.
ovtopo_hc_prop_t garbage()
{
    ovtopo_hc_prop_t p;
    std::memset(&p, 'x', sizeof(p));
    return p;
}

TEST(ChassisId, SmbiosRecordsByProductModel)
{
    struct Case {
        const char *product;
        const char *manf, *chassis, *node;
    };
    // The rule looks only at the character after the last dash: E in "SA-E2" selects the system
    // and baseboard records, while "E-SA-2400" has a 2 there and "SA2400E" has no dash, so both
    // use the chassis and system records.
    const Case cases[] = {
        // The last chassis record with common information wins.
        {"SA-T", "ChassisMaker", "CHASSIS-SERIAL", "SYS-SERIAL"},
        {"SA2400-E", "SysMaker", "SYS-SERIAL", "BOARD-SERIAL"},
        {"SA-E2", "SysMaker", "SYS-SERIAL", "BOARD-SERIAL"},      // the last dash is followed by E
        {"E-SA-2400", "ChassisMaker", "CHASSIS-SERIAL", "SYS-SERIAL"},
        {"SA2400E", "ChassisMaker", "CHASSIS-SERIAL", "SYS-SERIAL"},
    };
    write_smbios(kSmbios);
    for (const Case &c : cases) {
        write_topo(with_product(c.product));
        ovtopo_hc_prop_t p = garbage();
        // Fatal, because after a failed call the members may still be unterminated and must not be
        // compared as strings.
        ASSERT_EQ(ovtopo_get_chassis_id(&p), 0) << c.product;
        EXPECT_STREQ(p.ohp_prod, c.product);
        EXPECT_STREQ(p.ohp_server, "srv-a");
        EXPECT_STREQ(p.ohp_manf, c.manf) << c.product;
        EXPECT_STREQ(p.ohp_chassis_id, c.chassis) << c.product;
        EXPECT_STREQ(p.ohp_node_id, c.node) << c.product;
    }
}

TEST(ChassisId, PartialAuthorityAndMissingSmbiosTexts)
{
    // No node carries all three ids: product and server stay empty, the
    // chassis id comes from SMBIOS; the call still succeeds.
    write_topo(R"({"authority": {"chassis-id": "TOPO-CH"}, "hc": [{"name": "chassis", "children": [{"name": "psu"}]}]})");
    write_smbios(kSmbios);
    ovtopo_hc_prop_t p = garbage();
    ASSERT_EQ(ovtopo_get_chassis_id(&p), 0);
    EXPECT_STREQ(p.ohp_prod, "");
    EXPECT_STREQ(p.ohp_server, "");
    EXPECT_STREQ(p.ohp_chassis_id, "CHASSIS-SERIAL");
    EXPECT_STREQ(p.ohp_manf, "ChassisMaker");

    // Without SMBIOS the topology's chassis id stays, the manufacturer is
    // cleared by the walk, and an SMBIOS record without the texts changes nothing.
    std::remove(machine("platform/smbios.json").c_str());
    // Filled again before each call, so that values from the previous call cannot satisfy the
    // checks of the next one.
    p = garbage();
    StderrCapture cap;
    ASSERT_EQ(ovtopo_get_chassis_id(&p), 0);
    EXPECT_STREQ(p.ohp_chassis_id, "TOPO-CH");
    EXPECT_STREQ(p.ohp_manf, "");
    EXPECT_STREQ(p.ohp_node_id, "");
    // The file exists again, but its chassis record has only a version and its system record
    // nothing, so both lookups find a record without the wanted text.
    write_smbios(R"({"structures": [{"type": 3, "handle": 3, "version": "1"}, {"type": 1, "handle": 1}]})");
    p = garbage();
    ASSERT_EQ(ovtopo_get_chassis_id(&p), 0);
    EXPECT_STREQ(p.ohp_chassis_id, "TOPO-CH");
    EXPECT_STREQ(p.ohp_node_id, "");
}

TEST(ChassisId, LongTextsAreCutTo63Characters)
{
    // Both lengths exceed the 63 characters that fit beside the terminator. The product travels
    // through the topology and the serial through SMBIOS, so the cut is checked on both ways in.
    std::string product(100, 'P'), serial(80, 'S');
    write_topo(with_product(product));
    // A chassis record is the right one here: the product is all P without a dash, so the chassis
    // id is taken from type 3.
    write_smbios(R"({"structures": [{"type": 3, "handle": 3, "serial": ")" + serial + R"("}]})");
    ovtopo_hc_prop_t p = garbage();
    ASSERT_EQ(ovtopo_get_chassis_id(&p), 0);
    EXPECT_EQ(std::string(p.ohp_prod), product.substr(0, 63));
    EXPECT_EQ(std::string(p.ohp_chassis_id), serial.substr(0, 63));
}

TEST(ChassisId, TopologyFailures)
{
    struct Case {
        const char *topo;
        int32_t result;
    };
    // Failures to open, hold or step the walk all give 1, as does a topology with an unknown
    // member. When the walk cannot start, the topology's own error number comes through, and an
    // empty node list counts as such a case.
    const Case cases[] = {
        {R"({"faults": {"open": true}, "hc": [{"name": "chassis"}]})", 1},
        {R"({"faults": {"snapshot": true}, "hc": [{"name": "chassis"}]})", 1},
        {R"({"hc": [{"name": "chassis"}], "unknown": 1})", 1},
        {R"({"faults": {"walk": "step"}, "hc": [{"name": "chassis"}]})", 1},
        {R"({"faults": {"walk": "init"}, "hc": [{"name": "chassis"}]})", ETOPO_WALK_FAULT},
        {R"({"hc": []})", ETOPO_WALK_EMPTY},
    };
    write_smbios(kSmbios);
    for (const Case &c : cases) {
        write_topo(c.topo);
        ovtopo_hc_prop_t p = garbage();
        StderrCapture cap;
        EXPECT_EQ(ovtopo_get_chassis_id(&p), c.result) << c.topo;
    }
    // The machine left by the last case would give ETOPO_WALK_EMPTY, so the 1 here comes from the
    // null pointer.
    EXPECT_EQ(ovtopo_get_chassis_id(nullptr), 1);
}

TEST(BayLed, ByBaySwitchesTheBayOfThatNumberInEveryEnclosure)
{
    write_topo(enclosures());
    // Bay numbers are unique only within an enclosure, so number 3 names two bays and both must
    // switch.
    ASSERT_EQ(ovtopo_set_led_by_bay(3, B_TRUE), B_TRUE);
    EXPECT_EQ(led_modes(), modes_with({{"/chassis=0/bay=3?indicator=ident", 1}, {"/enclosure=1/bay=3?indicator=ident", 1}}));

    // Turning the fault LEDs on and then the locate LEDs off shows that the two kinds are
    // independent: only the fail modes remain at 1.
    ASSERT_EQ(ovtopo_set_fault_by_bay(3, B_TRUE), B_TRUE);
    ASSERT_EQ(ovtopo_set_led_by_bay(3, B_FALSE), B_TRUE);
    EXPECT_EQ(led_modes(), modes_with({{"/chassis=0/bay=3?indicator=fail", 1}, {"/enclosure=1/bay=3?indicator=fail", 1}}));

    // A bay with an attention LED; a bay without a disk is no disk's bay.
    ASSERT_EQ(ovtopo_set_led_by_bay(1, B_TRUE), B_TRUE);
    // Bay 5 holds no disk: the call succeeds, yet its ident LED is missing from the expected
    // changes below and so must still be 0.
    ASSERT_EQ(ovtopo_set_led_by_bay(5, B_TRUE), B_TRUE);
    EXPECT_EQ(led_modes(), modes_with({{"/chassis=0/bay=3?indicator=fail", 1},
                                       {"/enclosure=1/bay=3?indicator=fail", 1},
                                       {"/chassis=0/bay=1?indicator=attention-led", 1}}));
}

TEST(BayLed, ByDiskNameSwitchesOnlyThatDisksBay)
{
    write_topo(enclosures());
    // This disk sits in bay 3 of the enclosure, a number the chassis has too; a match by number
    // alone would light both ident LEDs.
    ASSERT_EQ(ovtopo_set_led_by_diskname("c1t3d0", B_TRUE), B_TRUE);
    ASSERT_EQ(ovtopo_set_fault_by_diskname("c0t1d0", B_TRUE), B_TRUE);
    EXPECT_EQ(led_modes(), modes_with({{"/enclosure=1/bay=3?indicator=ident", 1}, {"/chassis=0/bay=1?indicator=fail", 1}}));
    ASSERT_EQ(ovtopo_set_fault_by_diskname("c0t1d0", B_FALSE), B_TRUE);
    EXPECT_EQ(led_modes(), modes_with({{"/enclosure=1/bay=3?indicator=ident", 1}}));
}

TEST(BayLed, NoMatchingBayReturnsTrueAndChangesNothing)
{
    // A name of 128 characters is never a match, even when a disk carries
    // it; one character less is.
    std::string long_name(128, 'n'), fits(127, 'f');
    // Without an authority or an enclosing chassis the bays are top nodes, which is why their
    // paths below are just "/bay=7" and "/bay=8".
    write_topo(R"({"hc": [)" + bay(7, {led("ident", 0), disk(long_name)}) + ", " + bay(8, {led("ident", 0), disk(fits)}) + "]}");
    // Comparing the file's full text shows that the unmatched calls wrote nothing at all, not
    // merely that the modes are equal.
    std::string before = read_file(machine("platform/topo.json"));
    EXPECT_EQ(ovtopo_set_led_by_diskname("c9t9d9", B_TRUE), B_TRUE);
    EXPECT_EQ(ovtopo_set_led_by_diskname(long_name.c_str(), B_TRUE), B_TRUE);
    EXPECT_EQ(ovtopo_set_led_by_bay(42, B_TRUE), B_TRUE);
    EXPECT_EQ(ovtopo_set_led_by_bay(-1, B_TRUE), B_TRUE);
    EXPECT_EQ(read_file(machine("platform/topo.json")), before);
    // A null name is an error and gives B_FALSE, unlike a name that matches no disk.
    EXPECT_EQ(ovtopo_set_led_by_diskname(nullptr, B_TRUE), B_FALSE);

    EXPECT_EQ(ovtopo_set_led_by_diskname(fits.c_str(), B_TRUE), B_TRUE);
    auto modes = led_modes();
    EXPECT_EQ(modes["/bay=7?indicator=ident"], 0u);
    EXPECT_EQ(modes["/bay=8?indicator=ident"], 1u);
}

TEST(BayLed, FailuresReturnFalse)
{
    struct Case {
        std::string topo;
        const char *stdout_text;  // expected on standard output, or nullptr
    };
    // The first case fails while setting an LED, the next three while opening, holding or stepping
    // the topology, all without output. Only a walk that cannot start prints a message, with its
    // own text for an empty topology.
    const Case cases[] = {
        {enclosures(R"("faults": {"write": true})"), nullptr},
        {enclosures("", R"("faults": {"open": true}, )"), nullptr},
        {enclosures("", R"("faults": {"snapshot": true}, )"), nullptr},
        {enclosures("", R"("faults": {"walk": "step"}, )"), nullptr},
        {enclosures("", R"("faults": {"walk": "init"}, )"), "topology walk failed \n"},
        {R"({"hc": []})", "empty topology \n"},
    };
    for (const Case &c : cases) {
        write_topo(c.topo);
        std::string before = read_file(machine("platform/topo.json"));
        // Empties the buffer first, so that the test framework's pending output does not land in
        // the captured file.
        fflush(stdout);
        std::string out_file = machine("stdout.txt");
        // Keeps a second descriptor for the real standard output, since freopen() closes the one
        // that stdout is using.
        int saved = dup(1);
        FILE *f = freopen(out_file.c_str(), "w", stdout);
        ASSERT_NE(f, nullptr);
        boolean_t r = ovtopo_set_led_by_bay(3, B_TRUE);
        // The message must reach the file before descriptor 1 is put back; text still in the
        // buffer would otherwise appear on the real output and be missing from the file.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        EXPECT_EQ(r, B_FALSE) << c.topo;
        EXPECT_EQ(read_file(out_file), c.stdout_text ? c.stdout_text : "") << c.topo;
        // In the write case this also proves that the walk ends at the failed LED: bay 3 of the
        // enclosure has no fault and would have been switched had the walk gone on.
        EXPECT_EQ(read_file(machine("platform/topo.json")), before) << c.topo;
    }
    // The lock is free again: a good machine switches at once.
    write_topo(enclosures());
    // A failure path that kept the process-wide lock would show here, as this call needs it.
    EXPECT_EQ(ovtopo_set_led_by_bay(3, B_TRUE), B_TRUE);
}

TEST(BayLed, TheNewStateIsSeenByAnotherProcess)
{
    write_topo(enclosures());
    ASSERT_EQ(ovtopo_set_led_by_diskname("c0t3d0", B_TRUE), B_TRUE);
    // The child inherits a copy of this process's memory, but led_modes() opens a new topology
    // handle there and reads the stored state.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto modes = led_modes();
        // An expectation failing in the child would not be reported by the parent, so the verdict
        // travels as the exit code. _exit() skips the exit handlers and does not write inherited
        // stdio buffers a second time.
        _exit(modes["/chassis=0/bay=3?indicator=ident"] == 1 && modes["/enclosure=1/bay=3?indicator=ident"] == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Checks for a normal exit first, so a child killed by a signal counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Appliance, IdentityAndBayLeds)
{
    // Earlier tests may have left their own topology and SMBIOS files under the same root, and
    // without overwrite_existing the copy would fail on them.
    fs::copy(hmon_test::source_path("machines/appliance"), std::string(plat_root()),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ovtopo_hc_prop_t p = garbage();
    ASSERT_EQ(ovtopo_get_chassis_id(&p), 0);
    EXPECT_STREQ(p.ohp_prod, "MORVEK-SA2400");
    EXPECT_STREQ(p.ohp_server, "sa2400-a");
    EXPECT_STREQ(p.ohp_manf, "Morvek Systems");
    EXPECT_STREQ(p.ohp_chassis_id, "SA24C0173B");
    EXPECT_STREQ(p.ohp_node_id, "CTA21470031");

    ASSERT_EQ(ovtopo_set_led_by_bay(3, B_TRUE), B_TRUE);
    auto modes = led_modes();
    EXPECT_EQ(modes["/chassis=0/bay=3?indicator=ident"], 1u);
    EXPECT_EQ(modes["/chassis=0/bay=3?indicator=fail"], 0u);
    EXPECT_EQ(modes["/chassis=0/bay=2?indicator=ident"], 0u);

    // Bay 9's disk by its logical name, read from the topology itself.
    int err = 0;
    topo_hdl_t *thp = topo_open(TOPO_VERSION, nullptr, &err);
    ASSERT_NE(thp, nullptr);
    topo_hdl_strfree(thp, topo_snap_hold(thp, nullptr, &err));
    struct Find {
        std::string logical;
    } find;
    auto cb = [](topo_hdl_t *, tnode_t *node, void *arg) {
        char *name = nullptr;
        int e = 0;
        tnode_t *parent = topo_node_parent(node);
        // The name is compared first, so the parent's instance is asked for only on disk nodes,
        // which sit inside a bay; a top node never gets that far.
        if (std::strcmp(topo_node_name(node), "disk") == 0 && topo_node_instance(parent) == 9 &&
            topo_prop_get_string(node, "storage", "logical-disk", &name, &e) == 0) {
            static_cast<Find *>(arg)->logical = name;
            free(name);
            return TOPO_WALK_TERMINATE;
        }
        return TOPO_WALK_NEXT;
    };
    topo_walk_t *twp = topo_walk_init(thp, FM_FMRI_SCHEME_HC, cb, &find, &err);
    ASSERT_NE(twp, nullptr);
    topo_walk_step(twp, TOPO_WALK_CHILD);
    topo_walk_fini(twp);
    topo_close(thp);
    // Checked here because the LED call returns B_TRUE even when no disk matches, so a search that
    // found nothing would go unnoticed in the next line.
    ASSERT_FALSE(find.logical.empty());
    ASSERT_EQ(ovtopo_set_fault_by_diskname(find.logical.c_str(), B_TRUE), B_TRUE);
    EXPECT_EQ(led_modes()["/chassis=0/bay=9?indicator=fail"], 1u);
    // The bays without disks are switched by nobody.
    ASSERT_EQ(ovtopo_set_led_by_bay(10, B_TRUE), B_TRUE);
    // The call by bay number succeeded, but bay 10 has no disk and its LED must stay off.
    EXPECT_EQ(led_modes()["/chassis=0/bay=10?indicator=ident"], 0u);
}

} // namespace
