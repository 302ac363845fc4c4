// Shared by the benchmarks that run a daemon as a child process and talk to
// it as its clients do: starting the child, and a request socket to it.

#ifndef BENCH_DAEMON_H
#define BENCH_DAEMON_H

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

extern char **environ;

namespace bench {

// A REQ socket connected to url with both time-outs; any_size: it takes
// answers of any size. -1 when it cannot be had.
inline int connect_req(const std::string &url, int timeout_ms, bool any_size = false)
{
    int s = nn_socket(AF_SP, NN_REQ);
    if (s < 0)
        return -1;
    int unlimited = -1;
    nn_setsockopt(s, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
    nn_setsockopt(s, NN_SOL_SOCKET, NN_SNDTIMEO, &timeout_ms, sizeof(timeout_ms));
    if (any_size)
        nn_setsockopt(s, NN_SOL_SOCKET, NN_RCVMAXSIZE, &unlimited, sizeof(unlimited));
    if (nn_connect(s, url.c_str()) < 0) {
        nn_close(s);
        return -1;
    }
    return s;
}

// Starts exe with args and, before this process's environment, env; its
// standard error goes to log (unless empty). The child dies with this
// process and inherits none of its descriptors but the first three.
// Everything the child needs is built before the fork: between fork and
// exec it makes only async-signal-safe calls, as this process has threads.
// The child's pid, or -1.
inline pid_t spawn(const std::string &exe, const std::vector<std::string> &args, const std::vector<std::string> &env,
                   const std::string &log)
{
    std::vector<char *> argv{const_cast<char *>(exe.c_str())};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    for (char **e = environ; *e != nullptr; e++)
        envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
        if (getppid() != parent)
            _exit(127);
        if (!log.empty()) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0)
                dup2(fd, 2);
        }
        syscall(SYS_close_range, 3U, ~0U, 0U);  // none of the clients' sockets
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

} // namespace bench

#endif
