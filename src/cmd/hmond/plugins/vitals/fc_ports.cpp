// Fibre-channel ports: one "fcPort" summary per port of every adapter of
// the FCDevice manager, which no plug-in of this system provides; its
// adapters carry "manufacturer", "model" and "ports", each port "name",
// "state", "portWWN", "supportedSpeeds" and "speed".

#include "vitals_plugin.h"

#include <errno.h>

namespace {

const section_messages fc_messages = {
    INFO_WARN,
    "No FC snapshot manager loaded, FC data unavailable",
    "No FC data for vitals snapshot",
    "No FC UUID data for vitals snapshot",
};

json_t *fc_summary_json(json_t *adapter, json_t *port, int *failure)
{
    summary_builder b("fcPort");
    b.shared("fcPort", port, "name")
        .shared("manufacturer", adapter)
        .shared("model", adapter)
        .shared("speed", port)
        .shared("supportedSpeeds", port)
        .shared("portWWN", port)
        .shared("state", port);
    *failure = b.failure();
    return b.release();
}

} // namespace

int add_platform_fc(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack)
{
    VITALS_DEBUG("Add platform FC to HW health\n");
    dependent_hold adapters(hmsm, "FCDevice", fc_messages, stack);
    json_t *index = adapters.index("UUID");
    if (index == nullptr)
        return -1;
    const char *uuid;
    json_t *adapter;
    json_object_foreach(index, uuid, adapter) {
        size_t i;
        json_t *port;
        json_array_foreach(json_object_get(adapter, "ports"), i, port) {
            const char *name = member_text_or_empty(port, "name");
            int failure = 0;
            json_t *summary = fc_summary_json(adapter, port, &failure);
            if (summary == nullptr) {
                vitals_error(INFO_WARN, stack, failure, "Failed to obtain summary for FC %s", name);
                continue;
            }
            if (snapshot_add_object_new(hmsm, data, summary) != 0)
                snapshot_plugin_add_error(plugin, INFO_WARN, stack, "Failed to add FC port %s to vitals", name);
        }
    }
    return 0;
}
