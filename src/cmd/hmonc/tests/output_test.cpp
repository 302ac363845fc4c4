// The three output formats, case by case: what print_data writes for a
// value, and what it logs for a malformed filter.

#include "capture.h"
#include "hmonc.h"

#include <gtest/gtest.h>

using namespace hmonc_test;

namespace {

// One value printed in one format. Since log defaults to empty, a row that does not name a log
// line also asserts that nothing was logged.
struct OutputCase {
    const char *what;
    hmonc_print_type_t type;
    // Spaces for each nesting level in the indented form and in JSON.
    int width;
    // Both nullptr and "" mean no filter, and then no heading line is expected.
    const char *fields;  // parsable filter, or nullptr
    const char *value;   // JSON text
    const char *expected;
    const char *log = "";  // what the filter parser logs
};

// In parsable output each value is followed by a tab, and a nested object adds one more when it
// ends: {"name": "a", "status": {"state": "ok"}} gives "a\tok\t\t\n", where the second tab closes
// status. The heading is flat and has no such extra tab. A missing member still fills its columns
// with "-", one for each leaf of its sub-list, so an absent speed(value,unit) prints two. Elements
// of a member array are separated by a comma, while a top-level array puts each on its own line
// and adds an empty line at the end. Reals differ by format: 1.500000 indented, 1.5 parsable.
const OutputCase cases[] = {
    // The indented form.
    {"object with nested object and scalar array", HMONC_OUTPUT_PRETTY, 4, nullptr,
     R"({"a": 1, "b": {"c": "x"}, "d": [1, 2]})", "a = 1\nb = \n    c = x\nd = 1, 2\n"},
    {"top-level string has no line end", HMONC_OUTPUT_PRETTY, 4, nullptr, R"("text")", "text"},
    {"top-level integer", HMONC_OUTPUT_PRETTY, 4, nullptr, "1048576", "1048576"},
    {"top-level scalars of every kind", HMONC_OUTPUT_PRETTY, 4, nullptr,
     R"({"r": 1.5, "t": true, "f": false, "n": null, "neg": -7})",
     "r = 1.500000\nt = True\nf = False\nn = Null\nneg = -7\n"},
    {"top-level array of objects is labelled", HMONC_OUTPUT_PRETTY, 4, nullptr,
     R"([{"a": 1, "b": "x"}, {"a": 2}])", "[0] = \n    a = 1\n    b = x\n[1] = \n    a = 2\n"},
    {"top-level array of scalars is on several lines", HMONC_OUTPUT_PRETTY, 4, nullptr,
     R"([1, "x"])", "[0] = 1\n[1] = x\n"},
    {"nested arrays, empty containers, width 2", HMONC_OUTPUT_PRETTY, 2, nullptr,
     R"({"o": {"arr": [{"k": false}], "s": [], "e": {}}, "m": [1, [2, 3]]})",
     "o = \n  arr = \n    [0] = \n      k = False\n  s = \n  e = \nm = \n  [0] = 1\n  [1] = 2, 3\n"},
    {"width 0 keeps every line at the margin", HMONC_OUTPUT_PRETTY, 0, nullptr,
     R"({"b": {"c": 1}})", "b = \nc = 1\n"},

    // JSON.
    {"JSON width 0 is one line", HMONC_OUTPUT_JSON, 0, nullptr, R"({"a": [1, 2], "b": {"c": null}})",
     "{\"a\": [1, 2], \"b\": {\"c\": null}}\n"},
    {"JSON width 2", HMONC_OUTPUT_JSON, 2, nullptr, R"({"a": [1], "b": "x"})",
     "{\n  \"a\": [\n    1\n  ],\n  \"b\": \"x\"\n}\n"},
    {"JSON width is taken modulo 32", HMONC_OUTPUT_JSON, 34, nullptr, R"({"a": 1})",
     "{\n  \"a\": 1\n}\n"},
    {"JSON of a bare value", HMONC_OUTPUT_JSON, 4, nullptr, "42", "42\n"},

    // Parsable.
    {"filter with a missing member", HMONC_OUTPUT_PARSABLE, 4, "name,status(state)",
     R"([{"name": "a", "status": {"state": "ok", "x": 1}}, {"name": "b"}])",
     "name\tstate\t\na\tok\t\t\nb\t-\t\t\n\n"},
    {"nested filter two levels down", HMONC_OUTPUT_PARSABLE, 4, "ports(id,speed(value,unit))",
     R"({"ports": {"id": 1, "speed": {"value": 10, "unit": "G"}}})",
     "id\tvalue\tunit\t\n1\t10\tG\t\t\t\n"},
    {"filter applied to every element of a member array", HMONC_OUTPUT_PARSABLE, 4,
     "ports(id,speed(value,unit))",
     R"({"ports": [{"id": 1, "speed": {"value": 10, "unit": "G"}}, {"id": 2}]})",
     "id\tvalue\tunit\t\n1\t10\tG\t\t,2\t-\t-\t\t\t\n"},
    {"missing plain field", HMONC_OUTPUT_PARSABLE, 4, "a,zz", R"({"a": 1})", "a\tzz\t\n1\t-\t\n"},
    {"empty items are columns", HMONC_OUTPUT_PARSABLE, 4, "a,,b", R"({"a": 1, "b": 2})",
     "a\t\tb\t\n1\t-\t2\t\n"},
    {"empty sub-list is a plain field", HMONC_OUTPUT_PARSABLE, 4, "a()", R"({"a": {"x": 1}})",
     "a\t\n1\t\t\n"},
    {"no filter: values in member order", HMONC_OUTPUT_PARSABLE, 4, nullptr,
     R"({"a": 1, "b": "x", "c": [1, 2], "d": null, "e": true, "f": 1.5, "g": false})",
     "1\tx\t1,2\tNull\tTrue\t1.5\tFalse\t\n"},
    {"top-level string", HMONC_OUTPUT_PARSABLE, 4, nullptr, R"("x")", "x\n"},
    {"filter on a scalar", HMONC_OUTPUT_PARSABLE, 4, "a", R"("x")", "a\t\nx\n"},
    {"empty filter text is no filter", HMONC_OUTPUT_PARSABLE, 4, "", R"({"a": 1})", "1\t\n"},
    {"unbalanced ) drops the whole filter", HMONC_OUTPUT_PARSABLE, 4, "name)",
     R"([{"name": "a", "s": {"t": 1}}])", "a\t1\t\t\n\n", "Malformed argument: () mismatch\n"},
    {"unclosed ( drops the whole filter", HMONC_OUTPUT_PARSABLE, 4, "a(b", R"({"a": 1})", "1\t\n",
     "Failed to convert string to args: bracket mismatch.\n"},
};

TEST(Output, EveryFormatPrintsExactly)
{
    // A refused filter is expected to act like no filter: "name)" prints every member without a
    // heading, and the log text is the only sign of the error. The JSON row with width 34 must
    // indent by 2, as 34 modulo 32 is 2.
    for (const auto &c : cases) {
        json_t *value = parse(c.value);
        std::string out;
        // The two captures are nested because one print_data call may write to both places. The
        // printed text leaves through out, and the log text is the return value.
        std::string log = log_output([&] {
            out = stream_output([&](FILE *stream) {
                // The options are built inside the callback because the stream exists only while
                // stream_output runs it.
                hmonc_print_opts_t opts = {c.type, stream, c.width, c.fields};
                print_data(&opts, value);
            });
        });
        EXPECT_EQ(out, c.expected) << c.what;
        EXPECT_EQ(log, c.log) << c.what;
        json_decref(value);
    }
}

TEST(Output, NoValuePrintsNothing)
{
    // A null pointer is not the JSON value null: it must print nothing, not even the line end that
    // a bare JSON value such as 42 gets.
    for (hmonc_print_type_t type : {HMONC_OUTPUT_JSON, HMONC_OUTPUT_PARSABLE, HMONC_OUTPUT_PRETTY}) {
        std::string out = stream_output([&](FILE *stream) {
            hmonc_print_opts_t opts = {type, stream, 4, nullptr};
            print_data(&opts, nullptr);
        });
        EXPECT_EQ(out, "") << type;
    }
}

// The filter text given on the command line is never cut by printing, so
// every element and every message is printed with the whole filter.
TEST(Output, FilterTextSurvivesPrinting)
{
    const char *fields = "name,status(state)";
    json_t *value = parse(R"({"name": "a", "status": {"state": "ok"}})");
    // These options are shared by both passes. Only the stream is filled in later, since each pass
    // opens and closes its own.
    hmonc_print_opts_t opts = {HMONC_OUTPUT_PARSABLE, nullptr, 4, fields};
    // The second pass is the real check: had the first one cut the text after "name", the status
    // column would be gone from the second output.
    for (int i = 0; i < 2; i++) {
        std::string out = stream_output([&](FILE *stream) {
            opts.out_file = stream;
            print_data(&opts, value);
        });
        EXPECT_EQ(out, "name\tstate\t\na\tok\t\t\n");
    }
    // Checks the caller's text directly as well, so a cut that happened not to alter the output
    // would still show.
    EXPECT_STREQ(fields, "name,status(state)");
    json_decref(value);
}

} // namespace
