// xecd end to end: the daemon as a child process on a machine root of its
// own, each test in a network namespace of its own (the daemon's ports are
// fixed: 127.0.0.1:5557 and 127.0.0.1:4562). Requests go over a real
// nanomsg REQ socket as JSON text with its NUL.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>
#include <nanomsg/nn.h>
#include <nanomsg/reqrep.h>

#include "hmon_test.h"

using namespace hmon_test;
namespace fs = std::filesystem;

namespace {

const char *const kConfig = "orva/conf/xecd/config.json";
const char *const kScripts = "orva/conf/xecd/script_config.d";

struct JsonRef {
    json_t *j = nullptr;
    explicit JsonRef(json_t *v = nullptr) : j(v) {}
    JsonRef(JsonRef &&o) noexcept : j(o.j) { o.j = nullptr; }
    JsonRef(const JsonRef &) = delete;
    ~JsonRef() { json_decref(j); }
    json_t *get() const { return j; }
    json_t *operator[](const char *k) const { return json_object_get(j, k); }
};

std::string str(json_t *v)
{
    const char *s = json_string_value(v);
    return s != nullptr ? s : "<not a text>";
}

std::string dump(json_t *v)
{
    char *t = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = t != nullptr ? t : "(null)";
    free(t);
    return out;
}

class Xecd : public ::testing::Test {
protected:
    MachineRoot root;
    std::unique_ptr<Child> child;

    void SetUp() override
    {
        ASSERT_TRUE(own_network_namespace());
        for (const char *d : {"var/run", "var/log/morvek", "var/cache", "var/adm", kScripts})
            fs::create_directories(root.at(d));
    }
    void TearDown() override
    {
        if (child && child->running()) {
            child->signal(SIGTERM);
            auto status = child->wait_exit(30000ms);
            // A clean exit: the sanitizer build fails the exit status on a leak.
            EXPECT_EQ(status.value_or(-1), 0) << child->output();
        }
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
    std::string exchange(const std::string &bytes, int timeout_ms = 5000)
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
    JsonRef request(const std::string &json)
    {
        std::string answer = exchange(json + std::string(1, '\0'));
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

TEST_F(Xecd, HelpAndRefusedCommandLines)
{
    auto [status, out] = run(args({"-h"}), env());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find("Solvane command execution daemon (xecd) 2.0\n"), 0u) << out;
    EXPECT_NE(out.find("\t[-m <size>]\t\tSet maximum message size to <size> bytes\n"), std::string::npos);
    size_t tabs = 0;
    for (size_t at = out.find("\n\t["); at != std::string::npos; at = out.find("\n\t[", at + 1))
        tabs++;
    EXPECT_EQ(tabs, 12u) << out;  // with "Usage:" and "Options:" the 14 usage lines

    struct Case {
        std::vector<std::string> argv;
        std::string message;
        bool usage;
    };
    const Case cases[] = {
        {{"-f", "-z"}, "Error: invalid option '-z\n", true},
        {{"-f", "-p"}, "Error: option '-p' requires an argument\n", true},
        {{"-f", "-w", "abc"}, "Usage: xecd [options]\n", true},
        {{"-f", "-w", "17"}, "Number of workers must be in range 1 - 16.", false},
        {{"-f", "-m", "100"}, "The maximum message size must be at least 128 bytes\n", false},
    };
    for (const auto &c : cases) {
        auto [st, text] = run(args(c.argv), env());
        EXPECT_EQ(st, 1) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(text.find("Usage: xecd [options]") != std::string::npos, c.usage) << text;
        EXPECT_FALSE(file_exists(root.at(kConfig))) << text;
    }
}

TEST_F(Xecd, StartReloadAndShutdown)
{
    ASSERT_TRUE(start()) << output();
    struct stat st;
    ASSERT_EQ(stat(root.at(kConfig).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = root.read(kConfig);
    EXPECT_EQ(text.rfind("{\n    \"xecdUUID\": \"", 0), 0u) << text;
    EXPECT_LT(text.find("\"xecdUUID\""), text.find("\"bindAddrs\": [\n        \"127.0.0.1\""));
    std::string uuid = config_uuid();
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(root.read("var/run/xecd.pid"), std::to_string(child->pid()) + "\n");
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    EXPECT_NE(output().find("Starting xecd process " + uuid + " on " + host + "\n"), std::string::npos) << output();
    EXPECT_NE(output().find("Start-up complete for xecd instance " + uuid + " on " + host + " ("), std::string::npos);

    child->signal(SIGHUP);
    EXPECT_TRUE(child->wait_for_output("Re-loaded script configuraton\n")) << output();
    auto t0 = std::chrono::steady_clock::now();
    child->signal(SIGTERM);
    auto status = child->wait_exit(30000ms);
    ASSERT_TRUE(status.has_value()) << output();
    EXPECT_EQ(*status, 0) << output();
    // Every worker was blocked in its receive: none holds the shutdown up.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_NE(output().find("Initiating shutdown for xecd instance " + uuid + " on " + host + "\n"), std::string::npos);
    EXPECT_NE(output().find("Shutdown complete for xecd instance " + uuid + " on " + host + "\n"), std::string::npos);

    // The same UUID at the next start, and a file holding every default is not rewritten.
    ASSERT_EQ(stat(root.at(kConfig).c_str(), &st), 0);
    ASSERT_TRUE(start()) << output();
    struct stat again;
    ASSERT_EQ(stat(root.at(kConfig).c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, st.st_ino);
    EXPECT_EQ(config_uuid(), uuid);
}

TEST_F(Xecd, ConfigurationRepairAndRefusal)
{
    root.write(kConfig, "{\"xecdUUID\": \"keep-me\", \"bindAddrs\": \"10.0.0.1\"}", 0644);
    ASSERT_TRUE(start()) << output();
    EXPECT_NE(output().find("Fixing permissions on " + root.at(kConfig) + " (should be 600, currently 644)\n"),
              std::string::npos)
        << output();
    JsonRef cfg(json_loads(root.read(kConfig).c_str(), 0, nullptr));
    EXPECT_EQ(str(cfg["xecdUUID"]), "keep-me");
    EXPECT_EQ(dump(cfg["bindAddrs"]), "[\"127.0.0.1\"]");
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait_exit(30000ms).value_or(-1), 0);

    // A file that does not parse is set aside with its UUID, then replaced.
    root.write(kConfig, "{\"xecdUUID\": \"old\", oops", 0600);
    ASSERT_TRUE(start()) << output();
    EXPECT_NE(output().find("Unable to parse config file "), std::string::npos) << output();
    bool kept = false;
    for (const auto &e : fs::directory_iterator(root.at("orva/conf/xecd")))
        kept = kept || read_file(e.path().string()) == "{\"xecdUUID\": \"old\", oops";
    EXPECT_TRUE(kept);
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait_exit(30000ms).value_or(-1), 0);

    // A symbolic link at the configuration path fails the start.
    fs::rename(root.at(kConfig), root.at("orva/conf/xecd/real.json"));
    fs::create_symlink(root.at("orva/conf/xecd/real.json"), root.at(kConfig));
    auto [status, out] = run(args({"-f"}), env());
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Unable to open configuration file "), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to load configuration\n"), std::string::npos) << out;
}

TEST_F(Xecd, PidLockStopsASecondInstance)
{
    ASSERT_TRUE(start()) << output();
    auto [status, out] = run(args({"-f", "-e"}), env());
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Unable to create xecd pid file\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting xecd"), std::string::npos) << out;
    EXPECT_EQ(root.read("var/run/xecd.pid"), std::to_string(child->pid()) + "\n");
}

TEST_F(Xecd, InvalidAndMalformedRequests)
{
    ASSERT_TRUE(start({"-v", "-w", "2", "-m", "256"})) << output();
    std::string uuid = config_uuid();

    JsonRef frob = request(R"({"requestUUID":"u-1","authority":"x","op":"frob","args":{}})");
    ASSERT_NE(frob.get(), nullptr);
    EXPECT_EQ(str(frob["xecdInstanceUUID"]), uuid);
    EXPECT_EQ(str(frob["requestUUID"]), "u-1");
    EXPECT_EQ(str(frob["op"]), "frob");
    EXPECT_EQ(dump(frob["result"]), R"({"output":null,"state":"FAILED"})");
    json_t *errors = frob["errors"];
    ASSERT_EQ(json_array_size(errors), 1u) << dump(frob.get());
    json_t *e = json_array_get(errors, 0);
    EXPECT_EQ(str(json_object_get(e, "errorSeverity")), "ERROR");
    EXPECT_EQ(json_integer_value(json_object_get(e, "errorCode")), 22);
    EXPECT_TRUE(json_is_null(json_object_get(e, "errorData")));
    EXPECT_EQ(str(json_object_get(e, "errorString")), "Invalid op 'frob' in request");
    EXPECT_TRUE(json_is_string(json_object_get(e, "errorTime")));

    // An extra member: null requestUUID and op, the malformed-request error.
    JsonRef extra = request(R"({"requestUUID":"u-2","authority":"secret-x","op":"list","args":{},"more":1})");
    ASSERT_NE(extra.get(), nullptr);
    EXPECT_TRUE(json_is_null(extra["requestUUID"]));
    EXPECT_TRUE(json_is_null(extra["op"]));
    EXPECT_EQ(str(json_object_get(json_array_get(extra["errors"], 0), "errorString")).rfind("Malformed request: ", 0),
              0u);

    // Text that is not JSON gets no answer; the next request is answered.
    EXPECT_EQ(exchange(std::string("{\"authority\": \"secret-y\", oops") + '\0', 1500), "");
    JsonRef next = request(R"({"requestUUID":"u-3","authority":"x","op":"frob","args":[]})");
    EXPECT_EQ(str(next["requestUUID"]), "u-3");
    // A request without its NUL is parsed the same.
    std::string bare = exchange(R"({"requestUUID":"u-4","authority":"x","op":"frob","args":{}})");
    EXPECT_NE(bare.find("\"requestUUID\":\"u-4\""), std::string::npos) << bare;

    // A request longer than the limit is not delivered.
    std::string big = R"({"requestUUID":"u-5","authority":")" + std::string(300, 'a') + R"(","op":"frob","args":{}})";
    EXPECT_EQ(exchange(big + '\0', 1500), "");
    EXPECT_EQ(str(request(R"({"requestUUID":"u-6","authority":"x","op":"frob","args":{}})")["requestUUID"]), "u-6");

    // No authority reaches the log.
    EXPECT_EQ(output().find("secret-"), std::string::npos) << output();
}

TEST_F(Xecd, ScriptDescriptionsWithDebugOutput)
{
    root.write(std::string(kScripts) + "/a.json",
               R"({"name": "first", "path": "/opt/t/run.sh", "digest": "", "authority": "a", "timeout": 0,
                   "isNonBlocking": false, "allowConcurrentExecution": true, "redactArguments": [], "killSignals": []})",
               0600);
    root.write(std::string(kScripts) + "/b.json", R"({"name": "bad", "path": "/opt/t/x"})", 0600);
    root.write(std::string(kScripts) + "/notes.txt", "not a description", 0600);
    ASSERT_TRUE(start({"-d", "General", "-w", "1"})) << output();
    EXPECT_NE(output().find("Setting timeout of first to 5\n"), std::string::npos) << output();
    EXPECT_NE(output().find("Loaded script config for first (/opt/t/run.sh) - blocking, allows concurrent execution, "
                            "timeout 5s\n"),
              std::string::npos)
        << output();
    EXPECT_NE(output().find("Malformed script in " + root.at(std::string(kScripts) + "/b.json") + ": "),
              std::string::npos)
        << output();
    EXPECT_EQ(output().find("notes.txt"), std::string::npos) << output();
}

} // namespace
