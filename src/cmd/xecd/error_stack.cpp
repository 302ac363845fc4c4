// A request's error stack: newest first, owned by one request on one
// thread, without a lock. Codes are kept as host errno values and rendered
// with the platform's values; the log line carries the host's text.

#include "xecd.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>

#include <plat_errno.h>

namespace {

// Builds, logs, renders and frees the linked list of errors that a request collects. set_err
// formats its message through stack_error, which stamps the time, and stack_formatted_error links
// the entry in at the head; the log line is then written from that stored text. error_stack_json
// walks the list without changing it, and clear_error_stack frees the entries with what they own.
const char *severity_text(xecd_error_severity_t severity)
{
    switch (severity) {
    case XECD_ERROR_SEVERITY_NOTICE:
        return "NOTICE";
    case XECD_ERROR_SEVERITY_WARNING:
        return "WARNING";
    case XECD_ERROR_SEVERITY_ERROR:
        return "ERROR";
    }
    return "UNDEFINED";
}

xecd_error_severity_t severity_for(info_level_t lvl)
{
    // INFO_ERROR and every level numbered below it count as ERROR; above it, all but INFO_WARN
    // become NOTICE.
    if (lvl <= INFO_ERROR)
        return XECD_ERROR_SEVERITY_ERROR;
    return lvl == INFO_WARN ? XECD_ERROR_SEVERITY_WARNING : XECD_ERROR_SEVERITY_NOTICE;
}

json_t *error_json(xecd_error_t *e)
{
    // "o" hands over the new time value, while "O" adds a reference to the data, so the entry
    // keeps its own. A missing text becomes "" because "s" rejects NULL.
    return json_pack("{s:o,s:s,s:i,s:O,s:s}", "errorTime", json_time(&e->error_time), "errorSeverity",
                     severity_text(e->error_severity), "errorCode", plat_wire_errno(e->error_code), "errorData",
                     e->error_data_js != nullptr ? e->error_data_js : json_null(), "errorString",
                     e->error_string != nullptr ? e->error_string : "");
}

} // namespace

extern "C" {

// Takes over error_string whatever the result: a failed allocation frees it here, so the caller
// must not.
int stack_formatted_error(xecd_error_t **errors, struct timeval *error_time, xecd_error_severity_t severity,
                          int error_code, json_t *error_data_js, char *error_string)
{
    auto *e = static_cast<xecd_error_t *>(calloc(1, sizeof(xecd_error_t)));
    if (e == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate error\n");
        free(error_string);
        return -1;
    }
    e->error_time = *error_time;
    e->error_string = error_string;
    e->error_severity = severity;
    e->error_code = error_code;
    // The entry holds its own reference, so callers still release theirs afterwards, as
    // wait_for_contract does with its statistics.
    e->error_data_js = json_incref(error_data_js);
    e->next = *errors;
    *errors = e;
    return 0;
}

int stack_error(xecd_error_t **errors, xecd_error_severity_t severity, int error_code, json_t *error_data_js,
                const char *format, va_list ap)
{
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to obtain error time\n");
        return -1;
    }
    char *text = nullptr;
    if (vasprintf(&text, format, ap) < 0) {
        INFO_MSG(INFO_ERROR, "Failed to create error string\n");
        return -1;
    }
    return stack_formatted_error(errors, &now, severity, error_code, error_data_js, text);
}

int set_err(info_level_t lvl, xecd_error_t **errors, int error_code, json_t *error_data_js, const char *format, ...)
{
    // With a null errors pointer the message is neither stacked nor logged.
    if (errors == nullptr)
        return -1;
    va_list ap;
    va_start(ap, format);
    int rc = stack_error(errors, severity_for(lvl), error_code, error_data_js, format, ap);
    va_end(ap);
    if (rc != 0)
        return -1;
    // After success the head is the entry just made.
    const char *text = (*errors)->error_string;
    const char *sep = text != nullptr && *text != '\0' ? " : " : "";
    INFO_MSG(lvl, "%s%s%s\n", strerror(error_code), sep, text != nullptr ? text : "");
    return 0;
}

void clear_error_stack(xecd_error_t **errors)
{
    while (errors != nullptr && *errors != nullptr) {
        // The head is unlinked before it is freed, so *errors ends as NULL and a second call does
        // nothing.
        xecd_error_t *e = *errors;
        *errors = e->next;
        free(e->error_string);
        json_decref(e->error_data_js);
        free(e);
    }
}

json_t *error_stack_json(xecd_error_t *errors)
{
    json_t *array = json_array();
    if (array == nullptr) {
        INFO_MSG(INFO_ERROR, "Unable to create error stack\n");
        return nullptr;
    }
    for (xecd_error_t *e = errors; e != nullptr; e = e->next) {
        json_t *object = error_json(e);
        // An entry that cannot be rendered is left out; the others are still reported.
        if (object == nullptr) {
            INFO_MSG(INFO_WARN, "Unable to create error stack for %s\n", e->error_string);
            continue;
        }
        // The append takes over object even when it fails, so nothing is released here.
        if (json_array_append_new(array, object) != 0)
            INFO_MSG(INFO_WARN, "Unable to add error %s to the sstack\n", e->error_string);
    }
    return array;
}

} // extern "C"
