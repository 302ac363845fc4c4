// Reading the network file. The whole file is parsed and checked at once: a
// member of the wrong type, an unknown member, a value out of its range or a
// contradiction (two links with one name, a port that is no physical link, a
// VLAN over a VLAN, an interface in two groups, a broadcast address on a
// point-to-point interface) makes the whole file unusable, with a message
// that names the file and the place, so a broken machine description shows
// up at the first open. A format error travels as a C++ exception inside
// this file only; load() turns it into its result.

#include "network_file.h"

#include <plat/machine_file.h>
#include <plat_fileio.h>
#include <plat_root.h>

#include <jansson.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <utility>

namespace netfile {

namespace {

using plat::machine_file_code;
using plat::machine_file_each;
using plat::machine_file_fail;
using plat::machine_file_flag;
using plat::machine_file_member_text;
using plat::machine_file_text;

// Builds a Network from the JSON tree in one pass. load() hands parse() to plat::load_description,
// and parse() runs one reader per section, each passing down a place string such as
// "datalinks[2].id" for a failure to name. Links take two steps, because ports and VLANs refer to
// links by names that may come later in the file: read_link() notes the names and resolve_links()
// turns them into identifiers. open_network() puts a library's fault switch on top of load(), and
// the text functions read the name tables backwards.
constexpr size_t max_name = MAXLINKNAMELEN - 1;   // link, group and interface names
constexpr size_t max_object = 63;                 // address object names
constexpr size_t max_host = 255;                  // host names

// Read in both directions: from name to code while parsing, from code to name in class_text().
// read_faults() ORs these codes into one mask, so each must be a bit of its own. A class added
// here also needs its own case in both switches of read_link(), whose default branches read a
// VLAN.
const std::pair<const char *, uint32_t> class_names[] = {
    {"phys", DATALINK_CLASS_PHYS}, {"aggr", DATALINK_CLASS_AGGR}, {"vlan", DATALINK_CLASS_VLAN}};
const std::pair<const char *, uint32_t> media_names[] = {
    {"Ethernet", DL_ETHER}, {"Infiniband", DL_IB}, {"WiFi", DL_WIFI}};
const std::pair<const char *, uint32_t> config_names[] = {
    {"active", DLADM_OPT_ACTIVE}, {"persistent", DLADM_OPT_PERSIST}};
const std::pair<const char *, unsigned int> flag_names[] = {
    {"up", IFF_UP},         {"broadcast", IFF_BROADCAST}, {"loopback", IFF_LOOPBACK},
    {"pointToPoint", IFF_POINTOPOINT}, {"running", IFF_RUNNING}, {"multicast", IFF_MULTICAST}};

// "00:1b:21:0a:4c:10": two hexadecimal digits per byte, joined by ':'; "" is no byte.
std::vector<uint8_t> mac_address(const json_t *v, const std::string &at)
{
    // The text has no length limit of its own; the count of bytes at the end bounds it. The
    // minimum of 0 lets "" through, which skips the loop and returns an empty vector.
    std::string s = machine_file_text(v, at, 0, SIZE_MAX);
    std::vector<uint8_t> bytes;
    // Each step covers two digits and the colon after them. "00:1b" has size 5: position 0 finds
    // its colon at 2, position 3 ends exactly at 5, and the loop stops at 6. "00:1" fails because
    // position 3 has only one digit left, and "00:" fails on the last test, since 0 + 3 equals the
    // size and a colon may not end the text.
    for (size_t pos = 0; pos < s.size(); pos += 3) {
        if (pos + 2 > s.size() || !isxdigit((unsigned char)s[pos]) || !isxdigit((unsigned char)s[pos + 1]) ||
            (pos + 2 < s.size() && s[pos + 2] != ':') || pos + 3 == s.size())
            machine_file_fail(at, "not a MAC address of hexadecimal byte pairs joined by ':'");
        // Both characters are known to be hexadecimal digits here, so stoul cannot throw and the
        // result fits a byte.
        bytes.push_back((uint8_t)std::stoul(s.substr(pos, 2), nullptr, 16));
    }
    if (bytes.size() > MAXMACADDRLEN)
        machine_file_fail(at, "longer than " + std::to_string(MAXMACADDRLEN) + " bytes");
    return bytes;
}

sockaddr_storage ip_address(const json_t *v, const std::string &at)
{
    std::string s = machine_file_text(v, at, 1, INET6_ADDRSTRLEN);
    sockaddr_storage ss{};
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, s.c_str(), &sin->sin_addr) == 1)
        sin->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, s.c_str(), &sin6->sin6_addr) == 1)
        sin6->sin6_family = AF_INET6;
    else
        machine_file_fail(at, "not an IPv4 or IPv6 address");
    return ss;
}

// The caller must keep plen within 32 for AF_INET and 128 for AF_INET6, as read_address() does,
// because the loop writes one bit per step without a bound of its own. A length of 0 gives a mask
// with the family set and no bits.
sockaddr_storage prefix_mask(int family, unsigned int plen)
{
    sockaddr_storage ss{};
    ss.ss_family = (sa_family_t)family;
    auto *bytes = family == AF_INET ? reinterpret_cast<uint8_t *>(&reinterpret_cast<sockaddr_in *>(&ss)->sin_addr)
                                    : reinterpret_cast<uint8_t *>(&reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr);
    // Bits are set from the highest of each byte down. For plen 20, bits 0 to 15 fill two bytes
    // with 0xff and bits 16 to 19 add 0x80, 0x40, 0x20 and 0x10 to the third, which gives
    // 255.255.240.0.
    for (unsigned int bit = 0; bit < plen; bit++)
        bytes[bit / 8] |= (uint8_t)(0x80 >> (bit % 8));
    return ss;
}

// ---- Datalinks ----------------------------------------------------------------

// Links refer to others by name; the names are resolved once every link is read.
struct PendingRefs {
    std::vector<std::pair<std::string, std::string>> ports;  // place, port name
    std::string over, over_at;
};

// Reads one link without looking at any other. The class comes first because it decides which
// members are allowed: "ports" on a physical link is refused as unknown. The names of ports and of
// the link under a VLAN go into refs, so l.ports and l.over stay unset until resolve_links().
Link read_link(const json_t *e, const std::string &where, PendingRefs &refs)
{
    const json_t *cls_v = json_object_get(e, "class");
    if (cls_v == nullptr)
        machine_file_fail(where + ".class", "is missing");
    Link l;
    l.cls = (datalink_class_t)machine_file_code(class_names, cls_v, where + ".class");
    switch (l.cls) {
    case DATALINK_CLASS_PHYS:
        plat::machine_file_check_members(
            e, where, {"id", "name", "class", "media", "flags", "macAddresses", "faults", "device", "vanity"});
        break;
    case DATALINK_CLASS_AGGR:
        plat::machine_file_check_members(e, where,
                                         {"id", "name", "class", "media", "flags", "macAddresses", "faults", "ports"});
        break;
    default:
        plat::machine_file_check_members(e, where, {"id", "name", "class", "media", "flags", "macAddresses",
                                                    "faults", "vlanId", "link", "force"});
    }
    const json_t *id = json_object_get(e, "id");
    if (id == nullptr)
        machine_file_fail(where + ".id", "is missing");
    l.id = plat::machine_file_integer<datalink_id_t>(id, where + ".id");
    // Zero is also what Link::over holds for a link that is no VLAN, so a real link may not use
    // it.
    if (l.id == DATALINK_INVALID_LINKID)
        machine_file_fail(where + ".id", "0 is no link identifier");
    l.name = machine_file_member_text(e, "name", where, 1, max_name);
    if (const json_t *m = json_object_get(e, "media"))
        l.media = machine_file_code(media_names, m, where + ".media");
    // The default of active and persistent holds only while "flags" is absent. Once it is given,
    // the names replace the default instead of adding to it: ["active"] yields DLADM_OPT_ACTIVE
    // alone, and an empty array yields 0.
    if (json_object_get(e, "flags") != nullptr) {
        l.flags = 0;
        machine_file_each(e, "flags", where, [&](const json_t *f, const std::string &at) {
            l.flags |= machine_file_code(config_names, f, at);
        });
    }
    machine_file_each(e, "macAddresses", where,
         [&](const json_t *m, const std::string &at) { l.macs.push_back(mac_address(m, at)); });
    if (const json_t *f = json_object_get(e, "faults")) {
        std::string at = where + ".faults";
        plat::machine_file_check_members(f, at, {"info", "attributes", "macWalk"});
        l.fail_info = machine_file_flag(f, "info", at);
        l.fail_attributes = machine_file_flag(f, "attributes", at);
        l.fail_mac_walk = machine_file_flag(f, "macWalk", at);
    }
    switch (l.cls) {
    case DATALINK_CLASS_PHYS:
        // The link's own name is the fallback, so a physical link without "device" counts as named
        // after its device.
        l.device = machine_file_member_text(e, "device", where, 1, max_name, l.name.c_str());
        l.vanity = machine_file_flag(e, "vanity", where);
        break;
    case DATALINK_CLASS_AGGR:
        machine_file_each(e, "ports", where, [&](const json_t *p, const std::string &at) {
            refs.ports.emplace_back(at, machine_file_text(p, at, 1, max_name));
        });
        break;
    default: {
        const json_t *vid = json_object_get(e, "vlanId");
        if (vid == nullptr)
            machine_file_fail(where + ".vlanId", "is missing");
        l.vid = plat::machine_file_integer<uint16_t>(vid, where + ".vlanId");
        // 0 and 4095 fit the twelve-bit VLAN field but are reserved by the standard, so both ends
        // are cut off.
        if (l.vid < 1 || l.vid > 4094)
            machine_file_fail(where + ".vlanId", "must be 1 to 4094");
        refs.over = machine_file_member_text(e, "link", where, 1, max_name);
        // A wrong name is noticed only after all links are read, when this element's place is
        // gone, so the place is kept beside the name.
        refs.over_at = where + ".link";
        l.force = machine_file_flag(e, "force", where);
    }
    }
    return l;
}

// Resolves ports and VLAN links to identifiers and checks what they refer to.
void resolve_links(Network &net, const std::vector<PendingRefs> &refs)
{
    // Needs unique names, which read_datalinks() has checked; otherwise a later link would hide an
    // earlier one. The pointers go into net.links and stay valid because nothing is added to it
    // here. refs[i] belongs to net.links[i].
    std::map<std::string, const Link *> by_name;
    for (const Link &l : net.links)
        by_name[l.name] = &l;
    std::map<datalink_id_t, std::string> port_of;      // port -> aggregation
    std::set<std::pair<datalink_id_t, uint16_t>> vlans; // (link over, VLAN identifier)
    for (size_t i = 0; i < net.links.size(); i++) {
        Link &l = net.links[i];
        for (const auto &[at, name] : refs[i].ports) {
            auto it = by_name.find(name);
            if (it == by_name.end() || it->second->cls != DATALINK_CLASS_PHYS)
                machine_file_fail(at, "no physical link is named \"" + name + "\"");
            datalink_id_t port = it->second->id;
            // emplace leaves an existing entry alone, so prev->second names the aggregation that
            // took the port first. The map spans all aggregations and also catches one that lists
            // the same port twice.
            auto [prev, fresh] = port_of.emplace(port, l.name);
            if (!fresh)
                machine_file_fail(at, "\"" + name + "\" is already a port of \"" + prev->second + "\"");
            l.ports.push_back(port);
        }
        // A VLAN may lie over a physical link or an aggregation, not over another VLAN. The pair
        // is what must be unique: VLAN 10 may exist over two different links, but a second VLAN 10
        // over the same link is refused.
        if (l.cls == DATALINK_CLASS_VLAN) {
            auto it = by_name.find(refs[i].over);
            if (it == by_name.end() || it->second->cls == DATALINK_CLASS_VLAN)
                machine_file_fail(refs[i].over_at, "no physical link or aggregation is named \"" + refs[i].over + "\"");
            l.over = it->second->id;
            if (!vlans.emplace(l.over, l.vid).second)
                machine_file_fail(refs[i].over_at, "a second VLAN " + std::to_string(l.vid) + " over \"" +
                                                       refs[i].over + "\"");
        }
    }
}

void read_datalinks(const json_t *root, Network &net)
{
    std::vector<PendingRefs> refs;
    std::set<datalink_id_t> ids;
    std::set<std::string> names;
    machine_file_each(root, "datalinks", "", [&](const json_t *e, const std::string &at) {
        // One entry is added per link, before the link is read, so that both vectors keep the same
        // indexes. The reference from refs.back() is used only during this call, since the next
        // emplace_back may move the entries.
        refs.emplace_back();
        Link l = read_link(e, at, refs.back());
        if (!ids.insert(l.id).second)
            machine_file_fail(at + ".id", "a second link with identifier " + std::to_string(l.id));
        if (!names.insert(l.name).second)
            machine_file_fail(at + ".name", "a second link named \"" + l.name + "\"");
        net.links.push_back(std::move(l));
    });
    // Runs after the whole array, so an aggregation may stand before its ports in the file.
    resolve_links(net, refs);
}

// ---- IPMP groups ----------------------------------------------------------------

void read_groups(const json_t *root, Network &net)
{
    // Both containers live outside the callback because their rules span the groups: no name
    // twice, and no interface in two groups or twice in one.
    std::map<std::string, std::string> group_of;      // interface -> group
    std::set<std::string> names;
    machine_file_each(root, "ipmpGroups", "", [&](const json_t *e, const std::string &where) {
        plat::machine_file_check_members(e, where, {"name", "interfaces", "faults"});
        Group g;
        g.name = machine_file_member_text(e, "name", where, 1, max_name);
        if (!names.insert(g.name).second)
            machine_file_fail(where + ".name", "a second group named \"" + g.name + "\"");
        machine_file_each(e, "interfaces", where, [&](const json_t *v, const std::string &at) {
            std::string name = machine_file_text(v, at, 1, max_name);
            auto [prev, fresh] = group_of.emplace(name, g.name);
            if (!fresh)
                machine_file_fail(at, "\"" + name + "\" is already in group \"" + prev->second + "\"");
            g.interfaces.push_back(name);
        });
        if (const json_t *f = json_object_get(e, "faults")) {
            std::string at = where + ".faults";
            plat::machine_file_check_members(f, at, {"info", "interfaceInfo"});
            g.fail_info = machine_file_flag(f, "info", at);
            machine_file_each(f, "interfaceInfo", at, [&](const json_t *v, const std::string &vat) {
                std::string name = machine_file_text(v, vat, 1, max_name);
                // The interfaces must have been read before this, since membership is looked up in
                // group_of. count() goes first so that the [] after it finds an entry and never
                // inserts one. A member of some other group is refused as well as an unknown name.
                if (group_of.count(name) == 0 || group_of[name] != g.name)
                    machine_file_fail(vat, "\"" + name + "\" is no member of the group");
                g.fail_interface_info.insert(name);
            });
        }
        net.groups.push_back(std::move(g));
    });
}

// ---- IP addresses ----------------------------------------------------------------

std::optional<sockaddr_storage> family_address(const json_t *obj, const char *key, const std::string &where,
                                               int family)
{
    // An absent member gives nullopt, which callers can tell from a given address of all zeros.
    const json_t *v = json_object_get(obj, key);
    if (v == nullptr)
        return std::nullopt;
    sockaddr_storage ss = ip_address(v, where + "." + key);
    if (ss.ss_family != family)
        machine_file_fail(where + "." + key, "not of the address's family");
    return ss;
}

// The order matters: the address comes first because its family limits the prefix length and must
// be shared by the broadcast and destination addresses, and the flags come before the checks that
// depend on IFF_POINTOPOINT.
Address read_address(const json_t *e, const std::string &where)
{
    plat::machine_file_check_members(e, where, {"interface", "address", "prefixLength", "broadcast", "destination",
                                                "flags", "object", "localHostName", "remoteHostName", "zone",
                                                "noXmit", "temporary", "underIPMP"});
    Address a;
    a.interface = machine_file_member_text(e, "interface", where, 1, max_name);
    const json_t *addr = json_object_get(e, "address");
    if (addr == nullptr)
        machine_file_fail(where + ".address", "is missing");
    a.addr = ip_address(addr, where + ".address");
    int family = a.addr.ss_family;
    if (const json_t *p = json_object_get(e, "prefixLength")) {
        unsigned int plen = plat::machine_file_integer<unsigned int>(p, where + ".prefixLength");
        // Checked before prefix_mask(), which relies on it. Without "prefixLength" the netmask
        // stays empty, while a length of 0 gives a netmask that is present and all zero.
        if (plen > (family == AF_INET ? 32u : 128u))
            machine_file_fail(where + ".prefixLength", "longer than the address");
        a.netmask = prefix_mask(family, plen);
    }
    machine_file_each(e, "flags", where, [&](const json_t *f, const std::string &at) { a.flags |= machine_file_code(flag_names, f, at); });
    a.broadcast = family_address(e, "broadcast", where, family);
    a.destination = family_address(e, "destination", where, family);
    bool p2p = (a.flags & IFF_POINTOPOINT) != 0;
    // The two checks forbid a contradiction but demand nothing: a point-to-point address without a
    // destination is accepted, and so is a broadcast address without the "broadcast" flag.
    if (a.destination && !p2p)
        machine_file_fail(where + ".destination", "only a \"pointToPoint\" address has a destination");
    if (a.broadcast && p2p)
        machine_file_fail(where + ".broadcast", "a \"pointToPoint\" address has no broadcast address");
    a.object = machine_file_member_text(e, "object", where, 0, max_object, "");
    a.local_host = machine_file_member_text(e, "localHostName", where, 0, max_host, "");
    a.remote_host = machine_file_member_text(e, "remoteHostName", where, 0, max_host, "");
    // The minimum of 1 refuses an empty zone name, whereas the object and host names above may be
    // "" and default to it.
    a.zone = machine_file_member_text(e, "zone", where, 1, max_host, "global");
    a.no_xmit = machine_file_flag(e, "noXmit", where);
    a.temporary = machine_file_flag(e, "temporary", where);
    a.under_ipmp = machine_file_flag(e, "underIPMP", where);
    return a;
}

void read_faults(const json_t *root, Network &net)
{
    // Without the section every switch keeps its default from Faults, which is off.
    const json_t *f = json_object_get(root, "faults");
    if (f == nullptr)
        return;
    plat::machine_file_check_members(f, "faults",
                                     {"dladmOpen", "walk", "ipmpOpen", "groupList", "ipadmOpen", "addressInfo"});
    net.faults.dladm_open = machine_file_flag(f, "dladmOpen", "faults");
    // The class codes collect in one mask, so ["phys", "vlan"] makes both of those walks fail and
    // leaves the aggregation walk alone.
    machine_file_each(f, "walk", "faults",
         [&](const json_t *c, const std::string &at) { net.faults.walk |= machine_file_code(class_names, c, at); });
    net.faults.ipmp_open = machine_file_flag(f, "ipmpOpen", "faults");
    net.faults.group_list = machine_file_flag(f, "groupList", "faults");
    net.faults.ipadm_open = machine_file_flag(f, "ipadmOpen", "faults");
    net.faults.address_info = machine_file_flag(f, "addressInfo", "faults");
}

// Returns the Network by value, so a failure in any section leaves no half-filled result behind.
// The sections are read independently: an interface named by a group or an address is not looked
// up among the datalinks.
Network parse(const json_t *root)
{
    plat::machine_file_check_members(root, "the file", {"faults", "datalinks", "ipmpGroups", "addresses"});
    Network net;
    read_faults(root, net);
    read_datalinks(root, net);
    read_groups(root, net);
    machine_file_each(root, "addresses", "", [&](const json_t *e, const std::string &at) {
        net.addresses.push_back(read_address(e, at));
    });
    return net;
}

// Compares the whole code, so a mask of two classes matches no row and gives "unknown". The
// returned text is a literal from the table and need not be freed.
const char *text_of(const std::pair<const char *, uint32_t> *table, size_t n, uint32_t code)
{
    for (size_t i = 0; i < n; i++)
        if (table[i].second == code)
            return table[i].first;
    return "unknown";
}

} // namespace

// At most one link can match, as read_datalinks() refuses a repeated identifier. The pointer goes
// into the links vector and lasts only while that vector is neither changed nor moved.
const Link *Network::link(datalink_id_t id) const
{
    for (const Link &l : links)
        if (l.id == id)
            return &l;
    return nullptr;
}

Load load(const char *who)
{
    Load out;
    // load_description reports success, Load reports an error, hence the negation.
    out.error = !plat::load_description(who, plat_machine_file("network"), parse, &out.network, &out.message);
    return out;
}

// The switch sits in the file itself, so it counts only once the whole file has been accepted: a
// broken file gives bad_file whatever its switches say. *out is written on ok alone, and a fault
// prints nothing here.
Opened open_network(const char *who, bool Faults::*open_fault, Network *out)
{
    Load l = load(who);
    if (l.error) {
        std::fprintf(stderr, "%s\n", l.message.c_str());
        return Opened::bad_file;
    }
    if (l.network.faults.*open_fault)
        return Opened::fault;
    *out = std::move(l.network);
    return Opened::ok;
}

const char *class_text(uint32_t cls)
{
    return text_of(class_names, std::size(class_names), cls);
}

const char *media_text(uint32_t media)
{
    return text_of(media_names, std::size(media_names), media);
}

} // namespace netfile
