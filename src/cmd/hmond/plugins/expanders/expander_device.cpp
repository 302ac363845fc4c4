// Describing one expander: its identity from the target, then each phy
// from three SMP functions in turn. A function that is not executed, or
// whose accepted answer is too short to hold its fields, fails the phy and
// with it the expander; a function that answers another result leaves the
// phy's member null. Answers for a phy whose DISCOVER gave no phy object
// have nowhere to go and are dropped. The identity texts are the
// expander's own bytes (REPORT MANUFACTURER INFORMATION may answer any), so
// they reach JSON through the daemon's json_text().

#include "expanders_plugin.h"
#include "phy_decode.h"

#include <errno.h>
#include <string.h>

#include <string>

namespace {

const size_t max_device_name = 1023;

// One SMP function for one phy, its action freed on every path.
struct phy_call {
    smp_action_t *action = nullptr;
    smp_result_t result = 0;
    const uint8_t *resp = nullptr;
    size_t len = 0;
    ~phy_call() { smp_action_free(action); }

    // Executes the function; false after the message (`failed` for an execution failure).
    bool run(smp_target_t *tp, smp_function_t fn, int phy, size_t min_len, const char *failed,
             hmond_error_stack_t *stack)
    {
        const char *name = smp_target_name(tp);
        action = smp_action_alloc(fn, tp, 0);
        if (action == nullptr) {
            snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to allocate SMP action for %s PHY %d: %s",
                                  name, phy, smp_errmsg());
            return false;
        }
        void *req = nullptr;
        size_t req_len = 0;
        smp_action_get_request(action, &req, &req_len);
        if (req_len > 9)
            static_cast<uint8_t *>(req)[9] = (uint8_t)phy;
        std::string why;
        if (smp_exec(action, tp) != 0) {
            why = smp_errmsg();
        } else {
            const void *r = nullptr;
            smp_action_get_response(action, &result, &r, &len);
            resp = static_cast<const uint8_t *>(r);
            if (result == SMP_RES_FUNCTION_ACCEPTED && len < min_len)
                why = "response too short";
        }
        if (why.empty())
            return true;
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, failed, name, phy, why.c_str());
        return false;
    }
};

// Sets a member of the phy from an accepted answer; false after the message.
bool store(json_t *phy_js, const char *member, json_t *value, const char *failed, const char *name, int phy,
           hmond_error_stack_t *stack)
{
    if (json_is_null(phy_js)) {
        json_decref(value);
        return true;
    }
    if (value == nullptr || json_object_set_new(phy_js, member, value) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, failed, name, phy);
        return false;
    }
    return true;
}

// DISCOVER: the phy object, a null, or NULL on failure.
json_t *discover(smp_target_t *tp, int phy, hmond_error_stack_t *stack)
{
    const char *name = smp_target_name(tp);
    phy_call call;
    if (!call.run(tp, SMP_FUNC_DISCOVER, phy, DISCOVER_RESPONSE_MIN,
                  "Failed to execute PHY description req for %s PHY %d: %s", stack))
        return nullptr;
    if (call.result == SMP_RES_PHY_VACANT)
        return json_null();
    if (call.result != SMP_RES_FUNCTION_ACCEPTED) {
        EXPANDER_DEBUG("Failed to retrieve PHY description for %s PHY %d: %s\n", name, phy,
                       smp_result_str(call.result));
        return json_null();
    }
    json_t *phy_js = smp_phy_json(call.resp, call.len);
    if (phy_js == nullptr)
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to pack PHY description for %s PHY %d", name,
                              phy);
    return phy_js;
}

bool error_log(smp_target_t *tp, int phy, json_t *phy_js, hmond_error_stack_t *stack)
{
    const char *name = smp_target_name(tp);
    phy_call call;
    if (!call.run(tp, SMP_FUNC_REPORT_PHY_ERROR_LOG, phy, ERROR_LOG_RESPONSE_MIN,
                  "Failed to obtain PHY log for %s PHY %d: %s", stack))
        return false;
    if (call.result == SMP_RES_FUNCTION_ACCEPTED)
        return store(phy_js, "errorCounters", phy_error_counters_json(call.resp, call.len),
                     "Failed to pack PHY error log for %s PHY %d", name, phy, stack);
    if (call.result != SMP_RES_PHY_VACANT)
        snapshot_plugin_error(plugin, INFO_INFO, stack, EIO, "Failed to retrieve PHY log for %s PHY %d: %s", name, phy,
                              smp_result_str(call.result));
    return true;
}

bool events(smp_target_t *tp, int phy, json_t *phy_js, hmond_error_stack_t *stack)
{
    const char *name = smp_target_name(tp);
    phy_call call;
    if (!call.run(tp, SMP_FUNC_REPORT_PHY_EVENT, phy, PHY_EVENT_RESPONSE_MIN,
                  "Failed to obtain PHY events for %s PHY %d: %s", stack))
        return false;
    if (call.result == SMP_RES_FUNCTION_ACCEPTED)
        return store(phy_js, "events", phy_events_json(call.resp, call.len, stack),
                     "Failed to pack PHY events for %s PHY %d", name, phy, stack);
    if (call.result != SMP_RES_PHY_VACANT)
        EXPANDER_DEBUG("Failed to get PHY events for %s PHY %d: %s\n", name, phy, smp_result_str(call.result));
    return true;
}

} // namespace

json_t *phy_events_json(const uint8_t *resp, size_t len, hmond_error_stack_t *stack)
{
    const char *why = nullptr;
    json_t *events = phy_events_decode(resp, len, &why);
    if (events == nullptr)
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "%s", why);
    return events;
}

json_t *expander_phy_json(smp_target_t *tp, int phy, hmond_error_stack_t *stack)
{
    json_t *phy_js = discover(tp, phy, stack);
    if (phy_js == nullptr)
        return nullptr;
    if (!error_log(tp, phy, phy_js, stack) || !events(tp, phy, phy_js, stack)) {
        json_decref(phy_js);
        return nullptr;
    }
    return phy_js;
}

json_t *expander_device_json(smp_target_t *tp, hmond_error_stack_t *stack)
{
    const char *name = smp_target_name(tp);
    json_t *dev = json_pack("{s:o, s:o, s:o, s:o, s:o, s:o, s:i, s:i, s:i, s:[]}", "device",
                            json_textn(name, max_device_name), "targetAddress", sas_address_json(smp_target_addr(tp)),
                            "vendor", json_text(smp_target_vendor(tp)), "product", json_text(smp_target_product(tp)),
                            "revision", json_text(smp_target_revision(tp)), "componentVendor",
                            json_text(smp_target_component_vendor(tp)), "componentId",
                            (int)smp_target_component_id(tp), "componentRevision",
                            (int)smp_target_component_revision(tp), "changeCount",
                            (int)smp_target_get_change_count(tp), "phys");
    if (dev == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to create expander device object for %s",
                              name);
        return nullptr;
    }
    json_t *phys = json_object_get(dev, "phys");
    int n = (int)(smp_target_get_number_of_phys(tp) & 0xff);
    for (int phy = 0; phy < n; phy++) {
        json_t *phy_js = expander_phy_json(tp, phy, stack);
        if (phy_js == nullptr) {
            json_decref(dev);
            return nullptr;
        }
        if (json_array_append_new(phys, phy_js) != 0) {
            snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to create phys array for %s", name);
            json_decref(dev);
            return nullptr;
        }
    }
    return dev;
}
