// cmn_err: the kernel's messages. Each message becomes one line appended to
// <root>/var/adm/messages (folders made when missing) with a single write,
// so lines of several threads never mix. A text that begins with "!" goes
// only there (without its "!"); any other text also reaches the console,
// standard error. A trailing line feed of the text is dropped: one message
// is one line. The file is appended to only when it is a regular file,
// never through a final symbolic link (plat::append_file), so a FIFO there
// never stalls a driver and a link never carries the lines elsewhere.

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel_impl.h"
#include "plat_fileio.h"
#include "plat_root.h"

namespace kern {

namespace {

const char *level_prefix(int ce)
{
    switch (ce) {
    case CE_NOTE:
        return "NOTICE: ";
    case CE_WARN:
        return "WARNING: ";
    case CE_PANIC:
        return "panic: ";
    default:
        return "";
    }
}

} // namespace

void kernel_message(int ce, const std::string &raw)
{
    bool log_only = !raw.empty() && raw[0] == '!';
    std::string text = log_only ? raw.substr(1) : raw;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::string line = level_prefix(ce) + text + "\n";
    plat::append_file(plat_path("/var/adm/messages"), line, 0644);
    if (!log_only || ce == CE_PANIC) {
        ssize_t n = write(STDERR_FILENO, line.data(), line.size());
        (void)n;
    }
    if (ce == CE_PANIC)
        abort();
}

} // namespace kern

extern "C" void cmn_err(int ce, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char small[512];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string text;
    if (n >= 0 && (size_t)n < sizeof small) {
        text = small;
    } else if (n >= 0) {
        text.resize((size_t)n + 1);
        vsnprintf(text.data(), text.size(), fmt, again);
        text.resize((size_t)n);
    }
    va_end(again);
    kern::kernel_message(ce, text);
}
