// xecd under load: many parallel executions, synchronous and asynchronous,
// with list and get traffic beside them, all on the one command database.
// Every execution must complete with its record and its one execution-log
// record, and the database must never answer "locked". A flood of idle
// connections from an unprivileged user, more than the daemon's descriptor
// limit at its start, neither ends the daemon nor keeps a client with the
// right authority from its answer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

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
class UnprivilegedClients {
public:
    enum mode { hold, leave };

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
            for (int i = 0; i < total; i++) {
                int fd = connect_to(i < count ? port : legacy_port, i < count ? &hello : nullptr);
                if (fd < 0)
                    _exit(3);
                char header[8];
                if (how == leave && recv(fd, header, sizeof(header), MSG_WAITALL) != (ssize_t)sizeof(header))
                    _exit(4);
                opened++;
            }
            (void)!write(ready[1], &opened, sizeof(opened));
            if (how == leave)
                _exit(0);
            char end;
            (void)!read(done[0], &end, 1);
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        done_ = done[1];
        if (pid_ < 0 || read(ready[0], &opened_, sizeof(opened_)) != (ssize_t)sizeof(opened_))
            opened_ = 0;
        close(ready[0]);
        if (how == leave)
            end();
    }
    ~UnprivilegedClients() { end(); }
    int opened() const { return opened_; }

    // A frame of the request protocol: its length, the request id and the body.
    static std::string frame(uint32_t id, const std::string &body)
    {
        std::string out;
        uint64_t size = 4 + body.size();
        for (int shift = 56; shift >= 0; shift -= 8)
            out += (char)((size >> shift) & 0xff);
        id |= 0x80000000u;
        for (int shift = 24; shift >= 0; shift -= 8)
            out += (char)((id >> shift) & 0xff);
        return out + body;
    }

private:
    // A TCP connection to 127.0.0.1:port that has sent hello (when given), or
    // -1; only async-signal-safe calls.
    static int connect_to(int port, const std::string *hello)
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
        if (fd >= 0 && hello != nullptr)
            send(fd, hello->data(), hello->size(), MSG_NOSIGNAL);
        return fd;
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
};

// The descriptors a process has open.
size_t open_descriptors(pid_t pid)
{
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)e;
        n++;
    }
    return n;
}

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

// The connections that the daemon holds on port 5557 (established, or
// closed by their client and not yet by the daemon), from the socket table
// of the test's network namespace.
size_t held_connections()
{
    size_t n = 0;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table));
        std::string line;
        std::getline(lines, line);  // the column names
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            bool ours = local.size() > 5 && local.compare(local.size() - 5, 5, ":15B5") == 0;
            n += ours && (state == "01" || state == "08") ? 1 : 0;  // ESTABLISHED, CLOSE_WAIT
        }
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
    const std::string hello("\0SP\0\0\x30\0\0", 8);
    const std::string exec_log = root.at("var/log/morvek/xecd_exec.log");
    auto execute_held = [&](int sock, const std::string &uuid, const std::string &gate) {
        std::string text = "{\"requestUUID\":\"" + uuid + "\",\"authority\":\"auth-held\",\"op\":\"execute\","
                           "\"args\":{\"argv\":[\"/opt/load/held.sh\",\"" + gate + "\"],\"asynchronous\":false}}" +
                           std::string(1, '\0');
        EXPECT_EQ(nn_send(sock, text.data(), text.size(), 0), (int)text.size());
        EXPECT_TRUE(wait_until([&] { return file_exists(gate + ".started"); })) << uuid;
    };
    auto req_socket = [](int resend_ms) {
        int sock = nn_socket(AF_SP, NN_REQ);
        int wait_ms = 30000;
        nn_setsockopt(sock, NN_REQ, NN_REQ_RESEND_IVL, &resend_ms, sizeof(resend_ms));
        nn_setsockopt(sock, NN_SOL_SOCKET, NN_RCVTIMEO, &wait_ms, sizeof(wait_ms));
        nn_connect(sock, "tcp://127.0.0.1:5557");
        return sock;
    };

    const struct {
        const char *label;
        std::function<void()> act;            // the hostile behaviour
        std::vector<std::string> executions;  // the requests it runs, each to be run once
    } rows[] = {
        {"256 connections, each with a request that gets no answer (not JSON, or empty), then closed",
         [&] {
             UnprivilegedClients left(128, 5557, hello + UnprivilegedClients::frame(1, "not json"),
                                      UnprivilegedClients::leave);
             UnprivilegedClients left_empty(128, 5557, hello + UnprivilegedClients::frame(1, ""),
                                            UnprivilegedClients::leave);
             EXPECT_EQ(left.opened() + left_empty.opened(), 256);
         },
         {}},
        {"resends of a running request on its live connection",
         [&] {
             int sock = req_socket(200);
             std::string gate = root.at("opt/load/gate-resent");
             size_t before = read_file(log_file()).size();
             execute_held(sock, "resent-1", gate);
             EXPECT_TRUE(wait_until([&] {
                 return read_file(log_file()).find("A repeat of the request taken last on a connection", before) !=
                        std::string::npos;
             })) << "no resend was seen";
             write_file(gate, "");
             void *buf = nullptr;
             int n = nn_recv(sock, &buf, NN_MSG, 0);
             EXPECT_GT(n, 0) << "no answer";
             if (n > 0) {
                 JsonRef answer(json_loadb(static_cast<char *>(buf), (size_t)n - 1, 0, nullptr));
                 EXPECT_EQ(str(json_object_get(answer["result"], "state")), "COMPLETE") << dump(answer.get());
                 nn_freemsg(buf);
             }
             nn_close(sock);
         },
         {"resent-1"}},
        {"a client that closes with its request in flight",
         [&] {
             int sock = req_socket(60000);
             std::string gate = root.at("opt/load/gate-closed");
             execute_held(sock, "closed-1", gate);
             nn_close(sock);
             // Its connection is freed while its request runs on.
             EXPECT_TRUE(wait_until([&] { return held_connections() == 0; }, 5000ms)) << held_connections();
             write_file(gate, "");
         },
         {"closed-1"}},
    };
    int probes = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        row.act();
        std::string uuid = "probe-" + std::to_string(++probes);
        JsonRef answer = request("{\"requestUUID\":\"" + uuid + "\",\"authority\":\"auth-quick\",\"op\":\"execute\","
                                 "\"args\":{\"argv\":[\"/opt/load/quick.sh\",\"" + uuid + "\"],\"asynchronous\":false}}",
                                 10000);
        EXPECT_EQ(dump(json_object_get(answer["result"], "output")),
                  "{\"exitStatus\":0,\"stdout\":\"ok " + uuid + "\\n\",\"stderr\":\"\"}");
        EXPECT_TRUE(wait_until([&] { return held_connections() == 0; }, 5000ms)) << held_connections();
        std::string log = read_file(exec_log);
        EXPECT_EQ(runs_of(log, uuid), 1u);
        for (const std::string &ran : row.executions)
            EXPECT_EQ(runs_of(log, ran), 1u) << ran;
    }
    EXPECT_TRUE(child->running()) << output();
}

} // namespace
