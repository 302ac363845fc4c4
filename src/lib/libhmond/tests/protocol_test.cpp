// The codec: request typing and malformed forms, deflate bounds, the
// encoder round trip, answers with unescaped error texts, published messages.

#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libhmond.h"
#include "protocol_codec_internal.h"
#include "protocol_test_util.h"

using hmondp::json_ptr;
using proto_test::dump;
using proto_test::make_answer;

namespace {

// Drives the message codec from both ends: request headers and bodies are decoded, encoded
// requests are decoded again, and answers and published messages are taken apart. Most tests are
// tables whose rows hold a message and what must come of it, with a label or the input itself
// shown when a row fails. Results are compared as compact JSON text, which shows type as well as
// value. Decoded values are held in json_ptr, which releases them when the row ends.
struct decoded {
    int rc = 0;
    int err = 0;
    json_ptr args, data;
};

// Runs one decode and gathers its result, errno and both outputs. Without a bound max is -1, which
// sets no limit below the message's own dataSize.
decoded decode(const std::string &msg, int32_t max = -1)
{
    decoded d;
    // The outputs start as a non-null marker, so a test that finds null knows the decoder wrote
    // it, on failure too.
    json_t *args = reinterpret_cast<json_t *>(1), *data = reinterpret_cast<json_t *>(1);
    errno = 0;
    d.rc = hmondp_decode_max(msg.data(), msg.size(), &args, &data, max);
    // Saved at once, before any later call can change errno.
    d.err = errno;
    d.args.reset(args);
    d.data.reset(data);
    return d;
}

TEST(RequestDecode, ValueTyping)
{
    // A bare value becomes an integer if it is one optional sign and digits that fit 64 bits, and
    // a boolean if it is exactly true or false; everything else stays text. So 9223372036854775807
    // is a number and one more is a string. Quotes force a string, and a quote inside bare text is
    // an ordinary character.
    struct row {
        const char *raw;
        const char *json;
    } rows[] = {
        {"1", "1"},
        {"-12", "-12"},
        {"+7", "7"},
        {"007", "7"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", "\"9223372036854775808\""},
        {"1.5", "\"1.5\""},
        {"1e3", "\"1e3\""},
        {"+-5", "\"+-5\""},
        {"-", "\"-\""},
        {"12a", "\"12a\""},
        {" 1", "\" 1\""},
        {"true", "true"},
        {"false", "false"},
        {"True", "\"True\""},
        {"null", "\"null\""},
        {"\"true\"", "\"true\""},
        {"\"12\"", "\"12\""},
        {R"("a\"b\\c")", R"("a\"b\\c")"},
        {"\"a,b\"", "\"a,b\""},
        {"\"\"", "\"\""},
        {"", "\"\""},
        {"b=c", "\"b=c\""},
        {"x\"y", R"("x\"y")"},
        {"General|Worker", "\"General|Worker\""},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
    };
    for (const row &r : rows) {
        // The value runs to the line feed and the pair is split at its first "=", so "b=c" arrives
        // whole.
        decoded d = decode(std::string("HMONDP v=") + r.raw + "\n");
        ASSERT_EQ(d.rc, 0) << r.raw;
        EXPECT_EQ(dump(json_object_get(d.args.get(), "v")), r.json) << r.raw;
        EXPECT_EQ(d.data, nullptr);
    }
}

TEST(RequestDecode, PairsAndHeaderParameters)
{
    // One blank after a comma is skipped and a second belongs to the name, which gives " b".
    // Commas and "=" inside quotes do not split. An empty name is allowed.
    struct row {
        const char *msg;
        const char *args;
    } rows[] = {
        {"HMONDP \n", "{}"},
        {"HMONDP a=1, b=x,c=true\n", R"({"a":1,"b":"x","c":true})"},
        {"HMONDP a=1,  b=2\n", R"({"a":1," b":2})"},
        {"HMONDP q=\"x, y=1\",z=2\n", R"({"q":"x, y=1","z":2})"},
        {"HMONDP version=1,cmd=getInfo,compression=none,dataSize=0,authority=\"t,o=k\","
         "property=maxMessageSize\n",
         R"({"version":1,"cmd":"getInfo","compression":"none","dataSize":0,"authority":"t,o=k",)"
         R"("property":"maxMessageSize"})"},
        {"HMONDP cmd=123\n", R"({"cmd":123})"},
        {"HMONDP =5\n", R"({"":5})"},
    };
    for (const row &r : rows) {
        decoded d = decode(r.msg);
        // jansson writes members in the order they were added, so this also checks that the
        // header's order is kept.
        ASSERT_EQ(d.rc, 0) << r.msg;
        EXPECT_EQ(dump(d.args.get()), r.args) << r.msg;
    }
}

TEST(RequestDecode, MalformedForms)
{
    // Where a row tests one rule, the rest of the message is kept valid: "abc" is 3 bytes with
    // dataSize=3, and "{}{}" is 4 with dataSize=4, so the JSON and not the size is refused. The
    // quoted "2" also matches its body and fails for being a string.
    struct row {
        const char *what;
        // Held as std::string because one message contains a NUL, which would cut a C string
        // short.
        std::string msg;
    } rows[] = {
        {"empty", ""},
        {"magic only", "HMONDP"},
        {"no line feed", "HMONDP version=1,cmd=x"},
        {"lower-case magic", "hmondp version=1\n"},
        {"no blank after magic", "HMONDPversion=1\n"},
        {"pair without =", "HMONDP cmd\n"},
        {"second pair without =", "HMONDP cmd=x,flag\n"},
        {"trailing comma", "HMONDP cmd=x,\n"},
        {"trailing separator", "HMONDP cmd=x, \n"},
        {"repeated name", "HMONDP cmd=x,cmd=y\n"},
        {"repeated name, other types", "HMONDP a=1,b=2,a=\"1\"\n"},
        {"unterminated quote", "HMONDP a=\"x\n"},
        {"escaped closing quote", "HMONDP a=\"x\\\"\n"},
        {"text after quote", "HMONDP a=\"x\"y\n"},
        {"unknown escape", "HMONDP a=\"x\\n\"\n"},
        {"NUL in header", proto_test::bytes("HMONDP cmd=he\0lp\n")},
        {"invalid UTF-8 value", "HMONDP a=\xff\xfe\n"},
        {"invalid UTF-8 name", "HMONDP \xc3=1\n"},
        {"body without dataSize", "HMONDP cmd=x\n{}"},
        {"body with dataSize 0", "HMONDP cmd=x,dataSize=0\n{}"},
        {"body shorter than dataSize", "HMONDP dataSize=5\n{}"},
        {"body longer than dataSize", "HMONDP dataSize=1\n{}"},
        {"negative dataSize", "HMONDP dataSize=-1\n"},
        {"string dataSize", "HMONDP dataSize=abc\n"},
        {"quoted dataSize", "HMONDP dataSize=\"2\"\n{}"},
        {"huge dataSize", "HMONDP dataSize=3000000000\n"},
        {"body not JSON", "HMONDP dataSize=3\nabc"},
        {"body two values", "HMONDP dataSize=4\n{}{}"},
    };
    for (const row &r : rows) {
        decoded d = decode(r.msg);
        // All malformed input fails alike: a negative result, EBADMSG and both outputs null, so a
        // caller has nothing to release.
        EXPECT_LT(d.rc, 0) << r.what;
        EXPECT_EQ(d.err, EBADMSG) << r.what;
        EXPECT_EQ(d.args, nullptr) << r.what;
        EXPECT_EQ(d.data, nullptr) << r.what;
    }
}

TEST(RequestDecode, BodyOfAnyJsonType)
{
    for (std::string body : {R"({"x":[1,2]})", "[]", "null", "7", "\"s\""}) {
        decoded d = decode("HMONDP cmd=x,dataSize=" + std::to_string(body.size()) + "\n" + body);
        ASSERT_EQ(d.rc, 0) << body;
        EXPECT_EQ(dump(d.data.get()), body);
    }
}

TEST(RequestDecode, NullArgumentsAreRefused)
{
    json_t *args = nullptr;
    const std::string msg = "HMONDP cmd=x\n";
    // Both outputs are required. The missing one is refused with EINVAL rather than EBADMSG, and
    // args is left null although the message itself is well formed.
    EXPECT_LT(hmondp_decode(msg.data(), msg.size(), &args, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(args, nullptr);
    json_t *data = nullptr;
    EXPECT_LT(hmondp_decode(nullptr, 5, &args, &data), 0);
}

TEST(RequestDecode, DeflatedBodyBounds)
{
    // Larger than the inflater's first buffer, so the buffer has to grow.
    std::string text = "{\"s\":\"" + std::string(300000, 'z') + "\",\"n\":[1,2,3]}";
    const std::string packed = proto_test::deflated(text);
    const size_t n = text.size();
    // data_size is the length of the body after inflating, not the number of bytes sent.
    auto msg = [&](size_t data_size, const std::string &body, const char *comp = "deflate") {
        return std::string("HMONDP cmd=x,compression=") + comp +
               ",dataSize=" + std::to_string(data_size) + "\n" + body;
    };
    std::string corrupt = packed;
    // Flipping bits in the middle keeps the length, so the damage has to be noticed while
    // inflating or in its result.
    corrupt[corrupt.size() / 2] ^= 0x55;
    corrupt[corrupt.size() / 2 + 1] ^= 0x55;
    // 1 << 22 gives 4194304 characters, which shrink to a small body; the row that uses it
    // declares just 100.
    const std::string zeros = proto_test::deflated(std::string(1 << 22, '0'));
    // The inflated size must equal dataSize exactly, and the stream must end where the message
    // ends. The text has 300020 bytes, so a bound of 300020 passes and 300019 fails, for plain
    // bodies as well. Deflate with dataSize 0 and no body is valid and yields no data, which
    // has_data marks.
    struct row {
        const char *what;
        std::string msg;
        int32_t max;
        bool ok;
        bool has_data = true;
    } rows[] = {
        {"exact", msg(n, packed), -1, true},
        {"bound equal to dataSize", msg(n, packed), (int32_t)n, true},
        {"bound below dataSize", msg(n, packed), (int32_t)n - 1, false},
        {"inflates past dataSize", msg(n - 1, packed), -1, false},
        {"inflates short of dataSize", msg(n + 1, packed), -1, false},
        {"bomb against a small dataSize", msg(100, zeros), -1, false},
        {"corrupt stream", msg(n, corrupt), -1, false},
        {"truncated stream", msg(n, packed.substr(0, packed.size() - 6)), -1, false},
        {"bytes after the stream", msg(n, packed + "xx"), -1, false},
        {"plain body sent as deflate", msg(n, text), -1, false},
        {"deflated body sent as none", msg(n, packed, "none"), -1, false},
        {"deflate without body", msg(0, ""), -1, true, false},
        {"bound applies to plain bodies", msg(n, text, "none"), (int32_t)n - 1, false},
    };
    for (const row &r : rows) {
        decoded d = decode(r.msg, r.max);
        // Compares success with the expected outcome, so a bad row that decodes is reported just
        // like a good one that fails.
        EXPECT_EQ(d.rc == 0, r.ok) << r.what;
        if (r.ok && r.has_data) {
            json_ptr want = proto_test::parse(text);
            EXPECT_TRUE(json_equal(d.data.get(), want.get())) << r.what;
        }
    }
}

TEST(RequestEncode, RoundTrip)
{
    json_ptr data = proto_test::parse(R"({"payloadMarker":{"a":[1,"two",true,null]},"u":"\u00e9"})");
    // A null args skips the header comparison; those rows carry a body and are checked by cmd,
    // dataSize and content instead. A null compression is sent as "none". A null authority is left
    // out, while an empty one is sent as an empty string.
    struct row {
        const char *cmd, *params, *compression, *authority;
        json_t *data;
        const char *args;
    } rows[] = {
        {"ping", "machineUUID=abc, machineName=host-1", "none", nullptr, nullptr,
         R"({"version":1,"cmd":"ping","compression":"none","dataSize":0,"machineUUID":"abc",)"
         R"("machineName":"host-1"})"},
        {"transferSnapshot", "machineUUID=abc,snapshotName=DIMM", "deflate", nullptr, data.get(),
         nullptr},
        {"restart", nullptr, nullptr, "to\"k\\en,x=1", nullptr,
         R"({"version":1,"cmd":"restart","compression":"none","dataSize":0,"authority":"to\"k\\en,x=1"})"},
        {"help", "", "gzip", nullptr, data.get(), nullptr},
        {"setProperties", "infoLevel=4,name=\"4\",flag=false,text=\"a, \\\"b\\\"\"", "none", "",
         nullptr,
         R"({"version":1,"cmd":"setProperties","compression":"none","dataSize":0,"authority":"",)"
         R"("infoLevel":4,"name":"4","flag":false,"text":"a, \"b\""})"},
        {"true", nullptr, "12", nullptr, nullptr,
         R"({"version":1,"cmd":"true","compression":"12","dataSize":0})"},
    };
    for (const row &r : rows) {
        std::string msg, why;
        ASSERT_EQ(hmondp::encode_request(r.cmd, r.params, r.compression, r.authority, r.data, msg,
                                         why),
                  0)
            << r.cmd << ": " << why;
        // Decoding is the check on quoting: the command "true" and the compression "12" must be
        // sent in quotes, or they would come back as a boolean and a number.
        decoded d = decode(msg);
        ASSERT_EQ(d.rc, 0) << r.cmd;
        if (r.args != nullptr) {
            EXPECT_EQ(dump(d.args.get()), r.args) << r.cmd;
        }
        // json_string_value gives null for anything but a string, so a command that changed type
        // fails here.
        EXPECT_STREQ(json_string_value(json_object_get(d.args.get(), "cmd")), r.cmd);
        if (r.data == nullptr) {
            EXPECT_EQ(d.data, nullptr);
            continue;
        }
        EXPECT_TRUE(json_equal(d.data.get(), r.data)) << r.cmd;
        // dataSize counts the plain JSON text, also when the body is sent deflated.
        EXPECT_EQ(json_integer_value(json_object_get(d.args.get(), "dataSize")),
                  (json_int_t)dump(r.data).size());
        // Only "deflate" compresses the body.
        bool deflate = r.compression != nullptr && std::string(r.compression) == "deflate";
        // The member name can be read in the message as long as the body is sent plain, so finding
        // it shows that nothing was compressed. The unknown "gzip" is sent plain.
        EXPECT_EQ(msg.find("payloadMarker") == std::string::npos, deflate) << r.cmd;
    }
}

TEST(RequestEncode, StringValuesReadBackUnchanged)
{
    // Each of these could change if sent carelessly: bare 12 would read back as a number, and a
    // leading quote would start a quoted value.
    for (std::string s : {"true", "false", "12", "-3", "+4", "a,b", "\"q", "", "x\"y", "back\\slash",
                          "\\\"", "\"", "a=b", " lead", "\xc3\xa9"}) {
        std::string enc;
        ASSERT_TRUE(hmondp::encode_string_value(s, enc)) << s;
        json_ptr back(hmondp::decode_value(enc));
        ASSERT_TRUE(json_is_string(back.get())) << s << " -> " << enc;
        // Built with its length, so the whole string is compared and not just the part before a
        // NUL.
        EXPECT_EQ(std::string(json_string_value(back.get()), json_string_length(back.get())), s);
    }
    std::string enc;
    // A line feed ends the header, and the decoder refuses \n as an escape, so such a value cannot
    // be sent. The NUL in the next case is likewise refused in a header.
    EXPECT_FALSE(hmondp::encode_string_value("two\nlines", enc));
    EXPECT_FALSE(hmondp::encode_string_value(proto_test::bytes("nul\0"), enc));
}

TEST(RequestEncode, RefusedRequests)
{
    // The extra parameters are held to the decoder's rules before anything is sent. Names the
    // encoder writes itself, such as version and authority, are refused there, as they could
    // appear twice in the header.
    struct row {
        const char *what, *cmd, *params, *authority;
    } rows[] = {
        {"no command", nullptr, nullptr, nullptr},
        {"empty command", "", nullptr, nullptr},
        {"command with line feed", "a\nb", nullptr, nullptr},
        {"authority with line feed", "x", nullptr, "a\nb"},
        {"pair without =", "x", "a", nullptr},
        {"trailing comma", "x", "a=1,", nullptr},
        {"unterminated quote", "x", "a=\"1", nullptr},
        {"bad escape", "x", "a=\"\\t\"", nullptr},
        {"protocol parameter", "x", "version=2", nullptr},
        {"authority as parameter", "x", "authority=abc", nullptr},
        {"repeated", "x", "a=1, a=2", nullptr},
        {"line feed", "x", "a=1\nb=2", nullptr},
        {"invalid UTF-8", "x", "a=\xff", nullptr},
    };
    for (const row &r : rows) {
        std::string msg, why;
        errno = 0;
        EXPECT_EQ(hmondp::encode_request(r.cmd, r.params, "none", r.authority, nullptr, msg, why),
                  -1)
            << r.what;
        EXPECT_EQ(errno, EINVAL) << r.what;
        // The caller also gets a reason in words, since errno is EINVAL for every row.
        EXPECT_FALSE(why.empty()) << r.what;
    }
}

TEST(KeyInKeys, Selection)
{
    const char *keys[] = {"alpha", "beta", nullptr};
    const char *empty[] = {nullptr};
    // A null list selects every key, whereas a list holding just its terminator selects none.
    // Names must match in full, so "alph" does not find "alpha".
    EXPECT_EQ(key_in_keys("alpha", nullptr), 1);
    EXPECT_EQ(key_in_keys("beta", keys), 1);
    EXPECT_EQ(key_in_keys("gamma", keys), 0);
    EXPECT_EQ(key_in_keys("alph", keys), 0);
    EXPECT_EQ(key_in_keys("alpha", empty), 0);
}

TEST(AnswerDecode, ErrorTextIsTakenAsSent)
{
    const std::string body = R"({"errors":null,"worker":"inproc://worker.0","response":5})";
    // The error text is sent unescaped, so its first quote need not be its end. In the fake tails
    // a complete header ending seems to come early, but the bytes after it do not fit its
    // dataSize: 0 is followed by more text, and 5 by "{}" and then the real tail.
    struct row {
        const char *what;
        std::string error_string;
    } rows[] = {
        {"empty", ""},
        {"plain", "Bad request: invalid command 'x'"},
        {"quotes and commas", "He said \"no\", then, left"},
        {"line feeds", "line one\nline two\n"},
        {"a fake tail", "x\",version=1,compression=none,dataSize=0\nmore"},
        {"a fake tail with a size", "x\",version=1,compression=none,dataSize=5\n{}"},
        {"ends in a quote", "quoted \""},
    };
    for (const char *comp : {"none", "deflate"}) {
        for (const row &r : rows) {
            std::string msg = make_answer(22, r.error_string, comp, body);
            hmondp::answer ans;
            std::string why;
            ASSERT_TRUE(hmondp::decode_answer(msg.data(), msg.size(), -1, ans, why))
                << r.what << ": " << why;
            EXPECT_EQ(ans.error, 22);
            EXPECT_EQ(ans.error_string, r.error_string) << r.what;
            EXPECT_EQ(ans.compression, comp);
            EXPECT_EQ(ans.version, 1);
            // The size in the header is that of the plain body, so it is the same for both
            // compressions.
            EXPECT_EQ(ans.data_size, body.size());
            EXPECT_EQ(dump(ans.body.get()), body) << r.what;
        }
    }
}

TEST(AnswerDecode, HeaderOnlyAndFakeTailInBody)
{
    hmondp::answer ans;
    std::string why;
    std::string msg = make_answer(48, "Failed to process request", "none", "");
    ASSERT_TRUE(hmondp::decode_answer(msg.data(), msg.size(), -1, ans, why)) << why;
    EXPECT_EQ(ans.error, 48);
    // dataSize 0 leaves the body null, and the answer still decodes.
    EXPECT_EQ(ans.body, nullptr);

    // The body's own text may hold what looks like a header tail.
    const std::string body = R"({"s":"\",version=1,compression=none,dataSize=2\n{}"})";
    // In the raw literal \" and \n remain two characters each, so the body holds JSON escapes and
    // no real line feed. The same ans is reused: the earlier error text must be replaced by the
    // empty one.
    msg = make_answer(0, "", "none", body);
    ASSERT_TRUE(hmondp::decode_answer(msg.data(), msg.size(), -1, ans, why)) << why;
    EXPECT_EQ(ans.error_string, "");
    EXPECT_EQ(dump(ans.body.get()), body);
}

TEST(AnswerDecode, Malformed)
{
    const std::string body = R"({"errors":null})";
    std::string good = make_answer(0, "", "none", body);
    std::string deflated = make_answer(0, "", "deflate", body);
    // Cutting at 40 bytes ends the header right after "version=1,". Unlike a request body, an
    // answer's body must be an object, so "[1]" is refused. The body has 15 bytes, hence the last
    // row's bound of 14.
    struct row {
        const char *what;
        std::string msg;
        int32_t max;
    } rows[] = {
        {"empty", "", -1},
        {"garbage", "garbage\x01\x02", -1},
        {"request header", "HMONDP version=1,cmd=x\n", -1},
        {"truncated header", good.substr(0, 40), -1},
        {"no line feed", "HMONDP error=0,errorString=\"\",version=1,compression=none,dataSize=0", -1},
        {"unterminated error text", "HMONDP error=0,errorString=\"abc\n", -1},
        {"negative error", make_answer(-5, "x", "none", body), -1},
        {"error not a number", "HMONDP error=x,errorString=\"\",version=1,compression=none,dataSize=0\n",
         -1},
        {"dataSize not a number",
         "HMONDP error=0,errorString=\"\",version=1,compression=none,dataSize=x\n", -1},
        {"body shorter than dataSize", good.substr(0, good.size() - 1), -1},
        {"body longer than dataSize", good + " ", -1},
        {"body without dataSize",
         "HMONDP error=0,errorString=\"\",version=1,compression=none,dataSize=0\n{}", -1},
        {"body not JSON", make_answer(0, "", "none", "{not json}"), -1},
        {"body an array", make_answer(0, "", "none", "[1]"), -1},
        {"deflate corrupt", deflated.substr(0, deflated.size() - 4) + "zzzz", -1},
        {"over the bound", make_answer(0, "", "deflate", body), (int32_t)body.size() - 1},
    };
    for (const row &r : rows) {
        hmondp::answer ans;
        std::string why;
        EXPECT_FALSE(hmondp::decode_answer(r.msg.data(), r.msg.size(), r.max, ans, why)) << r.what;
        // A refused answer must always come with a reason.
        EXPECT_FALSE(why.empty()) << r.what;
    }
    hmondp::answer ans;
    std::string why;
    std::string bounded = make_answer(0, "", "deflate", body);
    // A bound of exactly 15 bytes still passes, so the limit is inclusive.
    EXPECT_TRUE(hmondp::decode_answer(bounded.data(), bounded.size(), (int32_t)body.size(), ans, why))
        << why;
}

TEST(PublishedDecode, Forms)
{
    // A message is a topic, a NUL, and optional JSON data whose own closing NUL may be missing.
    // The first NUL is required even without data, and the topic may be empty. With two NULs in a
    // row the data begins with a NUL and is refused.
    struct row {
        const char *what;
        std::string msg;
        bool ok;
        const char *topic, *data;
    } rows[] = {
        {"with data", proto_test::bytes("hmond.newSnapshot.DIMM\0{\"a\":1}\0"), true,
         "hmond.newSnapshot.DIMM", "{\"a\":1}"},
        {"without data", proto_test::bytes("hmond.newSnapshot.Disk\0"), true,
         "hmond.newSnapshot.Disk", "<none>"},
        {"data without its NUL", proto_test::bytes("t\0[1]"), true, "t", "[1]"},
        {"empty topic", proto_test::bytes("\0{}\0"), true, "", "{}"},
        {"no NUL", "hmond.newSnapshot.DIMM", false, nullptr, nullptr},
        {"data not JSON", proto_test::bytes("t\0{oops\0"), false, nullptr, nullptr},
        {"two NULs then data", proto_test::bytes("t\0\0{}\0"), false, nullptr, nullptr},
    };
    for (const row &r : rows) {
        std::string topic, why;
        json_ptr data;
        ASSERT_EQ(hmondp::decode_published(r.msg.data(), r.msg.size(), topic, data, why), r.ok)
            << r.what << ": " << why;
        // Refused rows hold null for topic and data, so these comparisons must be skipped for
        // them.
        if (r.ok) {
            EXPECT_EQ(topic, r.topic) << r.what;
            EXPECT_EQ(dump(data.get()), r.data) << r.what;
        }
    }
}

} // namespace
