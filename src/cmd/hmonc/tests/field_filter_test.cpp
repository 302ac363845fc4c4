// Field-filter parsing: splitting a filter at its top-level commas, and a
// selector into its name and sub-list, with the parenthesis checks.

#include "capture.h"
#include "hmonc.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace hmonc_test;

namespace {

using items = std::optional<std::vector<std::string>>;

// Takes ownership of args: the strings are copied out before free_args releases the array, so
// callers must not touch it again. A null array becomes nullopt, which keeps "no list" distinct
// from a list of empty strings.
items to_items(char **args)
{
    if (args == nullptr)
        return std::nullopt;
    std::vector<std::string> out;
    // Only the null pointer ends the array. An empty string is a real item, so "a,,b" arrives here
    // as three entries.
    for (char **a = args; *a != nullptr; a++)
        out.emplace_back(*a);
    free_args(args);
    return out;
}

struct SplitCase {
    const char *text;
    items expected;
    const char *log;
};

TEST(FieldFilter, SplitsAtTopLevelCommasOnly)
{
    // In the first row only two of the four commas lie outside parentheses, hence three items.
    // ")(" has equal numbers of both signs and is still refused, because the closing one comes
    // first.
    const SplitCase cases[] = {
        {"a,b(c,d(e)),f", std::vector<std::string>{"a", "b(c,d(e))", "f"}, ""},
        {"name", std::vector<std::string>{"name"}, ""},
        {"a,,b", std::vector<std::string>{"a", "", "b"}, ""},
        {"a,", std::vector<std::string>{"a", ""}, ""},
        {"", std::nullopt, ""},
        {"a)", std::nullopt, "Malformed argument: () mismatch\n"},
        {")(", std::nullopt, "Malformed argument: () mismatch\n"},
        {"a(b),c)", std::nullopt, "Malformed argument: () mismatch\n"},
        {"a(b", std::nullopt, "Failed to convert string to args: bracket mismatch.\n"},
        {"a((b)", std::nullopt, "Failed to convert string to args: bracket mismatch.\n"},
    };
    for (const auto &c : cases) {
        // The splitter needs a writable buffer, so each case works on its own copy and c.text
        // stays available for comparison.
        std::string text = c.text;
        items got;
        std::string log = log_output([&] { got = to_items(str2args(text.data(), ',')); });
        EXPECT_EQ(got, c.expected) << c.text;
        EXPECT_EQ(log, c.log) << c.text;
        if (!got) {  // a refused text is left whole
            EXPECT_EQ(text, c.text);
        }
    }
    EXPECT_EQ(to_items(str2args(nullptr, ',')), std::nullopt);
}

struct SubCase {
    const char *sel;
    const char *name;
    items sub;
    const char *log;
};

TEST(FieldFilter, SeparatesNameFromSubList)
{
    // In "a(b)c" the text after the closing parenthesis is dropped, and "a()" gives no list at all
    // instead of an empty one.
    const SubCase cases[] = {
        {"status(state,since)", "status", std::vector<std::string>{"state", "since"}, ""},
        {"ports(id,speed(value,unit))", "ports", std::vector<std::string>{"id", "speed(value,unit)"}, ""},
        {"plain", "plain", std::nullopt, ""},
        {"a()", "a", std::nullopt, ""},
        {"a(b)c", "a", std::vector<std::string>{"b"}, ""},
        {"a)b", "a)b", std::nullopt, "Mismatched ) in sub-field string\n"},
    };
    for (const auto &c : cases) {
        std::string sel = c.sel;
        items got;
        std::string log = log_output([&] { got = to_items(get_sub_args(sel.data())); });
        // The name is read as a C string up to its first NUL. The length of sel does not change
        // when the buffer is cut, so comparing the std::string itself would also compare the bytes
        // after the cut.
        EXPECT_STREQ(sel.c_str(), c.name) << c.sel;
        EXPECT_EQ(got, c.sub) << c.sel;
        EXPECT_EQ(log, c.log) << c.sel;
    }
}

} // namespace
