// Broken plug-ins for the loader's tests, one per VARIANT:
//   1 exports no snapshot_manager_ops;
//   2 its probe refuses every daemon;
//   3 its init fails after snapshot_manager_init() and undoes it;
//   4 calls a daemon function that does not exist (unresolvable at load);
//   5 its init fails after snapshot_manager_init() and does not undo it,
//     leaving a queued request and a system-event subscription behind.

#include <hmond.h>

namespace {

const char *indices[] = {"UUID", "*name"};

hmond_cmd_t cmds[] = {{nullptr, nullptr, nullptr, nullptr, B_FALSE, B_FALSE, nullptr, nullptr}};

[[maybe_unused]] int refuse(int, int)
{
    return -1;
}

[[maybe_unused]] int init_and_fail(hmond_snapshot_manager_t *hmsm)
{
    if (snapshot_manager_init(hmsm, cmds, indices, 2, "Broken", 1) != 0)
        return -1;
#if VARIANT == 3
    snapshot_manager_destroy(hmsm, B_TRUE);
#elif VARIANT == 5
    const char *all[] = {"register_all_subclasses"};
    hmond_sys_event_sub_t subs[] = {{"EC_test", all, 1}};
    snapshot_subscribe_sysevents(hmsm, [](sysevent_t *) {}, subs, 1, 1);
#endif
    return -1;
}

[[maybe_unused]] json_t *update(hmond_snapshot_manager_t *, json_t **data, hmond_error_stack_t *)
{
    *data = nullptr;
    return nullptr;
}

} // namespace

#if VARIANT == 4
extern "C" int hmond_function_that_does_not_exist(void);
namespace {
int init_unresolved(hmond_snapshot_manager_t *)
{
    return hmond_function_that_does_not_exist();
}
} // namespace
#endif

extern "C" {
#if VARIANT != 1
HMOND_PLUGIN_EXPORT hmond_snapshot_ops_t snapshot_manager_ops = {
#if VARIANT == 2
    refuse,
#else
    generic_snapshot_probe,
#endif
    nullptr,
#if VARIANT == 4
    init_unresolved,
#else
    init_and_fail,
#endif
    update, nullptr, nullptr,
};
#else
HMOND_PLUGIN_EXPORT int not_the_ops_symbol = 1;
#endif
}
