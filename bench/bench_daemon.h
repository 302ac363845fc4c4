// Shared by the benchmarks that run a daemon as a child process and talk to
// it as its clients do: a network of their own, starting the child, and a
// request socket to it.

#ifndef BENCH_DAEMON_H
#define BENCH_DAEMON_H

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

extern char **environ;

namespace bench {

// Moves the calling thread into a network namespace of its own with its
// loopback up, so that the daemons' fixed ports meet no other run's; the
// threads and processes it starts afterwards inherit it. Called first thing,
// before any thread exists. False (and the machine's network kept) when it
// may not, as for a user other than root.
inline bool own_network()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    struct ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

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
