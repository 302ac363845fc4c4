// xecd's script descriptions at the limits of their time-outs: every wait
// counts milliseconds in an int, so a time-out (of the script or of a kill
// step) whose milliseconds do not fit is refused when the file is loaded,
// and the rest of the folder loads and runs as usual.

#include <string>

#include <gtest/gtest.h>

#include "xecd_daemon.h"

using namespace hmon_test;
using namespace xecd_e2e;

namespace {

class XecdTimeoutLimits : public XecdScripts {};

TEST_F(XecdTimeoutLimits, TimeOutsBeyondTheWaitsAreRefusedAtLoad)
{
    struct Case {
        std::string name, timeout, kills, message;
    };
    const Case refused[] = {
        {"huge", "99999999999", "[]", "Malformed script in "},
        {"over", "2147484", "[]", "Malformed script in "},
        {"under", "-2147484", "[]", "Malformed script in "},
        {"stepover", "5", R"([{"signal": 9, "timeout": 2147484}])", "Invalid signal timeout 2147484 in "},
        {"stephuge", "5", R"([{"signal": 9, "timeout": 99999999999}])", "Invalid signal timeout 99999999999 in "},
        {"bigsignal", "5", R"([{"signal": 4294967299, "timeout": 1}])", "Invalid signal 4294967299 in "},
    };
    for (const Case &c : refused)
        script(c.name + ".json", c.name, "/opt/tl/" + c.name + ".sh", "#!/bin/sh\necho " + c.name + "\n", "[]",
               "\"timeout\": " + c.timeout + ", \"killSignals\": " + c.kills);
    // The longest time-outs that fit load and run.
    script("edge.json", "edge", "/opt/tl/edge.sh", "#!/bin/sh\necho edge\n", "[]",
           R"("timeout": 2147483, "killSignals": [{"signal": 9, "timeout": 2147483}])");
    script("least.json", "least", "/opt/tl/least.sh", "#!/bin/sh\necho least\n", "[]",
           R"("timeout": -2147483, "killSignals": [{"signal": 9, "timeout": 5}])");
    ASSERT_TRUE(start()) << output();

    for (const Case &c : refused) {
        std::string file = root.at(std::string(kScripts) + "/" + c.name + ".json");
        EXPECT_NE(output().find(c.message + file), std::string::npos) << c.name << "\n" << output();
        JsonRef answer = execute("tl-" + c.name, c.name, "[\"/opt/tl/" + c.name + ".sh\"]");
        EXPECT_EQ(str(json_object_get(answer["result"], "state")), "INVALID_CMD") << dump(answer.get());
    }
    EXPECT_NE(output().find("Malformed script in " + root.at(std::string(kScripts) + "/huge.json") +
                            ": Timeout 99999999999 out of range"),
              std::string::npos)
        << output();

    JsonRef edge = execute("tl-edge", "edge", R"(["/opt/tl/edge.sh"])");
    EXPECT_EQ(str(json_object_get(edge["result"], "state")), "COMPLETE") << dump(edge.get());
    EXPECT_EQ(str(json_object_get(json_object_get(edge["result"], "output"), "stdout")), "edge\n");
    // A negative time-out that fits times out at once and goes to its kill step.
    JsonRef least = execute("tl-least", "least", R"(["/opt/tl/least.sh"])");
    EXPECT_EQ(str(json_object_get(least["result"], "state")), "TIMEDOUT") << dump(least.get());
    EXPECT_TRUE(child->running());
}

} // namespace
