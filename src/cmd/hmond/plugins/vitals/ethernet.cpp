// Ethernet ports: one summary per physical datalink of NetworkObject, keyed
// by the physical device's name. Duplex, capabilities and fault states are
// read from the link's "mac" kernel statistics ("macStats"): capabilities
// are the statistics named with a prefix ("cap_", "adv_cap_", "lp_cap_")
// whose value is a non-zero integer, the fault states the prefixed
// "rem_fault" statistic.

#include "vitals_plugin.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

const section_messages ethernet_messages = {
    INFO_WARN,
    "No network snapshot manager loaded, ethernet data unavailable",
    "No Network data for vitals snapshot",
    "No Network data for global snapshot",
};

// Remainders that are no link capability of their own.
bool is_capability(const char *remainder)
{
    return strcmp(remainder, "pause") != 0 && strcmp(remainder, "asmpause") != 0 &&
           strcmp(remainder, "rem_fault") != 0;
}

// The names of the set capabilities with the prefix, or NULL without statistics.
json_t *caps_json(json_t *stats, const char *prefix)
{
    if (!json_is_object(stats))
        return nullptr;
    json_t *caps = json_array();
    size_t len = strlen(prefix);
    const char *name;
    json_t *value;
    json_object_foreach(stats, name, value) {
        if (caps == nullptr)
            break;
        if (strncmp(name, prefix, len) != 0 || !json_is_integer(value) || json_integer_value(value) == 0 ||
            !is_capability(name + len))
            continue;
        if (json_array_append_new(caps, json_string(name + len)) != 0) {
            json_decref(caps);
            caps = nullptr;
        }
    }
    return caps;
}

// The fault state of the statistic <prefix>rem_fault, or NULL without statistics.
json_t *rem_fault_json(json_t *stats, const char *prefix)
{
    if (!json_is_object(stats))
        return nullptr;
    static const char *const states[] = {"good", "offLine", "failed", "autoNegotiationFailed"};
    char name[32];
    snprintf(name, sizeof(name), "%srem_fault", prefix);
    json_int_t value;
    if (!member_integer(stats, name, &value) || value < 0 || value > 3)
        return json_string("Unknown");
    return json_string(states[value]);
}

// The duplex of "link_duplex", or NULL when it is missing or no integer.
json_t *duplex_json(json_t *stats)
{
    json_int_t value;
    if (!json_is_object(stats) || !member_integer(stats, "link_duplex", &value))
        return nullptr;
    return json_string(value == 1 ? "Half" : value == 2 ? "Full" : "Unknown");
}

json_t *ethernet_summary_json(const char *name, json_t *device, int *failure)
{
    json_t *stats = json_object_get(device, "macStats");
    summary_builder b("ethernetPort");
    b.text("ethernetPort", name)
        .shared("media", device)
        .shared("linkSpeed", device)
        .value_new("linkDuplex", duplex_json(stats))
        .shared("MACAddresses", device)
        .value_new("linkCapabilities", caps_json(stats, "cap_"))
        .value_new("advertisedLinkCapabilities", caps_json(stats, "adv_cap_"))
        .value_new("linkPartnerCapabilities", caps_json(stats, "lp_cap_"))
        .value_new("linkState", rem_fault_json(stats, "adv_"))
        .value_new("remoteLinkState", rem_fault_json(stats, "lp_"));
    *failure = b.failure();
    return b.release();
}

} // namespace

int add_platform_ethernet(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack)
{
    VITALS_DEBUG("Add physical network to HW health\n");
    dependent_hold network(hmsm, "NetworkObject", ethernet_messages, stack);
    json_t *index = network.index("physicalDevice");
    if (index == nullptr)
        return -1;
    const char *name;
    json_t *device;
    json_object_foreach(index, name, device) {
        int failure = 0;
        json_t *summary = ethernet_summary_json(name, device, &failure);
        if (summary == nullptr) {
            vitals_error(INFO_WARN, stack, failure, "Failed to obtain summary for ethernet %s", name);
            continue;
        }
        if (snapshot_add_object_new(hmsm, data, summary) != 0)
            snapshot_plugin_add_error(plugin, INFO_ERROR, stack, "Failed to add %s to vitals", name);
    }
    return 0;
}
