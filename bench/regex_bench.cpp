// The platform's regular expressions (regcmp and regex, the matcher of every
// "...RegEx" argument) against the C library's POSIX matcher (regcomp and
// regexec with REG_EXTENDED | REG_NOSUB), their former engine, on
// expressions a client may send.
//
// Each expression selects from 100 keys, as a "get" command does over one
// index, at key lengths of 40, 160 and 640 bytes; the time is one request's:
// the compilation and the 100 matches. A cost linear in the key length
// grows fourfold from one length to the next. The back-reference, which the
// platform's expressions refuse, is timed for the C library alone on one
// short key, the key growing by four bytes a step. Both matchers must
// select as many keys, or the benchmark fails: its times would not be of
// the same work. The quick form (BENCH_QUICK=1) runs the shortest key
// length alone, and the back-reference on its shortest key.

#include <libgen_regex.h>

#include <regex.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_quick.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// 100 keys of len bytes: topology-like paths, or runs of one letter.
std::vector<std::string> keys(size_t len, bool letters)
{
    std::vector<std::string> out;
    for (int i = 0; i < 100; i++) {
        std::string k;
        while (k.size() < len) {
            if (letters) {
                k += 'a';
                continue;
            }
            char part[64];
            snprintf(part, sizeof(part), "hc://:chassis-id=SA24C0173B/bay=%d/disk=%zu/", i % 24, k.size() % 7);
            k += part;
        }
        k.resize(len);
        out.push_back(k);
    }
    return out;
}

// One request through regcmp and regex: its milliseconds, -1 when refused.
double ours(const char *expr, const std::vector<std::string> &subjects, int *matched)
{
    clock_type::time_point start = clock_type::now();
    char *re = regcmp(expr, (char *)0);
    if (re == nullptr)
        return -1;
    for (const std::string &s : subjects)
        *matched += regex(re, s.c_str()) != nullptr;
    regcmp_free(re);
    return ms_since(start);
}

// The same request through regcomp and regexec.
double baseline(const char *expr, const std::vector<std::string> &subjects, int *matched)
{
    clock_type::time_point start = clock_type::now();
    regex_t re;
    if (regcomp(&re, expr, REG_EXTENDED | REG_NOSUB) != 0)
        return -1;
    for (const std::string &s : subjects)
        *matched += regexec(&re, s.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ms_since(start);
}

struct expression {
    const char *text;
    bool letters; // matched against runs of "a" rather than paths
};

} // namespace

int main()
{
    const expression cases[] = {
        {".*/bay=3.*", false},
        {"(a|aa)*b", true},
        {"(.*)*(.*)*(.*)*x", false},
        {"(.?){40}.{40}x", false},
        {"((.?){1,20}){1,20}x", false},
        {"(((.|a){1,9}){1,9}){1,12}z", false},
        {"(.?.?.?.?.?.?.?.?.?.?){1,90}z", false},
        {"(a{1,30}){1,30}b", true},
    };
    std::vector<size_t> lengths = {40, 160, 640}, backref_lengths = {12, 16, 20, 24, 28};
    if (bench::quick()) {
        lengths = {40};
        backref_lengths = {12};
    }
    int disagreements = 0;
    printf("%-32s %6s %12s %12s %8s\n", "expression", "length", "ours ms", "regexec ms", "ratio");
    for (const expression &c : cases) {
        for (size_t len : lengths) {
            std::vector<std::string> subjects = keys(len, c.letters);
            int ours_matched = 0, base_matched = 0;
            double a = ours(c.text, subjects, &ours_matched);
            double b = baseline(c.text, subjects, &base_matched);
            if (a < 0) {
                printf("%-32s %6zu %12s %12.2f\n", c.text, len, "refused", b);
                continue;
            }
            printf("%-32s %6zu %12.2f %12.2f %8.2f%s\n", c.text, len, a, b, b > 0 ? a / b : 0.0,
                   ours_matched == base_matched ? "" : "  (the two disagree)");
            disagreements += ours_matched != base_matched;
        }
    }
    const char *backref = "(.*)(.*)(.*)\\3\\2\\1x";
    int matched = 0;
    printf("\n%s: ours %s\n", backref,
           ours(backref, keys(40, false), &matched) < 0 ? "refused (does not compile)" : "compiled");
    for (size_t len : backref_lengths) {
        std::vector<std::string> one(1, keys(len, false).front());
        printf("  regexec, one key of %2zu bytes: %9.2f ms\n", len, baseline(backref, one, &matched));
    }
    if (disagreements > 0) {
        printf("FAILED: the two matchers selected different numbers of keys %d times\n", disagreements);
        return 1;
    }
    return 0;
}
