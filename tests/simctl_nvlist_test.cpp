// simctl nvlist as a child process: every value type through pack and
// unpack, the packed bytes of a small list against the documented packed
// form, and the errors of bad JSON, bad members and files that are no
// packed list.

#include <string>

#include <gtest/gtest.h>
#include <jansson.h>

#include "hmon_test.h"

using namespace hmon_test;

namespace {

// Runs bin/simctl as a child process and checks its JSON to packed-list conversion from outside,
// by exit code, printed text and the files left behind. Each test makes its own MachineRoot,
// writes input there, and goes through this helper, which puts the program path and "nvlist"
// before the caller's arguments and returns the exit code with the output. Success cases feed the
// file written by pack to unpack or compare its bytes; failure cases match the message and the
// exit code.
std::pair<int, std::string> simctl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {build_path("bin/simctl"), "nvlist"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// The values sit at the edges of their types, such as 255 for a byte and -128 for an int8, beside
// empty arrays, an empty list and non-ASCII text. The largest uint64 is written as a string
// because jansson integers are signed 64-bit.
const char *const kEveryType = R"([
  {"name": "flag", "boolean": true},
  {"name": "yes", "boolean_value": true},
  {"name": "b", "byte": 255}, {"name": "i8", "int8": -128}, {"name": "u8", "uint8": 200},
  {"name": "i16", "int16": -32768}, {"name": "u16", "uint16": 65535},
  {"name": "i32", "int32": -2147483648}, {"name": "u32", "uint32": 4294967295},
  {"name": "i64", "int64": -9223372036854775807}, {"name": "u64", "uint64": "18446744073709551615"},
  {"name": "t", "hrtime": 1234567890123}, {"name": "d", "double": 0.1},
  {"name": "s", "string": "héllo, \"world\""},
  {"name": "nested", "nvlist": [{"name": "inner", "int32": 1}, {"name": "deeper", "nvlist": []}]},
  {"name": "ba", "boolean_array": [true, false]}, {"name": "bya", "byte_array": [0, 255]},
  {"name": "i8a", "int8_array": [-1]}, {"name": "u8a", "uint8_array": []}, {"name": "i16a", "int16_array": [-2, 2]},
  {"name": "u16a", "uint16_array": [7]}, {"name": "i32a", "int32_array": [-3]}, {"name": "u32a", "uint32_array": [3]},
  {"name": "i64a", "int64_array": [-4]}, {"name": "u64a", "uint64_array": ["18446744073709551615", 1]},
  {"name": "sa", "string_array": ["a", ""]},
  {"name": "la", "nvlist_array": [[{"name": "x", "string": "1"}], []]}
])";

TEST(SimctlNvlist, EveryTypeThroughPackAndUnpack)
{
    MachineRoot m;
    m.write("in.json", kEveryType);
    auto [rc, out] = simctl({"pack", m.at("in.json"), m.at("out.nvl")});
    ASSERT_EQ(rc, 0) << out;
    auto [urc, text] = simctl({"unpack", m.at("out.nvl")});
    ASSERT_EQ(urc, 0) << text;
    json_error_t err;
    json_t *expect = json_loads(kEveryType, 0, &err);
    // json_loads rejects trailing text, so unpack must print one JSON document and nothing else.
    json_t *got = json_loads(text.c_str(), 0, &err);
    ASSERT_NE(got, nullptr) << text;
    // The one form written differently: a uint64 within the signed range is an integer.
    json_array_set_new(json_object_get(json_array_get(expect, 24), "uint64_array"), 1, json_integer(1));
    // json_equal ignores key order within an object but not the order of array elements, so this
    // also checks that the pairs keep their order.
    EXPECT_TRUE(json_equal(expect, got)) << text;
    json_decref(expect);
    json_decref(got);

    // What unpack prints packs again to the same bytes.
    m.write("again.json", text);
    ASSERT_EQ(simctl({"pack", m.at("again.json"), m.at("again.nvl")}).first, 0);
    EXPECT_EQ(m.read("again.nvl"), m.read("out.nvl"));
}

TEST(SimctlNvlist, PackedBytesAreTheDocumentedForm)
{
    MachineRoot m;
    m.write("in.json", R"([{"name": "a", "int32": 1}, {"name": "s", "string": "xy"}])");
    ASSERT_EQ(simctl({"pack", m.at("in.json"), m.at("out.nvl")}).first, 0);
    // "NVL1", flags 1 (unique names), 2 pairs; int32 (5) "a" 1 element; string (9) "s" 1 element "xy".
    const std::string expect("NVL1\x01\0\0\0\x02\0\0\0"
                             "\x05\0\0\0\x01\0\0\0a\x01\0\0\0\x01\0\0\0"
                             "\x09\0\0\0\x01\0\0\0s\x01\0\0\0\x02\0\0\0xy",
                             48);
    // The explicit length is needed because the bytes contain NULs: 12 for the header, 17 for the
    // int32 pair and 19 for the string pair make 48.
    EXPECT_EQ(m.read("out.nvl"), expect);
}

TEST(SimctlNvlist, Errors)
{
    MachineRoot m;
    struct Case {
        const char *json;
        const char *message;
    };
    // Each message is the text expected right after the input path. Indices count from 0 and nest,
    // so members[0].nvlist[0] is the first pair inside the first member's list.
    const Case cases[] = {
        {"[", ": line 1, column 1: "},
        {"{}", ": members: must be an array"},
        {R"([{"name": "a", "float": 1}])", ": members[0].float: unknown value type \"float\""},
        {R"([{"name": "a", "int32": 1}, {"name": "a", "int32": 2}])", ": members[1].name: a second member \"a\""},
        {R"([{"name": "a", "uint8": 256}])", ": members[0].uint8: out of range"},
        {R"([{"int8": 1}])", ": members[0].name: is missing"},
        {R"([{"name": "a", "nvlist": [{"name": "b"}]}])", ": members[0].nvlist[0]: has no value"},
        {R"([{"name": "a", "boolean": false}])", ": members[0].boolean: a flag is given as true"},
    };
    for (const Case &c : cases) {
        m.write("in.json", c.json);
        auto [rc, out] = simctl({"pack", m.at("in.json"), m.at("out.nvl")});
        EXPECT_EQ(rc, 1) << c.json;
        EXPECT_NE(out.find("simctl nvlist: " + m.at("in.json") + c.message), std::string::npos) << c.json << "\n" << out;
        // Holds only while no earlier pack in this root has succeeded, so these cases must run
        // before the valid pack below, which creates out.nvl.
        EXPECT_FALSE(file_exists(m.at("out.nvl"))) << c.json;
    }

    m.write("in.json", R"([{"name": "a", "string": "abc"}])");
    ASSERT_EQ(simctl({"pack", m.at("in.json"), m.at("out.nvl")}).first, 0);
    std::string packed = m.read("out.nvl");
    // Drops the last byte of "abc": the stored length still says 3 but only two characters follow.
    m.write("cut.nvl", packed.substr(0, packed.size() - 1));
    auto [rc, out] = simctl({"unpack", m.at("cut.nvl")});
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("simctl nvlist: " + m.at("cut.nvl") + ": not a packed name-value list"), std::string::npos) << out;
    EXPECT_EQ(simctl({"unpack", m.at("missing.nvl")}).first, 1);
    // A double that JSON cannot hold: NaN.
    m.write("nan.nvl", std::string("NVL1\x01\0\0\0\x01\0\0\0\x1b\0\0\0\x01\0\0\0d\x01\0\0\0\0\0\0\0\0\0\xf8\x7f", 33));
    auto [nrc, nout] = simctl({"unpack", m.at("nan.nvl")});
    EXPECT_EQ(nrc, 1);
    EXPECT_NE(nout.find(m.at("nan.nvl") + ": d: is a double that JSON cannot hold"), std::string::npos) << nout;
    // in.json is valid here, so exit code 2 comes from the command line itself, a missing output
    // path and then an unknown subcommand, as opposed to 1 for bad input.
    EXPECT_EQ(simctl({"pack", m.at("in.json")}).first, 2);
    EXPECT_EQ(simctl({"repack", m.at("in.json")}).first, 2);
}

} // namespace
