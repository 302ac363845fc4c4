// The IPMP group objects. Each group is added to the snapshot before its
// members are read, so that it has its UUID when they are joined to it. A
// group or a member that cannot be read, and a group object that cannot be
// built, is reported and passed over; only a group that cannot be joined to
// its members fails the update.

#include "network_plugin.h"

#include <libipmp.h>

#include <errno.h>
#include <string.h>

namespace {

const char *const member_indices[] = {"physicalDevice", "VLANDevice", "aggregation", nullptr};

struct ipmp_holder {
    ipmp_handle_t h = nullptr;
    ~ipmp_holder() { ipmp_close(h); }
};

// Joins every member interface of the group; 0 or -1.
int add_members(ipmp_handle_t h, json_t *data, json_t *group, const ipmp_iflist_t *ifs, hmond_error_stack_t *stack)
{
    for (unsigned int i = 0; ifs != nullptr && i < ifs->il_nif; i++) {
        const char *name = ifs->il_ifs[i];
        ipmp_ifinfo_t *ifinfo = nullptr;
        int rc = ipmp_getifinfo(h, name, &ifinfo);
        if (rc != IPMP_SUCCESS) {
            snapshot_plugin_error(plugin, INFO_WARN, stack, EIO, "cannot get info for interface '%s': %s", name,
                                  strerror(rc));
            continue;
        }
        ipmp_freeifinfo(ifinfo);
        if (add_ipmp_group_if_to_json(data, group, name, stack) != 0)
            return -1;
    }
    return 0;
}

// Adds one group; 0, or -1 failing the update.
int add_group(hmond_snapshot_manager_t *hmsm, ipmp_handle_t h, json_t *data, const char *name,
              hmond_error_stack_t *stack)
{
    ipmp_groupinfo_t *info = nullptr;
    int rc = ipmp_getgroupinfo(h, name, &info);
    if (rc != IPMP_SUCCESS) {
        snapshot_plugin_error(plugin, INFO_WARN, stack, EIO, "cannot get info for group '%s': %s", name,
                              ipmp_errmsg(rc));
        return 0;
    }
    json_t *group = json_pack("{s:s, s:o, s:[], s:[], s:[]}", "class", "ipmpGroup", "IPMPGroup",
                              json_textn(info->gr_name, sizeof(info->gr_name)), "interfaceNames", "interfaceUUIDs",
                              "addressUUIDs");
    int result = 0;
    if (group == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to create IPMP group object");
    } else if (snapshot_add_object(hmsm, data, group) != 0) {
        snapshot_plugin_add_error(plugin, INFO_WARN, stack, "Failed to add IPMP group to snapshot");
    } else {
        result = add_members(h, data, group, info->gr_iflistp, stack);
    }
    json_decref(group);
    ipmp_freegroupinfo(info);
    return result;
}

} // namespace

int ipmp_groups_json(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack)
{
    ipmp_holder ipmp;
    if (ipmp_open(&ipmp.h) != IPMP_SUCCESS) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to open IPMP");
        return -1;
    }
    ipmp_grouplist_t *list = nullptr;
    if (ipmp_getgrouplist(ipmp.h, &list) != IPMP_SUCCESS) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to retrieve IPMP group list");
        return 0;
    }
    int result = 0;
    for (unsigned int i = 0; i < list->gl_ngroup && result == 0; i++)
        result = add_group(hmsm, ipmp.h, data, list->gl_groups[i], stack);
    ipmp_freegrouplist(list);
    return result;
}

int add_ipmp_group_if_to_json(json_t *data, json_t *group, const char *ifname, hmond_error_stack_t *stack)
{
    if (json_array_append_new(json_object_get(group, "interfaceNames"), json_text(ifname)) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to create IPMP group interface array");
        return -1;
    }
    json_t *dev = find_device(data, ifname, member_indices);
    if (dev == nullptr) {
        snapshot_plugin_error(plugin, INFO_WARN, stack, EIO, "Failed to find physical device %s for IPMP group",
                              ifname);
        return 0;
    }
    if (json_array_append(json_object_get(group, "interfaceUUIDs"), json_object_get(dev, "UUID")) != 0 ||
        json_array_append(json_object_get(dev, "IPMPGroupUUIDs"), json_object_get(group, "UUID")) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to index IPMP group object");
        return -1;
    }
    return 0;
}
