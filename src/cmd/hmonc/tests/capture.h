// Test helpers: what a printer writes to a stream, and what the logging
// facility writes to standard error meanwhile.
#ifndef HMONC_TEST_CAPTURE_H
#define HMONC_TEST_CAPTURE_H

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <jansson.h>
#include <libhmond.h>

namespace hmonc_test {

/* Everything fn writes to the stream it is given. */
inline std::string stream_output(const std::function<void(FILE *)> &fn)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *stream = open_memstream(&buf, &len);
    fn(stream);
    fclose(stream);
    std::string out(buf, len);
    free(buf);
    return out;
}

/*
 * Runs fn and returns the log lines it wrote. A distinct line is logged
 * first, so the facility's suppression of repeated lines never hides a
 * message that an earlier case logged too.
 */
inline std::string log_output(const std::function<void()> &fn)
{
    static int n = 0;
    ::testing::internal::CaptureStderr();
    print_info(INFO_ERROR, "-- case %d\n", ++n);
    fn();
    std::string out = ::testing::internal::GetCapturedStderr();
    size_t nl = out.find('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1);
}

/* The JSON text parsed (any value), or a failed assertion. */
inline json_t *parse(const std::string &text)
{
    json_error_t err;
    json_t *js = json_loads(text.c_str(), JSON_DECODE_ANY, &err);
    EXPECT_NE(js, nullptr) << text << ": " << err.text;
    return js;
}

} // namespace hmonc_test

#endif
