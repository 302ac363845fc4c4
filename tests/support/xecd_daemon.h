/*
 * A running xecd for end-to-end tests: the daemon as a child process on a
 * machine root of its own, each test in a network namespace of its own
 * (the daemon's ports are fixed: 127.0.0.1:5557 and 127.0.0.1:4562).
 * Requests go over a real nanomsg REQ socket as JSON text with its NUL;
 * legacy requests over a real TCP connection. XecdScripts adds script
 * descriptions with their executables, the operations, the command
 * database read with sqlite3 and the legacy exchange.
 */
#ifndef HMON_TEST_XECD_DAEMON_H
#define HMON_TEST_XECD_DAEMON_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

#include "hmon_test.h"
#include "json_view.h"

namespace xecd_e2e {

using namespace hmon_test;

inline const char *const kConfig = "orva/conf/xecd/config.json";
inline const char *const kScripts = "orva/conf/xecd/script_config.d";

inline std::string dump(json_t *v)
{
    char *t = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = t != nullptr ? t : "(null)";
    free(t);
    return out;
}

// Sends one legacy request on a connected socket (the length is that of
// line unless given) and reads the reply: {status, data}, or {-1, ""}
// when no reply came.
inline std::pair<int, std::string> legacy_exchange(int fd, const std::string &line, int32_t length = -1)
{
    uint32_t len = length >= 0 ? (uint32_t)length : (uint32_t)line.size();
    std::string msg(reinterpret_cast<const char *>(&len), 4);
    msg += line;
    if (write(fd, msg.data(), msg.size()) != (ssize_t)msg.size())
        return {-1, ""};
    struct timeval tv = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char head[8];
    if (recv(fd, head, 8, MSG_WAITALL) != 8)
        return {-1, ""};
    int32_t status;
    uint32_t n;
    memcpy(&status, head, 4);
    memcpy(&n, head + 4, 4);
    std::string data(n, '\0');
    if (n != 0 && recv(fd, data.data(), n, MSG_WAITALL) != (ssize_t)n)
        return {-1, ""};
    return {status, data};
}

// A TCP socket connected to 127.0.0.1:4562, or -1.
inline int legacy_connect()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(4562);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&sin, sizeof(sin)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A value of 16 letters and digits, made afresh for each call, for a
// hidden argument that no other process on the machine carries. None holds
// "sh" (it has no 's' or 'h'), nor 'q', 'x', 'z' or 'P', which tests pad
// texts with, and the character after each letter or digit of it is a
// letter or digit too.
inline std::string fresh_secret()
{
    static const std::string chars = "ABCDEFGHJKLMNRTUVWXYabcdefgijkmnoprtuvwy2345678";
    static std::mt19937 random{std::random_device{}()};
    std::string s;
    for (int i = 0; i < 16; i++)
        s += chars[random() % chars.size()];
    return s;
}

class Xecd : public ::testing::Test {
protected:
    MachineRoot root;
    std::unique_ptr<Child> child;

    void SetUp() override
    {
        SKIP_WITHOUT_OWN_NETWORK_NAMESPACE();
        for (const char *d : {"var/run", "var/log/morvek", "var/cache", "var/adm", kScripts})
            std::filesystem::create_directories(root.at(d));
    }
    std::vector<std::string> args(std::vector<std::string> extra) const
    {
        std::vector<std::string> a = {build_path("bin/xecd")};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::map<std::string, std::string> env() const { return {{"PLATFORM_ROOT", root.path()}}; }

    bool start(std::vector<std::string> extra = {"-v", "-w", "2"})
    {
        extra.insert(extra.begin(), "-f");
        child = std::make_unique<Child>(args(extra), env());
        return child->wait_for_output("Start-up complete", 20000ms);
    }
    std::string output() const { return child ? child->output() : ""; }

    // One request of raw bytes; the answer's bytes, or "" when none came in time.
    std::string exchange(const std::string &bytes, int timeout_ms = 30000)
    {
        int sock = nn_socket(AF_SP, NN_REQ);
        int big = INT32_MAX;
        nn_setsockopt(sock, NN_REQ, NN_REQ_RESEND_IVL, &big, sizeof(big));
        nn_setsockopt(sock, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
        nn_setsockopt(sock, NN_SOL_SOCKET, NN_SNDTIMEO, &timeout_ms, sizeof(timeout_ms));
        nn_connect(sock, "tcp://127.0.0.1:5557");
        std::string out;
        if (nn_send(sock, bytes.data(), bytes.size(), 0) >= 0) {
            void *buf = nullptr;
            int n = nn_recv(sock, &buf, NN_MSG, 0);
            if (n >= 0) {
                out.assign(static_cast<char *>(buf), (size_t)n);
                nn_freemsg(buf);
            }
        }
        nn_close(sock);
        return out;
    }
    // A request text with its NUL; the parsed answer (checked to end with one NUL).
    JsonRef request(const std::string &json, int timeout_ms = 30000)
    {
        std::string answer = exchange(json + std::string(1, '\0'), timeout_ms);
        EXPECT_FALSE(answer.empty()) << json << "\n" << output();
        if (answer.empty())
            return JsonRef();
        EXPECT_EQ(answer.back(), '\0');
        EXPECT_EQ(answer.find('\0'), answer.size() - 1);
        return JsonRef(json_loads(answer.c_str(), 0, nullptr));
    }
    std::string config_uuid() const
    {
        JsonRef cfg(json_loads(root.read(kConfig).c_str(), 0, nullptr));
        return str(cfg["xecdUUID"]);
    }
};

class XecdScripts : public Xecd {
protected:
    std::string log_file() const { return root.at("var/log/morvek/xecd.log"); }
    // The daemon with every debug category and the given workers, logging to its log file.
    bool start_logging(int workers = 2)
    {
        child = std::make_unique<Child>(args({"-f", "-d", "All", "-w", std::to_string(workers), "-l", log_file()}),
                                        env());
        return wait_until([&] { return read_file(log_file()).find("Start-up complete") != std::string::npos; },
                          20000ms);
    }
    // A description and its executable (mode 0755); its authority is "auth-" and the name.
    void script(const std::string &file, const std::string &name, const std::string &path, const std::string &body,
                const std::string &redact = "[]", const std::string &extra = "\"timeout\": 10, \"killSignals\": []",
                bool concurrent = true)
    {
        root.write(path.substr(1), body, 0755);
        root.write(std::string(kScripts) + "/" + file,
                   "{\"name\": \"" + name + "\", \"path\": \"" + path +
                       "\", \"digest\": \"\", \"authority\": \"auth-" + name + "\", " + extra +
                       ", \"isNonBlocking\": false, \"allowConcurrentExecution\": " + (concurrent ? "true" : "false") +
                       ", \"redactArguments\": " + redact + "}",
                   0600);
    }
    JsonRef execute(const std::string &uuid, const std::string &name, const std::string &argv, bool async = false)
    {
        return request("{\"requestUUID\":\"" + uuid + "\",\"authority\":\"auth-" + name +
                       "\",\"op\":\"execute\",\"args\":{\"argv\":" + argv + ",\"asynchronous\":" +
                       (async ? "true" : "false") + "}}");
    }
    JsonRef op(const std::string &uuid, const std::string &name, const std::string &what, const std::string &args)
    {
        return request("{\"requestUUID\":\"" + uuid + "\",\"authority\":\"auth-" + name + "\",\"op\":\"" + what +
                       "\",\"args\":" + args + "}");
    }
    /*
     * The command database's answer to query. sqlite3 waits out the
     * daemon's write locks as the daemon does (10 s); the test fails
     * unless it ends with status 0.
     */
    std::string sql(const std::string &query)
    {
        auto [rc, out] = run({"/usr/bin/sqlite3", "-cmd", ".timeout 10000", root.at("var/cache/xecd.db"), query}, {},
                             20000ms);
        EXPECT_EQ(rc, 0) << query << "\n" << out;
        return out;
    }
    std::vector<std::string> error_texts(json_t *errors)
    {
        std::vector<std::string> out;
        size_t i;
        json_t *e;
        json_array_foreach(errors, i, e) out.push_back(str(json_object_get(e, "errorString")));
        return out;
    }
    // One legacy exchange on a connection of its own.
    std::pair<int, std::string> legacy(const std::string &line, int32_t length = -1)
    {
        int fd = legacy_connect();
        if (fd < 0)
            return {-1, ""};
        std::pair<int, std::string> out = legacy_exchange(fd, line, length);
        close(fd);
        return out;
    }
};

} // namespace xecd_e2e

#endif
