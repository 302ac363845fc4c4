// The picture of the machine attached to a time-out: load averages, the
// statistics of every process (through the process-status stand-in, the
// names and argument texts of an execution's processes masked with its
// hidden arguments) and the tail of the system log, read with pread from at
// most the last 256 MiB of a regular file (never mapped: a log truncated
// while it is read would stop a mapping's reader with SIGBUS). Every
// failure degrades to null, false or a shorter array.

#include "xecd.h"
#include "xecd_execution.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <plat_fileio.h>
#include <plat_root.h>
#include <procfs.h>

namespace {

const off_t tail_window = 268435456;  // 256 MiB
const size_t scan_chunk = 65536;

// A line of the log, [start, end) in the file, its line end excluded.
struct line_range {
    off_t start;
    off_t end;
};

// Reads exactly len bytes at off; false on an error or a file that shrank
// meanwhile (errno 0), so that a log truncated while it is read costs only
// that reading, never the daemon.
bool read_at(int fd, off_t off, char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = pread(fd, buf, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            return false;
        }
        buf += n;
        off += n;
        len -= (size_t)n;
    }
    return true;
}

// The last n_lines lines of the file that are not empty, oldest first, found
// by scanning backwards in chunks from its end to at most 256 MiB before it
// (the window starts on a page boundary; the cut first line of a window is
// not used). Only line ends are looked at, so a long line costs no memory.
bool last_lines(int fd, off_t size, size_t n_lines, std::vector<line_range> &found)
{
    off_t window = 0;
    if (size > tail_window) {
        off_t page = (off_t)sysconf(_SC_PAGESIZE);
        window = (size - tail_window + page - 1) / page * page;
    }
    std::vector<char> chunk(scan_chunk);
    off_t line_end = size;
    if (size > window) {
        if (!read_at(fd, size - 1, chunk.data(), 1))
            return false;
        if (chunk[0] == '\n')
            line_end = size - 1;
    }
    off_t pos = line_end;
    while (pos > window && found.size() < n_lines) {
        size_t len = (size_t)std::min<off_t>((off_t)scan_chunk, pos - window);
        if (!read_at(fd, pos - (off_t)len, chunk.data(), len))
            return false;
        for (size_t i = len; i > 0 && found.size() < n_lines; i--) {
            if (chunk[i - 1] != '\n')
                continue;
            off_t start = pos - (off_t)len + (off_t)i;
            if (line_end > start)
                found.push_back({start, line_end});
            line_end = start - 1;
        }
        pos -= (off_t)len;
    }
    if (pos == 0 && window == 0 && line_end > 0 && found.size() < n_lines)
        found.push_back({0, line_end});
    std::reverse(found.begin(), found.end());
    return true;
}

bool read_lines(int fd, const std::vector<line_range> &found, std::vector<std::string> &texts)
{
    for (const line_range &r : found) {
        std::string text((size_t)(r.end - r.start), '\0');
        if (!read_at(fd, r.start, text.data(), text.size()))
            return false;
        texts.push_back(std::move(text));
    }
    return true;
}

double seconds_of(const struct timespec &ts)
{
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

double percentage(uint16_t fraction)
{
    return (double)fraction * 100.0 / 32768.0;
}

int numeric_entry(const struct dirent *e)
{
    return e->d_name[0] >= '1' && e->d_name[0] <= '9';
}

} // namespace

extern "C" {

int read_procfile(const char *pid_dir, const char *proc_file, void *buf, size_t size)
{
    char path[512];
    snprintf(path, sizeof(path), "/proc/%s/%s", pid_dir, proc_file);
    int fd = plat_proc_open(path);
    if (fd < 0) {
        INFO_MSG(INFO_ERROR, "Failed to open proc info %s: %s\n", path, strerror(errno));
        return -1;
    }
    ssize_t n = plat_proc_read(fd, buf, size);
    int err = errno;
    plat_proc_close(fd);
    if (n < 0) {
        INFO_MSG(INFO_ERROR, "Failed to read proc info %s: %s\n", path, strerror(err));
        return -1;
    }
    if ((size_t)n < size) {
        INFO_MSG(INFO_ERROR, "Short read of proc info %s (%d bytes)\n", path, (int)n);
        return -1;
    }
    return 0;
}

json_t *process_stats_for_dir_json(const char *pid_dir)
{
    psinfo_t ps;
    prusage_t usage;
    if (read_procfile(pid_dir, "psinfo", &ps, sizeof(ps)) != 0 ||
        read_procfile(pid_dir, "usage", &usage, sizeof(usage)) != 0)
        return json_null();
    std::string name = process_text(ps.pr_contract, ps.pr_fname, sizeof(ps.pr_fname));
    std::string args = process_text(ps.pr_contract, ps.pr_psargs, sizeof(ps.pr_psargs));
    json_t *stats = json_pack(
        "{s:s,s:s,s:i,s:I,s:I,s:f,s:f,s:{s:f,s:f,s:f,s:f,s:I,s:I}}", "name", name.c_str(), "args", args.c_str(),
        "activeThreads", ps.pr_nlwp, "processSize", (json_int_t)ps.pr_size, "residentSize",
        (json_int_t)ps.pr_rssize, "percentCPUTime", percentage(ps.pr_pctcpu), "percentMemory",
        percentage(ps.pr_pctmem), "usage", "realTime", seconds_of(usage.pr_rtime), "userTime",
        seconds_of(usage.pr_utime), "sysCallTime", seconds_of(usage.pr_stime), "sysTrapTime",
        seconds_of(usage.pr_ttime), "inputBlocks", (json_int_t)usage.pr_inblk, "outputBlocks",
        (json_int_t)usage.pr_oublk);
    return stats != nullptr ? stats : json_false();
}

json_t *process_stats_json(pid_t pid)
{
    char dir[32];
    snprintf(dir, sizeof(dir), "%d", (int)pid);
    return process_stats_for_dir_json(dir);
}

json_t *ps_stats_json(void)
{
    json_t *all = json_object();
    struct dirent **entries = nullptr;
    int n = all != nullptr ? scandir("/proc", &entries, numeric_entry, alphasort) : -1;
    for (int i = 0; i < n; i++) {
        char path[300];
        struct stat st;
        snprintf(path, sizeof(path), "/proc/%s/stat", entries[i]->d_name);
        if (lstat(path, &st) == 0 && S_ISREG(st.st_mode))
            json_object_set_new(all, entries[i]->d_name, process_stats_for_dir_json(entries[i]->d_name));
        free(entries[i]);
    }
    free(entries);
    return all != nullptr ? all : json_null();
}

json_t *system_load_json(void)
{
    double avg[3];
    if (getloadavg(avg, 3) != 3)
        return json_null();
    json_t *load = json_pack("{s:f,s:f,s:f}", "oneMinuteAverage", avg[0], "fiveMinuteAverage", avg[1],
                             "fifteenMinuteAverage", avg[2]);
    return load != nullptr ? load : json_false();
}

json_t *file_tail_json(const char *filename, size_t n_lines)
{
    json_t *lines = json_array();
    if (lines == nullptr) {
        INFO_MSG(INFO_ERROR, "Unable to create log array\n");
        return json_null();
    }
    // Only a regular file, opened without blocking: a FIFO in the log's
    // place would hold the worker (and so the shutdown) until a writer came.
    int fd = plat::open_regular(filename, O_RDONLY);
    if (fd < 0) {
        std::string why = plat::read_error_text(errno);
        INFO_MSG(INFO_ERROR, "Unable to open %s: %s\n", filename, why.c_str());
        return lines;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        INFO_MSG(INFO_ERROR, "Unable to stat %s: %s\n", filename, strerror(errno));
        close(fd);
        return lines;
    }
    std::vector<line_range> found;
    std::vector<std::string> texts;
    if (!last_lines(fd, st.st_size, n_lines, found) || !read_lines(fd, found, texts))
        INFO_MSG(INFO_ERROR, "Unable to read %s: %s\n", filename, errno != 0 ? strerror(errno) : "file shrank");
    close(fd);
    for (const std::string &text : texts)
        if (json_array_append_new(lines, json_stringn(text.data(), text.size())) != 0)
            INFO_MSG(INFO_ERROR, "Unable to insert log line\n");
    return lines;
}

json_t *system_stats_json(void)
{
    std::string messages = plat_path("/var/adm/messages");
    return json_pack("{s:o,s:o,s:o}", "systemLoad", system_load_json(), "processState", ps_stats_json(),
                     "messages", file_tail_json(messages.c_str(), 24));
}

} // extern "C"
