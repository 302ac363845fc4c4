// The plug-in's own list and get commands: the daemon's standard list and
// get, with the nodes filtered by their "name" and by the "name" of their
// parent when the request asks for it. Without either argument they are
// exactly the standard commands.

#include "topo_plugin.h"

#include <string.h>

bool process_topo_filter_args(json_t *request, topo_filter_arg_t *filter)
{
    filter->name_str = nullptr;
    filter->parent_name_str = nullptr;
    if (get_string_arg(request, "name", &filter->name_str) != 0)
        filter->name_str = nullptr;
    if (get_string_arg(request, "parentName", &filter->parent_name_str) != 0)
        filter->parent_name_str = nullptr;
    return filter->name_str != nullptr || filter->parent_name_str != nullptr;
}

namespace {

bool name_is(json_t *node, const char *name)
{
    const char *text = json_string_value(json_object_get(node, "name"));
    return text != nullptr && strcmp(text, name) == 0;
}

} // namespace

boolean_t topo_filter(json_t *, json_t *data, json_t *value, void *arg)
{
    auto *filter = static_cast<topo_filter_arg_t *>(arg);
    if (filter->name_str != nullptr && !name_is(value, filter->name_str))
        return B_FALSE;
    if (filter->parent_name_str != nullptr) {
        json_t *uuid_index = json_object_get(data, "UUIDIndex");
        const char *parent_uuid = json_string_value(json_object_get(value, "parentUUID"));
        if (uuid_index == nullptr || parent_uuid == nullptr)
            return B_FALSE;
        json_t *parent = json_object_get(uuid_index, parent_uuid);
        if (parent == nullptr || !name_is(parent, filter->parent_name_str))
            return B_FALSE;
    }
    return B_TRUE;
}

void cmd_topo_list(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response)
{
    topo_filter_arg_t filter;
    if (process_topo_filter_args(request, &filter))
        snapshot_list_filtered(worker, hmsm, request, response, topo_filter, &filter);
    else
        snapshot_list_filtered(worker, hmsm, request, response, nullptr, nullptr);
}

void cmd_topo_get(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response)
{
    topo_filter_arg_t filter;
    if (process_topo_filter_args(request, &filter))
        snapshot_get_filtered(worker, hmsm, request, response, topo_filter, &filter);
    else
        snapshot_get_filtered(worker, hmsm, request, response, nullptr, nullptr);
}
