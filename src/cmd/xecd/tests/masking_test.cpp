// The masking of request texts for the log: every authority value, at any
// depth of a decoded request, and in broken text after any key that
// decodes to "authority", becomes the mask; hidden arguments of an execute
// request too; nothing else changes.

#include <gtest/gtest.h>

#include <cstdlib>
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
        // Keys written with escapes decode to "authority" too; others do not.
        {R"({"\u0061uthority":"secret", oops)", R"({"\u0061uthority":"********", oops)"},
        {R"({"auth\u006Frity" : "secret")", R"({"auth\u006Frity" : "********")"},
        {R"([{"x":1,"\u0061\u0075thority":secret}])", R"([{"x":1,"\u0061\u0075thority":"********"}])"},
        {R"({"\u0061uthoritys":"s"})", R"({"\u0061uthoritys":"s"})"},
        {R"({"a\\uthority":"s"})", R"({"a\\uthority":"s"})"},
        {R"({"\u00zzuthority":"s"})", R"({"\u00zzuthority":"s"})"},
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

TEST(Masking, EveryAuthorityOfADecodedRequestAtAnyDepth)
{
    const char *text = R"([{"requestUUID":"u","authority":"s1","op":"list","args":{"authority":"s2","x":[{"authority":3}]}}])";
    json_error_t error;
    json_t *request = json_loads(text, 0, &error);
    ASSERT_NE(request, nullptr);
    json_t *shown = masked_request(request);
    char *dumped = json_dumps(shown, JSON_COMPACT);
    EXPECT_STREQ(dumped, R"([{"requestUUID":"u","authority":"********","op":"list","args":{"authority":"********","x":[{"authority":"********"}]}}])");
    free(dumped);
    dumped = json_dumps(request, JSON_COMPACT);
    EXPECT_STREQ(dumped, text);  // the request itself is unchanged
    free(dumped);
    json_decref(shown);
    json_decref(request);
}

TEST(Masking, HiddenArgumentsOfAnExecuteRequest)
{
    json_error_t error;
    json_t *request =
        json_loads(R"({"authority":"a","op":"execute","args":{"argv":["/p","v","s3cret"],"asynchronous":"no"}})", 0, &error);
    ASSERT_NE(request, nullptr);
    json_t *shown = masked_request(request, 1u << 2);
    char *dumped = json_dumps(shown, JSON_COMPACT);
    EXPECT_STREQ(dumped, R"({"authority":"********","op":"execute","args":{"argv":["/p","v","********"],"asynchronous":"no"}})");
    free(dumped);
    json_decref(shown);
    shown = masked_args(json_object_get(request, "args"), (1u << 2) | (1u << 5));
    dumped = json_dumps(shown, JSON_COMPACT);
    EXPECT_STREQ(dumped, R"({"argv":["/p","v","********"],"asynchronous":"no"})");
    free(dumped);
    json_decref(shown);
    json_decref(request);
}

} // namespace
