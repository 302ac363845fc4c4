// Tests of the JSON helpers: time texts, add/merge/diff, selection by
// regular expression, unique appends, key-name conversion, identifiers,
// SAS addresses, socket statistics and texts from outside the daemon.

#include "hmond.h"

#include <gtest/gtest.h>
#include <nanomsg/nn.h>
#include <nanomsg/pair.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Feeds small JSON values to the helpers and compares the results as compact text, which also pins
// down member order. json_ptr owns one reference and drops it at scope end, so results that the
// helpers return go straight into it, while values borrowed from json_object_get or json_array_get
// must not. Some tests read refcount or compare pointers to show whether a value was shared, kept
// or released. The socket tests pass a real message between two nanomsg sockets and then read the
// counters.
struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

// JSON_DECODE_ANY admits bare scalars as well as objects and arrays. Bad input fails the test
// without stopping it, and the caller then gets an empty pointer.
json_ptr parse(const char *text)
{
    json_error_t error;
    json_t *j = json_loads(text, JSON_DECODE_ANY, &error);
    EXPECT_NE(j, nullptr) << text << ": " << error.text;
    return json_ptr(j);
}

// A null pointer gives "none", which stays distinct from a JSON null, dumped as "null".
// JSON_ENCODE_ANY is needed because many results are plain strings or numbers, and the dumped
// buffer must be freed by the caller.
std::string dump(const json_t *j)
{
    if (j == nullptr)
        return "none";
    char *s = json_dumps(j, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out(s);
    free(s);
    return out;
}

// Whether text has the shape of pattern: 'd' a decimal digit, 'x' a lower-case
// hexadecimal digit, 's' a sign, anything else itself.
bool shaped(const std::string &text, const std::string &pattern)
{
    // The length check keeps pattern[i] in range and rejects text that merely starts with the
    // right shape.
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        switch (pattern[i]) {
        case 'd': if (!isdigit(static_cast<unsigned char>(c))) return false; break;
        case 'x': if (!isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false; break;
        case 's': if (c != '+' && c != '-') return false; break;
        default: if (c != pattern[i]) return false;
        }
    }
    return true;
}

const char uuid_shape[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";

// Runs body with TZ set to zone, restoring the old value afterwards.
template <class F> void with_zone(const char *zone, F body)
{
    const char *old = getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    std::string saved = old != nullptr ? old : "";
    setenv("TZ", zone, 1);
    // The C library takes over the changed TZ here; the second tzset() after the body does the
    // same for the restored value.
    tzset();
    body();
    if (old != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(JsonTime, LocalTimeWithMicrosecondsAndZone)
{
    struct timeval tv = {1704193200, 42}; // 2024-01-02T11:00:00Z
    // POSIX zone strings count hours west of Greenwich as positive, so "UTC-1" lies one hour east:
    // 11:00Z becomes 12:00 with offset +0100. "UTC+5" below gives 06:00 and -0500. The 42
    // microseconds must be padded to six digits.
    with_zone("UTC-1", [&] {
        json_ptr t(json_time(&tv));
        EXPECT_EQ(dump(t.get()), "\"2024-01-02T12:00:00.000042+0100\"");
    });
    tv.tv_usec = 999999;
    with_zone("UTC+5", [&] {
        json_ptr t(json_time(&tv));
        EXPECT_EQ(dump(t.get()), "\"2024-01-02T06:00:00.999999-0500\"");
    });
    EXPECT_EQ(json_time(nullptr), nullptr);
}

TEST(JsonTime, NowAndHrtime)
{
    json_ptr now(json_now());
    ASSERT_TRUE(json_is_string(now.get()));
    std::string text = json_string_value(now.get());
    EXPECT_TRUE(shaped(text, "dddd-dd-ddTdd:dd:dd.ddddddsdddd")) << text;
    // The value is negative and too large for 32 bits, so a narrower or unsigned conversion would
    // show.
    json_ptr hr(hrtime_json(INT64_C(-5000000000)));
    EXPECT_EQ(dump(hr.get()), "-5000000000");
}

TEST(JsonObjectAdd, CollectsRepeatedKeysIntoAnArray)
{
    json_ptr obj(json_object());
    json_ptr one(json_integer(1));
    // A first value is stored bare. The second add under the same key turns it into the array
    // [1,2], and the third appends to that array.
    ASSERT_EQ(json_object_add(obj.get(), "k", one.get()), 0);
    EXPECT_EQ(dump(obj.get()), "{\"k\":1}");
    EXPECT_EQ(one->refcount, 2u); // the caller kept its reference
    ASSERT_EQ(json_object_add_new(obj.get(), "k", json_integer(2)), 0);
    ASSERT_EQ(json_object_add_new(obj.get(), "k", json_string("three")), 0);
    EXPECT_EQ(dump(obj.get()), "{\"k\":[1,2,\"three\"]}");

    // _new releases the caller's reference even when the add fails.
    json_t *v = json_integer(4);
    // The extra reference keeps v alive through the failing call. The count goes from 2 to 1,
    // which can still be read.
    json_incref(v);
    EXPECT_EQ(json_object_add_new(nullptr, "k", v), -1);
    EXPECT_EQ(v->refcount, 1u);
    json_decref(v);
    EXPECT_EQ(json_object_add(obj.get(), "k", nullptr), -1);
}

TEST(JsonObjectAdd, AsArray)
{
    json_ptr obj = parse(R"({"s": "x", "a": [1]})");
    json_ptr v(json_integer(7));
    // Unlike json_object_add, this wraps even a first value, so "new" becomes [7]. An existing
    // array grows, while an existing value of another type is refused and left as it was.
    EXPECT_EQ(json_object_add_as_array(obj.get(), "new", v.get()), 0);
    EXPECT_EQ(json_object_add_as_array(obj.get(), "a", v.get()), 0);
    EXPECT_EQ(json_object_add_as_array(obj.get(), "s", v.get()), -1);
    EXPECT_EQ(dump(obj.get()), R"({"s":"x","a":[1,7],"new":[7]})");
}

TEST(JsonObjectMerge, RecursesIntoObjectsAndSharesValues)
{
    json_ptr target = parse(R"({"a": {"x": 1}, "b": 1})");
    json_ptr source = parse(R"({"a": {"y": 2}, "b": {"z": 3}, "c": [1]})");
    // Where both sides hold an object the merge descends, so "a" keeps x and gains y. Otherwise
    // the source wins, and the integer "b" is replaced by an object.
    ASSERT_EQ(json_object_merge(target.get(), source.get()), 0);
    EXPECT_EQ(dump(target.get()), R"({"a":{"x":1,"y":2},"b":{"z":3},"c":[1]})");
    // The same pointer on both sides means the array is shared, not copied: changing it through
    // one object would change the other.
    EXPECT_EQ(json_object_get(target.get(), "c"), json_object_get(source.get(), "c"));

    json_ptr array = parse("[1]");
    EXPECT_EQ(json_object_merge(target.get(), array.get()), -1);
    EXPECT_EQ(json_object_merge(array.get(), source.get()), -1);
}

// One row of the difference table. The expected text is compared literally, so its key order and
// number format count.
struct diff_case {
    const char *previous; // nullptr: none
    const char *current;
    const char *expected; // "none" for no difference
};

TEST(JsonObjectDiff, Table)
{
    // In the first row "a" is equal and drops out, "b" shrinks to its changed member d, and "e" is
    // new. Removed keys are not reported, so a difference cannot tell a reader that something went
    // away. Arrays are taken whole, 1 and 1.0 differ by type, and a previous value that is no
    // object counts as none. A new empty object yields nothing, but a new null is reported.
    const std::vector<diff_case> cases = {
        {R"({"a":1,"b":{"c":2,"d":3}})", R"({"a":1,"b":{"c":2,"d":4},"e":5})", R"({"b":{"d":4},"e":5})"},
        {R"({"a":1,"b":{"c":2}})", R"({"a":1,"b":{"c":2}})", "none"},
        {R"({"a":1,"gone":2})", R"({"a":1})", "none"},
        {nullptr, R"({"a":1,"b":{"c":2}})", R"({"a":1,"b":{"c":2}})"},
        {"[1,2]", R"({"a":1})", R"({"a":1})"},
        {R"({"a":[1,2]})", R"({"a":[1,3]})", R"({"a":[1,3]})"},
        {R"({"a":1})", R"({"a":1.0})", R"({"a":1.0})"},
        {R"({"a":{"x":1}})", R"({"a":2})", R"({"a":2})"},
        {R"({"a":2})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
        {"{}", R"({"empty":{}})", "none"},
        {"{}", R"({"n":null})", R"({"n":null})"},
    };
    for (const auto &c : cases) {
        json_ptr prev = c.previous != nullptr ? parse(c.previous) : nullptr;
        json_ptr cur = parse(c.current);
        json_ptr d(json_object_diff(prev.get(), cur.get()));
        EXPECT_EQ(dump(d.get()), c.expected) << (c.previous ? c.previous : "none") << " -> " << c.current;
    }
    json_ptr arr = parse("[1]");
    // The current value must be an object; an array gives no difference at all.
    EXPECT_EQ(json_object_diff(nullptr, arr.get()), nullptr);
}

TEST(JsonObjectGetRegexp, SelectsMatchingKeysInOrder)
{
    json_ptr obj = parse(R"({"linkSpeed": 10, "uplink": 1, "linkState": "up", "mtu": 1500})");
    // The result holds values without their keys, in the object's order. The anchor is what keeps
    // "uplink" out.
    json_ptr m(json_object_get_regexp(obj.get(), "^link"));
    EXPECT_EQ(dump(m.get()), R"([10,"up"])");
    EXPECT_EQ(json_array_get(m.get(), 1), json_object_get(obj.get(), "linkState"));

    json_ptr m2(json_object_get_regexp(obj.get(), "(Speed|mtu)$"));
    EXPECT_EQ(dump(m2.get()), "[10,1500]");
    EXPECT_EQ(json_object_get_regexp(obj.get(), "^nothing"), nullptr);
    // A pattern that does not compile gives nullptr, the same as no match, so a caller cannot tell
    // the two apart.
    EXPECT_EQ(json_object_get_regexp(obj.get(), "(unclosed"), nullptr);
}

TEST(JsonArrayAppendUnique, SkipsEqualValues)
{
    json_ptr arr = parse(R"([1, {"a": [2]}])");
    json_ptr same = parse(R"({"a": [2]})");
    // Equality goes by content, not by pointer: this separately parsed object matches the second
    // element. The string "1" below is appended, because it differs in type from the integer 1.
    EXPECT_EQ(json_array_append_unique(arr.get(), same.get()), 0);
    EXPECT_EQ(json_array_append_unique_new(arr.get(), json_integer(1)), 0);
    EXPECT_EQ(json_array_append_unique_new(arr.get(), json_string("1")), 0);
    EXPECT_EQ(dump(arr.get()), R"([1,{"a":[2]},"1"])");
    // A skipped duplicate must not gain a reference, so the count is still the test's own.
    EXPECT_EQ(same->refcount, 1u);
    json_ptr obj(json_object());
    EXPECT_EQ(json_array_append_unique(obj.get(), same.get()), -1);
}

TEST(JsonTypeStr, Names)
{
    const std::vector<std::pair<json_type, const char *>> cases = {
        {JSON_OBJECT, "Object"}, {JSON_ARRAY, "Array"}, {JSON_STRING, "String"},
        {JSON_INTEGER, "Integer"}, {JSON_REAL, "Real"}, {JSON_TRUE, "True"},
        {JSON_FALSE, "False"}, {JSON_NULL, "Null"},
    };
    for (const auto &[type, name] : cases)
        EXPECT_STREQ(json_type_str(type), name);
}

TEST(KeyNames, CamelCaseAndBack)
{
    // Underscores vanish and the next character is upper-cased. Runs collapse, a trailing one just
    // disappears, and a digit has no upper case, so "x_1" becomes "x1". The conversion therefore
    // cannot always be undone.
    const std::vector<std::pair<const char *, const char *>> to_camel = {
        {"link_speed", "linkSpeed"}, {"dev_path", "devPath"}, {"trailing_", "trailing"},
        {"a__b", "aB"}, {"_lead", "Lead"}, {"plain", "plain"}, {"", ""}, {"x_1", "x1"},
    };
    for (const auto &[in, out] : to_camel) {
        char *s = underbar_to_camel_case(in);
        EXPECT_STREQ(s, out) << in;
        free(s);
    }
    // An upper-case letter is split off and lowered only right after a lower-case one. In "aBcD"
    // that holds for B and D, giving "a_bc_d"; in "UUIDIndex" it never holds, and in "devPath2X"
    // the X follows a digit.
    const std::vector<std::pair<const char *, const char *>> to_underbar = {
        {"linkSpeed", "link_speed"}, {"UUIDIndex", "UUIDIndex"}, {"aBcD", "a_bc_d"},
        {"devPath2X", "dev_path2X"}, {"lower", "lower"}, {"", ""},
    };
    for (const auto &[in, out] : to_underbar) {
        char *s = camel_case_to_underbar(in);
        EXPECT_STREQ(s, out) << in;
        free(s);
    }
    EXPECT_EQ(underbar_to_camel_case(nullptr), nullptr);
    EXPECT_EQ(camel_case_to_underbar(nullptr), nullptr);
}

TEST(OutsideTexts, ValidUtf8PassesAndEveryOtherByteIsEscaped)
{
    using std::string;
    // Bytes that are not part of valid UTF-8 become \x and two hex digits, one byte at a time, so
    // valid text after a broken sequence survives. Some literals are split, as in "A\x80" "B",
    // because a C++ hex escape would otherwise swallow the following B as another digit.
    const std::vector<std::pair<string, string>> cases = {
        {"SAMSUNG M393A2K43BB1", "SAMSUNG M393A2K43BB1"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe"},
        {"", ""},
        {"back\\slash \\xff", "back\\\\slash \\\\xff"},    // the backslash too: never read as a byte
        {"\xff\xff\xff\xff", "\\xff\\xff\\xff\\xff"},
        {"A\x80" "B", "A\\x80B"},                          // stray continuation byte
        {"\xc0\xaf", "\\xc0\\xaf"},                        // overlong '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},               // overlong three-byte form
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},               // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},      // above U+10FFFF
        {"ab\xe2\x82", "ab\\xe2\\x82"},                    // sequence cut at the end
        {"\xe2\x82" "A\xc3\xa9", "\\xe2\\x82A\xc3\xa9"},   // cut sequence, then valid text
        {"DIMM\xfe" "A1", "DIMM\\xfeA1"},
    };
    for (const auto &[in, out] : cases) {
        json_ptr a(json_text(in.c_str()));
        // For text without a NUL, the bounded and the unbounded form must agree.
        json_ptr b(json_textn(in.data(), in.size()));
        ASSERT_NE(a, nullptr) << in;
        ASSERT_NE(b, nullptr) << in;
        EXPECT_EQ(string(json_string_value(a.get()), json_string_length(a.get())), out) << in;
        EXPECT_TRUE(json_equal(a.get(), b.get())) << in;
    }
    // A fixed-width field ends at its length or at its first NUL.
    const char field[] = {'P', 'N', '\xff', '\0', 'X', 'Y'};
    // The backslashes double twice here, once in the JSON dump and once in the C++ literal; the
    // value itself is PN\xff with a single backslash. X and Y after the NUL are ignored.
    EXPECT_EQ(dump(json_ptr(json_textn(field, sizeof field)).get()), "\"PN\\\\xff\"");
    EXPECT_EQ(dump(json_ptr(json_textn(field, 2)).get()), "\"PN\"");
    // A length of 1 cuts the two-byte character in half. The second byte lies outside the given
    // length and must not be used to complete the first.
    EXPECT_EQ(dump(json_ptr(json_textn("\xc3\xa9", 1)).get()), "\"\\\\xc3\"");
    EXPECT_EQ(json_text(nullptr), nullptr);
    EXPECT_EQ(json_textn(nullptr, 4), nullptr);

    // As members and as keys; a text left out is no member.
    json_ptr object(json_object());
    EXPECT_EQ(json_object_set_text(object.get(), "vendor", "\xff\xff"), 0);
    // A null text counts as success and adds nothing, so optional fields can be passed on
    // unchecked. The object is still checked: the null object further down gives -1 even with a
    // null text.
    EXPECT_EQ(json_object_set_text(object.get(), "asset", nullptr), 0);
    EXPECT_EQ(json_object_set_text_key_new(object.get(), "Port\xff" "0", json_integer(3)), 0);
    EXPECT_EQ(json_object_set_text_key_new(object.get(), "plain", json_true()), 0);
    EXPECT_EQ(dump(object.get()), "{\"vendor\":\"\\\\xff\\\\xff\",\"Port\\\\xff0\":3,\"plain\":true}");
    EXPECT_EQ(json_object_set_text(nullptr, "asset", nullptr), -1);
    EXPECT_EQ(json_object_set_text(json_ptr(json_array()).get(), "asset", "x"), -1);
}

TEST(Identifiers, UuidsAreFreshAndWellFormed)
{
    char *a = generate_uuid_str();
    char *b = generate_uuid_str();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(shaped(a, uuid_shape)) << a;
    // Two calls in a row must differ. Both strings are heap memory that the caller frees.
    EXPECT_STRNE(a, b);
    free(a);
    free(b);
    json_ptr u(generate_uuid_js());
    json_ptr t(generate_authority_js());
    ASSERT_TRUE(json_is_string(u.get()));
    ASSERT_TRUE(json_is_string(t.get()));
    EXPECT_TRUE(shaped(json_string_value(u.get()), uuid_shape));
    EXPECT_TRUE(shaped(json_string_value(t.get()), uuid_shape));
    EXPECT_FALSE(json_equal(u.get(), t.get()));
}

TEST(SasAddress, SixteenLowerCaseDigits)
{
    // Addresses use the full 64 bits and are padded with zeros, so 1 becomes fifteen zeros and a
    // 1, and zero is written out too.
    const std::vector<std::pair<uint64_t, const char *>> cases = {
        {1, "\"0000000000000001\""},
        {0x5000C500A1B2C3D4ULL, "\"5000c500a1b2c3d4\""},
        {UINT64_MAX, "\"ffffffffffffffff\""},
        {0, "\"0000000000000000\""},
    };
    for (const auto &[address, text] : cases) {
        json_ptr j(sas_address_json(address));
        EXPECT_EQ(dump(j.get()), text);
    }
}

// The order matters, since the test compares this list with the object's keys as a sequence.
const char *const stat_names[] = {"establishedConnections", "acceptedConnections", "droppedConnections",
                                  "brokenConnections",      "connectErrors",       "bindErrors",
                                  "acceptErrors",           "currentConnections",  "messagesSent",
                                  "messagesReceived",       "bytesSent",           "bytesReceived"};

std::vector<std::string> keys(json_t *obj)
{
    std::vector<std::string> out;
    const char *k;
    json_t *v;
    json_object_foreach(obj, k, v) out.push_back(k);
    return out;
}

TEST(SocketStats, CountersOfALiveSocket)
{
    int a = nn_socket(AF_SP, NN_PAIR);
    int b = nn_socket(AF_SP, NN_PAIR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::string url = "inproc://json_util_test." + std::to_string(getpid());
    ASSERT_GE(nn_bind(a, url.c_str()), 0);
    ASSERT_GE(nn_connect(b, url.c_str()), 0);
    ASSERT_EQ(nn_send(b, "hello", 5, 0), 5);
    char buf[16];
    // The receive blocks until the message arrives, so the counters are read after the exchange
    // and not during it.
    ASSERT_EQ(nn_recv(a, buf, sizeof(buf), 0), 5);

    json_ptr sb(nn_socket_stats_json(b));
    json_ptr sa(nn_socket_stats_json(a));
    EXPECT_EQ(keys(sb.get()), std::vector<std::string>(std::begin(stat_names), std::end(stat_names)));
    // Each socket counts its own direction: b has sent one message of 5 bytes, and a has received
    // the same.
    EXPECT_EQ(dump(json_object_get(sb.get(), "messagesSent")), "1");
    EXPECT_EQ(dump(json_object_get(sb.get(), "bytesSent")), "5");
    EXPECT_EQ(dump(json_object_get(sa.get(), "messagesReceived")), "1");
    EXPECT_EQ(dump(json_object_get(sa.get(), "bytesReceived")), "5");
    const char *k;
    json_t *v;
    json_object_foreach(sa.get(), k, v) EXPECT_TRUE(json_is_integer(v)) << k;
    nn_close(a);
    nn_close(b);
}

TEST(SocketStats, ErrorsBecomeNull)
{
    // No socket with this number is open, so each reading fails on its own. The object still has
    // its twelve members, each null, and keeps the same shape for readers.
    json_ptr s(nn_socket_stats_json(12345));
    ASSERT_TRUE(json_is_object(s.get()));
    EXPECT_EQ(json_object_size(s.get()), 12u);
    const char *k;
    json_t *v;
    json_object_foreach(s.get(), k, v) EXPECT_TRUE(json_is_null(v)) << k;
    // A single failed reading is a JSON null rather than a null pointer, so it can be stored as a
    // member directly.
    json_ptr one(nn_socket_stat_json(12345, 301));
    EXPECT_TRUE(json_is_null(one.get()));
}

} // namespace
