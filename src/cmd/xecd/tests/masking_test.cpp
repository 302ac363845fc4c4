// The masking of request texts for the log: every authority value, at any
// depth of a decoded request, and in broken text after any key that
// decodes to "authority", becomes the mask; so do the hidden arguments of
// every argument vector of a decoded request, by the description each one
// names, and in broken text every string of an "argv" member, or every
// quoted string when there is none.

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
        // An "argv" member: every string in it masked, the authority value too, nothing else.
        {R"({"authority":"a","args":{"argv":["/opt/k.sh","T1","s3cret"],}})",
         R"({"authority":"********","args":{"argv":["********","********","********"],}})"},
        // Its key written with escapes, without its colon, or its array never closed.
        {R"({"args":{"\u0061rgv":["s3cret"]}, oops)", R"({"args":{"\u0061rgv":["********"]}, oops)"},
        {R"({"argv" ["a", "s3cret"] oops)", R"({"argv" ["********", "********"] oops)"},
        {R"({"argv":["a","s3cret)", R"({"argv":["********","********")"},
        // A quote missing inside: what is not a string between its brackets is masked as well.
        {R"({"argv":["a, "s3cret", 12, x])", R"({"argv":["********""********""********")"},
        {R"({"argv":"s3cret",)", R"({"argv":"********",)"},
        // A key that decodes to "authority" beside an "argv" member.
        {R"({"\u0061uthority":"s3cret","args":{"argv":[]}, oops)",
         R"({"\u0061uthority":"********","args":{"argv":[]}, oops)"},
        {R"({"auth\u006Frity" : 12, "argv":[])", R"({"auth\u006Frity" : "********", "argv":[])"},
        // No "argv" member found: every quoted string, and the authority value.
        {R"({"requestUUID":"u","authority":"s3cret","op":"x",})",
         R"({"********":"********","********":"********","********":"********",})"},
        {R"({"authority":12,"op":"x")", R"({"********":"********","********":"********")"},
        {R"({"op":"argv","k":"s3cret")", R"({"********":"********","********":"********")"},
        // Broken text where one key's closing quote opens the next.
        {R"("authority"authority":secret})", R"("********"authority"********")"},
        {R"(no strings at all)", R"(no strings at all)"},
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

TEST(Masking, HiddenArgumentsOfEveryArgvAtAnyDepth)
{
    // "/p" hides argument 2, "/r" argument 1; any other first entry names no description.
    hidden_positions_of hidden_of = [](const char *path) {
        if (path == nullptr)
            return 0u;
        return strcmp(path, "/p") == 0 ? 1u << 2 : strcmp(path, "/r") == 0 ? 1u << 1 : 0u;
    };
    const MaskCase cases[] = {
        {R"({"authority":"a","op":"execute","args":{"argv":["/p","v","s3cret"],"asynchronous":"no"}})",
         R"({"authority":"********","op":"execute","args":{"argv":["/p","v","********"],"asynchronous":"no"}})"},
        {R"([{"requestUUID":"u","args":{"argv":["/p","T1","s3cret"]}}])",
         R"([{"requestUUID":"u","args":{"argv":["/p","T1","********"]}}])"},
        {R"({"argv":["/p","v","s3cret"]})", R"({"argv":["/p","v","********"]})"},
        {R"({"a":{"argv":["/p","x","y"]},"b":[{"argv":["/r","x","y"]}]})",
         R"({"a":{"argv":["/p","x","********"]},"b":[{"argv":["/r","********","y"]}]})"},
        {R"({"argv":["/q","v","s3cret"]})", R"({"argv":["/q","v","s3cret"]})"},
        {R"({"argv":[1,"v","s3cret"]})", R"({"argv":[1,"v","s3cret"]})"},
    };
    for (const MaskCase &c : cases) {
        json_error_t error;
        json_t *request = json_loads(c.text, 0, &error);
        ASSERT_NE(request, nullptr) << c.text;
        json_t *shown = masked_request(request, hidden_of);
        char *dumped = json_dumps(shown, JSON_COMPACT);
        EXPECT_STREQ(dumped, c.masked);
        free(dumped);
        dumped = json_dumps(request, JSON_COMPACT);
        EXPECT_STREQ(dumped, c.text) << "the request itself is unchanged";
        free(dumped);
        json_decref(shown);
        json_decref(request);
    }
}

} // namespace
