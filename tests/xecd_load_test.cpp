// xecd under load: many parallel executions, synchronous and asynchronous,
// with list and get traffic beside them, all on the one command database.
// Every execution must complete with its record and its one execution-log
// record, and the database must never answer "locked". A flood of idle
// connections from an unprivileged user, more than the daemon's descriptor
// limit at its start, neither ends the daemon nor keeps a client with the
// right authority from its answer, and nor does a flood of connects. The
// requests of many NNG clients that ride one connection (behind a device,
// or contexts of one socket) each run once and are each answered.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "sp_wire_client.h"
#include "xecd_daemon.h"

using namespace hmon_test;
using namespace xecd_e2e;

namespace {

const int kSync = 96;
const int kAsync = 16;
const int kTrafficThreads = 4;

// The UUIDs and states of the execution-log records, in file order.
std::vector<std::pair<std::string, std::string>> log_records(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    while (at < text.size()) {
        json_error_t error;
        json_t *record = json_loadb(text.data() + at, text.size() - at, JSON_DISABLE_EOF_CHECK, &error);
        if (record == nullptr)
            break;
        out.emplace_back(str(json_object_get(record, "UUID")), str(json_object_get(record, "state")));
        json_decref(record);
        at += error.position;
    }
    return out;
}

class XecdLoad : public XecdScripts {};

TEST_F(XecdLoad, ParallelExecutionsWithListAndGetTrafficAllComplete)
{
    script("quick.json", "quick", "/opt/load/quick.sh", "#!/bin/sh\necho \"ok $1\"\n", "[]",
           "\"timeout\": 60, \"killSignals\": []");
    ASSERT_TRUE(start({"-w", "16"})) << output();

    std::vector<std::string> async_uuids;
    for (int i = 0; i < kAsync; i++) {
        std::string uuid = "async-" + std::to_string(i);
        JsonRef started = execute(uuid, "quick", "[\"/opt/load/quick.sh\",\"a" + std::to_string(i) + "\"]", true);
        EXPECT_EQ(dump(started["errors"]), "[]") << uuid;
        async_uuids.push_back(uuid);
    }

    std::atomic<bool> done{false};
    std::mutex mu;
    std::vector<std::string> traffic_errors;
    std::atomic<int> traffic_requests{0};
    std::vector<std::thread> traffic;
    for (int t = 0; t < kTrafficThreads; t++) {
        traffic.emplace_back([&, t] {
            for (int n = 0; !done; n++) {
                JsonRef answer = n % 2 == 0 ? op("list-" + std::to_string(t), "quick", "list", "{}")
                                            : op(async_uuids[(size_t)(n + t) % async_uuids.size()], "quick", "get",
                                                 R"({"properties":["state"],"peek":true})");
                traffic_requests++;
                if (answer.get() == nullptr || json_array_size(answer["errors"]) != 0) {
                    std::lock_guard<std::mutex> lock(mu);
                    traffic_errors.push_back(dump(answer.get()));
                }
            }
        });
    }

    std::vector<std::string> answers(kSync);
    std::vector<std::thread> clients;
    for (int i = 0; i < kSync; i++) {
        clients.emplace_back([&, i] {
            std::string argv = "[\"/opt/load/quick.sh\",\"s" + std::to_string(i) + "\"]";
            JsonRef answer = execute("sync-" + std::to_string(i), "quick", argv);
            answers[(size_t)i] = dump(answer.get());
        });
    }
    for (auto &c : clients)
        c.join();
    done = true;
    for (auto &t : traffic)
        t.join();

    for (int i = 0; i < kSync; i++) {
        JsonRef answer(json_loads(answers[(size_t)i].c_str(), 0, nullptr));
        json_t *result = answer["result"];
        EXPECT_EQ(str(json_object_get(result, "state")), "COMPLETE") << answers[(size_t)i];
        EXPECT_EQ(dump(json_object_get(result, "output")),
                  "{\"exitStatus\":0,\"stdout\":\"ok s" + std::to_string(i) + "\\n\",\"stderr\":\"\"}");
        EXPECT_EQ(dump(json_object_get(result, "errors")), "[]") << answers[(size_t)i];
        EXPECT_EQ(dump(answer["errors"]), "[]") << answers[(size_t)i];
    }
    EXPECT_GT(traffic_requests.load(), 0);
    EXPECT_EQ(traffic_errors, std::vector<std::string>{});

    // Every execution, the asynchronous ones too, leaves exactly one log record.
    std::string log_path = root.at("var/log/morvek/xecd_exec.log");
    EXPECT_TRUE(wait_until([&] { return log_records(read_file(log_path)).size() >= kSync + kAsync; }, 60000ms))
        << log_records(read_file(log_path)).size() << "\n" << output();
    std::map<std::string, int> seen;
    for (const auto &[uuid, state] : log_records(read_file(log_path))) {
        seen[uuid]++;
        EXPECT_EQ(state, "COMPLETE") << uuid;
    }
    EXPECT_EQ(seen.size(), (size_t)(kSync + kAsync));
    for (const auto &[uuid, n] : seen)
        EXPECT_EQ(n, 1) << uuid;

    // Synchronous records are gone; every asynchronous one is finished and kept.
    EXPECT_EQ(sql("SELECT STATE, COUNT(*) FROM CMDS GROUP BY STATE;"), "COMPLETE|" + std::to_string(kAsync) + "\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM CMDS WHERE REQUEST_UUID LIKE 'async-%' AND RESULT IS NOT NULL;"),
              std::to_string(kAsync) + "\n");
    EXPECT_EQ(output().find("locked"), std::string::npos) << output();
    EXPECT_EQ(read_file(log_path).find("locked"), std::string::npos);
}

// Connections to 127.0.0.1:port from a process of uid 65534, each having
// sent the same first bytes (hello: the request protocol's header, maybe
// with requests, or nothing), and one more to legacy_port (none when -1).
// As the mode says, they are held until the object goes out of scope, or
// left at once (each after reading the daemon's header, so that its close
// is an orderly one): the process has ended when the constructor returns.
// The process's exit status is checked when the object goes out of scope.
// Connections of another user (uid 65534) to a port of 127.0.0.1, from a
// process of their own, each having sent hello (when given): held open
// until the object goes (hold), the same once an answer has come on each
// (hold_answered: answered() counts them), left at once once the server's
// greeting has come (leave), or left once as much of hello as the server
// takes within a moment has gone out (flood: the process exits with its
// bytes unsent, as a client that has gone does).
class UnprivilegedClients {
public:
    enum mode { hold, hold_answered, leave, flood };

    UnprivilegedClients(int count, int port, const std::string &hello, mode how, int legacy_port = -1)
    {
        int ready[2], done[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0)
            return;
        int total = count + (legacy_port >= 0 ? 1 : 0);
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls: the test is threaded.
            close(ready[0]);
            close(done[1]);
            struct rlimit enough = {(rlim_t)total + 64, (rlim_t)total + 64};
            if (setrlimit(RLIMIT_NOFILE, &enough) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0)
                _exit(2);
            int opened = 0;
            static int fds[most];
            if (total > most)
                _exit(2);
            for (int i = 0; i < total; i++) {
                bool to_legacy = i >= count;
                int fd = connect_to(to_legacy ? legacy_port : port);
                if (fd < 0)
                    _exit(3);
                fds[i] = fd;
                if (!to_legacy && how == flood) {
                    // Having read the greeting, its exit ends its stream behind whatever it could not send.
                    char greeting[8];
                    recv(fd, greeting, sizeof(greeting), MSG_WAITALL);
                    send_for_a_moment(fd, hello);
                } else if (!to_legacy) {
                    send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
                }
                char header[8];
                if (how == leave && recv(fd, header, sizeof(header), MSG_WAITALL) != (ssize_t)sizeof(header))
                    _exit(4);
                opened++;
            }
            int counts[2] = {opened, 0};
            struct timespec until;
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_sec += 10;  // for all the answers
            for (int i = 0; how == hold_answered && i < count; i++)
                counts[1] += has_answer(fds[i], until) ? 1 : 0;
            (void)!write(ready[1], counts, sizeof(counts));
            if (how != hold && how != hold_answered)
                _exit(0);
            char end;
            (void)!read(done[0], &end, 1);
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        done_ = done[1];
        int counts[2] = {0, 0};
        if (pid_ > 0 && read(ready[0], counts, sizeof(counts)) == (ssize_t)sizeof(counts)) {
            opened_ = counts[0];
            answered_ = counts[1];
        }
        close(ready[0]);
        if (how != hold && how != hold_answered)
            end();
    }
    ~UnprivilegedClients() { end(); }
    int opened() const { return opened_; }
    int answered() const { return answered_; }

    // A frame of the request protocol: its length, the request id and the body.
    static std::string frame(uint32_t id, const std::string &body) { return SpWireClient::request(id, body); }

private:
    // A TCP connection to 127.0.0.1:port, or -1; only async-signal-safe calls.
    static int connect_to(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons((uint16_t)port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, (struct sockaddr *)&sin, sizeof(sin)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Whether the greeting and then a whole answer frame come on fd before
    // until (monotonic clock); only async-signal-safe calls.
    static bool has_answer(int fd, const struct timespec &until)
    {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left_ms = (until.tv_sec - now.tv_sec) * 1000 + (until.tv_nsec - now.tv_nsec) / 1000000;
        if (left_ms <= 0)
            return false;
        struct timeval wait = {left_ms / 1000, (left_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        unsigned char head[16];
        if (recv(fd, head, sizeof(head), MSG_WAITALL) != (ssize_t)sizeof(head))
            return false;
        uint64_t size = 0;
        for (int i = 8; i < 16; i++)
            size = (size << 8) | head[i];
        char rest[4096];
        return size > 4 && size <= sizeof(rest) && recv(fd, rest, (size_t)size, MSG_WAITALL) == (ssize_t)size;
    }

    // Sends what the socket takes of bytes until it has taken nothing for
    // a tenth of a second, or fails; only async-signal-safe calls.
    static void send_for_a_moment(int fd, const std::string &bytes)
    {
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += (size_t)n;
                continue;
            }
            struct pollfd p = {fd, POLLOUT, 0};
            if (n < 0 && errno != EAGAIN)
                return;
            if (poll(&p, 1, 100) <= 0)
                return;
        }
    }

    void end()
    {
        if (done_ >= 0)
            close(done_);
        done_ = -1;
        if (pid_ <= 0)
            return;
        int status = -1;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int done_ = -1;
    int opened_ = 0;
    int answered_ = 0;
    static constexpr int most = 2048;  // connections one process makes
};

// A flood of connects of another user (uid 65534) to 127.0.0.1:port from a
// process of its own, until the object goes: non-blocking connects at
// about rate a second, each connection left open (having sent nothing)
// until at_most are, then the oldest closed for each new one. It has run
// a tenth of a second when the constructor returns.
class ConnectFlood {
public:
    ConnectFlood(int port, int rate, int at_most)
    {
        int ready[2], done[2], result[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0 || pipe2(result, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls: the test is threaded.
            close(ready[0]);
            close(done[1]);
            close(result[0]);
            if (at_most > most || setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            static int fds[most];
            long counts[2] = {0, 0};  // connects made, and those refused by the kernel
            int open = 0, oldest = 0;
            struct sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            sin.sin_port = htons((uint16_t)port);
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            struct timespec start, now;
            clock_gettime(CLOCK_MONOTONIC, &start);
            bool told = false;
            for (long turn = 0;; turn++) {
                if (!told && counts[0] >= rate / 10) {
                    (void)!write(ready[1], "r", 1);  // it has run a tenth of a second
                    told = true;
                }
                struct pollfd p = {done[0], POLLIN, 0};
                if (turn % 64 == 0 && poll(&p, 1, 0) != 0)
                    break;
                clock_gettime(CLOCK_MONOTONIC, &now);
                long elapsed_us = (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000;
                if (counts[0] >= elapsed_us * rate / 1000000L) {
                    struct timespec pause = {0, 200000};
                    nanosleep(&pause, nullptr);
                    continue;
                }
                if (open == at_most) {
                    close(fds[oldest]);
                    oldest = (oldest + 1) % at_most;
                    open--;
                }
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                counts[0]++;
                if (fd < 0 || (connect(fd, (struct sockaddr *)&sin, sizeof(sin)) != 0 && errno != EINPROGRESS)) {
                    counts[1]++;
                    if (fd >= 0)
                        close(fd);
                    continue;
                }
                fds[(oldest + open) % at_most] = fd;
                open++;
            }
            long out[3] = {counts[0], counts[1], 0};
            clock_gettime(CLOCK_MONOTONIC, &now);
            out[2] = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000;
            (void)!write(result[1], out, sizeof(out));
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        close(result[1]);
        done_ = done[1];
        result_ = result[0];
        char r;
        EXPECT_EQ(read(ready[0], &r, 1), 1);
        close(ready[0]);
    }
    ~ConnectFlood() { end(); }

    // Ends the flood; what it made, as a line for the test's output.
    std::string end()
    {
        if (pid_ <= 0)
            return summary_;
        close(done_);
        long out[3] = {0, 0, 0};
        EXPECT_EQ(read(result_, out, sizeof(out)), (ssize_t)sizeof(out));
        close(result_);
        int status = -1;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid_ = -1;
        summary_ = std::to_string(out[0]) + " connects in " + std::to_string(out[2]) + " ms (" +
                   std::to_string(out[2] > 0 ? out[0] * 1000 / out[2] : 0) + " a second), " +
                   std::to_string(out[1]) + " failed at once";
        return summary_;
    }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    int result_ = -1;
    std::string summary_;
    static constexpr int most = 1024;
};

TEST_F(XecdLoad, AFloodOfIdleConnectionsKeepsNoClientFromItsAnswer)
{
    script("quick.json", "quick", "/opt/load/quick.sh", "#!/bin/sh\necho \"ok $1\"\n", "[]",
           "\"timeout\": 60, \"killSignals\": []");
    // The daemon starts with a soft limit of 1024 descriptors, as a service usually does.
    struct rlimit own, start_with;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 2048)
        GTEST_SKIP() << "the hard descriptor limit is below 2048";
    start_with = {1024, own.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &start_with), 0);
    bool started = start({"-v", "-w", "2"});
    setrlimit(RLIMIT_NOFILE, &own);
    ASSERT_TRUE(started) << output();
    EXPECT_NE(read_file("/proc/" + std::to_string(child->pid()) + "/limits").find(
                  "Max open files            " + std::to_string(own.rlim_max) + " "),
              std::string::npos)
        << read_file("/proc/" + std::to_string(child->pid()) + "/limits");

    // 1015 idle connections (each has sent only the protocol's header) and one to the legacy port.
    const std::string hello("\0SP\0\0\x30\0\0", 8);
    UnprivilegedClients flood(1015, 5557, hello, UnprivilegedClients::hold, 4562);
    ASSERT_EQ(flood.opened(), 1016);
    ASSERT_TRUE(child->wait_for_output("Refusing legacy xec client of uid 65534")) << output();

    // The daemon runs, holds a bounded number of descriptors, and answers the right authority.
    EXPECT_TRUE(child->running()) << output();
    EXPECT_LT(open_descriptors(child->pid()), 512u);
    JsonRef answer = execute("f-1", "quick", R"(["/opt/load/quick.sh","after"])");
    EXPECT_EQ(dump(json_object_get(answer["result"], "output")), R"({"exitStatus":0,"stdout":"ok after\n","stderr":""})")
        << output();
    EXPECT_EQ(legacy("/opt/load/quick.sh legacy"), (std::pair<int, std::string>{0, "ok legacy\n"}));
    EXPECT_EQ(output().find("Exiting due to failure"), std::string::npos) << output();
}

// The sockets a process has open: its listeners and whatever connections
// it holds, whatever state their client left them in (a connection reset
// by its client leaves the kernel's socket table, not the process).
size_t open_sockets(pid_t pid)
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        n += std::filesystem::read_symlink(e.path(), error).string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return n;
}

// The times a message with text was logged: its lines, and the repeats
// that the log folds into "Last message repeated <n> times" after one.
size_t count_of(const std::string &log, const std::string &text)
{
    const std::string repeated = "Last message repeated ";
    size_t n = 0;
    bool after_it = false;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find(repeated);
        if (at != std::string::npos) {
            if (after_it)
                n += strtoul(line.c_str() + at + repeated.size(), nullptr, 10);
            continue;
        }
        after_it = line.find(text) != std::string::npos;
        n += after_it ? 1 : 0;
    }
    return n;
}

// The records of uuid in the execution log.
size_t runs_of(const std::string &log, const std::string &uuid)
{
    size_t n = 0;
    for (const auto &record : log_records(log))
        n += record.first == uuid ? 1 : 0;
    return n;
}

// The text of a synchronous execute with the right authority of the script
// /opt/load/<name>.sh with one argument.
std::string execute_text(const std::string &uuid, const std::string &name, const std::string &argument)
{
    return "{\"requestUUID\":\"" + uuid + "\",\"authority\":\"auth-" + name + "\",\"op\":\"execute\","
           "\"args\":{\"argv\":[\"/opt/load/" + name + ".sh\",\"" + argument + "\"],\"asynchronous\":false}}";
}

// One answer of xecd as it came (its text up to the NUL), parsed.
JsonRef parsed(const std::string &answer)
{
    return JsonRef(json_loadb(answer.data(), answer.find('\0') == std::string::npos ? answer.size() : answer.find('\0'),
                              0, nullptr));
}

TEST_F(XecdLoad, NoHostileClientKeepsARequestWithTheRightAuthorityFromItsAnswer)
{
    script("quick.json", "quick", "/opt/load/quick.sh", "#!/bin/sh\necho \"ok $1\"\n", "[]",
           "\"timeout\": 60, \"killSignals\": []");
    // Runs until the file "$1" exists, after it made "$1.started".
    script("held.json", "held", "/opt/load/held.sh",
           "#!/bin/sh\n: > \"$1.started\"\nwhile [ ! -e \"$1\" ]; do sleep 0.05; done\necho held\n", "[]",
           "\"timeout\": 60, \"killSignals\": []");
    // One worker: an execution that a hostile client's frames set off again runs before the next client's.
    child = std::make_unique<Child>(args({"-f", "-d", "Router", "-w", "1", "-l", log_file()}), env());
    ASSERT_TRUE(wait_until([&] { return read_file(log_file()).find("Start-up complete") != std::string::npos; },
                           20000ms))
        << read_file(log_file()) << output();
    const std::string hello = SpWireClient::greeting();
    const std::string exec_log = root.at("var/log/morvek/xecd_exec.log");
    // The connections of clients the daemon holds: its sockets beyond those it had idle.
    const size_t own_sockets = open_sockets(child->pid());
    auto held_connections = [&] { return open_sockets(child->pid()) - own_sockets; };
    const std::string resend_seen = "A repeat of a request of the connection (a resend) is dropped";
    auto started = [&](const std::string &gate) {
        return wait_until([&] { return file_exists(gate + ".started"); });
    };
    auto resends_seen = [&] { return count_of(read_file(log_file()), resend_seen); };
    // The log folds repeats of a line until another line comes: a request
    // that gets no answer logs one, so the resends so far are counted.
    auto resent_since = [&](size_t before) {
        int polls = 0;
        return wait_until([&] {
            if (polls++ % 20 == 0)
                SpWireClient("127.0.0.1", 5557).send("not json");
            return resends_seen() > before;
        });
    };
    auto state_of = [](const std::string &answer) {
        JsonRef a = parsed(answer);
        return str(json_object_get(a["result"], "state"));
    };
    // A client of NNG, the other implementation of the wire, as a child process.
    auto nng_request = [&](const std::string &url, int resend_ms, const std::string &text) {
        return std::make_unique<Child>(std::vector<std::string>{build_path("tests/nng_peer"), "req", url,
                                                                std::to_string(resend_ms), "30000", text});
    };
    // A backtrace of words 1 to 7, then the request id 0x80000001, and no body.
    std::string words;
    for (uint32_t w = 1; w <= 7; w++)
        words += SpWireClient::be(w, 4);
    const std::string eight_words = SpWireClient::frame(words + SpWireClient::be(0x80000001, 4));
    const std::string unknown_op = std::string("{\"requestUUID\":\"u\",\"authority\":\"\",\"op\":\"none\",\"args\":{}}") +
                                   std::string(1, '\0');
    std::string megabyte_of_frames;
    for (uint32_t id = 1; megabyte_of_frames.size() < (1u << 20); id++)
        megabyte_of_frames += UnprivilegedClients::frame(id, "");

    // n clients with the right authority connect, each greeted by the
    // daemon, and then one after the other each sends one request on its
    // connection: each answered COMPLETE.
    auto each_answered = [&](const std::string &prefix, int n, const std::string &beside) {
        auto began = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<SpWireClient>> clients;
        int greeted = 0, complete = 0;
        for (int i = 1; i <= n; i++) {
            clients.push_back(std::make_unique<SpWireClient>("127.0.0.1", 5557));
            greeted += clients.back()->greeted() ? 1 : 0;
        }
        for (int i = 1; i <= n; i++) {
            std::string uuid = prefix + "-" + std::to_string(i);
            clients[(size_t)i - 1]->send(execute_text(uuid, "quick", uuid) + std::string(1, '\0'));
            JsonRef answer = parsed(clients[(size_t)i - 1]->answer(10000ms));
            complete += dump(json_object_get(answer["result"], "output")) ==
                                "{\"exitStatus\":0,\"stdout\":\"ok " + uuid + "\\n\",\"stderr\":\"\"}"
                            ? 1
                            : 0;
        }
        long ms = (long)std::chrono::duration_cast<duration>(std::chrono::steady_clock::now() - began).count();
        std::cout << "[ measured ] " << greeted << " of " << n << " greeted, " << complete
                  << " answered COMPLETE in " << ms << " ms, beside " << beside << std::endl;
        EXPECT_EQ(complete, n);
    };
    auto numbered = [](const std::string &prefix, int n) {
        std::vector<std::string> out;
        for (int i = 1; i <= n; i++)
            out.push_back(prefix + "-" + std::to_string(i));
        return out;
    };
    // Connections of another user held open (may be none) and its flood of connects beside them.
    struct connect_flood {
        std::unique_ptr<UnprivilegedClients> held;
        std::unique_ptr<ConnectFlood> flood;
        ~connect_flood() { std::cout << "[ measured ] the flood: " << flood->end() << std::endl; }
    };
    auto flooded = [&](int held, int rate, const std::string &prefix, int n) {
        auto f = std::make_shared<connect_flood>();
        if (held > 0) {
            // Each has sent one byte of a frame's length: none is idle.
            f->held = std::make_unique<UnprivilegedClients>(held, 5557, hello + std::string(1, '\0'),
                                                            UnprivilegedClients::hold);
            EXPECT_EQ(f->held->opened(), held);
        }
        f->flood = std::make_unique<ConnectFlood>(5557, rate, 50);
        each_answered(prefix, n, std::to_string(held) + " held connections and a flood of connects");
        return f;
    };

    const struct {
        const char *label;
        // The hostile behaviour; what it returns is kept until the probe has its answer.
        std::function<std::shared_ptr<void>()> act;
        long probe_uid;                       // whose probe: -1 the test's own, or that user's
        std::vector<std::string> executions;  // the requests it runs, each to be run once
        std::vector<std::string> never;       // the requests it must not run
    } rows[] = {
        {"256 connections, each with a request that gets no answer (not JSON, or empty), then closed",
         [&] {
             UnprivilegedClients left(128, 5557, hello + UnprivilegedClients::frame(1, "not json"),
                                      UnprivilegedClients::leave);
             UnprivilegedClients left_empty(128, 5557, hello + UnprivilegedClients::frame(1, ""),
                                            UnprivilegedClients::leave);
             EXPECT_EQ(left.opened() + left_empty.opened(), 256);
             return nullptr;
         },
         -1, {}, {}},
        {"256 connections of another user, each with one frame of 8 backtrace words, kept open: the frame "
         "leaves its connection free for the next request, and the same user is answered",
         [&] {
             auto held = std::make_shared<UnprivilegedClients>(
                 256, 5557, hello + eight_words + UnprivilegedClients::frame(2, unknown_op),
                 UnprivilegedClients::hold_answered);
             EXPECT_EQ(held->opened(), 256);
             EXPECT_EQ(held->answered(), 256);
             return held;
         },
         65534, {}, {}},
        {"256 connections of another user, each writing 1 MB of frames, then the client exits",
         [&] {
             UnprivilegedClients gone(256, 5557, hello + megabyte_of_frames, UnprivilegedClients::flood);
             EXPECT_EQ(gone.opened(), 256);
             return nullptr;
         },
         -1, {}, {}},
        {"a request that gets no answer, then one that does, on one connection",
         [&] {
             SpWireClient c("127.0.0.1", 5557);
             EXPECT_TRUE(c.send("not json"));
             EXPECT_TRUE(c.send(execute_text("after-none", "quick", "after-none") + std::string(1, '\0')));
             EXPECT_EQ(state_of(c.answer(5000ms)), "COMPLETE");
             return nullptr;
         },
         -1, {"after-none"}, {}},
        {"a client that closes with one request running and another sent behind it: both reached the "
         "workers, and each runs once",
         [&] {
             std::string gate = root.at("opt/load/gate-behind");
             {
                 // It has read all it was sent: its close is a plain end of its stream.
                 SpWireClient c("127.0.0.1", 5557);
                 EXPECT_TRUE(c.greeted());
                 EXPECT_TRUE(c.send(execute_text("running-1", "held", gate) + std::string(1, '\0')));
                 EXPECT_TRUE(started(gate));
                 EXPECT_TRUE(c.send(execute_text("behind-1", "quick", "behind-1") + std::string(1, '\0')));
                 // The daemon has taken that request before the client goes.
                 EXPECT_TRUE(wait_until([&] { return c.read_by_server(); }));
             }
             // Its connection is freed while its request runs on.
             EXPECT_TRUE(wait_until([&] { return held_connections() == 0; }, 5000ms)) << held_connections();
             write_file(gate, "");
             EXPECT_TRUE(wait_until([&] { return runs_of(read_file(exec_log), "running-1") == 1; }));
             return nullptr;
         },
         -1, {"running-1", "behind-1"}, {}},
        {"resends of a running request on its live connection",
         [&] {
             int sock = nn_socket(AF_SP, NN_REQ);
             int resend_ms = 200, wait_ms = 30000;
             nn_setsockopt(sock, NN_REQ, NN_REQ_RESEND_IVL, &resend_ms, sizeof(resend_ms));
             nn_setsockopt(sock, NN_SOL_SOCKET, NN_RCVTIMEO, &wait_ms, sizeof(wait_ms));
             nn_connect(sock, "tcp://127.0.0.1:5557");
             std::string gate = root.at("opt/load/gate-resent");
             size_t before = resends_seen();
             std::string text = execute_text("resent-1", "held", gate) + std::string(1, '\0');
             EXPECT_EQ(nn_send(sock, text.data(), text.size(), 0), (int)text.size());
             EXPECT_TRUE(started(gate));
             EXPECT_TRUE(resent_since(before)) << "no resend was seen";
             write_file(gate, "");
             void *buf = nullptr;
             int n = nn_recv(sock, &buf, NN_MSG, 0);
             EXPECT_GT(n, 0) << "no answer";
             if (n > 0) {
                 EXPECT_EQ(state_of(std::string(static_cast<char *>(buf), (size_t)n)), "COMPLETE");
                 nn_freemsg(buf);
             }
             nn_close(sock);
             return nullptr;
         },
         -1, {"resent-1"}, {}},
        {"an NNG client that resends its running request every 200 ms",
         [&] {
             std::string gate = root.at("opt/load/gate-nng");
             size_t before = resends_seen();
             auto client = nng_request("tcp://127.0.0.1:5557", 200, execute_text("nng-1", "held", gate));
             EXPECT_TRUE(started(gate));
             EXPECT_TRUE(resent_since(before)) << "no resend was seen";
             write_file(gate, "");
             EXPECT_EQ(client->wait_exit(20000ms), 0) << client->output();
             EXPECT_EQ(state_of(client->output()), "COMPLETE") << client->output();
             return nullptr;
         },
         -1, {"nng-1"}, {}},
        {"256 connections of another user, each with the greeting and one byte of a frame's length, and its "
         "connects at 1,800 a second, at most 50 open: requests with the right authority, one connection "
         "each, are each answered",
         [&] { return flooded(256, 1800, "flood-held", 20); }, -1, numbered("flood-held", 20), {}},
        {"another user's connects at 30,000 a second, at most 50 open: requests with the right authority, "
         "one connection each, are each answered",
         [&] { return flooded(0, 30000, "flood-fast", 10); }, -1, numbered("flood-fast", 10), {}},
        {"two NNG clients resending every 500 ms behind an NNG device, one connection to the daemon",
         [&] {
             Child device({build_path("tests/nng_peer"), "device", "tcp://127.0.0.1:6000", "tcp://127.0.0.1:5557"});
             EXPECT_TRUE(device.wait_for_output("device ready")) << device.output();
             std::string gate_a = root.at("opt/load/gate-dev-a"), gate_b = root.at("opt/load/gate-dev-b");
             size_t before = resends_seen();
             auto a = nng_request("tcp://127.0.0.1:6000", 500, execute_text("dev-A", "held", gate_a));
             EXPECT_TRUE(started(gate_a));
             auto b = nng_request("tcp://127.0.0.1:6000", 500, execute_text("dev-B", "held", gate_b));
             // They resend while A runs and B waits behind it on the device's
             // one connection, and while B runs after A's answer.
             EXPECT_TRUE(resent_since(before)) << "no resend was seen";
             write_file(gate_a, "");
             EXPECT_TRUE(started(gate_b));
             EXPECT_TRUE(resent_since(resends_seen())) << "no resend was seen";
             write_file(gate_b, "");
             EXPECT_EQ(a->wait_exit(20000ms), 0) << a->output();
             EXPECT_EQ(b->wait_exit(20000ms), 0) << b->output();
             EXPECT_EQ(state_of(a->output()), "COMPLETE") << a->output();
             EXPECT_EQ(state_of(b->output()), "COMPLETE") << b->output();
             return nullptr;
         },
         -1, {"dev-A", "dev-B"}, {}},
    };
    int probes = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        std::shared_ptr<void> held = row.act();
        // Three probes one after the other: the later ones come once the
        // front end has read whatever the hostile client sent.
        for (int turn = 0; turn < 3; turn++) {
            std::string uuid = "probe-" + std::to_string(++probes);
            std::string text = execute_text(uuid, "quick", uuid);
            std::string answer;
            if (row.probe_uid < 0) {
                answer = exchange(text + std::string(1, '\0'), 5000);
            } else {
                SpWireClient probe("127.0.0.1", 5557, row.probe_uid);
                EXPECT_TRUE(probe.send(text + std::string(1, '\0')));
                answer = probe.answer(5000ms);
            }
            JsonRef result = parsed(answer);
            EXPECT_EQ(dump(json_object_get(result["result"], "output")),
                      "{\"exitStatus\":0,\"stdout\":\"ok " + uuid + "\\n\",\"stderr\":\"\"}")
                << turn << ": " << answer;
            EXPECT_EQ(runs_of(read_file(exec_log), uuid), 1u);
        }
        held.reset();
        EXPECT_TRUE(wait_until([&] { return held_connections() == 0; }, 5000ms)) << held_connections();
        std::string log = read_file(exec_log);
        for (const std::string &ran : row.executions)
            EXPECT_EQ(runs_of(log, ran), 1u) << ran;
        for (const std::string &not_ran : row.never)
            EXPECT_EQ(runs_of(log, not_ran), 0u) << not_ran;
    }
    EXPECT_TRUE(child->running()) << output();
}

// Clients of NNG whose requests ride one connection to the daemon, as
// many at once as there are workers and more: behind a device (each of its
// clients resending on the device's one connection), or contexts of one
// REQ socket. Each request runs once, and each client gets its own result
// in about the time the script takes, the workers being free.
TEST_F(XecdLoad, EachRequestBehindOneConnectionRunsOnceAndIsAnswered)
{
    script("slow.json", "slow", "/opt/load/slow.sh", "#!/bin/sh\nsleep 1\necho \"ok $1\"\n", "[]",
           "\"timeout\": 60, \"killSignals\": []");
    ASSERT_TRUE(start({"-v", "-w", "16"})) << output();  // the most workers it takes
    const std::string exec_log = root.at("var/log/morvek/xecd_exec.log");
    const int clients = 20;
    const auto within = 30000ms;
    auto uuid_of = [](const std::string &prefix, int i) { return prefix + "-" + std::to_string(i); };
    // Each answer as its client printed it, by the index of the client.
    using answers = std::map<int, std::string>;

    const struct {
        const char *label;
        std::string prefix;
        std::function<answers()> ask;  // sends every client's request; their answers once each client is done
    } rows[] = {
        {"20 NNG REQ clients resending every 2 s behind an NNG device, one connection to the daemon", "dev",
         [&] {
             Child device({build_path("tests/nng_peer"), "device", "tcp://127.0.0.1:6000", "tcp://127.0.0.1:5557"});
             EXPECT_TRUE(device.wait_for_output("device ready")) << device.output();
             std::vector<std::unique_ptr<Child>> reqs;
             for (int i = 0; i < clients; i++)
                 reqs.push_back(std::make_unique<Child>(std::vector<std::string>{
                     build_path("tests/nng_peer"), "req", "tcp://127.0.0.1:6000", "2000",
                     std::to_string(within.count()), execute_text(uuid_of("dev", i), "slow", uuid_of("dev", i))}));
             answers got;
             for (int i = 0; i < clients; i++) {
                 std::optional<int> status = reqs[(size_t)i]->wait_exit(within + 5000ms);
                 EXPECT_EQ(status, 0) << i << ": " << reqs[(size_t)i]->output();
                 if (status == 0)
                     got[i] = reqs[(size_t)i]->output();
             }
             return got;
         }},
        {"one NNG REQ socket of 20 contexts resending every second, one connection to the daemon", "ctx",
         [&] {
             Child ctxs({build_path("tests/nng_peer"), "contexts", "tcp://127.0.0.1:5557", std::to_string(clients),
                         "1000", std::to_string(within.count()), execute_text("ctx-{i}", "slow", "ctx-{i}")});
             std::optional<int> status = ctxs.wait_exit(within + 5000ms);
             EXPECT_EQ(status, 0) << ctxs.output();
             answers got;
             std::istringstream lines(ctxs.output());
             std::string line;
             while (std::getline(lines, line)) {
                 int i = -1, at = 0;
                 if (sscanf(line.c_str(), "answer %d: %n", &i, &at) == 1 && at > 0) {
                     EXPECT_TRUE(got.emplace(i, line.substr((size_t)at)).second) << line;
                 }
             }
             return got;
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        auto began = std::chrono::steady_clock::now();
        answers got = row.ask();
        long ms = (long)std::chrono::duration_cast<duration>(std::chrono::steady_clock::now() - began).count();
        int complete = 0;
        for (int i = 0; i < clients; i++) {
            JsonRef answer = parsed(got[i]);
            bool ok = dump(json_object_get(answer["result"], "output")) ==
                      "{\"exitStatus\":0,\"stdout\":\"ok " + uuid_of(row.prefix, i) + "\\n\",\"stderr\":\"\"}";
            EXPECT_TRUE(ok) << i << ": " << got[i];
            complete += ok ? 1 : 0;
        }
        EXPECT_LT(ms, within.count());
        // Each has left its one record.
        auto all_recorded = [&] {
            std::string log = read_file(exec_log);
            for (int i = 0; i < clients; i++)
                if (runs_of(log, uuid_of(row.prefix, i)) == 0)
                    return false;
            return true;
        };
        EXPECT_TRUE(wait_until(all_recorded));
        std::string log = read_file(exec_log);
        size_t runs = 0;
        for (int i = 0; i < clients; i++) {
            size_t n = runs_of(log, uuid_of(row.prefix, i));
            EXPECT_EQ(n, 1u) << uuid_of(row.prefix, i);
            runs += n;
        }
        std::cout << "[ measured ] " << complete << " of " << clients << " answered COMPLETE in " << ms << " ms, "
                  << runs << " executions" << std::endl;
    }
    // Nothing ran again later either.
    std::string log = read_file(exec_log);
    for (const auto &row : rows)
        for (int i = 0; i < clients; i++)
            EXPECT_EQ(runs_of(log, uuid_of(row.prefix, i)), 1u) << uuid_of(row.prefix, i);
    EXPECT_TRUE(child->running()) << output();
}

} // namespace
