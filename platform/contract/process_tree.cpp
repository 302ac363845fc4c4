// Walks of /proc below one process. The children lists of every thread
// are read (a child belongs to the thread that forked it), and each child
// is read once and kept only while it is still the child of the process
// it was listed under, or of the top (where it goes when that parent
// ends, as the top is its subreaper).

#include "process_tree.h"

#include "holder_report.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace contract_tree {

namespace {

bool zombie(const process &p)
{
    return p.state == 'Z' || p.state == 'X';
}

// True when before holds p (the same pid and start) as a zombie.
bool was_zombie(const std::vector<process> &before, const process &p)
{
    return std::any_of(before.begin(), before.end(),
                       [&](const process &b) { return b.pid == p.pid && b.start == p.start && zombie(b); });
}

} // namespace

bool read_process(pid_t pid, process *out)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // The command name in parentheses (it may hold any byte, a ')' too);
    // after it: state, ppid, then fields 5 to 21, then the start time.
    const char *open_paren = strchr(buf, '(');
    const char *close_paren = strrchr(buf, ')');
    int ppid;
    if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren ||
        sscanf(close_paren + 1, " %c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
               &out->state, &ppid, &out->start) != 3)
        return false;
    size_t name_len = std::min((size_t)(close_paren - open_paren - 1), sizeof(out->name) - 1);
    memcpy(out->name, open_paren + 1, name_len);
    out->name[name_len] = '\0';
    out->pid = pid;
    out->ppid = ppid;
    return true;
}

bool is_holder(const process &p)
{
    return strlen(p.name) == contract_holder::command_name_size &&
           strncmp(p.name, contract_holder::program_name, contract_holder::command_name_size) == 0;
}

void children_of(pid_t pid, std::vector<pid_t> *out)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task", (int)pid);
    DIR *d = opendir(path);
    if (d == nullptr)
        return;
    while (struct dirent *t = readdir(d)) {
        if (t->d_name[0] < '0' || t->d_name[0] > '9')
            continue;
        char file[384];
        snprintf(file, sizeof(file), "%s/%s/children", path, t->d_name);
        int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
            text.append(buf, (size_t)n);
        close(fd);
        for (const char *p = text.c_str(); *p != '\0';) {
            char *end;
            long child = strtol(p, &end, 10);
            if (end == p)
                break;
            out->push_back((pid_t)child);
            p = end;
        }
    }
    closedir(d);
}

std::vector<process> descendants(pid_t top, bool *settled, const std::vector<process> &before)
{
    *settled = true;
    std::vector<process> out;
    std::set<pid_t> taken;
    std::vector<std::pair<pid_t, pid_t>> todo;  // a pid and the process it was listed under
    std::vector<pid_t> found;
    children_of(top, &found);
    for (pid_t pid : found)
        todo.push_back({pid, top});
    while (!todo.empty()) {
        auto [pid, parent] = todo.back();
        todo.pop_back();
        if (taken.count(pid) != 0)
            continue;
        process p;
        if (!read_process(pid, &p) || (p.ppid != parent && p.ppid != top)) {
            *settled = false;  // gone, or its pid names another process now
            continue;
        }
        if (zombie(p) && !was_zombie(before, p))
            *settled = false;
        taken.insert(pid);
        out.push_back(p);
        found.clear();
        children_of(pid, &found);
        for (pid_t child : found)
            todo.push_back({child, pid});
    }
    return out;
}

bool signal_process(pid_t pid, unsigned long long start, int sig)
{
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0 && errno == ESRCH)
        return false;
    process now;
    if (!read_process(pid, &now) || now.start != start) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (fd < 0)  // no pidfd to be had (an old kernel, no descriptor left): the start time alone
        return kill(pid, sig) == 0;
    bool sent = syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
    close(fd);
    return sent;
}

} // namespace contract_tree
