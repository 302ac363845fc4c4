// Texts from outside (a script's output, the process table) made valid
// UTF-8 before they become JSON strings: a JSON text cannot hold other
// bytes, and a record or an error entry that cannot be built would be lost.

#include "xecd_internal.h"

#include <cstdint>

namespace {

// The length of the valid UTF-8 sequence at s (at most n bytes), or 0.
size_t utf8_sequence(const unsigned char *s, size_t n)
{
    unsigned char c = s[0];
    size_t len;
    uint32_t min;
    if (c < 0x80)
        return 1;
    if (c >= 0xc2 && c <= 0xdf)
        len = 2, min = 0x80;
    else if (c >= 0xe0 && c <= 0xef)
        len = 3, min = 0x800;
    else if (c >= 0xf0 && c <= 0xf4)
        len = 4, min = 0x10000;
    else
        return 0;
    if (len > n)
        return 0;
    uint32_t cp = c & (0xff >> (len + 1));
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

} // namespace

std::string valid_utf8_text(const char *text, size_t n, bool *repaired)
{
    *repaired = false;
    std::string out;
    out.reserve(n);
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < n;) {
        size_t len = utf8_sequence(s + i, n - i);
        if (len == 0) {
            out += "\xef\xbf\xbd";
            *repaired = true;
            i++;
        } else {
            out.append(text + i, len);
            i += len;
        }
    }
    return out;
}

size_t utf8_whole_length(const char *text, size_t n)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t lead = n;
    while (lead > 0 && n - lead < 4 && (s[lead - 1] & 0xc0) == 0x80)
        lead--;
    if (lead == 0 || n - lead >= 4)
        return n;  // no lead byte before the continuation bytes: nothing was split
    lead--;
    unsigned char c = s[lead];
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    return lead + len > n ? lead : n;
}
