// Tests of libdladm against real network files under a machine root of this
// process's own: walks by class, media and configuration, link information,
// the class attributes, MAC addresses, the fault switches, and the checks
// that refuse a malformed or contradictory file (which the IPMP and address
// libraries share).

#include <libdladm.h>
#include <plat_root.h>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "network_machine.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using network_machine::network_file;
using network_machine::write_network;

// Exercises the datalink library by writing a network file, opening a handle on it and comparing
// what the calls report. Most tests share the links in kLinks, while the fault and refusal tests
// write files of their own. The walk helper and collect_mac gather what the library passes to its
// callbacks. This holder closes its handle when the scope ends, even after a failed ASSERT, and a
// handle that was never opened stays null, which dladm_close accepts.
struct Handle {
    dladm_handle_t h = nullptr;
    ~Handle() { dladm_close(h); }
};

// Members left out show the defaults: without "flags" a link is in both configurations, without
// "media" it is Ethernet, and without "vanity" or "force" those are false. Link 2 is persistent
// only and link 3 active only, which lets the walks tell the configurations apart. The ports of
// aggr0 are listed against the order of their identifiers, so that sorting would show.
const std::string kLinks = R"({"datalinks": [
  {"id": 1, "name": "e1000g0", "class": "phys", "device": "e1000g0", "macAddresses": ["00:1b:21:0a:4c:10"]},
  {"id": 2, "name": "net1", "class": "phys", "device": "ixgbe1", "vanity": true, "flags": ["persistent"],
   "macAddresses": ["00:1b:21:0a:4c:11", "", "02:00:00:00:00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f"]},
  {"id": 3, "name": "ib0", "class": "phys", "media": "Infiniband", "flags": ["active"]},
  {"id": 10, "name": "aggr0", "class": "aggr", "ports": ["net1", "e1000g0"]},
  {"id": 20, "name": "vlan5", "class": "vlan", "vlanId": 5, "link": "aggr0", "force": true},
  {"id": 21, "name": "vlan6", "class": "vlan", "vlanId": 6, "link": "e1000g0"}]})";

// Returns the identifiers in the order the callback saw them and checks the status itself, so a
// caller that expects a failure passes it as the last argument. classes is an int because an OR of
// the enumerators has that type.
std::vector<datalink_id_t> walk(dladm_handle_t h, int classes, uint32_t media, uint32_t flags,
                                dladm_status_t expect = DLADM_STATUS_OK)
{
    std::vector<datalink_id_t> ids;
    // Captures nothing, since only such a lambda converts to the plain function pointer the
    // library takes; the vector travels through arg instead.
    auto cb = [](dladm_handle_t, datalink_id_t id, void *arg) {
        static_cast<std::vector<datalink_id_t> *>(arg)->push_back(id);
        return DLADM_WALK_CONTINUE;
    };
    EXPECT_EQ(dladm_walk_datalink_id(cb, h, &ids, (datalink_class_t)classes, media, flags), expect);
    return ids;
}

TEST(DladmWalk, ClassMediaAndConfiguration)
{
    write_network(kLinks);
    Handle h;
    ASSERT_EQ(dladm_open(&h.h), DLADM_STATUS_OK);
    const uint32_t both = DLADM_OPT_ACTIVE | DLADM_OPT_PERSIST;
    struct Case {
        int classes;
        uint32_t media, flags;
        std::vector<datalink_id_t> ids;
    };
    // For the active configuration link 2 drops out and leaves {1, 3}; for the persistent one link
    // 3 drops out and leaves {1, 2}. Asking for both takes a link that is in either, hence {1, 2,
    // 3}. The last row shows that classes combine and the file's order is kept.
    for (const Case &c : std::vector<Case>{
             {DATALINK_CLASS_PHYS, DATALINK_ANY_MEDIATYPE, both, {1, 2, 3}},
             {DATALINK_CLASS_PHYS, DATALINK_ANY_MEDIATYPE, DLADM_OPT_ACTIVE, {1, 3}},
             {DATALINK_CLASS_PHYS, DATALINK_ANY_MEDIATYPE, DLADM_OPT_PERSIST, {1, 2}},
             {DATALINK_CLASS_PHYS, DL_ETHER, both, {1, 2}},
             {DATALINK_CLASS_PHYS, DL_IB, both, {3}},
             {DATALINK_CLASS_AGGR, DATALINK_ANY_MEDIATYPE, both, {10}},
             {DATALINK_CLASS_VLAN, DATALINK_ANY_MEDIATYPE, both, {20, 21}},
             {DATALINK_CLASS_AGGR | DATALINK_CLASS_VLAN, DATALINK_ANY_MEDIATYPE, both, {10, 20, 21}},
         })
        EXPECT_EQ(walk(h.h, c.classes, c.media, c.flags), c.ids) << c.classes << " " << c.media << " " << c.flags;

    // A callback that terminates ends the walk.
    int calls = 0;
    // Counts its calls through arg and stops at the first, although three physical links match.
    auto stop = [](dladm_handle_t, datalink_id_t, void *arg) {
        ++*static_cast<int *>(arg);
        return DLADM_WALK_TERMINATE;
    };
    EXPECT_EQ(dladm_walk_datalink_id(stop, h.h, &calls, DATALINK_CLASS_PHYS, DATALINK_ANY_MEDIATYPE, both),
              DLADM_STATUS_OK);
    EXPECT_EQ(calls, 1);
}

TEST(DladmInfo, NamesClassesAndAttributes)
{
    write_network(kLinks);
    Handle h;
    ASSERT_EQ(dladm_open(&h.h), DLADM_STATUS_OK);
    // One buffer serves every text call, so each result is compared before the next call
    // overwrites it.
    char name[MAXLINKNAMELEN], buf[DLADM_STRSIZE];
    uint32_t flags = 0, media = 0;
    datalink_class_t cls;
    ASSERT_EQ(dladm_datalink_id2info(h.h, 3, &flags, &cls, &media, name, sizeof(name)), DLADM_STATUS_OK);
    EXPECT_STREQ(name, "ib0");
    EXPECT_EQ(flags, DLADM_OPT_ACTIVE);
    EXPECT_STREQ(dladm_class2str(cls, buf), "phys");
    EXPECT_STREQ(dladm_media2str(media, buf), "Infiniband");
    // The null flag pointer shows that a result nobody wants can be left out.
    ASSERT_EQ(dladm_datalink_id2info(h.h, 20, nullptr, &cls, &media, name, sizeof(name)), DLADM_STATUS_OK);
    EXPECT_STREQ(dladm_class2str(cls, buf), "vlan");
    // vlan5 has no "media" in the file, so this is the default.
    EXPECT_STREQ(dladm_media2str(media, buf), "Ethernet");
    // A media value outside the known ones still gives a text, not a null pointer.
    EXPECT_STREQ(dladm_media2str(0x7777, buf), "unknown");
    // "vlan5" takes 5 characters and a NUL, so 5 bytes are one too few.
    EXPECT_EQ(dladm_datalink_id2info(h.h, 20, nullptr, nullptr, nullptr, name, 5), DLADM_STATUS_TOOSMALL);
    EXPECT_EQ(dladm_datalink_id2info(h.h, 99, nullptr, nullptr, nullptr, name, sizeof(name)), DLADM_STATUS_NOTFOUND);

    dladm_phys_attr_t phys;
    ASSERT_EQ(dladm_phys_info(h.h, 1, &phys, DLADM_OPT_ACTIVE), DLADM_STATUS_OK);
    EXPECT_STREQ(phys.dp_dev, "e1000g0");
    // Link 1 doesn't set "vanity", so it counts as named after its device.
    EXPECT_EQ(phys.dp_novanity, B_TRUE);
    ASSERT_EQ(dladm_phys_info(h.h, 2, &phys, DLADM_OPT_PERSIST), DLADM_STATUS_OK);
    // The device and the link name differ here: the link is called net1.
    EXPECT_STREQ(phys.dp_dev, "ixgbe1");
    EXPECT_EQ(phys.dp_novanity, B_FALSE);
    // Only in the persistent configuration; and not a VLAN.
    EXPECT_EQ(dladm_phys_info(h.h, 2, &phys, DLADM_OPT_ACTIVE), DLADM_STATUS_NOTFOUND);
    // Link 20 is in the active configuration, so only its class can cause the NOTFOUND.
    EXPECT_EQ(dladm_phys_info(h.h, 20, &phys, DLADM_OPT_ACTIVE), DLADM_STATUS_NOTFOUND);

    dladm_aggr_grp_attr_t aggr;
    ASSERT_EQ(dladm_aggr_info(h.h, 10, &aggr, DLADM_OPT_ACTIVE), DLADM_STATUS_OK);
    // An ASSERT, because the next lines index the array and must not run with fewer ports.
    ASSERT_EQ(aggr.lg_nports, 2u);
    // The file lists net1 (2) before e1000g0 (1), and the ports keep that order.
    EXPECT_EQ(aggr.lg_ports[0].lp_linkid, 2u);
    EXPECT_EQ(aggr.lg_ports[1].lp_linkid, 1u);
    // The port array belongs to the caller; closing the handle would not release it.
    free(aggr.lg_ports);

    dladm_vlan_attr_t vlan;
    ASSERT_EQ(dladm_vlan_info(h.h, 20, &vlan, DLADM_OPT_ACTIVE), DLADM_STATUS_OK);
    EXPECT_EQ(vlan.dv_vid, 5);
    // The identifier of aggr0, the link that vlan5 is created over, and not the VLAN's own 20.
    EXPECT_EQ(vlan.dv_linkid, 10u);
    EXPECT_EQ(vlan.dv_force, B_TRUE);
    ASSERT_EQ(dladm_vlan_info(h.h, 21, &vlan, DLADM_OPT_ACTIVE), DLADM_STATUS_OK);
    EXPECT_EQ(vlan.dv_linkid, 1u);
    EXPECT_EQ(vlan.dv_force, B_FALSE);
}

// What collect_mac fills. The default limit of 100 is far above the three addresses of the longest
// list here, so by default a walk runs to its end.
struct Macs {
    std::vector<std::vector<uint8_t>> addrs;
    size_t stop_after = 100;
};

// Appends each address and asks to go on until stop_after have been gathered. With a limit of 1,
// the first call leaves one address, 1 < 1 is false, and the walk ends.
boolean_t collect_mac(void *arg, dladm_macaddr_attr_t *attr)
{
    auto *m = static_cast<Macs *>(arg);
    // Compared before the address is added: the count so far equals the slot of the one arriving,
    // 0 for the first.
    EXPECT_EQ(attr->ma_slot, m->addrs.size());
    // Copies only the bytes in use; the structure is the library's and isn't there after the
    // callback returns.
    m->addrs.emplace_back(attr->ma_addr, attr->ma_addr + attr->ma_addrlen);
    return m->addrs.size() < m->stop_after ? B_TRUE : B_FALSE;
}

TEST(DladmMac, AddressesInOrderOfEveryLength)
{
    write_network(kLinks);
    Handle h;
    ASSERT_EQ(dladm_open(&h.h), DLADM_STATUS_OK);
    Macs m;
    ASSERT_EQ(dladm_walk_macaddr(h.h, 2, &m, collect_mac), DLADM_STATUS_OK);
    // The empty string in the middle of the list counts as an address too, so the slots aren't
    // renumbered around it.
    ASSERT_EQ(m.addrs.size(), 3u);
    EXPECT_EQ(m.addrs[0], (std::vector<uint8_t>{0x00, 0x1b, 0x21, 0x0a, 0x4c, 0x11}));
    EXPECT_TRUE(m.addrs[1].empty());
    // The longest address allowed, MAXMACADDRLEN bytes; checking its last byte shows that none was
    // cut off.
    ASSERT_EQ(m.addrs[2].size(), 20u);
    EXPECT_EQ(m.addrs[2][19], 0x0f);
    Macs first;
    first.stop_after = 1;
    // A callback that stops the walk gets OK, just as with the walk over links.
    ASSERT_EQ(dladm_walk_macaddr(h.h, 2, &first, collect_mac), DLADM_STATUS_OK);
    EXPECT_EQ(first.addrs.size(), 1u);
    Macs none;
    // Link 3 lists no addresses, which is a success without any call.
    EXPECT_EQ(dladm_walk_macaddr(h.h, 3, &none, collect_mac), DLADM_STATUS_OK);
    EXPECT_TRUE(none.addrs.empty());
}

TEST(DladmFaults, EverySwitch)
{
    // Each kind of switch sits on a link of its own, so a failure can be traced to one switch, and
    // the calls it doesn't cover can be shown to work on that same link.
    write_network(R"({"faults": {"walk": ["aggr"]}, "datalinks": [
      {"id": 1, "name": "a0", "class": "phys", "macAddresses": ["00:00:00:00:00:01"], "faults": {"macWalk": true}},
      {"id": 2, "name": "a1", "class": "phys", "faults": {"info": true}},
      {"id": 3, "name": "a2", "class": "phys", "faults": {"attributes": true}},
      {"id": 4, "name": "aggr1", "class": "aggr", "ports": ["a0"], "faults": {"attributes": true}},
      {"id": 5, "name": "v1", "class": "vlan", "vlanId": 1, "link": "a0", "faults": {"attributes": true}}]})");
    Handle h;
    ASSERT_EQ(dladm_open(&h.h), DLADM_STATUS_OK);
    const uint32_t both = DLADM_OPT_ACTIVE | DLADM_OPT_PERSIST;
    // Only aggregations are switched to fail, so physical links are still walked, including those
    // with switches of their own.
    EXPECT_EQ(walk(h.h, DATALINK_CLASS_PHYS, DATALINK_ANY_MEDIATYPE, both), (std::vector<datalink_id_t>{1, 2, 3}));
    EXPECT_TRUE(walk(h.h, DATALINK_CLASS_AGGR, DATALINK_ANY_MEDIATYPE, both, DLADM_STATUS_FAILED).empty());
    // The VLAN v1 would match, but one faulted class among those requested stops the walk before
    // the first callback.
    EXPECT_TRUE(walk(h.h, DATALINK_CLASS_AGGR | DATALINK_CLASS_VLAN, DATALINK_ANY_MEDIATYPE, both,
                     DLADM_STATUS_FAILED)
                    .empty());

    // The failing MAC walk reports what it has first.
    Macs m;
    EXPECT_EQ(dladm_walk_macaddr(h.h, 1, &m, collect_mac), DLADM_STATUS_FAILED);
    EXPECT_EQ(m.addrs.size(), 1u);
    char name[MAXLINKNAMELEN];
    EXPECT_EQ(dladm_datalink_id2info(h.h, 2, nullptr, nullptr, nullptr, name, sizeof(name)), DLADM_STATUS_FAILED);
    dladm_phys_attr_t phys;
    // The info switch of link 2 leaves its attributes readable; the check on link 3 two lines
    // below shows the reverse.
    EXPECT_EQ(dladm_phys_info(h.h, 2, &phys, DLADM_OPT_ACTIVE), DLADM_STATUS_OK);
    EXPECT_EQ(dladm_phys_info(h.h, 3, &phys, DLADM_OPT_ACTIVE), DLADM_STATUS_FAILED);
    EXPECT_EQ(dladm_datalink_id2info(h.h, 3, nullptr, nullptr, nullptr, name, sizeof(name)), DLADM_STATUS_OK);
    dladm_aggr_grp_attr_t aggr;
    EXPECT_EQ(dladm_aggr_info(h.h, 4, &aggr, DLADM_OPT_ACTIVE), DLADM_STATUS_FAILED);
    dladm_vlan_attr_t vlan;
    EXPECT_EQ(dladm_vlan_info(h.h, 5, &vlan, DLADM_OPT_ACTIVE), DLADM_STATUS_FAILED);

    // Only a new open meets this file; the handle above already has its own reading.
    write_network(R"({"faults": {"dladmOpen": true}})");
    dladm_handle_t other = nullptr;
    // On failure dladm_open leaves the pointer as it was, so there is nothing to close.
    EXPECT_EQ(dladm_open(&other), DLADM_STATUS_FAILED);
}

TEST(DladmOpen, NoFileIsNoLinksAndTheHandleKeepsItsReading)
{
    // The result is ignored because the file may not be there, and its absence is all this step
    // needs.
    std::remove(network_file().c_str());
    Handle empty;
    ASSERT_EQ(dladm_open(&empty.h), DLADM_STATUS_OK);
    EXPECT_TRUE(walk(empty.h, DATALINK_CLASS_PHYS | DATALINK_CLASS_AGGR | DATALINK_CLASS_VLAN,
                     DATALINK_ANY_MEDIATYPE, DLADM_OPT_ACTIVE | DLADM_OPT_PERSIST)
                    .empty());
    write_network(kLinks);
    Handle h;
    ASSERT_EQ(dladm_open(&h.h), DLADM_STATUS_OK);
    // Replaces the file under an open handle. The walk below must still find aggr0, which is only
    // in the earlier content.
    write_network(R"({"datalinks": []})");
    EXPECT_EQ(walk(h.h, DATALINK_CLASS_AGGR, DATALINK_ANY_MEDIATYPE, DLADM_OPT_ACTIVE).size(), 1u);
}

// A broken file fails the open with one line naming the file and the place.
TEST(DladmOpen, MalformedOrContradictoryFileIsRefused)
{
    // A valid first link for the rows whose mistake appears only with a second one, such as a
    // repeated identifier or name.
    const std::string link = R"({"id": 1, "name": "e0", "class": "phys"})";
    // The message is a fragment of the line expected, normally the place in the file followed by
    // the complaint.
    struct Case {
        std::string content, message;
    };
    // Each row should break one rule, so that its message has one cause. Several sit just past a
    // limit: a name of 32 characters against 31, a MAC address of 21 bytes against 20, VLAN 4095
    // against 4094, and prefixes of 33 and 129 bits against 32 and 128. Indexes in the messages
    // count from 0, so datalinks[1] is the second link, and a conflict between two entries is
    // reported at the later one.
    const std::vector<Case> cases = {
        {"{", "line 1, column 1: "},
        {"[]", "the file: must be an object"},
        {R"({"links": []})", "the file: unknown member \"links\""},
        {R"({"datalinks": {}})", "datalinks: must be an array"},
        {R"({"datalinks": [{"id": 1, "name": "e0"}]})", "datalinks[0].class: is missing"},
        {R"({"datalinks": [{"id": 1, "name": "e0", "class": "vnic"}]})",
         "datalinks[0].class: unknown value \"vnic\" (one of \"phys\", \"aggr\", \"vlan\")"},
        {R"({"datalinks": [{"id": 0, "name": "e0", "class": "phys"}]})", "datalinks[0].id: 0 is no link identifier"},
        {R"({"datalinks": [{"id": -1, "name": "e0", "class": "phys"}]})", "datalinks[0].id: must not be negative"},
        {R"({"datalinks": [{"id": 1, "name": "", "class": "phys"}]})", "datalinks[0].name: must not be empty"},
        {R"({"datalinks": [{"id": 1, "name": "abcdefghijabcdefghijabcdefghij12", "class": "phys"}]})",
         "datalinks[0].name: longer than 31 bytes"},
        {R"({"datalinks": [{"id": 1, "name": "e0", "class": "phys", "vlanId": 3}]})",
         "datalinks[0]: unknown member \"vlanId\""},
        {R"({"datalinks": [{"id": 1, "name": "e0", "class": "phys", "media": "Token"}]})",
         "datalinks[0].media: unknown value \"Token\""},
        {R"({"datalinks": [{"id": 1, "name": "e0", "class": "phys", "flags": ["up"]}]})",
         "datalinks[0].flags[0]: unknown value \"up\""},
        {R"({"datalinks": [{"id": 1, "name": "e0", "class": "phys", "faults": {"open": true}}]})",
         "datalinks[0].faults: unknown member \"open\""},
        {R"({"datalinks": [{"id": 1, "name": "e0", "class": "phys", "macAddresses": ["0:1b"]}]})",
         "datalinks[0].macAddresses[0]: not a MAC address"},
        {R"({"datalinks": [{"id": 1, "name": "e0", "class": "phys", "macAddresses": ["00:1b:"]}]})",
         "datalinks[0].macAddresses[0]: not a MAC address"},
        {R"({"datalinks": [{"id": 1, "name": "e0", "class": "phys", "macAddresses": ["00:1g"]}]})",
         "datalinks[0].macAddresses[0]: not a MAC address"},
        {R"({"datalinks": [{"id": 1, "name": "e0", "class": "phys", "macAddresses":
            ["00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14"]}]})",
         "datalinks[0].macAddresses[0]: longer than 20 bytes"},
        {"{\"datalinks\": [" + link + ", " + R"({"id": 1, "name": "e1", "class": "phys"}]})",
         "datalinks[1].id: a second link with identifier 1"},
        {"{\"datalinks\": [" + link + ", " + R"({"id": 2, "name": "e0", "class": "phys"}]})",
         "datalinks[1].name: a second link named \"e0\""},
        {"{\"datalinks\": [" + link + ", " + R"({"id": 2, "name": "aggr0", "class": "aggr", "ports": ["e9"]}]})",
         "datalinks[1].ports[0]: no physical link is named \"e9\""},
        {"{\"datalinks\": [" + link + ", " + R"({"id": 2, "name": "aggr0", "class": "aggr", "ports": ["e0"]},
            {"id": 3, "name": "aggr1", "class": "aggr", "ports": ["e0"]}]})",
         "datalinks[2].ports[0]: \"e0\" is already a port of \"aggr0\""},
        {"{\"datalinks\": [" + link + ", " + R"({"id": 2, "name": "v1", "class": "vlan", "link": "e0"}]})",
         "datalinks[1].vlanId: is missing"},
        {"{\"datalinks\": [" + link + ", " + R"({"id": 2, "name": "v1", "class": "vlan", "vlanId": 4095, "link": "e0"}]})",
         "datalinks[1].vlanId: must be 1 to 4094"},
        {"{\"datalinks\": [" + link + ", " + R"({"id": 2, "name": "v1", "class": "vlan", "vlanId": 7, "link": "e0"},
            {"id": 3, "name": "v2", "class": "vlan", "vlanId": 8, "link": "v1"}]})",
         "datalinks[2].link: no physical link or aggregation is named \"v1\""},
        {"{\"datalinks\": [" + link + ", " + R"({"id": 2, "name": "v1", "class": "vlan", "vlanId": 7, "link": "e0"},
            {"id": 3, "name": "v2", "class": "vlan", "vlanId": 7, "link": "e0"}]})",
         "datalinks[2].link: a second VLAN 7 over \"e0\""},
        {R"({"ipmpGroups": [{"name": "g0", "interfaces": ["e0"]}, {"name": "g1", "interfaces": ["e0"]}]})",
         "ipmpGroups[1].interfaces[0]: \"e0\" is already in group \"g0\""},
        {R"({"ipmpGroups": [{"name": "g0"}, {"name": "g0"}]})", "ipmpGroups[1].name: a second group named \"g0\""},
        {R"({"ipmpGroups": [{"name": "g0", "interfaces": ["e0"], "faults": {"interfaceInfo": ["e1"]}}]})",
         "ipmpGroups[0].faults.interfaceInfo[0]: \"e1\" is no member of the group"},
        {R"({"addresses": [{"interface": "e0"}]})", "addresses[0].address: is missing"},
        {R"({"addresses": [{"interface": "e0", "address": "10.0.0.256"}]})",
         "addresses[0].address: not an IPv4 or IPv6 address"},
        {R"({"addresses": [{"interface": "e0", "address": "10.0.0.1", "prefixLength": 33}]})",
         "addresses[0].prefixLength: longer than the address"},
        {R"({"addresses": [{"interface": "e0", "address": "::1", "prefixLength": 129}]})",
         "addresses[0].prefixLength: longer than the address"},
        {R"({"addresses": [{"interface": "e0", "address": "10.0.0.1", "broadcast": "ff02::1"}]})",
         "addresses[0].broadcast: not of the address's family"},
        {R"({"addresses": [{"interface": "e0", "address": "10.0.0.1", "destination": "10.0.0.2"}]})",
         "addresses[0].destination: only a \"pointToPoint\" address has a destination"},
        {R"({"addresses": [{"interface": "e0", "address": "10.0.0.1", "flags": ["pointToPoint"],
            "broadcast": "10.0.0.255"}]})",
         "addresses[0].broadcast: a \"pointToPoint\" address has no broadcast address"},
        {R"({"addresses": [{"interface": "e0", "address": "10.0.0.1", "flags": ["fast"]}]})",
         "addresses[0].flags[0]: unknown value \"fast\""},
        {R"({"faults": {"walk": ["vnic"]}})", "faults.walk[0]: unknown value \"vnic\""},
    };
    for (const Case &c : cases) {
        write_network(c.content);
        // Created anew for each row and before the open, so it holds this row's message alone.
        hmon_test::StderrCapture cap;
        dladm_handle_t h = nullptr;
        EXPECT_EQ(dladm_open(&h), DLADM_STATUS_BADFILE) << c.content;
        std::string out = cap.text();
        // rfind with position 0 can match only at the start, so the line has to begin with the
        // library's name and the file's path.
        EXPECT_EQ(out.rfind("libdladm: " + network_file() + ": ", 0), 0u) << out;
        // Looks for the fragment anywhere in the output, so a row can leave out the tail of a
        // message, such as the list of permitted values.
        EXPECT_NE(out.find(c.message), std::string::npos) << c.content << "\n" << out;
        // The handle is normally still null here and closing it does nothing; it matters only if a
        // file that should be refused was opened.
        dladm_close(h);
    }
}

} // namespace
