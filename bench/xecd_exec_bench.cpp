// xecd's synchronous execution of a trivial declared script against its
// baseline: the same script started with posix_spawn, its output read and
// waitpid by the benchmark itself, plus one bare nanomsg request/reply
// round trip. Then executions per second with 8 concurrent clients against
// 8 threads of the baseline. Target: the latency at most 2 times the
// baseline's sum.
//
// Only successful runs count: an execution whose answer is missing, late or
// not "COMPLETE" (or a baseline run that fails) is left out of the figures
// and counted as a failure; a run with any failure says so and exits 1.
//
// The machine root lies on a memory file system (/dev/shm) unless the
// first argument names another folder (to measure it on disk); the
// benchmark moves into a network namespace of its own when it may (the
// daemon's ports are fixed). The quick form (BENCH_QUICK=1) times 20
// executions and runs the concurrent clients for 1 s.
//
//   xecd_exec_bench [<folder for the machine root>]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

#include "bench_daemon.h"
#include "bench_quick.h"

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

extern char **environ;

namespace {

const char *const script_body = "#!/bin/sh\necho ok\n";
const int rounds = bench::full_or_quick(200, 20);
const int clients = 8;
const auto throughput_time = std::chrono::seconds(bench::full_or_quick(3, 1));

double us_since(steady::time_point t0)
{
    return std::chrono::duration<double, std::micro>(steady::now() - t0).count();
}

// The median, or 0 when nothing succeeded.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The latencies of one kind of operation: the successful ones, in
// microseconds, and the count of those that failed.
struct latencies {
    std::vector<double> us;
    int failed = 0;

    template <typename F>
    void time(F op)
    {
        auto t0 = steady::now();
        if (op())
            us.push_back(us_since(t0));
        else
            failed++;
    }
};

void write_file(const std::string &path, const std::string &text, mode_t mode)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// One baseline run: posix_spawn, read the output to its end, waitpid.
bool spawn_once(const std::string &exe)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    char *argv[] = {const_cast<char *>(exe.c_str()), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[256];
    while (rc == 0 && read(fds[0], buf, sizeof(buf)) > 0)
        ;
    close(fds[0]);
    int status;
    return rc == 0 && waitpid(pid, &status, 0) == pid;
}

// A REQ socket to url with a generous receive time-out.
int connect_req(const char *url)
{
    int s = nn_socket(AF_SP, NN_REQ);
    int timeout = 60000, resend = 1 << 30;
    nn_setsockopt(s, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof(timeout));
    nn_setsockopt(s, NN_REQ, NN_REQ_RESEND_IVL, &resend, sizeof(resend));
    nn_connect(s, url);
    return s;
}

bool round_trip(int sock, const std::string &msg, bool expect_complete)
{
    if (nn_send(sock, msg.data(), msg.size(), 0) < 0)
        return false;
    void *buf = nullptr;
    int n = nn_recv(sock, &buf, NN_MSG, 0);
    if (n < 0)
        return false;
    bool ok = !expect_complete || std::string(static_cast<char *>(buf), (size_t)n).find("\"COMPLETE\"") != std::string::npos;
    nn_freemsg(buf);
    return ok;
}

std::string execute_request(int n)
{
    return "{\"requestUUID\":\"bench-" + std::to_string(n) +
           "\",\"authority\":\"bench\",\"op\":\"execute\",\"args\":{\"argv\":[\"/opt/bench/ok.sh\"],\"asynchronous\":false}}" +
           std::string(1, '\0');
}

// Runs body on `clients` threads for throughput_time; successful operations
// per second, the failed ones counted into *failed.
template <typename F>
double per_second(F body, long *failed)
{
    std::atomic<long> done{0}, lost{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto t0 = steady::now();
    for (int c = 0; c < clients; c++)
        threads.emplace_back([&, c] {
            for (long i = 0; !stop; i++)
                if (body(c, i))
                    done++;
                else
                    lost++;
        });
    std::this_thread::sleep_for(throughput_time);
    stop = true;
    for (auto &t : threads)
        t.join();
    *failed = lost;
    return (double)done / std::chrono::duration<double>(steady::now() - t0).count();
}

} // namespace

int main(int argc, char **argv)
{
    std::string base = argc > 1 ? argv[1] : "/dev/shm";
    std::string root = base + "/xecd-bench-" + std::to_string(getpid());
    bool isolated = bench::own_network();
    std::string xecd = std::string(HMON_BUILD_DIR) + "/bin/xecd";
    write_file(root + "/opt/bench/ok.sh", script_body, 0755);
    write_file(root + "/orva/conf/xecd/script_config.d/ok.json",
               R"({"name": "ok", "path": "/opt/bench/ok.sh", "digest": "", "authority": "bench", "timeout": 10,
                   "isNonBlocking": false, "allowConcurrentExecution": true, "redactArguments": [], "killSignals": []})",
               0600);
    for (const char *d : {"/var/run", "/var/log/morvek", "/var/cache", "/var/adm"})
        fs::create_directories(root + d);

    pid_t daemon = fork();
    if (daemon == 0) {
        setenv("PLATFORM_ROOT", root.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        execl(xecd.c_str(), xecd.c_str(), "-f", "-q", "-w", "8", (char *)nullptr);
        _exit(127);
    }
    int sock = connect_req("tcp://127.0.0.1:5557");
    bool up = false;
    for (int i = 0; i < 200 && !up; i++) {
        up = round_trip(sock, execute_request(-1 - i), true);
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) {
        fprintf(stderr, "xecd did not answer\n");
        kill(daemon, SIGKILL);
        return 1;
    }

    // Latency, one request at a time.
    latencies xecd_lat, spawn_lat, nn_lat;
    std::string exe = root + "/opt/bench/ok.sh";
    int echo_rep = nn_socket(AF_SP, NN_REP);
    nn_bind(echo_rep, "tcp://127.0.0.1:5599");
    std::thread echo([&] {
        for (;;) {
            void *buf = nullptr;
            int n = nn_recv(echo_rep, &buf, NN_MSG, 0);
            if (n < 0)
                return;
            nn_send(echo_rep, &buf, NN_MSG, 0);
        }
    });
    int echo_req = connect_req("tcp://127.0.0.1:5599");
    std::string sample = execute_request(0);
    for (int i = 0; i < rounds; i++) {
        xecd_lat.time([&] { return round_trip(sock, execute_request(i), true); });
        spawn_lat.time([&] { return spawn_once(exe); });
        nn_lat.time([&] { return round_trip(echo_req, sample, false); });
    }

    // Throughput: 8 clients against 8 baseline threads.
    std::vector<int> socks;
    for (int c = 0; c < clients; c++)
        socks.push_back(connect_req("tcp://127.0.0.1:5557"));
    long xecd_rate_failed = 0, spawn_rate_failed = 0;
    double xecd_rate = per_second([&](int c, long i) {
        return round_trip(socks[c], execute_request(100000 * (c + 1) + (int)i), true);
    }, &xecd_rate_failed);
    double spawn_rate = per_second([&](int, long) { return spawn_once(exe); }, &spawn_rate_failed);

    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    nn_term();
    echo.join();
    std::error_code ec;
    fs::remove_all(root, ec);

    double x = median(xecd_lat.us), s = median(spawn_lat.us), n = median(nn_lat.us);
    long failures = xecd_lat.failed + spawn_lat.failed + nn_lat.failed + xecd_rate_failed + spawn_rate_failed;
    printf("xecd synchronous execution of a trivial script (root in %s%s)\n", base.c_str(),
           isolated ? ", own network namespace" : "");
    printf("  latency, median of the successful of %d: xecd %.0f us (%zu); baseline posix_spawn+read+waitpid %.0f us "
           "(%zu) + nanomsg round trip %.0f us (%zu) = %.0f us; ratio %.2f (target at most 2: %s)\n",
           rounds, x, xecd_lat.us.size(), s, spawn_lat.us.size(), n, nn_lat.us.size(), s + n, x / (s + n),
           x / (s + n) <= 2.0 ? "met" : "NOT met");
    printf("  throughput, %d clients for %llds: xecd %.0f/s; baseline %d threads %.0f/s; ratio %.2f\n", clients,
           (long long)throughput_time.count(), xecd_rate, clients, spawn_rate, xecd_rate / spawn_rate);
    printf("  failures: xecd %d of %d executions timed and %ld in the throughput run; baseline %d spawns and %d "
           "round trips timed, %ld spawns in the throughput run\n",
           xecd_lat.failed, rounds, xecd_rate_failed, spawn_lat.failed, nn_lat.failed, spawn_rate_failed);
    if (failures > 0) {
        printf("  FAILED: %ld operations failed; the figures count only the successful ones\n", failures);
        return 1;
    }
    return 0;
}
