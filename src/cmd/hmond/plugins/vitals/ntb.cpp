// NTB transports: one "ntb" summary per "ntb-transport" node of the Device
// manager (device-tree nodes with "name", "path", "instance", "parentUUID"
// and "properties"), which no plug-in of this system provides; keyed by
// the node's name and instance (ntb-transport0).

#include "vitals_plugin.h"

#include <errno.h>

namespace {

const section_messages ntb_messages = {
    INFO_WARN,
    "No Device snapshot manager loaded, NTB data unavailable",
    "No NTB data for vitals snapshot",
    "No NTB UUID data for vitals snapshot",
};

// The summary of an NTB transport with the key in buf, or NULL with
// *failure EIO when the node lacks an instance or a parent in the index
// (ENOMEM when memory ran out).
json_t *ntb_summary_json(json_t *index, json_t *node, const char *name, char *buf, size_t size, int *failure)
{
    json_int_t instance;
    const char *parent = member_text(node, "parentUUID");
    *failure = EIO;
    if (!member_integer(node, "instance", &instance) || parent == nullptr ||
        json_object_get(index, parent) == nullptr ||
        !format_key(buf, size, "%s%llu", name, (unsigned long long)instance))
        return nullptr;
    summary_builder b("ntb");
    b.text("ntb", buf);
    *failure = b.failure();
    return b.release();
}

} // namespace

int add_platform_ntb(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack)
{
    VITALS_DEBUG("Add platform NTB to HW health\n");
    dependent_hold devices(hmsm, "Device", ntb_messages, stack);
    json_t *index = devices.index("UUID");
    if (index == nullptr)
        return -1;
    const char *uuid;
    json_t *node;
    json_object_foreach(index, uuid, node) {
        if (!member_text_is(node, "name", "ntb-transport"))
            continue;
        char key[80];
        int failure = 0;
        json_t *summary = ntb_summary_json(index, node, "ntb-transport", key, sizeof(key), &failure);
        if (summary == nullptr) {
            vitals_error(INFO_WARN, stack, failure, "Failed to obtain summary for NTB %s", "");
            continue;
        }
        if (snapshot_add_object_new(hmsm, data, summary) != 0)
            snapshot_plugin_add_error(plugin, INFO_WARN, stack, "Failed to add NTB port %s to vitals", key);
    }
    return 0;
}
