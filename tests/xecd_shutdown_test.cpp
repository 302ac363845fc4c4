// xecd's shutdown beside asynchronous executions: it never waits for them
// (their records read LOST at the next start), while a reload still waits
// for the executions of the descriptions it replaces.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "xecd_daemon.h"

using namespace hmon_test;
using namespace xecd_e2e;

namespace {

// Ends the script process whose pid the script wrote to a file, also when the test fails.
struct ScriptProcess {
    std::string pid_file;
    ~ScriptProcess()
    {
        pid_t pid = (pid_t)atoi(read_file(pid_file).c_str());
        if (pid > 1)
            kill(pid, SIGKILL);
    }
};

class XecdShutdown : public XecdScripts {};

TEST_F(XecdShutdown, ShutdownEndsAtOnceBesideARunningAsynchronousExecution)
{
    script("long.json", "long", "/opt/sd/long.sh", "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 25\n", "[]",
           "\"timeout\": 60, \"killSignals\": []");
    ASSERT_TRUE(start()) << output();
    ScriptProcess running{root.at("opt/sd/long.pid")};
    JsonRef started = execute("sd-1", "long", "[\"/opt/sd/long.sh\",\"" + running.pid_file + "\"]", true);
    EXPECT_EQ(dump(started["result"]), R"({"output":null,"state":"RUNNING"})");
    ASSERT_TRUE(wait_until([&] { return read_file(running.pid_file).find('\n') != std::string::npos; }))
        << output();

    child->signal(SIGTERM);
    auto status = child->wait_exit(10000ms);
    ASSERT_TRUE(status.has_value()) << output();
    EXPECT_EQ(*status, 0) << output();
    EXPECT_NE(output().find("Shutdown complete for xecd instance "), std::string::npos) << output();

    // The pid file's lock went with the process: a new instance starts, and the record reads LOST.
    ASSERT_TRUE(start()) << output();
    EXPECT_EQ(sql("SELECT STATE FROM CMDS WHERE REQUEST_UUID='sd-1';"), "LOST\n");
}

TEST_F(XecdShutdown, AReloadWaitsForTheExecutionsOfTheReplacedDescriptions)
{
    script("held.json", "held", "/opt/sd/held.sh",
           "#!/bin/sh\necho started > \"$1.started\"\nwhile [ ! -e \"$1\" ]; do sleep 0.05; done\n", "[]",
           "\"timeout\": 30, \"killSignals\": []");
    ASSERT_TRUE(start({"-d", "General", "-w", "2"})) << output();
    std::string gate = root.at("opt/sd/release");
    JsonRef started = execute("rl-1", "held", "[\"/opt/sd/held.sh\",\"" + gate + "\"]", true);
    EXPECT_EQ(dump(started["result"]), R"({"output":null,"state":"RUNNING"})");
    ASSERT_TRUE(wait_until([&] { return file_exists(gate + ".started"); })) << output();

    child->signal(SIGHUP);
    EXPECT_TRUE(child->wait_for_output(" instances of held script to finish...\n")) << output();
    EXPECT_EQ(output().find("Re-loaded script configuraton\n"), std::string::npos) << output();
    write_file(gate, "");
    EXPECT_TRUE(child->wait_for_output("Re-loaded script configuraton\n")) << output();
    EXPECT_TRUE(wait_until([&] { return sql("SELECT STATE FROM CMDS WHERE REQUEST_UUID='rl-1';") == "COMPLETE\n"; }));
}

} // namespace
