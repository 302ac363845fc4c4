// Process and thread status records built from Linux /proc.
//
// A "descriptor" here names an open record: the kind and the Linux path it
// reads. The record is built when it is read, so a read always returns
// current figures.

#include "procfs.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

enum class kind { process, thread };

struct open_record {
    kind what;
    int tid;
};

// The tables are never destroyed: threads may read them while the process ends.
std::mutex records_mutex;
std::map<int, open_record> &records = *new std::map<int, open_record>;
int next_fd = 1;

std::mutex threads_mutex;
std::map<pthread_t, int> &thread_ids = *new std::map<pthread_t, int>;

// Fields of /proc/<pid>/stat or /proc/self/task/<tid>/stat after the command name.
bool read_stat(const std::string &path, std::vector<std::string> &fields)
{
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line))
        return false;
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(line.substr(close + 2));
    std::string f;
    fields.clear();
    while (rest >> f)
        fields.push_back(f);
    return fields.size() > 22;
}

double uptime_seconds()
{
    std::ifstream in("/proc/uptime");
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
    std::ifstream in("/proc/meminfo");
    std::string name;
    long value;
    std::string unit;
    while (in >> name >> value >> unit)
        if (name == key)
            return value;
    return 0;
}

int fill_psinfo(psinfo_t *ps)
{
    std::vector<std::string> f;
    if (!read_stat("/proc/self/stat", f)) {
        errno = EIO;
        return -1;
    }
    memset(ps, 0, sizeof(*ps));
    ps->pr_pid = getpid();
    ps->pr_nlwp = std::stoi(f[17]);                         // field 20
    ps->pr_size = (size_t)(std::stoull(f[20]) / 1024);     // field 23, bytes
    ps->pr_rssize = (size_t)(std::stoull(f[21]) * (unsigned long long)sysconf(_SC_PAGESIZE) / 1024);
    ps->pr_pctcpu = cpu_share(f);
    long total = meminfo_kb("MemTotal:");
    ps->pr_pctmem = total > 0 ? fraction((double)ps->pr_rssize / (double)total) : 0;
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
    if (strcmp(path, "/proc/self/psinfo") == 0) {
        rec = {kind::process, 0};
        return true;
    }
    int tid;
    char tail[16];
    if (sscanf(path, "/proc/self/lwp/%d/%15s", &tid, tail) == 2 && strcmp(tail, "lwpsinfo") == 0) {
        rec = {kind::thread, tid};
        return true;
    }
    return false;
}

} // namespace

extern "C" int plat_proc_open(const char *path)
{
    open_record rec;
    if (path == nullptr || !parse_path(path, rec)) {
        errno = ENOENT;
        return -1;
    }
    if (rec.what == kind::thread && access(("/proc/self/task/" + std::to_string(rec.tid)).c_str(), F_OK) != 0) {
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
            if (fill_psinfo(&ps) != 0)
                return -1;
            size_t n = std::min(size, sizeof(ps));
            memcpy(buf, &ps, n);
            return (ssize_t)n;
        }
        lwpsinfo_t lwp;
        if (fill_lwpsinfo(rec.tid, &lwp) != 0)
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
