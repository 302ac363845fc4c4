// Help lines built from help-report entries: the argument lists with their
// separators, and entries of unexpected shape.

#include "capture.h"
#include "hmonc.h"

#include <gtest/gtest.h>

using namespace hmonc_test;

namespace {

// One help-report entry and the complete line expected for it, including the "cmd : " in front,
// which comes from the name passed by the test.
struct HelpCase {
    const char *entry;  // JSON
    const char *expected;
};

TEST(HelpLine, ListsArgumentsWithTheirSeparators)
{
    // Within a list the last two names are joined by " & " and earlier ones by ", ", so w, x, y, z
    // reads 'w', 'x', 'y' & 'z'. A type is shown as the entry spells it. In the last row the
    // number 5 yields an empty description, the string "x" yields no required list, and 7 and the
    // nameless object are passed over. What remains is 'k' without its type, after two spaces: one
    // from "cmd : " and one before the parenthesis.
    const HelpCase cases[] = {
        {R"({"description": "Restart diagnostic service", "requiredArguments": [], "optionalArguments": []})",
         "cmd : Restart diagnostic service"},
        {R"({"description": "Listen for RPC on an address",
             "requiredArguments": [{"name": "address", "type": "string"}],
             "optionalArguments": [{"name": "persistent", "type": "boolean"}]})",
         "cmd : Listen for RPC on an address (requires 'address' (string), accepts 'persistent' (boolean))"},
        {R"({"description": "d", "requiredArguments": [],
             "optionalArguments": [{"name": "a", "type": "String"}, {"name": "b", "type": "Int"},
                                   {"name": "c", "type": "Bool"}]})",
         "cmd : d (accepts 'a' (String), 'b' (Int) & 'c' (Bool))"},
        {R"({"description": "d", "requiredArguments": [{"name": "x"}, {"name": "y"}]})",
         "cmd : d (requires 'x' & 'y')"},
        {R"({"description": "d", "requiredArguments": [{"name": "w"}, {"name": "x"}, {"name": "y"},
             {"name": "z", "type": "integer"}], "optionalArguments": [{"name": "o"}]})",
         "cmd : d (requires 'w', 'x', 'y' & 'z' (integer), accepts 'o')"},
        // Shapes no sound daemon sends lose only what is missing.
        {R"({})", "cmd : "},
        {R"({"description": 5, "requiredArguments": "x", "optionalArguments": [7, {"type": "string"},
             {"name": "k", "type": 3}]})",
         "cmd :  (accepts 'k')"},
    };
    for (const auto &c : cases) {
        // parse returns a reference owned by this loop, so each pass ends with its own
        // json_decref.
        json_t *entry = parse(c.entry);
        EXPECT_EQ(help_line_for_entry("cmd", entry), c.expected) << c.entry;
        json_decref(entry);
    }
}

} // namespace
