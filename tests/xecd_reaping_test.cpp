// Every process of an execution is reaped whatever the kill steps decided:
// a script that outlives every step (WONTDIE) leaves no defunct process
// behind once it does end, nor do the processes it left, whose parent is
// then their contract's holder (a child of the daemon), nor the holder; a
// process that left its group (setsid) and lost its parent at once is
// still the execution's, waited for until it ends; meanwhile every other
// execution still gets its own child's exit status.

#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xecd_daemon.h"

using namespace hmon_test;
using namespace xecd_e2e;

namespace {

// The parent pid and state of a process from /proc, or {-1, '?'} when it is gone.
std::pair<pid_t, char> parent_and_state(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 > stat.size())
        return {-1, '?'};
    return {(pid_t)atoi(stat.c_str() + paren + 4), stat[paren + 2]};
}

// The processes a test found, killed when it ends, whatever it asserted.
struct Survivors {
    std::vector<pid_t> &pids;
    ~Survivors()
    {
        for (pid_t pid : pids)
            if (pid > 1)
                kill(pid, SIGKILL);
    }
};

// True for a child of the daemon: its children are its contracts' holders,
// the parents of what an execution leaves.
bool is_holder_of_daemon(pid_t pid, pid_t daemon)
{
    return pid > 1 && parent_and_state(pid).first == daemon;
}

// The defunct processes below the daemon: its own and its holders'.
std::vector<pid_t> defunct_below(pid_t daemon)
{
    return processes_where([&](pid_t pid) {
        auto [parent, state] = parent_and_state(pid);
        return state == 'Z' && (parent == daemon || is_holder_of_daemon(parent, daemon));
    });
}

class XecdReaping : public XecdScripts {};

TEST_F(XecdReaping, ASurvivorOfEveryKillStepIsReapedWhenItEnds)
{
    // The shell writes its pid and becomes the sleep: the daemon's direct child survives.
    script("stay.json", "stay", "/opt/rp/stay.sh", "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 30\n", "[]",
           R"("timeout": 1, "killSignals": [{"signal": 0, "timeout": 1}])");
    ASSERT_TRUE(start()) << output();
    std::string pid_file = root.at("opt/rp/stay.pid");
    JsonRef answer = execute("rp-1", "stay", "[\"/opt/rp/stay.sh\",\"" + pid_file + "\"]");
    EXPECT_EQ(str(json_object_get(answer["result"], "state")), "WONTDIE") << dump(answer.get());
    pid_t pid = (pid_t)atoi(read_file(pid_file).c_str());
    ASSERT_GT(pid, 1) << read_file(pid_file);
    struct Survivor {
        pid_t pid;
        ~Survivor()
        {
            if (pid > 1)
                kill(pid, SIGKILL);
        }
    } survivor{pid};
    pid_t holder = parent_and_state(pid).first;
    EXPECT_TRUE(is_holder_of_daemon(holder, child->pid())) << holder;

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return parent_and_state(pid).first != holder; }))
        << "state " << parent_and_state(pid).second;
    survivor.pid = 0;  // reaped: the pid may belong to another process now
    EXPECT_TRUE(wait_until([&] { return parent_and_state(holder).first != child->pid(); })) << "the holder is reaped";
    EXPECT_EQ(defunct_below(child->pid()), std::vector<pid_t>{});
    // The daemon serves on.
    JsonRef next = op("rp-2", "stay", "list", "{}");
    EXPECT_EQ(dump(next["errors"]), "[]");
}

TEST_F(XecdReaping, WhatAWontdieExecutionLeavesIsReapedAsItEnds)
{
    // The shell starts a sleep, writes both pids, outlives the kill step (signal 0) and exits when told.
    script("leave.json", "leave", "/opt/rp/leave.sh",
           "#!/bin/sh\nsleep 60 &\necho $$ $! > \"$0.$1.tmp\" && mv \"$0.$1.tmp\" \"$0.$1.pids\"\n"
           "while [ ! -e \"$0.end\" ]; do sleep 0.05; done\n",
           "[]",
           R"("timeout": 1, "killSignals": [{"signal": 0, "timeout": 1}])");
    script("three.json", "three", "/opt/rp/three.sh", "#!/bin/sh\nexit 3\n");
    ASSERT_TRUE(start()) << output();
    const int runs = 3;
    for (int i = 0; i < runs; i++) {
        std::string n = std::to_string(i);
        EXPECT_EQ(str(json_object_get(execute("lv-" + n, "leave", "[\"/opt/rp/leave.sh\",\"" + n + "\"]", true)["result"],
                                      "state")),
                  "RUNNING");
    }
    ASSERT_TRUE(wait_until([&] { return sql("SELECT COUNT(*) FROM CMDS WHERE STATE='WONTDIE';") == "3\n"; }, 20000ms))
        << sql("SELECT REQUEST_UUID, STATE FROM CMDS;");
    std::vector<pid_t> shells, sleeps;
    for (int i = 0; i < runs; i++) {
        std::istringstream pids(root.read("opt/rp/leave.sh." + std::to_string(i) + ".pids"));
        pid_t shell = 0, sleep = 0;
        pids >> shell >> sleep;
        ASSERT_GT(shell, 1);
        ASSERT_GT(sleep, 1);
        shells.push_back(shell);
        sleeps.push_back(sleep);
    }
    Survivors survivors{sleeps}, shell_survivors{shells};

    // Executions beside the survivors get their own child's exit status.
    for (int k = 0; k < 4; k++) {
        JsonRef three = execute("t-" + std::to_string(k), "three", R"(["/opt/rp/three.sh"])");
        EXPECT_EQ(dump(json_object_get(three["result"], "output")), R"({"exitStatus":3,"stdout":"","stderr":""})")
            << dump(three.get());
    }

    // The shells end first (an exit: no death by a signal, which would end the rest of their contracts),
    // so their sleeps become their holders' children; then those end too.
    root.write("opt/rp/leave.sh.end", "");
    std::vector<pid_t> holders;
    ASSERT_TRUE(wait_until([&] {
        holders.clear();
        for (pid_t sleep : sleeps)
            if (is_holder_of_daemon(parent_and_state(sleep).first, child->pid()))
                holders.push_back(parent_and_state(sleep).first);
        return holders.size() == sleeps.size();
    }));
    for (pid_t sleep : sleeps)
        ASSERT_EQ(kill(sleep, SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] {
        for (pid_t holder : holders)
            if (parent_and_state(holder).first == child->pid())
                return false;
        return defunct_below(child->pid()).empty();
    }, 5000ms)) << defunct_below(child->pid()).size() << " defunct";
    for (pid_t pid : shells)
        EXPECT_EQ(parent_and_state(pid).first, -1);
    for (pid_t pid : sleeps)
        EXPECT_EQ(parent_and_state(pid).first, -1);
    shells.clear();  // reaped: the pids may belong to other processes now
    sleeps.clear();
    EXPECT_EQ(dump(op("rp-3", "leave", "list", R"({"state":"RUNNING"})")["errors"]), "[]");
}

TEST_F(XecdReaping, AProcessThatLeftItsGroupAndLostItsParentIsWaitedFor)
{
    // The shell starts a process that leaves the group at once and writes its pid, waits for it to
    // be re-parented (its parent gone), then exits 4: the process is still the execution's, which
    // runs until it ends.
    script("away.json", "away", "/opt/rp/away.sh",
           "#!/bin/sh\nsetsid sh -c 'echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; "
           "while [ ! -e \"$1.end\" ]; do sleep 0.05; done' sh \"$1\" >/dev/null 2>&1 </dev/null &\n"
           "while [ ! -e \"$1\" ]; do sleep 0.05; done\npid=$(cat \"$1\") shell=$$\n"
           "(while [ \"$(cut -d' ' -f4 /proc/$pid/stat)\" = \"$shell\" ]; do sleep 0.05; done) &\nexit 4\n");
    script("three.json", "three", "/opt/rp/three.sh", "#!/bin/sh\nexit 3\n");
    ASSERT_TRUE(start()) << output();
    const int runs = 3;
    std::vector<pid_t> away;
    Survivors survivors{away};
    for (int i = 0; i < runs; i++) {
        std::string n = std::to_string(i), pid_file = root.at("opt/rp/away." + n);
        EXPECT_EQ(str(json_object_get(execute("aw-" + n, "away", "[\"/opt/rp/away.sh\",\"" + pid_file + "\"]", true)["result"],
                                      "state")),
                  "RUNNING");
        ASSERT_TRUE(wait_until([&] { return read_file(pid_file).find('\n') != std::string::npos; }));
        pid_t pid = (pid_t)atoi(read_file(pid_file).c_str());
        ASSERT_GT(pid, 1);
        away.push_back(pid);
        EXPECT_TRUE(wait_until([&] { return is_holder_of_daemon(parent_and_state(pid).first, child->pid()); }));
    }
    // Their shells have ended; the executions wait for them.
    for (int i = 0; i < runs; i++)
        EXPECT_EQ(sql("SELECT STATE FROM CMDS WHERE REQUEST_UUID='aw-" + std::to_string(i) + "';"), "RUNNING\n");
    for (int i = 0; i < runs; i++)
        root.write("opt/rp/away." + std::to_string(i) + ".end", "");
    // Executions beside them get their own child's exit status while they end.
    for (int k = 0; k < 4; k++) {
        JsonRef three = execute("t-" + std::to_string(k), "three", R"(["/opt/rp/three.sh"])");
        EXPECT_EQ(dump(json_object_get(three["result"], "output")), R"({"exitStatus":3,"stdout":"","stderr":""})")
            << dump(three.get());
    }
    EXPECT_TRUE(wait_until([&] { return sql("SELECT COUNT(*) FROM CMDS WHERE STATE='COMPLETE';") == "3\n"; }, 10000ms))
        << sql("SELECT REQUEST_UUID, STATE FROM CMDS;");
    for (int i = 0; i < runs; i++) {
        JsonRef got = op("aw-" + std::to_string(i), "away", "get", R"({"properties":["state","output"]})");
        EXPECT_EQ(dump(json_object_get(got["result"], "output")), R"({"exitStatus":4,"stdout":"","stderr":""})")
            << dump(got.get());
        EXPECT_EQ(parent_and_state(away[(size_t)i]).first, -1) << "ended before its execution did";
    }
    away.clear();  // reaped: the pids may belong to other processes now
    EXPECT_TRUE(wait_until([&] { return defunct_below(child->pid()).empty(); }));
}

} // namespace
