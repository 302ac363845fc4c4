// Error stacks and stopwatches.

#include <errno.h>

#include <thread>

#include <gtest/gtest.h>

#include "hmond.h"

namespace {

// Pushes errors onto stacks and checks them through their JSON form, then checks the text of a
// stopwatch whose start has been moved. Stack ties init_error_stack and destroy_error_stack to a
// scope, so entries are released even when a failed ASSERT leaves the test early. Time-dependent
// texts are compared by shape with matches(), and whole stacks by their messages with texts().
struct Stack {
    hmond_error_stack_t s;
    Stack() { init_error_stack(&s); }
    ~Stack() { destroy_error_stack(&s); }
};

// Compares text with a pattern in which 'd' stands for a digit and '+' for a sign.
bool matches(const std::string &text, const std::string &pattern)
{
    // Equal lengths are required first, which keeps pattern[i] in range below.
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        char p = pattern[i], c = text[i];
        if (p == 'd' ? !isdigit((unsigned char)c) : p == '+' ? (c != '+' && c != '-') : c != p)
            return false;
    }
    return true;
}

// Lists the messages in JSON order, newest first. The strings belong to the array, so they are
// copied out before json_decref releases it.
std::vector<std::string> texts(hmond_error_stack_t *s)
{
    std::vector<std::string> out;
    json_t *a = error_stack_json(s);
    size_t i;
    json_t *e;
    json_array_foreach(a, i, e) out.push_back(json_string_value(json_object_get(e, "errorString")));
    json_decref(a);
    return out;
}

TEST(ErrorStack, NewestFirstWithWireCodesAndTimes)
{
    Stack st;
    stack_errorf(&st.s, HMOND_ERROR_SEVERITY_NOTICE, EINVAL, "A %d", 1);
    stack_errorf(&st.s, HMOND_ERROR_SEVERITY_WARNING, ETIMEDOUT, "B");
    stack_errorf(&st.s, HMOND_ERROR_SEVERITY_ERROR, ENOTSUP, "C");
    json_t *a = error_stack_json(&st.s);
    ASSERT_EQ(json_array_size(a), 3u);
    // The codes are wire numbers, not always the host's errno: Linux has 95 for ENOTSUP and 110
    // for ETIMEDOUT, where 48 and 145 are expected here. EINVAL is 22 in both.
    struct {
        const char *text, *severity;
        int code;
    } want[] = {{"C", "ERROR", 48}, {"B", "WARNING", 145}, {"A 1", "NOTICE", 22}};
    for (size_t i = 0; i < 3; i++) {
        json_t *e = json_array_get(a, i);
        EXPECT_STREQ(json_string_value(json_object_get(e, "errorString")), want[i].text);
        EXPECT_STREQ(json_string_value(json_object_get(e, "errorSeverity")), want[i].severity);
        EXPECT_EQ(json_integer_value(json_object_get(e, "errorCode")), want[i].code);
        std::string t = json_string_value(json_object_get(e, "errorTime"));
        EXPECT_TRUE(matches(t, "dddd-dd-ddTdd:dd:dd.dddddd+dddd")) << t;
    }
    json_decref(a);
    EXPECT_STREQ(error_severity_str((hmond_error_severity_t)7), "UNDEFINED");
}

TEST(ErrorStack, MissingEntriesAreReported)
{
    Stack st;
    stack_errorf(&st.s, HMOND_ERROR_SEVERITY_ERROR, EIO, "only");
    // Setting the count by hand gives one extra entry after the real ones, so one error and two
    // missing make an array of 2, not 3.
    st.s.missing = 2;
    json_t *a = error_stack_json(&st.s);
    ASSERT_EQ(json_array_size(a), 2u);
    json_t *m = json_array_get(a, 1);
    EXPECT_STREQ(json_string_value(json_object_get(m, "errorString")), "Error stack is incomplete, missing 2 entries");
    EXPECT_STREQ(json_string_value(json_object_get(m, "errorSeverity")), "WARNING");
    EXPECT_EQ(json_integer_value(json_object_get(m, "errorCode")), 12);
    json_decref(a);
    clear_error_stack(&st.s);
    EXPECT_EQ(st.s.errors, nullptr);
    EXPECT_EQ(st.s.missing, 0);
}

TEST(ErrorStack, CopyKeepsOrderAndTextsVerbatim)
{
    Stack src, dst;
    stack_errorf(&src.s, HMOND_ERROR_SEVERITY_ERROR, EIO, "100%% sure");
    // The stored text itself contains conversion specifiers. Copying must not use it as a format
    // again, or it would read arguments that do not exist.
    stack_errorf(&src.s, HMOND_ERROR_SEVERITY_ERROR, EIO, "%s", "%d %s");
    src.s.missing = 1;
    // The copy replaces what the target held, so "old" must not show up afterwards.
    stack_errorf(&dst.s, HMOND_ERROR_SEVERITY_ERROR, EIO, "old");
    copy_error_stack(&src.s, &dst.s);
    EXPECT_EQ(texts(&dst.s), (std::vector<std::string>{"%d %s", "100% sure",
                                                       "Error stack is incomplete, missing 1 entries"}));
    EXPECT_EQ(dst.s.errors->error_time.tv_sec, src.s.errors->error_time.tv_sec);

    Stack empty;
    copy_error_stack(&empty.s, &dst.s);
    EXPECT_EQ(dst.s.errors, nullptr);
    EXPECT_EQ(dst.s.missing, 0);
}

TEST(ErrorStack, ConcurrentPushesAreAllKept)
{
    Stack st;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; i++)
                stack_errorf(&st.s, HMOND_ERROR_SEVERITY_ERROR, EIO, "e%d", i);
        });
    for (auto &t : threads)
        t.join();
    // 8 threads with 200 pushes each make 1600; an entry lost to a race would lower the count.
    EXPECT_EQ(texts(&st.s).size(), 1600u);
}

TEST(Stopwatch, Readings)
{
    hmond_sw_t sw = {};
    EXPECT_STREQ(stopwatch_str(&sw), "Stopwatch not running");
    stopwatch_start(&sw);
    // Move the start back by 1.5 seconds rather than waiting for them.
    sw.start.tv_sec -= 1;
    // Taking off half a second can leave tv_nsec negative, so a second is borrowed: 200000000
    // becomes -300000000, then 700000000 with tv_sec one lower.
    sw.start.tv_nsec -= 500000000L;
    if (sw.start.tv_nsec < 0) {
        sw.start.tv_sec--;
        sw.start.tv_nsec += 1000000000L;
    }
    std::string t = stopwatch_str(&sw);
    // The fixed "1.5" holds as long as less than 100 ms pass between starting and reading.
    EXPECT_TRUE(matches(t, "1.5dddddddds")) << t;
    EXPECT_EQ(t, sw.desc);
}

} // namespace
