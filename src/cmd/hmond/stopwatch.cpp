// Stopwatches on the monotonic clock, read as "<seconds>.<nine digits>s".

#include "hmond.h"

#include <errno.h>
#include <string.h>

#include <daemon_support.h>

extern "C" void stopwatch_start(hmond_sw_t *sw)
{
    if (!daemon_support::stopwatch_begin(&sw->start))
        INFO_MSG(INFO_WARN, "Failed to start stopwatch: %s\n", strerror(errno));
}

extern "C" const char *stopwatch_str(hmond_sw_t *sw)
{
    return daemon_support::stopwatch_text(sw->start, sw->desc, sizeof(sw->desc));
}
