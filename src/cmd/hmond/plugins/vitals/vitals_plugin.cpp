// The vitals plug-in's frame: the operations table, init and fini, the
// dependency rows and their mapping, the event rule, and the update
// skeleton that runs the six sections.
//
// The manager is woken by its dependents' new snapshots: the handler marks
// the sender ready and, unless the snapshot answers this manager's own
// DEPENDENT request, asks for a SYSEV update, which builds from the latest
// snapshots without asking the dependents again. TIMER and USER updates ask
// every resolved dependent first (the daemon's update cycle does that), and
// the INITIAL update asks nobody: its sections wait for first snapshots.
//
// Two of the seven managers (FCDevice, Device) are provided by no plug-in
// of this system, so the mapping is normally repeated, cheaply, at every
// update; unresolved rows are ignored by every readiness test.

#include "vitals_plugin.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

hmond_snapshot_manager_t *plugin;

namespace {

const char *vitals_indices[] = {"UUID",   "*sensor", "*ethernetPort", "*sasPhy", "*sasLink",
                                "*fcPort", "*ntb",    "*dimm",         "*nvdimm"};
const int n_vitals_indices = 9;

// The managers read, in table order; rows start ready with no manager.
hmond_dependent_snapshot_mgr_t health_dep_mgrs[] = {
    {"TopoNode", B_TRUE, nullptr}, {"NetworkObject", B_TRUE, nullptr}, {"Disk", B_TRUE, nullptr},
    {"ExpanderDevice", B_TRUE, nullptr}, {"FCDevice", B_TRUE, nullptr}, {"Device", B_TRUE, nullptr},
    {"DIMM", B_TRUE, nullptr},
};
const unsigned n_health_dep_mgrs = sizeof(health_dep_mgrs) / sizeof(health_dep_mgrs[0]);

// Set once every row is resolved; read and written on the monitor thread only.
bool all_deps_present = false;

bool answers_own_request(const hmond_snapshot_event_t *ev)
{
    return ev->ev_reason == SNAPSHOT_UPDATE_REQUEST_DEPENDENT && ev->ev_source != nullptr &&
           strcmp(ev->ev_source, plugin->manager_uuid_str) == 0;
}

void vitals_event_handler(hmond_event_type_t type, void *arg)
{
    auto *ev = static_cast<hmond_snapshot_event_t *>(arg);
    if (ev == nullptr || ev->ev_hmsm == nullptr)
        return;
    const char *sender = ev->ev_hmsm->manager_name != nullptr ? ev->ev_hmsm->manager_name : "";
    VITALS_DEBUG("Got event from %s\n", sender);
    if (type != HMOND_EV_SNAPSHOT_UPDATE || !snapshot_mgr_is_dependent(plugin, ev->ev_hmsm))
        return;
    set_dependent_snapshot_updated(plugin, ev->ev_hmsm, B_TRUE);
    const char *uuid = ev->ev_snapshot_uuid != nullptr ? ev->ev_snapshot_uuid : "";
    if (answers_own_request(ev)) {
        VITALS_DEBUG("Received requested %s snapshot for %s UUID %s\n", sender, plugin->manager_name, uuid);
        return;
    }
    VITALS_DEBUG("Update %s snapshot due to new %s snapshot UUID %s from %s\n", plugin->manager_name, sender, uuid,
                 ev->ev_source != nullptr ? ev->ev_source : "");
    snapshot_initiate_update(plugin, SNAPSHOT_UPDATE_REQUEST_SYSEV, nullptr);
}

int vitals_snapshot_init(hmond_snapshot_manager_t *hmsm)
{
    INFO_MSG(INFO_INFO, "Initialising vitals monitor\n");
    hmond_cmd_t *cmds = snapshot_cmd_rows("VitalsObject", vitals_indices, n_vitals_indices, nullptr, nullptr);
    if (cmds == nullptr ||
        snapshot_manager_init(hmsm, cmds, vitals_indices, n_vitals_indices, "VitalsObject", 1) != 0)
        return -1;
    plugin = hmsm;
    if (register_event_handler(hmsm->hmond, HMOND_EV_SNAPSHOT_UPDATE, vitals_event_handler, "vitals") != 0) {
        snapshot_manager_destroy(hmsm, B_TRUE);
        return -1;
    }
    return 0;
}

int vitals_snapshot_fini(hmond_snapshot_manager_t *hmsm)
{
    return unregister_event_handler(hmsm->hmond, HMOND_EV_ALL, vitals_event_handler);
}

int vitals_snapshot_map_deps(hmond_snapshot_manager_t *hmsm)
{
    if (all_deps_present)
        return 0;
    pthread_mutex_lock(&hmsm->dep_mutex);
    hmsm->dependents = health_dep_mgrs;
    hmsm->n_dependents = n_health_dep_mgrs;
    VITALS_DEBUG("Mapping vitals dependencies\n");
    bool all = true;
    for (unsigned i = 0; i < n_health_dep_mgrs; i++) {
        hmond_dependent_snapshot_mgr_t &row = health_dep_mgrs[i];
        if (row.hmsm != nullptr)
            continue;
        row.hmsm = snapshot_manager_with_name(hmsm->hmond, row.manager_name);
        if (row.hmsm == nullptr) {
            VITALS_DEBUG("Snapshot manager %s is not yet loaded\n", row.manager_name);
            all = false;
        }
    }
    pthread_mutex_unlock(&hmsm->dep_mutex);
    if (all)
        all_deps_present = true;
    return 0;
}

// Builds the snapshot data: the six sections, in order, each reporting its
// own problems without stopping the others.
int vitals_json(hmond_snapshot_manager_t *hmsm, json_t **out, hmond_error_stack_t *stack)
{
    json_t *data = new_snapshot(hmsm);
    if (data == nullptr) {
        vitals_error(INFO_ERROR, stack, ENOMEM, "Failed to allocate vitals object");
        return -1;
    }
    start_dependent_waits();
    add_platform_sensors(hmsm, data, stack);
    add_platform_ethernet(hmsm, data, stack);
    add_platform_sas(hmsm, data, stack);
    add_platform_fc(hmsm, data, stack);
    add_platform_ntb(hmsm, data, stack);
    add_platform_dimm(hmsm, data, stack);
    *out = data;
    return 0;
}

json_t *vitals_snapshot_update(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack)
{
    VITALS_DEBUG("Upading vitals\n");
    if (vitals_json(hmsm, data, stack) != 0)
        return nullptr;
    json_t *uuid = generate_uuid_js();
    if (uuid == nullptr) {
        vitals_error(INFO_ERROR, stack, ENOMEM, "Failed to generate snapshot UUID");
        json_decref(*data);
        *data = nullptr;
    }
    return uuid;
}

} // namespace

void vitals_error(info_level_t level, hmond_error_stack_t *stack, int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    snapshot_plugin_verror(plugin, level, stack, code, format, ap);
    va_end(ap);
}

extern "C" {
HMOND_PLUGIN_EXPORT hmond_snapshot_ops_t snapshot_manager_ops = {
    generic_snapshot_probe, vitals_snapshot_map_deps, vitals_snapshot_init, vitals_snapshot_update, nullptr,
    vitals_snapshot_fini,
};
}
