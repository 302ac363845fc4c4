// Round trip and throughput of a minimal command through hmond, against the
// plainest server nanomsg offers: one REP socket on loopback that sends back
// what it receives, in a loop on one thread.
//
// Both servers run as processes of their own, so that the clients in this
// process share the machine with each of them in the same way: hmond is
// started from the build tree, and the echo is this program run again as
//
//   request_bench echo-server <url>
//
// For hmond with one worker and with sixteen, both servers are started, each is given a
// settle pause once its port first answers, and then rounds alternate
// (hmond, echo, hmond, echo, ...), so that both meet the same load of the
// machine. A round measures the median round-trip latency of one client
// and the requests per second of sixteen concurrent clients. Printed: each
// round's figures and ratios, and the median of the rounds' ratios, which
// is what the targets are judged on. Every server must end with status 0
// on SIGTERM; a failed request or a bad exit fails the benchmark. Run by
// root, the benchmark has a network namespace of its own. The quick form
// (BENCH_QUICK=1) runs one round with one worker, of 200 round trips.

#include <signal.h>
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
#include <utility>
#include <vector>

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

#include "bench_daemon.h"
#include "bench_quick.h"

namespace {

using clock_type = std::chrono::steady_clock;

const std::string request = "HMONDP version=1,cmd=selfTest,compression=none,dataSize=0\n";
const int ROUNDS = bench::full_or_quick(5, 1);
const int WARM_UP_TRIPS = bench::full_or_quick(200, 20);
const int LATENCY_TRIPS = bench::full_or_quick(2000, 200);
constexpr int THROUGHPUT_CLIENTS = 16;
constexpr auto THROUGHPUT_TIME = std::chrono::seconds(1);
constexpr auto SETTLE_TIME = std::chrono::milliseconds(200);
constexpr auto START_TIME = std::chrono::seconds(20);  // to answer at all
constexpr auto STOP_TIME = std::chrono::seconds(20);   // to exit after SIGTERM
constexpr int REQUEST_TIMEOUT_MS = 5000;
constexpr double ROUND_TRIP_TARGET = 1.25;  // hmond's median round trip over the echo's, at most
constexpr double THROUGHPUT_TARGET = 0.7;   // hmond's requests per second over the echo's, at least

bool round_trip(int s)
{
    if (nn_send(s, request.data(), request.size(), 0) < 0)
        return false;
    char *buf = nullptr;
    int n = nn_recv(s, &buf, NN_MSG, 0);
    if (n < 0)
        return false;
    nn_freemsg(buf);
    return true;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

struct round_result {
    double latency_us = 0;   // median of one client's round trips
    double per_second = 0;   // requests per second of the concurrent clients
    long failed = 0;         // clients whose round trip failed or timed out
};

// One client's round trips, after a warm-up of the connection.
void measure_latency(const std::string &url, round_result *r)
{
    int s = bench::connect_req(url, REQUEST_TIMEOUT_MS);
    if (s < 0) {
        r->failed++;
        return;
    }
    bool ok = true;
    for (int i = 0; i < WARM_UP_TRIPS && ok; i++)
        ok = round_trip(s);
    std::vector<double> us;
    us.reserve(LATENCY_TRIPS);
    for (int i = 0; i < LATENCY_TRIPS && ok; i++) {
        auto t0 = clock_type::now();
        ok = round_trip(s);
        if (ok)
            us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    if (!ok)
        r->failed++;  // the first failure ends the measurement: a server that stops answering costs one time-out
    nn_close(s);
    r->latency_us = median(std::move(us));
}

// Concurrent clients sending back to back; the count starts once every
// client has connected and had its first answer.
void measure_throughput(const std::string &url, round_result *r)
{
    std::atomic<long> done{0}, failed{0};
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < THROUGHPUT_CLIENTS; i++)
        clients.emplace_back([&] {
            int s = bench::connect_req(url, REQUEST_TIMEOUT_MS);
            bool ok = s >= 0 && round_trip(s);
            ready++;
            while (ok && !stop) {
                ok = round_trip(s);
                if (ok)
                    done++;
            }
            if (!ok)
                failed++;
            if (s >= 0)
                nn_close(s);
        });
    auto deadline = clock_type::now() + std::chrono::milliseconds(2 * REQUEST_TIMEOUT_MS);
    while (ready < THROUGHPUT_CLIENTS && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    long start = done;
    auto t0 = clock_type::now();
    std::this_thread::sleep_for(THROUGHPUT_TIME);
    long n = done - start;
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    stop = true;
    for (auto &t : clients)
        t.join();
    r->per_second = (double)n / secs;
    r->failed += failed;
}

// ---- The baseline server, in the process this program becomes when run as "echo-server".

// One REP socket on the URL, answering each request with its own bytes.
// Ends with status 0 on SIGTERM.
volatile sig_atomic_t echo_stop = 0;

void on_term(int)
{
    echo_stop = 1;
}

int echo_server(const char *url)
{
    // Without SA_RESTART, so that the blocked receive returns EINTR.
    struct sigaction sa = {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int rep = nn_socket(AF_SP, NN_REP);
    if (rep < 0 || nn_bind(rep, url) < 0) {
        fprintf(stderr, "echo server: cannot listen on %s: %s\n", url, nn_strerror(nn_errno()));
        return 1;
    }
    while (!echo_stop) {
        char *buf = nullptr;
        int len = nn_recv(rep, &buf, NN_MSG, 0);
        if (len < 0)
            continue;  // EINTR from the signal, or a broken request: the loop decides
        if (nn_send(rep, &buf, NN_MSG, 0) < 0)
            nn_freemsg(buf);
    }
    nn_close(rep);
    return 0;
}

// ---- The servers as child processes.

struct server {
    const char *name;
    std::string url;
    pid_t pid = -1;
    std::string root;  // hmond's temporary machine root, else empty

    server(const char *n, std::string u) : name(n), url(std::move(u)) {}

    bool start(const std::string &exe, const std::vector<std::string> &args, const std::vector<std::string> &env,
               const std::string &log)
    {
        pid = bench::spawn(exe, args, env, log);
        if (pid < 0)
            fprintf(stderr, "request_bench: cannot start %s: %s\n", name, strerror(errno));
        return pid > 0;
    }

    // Until the port answers (false if the process ends or it does not
    // answer in time), then the settle pause.
    bool wait_ready()
    {
        int s = bench::connect_req(url, 200);
        auto deadline = clock_type::now() + START_TIME;
        bool up = false;
        while (s >= 0 && !up && clock_type::now() < deadline) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                fprintf(stderr, "request_bench: %s ended before answering (status 0x%x)\n", name, status);
                pid = -1;
                break;
            }
            up = round_trip(s);
        }
        if (s >= 0)
            nn_close(s);
        if (!up) {
            if (pid > 0)
                fprintf(stderr, "request_bench: %s did not answer on %s\n", name, url.c_str());
            return false;
        }
        std::this_thread::sleep_for(SETTLE_TIME);
        return true;
    }

    // SIGTERM, and true once it has exited with status 0; killed when it
    // takes too long.
    bool stop()
    {
        if (pid <= 0)
            return false;
        kill(pid, SIGTERM);
        int status = 0;
        pid_t got = 0;
        auto deadline = clock_type::now() + STOP_TIME;
        while ((got = waitpid(pid, &status, WNOHANG)) == 0 && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool ok = got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (got == 0) {
            fprintf(stderr, "request_bench: %s did not exit on SIGTERM; killed\n", name);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else if (!ok) {
            fprintf(stderr, "request_bench: %s exited with status 0x%x\n", name, status);
        }
        pid = -1;
        if (!root.empty()) {
            if (ok) {
                std::error_code ec;
                std::filesystem::remove_all(root, ec);
            } else {
                fprintf(stderr, "request_bench: %s's machine root and log kept in %s\n", name, root.c_str());
            }
        }
        return ok;
    }
};

bool start_hmond(server &h, const std::string &addr, int workers)
{
    char tmpl[] = "/tmp/hmon-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    h.root = tmpl;
    for (const char *d : {"/etc", "/var/run", "/var/hmond", "/var/log/morvek"})
        std::filesystem::create_directories(h.root + d);
    std::ofstream(h.root + "/etc/hmond_config.json") << "{\"bindAddrs\": [\"" << addr << "\"]}";
    std::filesystem::permissions(h.root + "/etc/hmond_config.json", std::filesystem::perms(0600));
    return h.start(std::string(HMON_BUILD_DIR) + "/bin/hmond", {"-f", "-q", "-x", "-w", std::to_string(workers)},
                   {"PLATFORM_ROOT=" + h.root}, h.root + "/hmond.log");
}

bool start_echo(server &e)
{
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return e.start(ec ? std::string("/proc/self/exe") : self, {"echo-server", e.url}, {}, "");
}

struct figures {
    round_result hmond, echo;
};

void print_round(int i, const figures &f)
{
    printf("  %5d %10.1f %10.1f %7.2f %13.0f %13.0f %7.2f\n", i, f.hmond.latency_us, f.echo.latency_us,
           f.hmond.latency_us / f.echo.latency_us, f.hmond.per_second, f.echo.per_second,
           f.hmond.per_second / f.echo.per_second);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "echo-server") == 0)
        return echo_server(argv[2]);
    if (argc != 1) {
        fprintf(stderr, "usage: request_bench\n       request_bench echo-server <url>\n");
        return 2;
    }
    bench::own_network();  // before the library's threads, for the servers and clients alike
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each round as it ends, in order with the messages
    printf("Request round trip through hmond against a single-threaded nanomsg REP echo (loopback), each\n"
           "server a process"
           " of its own; %d alternating rounds each of one client's median round trip and %d clients' requests\n"
           "per second for %llds\n",
           ROUNDS, THROUGHPUT_CLIENTS, (long long)THROUGHPUT_TIME.count());
    bool ok = true, met = true;
    std::vector<int> worker_counts = {1, 16};
    if (bench::quick())
        worker_counts = {1};
    for (int workers : worker_counts) {
        std::string hmond_addr = "127.77.0." + std::to_string(workers + 1);
        server h("hmond", "tcp://" + hmond_addr + ":5555");
        server e("echo server", "tcp://127.78.0." + std::to_string(workers + 1) + ":5555");
        bool up = start_hmond(h, hmond_addr, workers) && start_echo(e);
        up = up && h.wait_ready() && e.wait_ready();
        std::vector<figures> rounds;
        printf(" %d worker%s:\n", workers, workers == 1 ? "" : "s");
        if (up) {
            printf("  %5s %10s %10s %7s %13s %13s %7s\n", "round", "hmond us", "echo us", "ratio", "hmond req/s",
                   "echo req/s", "ratio");
            for (int i = 1; i <= ROUNDS; i++) {
                figures f;
                measure_latency(h.url, &f.hmond);
                measure_throughput(h.url, &f.hmond);
                measure_latency(e.url, &f.echo);
                measure_throughput(e.url, &f.echo);
                print_round(i, f);
                rounds.push_back(f);
                if (f.hmond.failed + f.echo.failed > 0)
                    break;  // a server that stopped answering would only add time-outs
            }
        }
        bool h_ok = h.stop();
        bool e_ok = e.stop();
        if (!up || !h_ok || !e_ok) {
            ok = false;
            continue;
        }
        std::vector<double> lat, tp;
        long failed = 0;
        for (const auto &f : rounds) {
            lat.push_back(f.hmond.latency_us / f.echo.latency_us);
            tp.push_back(f.hmond.per_second / f.echo.per_second);
            failed += f.hmond.failed + f.echo.failed;
        }
        double lat_ratio = median(lat), tp_ratio = median(tp);
        met = met && lat_ratio <= ROUND_TRIP_TARGET && tp_ratio >= THROUGHPUT_TARGET;
        printf("  median of the rounds' ratios: round trip %.2f (lower is better), throughput %.2f\n", lat_ratio,
               tp_ratio);
        if (failed > 0) {
            printf("  FAILED: %ld clients had a round trip fail or time out; the figures count only the answered "
                   "ones\n",
                   failed);
            ok = false;
        }
    }
    if (!ok) {
        printf("FAILED: a server did not start, did not answer every request or did not exit cleanly\n");
        return 1;
    }
    printf("Targets, median round-trip ratio at most %.2f and median throughput ratio at least %.2f: %s\n",
           ROUND_TRIP_TARGET, THROUGHPUT_TARGET, met ? "met" : "NOT met");
    return 0;
}
