// The network description of the simulated machine (platform/network.json)
// as the datalink, IPMP and IP-address stand-ins see it: every datalink with
// its class attributes already resolved to link identifiers, the IPMP
// groups, and the IP addresses as socket addresses. docs/network.md is the
// format. The three libraries read the whole file at their open, so a file
// that one of them could not use is refused by all three.
#ifndef NETWORK_FILE_H
#define NETWORK_FILE_H

#include <libdladm.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace netfile {

// One datalink.
struct Link {
    datalink_id_t id = 0;
    std::string name;
    datalink_class_t cls = DATALINK_CLASS_PHYS;
    uint32_t media = DL_ETHER;
    uint32_t flags = DLADM_OPT_ACTIVE | DLADM_OPT_PERSIST;
    std::vector<std::vector<uint8_t>> macs;    // each at most MAXMACADDRLEN bytes
    // A physical link.
    std::string device;
    bool vanity = false;                       // named otherwise than after its device
    // An aggregation: its ports' identifiers, in port order.
    std::vector<datalink_id_t> ports;
    // A VLAN.
    uint16_t vid = 0;
    datalink_id_t over = 0;
    bool force = false;
    // Fault switches.
    bool fail_info = false;                    // dladm_datalink_id2info fails
    bool fail_attributes = false;              // the class's info call fails
    bool fail_mac_walk = false;                // dladm_walk_macaddr fails after the addresses
};

struct Group {
    std::string name;
    std::vector<std::string> interfaces;
    bool fail_info = false;                    // ipmp_getgroupinfo fails
    std::set<std::string> fail_interface_info; // ipmp_getifinfo fails for these members
};

// One IP address.
struct Address {
    std::string interface;
    sockaddr_storage addr{};
    std::optional<sockaddr_storage> netmask;
    std::optional<sockaddr_storage> broadcast;
    std::optional<sockaddr_storage> destination;
    unsigned int flags = 0;                    // IFF_* of the host
    std::string object;                        // address object name, or ""
    std::string local_host, remote_host;
    std::string zone = "global";
    bool no_xmit = false, temporary = false, under_ipmp = false;
};

struct Faults {
    bool dladm_open = false;
    uint32_t walk = 0;                         // classes whose walk fails
    bool ipmp_open = false;
    bool group_list = false;
    bool ipadm_open = false;
    bool address_info = false;
};

struct Network {
    Faults faults;
    std::vector<Link> links;                   // in the file's order
    std::vector<Group> groups;
    std::vector<Address> addresses;

    // The link with that identifier, or nullptr.
    const Link *link(datalink_id_t id) const;
};

// The outcome of reading the file: error false and the machine, or error
// true and a message naming the file and the place.
struct Load {
    bool error = false;
    std::string message;
    Network network;
};

// Reads and checks $PLATFORM_ROOT/platform/network.json; `who` begins the
// message ("libdladm"). A file that does not exist is a machine without
// network configuration.
Load load(const char *who);

// What a library's open found.
enum class Opened { ok, bad_file, fault };

// Reads the file for a library's open: ok with *out filled; bad_file after
// the message has gone to standard error; fault when the file's open switch
// `open_fault` (&Faults::dladm_open, ...) is set.
Opened open_network(const char *who, bool Faults::*open_fault, Network *out);

// The texts of the class and media codes ("phys", "Ethernet"), "unknown" for others.
const char *class_text(uint32_t cls);
const char *media_text(uint32_t media);

} // namespace netfile

#endif
