// Error stacks: the failures of one request or one snapshot update, newest
// first. A push that cannot be recorded is counted in `missing` instead of
// being lost silently, and shows up as one extra entry in the JSON form.
// Codes are kept as host errno values and translated when rendered.
//
// What a command pushes after its request was parked (parked_waits.h) is
// not logged: that answer is dropped, and the run after the wait logs what
// the request really met.

#include "hmond.h"
#include "outside_text.h"
#include "parked_waits.h"
#include "text_format.h"

#include <errno.h>
#include <string.h>

#include <cstdlib>
#include <string>

#include <plat_errno.h>

namespace {

// An error's text often quotes what a device reported (which need not be
// UTF-8) and what a client asked for, so it becomes JSON as a message.
json_t *error_json(const hmond_error_t *e)
{
    // "o?" turns a time that could not be built into a JSON null, so the entry survives without
    // it. The message has no such fallback: if json_message() fails, the whole pack fails and the
    // caller gets NULL.
    return json_pack("{s:o?,s:s,s:i,s:o}", "errorTime", json_time(&e->error_time), "errorSeverity",
                     error_severity_str(e->error_severity), "errorCode",
                     plat_wire_errno(e->error_code), "errorString",
                     json_message(e->error_string != nullptr ? e->error_string : ""));
}

} // namespace

extern "C" {

// Must succeed before any other call on the stack, since pushing, clearing and copying all lock
// this mutex.
int init_error_stack(hmond_error_stack_t *stack)
{
    stack->errors = nullptr;
    stack->missing = 0;
    return pthread_mutex_init(&stack->mutex, nullptr) == 0 ? 0 : -1;
}

// The stack is emptied first because clear_error_stack() still needs the mutex. No other thread
// may be using the stack by now.
void destroy_error_stack(hmond_error_stack_t *stack)
{
    clear_error_stack(stack);
    pthread_mutex_destroy(&stack->mutex);
}

const char *error_severity_str(hmond_error_severity_t severity)
{
    switch (severity) {
    case HMOND_ERROR_SEVERITY_NOTICE:
        return "NOTICE";
    case HMOND_ERROR_SEVERITY_WARNING:
        return "WARNING";
    case HMOND_ERROR_SEVERITY_ERROR:
        return "ERROR";
    }
    // Reached by a value outside the enumeration, so callers always get a printable string.
    return "UNDEFINED";
}

// Builds one unlinked error, or returns NULL with nothing left allocated. The caller owns the
// result and releases it with free_errors(), which works on a single error because calloc() left
// its next pointer null. The argument list is used up by the call; va_end stays with the caller.
hmond_error_t *vhmond_error(hmond_error_severity_t severity, int code, const struct timeval *time,
                            const char *format, va_list ap)
{
    auto *e = static_cast<hmond_error_t *>(calloc(1, sizeof(hmond_error_t)));
    if (e == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate error\n");
        return nullptr;
    }
    e->error_time = *time;
    e->error_severity = severity;
    e->error_code = code;
    if (vasprintf(&e->error_string, format, ap) < 0) {
        INFO_MSG(INFO_ERROR, "Failed to create error string\n");
        free(e);
        return nullptr;
    }
    return e;
}

hmond_error_t *hmond_error(hmond_error_severity_t severity, int code, const struct timeval *time,
                           const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    hmond_error_t *e = vhmond_error(severity, code, time, format, ap);
    va_end(ap);
    return e;
}

// Frees a whole chain and takes no lock: the caller either holds the mutex of the stack that owns
// the chain or has the chain to itself. The next pointer is read before its record is freed.
void free_errors(hmond_error_t *error)
{
    while (error != nullptr) {
        hmond_error_t *next = error->next;
        free(error->error_string);
        free(error);
        error = next;
    }
}

void stack_error(hmond_error_stack_t *stack, hmond_error_severity_t severity, int code,
                 const char *format, va_list ap)
{
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to obtain error time\n");
        pthread_mutex_lock(&stack->mutex);
        stack->missing++;
        pthread_mutex_unlock(&stack->mutex);
        return;
    }
    // The text is formatted before the mutex is taken, so other users of the stack wait just for
    // the relinking of two pointers or the count.
    hmond_error_t *e = vhmond_error(severity, code, &now, format, ap);
    pthread_mutex_lock(&stack->mutex);
    if (e != nullptr) {
        e->next = stack->errors;
        stack->errors = e;
    } else {
        stack->missing++;
    }
    pthread_mutex_unlock(&stack->mutex);
}

void stack_errorf(hmond_error_stack_t *stack, hmond_error_severity_t severity, int code,
                  const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    stack_error(stack, severity, code, format, ap);
    va_end(ap);
}

void add_worker_error(hmond_worker_t *worker, int code, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // Formatted once into a string because the text is needed twice, for the stack and for the
    // log, and an argument list can be walked just once. It is then passed on through "%s", so a
    // percent sign in it is not taken as a conversion.
    std::string text = vformat(format, ap);
    va_end(ap);
    stack_errorf(&worker->error_stack, HMOND_ERROR_SEVERITY_ERROR, code, "%s", text.c_str());
    parked_waits::request *rs = parked_waits::current();
    if (rs == nullptr || !rs->parked())
        INFO_MSG(INFO_INFO, "Request failed on %s with error %s : %s\n", worker->url, strerror(code),
                 text.c_str());
}

void clear_error_stack(hmond_error_stack_t *stack)
{
    pthread_mutex_lock(&stack->mutex);
    free_errors(stack->errors);
    stack->errors = nullptr;
    stack->missing = 0;
    pthread_mutex_unlock(&stack->mutex);
}

// Replaces the destination's content with a deep copy, so either stack can be cleared afterwards
// without touching the other. Both mutexes are held, source first: the two must be different
// stacks, and two threads must not copy between the same pair in opposite directions.
void copy_error_stack(hmond_error_stack_t *source, hmond_error_stack_t *destination)
{
    pthread_mutex_lock(&source->mutex);
    pthread_mutex_lock(&destination->mutex);
    free_errors(destination->errors);
    destination->errors = nullptr;
    destination->missing = source->missing;
    // Appending at the tail keeps the newest-first order; pushing each copy at the head would
    // reverse it.
    hmond_error_t **tail = &destination->errors;
    for (const hmond_error_t *e = source->errors; e != nullptr; e = e->next) {
        hmond_error_t *copy =
            hmond_error(e->error_severity, e->error_code, &e->error_time, "%s", e->error_string);
        if (copy == nullptr) {
            // A failed copy adds to the count taken over from the source: with 2 missing there and
            // one of three errors not copied, the destination holds two errors and 3 missing. The
            // tail stays put, so the next copy links up without a gap.
            destination->missing++;
            continue;
        }
        *tail = copy;
        tail = &copy->next;
    }
    pthread_mutex_unlock(&destination->mutex);
    pthread_mutex_unlock(&source->mutex);
}

// Returns a new reference, or NULL when the array itself cannot be made. The mutex is not taken
// here, so the caller must see to it that nobody pushes to or clears the stack meanwhile.
json_t *error_stack_json(hmond_error_stack_t *stack)
{
    json_t *array = json_array();
    if (array == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create error stack\n");
        return nullptr;
    }
    for (const hmond_error_t *e = stack->errors; e != nullptr; e = e->next) {
        json_t *obj = error_json(e);
        if (obj == nullptr) {
            INFO_MSG(INFO_WARN, "Failed to create error stack for '%s'\n", e->error_string);
            continue;
        }
        // json_array_append_new() takes over the reference even when it fails, so obj needs no
        // release here.
        if (json_array_append_new(array, obj) != 0)
            INFO_MSG(INFO_WARN, "Failed to add error '%s' to the stack\n", e->error_string);
    }
    // The extra entry comes last, after the oldest error. Its fixed text takes 43 characters and
    // an int at most 11, so 64 bytes hold it with the terminator.
    if (stack->missing > 0) {
        char text[64];
        snprintf(text, sizeof(text), "Error stack is incomplete, missing %d entries", stack->missing);
        json_t *obj = json_pack("{s:o?,s:s,s:i,s:s}", "errorTime", json_now(), "errorSeverity",
                                "WARNING", "errorCode", plat_wire_errno(ENOMEM), "errorString", text);
        if (obj == nullptr || json_array_append_new(array, obj) != 0)
            INFO_MSG(INFO_WARN, "Failed to add missing errors warning to the stack\n");
    }
    return array;
}

} // extern "C"
