// Tests of libipadm against real network files under a machine root of this
// process's own: the records and their socket addresses, the interface-list
// flags that let further addresses in, the interface filter, the fault
// switches and a refused file.

#include <libipadm.h>
#include <plat_root.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "network_machine.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using network_machine::network_file;
using network_machine::write_network;

// Writes a network description, opens a handle on it and compares the resulting address chain with
// the file. The description has to be written before ipadm_open, because the handle keeps what it
// read then. Handle closes itself at the end of its scope, even when an ASSERT leaves the test
// early, and listing reduces a chain to strings and frees it.
struct Handle {
    ipadm_handle_t h = nullptr;
    ~Handle() { ipadm_close(h); }
};

// A null address gives "-" and a failed conversion "?", so a wrong record shows up as a text
// mismatch. NI_NUMERICHOST keeps name lookups out of the result.
std::string text(const sockaddr *sa)
{
    if (sa == nullptr)
        return "-";
    char host[NI_MAXHOST];
    socklen_t len = sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(sa, len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
        return "?";
    return host;
}

// "<interface> <address>" of every record of a listing.
std::vector<std::string> listing(ipadm_handle_t h, const char *ifname, int64_t lifc_flags,
                                 ipadm_status_t expect = IPADM_SUCCESS)
{
    // Must start null: ipadm_addr_info does not write it on failure, and the loop and the free
    // below run in that case too.
    ipadm_addr_info_t *info = nullptr;
    EXPECT_EQ(ipadm_addr_info(h, ifname, &info, 0, lifc_flags), expect);
    std::vector<std::string> out;
    for (ipadm_addr_info_t *ia = info; ia != nullptr; ia = IA_NEXT(ia))
        out.push_back(std::string(ia->ia_ifa.ifa_name) + " " + text(ia->ia_ifa.ifa_addr));
    ipadm_free_addr_info(info);
    return out;
}

// The first three addresses are listed without any flag. Each of the four on e1 has exactly one
// property that hides it, so each flag can be tested alone.
const std::string kAddresses = R"({"addresses": [
  {"interface": "e0", "address": "10.1.2.3", "prefixLength": 24, "broadcast": "10.1.2.255", "object": "e0/v4",
   "flags": ["up", "broadcast", "multicast"]},
  {"interface": "e0", "address": "fe80::1", "prefixLength": 10, "object": "e0/v6"},
  {"interface": "tun0", "address": "10.9.0.1", "prefixLength": 32, "destination": "10.9.0.2",
   "flags": ["up", "pointToPoint"], "localHostName": "here", "remoteHostName": "there"},
  {"interface": "e1", "address": "10.1.3.1", "noXmit": true},
  {"interface": "e1", "address": "10.1.3.2", "temporary": true},
  {"interface": "e1", "address": "10.1.3.3", "zone": "z1"},
  {"interface": "e1", "address": "10.1.3.4", "underIPMP": true}]})";

TEST(Ipadm, RecordsCarryTheFileAddresses)
{
    write_network(kAddresses);
    Handle h;
    ASSERT_EQ(ipadm_open(&h.h, 0), IPADM_SUCCESS);
    ipadm_addr_info_t *info = nullptr;
    ASSERT_EQ(ipadm_addr_info(h.h, nullptr, &info, 0, 0), IPADM_SUCCESS);
    ipadm_addr_info_t *v4 = info;
    ASSERT_NE(v4, nullptr);
    EXPECT_STREQ(v4->ia_ifa.ifa_name, "e0");
    EXPECT_EQ(v4->ia_ifa.ifa_flags, (unsigned int)(IFF_UP | IFF_BROADCAST | IFF_MULTICAST));
    EXPECT_EQ(text(v4->ia_ifa.ifa_addr), "10.1.2.3");
    EXPECT_EQ(text(v4->ia_ifa.ifa_netmask), "255.255.255.0");
    EXPECT_EQ(text(v4->ia_ifa.ifa_broadaddr), "10.1.2.255");
    EXPECT_STREQ(v4->ia_aobjname, "e0/v4");
    EXPECT_STREQ(v4->ia_sname, "");
    ipadm_addr_info_t *v6 = IA_NEXT(v4);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(text(v6->ia_ifa.ifa_addr), "fe80::1");
    // Prefix length 10 is one byte of ones and two bits more, 0xff 0xc0, which prints as ffc0::.
    EXPECT_EQ(text(v6->ia_ifa.ifa_netmask), "ffc0::");
    EXPECT_EQ(v6->ia_ifa.ifa_broadaddr, nullptr);
    ipadm_addr_info_t *p2p = IA_NEXT(v6);
    ASSERT_NE(p2p, nullptr);
    // The destination takes the slot that holds the broadcast address in the first record.
    EXPECT_EQ(text(p2p->ia_ifa.ifa_dstaddr), "10.9.0.2");
    EXPECT_NE(p2p->ia_ifa.ifa_flags & IFF_POINTOPOINT, 0u);
    EXPECT_STREQ(p2p->ia_sname, "here");
    EXPECT_STREQ(p2p->ia_dname, "there");
    // With flags 0 the four e1 addresses stay out, so the chain ends after the third record.
    EXPECT_EQ(IA_NEXT(p2p), nullptr);
    ipadm_free_addr_info(info);
}

TEST(Ipadm, InterfaceListFlagsLetFurtherAddressesIn)
{
    write_network(kAddresses);
    Handle h;
    ASSERT_EQ(ipadm_open(&h.h, 0), IPADM_SUCCESS);
    struct Case {
        int64_t flags;
        std::vector<std::string> e1;
    };
    // With no flags e1 lists nothing but still succeeds, because it has addresses. 0x1D is 0x01 +
    // 0x04 + 0x08 + 0x10, every flag but LIFC_EXTERNAL_SOURCE, which lets nothing further in.
    for (const Case &c : std::vector<Case>{
             {0, {}},
             {LIFC_NOXMIT, {"e1 10.1.3.1"}},
             {LIFC_TEMPORARY, {"e1 10.1.3.2"}},
             {LIFC_ALLZONES, {"e1 10.1.3.3"}},
             {LIFC_UNDER_IPMP, {"e1 10.1.3.4"}},
             {LIFC_EXTERNAL_SOURCE, {}},
             {0x1D, {"e1 10.1.3.1", "e1 10.1.3.2", "e1 10.1.3.3", "e1 10.1.3.4"}},
         })
        EXPECT_EQ(listing(h.h, "e1", c.flags), c.e1) << c.flags;
    EXPECT_EQ(listing(h.h, "e0", 0), (std::vector<std::string>{"e0 10.1.2.3", "e0 fe80::1"}));
    EXPECT_EQ(listing(h.h, nullptr, 0x1D).size(), 7u);
    EXPECT_TRUE(listing(h.h, "e7", 0x1D, IPADM_NOTFOUND).empty());
}

TEST(Ipadm, FaultSwitchesNoFileAndABrokenFile)
{
    // This switch lets the open succeed and makes only the listing fail.
    write_network(R"({"faults": {"addressInfo": true}, "addresses": [{"interface": "e0", "address": "::1"}]})");
    {
        Handle h;
        ASSERT_EQ(ipadm_open(&h.h, 0), IPADM_SUCCESS);
        EXPECT_TRUE(listing(h.h, nullptr, 0, IPADM_FAILURE).empty());
    }
    write_network(R"({"faults": {"ipadmOpen": true}})");
    // Stays null through the failed opens, so there is nothing to close.
    ipadm_handle_t h = nullptr;
    EXPECT_EQ(ipadm_open(&h, 0), IPADM_FAILURE);

    // A missing file is a machine without addresses, not an error. Listing all interfaces then
    // succeeds with an empty chain.
    std::remove(network_file().c_str());
    {
        Handle none;
        ASSERT_EQ(ipadm_open(&none.h, 0), IPADM_SUCCESS);
        EXPECT_TRUE(listing(none.h, nullptr, 0x1D).empty());
    }

    // Leaving the zone out is accepted, as the addresses above show, but an empty one breaks the
    // format.
    write_network(R"({"addresses": [{"interface": "e0", "address": "::1", "zone": ""}]})");
    // Has to exist before the open, which is what writes the message.
    hmon_test::StderrCapture cap;
    EXPECT_EQ(ipadm_open(&h, 0), IPADM_BAD_FILE);
    EXPECT_EQ(cap.text(), "libipadm: " + network_file() + ": addresses[0].zone: must not be empty\n");
}

} // namespace
