// Round trip and throughput of a minimal command through hmond, against a
// bare nanomsg echo of the same bytes with the same topology: a raw REP
// listener on loopback joined by a device to in-process REP repliers.
//
// Prints, for one worker and for sixteen: the median round-trip latency of
// one client, and the requests per second of sixteen concurrent clients,
// each beside the echo's figure, with the ratios.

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
#include <vector>

#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

namespace {

using clock_type = std::chrono::steady_clock;

const std::string request = "HMONDP version=1,cmd=selfTest,compression=none,dataSize=0\n";
constexpr int LATENCY_ROUNDS = 3000;
constexpr int THROUGHPUT_CLIENTS = 16;
constexpr auto THROUGHPUT_TIME = std::chrono::seconds(2);

int connect_req(const std::string &url)
{
    int s = nn_socket(AF_SP, NN_REQ);
    int timeout = 5000;
    nn_setsockopt(s, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof(timeout));
    nn_connect(s, url.c_str());
    return s;
}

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

// Median microseconds of one client's round trips.
double latency_us(const std::string &url)
{
    int s = connect_req(url);
    for (int i = 0; i < 200; i++)
        round_trip(s);  // warm up the connection
    std::vector<double> us;
    for (int i = 0; i < LATENCY_ROUNDS; i++) {
        auto t0 = clock_type::now();
        if (!round_trip(s))
            break;
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    nn_close(s);
    if (us.empty())
        return 0;
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    return us[us.size() / 2];
}

// Requests per second of concurrent clients sending back to back.
double throughput(const std::string &url)
{
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < THROUGHPUT_CLIENTS; i++)
        clients.emplace_back([&] {
            int s = connect_req(url);
            round_trip(s);
            while (!stop && round_trip(s))
                done++;
            nn_close(s);
        });
    long start = done;
    auto t0 = clock_type::now();
    std::this_thread::sleep_for(THROUGHPUT_TIME);
    long n = done - start;
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    stop = true;
    for (auto &t : clients)
        t.join();
    return n / secs;
}

// The baseline: raw REP on TCP, device, raw REQ to in-process repliers that echo.
struct Echo {
    int rep = -1, req = -1;
    std::vector<int> repliers;
    std::vector<std::thread> threads;
    std::thread device;

    Echo(const std::string &url, int n)
    {
        rep = nn_socket(AF_SP_RAW, NN_REP);
        req = nn_socket(AF_SP_RAW, NN_REQ);
        nn_bind(rep, url.c_str());
        for (int i = 0; i < n; i++) {
            std::string ep = "inproc://echo." + std::to_string(i);
            int s = nn_socket(AF_SP, NN_REP);
            nn_bind(s, ep.c_str());
            nn_connect(req, ep.c_str());
            repliers.push_back(s);
            threads.emplace_back([s] {
                for (;;) {
                    char *buf = nullptr;
                    int len = nn_recv(s, &buf, NN_MSG, 0);
                    if (len < 0)
                        return;
                    nn_send(s, &buf, NN_MSG, 0);
                }
            });
        }
        device = std::thread([this] { nn_device(rep, req); });
    }
    ~Echo()
    {
        nn_term();  // ends the device and every blocked replier
        device.join();
        for (auto &t : threads)
            t.join();
    }
};

struct Hmond {
    pid_t pid = -1;
    std::string root;

    Hmond(const std::string &addr, int workers)
    {
        char tmpl[] = "/tmp/hmon-bench-XXXXXX";
        root = mkdtemp(tmpl);
        for (const char *d : {"/etc", "/var/run", "/var/hmond", "/var/log/morvek"})
            std::filesystem::create_directories(root + d);
        std::ofstream(root + "/etc/hmond_config.json") << "{\"bindAddrs\": [\"" << addr << "\"]}";
        std::filesystem::permissions(root + "/etc/hmond_config.json", std::filesystem::perms(0600));
        std::string log = root + "/hmond.log";
        pid = fork();
        if (pid == 0) {
            setenv("PLATFORM_ROOT", root.c_str(), 1);
            freopen(log.c_str(), "w", stderr);
            std::string w = std::to_string(workers);
            std::string bin = std::string(HMON_BUILD_DIR) + "/bin/hmond";
            execl(bin.c_str(), bin.c_str(), "-f", "-q", "-x", "-w", w.c_str(), (char *)nullptr);
            _exit(127);
        }
        // Ready when the port answers.
        int s = connect_req("tcp://" + addr + ":5555");
        while (!round_trip(s)) {
        }
        nn_close(s);
    }
    ~Hmond()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(root);
    }
};

void report(const char *what, double ours, double base, const char *unit, bool lower_is_better)
{
    double ratio = base > 0 ? ours / base : 0;
    printf("  %-34s hmond %10.1f %s   echo %10.1f %s   ratio %.2f%s\n", what, ours, unit, base, unit, ratio,
           lower_is_better ? " (lower is better)" : "");
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    printf("Request round trip through hmond against a bare nanomsg echo (loopback)\n");
    for (int workers : {1, 16}) {
        std::string hmond_addr = "127.77.0." + std::to_string(workers + 1);
        std::string echo_addr = "127.78.0." + std::to_string(workers + 1);
        double h_lat, h_tp;
        {
            Hmond h(hmond_addr, workers);
            h_lat = latency_us("tcp://" + hmond_addr + ":5555");
            h_tp = throughput("tcp://" + hmond_addr + ":5555");
        }
        // The echo is measured in a child so nn_term() does not end this process's sockets.
        int fds[2];
        if (pipe(fds) != 0)
            return 1;
        pid_t child = fork();
        if (child == 0) {
            double r[2];
            {
                Echo e("tcp://" + echo_addr + ":5555", workers);
                r[0] = latency_us("tcp://" + echo_addr + ":5555");
                r[1] = throughput("tcp://" + echo_addr + ":5555");
                if (write(fds[1], r, sizeof(r)) != (ssize_t)sizeof(r))
                    _exit(1);
            }
            _exit(0);
        }
        double r[2] = {0, 0};
        if (read(fds[0], r, sizeof(r)) != (ssize_t)sizeof(r))
            return 1;
        waitpid(child, nullptr, 0);
        printf(" %d worker%s:\n", workers, workers == 1 ? "" : "s");
        report("median round trip, 1 client", h_lat, r[0], "us", true);
        report("throughput, 16 clients", h_tp, r[1], "req/s", false);
    }
    printf("Targets: latency ratio at most 1.5, throughput ratio at least 0.7\n");
    return 0;
}
