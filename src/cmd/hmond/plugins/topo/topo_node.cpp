// One topology node as a JSON object: identity, resource, property groups
// and the FMRIs of parent and children. Values come over from the
// name-value lists with the daemon's converters; an FMRI value is kept as
// its text, which is what people and the other plug-ins compare. Facility
// nodes get readable texts ("typeString", "unitsString", ...) beside their
// numeric sensor and indicator properties. Names, labels, property names
// and FMRI texts are the topology's own, so they reach JSON through the
// daemon's json_text().

#include "topo_plugin.h"

#include <errno.h>
#include <string.h>

#include <string>

namespace {

// Frees a resource list when it goes out of scope.
struct nvl_holder {
    nvlist_t *nvl = nullptr;
    // nvlist_free() accepts null, so a holder whose lookup failed needs no special case.
    ~nvl_holder() { nvlist_free(nvl); }
};

// Frees a library text when it goes out of scope.
struct topo_str {
    char *str = nullptr;
    // Texts go back through the shared handle thp, even where a function was given a hdl
    // parameter, so thp must still be open when the holder is destroyed.
    ~topo_str() { topo_hdl_strfree(thp, str); }
};

// Sets member to value (taking the reference); false when it cannot.
bool set_new(json_t *object, const char *member, json_t *value)
{
    // Accepting null lets callers pass a constructor's result directly and test once for both
    // failures. json_object_set_new() drops the reference even when it fails, so callers have
    // nothing to free.
    return value != nullptr && json_object_set_new(object, member, value) == 0;
}

// The text member for an unsigned 32-bit property of a facility node, named
// by the property name followed by "String"; false when the property has none.
bool facility_text(tnode_t *node, const char *facility_type, const char *group, const char *prop, uint32_t value,
                   char *buf, size_t len, hmond_error_stack_t *stack)
{
    bool sensor = strcmp(facility_type, TOPO_FAC_TYPE_SENSOR) == 0;
    bool indicator = strcmp(facility_type, TOPO_FAC_TYPE_INDICATOR) == 0;
    // Units, LED types, modes and states are named from the low byte only, so 0x102 is looked up
    // as 2. The sensor type below keeps all 32 bits.
    uint8_t low = static_cast<uint8_t>(value & 0xff);
    if (strcmp(prop, TOPO_FACILITY_TYPE) == 0 && sensor) {
        topo_sensor_type_name(value, buf, len);
    } else if (strcmp(prop, TOPO_FACILITY_TYPE) == 0 && indicator) {
        topo_led_type_name(low, buf, len);
    } else if (strcmp(prop, TOPO_SENSOR_UNITS) == 0) {
        topo_sensor_units_name(low, buf, len);
    } else if (strcmp(prop, TOPO_LED_MODE) == 0) {
        topo_led_state_name(low, buf, len);
    } else if (strcmp(prop, TOPO_SENSOR_STATE) == 0 && sensor) {
        // A state number is named according to the sensor's type. The type is read from the node
        // and not from the JSON group being built, since that group may not have received its type
        // property yet.
        uint32_t type = 0;
        int err = 0;
        // Failure costs only the readable text; the caller has already stored the numeric
        // property.
        if (topo_prop_get_uint32(node, TOPO_PGROUP_FACILITY, TOPO_FACILITY_TYPE, &type, &err) != 0) {
            topo_error(INFO_ERROR, stack, EINVAL, "Failed lookup of %s in %s", TOPO_FACILITY_TYPE, group);
            return false;
        }
        topo_sensor_state_name(type, low, buf, len);
    } else {
        return false;
    }
    return true;
}

// The name and value pair of one "property" list; false when either is missing.
bool property_parts(nvpair_t *pair, char **name, nvpair_t **value)
{
    nvlist_t *prop = nullptr;
    *name = nullptr;
    *value = nullptr;
    // The name is not copied: it points into the property list and is valid only as long as that
    // list.
    if (nvpair_value_nvlist(pair, &prop) != 0 || nvlist_lookup_string(prop, TOPO_PROP_VAL_NAME, name) != 0)
        return false;
    // The value's type differs between properties, so the pair is found by name and handed back
    // untyped for the caller to inspect.
    for (nvpair_t *p = nvlist_next_nvpair(prop, nullptr); p != nullptr; p = nvlist_next_nvpair(prop, p)) {
        if (strcmp(nvpair_name(p), TOPO_PROP_VAL_VAL) == 0) {
            *value = p;
            return true;
        }
    }
    return false;
}

// Stores an FMRI-valued property as its text; false when the group's
// remaining properties must not be processed.
bool add_fmri_property(json_t *group_js, const char *group, const char *name, nvpair_t *value,
                       hmond_error_stack_t *stack)
{
    // This list is embedded in the pair and belongs to it, so it gets no nvl_holder; freeing it
    // here would damage the property list.
    nvlist_t *fmri = nullptr;
    if (nvpair_value_nvlist(value, &fmri) != 0) {
        topo_error(INFO_ERROR, stack, EINVAL, "Failed to return NV list");
        return false;
    }
    topo_str text;
    int err = 0;
    if (topo_fmri_nvl2str(thp, fmri, &text.str, &err) != 0) {
        topo_error(INFO_ERROR, stack, EINVAL, "Failed to convert FMRI to string: %s", topo_strerror(err));
        return false;
    }
    if (json_object_set_text_key_new(group_js, name, json_text(text.str)) != 0) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set FMRI property %s in group %s", name, group);
        return false;
    }
    return true;
}

// Fills "propertyGroups" from the node's property list; false when the node fails.
bool add_pgroups(topo_hdl_t *hdl, tnode_t *node, json_t *resource_js, json_t *pgroups_js,
                 hmond_error_stack_t *stack)
{
    const char *name = topo_node_name(node);
    topo_instance_t inst = topo_node_instance(node);
    int err = 0;
    // Owns the whole property list until the function returns. The groups, names and values used
    // by add_pgroup_to_json() all point into it.
    nvl_holder props;
    props.nvl = topo_prop_getprops(node, &err);
    // A node without readable properties is still reported: the warning is logged and
    // "propertyGroups" stays an empty object.
    if (props.nvl == nullptr) {
        topo_error(INFO_WARN, stack, EIO, "Failed to get properties for %s%d: %s", name, inst, topo_strerror(err));
        return true;
    }
    for (nvpair_t *p = nvlist_next_nvpair(props.nvl, nullptr); p != nullptr; p = nvlist_next_nvpair(props.nvl, p)) {
        // A stray pair is skipped with a warning, whereas a group that cannot be read or added
        // below fails the whole node.
        if (strcmp(nvpair_name(p), TOPO_PROP_GROUP) != 0) {
            topo_error(INFO_WARN, stack, EIO, "Unexpected property '%s' in topology for %s%d", nvpair_name(p), name,
                       inst);
            continue;
        }
        nvlist_t *pgroup = nullptr;
        if (nvpair_value_nvlist(p, &pgroup) != 0) {
            topo_error(INFO_ERROR, stack, EIO, "Failed to obtain property group for %s%d", name, inst);
            return false;
        }
        if (add_pgroup_to_json(hdl, node, resource_js, pgroups_js, pgroup, stack) != 0) {
            topo_error(INFO_ERROR, stack, ENOMEM, "Failed to add property group for %s%d", name, inst);
            return false;
        }
    }
    return true;
}

// The FMRI text of a node's resource into text; 0, or the library's error.
int node_fmri(topo_hdl_t *hdl, tnode_t *node, topo_str &text, int *rc_err, bool *no_resource)
{
    // The resource list is needed only for the conversion and is freed on return, while the text
    // passes to the caller's holder. The no_resource flag tells a node that has no resource from
    // one whose FMRI could not be converted, and the parent lookup depends on that difference.
    nvl_holder res;
    *no_resource = false;
    if (topo_node_resource(node, &res.nvl, rc_err) != 0) {
        *no_resource = true;
        return -1;
    }
    return topo_fmri_nvl2str(hdl, res.nvl, &text.str, rc_err);
}

} // namespace

// Returns null for a node that is not a facility, because the JSON getters accept a null object.
// The text is borrowed from resource_js and must not be freed.
const char *get_facility_property(json_t *resource_js, const char *name)
{
    json_t *facility = json_object_get(resource_js, FM_FMRI_FACILITY);
    return json_string_value(json_object_get(facility, name));
}

int add_pgroup_to_json(topo_hdl_t *, tnode_t *node, json_t *resource_js, json_t *pgroups_js, nvlist_t *pgroup,
                       hmond_error_stack_t *stack)
{
    char *group = nullptr;
    if (nvlist_lookup_string(pgroup, TOPO_PROP_GROUP_NAME, &group) != 0) {
        topo_error(INFO_ERROR, stack, EINVAL, "Failed to find property group name");
        return -1;
    }
    json_t *group_js = json_object();
    if (group_js == nullptr) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to allocate property group objects");
        return -1;
    }
    // Needs resource_js to be filled already, which is why topo_data_json() converts the resource
    // before the property groups. Null here turns off the readable texts for the whole group.
    const char *facility_type = get_facility_property(resource_js, FM_FMRI_FACILITY_TYPE);
    for (nvpair_t *p = nvlist_next_nvpair(pgroup, nullptr); p != nullptr; p = nvlist_next_nvpair(pgroup, p)) {
        // The group list also carries its own name beside the properties, so other pairs are
        // passed over silently.
        if (strcmp(nvpair_name(p), TOPO_PROP_VAL) != 0)
            continue;
        char *name = nullptr;
        nvpair_t *value = nullptr;
        if (!property_parts(p, &name, &value)) {
            topo_error(INFO_ERROR, stack, EINVAL, "Failed to find property name/value");
            continue;
        }
        if (nvpair_type(value) == DATA_TYPE_NVLIST) {
            // Leaves the loop but not the function, so the group is still stored with what it has.
            // If the second of three properties fails here, only the first is kept; the other
            // failures in this loop skip just one property.
            if (!add_fmri_property(group_js, group, name, value, stack))
                break;
            continue;
        }
        json_t *value_js = nvpair_value_json(value);
        if (value_js == nullptr) {
            topo_error(INFO_WARN, stack, EINVAL, "Failed to convert property %s in group %s", name, group);
            continue;
        }
        if (json_object_set_text_key_new(group_js, name, value_js) != 0) {
            topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set property %s in group %s", name, group);
            continue;
        }
        uint32_t u32 = 0;
        char text[48];
        // The order matters: nvpair_value_uint32() fails for other types and fills u32 before
        // facility_text() uses it. Properties that are not unsigned 32-bit keep only their plain
        // value.
        if (facility_type == nullptr || nvpair_value_uint32(value, &u32) != 0 ||
            !facility_text(node, facility_type, group, name, u32, text, sizeof(text), stack))
            continue;
        std::string member = std::string(name) + "String";
        if (json_object_set_text_key_new(group_js, member.c_str(), json_text(text)) != 0)
            topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set property %s in group %s", member.c_str(), group);
    }
    // Runs after a shortened loop too, so an incomplete group is attached and the function still
    // returns 0.
    if (json_object_set_text_key_new(pgroups_js, group, group_js) != 0) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set property group in parent");
        return -1;
    }
    return 0;
}

// Walk callback that appends one child's FMRI text to the array in arg. With children A, B and C,
// a missing resource on B gives A and C, but a failed conversion of B ends the walk and leaves
// only A.
int add_fmri_to_json(topo_hdl_t *hdl, tnode_t *child, void *arg)
{
    auto *args = static_cast<add_fmri_cb_args_t *>(arg);
    nvl_holder res;
    int err = 0;
    if (topo_node_resource(child, &res.nvl, &err) != 0) {
        topo_error(INFO_ERROR, args->error_stack, EIO, "Failed to get resource FMRI for %s: %s",
                   topo_node_name(child), topo_strerror(err));
        return TOPO_WALK_NEXT;
    }
    topo_str text;
    if (topo_fmri_nvl2str(hdl, res.nvl, &text.str, &err) != 0) {
        topo_error(INFO_ERROR, args->error_stack, EIO, "Failed to convert FMRI to string: %s", topo_strerror(err));
        return TOPO_WALK_TERMINATE;
    }
    if (json_array_append_new(args->nodes_js, json_text(text.str)) != 0)
        return TOPO_WALK_TERMINATE;
    return TOPO_WALK_NEXT;
}

// Fills node_js step by step and returns -1 at the first fatal error, leaving the members set so
// far in place. The caller must therefore discard or ignore the object on failure.
int topo_data_json(topo_hdl_t *hdl, tnode_t *node, json_t *node_js, hmond_error_stack_t *stack)
{
    const char *name = topo_node_name(node);
    topo_instance_t inst = topo_node_instance(node);
    int err = 0;

    if (!set_new(node_js, "name", json_text(name))) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set name property for %s%d", name, inst);
        return -1;
    }
    if (!set_new(node_js, "instance", json_integer(inst))) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set instance property for %s%d", name, inst);
        return -1;
    }
    topo_str label;
    // A missing label is normal and becomes JSON null. The pointer is reset so that the test below
    // and the holder see no leftover value.
    if (topo_node_label(node, &label.str, &err) != 0)
        label.str = nullptr;
    if (!set_new(node_js, "label", label.str != nullptr ? json_text(label.str) : json_null())) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set label property %s for %s%d",
                   label.str != nullptr ? label.str : "(none)", name, inst);
        return -1;
    }

    // Attached while still empty and filled afterwards. node_js owns it from here on, so the later
    // error returns need no cleanup, and the plain pointer stays usable.
    json_t *resource_js = json_object();
    if (!set_new(node_js, "resource", resource_js)) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set resources property for %s%d", name, inst);
        return -1;
    }
    {
        nvl_holder res;
        // A failed lookup is tolerated at this point and leaves "resource" empty, but node_fmri()
        // meets the same lookup later and fails the node there. A failed conversion ends at once.
        if (topo_node_resource(node, &res.nvl, &err) == 0 && nvlist_to_json(res.nvl, resource_js, nullptr) != 0) {
            topo_error(INFO_ERROR, stack, EIO, "Failed to convert resources for %s%d", name, inst);
            return -1;
        }
    }

    json_t *pgroups_js = json_object();
    if (pgroups_js == nullptr) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to allocate property groups object for %s%d", name, inst);
        return -1;
    }
    if (!set_new(node_js, "propertyGroups", pgroups_js)) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set propertyGroups property for %s%d", name, inst);
        return -1;
    }
    if (!add_pgroups(hdl, node, resource_js, pgroups_js, stack))
        return -1;

    topo_str fmri;
    bool no_resource = false;
    // The node's own FMRI is mandatory, unlike its label or its parent's FMRI. The flag only
    // selects the message here.
    if (node_fmri(hdl, node, fmri, &err, &no_resource) != 0) {
        if (no_resource)
            topo_error(INFO_ERROR, stack, EIO, "Failed to get resource FMRI for %s%d: %s", name, inst,
                       topo_strerror(err));
        else
            topo_error(INFO_ERROR, stack, EIO, "Failed to convert FMRI to string for %s%d: %s", name, inst,
                       topo_strerror(err));
        return -1;
    }
    if (!set_new(node_js, "FMRI", json_text(fmri.str))) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set FMRI property for %s%d", name, inst);
        return -1;
    }

    // A parent without resource (the hidden root above the top-level
    // nodes) gives a null parent FMRI.
    json_t *parent_js = json_null();
    tnode_t *parent = topo_node_parent(node);
    topo_str parent_fmri;
    // Only a failed conversion is an error. No parent at all, or a parent without resource, leaves
    // parent_fmri.str null and so keeps the JSON null.
    if (parent != nullptr && node_fmri(hdl, parent, parent_fmri, &err, &no_resource) != 0 && !no_resource) {
        topo_error(INFO_ERROR, stack, EIO, "Failed to convert parent FMRI to string for %s%d: %s", name, inst,
                   topo_strerror(err));
        return -1;
    }
    // Replacing the null leaks nothing, since json_null() is a shared value without a reference
    // count. If json_text() returns null, set_new() reports it.
    if (parent_fmri.str != nullptr)
        parent_js = json_text(parent_fmri.str);
    if (!set_new(node_js, "parentFMRI", parent_js)) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set parent FMRI property for %s%d", name, inst);
        return -1;
    }

    json_t *children_js = json_array();
    if (children_js == nullptr) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to allocate child array for %s%d", name, inst);
        return -1;
    }
    // The callback borrows the array, which is attached to the node only after the walk. The
    // walk's result is discarded, so a walk that stops early yields a shorter child list and not a
    // failed node.
    add_fmri_cb_args_t args = {children_js, stack};
    (void)topo_node_child_walk(hdl, node, add_fmri_to_json, &args, &err);
    if (!set_new(node_js, "childFMRIs", children_js)) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set child FMRIs property for %s%d", name, inst);
        return -1;
    }
    return 0;
}
