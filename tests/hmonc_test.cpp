// hmonc end to end: the client as a child process, against the canned test
// server (fixed answers and events, tests/tools/hmond_canned.cpp) for output
// forms and odd answers, and against a real hmond for errors, the authority
// and the commands the daemon has. Each test uses its own loopback address.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <jansson.h>
#include <libhmond.h>

#include "hmon_test.h"

using namespace hmon_test;

namespace {

// Compared byte for byte, tabs and the blank before a line end included, by each test that expects
// the usage. A change to the client's help text has to be made here in the same form.
const std::string USAGE =
    "Usage: hmonc [options] <command> [<parameters>]\n"
    "Options:\n"
    "\t[-h]\t\t\tDisplay this message.\n"
    "\t[-s <server-address>]\tConnect to specific server. If no\n"
    "\t\t\t\tsever is specified 'localhost' is used.\n"
    "\t[-t <timeout>]\t\tConnection timeout (microseconds).\n"
    "\t[-c none|deflate]\tSet compression type.\n"
    "\t[-o <out-file>]\t\tWrite output to <out-file>.\n"
    "\t[-i <in-file>]\t\tRead input from <in-file>.\n"
    "\t[-p]\t\t\tOutput data in parsable format.\n"
    "\t[-f <output-fields>]\tFilter parsable output using a comma\n"
    "\t\t\t\tseparated list of keys to print. Where a \n"
    "\t\t\t\tkey references a compound object keys\n"
    "\t\t\t\twithin that object may be specified\n"
    "\t\t\t\tby enclosing a comma separated list in\n"
    "\t\t\t\tbrackets after the key. Multiple levels\n"
    "\t\t\t\tof filter may be embedded here.\n"
    "\t[-j]\t\t\tOutput data in JSON format.\n"
    "\t[-I <width>]\t\tIndent width for non-parsable output.\n"
    "\t[-d <mask>]\t\tEnable debugging output.\n"
    "\t[-q]\t\t\tMinimal informational output.\n"
    "\t[-v]\t\t\tVerbose informational output.\n"
    "\t[-a]\t\t\tAbort on exit\n";

// The tail after the server address in "Failed to execute <command> on <address>". A server that
// stays silent and an address with no listener are both expected to give this one text.
const std::string NO_ANSWER = ": no answer (server unreachable or timed out)\n";

// The help report of a daemon, as the canned server gives it.
const std::string HELP_REPORT = R"({
  "bindAddress": {"description": "Listen for RPC on an address",
                  "requiredArguments": [{"name": "address", "type": "string"}],
                  "optionalArguments": [{"name": "persistent", "type": "boolean"}]},
  "help": {"description": "Get help", "requiredArguments": [],
           "optionalArguments": [{"name": "command", "type": "string"}]},
  "restart": {"description": "Restart diagnostic service", "requiredArguments": [],
              "optionalArguments": []}})";

// An answer in the daemon's wire format with a plain body.
std::string raw_answer(int error, const std::string &error_string, const std::string &body)
{
    // The header is one line ended by the first newline, and dataSize is counted from body, so the
    // two agree. With error 0, an empty error string and body "abc" the header ends in
    // "dataSize=3". Cases that need a wrong size or compression label write their header by hand.
    // error_string goes in unescaped, so it must hold no double quote.
    return "HMONDP error=" + std::to_string(error) + ",errorString=\"" + error_string +
           "\",version=1,compression=none,dataSize=" + std::to_string(body.size()) + "\n" + body;
}

// A JSON string literal of text.
std::string quoted(const std::string &text)
{
    json_t *s = json_string(text.c_str());
    // JSON_ENCODE_ANY is needed because json_dumps by default refuses a bare string and returns
    // null. The result is a malloc'd buffer, so it is copied into out before it is freed.
    char *dumped = json_dumps(s, JSON_ENCODE_ANY);
    std::string out = dumped;
    free(dumped);
    json_decref(s);
    return out;
}

// GoogleTest builds a new fixture for each test, so no server, address or file set carries over
// from one test to the next. A test that needs a server calls start_canned or start_daemon first,
// then runs the client through hmonc_at. last_request and trigger_publish work with the canned
// server only and dereference server, which is null until a start function has run. A test that
// wants an address without a listener calls hmonc with its own -s.
class Hmonc : public ::testing::Test {
protected:
    MachineRoot root;  // the client's machine root: no file of the host is read
    std::string addr = test_address();
    // Null unless start_daemon has run. It is kept apart from root so that the client does not
    // find the daemon's configuration, and with it the authority, unless a test passes this path
    // on purpose.
    std::unique_ptr<MachineRoot> daemon_root;
    std::unique_ptr<Child> server;  // declared after its machine root: it ends first

    // The canned server on addr: answers maps command names to answers.
    void start_canned(const std::string &answers, const std::string &events = "[]")
    {
        // The answers are parsed here rather than written straight to the file, so that a typing
        // error in a test's JSON fails at once with the text shown, and so that getInfo can be
        // added when the test gives none. ASSERT macros return from the function they stand in,
        // which is why the start helpers return void.
        json_t *js = json_loads(answers.c_str(), 0, nullptr);
        ASSERT_NE(js, nullptr) << answers;
        // Every real daemon answers the client's question for its maximum message size.
        if (json_object_get(js, "getInfo") == nullptr)
            json_object_set_new(js, "getInfo", json_pack("{s:i}", "response", 1048576));
        // Dumped again because js may have gained the getInfo entry since it was parsed. Both
        // files must be in place before the child starts, as it gets their paths as arguments.
        char *text = json_dumps(js, 0);
        root.write("canned/answers.json", text);
        free(text);
        json_decref(js);
        root.write("canned/events.json", events);
        server = std::make_unique<Child>(std::vector<std::string>{
            build_path("tests/hmond_canned"), addr, root.at("canned/answers.json"),
            root.at("canned/events.json")});
        // Waiting for this line keeps the first request from racing the start of the server. On
        // failure the server's own output is shown.
        ASSERT_TRUE(server->wait_for_output("hmond_canned ready")) << server->output();
    }

    // A real hmond listening on addr, on a machine root of its own.
    void start_daemon()
    {
        daemon_root = std::make_unique<MachineRoot>();
        // The configuration holds only the listening address. The authority is left out, so the
        // one that daemon_authority reads later is the daemon's own.
        daemon_root->write("etc/hmond_config.json", "{\"bindAddrs\": [\"" + addr + "\"]}", 0600);
        server = std::make_unique<Child>(
            std::vector<std::string>{build_path("bin/hmond"), "-f", "-v", "-w", "2"},
            std::map<std::string, std::string>{{"PLATFORM_ROOT", daemon_root->path()}});
        // Tests may connect, and may read the authority from the configuration, only after this
        // line has appeared.
        ASSERT_TRUE(server->wait_for_output("Start-up complete")) << server->output();
    }

    // Reads the key from the daemon's configuration file, which start_daemon wrote without it.
    // Call it only after start_daemon has succeeded: daemon_root is null before, and a missing key
    // would build a std::string from a null pointer.
    std::string daemon_authority() const
    {
        json_t *cfg = json_loads(daemon_root->read("etc/hmond_config.json").c_str(), 0, nullptr);
        // The string belongs to cfg, so it is copied before cfg is released.
        std::string a = json_string_value(json_object_get(cfg, "authority"));
        json_decref(cfg);
        return a;
    }

    // hmonc with args; its machine root is the test's unless machine_root is given.
    std::pair<int, std::string> hmonc(const std::vector<std::string> &args,
                                      const std::string &stdin_data = "",
                                      const std::string &machine_root = "")
    {
        std::vector<std::string> argv = {build_path("bin/hmonc")};
        argv.insert(argv.end(), args.begin(), args.end());
        // PLATFORM_ROOT is set on every run, which is what keeps the client on a test directory.
        // An empty machine_root means the fixture's root.
        return run(argv, {{"PLATFORM_ROOT", machine_root.empty() ? root.path() : machine_root}},
                   30000ms, stdin_data);
    }

    // hmonc -s addr with args.
    std::pair<int, std::string> hmonc_at(const std::vector<std::string> &args,
                                         const std::string &stdin_data = "",
                                         const std::string &machine_root = "")
    {
        // The address has to come first, because the client takes whatever follows the command as
        // a parameter of it. args may therefore start with further options and end with the
        // command and its parameters.
        std::vector<std::string> all = {"-s", addr};
        all.insert(all.end(), args.begin(), args.end());
        return hmonc(all, stdin_data, machine_root);
    }

    // The last request for cmd that the canned server received, as {"args", "data"}.
    json_t *last_request(const std::string &cmd) const
    {
        // Goes through the server's whole output from the start and keeps the latest match, so a
        // command sent several times in one test yields its newest request. The caller owns the
        // returned reference and must release it; null means that no such request was logged.
        std::string out = server->output();
        json_t *found = nullptr;
        for (size_t pos = out.find("request {"); pos != std::string::npos;
             pos = out.find("request {", pos + 1)) {
            size_t end = out.find('\n', pos);
            // The offset 8 skips "request " but keeps the brace. With a match at 20 and the
            // newline at 50, the 22 characters from 28 on are parsed. A line that does not parse
            // gives null, which the jansson getters and json_decref accept, so it is passed over.
            json_t *req = json_loads(out.substr(pos + 8, end - pos - 8).c_str(), 0, nullptr);
            const char *name = json_string_value(json_object_get(json_object_get(req, "args"), "cmd"));
            if (name != nullptr && cmd == name) {
                // Drops the older match before the newer one takes its place. On the first match
                // found is still null, which json_decref ignores.
                json_decref(found);
                found = req;
            } else {
                json_decref(req);
            }
        }
        return found;
    }

    // Asks the canned server to publish its events once.
    void trigger_publish() const
    {
        int epid;
        // Goes through the client library instead of a child process, as it is called in a polling
        // loop. The connection gives two handles, sock and epid, and hmonc_disconnect needs both.
        int sock = hmonc_connect(("tcp://" + addr + ":5555").c_str(), &epid);
        ASSERT_GE(sock, 0);
        json_t *resp = nullptr;
        // The result is not checked: the caller publishes again until the subscribers have printed
        // what it waits for. resp starts as null so that json_decref is valid even if no answer is
        // stored.
        hmonc_execute_cmd(sock, 5000, "cannedPublish", nullptr, "none", nullptr, nullptr, &resp, -1);
        json_decref(resp);
        hmonc_disconnect(sock, epid);
    }
};

TEST_F(Hmonc, BadOptionsPrintTheirErrorAndTheUsage)
{
    root.write("bad.json", "{\"a\": ");
    struct Case {
        std::vector<std::string> args;
        std::string expected;  // the whole output
    };
    // Three kinds of failure are told apart. A value that is no number, such as "wide", leaves
    // just the usage at the default log level, while the width -1 is read as a number and refused
    // with an error line. A bad option or combination gives its message and the usage. A file that
    // cannot be opened gives its message without the usage, since the command line itself was well
    // formed. Line -1 is what jansson reports when no line was read.
    const Case cases[] = {
        // The time-out and width messages are at the Info level, below the default level.
        {{"-t", "-2", "cmd"}, USAGE},
        {{"-t", "12x", "cmd"}, USAGE},
        {{"-t", "99999999999", "cmd"}, USAGE},
        {{"-I", "wide", "cmd"}, USAGE},
        {{"-I", "-1", "cmd"}, "Error: invalid indent width specified\n" + USAGE},
        {{"-f", "a,b", "cmd"}, "Error: output fields may only be specified for parsable output\n" + USAGE},
        {{"-p", "-j", "-f", "a", "cmd"},
         "Error: output fields may only be specified for parsable output\n" + USAGE},
        {{"-S", "-h"}, "Only one of -S and -h may be specified\n" + USAGE},
        {{"-t"}, "Error: option '-t' requires an argument\n" + USAGE},
        {{"-x", "cmd"}, "Error: invalid option '-x'\n" + USAGE},
        {{"-d", "Nonsense", "cmd"}, "Invalid debug type 'Nonsense' specified\n" + USAGE},
        {{"-o", root.at("no/such/dir/out"), "cmd"},
         "Failed to open " + root.at("no/such/dir/out") + " for output: No such file or directory\n"},
        {{"-i", root.at("missing.json"), "cmd"},
         "Error: unable to load input data - unable to open " + root.at("missing.json") +
             ": No such file or directory (line -1)\n"},
    };
    for (const auto &c : cases) {
        // No server there: the command line fails before anything is sent.
        std::vector<std::string> args = {"-s", test_address(1)};
        // The case's arguments go last, so in the "-t" case the option ends the command line and
        // has nothing to take as its argument.
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto [status, out] = hmonc(args);
        EXPECT_EQ(status, 1) << ::testing::PrintToString(c.args);
        EXPECT_EQ(out, c.expected) << ::testing::PrintToString(c.args);
    }
    // A parse error of the input data names the parser's text and line.
    auto [status, out] = hmonc({"-s", test_address(1), "-i", "-", "cmd"}, "{\n\"a\": ");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.rfind("Error: unable to load input data - ", 0), 0u) << out;
    EXPECT_NE(out.find(" (line 2)\n"), std::string::npos) << out;
}

TEST_F(Hmonc, HelpModeWithoutCommandPrintsVersionAndUsage)
{
    // Asking for help without naming a command still ends with status 1, like the other runs that
    // print the usage.
    auto [status, out] = hmonc({"-h"});
    EXPECT_EQ(status, 1);
    const std::string banner = "Solvane diagnostic service client (hmonc) 1.0 (";
    ASSERT_EQ(out.rfind(banner, 0), 0u) << out;
    size_t nl = out.find('\n');
    EXPECT_EQ(out.substr(nl - 1, 2), ")\n");
    // With an empty tag the closing parenthesis would stand at banner.size() and the newline one
    // further on, so a newline beyond banner.size() + 1 proves at least one character of tag. The
    // tag itself is not compared, as it may differ between builds.
    EXPECT_GT(nl, banner.size() + 1);  // a build tag between the parentheses
    EXPECT_EQ(out.substr(nl + 1), USAGE);
}

TEST_F(Hmonc, OutputFormatsOfCannedAnswers)
{
    start_canned(R"({
      "getInfo": {"response": 1048576},
      "obj": {"response": {"a": 1, "b": {"c": "x"}, "d": [1, 2]}},
      "list": {"response": [{"name": "a", "status": {"state": "ok", "x": 1}}, {"name": "b"}]},
      "ports": {"response": {"ports": {"id": 1, "speed": {"value": 10, "unit": "G"}}}},
      "text": {"response": "hello"},
      "nothing": {}})");
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // A bare value is printed without a newline in the default form, but with one under -j and -p.
    // Lists of plain values go on one line, lists of objects get an index per element. The filter
    // "name,status(state)" prints a heading row, and the second element, which has no status, gets
    // "-" in that column. The unbalanced filter "name),status" is reported and then dropped: all
    // values are printed, without a heading. An answer with no response member prints nothing and
    // still succeeds.
    const Case cases[] = {
        {{"getInfo", "property=maxMessageSize"}, "1048576"},
        {{"obj"}, "a = 1\nb = \n    c = x\nd = 1, 2\n"},
        {{"-I", "2", "list"}, "[0] = \n  name = a\n  status = \n    state = ok\n    x = 1\n[1] = \n  name = b\n"},
        {{"-j", "-I", "0", "obj"}, "{\"a\": 1, \"b\": {\"c\": \"x\"}, \"d\": [1, 2]}\n"},
        {{"-j", "-I", "2", "obj"},
         "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": \"x\"\n  },\n  \"d\": [\n    1,\n    2\n  ]\n}\n"},
        {{"-j", "text"}, "\"hello\"\n"},
        {{"-p", "-f", "name,status(state)", "list"}, "name\tstate\t\na\tok\t\t\nb\t-\t\t\n\n"},
        {{"-p", "-f", "ports(id,speed(value,unit))", "ports"}, "id\tvalue\tunit\t\n1\t10\tG\t\t\t\n"},
        {{"-p", "-f", "name),status", "list"},
         "Malformed argument: () mismatch\na\tok\t1\t\t\nb\t\n\n"},
        {{"-p", "text"}, "hello\n"},
        {{"nothing"}, ""},
        // Options after the command are its parameters, not options.
        {{"obj", "-j"}, ""},
    };
    for (const auto &c : cases) {
        auto [status, out] = hmonc_at(c.args);
        // Picks out the one case whose last argument is "-j". Its expected column is not compared:
        // the run must fail and no JSON may appear, which shows that -j did not act as an option.
        if (c.args.back() == "-j") {
            // "-j" is a parameter without "=", which no request can carry.
            EXPECT_EQ(status, 1) << out;
            EXPECT_EQ(out.find("{"), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(status, 0) << ::testing::PrintToString(c.args) << out;
        EXPECT_EQ(out, c.expected) << ::testing::PrintToString(c.args);
    }
    json_t *req = last_request("getInfo");
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(req, "args"), "property")),
                 "maxMessageSize");
    json_decref(req);
}

TEST_F(Hmonc, ParametersCompressionAndTimeOutReachTheServer)
{
    start_canned(R"({"listDIMMs": {"response": {"dimms": [{"location": "A0"}]}}})");
    // The time-out is given in hexadecimal, 0x2710 being 10000, where the option test above
    // refuses "12x". "-s=other" stands after the command, so it must arrive as a parameter named
    // "-s" and leave the server address alone.
    auto [status, out] = hmonc_at({"-t", "0x2710", "-c", "deflate", "listDIMMs", "index=location",
                                   "-s=other", "count=3"});
    EXPECT_EQ(status, 0) << out;
    // The deflated answer is inflated and printed like any other.
    EXPECT_EQ(out, "dimms = \n    [0] = \n        location = A0\n");
    json_t *req = last_request("listDIMMs");
    ASSERT_NE(req, nullptr);
    json_t *args = json_object_get(req, "args");
    EXPECT_STREQ(json_string_value(json_object_get(args, "index")), "location");
    EXPECT_STREQ(json_string_value(json_object_get(args, "-s")), "other");
    // json_integer_value gives 0 for anything but an integer, so this also proves that "3" was
    // sent as a number and not as a string.
    EXPECT_EQ(json_integer_value(json_object_get(args, "count")), 3);
    EXPECT_STREQ(json_string_value(json_object_get(args, "compression")), "deflate");
    // Without -i the request has no data member at all, not an empty one.
    EXPECT_EQ(json_object_get(req, "data"), nullptr);
    json_decref(req);
}

TEST_F(Hmonc, InputAndOutputFiles)
{
    start_canned(R"({"store": {"response": {"stored": true}}})");
    root.write("in.json", "{\"k\": [1, 2], \"s\": \"v\"}");
    // Longer than the new content, so that any part of the old file left behind would show in the
    // comparison.
    root.write("out.txt", std::string(1000, 'x'));

    auto [status, out] = hmonc_at({"-i", root.at("in.json"), "-o", root.at("out.txt"), "-j", "store"});
    EXPECT_EQ(status, 0) << out;
    // With -o to a file nothing may reach the console, which is checked apart from the file's
    // content.
    EXPECT_EQ(out, "");
    EXPECT_EQ(root.read("out.txt"), "{\n    \"stored\": true\n}\n");  // truncated, then written
    json_t *req = last_request("store");
    ASSERT_NE(req, nullptr);
    // Compact form makes the comparison independent of spacing while still checking the nesting
    // and the order of the keys.
    char *data = json_dumps(json_object_get(req, "data"), JSON_COMPACT);
    EXPECT_STREQ(data, "{\"k\":[1,2],\"s\":\"v\"}");
    free(data);
    json_decref(req);

    // "-" stands for standard input with -i and standard output with -o. The data is a list this
    // time, so input need not be an object.
    std::tie(status, out) = hmonc_at({"-i", "-", "-o", "-", "store"}, "[\"from stdin\"]");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "stored = True\n");
    req = last_request("store");
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(json_string_value(json_array_get(json_object_get(req, "data"), 0)), "from stdin");
    json_decref(req);
}

TEST_F(Hmonc, ErrorsAfterTheFirstAreAlignedUnderIt)
{
    start_canned(R"({"errs": {"errors": [{"errorCode": 22, "errorString": "first"},
                                         {"errorCode": 5, "errorString": "second"},
                                         {"errorCode": 1, "errorString": "third"}]}})");
    auto [status, out] = hmonc_at({"errs", "a=1"});
    EXPECT_EQ(status, 1);
    // The indent is the length of "errs failed: ", 4 + 9 = 13 characters, so it grows with the
    // command's name. Codes are positive in the answer and printed negated: 22 becomes -22.
    EXPECT_EQ(out, "errs failed: first (-22)\n"
                   "             second (-5)\n"
                   "             third (-1)\n");
}

TEST_F(Hmonc, AnswersNoSoundServerSendsFailCleanly)
{
    // status is the expected exit status, and in_output is a text to be found in the output, where
    // ADDR stands for the test's address, known only at run time.
    struct Case {
        const char *cmd;
        std::string raw;
        int status;
        std::string in_output;
    };
    // "short" promises 10 bytes and holds 2, "fakeDeflate" labels plain text as deflated, and
    // "array" is valid JSON but no object. In "oddErrors" an entry that is no object becomes
    // "Unknown (0)", a missing code counts as 0, and 2147483648000 is cut to 2147483647 before it
    // is negated. "errorsNotArray" falls back to the error and text of the header. The last two
    // are accepted with status 0; the expected text stops after "[4] = " so that the form of 1e300
    // stays open.
    const Case cases[] = {
        {"garbage", "garbage", 1, "Failed to execute garbage on ADDR: Bad message\n"},
        {"short", "HMONDP error=0,errorString=\"\",version=1,compression=none,dataSize=10\n{}", 1,
         "Failed to execute short on ADDR: Bad message\n"},
        {"notJson", raw_answer(0, "", "abc"), 1, "Failed to execute notJson on ADDR: Bad message\n"},
        {"array", raw_answer(0, "", "[]"), 1, "Failed to execute array on ADDR: Bad message\n"},
        {"fakeDeflate", "HMONDP error=0,errorString=\"\",version=1,compression=deflate,dataSize=2\n{}", 1,
         "Failed to execute fakeDeflate on ADDR: Bad message\n"},
        {"oddErrors",
         raw_answer(5, "x", R"({"errors": [{"errorCode": 5, "errorString": "x"}, 7, {"errorString": "b"},
                    {"errorCode": 2147483648000, "errorString": null}]})"),
         1,
         "oddErrors failed: x (-5)\n" + std::string(18, ' ') + "Unknown (0)\n" + std::string(18, ' ') +
             "b (0)\n" + std::string(18, ' ') + "Unknown (-2147483647)\n"},
        {"errorsNotArray", raw_answer(3, "why", R"({"errors": "nope"})"), 1,
         "errorsNotArray failed: why (-3)\n"},
        {"noBody", raw_answer(0, "", ""), 0, ""},
        {"oddResponse", raw_answer(0, "", R"({"response": [[], {}, [[1]], {"": null}, 1e300]})"), 0,
         "[0] = \n[1] = \n[2] = \n    [0] = 1\n[3] = \n     = Null\n[4] = "},
    };
    std::string answers = "{";
    // All cases share one server and are joined into one object; the size test leaves out the
    // comma before the first. The raw answers hold quotes and newlines, so each passes through
    // quoted to survive as a JSON string.
    for (const auto &c : cases)
        answers += std::string(answers.size() > 1 ? "," : "") + "\"" + c.cmd + "\": {\"raw\": " + quoted(c.raw) + "}";
    start_canned(answers + "}");
    for (const auto &c : cases) {
        auto [status, out] = hmonc_at({c.cmd});
        EXPECT_EQ(status, c.status) << c.cmd << ": " << out;
        std::string expected = c.in_output;
        for (size_t at = expected.find("ADDR"); at != std::string::npos; at = expected.find("ADDR"))
            expected.replace(at, 4, addr);
        EXPECT_NE(out.find(expected), std::string::npos) << c.cmd << ": " << out;
    }
    // The server has to outlive all the cases, so that none of the failures above can come from a
    // server that had died.
    EXPECT_TRUE(server->running());
}

TEST_F(Hmonc, TimeOutAndUnreachableServer)
{
    start_canned(R"({"silent": {"silent": true}})");
    // One clock covers both runs, the silent server and the address without a listener. The 20 s
    // bound is far above the short time-outs and catches a client that ignores -t.
    auto started = std::chrono::steady_clock::now();
    auto [status, out] = hmonc_at({"-t", "300", "silent"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "Failed to execute silent on " + addr + NO_ANSWER);

    std::string nobody = test_address(1);
    std::tie(status, out) = hmonc({"-s", nobody, "-t", "300", "restart"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "Failed to execute restart on " + nobody + NO_ANSWER);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(Hmonc, HelpLineOfOneCommand)
{
    start_canned(R"({"help": {"response": )" + HELP_REPORT + "}}");
    // Help mode looks up just the first name; the word after it must change neither the output nor
    // the status.
    auto [status, out] = hmonc_at({"-h", "bindAddress", "ignored"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "bindAddress : Listen for RPC on an address (requires 'address' (string), accepts "
                   "'persistent' (boolean))\n");
    json_t *req = last_request("help");
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(req, "args"), "command")), "bindAddress");
    json_decref(req);

    std::tie(status, out) = hmonc_at({"-h", "restart"});
    EXPECT_EQ(status, 0);
    // Both argument lists of restart are empty in the report, so the whole part in parentheses is
    // left out.
    EXPECT_EQ(out, "restart : Restart diagnostic service\n");

    // An answer without the command's entry is a failure.
    std::tie(status, out) = hmonc_at({"-h", "selfTest"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "The help answer of " + addr + " holds no entry for selfTest\n");
}

TEST_F(Hmonc, NoCommandPrintsUsageAndTheServersCommands)
{
    root.write("etc/hmond_config.json", "{\"authority\": \"canned-authority-7f3a\"}", 0600);
    start_canned(R"({"help": {"response": )" + HELP_REPORT + R"(}, "obj": {"response": {"a": 1}}})");
    auto [status, out] = hmonc_at({});
    EXPECT_EQ(status, 1);
    // Names are padded to the longest one: "bindAddress" has 11 characters, so "help" gets 7
    // blanks and "restart" 4 before the tab.
    EXPECT_EQ(out, "Error: No command specified\n" + USAGE + "Commands available on " + addr + ":\n" +
                       "\tbindAddress\tListen for RPC on an address\n"
                       "\thelp       \tGet help\n"
                       "\trestart    \tRestart diagnostic service\n");
    // The command list is asked for without the authority; commands carry it.
    json_t *req = last_request("help");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(json_object_get(json_object_get(req, "args"), "authority"), nullptr);
    // The exact count makes sure that nothing else slips into this request, not merely that the
    // authority is absent.
    EXPECT_EQ(json_object_size(json_object_get(req, "args")), 4u);  // version, cmd, compression, dataSize
    json_decref(req);
    // Run with the most talkative options, since a leak of the authority would show first in
    // verbose or debug output. The request is checked afterwards to prove that the authority was
    // in use during this run.
    std::tie(status, out) = hmonc_at({"-v", "-d", "All", "obj"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find("canned-authority-7f3a"), std::string::npos) << out;
    req = last_request("obj");
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(req, "args"), "authority")),
                 "canned-authority-7f3a");
    json_decref(req);

    // Without a server: the usage, then why there is no list.
    std::string nobody = test_address(1);
    std::tie(status, out) = hmonc({"-s", nobody});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "Error: No command specified\n" + USAGE + "Failed to execute help on " + nobody + NO_ANSWER);
}

TEST_F(Hmonc, VerboseLogsTheAnswersIdentityAndAbortOnExit)
{
    start_canned(R"({"snap": {"response": 1, "members": {"hmondInstanceUUID": "d-1", "snapshotUUID": "s-2",
                     "snapshotGeneration": 9, "snapshotTime": "t-3", "reqFinishTime": "t-4"}}})");
    auto [status, out] = hmonc_at({"-v", "snap"});
    EXPECT_EQ(status, 0);
    // The start time is not among the members set above, so the canned server supplies it. The
    // final "1" is the response itself, a bare value without a newline.
    EXPECT_EQ(out, "HMOND UUID: d-1\nSnapshot UUID: s-2\nSnapshot generation: 9\nSnapshot timestamp: t-3\n"
                   "Request started: 2026-01-01T00:00:00.000000+0000\nRequest finished: t-4\n1");

    std::tie(status, out) = hmonc_at({"-a", "-v", "snap"});
    // Death by a signal is reported as 128 plus its number, as a shell does. The abort comes after
    // the answer is printed, so its message follows the bare "1" directly on the same line.
    EXPECT_EQ(status, 128 + SIGABRT);
    EXPECT_EQ(out.rfind("hmonc will abort on exit\n", 0), 0u) << out;
    EXPECT_NE(out.find("\n1Dumping core by request\n"), std::string::npos) << out;
}

TEST_F(Hmonc, SubscriptionPrintsEventsAndSummaries)
{
    // An event of 2 MB, twice the messaging library's default receive limit.
    const std::string big(2 << 20, 'x');
    start_canned("{}", R"([
      {"topic": "hmond.newSnapshot.DIMM", "data": {"uuid": "u1", "objects": [1, 2]}},
      {"topic": "hmond.snapshotUpdate.DIMM.location",
       "data": {"currentTimeStamp": "2026-01-01T00:00:01.000000+0000", "currentGeneration": 7, "added": 1}},
      {"topic": "hmond.snapshotUpdate.DIMM.partial", "data": {"currentGeneration": 8}},
      {"topic": "hmond.bare"},
      {"topic": "hmond.newSnapshot.ExpanderDevice", "data": {"blob": ")" + big + R"("}}])");
    std::map<std::string, std::string> env = {{"PLATFORM_ROOT", root.path()}};
    // These clients run until they are signalled, so they are started as children instead of
    // through hmonc, which waits for the end. Without a topic the first gets every event; the
    // others name prefixes, and the last one gives two.
    Child all({build_path("bin/hmonc"), "-s", addr, "-S"}, env);
    Child summaries({build_path("bin/hmonc"), "-s", addr, "-q", "-S", "hmond.snapshotUpdate."}, env);
    Child json({build_path("bin/hmonc"), "-s", addr, "-j", "-I", "0", "-S", "hmond.newSnapshot.", "hmond.bare"}, env);

    // The first three events must appear back to back and in the order published. Searching for
    // them as one string checks that, and also that the data is printed without the topic.
    const std::string every_event = "uuid = u1\nobjects = 1, 2\n"
                                    "currentTimeStamp = 2026-01-01T00:00:01.000000+0000\n"
                                    "currentGeneration = 7\nadded = 1\n"
                                    "currentGeneration = 8\n";
    // Under -q an update event shrinks to three lines: the topic as class, then its time stamp and
    // generation. Other members, such as "added", are dropped.
    const std::string summary = "class = hmond.snapshotUpdate.DIMM.location\n"
                                "time = 2026-01-01T00:00:01.000000+0000\ngeneration = 7\n";
    const std::string new_snapshot = "{\"uuid\": \"u1\", \"objects\": [1, 2]}\n";
    // Subscriptions take effect some time after the clients start: publish until each has a full round.
    EXPECT_TRUE(wait_until([&] {
        // Each poll publishes all events again, so a client may hold several rounds, the first of
        // them incomplete. That is why the checks search the output instead of comparing all of
        // it.
        trigger_publish();
        return all.output().find(every_event) != std::string::npos &&
               summaries.output().find(summary) != std::string::npos &&
               json.output().find(new_snapshot) != std::string::npos &&
               all.output().find("blob = " + big + "\n") != std::string::npos &&
               json.output().find("{\"blob\": \"" + big + "\"}\n") != std::string::npos;
    }, 20000ms)) << all.output().substr(0, 2000) << "\n--\n" << summaries.output().substr(0, 2000) << "\n--\n"
                 << json.output().substr(0, 2000);

    // Topic prefixes select; a summary needs both members.
    std::string s = summaries.output();
    // The event of generation 8 matches the prefix but has no currentTimeStamp, so it must give no
    // summary.
    EXPECT_EQ(s.find("generation = 8"), std::string::npos) << s;
    EXPECT_EQ(s.find("uuid"), std::string::npos) << s;
    std::string j = json.output();
    EXPECT_EQ(j.find("currentGeneration"), std::string::npos) << j;
    EXPECT_TRUE(all.running());

    // Ctrl-C or SIGTERM ends a subscription cleanly: status 0, so the leak
    // check at its exit has run and found nothing.
    std::pair<Child *, int> ends[] = {{&all, SIGINT}, {&summaries, SIGTERM}, {&json, SIGINT}};
    // All clients are signalled before any is waited for, so they shut down side by side. Both
    // signals are covered.
    for (auto &[client, sig] : ends)
        client->signal(sig);
    for (auto &[client, sig] : ends)
        EXPECT_EQ(client->wait_exit(), 0) << "signal " << sig << "\n" << client->output();
}

// ---- Against the real daemon ----------------------------------------------

TEST_F(Hmonc, DaemonRefusesUnknownCommand)
{
    start_daemon();
    auto [status, out] = hmonc_at({"-t", "10000", "noSuchCommand", "a=1"});
    EXPECT_EQ(status, 1);
    // The daemon's refusal comes back as an ordinary error entry, so it is printed in the same
    // form as the canned errors; 22 is EINVAL on Linux.
    EXPECT_NE(out.find("noSuchCommand failed: Bad request: invalid command 'noSuchCommand' (-22)\n"),
              std::string::npos) << out;
}

TEST_F(Hmonc, DaemonBindAddressNeedsTheAuthority)
{
    start_daemon();
    std::string other = test_address(1);
    std::string authority = daemon_authority();

    // No configuration under the client's machine root: no authority.
    auto [status, out] = hmonc_at({"bindAddress", "address=" + other});
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("bindAddress failed: No authorisation for command 'bindAddress' (-1)\n"),
              std::string::npos) << out;

    // A FIFO in the configuration's place is no authority either, and the
    // client never waits for a writer to it.
    std::filesystem::create_directories(root.at("etc"));
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and no one
    // does here. A client that did so would hang instead of sending its request without an
    // authority.
    ASSERT_EQ(mkfifo(root.at("etc/hmond_config.json").c_str(), 0600), 0);
    std::tie(status, out) = hmonc_at({"bindAddress", "address=" + other});
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("No authorisation for command 'bindAddress' (-1)\n"), std::string::npos) << out;

    // The daemon's own machine root holds it; even at the Debug level it is never shown.
    std::tie(status, out) = hmonc_at({"-d", "All", "bindAddress", "address=" + other}, "", daemon_root->path());
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find(authority), std::string::npos);
    // Proves that the bind took effect: the refusal of an unknown command can only come from a
    // daemon that now listens on the second address.
    std::tie(status, out) = hmonc({"-s", other, "-t", "10000", "noSuchCommand"});
    EXPECT_NE(out.find("invalid command 'noSuchCommand'"), std::string::npos) << out;
    // The daemon runs with -v, so its log is searched too and not just the client's output.
    EXPECT_EQ(server->output().find(authority), std::string::npos);
}

TEST_F(Hmonc, DaemonSelfTestErrorsDataAndTimeOut)
{
    start_daemon();
    // A quoted value carries the commas of an error list.
    auto [status, out] = hmonc_at({"-t", "10000", "selfTest", "errors=\"5:first,22:second\""});
    EXPECT_EQ(status, 1);
    // The error given last is printed first, so "second" leads and "first" is aligned under it, 17
    // blanks in, the length of "selfTest failed: ".
    EXPECT_NE(out.find("selfTest failed: second (-22)\n                 first (-5)\n"), std::string::npos)
        << out;

    std::tie(status, out) = hmonc_at({"-t", "10000", "-i", "-", "-j", "-I", "0", "selfTest", "testInteger=16"},
                                     "{\"k\": [1, \"x\"]}");
    EXPECT_EQ(status, 0) << out;
    // selfTest sends back what it received, which shows the parameter arriving as a number and the
    // standard input data arriving unchanged under "data".
    EXPECT_NE(out.find("{\"testInteger\": 16, \"data\": {\"k\": [1, \"x\"]}}\n"), std::string::npos) << out;

    // The daemon's delay has to outlast the client's time-out by far, so that the run ends for
    // lack of an answer and not by a late one.
    std::tie(status, out) = hmonc_at({"-t", "300", "selfTest", "delay=1500000"});
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Failed to execute selfTest on " + addr + NO_ANSWER), std::string::npos) << out;
}

TEST_F(Hmonc, DaemonHelpLineAndBareValue)
{
    start_daemon();
    auto [status, out] = hmonc_at({"-t", "10000", "-h", "bindAddress"});
    EXPECT_EQ(status, 0) << out;
    // The same line as the canned help test expects, which ties HELP_REPORT to the real daemon: if
    // the daemon's description changes, both have to follow.
    EXPECT_NE(out.find("bindAddress : Listen for RPC on an address (requires 'address' (string), accepts "
                       "'persistent' (boolean))\n"), std::string::npos) << out;

    std::tie(status, out) = hmonc_at({"-t", "10000", "getInfo", "property=maxMessageSize"});
    EXPECT_EQ(status, 0) << out;
    // 1048576 is 2 to the power of 20, the value that start_canned also fills in for getInfo. A
    // new limit in the daemon has to be carried over there.
    EXPECT_EQ(out, "1048576");
}

} // namespace
