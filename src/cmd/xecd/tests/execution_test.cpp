// Executions on real parts: the command database on a temporary file, the
// contract run of small scripts, the statistics of small files, the legacy
// line splitting, and a thread start that fails through the seam.

#include "xecd.h"
#include "xecd_execution.h"
#include "xecd_internal.h"
#include "xecd_services.h"

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "hmon_test.h"

// Exercises the execution side of xecd with real SQLite files, shell scripts and process data. The
// CommandDb tests work on the global xecd: the fixture sets its database file name, opens the
// database and closes it again, and a test that sets further fields has to reset them itself. The
// other tests call single functions and pass in what those need. Errors are gathered in an
// xecd_error_t list that starts out null, is read as JSON where its content matters, and is
// released with clear_error_stack. The legacy request function is declared by hand here, with C
// linkage.
extern "C" json_t *xec_legacy_request_json(const char *uuid, char *line, size_t size);

using namespace hmon_test;
namespace fs = std::filesystem;

namespace {

// Scripts are written below this directory but named to xecd without it: the file root +
// "/opt/ec/s0.sh" has the script_path "/opt/ec/s0.sh".
const std::string &root = process_machine_root();

// JSON_ENCODE_ANY lets a bare string through too, which then appears with its quotes. When
// json_dumps returns NULL the text is "(null)", so a comparison fails instead of reading a null
// pointer. The caller keeps its reference to v.
std::string dump(json_t *v)
{
    char *t = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string s = t != nullptr ? t : "(null)";
    free(t);
    return s;
}

// Gives each test an open command database in a file named after the test. A file left by an
// earlier run is removed first, so the table starts without records. The name is a strdup copy
// because TearDown releases it with free, after the close.
class CommandDb : public ::testing::Test {
protected:
    StderrCapture quiet;
    void SetUp() override
    {
        std::string path = root + "/db-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
        fs::remove(path);
        xecd.cmd_db_filename = strdup(path.c_str());
        ASSERT_EQ(xecd_cmd_db_open(&xecd), 0);
    }
    void TearDown() override
    {
        xecd_cmd_db_close(&xecd);
        free(xecd.cmd_db_filename);
        xecd.cmd_db_filename = nullptr;
    }
    // Starts a record and, unless done is XECD_EXEC_RUNNING, completes it with a small output
    // object. A failing ASSERT leaves this helper, not the test that called it.
    void add(const char *uuid, const char *name, xecd_exec_state_t done = XECD_EXEC_RUNNING)
    {
        xecd_error_t *errors = nullptr;
        json_t *args = json_pack("[s]", "/x");
        ASSERT_EQ(xecd_db_start_cmd(&xecd, uuid, name, args, &errors), 0);
        json_decref(args);
        if (done != XECD_EXEC_RUNNING) {
            json_t *out = json_pack("{s:i,s:s,s:s}", "exitStatus", 0, "stdout", "", "stderr", "");
            ASSERT_EQ(xecd_db_complete_cmd(&xecd, uuid, done, out, &errors), 0);
            json_decref(out);
        }
        clear_error_stack(&errors);
    }
    // Returns the matching records as one JSON object from UUID to state. Both arguments are
    // patterns: "%" matches everything and a leading "!" turns the match around, so "!RUNNING"
    // selects the finished records.
    std::string list(const char *name, const char *state)
    {
        json_t *cmds = nullptr;
        EXPECT_EQ(xecd_db_list_cmds(&xecd, name, state, &cmds), 0);
        std::string s = dump(cmds);
        json_decref(cmds);
        return s;
    }
};

TEST_F(CommandDb, TheTablesEdgeCases)
{
    add("u-1", "o'brien");
    add("u-2", "other", XECD_EXEC_ABNORMAL_EXIT);
    add("u-3", "other", XECD_EXEC_COMPLETE);
    EXPECT_EQ(list("o'brien", "%"), R"({"u-1":"RUNNING"})");
    EXPECT_EQ(list("%", "!RUNNING"), R"({"u-2":"ABNORMAL_EXOIT","u-3":"COMPLETE"})");
    EXPECT_EQ(list("!other", "%"), R"({"u-1":"RUNNING"})");
    EXPECT_EQ(list("%", "%"), R"({"u-1":"RUNNING","u-2":"ABNORMAL_EXOIT","u-3":"COMPLETE"})");

    char *state = nullptr, *name = nullptr, *start = nullptr, *finish = nullptr;
    json_t *args = nullptr, *output = nullptr, *errs = nullptr;
    xecd_error_t *errors = nullptr;
    // The strings and JSON values handed back belong to the caller, hence the releases below. For
    // a running record the finish time, output and errors stay null.
    ASSERT_EQ(xecd_db_get_cmd(&xecd, "u-1", &state, &name, &start, &finish, &args, &output, &errs, &errors), 0);
    EXPECT_STREQ(state, "RUNNING");
    EXPECT_STREQ(name, "o'brien");
    EXPECT_NE(start, nullptr);
    EXPECT_EQ(dump(args), R"(["/x"])");
    EXPECT_EQ(output, nullptr);
    EXPECT_EQ(errs, nullptr);
    EXPECT_EQ(finish, nullptr);
    free(state);
    free(name);
    free(start);
    json_decref(args);
    // Columns the caller does not want are passed as null.
    EXPECT_EQ(xecd_db_get_cmd(&xecd, "none", &state, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &errors), -1);
    EXPECT_EQ(errors, nullptr);  // an absent record pushes nothing

    // A repeated UUID fails on the primary key; a quote in a UUID is only data.
    json_t *a = json_pack("[s]", "/x");
    EXPECT_EQ(xecd_db_start_cmd(&xecd, "u-1", "n", a, &errors), -1);
    EXPECT_EQ(xecd_db_start_cmd(&xecd, "x'); DROP TABLE CMDS; --", "n", a, &errors), 0);
    json_decref(a);
    clear_error_stack(&errors);
    // The text comes back as a key of the listing, so the table still exists and the UUID was
    // stored unchanged.
    EXPECT_NE(list("n", "%").find("DROP TABLE"), std::string::npos);

    // The delete is refused when the state given is the one the record is in. Once the record is
    // gone, a further delete answers -1 as well.
    EXPECT_EQ(xecd_db_delete_cmd(&xecd, "u-1", "RUNNING"), -1);
    EXPECT_EQ(xecd_db_delete_cmd(&xecd, "u-1", ""), 0);
    EXPECT_EQ(xecd_db_delete_cmd(&xecd, "u-1", ""), -1);

    // Records still running at a restart read "LOST". The close lets go of
    // every statement the connection kept, or it could not close.
    add("u-4", "n");
    EXPECT_EQ(xecd_cmd_db_close(&xecd), 0);
    ASSERT_EQ(xecd_cmd_db_open(&xecd), 0);
    // Searched for rather than compared whole: the record with the quoted UUID was also started
    // under the name "n" and not completed, so it is listed as LOST next to u-4.
    EXPECT_EQ(list("n", "LOST").find("\"u-4\":\"LOST\"") != std::string::npos, true);
}

TEST_F(CommandDb, AClaimInsertsOnceThenAnswersTheRecord)
{
    static const char kStart[] = "2026-01-01T00:00:00.000000+0000";
    json_t *args = json_pack("[s]", "/x");
    xecd_error_t *errors = nullptr;
    char *state = nullptr, *name = nullptr;
    // 0 means the record was inserted, and state stays null. 1 means the UUID was taken: state and
    // name then describe the existing record and are the caller's to free. The second claim passes
    // "second" but gets "first", so a losing claim does not rename the record.
    ASSERT_EQ(xecd_db_claim_cmd(&xecd, "u-c", "first", args, kStart, &state, &name, &errors), 0);
    EXPECT_EQ(state, nullptr);
    ASSERT_EQ(xecd_db_claim_cmd(&xecd, "u-c", "second", args, kStart, &state, &name, &errors), 1);
    EXPECT_STREQ(state, "RUNNING");
    EXPECT_STREQ(name, "first");
    free(state);
    free(name);
    json_t *out = json_pack("{s:i,s:s,s:s}", "exitStatus", 0, "stdout", "", "stderr", "");
    ASSERT_EQ(xecd_db_complete_cmd(&xecd, "u-c", XECD_EXEC_COMPLETE, out, &errors), 0);
    json_decref(out);
    ASSERT_EQ(xecd_db_claim_cmd(&xecd, "u-c", "second", args, kStart, &state, &name, &errors), 1);
    EXPECT_STREQ(state, "COMPLETE");
    free(state);
    free(name);
    EXPECT_EQ(errors, nullptr);

    // Claims of one UUID at once: one inserts, every other finds its record.
    std::vector<int> results(8, -2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); i++)
        threads.emplace_back([&, i] {
            char *s = nullptr, *n = nullptr;
            xecd_error_t *e = nullptr;
            // Each thread writes its own element, so no lock is needed. The initial -2 is not
            // among the values counted below, so a slot left unset would make the counts miss 1
            // and 7.
            results[i] = xecd_db_claim_cmd(&xecd, "u-race", "racer", args, kStart, &s, &n, &e);
            if (e != nullptr)
                results[i] = -1;
            clear_error_stack(&e);
            free(s);
            free(n);
        });
    for (auto &t : threads)
        t.join();
    // The threads share args, so it is released after the last join.
    json_decref(args);
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), 1), 7);
    EXPECT_EQ(list("racer", "%"), R"({"u-race":"RUNNING"})");
}

// Another holder of the file's write lock (here a second connection, as
// another process would be) makes every write wait, the kept statements of
// the shared connection and the delete's own connection alike; once it lets
// go, each write goes through and the next ones run as before.
TEST_F(CommandDb, WritesWaitForAnotherHolderOfTheFileAndGoOn)
{
    add("u-1", "n");  // the shared connection's statements are kept from here on
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(xecd.cmd_db_filename, &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The steps build on each other: "complete" needs the u-2 that "insert" added, and "delete"
    // takes the u-1 added before the loop. That leaves u-2 alone, in state COMPLETE.
    for (const char *step : {"insert", "complete", "delete"}) {
        SCOPED_TRACE(step);
        // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first
        // write and block nobody here.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
        std::thread holder([other] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
        });
        auto start = std::chrono::steady_clock::now();
        if (strcmp(step, "insert") == 0) {
            add("u-2", "n");
        } else if (strcmp(step, "complete") == 0) {
            xecd_error_t *errors = nullptr;
            json_t *out = json_pack("{s:i,s:s,s:s}", "exitStatus", 0, "stdout", "ok", "stderr", "");
            EXPECT_EQ(xecd_db_complete_cmd(&xecd, "u-2", XECD_EXEC_COMPLETE, out, &errors), 0);
            EXPECT_EQ(errors, nullptr);
            json_decref(out);
            clear_error_stack(&errors);
        } else {
            EXPECT_EQ(xecd_db_delete_cmd(&xecd, "u-1", ""), 0);
        }
        // The clock starts after the holder thread does, so part of its 300 ms may already have
        // passed; the bound of 250 ms leaves room for that.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250)) << "it waited";
        // Joined before the next round, as that round begins a new transaction on the same
        // connection.
        holder.join();
    }
    sqlite3_close(other);
    EXPECT_EQ(list("%", "%"), R"({"u-2":"COMPLETE"})");
    add("u-3", "n");
    EXPECT_EQ(list("%", "RUNNING"), R"({"u-3":"RUNNING"})");
}

TEST_F(CommandDb, AThreadThatCannotStartLeavesNoRecord)
{
    fs::create_directories(root + "/opt/seam");
    write_file(root + "/opt/seam/ok.sh", "#!/bin/sh\nexit 0\n", 0755);
    fs::create_directories(root + "/seam-scripts");
    write_file(root + "/seam-scripts/ok.json",
               R"({"name": "ok", "path": "/opt/seam/ok.sh", "digest": "", "authority": "a", "timeout": 5,
                   "isNonBlocking": false, "allowConcurrentExecution": true, "redactArguments": [], "killSignals": []})",
               0600);
    xecd.scripts_dir = strdup((root + "/seam-scripts").c_str());
    xecd.uuid_js = json_string("00000000-0000-0000-0000-000000000001");
    ASSERT_EQ(xecd_load_scripts(&xecd), 0);
    auto saved = xecd_thread_creator;
    // Stands in for the thread creation and fails with EAGAIN, which is the 11 expected as
    // errorCode below.
    xecd_thread_creator = [](pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; };
    json_t *request = json_pack("{s:s,s:s,s:s,s:{s:[s],s:b}}", "requestUUID", "seam-1", "authority", "a", "op",
                                "execute", "args", "argv", "/opt/seam/ok.sh", "asynchronous", 1);
    json_t *response = xecd_response_skeleton(&xecd, "seam-1", "execute");
    xecd_error_t *errors = nullptr;
    xecd_op_fn("execute")(&xecd, "seam-1", request, response, &errors);
    // The creator is a global, so it is put back straight after the call; otherwise later
    // executions in this process could not start a thread either.
    xecd_thread_creator = saved;
    json_t *js = error_stack_json(errors);
    EXPECT_EQ(dump(json_object_get(json_array_get(js, 0), "errorString")), "\"Failed to create exec thread\"");
    EXPECT_EQ(json_integer_value(json_object_get(json_array_get(js, 0), "errorCode")), 11);
    EXPECT_EQ(dump(json_object_get(response, "result")), R"({"output":null,"state":"FAILED"})");
    // The request fails after the script was found, and no record may remain that would read as
    // running with no thread to finish it.
    EXPECT_EQ(list("%", "%"), "{}");
    json_decref(js);
    json_decref(request);
    json_decref(response);
    clear_error_stack(&errors);
    // TearDown resets just the database name, so the scripts, their directory and the UUID set by
    // this test are released and set to null here.
    free_xecd_scripts(xecd.xecd_scripts);
    xecd.xecd_scripts = nullptr;
    free(xecd.scripts_dir);
    xecd.scripts_dir = nullptr;
    json_decref(xecd.uuid_js);
    xecd.uuid_js = nullptr;
}

// execute_command on small scripts, without core files.
TEST(ExecuteCommand, SmallScripts)
{
    // Child processes inherit the limit. It matters for SIGSEGV and for signal 3, SIGQUIT, whose
    // default action writes a core file.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    fs::create_directories(root + "/opt/ec");
    // exit_status is compared only for XECD_EXEC_COMPLETE. out_bytes is the length of the standard
    // output, and first_error a part of the error stack's JSON; when it is empty the stack must be
    // empty too.
    struct Case {
        const char *label;
        std::string body;
        int timeout;
        bool nonblock;
        xecd_exec_state_t state;
        int exit_status;
        size_t out_bytes;
        std::string first_error;
    };
    // "line" and its line end make 5 bytes. "now" and "late" make 4 + 5 = 9, which shows that the
    // run lasts until the background child is done and not just the shell. 10485760 bytes are more
    // than a pipe holds, so output has to be read while the script runs. A time-out of -1 ends the
    // script as timed out instead of letting it run without limit.
    const Case cases[] = {
        {"exit 3", "echo line\nexit 3\n", 5, false, XECD_EXEC_COMPLETE, 3, 5, ""},
        {"SIGSEGV", "kill -SEGV $$\n", 5, false, XECD_EXEC_DIED, -1, 0, "exited due to signal 11"},
        {"SIGTERM to itself", "kill -TERM $$\nsleep 5\n", 5, false, XECD_EXEC_DIED, -1, 0, "exited due to signal 15"},
        {"background child is waited for", "(sleep 0.5; echo late) &\necho now\n", 5, false, XECD_EXEC_COMPLETE, 0,
         9, ""},
        {"non-blocking exit 5", "exit 5\n", 5, true, XECD_EXEC_COMPLETE, 0, 0, ""},
        {"10 MiB of output", "yes x | head -c 10485760\n", 20, false, XECD_EXEC_COMPLETE, 0,
         10485760, ""},
        {"negative time-out", "sleep 5\n", -1, false, XECD_EXEC_TIMEDOUT, -1, 0, "Sending signal 3 to the following"},
        {"signal the caller ignores", "kill -USR2 $$\nsleep 5\n", 5, false, XECD_EXEC_DIED, -1, 0,
         "exited due to signal 12"},
        {"executable that cannot run", "", 5, false, XECD_EXEC_COMPLETE, 1, 0, ""},
    };
    // The child gives every signal its default action, also one the caller ignores.
    struct sigaction ignore = {}, saved_usr2 = {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across fork and exec, and a shell cannot undo that with
    // trap. Unless the child resets it, the USR2 script would ignore its own signal and go on to
    // the sleep.
    sigaction(SIGUSR2, &ignore, &saved_usr2);
    for (const Case &c : cases) {
        // c refers to an element of the array, so the difference of the addresses is its index,
        // and each case gets a script file of its own.
        std::string path = std::string("/opt/ec/s") + std::to_string(&c - cases) + ".sh";
        // An empty body marks the case that cannot run: its file gets no execute permission. It is
        // expected as COMPLETE with status 1 and no error entry.
        write_file(root + path, "#!/bin/sh\n" + c.body, c.body.empty() ? 0644 : 0755);
        // Filled by hand with borrowed pointers to a literal and to path, so the members must not
        // be freed. The mutex and the condition variable do need their init and destroy calls.
        xecd_script_t s = {};
        pthread_mutex_init(&s.script_mutex, nullptr);
        pthread_cond_init(&s.script_cv, nullptr);
        s.script_name = const_cast<char *>("case");
        s.script_path = const_cast<char *>(path.c_str());
        s.script_timeout = c.timeout;
        s.script_nonblock = c.nonblock ? B_TRUE : B_FALSE;
        s.script_killsigs = default_killsigs;
        const char *argv[] = {path.c_str(), nullptr};
        char *out = nullptr, *err = nullptr;
        int status = -1;
        xecd_error_t *errors = nullptr;
        xecd_exec_state_t state;
        {
            StderrCapture quiet;
            state = execute_command(&s, argv, &out, &err, &status, &errors);
        }
        EXPECT_EQ(state, c.state) << c.label;
        if (c.state == XECD_EXEC_COMPLETE) {
            EXPECT_EQ(status, c.exit_status) << c.label;
        }
        // No output may come back as a null pointer, which counts as 0 bytes.
        EXPECT_EQ(out != nullptr ? strlen(out) : 0u, c.out_bytes) << c.label;
        json_t *js = error_stack_json(errors);
        std::string text = dump(js);
        if (c.first_error.empty()) {
            EXPECT_EQ(text, "[]") << c.label;
        } else {
            EXPECT_NE(text.find(c.first_error), std::string::npos) << c.label << ": " << text;
        }
        json_decref(js);
        clear_error_stack(&errors);
        free(out);
        free(err);
        pthread_cond_destroy(&s.script_cv);
        pthread_mutex_destroy(&s.script_mutex);
    }
    // Signal dispositions belong to the whole process, so the saved one is restored for the tests
    // that follow.
    sigaction(SIGUSR2, &saved_usr2, nullptr);
}

TEST(Statistics, TailOfSmallFiles)
{
    struct Case {
        const char *label;
        std::string content;
        std::string expect;
    };
    std::string thirty;
    for (int i = 1; i <= 30; i++)
        thirty += "line " + std::to_string(i) + "\n" + (i % 7 == 0 ? "\n" : "");
    const Case cases[] = {
        {"thirty lines with blanks", thirty, ""},
        {"no final line end", "a\nb", R"(["a","b"])"},
        {"blank lines only count as nothing", "\n\nx\n\n", R"(["x"])"},
        {"empty", "", "[]"},
    };
    for (const Case &c : cases) {
        std::string path = root + "/tail.txt";
        write_file(path, c.content);
        StderrCapture quiet;
        json_t *tail = file_tail_json(path.c_str(), 24);
        // An empty expect selects the check by count and by first and last line, used for the long
        // case.
        if (c.expect.empty()) {
            ASSERT_EQ(json_array_size(tail), 24u) << c.label;
            EXPECT_STREQ(json_string_value(json_array_get(tail, 0)), "line 7");
            EXPECT_STREQ(json_string_value(json_array_get(tail, 23)), "line 30");
        } else {
            EXPECT_EQ(dump(tail), c.expect) << c.label;
        }
        json_decref(tail);
    }
    // Lines across the 64 KiB chunks of the backwards scan, one longer than a chunk.
    std::string many;
    for (int i = 1; i <= 20000; i++)
        many += std::to_string(i) + "\n";
    const std::string long_line(150000, 'x');
    write_file(root + "/tail.txt", many + long_line + "\nend");
    json_t *across = file_tail_json((root + "/tail.txt").c_str(), 24);
    // The 24 lines are "end", the long line and 22 numbers, and 20000 - 22 + 1 = 19979 is the
    // first of them. The long line has 150000 bytes, more than two chunks of 65536, so it has to
    // be put together from at least three.
    ASSERT_EQ(json_array_size(across), 24u);
    EXPECT_STREQ(json_string_value(json_array_get(across, 0)), "19979");
    EXPECT_STREQ(json_string_value(json_array_get(across, 21)), "20000");
    EXPECT_EQ(json_string_value(json_array_get(across, 22)), long_line);
    EXPECT_STREQ(json_string_value(json_array_get(across, 23)), "end");
    json_decref(across);

    StderrCapture quiet;
    json_t *missing = file_tail_json((root + "/no-such-file").c_str(), 24);
    // A file that cannot be opened gives an empty array, not a null pointer.
    EXPECT_EQ(dump(missing), "[]");
    json_decref(missing);

    // A sparse file above 256 MiB: only the window at its end is read and
    // its cut first line is not used.
    std::string big = root + "/big.txt";
    {
        FILE *f = fopen(big.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Seeking past the end before writing leaves a hole that reads as NUL bytes, so the file
        // has its size without 300 MiB being written.
        fseeko(f, (off_t)300 * 1024 * 1024, SEEK_SET);
        // The leading line end closes the run of NUL bytes, so "last one" starts on a line of its
        // own.
        fputs("\nlast one\nlast two\n", f);
        fclose(f);
    }
    json_t *tail = file_tail_json(big.c_str(), 24);
    EXPECT_EQ(json_string_value(json_array_get(tail, (size_t)json_array_size(tail) - 1)), std::string("last two"));
    json_decref(tail);
    fs::remove(big);
}

TEST(Statistics, ProcessesAreNumericEntriesWithTheirFigures)
{
    StderrCapture quiet;
    json_t *all = ps_stats_json();
    // The result is keyed by the process id in decimal; the test's own process is one that surely
    // exists.
    json_t *mine = json_object_get(all, std::to_string(getpid()).c_str());
    ASSERT_TRUE(json_is_object(mine)) << dump(all).substr(0, 400);
    const char *key;
    json_t *v;
    std::string order;
    json_object_foreach(mine, key, v) order += std::string(key) + ",";
    EXPECT_EQ(order, "name,args,activeThreads,processSize,residentSize,percentCPUTime,percentMemory,usage,");
    // Linux lists these two aliases in /proc next to the numeric directories; taking them in would
    // count a process twice.
    EXPECT_EQ(json_object_get(all, "self"), nullptr);
    EXPECT_EQ(json_object_get(all, "thread-self"), nullptr);
    json_decref(all);
}

TEST(Legacy, CommandLineSplitting)
{
    struct Case {
        std::string line;
        const char *argv;
    };
    // Every single blank separates, so two in a row, or one at either end, give an empty argument.
    // A double quote keeps blanks together up to its partner, or to the end of the line if there
    // is none, and the quote characters stay in the argument.
    const Case cases[] = {
        {"/opt/t/run.sh a b", R"(["/opt/t/run.sh","a","b"])"},
        {"/p \"two words\"", R"(["/p","\"two words\""])"},
        {"/p \"never closed x", R"(["/p","\"never closed x"])"},
        {"/p  a ", R"(["/p","","a",""])"},
        {" /p", R"(["","/p"])"},
    };
    for (const Case &c : cases) {
        // The function takes a writable buffer, so it works on a copy and c.line stays as it was
        // for the message.
        std::string line = c.line;
        json_t *req = xec_legacy_request_json("u", line.data(), line.size());
        EXPECT_EQ(dump(json_object_get(json_object_get(req, "args"), "argv")), c.argv) << c.line;
        EXPECT_TRUE(json_is_false(json_object_get(json_object_get(req, "args"), "asynchronous")));
        json_decref(req);
    }
    // The byte 0xff does not occur in UTF-8, and jansson refuses to make a string of such text, so
    // no request is built.
    std::string bad = "/p \xff";
    EXPECT_EQ(xec_legacy_request_json("u", bad.data(), bad.size()), nullptr);
}

} // namespace
