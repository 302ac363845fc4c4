// libFuzzer target for the expression translation: the input's bytes up to
// the first NUL are an expression, the NUL-separated rest are subjects.
// Whatever the input, regcmp must neither crash nor leak, and an expression
// it compiles must compile with the C library's regcomp(REG_EXTENDED) too
// and select the same subjects with regexec, over the input's subjects and
// a fixed set that reaches every class of byte. Expressions that would
// make the C library's own parser blow up are not given to it.

#include "libgen_regex.h"

#include <regex.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char *const fixed_subjects[] = {
    "", "a", "ab", "ba", "a-b", "A_1", "bay=1", "\\", "x y", "\n", "a\nb", "\xe9", "\xe9" "a", "\xff",
    "[]", "{}", "()", "-", "_", "\t\v", "hc://:chassis-id=SA24C0173B/bay=3/disk=0", "sensor=FAN0_SPEED",
};

// The C library's parser copies the operand of every "+" and of every
// count ("a{20}" is twenty copies), and the time it then takes to compile
// grows very fast with the anchors inside loops: "(^(^$)++(^$)++$)++"
// takes it 25 s, "((^|$|\B|\b)*(^|$|\B)*)*" longer. Expressions with more
// than 4 copies, or more than 4 anchors counting each copy, are not given
// to it.
bool costly_for_the_c_library(const std::string &expr)
{
    long copies = 1, anchors = 0;
    for (size_t i = 0; i < expr.size() && copies <= 4; i++) {
        char c = expr[i];
        if (c == '\\' && i + 1 < expr.size()) {
            anchors += std::string("bB<>`'").find(expr[++i]) != std::string::npos;
            continue;
        }
        anchors += c == '^' || c == '$';
        if (c == '+')
            copies *= 2;
        if (c != '{')
            continue;
        long largest = 0, n = 0;
        for (i++; i < expr.size() && expr[i] != '}'; i++) {
            bool digit = expr[i] >= '0' && expr[i] <= '9';
            n = digit ? std::min(n * 10 + (expr[i] - '0'), 100000L) : 0;
            largest = std::max(largest, n);
        }
        copies *= largest + 1;
    }
    return copies > 4 || anchors * copies > 4;
}

[[noreturn]] void disagree(const std::string &expr, const std::string &subject, const char *what)
{
    std::fprintf(stderr, "expression \"%s\" on \"%s\": %s\n", expr.c_str(), subject.c_str(), what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *bytes, size_t len)
{
    std::string input(reinterpret_cast<const char *>(bytes), len);
    size_t cut = input.find('\0');
    std::string expr = input.substr(0, cut);
    std::vector<std::string> subjects(std::begin(fixed_subjects), std::end(fixed_subjects));
    while (cut != std::string::npos) {
        size_t next = input.find('\0', cut + 1);
        subjects.push_back(input.substr(cut + 1, next == std::string::npos ? std::string::npos : next - cut - 1));
        cut = next;
    }

    char *ours = regcmp(expr.c_str(), (char *)0);
    if (ours == nullptr || costly_for_the_c_library(expr)) {
        regcmp_free(ours);
        return 0; // a refusal is always allowed; the C library is not asked
    }
    regex_t theirs;
    if (regcomp(&theirs, expr.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        disagree(expr, "", "compiles here, not in the C library");
    for (const std::string &s : subjects) {
        bool a = regex(ours, s.c_str()) != nullptr;
        bool b = regexec(&theirs, s.c_str(), 0, nullptr, 0) == 0;
        if (a != b)
            disagree(expr, s, a ? "matches here only" : "matches in the C library only");
    }
    regfree(&theirs);
    regcmp_free(ours);
    return 0;
}
