// The quick form of a benchmark: with BENCH_QUICK=1 in its environment a
// benchmark runs one short round at its smallest size and prints the same
// figures, so that the test suite sees in seconds that it still runs. Its
// exit status is what the benchmark judges of the run itself (everything it
// asked for was done, its figures came out); the targets are printed, never
// judged, in either form.

#ifndef BENCH_QUICK_H
#define BENCH_QUICK_H

#include <cstdlib>
#include <cstring>

namespace bench {

inline bool quick()
{
    const char *q = getenv("BENCH_QUICK");
    return q != nullptr && *q != '\0' && strcmp(q, "0") != 0;
}

// The full form's value, or the quick form's.
template <class T> T full_or_quick(T full, T quick_value)
{
    return quick() ? quick_value : full;
}

} // namespace bench

#endif
