// Building one TopoNode snapshot: a single walk of the held topology adds an
// object per node. A node that cannot be described is left out with its own
// error and the walk goes on, so every other node stays; its children then
// name a parent FMRI that the snapshot lacks, which their links report.
// Parent and child UUIDs can only be set once every node is in the snapshot
// (the daemon gives each object its UUID as it is added), so they are
// linked in a second pass over the FMRI index.

#include "topo_plugin.h"

#include <errno.h>

int topo_json(hmond_snapshot_manager_t *hmsm, json_t **out, hmond_error_stack_t *stack)
{
    json_t *data = new_snapshot(hmsm);
    if (data == nullptr) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to allocate response object");
        return -1;
    }
    topo_callback_data_t cbd = {hmsm, data, stack};
    int err = 0;
    if (topo_fmri_invoke(nullptr, nullptr, add_node_to_json, &cbd, &err, stack) != 0) {
        topo_error(INFO_ERROR, stack, EIO, "Failed to create topology walk: %s", topo_strerror(err));
        json_decref(data);
        return -1;
    }
    if (link_uuids(data, stack) != 0) {
        json_decref(data);
        return -1;
    }
    *out = data;
    return 0;
}

int topo_fmri_invoke(fmri_cmp_fn_t cmp_fn, void *cmp_arg, topo_walk_cb_t cb_fn, void *cb_arg, int *err,
                     hmond_error_stack_t *stack)
{
    topo_invoke_args_t args = {cmp_fn, cmp_arg, cb_fn, cb_arg, stack};
    topo_walk_t *twp = topo_walk_init(thp, FM_FMRI_SCHEME_HC, fmri_invoke_cb, &args, err);
    if (twp == nullptr)
        return -1;
    int rc = topo_walk_step(twp, TOPO_WALK_SIBLING);
    topo_walk_fini(twp);
    if (rc != TOPO_WALK_TERMINATE) {
        topo_error(INFO_ERROR, stack, EIO, "Failed to walk topology");
        return -1;
    }
    return 0;
}

int fmri_invoke_cb(topo_hdl_t *hdl, tnode_t *node, void *arg)
{
    auto *args = static_cast<topo_invoke_args_t *>(arg);
    if (args->fmri_cmp_fn != nullptr) {
        int err = 0;
        int rc = args->fmri_cmp_fn(hdl, node, args->fmri_cmp_arg, &err);
        if (rc < 0) {
            topo_error(INFO_ERROR, args->error_stack, EIO, "Comparison failed for node %s%d: %s",
                       topo_node_name(node), topo_node_instance(node), topo_strerror(err));
            return TOPO_WALK_NEXT;
        }
        if (rc == 0)
            return TOPO_WALK_NEXT;
    }
    return args->cb_fn(hdl, node, args->cb_arg);
}

int add_node_to_json(topo_hdl_t *hdl, tnode_t *node, void *arg)
{
    auto *cbd = static_cast<topo_callback_data_t *>(arg);
    const char *name = topo_node_name(node);
    topo_instance_t inst = topo_node_instance(node);

    // The node's FMRI must exist and have a text form; both are checked here
    // so that a node without an identity fails before anything is built.
    nvlist_t *fmri = nullptr;
    int err = 0;
    if (topo_node_resource(node, &fmri, &err) != 0) {
        topo_error(INFO_ERROR, cbd->error_stack, EIO, "Failed to get resource FMRI for %s%d: %s", name, inst,
                   topo_strerror(err));
        return TOPO_WALK_NEXT;
    }
    char *fmri_str = nullptr;
    int rc = topo_fmri_nvl2str(hdl, fmri, &fmri_str, &err);
    nvlist_free(fmri);
    if (rc != 0) {
        topo_error(INFO_ERROR, cbd->error_stack, EIO, "Failed to convert FMRI to string: %s", topo_strerror(err));
        return TOPO_WALK_NEXT;
    }
    topo_hdl_strfree(hdl, fmri_str);

    json_t *node_js = json_object();
    if (node_js == nullptr) {
        topo_error(INFO_ERROR, cbd->error_stack, ENOMEM, "Failed to allocate node object");
        return TOPO_WALK_NEXT;
    }
    if (topo_data_json(hdl, node, node_js, cbd->error_stack) != 0) {
        json_decref(node_js);
        return TOPO_WALK_NEXT;
    }
    if (snapshot_add_object_new(cbd->hmsm, cbd->topo_js, node_js) != 0)
        snapshot_plugin_add_error(plugin, INFO_ERROR, cbd->error_stack, "Failed to add topo node to snapshot");
    return TOPO_WALK_NEXT;
}

namespace {

// Sets the node's "parentUUID"; false when the link is skipped.
bool link_parent(json_t *index, const char *fmri, json_t *node, hmond_error_stack_t *stack)
{
    json_t *parent_fmri = json_object_get(node, "parentFMRI");
    json_t *uuid = nullptr;
    if (json_is_string(parent_fmri)) {
        const char *pf = json_string_value(parent_fmri);
        json_t *parent = json_object_get(index, pf);
        if (parent == nullptr) {
            topo_error(INFO_WARN, stack, EINVAL, "Bad parent FMRI %s for %s", pf, fmri);
            return false;
        }
        json_t *parent_uuid = json_object_get(parent, "UUID");
        if (parent_uuid == nullptr) {
            topo_error(INFO_ERROR, stack, EINVAL, "Topo node %s lacks UUID", pf);
            return false;
        }
        uuid = json_copy(parent_uuid);
    } else {
        uuid = json_null();
    }
    if (uuid == nullptr || json_object_set_new(node, "parentUUID", uuid) != 0) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set parentUUID in %s", fmri);
        return false;
    }
    return true;
}

// Sets the node's "childUUIDs" from its "childFMRIs", when it has them.
void link_children(json_t *index, const char *fmri, json_t *node, hmond_error_stack_t *stack)
{
    json_t *children = json_object_get(node, "childFMRIs");
    if (!json_is_array(children))
        return;
    json_t *uuids = json_array();
    if (uuids == nullptr) {
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to create childUUIDs in %s", fmri);
        return;
    }
    size_t i;
    json_t *child_fmri;
    json_array_foreach(children, i, child_fmri) {
        const char *cf = json_string_value(child_fmri);
        json_t *child = cf != nullptr ? json_object_get(index, cf) : nullptr;
        if (child == nullptr) {
            topo_error(INFO_WARN, stack, EINVAL, "Bad child FMRI %s for %s", cf != nullptr ? cf : "(none)", fmri);
            continue;
        }
        json_t *child_uuid = json_object_get(child, "UUID");
        if (child_uuid == nullptr) {
            topo_error(INFO_ERROR, stack, EINVAL, "Topo node %s lacks UUID", cf);
            continue;
        }
        if (json_array_append_new(uuids, json_copy(child_uuid)) != 0) {
            topo_error(INFO_ERROR, stack, ENOMEM, "Failed to append childUUIDs in %s", fmri);
            json_decref(uuids);
            return;
        }
    }
    if (json_object_set_new(node, "childUUIDs", uuids) != 0)
        topo_error(INFO_ERROR, stack, ENOMEM, "Failed to set childUUIDs in %s", fmri);
}

} // namespace

int link_uuids(json_t *data, hmond_error_stack_t *stack)
{
    json_t *index = json_object_get(data, "FMRIIndex");
    if (!json_is_object(index)) {
        topo_error(INFO_ERROR, stack, EINVAL, "Snapshot object lacks FMRIIndex");
        return -1;
    }
    const char *fmri;
    json_t *node;
    json_object_foreach(index, fmri, node) {
        if (link_parent(index, fmri, node, stack))
            link_children(index, fmri, node, stack);
    }
    return 0;
}
