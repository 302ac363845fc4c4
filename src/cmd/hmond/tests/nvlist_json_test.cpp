// Tests of the conversion between name-value lists and JSON: every data
// type towards JSON, repeated names, skipped pairs, key selection, and the
// reverse direction with its array rules and failures.

#include "hmon_test.h"
#include "hmond.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A json_ptr is only for values the test owns, such as the result of nvpair_value_json, and not
// for members borrowed with json_object_get.
struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;
// nvlist_free also releases what the list holds, so strings, arrays and nested lists looked up in
// a list_ptr are valid only while it lives.
struct list_deleter {
    void operator()(nvlist_t *l) const { nvlist_free(l); }
};
using list_ptr = std::unique_ptr<nvlist_t, list_deleter>;

std::string dump(const json_t *j)
{
    if (j == nullptr)
        return "none";
    char *s = json_dumps(j, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out(s);
    free(s);
    return out;
}

json_ptr parse(const char *text)
{
    json_error_t error;
    json_t *j = json_loads(text, JSON_DECODE_ANY, &error);
    EXPECT_NE(j, nullptr) << text << ": " << error.text;
    return json_ptr(j);
}

// With NV_UNIQUE_NAME a later pair replaces an earlier one of the same name; tests of repeated
// names pass 0, which keeps both. A failed allocation is reported and gives a null list.
list_ptr new_list(uint_t flags = NV_UNIQUE_NAME)
{
    nvlist_t *l = nullptr;
    EXPECT_EQ(nvlist_alloc(&l, flags, 0), 0);
    return list_ptr(l);
}

// The main log redirected to a file of the test's own.
class LogCapture {
public:
    LogCapture()
    {
        dir_ = hmon_test::make_temp_dir("nvlist_json_test.");
        path_ = dir_ + "/log";
        EXPECT_EQ(set_log_file(path_.c_str()), 0);
        // A line of its own, so a message repeated from an earlier capture is not suppressed.
        static int captures = 0;
        // This line lands in the captured file as well, so the tests search text() for a message
        // instead of comparing it whole.
        print_info(INFO_ERROR, "capture %d\n", ++captures);
    }
    // The log file is removed first because rmdir takes away only an empty directory.
    ~LogCapture()
    {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string text() const
    {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string dir_;
    std::string path_;
};

struct value_case {
    const char *what;
    std::function<int(nvlist_t *)> add; // adds one pair named "v"
    const char *json;
};

template <class T> std::function<int(nvlist_t *)> add_array(int (*fn)(nvlist_t *, const char *, T *, uint_t),
                                                            std::vector<T> values)
{
    // The lambda keeps its own copy of the values, so it can run after add_array has returned. It
    // is mutable because data() of a const vector would give a const T *, which the list functions
    // do not take.
    return [=](nvlist_t *l) mutable { return fn(l, "v", values.data(), static_cast<uint_t>(values.size())); };
}

// The caller owns the list and has to free it, even after adding it to another list, which takes a
// copy.
nvlist_t *small_list(const char *name, int32_t value)
{
    nvlist_t *l = nullptr;
    nvlist_alloc(&l, NV_UNIQUE_NAME, 0);
    nvlist_add_int32(l, name, value);
    return l;
}

// Integers up to 32 bits keep their value, so 0xdeadbeef gives 3735928559. JSON integers are
// signed 64-bit here, so a uint64 above INT64_MAX keeps its bits and turns negative: UINT64_MAX
// gives -1 and UINT64_MAX - 1 gives -2.
std::vector<value_case> value_cases()
{
    return {
        {"boolean flag", [](nvlist_t *l) { return nvlist_add_boolean(l, "v"); }, "true"},
        {"byte", [](nvlist_t *l) { return nvlist_add_byte(l, "v", 0xab); }, "171"},
        {"int16", [](nvlist_t *l) { return nvlist_add_int16(l, "v", -12345); }, "-12345"},
        {"uint16", [](nvlist_t *l) { return nvlist_add_uint16(l, "v", 0xfedc); }, "65244"},
        {"int32", [](nvlist_t *l) { return nvlist_add_int32(l, "v", INT32_MIN); }, "-2147483648"},
        {"uint32", [](nvlist_t *l) { return nvlist_add_uint32(l, "v", 0xdeadbeef); }, "3735928559"},
        {"int64", [](nvlist_t *l) { return nvlist_add_int64(l, "v", INT64_MIN); }, "-9223372036854775808"},
        {"uint64 in range", [](nvlist_t *l) { return nvlist_add_uint64(l, "v", INT64_MAX); }, "9223372036854775807"},
        {"uint64 above range", [](nvlist_t *l) { return nvlist_add_uint64(l, "v", UINT64_MAX); }, "-1"},
        {"string", [](nvlist_t *l) { return nvlist_add_string(l, "v", "hello"); }, "\"hello\""},
        {"byte array", add_array<uchar_t>(nvlist_add_byte_array, {0, 1, 255}), "[0,1,255]"},
        {"int16 array", add_array<int16_t>(nvlist_add_int16_array, {-1, INT16_MAX}), "[-1,32767]"},
        {"uint16 array", add_array<uint16_t>(nvlist_add_uint16_array, {0, UINT16_MAX}), "[0,65535]"},
        {"int32 array", add_array<int32_t>(nvlist_add_int32_array, {INT32_MIN, 7}), "[-2147483648,7]"},
        {"uint32 array", add_array<uint32_t>(nvlist_add_uint32_array, {1, UINT32_MAX}), "[1,4294967295]"},
        {"int64 array", add_array<int64_t>(nvlist_add_int64_array, {-2, INT64_MAX}), "[-2,9223372036854775807]"},
        {"uint64 array", add_array<uint64_t>(nvlist_add_uint64_array, {5, UINT64_MAX - 1}), "[5,-2]"},
        {"string array",
         [](nvlist_t *l) {
             const char *v[] = {"a", "", "b"};
             return nvlist_add_string_array(l, "v", const_cast<char **>(v), 3);
         },
         "[\"a\",\"\",\"b\"]"},
        // Texts that are no UTF-8 keep every byte, escaped.
        {"string not UTF-8", [](nvlist_t *l) { return nvlist_add_string(l, "v", "\xc3\x28"); }, R"("\\xc3(")"},
        {"string array with text not UTF-8",
         [](nvlist_t *l) {
             // Neither ff nor fe can occur in UTF-8, so each is written as a backslash, an x and
             // two hexadecimal digits, and JSON then doubles the backslash. The valid "ok" beside
             // it stays as it is.
             const char *v[] = {"ok", "\xff\xfe"};
             return nvlist_add_string_array(l, "v", const_cast<char **>(v), 2);
         },
         R"(["ok","\\xff\\xfe"])"},
        {"hrtime", [](nvlist_t *l) { return nvlist_add_hrtime(l, "v", 1234567890123LL); }, "1234567890123"},
        {"nvlist",
         [](nvlist_t *l) {
             nvlist_t *sub = nullptr;
             nvlist_alloc(&sub, 0, 0);
             nvlist_add_string(sub, "dev_path", "/x");
             nvlist_add_uint8(sub, "link_speed", 5);
             // The pair holds a copy of sub, which is why sub can be freed right after. The result
             // is kept in rc first so that a failed add still reaches the caller. Member names
             // change on the way to JSON, dev_path to devPath.
             int rc = nvlist_add_nvlist(l, "v", sub);
             nvlist_free(sub);
             return rc;
         },
         R"({"devPath":"/x","linkSpeed":5})"},
        {"nvlist array",
         [](nvlist_t *l) {
             nvlist_t *v[] = {small_list("first_one", 1), small_list("b", 2)};
             int rc = nvlist_add_nvlist_array(l, "v", v, 2);
             nvlist_free(v[0]);
             nvlist_free(v[1]);
             return rc;
         },
         R"([{"firstOne":1},{"b":2}])"},
        {"boolean value true", [](nvlist_t *l) { return nvlist_add_boolean_value(l, "v", B_TRUE); }, "true"},
        {"boolean value false", [](nvlist_t *l) { return nvlist_add_boolean_value(l, "v", B_FALSE); }, "false"},
        {"int8", [](nvlist_t *l) { return nvlist_add_int8(l, "v", -1); }, "-1"},
        {"uint8", [](nvlist_t *l) { return nvlist_add_uint8(l, "v", 255); }, "255"},
        {"boolean array", add_array<boolean_t>(nvlist_add_boolean_array, {B_TRUE, B_FALSE}), "[true,false]"},
        {"int8 array", add_array<int8_t>(nvlist_add_int8_array, {-128, 127}), "[-128,127]"},
        {"uint8 array", add_array<uint8_t>(nvlist_add_uint8_array, {0, 200}), "[0,200]"},
        {"double", [](nvlist_t *l) { return nvlist_add_double(l, "v", 2.5); }, "2.5"},
        {"empty int32 array", add_array<int32_t>(nvlist_add_int32_array, {}), "[]"},
    };
}

TEST(NvpairValueJson, EveryDataType)
{
    for (const auto &c : value_cases()) {
        // Every adder uses the name "v", so each case gets its own list, whose first pair is then
        // the value under test.
        list_ptr l = new_list();
        ASSERT_EQ(c.add(l.get()), 0) << c.what;
        nvpair_t *p = nvlist_next_nvpair(l.get(), nullptr);
        json_ptr j(nvpair_value_json(p));
        EXPECT_EQ(dump(j.get()), c.json) << c.what;
    }
}

TEST(NvpairValueJson, UnconvertibleValues)
{
    // The capture must exist before the call, or the message would go to another log. The null
    // pair is expected to be reported as type 0.
    LogCapture log;
    EXPECT_EQ(nvpair_value_json(nullptr), nullptr);
    EXPECT_NE(log.text().find("No conversion for value of (null) (type 0)\n"), std::string::npos)
        << log.text();

}

TEST(NvlistToJson, RepeatedNamesBecomeArraysInListOrder)
{
    // Flag 0 lets both port pairs stay in the list; with NV_UNIQUE_NAME only the second would
    // remain. dev_path occurs once and stays a plain value, not an array of one.
    list_ptr l = new_list(0);
    nvlist_add_string(l.get(), "dev_path", "/devices/x");
    nvlist_add_uint16(l.get(), "port", 1);
    nvlist_add_uint16(l.get(), "port", 2);
    json_ptr obj(json_object());
    ASSERT_EQ(nvlist_to_json(l.get(), obj.get(), nullptr), 0);
    EXPECT_EQ(dump(obj.get()), R"({"devPath":"/devices/x","port":[1,2]})");
}

TEST(NvlistToJson, PairsWithTextsThatAreNoUtf8AreKept)
{
    LogCapture log;
    list_ptr l = new_list(0);
    nvlist_add_int32(l.get(), "first", 1);
    // The byte c3 opens a two-byte sequence that 28, an opening parenthesis, cannot continue, so
    // only c3 is escaped and the parenthesis is kept.
    nvlist_add_string(l.get(), "bad_text", "\xc3\x28");
    // Here the invalid byte is in the pair's name, which must be escaped like a value for the
    // member to be added at all.
    nvlist_add_int32(l.get(), "port\xff", 2);
    nvlist_add_int32(l.get(), "last_one", 3);
    json_ptr obj(json_object());
    ASSERT_EQ(nvlist_to_json(l.get(), obj.get(), nullptr), 0);
    EXPECT_EQ(dump(obj.get()), R"({"first":1,"badText":"\\xc3(","port\\xff":2,"lastOne":3})");
    EXPECT_EQ(log.text().find("Failed to convert"), std::string::npos) << log.text();
}

TEST(NvlistToJson, KeyListSelectsPairNames)
{
    list_ptr l = new_list(0);
    nvlist_add_int32(l.get(), "dev_path", 1);
    nvlist_add_int32(l.get(), "port", 2);
    nvlist_add_int32(l.get(), "other", 3);
    // Keys are compared with the pair names in the list, before their conversion, so dev_path
    // selects the pair and devPath would not. A null pointer ends the array.
    const char *const keys[] = {"dev_path", "other", nullptr};
    json_ptr obj(json_object());
    ASSERT_EQ(nvlist_to_json(l.get(), obj.get(), keys), 0);
    EXPECT_EQ(dump(obj.get()), R"({"devPath":1,"other":3})");
}

TEST(NvlistToJson, FailsWhenAMemberCannotBeAdded)
{
    LogCapture log;
    list_ptr l = new_list();
    nvlist_add_int32(l.get(), "x", 2);
    // "x" already holds a value of the caller's that is not an array: it
    // becomes [old, new]; a target that is not an object fails outright.
    json_ptr obj = parse(R"({"x": 1})");
    ASSERT_EQ(nvlist_to_json(l.get(), obj.get(), nullptr), 0);
    EXPECT_EQ(dump(obj.get()), R"({"x":[1,2]})");
    json_ptr arr(json_array());
    EXPECT_EQ(nvlist_to_json(l.get(), arr.get(), nullptr), -1);
    EXPECT_EQ(nvlist_to_json(nullptr, obj.get(), nullptr), -1);
}

// The pairs of a list as "name:type" texts, in order.
std::vector<std::string> pairs(nvlist_t *l)
{
    // Types appear as the numbers nvpair_type returns, so one comparison covers names, types and
    // order.
    std::vector<std::string> out;
    for (nvpair_t *p = nvlist_next_nvpair(l, nullptr); p != nullptr; p = nvlist_next_nvpair(l, p))
        out.push_back(std::string(nvpair_name(p)) + ":" + std::to_string(nvpair_type(p)));
    return out;
}

TEST(JsonToNvlist, EveryJsonType)
{
    // Names change from camelCase to underscores. A null, and arrays of reals, arrays or nulls,
    // are left out without failing the conversion, so gone, reals, nested and nulls are absent
    // from the pairs below.
    json_ptr in = parse(R"({"devPath": "/x", "count": -5, "ratio": 2.5, "isOk": true, "gone": null,
        "subObject": {"innerKey": 1}, "ints": [1, 2], "strs": ["a", "b"], "bools": [true, false],
        "objs": [{"a": 1}, {"b": "s"}], "reals": [1.5], "nested": [[1]], "nulls": [null]})");
    list_ptr l = new_list();
    ASSERT_EQ(json_to_nvlist(in.get(), l.get(), nullptr), 0);
    EXPECT_EQ(pairs(l.get()),
              (std::vector<std::string>{"dev_path:9", "count:7", "ratio:9", "is_ok:21", "sub_object:19",
                                        "ints:15", "strs:17", "bools:24", "objs:20"}));
    char *s;
    ASSERT_EQ(nvlist_lookup_string(l.get(), "ratio", &s), 0);
    // A real is stored as text with an exponent and six decimals, which is why ratio has the same
    // type number as dev_path above.
    EXPECT_STREQ(s, "2.500000e+00");
    int64_t i;
    ASSERT_EQ(nvlist_lookup_int64(l.get(), "count", &i), 0);
    EXPECT_EQ(i, -5);
    nvlist_t *sub;
    // The list found here still belongs to l and must not be freed. Names inside nested objects
    // are converted too, innerKey to inner_key.
    ASSERT_EQ(nvlist_lookup_nvlist(l.get(), "sub_object", &sub), 0);
    ASSERT_EQ(nvlist_lookup_int64(sub, "inner_key", &i), 0);
    EXPECT_EQ(i, 1);
    boolean_t *b;
    uint_t n;
    ASSERT_EQ(nvlist_lookup_boolean_array(l.get(), "bools", &b, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(b[0], B_TRUE);
    EXPECT_EQ(b[1], B_FALSE);
    nvlist_t **objs;
    ASSERT_EQ(nvlist_lookup_nvlist_array(l.get(), "objs", &objs, &n), 0);
    ASSERT_EQ(n, 2u);
    ASSERT_EQ(nvlist_lookup_string(objs[1], "b", &s), 0);
    EXPECT_STREQ(s, "s");

    // And back: the same members under camelCase names.
    json_ptr back(json_object());
    ASSERT_EQ(nvlist_to_json(l.get(), back.get(), nullptr), 0);
    EXPECT_EQ(dump(json_object_get(back.get(), "subObject")), R"({"innerKey":1})");
    EXPECT_EQ(dump(json_object_get(back.get(), "objs")), R"([{"a":1},{"b":"s"}])");
    EXPECT_EQ(dump(json_object_get(back.get(), "strs")), R"(["a","b"])");
}

TEST(JsonToNvlist, TopLevelArrayIsWrapped)
{
    json_ptr in = parse("[3, 4]");
    list_ptr l = new_list();
    ASSERT_EQ(json_to_nvlist(in.get(), l.get(), nullptr), 0);
    int64_t *v;
    uint_t n;
    // A pair needs a name and a top-level array has none, so its values are stored under the fixed
    // name "array".
    ASSERT_EQ(nvlist_lookup_int64_array(l.get(), "array", &v, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(v[1], 4);
}

// A null log means that the log is not checked for this case, not that it must be empty.
struct failure_case {
    const char *json;
    const char *log; // expected log text, or nullptr
    std::vector<std::string> kept;  // pairs added before the failure
};

TEST(JsonToNvlist, Failures)
{
    // Conversion stops at the first failure: a, added before it, stays in the list and c, after
    // it, is not reached. A failure inside a nested object fails the outer call, and the nested
    // pair is not added. In the messages about types the differing element comes first, then the
    // one the array began with, so ["x", 2] gives Integer, String.
    const std::vector<failure_case> cases = {
        {R"({"a": 1, "mixed": ["x", 2], "c": 3})",
         "Failed to encode array with varying types (Integer, String)\n", {"a:7"}},
        {R"({"a": 1, "empty": [], "c": 3})", nullptr, {"a:7"}},
        {R"({"objs": [{"a": 1}, {"b": [1, "x"]}]})", "Failed to convert JSON for NV list array\n", {}},
        {R"({"sub": {"bad": [true, 1]}})", "Failed to encode array with varying types (Integer, True)\n", {}},
        {"[]", nullptr, {}},
    };
    for (const auto &c : cases) {
        LogCapture log;
        json_ptr in = parse(c.json);
        list_ptr l = new_list();
        EXPECT_EQ(json_to_nvlist(in.get(), l.get(), nullptr), -1) << c.json;
        EXPECT_EQ(pairs(l.get()), c.kept) << c.json;
        if (c.log != nullptr) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << c.json << ": " << log.text();
        }
    }
    list_ptr l = new_list();
    json_ptr str(json_string("x"));
    EXPECT_EQ(json_to_nvlist(str.get(), l.get(), nullptr), -1);
}

TEST(JsonArrayToNvlist, ArrayRules)
{
    list_ptr l = new_list();
    // jansson gives true and false two different types, yet here they must count as one, or this
    // array would be rejected as mixed.
    json_ptr mixed_bools = parse("[false, true, false]");
    ASSERT_EQ(json_array_to_nvlist(l.get(), "flags", mixed_bools.get(), 3), 0);
    json_ptr reals = parse("[1.5, 2.5]");
    // Arrays of reals, of arrays and of nulls return 0 but add nothing; the check of the pairs
    // below shows that only flags is in the list.
    EXPECT_EQ(json_array_to_nvlist(l.get(), "reals", reals.get(), 2), 0);
    json_ptr arrays = parse("[[1], [2]]");
    EXPECT_EQ(json_array_to_nvlist(l.get(), "arrays", arrays.get(), 2), 0);
    json_ptr nulls = parse("[null]");
    EXPECT_EQ(json_array_to_nvlist(l.get(), "nulls", nulls.get(), 1), 0);
    EXPECT_EQ(pairs(l.get()), (std::vector<std::string>{"flags:24"}));

    json_ptr ints = parse("[1, 2, 3]");
    // The size must lie between 1 and the number of elements: for three elements 0 and 4 are
    // refused, while 2 is accepted and stores just the first two.
    EXPECT_EQ(json_array_to_nvlist(l.get(), "ints", ints.get(), 0), -1);
    EXPECT_EQ(json_array_to_nvlist(l.get(), "ints", ints.get(), 4), -1);
    ASSERT_EQ(json_array_to_nvlist(l.get(), "ints", ints.get(), 2), 0);
    int64_t *v;
    uint_t n;
    ASSERT_EQ(nvlist_lookup_int64_array(l.get(), "ints", &v, &n), 0);
    EXPECT_EQ(n, 2u);
}

TEST(FreeArrays, AcceptNullAndFreeEveryElement)
{
    // This test has no expectations and passes when the calls return. With a null array the count
    // of 3 must not lead to any access.
    free_nvlist_array(nullptr, 3);
    free_array_strs(nullptr, 3);
    // The array and its strings are allocated one by one, and the test frees neither itself:
    // free_array_strs takes over both.
    auto **strs = static_cast<char **>(calloc(2, sizeof(char *)));
    strs[0] = strdup("a");
    strs[1] = strdup("b");
    free_array_strs(strs, 2);
    auto **lists = static_cast<nvlist_t **>(calloc(2, sizeof(nvlist_t *)));
    nvlist_alloc(&lists[0], 0, 0);
    free_nvlist_array(lists, 2); // lists[1] is NULL
}

} // namespace
