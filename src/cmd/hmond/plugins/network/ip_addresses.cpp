// The IP address objects. Each address is made with every member it may get
// set to null, so that its members keep their places, and its masks, host
// names and peer or broadcast address are filled in; then it is added to
// the snapshot, which gives it its UUID, and joined to the device it is
// configured on. An address that cannot be made is left out with its
// error; one whose interface is no device of the snapshot (a logical
// interface "vlan100:1", the loopback) stays unjoined. Names are the
// platform's texts and reach JSON through the daemon's json_text().

#include "network_plugin.h"

#include <libinetutil.h>
#include <libipadm.h>

#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <string.h>

#include <string>

namespace {

const char *const device_indices[] = {"physicalDevice", "VLANDevice", "aggregation", "IPMPGroup", nullptr};

// Everything this plug-in lists: also addresses that do not transmit,
// temporary ones, those of other zones and those under IPMP.
const int64_t all_addresses = LIFC_NOXMIT | LIFC_TEMPORARY | LIFC_ALLZONES | LIFC_UNDER_IPMP;

struct ipadm_holder {
    ipadm_handle_t h = nullptr;
    ipadm_addr_info_t *info = nullptr;
    ~ipadm_holder()
    {
        ipadm_free_addr_info(info);
        ipadm_close(h);
    }
};

// The object's "name": its address object, or "<interface up to its last ':'>/?".
std::string object_name(const ipadm_addr_info_t *ia)
{
    if (ia->ia_aobjname[0] != '\0')
        return ia->ia_aobjname;
    std::string ifname = ia->ia_ifa.ifa_name != nullptr ? ia->ia_ifa.ifa_name : "";
    size_t colon = ifname.rfind(':');
    return (colon == std::string::npos ? ifname : ifname.substr(0, colon)) + "/?";
}

json_t *address_object(const ipadm_addr_info_t *ia)
{
    char addr[NI_MAXHOST];
    sockaddr2str(ia->ia_ifa.ifa_addr, addr, sizeof(addr));
    const char *ifname = ia->ia_ifa.ifa_name != nullptr ? ia->ia_ifa.ifa_name : "";
    std::string name = object_name(ia);
    return json_pack("{s:o, s:o, s:s, s:o, s:n, s:n, s:n, s:n, s:n, s:n, s:n, s:n}", "deviceName", json_text(ifname),
                     "IPAddress", json_text(addr), "class", "ipaddr", "name", json_text(name.c_str()), "netmask",
                     "network", "prefixLength", "localHostName", "remoteHostName", "destinationAddress",
                     "broadcastAddress", "deviceUUID");
}

bool set_text(json_t *object, const char *member, const char *text)
{
    return json_object_set_new(object, member, json_text(text)) == 0;
}

bool set_address(json_t *object, const char *member, const struct sockaddr *sa)
{
    char text[NI_MAXHOST];
    sockaddr2str(sa, text, sizeof(text));
    return set_text(object, member, text);
}

// Steps 2 to 4: masks, host names, the peer or broadcast address; false when a member cannot be set.
bool fill_address(json_t *ip, const ipadm_addr_info_t *ia)
{
    const struct ifaddrs &ifa = ia->ia_ifa;
    if (ifa.ifa_netmask != nullptr) {
        char network[NI_MAXHOST];
        network2str(ifa.ifa_addr, ifa.ifa_netmask, network, sizeof(network));
        if (!set_address(ip, "netmask", ifa.ifa_netmask) || !set_text(ip, "network", network) ||
            json_object_set_new(ip, "prefixLength", json_integer(mask2plen(ifa.ifa_netmask))) != 0)
            return false;
    }
    if (ia->ia_sname[0] != '\0' && !set_text(ip, "localHostName", ia->ia_sname))
        return false;
    if (ia->ia_dname[0] != '\0' && !set_text(ip, "remoteHostName", ia->ia_dname))
        return false;
    if (ifa.ifa_flags & IFF_POINTOPOINT) {
        if (ifa.ifa_dstaddr != nullptr && !set_address(ip, "destinationAddress", ifa.ifa_dstaddr))
            return false;
    } else if (ifa.ifa_broadaddr != nullptr && !set_address(ip, "broadcastAddress", ifa.ifa_broadaddr)) {
        return false;
    }
    return true;
}

// Step 5: joins the address and its device; 0, or -1 failing the update.
int join_device(json_t *data, json_t *ip, hmond_error_stack_t *stack)
{
    const char *ifname = json_string_value(json_object_get(ip, "deviceName"));
    json_t *dev = find_device(data, ifname, device_indices);
    if (dev == nullptr) {
        snapshot_plugin_error(plugin, INFO_WARN, stack, EIO, "Failed to find device %s for IP address group", ifname);
        return 0;
    }
    if (json_object_set(ip, "deviceUUID", json_object_get(dev, "UUID")) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to add device UUID to IP address");
        return -1;
    }
    if (json_array_append(json_object_get(dev, "addressUUIDs"), json_object_get(ip, "UUID")) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to add IP address UUID to device");
        return -1;
    }
    return 0;
}

// One address; 0, or -1 failing the update.
int add_address(hmond_snapshot_manager_t *hmsm, json_t *data, const ipadm_addr_info_t *ia,
                hmond_error_stack_t *stack)
{
    json_t *ip = address_object(ia);
    if (ip == nullptr || !fill_address(ip, ia)) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to create IP address object");
        json_decref(ip);
        return 0;
    }
    // The snapshot's index keeps the object alive after our reference goes.
    if (snapshot_add_object_new(hmsm, data, ip) != 0) {
        snapshot_plugin_add_error(plugin, INFO_ERROR, stack, "Failed to add IP Address to snapshot");
        return 0;
    }
    return join_device(data, ip, stack);
}

} // namespace

int ipaddrs_json(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack)
{
    ipadm_holder ipadm;
    if (ipadm_open(&ipadm.h, 0) != IPADM_SUCCESS) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to open libIPADM");
        return -1;
    }
    if (ipadm_addr_info(ipadm.h, nullptr, &ipadm.info, 0, all_addresses) != IPADM_SUCCESS) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to retrieve IP address info");
        return -1;
    }
    for (ipadm_addr_info_t *ia = ipadm.info; ia != nullptr; ia = IA_NEXT(ia))
        if (add_address(hmsm, data, ia, stack) != 0)
            return -1;
    return 0;
}
