// The plug-in's error helpers: one formatted text goes on the stack and into
// the log, in the form of its kind (see dimm_log.h).

#include "dimm_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

// Null until init sets it; DIMM_DEBUG tests for that and prints nothing before then.
hmond_snapshot_manager_t *plugin;

namespace {

std::string vformat(const char *format, va_list ap)
{
    // The text is formatted twice, first to measure and then to write, and a va_list can be walked
    // only once, hence the copy. "DIMM %d" with 12 measures 7, so the buffer gets 8 bytes, the
    // last for the terminator.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0)
        return format;
    std::vector<char> buf((size_t)n + 1);
    vsnprintf(buf.data(), buf.size(), format, ap);
    return std::string(buf.data(), (size_t)n);
}

} // namespace

extern "C" void dimm_error_at(boolean_t init_error, const char *file, int line, const char *fn, info_level_t level,
                              hmond_error_stack_t *stack, int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    // Called after the text is complete, since an argument may itself be a strerror() result whose
    // buffer this call may reuse.
    const char *why = strerror(code);
    bool debug = get_info_level() >= INFO_DEBUG;
    if (init_error && debug)
        print_info(level, "[INFO: %s at line %d in %s()] DIMM error %s : %s\n", file, line, fn, why, text.c_str());
    else if (init_error)
        print_info(level, "DIMM error: %s : %s\n", why, text.c_str());
    else if (debug)
        print_info(level, "[%s INFO: %s at line %d in %s()] Snapshot error %s : %s\n", DIMM_MANAGER_NAME, file, line,
                   fn, why, text.c_str());
    else
        print_info(level, "[%s] Snapshot error: %s : %s\n", DIMM_MANAGER_NAME, why, text.c_str());
    // Passed through "%s" so that a percent sign in the finished text is not read as a conversion.
    add_snapshot_error(level, stack, code, "%s", text.c_str());
}
