// Script descriptions: parsing, lookup order, validation with the digest
// and its status-change cache, and a reload while a request holds one.

#include "xecd.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "hmon_test.h"

using namespace hmon_test;
namespace fs = std::filesystem;

namespace {

// Files on disk live below this root, while descriptions name paths without it: the tool written
// to root + "/opt/t/tool.sh" is described as "/opt/t/tool.sh", because stat and digest resolve a
// description's path under the machine root.
const std::string &root = process_machine_root();

// Pastes its arguments into the JSON text without escaping, so name and path must hold no quotes.
// kills is a whole JSON array, and extra follows it directly, so it must start with its own comma.
std::string description(const std::string &name, const std::string &path, const std::string &extra = "",
                        const std::string &kills = "[]", const std::string &digest = "")
{
    return R"({"name": ")" + name + R"(", "path": ")" + path + R"(", "digest": ")" + digest +
           R"(", "authority": "auth", "timeout": 3, "isNonBlocking": false, "allowConcurrentExecution": true,
               "redactArguments": [0, 2], "killSignals": )" + kills + extra + "}";
}

// The tests share the global xecd record, so the fixture points it at a fresh folder before each
// test and empties it again afterwards.
class Scripts : public ::testing::Test {
protected:
    std::string dir = root + "/scripts-" + std::to_string(counter++);
    // Static because gtest builds a new fixture object for each test; the count goes on, giving
    // scripts-0, scripts-1 and so on, and no test sees another's files.
    static int counter;

    void SetUp() override
    {
        fs::create_directories(dir);
        xecd.scripts_dir = strdup(dir.c_str());
    }
    // Freeing a description waits for its holds, so a test must release whatever xecd_script gave
    // it or the run hangs here.
    void TearDown() override
    {
        free_xecd_scripts(xecd.xecd_scripts);
        xecd.xecd_scripts = nullptr;
        free(xecd.scripts_dir);
        xecd.scripts_dir = nullptr;
    }
    // Overwrites the same file on each call. The caller owns the result and frees it with
    // free_xecd_script; a refused text gives NULL.
    xecd_script_t *parse(const std::string &text)
    {
        std::string file = dir + "/one.json";
        write_file(file, text, 0600);
        return xecd_script_from_file(file.c_str());
    }
};
int Scripts::counter = 0;

TEST_F(Scripts, ParsingAcceptsExactlyTheNineKeys)
{
    struct Case {
        const char *label;
        std::string text;
        const char *message;  // NULL: accepted
    };
    const Case cases[] = {
        {"good", description("n", "/x"), nullptr},
        {"extra key", description("n", "/x", R"(, "more": 1)"), "Malformed script in "},
        {"missing key", R"({"name": "n"})", "Malformed script in "},
        {"timeout as a string", R"({"name": "n", "path": "/x", "digest": "", "authority": "a", "timeout": "3",
           "isNonBlocking": false, "allowConcurrentExecution": true, "redactArguments": [], "killSignals": []})",
         "Malformed script in "},
        {"redacted position 31", R"({"name": "n", "path": "/x", "digest": "", "authority": "a", "timeout": 3,
           "isNonBlocking": false, "allowConcurrentExecution": true, "redactArguments": [31], "killSignals": []})",
         "Invalid redactArguments[0] in "},
        {"kill step time-out 0", description("n", "/x", "", R"([{"signal": 15, "timeout": 0}])"),
         "Invalid signal timeout 0 in "},
        {"negative signal", description("n", "/x", "", R"([{"signal": -1, "timeout": 2}])"), "Invalid signal -1 in "},
        {"signal above SIGRTMAX", description("n", "/x", "", "[{\"signal\": " + std::to_string(SIGRTMAX + 1) +
                                                                  ", \"timeout\": 2}]"),
         "Invalid signal "},
        {"kill step with an extra key", description("n", "/x", "", R"([{"signal": 0, "timeout": 2, "x": 1}])"),
         "Malformed script in "},
        {"not JSON", "{oops", "Unable to parse script file "},
    };
    for (const Case &c : cases) {
        // Must exist before the parse, whose messages it collects; a new one per case keeps an
        // earlier refusal from satisfying a later search.
        StderrCapture capture;
        xecd_script_t *s = parse(c.text);
        std::string log = capture.text();
        if (c.message == nullptr) {
            ASSERT_NE(s, nullptr) << c.label << "\n" << log;
            // Positions 0 and 2 set bits 0 and 2: 1 + 4 = 5.
            EXPECT_EQ(s->script_redact_argv, 0x5u);
            // An empty killSignals array yields the shared built-in sequence itself, not a copy,
            // so freeing the description must leave that sequence alone.
            EXPECT_EQ(s->script_killsigs, default_killsigs);
        } else {
            EXPECT_EQ(s, nullptr) << c.label;
            EXPECT_NE(log.find(c.message), std::string::npos) << c.label << "\n" << log;
        }
        free_xecd_script(s);
    }
    // Signal 0 is a valid step although -1 is refused, and the steps keep the order of the file.
    xecd_script_t *zero = parse(description("z", "/x", "", R"([{"signal": 0, "timeout": 2}, {"signal": 9, "timeout": 1}])"));
    ASSERT_NE(zero, nullptr);
    ASSERT_NE(zero->script_killsigs, default_killsigs);
    EXPECT_EQ(zero->script_killsigs->sig, 0);
    EXPECT_EQ(zero->script_killsigs->next->sig, 9);
    free_xecd_script(zero);
    // Read after the descriptions above were freed, so this also shows that the built-in sequence
    // outlives them.
    const contract_killer_desc_t *d = default_killsigs;
    EXPECT_EQ(d->sig, SIGQUIT);
    EXPECT_EQ(d->timeout, 30);
    EXPECT_EQ(d->next->sig, SIGTERM);
    EXPECT_EQ(d->next->next->sig, SIGKILL);
}

TEST_F(Scripts, TheFirstFileByNameWinsAndHoldsSurviveAReload)
{
    // b.json is written before a.json, so that order of creation cannot explain why a.json wins.
    write_file(dir + "/b.json", description("second", "/opt/t/run.sh"), 0600);
    write_file(dir + "/a.json", description("first", "/opt/t/run.sh"), 0600);
    write_file(dir + "/c.txt", "ignored", 0600);
    ASSERT_EQ(xecd_load_scripts(&xecd), 0);
    xecd_script_t *held = xecd_script(&xecd, "/opt/t/run.sh");
    ASSERT_NE(held, nullptr);
    EXPECT_STREQ(held->script_name, "first");
    EXPECT_EQ(xecd_script(&xecd, "/opt/t/other"), nullptr);

    // The reload swaps the list at once, but frees the held one only when
    // the request gives it back.
    fs::remove(dir + "/a.json");
    bool reloaded = false;
    // The load needs its own thread: it blocks until the hold is released, and this thread is the
    // one that releases it.
    std::thread reload([&] {
        xecd_load_scripts(&xecd);
        reloaded = true;
    });
    EXPECT_TRUE(wait_until([&] {
        // The script list belongs to daemon_mutex, so both the pointer and the name are read under
        // it while the other thread swaps.
        pthread_mutex_lock(&xecd.daemon_mutex);
        bool swapped = xecd.xecd_scripts != nullptr && strcmp(xecd.xecd_scripts->script_name, "second") == 0;
        pthread_mutex_unlock(&xecd.daemon_mutex);
        return swapped;
    }));
    // Checked only after the swap was seen; before that, an unfinished reload could just mean that
    // the thread had not got going.
    EXPECT_FALSE(wait_until([&] { return reloaded; }, 300ms));
    EXPECT_STREQ(held->script_name, "first");  // still valid
    // From here the reload may free the description, so held must not be used again.
    xecd_release_script(held);
    reload.join();
    EXPECT_TRUE(reloaded);

    // A folder without any description keeps the current list.
    fs::remove(dir + "/b.json");
    ASSERT_EQ(xecd_load_scripts(&xecd), 0);
    xecd_script_t *still = xecd_script(&xecd, "/opt/t/run.sh");
    ASSERT_NE(still, nullptr);
    xecd_release_script(still);
}

TEST_F(Scripts, ValidationAndTheDigestCache)
{
    std::string exe = root + "/opt/t/tool.sh";
    write_file(exe, "#!/bin/sh\necho hi\n", 0755);
    // 64 hex digits and the closing NUL; a size of 64 is refused below.
    char digest[65];
    ASSERT_EQ(xecd_script_digest(exe.c_str(), digest, sizeof(digest)), 0);
    EXPECT_EQ(xecd_script_digest(exe.c_str(), digest, 64), -1);
    std::string upper = digest;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);

    xecd_script_t *s = parse(description("tool", "/opt/t/tool.sh", "", "[]", digest));
    ASSERT_NE(s, nullptr);
    xecd_error_t *errors = nullptr;
    {
        StderrCapture quiet;
        EXPECT_EQ(validate_script(s, &errors), 0);
        time_t checked = s->last_digest_check_time;
        EXPECT_NE(checked, 0);
        EXPECT_EQ(validate_script(s, &errors), 0);  // from the cache
        // Status-change times count in seconds: once the clock has moved on,
        // a new file at the path is digested again and no longer matches.
        ASSERT_TRUE(wait_until([&] { return time(nullptr) > checked; }, 3000ms));
        write_file(exe, "#!/bin/sh\necho changed\n", 0755);
        EXPECT_EQ(validate_script(s, &errors), -1);
        // A mismatch leaves the stored time alone, so the changed file never counts as already
        // checked.
        EXPECT_EQ(s->last_digest_check_time, checked);
        // The content is still the changed one, yet the next call adds only the "not executable"
        // error: that test comes first and ends the validation before the digest.
        chmod(exe.c_str(), 0644);
        EXPECT_EQ(validate_script(s, &errors), -1);
        EXPECT_EQ(validate_authority(s, "auth", &errors), 0);
        EXPECT_EQ(validate_authority(s, "Auth", &errors), -1);
        EXPECT_EQ(validate_authority(s, nullptr, &errors), -1);
    }
    json_t *js = error_stack_json(errors);
    // Two failed validations and two refused authorities; the successful calls add nothing. The
    // newest entry comes first, so index 3 is the digest mismatch and index 0 the NULL authority.
    ASSERT_EQ(json_array_size(js), 4u);
    auto text = [&](size_t i) { return std::string(json_string_value(json_object_get(json_array_get(js, i), "errorString"))); };
    auto code = [&](size_t i) { return json_integer_value(json_object_get(json_array_get(js, i), "errorCode")); };
    EXPECT_EQ(text(3), "Script digest mismatch for '/opt/t/tool.sh'");
    EXPECT_EQ(code(3), 22);
    EXPECT_EQ(text(2), "'/opt/t/tool.sh' for 'tool' is not executable");
    EXPECT_EQ(code(2), 5);
    EXPECT_EQ(text(0), "No authority to run script '/opt/t/tool.sh'");
    EXPECT_EQ(code(0), 1);
    json_decref(js);
    clear_error_stack(&errors);
    free_xecd_script(s);

    // An upper-case digest never matches.
    write_file(exe, "#!/bin/sh\necho hi\n", 0755);
    // Parsing accepts the upper-case digest; it is refused only when validation compares it with
    // the lower-case one computed from the file.
    xecd_script_t *u = parse(description("tool", "/opt/t/tool.sh", "", "[]", upper));
    ASSERT_NE(u, nullptr);
    {
        StderrCapture quiet;
        EXPECT_EQ(validate_script(u, &errors), -1);
    }
    clear_error_stack(&errors);
    free_xecd_script(u);
}

} // namespace
