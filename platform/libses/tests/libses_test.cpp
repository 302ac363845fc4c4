// libses against real enclosure descriptions and device nodes under this
// process's machine root: the open through a relative /dev/es link, the
// snapshot tree with every property type, walks that prune and terminate,
// the identify control written to the file and seen by the next snapshot,
// the refused controls, the fault switches, and the opens that must fail
// (malformed files named, nodes that are missing or outside /devices).

#include <libses.h>

#include <plat_dev.h>
#include <plat_root.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace fs = std::filesystem;

namespace {

const std::string &root = hmon_test::process_machine_root();

// Written as the description needs it; the tests add "/devices" in front and the minor name ":0"
// behind to get the node's path.
const char *const enc_path = "/pci@0,0/pci1000,30e0@0/iport@f0/enclosure@w500304800a1b2c3d,0";

// Turns a path inside the machine into the one the host's file functions need.
std::string host(const std::string &rel)
{
    return std::string(plat_root()) + rel;
}

// The deleters close targets and free snapshots even when a failing ASSERT leaves the test body
// early.
struct target_closer {
    void operator()(ses_target_t *t) const { ses_close(t); }
};
using target_ptr = std::unique_ptr<ses_target_t, target_closer>;
struct snap_freer {
    void operator()(ses_snap_t *s) const { ses_snapshot_free(s); }
};
using snap_ptr = std::unique_ptr<ses_snap_t, snap_freer>;

// Three elements: bay 0 with two SAS phys, an NVMe bay 1, and a power supply.
const char *const elements = R"([
  {"ses-element-type": 23, "ses-bay-number": 0,
   "ses-sas-phys": [{"ses-sas-address": "0x5000CCA2A1B2C002"}, {"ses-sas-address": 0}]},
  {"ses-element-type": 1, "ses-bay-number": 1, "ses-identify": true,
   "ses-nvme-ports": [{"ses-nvme-bus": 3, "ses-nvme-device": 0, "ses-nvme-function": 1}]},
  {"ses-element-type": 2}])";

// With {"open": true} as faults the text becomes {"faults": {"open": true}, "enclosures": [...]};
// with an empty string the member is left out altogether.
void write_description(const std::string &faults = "", const std::string &els = elements)
{
    std::string text = "{" + (faults.empty() ? "" : "\"faults\": " + faults + ", ") +
                       R"("enclosures": [{"path": ")" + enc_path + R"(", "driver": "ses", "elements": )" + els + "}]}";
    // Written beside the description and then renamed over it, so no file with ".tmp" in its name
    // remains to disturb the later check for temporaries left by the library.
    std::string tmp = host("/platform/ses.json.tmp");
    hmon_test::write_file(tmp, text);
    fs::rename(tmp, host("/platform/ses.json"));
}

// Every test starts from the same machine: one enclosure node, a link to it, and the three-element
// description without fault switches.
class Libses : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing the directories keeps a test from seeing the switches, links or lock file of
        // the one before.
        fs::remove_all(host("/platform"));
        fs::remove_all(host("/dev"));
        fs::remove_all(host("/devices"));
        std::string node = std::string("/devices") + enc_path + ":0";
        // A fatal failure here makes gtest skip the test body, which could do nothing useful
        // without the node.
        ASSERT_EQ(plat_dev_mknod(node.c_str(), "ses", 300, 0, nullptr, 0644), 0);
        fs::create_directories(host("/dev/es"));
        // The link is relative: two steps up from /dev/es is the machine root, so it resolves
        // there and not at the host's root.
        fs::create_symlink("../../devices" + std::string(enc_path) + ":0", host("/dev/es/ses0"));
        write_description();
    }

    // Uses EXPECT because ASSERT needs a void function. After a failure the null target goes on to
    // ses_snapshot(), which answers it with ESES_INVALID.
    static target_ptr open_ok(const char *path = "/dev/es/ses0")
    {
        ses_target_t *t = ses_open(LIBSES_VERSION, path);
        EXPECT_NE(t, nullptr) << ses_errmsg();
        return target_ptr(t);
    }

    // The nodes of a fresh snapshot, in walk order.
    struct walked {
        // Keeps the node pointers below valid: they belong to the snapshot, so the two travel
        // together.
        snap_ptr snap;
        std::vector<ses_node_t *> nodes;
    };
    // A failed snapshot leaves the list empty, and the size assertion in the tests then stops them
    // before they index it. The callback has no captures, as a plain function pointer requires,
    // and gets the vector through arg.
    static walked walk_all(ses_target_t *t)
    {
        walked w{snap_ptr(ses_snapshot(t)), {}};
        EXPECT_NE(w.snap, nullptr) << ses_errmsg();
        if (w.snap)
            ses_walk(w.snap.get(), [](ses_node_t *n, void *arg) {
                static_cast<std::vector<ses_node_t *> *>(arg)->push_back(n);
                return SES_WALK_ACTION_CONTINUE;
            }, &w.nodes);
        return w;
    }

    static bool identify(ses_node_t *n)
    {
        boolean_t on = B_FALSE;
        // The lookup has to succeed as well: the property is expected on every element, even where
        // the file does not mention it.
        EXPECT_EQ(nvlist_lookup_boolean_value(ses_node_props(n), SES_PROP_IDENT, &on), 0);
        return on == B_TRUE;
    }

    // The op parameter lets a test send an unknown control with an otherwise valid argument. The
    // list can be freed straight after the call, since the control takes just the boolean out of
    // it.
    static int set_identify(ses_node_t *n, bool on, const char *op = SES_CTL_OP_SETPROP)
    {
        nvlist_t *arg = nullptr;
        nvlist_alloc(&arg, NV_UNIQUE_NAME, 0);
        nvlist_add_boolean_value(arg, SES_PROP_IDENT, on ? B_TRUE : B_FALSE);
        int ret = ses_node_ctl(n, op, arg);
        nvlist_free(arg);
        return ret;
    }
};

TEST_F(Libses, SnapshotHoldsTheTargetItsEnclosureAndEveryElementWithItsProperties)
{
    target_ptr t = open_ok();
    walked w = walk_all(t.get());
    // One target, one enclosure and three elements. Preorder puts them at 0, 1 and 2 to 4,
    // positions that the other tests use too.
    ASSERT_EQ(w.nodes.size(), 5u);
    EXPECT_EQ(ses_node_type(w.nodes[0]), SES_NODE_TARGET);
    EXPECT_EQ(ses_node_type(w.nodes[1]), SES_NODE_ENCLOSURE);
    for (size_t i = 2; i < 5; i++)
        EXPECT_EQ(ses_node_type(w.nodes[i]), SES_NODE_ELEMENT);

    nvlist_t *bay0 = ses_node_props(w.nodes[2]);
    uint64_t v = 0;
    ASSERT_EQ(nvlist_lookup_uint64(bay0, SES_PROP_ELEMENT_TYPE, &v), 0);
    EXPECT_EQ(v, 23u);
    // v still holds 23 from the lookup before, so the 0 expected next must come from the bay
    // number.
    ASSERT_EQ(nvlist_lookup_uint64(bay0, SES_PROP_BAY_NUMBER, &v), 0);
    EXPECT_EQ(v, 0u);
    nvlist_t **phys = nullptr;
    uint_t n = 0;
    ASSERT_EQ(nvlist_lookup_nvlist_array(bay0, SES_SAS_PROP_PHYS, &phys, &n), 0);
    ASSERT_EQ(n, 2u);
    // The two phys cover both spellings of an address: a text, here with upper-case digits, and a
    // plain integer.
    ASSERT_EQ(nvlist_lookup_uint64(phys[0], SES_SAS_PROP_ADDR, &v), 0);
    EXPECT_EQ(v, 0x5000cca2a1b2c002ull);
    ASSERT_EQ(nvlist_lookup_uint64(phys[1], SES_SAS_PROP_ADDR, &v), 0);
    EXPECT_EQ(v, 0u);
    // Bay 0 has no identify member in the file, so this shows the default that the reader stores.
    EXPECT_FALSE(identify(w.nodes[2]));
    // An array absent from the file must be absent from the list, not present and empty.
    EXPECT_FALSE(nvlist_exists(bay0, SES_NVME_PROP_PORTS));

    nvlist_t *bay1 = ses_node_props(w.nodes[3]);
    nvlist_t **ports = nullptr;
    ASSERT_EQ(nvlist_lookup_nvlist_array(bay1, SES_NVME_PROP_PORTS, &ports, &n), 0);
    ASSERT_EQ(n, 1u);
    // The start values differ from the expected 3, 0 and 1, so a lookup that wrote nothing could
    // not pass.
    uint8_t b = 0, d = 9, f = 0;
    EXPECT_EQ(nvlist_lookup_uint8(ports[0], SES_NVME_PROP_BUS, &b), 0);
    EXPECT_EQ(nvlist_lookup_uint8(ports[0], SES_NVME_PROP_DEVICE, &d), 0);
    EXPECT_EQ(nvlist_lookup_uint8(ports[0], SES_NVME_PROP_FUNCTION, &f), 0);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(f, 1);
    EXPECT_TRUE(identify(w.nodes[3]));

    nvlist_t *psu = ses_node_props(w.nodes[4]);
    ASSERT_EQ(nvlist_lookup_uint64(psu, SES_PROP_ELEMENT_TYPE, &v), 0);
    EXPECT_EQ(v, 2u);
    // The bay number is optional, and no 0 is made up for an element without one, which would look
    // like bay 0.
    EXPECT_FALSE(nvlist_exists(psu, SES_PROP_BAY_NUMBER));
}

TEST_F(Libses, WalkPrunesAndTerminatesAsTheCallbackSays)
{
    target_ptr t = open_ok();
    snap_ptr s(ses_snapshot(t.get()));
    ASSERT_NE(s, nullptr);
    // Carries the answer to give at the enclosure into the callback, and the numbers of nodes and
    // elements seen back out.
    struct count {
        ses_walk_action_t at_enclosure;
        int elements = 0;
        int nodes = 0;
    };
    auto fn = [](ses_node_t *n, void *arg) {
        auto *c = static_cast<count *>(arg);
        c->nodes++;
        if (ses_node_type(n) == SES_NODE_ENCLOSURE)
            return c->at_enclosure;
        // Ends the walk at the second of three elements, so that a walk which ignored the answer
        // would show in the count.
        if (ses_node_type(n) == SES_NODE_ELEMENT && ++c->elements == 2)
            return SES_WALK_ACTION_TERMINATE;
        return SES_WALK_ACTION_CONTINUE;
    };
    count pruned{SES_WALK_ACTION_PRUNE};
    EXPECT_EQ(ses_walk(s.get(), fn, &pruned), 0);
    // The target and the enclosure; pruning at the enclosure skips all three elements.
    EXPECT_EQ(pruned.nodes, 2);
    count stopped{SES_WALK_ACTION_CONTINUE};
    EXPECT_EQ(ses_walk(s.get(), fn, &stopped), 0);
    // Target, enclosure and two elements; the third is not visited. The walk still returns 0, as
    // ending early is no failure.
    EXPECT_EQ(stopped.nodes, 4);
    // The null snapshot is refused before the callback could run.
    EXPECT_EQ(ses_walk(nullptr, fn, &stopped), -1);
    EXPECT_EQ(ses_errno(), ESES_INVALID);
}

TEST_F(Libses, IdentifyControlRewritesTheFileAndTheNextSnapshotSeesIt)
{
    // A mode other than the 0644 that store_identify() passes on, so the check further down can
    // tell a kept mode from a newly given one.
    chmod(host("/platform/ses.json").c_str(), 0640);
    target_ptr t = open_ok();
    walked w = walk_all(t.get());
    ASSERT_EQ(set_identify(w.nodes[2], true), 0) << ses_errmsg();
    // The snapshot taken before the control shows the change as well, because the control also
    // updates the node's own list.
    EXPECT_TRUE(identify(w.nodes[2]));
    // Bay 1 starts with the LED on, so the test switches in both directions.
    ASSERT_EQ(set_identify(w.nodes[3], false), 0) << ses_errmsg();

    // Another target, as another process would open it, reads the new state.
    target_ptr again = open_ok();
    walked w2 = walk_all(again.get());
    ASSERT_EQ(w2.nodes.size(), 5u);
    EXPECT_TRUE(identify(w2.nodes[2]));
    EXPECT_FALSE(identify(w2.nodes[3]));
    // The power supply was not addressed; a control that hit the wrong index would show here.
    EXPECT_FALSE(identify(w2.nodes[4]));
    // The rest of the element stays as it was, the file keeps its mode, no temporary is left.
    nvlist_t **phys = nullptr;
    uint_t n = 0;
    EXPECT_EQ(nvlist_lookup_nvlist_array(ses_node_props(w2.nodes[2]), SES_SAS_PROP_PHYS, &phys, &n), 0);
    EXPECT_EQ(n, 2u);
    struct stat st;
    ASSERT_EQ(stat(host("/platform/ses.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    for (const auto &e : fs::directory_iterator(host("/platform")))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    // Bay 1 was switched off above, so the one "true" left in the text is bay 0's.
    EXPECT_NE(hmon_test::read_file(host("/platform/ses.json")).find("\"ses-identify\": true"), std::string::npos);
}

TEST_F(Libses, RefusedControlsChangeNothing)
{
    target_ptr t = open_ok();
    walked w = walk_all(t.get());
    // The file's text is compared as a whole, so even a rewrite that only changed the formatting
    // would be noticed.
    std::string before = hmon_test::read_file(host("/platform/ses.json"));

    EXPECT_EQ(set_identify(w.nodes[2], true, "ses-ctl-reset"), -1);
    EXPECT_EQ(ses_errno(), ESES_NOTSUP);
    // A valid control on the enclosure node gets the same code as an unknown control on an
    // element.
    EXPECT_EQ(set_identify(w.nodes[1], true), -1);
    EXPECT_EQ(ses_errno(), ESES_NOTSUP);
    nvlist_t *arg = nullptr;
    nvlist_alloc(&arg, NV_UNIQUE_NAME, 0);
    // The right name with the wrong type: a number 1 is not taken for a boolean.
    nvlist_add_uint32(arg, SES_PROP_IDENT, 1);
    EXPECT_EQ(ses_node_ctl(w.nodes[2], SES_CTL_OP_SETPROP, arg), -1);
    EXPECT_EQ(ses_errno(), ESES_BAD_PROP);
    nvlist_free(arg);
    // An empty list is a malformed request, ESES_INVALID, and not a property that cannot be set.
    nvlist_alloc(&arg, NV_UNIQUE_NAME, 0);
    EXPECT_EQ(ses_node_ctl(w.nodes[2], SES_CTL_OP_SETPROP, arg), -1);
    EXPECT_EQ(ses_errno(), ESES_INVALID);
    nvlist_free(arg);
    EXPECT_EQ(hmon_test::read_file(host("/platform/ses.json")), before);

    // The element went away between snapshot and control.
    write_description("", R"([{"ses-element-type": 23, "ses-bay-number": 0}])");
    std::string shorter = hmon_test::read_file(host("/platform/ses.json"));
    // This node has index 1, but the file now holds element 0 alone, so the lookup under the lock
    // finds nothing and ENOENT becomes ESES_NOENT.
    EXPECT_EQ(set_identify(w.nodes[3], true), -1);
    EXPECT_EQ(ses_errno(), ESES_NOENT);
    EXPECT_EQ(hmon_test::read_file(host("/platform/ses.json")), shorter);
    // None of the refused controls on this node reached the step that updates its list.
    EXPECT_FALSE(identify(w.nodes[2]));
}

// A lock file that another user's process holds (it could read the file
// once) fails the control once its bound has passed, with ESES_IO and the
// file unchanged; when the holder goes, the control is made.
TEST_F(Libses, ALockHeldByAnotherUserFailsTheControl)
{
    // Target and snapshot are made before the lock is held, so the control is the only call that
    // meets it.
    target_ptr t = open_ok();
    walked w = walk_all(t.get());
    const std::string lock = host("/platform/ses.lock"), before = hmon_test::read_file(host("/platform/ses.json"));
    hmon_test::LockHeldByAnotherUser holder(lock);
    if (!holder.held())
        GTEST_SKIP() << "this machine cannot run a process as uid 65534";
    ses_errno_t err = ESES_NONE;  // the library's errors are the calling thread's
    std::string why;
    // Code and message are copied inside the lambda, on whichever thread runs it, because another
    // thread would read its own values.
    auto control = [&] {
        int ret = set_identify(w.nodes[2], true);
        err = ses_errno();
        why = ses_errmsg();
        return ret;
    };
    EXPECT_EQ(holder.while_held(control), std::optional<int>(-1)) << "the control waited for the lock without a bound";
    EXPECT_EQ(err, ESES_IO);
    // The message names the lock file, not the description, so a user can see what the control was
    // waiting for.
    EXPECT_EQ(why, lock + ": " + strerror(EWOULDBLOCK));
    EXPECT_EQ(hmon_test::read_file(host("/platform/ses.json")), before);
    holder.release();
    EXPECT_EQ(set_identify(w.nodes[2], true), 0) << ses_errmsg();
    // The temporary target and snapshot live until the end of the full expression, so the node is
    // still valid when identify() reads it.
    EXPECT_TRUE(identify(walk_all(open_ok().get()).nodes.at(2)));
}

TEST_F(Libses, FaultSwitchesFailTheirStep)
{
    write_description(R"({"open": true})");
    EXPECT_EQ(ses_open(LIBSES_VERSION, "/dev/es/ses0"), nullptr);
    EXPECT_EQ(ses_errno(), ESES_IO);

    // A switch written as false must act like an absent one.
    write_description(R"({"open": false})");
    target_ptr t = open_ok();
    // Set after the open: the target reads the file again for each snapshot, so the switch takes
    // effect on a target already open.
    write_description(R"({"snapshot": true})");
    EXPECT_EQ(ses_snapshot(t.get()), nullptr);
    EXPECT_EQ(ses_errno(), ESES_IO);

    write_description(R"({"control": true})");
    // With just the control switch set, the open and the snapshot must still succeed.
    target_ptr t2 = open_ok();
    walked w = walk_all(t2.get());
    ASSERT_EQ(w.nodes.size(), 5u);
    std::string before = hmon_test::read_file(host("/platform/ses.json"));
    EXPECT_EQ(set_identify(w.nodes[2], true), -1);
    EXPECT_EQ(ses_errno(), ESES_IO);
    // The switch is tested before the file is written and before the node is updated, so neither
    // may have changed.
    EXPECT_FALSE(identify(w.nodes[2]));
    EXPECT_EQ(hmon_test::read_file(host("/platform/ses.json")), before);
}

TEST_F(Libses, OpenNeedsAnEnclosureNodeBelowDevices)
{
    // A plain file where the node should be, a node outside /devices, a node of no enclosure.
    hmon_test::write_file(host("/devices/pseudo/plain:0"), "not a node\n");
    // A proper node, but its path does not begin with /devices/, so no device path can be derived
    // from it.
    ASSERT_EQ(plat_dev_mknod("/dev/es/direct", "ses", 300, 1, nullptr, 0644), 0);
    // This one passes every check on the node itself and fails at the last step, when its path is
    // not found among the enclosures.
    ASSERT_EQ(plat_dev_mknod("/devices/pci@0,0/other@1:0", "ses", 300, 2, nullptr, 0644), 0);
    fs::create_symlink("../../devices/missing@0:0", host("/dev/es/ses9"));
    // The first row pairs a wrong version with a good path, so only the version can cause its
    // failure. The next two cover the null and the relative path, which are refused before any
    // file is touched.
    struct {
        int version;
        const char *path;
        ses_errno_t err;
    } cases[] = {
        {2, "/dev/es/ses0", ESES_VERSION},
        {LIBSES_VERSION, nullptr, ESES_INVALID},
        {LIBSES_VERSION, "dev/es/ses0", ESES_INVALID},
        {LIBSES_VERSION, "/dev/es/ses9", ESES_NOENT},
        {LIBSES_VERSION, "/dev/es/nothing", ESES_NOENT},
        {LIBSES_VERSION, "/devices/pseudo/plain:0", ESES_NOENT},
        {LIBSES_VERSION, "/dev/es/direct", ESES_NOENT},
        {LIBSES_VERSION, "/devices/pci@0,0/other@1:0", ESES_NOENT},
    };
    for (const auto &c : cases) {
        // The replacement text is needed for the row with the null path, since a null char pointer
        // must not be streamed.
        EXPECT_EQ(ses_open(c.version, c.path), nullptr) << (c.path ? c.path : "(null)");
        EXPECT_EQ(ses_errno(), c.err) << (c.path ? c.path : "(null)") << ": " << ses_errmsg();
    }
    // The node itself, by its /devices path, opens as well as the link does.
    std::string node = std::string("/devices") + enc_path + ":0";
    // Link and node lead to the same device path, so the open does not depend on how the node was
    // reached.
    target_ptr t = open_ok(node.c_str());
}

TEST_F(Libses, MalformedDescriptionFailsTheOpenNamingTheFile)
{
    // Each text breaks one rule, and place is the part of the message that must point to it. For
    // example, a bus of 256 is one above the 8-bit range and must be reported with both array
    // indexes in its place.
    struct {
        std::string text;
        std::string place;
    } cases[] = {
        {"{\"enclosures\": [", "line "},
        {R"({"enclosure": []})", "unknown member \"enclosure\""},
        {R"({"faults": {"open": 1}})", "faults.open"},
        {std::string(R"({"enclosures": [{"path": ")") + enc_path + R"(", "driver": "sd"}]})", "enclosures[0].driver"},
        {R"({"enclosures": [{"path": "/devices/x:0"}]})", "enclosures[0].path"},
        {std::string(R"({"enclosures": [{"path": ")") + enc_path + R"(", "elements": [{"ses-bay-number": 1}]}]})",
         "enclosures[0].elements[0].ses-element-type"},
        {std::string(R"({"enclosures": [{"path": ")") + enc_path +
             R"(", "elements": [{"ses-element-type": 23, "ses-sas-phys": [{"ses-sas-address": "5000c"}]}]}]})",
         "enclosures[0].elements[0].ses-sas-phys[0].ses-sas-address"},
        {std::string(R"({"enclosures": [{"path": ")") + enc_path +
             R"(", "elements": [{"ses-element-type": 23, "ses-nvme-ports": [{"ses-nvme-bus": 256}]}]}]})",
         "enclosures[0].elements[0].ses-nvme-ports[0].ses-nvme-bus"},
        {std::string(R"({"enclosures": [{"path": ")") + enc_path + R"("}, {"path": ")" + enc_path + R"("}]})",
         "enclosures[1].path"},
    };
    for (const auto &c : cases) {
        hmon_test::write_file(host("/platform/ses.json"), c.text);
        // Created anew for each case, so the output checked below belongs to this case's open
        // alone.
        hmon_test::StderrCapture err;
        EXPECT_EQ(ses_open(LIBSES_VERSION, "/dev/es/ses0"), nullptr) << c.text;
        std::string said = err.text();
        EXPECT_EQ(ses_errno(), ESES_BADFILE) << c.text;
        // The reason has to reach both channels: the message names file and place, and standard
        // error carries the file behind the library's name.
        std::string msg = ses_errmsg();
        EXPECT_NE(msg.find(host("/platform/ses.json")), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.place), std::string::npos) << msg;
        EXPECT_NE(said.find("libses: " + host("/platform/ses.json")), std::string::npos) << said;
    }
}

TEST_F(Libses, MissingDescriptionHasNoEnclosures)
{
    fs::remove(host("/platform/ses.json"));
    EXPECT_EQ(ses_open(LIBSES_VERSION, "/dev/es/ses0"), nullptr);
    // A missing file reads as an empty description, so the open gets as far as the enclosure
    // lookup and fails there, with ESES_NOENT and not ESES_BADFILE.
    EXPECT_EQ(ses_errno(), ESES_NOENT);
    EXPECT_STREQ(ses_strerror(ESES_NOENT), "no such enclosure");
}

} // namespace
