// Reading UTF-8 in texts that come from outside the daemons (devices,
// firmware tables, machine files, scripts, the process table). Such bytes
// need not be UTF-8, and a JSON text must be, so each daemon turns the bytes
// that are not into something that is; both read the sequences here.

#include "daemon_support.h"

namespace daemon_support {

size_t utf8_sequence_length(const char *text, size_t n)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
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

} // namespace daemon_support
