// The masking of requests for the log: every authority value, at any
// depth of a decoded request, becomes the mask; so do the hidden arguments
// of every argument vector, by the description each one names; a request
// with an argument vector whose positions cannot be known is not shown.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "xecd_internal.h"

namespace {

struct MaskCase {
    const char *text;
    const char *masked;
};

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
    hidden_positions_of hidden_of = [](const char *path) -> std::optional<uint32_t> {
        if (path != nullptr && strcmp(path, "/p") == 0)
            return 1u << 2;
        if (path != nullptr && strcmp(path, "/r") == 0)
            return 1u << 1;
        if (path != nullptr && strcmp(path, "/n") == 0)
            return 0u;
        return std::nullopt;
    };
    const MaskCase cases[] = {
        {R"({"authority":"a","op":"execute","args":{"argv":["/p","v","s3cret"],"asynchronous":"no"}})",
         R"({"authority":"********","op":"execute","args":{"argv":["/p","v","********"],"asynchronous":"no"}})"},
        {R"([{"requestUUID":"u","args":{"argv":["/p","T1","s3cret"]}}])",
         R"([{"requestUUID":"u","args":{"argv":["/p","T1","********"]}}])"},
        {R"({"argv":["/p","v","s3cret"]})", R"({"argv":["/p","v","********"]})"},
        {R"({"a":{"argv":["/p","x","y"]},"b":[{"argv":["/r","x","y"]}]})",
         R"({"a":{"argv":["/p","x","********"]},"b":[{"argv":["/r","********","y"]}]})"},
        {R"({"argv":["/n","v","s3cret"]})", R"({"argv":["/n","v","s3cret"]})"},
        // Positions that cannot be known: a first entry that names no description, or is no string.
        {R"({"argv":["/q","v","s3cret"]})", nullptr},
        {R"({"argv":[1,"v","s3cret"]})", nullptr},
        {R"({"argv":[]})", nullptr},
        {R"({"a":{"argv":["/p","x","y"]},"b":[{"argv":[{},"s3cret"]}]})", nullptr},
    };
    for (const MaskCase &c : cases) {
        json_error_t error;
        json_t *request = json_loads(c.text, 0, &error);
        ASSERT_NE(request, nullptr) << c.text;
        json_t *shown = masked_request(request, hidden_of);
        char *dumped = shown != nullptr ? json_dumps(shown, JSON_COMPACT) : nullptr;
        EXPECT_STREQ(dumped, c.masked);
        free(dumped);
        EXPECT_EQ(masked_request(request), nullptr) << "without descriptions no argv is shown";
        dumped = json_dumps(request, JSON_COMPACT);
        EXPECT_STREQ(dumped, c.text) << "the request itself is unchanged";
        free(dumped);
        json_decref(shown);
        json_decref(request);
    }
}

} // namespace
