// The request error stack and its JSON form.

#include "xecd.h"

#include <errno.h>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace {

// Pushes three errors with set_err, turns the stack into JSON with error_stack_json and checks
// order, codes, texts and attached data. The last error pushed comes first in the array. On Linux
// ETIMEDOUT is 110 and ENOTSUP is 95, yet the JSON has to carry 145 and 48, the Solaris numbers.
// The stack starts as a null pointer and goes back to null in clear_error_stack.
TEST(XecdErrorStack, NewestFirstWithWireCodesAndData)
{
    xecd_error_t *errors = nullptr;
    hmon_test::StderrCapture capture;
    json_t *data = json_pack("{s:i}", "load", 3);
    ASSERT_EQ(set_err(INFO_ERROR, &errors, EINVAL, nullptr, "first %d", 1), 0);
    ASSERT_EQ(set_err(INFO_WARN, &errors, ETIMEDOUT, data, "second"), 0);
    ASSERT_EQ(set_err(INFO_INFO, &errors, ENOTSUP, nullptr, "%s", ""), 0);
    // The test gives up its reference before the JSON is built, so the stack must hold one of its
    // own for errorData.
    json_decref(data);
    EXPECT_EQ(set_err(INFO_ERROR, nullptr, EINVAL, nullptr, "nowhere"), -1);
    std::string log = capture.text();
    EXPECT_NE(log.find(std::string(strerror(EINVAL)) + " : first 1\n"), std::string::npos) << log;

    json_t *js = error_stack_json(errors);
    ASSERT_EQ(json_array_size(js), 3u);
    struct Want {
        const char *severity;
        int code;
        const char *text;
        bool data;
    };
    const Want want[] = {{"NOTICE", 48, "", false}, {"WARNING", 145, "second", true}, {"ERROR", 22, "first 1", false}};
    for (size_t i = 0; i < 3; i++) {
        json_t *e = json_array_get(js, i);
        const char *key;
        json_t *v;
        std::string order;
        json_object_foreach(e, key, v) order += std::string(key) + ",";
        // The five keys are there in this order for each entry; without data, errorData is a JSON
        // null and not left out.
        EXPECT_EQ(order, "errorTime,errorSeverity,errorCode,errorData,errorString,");
        EXPECT_STREQ(json_string_value(json_object_get(e, "errorSeverity")), want[i].severity);
        EXPECT_EQ(json_integer_value(json_object_get(e, "errorCode")), want[i].code);
        EXPECT_STREQ(json_string_value(json_object_get(e, "errorString")), want[i].text);
        EXPECT_EQ(json_is_object(json_object_get(e, "errorData")), want[i].data);
        EXPECT_EQ(json_is_null(json_object_get(e, "errorData")), !want[i].data);
    }
    json_decref(js);
    clear_error_stack(&errors);
    EXPECT_EQ(errors, nullptr);
}

} // namespace
