// SAS phys: the phys of the disks (Disk, from each drive's port log
// parameters), of the expanders (ExpanderDevice) and of the host bus
// adapters' initiator ports (Device), one "sasPhy" summary each, keyed
// "<address>:<identifier>", then the links between them (sas_links.cpp).
// The four steps do not stop one another, and a phy whose summary cannot
// be built is reported and passed over: the others stay.

#include "vitals_plugin.h"

#include <errno.h>
#include <stdio.h>

namespace {

// Room for a 16-digit SAS address, a colon and up to three digits.
const size_t phy_key_size = 21;

// The members every phy summary takes from its phy, in order.
const char *const phy_members[] = {"address",        "identifier",         "attachedAddress",
                                   "attachedIdentifier", "reason",         "attachedDeviceType",
                                   "negotiatedPhysicalLinkRate", "attachedReason", "errorCounters",
                                   "events"};

// {"deviceType": type, "devicePath": the object's "device"}, or NULL when it has none.
json_t *parent_properties(const char *type, json_t *object)
{
    json_t *device = json_object_get(object, "device");
    return device != nullptr ? json_pack("{s:s,s:O}", "deviceType", type, "devicePath", device) : nullptr;
}

json_t *phy_summary_json(const char *key, json_t *phy, int *failure)
{
    summary_builder b("sasPhy");
    b.text("sasPhy", key);
    for (const char *member : phy_members)
        b.shared(member, phy);
    *failure = b.failure();
    return b.release();
}

// Adds the members of parent that the summary lacks: 0, EIO when there are
// none (the device has no path), ENOMEM when memory ran out.
int merge_parent(json_t *summary, json_t *parent)
{
    if (!json_is_object(parent))
        return EIO;
    const char *name;
    json_t *value;
    json_object_foreach(parent, name, value) {
        if (json_object_get(summary, name) == nullptr && json_object_set(summary, name, value) != 0)
            return ENOMEM;
    }
    return 0;
}

// Adds the phys of one "phys" array; one that cannot be summarised is
// reported and left out.
void add_phys_to_snapshot(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *phys, json_t *parent,
                          hmond_error_stack_t *stack)
{
    size_t i;
    json_t *phy;
    json_array_foreach(phys, i, phy) {
        const char *address = member_text(phy, "address");
        json_int_t identifier;
        char key[phy_key_size];
        if (address == nullptr || !member_integer(phy, "identifier", &identifier) ||
            !format_key(key, sizeof(key), "%s:%llu", address, (unsigned long long)identifier)) {
            VITALS_DEBUG("Invalid PHY entry, skipping\n");
            continue;
        }
        int failure = 0;
        json_t *summary = phy_summary_json(key, phy, &failure);
        if (summary == nullptr) {
            vitals_error(INFO_ERROR, stack, failure, "Failed to obtain summary for PHY %s", key);
            continue;
        }
        failure = merge_parent(summary, parent);
        if (failure != 0) {
            vitals_error(INFO_ERROR, stack, failure, "Failed to update %s for vitals", key);
            json_decref(summary);
            continue;
        }
        if (snapshot_add_object_new(hmsm, data, summary) != 0)
            snapshot_plugin_add_error(plugin, INFO_ERROR, stack, "Failed to add %s to vitals", key);
    }
}

// The phys of a disk's port log parameters. A disk without them (no page
// was read, or an overlay took the member away) has no phys to add.
void add_disk_phys(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *disk, hmond_error_stack_t *stack)
{
    json_t *parent = parent_properties("disk", disk);
    size_t i;
    json_t *parameter;
    json_array_foreach(json_object_get(disk, "logParameters"), i, parameter) {
        json_t *phys = json_object_get(parameter, "phys");
        if (phys == nullptr)
            continue;
        VITALS_DEBUG("Adding disk PHYs to snapshot\n");
        add_phys_to_snapshot(hmsm, data, phys, parent, stack);
    }
    json_decref(parent);
}

void add_expander_phys(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *expander, json_t *phys,
                       hmond_error_stack_t *stack)
{
    json_t *parent = parent_properties("expander", expander);
    VITALS_DEBUG("Adding expander PHYs to snapshot\n");
    add_phys_to_snapshot(hmsm, data, phys, parent, stack);
    json_decref(parent);
}

int add_phys_from_mgr(hmond_snapshot_manager_t *hmsm, json_t *data, const char *manager, hmond_error_stack_t *stack)
{
    char no_manager[128], no_data[128], no_index[128];
    snprintf(no_manager, sizeof(no_manager), "No %s snapshot manager loaded, SAS data unavailable", manager);
    snprintf(no_data, sizeof(no_data), "No %s data for vitals snapshot", manager);
    snprintf(no_index, sizeof(no_index), "No %s UUID data for vitals snapshot", manager);
    const section_messages messages = {INFO_INFO, no_manager, no_data, no_index};
    dependent_hold source(hmsm, manager, messages, stack);
    json_t *index = source.index("UUID");
    if (index == nullptr)
        return -1;
    const char *uuid;
    json_t *object;
    json_object_foreach(index, uuid, object) {
        json_t *phys = json_object_get(object, "phys");
        if (member_text_is(object, "type", "disk"))
            add_disk_phys(hmsm, data, object, stack);
        else if (phys != nullptr)
            add_expander_phys(hmsm, data, object, phys, stack);
    }
    return 0;
}

const section_messages iport_messages = {
    INFO_INFO,
    "No Device snapshot manager loaded, iport data unavailable",
    "No iport data for vitals snapshot",
    "No iport UUID data for vitals snapshot",
};

// The first element of a property's array, without its first character
// (all of its bytes, so the rest is still UTF-8), or NULL.
const char *port_address(json_t *properties, const char *name)
{
    const char *text = json_string_value(json_array_get(json_object_get(properties, name), 0));
    if (text == nullptr || text[0] == '\0')
        return nullptr;
    do
        text++;
    while ((*text & 0xc0) == 0x80);
    return text;
}

// The "sasPhy" summary of an initiator port into *out (NULL, with *failure,
// when it cannot be built); false when the node lacks what it needs, which
// adds nothing and reports nothing.
bool iport_summary_json(json_t *node, char *key, size_t key_size, json_t **out, int *failure)
{
    json_t *properties = json_object_get(node, "properties");
    const char *address = port_address(properties, "initiator-port");
    json_t *path = json_object_get(node, "path");
    if (!json_is_object(properties) || address == nullptr || path == nullptr ||
        !format_key(key, key_size, "%s:0", address))
        return false;
    const char *attached = port_address(properties, "attached-port");
    summary_builder b("sasPhy");
    b.text("deviceType", "iport")
        .value_new("devicePath", json_incref(path))
        .text("sasPhy", key)
        .text("address", address)
        .value_new("identifier", json_integer(0))
        .value_new("attachedAddress", attached != nullptr ? json_string(attached) : json_null());
    // The phy members after "attachedAddress" are unknown for an initiator port.
    for (size_t i = 3; i < sizeof(phy_members) / sizeof(phy_members[0]); i++)
        b.null(phy_members[i]);
    *failure = b.failure();
    *out = b.release();
    return true;
}

int add_iport_phys(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack)
{
    VITALS_DEBUG("Add platform iport to HW health\n");
    dependent_hold devices(hmsm, "Device", iport_messages, stack);
    json_t *index = devices.index("UUID");
    if (index == nullptr)
        return -1;
    const char *uuid;
    json_t *node;
    json_object_foreach(index, uuid, node) {
        if (!member_text_is(node, "name", "iport"))
            continue;
        char key[phy_key_size];
        json_t *summary = nullptr;
        int failure = 0;
        if (!iport_summary_json(node, key, sizeof(key), &summary, &failure))
            continue;
        if (summary == nullptr)
            vitals_error(INFO_ERROR, stack, failure, "Failed to add iport phy %s to vitals", key);
        else if (snapshot_add_object_new(hmsm, data, summary) != 0)
            snapshot_plugin_add_error(plugin, INFO_ERROR, stack, "Failed to add iport phy %s to vitals", key);
    }
    return 0;
}

} // namespace

int add_platform_sas(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack)
{
    add_phys_from_mgr(hmsm, data, "Disk", stack);
    add_phys_from_mgr(hmsm, data, "ExpanderDevice", stack);
    add_iport_phys(hmsm, data, stack);
    return add_sas_phy_links(hmsm, data, stack);
}
