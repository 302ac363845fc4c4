// The pattern match of the named queries, on its own.

#include "ovks_impl.h"

#include <gtest/gtest.h>

namespace {

TEST(OvksWildcard, Patterns)
{
    struct c {
        const char *pattern, *text;
        bool match;
    };
    // "*aab" on "aaab" needs a retry: the star first takes nothing, "aa" matches and "b" fails on
    // the third "a"; the star then takes one character and the rest fits.
    const c cases[] = {
        {"disk*", "disk", true},   {"disk*", "disk12", true},  {"disk*", "dis", false},
        {"sd?", "sd1", true},      {"sd?", "sd12", false},     {"sd?", "sd", false},
        {"*x", "xy", false},       {"*x", "yx", true},         {"*x", "x", true},
        {"*", "", true},           {"", "", true},             {"", "a", false},
        {"a**b", "ab", true},      {"a**b", "axxb", true},     {"**", "anything", true},
        {"a*b*c", "abbbc", true},  {"a*b*c", "acb", false},    {"a*bc", "abcbc", true},
        {"?*?", "a", false},       {"?*?", "ab", true},        {"*aab", "aaab", true},
        {"exact", "exact", true},  {"exact", "exacT", false},  {"*?", "", false},
    };
    // EXPECT lets later rows run after a failure, and the streamed pattern and text tell which row
    // failed.
    for (const c &t : cases)
        EXPECT_EQ(ovks::ovks_wildcard_match(t.pattern, t.text), t.match) << t.pattern << " on " << t.text;
}

} // namespace
