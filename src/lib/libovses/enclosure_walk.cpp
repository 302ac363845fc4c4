// The two walks over one enclosure's elements: by the disk's path (each
// element's SAS phys or NVMe ports looked up through libovdsk) and by bay
// number. Both switch an element with the "ses-ctl-setprop" control and
// announce a single slot's LED as a system-monitor event, but only when
// the control succeeded: an LED that did not change is not reported.

#include <libovdsk.h>
#include <libses.h>
#include <sys_monitor.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ovses_impl.h"

namespace ovses {

namespace {

struct enclosure {
    ses_target_t *target = nullptr;
    ses_snap_t *snap = nullptr;
    ~enclosure()
    {
        ses_snapshot_free(snap);
        ses_close(target);
    }
    bool open(const char *path)
    {
        target = ses_open(LIBSES_VERSION, path);
        snap = target != nullptr ? ses_snapshot(target) : nullptr;
        return snap != nullptr;
    }
};

// A device or array-device element: its properties, else NULL.
nvlist_t *device_element(ses_node_t *node)
{
    if (ses_node_type(node) != SES_NODE_ELEMENT)
        return nullptr;
    nvlist_t *props = ses_node_props(node);
    uint64_t type = 0;
    if (nvlist_lookup_uint64(props, SES_PROP_ELEMENT_TYPE, &type) != 0 ||
        (type != SES_ET_DEVICE && type != SES_ET_ARRAY_DEVICE))
        return nullptr;
    return props;
}

// Sends the identify control with the request's mode, its result in
// ovli_errno; false (ovli_errno -1) when the control's request cannot be built.
bool switch_element(ses_node_t *node, ovses_disk_led_info_t *info)
{
    info->ovli_is_found = B_TRUE;
    info->ovli_errno = -1;
    nvlist_t *arg = nullptr;
    if (nvlist_alloc(&arg, NV_UNIQUE_NAME, 0) != 0)
        return false;
    bool built = nvlist_add_boolean_value(arg, SES_PROP_IDENT, info->ovli_mode) == 0;
    if (built)
        info->ovli_errno = ses_node_ctl(node, SES_CTL_OP_SETPROP, arg);
    nvlist_free(arg);
    return built;
}

// The LED event of one slot: "disk-name" only when the disk was named by its path.
void raise_led_event(nvlist_t *props, const ovses_disk_led_info_t *info, const char *disk_name)
{
    uint64_t bay = 0;
    if (nvlist_lookup_uint64(props, SES_PROP_BAY_NUMBER, &bay) != 0)
        return;
    nvlist_t *ev = orva_sys_monitor_ereport_create("disk", info->ovli_mode ? "led.on" : "led.off", 1, bay);
    if (ev == nullptr)
        return;
    if (disk_name != nullptr)
        (void)nvlist_add_string(ev, "disk-name", disk_name);
    (void)nvlist_add_uint64(ev, "bay-no", bay);
    orva_sys_monitor_ereport_post(ev, 1);
}

// The device path an element's SAS phys or NVMe ports lead to, into path (OV_DSK_FSPATH_LEN bytes).
bool element_disk_path(nvlist_t *props, char *path)
{
    nvlist_t **list = nullptr;
    uint_t n = 0;
    if (nvlist_lookup_nvlist_array(props, SES_SAS_PROP_PHYS, &list, &n) == 0) {
        for (uint_t i = 0; i < n; i++) {
            uint64_t addr = 0;
            if (nvlist_lookup_uint64(list[i], SES_SAS_PROP_ADDR, &addr) != 0 || addr == 0)
                continue;
            char text[17];
            std::snprintf(text, sizeof(text), "%" PRIx64, addr);
            if (ov_dsk_lookup_fspath(text, path) == 0)
                return true;
        }
        return false;
    }
    if (nvlist_lookup_nvlist_array(props, SES_NVME_PROP_PORTS, &list, &n) == 0) {
        for (uint_t i = 0; i < n; i++) {
            uint8_t bus = 0, dev = 0, fn = 0;
            if (nvlist_lookup_uint8(list[i], SES_NVME_PROP_BUS, &bus) == 0 &&
                nvlist_lookup_uint8(list[i], SES_NVME_PROP_DEVICE, &dev) == 0 &&
                nvlist_lookup_uint8(list[i], SES_NVME_PROP_FUNCTION, &fn) == 0 &&
                ov_dsk_lookup_nvme_fspath(bus, dev, fn, path) == 0)
                return true;
        }
    }
    return false;
}

struct path_ctx {
    ovses_disk_led_info_t *info;
};

ses_walk_action_t by_path_node(ses_node_t *node, void *arg)
{
    ovses_disk_led_info_t *info = static_cast<path_ctx *>(arg)->info;
    nvlist_t *props = device_element(node);
    char path[OV_DSK_FSPATH_LEN] = "";
    if (props == nullptr || !element_disk_path(props, path) || std::strcmp(path, info->ovli_disk_path) != 0)
        return SES_WALK_ACTION_CONTINUE;
    if (switch_element(node, info) && info->ovli_errno == 0)
        raise_led_event(props, info, path);
    return SES_WALK_ACTION_TERMINATE;
}

struct bay_ctx {
    ovses_disk_led_info_t *info;
    bool failed = false;
};

ses_walk_action_t by_bay_node(ses_node_t *node, void *arg)
{
    auto *ctx = static_cast<bay_ctx *>(arg);
    ovses_disk_led_info_t *info = ctx->info;
    nvlist_t *props = device_element(node);
    uint64_t bay = 0;
    if (props == nullptr || nvlist_lookup_uint64(props, SES_PROP_BAY_NUMBER, &bay) != 0 ||
        (bay != info->ovli_bay && !info->ovli_all_disks))
        return SES_WALK_ACTION_CONTINUE;
    bool built = switch_element(node, info);
    if (info->ovli_errno != 0)
        ctx->failed = true;
    if (!built)
        return SES_WALK_ACTION_TERMINATE;
    if (info->ovli_all_disks)
        return SES_WALK_ACTION_CONTINUE;
    if (info->ovli_errno == 0)
        raise_led_event(props, info, nullptr);
    return SES_WALK_ACTION_TERMINATE;
}

} // namespace

path_walk walk_by_path(const std::string &ses_path, ovses_disk_led_info_t *info)
{
    path_walk out;
    enclosure enc;
    if (!enc.open(ses_path.c_str()))
        return out;
    path_ctx ctx{info};
    info->ovli_is_found = B_FALSE;
    out.walked = ses_walk(enc.snap, by_path_node, &ctx) == 0;
    out.found = info->ovli_is_found == B_TRUE;
    return out;
}

boolean_t walk_by_bay(const char *ses_path, ovses_disk_led_info_t *info)
{
    enclosure enc;
    if (ses_path == nullptr || !enc.open(ses_path))
        return B_FALSE;
    bay_ctx ctx{info};
    if (ses_walk(enc.snap, by_bay_node, &ctx) != 0)
        return B_FALSE;
    return ctx.failed ? B_FALSE : B_TRUE;
}

} // namespace ovses
