// cmn_err: the kernel's messages. Each message becomes one line appended to
// <root>/var/adm/messages (folders made when missing) with a single write,
// so lines of several threads never mix. A text that begins with "!" goes
// only there (without its "!"); any other text also reaches the console,
// standard error. A trailing line feed of the text is dropped: one message
// is one line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel_impl.h"
#include "plat_root.h"

namespace kern {

namespace {

void make_folders(const std::string &file)
{
    for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1))
        mkdir(file.substr(0, slash).c_str(), 0755);
}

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
    std::string path = plat_path("/var/adm/messages");
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT) {
        make_folders(path);
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd >= 0) {
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        close(fd);
    }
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
