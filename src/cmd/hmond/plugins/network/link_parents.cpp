// Joining datalinks once they are all in the snapshot: an aggregation lists
// the UUIDs of its ports and each port the aggregation's; a VLAN names the
// UUID of the link it is created over and that link lists the VLAN's. UUIDs
// are shared references to the objects' own "UUID" values.

#include "network_plugin.h"

#include <errno.h>

namespace {

const char *const physical[] = {"physicalDevice", nullptr};
const char *const vlan_parents[] = {"physicalDevice", "aggregation", nullptr};

} // namespace

int link_aggr_to_parent(json_t *data, json_t *aggr, const char *port, hmond_error_stack_t *stack)
{
    json_t *dev = find_device(data, port, physical);
    if (dev == nullptr) {
        snapshot_plugin_error(plugin, INFO_WARN, stack, EIO, "Failed to find parent device %s for link aggr", port);
        return 0;
    }
    if (json_array_append(json_object_get(aggr, "interfaceUUIDs"), json_object_get(dev, "UUID")) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to append interface UUID");
        return -1;
    }
    if (json_array_append(json_object_get(dev, "aggregationUUIDs"), json_object_get(aggr, "UUID")) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to add to aggr index");
        return -1;
    }
    return 0;
}

int link_vlan_to_parent(json_t *data, json_t *vlan, const char *link, hmond_error_stack_t *stack)
{
    json_t *dev = find_device(data, link, vlan_parents);
    if (dev == nullptr) {
        snapshot_plugin_error(plugin, INFO_WARN, stack, EIO, "Failed to find parent device %s for vlan", link);
        return 0;
    }
    if (json_object_set(vlan, "linkUUID", json_object_get(dev, "UUID")) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to set link UUID");
        return -1;
    }
    if (json_array_append(json_object_get(dev, "VLANUUIDs"), json_object_get(vlan, "UUID")) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to add to VLAN index");
        return -1;
    }
    return 0;
}
