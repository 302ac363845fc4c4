// The request-protocol codec: the daemon's request decoder, the client's
// request encoder, and the decoders of answers and published messages.
//
// Every decoder works on the received bytes in place and treats them as
// hostile: it never reads past the length it was given, never trusts a
// length field for an allocation (inflation grows its buffer as output
// arrives, bounded by dataSize and the caller's maximum), and reports a
// malformed message with a reason instead of guessing. The header line of a
// request is text without NUL bytes; its pairs are typed by one rule
// (decode_value) on both sides, so the encoder writes a string bare only
// when the decoder reads it back as that same string.

#include "libhmond.h"
#include "protocol_codec_internal.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <zlib.h>

namespace hmondp {

namespace {

// First output buffer of inflate_exact, which doubles from here as data arrives. A large dataSize
// thus costs no more than 64 KiB until the stream really yields that much.
constexpr size_t INFLATE_CHUNK = 64 * 1024;
// Names that encode_request writes itself, so append_params refuses them in the caller's text. The
// null entry ends the loop in is_reserved and has to stay last.
constexpr const char *RESERVED_NAMES[] = {"version", "cmd", "compression", "dataSize", "authority",
                                          nullptr};

// Accepts an optional sign and decimal digits, nothing else. False also covers an empty text, a
// lone sign, "+-5" and a number beyond 64 bits; decode_value then keeps such text as a string.
bool parse_int64(std::string_view text, long long &value)
{
    // std::from_chars takes a leading minus but no plus, so the plus is cut off first. A minus
    // after it is then no longer seen as a sign and fails the digit check.
    bool plus = !text.empty() && text[0] == '+';
    if (plus)
        text.remove_prefix(1);
    size_t digits = !plus && !text.empty() && text[0] == '-' ? 1 : 0;
    if (digits == text.size())
        return false;
    for (size_t i = digits; i < text.size(); i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// A non-negative decimal without sign that fits an int; false otherwise.
bool parse_size(std::string_view text, size_t &value)
{
    // Ten digits are enough for INT_MAX (2147483647), and the largest ten-digit number,
    // 9999999999, still fits a long long. The sum below therefore cannot overflow before it is
    // compared.
    if (text.empty() || text.size() > 10)
        return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > INT_MAX)
        return false;
    value = (size_t)v;
    return true;
}

// Puts text in double quotes with a backslash before each quote and backslash, the two escapes
// decode_value resolves: a"b becomes "a\"b". False for a line feed or NUL, which have no escape
// here; out then holds a partial result.
bool quote_string(std::string_view text, std::string &out)
{
    out.assign(1, '"');
    for (char c : text) {
        if (c == '\n' || c == '\0')
            return false;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return true;
}

bool is_reserved(std::string_view name)
{
    for (const char *const *r = RESERVED_NAMES; *r != nullptr; r++)
        if (name == *r)
            return true;
    return false;
}

// Checks the caller's parameter text and appends its pairs to the header.
bool append_params(const char *params, std::string &hdr, std::string &why)
{
    std::string_view text(params);
    // decode_request ends the header at the first line feed, even one inside quotes, so a line
    // feed here would turn the remaining parameters into body bytes. A NUL cannot occur, since
    // params is a C string.
    if (text.find('\n') != std::string_view::npos) {
        why = "parameters contain a line feed";
        return false;
    }
    std::vector<raw_pair> pairs;
    if (!split_pairs(text, pairs, why))
        return false;
    // The views point into params, which outlives the set, so no name needs copying for the
    // lookup.
    std::set<std::string_view> seen;
    for (const raw_pair &p : pairs) {
        std::string name(p.name);
        if (is_reserved(p.name)) {
            why = "parameter '" + name + "' is a protocol parameter";
            return false;
        }
        if (!seen.insert(p.name).second) {
            why = "parameter '" + name + "' is repeated";
            return false;
        }
        // Both objects are built only to test the pair: a bad escape or text that is not UTF-8
        // gives null, and the receiver's decoder would refuse the same pair. What goes into the
        // header is the raw text, quotes and escapes included.
        json_ptr value(decode_value(p.value));
        json_ptr name_js(json_stringn(p.name.data(), p.name.size()));
        if (!value || !name_js) {
            why = "parameter '" + name + "' is not valid";
            return false;
        }
        hdr += ',';
        hdr.append(p.name);
        hdr += '=';
        hdr.append(p.value);
    }
    return true;
}

// The header parameters and arguments of a request header line.
json_t *decode_header(std::string_view header, std::string &why)
{
    // Names reach jansson as C strings below, and a NUL would cut them short, so that two
    // different names could look the same. The check has to come before the pairs are stored.
    if (header.find('\0') != std::string_view::npos) {
        why = "NUL byte in header";
        return nullptr;
    }
    std::vector<raw_pair> pairs;
    if (!split_pairs(header, pairs, why))
        return nullptr;
    json_ptr args(json_object());
    if (!args) {
        why = "out of memory";
        return nullptr;
    }
    for (const raw_pair &p : pairs) {
        std::string name(p.name);
        // json_object_set_new would silently replace an earlier value. Refusing the repeat means
        // the result cannot depend on which of two pairs came last.
        if (json_object_get(args.get(), name.c_str()) != nullptr) {
            why = "repeated parameter '" + name + "'";
            return nullptr;
        }
        json_t *value = decode_value(p.value);
        if (value == nullptr) {
            why = "invalid value for '" + name + "'";
            return nullptr;
        }
        // json_object_set_new takes over the reference to value even when it fails, so the error
        // path must not release it again. It fails for a name that is not UTF-8, among other
        // reasons.
        if (json_object_set_new(args.get(), name.c_str(), value) != 0) {
            why = "invalid parameter name";
            return nullptr;
        }
    }
    return args.release();
}

// The uncompressed body length from "dataSize" (0 when absent).
bool header_data_size(json_t *args, size_t &size, std::string &why)
{
    size = 0;
    json_t *ds = json_object_get(args, "dataSize");
    if (ds == nullptr)
        return true;
    // decode_value has already typed the value: a bare 12 is an integer and passes, while a quoted
    // "12" is a string and is refused. The INT_MAX limit matches the one encode_request puts on a
    // body.
    if (!json_is_integer(ds) || json_integer_value(ds) < 0 || json_integer_value(ds) > INT_MAX) {
        why = "invalid dataSize";
        return false;
    }
    size = (size_t)json_integer_value(ds);
    return true;
}

// True just for the exact lower-case word. A missing parameter arrives as null and counts as not
// deflated, and so does any other compression text, whose body is then taken as it is.
bool is_deflate(json_t *compression)
{
    return json_is_string(compression) && json_string_length(compression) == 7 &&
           memcmp(json_string_value(compression), "deflate", 7) == 0;
}

// The JSON text of a body: checks its length against dataSize and the
// bound, inflating into inflated first when the body is deflated. The text
// is the body itself, or inflated.
bool body_text(std::string_view body, size_t data_size, bool deflated, int32_t max_data,
               std::string &inflated, std::string_view &text, std::string &why)
{
    // Comparing the announced length first turns down an oversized body before any inflating is
    // done. A negative max_data means no bound.
    if (max_data >= 0 && data_size > (size_t)max_data) {
        why = "dataSize " + std::to_string(data_size) + " exceeds the maximum of " +
              std::to_string(max_data);
        return false;
    }
    if (deflated) {
        if (!inflate_exact(body, data_size, inflated, why))
            return false;
        // The view points into the caller's buffer, so inflated must stay alive and unchanged for
        // as long as text is used.
        text = inflated;
        return true;
    }
    if (body.size() != data_size) {
        why = "body of " + std::to_string(body.size()) + " bytes with dataSize " +
              std::to_string(data_size);
        return false;
    }
    text = body;
    return true;
}

// Works in a fixed order: magic, header line, dataSize, body, because each step relies on the one
// before. On success args is set, while data stays null for a request without a body. On failure
// args may already be filled, so callers must go by the return value.
bool decode_request(const char *msg, size_t len, int32_t max_data, json_ptr &args, json_ptr &data,
                    std::string &why)
{
    std::string_view all(msg != nullptr ? msg : "", msg != nullptr ? len : 0);
    if (all.substr(0, MAGIC.size()) != MAGIC) {
        why = "missing magic";
        return false;
    }
    // The first line feed ends the header whatever surrounds it. Later line feeds belong to the
    // body, which may hold arbitrary bytes when deflated.
    size_t nl = all.find('\n', MAGIC.size());
    if (nl == std::string_view::npos) {
        why = "missing line feed";
        return false;
    }
    args.reset(decode_header(all.substr(MAGIC.size(), nl - MAGIC.size()), why));
    if (!args)
        return false;
    size_t data_size;
    if (!header_data_size(args.get(), data_size, why))
        return false;
    std::string_view body = all.substr(nl + 1);
    // With no dataSize, or a dataSize of 0, not a single body byte may follow. This is settled
    // before body_text, so even a request marked deflate carries no empty zlib stream.
    if (data_size == 0) {
        if (!body.empty()) {
            why = "body of " + std::to_string(body.size()) + " bytes with dataSize 0";
            return false;
        }
        return true;
    }
    // Declared out here because text may point into it until the JSON has been parsed.
    std::string inflated;
    std::string_view text;
    if (!body_text(body, data_size, is_deflate(json_object_get(args.get(), "compression")),
                   max_data, inflated, text, why))
        return false;
    json_error_t err;
    // JSON_DECODE_ANY lets the body be a bare number, string or null as well as an object or
    // array, the counterpart of JSON_ENCODE_ANY in encode_request.
    data.reset(json_loadb(text.data(), text.size(), JSON_DECODE_ANY, &err));
    if (!data) {
        why = std::string("body is not JSON: ") + err.text;
        return false;
    }
    return true;
}

// ---- Answers ----------------------------------------------------------

// Reads an optionally negative decimal int at text[pos]; advances pos.
bool read_int(std::string_view text, size_t &pos, long long &value)
{
    size_t start = pos;
    if (pos < text.size() && text[pos] == '-')
        pos++;
    // The longest int, -2147483648, has 11 characters, so reading at most 12 loses no valid number
    // and keeps the value well within a long long. If more digits follow, pos stops in front of
    // them and the caller's next expect fails.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 12)
        pos++;
    // A text without digits, or with just a minus, makes from_chars report an error, so the loop
    // above needs no check of its own.
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + pos, value);
    return ec == std::errc() && end == text.data() + pos && value >= INT_MIN && value <= INT_MAX;
}

// Steps over word when it stands at pos and leaves pos alone otherwise. pos must not be beyond the
// end of text, since substr would throw; read_int and expect move it only over characters that
// exist.
bool expect(std::string_view text, size_t &pos, std::string_view word)
{
    if (text.substr(pos, word.size()) != word)
        return false;
    pos += word.size();
    return true;
}

// Tries the header tail `",version=<n>,compression=<s>,dataSize=<n>\n` at
// pos and the body after it. True with out filled (but error and
// error_string) when both validate.
bool try_answer_tail(std::string_view all, size_t pos, int32_t max_data, answer &out,
                     std::string &why)
{
    long long version;
    if (!expect(all, pos, "\",version=") || !read_int(all, pos, version) ||
        !expect(all, pos, ",compression=")) {
        why = "bad header tail";
        return false;
    }
    size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) {
        why = "missing line feed";
        return false;
    }
    std::string_view rest = all.substr(pos, nl - pos);
    // The search runs from the end of the line because the compression text is not escaped and
    // could itself contain ",dataSize=". The last one counts, and parse_size then demands that
    // digits alone fill the rest; 10 is the length of ",dataSize=".
    size_t ds = rest.rfind(",dataSize=");
    size_t data_size;
    if (ds == std::string_view::npos || !parse_size(rest.substr(ds + 10), data_size)) {
        why = "bad dataSize";
        return false;
    }
    std::string compression(rest.substr(0, ds));
    std::string_view body = all.substr(nl + 1);
    json_ptr obj;
    if (data_size > 0 || !body.empty()) {
        std::string inflated;
        std::string_view text;
        if (data_size == 0) {
            why = "body of " + std::to_string(body.size()) + " bytes with dataSize 0";
            return false;
        }
        if (!body_text(body, data_size, compression == "deflate", max_data, inflated, text, why))
            return false;
        json_error_t err;
        // Without JSON_DECODE_ANY jansson takes only an object or an array here, and the next
        // check narrows that to an object. obj is null after a parse error, which json_is_object
        // also answers with false.
        obj.reset(json_loadb(text.data(), text.size(), 0, &err));
        if (!json_is_object(obj.get())) {
            why = obj ? "body is not an object" : std::string("body is not JSON: ") + err.text;
            return false;
        }
    }
    // out is written only now that the whole tail and body have passed, so a rejected candidate
    // leaves no traces for the next try of decode_answer.
    out.version = (int)version;
    out.compression = std::move(compression);
    out.data_size = data_size;
    out.body = std::move(obj);
    return true;
}

} // namespace

// The pairs are views into text, which must outlive them; quotes and escapes stay in the value for
// decode_value to resolve. For a=1, b="x,y" the result is a with 1 and b with "x,y", since a comma
// inside quotes does not separate. After a failure, pairs may hold those read so far.
bool split_pairs(std::string_view text, std::vector<raw_pair> &pairs, std::string &why)
{
    pairs.clear();
    if (text.empty())
        return true;
    size_t pos = 0;
    for (;;) {
        size_t eq = text.find('=', pos);
        size_t comma = text.find(',', pos);
        // A comma before the next "=" means the current piece has no "=" of its own, as in
        // "a,b=1". A trailing comma ends up here too: the search starts at the end of the text and
        // finds no "=".
        if (eq == std::string_view::npos || (comma != std::string_view::npos && comma < eq)) {
            why = "pair " + std::to_string(pairs.size() + 1) + " without '='";
            return false;
        }
        std::string_view name = text.substr(pos, eq - pos);
        size_t start = eq + 1, end;
        if (start < text.size() && text[start] == '"') {
            size_t i = start + 1;
            // An escape is skipped as two characters, so \" does not close the value. A backslash
            // at the very end moves i past the end, which is why the test below is >= and not ==.
            // Which escapes are valid is left to decode_value.
            while (i < text.size() && text[i] != '"')
                i += text[i] == '\\' ? 2 : 1;
            if (i >= text.size()) {
                why = "unterminated quoted value for '" + std::string(name) + "'";
                return false;
            }
            end = i + 1;
            if (end < text.size() && text[end] != ',') {
                why = "text after the quoted value of '" + std::string(name) + "'";
                return false;
            }
        } else {
            end = std::min(text.find(',', start), text.size());
        }
        pairs.push_back({name, text.substr(start, end - start)});
        if (end >= text.size())
            return true;
        pos = end + 1;
        // Just one space after the comma belongs to the separator; a second one becomes part of
        // the next name.
        if (pos < text.size() && text[pos] == ' ')
            pos++;
    }
}

// Returns a new reference that the caller must release. The order of the tests fixes the type:
// quotes first, so "true" or "5" in quotes stays a string, then the two booleans, then integers,
// then plain text. Hence 007 becomes the integer 7, while 1.5 and an empty value become strings.
json_t *decode_value(std::string_view raw)
{
    if (!raw.empty() && raw[0] == '"') {
        std::string s;
        size_t i = 1;
        for (; i < raw.size() && raw[i] != '"'; i++) {
            if (raw[i] == '\\') {
                if (i + 1 >= raw.size() || (raw[i + 1] != '"' && raw[i + 1] != '\\'))
                    return nullptr;
                i++;
            }
            s += raw[i];
        }
        // The loop stops at the closing quote or at the end of raw. Only a closing quote on the
        // last character gives i + 1 == raw.size(), so a missing quote and text after it both fail
        // here.
        if (i + 1 != raw.size())
            return nullptr;
        return json_stringn(s.data(), s.size());
    }
    if (raw == "true")
        return json_true();
    if (raw == "false")
        return json_false();
    long long v;
    if (parse_int64(raw, v))
        return json_integer((json_int_t)v);
    return json_stringn(raw.data(), raw.size());
}

bool encode_string_value(std::string_view text, std::string &out)
{
    // The length is given explicitly because the set contains a NUL, at which a plain C string
    // would end.
    if (text.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos)
        return false;
    // A bare comma would end the value in split_pairs, and a leading quote would open a quoted
    // one. Other text is decoded on trial: abc returns as abc and goes out bare, while 42 returns
    // as an integer and true as a boolean, so both are quoted.
    if (text.find(',') == std::string_view::npos && (text.empty() || text[0] != '"')) {
        json_ptr back(decode_value(text));
        if (json_is_string(back.get()) && json_string_length(back.get()) == text.size() &&
            memcmp(json_string_value(back.get()), text.data(), text.size()) == 0) {
            out.assign(text);
            return true;
        }
    }
    return quote_string(text, out);
}

// Builds the header in value, then attaches the body. msg is assigned only at the end, so a
// failure leaves it as it was, with errno and why set.
int encode_request(const char *cmd, const char *params, const char *compression,
                   const char *authority, const json_t *data, std::string &msg, std::string &why)
{
    const char *comp = compression != nullptr ? compression : "none";
    std::string hdr(MAGIC), value, body;
    if (cmd == nullptr || *cmd == '\0') {
        why = "no command";
        errno = EINVAL;
        return -1;
    }
    hdr += "version=" + std::to_string(HMONDP_VERSION) + ",cmd=";
    if (!encode_string_value(cmd, value)) {
        why = "the command name cannot be sent";
        errno = EINVAL;
        return -1;
    }
    hdr += value + ",compression=";
    if (!encode_string_value(comp, value)) {
        why = "the compression text cannot be sent";
        errno = EINVAL;
        return -1;
    }
    hdr += value;
    if (data != nullptr) {
        // json_dumps returns an allocated C string, copied into body and freed at once. A NUL
        // inside a JSON string is written as an escape, so the copy does not stop early.
        char *text = json_dumps(data, JSON_COMPACT | JSON_ENCODE_ANY);
        if (text == nullptr) {
            why = "cannot serialise the request data";
            errno = ENOMEM;
            return -1;
        }
        body = text;
        free(text);
    }
    if (body.size() > INT_MAX) {
        why = "request data too large";
        errno = EMSGSIZE;
        return -1;
    }
    // The length is recorded before the body is compressed, because the receiver checks it against
    // the inflated size.
    hdr += ",dataSize=" + std::to_string(body.size());
    if (authority != nullptr) {
        // The authority is quoted without trying the bare form, so one made of digits still
        // arrives as a string. The message in why leaves its text out.
        if (!quote_string(authority, value)) {
            why = "the authority cannot be sent";
            errno = EINVAL;
            return -1;
        }
        hdr += ",authority=" + value;
    }
    if (params != nullptr && !append_params(params, hdr, why)) {
        errno = EINVAL;
        return -1;
    }
    hdr += '\n';
    // An empty body stays empty even with deflate: its dataSize is 0, and decode_request refuses
    // any bytes after such a header.
    if (!body.empty() && strcmp(comp, "deflate") == 0) {
        std::string packed;
        if (!deflate_bytes(body, packed)) {
            why = "cannot compress the request data";
            errno = ENOMEM;
            return -1;
        }
        body.swap(packed);
    }
    msg = hdr + body;
    return 0;
}

bool deflate_bytes(std::string_view in, std::string &out)
{
    // compressBound gives the worst-case output size, so compress has enough room. size goes in as
    // the capacity and comes back as the length used, to which out is cut.
    uLongf size = compressBound((uLong)in.size());
    out.resize(size);
    if (compress(reinterpret_cast<Bytef *>(out.data()), &size,
                 reinterpret_cast<const Bytef *>(in.data()), (uLong)in.size()) != Z_OK)
        return false;
    out.resize(size);
    return true;
}

bool inflate_exact(std::string_view in, size_t expected, std::string &out, std::string &why)
{
    // zlib counts input in a uInt, and cap below is expected + 1, which would wrap to 0 for
    // SIZE_MAX.
    if (in.size() > UINT_MAX || expected >= SIZE_MAX) {
        why = "deflated body too large";
        return false;
    }
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        why = "cannot start inflating";
        return false;
    }
    // Frees the zlib state on every way out, including an exception from growing out. It is set up
    // only after inflateInit has succeeded.
    struct end_guard {
        z_stream *zs;
        ~end_guard() { inflateEnd(zs); }
    } guard{&zs};
    // The spare byte also lets inflate go on to the end marker and checksum once exactly expected
    // bytes are out, instead of stopping on a full buffer.
    const size_t cap = expected + 1;   // one byte more reveals a longer stream
    out.assign(std::min(cap, INFLATE_CHUNK), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = (uInt)in.size();
    size_t produced = 0;
    for (;;) {
        if (produced == out.size()) {
            if (out.size() >= cap) {
                why = "deflated body inflates past dataSize " + std::to_string(expected);
                return false;
            }
            // For 200000 expected bytes the buffer grows from 65536 to 131072 and then to 200001,
            // where cap stops it.
            out.resize(std::min(cap, out.size() * 2));
        }
        // Set anew in each round, since the resize may have moved the buffer.
        zs.next_out = reinterpret_cast<Bytef *>(out.data() + produced);
        zs.avail_out = (uInt)std::min<size_t>(out.size() - produced, UINT_MAX);
        uInt before = zs.avail_out;
        int rc = inflate(&zs, Z_NO_FLUSH);
        produced += before - zs.avail_out;
        if (rc == Z_STREAM_END)
            break;
        // Z_BUF_ERROR only says that no progress was possible, so it is not treated as corruption.
        // Other codes, such as a request for a preset dictionary, end the attempt.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            why = "corrupt deflated body";
            return false;
        }
        // No progress with output room left and no input means the stream breaks off before its
        // end. Without this exit the loop would repeat the same call forever.
        if (zs.avail_out != 0 && zs.avail_in == 0 && rc == Z_BUF_ERROR) {
            why = "truncated deflated body";
            return false;
        }
    }
    if (produced > expected) {
        why = "deflated body inflates past dataSize " + std::to_string(expected);
        return false;
    }
    if (produced != expected) {
        why = "deflated body inflates to " + std::to_string(produced) + " bytes, dataSize " +
              std::to_string(expected);
        return false;
    }
    // inflate stops at the end of its stream and leaves further input unread, so leftovers show up
    // here.
    if (zs.avail_in != 0) {
        why = "bytes after the deflated body";
        return false;
    }
    out.resize(produced);
    return true;
}

bool decode_answer(const char *msg, size_t len, int32_t max_data, answer &out, std::string &why)
{
    std::string_view all(msg != nullptr ? msg : "", msg != nullptr ? len : 0);
    size_t pos = 0;
    long long error;
    if (!expect(all, pos, "HMONDP error=") || !read_int(all, pos, error) ||
        !expect(all, pos, ",errorString=\"")) {
        why = "not an HMONDP answer header";
        return false;
    }
    if (error < 0) {
        why = "negative error code";
        return false;
    }
    // The error text is not escaped: the header ends at the first tail that
    // validates together with the body after it.
    const size_t text_start = pos;
    // Stays in place if no candidate is found; otherwise each failed try overwrites it, and the
    // caller sees the reason of the last one.
    why = "no end of the answer header";
    // An error text may itself contain the sequence that starts the tail. With the text
    // x",version=y the first match fails because y is no number, and the search moves on to the
    // real tail.
    for (size_t tail = all.find("\",version=", text_start); tail != std::string_view::npos;
         tail = all.find("\",version=", tail + 1)) {
        if (try_answer_tail(all, tail, max_data, out, why)) {
            out.error = (int)error;
            out.error_string.assign(all.substr(text_start, tail - text_start));
            return true;
        }
    }
    return false;
}

bool decode_published(const char *msg, size_t len, std::string &topic, json_ptr &data,
                      std::string &why)
{
    std::string_view all(msg != nullptr ? msg : "", msg != nullptr ? len : 0);
    size_t nul = all.find('\0');
    if (nul == std::string_view::npos) {
        why = "no NUL after the topic";
        return false;
    }
    // The topic is stored before the data is parsed, so it is set even when the JSON turns out to
    // be bad.
    topic.assign(all.substr(0, nul));
    std::string_view text = all.substr(nul + 1);
    data.reset();
    if (text.empty())
        return true;
    // One closing NUL is dropped, because json_loadb parses the exact length it is given and would
    // report the NUL as an error.
    if (text.back() == '\0')
        text.remove_suffix(1);
    json_error_t err;
    data.reset(json_loadb(text.data(), text.size(), JSON_DECODE_ANY, &err));
    if (!data) {
        why = std::string("data is not JSON: ") + err.text;
        return false;
    }
    return true;
}

} // namespace hmondp

using namespace hmondp;

// On success the caller owns *args and *data and releases them with json_decref; *data is NULL for
// a request without a body. On failure whichever of the two was supplied is NULL, and errno is
// EINVAL for a missing output pointer, EBADMSG for a malformed request or ENOMEM for an exception.
extern "C" int hmondp_decode_max(const char *msg, size_t len, json_t **args, json_t **data,
                                 int32_t max_data)
{
    if (args != nullptr)
        *args = nullptr;
    if (data != nullptr)
        *data = nullptr;
    if (args == nullptr || data == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Strings and vectors in the decoder can throw, and an exception must not pass into a C
    // caller. The smart pointers release what was built so far.
    try {
        json_ptr a, d;
        std::string why;
        if (!decode_request(msg, len, max_data, a, d, why)) {
            DEBUG_MSG(DEBUG_PROTOCOL, "Malformed request of %zu bytes: %s\n", len, why.c_str());
            errno = EBADMSG;
            return -1;
        }
        *args = a.release();
        *data = d.release();
        return 0;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

extern "C" int hmondp_decode(const char *msg, size_t len, json_t **args, json_t **data)
{
    // -1 lifts the caller's bound, but header_data_size still holds dataSize to INT_MAX.
    return hmondp_decode_max(msg, len, args, data, -1);
}

// A NULL list means no restriction and matches any name, even NULL, so it is tested first. A list
// holding just its NULL terminator matches nothing.
extern "C" int key_in_keys(const char *name, const char *const *keys)
{
    if (keys == nullptr)
        return 1;
    if (name == nullptr)
        return 0;
    for (; *keys != nullptr; keys++)
        if (strcmp(name, *keys) == 0)
            return 1;
    return 0;
}
