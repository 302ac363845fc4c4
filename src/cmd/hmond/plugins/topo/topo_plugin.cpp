// The topology plug-in's frame: the operations table, init (open the
// topology, register the manager and its commands, subscribe to the system
// events that mean hardware came or went) and the update operation, which
// holds one topology snapshot for the length of the update and names the
// manager's snapshot after it.

#include "topo_plugin.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

topo_hdl_t *thp;
hmond_snapshot_manager_t *plugin;

namespace {

// The handle lives as long as the plug-in is loaded: there is no fini
// operation, so it is closed when the plug-in is unloaded or the process
// ends, whichever comes first.
struct handle_closer {
    ~handle_closer()
    {
        topo_close(thp);
        thp = nullptr;
    }
} closer;

const char *topo_indices[] = {"UUID", "*FMRI"};

const char *filter_args[] = {"<String>name", "<String>parentName", nullptr};

// Seconds from the last system event of a burst to the update it causes.
const int topo_sysev_delay = 30;

const char *dr_subclasses[] = {"ESC_dr_ap_state_change"};
const char *mp_subclasses[] = {"ESC_sun_mp_path_change"};
const char *all_subclasses[] = {"register_all_subclasses"};

hmond_sys_event_sub_t topo_sysevents[] = {
    {"EC_dr", dr_subclasses, 1},
    {"EC_sun_mp", mp_subclasses, 1},
    {"EC_dev_add", all_subclasses, 1},
    {"EC_dev_remove", all_subclasses, 1},
};

void topo_sysevent_handler(sysevent_t *ev)
{
    snapshot_handle_sysevent(plugin, ev);
}

// The standard rows for "TopoNode", with the list and get rows answered by
// the plug-in's own filtering handlers.
hmond_cmd_t *topo_cmds()
{
    snapshot_cmd_override_t overrides[SNAPSHOT_N_CMDS] = {};
    overrides[SNAPSHOT_CMD_LIST] = {cmd_topo_list, filter_args};
    overrides[SNAPSHOT_CMD_GET] = {cmd_topo_get, filter_args};
    return snapshot_cmd_rows("TopoNode", topo_indices, 2, overrides, nullptr);
}

int topo_snapshot_init(hmond_snapshot_manager_t *hmsm)
{
    int err = 0;
    thp = topo_open(TOPO_VERSION, nullptr, &err);
    if (thp == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to open topology manager: %s", topo_strerror(err));
        return -1;
    }
    INFO_MSG(INFO_INFO, "Initialising topology monitor\n");
    hmond_cmd_t *cmds = topo_cmds();
    if (cmds == nullptr || snapshot_manager_init(hmsm, cmds, topo_indices, 2, "TopoNode", 1) != 0) {
        topo_close(thp);
        thp = nullptr;
        return -1;
    }
    plugin = hmsm;
    if (snapshot_subscribe_sysevents(hmsm, topo_sysevent_handler, topo_sysevents, 4, topo_sysev_delay) != 0) {
        snapshot_manager_destroy(hmsm, B_TRUE);
        return -1;
    }
    return 0;
}

json_t *topo_snapshot_update(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack)
{
    int err = 0;
    char *uuid = topo_snap_hold(thp, nullptr, &err);
    if (uuid == nullptr) {
        topo_error(INFO_ERROR, stack, EIO, "Failed to obtain topology snapshot: %s", topo_strerror(err));
        return nullptr;
    }
    json_t *uuid_js = nullptr;
    if (topo_json(hmsm, data, stack) == 0) {
        uuid_js = json_string(uuid);
        if (uuid_js == nullptr) {
            topo_error(INFO_ERROR, stack, ENOMEM, "Failed to generate snapshot UUID");
            json_decref(*data);
            *data = nullptr;
        }
    }
    topo_hdl_strfree(thp, uuid);
    topo_snap_release(thp);
    return uuid_js;
}

} // namespace

void topo_error(info_level_t level, hmond_error_stack_t *stack, int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    snapshot_plugin_verror(plugin, level, stack, code, format, ap);
    va_end(ap);
}

extern "C" {
HMOND_PLUGIN_EXPORT hmond_snapshot_ops_t snapshot_manager_ops = {
    generic_snapshot_probe, nullptr, topo_snapshot_init, topo_snapshot_update, nullptr, nullptr,
};
}
