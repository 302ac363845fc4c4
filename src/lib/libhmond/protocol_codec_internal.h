/*
 * Inner interface of the request-protocol codec (docs/protocol.md), shared
 * by the client, the unit tests, the fuzz target and the test tools. It is
 * not part of the library's C contract and is not installed.
 *
 * Requests: one header line "HMONDP " + name=value pairs joined by "," or
 * ", " + line feed, then the body (compact JSON, zlib-deflated when the
 * header says compression=deflate; dataSize is its uncompressed length).
 * Answers: the daemon's header line with error, errorString (unescaped),
 * version, compression and dataSize, then the body. Published messages:
 * topic, one NUL, compact JSON with its NUL.
 */
#ifndef PROTOCOL_CODEC_INTERNAL_H
#define PROTOCOL_CODEC_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <jansson.h>

namespace hmondp {

/* Debug categories of the codec and the client (the daemon names them). */
inline constexpr uint32_t DEBUG_PROTOCOL = 0x2;
inline constexpr uint32_t DEBUG_CLIENT = 0x40;

inline constexpr std::string_view MAGIC = "HMONDP ";

/* Owner of one JSON reference. */
struct json_deleter {
    void operator()(json_t *js) const { json_decref(js); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

/* One header pair as written: the name and the raw value text. */
struct raw_pair {
    std::string_view name;
    std::string_view value;
};

/*
 * Splits header text into pairs joined by "," or ", "; a pair splits at its
 * first "=". A value that opens with a double quote runs to its closing
 * quote (\" and \\ are escapes) and must be followed by a separator or the
 * end. Empty text has no pairs. False, with why, for a pair without "=" or
 * a quoted value that does not close where it should.
 */
bool split_pairs(std::string_view text, std::vector<raw_pair> &pairs, std::string &why);

/*
 * The typed JSON of one raw value: a quoted string (escapes resolved),
 * true/false, a whole signed decimal integer that fits 64 bits, else the
 * text as a string. NULL for a quoted value with a bad escape or trailing
 * text, or for text that is not UTF-8.
 */
json_t *decode_value(std::string_view raw);

/*
 * The header form of a string value: bare when it reads back as the same
 * string, else quoted with \" and \\ escapes. False when the text cannot be
 * carried in a header (a line feed or NUL byte).
 */
bool encode_string_value(std::string_view text, std::string &out);

/*
 * Builds one request message. params is the caller's pair text (or NULL):
 * each pair goes into the header as written. compression NULL means "none";
 * the body is deflated only for "deflate". Returns 0, or -1 with errno and
 * why: EINVAL (no command, bad pair text, a repeated or reserved name, a
 * text that a header cannot carry), EMSGSIZE (body too large) or ENOMEM.
 * why never holds the authority.
 */
int encode_request(const char *cmd, const char *params, const char *compression,
                   const char *authority, const json_t *data, std::string &msg,
                   std::string &why);

/* zlib stream (compress, default level) of in; false on failure. */
bool deflate_bytes(std::string_view in, std::string &out);

/*
 * Inflates one zlib stream that must produce exactly `expected` bytes and
 * end with the input. False, with why, when it is corrupt or truncated,
 * inflates past `expected` or to fewer bytes, or has bytes after its end.
 */
bool inflate_exact(std::string_view in, size_t expected, std::string &out, std::string &why);

/* A decoded answer. */
struct answer {
    int error = 0;              /* the header's error code */
    std::string error_string;   /* the header's errorString, as sent */
    int version = 0;
    std::string compression;    /* the header's compression text */
    size_t data_size = 0;       /* uncompressed body length */
    json_ptr body;              /* the response object; null without a body */
};

/*
 * Decodes an answer message. max_data bounds the uncompressed body (-1 no
 * bound). False, with why, when it is not a well-formed answer: no header
 * whose tail validates, a negative error, a body whose length (inflated when
 * compression is "deflate") disagrees with dataSize or passes the bound, or
 * a body that is not one JSON object.
 */
bool decode_answer(const char *msg, size_t len, int32_t max_data, answer &out, std::string &why);

/*
 * Decodes a published message: the topic up to the first NUL, then nothing
 * (data stays null) or JSON text with an optional terminating NUL. False,
 * with why, without a NUL or with text that is not JSON.
 */
bool decode_published(const char *msg, size_t len, std::string &topic, json_ptr &data,
                      std::string &why);

} // namespace hmondp

#endif /* PROTOCOL_CODEC_INTERNAL_H */
