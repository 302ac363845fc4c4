// Tests of libtopo against real topology files under a machine root of this
// process's own: snapshots that follow the file, walk orders and verdicts,
// node data and FMRIs, property lists of every value type, the fault
// switches, the checks that refuse a broken file, and the name tables.
//
// The machine root is read once per process, so a global environment sets
// PLATFORM_ROOT to a fresh temporary directory before any test runs; each
// test writes the file it needs (by rename, as a test changing a running
// machine would).

#include <libtopo.h>
#include <plat_root.h>

#include <gtest/gtest.h>

#include "hmon_test.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Nothing reads this reference. It exists for its initialiser, which runs during static
// initialisation and so before main starts any test. The attribute keeps the compiler from warning
// about a variable that is never used.
[[maybe_unused]] const std::string &machine_root = hmon_test::process_machine_root();

// plat_root() is asked anew on each call, so the path follows whatever root this process ended up
// with. The directory itself must exist before write_topo runs, because opening an output stream
// does not create directories.
std::string topo_dir()
{
    return std::string(plat_root()) + "/platform";
}

std::string topo_file()
{
    return topo_dir() + "/topo.json";
}

// It returns void because ASSERT_EQ needs a function it can return from without a value. A failed
// rename therefore ends only this helper: the calling test is marked failed but carries on with
// the old file.
void write_topo(const std::string &content)
{
    std::string tmp = topo_file() + ".tmp";
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file. A named stream would still be open at the rename and could put a partly written
    // file in place.
    std::ofstream(tmp, std::ios::trunc) << content;
    // Source and target lie in the same directory, so the rename replaces the file in one step: a
    // reader sees the old content or the new, never half of each.
    ASSERT_EQ(std::rename(tmp.c_str(), topo_file().c_str()), 0);
}

// A file with the given "hc" list and further top-level members.
void write_hc(const std::string &hc, const std::string &more = "")
{
    // The extra members go before "hc" and bring their own comma only when there are some. With hc
    // X and more "a": 1 the file reads {"a": 1, "hc": [X]}; with more empty it reads {"hc": [X]}.
    write_topo("{" + more + (more.empty() ? "" : ", ") + "\"hc\": [" + hc + "]}");
}

// Lets a handle close itself when a test leaves early through an ASSERT. unique_ptr skips the
// deleter for a null pointer, so a failed open needs no special case.
struct hdl_closer {
    void operator()(topo_hdl_t *thp) const { topo_close(thp); }
};
using hdl_ptr = std::unique_ptr<topo_hdl_t, hdl_closer>;

// Frees a list the library handed over to the caller. Lists and strings looked up inside such a
// list belong to it and must not get an owner of their own.
struct nvl_free {
    void operator()(nvlist_t *nvl) const { nvlist_free(nvl); }
};
using nvl_ptr = std::unique_ptr<nvlist_t, nvl_free>;

// A failed open is recorded with EXPECT, not ASSERT, because the function returns a value. The
// caller then gets an empty pointer and the test goes on, with the library's error text in the
// output.
hdl_ptr open_ok()
{
    int err = 0;
    topo_hdl_t *thp = topo_open(TOPO_VERSION, nullptr, &err);
    EXPECT_NE(thp, nullptr) << topo_strerror(err);
    return hdl_ptr(thp);
}

// Holds a snapshot; its UUID, or "" after a failed expectation.
std::string hold_ok(topo_hdl_t *thp)
{
    int err = 0;
    // The null second argument asks for a snapshot with a UUID of the library's choosing. Naming a
    // UUID here is refused, as EveryHoldReadsTheFileAndGetsANewUuid checks.
    char *uuid = topo_snap_hold(thp, nullptr, &err);
    EXPECT_NE(uuid, nullptr) << topo_strerror(err);
    if (uuid == nullptr)
        return "";
    // The text is copied before it is released, since the string from the hold must go back
    // through the handle that made it.
    std::string s = uuid;
    topo_hdl_strfree(thp, uuid);
    return s;
}

// A lower-case UUID text: 8-4-4-4-12 hexadecimal digits.
bool is_uuid(const std::string &s)
{
    // The length is checked first, so the loop needs to judge only single positions: 32 digits and
    // 4 dashes make 36.
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < s.size(); i++) {
        // The dashes follow from the group lengths: 8 digits, then 8+1+4 = 13, 13+1+4 = 18 and
        // 18+1+4 = 23, which leaves the last 12 digits at 24 to 35.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Everything after the colon is the test for a digit position, the "||" included. The
        // extra look for '\0' is needed because strchr also finds the terminating zero of its
        // string, so an embedded zero byte would otherwise pass as a digit.
        if (dash ? s[i] != '-' : std::strchr("0123456789abcdef", s[i]) == nullptr || s[i] == '\0')
            return false;
    }
    return true;
}

using hmon_test::StderrCapture;

// Failures come back as the error text in angle brackets instead of failing here. A comparison
// with an expected FMRI then fails in the caller and shows the reason, and mode_of can call this
// on any node without ending the test.
std::string fmri_of(topo_hdl_t *thp, tnode_t *node)
{
    nvlist_t *res = nullptr;
    int err = 0;
    if (topo_node_resource(node, &res, &err) != 0)
        return std::string("<") + topo_strerror(err) + ">";
    char *text = nullptr;
    std::string out;
    if (topo_fmri_nvl2str(thp, res, &text, &err) == 0) {
        out = text;
        topo_hdl_strfree(thp, text);
    } else {
        out = std::string("<") + topo_strerror(err) + ">";
    }
    // The resource list is the caller's to free on both paths, whether or not it could be turned
    // into text.
    nvlist_free(res);
    return out;
}

// Walk callback recording name and instance, ending with a verdict chosen
// for one node.
struct Visits {
    // The fields are filled by position in braces, as in {{}, "psu1", TOPO_WALK_TERMINATE}, so
    // their order matters. With stop_at left empty no node matches, because an id ends with the
    // digits of its instance, and the walk runs to its end.
    std::vector<std::string> seen;
    std::string stop_at;
    int stop_verdict = TOPO_WALK_TERMINATE;
};

// The node is recorded before the verdict is chosen, so the node that ends a walk is the last
// entry in seen. Tests rely on this when they compare the whole list.
int record(topo_hdl_t *, tnode_t *node, void *arg)
{
    auto *v = static_cast<Visits *>(arg);
    std::string id = std::string(topo_node_name(node)) + std::to_string(topo_node_instance(node));
    v->seen.push_back(id);
    return id == v->stop_at ? v->stop_verdict : TOPO_WALK_NEXT;
}

// The id is name and instance run together without a separator: "psu" with instance 1 is "psu1",
// and a sensor "T0" with instance 0 is "T00".
struct FindArg {
    std::string id;
    tnode_t *node = nullptr;
};

// Ends the walk at the first match, so when several nodes share an id the walk order decides which
// one is found. In kTree "fan0" occurs under both power supplies.
int find_cb(topo_hdl_t *, tnode_t *node, void *arg)
{
    auto *f = static_cast<FindArg *>(arg);
    if (std::string(topo_node_name(node)) + std::to_string(topo_node_instance(node)) == f->id) {
        f->node = node;
        return TOPO_WALK_TERMINATE;
    }
    return TOPO_WALK_NEXT;
}

// The node called name+instance in the held snapshot, or nullptr.
tnode_t *find(topo_hdl_t *thp, const std::string &id)
{
    // node starts as nullptr and is set only on a match, so "not found" and "no walk possible"
    // look the same to the caller.
    FindArg f{id};
    int err = 0;
    topo_walk_t *w = topo_walk_init(thp, FM_FMRI_SCHEME_HC, find_cb, &f, &err);
    if (w == nullptr)
        return nullptr;
    // Child order goes depth first, so "fan0" in kTree gives the fan of psu0, not that of psu1.
    // The verdict is ignored because f.node already tells the result. The node belongs to the held
    // snapshot, so tests look it up again after a new hold instead of keeping the old pointer.
    topo_walk_step(w, TOPO_WALK_CHILD);
    topo_walk_fini(w);
    return f.node;
}

// chassis0 { psu0 { fan0, fan1 }, psu1 { fan0 } , bay0 }
const char *const kTree = R"(
  {"name": "chassis", "children": [
     {"name": "psu", "instance": 0, "children": [{"name": "fan", "instance": 0}, {"name": "fan", "instance": 1}]},
     {"name": "psu", "instance": 1, "children": [{"name": "fan", "instance": 0}]},
     {"name": "bay", "instance": 0}]})";

// Separates what the open checks from what it leaves to the hold. The interface version and the
// "open" fault switch are judged at once, while the absence of the file shows only when a snapshot
// is taken.
TEST(TopoOpen, VersionAndOpenSwitchAndMissingFile)
{
    int err = 0;
    // Any version other than TOPO_VERSION serves here; 2 is refused with an ABI error before a
    // handle exists.
    EXPECT_EQ(topo_open(2, nullptr, &err), nullptr);
    EXPECT_EQ(err, ETOPO_HDL_ABIVER);

    write_hc(kTree, R"("faults": {"open": true})");
    err = 0;
    EXPECT_EQ(topo_open(TOPO_VERSION, nullptr, &err), nullptr);
    EXPECT_EQ(err, ETOPO_HDL_INIT);

    // A missing file is reported by the hold, not by the open.
    std::remove(topo_file().c_str());
    hdl_ptr thp = open_ok();
    // The capture must start before the hold, since the message naming the file is printed to
    // stderr during that call, while err carries only the code.
    StderrCapture cap;
    err = 0;
    EXPECT_EQ(topo_snap_hold(thp.get(), nullptr, &err), nullptr);
    EXPECT_EQ(err, ETOPO_SNAP_FILE);
    EXPECT_NE(cap.text().find(topo_file() + ": No such file or directory"), std::string::npos);
}

// Two roots hold different trees at the same time: motherboard in the other root, chassis in the
// machine root. Finding the first and not the second proves that the argument of topo_open decides
// which file is read.
TEST(TopoOpen, RootDirectoryOfItsOwn)
{
    std::string other = std::string(plat_root()) + "/other";
    fs::create_directories(other + "/platform");
    // Written directly rather than with write_topo, which can reach only the machine root. The
    // temporary stream is closed at the end of the statement, before the open below.
    std::ofstream(other + "/platform/topo.json") << R"({"hc": [{"name": "motherboard"}]})";
    write_hc(kTree);
    int err = 0;
    hdl_ptr thp(topo_open(TOPO_VERSION, other.c_str(), &err));
    ASSERT_NE(thp, nullptr) << topo_strerror(err);
    hold_ok(thp.get());
    EXPECT_NE(find(thp.get(), "motherboard0"), nullptr);
    EXPECT_EQ(find(thp.get(), "chassis0"), nullptr);
}

TEST(TopoSnapshot, EveryHoldReadsTheFileAndGetsANewUuid)
{
    write_hc(kTree, R"("recordHolds": true)");
    // Holds are added to this file line by line, so lines of an earlier test have to go for the
    // first two lines read below to be u1 and u2.
    std::remove((topo_dir() + "/topo.holds").c_str());
    hdl_ptr thp = open_ok();
    std::string u1 = hold_ok(thp.get());
    EXPECT_TRUE(is_uuid(u1)) << u1;
    EXPECT_NE(find(thp.get(), "bay0"), nullptr);

    // The bay changes from instance 0 to 7, so an id tells which version of the file a snapshot
    // came from: bay0 is the old one, bay7 the new. The record switch has to be repeated, because
    // the whole file is replaced.
    write_hc(R"({"name": "chassis", "children": [{"name": "bay", "instance": 7}]})", R"("recordHolds": true)");
    // The held snapshot does not change with the file.
    EXPECT_NE(find(thp.get(), "bay0"), nullptr);
    std::string u2 = hold_ok(thp.get());
    EXPECT_NE(u1, u2);
    EXPECT_EQ(find(thp.get(), "bay0"), nullptr);
    EXPECT_NE(find(thp.get(), "bay7"), nullptr);

    std::ifstream holds(topo_dir() + "/topo.holds");
    std::string l1, l2, l3;
    std::getline(holds, l1);
    std::getline(holds, l2);
    EXPECT_EQ(l1, u1);
    EXPECT_EQ(l2, u2);
    // A third line would mean that something other than the two holds was recorded, such as one of
    // the lookups in between.
    EXPECT_FALSE(std::getline(holds, l3));

    // After a release nothing can be walked; a hold with a given UUID is refused.
    topo_snap_release(thp.get());
    int err = 0;
    Visits v;
    EXPECT_EQ(topo_walk_init(thp.get(), FM_FMRI_SCHEME_HC, record, &v, &err), nullptr);
    EXPECT_EQ(err, ETOPO_HDL_NOSNAP);
    // u1 is a UUID this same handle really gave out, so the refusal does not depend on the text
    // being malformed or unknown.
    EXPECT_EQ(topo_snap_hold(thp.get(), u1.c_str(), &err), nullptr);
    EXPECT_EQ(err, ETOPO_HDL_INVAL);
}

// A hold that fails after a good one does not fall back to the earlier snapshot: the walk below
// gets ETOPO_HDL_NOSNAP, just as it would after a release. A caller therefore has to treat a
// failed hold as having lost its tree.
TEST(TopoSnapshot, FailedHoldLeavesNoSnapshot)
{
    write_hc(kTree);
    hdl_ptr thp = open_ok();
    hold_ok(thp.get());
    write_hc(kTree, R"("faults": {"snapshot": true})");
    int err = 0;
    EXPECT_EQ(topo_snap_hold(thp.get(), nullptr, &err), nullptr);
    EXPECT_EQ(err, ETOPO_SNAP_FAULT);
    Visits v;
    EXPECT_EQ(topo_walk_init(thp.get(), FM_FMRI_SCHEME_HC, record, &v, &err), nullptr);
    EXPECT_EQ(err, ETOPO_HDL_NOSNAP);
}

// Each case breaks one rule, and the message must name the exact place, as a path with indexes
// from 0: hc[0].propertyGroups[1].name is the name of the second group of the first node. The code
// is ETOPO_SNAP_FILE in each case, so only the text on stderr tells the cases apart.
TEST(TopoFile, BrokenFilesAreRefusedWithTheirPlace)
{
    struct Case {
        const char *content;
        const char *message;  // expected after "<file>: "
    };
    // Some limits behind the cases: 4294967296 is 2^32, one more than 32 bits hold, and 256 is one
    // too many for uint8. A node without an instance counts as instance 0, so {"name": "a"}
    // clashes with {"name": "a", "instance": 0}. "protocol" already has a "resource" of its own,
    // and "authority" already has the machine's "chassis-id", so a file property of that name is a
    // second one. "/a=0/" has an empty step after its last slash.
    const Case cases[] = {
        {"", "line 1, column 0: "},
        {R"({"hc": [{"name": "chassis", "chil)", "line 1, column "},
        {R"([])", "top level: must be an object"},
        {R"({})", "hc: is missing"},
        {R"({"hc": [], "extra": 1})", "top level: unknown member \"extra\""},
        {R"({"hc": [{"name": "a"}], "hc": []})", "duplicate object key"},
        {R"({"hc": [{"instance": 0}]})", "hc[0].name: is missing"},
        {R"({"hc": [{"name": ""}]})", "hc[0].name: is empty"},
        {R"({"hc": [{"name": "a", "instance": -1}]})", "hc[0].instance: must not be negative"},
        {R"({"hc": [{"name": "a", "instance": 4294967296}]})", "hc[0].instance: out of range"},
        {R"({"hc": [{"name": "a"}, {"name": "a", "instance": 0}]})", "hc[1]: a second node with FMRI hc:///a=0"},
        {R"({"hc": [{"name": "s", "facility": "sensor"}]})", "hc[0]: a facility node must belong to a node"},
        {R"({"hc": [{"name": "a", "children": [{"name": "s", "facility": "sensor", "children": []}]}]})",
         "hc[0].children[0].children: a facility node takes this from the node it belongs to"},
        {R"({"hc": [{"name": "a", "children": [{"name": "s", "facility": "gauge"}]}]})",
         "hc[0].children[0].facility: must be \"sensor\" or \"indicator\""},
        {R"({"hc": [{"name": "a", "children": [{"name": "s", "facility": "sensor"}, {"name": "s", "facility": "sensor"}]}]})",
         "hc[0].children[1]: a second node with FMRI hc:///a=0?sensor=s"},
        {R"({"hc": [{"name": "a", "propertyGroups": [{"name": "g"}, {"name": "g"}]}]})",
         "hc[0].propertyGroups[1].name: a second property group \"g\""},
        {R"({"hc": [{"name": "a", "propertyGroups": [{"name": "g", "properties": [{"name": "p", "uint32": 1}, {"name": "p", "int32": 1}]}]}]})",
         "hc[0].propertyGroups[0].properties[1].name: a second property \"p\""},
        {R"({"hc": [{"name": "a", "propertyGroups": [{"name": "protocol", "properties": [{"name": "resource", "string": "x"}]}]}]})",
         "hc[0].propertyGroups[0].properties[0].name: a second property \"resource\""},
        {R"({"authority": {"chassis-id": "C"}, "hc": [{"name": "a", "propertyGroups": [{"name": "authority", "properties": [{"name": "chassis-id", "string": "D"}]}]}]})",
         "hc[0].propertyGroups[0].properties[0].name: a second property \"chassis-id\""},
        {R"({"hc": [{"name": "a", "propertyGroups": [{"name": "g", "properties": [{"name": "p", "uint8": 256}]}]}]})",
         "hc[0].propertyGroups[0].properties[0].uint8: out of range"},
        {R"({"hc": [{"name": "a", "propertyGroups": [{"name": "g", "properties": [{"name": "p", "uint32": 1, "int32": 2}]}]}]})",
         "hc[0].propertyGroups[0].properties[0]: has two values, \"uint32\" and \"int32\""},
        {R"({"hc": [{"name": "a", "propertyGroups": [{"name": "g", "properties": [{"name": "p"}]}]}]})",
         "hc[0].propertyGroups[0].properties[0]: has no value"},
        {R"({"hc": [{"name": "a", "propertyGroups": [{"name": "g", "properties": [{"name": "p", "float": 1}]}]}]})",
         "hc[0].propertyGroups[0].properties[0].float: unknown value type \"float\""},
        {R"({"hc": [{"name": "a", "propertyGroups": [{"name": "g", "properties": [{"name": "p", "fmri": "chassis=0"}]}]}]})",
         "hc[0].propertyGroups[0].properties[0].fmri: an hc path begins with \"/\""},
        {R"({"hc": [{"name": "a", "propertyGroups": [{"name": "g", "properties": [{"name": "p", "fmri": "/a=0/"}]}]}]})",
         "hc[0].propertyGroups[0].properties[0].fmri: \"\" is not name=value"},
        {R"({"hc": [{"name": "a", "propertyGroups": [{"name": "g", "properties": [{"name": "p", "uint64_array": [1, "x"]}]}]}]})",
         "hc[0].propertyGroups[0].properties[0].uint64_array[1]: not a number in range"},
        {R"({"hc": [{"name": "a", "faults": {"resource": 1}}]})", "hc[0].faults.resource: must be true or false"},
        {R"({"hc": [], "faults": {"walk": "sometimes"}})", "faults.walk: must be \"none\", \"init\" or \"step\""},
    };
    // One handle serves the whole table, which also shows that a refused file leaves the handle
    // fit for the next hold.
    hdl_ptr thp = open_ok();
    for (const Case &c : cases) {
        write_topo(c.content);
        // A new capture for each case keeps the message of one broken file from satisfying the
        // check of the next.
        StderrCapture cap;
        int err = 0;
        char *uuid = topo_snap_hold(thp.get(), nullptr, &err);
        EXPECT_EQ(uuid, nullptr) << c.content;
        // uuid is null when the case behaves as expected. The call is there for a hold that
        // wrongly succeeds, whose string would otherwise be lost at the next turn of the loop.
        topo_hdl_strfree(thp.get(), uuid);
        EXPECT_EQ(err, ETOPO_SNAP_FILE) << c.content;
        std::string out = cap.text();
        // rfind with start position 0 can match only at the very beginning, so this is a test for
        // a prefix: the output has to open with the library's name and the file, not merely
        // contain them.
        EXPECT_EQ(out.rfind("libtopo: " + topo_file() + ": ", 0), 0u) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.content << "\n" << out;
    }
}

// The child walk finishes a node's whole subtree before its next sibling: psu0, its two fans, then
// psu1. The sibling walk goes level by level, so both top-level nodes come first, then the
// children of chassis0, then the fans. The two "fan0" entries are different nodes, the first under
// psu0 and the second under psu1.
TEST(TopoWalk, ChildAndSiblingOrders)
{
    // A second top-level node is what makes the orders differ from the very start: motherboard0
    // comes last in the child walk but second in the sibling walk.
    write_hc(kTree + std::string(R"(, {"name": "motherboard"})"));
    hdl_ptr thp = open_ok();
    hold_ok(thp.get());
    struct Case {
        int flag;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {TOPO_WALK_CHILD, {"chassis0", "psu0", "fan0", "fan1", "psu1", "fan0", "bay0", "motherboard0"}},
        {TOPO_WALK_SIBLING, {"chassis0", "motherboard0", "psu0", "psu1", "bay0", "fan0", "fan1", "fan0"}},
    };
    for (const Case &c : cases) {
        Visits v;
        int err = 0;
        topo_walk_t *w = topo_walk_init(thp.get(), FM_FMRI_SCHEME_HC, record, &v, &err);
        ASSERT_NE(w, nullptr) << topo_strerror(err);
        EXPECT_EQ(topo_walk_step(w, c.flag), TOPO_WALK_TERMINATE);
        EXPECT_EQ(v.seen, c.order);
        // A walk runs once.
        EXPECT_EQ(topo_walk_step(w, c.flag), TOPO_WALK_TERMINATE);
        // The second step reports the same end without calling back, so the count stays at 8 and
        // does not double to 16.
        EXPECT_EQ(v.seen.size(), c.order.size());
        topo_walk_fini(w);
    }
}

// The callback's verdict at psu1 decides what the step returns. TERMINATE and ERR come back
// unchanged, while 7, which is no verdict at all, is turned into an error.
TEST(TopoWalk, VerdictsEndTheWalk)
{
    write_hc(kTree);
    hdl_ptr thp = open_ok();
    hold_ok(thp.get());
    struct Case {
        int verdict;
        int step;
    };
    for (const Case &c : {Case{TOPO_WALK_TERMINATE, TOPO_WALK_TERMINATE}, Case{TOPO_WALK_ERR, TOPO_WALK_ERR},
                          Case{7, TOPO_WALK_ERR}}) {
        Visits v{{}, "psu1", c.verdict};
        int err = 0;
        topo_walk_t *w = topo_walk_init(thp.get(), FM_FMRI_SCHEME_HC, record, &v, &err);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(topo_walk_step(w, TOPO_WALK_SIBLING), c.step);
        // In sibling order psu1 is the third node, so seen has to hold three entries. A bay0 or a
        // fan after it would mean the walk went on past the verdict.
        EXPECT_EQ(v.seen, (std::vector<std::string>{"chassis0", "psu0", "psu1"}));
        topo_walk_fini(w);
    }
    Visits v;
    int err = 0;
    topo_walk_t *w = topo_walk_init(thp.get(), FM_FMRI_SCHEME_HC, record, &v, &err);
    // 3 is neither the child nor the sibling flag; the step refuses it with an error, although the
    // walk itself was set up correctly.
    EXPECT_EQ(topo_walk_step(w, 3), TOPO_WALK_ERR);
    topo_walk_fini(w);
    // The snapshot is held and has nodes, so the failure comes from the scheme name alone.
    EXPECT_EQ(topo_walk_init(thp.get(), "mem", record, &v, &err), nullptr);
    EXPECT_EQ(err, ETOPO_WALK_NOTFOUND);
}

// The walk faults do not spoil the hold, so each file gets its snapshot first and the failure
// shows later, in topo_walk_init or in the step. An empty "hc" list is likewise a valid file that
// can be held, but it offers nothing to walk.
TEST(TopoWalk, FaultSwitchesAndEmptyTree)
{
    struct Case {
        std::string file;
        // When this is not 0 no walk exists, so the step value of that case is never looked at.
        int init_err;      // 0: init succeeds
        int step;
    };
    const Case cases[] = {
        {R"({"faults": {"walk": "init"}, "hc": [{"name": "a"}]})", ETOPO_WALK_FAULT, 0},
        {R"({"faults": {"walk": "step"}, "hc": [{"name": "a"}]})", 0, TOPO_WALK_ERR},
        {R"({"faults": {"walk": "none"}, "hc": [{"name": "a"}]})", 0, TOPO_WALK_TERMINATE},
        {R"({"hc": []})", ETOPO_WALK_EMPTY, 0},
    };
    hdl_ptr thp = open_ok();
    for (const Case &c : cases) {
        write_topo(c.file);
        hold_ok(thp.get());
        Visits v;
        int err = 0;
        topo_walk_t *w = topo_walk_init(thp.get(), FM_FMRI_SCHEME_HC, record, &v, &err);
        if (c.init_err != 0) {
            EXPECT_EQ(w, nullptr) << c.file;
            EXPECT_EQ(err, c.init_err) << c.file;
            // There is no walk to step or finish here; going on would pass a null walk to both
            // calls.
            continue;
        }
        ASSERT_NE(w, nullptr) << c.file;
        EXPECT_EQ(topo_walk_step(w, TOPO_WALK_SIBLING), c.step) << c.file;
        // A faulty step fails before the first callback, so nothing is recorded. The sound one
        // visits the single node "a" and ends.
        EXPECT_EQ(v.seen.size(), c.step == TOPO_WALK_ERR ? 0u : 1u);
        topo_walk_fini(w);
    }
}

// The child walk covers one level only: the fans below the power supplies are not visited. Unlike
// topo_walk_step, which ends a full walk with TERMINATE, it returns NEXT when it ran through all
// the children, so TERMINATE here means that the callback stopped it.
TEST(TopoWalk, ChildWalkVisitsChildrenInOrderAndStops)
{
    write_hc(kTree);
    hdl_ptr thp = open_ok();
    hold_ok(thp.get());
    tnode_t *chassis = find(thp.get(), "chassis0");
    ASSERT_NE(chassis, nullptr);
    Visits all;
    int err = 0;
    EXPECT_EQ(topo_node_child_walk(thp.get(), chassis, record, &all, &err), TOPO_WALK_NEXT);
    EXPECT_EQ(all.seen, (std::vector<std::string>{"psu0", "psu1", "bay0"}));
    Visits stop{{}, "psu1", TOPO_WALK_TERMINATE};
    EXPECT_EQ(topo_node_child_walk(thp.get(), chassis, record, &stop, &err), TOPO_WALK_TERMINATE);
    EXPECT_EQ(stop.seen, (std::vector<std::string>{"psu0", "psu1"}));
    Visits none;
    // A node without children is no error: the callback is not called and the result is the same
    // NEXT as for a complete pass.
    EXPECT_EQ(topo_node_child_walk(thp.get(), find(thp.get(), "bay0"), record, &none, &err), TOPO_WALK_NEXT);
    EXPECT_TRUE(none.seen.empty());
}

// The values contain a slash, a colon and a space on purpose. Each of them has to be escaped in
// the text of an FMRI, so "CH/01:A" becomes CH%2F01%3AA and "ctl a" becomes ctl%20a, while the
// hyphens stay as they are.
const char *const kAuthority = R"("authority": {"product-id": "SA-2200", "chassis-id": "CH/01:A", "server-id": "ctl a"})";

// Follows one chain of nodes, chassis to power supply to sensor, through the calls that describe a
// node, and compares the resource both as a list and as text.
TEST(TopoNode, NameInstanceLabelParentAndResource)
{
    write_hc(R"({"name": "chassis", "label": "SYS", "serial": "S1", "part": "P=2", "revision": "3",
                "children": [{"name": "psu", "instance": 1, "children": [{"name": "PSU1_VIN", "facility": "sensor"}]}]})",
             kAuthority);
    hdl_ptr thp = open_ok();
    hold_ok(thp.get());
    tnode_t *chassis = find(thp.get(), "chassis0");
    tnode_t *psu = find(thp.get(), "psu1");
    // The trailing 0 is the instance, which the file leaves out; the sensor's own name is
    // PSU1_VIN.
    tnode_t *vin = find(thp.get(), "PSU1_VIN0");
    ASSERT_TRUE(chassis && psu && vin);

    char *label = nullptr;
    int err = 0;
    ASSERT_EQ(topo_node_label(chassis, &label, &err), 0);
    EXPECT_STREQ(label, "SYS");
    topo_hdl_strfree(thp.get(), label);
    // The power supply has no label of its own, and the call does not fall back on the "SYS" of
    // the chassis above it: it reports that the property does not exist.
    EXPECT_EQ(topo_node_label(psu, &label, &err), -1);
    EXPECT_EQ(err, ETOPO_PROP_NOENT);

    EXPECT_EQ(topo_node_parent(vin), psu);
    EXPECT_EQ(topo_node_parent(psu), chassis);
    // A top-level node's parent is the hidden root, which has no resource.
    tnode_t *root = topo_node_parent(chassis);
    ASSERT_NE(root, nullptr);
    // The hidden root is where climbing through parents ends; its own parent is null. Code that
    // loops upwards can rely on that to stop.
    EXPECT_EQ(topo_node_parent(root), nullptr);
    nvlist_t *res = nullptr;
    EXPECT_EQ(topo_node_resource(root, &res, &err), -1);
    EXPECT_EQ(err, ETOPO_PROP_NOENT);

    ASSERT_EQ(topo_node_resource(psu, &res, &err), 0);
    // Takes ownership at once, so the list is freed even if an ASSERT below returns early. s, auth
    // and steps point into it and are valid only as long as it lives.
    nvl_ptr hold(res);
    char *s = nullptr;
    ASSERT_EQ(nvlist_lookup_string(res, FM_FMRI_SCHEME, &s), 0);
    EXPECT_STREQ(s, "hc");
    nvlist_t *auth = nullptr;
    ASSERT_EQ(nvlist_lookup_nvlist(res, FM_FMRI_AUTHORITY, &auth), 0);
    ASSERT_EQ(nvlist_lookup_string(auth, "chassis-id", &s), 0);
    EXPECT_STREQ(s, "CH/01:A");
    nvlist_t **steps = nullptr;
    uint_t n = 0;
    ASSERT_EQ(nvlist_lookup_nvlist_array(res, FM_FMRI_HC_LIST, &steps, &n), 0);
    // One entry for each level from the top: chassis=0 at index 0 and psu=1 at index 1. The hidden
    // root does not count. The instance is stored as the string "1", not as a number.
    ASSERT_EQ(n, 2u);
    ASSERT_EQ(nvlist_lookup_string(steps[1], FM_FMRI_HC_NAME, &s), 0);
    EXPECT_STREQ(s, "psu");
    ASSERT_EQ(nvlist_lookup_string(steps[1], FM_FMRI_HC_ID, &s), 0);
    EXPECT_STREQ(s, "1");
    // serial, part and revision belong to the node that names them only.
    EXPECT_FALSE(nvlist_exists(res, FM_FMRI_HC_SERIAL_ID));

    const std::string auth_text = "hc://:product-id=SA-2200:chassis-id=CH%2F01%3AA:server-id=ctl%20a";
    // The order is fixed: the machine's authority, then the node's own serial, part and revision,
    // then the path. "P=2" is escaped to P%3D2, because a bare "=" would read as the separator
    // between name and value.
    EXPECT_EQ(fmri_of(thp.get(), chassis), auth_text + ":serial=S1:part=P%3D2:revision=3/chassis=0");
    EXPECT_EQ(fmri_of(thp.get(), psu), auth_text + "/chassis=0/psu=1");
    // A facility node adds no step to the path. It hangs off the path of the node it belongs to,
    // after a "?", with its kind as the name.
    EXPECT_EQ(fmri_of(thp.get(), vin), auth_text + "/chassis=0/psu=1?sensor=PSU1_VIN");

    nvlist_t *fres = nullptr;
    // The same facts as a list: the facility has a member of its own with type and name, apart
    // from the hc-list that holds the path.
    ASSERT_EQ(topo_node_resource(vin, &fres, &err), 0);
    nvl_ptr fhold(fres);
    nvlist_t *fac = nullptr;
    ASSERT_EQ(nvlist_lookup_nvlist(fres, FM_FMRI_FACILITY, &fac), 0);
    ASSERT_EQ(nvlist_lookup_string(fac, FM_FMRI_FACILITY_TYPE, &s), 0);
    EXPECT_STREQ(s, "sensor");
    ASSERT_EQ(nvlist_lookup_string(fac, FM_FMRI_FACILITY_NAME, &s), 0);
    EXPECT_STREQ(s, "PSU1_VIN");
}

// Needs a handle but no snapshot, since the lists are built by hand. A list without a scheme is
// malformed, a scheme with no text form is unsupported, and "hc" without its list of steps is
// malformed again.
TEST(TopoFmri, TextOfListsThatAreNoHcFmri)
{
    hdl_ptr thp = open_ok();
    struct Case {
        std::vector<std::pair<const char *, const char *>> strings;
        int err;
    };
    const Case cases[] = {
        {{}, ETOPO_FMRI_MALFORM},
        {{{"scheme", "mem"}}, ETOPO_FMRI_NOTSUP},
        {{{"scheme", "hc"}}, ETOPO_FMRI_MALFORM},  // no hc-list
    };
    for (const Case &c : cases) {
        nvlist_t *l = nullptr;
        ASSERT_EQ(nvlist_alloc(&l, NV_UNIQUE_NAME, 0), 0);
        nvl_ptr hold(l);
        for (auto &[k, v] : c.strings)
            nvlist_add_string(l, k, v);
        char *text = nullptr;
        int err = 0;
        EXPECT_EQ(topo_fmri_nvl2str(thp.get(), l, &text, &err), -1);
        EXPECT_EQ(err, c.err);
    }
}

// The property lists of a node as (group, [(property, type)]) with the values
// read by the test where needed.
nvlist_t *group_of(nvlist_t *props, const std::string &name)
{
    // The groups all share one pair name, so a lookup by name could not tell them apart; each has
    // to be opened and its own name compared. A pair that is no list is passed over. The result
    // belongs to props and dies with it.
    for (nvpair_t *p = nvlist_next_nvpair(props, nullptr); p != nullptr; p = nvlist_next_nvpair(props, p)) {
        nvlist_t *g = nullptr;
        char *n = nullptr;
        if (nvpair_value_nvlist(p, &g) == 0 && nvlist_lookup_string(g, TOPO_PROP_GROUP_NAME, &n) == 0 && name == n)
            return g;
    }
    return nullptr;
}

nvpair_t *value_of(nvlist_t *group, const std::string &name)
{
    for (nvpair_t *p = nvlist_next_nvpair(group, nullptr); p != nullptr; p = nvlist_next_nvpair(group, p)) {
        nvlist_t *prop = nullptr;
        char *n = nullptr;
        if (std::strcmp(nvpair_name(p), TOPO_PROP_VAL) == 0 && nvpair_value_nvlist(p, &prop) == 0 &&
            nvlist_lookup_string(prop, TOPO_PROP_VAL_NAME, &n) == 0 && name == n) {
            // Returns the pair and not its value, because the type of the value differs from
            // property to property. The caller asks nvpair_type or uses the matching nvpair_value
            // call. The pair stays part of the list it came from.
            for (nvpair_t *v = nvlist_next_nvpair(prop, nullptr); v != nullptr; v = nvlist_next_nvpair(prop, v))
                if (std::strcmp(nvpair_name(v), TOPO_PROP_VAL_VAL) == 0)
                    return v;
        }
    }
    return nullptr;
}

// The names of a list's TOPO_PROP_VAL properties, in order.
std::vector<std::string> prop_names(nvlist_t *group)
{
    std::vector<std::string> names;
    for (nvpair_t *p = nvlist_next_nvpair(group, nullptr); p != nullptr; p = nvlist_next_nvpair(group, p)) {
        // The group's own name and version are pairs of the same list and have to be skipped, so
        // that only properties are collected.
        if (std::strcmp(nvpair_name(p), TOPO_PROP_VAL) != 0)
            continue;
        nvlist_t *prop = nullptr;
        char *n = nullptr;
        nvpair_value_nvlist(p, &prop);
        nvlist_lookup_string(prop, TOPO_PROP_VAL_NAME, &n);
        names.push_back(n);
    }
    return names;
}

std::vector<std::string> group_names(nvlist_t *props)
{
    std::vector<std::string> groups;
    for (nvpair_t *p = nvlist_next_nvpair(props, nullptr); p != nullptr; p = nvlist_next_nvpair(props, p)) {
        // Checks the shape of the list while reading it: whatever the groups contain, the pairs at
        // this level must all carry the same name.
        EXPECT_STREQ(nvpair_name(p), TOPO_PROP_GROUP);
        nvlist_t *g = nullptr;
        char *name = nullptr;
        if (nvpair_value_nvlist(p, &g) == 0 && nvlist_lookup_string(g, TOPO_PROP_GROUP_NAME, &name) == 0)
            groups.push_back(name);
    }
    return groups;
}

// The same node is read twice, without and with a machine authority, to show which groups the
// library supplies, where they come in the order, and how the file's groups of the same name are
// merged into them.
TEST(TopoProps, GroupsInOrderWithTheFixedGroupsFirst)
{
    // The file puts "storage" before "protocol" to prove that the fixed group comes first
    // regardless of the file's order. "empty" has no properties and must still appear.
    const std::string node = R"({"name": "chassis", "label": "SYS", "propertyGroups": [
                  {"name": "storage", "version": 2, "properties": [{"name": "model", "string": "X"}]},
                  {"name": "protocol", "version": 3, "properties": [{"name": "FRU", "fmri": "/chassis=0"}]},
                  {"name": "authority", "properties": [{"name": "site", "string": "lab"}]},
                  {"name": "empty"}]})";
    hdl_ptr thp = open_ok();
    int err = 0;

    // Without a machine authority, "authority" is one of the node's own groups.
    write_hc(node);
    hold_ok(thp.get());
    nvl_ptr props(topo_prop_getprops(find(thp.get(), "chassis0"), &err));
    ASSERT_NE(props, nullptr) << topo_strerror(err);
    EXPECT_EQ(group_names(props.get()), (std::vector<std::string>{"protocol", "storage", "authority", "empty"}));
    nvlist_t *proto = group_of(props.get(), "protocol");
    // The library's own resource and label come before the file's FRU. The label is taken from the
    // node's "label" member and is not among the listed properties.
    EXPECT_EQ(prop_names(proto), (std::vector<std::string>{"resource", "label", "FRU"}));
    nvlist_t *res = nullptr;
    ASSERT_EQ(nvpair_value_nvlist(value_of(proto, "resource"), &res), 0);
    char *text = nullptr;
    ASSERT_EQ(topo_fmri_nvl2str(thp.get(), res, &text, &err), 0);
    EXPECT_STREQ(text, "hc:///chassis=0");
    topo_hdl_strfree(thp.get(), text);
    int32_t version = 0;
    ASSERT_EQ(nvlist_lookup_int32(proto, TOPO_PROP_GROUP_VERSION, &version), 0);
    // The version given in the file, 3, holds for the merged group as a whole and not just for the
    // properties the file adds.
    EXPECT_EQ(version, 3);
    ASSERT_EQ(nvlist_lookup_int32(group_of(props.get(), "storage"), TOPO_PROP_GROUP_VERSION, &version), 0);
    EXPECT_EQ(version, 2);
    // A lookup finds only one pair, so the pairs are counted by hand. Merging the file's group
    // must not leave a second version behind beside the first.
    int versions = 0;
    for (nvpair_t *p = nvlist_next_nvpair(proto, nullptr); p != nullptr; p = nvlist_next_nvpair(proto, p))
        versions += std::strcmp(nvpair_name(p), TOPO_PROP_GROUP_VERSION) == 0;
    EXPECT_EQ(versions, 1);

    // With one, every node gets the authority group second, and the file's adds to it.
    write_hc(node, R"("authority": {"product-id": "SA", "chassis-id": "C1"})");
    hold_ok(thp.get());
    // The new list is fetched first and the old one freed afterwards. From here on proto and res
    // point into freed memory, so the group has to be looked up again in the new list.
    props.reset(topo_prop_getprops(find(thp.get(), "chassis0"), &err));
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(group_names(props.get()), (std::vector<std::string>{"protocol", "authority", "storage", "empty"}));
    nvlist_t *auth = group_of(props.get(), "authority");
    // The machine's members keep their order from the file and the node's "site" is added at the
    // end. A node may add to this group but not repeat a name, which the table of broken files
    // covers.
    EXPECT_EQ(prop_names(auth), (std::vector<std::string>{"product-id", "chassis-id", "site"}));
    char *s = nullptr;
    ASSERT_EQ(nvpair_value_string(value_of(auth, "chassis-id"), &s), 0);
    EXPECT_STREQ(s, "C1");
}

// Each type is written to the file, read back through the property list, checked for its type tag
// and turned into text for comparison. What the text is depends on the type: the number itself,
// the FMRI or the member names of a list, and for arrays only the number of elements.
TEST(TopoProps, EveryValueType)
{
    struct Case {
        const char *prop;        // the file's property object
        data_type_t type;
        const char *check;       // what the value reads as
    };
    // The numbers lie mostly at the edge of their type, such as -128 for int8 and 65535 for
    // uint16. 18446744073709551615 is 2^64 - 1 and is given as a string. An FMRI has no type of
    // its own and arrives as a name-value list, so both its cases expect DATA_TYPE_NVLIST.
    const Case cases[] = {
        {R"({"name": "p", "boolean": true})", DATA_TYPE_BOOLEAN, ""},
        {R"({"name": "p", "boolean_value": false})", DATA_TYPE_BOOLEAN_VALUE, "0"},
        {R"({"name": "p", "byte": 255})", DATA_TYPE_BYTE, "255"},
        {R"({"name": "p", "int8": -128})", DATA_TYPE_INT8, "-128"},
        {R"({"name": "p", "uint8": 200})", DATA_TYPE_UINT8, "200"},
        {R"({"name": "p", "int16": -32768})", DATA_TYPE_INT16, "-32768"},
        {R"({"name": "p", "uint16": 65535})", DATA_TYPE_UINT16, "65535"},
        {R"({"name": "p", "int32": -7})", DATA_TYPE_INT32, "-7"},
        {R"({"name": "p", "uint32": 4294967295})", DATA_TYPE_UINT32, "4294967295"},
        {R"({"name": "p", "int64": -9223372036854775808})", DATA_TYPE_INT64, "-9223372036854775808"},
        {R"({"name": "p", "uint64": "18446744073709551615"})", DATA_TYPE_UINT64, "18446744073709551615"},
        {R"({"name": "p", "hrtime": 123456789})", DATA_TYPE_HRTIME, "123456789"},
        {R"({"name": "p", "double": 12.5})", DATA_TYPE_DOUBLE, "12.5"},
        {R"({"name": "p", "string": "text"})", DATA_TYPE_STRING, "text"},
        {R"({"name": "p", "fmri": "/chassis=0/bay=3"})", DATA_TYPE_NVLIST, "hc:///chassis=0/bay=3"},
        {R"({"name": "p", "fmri": "/chassis=0?indicator=locate"})", DATA_TYPE_NVLIST, "hc:///chassis=0?indicator=locate"},
        {R"({"name": "p", "nvlist": [{"name": "a", "uint32": 1}, {"name": "b", "string": "x"}]})", DATA_TYPE_NVLIST, "a,b"},
        {R"({"name": "p", "boolean_array": [true, false]})", DATA_TYPE_BOOLEAN_ARRAY, "2"},
        {R"({"name": "p", "byte_array": [1, 2, 3]})", DATA_TYPE_BYTE_ARRAY, "3"},
        {R"({"name": "p", "int8_array": [-1]})", DATA_TYPE_INT8_ARRAY, "1"},
        {R"({"name": "p", "uint8_array": [1, 2]})", DATA_TYPE_UINT8_ARRAY, "2"},
        {R"({"name": "p", "int16_array": [1, 2]})", DATA_TYPE_INT16_ARRAY, "2"},
        {R"({"name": "p", "uint16_array": [1]})", DATA_TYPE_UINT16_ARRAY, "1"},
        {R"({"name": "p", "int32_array": [1, 2, 3, 4]})", DATA_TYPE_INT32_ARRAY, "4"},
        {R"({"name": "p", "uint32_array": []})", DATA_TYPE_UINT32_ARRAY, "0"},
        {R"({"name": "p", "int64_array": [5]})", DATA_TYPE_INT64_ARRAY, "1"},
        {R"({"name": "p", "uint64_array": [5, "18446744073709551615"]})", DATA_TYPE_UINT64_ARRAY, "2"},
        {R"({"name": "p", "string_array": ["a", "b"]})", DATA_TYPE_STRING_ARRAY, "2"},
        {R"({"name": "p", "fmri_array": ["/a=0", "/a=1"]})", DATA_TYPE_NVLIST_ARRAY, "2"},
        {R"({"name": "p", "nvlist_array": [[{"name": "x", "int32": 1}]]})", DATA_TYPE_NVLIST_ARRAY, "1"},
    };
    hdl_ptr thp = open_ok();
    for (const Case &c : cases) {
        // The text after the property closes, in turn, the properties, the group, the list of
        // groups and the node; write_hc adds the rest.
        write_hc(std::string(R"({"name": "n", "propertyGroups": [{"name": "g", "properties": [)") + c.prop + "]}]}");
        hold_ok(thp.get());
        int err = 0;
        nvl_ptr props(topo_prop_getprops(find(thp.get(), "n0"), &err));
        ASSERT_NE(props, nullptr) << c.prop;
        nvpair_t *v = value_of(group_of(props.get(), "g"), "p");
        ASSERT_NE(v, nullptr) << c.prop;
        EXPECT_EQ(nvpair_type(v), c.type) << c.prop;
        std::string got;
        switch (c.type) {
        case DATA_TYPE_BOOLEAN_VALUE: { boolean_t b; nvpair_value_boolean_value(v, &b); got = std::to_string(b); break; }
        case DATA_TYPE_BYTE: { uchar_t x; nvpair_value_byte(v, &x); got = std::to_string(x); break; }
        case DATA_TYPE_INT8: { int8_t x; nvpair_value_int8(v, &x); got = std::to_string(x); break; }
        case DATA_TYPE_UINT8: { uint8_t x; nvpair_value_uint8(v, &x); got = std::to_string(x); break; }
        case DATA_TYPE_INT16: { int16_t x; nvpair_value_int16(v, &x); got = std::to_string(x); break; }
        case DATA_TYPE_UINT16: { uint16_t x; nvpair_value_uint16(v, &x); got = std::to_string(x); break; }
        case DATA_TYPE_INT32: { int32_t x; nvpair_value_int32(v, &x); got = std::to_string(x); break; }
        case DATA_TYPE_UINT32: { uint32_t x; nvpair_value_uint32(v, &x); got = std::to_string(x); break; }
        case DATA_TYPE_INT64: { int64_t x; nvpair_value_int64(v, &x); got = std::to_string(x); break; }
        case DATA_TYPE_UINT64: { uint64_t x; nvpair_value_uint64(v, &x); got = std::to_string(x); break; }
        case DATA_TYPE_HRTIME: { hrtime_t x; nvpair_value_hrtime(v, &x); got = std::to_string(x); break; }
        // A stream prints 12.5 in its short form, whereas std::to_string would give 12.500000 and
        // miss the expected text.
        case DATA_TYPE_DOUBLE: { double x; nvpair_value_double(v, &x); std::ostringstream o; o << x; got = o.str(); break; }
        case DATA_TYPE_STRING: { char *x; nvpair_value_string(v, &x); got = x; break; }
        case DATA_TYPE_NVLIST: {
            nvlist_t *l = nullptr;
            nvpair_value_nvlist(v, &l);
            char *text = nullptr;
            // Tells the two uses of a list apart by trying. An FMRI converts to text; a plain list
            // has no scheme, so the call fails and the names of its members are joined instead.
            // err is overwritten here and carries no meaning afterwards.
            if (topo_fmri_nvl2str(thp.get(), l, &text, &err) == 0) {
                got = text;
                topo_hdl_strfree(thp.get(), text);
            } else {
                for (nvpair_t *m = nvlist_next_nvpair(l, nullptr); m != nullptr; m = nvlist_next_nvpair(l, m))
                    got += (got.empty() ? "" : ",") + std::string(nvpair_name(m));
            }
            break;
        }
        // A plain boolean carries no value: being there is all it says. got stays empty and
        // matches the "" in the table.
        case DATA_TYPE_BOOLEAN: break;
        default: {
            // Arrays: the element count is enough here; the values of one of
            // each kind are checked below.
            uint_t n = 0;
            void *p = nullptr;
            // Each array type has its own accessor, which sets the count n and leaves p pointing
            // into the list. The elements are not read here. The empty uint32 array has to come
            // back as 0 elements, not as a missing property.
            switch (c.type) {
            case DATA_TYPE_BOOLEAN_ARRAY: nvpair_value_boolean_array(v, (boolean_t **)&p, &n); break;
            case DATA_TYPE_BYTE_ARRAY: nvpair_value_byte_array(v, (uchar_t **)&p, &n); break;
            case DATA_TYPE_INT8_ARRAY: nvpair_value_int8_array(v, (int8_t **)&p, &n); break;
            case DATA_TYPE_UINT8_ARRAY: nvpair_value_uint8_array(v, (uint8_t **)&p, &n); break;
            case DATA_TYPE_INT16_ARRAY: nvpair_value_int16_array(v, (int16_t **)&p, &n); break;
            case DATA_TYPE_UINT16_ARRAY: nvpair_value_uint16_array(v, (uint16_t **)&p, &n); break;
            case DATA_TYPE_INT32_ARRAY: nvpair_value_int32_array(v, (int32_t **)&p, &n); break;
            case DATA_TYPE_UINT32_ARRAY: nvpair_value_uint32_array(v, (uint32_t **)&p, &n); break;
            case DATA_TYPE_INT64_ARRAY: nvpair_value_int64_array(v, (int64_t **)&p, &n); break;
            case DATA_TYPE_UINT64_ARRAY: nvpair_value_uint64_array(v, (uint64_t **)&p, &n); break;
            case DATA_TYPE_STRING_ARRAY: nvpair_value_string_array(v, (char ***)&p, &n); break;
            case DATA_TYPE_NVLIST_ARRAY: nvpair_value_nvlist_array(v, (nvlist_t ***)&p, &n); break;
            default: break;
            }
            got = std::to_string(n);
        }
        }
        EXPECT_EQ(got, c.check) << c.prop;
    }

    // Counts alone would not notice wrong elements, so one array each of numbers, strings and
    // lists is read in full here.
    write_hc(R"({"name": "n", "propertyGroups": [{"name": "g", "properties": [
                 {"name": "u", "uint64_array": [5, "18446744073709551615"]},
                 {"name": "s", "string_array": ["a", "b"]},
                 {"name": "f", "fmri_array": ["/a=0", "/a=1"]}]}]})");
    hold_ok(thp.get());
    int err = 0;
    nvl_ptr props(topo_prop_getprops(find(thp.get(), "n0"), &err));
    nvlist_t *g = group_of(props.get(), "g");
    uint64_t *u = nullptr;
    char **s = nullptr;
    nvlist_t **f = nullptr;
    uint_t n = 0;
    ASSERT_EQ(nvpair_value_uint64_array(value_of(g, "u"), &u, &n), 0);
    EXPECT_EQ(u[0], 5u);
    // The largest 64-bit value, written as a string between plain numbers, must survive inside an
    // array just as it does as a single value.
    EXPECT_EQ(u[1], UINT64_MAX);
    ASSERT_EQ(nvpair_value_string_array(value_of(g, "s"), &s, &n), 0);
    EXPECT_STREQ(s[1], "b");
    ASSERT_EQ(nvpair_value_nvlist_array(value_of(g, "f"), &f, &n), 0);
    char *text = nullptr;
    // Each element of an FMRI array is a complete FMRI list, which converts to text on its own.
    ASSERT_EQ(topo_fmri_nvl2str(thp.get(), f[1], &text, &err), 0);
    EXPECT_STREQ(text, "hc:///a=1");
    topo_hdl_strfree(thp.get(), text);
}

// Tells a property of the wrong type from one that is not there. "reading" exists but is a double,
// so the error is ETOPO_PROP_TYPE; a missing property and a missing group both give
// ETOPO_PROP_NOENT.
TEST(TopoProps, GetUint32)
{
    write_hc(R"({"name": "c", "children": [{"name": "T0", "facility": "sensor", "propertyGroups": [
                 {"name": "facility", "properties": [{"name": "type", "uint32": 1}, {"name": "reading", "double": 21.5}]}]}]})");
    hdl_ptr thp = open_ok();
    hold_ok(thp.get());
    tnode_t *t = find(thp.get(), "T00");
    ASSERT_NE(t, nullptr);
    struct Case {
        const char *group, *prop;
        int rc, err;
        uint32_t value;
    };
    // The group in the last case is "sensor", the kind of the facility. That is not a property
    // group, so it counts as missing.
    const Case cases[] = {
        {"facility", "type", 0, 0, 1},
        {"facility", "reading", -1, ETOPO_PROP_TYPE, 0},
        {"facility", "units", -1, ETOPO_PROP_NOENT, 0},
        {"sensor", "type", -1, ETOPO_PROP_NOENT, 0},
    };
    for (const Case &c : cases) {
        uint32_t v = 0;
        int err = 0;
        EXPECT_EQ(topo_prop_get_uint32(t, c.group, c.prop, &v, &err), c.rc) << c.group << "/" << c.prop;
        EXPECT_EQ(err, c.err) << c.group << "/" << c.prop;
        // v was set to 0 before the call, so this also shows that a failed read leaves the
        // caller's variable alone.
        EXPECT_EQ(v, c.value);
    }
}

// The switches act on one node each, so the snapshot can be held and every node found; only the
// call a switch aims at fails.
TEST(TopoProps, NodeFaultSwitches)
{
    write_hc(R"({"name": "c", "children": [
                  {"name": "r", "faults": {"resource": true}},
                  {"name": "p", "faults": {"properties": true}, "propertyGroups": [{"name": "facility",
                     "properties": [{"name": "type", "uint32": 1}]}]},
                  {"name": "g", "faults": {"propertyGroup": true}}]})");
    hdl_ptr thp = open_ok();
    hold_ok(thp.get());
    int err = 0;
    nvlist_t *res = nullptr;
    EXPECT_EQ(topo_node_resource(find(thp.get(), "r0"), &res, &err), -1);
    EXPECT_EQ(err, ETOPO_NODE_FAULT);

    tnode_t *p = find(thp.get(), "p0");
    EXPECT_EQ(topo_prop_getprops(p, &err), nullptr);
    EXPECT_EQ(err, ETOPO_NODE_FAULT);
    uint32_t v = 0;
    // The property exists in the file with the right type, so the only cause left is the switch:
    // it affects reading a single value as well as fetching the whole list.
    EXPECT_EQ(topo_prop_get_uint32(p, "facility", "type", &v, &err), -1);
    EXPECT_EQ(err, ETOPO_NODE_FAULT);

    // The last "property-group" pair of the faulty node is no list.
    nvl_ptr props(topo_prop_getprops(find(thp.get(), "g0"), &err));
    ASSERT_NE(props, nullptr);
    nvpair_t *last = nullptr;
    int count = 0;
    for (nvpair_t *q = nvlist_next_nvpair(props.get(), nullptr); q != nullptr; q = nvlist_next_nvpair(props.get(), q)) {
        last = q;
        count++;
    }
    // The two pairs are the library's "protocol" group and the faulty one. The file names no
    // machine authority, so no authority group adds a third.
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(nvpair_name(last), TOPO_PROP_GROUP);
    // The pair has the name of a property group but holds a string. Code that walks the groups
    // must check whether a pair is a list before opening it, as group_of does.
    EXPECT_EQ(nvpair_type(last), DATA_TYPE_STRING);
}

// "/" stands for the machine root, not for the root of the file system: the tree written under
// this process's own directory is found through it, just as with a null root.
TEST(TopoOpen, SlashIsTheMachineRoot)
{
    write_hc(kTree);
    int err = 0;
    hdl_ptr thp(topo_open(TOPO_VERSION, "/", &err));
    ASSERT_NE(thp, nullptr) << topo_strerror(err);
    hold_ok(thp.get());
    EXPECT_NE(find(thp.get(), "chassis0"), nullptr);
}

// The narrower open takes an enumerator and a list of schemes. The schemes decide what can be
// walked later, and bad arguments are refused by the open itself.
TEST(TopoOpen, SpecificEnumeratorAndSchemes)
{
    write_hc(kTree);
    const char *both[] = {"hc", "dev"};
    const char *dev[] = {"dev"};
    const char *bad[] = {"hc", "mem"};
    const char *null_scheme[] = {nullptr};
    int err = 0;
    hdl_ptr thp(topo_open_specific(TOPO_VERSION, "/", "disk", both, 2, &err));
    ASSERT_NE(thp, nullptr) << topo_strerror(err);
    // The enumerator named is "disk", yet bay0 is found, so the tree is not cut down to nodes of
    // that name.
    hold_ok(thp.get());
    EXPECT_NE(find(thp.get(), "bay0"), nullptr);

    // Without "hc" there is no tree to walk.
    hdl_ptr devonly(topo_open_specific(TOPO_VERSION, nullptr, "disk", dev, 1, &err));
    ASSERT_NE(devonly, nullptr);
    hold_ok(devonly.get());
    Visits v;
    err = 0;
    // The hold worked, so a snapshot is there; the walk fails because this handle was opened
    // without the scheme it asks for. The error therefore differs from ETOPO_HDL_NOSNAP.
    EXPECT_EQ(topo_walk_init(devonly.get(), FM_FMRI_SCHEME_HC, record, &v, &err), nullptr);
    EXPECT_EQ(err, ETOPO_WALK_NOTFOUND);

    struct Case {
        int version;
        const char *enumerator;
        const char *const *schemes;
        int n;
        int err;
    };
    // Each case changes one thing in a call that works otherwise: an empty or null enumerator, a
    // count of 0, no list, an unknown scheme, a null entry in the list, and the wrong version.
    const Case cases[] = {
        {TOPO_VERSION, "", both, 2, ETOPO_HDL_INVAL},       {TOPO_VERSION, nullptr, both, 2, ETOPO_HDL_INVAL},
        {TOPO_VERSION, "disk", both, 0, ETOPO_HDL_INVAL},   {TOPO_VERSION, "disk", nullptr, 1, ETOPO_HDL_INVAL},
        {TOPO_VERSION, "disk", bad, 2, ETOPO_HDL_INVAL},    {TOPO_VERSION, "disk", null_scheme, 1, ETOPO_HDL_INVAL},
        {2, "disk", both, 2, ETOPO_HDL_ABIVER},
    };
    for (const Case &c : cases) {
        err = 0;
        EXPECT_EQ(topo_open_specific(c.version, "/", c.enumerator, c.schemes, c.n, &err), nullptr);
        EXPECT_EQ(err, c.err) << (c.enumerator ? c.enumerator : "(null)") << " " << c.n;
    }
}

// The string counterpart of GetUint32, with one difference for callers: the value is a new string
// that has to be released through the handle.
TEST(TopoProps, GetString)
{
    write_hc(R"({"name": "disk", "propertyGroups": [{"name": "storage", "properties": [
                 {"name": "logical-disk", "string": "c0t1d0"}, {"name": "size", "uint64": 5}]}]},
                {"name": "p", "faults": {"properties": true}})");
    hdl_ptr thp = open_ok();
    hold_ok(thp.get());
    tnode_t *d = find(thp.get(), "disk0");
    char *v = nullptr;
    int err = 0;
    ASSERT_EQ(topo_prop_get_string(d, "storage", "logical-disk", &v, &err), 0);
    EXPECT_STREQ(v, "c0t1d0");
    topo_hdl_strfree(thp.get(), v);
    struct Case {
        tnode_t *node;
        const char *group, *prop;
        int err;
    };
    // p0 has no "storage" group either, but the fault is reported before anything is looked up, so
    // the error is ETOPO_NODE_FAULT and not ETOPO_PROP_NOENT.
    const Case cases[] = {
        {d, "storage", "size", ETOPO_PROP_TYPE},
        {d, "storage", "model", ETOPO_PROP_NOENT},
        {d, "io", "logical-disk", ETOPO_PROP_NOENT},
        {find(thp.get(), "p0"), "storage", "logical-disk", ETOPO_NODE_FAULT},
    };
    for (const Case &c : cases) {
        v = nullptr;
        err = 0;
        EXPECT_EQ(topo_prop_get_string(c.node, c.group, c.prop, &v, &err), -1) << c.prop;
        EXPECT_EQ(err, c.err) << c.prop;
        // On failure no string is handed out, so a caller has nothing to release.
        EXPECT_EQ(v, nullptr);
    }
}

// The two "ident" nodes differ only in kind, so a write that went by name alone would hit the
// wrong one or both. The indicator comes first and is the one a child walk meets first. "fail"
// refuses writes, and bay 3 gives a test something to keep when it drops bay 2.
const char *const kLeds = R"({"name": "bay", "instance": 2, "children": [
    {"name": "ident", "facility": "indicator", "propertyGroups": [{"name": "facility", "properties": [
       {"name": "type", "uint32": 1}, {"name": "mode", "uint32": 0}, {"name": "label", "string": "L"}]}]},
    {"name": "ident", "facility": "sensor", "propertyGroups": [{"name": "facility", "properties": [
       {"name": "mode", "uint32": 0}]}]},
    {"name": "fail", "facility": "indicator", "faults": {"write": true}, "propertyGroups": [
       {"name": "facility", "properties": [{"name": "mode", "uint32": 0}]}]}]},
  {"name": "bay", "instance": 3})";

// The mode property of a facility of bay 2 in a fresh snapshot; -1 when missing.
int64_t mode_of(const std::string &facility, const char *prop = "mode")
{
    // Opens a handle and takes a snapshot of its own, so the answer comes from the file and not
    // from what the calling test has in memory.
    hdl_ptr thp = open_ok();
    hold_ok(thp.get());
    // The node is matched by the end of its FMRI, for example "/bay=2?indicator=ident", because
    // name and instance are the same for the sensor and the indicator called ident.
    struct Arg {
        std::string want;
        tnode_t *node = nullptr;
        topo_hdl_t *thp;
    } a{"/bay=2?" + facility, nullptr, thp.get()};
    int err = 0;
    topo_walk_t *w = topo_walk_init(thp.get(), FM_FMRI_SCHEME_HC, [](topo_hdl_t *h, tnode_t *n, void *arg) {
        auto *x = static_cast<Arg *>(arg);
        std::string f = fmri_of(h, n);
        // The length has to be compared first: the sizes are unsigned, so subtracting a longer
        // text from a shorter one would wrap to a huge position.
        if (f.size() >= x->want.size() && f.compare(f.size() - x->want.size(), x->want.size(), x->want) == 0) {
            x->node = n;
            return TOPO_WALK_TERMINATE;
        }
        return TOPO_WALK_NEXT;
    }, &a, &err);
    topo_walk_step(w, TOPO_WALK_CHILD);
    topo_walk_fini(w);
    uint32_t v = 0;
    if (a.node == nullptr || topo_prop_get_uint32(a.node, "facility", prop, &v, &err) != 0)
        return -1;
    // The return type is wider than the property, so -1 for "missing" cannot be mistaken for any
    // 32-bit value. The value is read while thp is still open, as the node goes with the handle.
    return v;
}

// A write changes both the held snapshot and the file. The first is read back through the same
// node, the second through mode_of, which starts from the file.
TEST(TopoProps, SetUint32PersistsForTheNextHold)
{
    write_hc(kLeds);
    hdl_ptr thp = open_ok();
    hold_ok(thp.get());
    FindArg f{"ident0"};
    int err = 0;
    topo_walk_t *w = topo_walk_init(thp.get(), FM_FMRI_SCHEME_HC, find_cb, &f, &err);
    topo_walk_step(w, TOPO_WALK_CHILD);
    topo_walk_fini(w);
    ASSERT_NE(f.node, nullptr);
    // Makes sure the walk stopped at the indicator and not at the sensor of the same name;
    // otherwise the checks on the two would be the wrong way round.
    ASSERT_EQ(fmri_of(thp.get(), f.node), "hc:///bay=2?indicator=ident");
    ::chmod(topo_file().c_str(), 0640);

    ASSERT_EQ(topo_prop_set_uint32(f.node, "facility", "mode", TOPO_PROP_MUTABLE, 1, &err), 0) << topo_strerror(err);
    uint32_t v = 0;
    ASSERT_EQ(topo_prop_get_uint32(f.node, "facility", "mode", &v, &err), 0);
    EXPECT_EQ(v, 1u);  // the held snapshot has it
    EXPECT_EQ(mode_of("indicator=ident"), 1);  // and so does every later hold
    EXPECT_EQ(mode_of("sensor=ident"), 0);  // the sensor of the same name is another node
    struct stat st;
    ASSERT_EQ(::stat(topo_file().c_str(), &st), 0);
    // The mode was set to 0640 before the write and must still be there after it, so rewriting the
    // file does not reset its permissions. The mask drops the bits that tell the kind of file.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A property the group lacks is added to it, in the snapshot and the file.
    ASSERT_EQ(topo_prop_set_uint32(f.node, "facility", "brightness", TOPO_PROP_IMMUTABLE, 7, &err), 0);
    ASSERT_EQ(topo_prop_get_uint32(f.node, "facility", "brightness", &v, &err), 0);
    EXPECT_EQ(v, 7u);
    // Read through a new hold, which shows that the added property reached the file and that
    // marking it immutable did not keep it out.
    EXPECT_EQ(mode_of("indicator=ident", "brightness"), 7);
}

// Whatever the reason for a refusal, neither the file nor the held value may change. The table
// covers refusals by argument, by type and by fault switch; the part after it covers a file that
// changed underneath the snapshot.
TEST(TopoProps, SetUint32Refusals)
{
    write_hc(kLeds);
    hdl_ptr thp = open_ok();
    hold_ok(thp.get());
    FindArg ident{"ident0"}, fail{"fail0"};
    int err = 0;
    // Both nodes are looked up in one snapshot, so they stay valid together for the whole table.
    for (FindArg *f : {&ident, &fail}) {
        topo_walk_t *w = topo_walk_init(thp.get(), FM_FMRI_SCHEME_HC, find_cb, f, &err);
        topo_walk_step(w, TOPO_WALK_CHILD);
        topo_walk_fini(w);
        ASSERT_NE(f->node, nullptr);
    }
    std::string before = hmon_test::read_file(topo_file());
    struct Case {
        tnode_t *node;
        const char *group, *prop;
        int flag, err;
    };
    // A missing group is refused even though a missing property would be added: the write extends
    // groups but does not create them. "label" is a string and "resource" an FMRI, so neither can
    // take a number. 2 is neither of the two mutability flags.
    const Case cases[] = {
        {ident.node, "facility", "label", TOPO_PROP_MUTABLE, ETOPO_PROP_TYPE},
        {ident.node, "storage", "mode", TOPO_PROP_MUTABLE, ETOPO_PROP_NOENT},
        {ident.node, "protocol", "resource", TOPO_PROP_MUTABLE, ETOPO_PROP_TYPE},
        {ident.node, "facility", "mode", 2, ETOPO_HDL_INVAL},
        {fail.node, "facility", "mode", TOPO_PROP_MUTABLE, ETOPO_PROP_WRITE},
        {nullptr, "facility", "mode", TOPO_PROP_MUTABLE, ETOPO_HDL_INVAL},
    };
    for (const Case &c : cases) {
        err = 0;
        EXPECT_EQ(topo_prop_set_uint32(c.node, c.group, c.prop, c.flag, 1, &err), -1) << c.prop;
        EXPECT_EQ(err, c.err) << c.group << "/" << c.prop;
    }
    EXPECT_EQ(hmon_test::read_file(topo_file()), before);
    // Starts at 9 so that the 0 expected below can only come from the read.
    uint32_t v = 9;
    ASSERT_EQ(topo_prop_get_uint32(fail.node, "facility", "mode", &v, &err), 0);
    EXPECT_EQ(v, 0u);

    // A file that no longer holds the node refuses the write and keeps the snapshot as it was.
    write_hc(R"({"name": "bay", "instance": 3})");
    StderrCapture cap;
    err = 0;
    // The node is still valid in the snapshot but gone from the file. The new value must not stay
    // in memory when it could not be stored, so the read below still gives 0, not 1.
    EXPECT_EQ(topo_prop_set_uint32(ident.node, "facility", "mode", TOPO_PROP_MUTABLE, 1, &err), -1);
    EXPECT_EQ(err, ETOPO_PROP_WRITE);
    EXPECT_NE(cap.text().find("libtopo: " + topo_file() + ": no longer holds the node ident"), std::string::npos);
    ASSERT_EQ(topo_prop_get_uint32(ident.node, "facility", "mode", &v, &err), 0);
    EXPECT_EQ(v, 0u);
}

// A write replaces the whole file, so two writers can undo each other even though they touch
// different LEDs. If process a read the file when b stood at 5, b then wrote 6, and a wrote back
// its own copy, b would be at 5 again and finish at 39, not 40.
TEST(TopoProps, WritersInTwoProcessesLoseNothing)
{
    write_hc(R"({"name": "bay", "instance": 2, "children": [
        {"name": "a", "facility": "indicator", "propertyGroups": [{"name": "facility", "properties": [{"name": "mode", "uint32": 0}]}]},
        {"name": "b", "facility": "indicator", "propertyGroups": [{"name": "facility", "properties": [{"name": "mode", "uint32": 0}]}]}]})");
    const int rounds = 40;
    std::vector<pid_t> kids;
    // Each process has an LED to itself, so its count is raised by nobody else. Reading the value
    // and writing it back plus one is then sound without a lock around the pair.
    for (const char *name : {"a0", "b0"}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each round holds afresh and counts its own LED up by one: a
            // write of the other process that lost this one's shows as a
            // count below the number of rounds.
            for (int i = 1; i <= rounds; i++) {
                int err = 0;
                topo_hdl_t *h = topo_open(TOPO_VERSION, nullptr, &err);
                char *uuid = h ? topo_snap_hold(h, nullptr, &err) : nullptr;
                if (uuid == nullptr)
                    _exit(2);
                free(uuid);
                tnode_t *n = find(h, name);
                uint32_t count = 0;
                // The exit codes tell where a child gave up: 2 for the open or the hold, 3 for
                // finding, reading or writing. The children leave through _exit, which skips the
                // exit handlers and stream flushing they inherited from the test process.
                if (n == nullptr || topo_prop_get_uint32(n, "facility", "mode", &count, &err) != 0 ||
                    topo_prop_set_uint32(n, "facility", "mode", TOPO_PROP_MUTABLE, count + 1, &err) != 0)
                    _exit(3);
                topo_close(h);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    // Both children must be gone before the counts are read below, or a round could still be under
    // way.
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Checked from the file with a new hold for each LED: both have to show all 40 rounds.
    EXPECT_EQ(mode_of("indicator=a"), rounds);
    EXPECT_EQ(mode_of("indicator=b"), rounds);
}

// A lock file that another user's process holds (it could read the file
// once) fails the write once its bound has passed, with ETOPO_PROP_WRITE
// and the file unchanged; when the holder goes, the write is made.
TEST(TopoProps, ALockHeldByAnotherUserFailsTheWrite)
{
    write_hc(kLeds);
    hdl_ptr thp = open_ok();
    hold_ok(thp.get());
    tnode_t *ident = find(thp.get(), "ident0");
    ASSERT_NE(ident, nullptr);
    const std::string lock = topo_dir() + "/topo.lock", before = hmon_test::read_file(topo_file());
    // Earlier writes may have left a lock file behind; the helper is to start without one.
    fs::remove(lock);
    hmon_test::LockHeldByAnotherUser holder(lock);
    if (!holder.held())
        GTEST_SKIP() << "this machine cannot run a process as uid 65534";
    int err = 0;
    StderrCapture cap;
    // Wraps one and the same write so that it can be tried twice, while the lock is held and after
    // it is released. The error goes to err of the test, which is captured by reference.
    auto set = [&] { return topo_prop_set_uint32(ident, "facility", "mode", TOPO_PROP_MUTABLE, 1, &err); };
    // The helper returns an optional, so there are two ways to fail: a result other than -1, or no
    // result at all, which is the case the message describes.
    EXPECT_EQ(holder.while_held(set), std::optional<int>(-1)) << "the write waited for the lock without a bound";
    EXPECT_EQ(err, ETOPO_PROP_WRITE);
    // The message names the lock file and not the topology file, with the system's text for a lock
    // that could not be had. Someone reading the log can then see that the file itself was not the
    // trouble.
    EXPECT_NE(cap.text().find("libtopo: " + lock + ": " + strerror(EWOULDBLOCK)), std::string::npos) << cap.text();
    EXPECT_EQ(hmon_test::read_file(topo_file()), before);
    holder.release();
    // The same node in the same snapshot is written again without a new hold, so the refused
    // attempt did not leave the handle in a state that blocks later writes.
    EXPECT_EQ(set(), 0) << topo_strerror(err);
    EXPECT_EQ(mode_of("indicator=ident"), 1);
}

// Covers the texts for known values, the hexadecimal form for unknown ones, and the behaviour at
// the end of the buffer.
TEST(TopoNames, Tables)
{
    struct Case {
        // A plain function pointer, so that functions with different parameters fit one table. The
        // lambdas below capture nothing, and the "+" in front of them in the table converts each
        // to this type.
        std::string (*name)(unsigned);
        unsigned value;
        const char *text;
    };
    auto sensor = [](unsigned v) { char b[48]; topo_sensor_type_name(v, b, sizeof(b)); return std::string(b); };
    auto units = [](unsigned v) { char b[48]; topo_sensor_units_name((uint8_t)v, b, sizeof(b)); return std::string(b); };
    auto led = [](unsigned v) { char b[48]; topo_led_type_name((uint8_t)v, b, sizeof(b)); return std::string(b); };
    auto mode = [](unsigned v) { char b[48]; topo_led_state_name((uint8_t)v, b, sizeof(b)); return std::string(b); };
    auto temp_state = [](unsigned v) {
        char b[48]; topo_sensor_state_name(TOPO_SENSOR_TYPE_TEMP, (uint8_t)v, b, sizeof(b)); return std::string(b);
    };
    auto psu_state = [](unsigned v) {
        char b[48]; topo_sensor_state_name(TOPO_SENSOR_TYPE_POWER_SUPPLY, (uint8_t)v, b, sizeof(b)); return std::string(b);
    };
    // 0x77 stands for a sensor type without a table of state names, so each set bit has to be
    // printed as a number.
    auto odd_state = [](unsigned v) {
        char b[48]; topo_sensor_state_name(0x77, (uint8_t)v, b, sizeof(b)); return std::string(b);
    };
    // Types and units give one name or a number of at least two digits: 9 is "0x09" and 200 is
    // "0xc8". States are sets of bits, joined by "|": 0x18 is 0x08 and 0x10 and gives two names,
    // and 0x05 of the unknown type gives "0x01|0x04". A state of 0 is "OK" for the temperature
    // sensor, not an empty text.
    const Case cases[] = {
        {+sensor, TOPO_SENSOR_TYPE_TEMP, "TEMP"},
        {+sensor, TOPO_SENSOR_TYPE_FAN, "FAN"},
        {+sensor, TOPO_SENSOR_TYPE_PRESENCE, "PRESENCE"},
        {+sensor, 0, "0x00"},
        {+sensor, 0x1234, "0x1234"},
        {+units, 2, "DEGREES_F"},
        {+units, 18, "RPM"},
        {+units, 200, "0xc8"},
        {+led, TOPO_LED_TYPE_LOCATE, "LOCATE"},
        {+led, 9, "0x09"},
        {+mode, TOPO_LED_STATE_BLINK, "BLINK"},
        {+mode, 3, "0x03"},
        {+temp_state, 0, "OK"},
        {+temp_state, 0x18, "UPPER_NON_CRITICAL|UPPER_CRITICAL"},
        {+psu_state, 0x03, "PRESENT|FAILURE"},
        {+psu_state, 0x80, "0x80"},
        {+odd_state, 0x05, "0x01|0x04"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.name(c.value), c.text) << c.value;

    // Texts never overrun their buffer: a short buffer gets a truncated, terminated text.
    char small[8];
    // Fills the buffer with a letter so that the terminating zero must come from the call. A
    // buffer that happened to hold zeros would hide a missing one.
    std::memset(small, 'x', sizeof(small));
    topo_sensor_state_name(TOPO_SENSOR_TYPE_TEMP, 0x3f, small, sizeof(small));
    // Eight bytes leave room for seven characters and the zero, so the first name is cut after
    // "LOWER_N".
    EXPECT_STREQ(small, "LOWER_N");
    char b47[48];
    topo_sensor_state_name(TOPO_SENSOR_TYPE_TEMP, 0x3f, b47, sizeof(b47));
    // With six bits set the full text is longer than the buffer, so it is cut to exactly 47
    // characters plus the zero. The size passed to the call counts the zero as well.
    EXPECT_EQ(std::strlen(b47), 47u);
}

TEST(TopoStrerror, EveryCodeHasItsOwnText)
{
    std::set<std::string> texts;
    // The loop takes in both ends and needs the codes to be consecutive. A code added after
    // ETOPO_PROP_WRITE is not covered until the bound is moved. insert reports false in second
    // when a text is already in the set, so two codes sharing a text fail at the later one.
    for (int e = ETOPO_UNKNOWN; e <= ETOPO_PROP_WRITE; e++)
        EXPECT_TRUE(texts.insert(topo_strerror(e)).second) << e;
    EXPECT_STREQ(topo_strerror(0), "no error");
    // A number outside the range of codes gets the text of the unknown error, so callers can print
    // whatever they have without checking it first.
    EXPECT_STREQ(topo_strerror(-5), topo_strerror(ETOPO_UNKNOWN));
}

} // namespace
