// The masking of request texts for the log: every authority value, in
// whole or broken text, becomes the mask, and nothing else changes.

#include <gtest/gtest.h>

#include <cstring>

#include "xecd_internal.h"

namespace {

struct MaskCase {
    const char *text;
    const char *masked;
};

TEST(Masking, TextsOfRequests)
{
    const MaskCase cases[] = {
        {R"({"requestUUID":"u","authority":"u","op":"Get"})", R"({"requestUUID":"u","authority":"********","op":"Get"})"},
        {R"({"authority" :  "a b" })", R"({"authority" :  "********" })"},
        {R"({"authority":"s3cr\"et","op":"x"})", R"({"authority":"********","op":"x"})"},
        {R"({"authority":12,"op":"x"})", R"({"authority":"********","op":"x"})"},
        {R"({"authority":"cut)", R"({"authority":"********")"},
        // Broken text where one key's closing quote opens the next.
        {R"("authority"authority":secret})", R"("authority"authority":"********"})"},
        {R"({"authority"})", R"({"authority"})"},
        {R"({"op":"authority"})", R"({"op":"authority"})"},
    };
    for (const MaskCase &c : cases)
        EXPECT_EQ(masked_text(c.text, strlen(c.text)), c.masked) << c.text;
}

TEST(Masking, ADecodedRequestShowsOnlyTheMask)
{
    json_error_t error;
    json_t *request = json_loads(R"({"authority":"secret","op":"get"})", 0, &error);
    ASSERT_NE(request, nullptr);
    json_t *shown = masked_request(request);
    EXPECT_STREQ(json_string_value(json_object_get(shown, "authority")), "********");
    EXPECT_STREQ(json_string_value(json_object_get(request, "authority")), "secret");
    EXPECT_STREQ(json_string_value(json_object_get(shown, "op")), "get");
    json_decref(shown);
    json_decref(request);
}

} // namespace
