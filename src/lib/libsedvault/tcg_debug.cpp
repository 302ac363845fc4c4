// The debug log. Settings are read once, when the library is loaded:
//   TCG_DEBUG_OUTPUT              0 none, 1 standard output, 2 log file
//   TCG_DEBUG_SESSION_MSDELAY     pause before and after every session close
//   TCG_DEBUG_LEAVE_OPEN_SESSION  session closes to skip; also stops the
//                                 busy retry of the status queries
//   TCG_DEBUG_NO_AUTHTEST         status queries skip the credential probe
//
// The log file is /var/log/morvek/encryption/libsedvault.log.<pid> (or the
// same name in /tmp) under the machine root. It is created new, never
// opened through a link and never appended to: the directory may be
// writable by others, so an existing file, a planted link or a FIFO fails
// the open (EEXIST), and nothing is written through them.
//
// The controller number comes from CONTROLLER_NO, else from the appliance
// configuration /etc/orva/conf/orva.conf ("appliance.controller.no=<n>"),
// read whole when it is a regular file (a FIFO there is never waited on);
// without either it is 0.
//
// Every prefixed line is written with two calls and flushed; lines of
// several threads may interleave only between prefix and text.

#include "tcg_debug.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "plat_fileio.h"
#include "plat_hostid.h"
#include "plat_root.h"
#include "tcg_errno.h"

int tcg_debug_output = 0;
int tcg_debug_session_msdelay = 0;
int tcg_debug_leave_open_session = 0;
boolean_t tcg_debug_retry_busy_on_get_status = B_TRUE;
boolean_t tcg_debug_stat_auth_test = B_TRUE;
FILE *tcg_dbg_file = nullptr;

namespace {

std::atomic<int> NodeId{-1};

// The largest appliance configuration read for the controller number.
constexpr size_t max_appliance_conf = 1u << 20;

int env_int(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr ? atoi(v) : 0;
}

bool is_dir(const std::string &host)
{
    struct stat st;
    return plat::file_status(host, st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the log file; the stream, or null with the reason on standard error.
FILE *open_log_file()
{
    const char *dir = is_dir(plat_path("/var/log/morvek/encryption")) ? "/var/log/morvek/encryption" : "/tmp";
    char name[256];
    snprintf(name, sizeof(name), "%s/%s.%d", dir, "libsedvault.log", (int)getpid());
    std::string host = plat_path(name);
    int fd = plat::create_new(host, 0600);
    if (fd < 0) {
        fprintf(stderr, "libsedvault: Log file %s open failed. errno=%d\n", name, tcg_errno_now());
        return nullptr;
    }
    FILE *f = fdopen(fd, "a");
    if (f == nullptr) {
        fprintf(stderr, "libsedvault: Log file %s open failed. errno=%d\n", name, tcg_errno_now());
        close(fd);
    }
    return f;
}

void write_prefix(FILE *f)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    char when[26];
    struct tm tm;
    time_t secs = tv.tv_sec;
    if (localtime_r(&secs, &tm) != nullptr && strftime(when, sizeof(when) - 8, "%b %d %H:%M:%S", &tm) != 0) {
        size_t n = strlen(when);
        snprintf(when + n, sizeof(when) - n, ".%06ld", (long)tv.tv_usec);
    } else {
        snprintf(when, sizeof(when), "%ld.%06ld", (long)tv.tv_sec, (long)tv.tv_usec);
    }
    fprintf(f, "%s:(%d/%d): ", when, (int)getpid(), (int)syscall(SYS_gettid));
}

// A value of CONTROLLER_NO or of the configuration file: 0, 1, or -1.
int controller_value(const char *text)
{
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    return end != text && (v == 0 || v == 1) ? (int)v : -1;
}

int read_node_id()
{
    if (const char *env = getenv("CONTROLLER_NO")) {
        int v = controller_value(env);
        if (v >= 0)
            return v;
    }
    std::string text;
    if (plat::read_file(plat_path("/etc/orva/conf/orva.conf"), text, max_appliance_conf) != 0)
        return 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        int v;
        if (sscanf(line.c_str(), "appliance.controller.no=%d", &v) == 1 && (v == 0 || v == 1))
            return v;
    }
    return 0;
}

} // namespace

void tcg_debug_init(void)
{
    tcg_debug_output = env_int("TCG_DEBUG_OUTPUT");
    tcg_debug_session_msdelay = env_int("TCG_DEBUG_SESSION_MSDELAY");
    if (getenv("TCG_DEBUG_LEAVE_OPEN_SESSION") != nullptr) {
        tcg_debug_leave_open_session = env_int("TCG_DEBUG_LEAVE_OPEN_SESSION");
        tcg_debug_retry_busy_on_get_status = B_FALSE;
    }
    if (getenv("TCG_DEBUG_NO_AUTHTEST") != nullptr)
        tcg_debug_stat_auth_test = B_FALSE;
    switch (tcg_debug_output) {
    case 0:
        break;
    case 1:
        tcg_dbg_file = stdout;
        break;
    case 2:
        tcg_dbg_file = open_log_file();
        if (tcg_dbg_file == nullptr)
            tcg_debug_output = 0;
        break;
    default:
        fprintf(stderr, "libsedvault: invalid TCG_DEBUG_OUTPUT (0=none, 1=stdout, 2=log file)\n");
        tcg_debug_output = 0;
        break;
    }
}

void tcg_debug_fini(void)
{
    if (tcg_dbg_file != nullptr && tcg_dbg_file != stdout)
        fclose(tcg_dbg_file);
    tcg_dbg_file = nullptr;
}

void tcg_debug_printf(const char *fmt, ...)
{
    if (tcg_debug_output == 0 || tcg_dbg_file == nullptr)
        return;
    write_prefix(tcg_dbg_file);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(tcg_dbg_file, fmt, ap);
    va_end(ap);
    fflush(tcg_dbg_file);
}

void tcg_debug_printf_cont(const char *fmt, ...)
{
    if (tcg_dbg_file == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(tcg_dbg_file, fmt, ap);
    va_end(ap);
}

void tcg_debug_printf_flush(void)
{
    if (tcg_dbg_file != nullptr)
        fflush(tcg_dbg_file);
}

namespace {

// One line of the dump: offset, the bytes in groups of four, their characters.
void dump_line(const uint8_t *p, uint32_t n, uint32_t off, const char *ofmt, const char *indent)
{
    std::string line;
    char hex[16];
    snprintf(hex, sizeof(hex), ofmt, off);
    line = std::string(indent) + hex;
    for (uint32_t i = 0; i < n; i++) {
        snprintf(hex, sizeof(hex), "%02x", p[i]);
        line += hex;
        if (i % 4 == 3)
            line += ' ';
    }
    if (n % 4 != 0)
        line += ' ';
    // A full line's bytes take 36 columns (four groups of 8 digits and a blank).
    size_t written = 9 * (n / 4) + (n % 4 != 0 ? 2 * (n % 4) + 1 : 0);
    line.append(36 - written, ' ');
    line += "    ";
    for (uint32_t i = 0; i < n; i++)
        line += isprint(p[i]) ? (char)p[i] : '.';
    line += '\n';
    tcg_debug_printf_cont("%s", line.c_str());
}

} // namespace

void tcg_dump_memory(const uint8_t *bytes, uint32_t count, const char *indent)
{
    if (tcg_dbg_file == nullptr || bytes == nullptr)
        return;
    const char *ofmt = count < 256 ? "%02x: " : count < 65536 ? "%04x: " : "%08x: ";
    bool in_run = false, dots = false;
    for (uint32_t off = 0; off < count; off += 16) {
        uint32_t n = count - off < 16 ? count - off : 16;
        bool zero = n == 16;
        for (uint32_t i = 0; i < n && zero; i++)
            zero = bytes[off + i] == 0;
        if (zero && off + n < count) {
            // The first zero line of a run is shown, the rest as one line of dots.
            if (in_run) {
                if (!dots)
                    tcg_debug_printf_cont("%s        ....\n", indent);
                dots = true;
                continue;
            }
            in_run = true;
            dots = false;
        } else {
            in_run = false;
        }
        dump_line(bytes + off, n, off, ofmt, indent);
    }
    tcg_debug_printf_flush();
}

int getNodeId(void)
{
    int v = NodeId.load();
    if (v != -1)
        return v;
    v = read_node_id();
    NodeId.store(v);
    return v;
}

void tcg_forget_node_id(void)
{
    NodeId.store(-1);
}

uint32_t get_hsn(void)
{
    return (uint32_t)plat_gethostid();
}
