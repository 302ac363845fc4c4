// Failing JSON allocations, for robustness tests.
//
// With HMOND_MALLOC_FAIL_PERCENTAGE=n, about n in 100 JSON allocations fail
// at random. Test builds (HMON_TEST_SWITCHES) also read
// HMOND_MALLOC_FAIL_SCOPE, which makes every JSON allocation of one scope
// fail and no other: "config" (the load of the configuration file),
// "snapshots" (the loads of snapshot files) or "workers" (worker threads,
// once start-up is complete). Code marks its scope with malloc_fail_scope;
// the mark is per thread.

#include "daemon.h"

#include <cstdlib>
#include <cstring>

namespace {

int fail_percentage = 0;
hmond_alloc_scope_t failing_scope = HMOND_ALLOC_SCOPE_NONE;
bool started_up = false;
thread_local hmond_alloc_scope_t current_scope = HMOND_ALLOC_SCOPE_NONE;

bool in_failing_scope()
{
    if (failing_scope == HMOND_ALLOC_SCOPE_NONE || current_scope != failing_scope)
        return false;
    return failing_scope != HMOND_ALLOC_SCOPE_WORKERS || __atomic_load_n(&started_up, __ATOMIC_ACQUIRE);
}

} // namespace

extern "C" void *hmond_malloc(size_t size)
{
    if (in_failing_scope() || rand() % 100 < fail_percentage)
        return nullptr;
    return malloc(size);
}

int set_malloc_fail_perecentage(void)
{
    const char *env = getenv("HMOND_MALLOC_FAIL_PERCENTAGE");
    long value = env != nullptr ? strtol(env, nullptr, 10) : 0;
    fail_percentage = value < 0 ? 0 : value > 100 ? 100 : (int)value;
#ifdef HMON_TEST_SWITCHES
    const char *scope = getenv("HMOND_MALLOC_FAIL_SCOPE");
    if (scope != nullptr && strcmp(scope, "config") == 0)
        failing_scope = HMOND_ALLOC_SCOPE_CONFIG;
    else if (scope != nullptr && strcmp(scope, "snapshots") == 0)
        failing_scope = HMOND_ALLOC_SCOPE_SNAPSHOTS;
    else if (scope != nullptr && strcmp(scope, "workers") == 0)
        failing_scope = HMOND_ALLOC_SCOPE_WORKERS;
#endif
    return fail_percentage;
}

bool malloc_fail_active(void)
{
    return fail_percentage > 0 || failing_scope != HMOND_ALLOC_SCOPE_NONE;
}

void malloc_fail_startup_complete(void)
{
    __atomic_store_n(&started_up, true, __ATOMIC_RELEASE);
}

malloc_fail_scope::malloc_fail_scope(hmond_alloc_scope_t scope) : outer_(current_scope)
{
    current_scope = scope;
}

malloc_fail_scope::~malloc_fail_scope()
{
    current_scope = outer_;
}
