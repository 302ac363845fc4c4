// Stopwatches on the monotonic clock, read as "<seconds>.<nine digits>s".

#include "hmond.h"

#include <errno.h>
#include <string.h>

#include <cstdio>

extern "C" void stopwatch_start(hmond_sw_t *sw)
{
    if (clock_gettime(CLOCK_MONOTONIC, &sw->start) != 0) {
        INFO_MSG(INFO_WARN, "Failed to start stopwatch: %s\n", strerror(errno));
        sw->start.tv_sec = 0;
        sw->start.tv_nsec = 0;
    }
}

extern "C" const char *stopwatch_str(hmond_sw_t *sw)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return "Unavailable";
    if (sw->start.tv_sec == 0 && sw->start.tv_nsec == 0)
        return "Stopwatch not running";
    long sec = now.tv_sec - sw->start.tv_sec;
    long nsec = now.tv_nsec - sw->start.tv_nsec;
    if (nsec < 0) {
        sec--;
        nsec += 1000000000L;
    }
    snprintf(sw->desc, sizeof(sw->desc), "%ld.%09lds", sec, nsec);
    return sw->desc;
}
