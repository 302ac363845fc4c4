// The logging facility: level and debug gates, repeat suppression, JSON
// traces, debug-mask texts and log-file switching. Every test runs in its own
// process (CTest runs one test per invocation), so the process-wide state
// starts fresh.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"
#include "libhmond.h"

using namespace hmon_test;

namespace {

// Checks the logging calls by what they leave behind: the fixture points the process-wide log at
// test.log in its own directory, a test prints, traces or switches files, and the log is read back
// and compared. Time prefixes are stripped first, so a whole log can be compared as a plain list
// of messages. The level, the masks, the log target and the last message with its repeat count are
// state that one call leaves for the next, so the order of calls within a test matters. A repeat
// count stays pending until a different message is printed, which is why several tests print a
// closing line before they compare.
class Log : public ::testing::Test {
protected:
    MachineRoot dir;
    std::string file = dir.at("test.log");

    void SetUp() override { ASSERT_EQ(set_log_file(file.c_str()), 0); }
    std::string text() const { return read_file(file); }

    // The lines of the log with their time prefixes removed.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::string t = text();
        size_t pos = 0;
        while (pos < t.size()) {
            size_t nl = t.find('\n', pos);
            std::string line = t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            // The first match ends the time prefix, so a message that itself holds these four
            // characters stays whole. A line without a prefix is kept as it is.
            size_t sep = line.find("Z : ");
            out.push_back(sep == std::string::npos ? line : line.substr(sep + 4));
            // After a final line feed pos equals the size and the loop ends, so "one\n" gives one
            // entry with no empty one behind it. A last line without a line feed is still kept.
            pos = nl == std::string::npos ? t.size() : nl + 1;
        }
        return out;
    }
};

TEST_F(Log, LevelGate)
{
    print_info(INFO_INFO, "hidden\n");
    print_info(INFO_WARN, "shown\n");
    // The two masks share every bit, so the level alone hides this message.
    print_debug(0xffffffff, 0xffffffff, "debug hidden\n");
    // 7 lies above INFO_DEBUG, which is 4, and still lets debug messages through. From here the
    // masks decide: 0x1 and 0x1 share a bit, 0x1 and 0x2 do not.
    set_info_level((info_level_t)7);
    print_debug(0x1, 0x1, "debug shown\n");
    print_debug(0x1, 0x2, "other category hidden\n");
    EXPECT_EQ(lines(), (std::vector<std::string>{"shown", "debug shown"}));
}

TEST_F(Log, FileLinesCarryUtcTimePrefix)
{
    print_info(INFO_ERROR, "one\n");
    std::string t = text();
    // The prefix is a 20-character time such as YYYY-MM-DDTHH:MM:SSZ and the 3 characters " : ";
    // "one\n" adds 4, which makes 27. The Z sits at index 19.
    ASSERT_EQ(t.size(), 20 + 3 + 4u) << t;
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t.substr(19), "Z : one\n");
}

// Does without the fixture because gtest matches the pattern against the standard error of the
// child process, and a log file would take the text away from there. Each statement runs in such a
// child, so the abort setting does not reach this process.
TEST(LogCritical, EndsTheProcess)
{
    EXPECT_EXIT(print_info(INFO_CRITICAL, "fatal\n"), ::testing::ExitedWithCode(1), "fatal");
    EXPECT_DEATH(
        {
            set_abort_on_error(B_TRUE);
            print_info(INFO_CRITICAL, "core\n");
        },
        "core");
}

TEST_F(Log, RepeatsAreSuppressedAndCounted)
{
    // The first "same" is written at once and the next two are only counted. "different" then
    // writes the count of 2 ahead of itself.
    for (int i = 0; i < 3; i++)
        print_info(INFO_ERROR, "same\n");
    print_info(INFO_ERROR, "different\n");
    EXPECT_EQ(lines(), (std::vector<std::string>{"same", "Last message repeated 2 times", "different"}));
}

TEST_F(Log, EmptyFirstMessageCountsAsRepetition)
{
    // No message came before this one, yet the empty text is counted as a repeat instead of being
    // written, so the log opens with a count.
    print_info(INFO_ERROR, "%s", "");
    print_info(INFO_ERROR, "next\n");
    EXPECT_EQ(lines(), (std::vector<std::string>{"Last message repeated 1 times", "next"}));
}

TEST_F(Log, JsonTraceDoesNotBreakSuppression)
{
    set_info_level(INFO_DEBUG);
    json_t *obj = json_pack("{s:i}", "a", 1);
    print_info(INFO_ERROR, "same\n");
    // The trace is written at once but does not replace the remembered message, so the second
    // "same" still counts as a repeat. Its count appears only when "end" is printed, after both
    // traces.
    json_trace(1, 1, obj, JSON_COMPACT, "trace ");
    print_info(INFO_ERROR, "same\n");
    json_trace(1, 1, nullptr, JSON_COMPACT, "none ");
    json_decref(obj);
    print_info(INFO_ERROR, "end\n");
    EXPECT_EQ(lines(), (std::vector<std::string>{"same", "trace {\"a\":1}", "none <--- DUMP INCOMPLETE",
                                                 "Last message repeated 1 times", "end"}));
}

TEST_F(Log, CallerMacrosAddPrefixesAtDebugLevel)
{
    global_debug_mask = 0x4;
    INFO_MSG(INFO_ERROR, "plain\n");
    set_info_level(INFO_DEBUG);
    // The expected texts hold real line numbers: INFO_MSG must stay directly below this line and
    // the first DEBUG_MSG directly below that. Anything put between them, even a comment, makes
    // the test fail.
    int line = __LINE__ + 1;
    INFO_MSG(INFO_ERROR, "prefixed %d\n", 1);
    DEBUG_MSG(0x4, "debug %s\n", "text");
    DEBUG_MSG(0x8, "not set\n");
    auto l = lines();
    ASSERT_EQ(l.size(), 3u) << text();
    EXPECT_EQ(l[0], "plain");
    EXPECT_EQ(l[1], "[INFO: log_test.cpp at line " + std::to_string(line) +
                        " in TestBody()] prefixed 1");
    EXPECT_EQ(l[2], "[DEBUG: log_test.cpp at line " + std::to_string(line + 1) +
                        " in TestBody()] debug text");
}

TEST(LogLevels, FromText)
{
    // Names must match exactly, case included. Numbers may be decimal, hexadecimal or have a
    // leading zero, but must name a level, so "0x3" passes while "0" and "7" fail.
    struct Case {
        const char *text;
        int rc;
        info_level_t level;
    };
    const Case cases[] = {
        {"Critical", 0, INFO_CRITICAL}, {"Debug", 0, INFO_DEBUG}, {"4", 0, INFO_DEBUG},
        {"0x3", 0, INFO_INFO},          {"01", 0, INFO_ERROR},    {"7", -1, INFO_WARN},
        {"0", -1, INFO_WARN},           {"debug", -1, INFO_WARN}, {"", -1, INFO_WARN},
        {nullptr, -1, INFO_WARN},
    };
    for (const auto &c : cases) {
        // No case that succeeds yields INFO_WARN, so finding it afterwards shows that a failed
        // call left the output untouched.
        info_level_t level = INFO_WARN;
        EXPECT_EQ(str2info_level(c.text, &level), c.rc) << (c.text ? c.text : "(null)");
        EXPECT_EQ(level, c.level) << (c.text ? c.text : "(null)");
    }
    EXPECT_STREQ(info_level2str(INFO_WARN), "Warning");
    EXPECT_STREQ(info_level2str((info_level_t)9), "Unknown");
}

TEST_F(Log, LevelTextErrors)
{
    // Every call below fails, so the value is not read. A number out of range, an unknown word and
    // a null pointer each have a text of their own; the word is quoted, the number is not.
    info_level_t level;
    str2info_level("7", &level);
    str2info_level("loud", &level);
    str2info_level(nullptr, &level);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Invalid info level 7 supplied", "Invalid info level 'loud' supplied",
                                                 "No info level supplied"}));
}

// Spreads three categories over two mask words, so tests can tell what acts on the global word
// from what acts on every registered word. The library works on other_word through the address
// given here, so the fixture must outlive those calls.
class Masks : public Log {
protected:
    uint32_t other_word = 0;
    void SetUp() override
    {
        // Must come first, so that anything the registrations report lands in the test log.
        Log::SetUp();
        global_debug_mask = 0;
        ASSERT_EQ(debug_register_mask_desc(0x1, &global_debug_mask, "General"), 0);
        ASSERT_EQ(debug_register_mask_desc(0x2, &global_debug_mask, "Protocol"), 0);
        ASSERT_EQ(debug_register_mask_desc(0x10, &other_word, "Plugin"), 0);
    }
};

TEST_F(Masks, ResultIsThatOfTheLastPiece)
{
    // Pieces are applied one by one and a bad piece does not undo or stop the others: General is
    // set although the call returns -1. In the reverse order the call returns 0, although the bad
    // piece was reported.
    EXPECT_EQ(set_debug_masks_from_string("General|Nope", B_TRUE), -1);
    EXPECT_EQ(global_debug_mask, 0x1u);
    global_debug_mask = 0;
    EXPECT_EQ(set_debug_masks_from_string("Nah|General", B_TRUE), 0);
    EXPECT_EQ(global_debug_mask, 0x1u);
    // With B_FALSE the failure is silent. The message would differ from the last one, so it would
    // show up below as a third line.
    EXPECT_EQ(set_debug_masks_from_string("Nope", B_FALSE), -1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Invalid debug type 'Nope' specified",
                                                 "Invalid debug type 'Nah' specified"}));
}

TEST_F(Masks, NumbersActOnTheGlobalWordOnly)
{
    // 0x10 is registered for other_word as Plugin, but a number goes straight to the global word.
    // "16" is the same bit in decimal, and "-1" wraps to all 32 bits.
    EXPECT_EQ(set_debug_masks_from_string("0x10", B_TRUE), 0);
    EXPECT_EQ(global_debug_mask, 0x10u);
    EXPECT_EQ(other_word, 0u);
    EXPECT_EQ(clear_debug_masks_from_string("16", B_TRUE), 0);
    EXPECT_EQ(global_debug_mask, 0u);
    EXPECT_EQ(set_debug_masks_from_string("-1", B_TRUE), 0);
    EXPECT_EQ(global_debug_mask, 0xffffffffu);
}

TEST_F(Masks, AllActsOnEveryWord)
{
    EXPECT_EQ(set_debug_masks_from_string("All", B_TRUE), 0);
    // "All" sets just the registered bits, 0x1 and 0x2 here, not the full word. The text lists the
    // latest registration first.
    EXPECT_EQ(global_debug_mask, 0x3u);
    EXPECT_EQ(other_word, 0x10u);
    EXPECT_STREQ(debug_masks2str(), "Plugin|Protocol|General");
    EXPECT_EQ(clear_debug_masks_from_string("All", B_TRUE), 0);
    EXPECT_STREQ(debug_masks2str(), "");
    // Empty and null input give the same message, so the second one is held as a repeat until
    // "end" is printed.
    EXPECT_EQ(set_debug_masks_from_string("", B_TRUE), -1);
    EXPECT_EQ(set_debug_masks_from_string(nullptr, B_TRUE), -1);
    print_info(INFO_ERROR, "end\n");
    EXPECT_EQ(lines(), (std::vector<std::string>{"No debug mask supplied", "Last message repeated 1 times", "end"}));
}

TEST_F(Masks, DuplicateRegistrationsAreRefused)
{
    // Names and bits are compared within one word: the first call repeats a name, the second a
    // bit. The third uses the same bit on another word and is accepted.
    EXPECT_EQ(debug_register_mask_desc(0x8, &global_debug_mask, "General"), -1);
    EXPECT_EQ(debug_register_mask_desc(0x2, &global_debug_mask, "Other"), -1);
    EXPECT_EQ(debug_register_mask_desc(0x2, &other_word, "Other"), 0);
    EXPECT_EQ(lines()[0], "Unable to register debreug desc General (0x8) as it duplicates General (0x1)");
    EXPECT_EQ(lines()[1], "Unable to register debreug desc Other (0x2) as it duplicates Protocol (0x2)");
}

TEST(LogMaskText, RenderingIsCutAt255)
{
    for (int i = 0; i < 40; i++) {
        std::string name = "Category" + std::to_string(i);
        // The first 32 categories fill the global word. The last eight get a zero word each, so
        // they are registered but never rendered; the words are left allocated because rendering
        // reads through their addresses. The name dies with each round, so the text below relies
        // on registration keeping a copy.
        ASSERT_EQ(debug_register_mask_desc(1u << (i % 32), i < 32 ? &global_debug_mask : new uint32_t(0),
                                           name.c_str()),
                  0);
    }
    global_debug_mask = 0xffffffff;
    std::string text = debug_masks2str();
    // Rendering runs from Category31 down: 22 names of 11 characters with their bar make 242,
    // "|Category9" makes 252, and three characters of the next name reach 255.
    EXPECT_EQ(text.size(), 254u);  // 255 produced, less the leading bar
    EXPECT_EQ(text.rfind("Category31|", 0), 0u) << text;
}

TEST_F(Log, SwitchToMissingDirectoryFallsBackToStderr)
{
    std::string err_file = dir.at("stderr.txt");
    FILE *err = freopen(err_file.c_str(), "w", stderr);
    ASSERT_NE(err, nullptr);
    std::string missing = dir.at("no/such/dir/x.log");
    EXPECT_EQ(set_log_file(missing.c_str()), -1);
    print_info(INFO_ERROR, "after\n");
    fflush(stderr);
    // The reason for the failure still goes to the old log; only messages after it go to standard
    // error, and they carry no time prefix there.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Unable to open log file " + missing + ": No such file or directory"}));
    EXPECT_EQ(read_file(err_file), "after\n");
}

// A log is a regular file of its own: a link (even to a file that exists),
// a FIFO with or without a reader, a folder or a link to a device at the
// path fails the switch at once with the reason, nothing is written where
// a link points, and messages go to standard error from then on.
TEST_F(Log, SwitchToWhatIsNoRegularFileFailsAtOnce)
{
    std::string err_file = dir.at("stderr.txt");
    FILE *err = freopen(err_file.c_str(), "w", stderr);
    ASSERT_NE(err, nullptr);
    dir.write("outside.log", "keep\n", 0644);
    ASSERT_EQ(symlink(dir.at("outside.log").c_str(), dir.at("link.log").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", dir.at("null.log").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.at("fifo.log").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(dir.at("read.log").c_str(), 0644), 0);
    // A non-blocking open for reading succeeds at once even without a writer. It gives this FIFO a
    // reader, so a writer's open can succeed and the file type has to be checked.
    int reader = open(dir.at("read.log").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(mkdir(dir.at("folder.log").c_str(), 0755), 0);
    // The errors are those of open itself: ELOOP for a link that must not be followed, ENXIO for a
    // non-blocking write to a FIFO without a reader, EISDIR for a folder.
    const std::pair<const char *, std::string> cases[] = {
        {"link.log", strerror(ELOOP)},      {"null.log", strerror(ELOOP)},
        {"fifo.log", strerror(ENXIO)},      {"read.log", "not a regular file"},
        {"folder.log", strerror(EISDIR)},
    };
    std::vector<std::string> expected;
    std::vector<int> late_readers;
    for (const auto &[name, why] : cases) {
        // A failed switch leaves logging on standard error, so each round returns to test.log to
        // catch the next reason there. The lines add up, which relies on reopening not emptying
        // the file.
        ASSERT_EQ(set_log_file(file.c_str()), 0);
        // Should the open wait on a FIFO after all, a reader is opened after
        // five seconds, so the test fails instead of hanging.
        std::string path = dir.at(name);
        auto switched = std::async(std::launch::async, [&] { return set_log_file(path.c_str()); });
        if (switched.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            late_readers.push_back(open(path.c_str(), O_RDONLY | O_NONBLOCK));
        EXPECT_EQ(switched.get(), -1) << name;
        expected.push_back("Unable to open log file " + path + ": " + why);
    }
    print_info(INFO_ERROR, "after\n");
    fflush(stderr);
    std::vector<std::string> got = lines();
    EXPECT_EQ(got, expected);
    EXPECT_EQ(read_file(err_file), "after\n");
    EXPECT_EQ(read_file(dir.at("outside.log")), "keep\n");
    char buf[8];
    // A writer still holding the FIFO open would make this non-blocking read return -1 instead of
    // 0.
    EXPECT_EQ(read(reader, buf, sizeof(buf)), 0);  // no writer left, and no byte came through
    close(reader);
    EXPECT_TRUE(late_readers.empty());
    for (int fd : late_readers)
        close(fd);
}

TEST_F(Log, PendingRepetitionGoesToTheNewFile)
{
    print_info(INFO_ERROR, "same\n");
    print_info(INFO_ERROR, "same\n");
    std::string second = dir.at("second.log");
    // The second "same" is still only a count at this point. The old log keeps its one line, and
    // the count is written to the new file once "new" arrives.
    ASSERT_EQ(set_log_file(second.c_str()), 0);
    print_info(INFO_ERROR, "new\n");
    EXPECT_EQ(lines(), (std::vector<std::string>{"same"}));
    std::string t = read_file(second);
    EXPECT_NE(t.find("Z : Last message repeated 1 times\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Z : new\n"), std::string::npos) << t;
}

} // namespace
