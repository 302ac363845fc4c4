// The network plug-in's frame: the operations table, init (register the
// manager and its standard commands), the update operation, and the order in
// which one update builds its snapshot: the datalinks (physical links,
// aggregations, VLANs) through one datalink handle, the links between them,
// then the IPMP groups and the IP addresses, each through a handle of its
// own library. Every handle lives for one update only.

#include "network_plugin.h"

#include <errno.h>
#include <string.h>

hmond_snapshot_manager_t *plugin;

namespace {

const char *network_indices[] = {"UUID", "*physicalDevice", "*VLANDevice", "*IPMPGroup", "*aggregation", "*IPAddress"};
const int n_network_indices = 6;

const uint32_t walk_flags = DLADM_OPT_ACTIVE | DLADM_OPT_PERSIST;

// Closes the datalink handle when the datalink part of an update ends.
struct dladm_holder {
    dladm_handle_t h = nullptr;
    ~dladm_holder() { dladm_close(h); }
};

int network_snapshot_init(hmond_snapshot_manager_t *hmsm)
{
    INFO_MSG(INFO_INFO, "Initialising network monitor\n");
    hmond_cmd_t *cmds = snapshot_cmd_rows("NetworkObject", network_indices, n_network_indices, nullptr, nullptr);
    if (cmds == nullptr ||
        snapshot_manager_init(hmsm, cmds, network_indices, n_network_indices, "NetworkObject", 1) != 0)
        return -1;
    plugin = hmsm;
    return 0;
}

json_t *network_snapshot_update(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack)
{
    if (networks_json(hmsm, data, stack) != 0)
        return nullptr;
    return snapshot_plugin_uuid(hmsm, data, stack);
}

// Walks one class of datalinks; false after the walk's message when it failed.
bool walk_class(dladm_handle_t h, int (*fn)(dladm_handle_t, datalink_id_t, void *), network_walk_arg_t *arg,
                datalink_class_t cls, const char *what)
{
    if (dladm_walk_datalink_id(fn, h, arg, cls, DATALINK_ANY_MEDIATYPE, walk_flags) == DLADM_STATUS_OK)
        return true;
    snapshot_plugin_error(plugin, INFO_ERROR, arg->error_stack, EIO, "Failed to walk %s datalinks", what);
    return false;
}

// Joins every aggregation to its ports and every VLAN to its link.
int link_datalinks(json_t *data, hmond_error_stack_t *stack)
{
    const char *key;
    json_t *aggr;
    json_object_foreach(snapshot_index_for_key(data, "aggregation"), key, aggr) {
        size_t i;
        json_t *port;
        json_array_foreach(json_object_get(aggr, "interfaceNames"), i, port) {
            if (json_is_string(port) && link_aggr_to_parent(data, aggr, json_string_value(port), stack) != 0)
                return -1;
        }
    }
    json_t *vlan;
    json_object_foreach(snapshot_index_for_key(data, "VLANDevice"), key, vlan) {
        const char *link = json_string_value(json_object_get(vlan, "linkDevice"));
        if (link != nullptr && link_vlan_to_parent(data, vlan, link, stack) != 0)
            return -1;
    }
    return 0;
}

// The datalink objects and the links between them, into data; 0 or -1.
int datalinks_json(hmond_snapshot_manager_t *hmsm, json_t *data, dladm_handle_t h, hmond_error_stack_t *stack)
{
    network_walk_arg_t arg = {hmsm, data, stack};
    if (!walk_class(h, add_phys_to_json, &arg, DATALINK_CLASS_PHYS, "physical") ||
        !walk_class(h, add_aggr_to_json, &arg, DATALINK_CLASS_AGGR, "aggregation") ||
        !walk_class(h, add_vlan_to_json, &arg, DATALINK_CLASS_VLAN, "VLAN"))
        return -1;
    return link_datalinks(data, stack);
}

} // namespace

int networks_json(hmond_snapshot_manager_t *hmsm, json_t **out, hmond_error_stack_t *stack)
{
    json_t *data = nullptr;
    {
        dladm_holder dl;
        if (dladm_open(&dl.h) != DLADM_STATUS_OK) {
            snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to open libDLADM");
            return -1;
        }
        data = new_snapshot(hmsm);
        if (data == nullptr) {
            snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to allocate networks object");
            return -1;
        }
        if (datalinks_json(hmsm, data, dl.h, stack) != 0) {
            json_decref(data);
            return -1;
        }
    }
    if (ipmp_groups_json(hmsm, data, stack) < 0 || ipaddrs_json(hmsm, data, stack) < 0) {
        json_decref(data);
        return -1;
    }
    *out = data;
    return 0;
}

json_t *find_device(json_t *data, const char *key, const char *const *indices)
{
    for (; *indices != nullptr; indices++) {
        json_t *found = json_object_get(snapshot_index_for_key(data, *indices), key);
        if (found != nullptr)
            return found;
    }
    return nullptr;
}

extern "C" {
HMOND_PLUGIN_EXPORT hmond_snapshot_ops_t snapshot_manager_ops = {
    generic_snapshot_probe, nullptr, network_snapshot_init, network_snapshot_update, nullptr, nullptr,
};
}
