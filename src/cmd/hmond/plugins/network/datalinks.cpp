// The datalink objects, one walk callback per class. Each callback builds
// its link's object from what the datalink library says about it and adds
// it to the snapshot; a link that cannot be described is dropped with a
// message and the walk goes on with the next. A physical link that cannot be
// read is still listed, from zero values, so that a half-configured port
// stays visible; an aggregation or VLAN without its attributes is not.
// Names are the datalink library's texts and reach JSON through the
// daemon's json_text().

#include "network_plugin.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The link's name, class and media texts; false when they cannot be read.
struct link_info {
    char name[MAXLINKNAMELEN] = "";
    char cls[DLADM_STRSIZE] = "";
    char media[DLADM_STRSIZE] = "";
};

bool read_link_info(dladm_handle_t h, datalink_id_t linkid, link_info *info)
{
    datalink_class_t cls = (datalink_class_t)0;
    uint32_t media = 0;
    dladm_status_t st = dladm_datalink_id2info(h, linkid, nullptr, &cls, &media, info->name, sizeof(info->name));
    dladm_class2str(cls, info->cls);
    dladm_media2str(media, info->media);
    return st == DLADM_STATUS_OK;
}

// The link's MAC address texts (new array), or NULL after the message; *ok
// false when the walk failed (the array then holds what it had).
json_t *mac_addresses(dladm_handle_t h, datalink_id_t linkid, hmond_error_stack_t *stack, bool *ok)
{
    json_t *macs = json_array();
    if (macs == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to allocate MAC address array");
        return nullptr;
    }
    mac_walk_arg_t arg = {macs, stack};
    *ok = dladm_walk_macaddr(h, linkid, &arg, add_mac_to_json) == DLADM_STATUS_OK;
    return macs;
}

// Sets member to the "data" of the first statistic of the array (a new
// reference, released here); nothing when there is none.
void set_stats(json_t *object, const char *member, json_t *stats, const char *what, const char *link,
               hmond_error_stack_t *stack)
{
    json_t *data = json_object_get(json_array_get(stats, 0), "data");
    if (data != nullptr && json_object_set(object, member, data) != 0)
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to set %s stats for %s", what, link);
    json_decref(stats);
}

} // namespace

boolean_t add_mac_to_json(void *arg, dladm_macaddr_attr_t *attr)
{
    auto *mac = static_cast<mac_walk_arg_t *>(arg);
    char text[MACADDR_STRSIZE];
    size_t len = attr->ma_addrlen <= MAXMACADDRLEN ? attr->ma_addrlen : MAXMACADDRLEN;
    macaddr2str(attr->ma_addr, len, text);
    if (json_array_append_new(mac->macs, json_string(text)) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, mac->error_stack, ENOMEM, "Failed to append %s to MAC address array",
                              text);
        return B_FALSE;
    }
    return B_TRUE;
}

int add_phys_to_json(dladm_handle_t h, datalink_id_t linkid, void *argp)
{
    auto *arg = static_cast<network_walk_arg_t *>(argp);
    hmond_error_stack_t *stack = arg->error_stack;
    bool macs_ok = false;
    json_t *macs = mac_addresses(h, linkid, stack, &macs_ok);
    if (macs == nullptr)
        return DLADM_WALK_CONTINUE;
    if (!macs_ok)
        snapshot_plugin_error(plugin, INFO_WARN, stack, EIO, "Failed to get MAC addresses for physical device ID %d",
                              (int)linkid);

    link_info info;
    dladm_phys_attr_t phys;
    memset(&phys, 0, sizeof(phys));
    bool read = read_link_info(h, linkid, &info);
    if (dladm_phys_info(h, linkid, &phys, DLADM_OPT_ACTIVE) != DLADM_STATUS_OK) {
        memset(&phys, 0, sizeof(phys));
        read = false;
    }
    if (!read)
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to get status of physical device ID %d",
                              (int)linkid);
    json_t *speed = if_speed_json(info.name, !phys.dp_novanity, stack);

    json_t *dev = json_pack("{s:o, s:o, s:o, s:o, s:o, s:[], s:[], s:[], s:[], s:{}}", "name", json_text(info.name),
                            "media", json_text(info.media), "class", json_text(info.cls), "physicalDevice",
                            json_textn(phys.dp_dev, sizeof(phys.dp_dev)), "MACAddresses", macs, "VLANUUIDs",
                            "aggregationUUIDs", "addressUUIDs", "IPMPGroupUUIDs", "stats");
    if (dev == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to create dl device for %s", info.name);
        json_decref(speed);
        return DLADM_WALK_CONTINUE;
    }
    set_stats(dev, "stats", if_kstats_json(info.name, "fm", stack), "fm", info.name, stack);
    set_stats(dev, "macStats", if_kstats_json(info.name, "mac", stack), "mac", info.name, stack);
    if (speed != nullptr && json_object_set_new(dev, "linkSpeed", speed) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to create dl device");
        json_decref(dev);
        return DLADM_WALK_CONTINUE;
    }
    if (snapshot_add_object_new(arg->hmsm, arg->data, dev) != 0)
        snapshot_plugin_add_error(plugin, INFO_ERROR, stack, "Failed to add physical device to snapshot");
    return DLADM_WALK_CONTINUE;
}

namespace {

// The port link names of an aggregation in port order (new array), or NULL after the message.
json_t *port_names(dladm_handle_t h, const dladm_aggr_grp_attr_t *attr, hmond_error_stack_t *stack)
{
    json_t *names = json_array();
    if (names == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to allocate aggr links array");
        return nullptr;
    }
    for (uint32_t i = 0; i < attr->lg_nports; i++) {
        char name[MAXLINKNAMELEN];
        if (dladm_datalink_id2info(h, attr->lg_ports[i].lp_linkid, nullptr, nullptr, nullptr, name, sizeof(name)) !=
            DLADM_STATUS_OK) {
            snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to get info for link %d of aggr", (int)i);
            json_decref(names);
            return nullptr;
        }
        if (json_array_append_new(names, json_text(name)) != 0) {
            snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to add info for link %d of aggr", (int)i);
            json_decref(names);
            return nullptr;
        }
    }
    return names;
}

// The aggregation's object (new reference), or NULL after the message.
json_t *aggr_json(dladm_handle_t h, datalink_id_t linkid, const dladm_aggr_grp_attr_t *attr,
                  hmond_error_stack_t *stack)
{
    link_info info;
    if (attr->lg_nports == 0)
        return nullptr;
    if (!read_link_info(h, linkid, &info)) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to get status of dl device");
        return nullptr;
    }
    json_t *names = port_names(h, attr, stack);
    if (names == nullptr)
        return nullptr;
    json_t *aggr = json_pack("{s:o, s:o, s:o, s:o, s:[], s:[], s:[], s:[]}", "aggregation", json_text(info.name),
                             "media", json_text(info.media), "class", json_text(info.cls), "interfaceNames", names,
                             "interfaceUUIDs", "VLANUUIDs", "addressUUIDs", "IPMPGroupUUIDs");
    if (aggr == nullptr)
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to pack aggr device ID %d", (int)linkid);
    return aggr;
}

} // namespace

int add_aggr_to_json(dladm_handle_t h, datalink_id_t linkid, void *argp)
{
    auto *arg = static_cast<network_walk_arg_t *>(argp);
    dladm_aggr_grp_attr_t attr;
    memset(&attr, 0, sizeof(attr));
    if (dladm_aggr_info(h, linkid, &attr, DLADM_OPT_ACTIVE) != DLADM_STATUS_OK) {
        snapshot_plugin_error(plugin, INFO_ERROR, arg->error_stack, EIO, "Failed to get status of dl device");
        return DLADM_WALK_CONTINUE;
    }
    json_t *aggr = aggr_json(h, linkid, &attr, arg->error_stack);
    free(attr.lg_ports);
    if (aggr != nullptr && snapshot_add_object_new(arg->hmsm, arg->data, aggr) != 0)
        snapshot_plugin_add_error(plugin, INFO_ERROR, arg->error_stack, "Failed to add aggregation to snapshot");
    return DLADM_WALK_CONTINUE;
}

namespace {

// The VLAN's object (new reference), or NULL (after the message, but for a link name that cannot be set).
json_t *vlan_json(dladm_handle_t h, datalink_id_t linkid, hmond_error_stack_t *stack)
{
    dladm_vlan_attr_t attr;
    link_info info;
    if (dladm_vlan_info(h, linkid, &attr, DLADM_OPT_ACTIVE) != DLADM_STATUS_OK || !read_link_info(h, linkid, &info)) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to get status of dl device");
        return nullptr;
    }
    bool macs_ok = false;
    json_t *macs = mac_addresses(h, linkid, stack, &macs_ok);
    if (macs == nullptr)
        return nullptr;
    if (!macs_ok) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to get MAC addresses for physical device ID %d",
                              (int)linkid);
        json_decref(macs);
        return nullptr;
    }
    json_t *speed = if_speed_json(info.name, false, stack);
    json_t *vlan = json_pack("{s:o, s:o, s:o, s:i, s:b, s:o, s:[], s:[]}", "VLANDevice", json_text(info.name),
                             "media", json_text(info.media), "class", json_text(info.cls), "ID", (int)attr.dv_vid,
                             "force", attr.dv_force != B_FALSE, "MACAddresses", macs, "addressUUIDs",
                             "IPMPGroupUUIDs");
    if (vlan == nullptr || (speed != nullptr && json_object_set(vlan, "linkSpeed", speed) != 0)) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to pack VLAN device ID %d", (int)linkid);
        json_decref(speed);
        json_decref(vlan);
        return nullptr;
    }
    json_decref(speed);
    char over[MAXLINKNAMELEN];
    if (dladm_datalink_id2info(h, attr.dv_linkid, nullptr, nullptr, nullptr, over, sizeof(over)) == DLADM_STATUS_OK &&
        json_object_set_new(vlan, "linkDevice", json_text(over)) != 0) {
        json_decref(vlan);
        return nullptr;
    }
    return vlan;
}

} // namespace

int add_vlan_to_json(dladm_handle_t h, datalink_id_t linkid, void *argp)
{
    auto *arg = static_cast<network_walk_arg_t *>(argp);
    json_t *vlan = vlan_json(h, linkid, arg->error_stack);
    if (vlan != nullptr && snapshot_add_object_new(arg->hmsm, arg->data, vlan) != 0)
        snapshot_plugin_add_error(plugin, INFO_ERROR, arg->error_stack, "Failed to add vlan device to snapshot");
    return DLADM_WALK_CONTINUE;
}
