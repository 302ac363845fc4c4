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
#include <map>
#include <mutex>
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
// sent only the first bytes of the request protocol (hello, may be empty),
// and one more to legacy_port (none when -1), held until the object goes
// out of scope; the process's exit status is checked then.
class UnprivilegedClients {
public:
    UnprivilegedClients(int count, int port, const std::string &hello, int legacy_port = -1)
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
                if (connect_to(i < count ? port : legacy_port, i < count ? &hello : nullptr) < 0)
                    _exit(3);
                opened++;
            }
            (void)!write(ready[1], &opened, sizeof(opened));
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
    }
    ~UnprivilegedClients()
    {
        if (done_ >= 0)
            close(done_);
        int status = -1;
        if (pid_ > 0) {
            EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    int opened() const { return opened_; }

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
    UnprivilegedClients flood(1015, 5557, hello, 4562);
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

} // namespace
