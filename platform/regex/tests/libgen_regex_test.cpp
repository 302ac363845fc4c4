// Tests of the regcmp/regex stand-ins: matching, failures to compile and the bounds.

#include "libgen_regex.h"

#include <gtest/gtest.h>

#include <pthread.h>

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
        // POSIX meanings in the C locale: "." takes a newline and any byte,
        // "^" and "$" hold at the ends of the subject only.
        {"^a.b$", "a\nb", true},
        {"^b", "a\nb", false},
        {"^a.b$", "a\xff" "b", true},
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
    // Back-references and nested counted repetitions would make matching
    // cost more than linear time in the subject: they do not compile.
    for (const char *bad : {"(", "a{2,1}", "[z-a]", "(.*)(.*)\\2\\1x",
                            "((.?){1,20}){1,20}((.?){1,20}){1,20}x"}) {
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

    // Plain text in alternatives fits the bound on the compiled form too.
    std::vector<std::string> words;
    std::string alternatives;
    for (int i = 0; alternatives.size() + 6 <= REGCMP_MAX_EXPRESSION; i++) {
        std::string w;
        for (int j = 0; j < 5; j++)
            w += (char)('a' + (i * 7 + j * 11 + i * j) % 26);
        alternatives += (i == 0 ? "" : "|") + w;
        words.push_back(w);
    }
    re = regcmp(alternatives.c_str(), (char *)0);
    ASSERT_NE(re, nullptr);
    EXPECT_NE(regex(re, ("x" + words[words.size() / 2] + "y").c_str()), nullptr);
    EXPECT_EQ(regex(re, "0123456789"), nullptr);
    regcmp_free(re);

    std::string too_long = longest + "a";
    errno = 0;
    EXPECT_EQ(regcmp(too_long.c_str(), (char *)0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // The bound applies to the concatenation, not to each argument.
    EXPECT_EQ(regcmp(longest.c_str(), "b", (char *)0), nullptr);
}

// Groups nested depth deep around "a": whether regcmp compiles them, on a
// thread of 1 MB of stack (far less than a program's threads get, and less
// than a parse of the deepest expression that fits the length bound would
// take without the nesting bound).
struct nesting {
    int depth;
    bool compiled = false;
    bool matches = false;
};

void *compile_nested(void *arg)
{
    auto *n = static_cast<nesting *>(arg);
    std::string expr = std::string(n->depth, '(') + "a" + std::string(n->depth, ')');
    char *re = regcmp(expr.c_str(), (char *)0);
    n->compiled = re != nullptr;
    n->matches = regex(re, "xa") != nullptr;
    regcmp_free(re);
    return nullptr;
}

TEST(LibgenRegex, NestingIsBounded)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
    for (int depth : {REGCMP_MAX_NESTING, REGCMP_MAX_NESTING + 1, (REGCMP_MAX_EXPRESSION - 1) / 2}) {
        nesting n{depth};
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, &attr, compile_nested, &n), 0);
        ASSERT_EQ(pthread_join(t, nullptr), 0);
        EXPECT_EQ(n.compiled, depth <= REGCMP_MAX_NESTING) << depth;
        EXPECT_EQ(n.matches, n.compiled) << depth;
    }
    pthread_attr_destroy(&attr);
}

} // namespace
