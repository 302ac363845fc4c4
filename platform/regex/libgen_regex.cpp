// regcmp and regex on top of POSIX regcomp/regexec.
//
// A handle is a malloc'd record that starts with a magic word, so regex
// and regcmp_free can refuse a pointer that regcmp did not return, followed
// by the compiled regex_t. Expressions compile with REG_EXTENDED|REG_NOSUB:
// callers only ask whether a subject matches.

#include "libgen_regex.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <string>

namespace {

constexpr uint32_t handle_magic = 0x52454758; // "REGX"

struct handle {
    uint32_t magic;
    regex_t compiled;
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
    int rc = regcomp(&h->compiled, expr.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        std::free(h);
        errno = rc == REG_ESPACE ? ENOMEM : EINVAL;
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
    if (regexec(&h->compiled, subject, 0, nullptr, 0) != 0)
        return nullptr;
    return const_cast<char *>(subject);
}

extern "C" void regcmp_free(char *re)
{
    handle *h = as_handle(re);
    if (h == nullptr)
        return;
    regfree(&h->compiled);
    h->magic = 0;
    std::free(h);
}
