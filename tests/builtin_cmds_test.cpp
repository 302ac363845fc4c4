// The daemon's own commands: help, setProperties, enableDebug, disableDebug
// and selfTest, through the client library against a running hmond.

#include <gtest/gtest.h>
#include <jansson.h>

#include "daemon.h"
#include "hmon_test.h"

using namespace hmon_test;

namespace {

// Runs commands against a freshly started daemon and checks three things: the code that exec
// returns, the JSON it hands back and, where a command changes logging, the text the daemon
// printed. The reply tree is owned by a holder that is often reused within a test, and what the
// tests read from it are borrowed pointers into that tree. Replies are compared as compact text,
// so the order of members counts as well as their values. Log checks work by sending a further
// request after the change and looking at what it added to the output, so the order of calls
// matters.
struct json_holder {
    json_t *j = nullptr;
    ~json_holder() { json_decref(j); }
    // Releases the previous reply before handing out the slot, so one holder can serve several
    // exec calls. Pointers taken from response() before such a call dangle after it.
    json_t **out()
    {
        json_decref(j);
        // Without this reset, a call that stores nothing would leave the freed pointer behind, and
        // the destructor would release it a second time.
        j = nullptr;
        return &j;
    }
    // Borrowed from the tree, so callers must not decref it. Gives null when there is no reply or
    // the reply has no such member, which the failure tests rely on.
    json_t *response() const { return json_object_get(j, "response"); }
};

// googletest builds a new fixture for each test, so levels, masks and printed output don't carry
// over. The assertion in SetUp is fatal: when the daemon doesn't start, the test body is skipped.
class Builtins : public ::testing::Test {
protected:
    Daemon d;
    void SetUp() override { ASSERT_TRUE(d.start({"-v", "-w", "2"})) << d.output(); }
};

// JSON_ENCODE_ANY lets a bare value such as 1048576 be printed, not just objects and arrays. A
// null input makes json_dumps return null, which becomes "(null)" so that a missing member shows
// up as a mismatch. Keys aren't sorted, so expected strings must follow the daemon's order.
std::string dump(json_t *j)
{
    char *s = json_dumps(j, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = s != nullptr ? s : "(null)";
    free(s);
    return out;
}

TEST_F(Builtins, Help)
{
    json_holder r;
    ASSERT_EQ(d.exec("help", "", false, r.out()), 0);
    json_t *help = r.response();
    // Checks presence only, so a further command in the help doesn't break this loop.
    for (const char *cmd : {"restart", "setProperties", "enableDebug", "disableDebug", "bindAddress",
                            "unbindAddress", "help", "selfTest"})
        EXPECT_NE(json_object_get(help, cmd), nullptr) << cmd;
    EXPECT_EQ(dump(json_object_get(help, "bindAddress")),
              R"({"description":"Listen for RPC on an address","requiredArguments":[{"name":"address","type":"string"}],)"
              R"("optionalArguments":[{"name":"persistent","type":"boolean"}]})");
    EXPECT_EQ(dump(json_object_get(json_object_get(help, "setProperties"), "optionalArguments")),
              R"([{"name":"infoLevel"},{"name":"debugMask"}])");

    ASSERT_EQ(d.exec("help", "command=enableDebug", false, r.out()), 0);
    EXPECT_EQ(json_object_size(r.response()), 1u);
    EXPECT_EQ(d.exec("help", "command=ping", false, r.out()), 22);
    EXPECT_EQ(error_strings(r.j), (std::vector<std::string>{"No help is available for 'ping'"}));
}

TEST_F(Builtins, ArgumentErrors)
{
    struct Case {
        std::string cmd, params;
        int code;
        std::string error;
    };
    const Case cases[] = {
        {"help", "colour=red", 22, "Invalid argument colour for command help"},
        {"enableDebug", "", 22, "Required argument 'types' for command 'enableDebug' is missing"},
        {"enableDebug", "types=Nope", 22, "Invalid debug type(s) 'Nope'"},
        {"disableDebug", "types=Nope", 22, "Invalid debug type(s) 'Nope'"},
        {"setProperties", "infoLevel=0", 22, "Invalid info level '0'"},
        {"setProperties", "infoLevel=5", 22, "Invalid info level '5'"},
        {"setProperties", "infoLevel=loud", 22, "Invalid info level 'loud'"},
        {"setProperties", "debugMask=Nope", 22, "Invalid debug mask 'Nope'"},
        {"selfTest", "testInteger=1.5", 22,
         "Argument testInteger for command selfTest is of the wrong type (expected integer, got string)"},
        {"selfTest", "errors=nocolon", 22, "Invalid error 'nocolon' specified"},
        {"selfTest", "errors=:text", 22, "Invalid error ':text' specified"},
        {"selfTest", "dataCopies=2", 22, "No return data to copy"},
        {"selfTest", "dataCopies=0", 22, "Invalid value for dataCopies"},
        {"selfTest", "delay=60000000", 22, "Invalid value for delay"},
        {"setProperties", "infoLevel=3", 1, "No authorisation for command 'setProperties'"},
    };
    for (const auto &c : cases) {
        json_holder r;
        // Derived from the expected text: rfind with position 0 matches only at the start. Just
        // the last row is sent without authorisation; the others carry it, so that setProperties
        // and enableDebug get as far as judging their arguments.
        bool auth = c.error.rfind("No authorisation", 0) != 0;
        EXPECT_EQ(d.exec(c.cmd, c.params, auth, r.out()), c.code) << c.cmd << " " << c.params;
        EXPECT_EQ(error_strings(r.j), (std::vector<std::string>{c.error})) << c.cmd << " " << c.params;
        // A failed command must carry no response member at all, not an empty one.
        EXPECT_EQ(r.response(), nullptr);
    }
    EXPECT_EQ(d.output().find(d.authority()), std::string::npos);
}

TEST_F(Builtins, SetPropertiesChangesLevelAndMask)
{
    json_holder r;
    // Error level: the Info line of a failed request no longer appears.
    ASSERT_EQ(d.exec("setProperties", "infoLevel=Error", true, r.out()), 0);
    // Sent only to provoke the log line, so its result is ignored. The search below covers all
    // output since the start, so no request may fail earlier in this test.
    d.exec("help", "command=nothing", false, r.out());
    EXPECT_EQ(d.output().find("Request failed on"), std::string::npos) << d.output();
    // Debug with the Worker category: the worker's debug lines appear, and not the router's.
    ASSERT_EQ(d.exec("setProperties", "infoLevel=4,debugMask=Worker", true, r.out()), 0);
    ASSERT_EQ(d.exec("help", "command=help", false, r.out()), 0);
    EXPECT_NE(d.output().find("Executing help "), std::string::npos) << d.output();
    // The newline pins the end of the mask: "Worker|Router" would not match.
    EXPECT_NE(d.output().find("Setting debug mask to Worker\n"), std::string::npos);
    ASSERT_EQ(d.exec("disableDebug", "types=Worker", true, r.out()), 0);
    // Counted after disableDebug has returned, since the output already holds debug lines from the
    // steps above. Only growth from here on would show that the category is still enabled.
    size_t before = d.child().count_output("[DEBUG: ");
    d.exec("help", "command=help", false, r.out());
    EXPECT_EQ(d.child().count_output("[DEBUG: "), before);
    // A numeric mask replaces the whole word.
    ASSERT_EQ(d.exec("setProperties", "debugMask=12", true, r.out()), 0);
    // 12 is 4 + 8, two bits, which the daemon prints as two names. Worker had just been disabled,
    // so both come from the number.
    EXPECT_NE(d.output().find("Setting debug mask to Worker|Router\n"), std::string::npos) << d.output();
}

TEST_F(Builtins, EnableDebugFailureRestoresTheLevel)
{
    json_holder r;
    // One unknown name fails the whole list, even though General is valid.
    EXPECT_EQ(d.exec("enableDebug", "types=General|Nope", true, r.out()), 22);
    // The "[INFO: " tag serves as a probe for the level: the failing help adds no such line here,
    // but does once enableDebug has succeeded below.
    size_t before = d.child().count_output("[INFO: ");
    d.exec("help", "command=nothing", false, r.out());
    EXPECT_EQ(d.child().count_output("[INFO: "), before) << "level must be Info again";
    ASSERT_EQ(d.exec("enableDebug", "types=Worker", true, r.out()), 0);
    d.exec("help", "command=nothing", false, r.out());
    EXPECT_GT(d.child().count_output("[INFO: "), before);
}

TEST_F(Builtins, SelfTestEchoesTypedArguments)
{
    struct Case {
        std::string params, response;
    };
    // The type follows from how the value is written: true and 7 become a boolean and an integer,
    // seven a string, and the quotes keep "12" a string. A delay is not echoed, which leaves an
    // empty object.
    const Case cases[] = {
        {"testArgument=true", R"({"testArgument":true})"},
        {"testArgument=7", R"({"testArgument":7})"},
        {"testArgument=seven", R"({"testArgument":"seven"})"},
        {"testBool=false,testString=\"12\",testInteger=-3",
         R"({"testBool":false,"testString":"12","testInteger":-3})"},
        {"delay=1000", R"({})"},
    };
    for (const auto &c : cases) {
        json_holder r;
        ASSERT_EQ(d.exec("selfTest", c.params, false, r.out()), 0) << c.params;
        EXPECT_EQ(dump(r.response()), c.response) << c.params;
    }
}

TEST_F(Builtins, SelfTestInjectsErrorsNewestOnTop)
{
    // Sent as a raw line to see the order on the wire: of 5:first and 22:second, the pair given
    // last leads the answer. The check is a prefix match, so whatever follows the version is left
    // open.
    std::string answer = d.raw("HMONDP version=1,cmd=selfTest,errors=\"5:first,22:second\",dataSize=0\n");
    EXPECT_EQ(answer.rfind("HMONDP error=22,errorString=\"second\",version=1,", 0), 0u) << answer;
    json_holder r;
    EXPECT_EQ(d.exec("selfTest", "errors=5:first", false, r.out()), 5);
    EXPECT_EQ(r.response(), nullptr);
}

TEST_F(Builtins, SelfTestReturnsData)
{
    // The test owns this reference, lends it to three calls and releases it at the end.
    json_t *data = json_pack("{s:i,s:[i,i]}", "a", 1, "b", 2, 3);
    json_holder r;
    ASSERT_EQ(d.exec("selfTest", "dataCopies=3", false, r.out(), data), 0);
    EXPECT_EQ(dump(r.response()), R"({"data":[{"a":1,"b":[2,3]},{"a":1,"b":[2,3]},{"a":1,"b":[2,3]}]})");
    ASSERT_EQ(d.exec("selfTest", "", false, r.out(), data, "deflate"), 0);
    // Without dataCopies the data comes back bare, not as an array of one.
    EXPECT_EQ(dump(r.response()), R"({"data":{"a":1,"b":[2,3]}})");
    // As many copies as would exceed the maximum message size are refused.
    EXPECT_EQ(d.exec("selfTest", "dataCopies=99999", false, r.out(), data), 22);
    // The data is 17 bytes in compact form, and 99999 times 17 is 1699983, above the 1048576 that
    // GetInfoReport expects as maxMessageSize.
    EXPECT_EQ(error_strings(r.j), (std::vector<std::string>{"Invalid value for dataCopies"}));
    json_decref(data);
}

} // namespace

namespace {

// Names come in jansson's iteration order, which is insertion order, and are copied so that they
// outlive the object.
std::vector<std::string> keys(json_t *object)
{
    std::vector<std::string> out;
    const char *k;
    json_t *v;
    json_object_foreach(object, k, v) out.push_back(k);
    return out;
}

TEST_F(Builtins, GetInfoReport)
{
    json_holder r;
    ASSERT_EQ(d.exec("getInfo", "", false, r.out()), 0);
    json_t *info = r.response();
    // An exact list: a member added to, removed from or moved within the report must be changed
    // here too. debugMask is absent because the level is Info.
    EXPECT_EQ(keys(info), (std::vector<std::string>{"UUID", "daemonVersion", "protocolVersion", "maxMessageSize",
                                                    "processStats", "hostName", "router", "publisher", "infoLevel",
                                                    "startTime", "nPingers", "pingers", "nWorkers", "nBusyWorkers",
                                                    "nWaitingRequests", "workers", "nSnapshotManagers",
                                                    "snapshotManagers", "peers"}));
    EXPECT_EQ(json_integer_value(json_object_get(info, "nWaitingRequests")), 0);
    EXPECT_EQ(std::string(json_string_value(json_object_get(info, "daemonVersion"))).rfind("1.0 (", 0), 0u);
    EXPECT_EQ(json_integer_value(json_object_get(info, "maxMessageSize")), 1048576);
    EXPECT_STREQ(json_string_value(json_object_get(info, "infoLevel")), "Info");
    EXPECT_GE(json_integer_value(json_object_get(json_object_get(info, "processStats"), "activeThreads")), 4);
    // The configured address was bound first, so it is the last (oldest) binding; the
    // default 127.0.0.1 follows it in the configuration and is bound when no other daemon has it.
    for (auto [member, port] : {std::pair{"router", "5555"}, std::pair{"publisher", "5556"}}) {
        json_t *bindings = json_object_get(json_object_get(info, member), "bindings");
        // Fatal because the index below is the size minus one, which would wrap around on an empty
        // array.
        ASSERT_GE(json_array_size(bindings), 1u) << member;
        EXPECT_EQ(json_string_value(json_array_get(bindings, json_array_size(bindings) - 1)),
                  "tcp://[" + d.address() + "]:" + port);
    }
    // Matches the "-w 2" given in SetUp.
    EXPECT_EQ(json_integer_value(json_object_get(info, "nWorkers")), 2);
    EXPECT_EQ(json_object_size(json_object_get(info, "workers")), 2u);
    // The worker running getInfo is busy with it.
    EXPECT_EQ(json_integer_value(json_object_get(info, "nBusyWorkers")), 1);
    const char *k;
    json_t *w;
    int running = 0;
    json_object_foreach(json_object_get(info, "workers"), k, w)
    {
        EXPECT_STREQ(json_string_value(json_object_get(w, "UUID")), k);
        EXPECT_TRUE(json_is_object(json_object_get(w, "threadStats"))) << dump(w);
        // Only a worker with a command in progress has a string here; counting those cross-checks
        // nBusyWorkers.
        if (json_is_string(json_object_get(w, "currentCommand"))) {
            running++;
            EXPECT_STREQ(json_string_value(json_object_get(w, "command")), "getInfo");
        }
    }
    EXPECT_EQ(running, 1);
    EXPECT_EQ(json_object_get(info, "debugMask"), nullptr);
    EXPECT_EQ(dump(info).find(d.authority()), std::string::npos);

    // Reusing the holder frees the report, so info and the pointers read from it must not be used
    // from here on.
    ASSERT_EQ(d.exec("enableDebug", "types=Worker", true, r.out()), 0);
    ASSERT_EQ(d.exec("getInfo", "property=debugMask", false, r.out()), 0);
    EXPECT_STREQ(json_string_value(r.response()), "Worker");
}

TEST_F(Builtins, GetInfoSelections)
{
    struct Case {
        std::string params;
        int code;
        std::string result;  // dump of "response", or the error text
    };
    // With two workers, worker.0 and worker.1 exist and worker.7 does not. An unknown property
    // gives 12, while an unknown worker, pinger or manager gives 22.
    const Case cases[] = {
        {"property=maxMessageSize", 0, "1048576"},
        {"worker=inproc://worker.1,property=URL", 0, "\"inproc://worker.1\""},
        {"property=protocolVersion", 0, "1"},
        {"property=nope", 12, "No property nope exists in info"},
        {"worker=inproc://worker.0,property=nope", 12, "No property nope exists in worker"},
        {"worker=inproc://worker.7", 22, "No worker data for inproc://worker.7 is available"},
        {"pinger=tcp://[127.0.0.9]:5555", 22, "No pinger data for tcp://[127.0.0.9]:5555 is available"},
        {"snapshotManager=Nope", 22, "No snapshot manager data for Nope is available"},
        {"worker=inproc://worker.0,pinger=x", 22,
         "Only one of snapshotManager, pingerThread or workerThreadmay be specified"},
    };
    for (const auto &c : cases) {
        json_holder r;
        EXPECT_EQ(d.exec("getInfo", c.params, false, r.out()), c.code) << c.params;
        if (c.code == 0) {
            EXPECT_EQ(dump(r.response()), c.result) << c.params;
        } else {
            EXPECT_EQ(error_strings(r.j), (std::vector<std::string>{c.result})) << c.params;
        }
    }
    json_holder r;
    ASSERT_EQ(d.exec("getInfo", "property=hostName", false, r.out()), 0);
    // The name depends on the machine, so only its type is checked.
    EXPECT_TRUE(json_is_string(r.response()));
}

} // namespace
