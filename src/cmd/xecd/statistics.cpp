// The picture of the machine attached to a time-out: load averages, the
// statistics of every process (through the process-status stand-in, the
// names and argument texts of an execution's processes masked with its
// hidden arguments) and the tail of the system log, read through a read-only
// mapping of at most 256 MiB of a regular file. Every failure degrades to
// null, false or a shorter array.

#include "xecd.h"
#include "xecd_execution.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <plat_fileio.h>
#include <plat_root.h>
#include <procfs.h>

namespace {

const size_t tail_window = 268435456;  // 256 MiB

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
    size_t size = (size_t)st.st_size;
    off_t offset = 0;
    if (size > tail_window) {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        offset = (off_t)(((size - tail_window) + page - 1) / page * page);
    }
    size_t len = size - (size_t)offset;
    void *map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, offset);
    if (map == MAP_FAILED) {
        INFO_MSG(INFO_ERROR, "Unable to mmap %s: %s\n", filename, strerror(errno));
        close(fd);
        return lines;
    }
    const char *base = static_cast<const char *>(map);
    size_t end = len > 0 && base[len - 1] == '\n' ? len - 1 : len;
    size_t taken = 0;
    while (taken < n_lines) {
        size_t start = end;
        while (start > 0 && base[start - 1] != '\n')
            start--;
        bool partial = start == 0 && offset > 0;  // the cut first line of a window
        if (partial)
            break;
        if (end > start) {
            if (json_array_insert_new(lines, 0, json_stringn(base + start, end - start)) != 0)
                INFO_MSG(INFO_ERROR, "Unable to insert log line\n");
            taken++;
        }
        if (start == 0)
            break;
        end = start - 1;
    }
    munmap(map, len);
    close(fd);
    return lines;
}

json_t *system_stats_json(void)
{
    std::string messages = plat_path("/var/adm/messages");
    return json_pack("{s:o,s:o,s:o}", "systemLoad", system_load_json(), "processState", ps_stats_json(),
                     "messages", file_tail_json(messages.c_str(), 24));
}

} // extern "C"
