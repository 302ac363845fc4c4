// What requests that wait for a snapshot cost hmond: its resident memory
// with the most requests that may wait at once (128), each with a body of
// 1 MB (the most that a message may hold), against its memory without
// them, and the time that SIGTERM then takes to end it.
//
// hmond runs as a process of its own on a copy of the bundled machine. In
// each of five runs it is started afresh and measured twice: idle once
// every manager has its first snapshot (the baseline), and with 128
// requests with a 1 MB body parked, each on a connection of its own,
// waiting without limit for the DIMM manager's next snapshot, which never
// comes. Then SIGTERM, with every wait still parked: the daemon must end
// with status 0 within its shutdown budget of 10 s for the router and
// publisher steps. Printed: each run's figures, the ratio of the memory
// with the waits to the baseline, and the median over the runs; a run that
// fails to park every wait or to end cleanly fails the benchmark.

#include <signal.h>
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

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int RUNS = 5;
constexpr int WAITS = 128;                   // the daemon's bound on waiting requests
constexpr size_t MESSAGE_LIMIT = 1 << 20;    // the daemon's default bound on a message
constexpr size_t BODY_BYTES = MESSAGE_LIMIT - 256;  // each request's body: the most that fits
constexpr auto START_TIME = std::chrono::seconds(60);
constexpr auto PARK_TIME = std::chrono::seconds(60);
constexpr auto STOP_BUDGET = std::chrono::seconds(10);
constexpr auto STOP_TIME = std::chrono::seconds(130);  // the whole watchdog, then it is killed
constexpr int REQUEST_TIMEOUT_MS = 10000;
const char *const ADDRESS = "127.79.0.1";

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
    std::string url = std::string("tcp://") + ADDRESS + ":5555";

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

struct run_result {
    long idle_kb = 0, parked_kb = 0;
    double stop_s = -1;
    bool ok = false;
};

run_result one_run(const std::string &body)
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

    // The waits, each on a connection of its own, left parked.
    std::string wait = request_of("getDIMMSummary", "waitForUpdate=true,timeout=-1", body);
    std::vector<int> sockets;
    for (int i = 0; i < WAITS; i++) {
        int s = bench::connect_req(d.url, REQUEST_TIMEOUT_MS, true);
        if (s >= 0 && nn_send(s, wait.data(), wait.size(), 0) >= 0)
            sockets.push_back(s);
    }
    auto deadline = clock_type::now() + PARK_TIME;
    while (d.waiting() != WAITS && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool parked = d.waiting() == WAITS;
    r.parked_kb = resident_kb(d.pid);
    if (!parked)
        fprintf(stderr, "parked_waits_bench: only %lld of %d requests wait\n", d.waiting(), WAITS);

    r.stop_s = d.stop();
    for (int s : sockets)
        nn_close(s);
    r.ok = parked && sockets.size() == (size_t)WAITS && r.stop_s >= 0 &&
           r.stop_s <= std::chrono::duration<double>(STOP_BUDGET).count();
    return r;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("hmond's resident memory with %d requests parked, each with a %zu-byte body, against hmond idle on\n"
           "the bundled machine, and SIGTERM's time with them parked; %d runs, each of a fresh daemon\n",
           WAITS, BODY_BYTES, RUNS);
    printf("  %3s %10s %12s %9s %9s %8s\n", "run", "idle MB", "parked MB", "+MB", "ratio", "stop s");
    std::string body = big_body();
    std::vector<double> ratios, growth, stops;
    int clean = 0;
    for (int i = 1; i <= RUNS; i++) {
        run_result r = one_run(body);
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
    if (clean != RUNS) {
        printf("FAILED: %d of %d runs parked every wait and ended with status 0 within %llds\n", clean, RUNS,
               (long long)STOP_BUDGET.count());
        return 1;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    printf("  median: %.1f MB more with the waits (ratio %.2f), largest %.1f MB; SIGTERM %.2f s (longest %.2f s)\n",
           median(growth), median(ratios), *std::max_element(growth.begin(), growth.end()), median(stops),
           *std::max_element(stops.begin(), stops.end()));
    printf("Target, at most 64 MB more with the waits and every stop clean within %llds: %s\n",
           (long long)STOP_BUDGET.count(), *std::max_element(growth.begin(), growth.end()) <= 64 ? "met" : "NOT met");
    return 0;
}
