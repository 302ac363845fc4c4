// The disks plug-in's frame: the operations table, init (register the
// manager and its standard commands, subscribe to the system events that
// mean drives or their paths changed), the update operation and the
// reporter through which the decoders' problems become snapshot errors.

#include "disks_plugin.h"

hmond_snapshot_manager_t *plugin;

namespace {

const char *disk_indices[] = {"UUID", "*diskID", "device", "address", "attachedAddress"};
const int n_disk_indices = 5;

// Seconds from the last system event of a burst to the update it causes.
const int disk_sysev_delay = 30;

const char *dr_subclasses[] = {"ESC_dr_ap_state_change"};
const char *mp_subclasses[] = {"ESC_sun_mp_path_change"};
const char *all_subclasses[] = {"register_all_subclasses"};

hmond_sys_event_sub_t disk_sysevents[] = {
    {"EC_dr", dr_subclasses, 1},
    {"EC_sun_mp", mp_subclasses, 1},
    {"EC_dev_add", all_subclasses, 1},
    {"EC_dev_remove", all_subclasses, 1},
};

void disk_sysevent_handler(sysevent_t *ev)
{
    snapshot_handle_sysevent(plugin, ev);
}

int disk_snapshot_init(hmond_snapshot_manager_t *hmsm)
{
    INFO_MSG(INFO_INFO, "Initialising disk monitor\n");
    hmond_cmd_t *cmds = snapshot_cmd_rows("Disk", disk_indices, n_disk_indices, nullptr, nullptr);
    if (cmds == nullptr || snapshot_manager_init(hmsm, cmds, disk_indices, n_disk_indices, "Disk", 1) != 0)
        return -1;
    plugin = hmsm;
    if (snapshot_subscribe_sysevents(hmsm, disk_sysevent_handler, disk_sysevents, 4, disk_sysev_delay) != 0) {
        snapshot_manager_destroy(hmsm, B_TRUE);
        return -1;
    }
    return 0;
}

json_t *disk_snapshot_update(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack)
{
    if (disks_json(hmsm, data, stack) != 0)
        return nullptr;
    return snapshot_plugin_uuid(hmsm, data, stack);
}

void report_error(void *ctx, info_level_t level, int code, const char *text)
{
    snapshot_plugin_error(plugin, level, static_cast<hmond_error_stack_t *>(ctx), code, "%s", text);
}

void report_debug(void *, const char *text)
{
    DISK_DEBUG("%s", text);
}

} // namespace

disk_reporter_t disk_reporter(hmond_error_stack_t *stack)
{
    return {report_error, report_debug, stack};
}

extern "C" {
HMOND_PLUGIN_EXPORT hmond_snapshot_ops_t snapshot_manager_ops = {
    generic_snapshot_probe, nullptr, disk_snapshot_init, disk_snapshot_update, nullptr, nullptr,
};
}
