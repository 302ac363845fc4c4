// regcmp and regex against the C library's regcomp(REG_EXTENDED) and
// regexec, over one table of expressions: on the bundled appliance's 101
// topology FMRI keys (appliance_fmri_keys.txt, the keys of getTopoNode's
// FMRI index) and a few subjects that the escapes and brackets reach, every
// expression must select exactly the subjects the C library selects, or be
// refused as the table says.

#include "libgen_regex.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace {

enum outcome {
    same,         // both compile and select the same subjects
    refused_both, // neither compiles it
    refused_ours, // the C library compiles it; it has no linear RE2 equivalent
};

struct row {
    const char *expr;
    outcome expect;
    int fmri_keys = -1; // when not -1: how many FMRI keys it selects
};

const row rows[] = {
    // Forms RE2 reads otherwise.
    {"={,1}bay", same, 46},
    {"bay=[\\d]", same, 0},
    {"\\<sensor", same, 26},
    {"bay=1\\>", same, 4},
    {"server[[.-.]]id", same, 101},
    {"server[[=-=]]id", same, 101},
    {"[\\.]", same},
    {"[a\\-z]", same},
    {"\\n", same},
    {"\\t", same},
    {"\\a", same},
    {"\\101", refused_both}, // a back-reference to a group that does not exist
    // Plain expressions of the kind users send.
    {".*/fan=3.*", same},
    {"^hc://", same, 101},
    {"disk=0$", same},
    {"bay=(1|2)[0-9]?/", same},
    {"bay=[[:digit:]]{2}", same},
    {"[[:upper:]]+_TEMP", same},
    {"[[:alpha:]_]+=[[:xdigit:]]+", same},
    {"[^/]*$", same},
    {"fan=[0-9]+/sensor=FAN[0-9]_SPEED", same},
    {"(/[a-z]+=[0-9]+){3}$", same},
    {"(=[0-9]+/){2,}", same},
    {"^(hc://)?:?product-id=[^:]*:", same},
    {"[^[:alnum:]=/:?-]", same},
    {".", same, 101},
    {"^$", same, 0},
    // Brackets.
    {"[]a]", same},
    {"[^]a]", same},
    {"[a-]", same},
    {"[-a]", same},
    {"[%--]", same},
    {"[\\]]", same},
    {"[[.].]]", same},
    {"[[.a.]-z]=", same},
    {"[[:space:]]", same},
    {"[[:punct:]]{3}", same},
    {"[[:alpha:]-]", same},
    // Intervals, repetitions and groups.
    {"bay=1{,}", same},
    {"bay={1,2}1", same},
    {"a{1\\,2}", same},
    {"x{0}bay", same},
    {"bay=1{0}0", same},
    {"(bay|disk)**=1", same},
    {"(bay=1)|)", same},
    {"bay=)", same, 0},
    {"()", same, 101},
    {"a||b", same},
    {"(|disk)=0", same},
    {"a\\{1\\}", same},
    {"bay}", same, 0},
    // GNU operators.
    {"(bay|disk)=1\\>", same},
    {"\\<(bay|disk)=", same},
    {"\\<[[:upper:]]+_", same},
    {"\\bbay\\b", same},
    {"\\Bay", same},
    {"\\w+=\\W", same},
    {"\\s", same},
    {"^\\S+$", same},
    {"\\`hc", same},
    {"0\\'", same},
    // Not POSIX: refused here as in the C library.
    {"*bay", refused_both},
    {"bay|*", refused_both},
    {"(*bay)", refused_both},
    {"^*", refused_both},
    {"bay{1", refused_both},
    {"bay{2,1}", refused_both},
    {"bay{}", refused_both},
    {"bay{1,2,3}", refused_both},
    {"bay\\", refused_both},
    {"[a", refused_both},
    {"[[:alpha:]", refused_both},
    {"[[:foo:]]", refused_both},
    {"[[:ALPHA:]]", refused_both},
    {"[[.ab.]]", refused_both},
    {"[[.space.]]", refused_both},
    {"[z-a]", refused_both},
    {"[a-c-e]", refused_both},
    {"[[:alpha:]-z]", refused_both},
    {"(bay", refused_both},
    {"\\1", refused_both},
    {"a{32768}", refused_both},
    // Compiled by the C library, refused here: no equivalent RE2 can match
    // in linear time.
    {"(b)\\1", refused_ours},       // a back-reference
    {"\\<.", refused_ours},         // "\<" before a part that may begin otherwise
    {".\\>", refused_ours},
    {"\\<", refused_ours},
    {".^bay", refused_ours},        // "^" after a newline the match consumed
    {"(.|^)*bay", refused_ours},
    {"$.", refused_ours},           // "$" before a newline the match consumes
    {"a{1001}", refused_ours},      // beyond the matcher's repetition bound
};

// The FMRI keys and subjects that reach escapes, brackets and newlines.
std::vector<std::string> subjects()
{
    std::vector<std::string> out;
    std::ifstream keys(HMON_SOURCE_DIR "/platform/regex/tests/appliance_fmri_keys.txt");
    for (std::string line; std::getline(keys, line);)
        out.push_back(line);
    EXPECT_EQ(out.size(), 101u);
    for (const char *s : {"\\", "\\]", "]", "-", "a", "b", "z", "n", "t", "\n", "\t", "\a", "A", "AA", "101", "x y",
                          "a{1}", "a{1,2}", "x\ny", "\xe9", ")", "aab", "ab", "bay"})
        out.push_back(s);
    return out;
}

TEST(PosixDifferential, SelectsWhatTheCLibrarySelects)
{
    const std::vector<std::string> keys = subjects();
    ASSERT_GT(keys.size(), 101u);
    for (const row &r : rows) {
        SCOPED_TRACE(r.expr);
        regex_t theirs;
        bool theirs_ok = regcomp(&theirs, r.expr, REG_EXTENDED | REG_NOSUB) == 0;
        errno = 0;
        char *ours = regcmp(r.expr, (char *)0);
        EXPECT_EQ(theirs_ok, r.expect != refused_both);
        EXPECT_EQ(ours != nullptr, r.expect == same);
        if (ours == nullptr) {
            EXPECT_EQ(errno, EINVAL);
        } else if (theirs_ok) {
            int fmri_selected = 0;
            for (size_t i = 0; i < keys.size(); i++) {
                bool a = regex(ours, keys[i].c_str()) != nullptr;
                bool b = regexec(&theirs, keys[i].c_str(), 0, nullptr, 0) == 0;
                EXPECT_EQ(a, b) << "on \"" << keys[i] << "\"";
                fmri_selected += i < 101 && a;
            }
            if (r.fmri_keys != -1) {
                EXPECT_EQ(fmri_selected, r.fmri_keys);
            }
        }
        regcmp_free(ours);
        if (theirs_ok)
            regfree(&theirs);
    }
}

} // namespace
