// Random failure of JSON allocations, for robustness tests: with
// HMOND_MALLOC_FAIL_PERCENTAGE=n, about n in 100 JSON allocations fail.

#include "daemon.h"

#include <cstdlib>

namespace {
int fail_percentage = 0;
}

extern "C" void *hmond_malloc(size_t size)
{
    if (rand() % 100 < fail_percentage)
        return nullptr;
    return malloc(size);
}

int set_malloc_fail_perecentage(void)
{
    const char *env = getenv("HMOND_MALLOC_FAIL_PERCENTAGE");
    long value = env != nullptr ? strtol(env, nullptr, 10) : 0;
    fail_percentage = value < 0 ? 0 : value > 100 ? 100 : (int)value;
    return fail_percentage;
}
