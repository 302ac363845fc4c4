// Token streams of the TCG Core data encoding. An atom's header says
// whether it holds bytes or an integer and how long it is:
//   0x00-0x7F tiny (6-bit value, no bytes follow)
//   0x80-0xBF short: bit 5 bytes, bit 4 signed, 4-bit length
//   0xC0-0xDF medium: bit 4 bytes, bit 3 signed, 11-bit length
//   0xE0-0xE3 long: bit 1 bytes, bit 0 signed, 24-bit length
// followed by the control tokens 0xF0 to 0xFF.

#include "tcg_stream.h"

#include "drive_desc.h"

namespace drive_sim {

// Turns the bytes of a stream into a flat token list, then into a tree of values, and builds reply
// streams in the other direction. read_tokens comes first; read_call and read_values work on its
// output and share one position that moves past what was taken. The as_ accessors then check an
// atom's kind before they hand out its data, so a wrong parameter shows as a false result.
// token_writer appends to its own buffer and returns itself, so calls chain. After a failed read
// the output can hold what was read so far.
bool read_tokens(const uint8_t *p, size_t n, std::vector<token> &out)
{
    out.clear();
    size_t i = 0;
    while (i < n) {
        uint8_t b = p[i];
        token t;
        size_t len = 0, head = 1;
        if (b < 0x80) {
            // Tiny atom: an integer in the low six bits (signed ones keep them too).
            t.data.push_back(b & 0x3F);
            out.push_back(std::move(t));
            i++;
            continue;
        } else if (b < 0xC0) {
            t.is_bytes = (b & 0x20) != 0;
            len = b & 0x0F;
        } else if (b < 0xE0) {
            // The second header byte must be there before the length is read; this also keeps n -
            // i - head below from wrapping.
            if (i + 1 >= n)
                return false;
            t.is_bytes = (b & 0x10) != 0;
            len = (size_t)(b & 0x07) << 8 | p[i + 1];
            head = 2;
        } else if (b < 0xE4) {
            if (i + 3 >= n)
                return false;
            t.is_bytes = (b & 0x02) != 0;
            len = (size_t)p[i + 1] << 16 | (size_t)p[i + 2] << 8 | p[i + 3];
            head = 4;
        } else if (b >= 0xF0) {
            i++;
            if (b == TOK_EMPTY)
                continue;
            if (b > TOK_END_OF_SESSION && b != 0xFB && b != 0xFC)
                return false;
            t.is_control = true;
            t.control = b;
            out.push_back(std::move(t));
            continue;
        } else {
            return false; // 0xE4-0xEF are reserved
        }
        // Subtracting from n, rather than adding to i, cannot overflow. A length of 0 passes and
        // gives an atom without data.
        if (len > n - i - head)
            return false;
        t.data.assign(p + i + head, p + i + head + len);
        out.push_back(std::move(t));
        i += head + len;
    }
    return true;
}

// Reads the bytes as big-endian: 01 2C gives 300. An atom without bytes gives 0, and leading zero
// bytes count toward the limit of 8.
bool value::as_uint(uint64_t &out) const
{
    if (kind != atom || is_bytes || data.size() > 8)
        return false;
    out = 0;
    for (uint8_t b : data)
        out = out << 8 | b;
    return true;
}

bool value::as_bytes(std::vector<uint8_t> &out) const
{
    if (kind != atom || !is_bytes)
        return false;
    out = data;
    return true;
}

bool value::as_uid(uid &out) const
{
    if (kind != atom || !is_bytes || data.size() != 8)
        return false;
    std::copy(data.begin(), data.end(), out.begin());
    return true;
}

bool value::is_text(const char *text) const
{
    return kind == atom && is_bytes && std::string(data.begin(), data.end()) == text;
}

namespace {

bool is_ctl(const std::vector<token> &t, size_t pos, uint8_t c)
{
    return pos < t.size() && t[pos].is_control && t[pos].control == c;
}

// One value at pos; false when none starts there or it is malformed.
bool read_value(const std::vector<token> &t, size_t &pos, size_t end, value &out, int depth)
{
    // The depth limit bounds the recursion, so a stream of nested list starts cannot exhaust the
    // stack.
    if (pos >= end || depth > 32)
        return false;
    const token &k = t[pos];
    if (!k.is_control) {
        out.kind = value::atom;
        out.is_bytes = k.is_bytes;
        out.data = k.data;
        pos++;
        return true;
    }
    if (k.control == TOK_START_LIST) {
        out.kind = value::list;
        pos++;
        while (pos < end && !is_ctl(t, pos, TOK_END_LIST)) {
            value v;
            if (!read_value(t, pos, end, v, depth + 1))
                return false;
            out.items.push_back(std::move(v));
        }
        if (pos >= end)
            return false;
        pos++;
        return true;
    }
    if (k.control == TOK_START_NAME) {
        out.kind = value::named;
        pos++;
        value n, v;
        // The order matters, as each read starts where the one before left pos. The name must be
        // an atom, while the value may be a list or another pair.
        if (!read_value(t, pos, end, n, depth + 1) || n.kind != value::atom ||
            !read_value(t, pos, end, v, depth + 1) || !is_ctl(t, pos, TOK_END_NAME))
            return false;
        pos++;
        out.items.push_back(std::move(n));
        out.items.push_back(std::move(v));
        return true;
    }
    return false;
}

bool read_uid(const std::vector<token> &t, size_t &pos, uid &out)
{
    if (pos >= t.size() || t[pos].is_control || !t[pos].is_bytes || t[pos].data.size() != 8)
        return false;
    std::copy(t[pos].data.begin(), t[pos].data.end(), out.begin());
    pos++;
    return true;
}

} // namespace

bool read_values(const std::vector<token> &t, size_t &pos, size_t end, std::vector<value> &out)
{
    while (pos < end) {
        const token &k = t[pos];
        if (k.is_control && k.control != TOK_START_LIST && k.control != TOK_START_NAME)
            return true;
        value v;
        if (!read_value(t, pos, end, v, 0))
            return false;
        out.push_back(std::move(v));
    }
    return true;
}

bool read_call(const std::vector<token> &t, method_call &out)
{
    size_t pos = 0;
    if (!is_ctl(t, pos, TOK_CALL))
        return false;
    pos++;
    if (!read_uid(t, pos, out.invoking) || !read_uid(t, pos, out.method) || !is_ctl(t, pos, TOK_START_LIST))
        return false;
    pos++;
    // read_values appends without clearing, so params must be empty on entry.
    if (!read_values(t, pos, t.size(), out.params) || !is_ctl(t, pos, TOK_END_LIST))
        return false;
    pos++;
    if (!is_ctl(t, pos, TOK_END_OF_DATA))
        return false;
    pos++;
    // The status list the host sends with every call: [0 0 0]; what follows it is filler.
    std::vector<value> status;
    // Zero filler reads as tiny atoms after the list, so only the first value is looked at; the
    // numbers inside the list are not checked.
    return read_values(t, pos, t.size(), status) && !status.empty() && status[0].kind == value::list;
}

token_writer &token_writer::control(uint8_t c)
{
    out_.push_back(c);
    return *this;
}

// With width 0 the value 1 becomes 01; with width 4 the value 5 becomes 84 00 00 00 05. A value
// too big for width takes the bytes it needs: 300 with width 1 gives 82 01 2C. width must not
// exceed 8.
token_writer &token_writer::uint(uint64_t v, int width)
{
    if ((compact_ || width == 0) && v < 64) {
        out_.push_back((uint8_t)v);
        return *this;
    }
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0)
        n++;
    if (!compact_ && width > n)
        n = width;
    out_.push_back((uint8_t)(0x80 | n));
    for (int i = n - 1; i >= 0; i--)
        out_.push_back((uint8_t)(v >> (8 * i)));
    return *this;
}

// Picks the shortest header that holds n: 8 bytes get A8, 32 get D0 20 and 2048 get E2 00 08 00. n
// must fit in 24 bits.
token_writer &token_writer::bytes(const uint8_t *p, size_t n)
{
    if (n < 16) {
        out_.push_back((uint8_t)(0xA0 | n));
    } else if (n < 2048) {
        out_.push_back((uint8_t)(0xD0 | (n >> 8)));
        out_.push_back((uint8_t)(n & 0xFF));
    } else {
        out_.push_back(0xE2);
        out_.push_back((uint8_t)(n >> 16));
        out_.push_back((uint8_t)(n >> 8));
        out_.push_back((uint8_t)n);
    }
    out_.insert(out_.end(), p, p + n);
    return *this;
}

token_writer &token_writer::text(const char *s)
{
    std::string str(s);
    return bytes(reinterpret_cast<const uint8_t *>(str.data()), str.size());
}

// Appends six bytes, F9 F0 status 00 00 F1, so the status sits four bytes before the end of the
// stream. It goes out as a tiny atom and must be below 0x40.
token_writer &token_writer::status_list(uint8_t status)
{
    control(TOK_END_OF_DATA).control(TOK_START_LIST);
    out_.push_back(status);
    out_.push_back(0);
    out_.push_back(0);
    return control(TOK_END_LIST);
}

std::string uid_hex(const uid &u)
{
    return to_hex(u.data(), u.size());
}

} // namespace drive_sim
