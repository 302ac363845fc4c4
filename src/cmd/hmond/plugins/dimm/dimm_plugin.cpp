// The dimm plug-in's frame: the operations table, init (the inventory from
// SMBIOS and the driver's nodes, then the manager and its commands), the
// update operation, which describes every module of the inventory in order,
// and fini. A module that cannot be described, or that the snapshot refuses
// (one whose location another module already has, as firmware sometimes
// reports), is left out with its own error; every other module stays.

#include "dimm_plugin.h"

#include <errno.h>

hmond_error_stack_t dimm_error_stack;

namespace {

const char *dimm_indices[] = {"UUID", "*location"};
const int n_dimm_indices = 2;

// Undoes what init made.
void release_inventory()
{
    free_dimms();
    destroy_error_stack(&dimm_error_stack);
}

int dimm_snapshot_init(hmond_snapshot_manager_t *hmsm)
{
    plugin = hmsm;
    if (init_error_stack(&dimm_error_stack) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create the DIMM error stack\n");
        plugin = nullptr;
        return -1;
    }
    if (get_dimm_smbi() != 0) {
        add_dimm_error(INFO_ERROR, &dimm_error_stack, EIO, "Failed to get SMBIOS info");
        release_inventory();
        plugin = nullptr;
        return -1;
    }
    add_spd_data();
    INFO_MSG(INFO_INFO, "Initialising DIMM monitor\n");
    hmond_cmd_t *cmds = dimm_cmds(dimm_indices, n_dimm_indices);
    if (cmds == nullptr ||
        snapshot_manager_init(hmsm, cmds, dimm_indices, n_dimm_indices, DIMM_MANAGER_NAME, 1) != 0) {
        release_inventory();
        plugin = nullptr;
        return -1;
    }
    return 0;
}

json_t *dimm_snapshot_update(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack)
{
    copy_error_stack(&dimm_error_stack, stack);
    json_t *snapshot = new_snapshot(hmsm);
    if (snapshot == nullptr) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to allocate response object");
        return nullptr;
    }
    for (size_t i = 0; i < n_dimms; i++) {
        dimm_t *d = &dimms[i];
        json_t *object = dimm_json(d, stack);
        if (object == nullptr) {
            dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to create DIMM for %s", d->smbi_location);
            continue;
        }
        if (snapshot_add_object_new(hmsm, snapshot, object) != 0) {
            const char *reason = nullptr;
            int code = snapshot_add_refusal(&reason);
            dimm_snapshot_error(INFO_ERROR, stack, code, "Failed to add %s to the UUID index: %s", d->smbi_location,
                                reason);
        }
    }
    json_t *uuid = generate_uuid_js();
    if (uuid == nullptr) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to generate snapshot UUID");
        json_decref(snapshot);
        return nullptr;
    }
    *data = snapshot;
    return uuid;
}

int dimm_snapshot_fini(hmond_snapshot_manager_t *)
{
    release_inventory();
    plugin = nullptr;
    return 0;
}

} // namespace

extern "C" {
HMOND_PLUGIN_EXPORT hmond_snapshot_ops_t snapshot_manager_ops = {
    generic_snapshot_probe, nullptr, dimm_snapshot_init, dimm_snapshot_update, nullptr, dimm_snapshot_fini,
};
}
