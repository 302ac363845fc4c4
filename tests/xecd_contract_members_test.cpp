// Every descendant of an execution is a member of its contract until it
// ends, whatever it does: the script itself, a background child, a child
// in a new session whose parent lives, one whose parent exits while the
// output is still read, one of a double fork whose parent exits at once.
// Each is waited for until the time-out, listed by the kill step with its
// hidden argument masked, and killed: when the answer comes, no process of
// the execution runs, and no answer, record or log line holds a hidden
// value (the executions run side by side, so each report also lists the
// others' processes, masked with their own values).

#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "xecd_daemon.h"

using namespace hmon_test;
using namespace xecd_e2e;

namespace {

// The processes whose argument list holds text.
std::vector<pid_t> processes_with(const std::string &text)
{
    return processes_where([&](pid_t pid) {
        return read_file("/proc/" + std::to_string(pid) + "/cmdline").find(text) != std::string::npos;
    });
}

class XecdContractMembers : public XecdScripts {};

TEST_F(XecdContractMembers, EveryDescendantIsListedMaskedAndKilledAtTheTimeOut)
{
    // $1 is the hidden value, $2 the file the member writes its pid to. The
    // member carries the value in its arguments and sleeps past the time-out.
    const std::string member = "sh -c 'echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; sleep 30; :' \"$1\" \"$2\"";
    const struct {
        const char *label;
        std::string body;
    } rows[] = {
        {"direct child", "echo $$ > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"\nsleep 30\n"},
        {"background child", member + " &\nwait\n"},
        {"new session, parent alive", "setsid " + member + " &\nwait\n"},
        {"new session, parent exits while the output is read", "setsid " + member + " &\nsleep 1\nexit 0\n"},
        {"double fork, parent exits at once", "(setsid " + member + " >/dev/null 2>&1 </dev/null &)\nexit 0\n"},
    };
    const size_t n = sizeof(rows) / sizeof(rows[0]);
    std::vector<std::string> secrets;
    for (size_t i = 0; i < n; i++) {
        secrets.push_back(fresh_secret());
        std::string name = "m" + std::to_string(i);
        script(name + ".json", name, "/opt/cm/" + name + ".sh", "#!/bin/sh\n" + rows[i].body, "[1]",
               R"("timeout": 2, "killSignals": [{"signal": 15, "timeout": 10}])");
    }
    std::string log = log_file();
    ASSERT_TRUE(start_logging(8)) << output();

    // The executions side by side; each one's processes are checked the moment its answer is in.
    std::vector<std::string> answers(n), kill_steps(n), timeouts(n);
    std::vector<std::vector<pid_t>> left(n);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < n; i++) {
        runs.emplace_back([&, i] {
            std::string name = "m" + std::to_string(i);
            JsonRef answer = execute("cm-" + std::to_string(i), name,
                                     "[\"/opt/cm/" + name + ".sh\",\"" + secrets[i] + "\",\"" +
                                         root.at("opt/cm/" + name + ".pid") + "\"]");
            left[i] = processes_with(secrets[i]);
            answers[i] = dump(answer.get());
            json_t *errors = json_object_get(answer["result"], "errors");
            kill_steps[i] = str(json_object_get(json_array_get(errors, 0), "errorString"));
            timeouts[i] = str(json_object_get(json_array_get(errors, 1), "errorString"));
        });
    }
    for (std::thread &t : runs)
        t.join();

    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(rows[i].label);
        EXPECT_NE(answers[i].find("\"state\":\"TIMEDOUT\""), std::string::npos) << answers[i].substr(0, 3000);
        EXPECT_EQ(timeouts[i].find("Script m" + std::to_string(i) + " (CTID "), 0u) << timeouts[i];
        pid_t pid = (pid_t)atoi(root.read("opt/cm/m" + std::to_string(i) + ".pid").c_str());
        ASSERT_GT(pid, 1);
        // Listed by the kill step, its value masked.
        std::string line = "    PID " + std::to_string(pid) + " : ";
        size_t at = kill_steps[i].find(line);
        if (at == std::string::npos) {
            ADD_FAILURE() << "not listed: " << kill_steps[i];
        } else {
            std::string listed = kill_steps[i].substr(at, kill_steps[i].find('\n', at) - at);
            EXPECT_NE(listed.find("********"), std::string::npos) << listed;
        }
        EXPECT_EQ(kill_steps[i].find("Sending signal 15 to the following members of CTID "), 0u) << kill_steps[i];
        // Killed: nothing of the execution ran when its answer came.
        EXPECT_EQ(left[i], std::vector<pid_t>{}) << "still running after the answer";
        for (const std::string &secret : secrets)
            EXPECT_EQ(answers[i].find(secret), std::string::npos) << "a hidden value in the answer";
    }
    std::string db = sql(".dump"), exec_log = root.read("var/log/morvek/xecd_exec.log"), text = read_file(log);
    EXPECT_NE(exec_log.find("Sending signal 15"), std::string::npos);
    for (const std::string &secret : secrets) {
        EXPECT_EQ(db.find(secret), std::string::npos);
        EXPECT_EQ(exec_log.find(secret), std::string::npos);
        EXPECT_EQ(text.find(secret), std::string::npos);
        EXPECT_EQ(output().find(secret), std::string::npos);
    }
}

} // namespace
