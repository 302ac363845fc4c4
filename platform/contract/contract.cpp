// Process contracts as the subtrees of holders. ct_spawn with an active
// template starts, like vfork, a process that makes itself a child
// subreaper and the leader of a group of its own, starts the direct child
// (again like vfork: it runs the caller's function on a stack of its own
// until it executes), and then executes the holder program
// (holder.cpp) with the write end of a report pipe. The caller is
// suspended until both have executed, so the contract is complete, and
// every process of it below its holder, before anyone can look at it; the
// direct child's pid, or why a step failed, comes back through a status
// pipe that the holder's exec closes, never through the shared memory.
//
// Members are the live processes below the holder (process_tree.cpp);
// the holder's reports on the pipe give the direct child's status and the
// contract's end, so no member is ever lost to a poll that came too late.
// Signals go to every member found, then again to any that appear while
// they are sent, until a look finds none new. A process's contract is that
// of the holder above it, found by walking up its ancestors: holders are
// the caller's children, and a process below one has it as an ancestor
// until it ends.
//
// An abandoned contract with members left is kept by the layer's thread,
// started with the first abandon: it waits on the report pipes of the
// abandoned contracts (and on an event that a new abandon raises), and when
// a pipe ends, its holder has ended: the thread reaps it and forgets the
// contract. A spawn is in flight from before its clone until its contract
// is recorded; ct_pr_contract waits for the spawns in flight when it meets
// a child of the caller that is no known holder, so no member of a new
// contract is ever answered as a process of none. A holder that is none of
// the caller's (one that an earlier run of it left, or another process's)
// is known by its command name, the holder program's: its members are
// answered as processes of a contract the caller does not know.

#include "libcontract.h"

#include "holder_report.h"
#include "process_tree.h"

#include <dlfcn.h>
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
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using contract_tree::process;

struct tmpl {
    std::string aux;
    unsigned fatal = 0;
    unsigned critical = 0;
    uint64_t cookie = 0;
};

struct contract {
    pid_t holder = -1;       // the caller's child; reaped here once it has ended
    int reports = -1;        // read end of the holder's report pipe (non-blocking)
    std::string aux;
    uint64_t cookie = 0;
    bool child_ended = false;
    int child_status = 0;    // as waitpid gives it, once child_ended
    bool empty = false;      // the holder reported that no member is left, or ended
    bool holder_ended = false;  // the report pipe is closed: the holder has ended
    bool abandoned = false;
};

// Never destroyed: threads may still use them while the process ends.
std::mutex &mu = *new std::mutex;
std::map<int, tmpl> &templates = *new std::map<int, tmpl>;
std::map<ctid_t, contract> &contracts = *new std::map<ctid_t, contract>;
std::map<pid_t, ctid_t> &holders = *new std::map<pid_t, ctid_t>;  // holder pid: its contract
std::string &holder_path = *new std::string;
int next_tmpl = 1;
ctid_t next_ctid = 1;

// Spawns in flight by ticket, and the last ticket given; spawn_done is
// notified whenever one is recorded.
std::set<uint64_t> &spawns_in_flight = *new std::set<uint64_t>;
uint64_t last_spawn = 0;
std::condition_variable &spawn_done = *new std::condition_variable;

// Raised when a contract is abandoned: the layer's thread looks again.
int abandon_event = -1;

thread_local int active_tmpl = -1;
thread_local ctid_t latest_ctid = -1;

// How many looks a walk or a signal may take.
const int walks_to_settle = 3;
const int signal_rounds = 100;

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

// The wait status that waitpid would give for a child's end as waitid gave it.
int wait_status(int code, int status)
{
    if (code == CLD_EXITED)
        return (status & 0xff) << 8;
    if (code == CLD_DUMPED)
        return (status & 0x7f) | 0x80;
    if (code == CLD_KILLED)
        return status & 0x7f;
    return 0xffff;  // neither exited nor killed
}

// Takes in every report the holder has written; the lock is held.
void read_reports_locked(contract &c)
{
    while (!c.holder_ended) {
        contract_holder::report r;
        ssize_t n = read(c.reports, &r, sizeof(r));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;  // EAGAIN: nothing more for now
        if (n == 0) {
            c.holder_ended = c.empty = true;
            return;
        }
        if (n != (ssize_t)sizeof(r))
            continue;  // records are written whole; nothing else is sent
        if (r.kind == contract_holder::child_ended) {
            c.child_ended = true;
            c.child_status = wait_status(r.code, r.status);
        } else if (r.kind == contract_holder::empty) {
            c.empty = true;
        }
    }
}

// The holder of a known contract, and whether no member is left, after its
// reports are taken in; false with errno ESRCH for an unknown contract.
bool holder_of(ctid_t id, pid_t *holder, bool *empty)
{
    std::lock_guard<std::mutex> lock(mu);
    contract *c = find_locked(id);
    if (c == nullptr)
        return false;
    read_reports_locked(*c);
    *empty = c->empty;
    *holder = c->holder;
    return true;
}

// Waits up to ms for a report of contract id.
void wait_for_report(ctid_t id, int ms)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mu);
        contract *c = find_locked(id);
        if (c != nullptr && !c->holder_ended)
            fd = c->reports;
    }
    struct pollfd p = {fd, POLLIN, 0};
    poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, ms);
}

bool live(const process &p)
{
    return p.state != 'Z' && p.state != 'X';
}

// The processes below the holder (zombies included), from a walk that
// settled, or the last of a few.
std::vector<process> below(pid_t holder)
{
    std::vector<process> all;
    for (int i = 0; i < walks_to_settle; i++) {
        bool settled;
        all = contract_tree::descendants(holder, &settled, all);
        if (settled)
            break;
    }
    return all;
}

// The path of the holder program: beside the library that holds this code.
const std::string &holder_program()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info;
        if (dladdr(reinterpret_cast<void *>(&ct_spawn), &info) == 0 || info.dli_fname == nullptr)
            return;
        std::string lib = info.dli_fname;
        size_t slash = lib.rfind('/');
        holder_path = (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/" +
                      contract_holder::program_name;
    });
    return holder_path;
}

// The layer's thread: waits on the report pipes of the abandoned contracts
// and forgets each one whose holder has ended, reaping the holder.
void *abandoned_thread(void *)
{
    for (;;) {
        std::vector<struct pollfd> fds = {{abandon_event, POLLIN, 0}};
        std::vector<ctid_t> ids;
        {
            std::lock_guard<std::mutex> lock(mu);
            for (const auto &c : contracts) {
                if (c.second.abandoned) {
                    fds.push_back({c.second.reports, POLLIN, 0});
                    ids.push_back(c.first);
                }
            }
        }
        if (poll(fds.data(), fds.size(), -1) <= 0)
            continue;
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t raised;
            (void)!read(abandon_event, &raised, sizeof(raised));
        }
        for (size_t i = 0; i < ids.size(); i++) {
            if (fds[i + 1].revents == 0)
                continue;
            pid_t ended = -1;
            {
                std::lock_guard<std::mutex> lock(mu);
                contract *c = find_locked(ids[i]);
                if (c == nullptr)
                    continue;
                read_reports_locked(*c);
                if (!c->holder_ended)
                    continue;
                ended = c->holder;
                close(c->reports);
                holders.erase(c->holder);
                contracts.erase(ids[i]);
            }
            waitpid(ended, nullptr, 0);  // it has closed its pipe: it is ending
        }
    }
    return nullptr;
}

// Starts the layer's thread once, with every signal blocked.
void start_abandoned_thread()
{
    static std::once_flag once;
    std::call_once(once, [] {
        abandon_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        sigset_t all, saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        pthread_create(&thread, &attr, abandoned_thread, nullptr);
        pthread_attr_destroy(&attr);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    });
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

// ---- Spawning ------------------------------------------------------------

// The stacks of the processes a spawn starts: each runs only until it executes a program.
const size_t spawn_stack_size = 64 * 1024;
const size_t kernel_sigset_size = _NSIG / 8;

// The descriptor of the spawn's status pipe in the holder-to-be: it
// carries the direct child's pid, then the errno of a failed step, and
// closes when the holder program starts (close-on-exec).
const int status_fd = contract_holder::report_fd + 1;

struct spawn_call {
    int (*child)(void *);
    void *arg;
    unsigned char *child_stack_top;  // the direct child's stack
    int report_fd;                   // the write end of the report pipe
    int status_fd;                   // the write end of the status pipe
    const char *holder_path;
    char fatal_text[24];
};

// Decimal text of a non-negative number, with only async-signal-safe steps.
void decimal(unsigned long n, char *out)
{
    char digits[24];
    int len = 0;
    do {
        digits[len++] = (char)('0' + n % 10);
        n /= 10;
    } while (n != 0 && len < 23);
    for (int i = 0; i < len; i++)
        out[i] = digits[len - 1 - i];
    out[len] = '\0';
}

// The direct child: the caller's function.
int child_trampoline(void *p)
{
    auto *call = static_cast<spawn_call *>(p);
    return call->child(call->arg);
}

// What the holder-to-be tells the caller through the status pipe: a pid or an errno.
void tell(int fd, int32_t value)
{
    while (write(fd, &value, sizeof(value)) < 0 && errno == EINTR)
        ;
}

// The holder-to-be, sharing the suspended caller's memory: only
// async-signal-safe calls, and nothing written to that memory (an emulator
// may start it as a copy, without suspending the caller). It becomes a
// subreaper before the direct child exists, so nothing the child starts
// can ever be re-parented past it.
int holder_trampoline(void *p)
{
    auto *call = static_cast<spawn_call *>(p);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        tell(call->status_fd, 0);
        tell(call->status_fd, errno);
        _exit(127);
    }
    setpgid(0, 0);
    pid_t child = clone(child_trampoline, call->child_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, call);
    if (child < 0) {
        tell(call->status_fd, 0);
        tell(call->status_fd, errno);
        _exit(127);
    }
    tell(call->status_fd, child);
    char pid_text[24];
    decimal((unsigned long)child, pid_text);
    const char *argv[] = {call->holder_path, pid_text, call->fatal_text, nullptr};
    // Only the report pipe, as descriptor 3, the status pipe as 4 (closed
    // by the exec), and the null device on 0 to 2. Both pipes go out of the
    // way first, so that neither is where the other is to go.
    int report_copy = fcntl(call->report_fd, F_DUPFD_CLOEXEC, 10);
    int status_copy = fcntl(call->status_fd, F_DUPFD_CLOEXEC, 10);
    int null_fd = -1;
    if (report_copy < 0 || status_copy < 0) {
        tell(call->status_fd, errno);
    } else if (dup3(status_copy, status_fd, O_CLOEXEC) < 0) {
        tell(status_copy, errno);
    } else if (dup2(report_copy, contract_holder::report_fd) < 0 ||
               fcntl(contract_holder::report_fd, F_SETFD, 0) != 0 || (null_fd = open("/dev/null", O_RDWR)) < 0 ||
               dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0 ||
               syscall(SYS_close_range, (unsigned)status_fd + 1, ~0U, 0U) != 0) {
        tell(status_fd, errno);
    } else {
        execv(argv[0], const_cast<char *const *>(argv));
        tell(status_fd, errno);
    }
    // No holder: the child must not run on outside any contract.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    _exit(127);
}

// The direct child's pid as the holder-to-be told it, or -1 with *err set:
// a step failed (or it ended without a word). The status pipe ends when the
// holder program has started, which the vfork has waited for already; the
// wait covers an emulator that starts the holder-to-be as a copy.
pid_t spawn_status(int fd, int *err)
{
    int32_t values[2];
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, reinterpret_cast<char *>(values) + got, sizeof(values) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
        if (got == sizeof(values))
            break;
    }
    if (got == sizeof(values[0]) && values[0] > 0)
        return values[0];
    *err = got == sizeof(values) ? values[1] : ECHILD;
    return -1;
}

// A plain child of the caller, in no contract.
pid_t spawn_plain(int (*child)(void *), void *arg)
{
    spawn_call call = {};
    call.child = child;
    call.arg = arg;
    alignas(64) unsigned char stack[spawn_stack_size];
    return clone(child_trampoline, stack + sizeof(stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &call);
}

// Starts holder and direct child for the template t; the child's pid, or
// -1 with errno. Every signal is blocked (the caller's handlers must not
// run on the shared memory).
pid_t spawn_held(int (*child)(void *), void *arg, const tmpl &t, pid_t *holder, int *reports)
{
    const std::string &program = holder_program();
    if (program.empty()) {
        errno = ENOENT;
        return -1;
    }
    int report_pipe[2], status_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
        close(report_pipe[0]);
        close(report_pipe[1]);
        return -1;
    }
    fcntl(report_pipe[0], F_SETFL, O_NONBLOCK);
    spawn_call call = {};
    call.child = child;
    call.arg = arg;
    call.report_fd = report_pipe[1];
    call.status_fd = status_pipe[1];
    call.holder_path = program.c_str();
    decimal(t.fatal, call.fatal_text);
    alignas(64) unsigned char holder_stack[spawn_stack_size];
    alignas(64) unsigned char child_stack[spawn_stack_size];
    call.child_stack_top = child_stack + sizeof(child_stack);
    pid_t h = clone(holder_trampoline, holder_stack + sizeof(holder_stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &call);
    int err = errno;
    close(report_pipe[1]);
    close(status_pipe[1]);
    pid_t child_pid = h < 0 ? -1 : spawn_status(status_pipe[0], &err);
    close(status_pipe[0]);
    if (child_pid < 0) {
        if (h > 0)
            waitpid(h, nullptr, 0);
        close(report_pipe[0]);
        errno = err;
        return -1;
    }
    *holder = h;
    *reports = report_pipe[0];
    return child_pid;
}

} // namespace

extern "C" {

int ct_tmpl_open(void)
{
    holder_program();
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
    tmpl t;
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = templates.find(active_tmpl);
        if (it != templates.end()) {
            t = it->second;
            ticket = ++last_spawn;
            spawns_in_flight.insert(ticket);
        }
    }
    // No handler of the caller's may run on the shared memory: every signal
    // stays blocked until the direct child sets a mask of its own (the holder
    // keeps them blocked).
    sigset_t all, saved;
    sigfillset(&all);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved, kernel_sigset_size);
    pid_t holder = -1;
    int reports = -1;
    pid_t pid = ticket == 0 ? spawn_plain(child, arg) : spawn_held(child, arg, t, &holder, &reports);
    int err = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, nullptr, kernel_sigset_size);
    if (ticket != 0) {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (pid > 0) {
                ctid_t id = next_ctid++;
                contract &c = contracts[id];
                c.holder = holder;
                c.reports = reports;
                c.aux = t.aux;
                c.cookie = t.cookie;
                holders[holder] = id;
                latest_ctid = id;
            }
            spawns_in_flight.erase(ticket);
        }
        spawn_done.notify_all();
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
    pid_t holder;
    bool empty;
    if (!holder_of(id, &holder, &empty))
        return -1;
    if (empty)
        return 0;
    // The live members; when none lives, those that ended and are not reaped
    // yet: the holder reports the end before it reaps the last one, so an
    // empty walk means the report is there now.
    std::vector<process> found = below(holder), live_ones, ended;
    for (const process &p : found)
        (live(p) ? live_ones : ended).push_back(p);
    const std::vector<process> &members = !live_ones.empty() ? live_ones : ended;
    if (members.empty() && holder_of(id, &holder, &empty) && empty)
        return 0;
    size_t i = 0;
    for (auto m = members.begin(); m != members.end() && i < max; ++m)
        pids[i++] = m->pid;
    return (int)members.size();
}

int ct_child_status(ctid_t id, int *status)
{
    std::lock_guard<std::mutex> lock(mu);
    contract *c = find_locked(id);
    if (c == nullptr)
        return -1;
    read_reports_locked(*c);
    if (c->child_ended) {
        *status = c->child_status;
        return 0;
    }
    errno = c->holder_ended ? ECHILD : EAGAIN;
    return -1;
}

int ct_wait(ctid_t id, int ms)
{
    pid_t holder;
    bool empty;
    if (!holder_of(id, &holder, &empty))
        return -1;
    if (!empty)
        wait_for_report(id, ms);
    return 0;
}

int ct_sigsend(ctid_t id, int sig)
{
    pid_t holder;
    bool empty;
    if (!holder_of(id, &holder, &empty))
        return -1;
    if (empty)
        return 0;
    // Rounds until one finds the same live members as the round before, all
    // signalled, in a walk that settled: a member that was still forking,
    // or ending while its children moved to the holder, changes the set.
    typedef std::set<std::pair<pid_t, unsigned long long>> process_set;
    process_set signalled, before;
    for (int round = 0; round < signal_rounds; round++) {
        if (round > 0 && (!holder_of(id, &holder, &empty) || empty))
            break;
        bool settled;
        process_set found;
        for (const process &p : contract_tree::descendants(holder, &settled)) {
            if (!live(p))
                continue;
            found.insert({p.pid, p.start});
            if (signalled.count({p.pid, p.start}) == 0 && contract_tree::signal_process(p.pid, p.start, sig))
                signalled.insert({p.pid, p.start});
        }
        bool all_signalled = true;
        for (const auto &p : found)
            all_signalled = all_signalled && signalled.count(p) != 0;
        if (settled && all_signalled && found == before)
            break;
        before = found;
    }
    return (int)signalled.size();
}

int ct_abandon(ctid_t id)
{
    std::lock_guard<std::mutex> lock(mu);
    contract *c = find_locked(id);
    if (c == nullptr)
        return -1;
    c->abandoned = true;
    start_abandoned_thread();
    uint64_t one = 1;
    (void)!write(abandon_event, &one, sizeof(one));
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

ctid_t ct_pr_contract(pid_t pid, pid_t ppid, unsigned long long start)
{
    pid_t self = getpid();
    // Up the ancestors to the nearest holder: one of ours names the
    // contract, any other (of an earlier run of the caller, or of another
    // process; not a child of ours, whose spawn may still be in flight)
    // makes the process one of a contract the caller does not know. A
    // parent started no later than its child; one that did not has ended
    // and its pid is another process's: the process has been re-parented
    // meanwhile, so its own parent is read again and the walk repeated.
    for (int attempt = 0; attempt < walks_to_settle; attempt++) {
        pid_t below = pid, up = ppid;
        unsigned long long below_start = start;
        bool sure = true;
        for (int depth = 0; depth < 4096 && up > 0 && sure; depth++) {
            std::unique_lock<std::mutex> lock(mu);
            auto h = holders.find(up);
            if (h != holders.end())
                return h->second;
            if (up == self) {
                // below is a child of the caller and no holder known: one whose spawn is in flight?
                uint64_t upto = last_spawn;
                spawn_done.wait(lock, [upto] { return spawns_in_flight.empty() || *spawns_in_flight.begin() > upto; });
                h = holders.find(below);
                return h != holders.end() && below != pid ? h->second : -1;
            }
            lock.unlock();
            process p;
            if (up == 1 || !contract_tree::read_process(up, &p) || p.start > below_start) {
                sure = up == 1;  // the top of the process tree, or a parent that ended meanwhile
                break;
            }
            if (contract_tree::is_holder(p) && p.ppid != self)
                return CT_FOREIGN;
            below = up;
            below_start = p.start;
            up = p.ppid;
        }
        if (sure)
            return -1;
        process now;
        if (!contract_tree::read_process(pid, &now) || now.start != start)
            return -1;  // the process itself has ended
        ppid = now.ppid;
    }
    return -1;
}

} // extern "C"
