// xecd end to end: start-up, options, configuration, requests, executions,
// time-outs and the legacy codes, on the daemon fixture of
// support/xecd_daemon.h.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <cctype>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "xecd_daemon.h"

using namespace hmon_test;
using namespace xecd_e2e;
namespace fs = std::filesystem;

namespace {

// Drives the daemon as a separate process inside a scratch directory tree and checks its exit
// status, its printed text, the files it leaves and its answers to requests. Tests that expect the
// process to end by itself use run(), which returns status and output together; the others use
// start() and then talk to the running child. Descriptions, scripts and configuration are written
// before start(), because the daemon loads them as it comes up. The first group covers the process
// itself and refused requests, while the second builds on a fixture with one ready script and
// follows executions through answers, database rows and the execution log.
TEST_F(Xecd, HelpAndRefusedCommandLines)
{
    auto [status, out] = run(args({"-h"}), env());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find("Solvane command execution daemon (xecd) 2.0\n"), 0u) << out;
    EXPECT_NE(out.find("\t[-m <size>]\t\tSet maximum message size to <size> bytes\n"), std::string::npos);
    size_t tabs = 0;
    // The search resumes one character past the last hit, so it moves on and ends at npos. Option
    // lines begin with a tab and a bracket, which the heading lines do not.
    for (size_t at = out.find("\n\t["); at != std::string::npos; at = out.find("\n\t[", at + 1))
        tabs++;
    EXPECT_EQ(tabs, 12u) << out;  // with "Usage:" and "Options:" the 14 usage lines

    // One refused command line: the arguments, a text its output must contain, and whether the
    // usage text must come with it.
    struct Case {
        std::vector<std::string> argv;
        std::string message;
        bool usage;
    };
    // A value that is no number, "abc", brings the usage text, while a number outside the limits,
    // 17 workers or 100 bytes, brings its own message without it.
    const Case cases[] = {
        {{"-f", "-z"}, "Error: invalid option '-z\n", true},
        {{"-f", "-p"}, "Error: option '-p' requires an argument\n", true},
        {{"-f", "-w", "abc"}, "Usage: xecd [options]\n", true},
        {{"-f", "-w", "17"}, "Number of workers must be in range 1 - 16.", false},
        {{"-f", "-m", "100"}, "The maximum message size must be at least 128 bytes\n", false},
    };
    for (const auto &c : cases) {
        auto [st, text] = run(args(c.argv), env());
        EXPECT_EQ(st, 1) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        // Comparing two booleans checks both directions: the usage text must be there when c.usage
        // is true and must be missing when it is false.
        EXPECT_EQ(text.find("Usage: xecd [options]") != std::string::npos, c.usage) << text;
        // A refused command line has to end before the configuration is created. The tree is
        // shared by the whole test, so a file left by the "-h" run above would show here too.
        EXPECT_FALSE(file_exists(root.at(kConfig))) << text;
    }

    // With "-a" every way out of start-up says so, then aborts (no core file here).
    struct rlimit no_core = {0, 0}, saved;
    getrlimit(RLIMIT_CORE, &saved);
    // Resource limits pass to child processes, so lowering the limit in the test process is what
    // keeps the aborting daemon from writing a core file.
    setrlimit(RLIMIT_CORE, &no_core);
    for (const std::vector<std::string> &argv : {std::vector<std::string>{"-f", "-a", "-h"},
                                                 std::vector<std::string>{"-f", "-a", "-w", "17"}}) {
        auto [st, text] = run(args(argv), env());
        // Death by a signal is reported as 128 plus its number, as shells do; with SIGABRT being 6
        // on Linux that gives 134.
        EXPECT_EQ(st, 128 + SIGABRT) << text;
        size_t dumping = text.find("Dumping core by request\n");
        EXPECT_NE(dumping, std::string::npos) << text;
        // The explanation must come before the abort notice. A missing explanation fails as well,
        // since find() then returns npos, the largest size_t, which is not less than the position
        // found. argv[2] is "-h" in the first run and "-w" in the second.
        EXPECT_LT(text.find(argv[2] == "-h" ? "\t[-m <size>]" : "Number of workers"), dumping) << text;
    }
    setrlimit(RLIMIT_CORE, &saved);
}

// Takes one tree through a first start, a reload, a shutdown and a second start. The last part
// depends on the configuration file that the first start created.
TEST_F(Xecd, StartReloadAndShutdown)
{
    ASSERT_TRUE(start()) << output();
    struct stat st;
    ASSERT_EQ(stat(root.at(kConfig).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = root.read(kConfig);
    // rfind() with position 0 can match only at the very beginning, so this is a prefix test: the
    // UUID has to be the first member written.
    EXPECT_EQ(text.rfind("{\n    \"xecdUUID\": \"", 0), 0u) << text;
    EXPECT_LT(text.find("\"xecdUUID\""), text.find("\"bindAddrs\": [\n        \"127.0.0.1\""));
    std::string uuid = config_uuid();
    // The usual text form of a UUID has 32 hexadecimal digits and four hyphens, 36 characters.
    EXPECT_EQ(uuid.size(), 36u);
    // The equality also shows that the process started by the test is the daemon itself and not a
    // parent that forked it and left.
    EXPECT_EQ(root.read("var/run/xecd.pid"), std::to_string(child->pid()) + "\n");
    // The buffer is zeroed and one byte is held back, because gethostname() need not terminate a
    // name that it had to cut.
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    EXPECT_NE(output().find("Starting xecd process " + uuid + " on " + host + "\n"), std::string::npos) << output();
    EXPECT_NE(output().find("Start-up complete for xecd instance " + uuid + " on " + host + " ("), std::string::npos);

    child->signal(SIGHUP);
    // Waiting for the reload to finish keeps its work out of the shutdown time measured from t0.
    EXPECT_TRUE(child->wait_for_output("Re-loaded script configuraton\n")) << output();
    auto t0 = std::chrono::steady_clock::now();
    child->signal(SIGTERM);
    // The wait allows much more than the five seconds checked below, so a slow shutdown fails on
    // its time and still shows its exit status.
    auto status = child->wait_exit(30000ms);
    ASSERT_TRUE(status.has_value()) << output();
    EXPECT_EQ(*status, 0) << output();
    // Every worker was blocked in its receive: none holds the shutdown up.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_NE(output().find("Initiating shutdown for xecd instance " + uuid + " on " + host + "\n"), std::string::npos);
    EXPECT_NE(output().find("Shutdown complete for xecd instance " + uuid + " on " + host + "\n"), std::string::npos);

    // The same UUID at the next start, and a file holding every default is not rewritten.
    ASSERT_EQ(stat(root.at(kConfig).c_str(), &st), 0);
    ASSERT_TRUE(start()) << output();
    struct stat again;
    ASSERT_EQ(stat(root.at(kConfig).c_str(), &again), 0);
    // A new file renamed into place would bring another inode number, so an equal one shows that
    // no such replacement happened. st was filled again just before this start, after the first
    // daemon had ended.
    EXPECT_EQ(again.st_ino, st.st_ino);
    EXPECT_EQ(config_uuid(), uuid);
}

// Three starts share one tree, and each daemon has ended before the configuration is changed for
// the next. The last step reuses the valid file that the second start left behind.
TEST_F(Xecd, ConfigurationRepairAndRefusal)
{
    // Two things are wrong at once: the mode is too open, and bindAddrs is a string where a list
    // belongs. The UUID is sound and has to survive the repair.
    root.write(kConfig, "{\"xecdUUID\": \"keep-me\", \"bindAddrs\": \"10.0.0.1\"}", 0644);
    ASSERT_TRUE(start()) << output();
    EXPECT_NE(output().find("Fixing permissions on " + root.at(kConfig) + " (should be 600, currently 644)\n"),
              std::string::npos)
        << output();
    JsonRef cfg(json_loads(root.read(kConfig).c_str(), 0, nullptr));
    EXPECT_EQ(str(cfg["xecdUUID"]), "keep-me");
    EXPECT_EQ(dump(cfg["bindAddrs"]), "[\"127.0.0.1\"]");
    child->signal(SIGTERM);
    // A wait that runs out yields no status, and value_or(-1) turns that into a value that cannot
    // pass for exit status 0.
    EXPECT_EQ(child->wait_exit(30000ms).value_or(-1), 0);

    // A file that does not parse is set aside with its UUID, then replaced.
    root.write(kConfig, "{\"xecdUUID\": \"old\", oops", 0600);
    ASSERT_TRUE(start()) << output();
    EXPECT_NE(output().find("Unable to parse config file "), std::string::npos) << output();
    bool kept = false;
    // The name of the copy is not assumed: a file in the directory with exactly the broken text is
    // enough.
    for (const auto &e : fs::directory_iterator(root.at("orva/conf/xecd")))
        kept = kept || read_file(e.path().string()) == "{\"xecdUUID\": \"old\", oops";
    EXPECT_TRUE(kept);
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait_exit(30000ms).value_or(-1), 0);

    // A symbolic link at the configuration path fails the start.
    fs::rename(root.at(kConfig), root.at("orva/conf/xecd/real.json"));
    fs::create_symlink(root.at("orva/conf/xecd/real.json"), root.at(kConfig));
    auto [status, out] = run(args({"-f"}), env());
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Unable to open configuration file "), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to load configuration\n"), std::string::npos) << out;
}

// Both instances use the same tree and so the same pid file, and the first is still running when
// the second tries to start.
TEST_F(Xecd, PidLockStopsASecondInstance)
{
    ASSERT_TRUE(start()) << output();
    auto [status, out] = run(args({"-f", "-e"}), env());
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("Unable to create xecd pid file\n"), std::string::npos) << out;
    // The lock has to be taken before the start is announced, so the losing instance must not
    // print this line.
    EXPECT_EQ(out.find("Starting xecd"), std::string::npos) << out;
    // The loser must leave the file as it was: neither emptied nor overwritten with its own pid.
    EXPECT_EQ(root.read("var/run/xecd.pid"), std::to_string(child->pid()) + "\n");
}

TEST_F(Xecd, InvalidAndMalformedRequests)
{
    // The limit of 256 bytes leaves room for the short requests below but not for u-5, whose
    // authority alone has 300 characters.
    ASSERT_TRUE(start({"-v", "-w", "2", "-m", "256"})) << output();
    std::string uuid = config_uuid();

    // The request is well formed and only its op is unknown, so the answer can repeat its
    // requestUUID and op. The malformed request further down gets null for both.
    JsonRef frob = request(R"({"requestUUID":"u-1","authority":"x","op":"frob","args":{}})");
    ASSERT_NE(frob.get(), nullptr);
    EXPECT_EQ(str(frob["xecdInstanceUUID"]), uuid);
    EXPECT_EQ(str(frob["requestUUID"]), "u-1");
    EXPECT_EQ(str(frob["op"]), "frob");
    EXPECT_EQ(dump(frob["result"]), R"({"output":null,"state":"FAILED"})");
    json_t *errors = frob["errors"];
    ASSERT_EQ(json_array_size(errors), 1u) << dump(frob.get());
    // jansson returns borrowed references here: errors and e belong to frob, must not be released,
    // and are valid only while frob lives.
    json_t *e = json_array_get(errors, 0);
    EXPECT_EQ(str(json_object_get(e, "errorSeverity")), "ERROR");
    EXPECT_EQ(json_integer_value(json_object_get(e, "errorCode")), 22);
    EXPECT_TRUE(json_is_null(json_object_get(e, "errorData")));
    EXPECT_EQ(str(json_object_get(e, "errorString")), "Invalid op 'frob' in request");
    EXPECT_TRUE(json_is_string(json_object_get(e, "errorTime")));

    // An extra member: null requestUUID and op, the malformed-request error.
    JsonRef extra = request(R"({"requestUUID":"u-2","authority":"secret-x","op":"list","args":{},"more":1})");
    ASSERT_NE(extra.get(), nullptr);
    EXPECT_TRUE(json_is_null(extra["requestUUID"]));
    EXPECT_TRUE(json_is_null(extra["op"]));
    EXPECT_EQ(str(json_object_get(json_array_get(extra["errors"], 0), "errorString")).rfind("Malformed request: ", 0),
              0u);

    // Text that is not JSON gets no answer; the next request is answered.
    EXPECT_EQ(exchange(std::string("{\"authority\": \"secret-y\", oops") + '\0', 1500), "");
    // Here args is an array instead of an object. The echoed requestUUID shows that the request
    // still counts as well formed, since a malformed one would be answered with null.
    JsonRef next = request(R"({"requestUUID":"u-3","authority":"x","op":"frob","args":[]})");
    EXPECT_EQ(str(next["requestUUID"]), "u-3");
    // A request without its NUL is parsed the same.
    std::string bare = exchange(R"({"requestUUID":"u-4","authority":"x","op":"frob","args":{}})");
    EXPECT_NE(bare.find("\"requestUUID\":\"u-4\""), std::string::npos) << bare;

    // A request longer than the limit is not delivered.
    std::string big = R"({"requestUUID":"u-5","authority":")" + std::string(300, 'a') + R"(","op":"frob","args":{}})";
    EXPECT_EQ(exchange(big + '\0', 1500), "");
    EXPECT_EQ(str(request(R"({"requestUUID":"u-6","authority":"x","op":"frob","args":{}})")["requestUUID"]), "u-6");

    // No authority reaches the log.
    EXPECT_EQ(output().find("secret-"), std::string::npos) << output();
}

// Puts a complete description, one that lacks members and a file without the .json ending side by
// side. The start must succeed and load the first whatever the other two hold.
TEST_F(Xecd, ScriptDescriptionsWithDebugOutput)
{
    root.write(std::string(kScripts) + "/a.json",
               R"({"name": "first", "path": "/opt/t/run.sh", "digest": "", "authority": "a", "timeout": 0,
                   "isNonBlocking": false, "allowConcurrentExecution": true, "redactArguments": [], "killSignals": []})",
               0600);
    root.write(std::string(kScripts) + "/b.json", R"({"name": "bad", "path": "/opt/t/x"})", 0600);
    root.write(std::string(kScripts) + "/notes.txt", "not a description", 0600);
    ASSERT_TRUE(start({"-d", "General", "-w", "1"})) << output();
    // The description gives a timeout of 0, which is replaced by 5 seconds; the summary line
    // checked next already carries the replaced value.
    EXPECT_NE(output().find("Setting timeout of first to 5\n"), std::string::npos) << output();
    EXPECT_NE(output().find("Loaded script config for first (/opt/t/run.sh) - blocking, allows concurrent execution, "
                            "timeout 5s\n"),
              std::string::npos)
        << output();
    EXPECT_NE(output().find("Malformed script in " + root.at(std::string(kScripts) + "/b.json") + ": "),
              std::string::npos)
        << output();
    // The file is passed over in silence, not even reported as malformed, because it is not taken
    // for a description at all.
    EXPECT_EQ(output().find("notes.txt"), std::string::npos) << output();
}

} // namespace

// ---- Executions ------------------------------------------------------------

namespace {

// Both streams and the exit status get different values, so a mix-up between them would show. The
// script's $1 is the second element of argv, as the first is the script's own path.
const char *const kHello = "#!/bin/sh\necho \"out $1\"; echo err >&2; exit 2\n";

// Gives its tests the script "hello", written during set-up and therefore in place before a test
// calls start().
class XecdExec : public XecdScripts {
protected:
    void SetUp() override
    {
        XecdScripts::SetUp();
        // The "[2]" is a list of argument positions to redact, counted from the script's path as
        // 0: of ["/opt/xt/hi.sh","a","x"] the "x" is shown as "********".
        script("hi.json", "hello", "/opt/xt/hi.sh", kHello, "[2]");
    }
};

// True when text is a time as the daemon writes it: 2021-03-04T05:06:07.000123+0000.
bool time_text(const std::string &text)
{
    // In this pattern 'd' stands for a digit and '+' for either sign, and other characters stand
    // for themselves. Only the shape is compared, not the range of the fields. The length test
    // that follows keeps the index valid for both strings.
    const std::string form = "dddd-dd-ddTdd:dd:dd.dddddd+dddd";
    if (text.size() != form.size())
        return false;
    for (size_t i = 0; i < form.size(); i++) {
        // The cast is needed because isdigit() is undefined for negative values, which a plain
        // char can hold.
        bool ok = form[i] == 'd'   ? isdigit((unsigned char)text[i]) != 0
                  : form[i] == '+' ? text[i] == '+' || text[i] == '-'
                                   : text[i] == form[i];
        if (!ok)
            return false;
    }
    return true;
}

// The records of the execution log, in order.
std::vector<JsonRef> exec_log_records(const std::string &text)
{
    // Records follow one another without an enclosing array, so they are parsed one at a time. A
    // last record that is only partly written fails to parse and ends the loop, and the complete
    // ones before it are returned; a caller can therefore poll while the daemon is writing. Empty
    // text gives an empty vector.
    std::vector<JsonRef> out;
    for (size_t at = 0; text.find('{', at) != std::string::npos;) {
        json_error_t error;
        // JSON_DISABLE_EOF_CHECK lets the parser stop after one value although more text follows;
        // without it the second record would make the first one an error.
        JsonRef record(json_loadb(text.data() + at, text.size() - at, JSON_DISABLE_EOF_CHECK, &error));
        if (record.get() == nullptr)
            break;
        // After a successful parse jansson puts the number of bytes consumed into error.position.
        // It counts from the start of the buffer passed in, so it is added to the old offset.
        at += error.position;
        out.push_back(std::move(record));
    }
    return out;
}

TEST_F(XecdExec, EveryFinishedExecutionIsAnsweredRecordedAndLogged)
{
    // Runs until the file "$1" exists, after it made "$1.started".
    script("held.json", "held", "/opt/xt/held.sh",
           "#!/bin/sh\n: > \"$1.started\"\nwhile [ ! -e \"$1\" ]; do sleep 0.05; done\necho \"held $2\"\n", "[2]");
    ASSERT_TRUE(start()) << output();
    JsonRef answer = execute("s-1", "hello", R"(["/opt/xt/hi.sh","a","x"])");
    ASSERT_NE(answer.get(), nullptr);
    EXPECT_EQ(dump(answer["result"]),
              R"({"name":"hello","args":["/opt/xt/hi.sh","a","********"],"output":{"exitStatus":2,"stdout":"out a\n","stderr":"err\n"},"errors":[],"state":"COMPLETE"})");
    EXPECT_EQ(dump(answer["errors"]), "[]");
    // A synchronous execution hands its result over in the answer and leaves no row behind.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM CMDS;"), "0\n");

    // An asynchronous execution whose record a clear with force removes while it runs.
    const std::string gate = root.at("opt/xt/gate");
    JsonRef started = execute("fc-1", "held", "[\"/opt/xt/held.sh\",\"" + gate + "\",\"y\"]", true);
    EXPECT_EQ(str(json_object_get(started["result"], "state")), "RUNNING") << dump(started.get());
    // The clear below must meet a running execution, and this file is the script's own sign that
    // it has begun.
    ASSERT_TRUE(wait_until([&] { return file_exists(gate + ".started"); })) << output();
    EXPECT_EQ(dump(op("fc-1", "held", "clear", R"({"force":true})")["errors"]), "[]");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM CMDS;"), "0\n");
    // Creating the file ends the script's loop. It then prints and exits although its row is
    // already gone, and the execution log must still receive it.
    write_file(gate, "");

    const std::string log_path = root.at("var/log/morvek/xecd_exec.log");
    ASSERT_TRUE(wait_until([&] { return exec_log_records(read_file(log_path)).size() == 2; }))
        << read_file(log_path) << output();
    const std::string log = read_file(log_path);
    // The rows stand in the order of the log: s-1 had been answered before fc-1 was started.
    const struct {
        std::string uuid, name, argv, output;
    } rows[] = {
        {"s-1", "hello", R"(["/opt/xt/hi.sh","a","********"])", R"({"exitStatus":2,"stdout":"out a\n","stderr":"err\n"})"},
        {"fc-1", "held", "[\"/opt/xt/held.sh\",\"" + gate + "\",\"********\"]",
         R"({"exitStatus":0,"stdout":"held y\n","stderr":""})"},
    };
    const std::vector<JsonRef> records = exec_log_records(log);
    // This has to be an ASSERT, because the loop below indexes records by the rows' positions.
    ASSERT_EQ(records.size(), std::size(rows)) << log;
    for (size_t i = 0; i < std::size(rows); i++) {
        const auto &row = rows[i];
        SCOPED_TRACE(row.uuid);
        const JsonRef &record = records[i];
        const char *key;
        json_t *v;
        std::string order;
        // The member names are joined in the order of the text, so one string comparison catches a
        // member that is missing, added or moved.
        json_object_foreach(record.get(), key, v) order += std::string(key) + ",";
        EXPECT_EQ(order, "UUID,name,argv,state,startTime,output,errors,finishTime,");
        EXPECT_EQ(str(record["UUID"]), row.uuid);
        EXPECT_EQ(str(record["name"]), row.name);
        EXPECT_EQ(dump(record["argv"]), row.argv);
        EXPECT_EQ(str(record["state"]), "COMPLETE");
        EXPECT_EQ(dump(record["output"]), row.output);
        EXPECT_EQ(dump(record["errors"]), "[]");
        EXPECT_TRUE(time_text(str(record["startTime"]))) << str(record["startTime"]);
        EXPECT_TRUE(time_text(str(record["finishTime"]))) << str(record["finishTime"]);
        // Comparing the texts compares the times, because the fields have fixed widths and run
        // from year down to microseconds, provided both carry the same offset.
        EXPECT_LE(str(record["startTime"]), str(record["finishTime"]));
        EXPECT_NE(log.find("\n    \"UUID\": \"" + row.uuid + "\""), std::string::npos) << log;
        // The daemon had nothing to report of it.
        EXPECT_EQ(output().find(row.uuid), std::string::npos) << output();
    }
    // The quotes matter: the redacted value must not appear as a JSON string of its own, while the
    // same letter may well occur inside other text, such as the "held y" that the script prints.
    EXPECT_EQ(log.find("\"x\""), std::string::npos) << log;
    EXPECT_EQ(log.find("\"y\""), std::string::npos) << log;
    EXPECT_EQ(sql(".schema CMDS"),
              "CREATE TABLE CMDS (    REQUEST_UUID TEXT PRIMARY KEY NOT NULL,    NAME TEXT NOT NULL,    STATE TEXT "
              "NOT NULL,    ARGS TEXT NOT NULL,    START_TIME TEXT NOT NULL,    RESULT TEXT,    ERRORS TEXT,    "
              "FINISH_TIME TEXT);\n");
}

TEST_F(XecdExec, RefusalsGiveTheirErrorsAndStates)
{
    script("dig.json", "dig", "/opt/xt/dig.sh", "#!/bin/sh\necho dig\n");
    // This replaces the description that script() has just written, keeping the script file, so
    // that the digest on record does not match the file.
    root.write(std::string(kScripts) + "/dig.json",
               R"({"name": "dig", "path": "/opt/xt/dig.sh", "digest": ")" + std::string(64, '0') +
                   R"(", "authority": "auth-dig", "timeout": 5, "isNonBlocking": false, "allowConcurrentExecution": true,
                   "redactArguments": [], "killSignals": []})",
               0600);
    ASSERT_TRUE(start()) << output();
    struct Case {
        std::string request, state;
        int code;
        std::string text;
    };
    // The cases differ in state as well as in code: a wrong authority and wrongly typed arguments
    // give FAILED, an unknown path INVALID_CMD, a digest mismatch INVALID_SCRIPT. The position in
    // the last text counts from 0, so args[1] is the number 7.
    const Case cases[] = {
        {R"({"requestUUID":"r-1","authority":"wrong","op":"execute","args":{"argv":["/opt/xt/hi.sh"],"asynchronous":false}})",
         "FAILED", 1, "No authority to run script '/opt/xt/hi.sh'"},
        {R"({"requestUUID":"r-2","authority":"auth-hello","op":"execute","args":{"argv":["/opt/xt/none.sh"],"asynchronous":false}})",
         "INVALID_CMD", 22, "Invalid command '/opt/xt/none.sh'"},
        {R"({"requestUUID":"r-3","authority":"auth-dig","op":"execute","args":{"argv":["/opt/xt/dig.sh"],"asynchronous":false}})",
         "INVALID_SCRIPT", 22, "Script digest mismatch for '/opt/xt/dig.sh'"},
        {R"({"requestUUID":"r-4","authority":"auth-hello","op":"execute","args":{"argv":["/opt/xt/hi.sh"],"asynchronous":"no"}})",
         "FAILED", 22, "Malformed request: 'asynchronous' should be boolean"},
        {R"({"requestUUID":"r-5","authority":"auth-hello","op":"execute","args":{"argv":["/opt/xt/hi.sh",7],"asynchronous":false}})",
         "FAILED", 22, "Malformed request: 'args[1]' should be a string"},
    };
    for (const Case &c : cases) {
        JsonRef answer = request(c.request);
        EXPECT_EQ(str(json_object_get(answer["result"], "state")), c.state) << c.request;
        // A refusal puts its errors at the top level of the answer, whereas those of an execution
        // that ran stand inside "result".
        json_t *e = json_array_get(answer["errors"], 0);
        EXPECT_EQ(json_integer_value(json_object_get(e, "errorCode")), c.code) << dump(answer.get());
        EXPECT_EQ(str(json_object_get(e, "errorString")), c.text);
    }
    // The execute permission is taken away while the daemon runs, so the refusal shows that it is
    // checked for the request and not just when descriptions are loaded.
    chmod(root.at("opt/xt/hi.sh").c_str(), 0644);
    JsonRef noexec = execute("r-6", "hello", R"(["/opt/xt/hi.sh"])");
    EXPECT_EQ(str(json_object_get(noexec["result"], "state")), "INVALID_SCRIPT");
    EXPECT_EQ(error_texts(noexec["errors"]), std::vector<std::string>{"'/opt/xt/hi.sh' for 'hello' is not executable"});
}

TEST_F(XecdExec, AsynchronousLifecycleAndTheGate)
{
    root.write("opt/xt/gate", "");
    // Each run appends one line to "$1.starts" before it waits, so the lines in that file count
    // the runs that have begun.
    script("slow.json", "slow", "/opt/xt/slow.sh",
           "#!/bin/sh\necho started >> \"$1.starts\"\nwhile [ ! -e \"$1\" ]; do sleep 0.05; done\necho done\n", "[]",
           "\"timeout\": 20, \"killSignals\": []", false);
    ASSERT_TRUE(start()) << output();
    // The file does not exist yet, which keeps a-1 running through the checks below until it is
    // written.
    std::string gate = root.at("opt/xt/release");
    JsonRef started = execute("a-1", "slow", "[\"/opt/xt/slow.sh\",\"" + gate + "\"]", true);
    EXPECT_EQ(dump(started["result"]), R"({"output":null,"state":"RUNNING"})");
    JsonRef running = op("a-1", "slow", "get", R"({"properties":["state"]})");
    EXPECT_EQ(str(json_object_get(running["result"], "state")), "RUNNING");
    // Without "force" a running execution cannot be cleared, and its row stays for the requests
    // that follow.
    EXPECT_EQ(error_texts(op("a-1", "slow", "clear", "{}")["errors"]), std::vector<std::string>{"Unable to delete a-1"});
    // "hello" is a known authority, but the request belongs to the script "slow", so knowing the
    // UUID is not enough.
    EXPECT_EQ(error_texts(op("a-1", "hello", "get", R"({"properties":["state"]})")["errors"]),
              std::vector<std::string>{"No authority for request 'a-1'"});
    JsonRef again = execute("a-1", "slow", "[\"/opt/xt/slow.sh\",\"" + gate + "\"]", true);
    EXPECT_EQ(str(json_object_get(again["result"], "state")), "RUNNING");
    EXPECT_EQ(error_texts(again["errors"]), std::vector<std::string>{"Request a-1 already in progress"});
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(again["errors"], 0), "errorCode")), 150);
    JsonRef listed = op("l-1", "slow", "list", R"({"state":"RUNNING"})");
    EXPECT_EQ(dump(listed["result"]), R"({"a-1":"RUNNING"})");
    EXPECT_EQ(error_texts(op("l-2", "nobody", "list", "{}")["errors"]),
              std::vector<std::string>{"No authority to list commands"});

    // A second execution of the script without concurrency waits at the gate.
    auto t0 = std::chrono::steady_clock::now();
    // The call is synchronous and blocks until the script has ended, hence the thread. Up to
    // join() the checks must be EXPECT and not ASSERT: an early return would destroy a joinable
    // std::thread, which terminates the whole test program.
    std::thread second([&] { execute("s-2", "slow", "[\"/opt/xt/slow.sh\",\"" + gate + "\"]"); });
    auto starts = [&] { return read_file(gate + ".starts"); };
    // Here the wait is meant to run out: for half a second no second start may appear.
    EXPECT_FALSE(wait_until([&] { return starts() == "started\nstarted\n"; }, 500ms)) << starts();
    // One file releases both runs: a-1 leaves its loop, then s-2 gets its turn, finds the file
    // already there and ends without waiting.
    root.write("opt/xt/release", "");
    second.join();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    // Exactly two lines also show that the repeated request a-1, refused above, did not start the
    // script again.
    EXPECT_EQ(starts(), "started\nstarted\n");

    ASSERT_TRUE(wait_until([&] { return sql("SELECT STATE FROM CMDS WHERE REQUEST_UUID='a-1';") == "COMPLETE\n"; }));
    // With "peek" the finished record stays in place, as the requests after it still find it.
    JsonRef peek = op("a-1", "slow", "get", R"({"properties":["state"],"peek":true})");
    EXPECT_EQ(str(json_object_get(peek["result"], "state")), "COMPLETE");
    JsonRef recorded = execute("a-1", "slow", "[\"/opt/xt/slow.sh\",\"" + gate + "\"]", true);
    EXPECT_EQ(error_texts(recorded["errors"]), std::vector<std::string>{"Request a-1 already recorded"});
    // One unknown property refuses the whole request: the valid "name" is not returned either, and
    // the record is not used up, so the next get still delivers it.
    JsonRef done = op("a-1", "slow", "get", R"({"properties":["state","output","bogus","name"]})");
    EXPECT_EQ(error_texts(done["errors"]), std::vector<std::string>{"Invalid properties 'bogus' supplied"});
    EXPECT_EQ(json_object_get(done["result"], "name"), nullptr);
    // This plain get of a finished execution hands over the result and removes the record, which
    // is why the get after it fails.
    JsonRef fetched = op("a-1", "slow", "get", R"({"properties":["state","output"]})");
    EXPECT_EQ(dump(json_object_get(fetched["result"], "output")), R"({"exitStatus":0,"stdout":"done\n","stderr":""})");
    EXPECT_EQ(error_texts(op("a-1", "slow", "get", R"({"properties":["state"]})")["errors"]),
              std::vector<std::string>{"Unable to get a-1"});
}

// Covers three endings: "nap" is stopped after its time-out, "stay" survives its kill step because
// signal 0 delivers nothing, and "self" dies by a signal it sends to itself.
TEST_F(XecdExec, TimeOutsKillStepsAndDeaths)
{
    script("nap.json", "nap", "/opt/xt/nap.sh", "#!/bin/sh\nexec sleep 20\n", "[]", "\"timeout\": 1, \"killSignals\": []");
    script("stay.json", "stay", "/opt/xt/stay.sh", "#!/bin/sh\nexec sleep 30\n", "[]",
           "\"timeout\": 1, \"killSignals\": [{\"signal\": 0, \"timeout\": 1}]");
    script("self.json", "self", "/opt/xt/self.sh", "#!/bin/sh\nkill -TERM $$\nsleep 5\n");
    // The empty line in the middle must be dropped from the messages attached to the time-out
    // error, which lists just the other two.
    root.write("var/adm/messages", "line one\n\nline two\n");
    ASSERT_TRUE(start()) << output();

    JsonRef nap = execute("t-1", "nap", R"(["/opt/xt/nap.sh"])");
    json_t *result = nap["result"];
    EXPECT_EQ(str(json_object_get(result, "state")), "TIMEDOUT") << dump(nap.get());
    json_t *errors = json_object_get(result, "errors");
    // Although killSignals is empty there is one kill step, with signal 3. Its error stands at
    // index 0 and that of the time-out at index 1.
    ASSERT_EQ(json_array_size(errors), 2u) << dump(errors);
    json_t *timeout = json_array_get(errors, 1);
    EXPECT_EQ(json_integer_value(json_object_get(timeout, "errorCode")), 145);
    EXPECT_EQ(str(json_object_get(timeout, "errorString")).find("Script nap (CTID "), 0u);
    json_t *data = json_object_get(timeout, "errorData");
    const char *key;
    json_t *v;
    std::string order;
    json_object_foreach(data, key, v) order += std::string(key) + ",";
    EXPECT_EQ(order, "systemLoad,processState,messages,");
    EXPECT_EQ(dump(json_object_get(data, "messages")), R"(["line one","line two"])");
    EXPECT_EQ(str(json_object_get(json_array_get(errors, 0), "errorString")).find("Sending signal 3 to the following members of CTID "),
              0u);

    JsonRef stay = execute("t-2", "stay", R"(["/opt/xt/stay.sh"])");
    EXPECT_EQ(str(json_object_get(stay["result"], "state")), "WONTDIE") << dump(stay.get());
    // The survivor, the one member the last error lists, is ended here.
    std::string last = str(json_object_get(json_array_get(json_object_get(stay["result"], "errors"), 0), "errorString"));
    size_t at = last.find("    PID ");
    ASSERT_NE(at, std::string::npos) << last;
    // The offset 8 skips "    PID ", four spaces and four more characters. The check protects the
    // kill below: atoi() gives 0 when there are no digits, and kill() with pid 0 would hit the
    // test's own process group.
    ASSERT_GT(atoi(last.c_str() + at + 8), 1) << last;
    kill((pid_t)atoi(last.c_str() + at + 8), SIGKILL);
    JsonRef self = execute("t-3", "self", R"(["/opt/xt/self.sh"])");
    EXPECT_EQ(str(json_object_get(self["result"], "state")), "DIED") << dump(self.get());
}

TEST_F(XecdExec, LegacyCodesAndClients)
{
    script("nap.json", "nap", "/opt/xt/nap.sh", "#!/bin/sh\nexec sleep 20\n", "[]", "\"timeout\": 1, \"killSignals\": []");
    ASSERT_TRUE(start()) << output();
    // The legacy answer is a code and the standard output: the script's exit status 2 passes
    // through, and its "err" line is absent.
    EXPECT_EQ(legacy("/opt/xt/hi.sh a b"), (std::pair<int, std::string>{2, "out a\n"}));
    // The second argument is the length announced to the daemon. Both 0 and 20000 are refused with
    // 103; an unknown command gives 102 and a time-out 100.
    EXPECT_EQ(legacy("", 0), (std::pair<int, std::string>{103, ""}));
    EXPECT_EQ(legacy("x", 20000), (std::pair<int, std::string>{103, ""}));
    EXPECT_EQ(legacy("/opt/xt/none.sh"), (std::pair<int, std::string>{102, ""}));
    EXPECT_EQ(legacy("/opt/xt/nap.sh"), (std::pair<int, std::string>{100, ""}));
    // A client that lies about the length and closes early gets nothing; the daemon serves on.
    EXPECT_EQ(legacy("/opt/xt/hi.sh", 100).first, -1);
    EXPECT_EQ(legacy("/opt/xt/hi.sh q").second, "out q\n");
    EXPECT_TRUE(child->running());
}

// The inner shell carries the script's argument on its command line, which the error of the kill
// step then quotes. The ":" after the sleep leaves that shell something to do, so it stays as a
// process of its own. Cutting the quoted text must not split a character, or the record could not
// be kept as valid text.
TEST_F(XecdExec, EveryKillStepIsKeptWhateverTheArgumentsCharacters)
{
    // A process of the script carries the argument behind a text of 18 bytes,
    // so the 79 bytes of its text end in the middle of the 31st "é".
    script("kb.json", "kb", "/opt/xt/kb.sh", "#!/bin/sh\nsh -c 'sleep 30; :' \"$1\" &\nwait\n", "[]",
           R"("timeout": 1, "killSignals": [{"signal": 15, "timeout": 5}])");
    ASSERT_TRUE(start()) << output();
    std::string e_acute, e_plain(61, 'e');
    for (int i = 0; i < 40; i++)
        e_acute += "\xc3\xa9";
    // Each "é" takes two bytes. After the 18 bytes in front, 79 - 18 = 61 remain, enough for 30
    // whole characters, or 60 bytes, and half of the next, which must be dropped. The 40 plain
    // letters of kb-2 come to 58 bytes in total and stay uncut.
    const struct {
        std::string uuid, arg, member;
    } cases[] = {
        {"kb-1", e_acute, " : sh [sh -c sleep 30; : " + e_acute.substr(0, 60) + "]"},
        {"kb-2", std::string(40, 'e'), " : sh [sh -c sleep 30; : " + std::string(40, 'e') + "]"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str(json_object_get(execute(c.uuid, "kb", "[\"/opt/xt/kb.sh\",\"" + c.arg + "\"]", true)["result"],
                                      "state")),
                  "RUNNING");
    // Both executions run side by side, and their rows must reach TIMEDOUT before the errors are
    // read, because these are complete only then.
    ASSERT_TRUE(wait_until([&] { return sql("SELECT COUNT(*) FROM CMDS WHERE STATE='TIMEDOUT';") == "2\n"; }, 20000ms))
        << sql("SELECT REQUEST_UUID, STATE FROM CMDS;");
    for (const auto &c : cases) {
        // The time-out error and the kill step's, in the database's record and in the answer of "get".
        std::string stored = sql("SELECT ERRORS FROM CMDS WHERE REQUEST_UUID='" + c.uuid + "';");
        EXPECT_NE(stored.find(c.member), std::string::npos) << stored;
        // The database was read first because this get removes the finished record.
        JsonRef got = op(c.uuid, "kb", "get", R"({"properties":["errors"]})");
        std::vector<std::string> texts = error_texts(json_object_get(got["result"], "errors"));
        ASSERT_EQ(texts.size(), 2u) << dump(got.get());
        EXPECT_EQ(texts[0].find("Sending signal 15 to the following members of CTID "), 0u) << texts[0];
        EXPECT_NE(texts[0].find(c.member), std::string::npos) << texts[0];
        EXPECT_EQ(texts[1].find("Script kb (CTID "), 0u) << texts[1];
    }
    // Each execution's record reaches the execution log after its database record is complete.
    auto kill_steps_logged = [&] {
        std::string exec_log = root.read("var/log/morvek/xecd_exec.log");
        size_t lines = 0;
        for (size_t at = exec_log.find("Sending signal 15 to the following members"); at != std::string::npos;
             at = exec_log.find("Sending signal 15 to the following members", at + 1))
            lines++;
        return lines;
    };
    // The wait accepts two or more so that it can end, and the check after it demands exactly two,
    // one kill step per execution, so that a step logged twice would fail.
    EXPECT_TRUE(wait_until([&] { return kill_steps_logged() >= 2; })) << root.read("var/log/morvek/xecd_exec.log");
    EXPECT_EQ(kill_steps_logged(), 2u) << root.read("var/log/morvek/xecd_exec.log");
}

TEST_F(XecdExec, TheCommandDatabaseIsTheDaemonsAlone)
{
    // A database left by an older daemon, readable by everyone, its write-ahead log too.
    ASSERT_TRUE(start()) << output();
    // The execution is asynchronous so that a row stays in the database and can be looked for
    // after the restart.
    EXPECT_EQ(str(json_object_get(execute("m-1", "hello", R"(["/opt/xt/hi.sh","a","x"])", true)["result"], "state")),
              "RUNNING");
    ASSERT_TRUE(wait_until([&] { return sql("SELECT STATE FROM CMDS WHERE REQUEST_UUID='m-1';") == "COMPLETE\n"; }));
    // Beside the database itself stand the write-ahead log and the shared-memory index that SQLite
    // keeps in its WAL mode.
    const std::vector<std::string> files = {"var/cache/xecd.db", "var/cache/xecd.db-wal", "var/cache/xecd.db-shm"};
    // Gives the permission bits, or -1 when the file does not exist, so that callers can tell a
    // missing file from one with wrong permissions.
    auto mode = [&](const std::string &rel) {
        struct stat st;
        return stat(root.at(rel).c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
    };
    for (const std::string &f : files)
        EXPECT_EQ(mode(f), 0600) << f;
    child->expect_exit(128 + SIGKILL);
    child->signal(SIGKILL);  // the journal files stay
    // The old process must be gone before the modes are changed and a new instance starts, since
    // it holds the pid file's lock until it ends.
    child->wait_exit(10000ms);
    for (const std::string &f : files)
        if (mode(f) >= 0)
            chmod(root.at(f).c_str(), 0644);
    // Confirms that the database really is open to others now; without this the checks after the
    // restart would prove nothing.
    EXPECT_EQ(mode("var/cache/xecd.db"), 0644);

    ASSERT_TRUE(start()) << output();
    // The two journal files may be absent after the restart, but if present they must be private
    // again. The database itself has to exist, which the next check demands.
    for (const std::string &f : files)
        EXPECT_TRUE(mode(f) == 0600 || mode(f) == -1) << f << " " << std::oct << mode(f);
    EXPECT_EQ(mode("var/cache/xecd.db"), 0600);
    // The unfetched result is still there for its owner.
    JsonRef got = op("m-1", "hello", "get", R"({"properties":["state"]})");
    EXPECT_EQ(str(json_object_get(got["result"], "state")), "COMPLETE") << dump(got.get());
}

TEST_F(XecdExec, ARunningRecordIsLostAfterAKill)
{
    script("nap.json", "nap", "/opt/xt/nap.sh", "#!/bin/sh\nexec sleep 3\n", "[]", "\"timeout\": 10, \"killSignals\": []");
    ASSERT_TRUE(start()) << output();
    EXPECT_EQ(str(json_object_get(execute("k-1", "nap", R"(["/opt/xt/nap.sh"])", true)["result"], "state")), "RUNNING");
    child->expect_exit(128 + SIGKILL);
    child->signal(SIGKILL);
    child->wait_exit(10000ms);
    // The row is read while no daemon runs: a killed daemon had no chance to update it, so it
    // still claims to be running.
    EXPECT_EQ(sql("SELECT STATE FROM CMDS WHERE REQUEST_UUID='k-1';"), "RUNNING\n");
    ASSERT_TRUE(start()) << output();
    // The correction belongs to start-up and is done by the time start() returns, so no waiting is
    // needed here.
    EXPECT_EQ(sql("SELECT STATE FROM CMDS WHERE REQUEST_UUID='k-1';"), "LOST\n");
}

} // namespace
