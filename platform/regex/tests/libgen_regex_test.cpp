// Tests of the regcmp/regex stand-ins: matching, failures to compile and the length bound.

#include "libgen_regex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct match_case {
    const char *expr;
    const char *subject;
    bool matches;
};

TEST(LibgenRegex, MatchesExtendedExpressions)
{
    const std::vector<match_case> cases = {
        {"^link", "linkSpeed", true},
        {"^link", "uplink", false},
        {"Speed$", "linkSpeed", true},
        {"^(a|b)+c$", "ababc", true},
        {"^(a|b)+c$", "abxc", false},
        {"[0-9]{3}", "x123y", true},
        {"[0-9]{3}", "x12y", false},
        {"", "anything", true},
    };
    for (const auto &c : cases) {
        char *re = regcmp(c.expr, (char *)0);
        ASSERT_NE(re, nullptr) << c.expr;
        const char *subject = c.subject;
        char *m = regex(re, subject);
        if (c.matches)
            EXPECT_EQ(m, subject) << c.expr << " on " << c.subject;
        else
            EXPECT_EQ(m, nullptr) << c.expr << " on " << c.subject;
        regcmp_free(re);
    }
}

TEST(LibgenRegex, ConcatenatesArguments)
{
    char *re = regcmp("^ab", "c", "d$", (char *)0);
    ASSERT_NE(re, nullptr);
    EXPECT_NE(regex(re, "abcd"), nullptr);
    EXPECT_EQ(regex(re, "abc"), nullptr);
    regcmp_free(re);
}

TEST(LibgenRegex, InvalidExpressionsFail)
{
    for (const char *bad : {"(", "a{2,1}", "[z-a]"}) {
        errno = 0;
        EXPECT_EQ(regcmp(bad, (char *)0), nullptr) << bad;
        EXPECT_EQ(errno, EINVAL) << bad;
    }
    EXPECT_EQ(regcmp((char *)0), nullptr);
    EXPECT_EQ(regex(nullptr, "x"), nullptr);
}

TEST(LibgenRegex, LengthIsBounded)
{
    std::string longest(REGCMP_MAX_EXPRESSION, 'a');
    char *re = regcmp(longest.c_str(), (char *)0);
    ASSERT_NE(re, nullptr);
    EXPECT_NE(regex(re, longest.c_str()), nullptr);
    regcmp_free(re);

    std::string too_long = longest + "a";
    errno = 0;
    EXPECT_EQ(regcmp(too_long.c_str(), (char *)0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // The bound applies to the concatenation, not to each argument.
    EXPECT_EQ(regcmp(longest.c_str(), "b", (char *)0), nullptr);
}

} // namespace
