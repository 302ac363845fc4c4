// A hidden argument never shows in a time-out's report. The script is
// interpreted (#!/bin/sh), so the kernel's argument text of its process has
// the interpreter and the script's path in front of the arguments; a
// visible argument with a blank shifts the words again; the text holds
// only its first 79 bytes, so the value may be cut there; and processes
// that the script started carry the whole value, or its cut start, at
// positions of their own. Wherever the value or its beginning would
// stand, "********" stands: in the answers, the database, the execution
// log, the daemon's log at every debug category and its standard error;
// the visible arguments still show. Only an execution's own processes are masked: processes of
// another user, planted with texts that end in guesses of the value (as
// `exec -a` makes them), read the same in any report whether the
// execution runs or not, and a value "sh" hides nothing of another
// execution. A process of the execution that left its process group
// (setsid) is still its own: masked from the time-out's first report on,
// and killed by its kill step. A process of an execution that an earlier
// daemon started, still running after a restart, shows only the mask.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "xecd_daemon.h"

using namespace hmon_test;
using namespace xecd_e2e;

namespace {

// Each test hides a value of its own: the processes of another test's
// daemon that runs beside it, or of another run of these tests on the
// machine, are no execution's for this one's and show as they are.
const std::string kSecret = fresh_secret();
const std::string kVictimSecret = fresh_secret();
const std::string kLeftSecret = fresh_secret();
const std::string kKeptSecret = fresh_secret();

// The secret's beginning where it stands in text, with what surrounds it; "" when it is not there.
std::string leak(const std::string &text, const std::string &secret = kSecret)
{
    size_t at = text.find(secret.substr(0, 5));
    return at == std::string::npos ? "" : text.substr(at < 200 ? 0 : at - 200, 400);
}

class XecdHiddenArgs : public XecdScripts {};

// The argument text of a process as a report shows it: its first 79 bytes,
// the secret masked where it stands, also when the cut leaves only its start.
std::string shown_text(const std::string &full, const std::string &secret = kSecret)
{
    std::string window = full.substr(0, 79);
    size_t at = full.find(secret);
    if (at == std::string::npos || at >= window.size())
        return window;
    return window.substr(0, at) + "********" + window.substr(std::min(window.size(), at + secret.size()));
}

TEST_F(XecdHiddenArgs, ATimedOutInterpretedScriptShowsOnlyTheMask)
{
    // Argument 3 is hidden; the script hands it to two processes of its
    // own, one that carries it whole and one whose text the cut ends 6
    // characters into it, waits until they run, then past its time-out of
    // 2 s; SIGTERM ends them all.
    const std::string helper_pad(54, 'q');  // puts the value's start at column 73 of "sh -c sleep 30; : <pad> <value>"
    script("key.json", "setKey", "/opt/xt/key.sh",
           "#!/bin/sh\nrm -f \"$0.up\"\nsh -c 'sleep 30; :' " + helper_pad +
               " \"$3\" &\nsh -c ': > $1; sleep 30; :' \"$3\" \"$0.up\" &\n"
               "while [ ! -e \"$0.up\" ]; do sleep 0.05; done\nsleep 30\n",
           "[3]", "\"timeout\": 2, \"killSignals\": [{\"signal\": 15, \"timeout\": 10}]");
    // The script's own text has the machine root's path in front: where the
    // 79 bytes end depends on it, so the expected text is made from it.
    const std::string pad(30, 'p');
    const std::string own = shown_text("/bin/sh " + root.at("opt/xt/key.sh") + " two words " + pad + " " + kSecret);
    const std::string argv = "[\"/opt/xt/key.sh\",\"two words\",\"" + pad + "\",\"" + kSecret + "\"]";
    ASSERT_TRUE(start_logging()) << read_file(log_file()) << output();

    // Synchronous: the answer.
    JsonRef sync = execute("h-1", "setKey", argv);
    json_t *result = sync["result"];
    std::string answer = dump(sync.get());
    ASSERT_EQ(str(json_object_get(result, "state")), "TIMEDOUT") << answer.substr(0, 2000);
    std::vector<std::string> texts = error_texts(json_object_get(result, "errors"));
    ASSERT_EQ(texts.size(), 2u) << answer.substr(0, 2000);
    // The members: the script with its visible arguments, the processes with the value, the sleeps.
    EXPECT_NE(texts[0].find(" : key.sh [" + own + "]"), std::string::npos) << own << "\n" << texts[0];
    EXPECT_NE(texts[0].find(" : sh [sh -c : > $1; sleep 30; : ******** /"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(" : sh [sh -c sleep 30; : " + helper_pad + " ********]"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(" : sleep [sleep 30]"), std::string::npos) << texts[0];
    EXPECT_NE(answer.find("\"args\":\"" + own + "\""), std::string::npos) << texts[0];
    EXPECT_EQ(dump(json_object_get(result, "args")),
              "[\"/opt/xt/key.sh\",\"two words\",\"" + pad + "\",\"********\"]");
    EXPECT_EQ(leak(answer), "");

    // Asynchronous: the record in the database, then the answer of "get".
    EXPECT_EQ(str(json_object_get(execute("h-2", "setKey", argv, true)["result"], "state")), "RUNNING");
    ASSERT_TRUE(wait_until([&] { return sql("SELECT STATE FROM CMDS WHERE REQUEST_UUID='h-2';") == "TIMEDOUT\n"; },
                           30000ms));
    std::string db = sql(".dump");
    EXPECT_NE(db.find("sh -c : > $1; sleep 30; : ******** /"), std::string::npos) << db.substr(0, 2000);
    EXPECT_NE(db.find("two words"), std::string::npos) << db.substr(0, 2000);
    EXPECT_EQ(leak(db), "");
    JsonRef got = op("h-2", "setKey", "get", R"({"properties":["state","args","errors"]})");
    EXPECT_EQ(error_texts(got["errors"]), std::vector<std::string>{});
    std::string fetched = dump(got.get());
    EXPECT_NE(fetched.find("sh -c : > $1; sleep 30; : ******** /"), std::string::npos) << fetched.substr(0, 2000);
    EXPECT_EQ(leak(fetched), "");

    // The execution log, the daemon's log and its standard error.
    std::string exec_log = root.read("var/log/morvek/xecd_exec.log");
    EXPECT_NE(exec_log.find("sh -c : > $1; sleep 30; : ******** /"), std::string::npos) << exec_log.substr(0, 2000);
    EXPECT_EQ(leak(exec_log), "");
    std::string log = read_file(log_file());
    EXPECT_NE(log.find("Sending signal 15 to the following members of CTID "), std::string::npos);
    EXPECT_NE(log.find("Response is "), std::string::npos);
    EXPECT_EQ(leak(log), "");
    EXPECT_EQ(leak(output()), "");
}

// Processes of uid 65534, each with a text of its own choosing (its
// argument list), ended when it goes out of scope.
class Planted {
public:
    ~Planted()
    {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Starts "<first> 60" as uid 65534 (a sleep); its pid, or -1 when the user cannot be changed.
    pid_t plant(const std::string &first)
    {
        int told[2];
        if (pipe2(told, O_CLOEXEC) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls; the pipe closes unread when sleep runs.
            close(told[0]);
            const char *argv[] = {first.c_str(), "60", nullptr};
            if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0)
                execv("/bin/sleep", const_cast<char *const *>(argv));
            (void)!write(told[1], "x", 1);
            _exit(127);
        }
        close(told[1]);
        char failed;
        bool runs = pid > 0 && read(told[0], &failed, 1) == 0;
        close(told[0]);
        if (pid > 0)
            pids_.push_back(pid);
        return runs ? pid : -1;
    }

private:
    std::vector<pid_t> pids_;
};

TEST_F(XecdHiddenArgs, AnotherUsersProcessesReadTheSameWithAndWithoutTheExecution)
{
    // Guesses at the end of a text that the 79 bytes cut, true prefixes of the value and false ones,
    // and a text with the victim's other hidden value "sh".
    const std::string &v = kVictimSecret;
    auto miss = [&](size_t n) { return v.substr(0, n) + char(v[n] + 1); };
    const std::vector<std::string> guesses = {v.substr(0, 1), v.substr(0, 2), v.substr(0, 3), v.substr(0, 4),
                                              miss(0), miss(1), miss(2)};
    Planted planted;
    std::map<pid_t, std::string> texts;  // pid: the text the process table has
    for (const std::string &g : guesses) {
        std::string first = std::string(79 - g.size(), 'P') + g + "x";
        pid_t pid = planted.plant(first);
        if (pid < 0)
            GTEST_SKIP() << "this machine cannot run a process as uid 65534";
        texts[pid] = (first + " 60").substr(0, 79);
    }
    pid_t sh = planted.plant("sh -c sh");
    ASSERT_GT(sh, 0);
    texts[sh] = "sh -c sh 60";

    // The victim hides the value and "sh" and runs 5 s; the probe, a script anyone may run, times out after 1 s.
    script("vault.json", "vault", "/opt/hv/vault.sh",
           "#!/bin/sh\nsleep 30 &\necho $$ $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0.pids\"\nwait\n", "[1, 2]",
           R"("timeout": 5, "killSignals": [{"signal": 15, "timeout": 5}])");
    script("probe.json", "probe", "/opt/hv/probe.sh", "#!/bin/sh\nsleep 30\n", "[]",
           R"("timeout": 1, "killSignals": [{"signal": 9, "timeout": 5}])");
    ASSERT_TRUE(start_logging()) << read_file(log_file()) << output();
    const std::string probe_text = shown_text("/bin/sh " + root.at("opt/hv/probe.sh"));

    // What one probe's report shows of the planted processes, and of the victim's (its shell and sleep).
    int probes = 0;
    std::vector<pid_t> victim_pids;
    auto report = [&](std::map<pid_t, std::string> *victims) {
        JsonRef answer = execute("p-" + std::to_string(++probes), "probe", R"(["/opt/hv/probe.sh"])");
        json_t *errors = json_object_get(answer["result"], "errors");
        EXPECT_EQ(json_array_size(errors), 2u) << dump(answer.get()).substr(0, 2000);
        std::string kill_step = str(json_object_get(json_array_get(errors, 0), "errorString"));
        EXPECT_NE(kill_step.find(" : probe.sh [" + probe_text + "]"), std::string::npos) << kill_step;
        json_t *processes = json_object_get(json_object_get(json_array_get(errors, 1), "errorData"), "processState");
        std::map<pid_t, std::string> shown;
        const char *pid;
        json_t *stats;
        json_object_foreach(processes, pid, stats) {
            std::string args = str(json_object_get(stats, "args"));
            if (texts.count(atoi(pid)) != 0)
                shown[atoi(pid)] = str(json_object_get(stats, "name")) + " [" + args + "]";
            else if (victims != nullptr && std::count(victim_pids.begin(), victim_pids.end(), atoi(pid)) != 0)
                (*victims)[atoi(pid)] = args;
        }
        return shown;
    };

    std::map<pid_t, std::string> without = report(nullptr);
    std::map<pid_t, std::string> expected;
    for (const auto &t : texts)
        expected[t.first] = "sleep [" + t.second + "]";
    EXPECT_EQ(without, expected);

    EXPECT_EQ(str(json_object_get(execute("v-1", "vault", "[\"/opt/hv/vault.sh\",\"" + kVictimSecret + "\",\"sh\"]", true)["result"],
                                  "state")),
              "RUNNING");
    ASSERT_TRUE(wait_until([&] { return file_exists(root.at("opt/hv/vault.sh.pids")); }));
    std::istringstream pids(root.read("opt/hv/vault.sh.pids"));
    for (pid_t pid; pids >> pid;)
        victim_pids.push_back(pid);
    std::map<pid_t, std::string> victims;
    std::map<pid_t, std::string> with = report(&victims);
    EXPECT_EQ(with, expected);
    // The victim's own processes show in that report, masked with its values ("/bin/sh" first).
    EXPECT_EQ(victims.size(), 2u) << root.read("opt/hv/vault.sh.pids");
    ASSERT_FALSE(victim_pids.empty());
    EXPECT_EQ(victims[victim_pids[0]].find("/bin/******** "), 0u) << victims[victim_pids[0]];
    for (const auto &v : victims)
        EXPECT_EQ(leak(v.second, kVictimSecret), "") << v.second;

    // The victim's own report, the database, the execution log and the daemon's log: no value.
    ASSERT_TRUE(wait_until([&] { return sql("SELECT STATE FROM CMDS WHERE REQUEST_UUID='v-1';") == "TIMEDOUT\n"; },
                           20000ms));
    std::string own = sql("SELECT ERRORS FROM CMDS WHERE REQUEST_UUID='v-1';");
    EXPECT_NE(own.find("Sending signal 15 to the following members of CTID "), std::string::npos) << own;
    EXPECT_EQ(leak(own, kVictimSecret), "");
    EXPECT_EQ(leak(sql(".dump"), kVictimSecret), "");
    EXPECT_EQ(leak(root.read("var/log/morvek/xecd_exec.log"), kVictimSecret), "");
    EXPECT_EQ(leak(read_file(log_file()), kVictimSecret), "");
    EXPECT_EQ(leak(output(), kVictimSecret), "");
}

TEST_F(XecdHiddenArgs, AProcessThatLeavesTheGroupIsStillMaskedAndKilled)
{
    // The script starts a process with the value that leaves the group at once, writes its pid,
    // then sleeps past its time-out of 1 s; SIGTERM is its kill step.
    script("away.json", "away", "/opt/xt/away.sh",
           "#!/bin/sh\nsetsid sh -c 'sleep 30; :' \"$1\" >/dev/null 2>&1 </dev/null &\n"
           "echo $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0.pid\"\nsleep 30\n",
           "[1]", R"("timeout": 1, "killSignals": [{"signal": 15, "timeout": 10}])");
    ASSERT_TRUE(start_logging()) << read_file(log_file()) << output();
    JsonRef answer = execute("aw-1", "away", "[\"/opt/xt/away.sh\",\"" + kLeftSecret + "\"]");
    json_t *result = answer["result"];
    std::string text = dump(answer.get());
    EXPECT_EQ(str(json_object_get(result, "state")), "TIMEDOUT") << text.substr(0, 2000);
    std::vector<std::string> texts = error_texts(json_object_get(result, "errors"));
    ASSERT_EQ(texts.size(), 2u) << text.substr(0, 2000);
    pid_t away = (pid_t)atoi(root.read("opt/xt/away.sh.pid").c_str());
    ASSERT_GT(away, 1);
    struct Survivor {
        pid_t pid;
        ~Survivor()
        {
            if (pid > 1)
                kill(pid, SIGKILL);
        }
    } survivor{away};
    const std::string shown = "sh -c sleep 30; : ********";
    EXPECT_NE(texts[0].find("    PID " + std::to_string(away) + " : sh [" + shown + "]"), std::string::npos)
        << texts[0];
    // In the time-out's statistics too, taken before any member list.
    json_t *stats = json_object_get(json_object_get(json_object_get(json_array_get(json_object_get(result, "errors"), 1),
                                                                    "errorData"),
                                                    "processState"),
                                    std::to_string(away).c_str());
    EXPECT_EQ(str(json_object_get(stats, "args")), shown) << dump(stats);
    EXPECT_EQ(leak(text, kLeftSecret), "");
    EXPECT_TRUE(wait_until([&] { return !file_exists("/proc/" + std::to_string(away)); })) << "not killed";
    survivor.pid = 0;  // gone: the pid may belong to another process now
    EXPECT_EQ(leak(root.read("var/log/morvek/xecd_exec.log"), kLeftSecret), "");
    EXPECT_EQ(leak(read_file(log_file()), kLeftSecret), "");
}

// Lets a script that waits in "read line < fifo" go, at the latest when it goes out of scope.
struct FifoGate {
    std::string path;
    void open_gate()
    {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            close(fd);  // the reader's read ends
    }
    ~FifoGate() { open_gate(); }
};

TEST_F(XecdHiddenArgs, AnExecutionOfAnEarlierDaemonShowsOnlyTheMaskAfterARestart)
{
    // The keeper hides argument 1 and runs until its FIFO is opened; the
    // probe, of another authority, times out after 1 s.
    script("keeper.json", "keeper", "/opt/hk/keeper.sh",
           "#!/bin/sh\necho $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0.pid\"\nread line < \"$0.fifo\"\n", "[1]",
           R"("timeout": 600, "killSignals": [])");
    script("probe.json", "probe", "/opt/hk/probe.sh", "#!/bin/sh\nsleep 30\n", "[]",
           R"("timeout": 1, "killSignals": [{"signal": 9, "timeout": 5}])");
    FifoGate gate{root.at("opt/hk/keeper.sh.fifo")};
    ASSERT_EQ(mkfifo(gate.path.c_str(), 0600), 0);
    ASSERT_TRUE(start()) << output();
    JsonRef kept = execute("k-1", "keeper", "[\"/opt/hk/keeper.sh\",\"" + kKeptSecret + "\"]", true);
    EXPECT_EQ(str(json_object_get(kept["result"], "state")), "RUNNING") << dump(kept.get());
    ASSERT_TRUE(wait_until([&] { return file_exists(root.at("opt/hk/keeper.sh.pid")); })) << output();
    const std::string keeper = std::to_string(atoi(root.read("opt/hk/keeper.sh.pid").c_str()));

    // An orderly shutdown leaves the execution running; the next daemon knows nothing of its contract.
    child->signal(SIGTERM);
    ASSERT_EQ(child->wait_exit(10000ms), std::optional<int>(0)) << output();
    ASSERT_TRUE(file_exists("/proc/" + keeper)) << "the execution ended with its daemon";
    ASSERT_TRUE(start_logging()) << read_file(log_file()) << output();
    EXPECT_EQ(str(json_object_get(execute("p-1", "probe", R"(["/opt/hk/probe.sh"])", true)["result"], "state")),
              "RUNNING");
    ASSERT_TRUE(wait_until([&] { return sql("SELECT STATE FROM CMDS WHERE REQUEST_UUID='p-1';") == "TIMEDOUT\n"; },
                           20000ms));

    // The probe's record: its time-out's statistics show the keeper as the mask alone.
    std::string db = sql(".dump");
    JsonRef got = op("p-1", "probe", "get", R"({"properties":["state","errors"]})");
    std::string answer = dump(got.get());
    json_t *errors = json_object_get(got["result"], "errors");
    json_t *stats = json_object_get(
        json_object_get(json_object_get(json_array_get(errors, json_array_size(errors) - 1), "errorData"),
                        "processState"),
        keeper.c_str());
    EXPECT_EQ(str(json_object_get(stats, "name")), "********") << dump(stats);
    EXPECT_EQ(str(json_object_get(stats, "args")), "********") << dump(stats);
    EXPECT_EQ(leak(answer, kKeptSecret), "");
    EXPECT_EQ(leak(db, kKeptSecret), "");
    EXPECT_EQ(leak(root.read("var/log/morvek/xecd_exec.log"), kKeptSecret), "");
    EXPECT_EQ(leak(read_file(log_file()), kKeptSecret), "");
    EXPECT_EQ(leak(output(), kKeptSecret), "");
    gate.open_gate();
    EXPECT_TRUE(wait_until([&] { return !file_exists("/proc/" + keeper); })) << "the keeper did not end";
}

} // namespace
