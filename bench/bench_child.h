// Shared by the benchmarks that measure one size per process: the sizes to
// run, and running one size in a forked child with its own temporary
// machine root, so that each size starts from a fresh daemon state and its
// peak memory is its own.

#ifndef BENCH_CHILD_H
#define BENCH_CHILD_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "bench_quick.h"

namespace bench {

// The sizes named on the command line (for profiling one of them), else
// 1,000, 10,000 and 100,000; in the quick form 1,000 alone.
inline std::vector<long> sizes(int argc, char **argv)
{
    std::vector<long> out;
    for (int i = 1; i < argc; i++)
        out.push_back(atol(argv[i]));
    if (out.empty())
        out = quick() ? std::vector<long>{1000} : std::vector<long>{1000, 10000, 100000};
    return out;
}

// Runs run(n, root) in a child process under a new directory "<prefix>XXXXXX"
// (removed afterwards) and stores its record in *out; false when the child
// failed or sent no record.
template <class Result>
bool run_in_child(long n, const char *prefix, Result (*run)(long, const std::string &), Result *out)
{
    static_assert(std::is_trivially_copyable_v<Result>, "the record crosses a pipe");
    std::string tmpl = std::string(prefix) + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return false;
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Result r = run(n, tmpl);
        ssize_t w = write(fds[1], &r, sizeof(r));
        _exit(w == (ssize_t)sizeof(r) ? 0 : 1);
    }
    close(fds[1]);
    ssize_t got = pid > 0 ? read(fds[0], out, sizeof(*out)) : -1;
    close(fds[0]);
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return got == (ssize_t)sizeof(*out) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace bench

#endif
