// Traces never show what is secret: at every debug category, the legacy
// protocol's "xec request:" trace shows the description's hidden
// arguments as "********"; a request that parses but has not the
// request's shape (an array of requests, an authority nested in its
// arguments) is traced with every authority masked and with the hidden
// arguments of the description its "argv" names (or its "args", given as
// an array); text that does not parse, whatever it looks like, and a
// request whose hidden positions cannot be known (an "argv" that is no
// array among them) are traced only by their size (and the parser's
// message), never by their text.

#include <cstring>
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
    EXPECT_EQ(output().find("secret-a"), std::string::npos) << output();
}

TEST_F(XecdTraceMasking, AHiddenArgumentIsMaskedWhateverTheRequestsShape)
{
    script("key.json", "setKey", "/opt/xt/key.sh", "#!/bin/sh\necho \"key for $1\"\n", "[2]");
    std::string log = log_file();
    ASSERT_TRUE(start_logging(1)) << output();
    const std::string request = R"({"requestUUID":"s-1","authority":"auth-setKey","op":"execute",)"
                                R"("args":{"argv":["/opt/xt/key.sh","T1","s3cret-k"],"asynchronous":false}})";
    // Wrapped in an array: the malformed-request answer; its trace masks the description's position only.
    JsonRef wrapped = this->request("[" + request + "]");
    EXPECT_TRUE(json_is_null(wrapped["requestUUID"])) << dump(wrapped.get());
    // The daemon serves on, and the well-formed request runs.
    JsonRef ran = this->request(request);
    EXPECT_EQ(dump(json_object_get(ran["result"], "output")),
              R"({"exitStatus":0,"stdout":"key for T1\n","stderr":""})");

    std::string text = read_file(log);
    EXPECT_NE(text.find("Request: "), std::string::npos) << text;
    EXPECT_NE(text.find("\"T1\""), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret-k"), std::string::npos) << text;
    EXPECT_EQ(output().find("s3cret-k"), std::string::npos) << output();
}

TEST_F(XecdTraceMasking, WhatCannotBeMaskedIsTracedByItsSizeAlone)
{
    script("key.json", "setKey", "/opt/xt/key.sh", "#!/bin/sh\necho \"key for $1\"\n", "[2]");
    std::string log = log_file();
    ASSERT_TRUE(start_logging(1)) << output();
    const std::string execute = R"({"requestUUID":"s-1","authority":"auth-setKey","op":"execute",)"
                                R"("args":{"argv":["/opt/xt/key.sh","T1","Qw7HiddenKEYb"],"asynchronous":false}})";
    const struct {
        const char *label;
        std::string text;
        const char *secret;
        const char *answer_error;  // the error of the answer, or nullptr: no answer
        const char *trace;         // what the trace of its size says, or the masked trace
    } rows[] = {
        {"keys written with escapes", R"({"\u0061uthority": "secret-a4", "auth\u006frity":"Qw7HiddenKEYa", oops)",
         "Qw7HiddenKEYa", nullptr, " bytes, not shown: "},
        {"a trailing comma", execute.substr(0, execute.size() - 1) + ",}", "Qw7HiddenKEYb", nullptr,
         " bytes, not shown: "},
        {"single quotes",
         "{'authority': 'auth-setKey', 'requestUUID': 'q-1', 'op': 'execute', "
         "'args': {'argv': ['/opt/xt/key.sh','T1','Qw7HiddenKEYc'], 'asynchronous': false}}",
         "Qw7HiddenKEYc", nullptr, " bytes, not shown: "},
        {"free text", "execute /opt/xt/key.sh T1 Qw7HiddenKEYd with authority auth-setKey", "Qw7HiddenKEYd", nullptr,
         " bytes, not shown: "},
        {"an argv whose first entry is no string",
         R"({"requestUUID":"p-1","authority":"auth-setKey","op":"execute","args":{"argv":[7,"T1","Qw7HiddenKEYe"],"asynchronous":false}})",
         "Qw7HiddenKEYe", "Malformed request: 'args[0]' should be a string",
         " bytes, not shown: the hidden arguments of its argv are not known"},
        {"an argv of no description",
         R"({"requestUUID":"p-2","authority":"auth-setKey","op":"execute","args":{"argv":["/opt/xt/nokey.sh","T1","Qw7HiddenKEYf"],"asynchronous":"no"}})",
         "Qw7HiddenKEYf", "Malformed request: 'asynchronous' should be boolean",
         " bytes, not shown: the hidden arguments of its argv are not known"},
        {"an argv that is one string",
         R"({"requestUUID":"p-3","authority":"auth-setKey","op":"execute","args":{"argv":"/opt/xt/key.sh T1 Qw7HiddenKEYg","asynchronous":false}})",
         "Qw7HiddenKEYg", "Malformed request: 'argv' should be an array",
         " bytes, not shown: the hidden arguments of its argv are not known"},
        {"an argv that is an object",
         R"({"requestUUID":"p-4","authority":"auth-setKey","op":"execute","args":{"argv":{"0":"/opt/xt/key.sh","1":"T1","2":"Qw7HiddenKEYh"},"asynchronous":false}})",
         "Qw7HiddenKEYh", "Malformed request: 'argv' should be an array",
         " bytes, not shown: the hidden arguments of its argv are not known"},
        {"arguments that are an array: masked as an argv",
         R"({"requestUUID":"p-5","authority":"auth-setKey","op":"execute","args":["/opt/xt/key.sh","T1","Qw7HiddenKEYi"]})",
         "Qw7HiddenKEYi", "Malformed request: 'asynchronous' should be boolean",
         R"(Properties:["/opt/xt/key.sh","T1","********"])"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        size_t before = read_file(log).size();
        if (row.answer_error == nullptr) {
            // No answer comes: the request is sent, and its trace waited for.
            int sock = nn_socket(AF_SP, NN_REQ);
            ASSERT_GE(nn_connect(sock, "tcp://127.0.0.1:5557"), 0);
            EXPECT_EQ(nn_send(sock, (row.text + '\0').data(), row.text.size() + 1, 0), (int)row.text.size() + 1);
            EXPECT_TRUE(wait_until([&] { return read_file(log).find("Bad request: ", before) != std::string::npos; }));
            nn_close(sock);
        } else {
            std::string answer = exchange(row.text + '\0');
            EXPECT_NE(answer.find(row.answer_error), std::string::npos) << answer;
        }
        // The size of the message (with its NUL), or of the arguments that a malformed execute traces.
        size_t bytes = row.text.size() + 1;
        if (row.answer_error != nullptr) {
            JsonRef parsed(json_loads(row.text.c_str(), 0, nullptr));
            char *args = json_dumps(parsed["args"], JSON_COMPACT);
            bytes = strlen(args);
            free(args);
        }
        std::string size = " " + std::to_string(bytes);
        EXPECT_TRUE(wait_until([&] { return read_file(log).find(row.trace, before) != std::string::npos; }));
        std::string added = read_file(log).substr(before);
        size_t at = added.find(row.trace);
        EXPECT_EQ(added.find(row.secret), std::string::npos) << added;
        if (at == std::string::npos) {
            ADD_FAILURE() << "no trace: " << added;
            continue;
        }
        if (strncmp(row.trace, " bytes", 6) == 0) {
            EXPECT_EQ(added.rfind(size, at), at - size.size()) << added;
        }
    }
    std::string text = read_file(log);
    EXPECT_EQ(text.find("Qw7Hidden"), std::string::npos) << text;
    EXPECT_EQ(text.find("auth-setKey"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-a"), std::string::npos) << text;
    EXPECT_EQ(output().find("Qw7Hidden"), std::string::npos) << output();
}

} // namespace
