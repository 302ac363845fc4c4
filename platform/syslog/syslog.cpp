// System-log lines on the simulated machine. The message is formatted
// first (errno saved for %m), flattened to one line, given the syslog
// protocol's header and appended to var/adm/messages in one write.

#include "plat_syslog.h"

#include <plat_fileio.h>
#include <plat_root.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>

namespace {

std::string formatted(const char *format, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    int n = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0)
        return format;
    if (static_cast<size_t>(n) < sizeof(small))
        return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

// One line: line feeds at the end dropped, those inside made blanks.
std::string one_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    for (char &c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

std::string header(int priority)
{
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr)
        strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &tm);
    char host[256] = "localhost";
    gethostname(host, sizeof(host) - 1);
    host[sizeof(host) - 1] = '\0';
    return "<" + std::to_string(priority & 0x3ff) + ">" + stamp + " " + host + " " + program_invocation_short_name +
           "[" + std::to_string(getpid()) + "]: ";
}

} // namespace

extern "C" void plat_vsyslog(int priority, const char *format, va_list ap)
{
    int saved = errno;
    if (*plat_root() == '\0') {
        errno = saved;
        vsyslog(priority, format, ap);
        return;
    }
    errno = saved;
    try {
        std::string message = one_line(formatted(format, ap)); // errno still the caller's, for %m
        plat::append_file(plat_path("/var/adm/messages"), header(priority) + message + "\n");
    } catch (const std::bad_alloc &) {
        // The line is lost, as a full log would lose it.
    }
    errno = saved;
}

extern "C" void plat_syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    plat_vsyslog(priority, format, ap);
    va_end(ap);
}
