/*
 * Logging through the host's three callbacks, step labels, the process-wide
 * durations and the session-magic check.
 *
 * Messages go to the host as a format and a va_list; before Init (or with
 * the callbacks gone) they are dropped. The durations are plain values that
 * the plug-in reads at each use, so in-process tests can shorten them; the
 * shipped plug-in has no outside knob for them.
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "nas_plugin.h"

namespace {

VixDiskLibGenericLogFunc *pluginLog, *pluginWarning, *pluginPanic;

void pause_for(uint64_t usec)
{
    struct timespec ts = {(time_t)(usec / 1000000), (long)(usec % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

constexpr mvk_durations shipped = {
    10ull * 1000000,  /* MvkRpcSessThrottleDelay */
    30ull * 1000000,  /* syncCopyTimeout */
    60ull * 1000000,  /* rpcSessErrSyncCopyTimeout */
    10ull * 1000000,  /* exDefaultTimeout */
    1ull * 1000000,   /* retry pauses count in seconds */
    90ull * 1000000,  /* grace-period wait */
    pause_for,
};

void emit(VixDiskLibGenericLogFunc *fn, const char *fmt, va_list ap)
{
    if (fn != nullptr)
        fn(fmt, ap);
}

} // namespace

mvk_durations mvk_tunables = shipped;

void mvk_durations_reset(void)
{
    mvk_tunables = shipped;
}

void mvk_pause(uint64_t usec)
{
    mvk_tunables.pause(usec);
}

void mvk_set_callbacks(VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warning,
                       VixDiskLibGenericLogFunc *panic)
{
    pluginLog = log;
    pluginWarning = warning;
    pluginPanic = panic;
}

void Log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(pluginLog, fmt, ap);
    va_end(ap);
}

void Warning(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(pluginWarning, fmt, ap);
    va_end(ap);
}

void Panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(pluginPanic, fmt, ap);
    va_end(ap);
}

mvk_label mvk_label_make(const char *label, const char *step)
{
    mvk_label l;
    snprintf(l.text, sizeof l.text, "%s: %s", label, step);
    return l;
}

void mvk_check_magic(const exNasPluginSession *s, const char *where)
{
    if (s != nullptr && s->magic == MVK_SESSION_MAGIC)
        return;
    fprintf(stderr, "MorvekNasPlugin: %s: assertion failed: session %p is not a live session\n",
            where, (const void *)s);
    abort();
}
