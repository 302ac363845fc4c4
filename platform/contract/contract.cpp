// Process contracts on process groups. A contract is the group that
// ct_spawn makes for the child of a thread with an active template; its id
// is the group id. Members are found through /proc (the group's live
// processes, and those seen in it before that still live), walking down
// from the daemon's own children, whose subreaper it is, so that only the
// processes that can be members are read; re-parented
// members that end are reaped here, and a member's death by a signal fires
// the fatal set (the rest are killed). The direct child is never reaped:
// its status belongs to the caller. ct_wait sleeps on pidfds of the known
// members, so the end of a member ends the wait at once. ct_spawn starts the
// child like vfork: it borrows the caller's memory until it executes, so
// nothing of a large threaded daemon is copied.

#include "libcontract.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

struct tmpl {
    std::string aux;
    unsigned fatal = 0;
    unsigned critical = 0;
};

struct contract {
    pid_t child = -1;
    std::string aux;
    unsigned fatal = 0;
    std::set<pid_t> seen;
    std::vector<pid_t> live;  // as the last member list found them
};

// Never destroyed: threads may still use them while the process ends.
std::mutex &mu = *new std::mutex;
std::map<int, tmpl> &templates = *new std::map<int, tmpl>;
std::map<ctid_t, contract> &contracts = *new std::map<ctid_t, contract>;
int next_tmpl = 1;

thread_local int active_tmpl = -1;
thread_local ctid_t latest_ctid = -1;

struct proc_entry {
    pid_t pid;
    pid_t ppid;
    pid_t pgrp;
    char state;
};

// The state, parent and group of a process from /proc/<pid>/stat.
bool read_entry(int proc_fd, const char *name, proc_entry *e)
{
    char path[300];
    snprintf(path, sizeof(path), "%s/stat", name);
    int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    const char *close_paren = strrchr(buf, ')');
    int ppid, pgrp;
    if (close_paren == nullptr || sscanf(close_paren + 1, " %c %d %d", &e->state, &ppid, &pgrp) != 3)
        return false;
    e->pid = (pid_t)atoi(name);
    e->ppid = ppid;
    e->pgrp = pgrp;
    return true;
}

// The children of every thread of a process (/proc/<pid>/task/*/children).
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
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        for (char *p = buf; *p != '\0';) {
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

// The processes that can be members: the ones seen before and the
// descendants of the daemon (members that lost their parent are its
// children, as it is their subreaper), walked down from the daemon's own
// children only through the group's processes and those seen in it.
std::vector<proc_entry> candidates(ctid_t id, const std::set<pid_t> &seen)
{
    std::vector<proc_entry> out;
    std::set<pid_t> visited;
    std::vector<pid_t> todo(seen.begin(), seen.end());
    children_of(getpid(), &todo);
    int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (!todo.empty() && proc_fd >= 0) {
        pid_t pid = todo.back();
        todo.pop_back();
        if (!visited.insert(pid).second)
            continue;
        char name[16];
        snprintf(name, sizeof(name), "%d", (int)pid);
        proc_entry e;
        if (!read_entry(proc_fd, name, &e))
            continue;
        if (e.pgrp != (pid_t)id && seen.count(pid) == 0)
            continue;  // another contract's process, or none of ours
        out.push_back(e);
        children_of(pid, &todo);
    }
    if (proc_fd >= 0)
        close(proc_fd);
    return out;
}

// The stack of a spawned child: it runs only until it executes a program.
const size_t spawn_stack_size = 64 * 1024;
const size_t kernel_sigset_size = _NSIG / 8;

struct spawn_call {
    int (*child)(void *);
    void *arg;
    bool own_group;
};

// The spawned child's first steps: the group of its own, then the caller's function.
int spawn_trampoline(void *p)
{
    auto *call = static_cast<spawn_call *>(p);
    if (call->own_group)
        setpgid(0, 0);
    return call->child(call->arg);
}

bool killed_by_signal(int code)
{
    return code == CLD_KILLED || code == CLD_DUMPED;
}

// Kills every member (the fatal set fired).
void kill_members(ctid_t id, const contract &c)
{
    kill(-(pid_t)id, SIGKILL);
    for (pid_t p : c.seen)
        kill(p, SIGKILL);
}

// The live members among the candidates; the lock is held.
std::vector<pid_t> members_locked(ctid_t id, contract &c, const std::vector<proc_entry> &all)
{
    std::vector<pid_t> live;
    bool fatal = false;
    pid_t self = getpid();
    for (const proc_entry &e : all) {
        bool in = e.pgrp == (pid_t)id || c.seen.count(e.pid) != 0;
        if (!in)
            continue;
        c.seen.insert(e.pid);
        if (e.state == 'Z' || e.state == 'X') {
            if (e.pid == c.child) {
                siginfo_t info = {};
                if (waitid(P_PID, (id_t)e.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    killed_by_signal(info.si_code))
                    fatal = true;
            } else if (e.ppid == self) {
                int status;
                if (waitpid(e.pid, &status, WNOHANG) == e.pid && WIFSIGNALED(status))
                    fatal = true;
            }
            continue;
        }
        live.push_back(e.pid);
    }
    if (fatal && (c.fatal & (CT_PR_EV_SIGNAL | CT_PR_EV_HWERR)) != 0 && !live.empty())
        kill_members(id, c);
    c.live = live;
    return live;
}

} // namespace

extern "C" {

int ct_tmpl_open(void)
{
    static std::once_flag subreaper;
    std::call_once(subreaper, [] { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
    std::lock_guard<std::mutex> lock(mu);
    int fd = next_tmpl++;
    templates[fd] = tmpl{};
    return fd;
}

int ct_pr_tmpl_set_svc_aux(int t, const char *aux)
{
    std::lock_guard<std::mutex> lock(mu);
    auto it = templates.find(t);
    if (it == templates.end() || aux == nullptr) {
        errno = EINVAL;
        return -1;
    }
    it->second.aux = aux;
    return 0;
}

int ct_pr_tmpl_set_fatal(int t, unsigned events)
{
    std::lock_guard<std::mutex> lock(mu);
    auto it = templates.find(t);
    if (it == templates.end()) {
        errno = EINVAL;
        return -1;
    }
    it->second.fatal = events;
    return 0;
}

int ct_tmpl_set_critical(int t, unsigned events)
{
    std::lock_guard<std::mutex> lock(mu);
    auto it = templates.find(t);
    if (it == templates.end()) {
        errno = EINVAL;
        return -1;
    }
    it->second.critical = events;
    return 0;
}

int ct_tmpl_activate(int t)
{
    std::lock_guard<std::mutex> lock(mu);
    if (templates.count(t) == 0) {
        errno = EINVAL;
        return -1;
    }
    active_tmpl = t;
    return 0;
}

int ct_tmpl_clear(int t)
{
    if (active_tmpl != t) {
        errno = EINVAL;
        return -1;
    }
    active_tmpl = -1;
    return 0;
}

int ct_tmpl_close(int t)
{
    std::lock_guard<std::mutex> lock(mu);
    if (active_tmpl == t)
        active_tmpl = -1;
    return templates.erase(t) != 0 ? 0 : (errno = EBADF, -1);
}

pid_t ct_spawn(int (*child)(void *), void *arg)
{
    spawn_call call{child, arg, false};
    tmpl t;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = templates.find(active_tmpl);
        if (it != templates.end()) {
            t = it->second;
            call.own_group = true;
        }
    }
    // No handler of the caller's may run in the child on the shared memory:
    // every signal stays blocked until the child sets a mask of its own.
    sigset_t all, saved;
    sigfillset(&all);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved, kernel_sigset_size);
    alignas(64) unsigned char stack[spawn_stack_size];
    pid_t pid = clone(spawn_trampoline, stack + sizeof(stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &call);
    int err = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, nullptr, kernel_sigset_size);
    if (pid > 0 && call.own_group) {
        std::lock_guard<std::mutex> lock(mu);
        contract &c = contracts[(ctid_t)pid];
        c.child = pid;
        c.aux = t.aux;
        c.fatal = t.fatal;
        c.seen.insert(pid);
        latest_ctid = pid;
    }
    errno = err;
    return pid;
}

ctid_t ct_latest(void)
{
    if (latest_ctid < 0)
        errno = ESRCH;
    return latest_ctid;
}

int ct_members(ctid_t id, pid_t *pids, size_t max)
{
    std::set<pid_t> seen;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = contracts.find(id);
        if (it == contracts.end()) {
            errno = ESRCH;
            return -1;
        }
        seen = it->second.seen;
    }
    std::vector<proc_entry> found = candidates(id, seen);  // /proc is read without the lock
    std::lock_guard<std::mutex> lock(mu);
    auto it = contracts.find(id);
    if (it == contracts.end()) {
        errno = ESRCH;
        return -1;
    }
    std::vector<pid_t> live = members_locked(id, it->second, found);
    for (size_t i = 0; i < live.size() && i < max; i++)
        pids[i] = live[i];
    return (int)live.size();
}

int ct_wait(ctid_t id, int ms)
{
    std::vector<pid_t> known;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = contracts.find(id);
        if (it == contracts.end()) {
            errno = ESRCH;
            return -1;
        }
        known = it->second.live;
    }
    std::vector<struct pollfd> fds;
    for (pid_t p : known) {
        int fd = (int)syscall(SYS_pidfd_open, p, 0);
        if (fd >= 0)
            fds.push_back({fd, POLLIN, 0});
    }
    int rc = fds.empty() ? poll(nullptr, 0, ms) : poll(fds.data(), fds.size(), ms);
    int err = errno;
    for (const auto &p : fds)
        close(p.fd);
    if (rc < 0 && err != EINTR) {
        errno = err;
        return -1;
    }
    return 0;
}

int ct_sigsend(ctid_t id, int sig)
{
    pid_t live[1024];
    int n = ct_members(id, live, 1024);
    if (n < 0)
        return -1;
    int sent = 0;
    for (int i = 0; i < n && i < 1024; i++)
        if (kill(live[i], sig) == 0)
            sent++;
    return sent;
}

int ct_abandon(ctid_t id)
{
    std::lock_guard<std::mutex> lock(mu);
    if (contracts.erase(id) == 0) {
        errno = ESRCH;
        return -1;
    }
    return 0;
}

} // extern "C"
