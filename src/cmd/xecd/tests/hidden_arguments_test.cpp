// Process texts masked by the values of hidden arguments: wherever a value
// stands, whatever the words in front of it (an interpreter's, a visible
// argument's blanks), overlapping or repeated, and at the end of a text
// that was cut short; for exactly as long as the execution is registered.

#include "xecd_execution.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct MaskCase {
    const char *text;
    std::vector<std::string> hidden;
    bool cut;
    const char *masked;
};

TEST(HiddenArguments, TextsAreMaskedByValue)
{
    const MaskCase cases[] = {
        // An interpreted script: the interpreter's word in front of the arguments.
        {"/bin/sh /opt/t/key.sh T-1 s3cret", {"s3cret"}, false, "/bin/sh /opt/t/key.sh T-1 ********"},
        // A visible argument with a blank in front, a member with the value first.
        {"/bin/sh /opt/t/key.sh two words s3cret", {"s3cret"}, false, "/bin/sh /opt/t/key.sh two words ********"},
        {"sh -c s3cret sleep", {"s3cret"}, false, "sh -c ******** sleep"},
        // A value with a blank, twice, once inside a word.
        {"x a b y a bz", {"a b"}, false, "x ******** y ********z"},
        // Overlapping values and a value inside another: one mask per run.
        {"pre abcdef post", {"abcd", "cdef"}, false, "pre ******** post"},
        {"k=abcdef k=abc", {"abc", "abcdef"}, false, "k=******** k=********"},
        // Cut short: the beginning of a value at the end is masked.
        {"/bin/sh /opt/t/key.sh T-1 s3c", {"s3cret"}, true, "/bin/sh /opt/t/key.sh T-1 ********"},
        {"/bin/sh /opt/t/key.sh T-1 s", {"s3cret"}, true, "/bin/sh /opt/t/key.sh T-1 ********"},
        // Not cut short: the same end is a text of its own.
        {"/bin/sh /opt/t/key.sh T-1 s3c", {"s3cret"}, false, "/bin/sh /opt/t/key.sh T-1 s3c"},
        // Nothing hidden, or an empty value.
        {"a b c", {}, true, "a b c"},
        {"a b c", {""}, true, "a b c"},
    };
    for (const MaskCase &c : cases)
        EXPECT_EQ(mask_hidden_texts(c.text, c.hidden, c.cut), c.masked) << c.text;
}

TEST(HiddenArguments, TheHiddenPositionsOfAnArgumentVector)
{
    const char *argv[] = {"/opt/t/key.sh", "T-1", "s3cret", "", "x", nullptr};
    EXPECT_EQ(hidden_argument_texts(argv, (1u << 2) | (1u << 3)), std::vector<std::string>{"s3cret"});
    EXPECT_EQ(hidden_argument_texts(argv, 1u), std::vector<std::string>{"/opt/t/key.sh"});
    EXPECT_EQ(hidden_argument_texts(argv, 0), std::vector<std::string>{});
}

TEST(HiddenArguments, RegisteredForTheExecutionsLife)
{
    char field[80];
    snprintf(field, sizeof(field), "%s", "/bin/sh /x/key.sh T-1 unit-s3cret");
    {
        hidden_arguments running(std::vector<std::string>{"unit-s3cret"});
        EXPECT_EQ(masked_process_text(field, sizeof(field)), "/bin/sh /x/key.sh T-1 ********");
        {
            hidden_arguments other(std::vector<std::string>{"T-1"});
            EXPECT_EQ(masked_process_text(field, sizeof(field)), "/bin/sh /x/key.sh ******** ********");
        }
        EXPECT_EQ(masked_process_text(field, sizeof(field)), "/bin/sh /x/key.sh T-1 ********");

        // A text that fills its field was cut short: the value's beginning is masked.
        std::string full = std::string(74, 'p') + " unit";
        snprintf(field, sizeof(field), "%s", full.c_str());
        EXPECT_EQ(masked_process_text(field, sizeof(field)), std::string(74, 'p') + " ********");
        snprintf(field, sizeof(field), "%s", "short unit");
        EXPECT_EQ(masked_process_text(field, sizeof(field)), "short unit");
    }
    snprintf(field, sizeof(field), "%s", "/bin/sh /x/key.sh T-1 unit-s3cret");
    EXPECT_EQ(masked_process_text(field, sizeof(field)), field);

    // Kept: the value stays hidden after its execution.
    {
        hidden_arguments survivor(std::vector<std::string>{"unit-kept"});
        survivor.keep();
    }
    snprintf(field, sizeof(field), "%s", "sleep 30 unit-kept");
    EXPECT_EQ(masked_process_text(field, sizeof(field)), "sleep 30 ********");
}

} // namespace
