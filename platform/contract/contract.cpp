// Process contracts on process groups. A contract is the group that
// ct_spawn makes for the child of a thread with an active template; its id
// is the group id. Members are found through /proc (the group's live
// processes, every process a member forked whatever its group, and those
// seen before that still live), walking down from the daemon's own
// children, whose subreaper it is, so that only the processes that can be
// members are read; re-parented
// members that end are reaped here, and a member's death by a signal fires
// the fatal set (the rest are killed). The direct child is never reaped
// while the caller follows the contract: its status belongs to the caller.
// ct_wait sleeps on pidfds of the known members, so the end of a member
// ends the wait at once. ct_spawn starts the
// child like vfork: it borrows the caller's memory until it executes, so
// nothing of a large threaded daemon is copied.
//
// A process is known by its pid and its start time (clock ticks after
// boot, from /proc/<pid>/stat): a pid seen before counts only while the
// process under it started at the same tick, so a pid that an unrelated
// process took over after the member ended is neither a member, nor
// reaped, nor signalled. A signal goes through a pidfd whose process is
// checked against that start time after the pidfd is open, so it reaches
// the process seen or nothing. The group itself is safe to signal while
// the contract is known: its leader, the direct child, is not reaped
// until then, so no other group can take its id.
//
// An abandoned contract with live members is an orphan: the orphans'
// thread, started with the first one, sleeps on pidfds of their members
// (and on an event that a new orphan raises), lists the members again
// whenever one ends, which reaps those that ended as the daemon's
// children, and forgets an orphan once none lives, reaping its direct
// child last. The same thread reaps the daemon's adopted children that
// belong to no contract, looking for them every 250 ms while a contract is
// known or one of them lives. A spawn is in flight from before its clone
// until its contract is recorded; ct_pr_contract waits for the spawns in
// flight when it meets a child that may be one of theirs, so no member of
// a new contract is ever answered as a process of none, and names a
// process that no member list has found by its nearest known ancestor.

#include "libcontract.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
    uint64_t cookie = 0;
};

// Start times (clock ticks after boot) by pid: the processes a contract has seen.
typedef std::map<pid_t, unsigned long long> process_ids;

struct contract {
    pid_t child = -1;
    std::string aux;
    unsigned fatal = 0;
    uint64_t cookie = 0;
    bool abandoned = false;  // an orphan: forgotten once no member lives
    process_ids seen;
    process_ids live;  // as the last member list found them
};

// Never destroyed: threads may still use them while the process ends.
std::mutex &mu = *new std::mutex;
std::map<int, tmpl> &templates = *new std::map<int, tmpl>;
std::map<ctid_t, contract> &contracts = *new std::map<ctid_t, contract>;
int next_tmpl = 1;

// Spawns in flight by ticket, and the last ticket given; spawn_done is
// notified whenever one is recorded.
std::set<uint64_t> &spawns_in_flight = *new std::set<uint64_t>;
uint64_t last_spawn = 0;
std::condition_variable &spawn_done = *new std::condition_variable;

// Raised when a contract becomes an orphan: the orphans' thread lists again.
int orphan_event = -1;

thread_local int active_tmpl = -1;
thread_local ctid_t latest_ctid = -1;

struct proc_entry {
    pid_t pid;
    pid_t ppid;
    pid_t pgrp;
    char state;
    unsigned long long start;  // clock ticks after boot
    bool inherited = false;    // found as the child of a member: a member whatever its group
};

// The state, parent, group and start time of a process from /proc/<pid>/stat.
bool read_entry(pid_t pid, proc_entry *e)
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
    // After the command name: state, ppid, pgrp, then fields 6 to 21, then the start time.
    const char *close_paren = strrchr(buf, ')');
    int ppid, pgrp;
    if (close_paren == nullptr ||
        sscanf(close_paren + 1, " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
               &e->state, &ppid, &pgrp, &e->start) != 4)
        return false;
    e->pid = pid;
    e->ppid = ppid;
    e->pgrp = pgrp;
    return true;
}

// True when the process at e's pid is the one seen under that pid before.
bool seen_before(const process_ids &seen, const proc_entry &e)
{
    auto it = seen.find(e.pid);
    return it != seen.end() && it->second == e.start;
}

// A pidfd of pid when the process under it still started at start, else -1
// with errno ESRCH. When no pidfd can be had (no pidfds, no descriptor
// left) only the start time is checked: -1 with *checked_only set.
int pidfd_of_same(pid_t pid, unsigned long long start, bool *checked_only)
{
    *checked_only = false;
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0 && errno == ESRCH)
        return -1;
    proc_entry now;
    if (!read_entry(pid, &now) || now.start != start) {
        if (fd >= 0)
            close(fd);
        errno = ESRCH;
        return -1;
    }
    *checked_only = fd < 0;
    return fd;
}

// Sends sig to the process seen as pid with that start time, never to
// another that took the pid over; true when it was sent.
bool signal_same(pid_t pid, unsigned long long start, int sig)
{
    bool checked_only;
    int fd = pidfd_of_same(pid, start, &checked_only);
    if (checked_only)
        return kill(pid, sig) == 0;
    if (fd < 0)
        return false;
    bool sent = syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
    close(fd);
    return sent;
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
// children through the group's processes, those seen in it, and every
// child of one of them: a process that a member forks is a member, also
// when it leaves the group (setsid, setpgid). A child counts only while
// it is still the child of the member it was listed under.
std::vector<proc_entry> candidates(ctid_t id, const process_ids &seen)
{
    struct step {
        pid_t pid;
        pid_t parent;  // the member it was listed under, or 0
    };
    std::vector<proc_entry> out;
    std::set<pid_t> taken;
    std::vector<step> todo;
    std::vector<pid_t> found;
    for (const auto &s : seen)
        todo.push_back({s.first, 0});
    children_of(getpid(), &found);
    for (pid_t pid : found)
        todo.push_back({pid, 0});
    while (!todo.empty()) {
        step at = todo.back();
        todo.pop_back();
        if (taken.count(at.pid) != 0)
            continue;
        proc_entry e;
        if (!read_entry(at.pid, &e))
            continue;
        e.inherited = at.parent != 0 && e.ppid == at.parent;
        if (!e.inherited && e.pgrp != (pid_t)id && !seen_before(seen, e))
            continue;  // another contract's process, or none of ours
        taken.insert(at.pid);
        out.push_back(e);
        found.clear();
        children_of(at.pid, &found);
        for (pid_t child : found)
            todo.push_back({child, at.pid});
    }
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

// Kills every member (the fatal set fired): the group, and the live
// members that left it.
void kill_members(ctid_t id, const process_ids &live)
{
    kill(-(pid_t)id, SIGKILL);
    for (const auto &m : live)
        signal_same(m.first, m.second, SIGKILL);
}

// The live members among the candidates; the lock is held.
process_ids members_locked(ctid_t id, contract &c, const std::vector<proc_entry> &all)
{
    process_ids live;
    bool fatal = false;
    pid_t self = getpid();
    for (const proc_entry &e : all) {
        bool in = e.inherited || e.pgrp == (pid_t)id || seen_before(c.seen, e);
        if (!in)
            continue;
        c.seen[e.pid] = e.start;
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
        live[e.pid] = e.start;
    }
    if (fatal && (c.fatal & (CT_PR_EV_SIGNAL | CT_PR_EV_HWERR)) != 0 && !live.empty())
        kill_members(id, live);
    c.live = live;
    return live;
}

// The contract of id, or NULL with errno ESRCH; the lock is held.
contract *find_locked(ctid_t id)
{
    auto it = contracts.find(id);
    if (it == contracts.end()) {
        errno = ESRCH;
        return nullptr;
    }
    return &it->second;
}

// A copy of one of the process sets of contract id, taken under the lock;
// false with errno ESRCH for an unknown contract.
bool copy_of(ctid_t id, process_ids contract::*set, process_ids *out)
{
    std::lock_guard<std::mutex> lock(mu);
    contract *c = find_locked(id);
    if (c == nullptr)
        return false;
    *out = c->*set;
    return true;
}

// The live members of contract id; 0, or -1 with errno ESRCH for an unknown one.
int live_members(ctid_t id, process_ids *live)
{
    process_ids seen;
    if (!copy_of(id, &contract::seen, &seen))
        return -1;
    std::vector<proc_entry> found = candidates(id, seen);  // /proc is read without the lock
    std::lock_guard<std::mutex> lock(mu);
    contract *c = find_locked(id);
    if (c == nullptr)
        return -1;
    *live = members_locked(id, *c, found);
    return 0;
}

// Reaps the contract's direct child when it has ended; true when it is
// reaped now or was before (by the caller). Only the process seen under
// its pid is waited for, never one that took the pid over.
bool reap_child_locked(const contract &c)
{
    auto it = c.seen.find(c.child);
    if (it == c.seen.end())
        return true;
    bool checked_only;
    int fd = pidfd_of_same(c.child, it->second, &checked_only);
    if (fd < 0 && !checked_only)
        return true;  // gone: reaped already
    siginfo_t info = {};
    int rc = fd >= 0 ? waitid(P_PIDFD, (id_t)fd, &info, WEXITED | WNOHANG)
                     : waitid(P_PID, (id_t)c.child, &info, WEXITED | WNOHANG);
    int err = errno;
    if (fd >= 0)
        close(fd);
    if (rc != 0)
        return err == ECHILD;
    return info.si_pid != 0;
}

// The contract of a process by its pid and start time, else by its group; -1 for none. The lock is held.
ctid_t owner_locked(pid_t pid, pid_t pgid, unsigned long long start)
{
    for (const auto &c : contracts) {
        auto it = c.second.seen.find(pid);
        if (it != c.second.seen.end() && it->second == start)
            return c.first;
    }
    return contracts.count((ctid_t)pgid) != 0 ? (ctid_t)pgid : -1;
}

// Lists every orphan's members again (which reaps those that ended as
// children of the process) and forgets each one whose members are gone,
// reaping its direct child last. The pidfds to wait on: the members still
// alive and a direct child not reaped yet; *unwatched when one of them
// could not be had.
std::vector<int> settle_orphans(bool *unwatched)
{
    std::vector<ctid_t> ids;
    {
        std::lock_guard<std::mutex> lock(mu);
        for (const auto &c : contracts)
            if (c.second.abandoned)
                ids.push_back(c.first);
    }
    std::vector<int> fds;
    for (ctid_t id : ids) {
        process_ids live;
        if (live_members(id, &live) != 0)
            continue;
        std::lock_guard<std::mutex> lock(mu);
        contract *c = find_locked(id);
        if (c == nullptr)
            continue;
        if (live.empty()) {
            if (reap_child_locked(*c)) {
                contracts.erase(id);
                continue;
            }
            live[c->child] = c->seen[c->child];  // ending: wait for it
        }
        for (const auto &m : live) {
            bool checked_only;
            int fd = pidfd_of_same(m.first, m.second, &checked_only);
            if (fd >= 0)
                fds.push_back(fd);
            *unwatched = *unwatched || checked_only;
        }
    }
    return fds;
}

// Reaps the adopted processes of no contract: the children of the
// process, outside its own group, that are neither a known contract's
// direct child nor one of its members (those are reaped with their
// contract), and that ended. Such a process left its contract before any
// member list found it (setsid, then its parent ended) and was re-parented
// to the process as its subreaper; nobody else waits for it. The
// process's own forks stay in its group and keep their status for their
// parent. Nothing is decided while a spawn is in flight: its child leads a
// group of its own before its contract is recorded. Adds a pidfd of each
// live one to fds; true when one lives, or a spawn held the decision back.
bool reap_adopted(std::vector<int> *fds)
{
    std::vector<pid_t> children;
    children_of(getpid(), &children);
    pid_t own_group = getpgrp();
    bool pending = false;
    for (pid_t pid : children) {
        proc_entry e;
        if (!read_entry(pid, &e) || e.pgrp == own_group || e.ppid != getpid())
            continue;
        std::lock_guard<std::mutex> lock(mu);
        if (!spawns_in_flight.empty()) {
            pending = true;
            continue;
        }
        if (contracts.count((ctid_t)pid) != 0 || owner_locked(pid, e.pgrp, e.start) >= 0)
            continue;
        bool checked_only;
        int fd = pidfd_of_same(pid, e.start, &checked_only);
        if (fd < 0 && !checked_only)
            continue;  // gone
        if (e.state == 'Z' || e.state == 'X') {
            siginfo_t info = {};
            if (fd >= 0)
                waitid(P_PIDFD, (id_t)fd, &info, WEXITED | WNOHANG);
            else
                waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG);
            if (fd >= 0)
                close(fd);
            continue;
        }
        pending = true;
        if (fd >= 0)
            fds->push_back(fd);
    }
    return pending;
}

// The layer's thread: settles the orphans and reaps the adopted processes
// of no contract, then sleeps until a watched process ends or a contract
// is made or abandoned. While a contract is known or an adopted process
// lives it looks again every 250 ms, as a process can be re-parented to
// the daemon whenever one of them ends (every 100 ms when a member could
// not be watched).
void *orphans_thread(void *)
{
    for (;;) {
        bool unwatched = false;
        std::vector<int> members = settle_orphans(&unwatched);
        bool adopted = reap_adopted(&members);
        bool known;
        {
            std::lock_guard<std::mutex> lock(mu);
            known = !contracts.empty();
        }
        std::vector<struct pollfd> fds = {{orphan_event, POLLIN, 0}};
        for (int fd : members)
            fds.push_back({fd, POLLIN, 0});
        int timeout = unwatched ? 100 : known || adopted ? 250 : -1;
        if (poll(fds.data(), fds.size(), timeout) > 0 && (fds[0].revents & POLLIN) != 0) {
            uint64_t raised;
            (void)!read(orphan_event, &raised, sizeof(raised));
        }
        for (int fd : members)
            close(fd);
    }
    return nullptr;
}

// Wakes the layer's thread.
void raise_orphan_event()
{
    uint64_t one = 1;
    (void)!write(orphan_event, &one, sizeof(one));
}

// Changes template t by set; 0, or -1 with errno EINVAL for an unknown template.
int set_in_template(int t, const std::function<void(tmpl &)> &set)
{
    std::lock_guard<std::mutex> lock(mu);
    auto it = templates.find(t);
    if (it == templates.end()) {
        errno = EINVAL;
        return -1;
    }
    set(it->second);
    return 0;
}

// Starts the orphans' thread once, with every signal blocked.
void start_orphans_thread()
{
    static std::once_flag once;
    std::call_once(once, [] {
        orphan_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        sigset_t all, saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        pthread_create(&thread, &attr, orphans_thread, nullptr);
        pthread_attr_destroy(&attr);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    });
}

} // namespace

extern "C" {

int ct_tmpl_open(void)
{
    static std::once_flag subreaper;
    std::call_once(subreaper, [] { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
    start_orphans_thread();
    std::lock_guard<std::mutex> lock(mu);
    int fd = next_tmpl++;
    templates[fd] = tmpl{};
    return fd;
}

int ct_pr_tmpl_set_svc_aux(int t, const char *aux)
{
    if (aux == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return set_in_template(t, [aux](tmpl &m) { m.aux = aux; });
}

int ct_pr_tmpl_set_fatal(int t, unsigned events)
{
    return set_in_template(t, [events](tmpl &m) { m.fatal = events; });
}

int ct_tmpl_set_critical(int t, unsigned events)
{
    return set_in_template(t, [events](tmpl &m) { m.critical = events; });
}

int ct_tmpl_set_cookie(int t, uint64_t cookie)
{
    return set_in_template(t, [cookie](tmpl &m) { m.cookie = cookie; });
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
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = templates.find(active_tmpl);
        if (it != templates.end()) {
            t = it->second;
            call.own_group = true;
            ticket = ++last_spawn;
            spawns_in_flight.insert(ticket);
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
    if (call.own_group) {
        proc_entry e;  // the child is not reaped yet: its pid is still its own
        unsigned long long start = pid > 0 && read_entry(pid, &e) ? e.start : 0;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (pid > 0) {
                contract &c = contracts[(ctid_t)pid];
                c.child = pid;
                c.aux = t.aux;
                c.fatal = t.fatal;
                c.cookie = t.cookie;
                c.seen[pid] = start;
                latest_ctid = pid;
            }
            spawns_in_flight.erase(ticket);
        }
        spawn_done.notify_all();
        raise_orphan_event();  // a contract is known: the layer's thread looks out for adoptions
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
    process_ids live;
    if (live_members(id, &live) != 0)
        return -1;
    size_t i = 0;
    for (auto m = live.begin(); m != live.end() && i < max; ++m)
        pids[i++] = m->first;
    return (int)live.size();
}

int ct_wait(ctid_t id, int ms)
{
    process_ids known;
    if (!copy_of(id, &contract::live, &known))
        return -1;
    std::vector<struct pollfd> fds;
    bool ended = false;  // a member is gone already: no wait
    for (const auto &m : known) {
        bool checked_only;
        int fd = pidfd_of_same(m.first, m.second, &checked_only);
        if (fd >= 0)
            fds.push_back({fd, POLLIN, 0});
        else if (!checked_only)
            ended = true;
    }
    int rc = ended ? 0 : fds.empty() ? poll(nullptr, 0, ms) : poll(fds.data(), fds.size(), ms);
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
    process_ids live;
    if (live_members(id, &live) != 0)
        return -1;
    int sent = 0;
    for (const auto &m : live)
        if (signal_same(m.first, m.second, sig))
            sent++;
    return sent;
}

int ct_abandon(ctid_t id)
{
    process_ids live;
    if (live_members(id, &live) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(mu);
    contract *c = find_locked(id);
    if (c == nullptr)
        return -1;
    if (live.empty() && reap_child_locked(*c)) {
        contracts.erase(id);
        raise_orphan_event();  // what the contract left may have been adopted
        return 0;
    }
    c->abandoned = true;
    start_orphans_thread();
    raise_orphan_event();
    return 0;
}

int ct_cookie(ctid_t id, uint64_t *cookie)
{
    std::lock_guard<std::mutex> lock(mu);
    contract *c = find_locked(id);
    if (c == nullptr)
        return -1;
    *cookie = c->cookie;
    return 0;
}

ctid_t ct_pr_contract(pid_t pid, pid_t pgid, pid_t ppid, unsigned long long start)
{
    std::unique_lock<std::mutex> lock(mu);
    ctid_t id = owner_locked(pid, pgid, start);
    if (id >= 0)
        return id;
    pid_t self = getpid();
    if (ppid == self && pgid == pid) {
        // A child leading a group of its own: its spawn may not have recorded it yet.
        uint64_t upto = last_spawn;
        spawn_done.wait(lock, [upto] { return spawns_in_flight.empty() || *spawns_in_flight.begin() > upto; });
        return owner_locked(pid, pgid, start);
    }
    if (contracts.empty())
        return -1;
    lock.unlock();
    // A process that a member forked is the member's, also when it has left
    // the group and no member list has found it yet: the contract of its
    // nearest known ancestor. The search ends at the daemon (whose own
    // children are no member's) or at the top of the process tree.
    proc_entry up;
    for (int depth = 0; depth < 64 && ppid > 1 && ppid != self && read_entry(ppid, &up); depth++) {
        lock.lock();
        id = owner_locked(up.pid, up.pgrp, up.start);
        lock.unlock();
        if (id >= 0)
            return id;
        ppid = up.ppid;
    }
    return -1;
}

} // extern "C"
