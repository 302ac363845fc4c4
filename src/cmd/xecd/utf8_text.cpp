// Texts from outside (a script's output, the process table) made valid
// UTF-8 before they become JSON strings: a JSON text cannot hold other
// bytes, and a record or an error entry that cannot be built would be lost.

#include "xecd_internal.h"

#include <daemon_support.h>

std::string valid_utf8_text(const char *text, size_t n, bool *repaired)
{
    *repaired = false;
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        size_t len = daemon_support::utf8_sequence_length(text + i, n - i);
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
