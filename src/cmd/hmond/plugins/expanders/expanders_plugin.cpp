// The expanders plug-in's frame: the operations table, init (register the
// manager and its standard commands, subscribe to the system events that
// mean expanders or their phys changed) and the update operation.

#include "expanders_plugin.h"


hmond_snapshot_manager_t *plugin;

namespace {

const char *expander_indices[] = {"UUID", "*device", "address", "attachedAddress"};
const int n_expander_indices = 4;

// Seconds from the last system event of a burst to the update it causes.
const int expander_sysev_delay = 30;

const char *dr_subclasses[] = {"ESC_dr_ap_state_change"};
const char *hba_subclasses[] = {"ESC_sas_phy_event"};
const char *all_subclasses[] = {"register_all_subclasses"};

hmond_sys_event_sub_t expander_sysevents[] = {
    {"EC_dr", dr_subclasses, 1},
    {"EC_hba", hba_subclasses, 1},
    {"EC_dev_add", all_subclasses, 1},
    {"EC_dev_remove", all_subclasses, 1},
};

void expander_sysevent_handler(sysevent_t *ev)
{
    snapshot_handle_sysevent(plugin, ev);
}

int expander_snapshot_init(hmond_snapshot_manager_t *hmsm)
{
    INFO_MSG(INFO_INFO, "Initialising Expander monitor\n");
    hmond_cmd_t *cmds = snapshot_cmd_rows("ExpanderDevice", expander_indices, n_expander_indices, nullptr, nullptr);
    if (cmds == nullptr ||
        snapshot_manager_init(hmsm, cmds, expander_indices, n_expander_indices, "ExpanderDevice", 1) != 0)
        return -1;
    plugin = hmsm;
    if (snapshot_subscribe_sysevents(hmsm, expander_sysevent_handler, expander_sysevents, 4, expander_sysev_delay) !=
        0) {
        snapshot_manager_destroy(hmsm, B_TRUE);
        return -1;
    }
    return 0;
}

json_t *expander_snapshot_update(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack)
{
    if (expanders_json(hmsm, data, stack) != 0)
        return nullptr;
    return snapshot_plugin_uuid(hmsm, data, stack);
}

} // namespace

extern "C" {
HMOND_PLUGIN_EXPORT hmond_snapshot_ops_t snapshot_manager_ops = {
    generic_snapshot_probe, nullptr, expander_snapshot_init, expander_snapshot_update, nullptr, nullptr,
};
}
