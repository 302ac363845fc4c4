// The network plug-in end to end: hmond as a child process with the build's
// plug-in folder, on small machines written by each test (a few links,
// groups and addresses, and the kernel statistics the plug-in reads) and on
// the bundled appliance. Requests go through the client library; a fault is
// made by replacing the machine's network.json between two updates.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "daemon.h"
#include "hmon_test.h"
#include "json_view.h"

using namespace hmon_test;

namespace {

// Prefix of the log lines expected when a whole update fails. kIo further down is built from it,
// and globals of one file are initialised in the order they stand, so it has to be defined above
// kIo.
const std::string kErr = "[NetworkObject] Snapshot error: ";

// A NAMED statistic of kstat.json with uint64 entries.
std::string kstat(const std::string &module, int instance, const std::string &name,
                  const std::vector<std::pair<std::string, std::string>> &entries)
{
    // The entries are joined as JSON text: the separator is left out while data is still empty,
    // that is before the first entry. Values are pasted in without quotes, so "3" becomes the
    // integer 3; a value outside jansson's signed 64-bit integers has to bring its own quotes.
    // Nothing is escaped, so names must not contain quotes or backslashes.
    std::string data;
    for (const auto &[entry, value] : entries)
        data += std::string(data.empty() ? "" : ", ") + R"({"name": ")" + entry + R"(", "type": "uint64", "value": )" +
                value + "}";
    // For ("e", 0, "fm", crc_errors = 3) the text has module "e", instance 0, name "fm", and a
    // data array with the one entry crc_errors of type uint64 and value 3. The caller joins
    // several such texts with commas, and start puts them into the "kstats" array.
    return R"({"module": ")" + module + R"(", "instance": )" + std::to_string(instance) + R"(, "name": ")" + name +
           R"(", "type": "named", "data": [)" + data + "]}";
}

// A test writes its machine with start, takes a Snapshot with snapshot, and compares the objects
// with each other by kind and key. GoogleTest builds a new fixture for each test, so the daemon
// here is not shared between tests. A test may change the machine while the daemon runs and ask
// for another update with refreshCache=true.
class NetworkPlugin : public ::testing::Test {
protected:
    Daemon d;

    void write_network(const std::string &content) { d.root().write("platform/network.json", content); }

    // The machine's files are written before the daemon starts, so that its first update finds
    // them. ASSERT_TRUE needs a function returning void and leaves only this one: after a failed
    // start the test is marked as failed but goes on with its next line.
    void start(const std::string &network, const std::string &kstats = "")
    {
        write_network(network);
        // Without statistics kstat.json is not written at all, which is a different machine from
        // one with an empty "kstats" list.
        if (!kstats.empty())
            d.root().write("platform/kstat.json", R"({"kstats": [)" + kstats + "]}");
        ASSERT_TRUE(d.start({"-v", "-w", "4", "-P", plugin_dir()})) << d.output();
    }

    // One command; the whole answer, after checking its error code.
    JsonRef call(const std::string &cmd, const std::string &params = "", int expect = 0)
    {
        JsonRef answer;
        int rc = d.exec(cmd, params, false, answer.out(), nullptr, "none", 30000);
        // EXPECT, not ASSERT, because the function returns a value. The caller gets the answer
        // even when the code is not the expected one, and the message shows the command with the
        // answer it got.
        EXPECT_EQ(rc, expect) << cmd << " " << params << "\n" << json_dumps(answer.get(), JSON_INDENT(1));
        return answer;
    }

    // The latest snapshot's objects by kind ("physicalDevice", ...) and key, and its errors.
    struct Snapshot {
        // The map below holds borrowed pointers into the tree of summary, so the two have to stay
        // together: a json_t taken from a Snapshot must not be used after that Snapshot is gone.
        JsonRef summary, info;
        std::map<std::string, std::map<std::string, json_t *>> objects;
        std::vector<std::string> errors;   // "<severity> <text>"

        // Returns null when the snapshot has no such object, so tests assert on the result before
        // they read many members from it. Looking up an unknown kind adds an empty map to objects,
        // which is why this method is not const.
        json_t *at(const std::string &kind, const std::string &key)
        {
            auto it = objects[kind].find(key);
            return it == objects[kind].end() ? nullptr : it->second;
        }
        // The expected value of the cross-link checks. It is read from the same snapshot, because
        // the UUIDs are made by the daemon and no fixed text for them stands in the tests.
        std::string uuid(const std::string &kind, const std::string &key) { return str(member(at(kind, key), "UUID")); }
        // Compares the whole text, severity word included, so "WARNING x" does not match an error
        // "x" or a longer message that only begins that way.
        bool has_error(const std::string &e) const
        {
            for (const std::string &x : errors)
                if (x == e)
                    return true;
            return false;
        }
    };

    // Takes two commands: the summary gives the objects and the snapshot's UUID, and the second
    // command gives the errors recorded under that UUID. Asking by UUID keeps objects and errors
    // from the same snapshot, even if the daemon updates in between. With the default parameters
    // no new update is asked for; pass refreshCache=true after changing the machine.
    Snapshot snapshot(const std::string &params = "")
    {
        Snapshot s;
        s.summary = call("getNetworkObjectSummary", params);
        // The arrays of the response are named by the kind with an "s" added, which makes
        // "IPAddresss" with three. Each object carries its key in a member named like its kind, so
        // one loop serves the five kinds.
        for (const char *kind : {"physicalDevice", "VLANDevice", "IPMPGroup", "aggregation", "IPAddress"}) {
            size_t i;
            json_t *o = nullptr;
            // A jansson array loop over null runs zero times, so a kind without an array leaves
            // its map empty instead of failing here. A link without a device is filed under the
            // empty key.
            json_array_foreach(member(s.summary.get(), std::string("response.") + kind + "s"), i, o)
                s.objects[kind][str(json_object_get(o, kind))] = o;
        }
        std::string uuid = str(json_object_get(s.summary.get(), "snapshotUUID"));
        s.info = call("getNetworkObjectSnapshot", "snapshotUUID=\"" + uuid + "\"");
        size_t i;
        json_t *e;
        // Severity and text are joined with one space, in the form the tests pass to has_error,
        // for example "WARNING Failed to find device g0 for IP address group".
        json_array_foreach(member(s.info.get(), "response.errors"), i, e)
            s.errors.push_back(str(json_object_get(e, "errorSeverity")) + " " + str(json_object_get(e, "errorString")));
        return s;
    }

    // One error per line, as the message of a failed check: has_error only says that a text is not
    // there, and this shows what was there instead.
    std::string errors_text(const Snapshot &s) const
    {
        std::string out;
        for (const std::string &e : s.errors)
            out += e + "\n";
        return out;
    }
};

// Every kind of object and every way they join: an aggregation of two links,
// VLANs over an aggregation, over a link and over a vanity-named link, an
// IPMP group with a VLAN, an aggregation, a link and an unknown interface,
// addresses on each kind, on a logical interface and on a point-to-point
// link, and the addresses only the interface-list flags let in.
const std::string kMixed = R"({"datalinks": [
  {"id": 1, "name": "e0", "class": "phys", "device": "e0", "macAddresses": ["02:00:00:00:00:01", "02:00:00:00:00:a1"]},
  {"id": 2, "name": "e1", "class": "phys", "device": "e1", "macAddresses": [""]},
  {"id": 3, "name": "net0", "class": "phys", "device": "e2", "vanity": true, "media": "Infiniband"},
  {"id": 10, "name": "aggr1", "class": "aggr", "ports": ["e0", "e1"]},
  {"id": 11, "name": "aggr2", "class": "aggr", "ports": ["net0"]},
  {"id": 20, "name": "vlan7", "class": "vlan", "vlanId": 7, "link": "aggr1", "force": true,
   "macAddresses": ["02:00:00:00:00:07"]},
  {"id": 21, "name": "vlan8", "class": "vlan", "vlanId": 8, "link": "e0"},
  {"id": 22, "name": "vlan9", "class": "vlan", "vlanId": 9, "link": "net0"}],
 "ipmpGroups": [{"name": "g0", "interfaces": ["vlan7", "aggr1", "e1", "nosuch"]}],
 "addresses": [
  {"interface": "vlan7", "address": "10.7.0.5", "prefixLength": 16, "broadcast": "10.7.255.255", "object": "vlan7/v4",
   "flags": ["up", "broadcast"]},
  {"interface": "vlan7:2", "address": "10.7.0.6", "prefixLength": 16, "broadcast": "10.7.255.255"},
  {"interface": "aggr1", "address": "10.8.0.1", "prefixLength": 24, "object": "aggr1/v4"},
  {"interface": "g0", "address": "10.9.0.1", "prefixLength": 24, "object": "g0/v4"},
  {"interface": "tun0", "address": "10.99.0.1", "prefixLength": 32, "destination": "10.99.0.2",
   "flags": ["up", "pointToPoint"], "object": "tun0/p2p", "localHostName": "here", "remoteHostName": "there"},
  {"interface": "e0", "address": "fe80::1"},
  {"interface": "e1", "address": "10.5.0.1", "noXmit": true},
  {"interface": "e1", "address": "10.5.0.2", "temporary": true},
  {"interface": "e1", "address": "10.5.0.3", "zone": "z1"},
  {"interface": "e1", "address": "10.5.0.4", "underIPMP": true}]})";

// The speeds are in units a million times smaller than the "linkSpeed" they lead to: 10000000000
// becomes 10000. The VLANs' statistics are filed under module "vlan" with the VLAN ID as instance.
// The value for vlan8 is the largest 64-bit unsigned number and is quoted, since it does not fit a
// JSON integer in jansson. Links e1 and vlan9 are left out on purpose of the checks on missing
// statistics.
const std::string kMixedStats =
    kstat("e", 0, "e0", {{"ifspeed", "10000000000"}}) + ", " + kstat("e", 0, "fm", {{"crc_errors", "3"}}) + ", " +
    kstat("e", 0, "mac", {{"link_duplex", "2"}, {"cap_10gfdx", "1"}}) + ", " +
    kstat("link", 0, "net0", {{"ifspeed", "1000000000"}}) + ", " +
    kstat("vlan", 7, "vlan7", {{"ifspeed", "25000000000"}}) + ", " +
    kstat("vlan", 8, "vlan8", {{"ifspeed", "\"18446744073709551615\""}});

// One snapshot of kMixed is checked kind by kind. Joins are mostly checked from both ends: where
// an object lists the UUID of another, the other is expected to list the first one too. A change
// to kMixed therefore usually needs changes in several of the blocks below.
TEST_F(NetworkPlugin, EveryKindAndEveryCrossLink)
{
    start(kMixed, kMixedStats);
    EXPECT_TRUE(d.child().wait_for_output("Initialising network monitor\n")) << d.output();
    Snapshot s = snapshot();

    // Physical links: members in order, the daemon's after them.
    json_t *e0 = s.at("physicalDevice", "e0");
    // Stops the test here, as the lines below read members of e0; the whole summary is printed to
    // show which objects did arrive.
    ASSERT_NE(e0, nullptr) << json_dumps(s.summary.get(), JSON_INDENT(1));
    // The names are compared as a sequence, so a member that is added, dropped or moved fails the
    // test. The last four in this list are the ones the other kinds carry as well.
    EXPECT_EQ(keys(e0), (std::vector<std::string>{"name", "media", "class", "physicalDevice", "MACAddresses", "VLANUUIDs",
                                                  "aggregationUUIDs", "addressUUIDs", "IPMPGroupUUIDs", "stats",
                                                  "macStats", "linkSpeed", "snapshotIndices", "UUID", "snapshotName",
                                                  "snapshotVersion"}));
    EXPECT_EQ(str(json_object_get(e0, "class")), "phys");
    EXPECT_EQ(str(json_object_get(e0, "media")), "Ethernet");
    EXPECT_EQ(texts(json_object_get(e0, "MACAddresses")), (std::vector<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:a1"}));
    // ifspeed 10000000000 divided by 1000000.
    EXPECT_EQ(json_integer_value(json_object_get(e0, "linkSpeed")), 10000);
    EXPECT_EQ(json_integer_value(member(e0, "stats.crc_errors")), 3);
    EXPECT_EQ(json_integer_value(member(e0, "macStats.link_duplex")), 2);
    EXPECT_EQ(json_integer_value(member(e0, "macStats.cap_10gfdx")), 1);
    EXPECT_EQ(texts(json_object_get(e0, "aggregationUUIDs")), std::vector<std::string>{s.uuid("aggregation", "aggr1")});
    // Only the VLAN directly over e0 is listed. vlan7 lies over aggr1, and although e0 is a port
    // of aggr1, vlan7 does not appear here.
    EXPECT_EQ(texts(json_object_get(e0, "VLANUUIDs")), std::vector<std::string>{s.uuid("VLANDevice", "vlan8")});

    // A link without statistics: empty "stats", no "macStats" or "linkSpeed"; a MAC of length 0.
    json_t *e1 = s.at("physicalDevice", "e1");
    ASSERT_NE(e1, nullptr);
    EXPECT_EQ(json_object_size(json_object_get(e1, "stats")), 0u);
    EXPECT_EQ(json_object_get(e1, "macStats"), nullptr);
    EXPECT_EQ(json_object_get(e1, "linkSpeed"), nullptr);
    // The machine gives e1 one MAC address that is empty, which stays in the list as one empty
    // text. This differs from net0 below, which has no "macAddresses" and so a list of length 0.
    EXPECT_EQ(texts(json_object_get(e1, "MACAddresses")), std::vector<std::string>{""});
    // e1 is a port of aggr1 and a member of g0 at once; being in the aggregation does not keep it
    // from being joined to the group.
    EXPECT_EQ(texts(json_object_get(e1, "IPMPGroupUUIDs")), std::vector<std::string>{s.uuid("IPMPGroup", "g0")});

    // A vanity-named link: its speed under the "link" module, filed under its device.
    json_t *net0 = s.at("physicalDevice", "e2");
    // The key is the device e2, while the link's name is net0. Objects that refer to it by the
    // name net0 therefore do not find it, which the checks on aggr2 and vlan9 below rely on.
    ASSERT_NE(net0, nullptr);
    EXPECT_EQ(str(json_object_get(net0, "name")), "net0");
    EXPECT_EQ(str(json_object_get(net0, "media")), "Infiniband");
    EXPECT_EQ(json_integer_value(json_object_get(net0, "linkSpeed")), 1000);
    EXPECT_EQ(json_array_size(json_object_get(net0, "MACAddresses")), 0u);

    // Aggregations: their ports by name and UUID; a port known only by its link name stays unjoined.
    json_t *aggr1 = s.at("aggregation", "aggr1");
    ASSERT_NE(aggr1, nullptr);
    EXPECT_EQ(keys(aggr1), (std::vector<std::string>{"aggregation", "media", "class", "interfaceNames", "interfaceUUIDs",
                                                     "VLANUUIDs", "addressUUIDs", "IPMPGroupUUIDs", "snapshotIndices",
                                                     "UUID", "snapshotName", "snapshotVersion"}));
    EXPECT_EQ(str(json_object_get(aggr1, "class")), "aggr");
    EXPECT_EQ(texts(json_object_get(aggr1, "interfaceNames")), (std::vector<std::string>{"e0", "e1"}));
    EXPECT_EQ(texts(json_object_get(aggr1, "interfaceUUIDs")),
              (std::vector<std::string>{s.uuid("physicalDevice", "e0"), s.uuid("physicalDevice", "e1")}));
    EXPECT_EQ(texts(json_object_get(aggr1, "VLANUUIDs")), std::vector<std::string>{s.uuid("VLANDevice", "vlan7")});
    EXPECT_EQ(texts(json_object_get(aggr1, "addressUUIDs")), std::vector<std::string>{s.uuid("IPAddress", "10.8.0.1")});
    EXPECT_EQ(texts(json_object_get(aggr1, "IPMPGroupUUIDs")), std::vector<std::string>{s.uuid("IPMPGroup", "g0")});
    // The port is given as net0 but the link is filed under e2, so the lookup misses: the
    // aggregation stays, with an empty UUID list and a warning that names the port.
    EXPECT_EQ(texts(json_object_get(s.at("aggregation", "aggr2"), "interfaceUUIDs")), std::vector<std::string>{});
    EXPECT_TRUE(s.has_error("WARNING Failed to find parent device net0 for link aggr")) << errors_text(s);

    // VLANs: over an aggregation, over a link, over a link filed under another name.
    json_t *vlan7 = s.at("VLANDevice", "vlan7");
    ASSERT_NE(vlan7, nullptr);
    // "linkUUID" stands after the snapshot's own members, unlike the UUID lists, which have their
    // place among the plug-in's members. When the link is not found the member is missing
    // altogether, as on vlan9.
    EXPECT_EQ(keys(vlan7), (std::vector<std::string>{"VLANDevice", "media", "class", "ID", "force", "MACAddresses",
                                                     "addressUUIDs", "IPMPGroupUUIDs", "linkSpeed", "linkDevice",
                                                     "snapshotIndices", "UUID", "snapshotName", "snapshotVersion",
                                                     "linkUUID"}));
    EXPECT_EQ(json_integer_value(json_object_get(vlan7, "ID")), 7);
    EXPECT_TRUE(json_is_true(json_object_get(vlan7, "force")));
    EXPECT_EQ(json_integer_value(json_object_get(vlan7, "linkSpeed")), 25000);
    EXPECT_EQ(str(json_object_get(vlan7, "linkDevice")), "aggr1");
    EXPECT_EQ(str(json_object_get(vlan7, "linkUUID")), s.uuid("aggregation", "aggr1"));
    EXPECT_EQ(texts(json_object_get(vlan7, "MACAddresses")), std::vector<std::string>{"02:00:00:00:00:07"});
    // A VLAN in an IPMP group lists the group.
    EXPECT_EQ(texts(json_object_get(vlan7, "IPMPGroupUUIDs")), std::vector<std::string>{s.uuid("IPMPGroup", "g0")});
    json_t *vlan8 = s.at("VLANDevice", "vlan8");
    EXPECT_TRUE(json_is_false(json_object_get(vlan8, "force")));
    EXPECT_EQ(str(json_object_get(vlan8, "linkUUID")), s.uuid("physicalDevice", "e0"));
    // An unsigned speed above the signed range.
    EXPECT_EQ(json_integer_value(json_object_get(vlan8, "linkSpeed")), 18446744073709LL);
    json_t *vlan9 = s.at("VLANDevice", "vlan9");
    EXPECT_EQ(str(json_object_get(vlan9, "linkDevice")), "net0");
    // The VLAN keeps the name of its link in "linkDevice" even though no object is filed under it;
    // only the join is left out. It has no statistic either, hence no "linkSpeed".
    EXPECT_EQ(json_object_get(vlan9, "linkUUID"), nullptr);
    EXPECT_EQ(json_object_get(vlan9, "linkSpeed"), nullptr);
    EXPECT_TRUE(s.has_error("WARNING Failed to find parent device net0 for vlan")) << errors_text(s);

    // The group: every member named, the known ones joined.
    json_t *g0 = s.at("IPMPGroup", "g0");
    ASSERT_NE(g0, nullptr);
    EXPECT_EQ(keys(g0), (std::vector<std::string>{"class", "IPMPGroup", "interfaceNames", "interfaceUUIDs", "addressUUIDs",
                                                  "snapshotIndices", "UUID", "snapshotName", "snapshotVersion"}));
    EXPECT_EQ(str(json_object_get(g0, "class")), "ipmpGroup");
    // Four names but three UUIDs: "nosuch" is kept as a name and skipped as a join. The two lists
    // keep the same order, but an index in one need not fit the other.
    EXPECT_EQ(texts(json_object_get(g0, "interfaceNames")), (std::vector<std::string>{"vlan7", "aggr1", "e1", "nosuch"}));
    EXPECT_EQ(texts(json_object_get(g0, "interfaceUUIDs")),
              (std::vector<std::string>{s.uuid("VLANDevice", "vlan7"), s.uuid("aggregation", "aggr1"),
                                        s.uuid("physicalDevice", "e1")}));
    EXPECT_EQ(texts(json_object_get(g0, "addressUUIDs")), std::vector<std::string>{s.uuid("IPAddress", "10.9.0.1")});
    EXPECT_TRUE(s.has_error("WARNING Failed to find physical device nosuch for IPMP group")) << errors_text(s);

    // Addresses.
    json_t *a = s.at("IPAddress", "10.7.0.5");
    ASSERT_NE(a, nullptr);
    // Members that do not apply to an address are still present, with the value null. That is why
    // the checks below use json_is_null, where the checks on links compare the member itself with
    // nullptr.
    EXPECT_EQ(keys(a), (std::vector<std::string>{"deviceName", "IPAddress", "class", "name", "netmask", "network",
                                                 "prefixLength", "localHostName", "remoteHostName", "destinationAddress",
                                                 "broadcastAddress", "deviceUUID", "snapshotIndices", "UUID",
                                                 "snapshotName", "snapshotVersion"}));
    EXPECT_EQ(str(json_object_get(a, "class")), "ipaddr");
    EXPECT_EQ(str(json_object_get(a, "name")), "vlan7/v4");
    EXPECT_EQ(str(json_object_get(a, "netmask")), "255.255.0.0");
    EXPECT_EQ(str(json_object_get(a, "network")), "10.7.0.0");
    EXPECT_EQ(json_integer_value(json_object_get(a, "prefixLength")), 16);
    EXPECT_EQ(str(json_object_get(a, "broadcastAddress")), "10.7.255.255");
    EXPECT_TRUE(json_is_null(json_object_get(a, "destinationAddress")));
    EXPECT_TRUE(json_is_null(json_object_get(a, "localHostName")));
    EXPECT_EQ(str(json_object_get(a, "deviceUUID")), s.uuid("VLANDevice", "vlan7"));
    EXPECT_EQ(texts(json_object_get(vlan7, "addressUUIDs")), std::vector<std::string>{s.uuid("IPAddress", "10.7.0.5")});

    // A logical interface is no device.
    json_t *logical = s.at("IPAddress", "10.7.0.6");
    ASSERT_NE(logical, nullptr);
    EXPECT_EQ(str(json_object_get(logical, "deviceName")), "vlan7:2");
    // The machine gives this address no "object", so its name is made from the interface up to the
    // colon followed by "/?". "deviceName" keeps the full vlan7:2.
    EXPECT_EQ(str(json_object_get(logical, "name")), "vlan7/?");
    EXPECT_TRUE(json_is_null(json_object_get(logical, "deviceUUID")));
    EXPECT_TRUE(s.has_error("WARNING Failed to find device vlan7:2 for IP address group")) << errors_text(s);

    // Point to point: the destination, never a broadcast address; the host names.
    json_t *p2p = s.at("IPAddress", "10.99.0.1");
    // tun0 is not among the datalinks, so this also shows that an address on an unknown interface
    // is still described.
    ASSERT_NE(p2p, nullptr);
    EXPECT_EQ(str(json_object_get(p2p, "destinationAddress")), "10.99.0.2");
    EXPECT_TRUE(json_is_null(json_object_get(p2p, "broadcastAddress")));
    EXPECT_EQ(str(json_object_get(p2p, "localHostName")), "here");
    EXPECT_EQ(str(json_object_get(p2p, "remoteHostName")), "there");
    EXPECT_EQ(str(json_object_get(p2p, "netmask")), "255.255.255.255");

    // An address without a mask keeps the mask members null.
    json_t *v6 = s.at("IPAddress", "fe80::1");
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(str(json_object_get(v6, "name")), "e0/?");
    EXPECT_TRUE(json_is_null(json_object_get(v6, "netmask")));
    EXPECT_TRUE(json_is_null(json_object_get(v6, "prefixLength")));
    EXPECT_TRUE(json_is_null(json_object_get(v6, "broadcastAddress")));

    // The addresses only the interface-list flags list: non-transmitting,
    // temporary, of another zone, under IPMP.
    std::vector<std::string> e1_addresses;
    for (const char *hidden : {"10.5.0.1", "10.5.0.2", "10.5.0.3", "10.5.0.4"}) {
        json_t *h = s.at("IPAddress", hidden);
        ASSERT_NE(h, nullptr) << hidden;
        // The four addresses belong to e1 like ordinary ones, and are collected in the order of
        // the machine's list because the comparison after the loop depends on that order.
        EXPECT_EQ(str(json_object_get(h, "deviceUUID")), s.uuid("physicalDevice", "e1")) << hidden;
        e1_addresses.push_back(s.uuid("IPAddress", hidden));
    }
    EXPECT_EQ(texts(json_object_get(e1, "addressUUIDs")), e1_addresses);
    // Ten addresses stand in kMixed: the six checked or named one by one, on vlan7, vlan7:2,
    // aggr1, g0, tun0 and e0, and the four on e1. None is dropped, whether or not its interface
    // was found.
    EXPECT_EQ(s.objects["IPAddress"].size(), 10u);

    // Nothing but the expected warnings (and no statistic lookups that missed, but the two links without).
    for (const std::string &e : s.errors)
        EXPECT_TRUE(e.rfind("WARNING ", 0) == 0 || e.find("Failed to lookup stat ifspeed") != std::string::npos) << e;

    // The standard commands answer by every index.
    JsonRef by_vlan = call("getNetworkObject", "VLANDevice=vlan8");
    // A single object is asked for by the name of its index and its key, and the response is the
    // object itself rather than a list.
    EXPECT_EQ(json_integer_value(member(by_vlan.get(), "response.ID")), 8);
    JsonRef regex = call("listNetworkObjects", "index=IPAddress");
    EXPECT_EQ(json_array_size(json_object_get(regex.get(), "response")), 10u);
}

// UUIDs stay with their keys from one update to the next.
TEST_F(NetworkPlugin, UuidsAreStableAcrossUpdates)
{
    start(kMixed, kMixedStats);
    Snapshot first = snapshot();
    Snapshot second = snapshot("refreshCache=true");
    // Makes sure that the second snapshot is really another one. Without this the loop below could
    // compare a snapshot with itself and pass.
    EXPECT_NE(str(json_object_get(first.summary.get(), "snapshotUUID")),
              str(json_object_get(second.summary.get(), "snapshotUUID")));
    for (const auto &[kind, objects] : first.objects)
        for (const auto &[key, o] : objects)
            EXPECT_EQ(str(json_object_get(o, "UUID")), second.uuid(kind, key)) << kind << " " << key;
}

// The network text of each address keeps exactly its first prefix-length
// bits; python's ipaddress module computes what it should be.
TEST_F(NetworkPlugin, NetworkTextsAgreeWithPython)
{
    const std::vector<std::pair<std::string, int>> cases = {
        {"2001:db8:abcd:12ff:fedc:ba98:7654:3210", 72}, {"2001:db8:abcd:12ff:ffff:ffff:ffff:ffff", 65},
        {"2001:db8::ffff", 127}, {"fd00:1:2:3:4:5:6:7", 1}, {"fd00:1:2:3:4:5:6:8", 0},
        {"10.201.255.255", 13}, {"192.168.1.255", 31}, {"172.16.5.4", 0}, {"172.16.5.5", 32}};
    std::string addresses, python = "import ipaddress\n";
    // One loop writes both the machine and the python script, so the lines of python's output come
    // in the same order as the cases.
    for (const auto &[addr, plen] : cases) {
        addresses += std::string(addresses.empty() ? "" : ", ") + R"({"interface": "e0", "address": ")" + addr +
                     R"(", "prefixLength": )" + std::to_string(plen) + "}";
        python += "n = ipaddress.ip_interface('" + addr + "/" + std::to_string(plen) +
                  "').network\nprint(n.network_address, n.netmask, n.prefixlen)\n";
    }
    // A failed script ends the test here, before its output is read as expected values.
    auto [rc, expected] = run({"/usr/bin/python3", "-c", python});
    ASSERT_EQ(rc, 0) << expected;
    // Addresses alone are enough for a machine here. e0 is no known link, but the mask and network
    // are worked out from the address and do not need it.
    start(R"({"addresses": [)" + addresses + "]}");
    Snapshot s = snapshot();
    std::istringstream lines(expected);
    for (const auto &[addr, plen] : cases) {
        std::string network, netmask;
        // Starts at -1, which is no valid prefix length, so a case for which python's output has
        // already run out cannot match by chance.
        int prefix = -1;
        lines >> network >> netmask >> prefix;
        json_t *a = s.at("IPAddress", addr);
        ASSERT_NE(a, nullptr) << addr;
        EXPECT_EQ(str(json_object_get(a, "network")), network) << addr << "/" << plen;
        EXPECT_EQ(str(json_object_get(a, "netmask")), netmask) << addr << "/" << plen;
        EXPECT_EQ(json_integer_value(json_object_get(a, "prefixLength")), prefix) << addr << "/" << plen;
    }
}

// A machine without IPMP groups, and one without any network file.
TEST_F(NetworkPlugin, NothingConfigured)
{
    start(R"({"datalinks": [{"id": 1, "name": "e0", "class": "phys"}]})");
    Snapshot s = snapshot();
    // The five arrays are there in this order even when they are empty, so a client can read them
    // without checking for each one first.
    EXPECT_EQ(keys(json_object_get(s.summary.get(), "response")),
              (std::vector<std::string>{"physicalDevices", "VLANDevices", "IPMPGroups", "aggregations", "IPAddresss"}));
    EXPECT_EQ(s.objects["physicalDevice"].size(), 1u);
    EXPECT_EQ(json_array_size(member(s.summary.get(), "response.IPMPGroups")), 0u);

    // A file that is absent counts as a machine with nothing in it and the update succeeds without
    // errors. A file that is present but broken makes the update fail instead, as the
    // NetworkBadInput cases show.
    std::remove(d.root().at("platform/network.json").c_str());
    Snapshot none = snapshot("refreshCache=true");
    for (const char *kind : {"physicalDevices", "VLANDevices", "IPMPGroups", "aggregations", "IPAddresss"})
        EXPECT_EQ(json_array_size(member(none.summary.get(), std::string("response.") + kind)), 0u) << kind;
    EXPECT_TRUE(none.errors.empty()) << errors_text(none);
}

// An interface that cannot be read is passed over, also the last of a
// group: the groups after it are still described.
TEST_F(NetworkPlugin, AnUnreadableLastMemberKeepsTheLaterGroups)
{
    // Two different faults: in g0 the last member e1 cannot be read, and g2 cannot be read as a
    // group. g1 after the first and g3 after the second show that the walk goes on; g3 has no
    // members and is still a group.
    start(R"({"datalinks": [{"id": 1, "name": "e0", "class": "phys"}, {"id": 2, "name": "e1", "class": "phys"},
      {"id": 3, "name": "e2", "class": "phys"}],
     "ipmpGroups": [{"name": "g0", "interfaces": ["e0", "e1"], "faults": {"interfaceInfo": ["e1"]}},
                    {"name": "g1", "interfaces": ["e2"]},
                    {"name": "g2", "interfaces": ["e9"], "faults": {"info": true}},
                    {"name": "g3", "interfaces": []}]})");
    Snapshot s = snapshot();
    // g0, g1 and g3; g2 is dropped, since nothing could be read about it.
    ASSERT_EQ(s.objects["IPMPGroup"].size(), 3u) << json_dumps(s.summary.get(), JSON_INDENT(1));
    // A member that exists but cannot be read loses its name here as well. This differs from an
    // interface that is merely unknown, such as "nosuch" in kMixed, which stays in
    // "interfaceNames" and only lacks a UUID.
    EXPECT_EQ(texts(member(s.at("IPMPGroup", "g0"), "interfaceNames")), std::vector<std::string>{"e0"});
    EXPECT_EQ(texts(member(s.at("IPMPGroup", "g1"), "interfaceUUIDs")),
              std::vector<std::string>{s.uuid("physicalDevice", "e2")});
    EXPECT_EQ(texts(member(s.at("physicalDevice", "e2"), "IPMPGroupUUIDs")),
              std::vector<std::string>{s.uuid("IPMPGroup", "g1")});
    EXPECT_EQ(json_array_size(member(s.at("physicalDevice", "e1"), "IPMPGroupUUIDs")), 0u);
    EXPECT_NE(s.at("IPMPGroup", "g3"), nullptr);
    // The reason is taken from strerror, so the check does not depend on the C library's wording
    // of error number 1.
    EXPECT_TRUE(s.has_error("WARNING cannot get info for interface 'e1': " + std::string(strerror(1))))
        << errors_text(s);
    EXPECT_TRUE(s.has_error("WARNING cannot get info for group 'g2': operation failed")) << errors_text(s);
}

// Links the library cannot fully read: the physical ones stay, from what
// could be read; aggregations and VLANs go. One update, one message each.
TEST_F(NetworkPlugin, DamagedLinksAreKeptOrDropped)
{
    // Each entry is damaged in one way, or refers to one that is. The same fault can have a
    // different result by class: a failed MAC walk leaves the physical link e0 in the snapshot but
    // removes vlan1. aggr1 and vlan3 are sound themselves and show what a damaged e1 does to what
    // is built on it.
    start(R"({"datalinks": [
      {"id": 1, "name": "e0", "class": "phys", "macAddresses": ["02:00:00:00:00:01"], "faults": {"macWalk": true}},
      {"id": 2, "name": "e1", "class": "phys", "faults": {"info": true}},
      {"id": 3, "name": "e2", "class": "phys", "faults": {"attributes": true}},
      {"id": 4, "name": "e3", "class": "phys", "flags": ["persistent"]},
      {"id": 5, "name": "e4", "class": "phys"},
      {"id": 10, "name": "aggr0", "class": "aggr", "ports": ["e0"], "faults": {"attributes": true}},
      {"id": 11, "name": "aggr1", "class": "aggr", "ports": ["e4", "e1"]},
      {"id": 12, "name": "aggr2", "class": "aggr"},
      {"id": 13, "name": "aggr3", "class": "aggr", "ports": ["e3"], "faults": {"info": true}},
      {"id": 20, "name": "vlan1", "class": "vlan", "vlanId": 1, "link": "e4", "faults": {"macWalk": true}},
      {"id": 21, "name": "vlan2", "class": "vlan", "vlanId": 2, "link": "e4", "faults": {"attributes": true}},
      {"id": 22, "name": "vlan3", "class": "vlan", "vlanId": 3, "link": "e1"}]})");
    Snapshot s = snapshot();
    // The MAC walk failed after the first address: kept, with it.
    EXPECT_EQ(texts(member(s.at("physicalDevice", "e0"), "MACAddresses")), std::vector<std::string>{"02:00:00:00:00:01"});
    EXPECT_TRUE(s.has_error("WARNING Failed to get MAC addresses for physical device ID 1")) << errors_text(s);
    // No link information: no name; no attributes (or not active): no device.
    EXPECT_EQ(str(member(s.at("physicalDevice", "e1"), "name")), "");
    EXPECT_EQ(str(member(s.at("physicalDevice", "e1"), "class")), "unknown");
    // e2 has no attributes and so no device, which files it under the empty key; its name is still
    // known from the link information.
    EXPECT_EQ(str(member(s.at("physicalDevice", ""), "name")), "e2");
    // A failed information call (2), failed attributes (3) and a link that is only persistent, not
    // active (4), give the same message, told apart by the link's ID.
    for (int id : {2, 3, 4})
        EXPECT_TRUE(s.has_error("ERROR Failed to get status of physical device ID " + std::to_string(id)))
            << errors_text(s);
    // e3 has no device either, so its key (and with it its UUID) is taken: it is refused.
    EXPECT_TRUE(s.has_error("ERROR Failed to add physical device to snapshot: another object has its UUID \"" +
                            s.uuid("physicalDevice", "") + "\""))
        << errors_text(s);
    // e0, e1, e2 and e4; of the five physical links only e3 is missing.
    EXPECT_EQ(s.objects["physicalDevice"].size(), 4u);

    EXPECT_EQ(s.objects["aggregation"].size(), 0u) << json_dumps(s.summary.get(), JSON_INDENT(1));
    // The number is the position in the aggregation's port list, counted from 0: aggr1 has the
    // ports e4 and e1, and e1 at position 1 is the one without link information. One such port
    // drops the whole aggregation.
    EXPECT_TRUE(s.has_error("ERROR Failed to get info for link 1 of aggr")) << errors_text(s);
    // This message carries no ID, so the texts are equal and has_error could not tell one from
    // three; the exact number is counted instead.
    EXPECT_EQ(std::count(s.errors.begin(), s.errors.end(), "ERROR Failed to get status of dl device"), 3)
        << errors_text(s);

    // vlan1's MACs failed, vlan2 has no attributes; vlan3's link has no name to give.
    EXPECT_EQ(s.objects["VLANDevice"].size(), 1u);
    EXPECT_TRUE(s.has_error("ERROR Failed to get MAC addresses for physical device ID 20")) << errors_text(s);
    json_t *vlan3 = s.at("VLANDevice", "vlan3");
    ASSERT_NE(vlan3, nullptr);
    // Both members are left out, not set to null or an empty text. The warning about a missing
    // parent belongs to a link whose name is known, as with vlan9 in kMixed.
    EXPECT_EQ(json_object_get(vlan3, "linkDevice"), nullptr);
    EXPECT_EQ(json_object_get(vlan3, "linkUUID"), nullptr);
}

// An update that fails leaves the previous snapshot the latest; the reason
// is logged (and a broken file is named with the place in it).
struct BadNetwork {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must differ from the other labels.
    std::string label;
    // The whole content of the second network.json, which replaces a good one while the daemon is
    // running.
    std::string network;
    std::vector<std::string> log;         // lines the daemon logs (file path as <file>)
};

// GoogleTest finds this by the namespace of its argument, so it has to stand in the same namespace
// as BadNetwork. It prints the label instead of the raw bytes of the struct.
void PrintTo(const BadNetwork &b, std::ostream *os)
{
    *os << b.label;
}

// Takes start, call and the daemon from NetworkPlugin and adds GetParam. It is a class of its own
// so that the plain NetworkPlugin tests are not tied to a parameter.
class NetworkBadInput : public NetworkPlugin, public ::testing::WithParamInterface<BadNetwork> {};

const std::string kIo = kErr + "Input/output error : ";

// Two groups of cases. A "faults" entry makes one library call fail, and the log has one line for
// it. A file that cannot be accepted (cut short, a MAC address of 21 bytes where 20 is the limit,
// e0 in two groups) logs two: the place in the file, then the failed open of libDLADM, since the
// file is rejected before any link is walked. The truncated case stops its text before the column
// number, so that number is not pinned.
INSTANTIATE_TEST_SUITE_P(
    Network, NetworkBadInput,
    ::testing::Values(
        BadNetwork{"dladmOpen", R"({"faults": {"dladmOpen": true}})", {kIo + "Failed to open libDLADM"}},
        BadNetwork{"truncated", R"({"datalinks": [)", {"libdladm: <file>: line 1, column ", kIo + "Failed to open libDLADM"}},
        BadNetwork{"longMac",
                   R"({"datalinks": [{"id": 1, "name": "e0", "class": "phys", "macAddresses":
                       ["00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14"]}]})",
                   {"libdladm: <file>: datalinks[0].macAddresses[0]: longer than 20 bytes",
                    kIo + "Failed to open libDLADM"}},
        BadNetwork{"twoGroups",
                   R"({"ipmpGroups": [{"name": "g0", "interfaces": ["e0"]}, {"name": "g1", "interfaces": ["e0"]}]})",
                   {"libdladm: <file>: ipmpGroups[1].interfaces[0]: \"e0\" is already in group \"g0\"",
                    kIo + "Failed to open libDLADM"}},
        BadNetwork{"walkPhysical", R"({"faults": {"walk": ["phys"]}})", {kIo + "Failed to walk physical datalinks"}},
        BadNetwork{"walkAggregation", R"({"faults": {"walk": ["aggr"]}})",
                   {kIo + "Failed to walk aggregation datalinks"}},
        BadNetwork{"walkVlan", R"({"faults": {"walk": ["vlan"]}})", {kIo + "Failed to walk VLAN datalinks"}},
        BadNetwork{"ipmpOpen", R"({"faults": {"ipmpOpen": true}})", {kIo + "Failed to open IPMP"}},
        BadNetwork{"ipadmOpen", R"({"faults": {"ipadmOpen": true}})", {kIo + "Failed to open libIPADM"}},
        BadNetwork{"addressInfo", R"({"faults": {"addressInfo": true}})", {kIo + "Failed to retrieve IP address info"}}),
    [](const ::testing::TestParamInfo<BadNetwork> &info) { return info.param.label; });

TEST_P(NetworkBadInput, PreviousSnapshotStays)
{
    const BadNetwork &b = GetParam();
    // A good machine comes first, so that there is a previous snapshot for the failed update to
    // leave in place.
    start(R"({"datalinks": [{"id": 1, "name": "e0", "class": "phys"}]})");
    JsonRef first = call("getNetworkObjectSummary");
    std::string first_uuid = str(json_object_get(first.get(), "snapshotUUID"));
    // An empty UUID would make the comparison at the end pass for two answers that have none.
    ASSERT_FALSE(first_uuid.empty());

    write_network(b.network);
    // The failed update brings no new snapshot, so a request for a fresh one ends with error 145
    // instead of 0. The short timeout keeps each case from waiting long for it.
    call("getNetworkObjectSummary", "refreshCache=true,timeout=2", 145);
    std::string file = d.root().at("platform/network.json");
    // Each line is taken by value, because the placeholder for the file is replaced in it by the
    // path in this test's machine folder, which is known only at run time. The 6 is the length of
    // the placeholder. Lines without it are looked for as they stand.
    for (std::string line : b.log) {
        size_t at = line.find("<file>");
        if (at != std::string::npos)
            line.replace(at, 6, file);
        EXPECT_TRUE(d.child().wait_for_output(line)) << line << "\n" << d.output();
    }
    // Asked without refreshCache, so the answer is the latest snapshot there is. It must still be
    // the first, with its one link, and the daemon must have outlived the failure.
    JsonRef latest = call("getNetworkObjectSummary");
    EXPECT_EQ(str(json_object_get(latest.get(), "snapshotUUID")), first_uuid);
    EXPECT_EQ(json_array_size(member(latest.get(), "response.physicalDevices")), 1u);
    EXPECT_TRUE(d.child().running());
}

// A group list that cannot be read is a snapshot without groups.
TEST_F(NetworkPlugin, UnreadableGroupListIsNoGroups)
{
    // The fault is in the list of groups, not in opening IPMP. The latter fails the whole update,
    // as the ipmpOpen case above shows, while here the links and addresses are still described.
    start(R"({"faults": {"groupList": true}, "datalinks": [{"id": 1, "name": "e0", "class": "phys"}],
      "ipmpGroups": [{"name": "g0", "interfaces": ["e0"]}], "addresses": [{"interface": "g0", "address": "10.0.0.1"}]})");
    Snapshot s = snapshot();
    EXPECT_EQ(s.objects["IPMPGroup"].size(), 0u);
    EXPECT_EQ(s.objects["physicalDevice"].size(), 1u);
    EXPECT_TRUE(s.has_error("ERROR Failed to retrieve IPMP group list")) << errors_text(s);
    // A follow-on of the missing group: g0 was never added, so its address finds no device and is
    // reported like one on an unknown interface.
    EXPECT_TRUE(s.has_error("WARNING Failed to find device g0 for IP address group")) << errors_text(s);
}

// An address the snapshot refuses (its text is already a key, here from
// another zone) is reported and joined to nothing.
TEST_F(NetworkPlugin, ARefusedAddressStaysUnjoined)
{
    // The same address text on two links. Objects are keyed by that text alone, neither interface
    // nor zone is part of the key, so the second one collides with the first.
    start(R"({"datalinks": [{"id": 1, "name": "e0", "class": "phys"}, {"id": 2, "name": "e1", "class": "phys"}],
      "addresses": [{"interface": "e0", "address": "10.0.0.1", "object": "e0/v4"},
                    {"interface": "e1", "address": "10.0.0.1", "zone": "z1", "object": "e1/v4"}]})");
    Snapshot s = snapshot();
    EXPECT_EQ(str(member(s.at("IPAddress", "10.0.0.1"), "name")), "e0/v4");
    EXPECT_TRUE(s.has_error("ERROR Failed to add IP Address to snapshot: another object has its UUID \"" +
                            s.uuid("IPAddress", "10.0.0.1") + "\""))
        << errors_text(s);
    // The join is made only for an address that was accepted: e0 lists one and e1 none, although
    // the machine puts an address on each. Otherwise e1 would refer to an object that belongs to
    // e0.
    EXPECT_EQ(json_array_size(member(s.at("physicalDevice", "e0"), "addressUUIDs")), 1u);
    EXPECT_EQ(json_array_size(member(s.at("physicalDevice", "e1"), "addressUUIDs")), 0u);
}

// The bundled appliance: its links, groups and addresses, and every
// statistic the plug-in looks up is there.
TEST(NetworkAppliance, BundledMachine)
{
    // Started on the machine folder of the source tree instead of one written by the test. The
    // test stands outside the fixture for that reason and does the work of call and snapshot
    // itself.
    Daemon d(source_path("machines/appliance"));
    ASSERT_TRUE(d.start({"-v", "-w", "4", "-P", plugin_dir()})) << d.output();
    EXPECT_TRUE(d.child().wait_for_output("Initialising network monitor\n")) << d.output();
    JsonRef summary;
    ASSERT_EQ(d.exec("getNetworkObjectSummary", "", false, summary.out(), nullptr, "none", 30000), 0);
    json_t *response = json_object_get(summary.get(), "response");
    EXPECT_EQ(keys(response),
              (std::vector<std::string>{"physicalDevices", "VLANDevices", "IPMPGroups", "aggregations", "IPAddresss"}));
    std::map<std::string, std::map<std::string, json_t *>> by;
    for (const char *kind : {"physicalDevice", "VLANDevice", "IPMPGroup", "aggregation", "IPAddress"}) {
        size_t i;
        json_t *o = nullptr;
        json_array_foreach(json_object_get(response, (std::string(kind) + "s").c_str()), i, o)
            by[kind][str(json_object_get(o, kind))] = o;
    }
    // Looking up a missing key adds an empty entry to the map, which would raise its size. The
    // counts below are therefore checked before the first use of this.
    auto uuid = [&](const char *kind, const char *key) { return str(member(by[kind][key], "UUID")); };
    EXPECT_EQ(by["physicalDevice"].size(), 6u);
    EXPECT_EQ(by["VLANDevice"].size(), 4u);
    EXPECT_EQ(by["aggregation"].size(), 1u);
    EXPECT_EQ(by["IPMPGroup"].size(), 1u);
    EXPECT_EQ(by["IPAddress"].size(), 11u);

    // ixgbe0 as the user asks for it.
    JsonRef ixgbe0;
    ASSERT_EQ(d.exec("getNetworkObject", "physicalDevice=ixgbe0", false, ixgbe0.out()), 0);
    json_t *dev = json_object_get(ixgbe0.get(), "response");
    EXPECT_EQ(json_integer_value(json_object_get(dev, "linkSpeed")), 10000);
    EXPECT_EQ(texts(json_object_get(dev, "aggregationUUIDs")), std::vector<std::string>{uuid("aggregation", "aggr0")});
    // "stats" and "macStats" are the data of ixgbe:0:fm and ixgbe:0:mac, entry for entry.
    JsonRef kstats(json_loads(read_file(source_path("machines/appliance/platform/kstat.json")).c_str(), 0, nullptr));
    size_t i;
    json_t *k;
    int compared = 0;
    json_array_foreach(json_object_get(kstats.get(), "kstats"), i, k) {
        if (str(json_object_get(k, "module")) != "ixgbe" || json_integer_value(json_object_get(k, "instance")) != 0)
            continue;
        std::string name = str(json_object_get(k, "name"));
        // Only the statistics named "fm" and "mac" have a member to be compared with. For another
        // name "none" is looked up, which the device does not have, and the statistic is skipped.
        json_t *stats = json_object_get(dev, name == "fm" ? "stats" : name == "mac" ? "macStats" : "none");
        if (stats == nullptr)
            continue;
        std::vector<std::string> entries;
        size_t j;
        json_t *e;
        json_array_foreach(json_object_get(k, "data"), j, e) {
            entries.push_back(str(json_object_get(e, "name")));
            json_t *value = json_object_get(stats, entries.back().c_str());
            json_t *want = json_object_get(e, "value");
            // json_equal compares type as well as value and is false for a null, so an entry
            // missing from the device's statistics fails here under its own name.
            EXPECT_TRUE(json_equal(value, want)) << name << " " << entries.back();
        }
        // Checks the other direction: no extra entries, and the same order as in the file.
        EXPECT_EQ(keys(stats), entries) << name;
        compared++;
    }
    // One for "fm" and one for "mac". Without this the loop could skip both, compare nothing and
    // still pass.
    EXPECT_EQ(compared, 2);

    EXPECT_EQ(str(member(by["VLANDevice"]["vlan100"], "linkUUID")), uuid("aggregation", "aggr0"));
    EXPECT_EQ(str(member(by["VLANDevice"]["haprivnet253"], "linkUUID")), uuid("physicalDevice", "ixgbe3"));
    EXPECT_EQ(json_integer_value(member(by["VLANDevice"]["haprivnet252"], "ID")), 252);
    for (const char *vlan : {"vlan100", "vlan200", "haprivnet252", "haprivnet253"})
        EXPECT_EQ(json_integer_value(member(by["VLANDevice"][vlan], "linkSpeed")), 10000) << vlan;
    for (const char *link : {"igb0", "igb1"})
        EXPECT_EQ(texts(member(by["physicalDevice"][link], "IPMPGroupUUIDs")),
                  std::vector<std::string>{uuid("IPMPGroup", "ipmp0")})
            << link;
    EXPECT_EQ(json_integer_value(member(by["physicalDevice"]["igb1"], "linkSpeed")), 0);
    EXPECT_EQ(json_integer_value(member(by["physicalDevice"]["ixgbe2"], "linkSpeed")), 10000);
    EXPECT_EQ(json_integer_value(member(by["physicalDevice"]["ixgbe3"], "macStats.lp_rem_fault")), 0);
    // ipmp0 and its member igb0 each have an address of their own; each address is joined to the
    // interface it is set on, not to the group of that interface.
    EXPECT_EQ(str(member(by["IPAddress"]["192.168.10.21"], "deviceUUID")), uuid("IPMPGroup", "ipmp0"));
    EXPECT_EQ(str(member(by["IPAddress"]["192.168.10.22"], "deviceUUID")), uuid("physicalDevice", "igb0"));
    EXPECT_EQ(str(member(by["IPAddress"]["2001:db8:100::21"], "network")), "2001:db8:100::");

    json_t *logical = by["IPAddress"]["10.10.100.20"];
    // As for vlan7:2 in kMixed, the name is cut at the colon, and the address on vlan100:1 is not
    // joined to vlan100.
    EXPECT_EQ(str(json_object_get(logical, "name")), "vlan100/?");
    EXPECT_TRUE(json_is_null(json_object_get(logical, "deviceUUID")));

    // The snapshot's only problems: the two addresses on no device.
    JsonRef info;
    ASSERT_EQ(d.exec("getNetworkObjectSnapshot",
                     "snapshotUUID=\"" + str(json_object_get(summary.get(), "snapshotUUID")) + "\"", false, info.out()),
              0);
    std::vector<std::string> errors;
    json_t *e;
    json_array_foreach(member(info.get(), "response.errors"), i, e)
        errors.push_back(str(json_object_get(e, "errorSeverity")) + " " + str(json_object_get(e, "errorString")));
    // Sorted, so that the order in which the problems were reported does not matter. Equal texts
    // stay: the two for lo0 are the same because the message names the interface and not the
    // address.
    std::sort(errors.begin(), errors.end());
    // The full list is compared, so an additional problem, such as a statistic that could not be
    // looked up, fails the test too.
    EXPECT_EQ(errors, (std::vector<std::string>{"WARNING Failed to find device lo0 for IP address group",
                                                "WARNING Failed to find device lo0 for IP address group",
                                                "WARNING Failed to find device vlan100:1 for IP address group"}));

    // Through the client, as a user would.
    auto [rc, out] = run({build_path("bin/hmonc"), "-s", d.address(), "getNetworkObject", "VLANDevice=vlan100"});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("linkDevice = aggr0"), std::string::npos) << out;
    // Stopping is part of the test: after serving these requests the daemon has to end with exit
    // code 0.
    EXPECT_EQ(d.stop(), 0) << d.output();
}

} // namespace
