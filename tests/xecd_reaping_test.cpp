// xecd reaps its direct child whatever the kill steps decided: a script
// that outlives every step (WONTDIE) leaves no defunct process behind once
// it does end, nor do the processes it left that end as the daemon's
// children, also one that left its contract (setsid) before any member
// list found it; meanwhile every other execution still gets its own
// child's exit status.

#include <signal.h>

#include <dirent.h>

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

// The children of a process that have ended and are not reaped (defunct), from /proc.
std::vector<pid_t> defunct_children(pid_t parent)
{
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid > 0 && parent_and_state(pid) == std::pair<pid_t, char>{parent, 'Z'})
            out.push_back(pid);
    }
    if (d != nullptr)
        closedir(d);
    return out;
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
    EXPECT_EQ(parent_and_state(pid).first, child->pid());

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return parent_and_state(pid).first != child->pid(); }))
        << "state " << parent_and_state(pid).second;
    survivor.pid = 0;  // reaped: the pid may belong to another process now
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
    // so their sleeps become the daemon's children; then those end too.
    root.write("opt/rp/leave.sh.end", "");
    ASSERT_TRUE(wait_until([&] {
        for (pid_t sleep : sleeps)
            if (parent_and_state(sleep).first != child->pid())
                return false;
        return true;
    }));
    for (pid_t sleep : sleeps)
        ASSERT_EQ(kill(sleep, SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] { return defunct_children(child->pid()).empty(); }, 2000ms))
        << defunct_children(child->pid()).size() << " defunct";
    for (pid_t pid : shells)
        EXPECT_NE(parent_and_state(pid).first, child->pid());
    for (pid_t pid : sleeps)
        EXPECT_NE(parent_and_state(pid).first, child->pid());
    shells.clear();  // reaped: the pids may belong to other processes now
    sleeps.clear();
    EXPECT_EQ(dump(op("rp-3", "leave", "list", R"({"state":"RUNNING"})")["errors"]), "[]");
}

TEST_F(XecdReaping, AProcessThatLeftItsContractIsReapedWhenItEnds)
{
    // The shell starts a process that leaves the group at once and writes its pid, then exits; a
    // subshell keeps the output open until the process has been re-parented to the daemon, so the
    // first member list comes after that: the process belongs to no contract.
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
        std::string pid_file = root.at("opt/rp/away." + std::to_string(i));
        JsonRef answer = execute("aw-" + std::to_string(i), "away", "[\"/opt/rp/away.sh\",\"" + pid_file + "\"]");
        EXPECT_EQ(dump(json_object_get(answer["result"], "output")), R"({"exitStatus":4,"stdout":"","stderr":""})")
            << dump(answer.get());
        pid_t pid = (pid_t)atoi(read_file(pid_file).c_str());
        ASSERT_GT(pid, 1);
        away.push_back(pid);
        EXPECT_TRUE(wait_until([&] { return parent_and_state(pid).first == child->pid(); }));
    }
    for (int i = 0; i < runs; i++)
        root.write("opt/rp/away." + std::to_string(i) + ".end", "");
    // Executions beside them get their own child's exit status while they end.
    for (int k = 0; k < 4; k++) {
        JsonRef three = execute("t-" + std::to_string(k), "three", R"(["/opt/rp/three.sh"])");
        EXPECT_EQ(dump(json_object_get(three["result"], "output")), R"({"exitStatus":3,"stdout":"","stderr":""})")
            << dump(three.get());
    }
    EXPECT_TRUE(wait_until([&] {
        for (pid_t pid : away)
            if (parent_and_state(pid).first == child->pid())
                return false;
        return true;
    }, 5000ms)) << defunct_children(child->pid()).size() << " defunct";
    away.clear();  // reaped: the pids may belong to other processes now
    EXPECT_TRUE(defunct_children(child->pid()).empty());
}

} // namespace
