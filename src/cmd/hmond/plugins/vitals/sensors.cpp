// Sensors: the sensor facility nodes of the topology (TopoNode), each
// keyed by its parent's name and instance, its grandparent's when the
// parent has a parent in the snapshot, and its own name
// (chassis0-psu1-temp, or psu1-temp under a parent without parent), with
// its FMRI and the facility group's reading, units, type and state texts.

#include "vitals_plugin.h"

#include <errno.h>
#include <string.h>

namespace {

const section_messages sensor_messages = {
    INFO_WARN,
    "No topology snapshot manager loaded, sensor data unavailable",
    "No Topology data for vitals snapshot",
    "No Topology UUID data for vitals snapshot",
};

// The text member `name` of the "facility" object of a node's resource, or NULL.
const char *facility_resource_property(json_t *resource, const char *name)
{
    return member_text(json_object_get(resource, "facility"), name);
}

// A property of a property group, or JSON null when the groups, the group or the property is missing.
json_t *pgroup_property_js(json_t *pgroups, const char *group, const char *property)
{
    json_t *value = json_object_get(json_object_get(pgroups, group), property);
    return value != nullptr ? json_incref(value) : json_null();
}

// The node named by the text member "parentUUID" of node, or NULL.
json_t *parent_in(json_t *index, json_t *node)
{
    const char *uuid = member_text(node, "parentUUID");
    return uuid != nullptr ? json_object_get(index, uuid) : nullptr;
}

// "<name><instance>" of a node into the key's parts; false when the node lacks either.
bool name_and_instance(json_t *node, const char **name, unsigned long long *instance)
{
    json_int_t value;
    *name = member_text(node, "name");
    if (*name == nullptr || !member_integer(node, "instance", &value))
        return false;
    *instance = (unsigned long long)value;
    return true;
}

// The sensor's key into buf; false when a part is missing or the key does not fit.
bool sensor_key(json_t *index, json_t *sensor, json_t *parent, char *buf, size_t size)
{
    const char *name = member_text(sensor, "name"), *parent_name;
    unsigned long long parent_instance;
    if (name == nullptr || !name_and_instance(parent, &parent_name, &parent_instance))
        return false;
    json_t *grandparent = parent_in(index, parent);
    if (grandparent == nullptr)
        return format_key(buf, size, "%s%llu-%s", parent_name, parent_instance, name);
    const char *grand_name;
    unsigned long long grand_instance;
    if (!name_and_instance(grandparent, &grand_name, &grand_instance))
        return false;
    return format_key(buf, size, "%s%llu-%s%llu-%s", grand_name, grand_instance, parent_name, parent_instance,
                      name);
}

json_t *sensor_summary_json(json_t *node, const char *key, int *failure)
{
    json_t *pgroups = json_object_get(node, "propertyGroups");
    summary_builder b("sensor");
    b.shared("FMRI", node)
        .text("sensor", key)
        .null("status")
        .value_new("reading", pgroup_property_js(pgroups, "facility", "reading"))
        .value_new("units", pgroup_property_js(pgroups, "facility", "unitsString"))
        .value_new("type", pgroup_property_js(pgroups, "facility", "typeString"))
        .value_new("state", pgroup_property_js(pgroups, "facility", "stateString"));
    *failure = b.failure();
    return b.release();
}

void add_sensor(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *index, const char *uuid, json_t *node,
                hmond_error_stack_t *stack)
{
    const char *type = facility_resource_property(json_object_get(node, "resource"), "facility-type");
    if (type == nullptr || strcmp(type, "sensor") != 0)
        return;
    json_t *parent = parent_in(index, node);
    if (parent == nullptr)
        return;
    char key[1024];
    int failure = EIO;  // a key without all its parts, or one that does not fit
    bool keyed = sensor_key(index, node, parent, key, sizeof(key));
    json_t *summary = keyed ? sensor_summary_json(node, key, &failure) : nullptr;
    if (summary == nullptr) {
        vitals_error(INFO_WARN, stack, failure, "Failed to obtain summary for sensor %s",
                     keyed ? key : member_text_or_empty(node, "name"));
        return;
    }
    if (snapshot_add_object_new(hmsm, data, summary) != 0)
        snapshot_plugin_add_error(plugin, INFO_ERROR, stack, "Failed to add sensor %s to vitals", uuid);
}

} // namespace

int add_platform_sensors(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack)
{
    VITALS_DEBUG("Add platform sensors to HW health\n");
    dependent_hold topology(hmsm, "TopoNode", sensor_messages, stack);
    json_t *index = topology.index("UUID");
    if (index == nullptr)
        return -1;
    const char *uuid;
    json_t *node;
    json_object_foreach(index, uuid, node) {
        add_sensor(hmsm, data, index, uuid, node, stack);
    }
    return 0;
}
