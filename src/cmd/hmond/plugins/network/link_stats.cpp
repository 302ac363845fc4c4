// Kernel statistics of a link. A link named after its device keeps its
// statistics under the driver's module and instance ("ixgbe", 2); a link
// with a name of its own keeps its speed under the "link" module, instance
// 0. The "fm" and "mac" statistics always belong to the driver instance.

#include "network_plugin.h"

#include <libdlpi.h>

#include <stdint.h>

json_t *if_speed_json(const char *link, bool vanity, hmond_error_stack_t *stack)
{
    json_t *bps = nullptr;
    if (vanity) {
        bps = kstat_lookup_named_json("link", 0, link, "ifspeed", stack);
    } else {
        char provider[DLPI_LINKNAME_MAX];
        uint_t ppa = 0;
        if (dlpi_parselink(link, provider, &ppa) != DLPI_SUCCESS || ppa > INT32_MAX)
            return nullptr;
        bps = kstat_lookup_named_json(provider, (int)ppa, link, "ifspeed", stack);
    }
    if (!json_is_integer(bps)) {
        json_decref(bps);
        return nullptr;
    }
    // The statistic is unsigned 64-bit; values above the signed range arrive negative.
    uint64_t speed = (uint64_t)json_integer_value(bps) / 1000000;
    json_decref(bps);
    return json_integer((json_int_t)speed);
}

json_t *if_kstats_json(const char *link, const char *stat, hmond_error_stack_t *stack)
{
    char provider[DLPI_LINKNAME_MAX];
    uint_t ppa = 0;
    if (dlpi_parselink(link, provider, &ppa) != DLPI_SUCCESS || ppa > INT32_MAX)
        return nullptr;
    return kstats_json(provider, (int)ppa, stat, stack);
}
