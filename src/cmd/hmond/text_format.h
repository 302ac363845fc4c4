/*
 * printf-style formatting into a std::string, for the daemon's own files.
 */
#ifndef HMOND_TEXT_FORMAT_H
#define HMOND_TEXT_FORMAT_H

#include <stdarg.h>

#include <cstdio>
#include <string>

/* The formatted text; empty when the format cannot be applied. */
inline std::string vformat(const char *format, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    std::string text((size_t)n, '\0');
    vsnprintf(text.data(), (size_t)n + 1, format, ap);
    return text;
}

#endif
