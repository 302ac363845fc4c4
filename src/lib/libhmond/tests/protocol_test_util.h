// Helpers of the protocol tests: answers built the way the daemon writes
// them, and compact JSON text for comparisons.

#ifndef PROTOCOL_TEST_UTIL_H
#define PROTOCOL_TEST_UTIL_H

#include <stdlib.h>

#include <string>

#include <jansson.h>

#include "protocol_codec_internal.h"

namespace proto_test {

// The bytes of a literal, NUL bytes included, without its terminator.
template <size_t N> std::string bytes(const char (&text)[N])
{
    return std::string(text, N - 1);
}

// Compact text of a JSON value ("<none>" for NULL).
inline std::string dump(const json_t *js)
{
    if (js == nullptr)
        return "<none>";
    char *text = json_dumps(js, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string s = text != nullptr ? text : "<dump failed>";
    free(text);
    return s;
}

inline hmondp::json_ptr parse(const std::string &text)
{
    return hmondp::json_ptr(json_loads(text.c_str(), JSON_DECODE_ANY, nullptr));
}

inline std::string deflated(const std::string &text)
{
    std::string out;
    hmondp::deflate_bytes(text, out);
    return out;
}

// An answer as the daemon sends it: the error text goes in unescaped;
// body is the compact JSON (empty: no body), deflated for "deflate".
inline std::string make_answer(int error, const std::string &error_string,
                               const std::string &compression, const std::string &body)
{
    std::string sent = compression == "deflate" && !body.empty() ? deflated(body) : body;
    return "HMONDP error=" + std::to_string(error) + ",errorString=\"" + error_string +
           "\",version=1,compression=" + compression + ",dataSize=" +
           std::to_string(body.size()) + "\n" + sent;
}

} // namespace proto_test

#endif
