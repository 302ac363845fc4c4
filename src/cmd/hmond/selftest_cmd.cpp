// "selfTest": exercises the protocol. It echoes typed arguments, injects
// errors, returns the request's data (optionally repeated) and can delay
// its answer. The repetition and the delay are bounded so that a client
// can neither build an answer larger than the maximum message size nor
// hold a worker for long.

#include "hmond.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <plat_errno.h>

namespace {

// In microseconds, the unit usleep() takes, so 5000000 is the longest sleep that a request can ask
// for.
constexpr uint32_t MAX_DELAY_US = 5000000;  // five seconds
// Applies even when the message size sets no bound, so the array built in return_data() stays
// finite.
constexpr int64_t MAX_DATA_COPIES = 100000;

// Drops one reference rather than freeing outright, so a value that is also held elsewhere
// survives the end of the json_ptr.
struct json_ref {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_ref>;

// A getter result other than 0 means there is nothing to echo, and that member is skipped without
// an error. False means an error has already been pushed, so the caller just returns.
bool echo_typed_args(hmond_worker_t *w, json_t *request, json_t *result)
{
    boolean_t b;
    const char *s;
    int64_t i;
    if (get_bool_arg(request, "testBool", &b) == 0) {
        INFO_MSG(INFO_INFO, "Got selfTest testBool arg %s\n", b ? "True" : "False");
        // json_object_set_new() takes over the new value's reference even when it fails, so the
        // error branches have nothing to release. It also fails on a NULL value, which brings a
        // failed allocation into the same branch.
        if (json_object_set_new(result, "testBool", json_boolean(b)) != 0) {
            add_worker_error(w, ENOMEM, "Failed to set testBool argument in response");
            return false;
        }
    }
    if (get_string_arg(request, "testString", &s) == 0) {
        INFO_MSG(INFO_INFO, "Got selfTest testString arg \"%s\"\n", s);
        if (json_object_set_new(result, "testString", json_string(s)) != 0) {
            add_worker_error(w, ENOMEM, "Failed to set testString argument in response");
            return false;
        }
    }
    if (get_int64_arg(request, "testInteger", &i) == 0) {
        INFO_MSG(INFO_INFO, "Got selfTest testInteger arg %lld\n", (long long)i);
        if (json_object_set_new(result, "testInteger", json_integer(i)) != 0) {
            add_worker_error(w, ENOMEM, "Failed to set testInteger argument in response");
            return false;
        }
    }
    // "testArgument" may have any of three types, tried in turn until one getter accepts it. If
    // none does, arg stays NULL and nothing is echoed.
    json_t *arg = nullptr;
    if (get_bool_arg(request, "testArgument", &b) == 0) {
        INFO_MSG(INFO_INFO, "Got selfTest testArgument boolean arg %s\n", b ? "True" : "False");
        arg = json_boolean(b);
    } else if (get_string_arg(request, "testArgument", &s) == 0) {
        INFO_MSG(INFO_INFO, "Got selfTest testArgument string arg %s\n", s);
        arg = json_string(s);
    } else if (get_int64_arg(request, "testArgument", &i) == 0) {
        INFO_MSG(INFO_INFO, "Got selfTest testArgument integer arg %lld\n", (long long)i);
        arg = json_integer(i);
    }
    if (arg != nullptr && json_object_set_new(result, "testArgument", arg) != 0) {
        add_worker_error(w, ENOMEM, "Failed to set testArgument argument in response");
        return false;
    }
    return true;
}

// Pushes the injected "code:text" errors, stopping at a malformed item.
void inject_errors(hmond_worker_t *w, const char *errors)
{
    // strtok_r() and the colon split below write into the string, so they work on a copy and leave
    // the request's own text intact.
    char *list = strdup(errors);
    if (list == nullptr) {
        add_worker_error(w, ENOMEM, "Failed to duplicate errors string");
        return;
    }
    char *save = nullptr;
    // For "5:disk,x,7:net" this pushes code 5 (after plat_host_errno) with text "disk", then
    // EINVAL for "x", and never reaches "7:net". Empty items between commas are skipped by
    // strtok_r().
    for (char *item = strtok_r(list, ",", &save); item != nullptr; item = strtok_r(nullptr, ",", &save)) {
        // Only the first colon splits the item, so the text may contain colons but no commas.
        char *colon = strchr(item, ':');
        if (colon == nullptr || colon == item) {
            add_worker_error(w, EINVAL, "Invalid error '%s' specified", item);
            break;
        }
        *colon = '\0';
        // The code is given as the wire carries it.
        add_worker_error(w, plat_host_errno(atoi(item)), "%s", colon + 1);
    }
    free(list);
}

// The largest number of copies of data that fits the maximum message size.
int64_t max_copies(hmond_state_t *h, json_t *data)
{
    // A negative limit means no maximum message size is set.
    if (h->max_msgsz < 0)
        return MAX_DATA_COPIES;
    // With no buffer, json_dumpb() only reports the size needed. The extra byte is for the comma
    // between copies and keeps the divisor above zero. {"a":1} takes 7 + 1 = 8 bytes, so a limit
    // of 1000 allows 125 copies.
    size_t one = json_dumpb(data, nullptr, 0, JSON_COMPACT) + 1;
    return std::min<int64_t>(MAX_DATA_COPIES, (int64_t)h->max_msgsz / (int64_t)one);
}

// With "dataCopies" the answer is an array, even for one copy; without it, the data itself is
// returned. A request with neither argument succeeds and sets nothing.
bool return_data(hmond_worker_t *w, json_t *request, json_t *result)
{
    // Borrowed from the request, so it is not released here.
    json_t *data = json_object_get(request, "data");
    int64_t copies;
    json_t *out = nullptr;
    if (get_int64_arg(request, "dataCopies", &copies) == 0) {
        // The size check needs data to measure. Without data, a count of 1 or more passes here and
        // gets the more precise error below.
        if (copies < 1 || (data != nullptr && copies > max_copies(w->hmond, data))) {
            add_worker_error(w, EINVAL, "Invalid value for dataCopies");
            return false;
        }
        if (data == nullptr) {
            add_worker_error(w, EINVAL, "No return data to copy");
            return false;
        }
        out = json_array();
        // Each slot takes another reference to the same value, so memory grows by one pointer per
        // copy; the full size appears only when the answer is serialized. A failed append clears
        // out, which ends the loop.
        for (int64_t i = 0; out != nullptr && i < copies; i++)
            if (json_array_append(out, data) != 0) {
                json_decref(out);
                out = nullptr;
            }
        if (out == nullptr) {
            add_worker_error(w, ENOMEM, "Failed to repeat return data");
            return false;
        }
    } else if (data != nullptr) {
        INFO_MSG(INFO_INFO, "Got selfTest request data\n");
        // A shallow copy: the top level is new, but nested values are shared with the request.
        if ((out = json_copy(data)) == nullptr) {
            add_worker_error(w, ENOMEM, "Failed to set return data");
            return false;
        }
    }
    if (out != nullptr && json_object_set_new(result, "data", out) != 0) {
        add_worker_error(w, ENOMEM, "Failed to set data argument in response");
        return false;
    }
    return true;
}

} // namespace

extern "C" void cmd_selftest(hmond_worker_t *w, hmond_snapshot_manager_t *, json_t *request, json_t *response)
{
    INFO_MSG(INFO_INFO, "Got selfTest command on worker %s\n", w->url);
    json_ptr result(json_object());
    if (!result) {
        add_worker_error(w, ENOMEM, "Failed to allocate response data for selfTest command");
        return;
    }
    if (!echo_typed_args(w, request, result.get()))
        return;
    const char *errors;
    // Injected errors end the command: no data, delay or response object follows, and the echoed
    // arguments are dropped with result.
    if (get_string_arg(request, "errors", &errors) == 0) {
        inject_errors(w, errors);
        return;
    }
    if (!return_data(w, request, result.get()))
        return;
    int64_t delay;
    if (get_int64_arg(request, "delay", &delay) == 0) {
        uint32_t us = (uint32_t)delay;
        if (us > MAX_DELAY_US) {
            add_worker_error(w, EINVAL, "Invalid value for delay");
            return;
        }
        // The result is ignored, so a signal that cuts the sleep short only makes the answer come
        // sooner.
        usleep(us);
    }
    // Ownership passes to json_object_set_new() whether it succeeds or not, hence release() rather
    // than get().
    if (json_object_set_new(response, "response", result.release()) != 0)
        add_worker_error(w, ENOMEM, "Failed to return selfTest object");
}
