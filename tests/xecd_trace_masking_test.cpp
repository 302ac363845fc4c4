// Traces never show what is secret: at every debug category, the legacy
// protocol's "xec request:" trace shows the description's hidden
// arguments as "********"; a request that parses but has not the
// request's shape (an array of requests, an authority nested in its
// arguments) is traced with every authority masked and with the hidden
// arguments of the description its "argv" names; text that does not parse
// has every string of its "argv" masked, or every string when it has none,
// and the value after any key that decodes to "authority", also a key
// written with escapes.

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
    // Text that does not parse, its keys written with escapes: no answer, every string masked.
    EXPECT_EQ(exchange(std::string(R"({"\u0061uthority": "secret-a4", "auth\u006frity":"secret-a5", oops)") + '\0', 1500),
              "");
    ASSERT_TRUE(child->wait_for_output(R"({"********": "********", "********":"********", oops)")) << output();
    EXPECT_EQ(output().find("secret-a"), std::string::npos) << output();
}

TEST_F(XecdTraceMasking, AHiddenArgumentIsMaskedWhateverTheRequestsShape)
{
    script("key.json", "setKey", "/opt/xt/key.sh", "#!/bin/sh\necho \"key for $1\"\n", "[2]");
    std::string log = root.at("var/log/morvek/xecd.log");
    child = std::make_unique<Child>(args({"-f", "-d", "All", "-w", "1", "-l", log}), env());
    ASSERT_TRUE(wait_until([&] { return read_file(log).find("Start-up complete") != std::string::npos; }, 20000ms))
        << output();
    const std::string request = R"({"requestUUID":"s-1","authority":"auth-setKey","op":"execute",)"
                                R"("args":{"argv":["/opt/xt/key.sh","T1","s3cret-k"],"asynchronous":false}})";
    // Wrapped in an array: the malformed-request answer; its trace masks the description's position only.
    JsonRef wrapped = this->request("[" + request + "]");
    EXPECT_TRUE(json_is_null(wrapped["requestUUID"])) << dump(wrapped.get());
    // With a trailing comma: it does not parse, so no answer, and every "argv" string is masked.
    int sock = nn_socket(AF_SP, NN_REQ);
    ASSERT_GE(nn_connect(sock, "tcp://127.0.0.1:5557"), 0);
    std::string broken = request.substr(0, request.size() - 1) + ",}";
    ASSERT_EQ(nn_send(sock, broken.c_str(), broken.size() + 1, 0), (int)broken.size() + 1);
    EXPECT_TRUE(wait_until([&] { return read_file(log).find("Bad request: ") != std::string::npos; }));
    nn_close(sock);
    // The daemon serves on, and the well-formed request runs.
    JsonRef ran = this->request(request);
    EXPECT_EQ(dump(json_object_get(ran["result"], "output")),
              R"({"exitStatus":0,"stdout":"key for T1\n","stderr":""})");

    std::string text = read_file(log);
    EXPECT_NE(text.find("Request: "), std::string::npos) << text;
    EXPECT_NE(text.find("\"T1\""), std::string::npos) << text;
    EXPECT_NE(text.find(R"("argv":["********","********","********"],"asynchronous":false},})"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("s3cret-k"), std::string::npos) << text;
    EXPECT_EQ(output().find("s3cret-k"), std::string::npos) << output();
}

} // namespace
