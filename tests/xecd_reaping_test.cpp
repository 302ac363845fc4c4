// xecd reaps its direct child whatever the kill steps decided: a script
// that outlives every step (WONTDIE) leaves no defunct process behind once
// it does end.

#include <signal.h>

#include <cstdlib>
#include <string>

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

} // namespace
