// Reading TCG token streams: tiny, short, medium and long atoms, and the
// control tokens (every byte from 0xE4 on). An atom whose length runs past
// the bytes given is not read.
//
// A method's reply is judged by walking its tokens, so that bytes inside an
// atom (an MSID, a key's UID) are never taken for the status list.

#include "tcg_tokens.h"

namespace tcg {

bool read_token(const uint8_t *p, uint32_t n, uint32_t &pos, token_read &out)
{
    if (pos >= n)
        return false;
    uint8_t b = p[pos];
    uint32_t head = 1, len = 0;
    out = token_read();
    out.head = b;
    if (b < 0x80) {
        out.data = p + pos;
        out.len = 1;
        pos++;
        return true;
    }
    if (b < 0xC0) {
        len = b & 0x0F;
    } else if (b < 0xE0) {
        if (n - pos < 2)
            return false;
        len = (uint32_t)(b & 0x07) << 8 | p[pos + 1];
        head = 2;
    } else if (b < 0xE4) {
        if (n - pos < 4)
            return false;
        len = (uint32_t)p[pos + 1] << 16 | (uint32_t)p[pos + 2] << 8 | p[pos + 3];
        head = 4;
    } else {
        out.control = true;
        pos++;
        return true;
    }
    if (len > n - pos - head)
        return false;
    out.data = p + pos + head;
    out.len = len;
    pos += head + len;
    return true;
}

bool token_uint(const token_read &t, uint32_t &out)
{
    if (t.control || (t.head >= 0x80 && (t.head & 0x20)) || (t.head >= 0xC0 && (t.head & 0x10)))
        return false;
    if (t.head < 0x80) {
        if (t.head & 0x40)
            return false; // signed
        out = t.head & 0x3F;
        return true;
    }
    if (t.len > 4)
        return false;
    out = 0;
    for (uint32_t i = 0; i < t.len; i++)
        out = out << 8 | t.data[i];
    return true;
}

bool reply_status(const uint8_t *tokens, uint32_t n, uint32_t &status)
{
    // The last six tokens: end of data, start list, status, reserved, reserved, end list.
    token_read last[6];
    uint32_t count = 0, pos = 0;
    token_read t;
    while (pos < n) {
        if (!read_token(tokens, n, pos, t))
            return false;
        last[count++ % 6] = t;
    }
    if (count < 6)
        return false;
    auto at = [&](uint32_t i) -> const token_read & { return last[(count + i) % 6]; };
    uint32_t reserved;
    return at(0).control && at(0).head == END_OF_DATA && at(1).control && at(1).head == START_LIST &&
           token_uint(at(2), status) && token_uint(at(3), reserved) && token_uint(at(4), reserved) &&
           at(5).control && at(5).head == END_LIST;
}

bool reply_ends_session(const uint8_t *tokens, uint32_t n)
{
    return n == 1 && tokens[0] == END_OF_SESSION;
}

} // namespace tcg
