// Traces never show what is secret: at every debug category, the legacy
// protocol's "xec request:" trace shows the description's hidden
// arguments as "********"; a request that parses but has not the
// request's shape (an array of requests, an authority nested in its
// arguments) is traced with every authority masked, and text that does not
// parse has the value after any key that decodes to "authority" masked,
// also a key written with escapes.

#include <string>

#include "xecd_daemon.h"

using namespace hmon_test;
using namespace xecd_e2e;

namespace {

class XecdTraceMasking : public XecdScripts {};

TEST_F(XecdTraceMasking, TheLegacyRequestTraceHidesHiddenArguments)
{
    script("key.json", "setKey", "/opt/xt/key.sh", "#!/bin/sh\necho \"key for $1\"\n", "[2]");
    ASSERT_TRUE(start({"-d", "All", "-w", "1"})) << output();
    EXPECT_EQ(legacy("/opt/xt/key.sh T-7 legacy-s3cret"), (std::pair<int, std::string>{0, "key for T-7\n"}));
    ASSERT_TRUE(child->wait_for_output("xec response:")) << output();
    size_t at = output().find("xec request:");
    ASSERT_NE(at, std::string::npos) << output();
    std::string trace = output().substr(at, output().find('\n', at) - at);
    EXPECT_NE(trace.find(R"("argv":["/opt/xt/key.sh","T-7","********"])"), std::string::npos) << trace;
    EXPECT_EQ(output().find("legacy-s3cret"), std::string::npos) << output();
}

TEST_F(XecdTraceMasking, EveryAuthorityOfATracedRequestIsMasked)
{
    ASSERT_TRUE(start({"-d", "All", "-w", "1"})) << output();
    // Parses, but is an array: the malformed-request answer, its trace masked.
    JsonRef array = request(R"([{"requestUUID":"u-1","authority":"secret-a1","op":"list","args":{}}])");
    EXPECT_TRUE(json_is_null(array["requestUUID"])) << dump(array.get());
    // An authority inside the arguments of a request with an extra member.
    JsonRef nested =
        request(R"({"requestUUID":"u-2","authority":"secret-a2","op":"list","args":{"authority":"secret-a3"},"x":1})");
    EXPECT_TRUE(json_is_null(nested["requestUUID"])) << dump(nested.get());
    EXPECT_EQ(child->count_output("Request: "), 2u) << output();
    // Text that does not parse, its key written with escapes: no answer.
    EXPECT_EQ(exchange(std::string(R"({"\u0061uthority": "secret-a4", "auth\u006frity":"secret-a5", oops)") + '\0', 1500),
              "");
    ASSERT_TRUE(child->wait_for_output(R"({"\u0061uthority": "********", "auth\u006frity":"********", oops)"))
        << output();
    EXPECT_EQ(output().find("secret-a"), std::string::npos) << output();
}

} // namespace
