// A drive's associated descriptors and statistics as members of its disk
// object. An attribute object starts with the descriptor's "name" (null
// when it has none) and goes on with its attributes in camelCase; one kind
// asked for whole becomes an object keyed by descriptor name, one asked for
// by index that descriptor's attribute object (or null).

#include "disks_plugin.h"

#include <libnvpair.h>

#include <errno.h>
#include <string.h>

namespace {

// Owns the list so that each early return of associated_descriptors_json releases it. The
// destructor also runs after a failed lookup, when list is still null.
struct descriptors_holder {
    dm_descriptor_t *list = nullptr;
    ~descriptors_holder() { dm_free_descriptors(list); }
};

// The member name of a descriptor kind, for one descriptor or for all; null for a kind without one.
const char *kind_member(dm_desc_type_t kind, bool all)
{
    // DM_MEDIA gives "media" in both forms, so the name alone does not tell whether the member
    // holds one attribute object or an object keyed by name.
    switch (kind) {
    case DM_DRIVE: return all ? "drives" : "drive";
    case DM_CONTROLLER: return all ? "controllers" : "controller";
    case DM_MEDIA: return "media";
    case DM_SLICE: return all ? "slices" : "slice";
    case DM_PARTITION: return all ? "partitions" : "partition";
    case DM_PATH: return all ? "paths" : "path";
    case DM_ALIAS: return all ? "aliases" : "alias";
    case DM_BUS: return all ? "buses" : "bus";
    }
    return nullptr;
}

// The attribute object of one descriptor (new), or null when it has no attributes or a step failed.
json_t *attribute_object(dm_descriptor_t desc, hmond_error_stack_t *stack)
{
    int err = 0;
    nvlist_t *attrs = dm_get_attributes(desc, &err);
    // No error is pushed here. The caller decides what a missing attribute list means: a skipped
    // entry, a null member or -1.
    if (attrs == nullptr)
        return nullptr;
    json_t *obj = json_object();
    if (obj == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to allocate memory for attributes.");
        nvlist_free(attrs);
        return nullptr;
    }
    char *name = dm_get_name(desc, &err);
    // Jansson refuses a null value, so a failed json_text() also ends up as a non-zero set and is
    // reported below.
    int set = json_object_set_new(obj, "name", name != nullptr ? json_text(name) : json_null());
    dm_free_name(name);
    if (set != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to allocate memory for name.");
    } else if (nvlist_to_json(attrs, obj, nullptr) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to convert attributes to JSON");
        // Folds the failed conversion into set, so that one cleanup below serves both failures and
        // attrs is freed once on either path.
        set = -1;
    }
    nvlist_free(attrs);
    if (set != 0) {
        json_decref(obj);
        return nullptr;
    }
    return obj;
}

// Every descriptor of the list by name; null after an error.
json_t *all_descriptors(dm_descriptor_t *list, dm_desc_type_t kind, const char *member, hmond_error_stack_t *stack)
{
    json_t *all = json_object();
    if (all == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to allocate associated descriptors object");
        return nullptr;
    }
    // The list carries no length; a descriptor of 0 ends it.
    for (dm_descriptor_t *d = list; *d != 0; d++) {
        int err = 0;
        char *name = dm_get_name(*d, &err);
        if (name == nullptr) {
            snapshot_plugin_error(plugin, INFO_WARN, stack, ENOMEM,
                                  "Failed to add unnamed %s to the associated descriptors object", member);
            // An unnamed descriptor has no key to stand under, so it is passed over and the rest
            // still go in, whereas a failed add below discards the whole object.
            continue;
        }
        // A path's value stays an empty object, as its name is the information: has_iscsi_path()
        // in the drive walk looks only at the keys.
        json_t *value = kind == DM_PATH ? json_object() : attribute_object(*d, stack);
        // A null value counts as success, so a descriptor without attributes is left out and the
        // loop goes on.
        int added = value == nullptr ? 0 : json_object_set_text_key_new(all, name, value);
        if (added != 0) {
            // The message uses name, so it has to come before dm_free_name().
            snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to add %s to %s attributes object", name,
                                  member);
            dm_free_name(name);
            json_decref(all);
            return nullptr;
        }
        dm_free_name(name);
    }
    return all;
}

} // namespace

// Merges the descriptor's attributes and "name" into out, replacing members of the same key.
// Returns -1 without an error of its own when the descriptor has no attributes.
int attrs_json(json_t *out, dm_descriptor_t desc, hmond_error_stack_t *stack)
{
    json_t *obj = attribute_object(desc, stack);
    if (obj == nullptr)
        return -1;
    // The update shares the values by reference, so they outlive the release of obj.
    int rc = json_object_update(out, obj);
    json_decref(obj);
    return rc;
}

void associated_descriptors_json(json_t *disk, dm_descriptor_t drive, dm_desc_type_t kind, int index,
                                 hmond_error_stack_t *stack)
{
    // The sign of index settles both name and shape: DM_CONTROLLER with -1 gives "controllers"
    // keyed by name, DM_MEDIA with 0 gives "media" as a single attribute object.
    const char *member = kind_member(kind, index < 0);
    if (member == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EINVAL, "Unsupported descriptor type 0x%x requested",
                              (unsigned)kind);
        return;
    }
    int err = 0;
    descriptors_holder list;
    list.list = dm_get_associated_descriptors(drive, kind, &err);
    // A failed lookup leaves the member as it was, unlike an index past the end, which sets it to
    // null.
    if (list.list == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, err, "Failed to obtain associated descriptors: %s",
                              strerror(err));
        return;
    }
    json_t *value;
    if (index < 0) {
        value = all_descriptors(list.list, kind, member, stack);
        if (value == nullptr)
            return;
    } else {
        // Counts up to the terminator first, so that an index past it is never read. An empty list
        // gives n = 0, and index 0 then yields null.
        size_t n = 0;
        while (list.list[n] != 0)
            n++;
        value = (size_t)index < n ? attribute_object(list.list[index], stack) : nullptr;
        if (value == nullptr)
            value = json_null();
    }
    // json_object_set_new() takes over value even when it fails, so nothing is released here.
    if (json_object_set_new(disk, member, value) != 0)
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM,
                              "Failed to set the associated descriptor object in the parent");
}

// Adds the statistics of one kind to out. A null list with err 0 means there are none: out stays
// unchanged and the result is 0. Only null with a non-zero err is a failure.
int stats_json(json_t *out, dm_descriptor_t drive, int kind, hmond_error_stack_t *stack)
{
    int err = 0;
    nvlist_t *stats = dm_get_stats(drive, kind, &err);
    if (stats == nullptr && err != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to convert stats to JSON");
        return -1;
    }
    int rc = stats != nullptr ? nvlist_to_json(stats, out, nullptr) : 0;
    nvlist_free(stats);
    if (rc != 0)
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to convert stats to JSON");
    return rc != 0 ? -1 : 0;
}

void disk_stats_json(json_t *disk, dm_descriptor_t drive, hmond_error_stack_t *stack)
{
    static const struct {
        int kind;
        const char *member;
    } kinds[] = {{DM_DRV_STAT_PERFORMANCE, "performanceStats"},
                 {DM_DRV_STAT_DIAGNOSTIC, "diagnosticStats"},
                 {DM_DRV_STAT_TEMPERATURE, "temperatureStats"}};
    // The first failure ends the loop: if the diagnostic statistics fail, "performanceStats" stays
    // set while the other two members are missing.
    for (const auto &k : kinds) {
        json_t *obj = json_object();
        if (obj == nullptr) {
            snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to allocate memory for stats.");
            return;
        }
        if (stats_json(obj, drive, k.kind, stack) != 0) {
            // obj has not been handed to disk yet, so it must be released here; after
            // json_object_set_new() below it no longer belongs to this function.
            json_decref(obj);
            return;
        }
        if (json_object_set_new(disk, k.member, obj) != 0) {
            snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to convert stats to JSON");
            return;
        }
    }
}
