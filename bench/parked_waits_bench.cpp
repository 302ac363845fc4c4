// What requests that wait for a snapshot cost hmond: its resident memory
// with the most requests that may wait at once (128), each with a body of
// 1 MB (the most that a message may hold), against its memory without
// them, and the time that SIGTERM then takes to end it.
//
// The daemon parks 128 waits in all and 64 of one client (on loopback, the
// user that owns the client's socket), so the 128 come from two clients,
// each its share: this process as root, and a process of uid 65534 forked
// from it before it first uses the messaging library. Each wait is on a
// connection of its own. Run by another user than root, the benchmark has
// one client and parks its share alone (64 waits), and says so: its target
// is then half as large.
//
// hmond runs as a process of its own on a copy of the bundled machine, in a
// network namespace of the benchmark's own where it may have one. In each
// of five runs it is started afresh and measured twice: idle once every
// manager has its first snapshot (the baseline), and with the waits parked,
// waiting without limit for the DIMM manager's next snapshot, which never
// comes. Then SIGTERM, with every wait still parked: the daemon must end
// with status 0 within its shutdown budget of 10 s for the router and
// publisher steps. Printed: each run's figures, the ratio of the memory
// with the waits to the baseline, and the median over the runs; a run that
// fails to park every wait or to end cleanly fails the benchmark. Target:
// at most 64 MB more with the 128 waits (half a megabyte a wait), every
// stop clean within 10 s. The quick form (BENCH_QUICK=1) makes one run.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "bench_daemon.h"
#include "bench_quick.h"
#include "hmond/snapshot_limits.h"

namespace {

using clock_type = std::chrono::steady_clock;

const int RUNS = bench::full_or_quick(5, 1);
constexpr int WAITS = SNAPSHOT_MAX_PARKED_WAITS;             // the daemon's bound on waiting requests
constexpr int SHARE = SNAPSHOT_MAX_PARKED_WAITS_PER_CLIENT;  // and one client's share of it
static_assert(WAITS == 2 * SHARE, "two clients, each its share, fill the bound");
constexpr double TARGET_MB_PER_WAIT = 0.5;   // 64 MB for the 128 waits
constexpr uid_t OTHER_USER = 65534;
constexpr size_t MESSAGE_LIMIT = 1 << 20;    // the daemon's default bound on a message
constexpr size_t BODY_BYTES = MESSAGE_LIMIT - 256;  // each request's body: the most that fits
constexpr auto START_TIME = std::chrono::seconds(60);
constexpr auto PARK_TIME = std::chrono::seconds(60);
constexpr auto STOP_BUDGET = std::chrono::seconds(10);
constexpr auto STOP_TIME = std::chrono::seconds(130);  // the whole watchdog, then it is killed
constexpr int REQUEST_TIMEOUT_MS = 10000;
const char *const ADDRESS = "127.79.0.1";
const std::string URL = std::string("tcp://") + ADDRESS + ":5555";

// The answer to one request on a connection of its own, or "" when none came.
std::string exchange(const std::string &url, const std::string &request, int timeout_ms = REQUEST_TIMEOUT_MS)
{
    int s = bench::connect_req(url, timeout_ms, true);
    if (s < 0)
        return "";
    std::string answer;
    char *buf = nullptr;
    int n = -1;
    if (nn_send(s, request.data(), request.size(), 0) >= 0)
        n = nn_recv(s, &buf, NN_MSG, 0);
    if (n >= 0) {
        answer.assign(buf, (size_t)n);
        nn_freemsg(buf);
    }
    nn_close(s);
    return answer;
}

std::string request_of(const std::string &cmd, const std::string &params, const std::string &body = "")
{
    return "HMONDP version=1,cmd=" + cmd + ",compression=none,dataSize=" + std::to_string(body.size()) +
           (params.empty() ? "" : "," + params) + "\n" + body;
}

// A JSON body of about BODY_BYTES: an array of small numbers, which the
// daemon decodes into many small values, as a hostile client would send.
std::string big_body()
{
    std::string body = "{\"pad\":[";
    for (long i = 0; body.size() < BODY_BYTES - 16; i++)
        body += std::to_string(100000 + i % 900000) + ",";
    body += "0]}";
    return body;
}

// An integer "response" of an answer, or -1.
long long response_number(const std::string &answer)
{
    size_t at = answer.find("\"response\":");
    return at == std::string::npos ? -1 : atoll(answer.c_str() + at + 11);
}

long resident_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

struct daemon_process {
    pid_t pid = -1;
    std::string root;
    std::string url = URL;

    bool start()
    {
        char tmpl[] = "/tmp/hmon-waits-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        root = tmpl;
        std::error_code ec;
        std::filesystem::copy(std::string(HMON_SOURCE_DIR) + "/machines/appliance", root,
                              std::filesystem::copy_options::recursive, ec);
        if (ec)
            return false;
        std::ofstream(root + "/etc/hmond_config.json") << "{\"bindAddrs\": [\"" << ADDRESS << "\"]}";
        std::filesystem::permissions(root + "/etc/hmond_config.json", std::filesystem::perms(0600));
        pid = bench::spawn(std::string(HMON_BUILD_DIR) + "/bin/hmond",
                           {"-f", "-v", "-x", "-P", std::string(HMON_BUILD_DIR) + "/lib/hmond/plugins/amd64"},
                           {"PLATFORM_ROOT=" + root}, root + "/hmond.log");
        return pid > 0;
    }

    // Until every manager of the machine has its first snapshot.
    bool wait_ready()
    {
        auto deadline = clock_type::now() + START_TIME;
        const char *nouns[] = {"DIMM", "Disk", "TopoNode", "NetworkObject", "ExpanderDevice"};
        for (const char *noun : nouns) {
            std::string get = request_of(std::string("get") + noun + "Summary", "timeout=5");
            while (exchange(url, get, 6000).rfind("HMONDP error=0,", 0) != 0) {
                if (clock_type::now() > deadline || waitpid(pid, nullptr, WNOHANG) == pid)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        return true;
    }

    long long waiting() { return response_number(exchange(url, request_of("getInfo", "property=nWaitingRequests"))); }

    // SIGTERM; the seconds it took to end with status 0, or -1.
    double stop()
    {
        auto t0 = clock_type::now();
        kill(pid, SIGTERM);
        int status = 0;
        pid_t got = 0;
        while ((got = waitpid(pid, &status, WNOHANG)) == 0 && clock_type::now() - t0 < STOP_TIME)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
        if (got == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
        bool ok = got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok)
            fprintf(stderr, "parked_waits_bench: hmond ended with status 0x%x; its log is in %s\n", status,
                    root.c_str());
        else
            std::filesystem::remove_all(root);
        return ok ? secs : -1;
    }
};

// Requests parked on connections of their own, left waiting until close().
struct parked_requests {
    std::vector<int> sockets;

    // Sends n of the request, each on a new connection; the count sent.
    int park(const std::string &request, int n)
    {
        int sent = 0;
        for (int i = 0; i < n; i++) {
            int s = bench::connect_req(URL, REQUEST_TIMEOUT_MS, true);
            if (s < 0)
                break;
            sockets.push_back(s);
            if (nn_send(s, request.data(), request.size(), 0) < 0)
                break;
            sent++;
        }
        return sent;
    }

    void close()
    {
        for (int s : sockets)
            nn_close(s);
        sockets.clear();
    }
};

// The second client: a process of uid 65534 that parks its share of the
// waits when asked. It is forked before this process first uses the
// messaging library, whose threads a fork does not copy, and is told what
// to do over a pipe: 'p' parks a share on the daemon (answered with the
// count sent), 'c' closes those connections (answered 0). It ends when its
// pipe closes, or with this process.
class other_client {
public:
    // False when no process of that user can be had (this process is not root).
    bool start(const std::string &request)
    {
        int down[2], up[2];
        if (pipe2(down, O_CLOEXEC) != 0)
            return false;
        if (pipe2(up, O_CLOEXEC) != 0) {
            ::close(down[0]);
            ::close(down[1]);
            return false;
        }
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            bool as_other = getppid() == parent && setgroups(0, nullptr) == 0 && setgid(OTHER_USER) == 0 &&
                            setuid(OTHER_USER) == 0;
            char ready = as_other ? 'r' : 'u';
            if (write(up[1], &ready, 1) != 1 || !as_other)
                _exit(1);
            serve(down[0], up[1], request);
            exit(0);  // as any program ends, with the leak check of the test build
        }
        ::close(down[0]);
        ::close(up[1]);
        to_ = down[1];
        from_ = up[0];
        char ready = 0;
        if (pid_ < 0 || read(from_, &ready, 1) != 1 || ready != 'r') {
            stop();
            return false;
        }
        return true;
    }

    // Parks its share: the count sent, -1 when it did not answer.
    int park() { return ask('p'); }
    // Closes those connections: 0, -1 when it did not answer.
    int close() { return ask('c'); }

    // Closes its pipe and waits for its end: true when it ended with status 0.
    bool stop()
    {
        if (to_ >= 0)
            ::close(to_);
        if (from_ >= 0)
            ::close(from_);
        to_ = from_ = -1;
        int status = -1;
        if (pid_ > 0)
            waitpid(pid_, &status, 0);
        bool ok = pid_ > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return ok;
    }

    ~other_client() { stop(); }

private:
    static void serve(int in, int out, const std::string &request)
    {
        parked_requests mine;
        char command;
        while (read(in, &command, 1) == 1) {
            int answer = 0;
            if (command == 'p')
                answer = mine.park(request, SHARE);
            else
                mine.close();
            if (write(out, &answer, sizeof(answer)) != (ssize_t)sizeof(answer))
                break;
        }
        mine.close();
    }

    int ask(char command)
    {
        int held = -1;
        if (to_ < 0 || write(to_, &command, 1) != 1 || read(from_, &held, sizeof(held)) != (ssize_t)sizeof(held))
            return -1;
        return held;
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

struct run_result {
    long idle_kb = 0, parked_kb = 0;
    double stop_s = -1;
    bool ok = false;
};

// One fresh daemon: idle, then with the waits of this process (its share)
// and of the other client, when there is one, parked.
run_result one_run(const std::string &wait, other_client *other)
{
    run_result r;
    daemon_process d;
    if (!d.start() || !d.wait_ready()) {
        fprintf(stderr, "parked_waits_bench: hmond did not start; its log is in %s\n", d.root.c_str());
        if (d.pid > 0)
            d.stop();
        return r;
    }
    r.idle_kb = resident_kb(d.pid);

    int waits = other != nullptr ? WAITS : SHARE;
    parked_requests mine;
    int sent = mine.park(wait, SHARE);
    int other_sent = other != nullptr ? other->park() : 0;
    if (sent != SHARE || (other != nullptr && other_sent != SHARE))
        fprintf(stderr, "parked_waits_bench: %d and %d of %d requests were sent\n", sent, other_sent, SHARE);
    auto deadline = clock_type::now() + PARK_TIME;
    while (d.waiting() != waits && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long long waiting = d.waiting();
    r.parked_kb = resident_kb(d.pid);
    if (waiting != waits)
        fprintf(stderr, "parked_waits_bench: only %lld of %d requests wait\n", waiting, waits);

    r.stop_s = d.stop();
    mine.close();
    bool closed = other == nullptr || other->close() == 0;
    r.ok = waiting == waits && sent == SHARE && (other == nullptr || other_sent == SHARE) && closed &&
           r.stop_s >= 0 && r.stop_s <= std::chrono::duration<double>(STOP_BUDGET).count();
    return r;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before the messaging library starts its threads: the network, and the other client.
    bench::own_network();
    std::string wait = request_of("getDIMMSummary", "waitForUpdate=true,timeout=-1", big_body());
    other_client other;
    bool two = other.start(wait);
    int waits = two ? WAITS : SHARE;
    double target_mb = TARGET_MB_PER_WAIT * waits;

    printf("hmond's resident memory with %d requests parked, each with a %zu-byte body, against hmond idle on\n"
           "the bundled machine, and SIGTERM's time with them parked; %d run%s, each of a fresh daemon\n",
           waits, BODY_BYTES, RUNS, RUNS == 1 ? "" : "s");
    if (two)
        printf("Two clients, each parking its share of %d: root, and a process of uid %u\n", SHARE,
               (unsigned)OTHER_USER);
    else
        printf("One client, parking its share of %d: a process of another user needs root, so the target is "
               "halved\n",
               SHARE);
    printf("  %3s %10s %12s %9s %9s %8s\n", "run", "idle MB", "parked MB", "+MB", "ratio", "stop s");
    std::vector<double> ratios, growth, stops;
    int clean = 0;
    for (int i = 1; i <= RUNS; i++) {
        run_result r = one_run(wait, two ? &other : nullptr);
        double ratio = r.idle_kb > 0 ? (double)r.parked_kb / (double)r.idle_kb : 0;
        double more = (double)(r.parked_kb - r.idle_kb) / 1024;
        printf("  %3d %10.1f %12.1f %9.1f %9.2f %8.2f%s\n", i, r.idle_kb / 1024.0, r.parked_kb / 1024.0, more,
               ratio, r.stop_s, r.ok ? "" : "  FAILED");
        if (r.ok) {
            clean++;
            ratios.push_back(ratio);
            growth.push_back(more);
            stops.push_back(r.stop_s);
        }
    }
    bool other_ok = !two || other.stop();
    if (!other_ok)
        printf("FAILED: the process of uid %u did not end with status 0\n", (unsigned)OTHER_USER);
    if (clean != RUNS) {
        printf("FAILED: %d of %d runs parked every wait and ended with status 0 within %llds\n", clean, RUNS,
               (long long)STOP_BUDGET.count());
        return 1;
    }
    if (!other_ok)
        return 1;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    printf("  median: %.1f MB more with the waits (ratio %.2f), largest %.1f MB; SIGTERM %.2f s (longest %.2f s)\n",
           median(growth), median(ratios), *std::max_element(growth.begin(), growth.end()), median(stops),
           *std::max_element(stops.begin(), stops.end()));
    printf("Target, at most %.0f MB more with the %d waits and every stop clean within %llds: %s\n", target_mb, waits,
           (long long)STOP_BUDGET.count(),
           *std::max_element(growth.begin(), growth.end()) <= target_mb ? "met" : "NOT met");
    return 0;
}
