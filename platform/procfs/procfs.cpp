// Process and thread status records built from Linux /proc.
//
// A "descriptor" here names an open record: the kind and the Linux path it
// reads. The record is built when it is read, so a read always returns
// current figures.

#include "procfs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <iterator>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "plat_fileio.h"

namespace {

enum class kind { process, usage, thread };

struct open_record {
    kind what;
    int id;  // the process id (0: the calling process) or the thread id
};

// The tables are never destroyed: threads may read them while the process ends.
std::mutex records_mutex;
std::map<int, open_record> &records = *new std::map<int, open_record>;
int next_fd = 1;

std::mutex threads_mutex;
std::map<pthread_t, int> &thread_ids = *new std::map<pthread_t, int>;

// A file of the process directory dir (a descriptor of /proc/<pid>).
bool read_at(int dir, const char *name, std::string *out)
{
    return plat::read_file_at(dir, name, *out) == 0;
}

// The command name and the fields after it of a stat line.
bool parse_stat(const std::string &line, std::string *name, std::vector<std::string> &fields)
{
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > line.size())
        return false;
    if (name != nullptr)
        *name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string f;
    fields.clear();
    while (rest >> f)
        fields.push_back(f);
    return fields.size() > 22;
}

// Fields of /proc/self/task/<tid>/stat after the command name.
bool read_stat(const std::string &path, std::vector<std::string> &fields)
{
    std::string text;
    if (plat::read_file(path, text) != 0)
        return false;
    return parse_stat(text.substr(0, text.find('\n')), nullptr, fields);
}

// A descriptor of a process's /proc directory: what is read through it is
// that process's, or fails once it has gone (never another's that took the pid).
struct process_dir {
    int fd;
    explicit process_dir(const std::string &path) : fd(plat::open_folder(path)) {}
    ~process_dir()
    {
        if (fd >= 0)
            close(fd);
    }
    process_dir(const process_dir &) = delete;
    process_dir &operator=(const process_dir &) = delete;
};

// The lines of a /proc file that describes the machine ("" when it cannot be read).
std::istringstream proc_text(const char *path)
{
    std::string text;
    plat::read_file(path, text);
    return std::istringstream(text);
}

double uptime_seconds()
{
    std::istringstream in = proc_text("/proc/uptime");
    double up = 0;
    in >> up;
    return up;
}

uint16_t fraction(double share)
{
    if (share < 0)
        share = 0;
    if (share > 1)
        share = 1;
    return (uint16_t)(share * 0x8000);
}

// CPU share since start from stat fields (utime 14, stime 15, starttime 22; 1-based).
uint16_t cpu_share(const std::vector<std::string> &f)
{
    long hz = sysconf(_SC_CLK_TCK);
    double cpu = (std::stod(f[11]) + std::stod(f[12])) / hz;  // fields 14, 15
    double age = uptime_seconds() - std::stod(f[19]) / hz;    // field 22
    return age > 0 ? fraction(cpu / age) : 0;
}

long meminfo_kb(const char *key)
{
    std::istringstream in = proc_text("/proc/meminfo");
    std::string name;
    long value;
    std::string unit;
    while (in >> name >> value >> unit)
        if (name == key)
            return value;
    return 0;
}

std::string proc_dir(int pid)
{
    return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

// The argument list with blanks between the arguments.
std::string argument_text(std::string raw)
{
    while (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    return raw;
}

struct timespec from_ticks(double ticks)
{
    double seconds = ticks / (double)sysconf(_SC_CLK_TCK);
    struct timespec ts;
    ts.tv_sec = (time_t)seconds;
    ts.tv_nsec = (long)((seconds - (double)ts.tv_sec) * 1e9);
    return ts;
}

// Bytes read from and written to storage, from the process's io file (0
// when it cannot be read).
void io_blocks(int dir, uint64_t *in_blocks, uint64_t *out_blocks)
{
    std::string text;
    *in_blocks = *out_blocks = 0;
    if (!read_at(dir, "io", &text))
        return;
    std::istringstream in(text);
    std::string name;
    uint64_t value;
    while (in >> name >> value) {
        if (name == "read_bytes:")
            *in_blocks = value / 512;
        else if (name == "write_bytes:")
            *out_blocks = value / 512;
    }
}

int fill_usage(int pid, prusage_t *u)
{
    process_dir dir(proc_dir(pid));
    std::string line;
    std::vector<std::string> f;
    if (dir.fd < 0 || !read_at(dir.fd, "stat", &line) || !parse_stat(line, nullptr, f)) {
        errno = ENOENT;
        return -1;
    }
    memset(u, 0, sizeof(*u));
    u->pr_utime = from_ticks(std::stod(f[11]));                                   // field 14
    u->pr_stime = from_ticks(std::stod(f[12]));                                   // field 15
    double age = uptime_seconds() * (double)sysconf(_SC_CLK_TCK) - std::stod(f[19]);  // field 22
    u->pr_rtime = from_ticks(age > 0 ? age : 0);
    io_blocks(dir.fd, &u->pr_inblk, &u->pr_oublk);
    return 0;
}

// Stat and argument list come from the same process (through its
// directory's descriptor); its contract from its pid, parent and start
// time.
int fill_psinfo(int pid, psinfo_t *ps)
{
    process_dir dir(proc_dir(pid));
    std::string line, name, args;
    std::vector<std::string> f;
    if (dir.fd < 0 || !read_at(dir.fd, "stat", &line) || !parse_stat(line, &name, f) ||
        !read_at(dir.fd, "cmdline", &args)) {
        errno = pid == 0 ? EIO : ENOENT;
        return -1;
    }
    memset(ps, 0, sizeof(*ps));
    ps->pr_pid = pid == 0 ? getpid() : pid;
    snprintf(ps->pr_fname, sizeof(ps->pr_fname), "%s", name.c_str());
    snprintf(ps->pr_psargs, sizeof(ps->pr_psargs), "%s", argument_text(args).c_str());
    ps->pr_nlwp = std::stoi(f[17]);                         // field 20
    ps->pr_size = (size_t)(std::stoull(f[20]) / 1024);     // field 23, bytes
    ps->pr_rssize = (size_t)(std::stoull(f[21]) * (unsigned long long)sysconf(_SC_PAGESIZE) / 1024);
    ps->pr_pctcpu = cpu_share(f);
    static const long total = meminfo_kb("MemTotal:");  // fixed while the machine runs
    ps->pr_pctmem = total > 0 ? fraction((double)ps->pr_rssize / (double)total) : 0;
    ps->pr_contract = ct_pr_contract(ps->pr_pid, (pid_t)std::stol(f[1]), std::stoull(f[19]));  // fields 4, 22
    return 0;
}

int fill_lwpsinfo(int tid, lwpsinfo_t *lwp)
{
    std::vector<std::string> f;
    if (!read_stat("/proc/self/task/" + std::to_string(tid) + "/stat", f)) {
        errno = ENOENT;
        return -1;
    }
    memset(lwp, 0, sizeof(*lwp));
    lwp->pr_lwpid = tid;
    lwp->pr_pctcpu = cpu_share(f);
    return 0;
}

bool parse_path(const char *path, open_record &rec)
{
    int id;
    char tail[16];
    if (sscanf(path, "/proc/self/lwp/%d/%15s", &id, tail) == 2 && strcmp(tail, "lwpsinfo") == 0) {
        rec = {kind::thread, id};
        return true;
    }
    const char *rest = nullptr;
    if (strncmp(path, "/proc/self/", 11) == 0) {
        id = 0;
        rest = path + 11;
    } else {
        char *end = nullptr;
        long pid = strncmp(path, "/proc/", 6) == 0 ? strtol(path + 6, &end, 10) : 0;
        if (pid <= 0 || end == nullptr || *end != '/')
            return false;
        id = (int)pid;
        rest = end + 1;
    }
    if (strcmp(rest, "psinfo") == 0)
        rec = {kind::process, id};
    else if (strcmp(rest, "usage") == 0)
        rec = {kind::usage, id};
    else
        return false;
    return true;
}

} // namespace

extern "C" int plat_proc_open(const char *path)
{
    open_record rec;
    if (path == nullptr || !parse_path(path, rec)) {
        errno = ENOENT;
        return -1;
    }
    std::string must_exist = rec.what == kind::thread ? "/proc/self/task/" + std::to_string(rec.id) : proc_dir(rec.id);
    if (access(must_exist.c_str(), F_OK) != 0) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard<std::mutex> lock(records_mutex);
    int fd = next_fd++;
    records[fd] = rec;
    return fd;
}

extern "C" ssize_t plat_proc_read(int fd, void *buf, size_t size)
{
    open_record rec;
    {
        std::lock_guard<std::mutex> lock(records_mutex);
        auto it = records.find(fd);
        if (it == records.end()) {
            errno = EBADF;
            return -1;
        }
        rec = it->second;
    }
    try {
        if (rec.what == kind::process) {
            psinfo_t ps;
            if (fill_psinfo(rec.id, &ps) != 0)
                return -1;
            size_t n = std::min(size, sizeof(ps));
            memcpy(buf, &ps, n);
            return (ssize_t)n;
        }
        if (rec.what == kind::usage) {
            prusage_t u;
            if (fill_usage(rec.id, &u) != 0)
                return -1;
            size_t n = std::min(size, sizeof(u));
            memcpy(buf, &u, n);
            return (ssize_t)n;
        }
        lwpsinfo_t lwp;
        if (fill_lwpsinfo(rec.id, &lwp) != 0)
            return -1;
        size_t n = std::min(size, sizeof(lwp));
        memcpy(buf, &lwp, n);
        return (ssize_t)n;
    } catch (...) {
        // A /proc field that does not parse.
        errno = EIO;
        return -1;
    }
}

extern "C" int plat_proc_close(int fd)
{
    std::lock_guard<std::mutex> lock(records_mutex);
    if (records.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

extern "C" void plat_thread_register(void)
{
    std::lock_guard<std::mutex> lock(threads_mutex);
    thread_ids[pthread_self()] = (int)syscall(SYS_gettid);
}

extern "C" int plat_thread_id(pthread_t thread)
{
    std::lock_guard<std::mutex> lock(threads_mutex);
    auto it = thread_ids.find(thread);
    return it != thread_ids.end() ? it->second : -1;
}
