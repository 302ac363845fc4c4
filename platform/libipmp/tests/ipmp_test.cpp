// Tests of libipmp against real network files under a machine root of this
// process's own: the group list, group and interface information, the
// fault switches and a refused file.

#include <libipmp.h>
#include <plat_root.h>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "network_machine.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using network_machine::network_file;
using network_machine::write_network;

// Runs the library through its C interface, with each test writing a network file, opening a
// handle on it and comparing what the get calls return. Handle closes its handle at scope end,
// also when a failed ASSERT leaves the test early. The file has to be written before ipmp_open,
// because an open handle no longer looks at it. Both tests use group_names, which copies the names
// out and frees the list.
struct Handle {
    ipmp_handle_t h = nullptr;
    ~Handle() { ipmp_close(h); }
};

std::vector<std::string> group_names(ipmp_handle_t h)
{
    ipmp_grouplist_t *list = nullptr;
    EXPECT_EQ(ipmp_getgrouplist(h, &list), IPMP_SUCCESS);
    std::vector<std::string> out;
    // A failed EXPECT does not stop the function, so the null check keeps a failed call from being
    // dereferenced.
    for (unsigned int i = 0; list != nullptr && i < list->gl_ngroup; i++)
        out.emplace_back(list->gl_groups[i]);
    ipmp_freegrouplist(list);
    return out;
}

TEST(Ipmp, GroupsMembersAndInterfaces)
{
    // Each group covers one case: ipmp0 has two plain members, ipmp1 leaves out its interfaces,
    // ipmp2 fails for e1 alone, and ipmp3 fails for its group information.
    write_network(R"({"ipmpGroups": [
      {"name": "ipmp0", "interfaces": ["igb0", "vlan7"]},
      {"name": "ipmp1"},
      {"name": "ipmp2", "interfaces": ["e0", "e1"], "faults": {"interfaceInfo": ["e1"]}},
      {"name": "ipmp3", "interfaces": ["e2"], "faults": {"info": true}}]})");
    Handle h;
    ASSERT_EQ(ipmp_open(&h.h), IPMP_SUCCESS);
    EXPECT_EQ(group_names(h.h), (std::vector<std::string>{"ipmp0", "ipmp1", "ipmp2", "ipmp3"}));

    ipmp_groupinfo_t *g = nullptr;
    ASSERT_EQ(ipmp_getgroupinfo(h.h, "ipmp0", &g), IPMP_SUCCESS);
    EXPECT_STREQ(g->gr_name, "ipmp0");
    ASSERT_EQ(g->gr_iflistp->il_nif, 2u);
    EXPECT_STREQ(g->gr_iflistp->il_ifs[0], "igb0");
    EXPECT_STREQ(g->gr_iflistp->il_ifs[1], "vlan7");
    ipmp_freegroupinfo(g);
    ASSERT_EQ(ipmp_getgroupinfo(h.h, "ipmp1", &g), IPMP_SUCCESS);
    EXPECT_EQ(g->gr_iflistp->il_nif, 0u);
    ipmp_freegroupinfo(g);
    // These two calls fail and do not write g, which still holds the address freed above, so it
    // must not be used after this point.
    EXPECT_EQ(ipmp_getgroupinfo(h.h, "ipmp9", &g), IPMP_EUNKGROUP);
    EXPECT_EQ(ipmp_getgroupinfo(h.h, "ipmp3", &g), IPMP_FAILURE);

    ipmp_ifinfo_t *i = nullptr;
    ASSERT_EQ(ipmp_getifinfo(h.h, "vlan7", &i), IPMP_SUCCESS);
    EXPECT_STREQ(i->if_name, "vlan7");
    EXPECT_STREQ(i->if_group, "ipmp0");
    ipmp_freeifinfo(i);
    ASSERT_EQ(ipmp_getifinfo(h.h, "e0", &i), IPMP_SUCCESS);
    ipmp_freeifinfo(i);
    // e1 is a member of ipmp2, so its switch gives IPMP_FAILURE; e9 is in no group and gives
    // IPMP_EUNKIF.
    EXPECT_EQ(ipmp_getifinfo(h.h, "e1", &i), IPMP_FAILURE);
    EXPECT_EQ(ipmp_getifinfo(h.h, "e9", &i), IPMP_EUNKIF);
    EXPECT_STREQ(ipmp_errmsg(IPMP_EUNKIF), "unknown IPMP interface");
    EXPECT_STREQ(ipmp_errmsg(99), "unknown error");
}

TEST(Ipmp, FaultSwitchesNoFileAndABrokenFile)
{
    write_network(R"({"faults": {"groupList": true}, "ipmpGroups": [{"name": "ipmp0"}]})");
    {
        Handle h;
        // The open succeeds because the group-list switch is only consulted by ipmp_getgrouplist.
        ASSERT_EQ(ipmp_open(&h.h), IPMP_SUCCESS);
        ipmp_grouplist_t *list = nullptr;
        EXPECT_EQ(ipmp_getgrouplist(h.h, &list), IPMP_FAILURE);
    }
    write_network(R"({"faults": {"ipmpOpen": true}})");
    // A plain handle is enough here: the opens that use it are expected to fail, so there is
    // nothing to close.
    ipmp_handle_t h = nullptr;
    EXPECT_EQ(ipmp_open(&h), IPMP_FAILURE);

    std::remove(network_file().c_str());
    {
        Handle none;
        ASSERT_EQ(ipmp_open(&none.h), IPMP_SUCCESS);
        EXPECT_TRUE(group_names(none.h).empty());
    }

    write_network(R"({"ipmpGroups": [{"name": 7}]})");
    // The capture has to exist before the open, which is when the message is written.
    hmon_test::StderrCapture cap;
    EXPECT_EQ(ipmp_open(&h), IPMP_EBADFILE);
    // The text starts with the "libipmp" that ipmp_open passes along, then names the file and the
    // place, where [0] is the first group.
    EXPECT_EQ(cap.text(), "libipmp: " + network_file() + ": ipmpGroups[0].name: must be a text\n");
}

} // namespace
