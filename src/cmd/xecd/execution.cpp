// Running one script: the child starts in a process contract of its own,
// its standard output and error are captured through pipes while the
// time-out runs, the whole contract is waited for, and past the time-out
// the description's kill sequence is worked through.
//
// The child empties its signal mask and gives every signal its default
// action before it runs the executable (the worker that forks it keeps
// SIGTERM blocked). The contract's holder reaps the child and every
// process the child starts, and tells the child's status; every
// descendant stays in the contract until it ends, so the wait, the member
// lists and the kill steps see it wherever it went. The contract carries
// the cookie of the execution's hidden arguments, so the texts of its
// processes, and only those, are masked with them.
//
// The child starts without a copy of the daemon's memory (vfork semantics):
// copying a threaded daemon's page tables, and the copy-on-write faults
// after it, cost more than a trivial script itself. Each look at the
// members comes after the holder's next report or 100 ms, whichever is
// first, so a child that is only finishing its exit is seen to have ended
// without a walk of the processes.

#include "xecd.h"
#include "xecd_execution.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <libcontract.h>
#include <plat_root.h>
#include <procfs.h>

namespace {

const size_t first_buffer = 4096;
const size_t largest_buffer = 1073741824;  // 1 GiB with the NUL
const int member_poll_ms = 100;

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// In the child, before anything else: default actions, empty mask, the
// pipes as standard output and error, /dev/null as standard input, nothing
// else open, the descriptor limit the daemon started with. Only
// async-signal-safe calls.
void prepare_child(int out_fd, int err_fd)
{
    if (xecd_script_nofile_set)
        setrlimit(RLIMIT_NOFILE, &xecd_script_nofile);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0 && in != 0) {
        dup2(in, 0);
        close(in);
    }
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    syscall(SYS_close_range, 3U, ~0U, 0U);
}

// What the child needs, all made before it starts.
struct child_plan {
    const char *exe;
    const char **argv;
    int out_fd;
    int err_fd;
    bool nonblock;
};

// The child: shares the daemon's memory until execv, so it only makes
// async-signal-safe calls. A non-blocking script runs in a grandchild made
// by the bare system call (a full copy of its own; nothing of the C
// library's fork handling runs on the shared memory) and the middle process
// exits with status 0 at once.
int run_child(void *arg)
{
    const auto *plan = static_cast<const child_plan *>(arg);
    prepare_child(plan->out_fd, plan->err_fd);
    if (plan->nonblock) {
        long grandchild = syscall(SYS_clone, (unsigned long)SIGCHLD, 0UL, 0UL, 0UL, 0UL);
        if (grandchild < 0)
            _exit(1);
        if (grandchild > 0)
            _exit(0);
    }
    execv(plan->exe, const_cast<char *const *>(plan->argv));
    _exit(1);
}

int activate_contract(xecd_script_t *script, uint64_t cookie, xecd_error_t **errors)
{
    int tmpl = ct_tmpl_open();
    if (tmpl < 0) {
        INFO_MSG(INFO_ERROR, "Failed to open %s: %s\n", "/system/contract/process/template", strerror(errno));
        set_err(INFO_ERROR, errors, EIO, nullptr, "Unable to open contract template");
        return -1;
    }
    const char *step = nullptr;
    if (ct_pr_tmpl_set_svc_aux(tmpl, script->script_name) != 0)
        step = "Unable to set process contract aux: %s";
    else if (ct_pr_tmpl_set_fatal(tmpl, CT_PR_EV_SIGNAL | CT_PR_EV_HWERR) != 0)
        step = "Unable to set process contract fatal events: %s";
    else if (ct_tmpl_set_critical(tmpl, CT_PR_EV_SIGNAL | CT_PR_EV_HWERR) != 0)
        step = "Unable to set process contract critical events: %s";
    else if (ct_tmpl_set_cookie(tmpl, cookie) != 0)
        step = "Unable to set process contract cookie: %s";
    else if (ct_tmpl_activate(tmpl) != 0)
        step = "Unable to activate process contract template: %s";
    if (step == nullptr)
        return tmpl;
    int err = errno;
    char text[256];
    snprintf(text, sizeof(text), step, strerror(err));
    set_err(INFO_ERROR, errors, EIO, nullptr, "%s", text);
    ct_tmpl_close(tmpl);
    return -1;
}

void end_contract(int tmpl, ctid_t ctid, xecd_error_t **errors)
{
    if (ct_tmpl_clear(tmpl) != 0)
        set_err(INFO_ERROR, errors, EIO, nullptr, "Unable to clear active contract template");
    ct_tmpl_close(tmpl);
    if (ctid < 0)
        return;
    DEBUG_MSG(XECD_DEBUG_CONTRACT, "Ending contract %llu\n", (unsigned long long)ctid);
    if (ct_abandon(ctid) != 0)
        set_err(INFO_ERROR, errors, EIO, nullptr, "Unable to abandon contract %llu", (unsigned long long)ctid);
}

// The members as text lines and statistics; false when they cannot be listed.
bool contract_state(ctid_t ctid, std::string *text, json_t **data)
{
    pid_t pids[1024];
    int n = ct_members(ctid, pids, 1024);
    if (n < 0) {
        DEBUG_MSG(XECD_DEBUG_CONTRACT, "Failed to get contract members: %s\n", strerror(errno));
        return false;
    }
    json_t *stats = json_object();
    if (stats == nullptr) {
        INFO_MSG(INFO_ERROR, "Unable to allocate contract members object\n");
        return false;
    }
    text->clear();
    for (int i = 0; i < n && i < 1024; i++) {
        char dir[32];
        snprintf(dir, sizeof(dir), "%d", (int)pids[i]);
        psinfo_t ps;
        if (read_procfile(dir, "psinfo", &ps, sizeof(ps)) != 0) {
            DEBUG_MSG(XECD_DEBUG_CONTRACT, "Unable to get process information for PID %llu\n",
                      (unsigned long long)pids[i]);
            continue;
        }
        *text += "    PID " + std::to_string(pids[i]) + " : " +
                 process_text(ps.pr_contract, ps.pr_fname, sizeof(ps.pr_fname)) + " [" +
                 process_text(ps.pr_contract, ps.pr_psargs, sizeof(ps.pr_psargs)) + "]\n";
        if (json_object_set_new(stats, dir, process_stats_json(pids[i])) != 0)
            INFO_MSG(INFO_WARN, "Unable to add stats for process %llu", (unsigned long long)pids[i]);
    }
    if (!text->empty())
        text->pop_back();
    *data = stats;
    return true;
}

// 0 when the contract has no member left within timeout milliseconds.
int wait_contract_timeout(ctid_t ctid, int timeout)
{
    DEBUG_MSG(XECD_DEBUG_CONTRACT, "Waiting for contract %llu to finish, timeout %dms\n", (unsigned long long)ctid,
              timeout);
    if (timeout < 1)
        return -1;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int pass = 0;; pass++) {
        int left = timeout_remaining(timeout, &start);
        ct_wait(ctid, left < member_poll_ms ? left : member_poll_ms);
        pid_t pids[1024];
        int n = ct_members(ctid, pids, 1024);
        if (n < 0) {
            DEBUG_MSG(XECD_DEBUG_CONTRACT, "Failed to get members of  contract %llu: %s\n", (unsigned long long)ctid,
                      strerror(errno));
            return -1;
        }
        if (n == 0) {
            DEBUG_MSG(XECD_DEBUG_CONTRACT, "All processes in contract %llu have terminated.\n",
                      (unsigned long long)ctid);
            return 0;
        }
        left = timeout_remaining(timeout, &start);
        if (left <= 0)
            return -1;
        if (pass % 10 == 9 && get_info_level() >= INFO_DEBUG) {
            std::string text;
            json_t *data = nullptr;
            if (contract_state(ctid, &text, &data))
                DEBUG_MSG(XECD_DEBUG_CONTRACT, "There are %d members in contract %llu with %ds left:\n%s\n", n,
                          (unsigned long long)ctid, left / 1000, text.c_str());
            json_decref(data);
        }
    }
}

int signal_contract_and_wait(xecd_script_t *script, ctid_t ctid, const contract_killer_desc_t *step,
                             xecd_error_t **errors)
{
    std::string text;
    json_t *data = nullptr;
    if (!contract_state(ctid, &text, &data))
        set_err(INFO_WARN, errors, EIO, nullptr, "Unable to get contract state for CTID %llu",
                (unsigned long long)ctid);
    if (step->sig > 0) {
        set_err(INFO_ERROR, errors, ETIMEDOUT, data, "Sending signal %d to the following members of CTID %llu:\n%s",
                step->sig, (unsigned long long)ctid, text.c_str());
        ct_sigsend(ctid, step->sig);
    } else {
        set_err(INFO_ERROR, errors, ETIMEDOUT, data, "No signal to send to the following members of CTID %llu:\n%s",
                (unsigned long long)ctid, text.c_str());
    }
    json_decref(data);
    if (wait_contract_timeout(ctid, step->timeout * 1000) != 0)
        return -1;
    if (step->sig > 0)
        DEBUG_MSG(XECD_DEBUG_CONTRACT, "%s CTID %llu terminated on signal %d\n", script->script_name,
                  (unsigned long long)ctid, step->sig);
    else
        DEBUG_MSG(XECD_DEBUG_CONTRACT, "%s CTID %llu terminated in any case\n", script->script_name,
                  (unsigned long long)ctid);
    return 0;
}

// The direct child's end as its holder reported it; a status that was not
// reported is never used.
xecd_exec_state_t classify_exit(xecd_script_t *script, ctid_t ctid, pid_t pid, int *exit_status,
                                xecd_error_t **errors)
{
    int status;
    if (ct_child_status(ctid, &status) != 0) {
        set_err(INFO_ERROR, errors, EIO, nullptr, "Failed to get status of %s pid %llu: %s", script->script_name,
                (unsigned long long)pid, errno == EAGAIN ? "still running" : strerror(errno));
        return XECD_EXEC_FAILED;
    }
    if (WIFEXITED(status)) {
        *exit_status = WEXITSTATUS(status);
        DEBUG_MSG(XECD_DEBUG_CONTRACT, "%s pid %llu exited  normally with status %d\n", script->script_name,
                  (unsigned long long)pid, *exit_status);
        return XECD_EXEC_COMPLETE;
    }
    if (WIFSIGNALED(status)) {
        set_err(INFO_ERROR, errors, EIO, nullptr, "%s pid %llu exited due to signal %d", script->script_name,
                (unsigned long long)pid, WTERMSIG(status));
        return XECD_EXEC_DIED;
    }
    set_err(INFO_ERROR, errors, EIO, nullptr, "%s pid %llu exited for unknown reason", script->script_name,
            (unsigned long long)pid);
    return XECD_EXEC_ABNORMAL_EXIT;
}

xecd_exec_state_t wait_for_contract(xecd_script_t *script, ctid_t ctid, pid_t pid, int timeout, int *exit_status,
                                    xecd_error_t **errors)
{
    if (wait_contract_timeout(ctid, timeout) == 0)
        return classify_exit(script, ctid, pid, exit_status, errors);
    json_t *stats = system_stats_json();
    set_err(INFO_ERROR, errors, ETIMEDOUT, stats, "Script %s (CTID %llu) failed to terminate normally after %ds",
            script->script_name, (unsigned long long)ctid, script->script_timeout);
    json_decref(stats);
    for (const contract_killer_desc_t *step = script->script_killsigs; step != nullptr; step = step->next) {
        if (signal_contract_and_wait(script, ctid, step, errors) == 0)
            return XECD_EXEC_TIMEDOUT;
    }
    std::string text;
    json_t *data = nullptr;
    if (contract_state(ctid, &text, &data))
        set_err(INFO_ERROR, errors, EIO, data, "Unable to terminate the following contract members of CTID %llu:\n%s",
                (unsigned long long)ctid, text.c_str());
    else
        set_err(INFO_WARN, errors, EIO, nullptr, "Unable to get contract state for unterminated CTID %llu",
                (unsigned long long)ctid);
    json_decref(data);
    return XECD_EXEC_WONTDIE;
}

// Reads what is readable on one stream; false when the stream is finished.
bool read_stream(pipe_desc_t *p, xecd_error_t **errors)
{
    int avail = 0;
    if (ioctl(p->pipe_fd, FIONREAD, &avail) != 0) {
        set_err(INFO_ERROR, errors, EIO, nullptr, "FIONREAD failed on %s pipe: %s", p->pipe_name, strerror(errno));
        return false;
    }
    size_t want = avail > 0 ? (size_t)avail : 1;  // 0 readable on a hang-up: read to see the end
    if (p->pipe_datasz + want + 1 > p->pipe_bufsz) {
        size_t need = p->pipe_datasz + want + 1;
        if (need > largest_buffer) {
            set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Output from %s pipe is too large", p->pipe_name);
            return false;
        }
        size_t size = p->pipe_bufsz != 0 ? p->pipe_bufsz : first_buffer;
        while (size < need)
            size *= 2;
        if (size > largest_buffer)
            size = largest_buffer;
        DEBUG_MSG(XECD_DEBUG_COMMAND, "Insufficient buffer, reallocate to %zd (need %zd, have %zd)\n", (ssize_t)size,
                  (ssize_t)need, (ssize_t)p->pipe_bufsz);
        char *grown = static_cast<char *>(realloc(p->pipe_data, size));
        if (grown == nullptr) {
            set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to reallocate %s pipe data", p->pipe_name);
            return false;
        }
        p->pipe_data = grown;
        p->pipe_bufsz = size;
    }
    ssize_t n = read(p->pipe_fd, p->pipe_data + p->pipe_datasz, want);
    if (n > 0) {
        p->pipe_datasz += (size_t)n;
        return true;
    }
    if (n == 0) {
        DEBUG_MSG(XECD_DEBUG_COMMAND, "Finished reading data from %s pipe\n", p->pipe_name);
        return false;
    }
    if (errno == EINTR) {
        DEBUG_MSG(XECD_DEBUG_COMMAND, "Interrupted read on %s pipe\n", p->pipe_name);
        return true;
    }
    set_err(INFO_ERROR, errors, EIO, nullptr, "Read failed on %s pipe: %s", p->pipe_name, strerror(errno));
    return false;
}

} // namespace

struct rlimit xecd_script_nofile = {};
bool xecd_script_nofile_set = false;

extern "C" {

int timeout_remaining(int initial_timeout, const struct timespec *start)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to get highres time for timer\n");
        return 0;
    }
    long long elapsed = (long long)(now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec + 500000) / 1000000;
    long long left = (long long)initial_timeout - elapsed;
    return left > 0 ? (int)left : 0;
}

int read_pipes(pipe_desc_t *pipes, int n, int initial_timeout, const struct timespec *start, xecd_error_t **errors)
{
    std::vector<bool> open(n, true);
    for (;;) {
        std::vector<struct pollfd> fds;
        std::vector<int> which;
        for (int i = 0; i < n; i++) {
            if (open[i]) {
                fds.push_back({pipes[i].pipe_fd, POLLIN | POLLHUP, 0});
                which.push_back(i);
            }
        }
        if (fds.empty())
            break;
        int left = timeout_remaining(initial_timeout, start);
        DEBUG_MSG(XECD_DEBUG_COMMAND, "Poll for data on %d pipes with timeout %dms\n", (int)fds.size(), left);
        int rc = poll(fds.data(), fds.size(), left);
        if (rc < 0 && errno == EINTR) {
            DEBUG_MSG(XECD_DEBUG_COMMAND, "Poll on data pipes interrupted\n");
            continue;
        }
        if (rc < 0) {
            set_err(INFO_ERROR, errors, EIO, nullptr, "Poll failed on data pipes with %dms remaining: %s", left,
                    strerror(errno));
            break;
        }
        if (rc == 0) {
            DEBUG_MSG(XECD_DEBUG_COMMAND, "Read of data pipes timed out with %dms remaining\n", left);
            break;
        }
        for (size_t k = 0; k < fds.size(); k++)
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_stream(&pipes[which[k]], errors))
                open[which[k]] = false;
    }
    for (int i = 0; i < n; i++) {
        if (pipes[i].pipe_data != nullptr) {
            pipes[i].pipe_data[pipes[i].pipe_datasz] = '\0';
            DEBUG_MSG(XECD_DEBUG_COMMAND, "Returning %zd bytes from %s pipe\n", (ssize_t)pipes[i].pipe_datasz,
                      pipes[i].pipe_name);
        }
    }
    return 0;
}

xecd_exec_state_t execute_command(xecd_script_t *script, const char **argv, char **out_str, char **err_str,
                                  int *exit_status, xecd_error_t **errors)
{
    *out_str = *err_str = nullptr;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) {
        set_err(INFO_ERROR, errors, EIO, nullptr, "Failed to create output pipe: %s", strerror(errno));
        return XECD_EXEC_FAILED;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        set_err(INFO_ERROR, errors, EIO, nullptr, "Failed to create error pipe: %s", strerror(errno));
        close_fd(&out[0]);
        close_fd(&out[1]);
        return XECD_EXEC_FAILED;
    }
    auto close_all = [&] {
        for (int *fd : {&out[0], &out[1], &err[0], &err[1]})
            close_fd(fd);
    };
    hidden_arguments hidden(hidden_argument_texts(argv, script->script_redact_argv));
    int tmpl = activate_contract(script, hidden.cookie(), errors);
    if (tmpl < 0) {
        close_all();
        return XECD_EXEC_FAILED;
    }
    std::string exe = plat_path(script->script_path);  // made before: the child only calls safe functions
    child_plan plan = {exe.c_str(), argv, out[1], err[1], script->script_nonblock != B_FALSE};
    pid_t pid = ct_spawn(run_child, &plan);
    if (pid < 0) {
        set_err(INFO_ERROR, errors, EIO, nullptr, "Failed to fork");
        end_contract(tmpl, -1, errors);
        close_all();
        return XECD_EXEC_FAILED;
    }
    ctid_t ctid = ct_latest();
    if (ctid < 0) {
        // Without its contract the child cannot be followed: it is stopped at
        // once (its holder reaps it).
        set_err(INFO_ERROR, errors, EIO, nullptr, "Unable to get contract ID");
        kill(pid, SIGKILL);
        end_contract(tmpl, -1, errors);
        close_all();
        return XECD_EXEC_FAILED;
    }
    hidden.bind(ctid);
    INFO_MSG(INFO_INFO, "'%s' is running in contract %llu\n", script->script_name, (unsigned long long)ctid);
    close_fd(&out[1]);
    close_fd(&err[1]);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int timeout = script->script_timeout * 1000;
    pipe_desc_t pipes[2] = {{"stdout", out[0], nullptr, 0, 0}, {"stderr", err[0], nullptr, 0, 0}};
    read_pipes(pipes, 2, timeout, &start, errors);
    *out_str = pipes[0].pipe_data;
    *err_str = pipes[1].pipe_data;
    xecd_exec_state_t state =
        wait_for_contract(script, ctid, pid, timeout_remaining(timeout, &start), exit_status, errors);
    end_contract(tmpl, ctid, errors);
    close_all();
    return state;
}

} // extern "C"
