// regcmp and regex on top of RE2, an automaton-based engine that never
// backtracks: its matching time is linear in the subject's length, with a
// factor bounded by the size of the compiled form, which regcmp bounds.
//
// A handle is a malloc'd record that starts with a magic word, so regex
// and regcmp_free can refuse a pointer that regcmp did not return, followed
// by the compiled expression. The POSIX expression is first translated into
// RE2's own syntax (posix_ere.h), which spells every meaning out, so RE2's
// options here only fix the encoding (Latin-1: one byte, one character) and
// keep the matcher small. Callers only ask whether a subject matches, so
// nothing is captured.

#include "libgen_regex.h"
#include "posix_ere.h"

#include <re2/re2.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr uint32_t handle_magic = 0x52454758; // "REGX"

// Memory RE2 may spend on one expression, its compiled form and its
// matcher's cache together. An expression is compiled twice: first with
// little memory, which bounds the time any expression takes to compile and
// fails early on one far above REGCMP_MAX_PROGRAM; then, once its compiled
// form is known to be within the bound, with room enough for the matcher's
// cache of automaton states, without which every subject would rebuild
// states and fall back to the slower simulation.
constexpr int64_t probe_memory = 256 * 1024;
constexpr int64_t match_memory = 4 * 1024 * 1024;

struct handle {
    uint32_t magic;
    re2::RE2 *compiled;
};

handle *as_handle(const char *re)
{
    if (re == nullptr)
        return nullptr;
    auto *h = reinterpret_cast<handle *>(const_cast<char *>(re));
    return h->magic == handle_magic ? h : nullptr;
}

// The concatenated arguments, or false when they exceed the bound.
bool concatenate(const char *first, va_list ap, std::string *out)
{
    for (const char *s = first; s != nullptr; s = va_arg(ap, const char *)) {
        size_t len = std::strlen(s);
        if (len > REGCMP_MAX_EXPRESSION - out->size())
            return false;
        out->append(s, len);
    }
    return true;
}

re2::RE2::Options re2_options(int64_t memory)
{
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    o.set_never_capture(true);
    o.set_log_errors(false);
    o.set_max_mem(memory);
    return o;
}

// The compiled form of a POSIX expression, or null with errno set.
re2::RE2 *compile(const std::string &expr)
{
    std::string translated;
    if (!plat::ere_to_re2(expr.data(), expr.size(), REGCMP_MAX_NESTING, &translated)) {
        errno = EINVAL;
        return nullptr;
    }
    {
        re2::RE2 probe(translated, re2_options(probe_memory));
        if (!probe.ok() || probe.ProgramSize() > REGCMP_MAX_PROGRAM) {
            errno = EINVAL;
            return nullptr;
        }
    }
    re2::RE2 *compiled = new (std::nothrow) re2::RE2(translated, re2_options(match_memory));
    if (compiled == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!compiled->ok()) {
        delete compiled;
        errno = ENOMEM;
        return nullptr;
    }
    return compiled;
}

} // namespace

extern "C" char *regcmp(const char *string1, ...)
{
    std::string expr;
    bool fits;
    try {
        va_list ap;
        va_start(ap, string1);
        fits = concatenate(string1, ap, &expr);
        va_end(ap);
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
    if (string1 == nullptr || !fits) {
        errno = EINVAL;
        return nullptr;
    }
    auto *h = static_cast<handle *>(std::malloc(sizeof(handle)));
    if (h == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        h->compiled = compile(expr);
    } catch (...) {
        h->compiled = nullptr;
        errno = ENOMEM;
    }
    if (h->compiled == nullptr) {
        std::free(h);
        return nullptr;
    }
    h->magic = handle_magic;
    return reinterpret_cast<char *>(h);
}

extern "C" char *regex(const char *re, const char *subject, ...)
{
    handle *h = as_handle(re);
    if (h == nullptr || subject == nullptr)
        return nullptr;
    bool matched;
    try {
        matched = re2::RE2::PartialMatch(subject, *h->compiled);
    } catch (...) {
        matched = false;
    }
    return matched ? const_cast<char *>(subject) : nullptr;
}

extern "C" void regcmp_free(char *re)
{
    handle *h = as_handle(re);
    if (h == nullptr)
        return;
    delete h->compiled;
    h->magic = 0;
    std::free(h);
}
