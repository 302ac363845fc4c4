// The holder of one process contract: a child subreaper above the
// contract's direct child, so that every process the direct child starts,
// whatever it does (a new session or group, a double fork, a parent that
// exits at once), stays below the holder until it ends: when its parent
// ends, it is re-parented to the holder, never out of the contract.
//
// The holder reaps every process that ends below it, reports the direct
// child's end and, once nothing is left below it, that the contract is
// empty, and then ends itself (holder_report.h). The last member is
// reaped only after that report, so a member list always finds either a
// process below the holder or the report. With a fatal event set
// (signal or hardware error), the death of a member by a signal makes it
// kill every process below it, again and again until none is left, so
// members that fork meanwhile are killed too.
//
// It starts no process of its own and runs with every signal blocked, as the library started it: no signal
// but SIGKILL and SIGSTOP reaches it, and a write to the report pipe after
// the library's end fails with EPIPE instead of ending it.

#include "holder_report.h"
#include "process_tree.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace {

const unsigned fatal_signal = 0x10;  // CT_PR_EV_SIGNAL
const unsigned fatal_hwerr = 0x20;   // CT_PR_EV_HWERR
const long kill_retry_ns = 10 * 1000 * 1000;

// Writes the reports whole, in one write (they are shorter than PIPE_BUF
// together), so that a reader woken by the first finds the rest too.
void send_reports(const contract_holder::report *reports, size_t count)
{
    if (count == 0)
        return;
    while (write(contract_holder::report_fd, reports, count * sizeof(*reports)) < 0 && errno == EINTR)
        ;
}

void send_empty()
{
    contract_holder::report r = {contract_holder::empty, 0, 0, 0};
    send_reports(&r, 1);
}

// SIGKILL to every live process below the holder.
void kill_all()
{
    bool settled;
    for (const contract_tree::process &p : contract_tree::descendants(getpid(), &settled))
        if (p.state != 'Z' && p.state != 'X')
            contract_tree::signal_process(p.pid, p.start, SIGKILL);
}

// True when ended is the holder's only child: then nothing else is below
// it (a process below the holder is a live child's descendant, or was
// re-parented to the holder before its parent became a zombie), and
// nothing new can come.
bool only_child(pid_t ended)
{
    std::vector<pid_t> children;
    contract_tree::children_of(getpid(), &children);
    for (pid_t pid : children)
        if (pid != ended)
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    pid_t child = (pid_t)atol(argv[1]);
    unsigned fatal = (unsigned)strtoul(argv[2], nullptr, 0);
    bool killing = false;
    for (;;) {
        // An ended process is looked at before it is reaped, so that the
        // contract is reported empty while its last member is still there
        // to see: whoever lists the members finds a process or the report.
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | (killing ? WNOHANG : 0)) != 0) {
            if (errno == EINTR)
                continue;
            break;  // ECHILD: nothing is below
        }
        if (info.si_pid == 0) {
            // Killing, and nothing has ended since the last round: a process
            // may have been forked or re-parented meanwhile.
            struct timespec pause = {0, kill_retry_ns};
            nanosleep(&pause, nullptr);
            kill_all();
            continue;
        }
        pid_t ended = info.si_pid;
        if ((fatal & (fatal_signal | fatal_hwerr)) != 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED))
            killing = true;
        if (killing)
            kill_all();
        bool last = only_child(ended);
        contract_holder::report reports[2];
        size_t count = 0;
        if (ended == child)
            reports[count++] = {contract_holder::child_ended, child, info.si_code, info.si_status};
        if (last)
            reports[count++] = {contract_holder::empty, 0, 0, 0};
        send_reports(reports, count);
        siginfo_t reaped = {};
        while (waitid(P_PID, (id_t)ended, &reaped, WEXITED) != 0 && errno == EINTR)
            ;
        if (last)
            _exit(0);
    }
    send_empty();
    _exit(0);
}
