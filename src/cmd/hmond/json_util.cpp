// JSON helpers shared by the daemon and its plug-ins: time texts, building,
// merging and diffing objects, selecting members by regular expression,
// de-duplicated arrays, key-name conversion, identifiers, SAS addresses and
// messaging-socket statistics.
//
// They keep no state and touch only the values passed in. Functions whose
// name ends in _new take over the caller's reference to the value, in
// every case; the others leave it with the caller.

#include "hmond.h"

#include <daemon_support.h>

#include <libgen_regex.h>
#include <nanomsg/nn.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The statistic numbers of the socket counters, as the answers document them.
static_assert(NN_STAT_ESTABLISHED_CONNECTIONS == 101 && NN_STAT_ACCEPT_ERRORS == 107 &&
              NN_STAT_CURRENT_CONNECTIONS == 201 && NN_STAT_MESSAGES_SENT == 301 &&
              NN_STAT_BYTES_RECEIVED == 304);

extern "C" {

// Returns nullptr for a missing time or one that cannot be formatted, so callers that pack the
// result need o? to accept it.
json_t *json_time(const struct timeval *tv)
{
    char text[64];
    if (tv == nullptr || !daemon_support::local_time_text(*tv, text, sizeof(text)))
        return nullptr;
    return json_string(text);
}

// Takes the wall clock, which can be set back or forward, so two of these texts are no measure of
// elapsed time.
json_t *json_now(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return nullptr;
    return json_time(&tv);
}

// Passes the count on unchanged as an integer, with no conversion to a date or to seconds.
json_t *hrtime_json(int64_t hrtime)
{
    return json_integer(hrtime);
}

// Collects repeated values under one key: adding 1, 2 and 3 in turn gives 1, then [1,2], then
// [1,2,3]. A value already there that is itself an array is extended, not wrapped, so [1] followed
// by 2 gives [1,2]. Use json_object_add_as_array() where the member has to be an array from the
// first value on.
int json_object_add(json_t *object, const char *key, json_t *value)
{
    if (!json_is_object(object) || key == nullptr || value == nullptr)
        return -1;
    json_t *old = json_object_get(object, key);
    if (old == nullptr)
        return json_object_set(object, key, value);
    if (json_is_array(old))
        return json_array_append(old, value);
    json_t *pair = json_array();
    // The pair takes its own reference to old, so old survives when the pair replaces it under the
    // key. json_decref accepts nullptr, which covers a failed json_array().
    if (pair == nullptr || json_array_append(pair, old) != 0 || json_array_append(pair, value) != 0) {
        json_decref(pair);
        return -1;
    }
    return json_object_set_new(object, key, pair);
}

// json_object_add() takes its own reference when it stores the value, so the caller's can be
// dropped whatever the outcome. A nullptr value gives -1.
int json_object_add_new(json_t *object, const char *key, json_t *value)
{
    int rc = json_object_add(object, key, value);
    json_decref(value);
    return rc;
}

// Adding 1 to an object without the key gives [1], and adding 2 then gives [1,2]. A member that
// exists but is not an array is left as it is and the call returns -1.
int json_object_add_as_array(json_t *object, const char *key, json_t *value)
{
    if (!json_is_object(object) || key == nullptr || value == nullptr)
        return -1;
    json_t *array = json_object_get(object, key);
    if (array == nullptr) {
        array = json_array();
        // The object now owns the new array; the pointer stays usable because the object keeps it
        // alive.
        if (array == nullptr || json_object_set_new(object, key, array) != 0)
            return -1;
    }
    if (!json_is_array(array))
        return -1;
    return json_array_append(array, value);
}

// Merges source into target, going down only where both sides hold an object; elsewhere the source
// value replaces the target's. Merging {"a":{"y":3},"b":[4]} into {"a":{"x":1},"b":2} gives
// {"a":{"x":1,"y":3},"b":[4]}. Values are shared with source, not copied, and after a failure the
// members merged so far stay in target.
int json_object_merge(json_t *target, json_t *source)
{
    if (!json_is_object(target) || !json_is_object(source))
        return -1;
    const char *key;
    json_t *value;
    json_object_foreach(source, key, value) {
        json_t *mine = json_object_get(target, key);
        int rc = json_is_object(mine) && json_is_object(value) ? json_object_merge(mine, value)
                                                              : json_object_set(target, key, value);
        if (rc != 0)
            return -1;
    }
    return 0;
}

} // extern "C"

namespace {

// The difference of current against previous into *out (nullptr when there
// is none); -1 after a failure, already logged. The result object is made
// with the first change: most objects compared have not changed.
int diff_objects(json_t *previous, json_t *current, json_t **out)
{
    *out = nullptr;
    json_t *result = nullptr;
    const char *key;
    json_t *value;
    // Only members of current are visited, so a member that has disappeared is not reported. With
    // {"a":1,"b":{"c":2,"d":3}} before and {"a":1,"b":{"c":2,"d":4}} now, the result is
    // {"b":{"d":4}}.
    json_object_foreach(current, key, value) {
        // If previous is no object, before stays nullptr and each value below counts as new.
        json_t *before = json_is_object(previous) ? json_object_get(previous, key) : nullptr;
        json_t *change = nullptr;
        if (json_is_object(value)) {
            // An object contributes only the changes found inside it, so a new but empty object
            // adds nothing. Arrays are not entered: one differing element reports the whole array.
            if (diff_objects(before, value, &change) != 0) {
                json_decref(result);
                return -1;
            }
        } else if (before == nullptr || !json_equal(before, value)) {
            change = json_incref(value);
        }
        if (change == nullptr)
            continue;
        if (result == nullptr && (result = json_object()) == nullptr) {
            INFO_MSG(INFO_ERROR, "Failed to create diff result\n");
            // change has not been handed over yet, so it is released here. In the next failure
            // json_object_set_new has already consumed it, and only result is left to free.
            json_decref(change);
            return -1;
        }
        if (json_object_set_new(result, key, change) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to add %s to diff result\n", key);
            json_decref(result);
            return -1;
        }
    }
    *out = result;
    return 0;
}

} // namespace

extern "C" {

// Returns a new object the caller owns, or nullptr. nullptr can mean no difference, a current that
// is no object, or a failure, which only the log tells apart. previous may be nullptr, and then
// everything in current counts as changed.
json_t *json_object_diff(json_t *previous, json_t *current)
{
    json_t *result = nullptr;
    if (!json_is_object(current))
        return nullptr;
    diff_objects(previous, current, &result);
    return result;
}

// Returns an array of the values, without their keys, whose key matches the expression; it matches
// anywhere in the key unless it is anchored. No match, a bad expression and a failure all give
// nullptr, so a caller never gets an empty array.
json_t *json_object_get_regexp(json_t *object, const char *expression)
{
    if (!json_is_object(object) || expression == nullptr)
        return nullptr;
    // regcmp takes a list of strings ended by a null pointer; the cast makes sure a pointer is
    // passed through the varargs.
    char *re = regcmp(expression, static_cast<char *>(nullptr));
    if (re == nullptr)
        return nullptr;
    json_t *matches = json_array();
    const char *key;
    json_t *value;
    json_object_foreach(object, key, value) {
        // After a failed append matches is nullptr, and the remaining keys pass without work so
        // that the compiled expression is still freed below.
        if (matches != nullptr && regex(re, key) != nullptr && json_array_append(matches, value) != 0) {
            json_decref(matches);
            matches = nullptr;
        }
    }
    regcmp_free(re);
    if (matches != nullptr && json_array_size(matches) == 0) {
        json_decref(matches);
        matches = nullptr;
    }
    return matches;
}

// Compares with each element in turn, so the cost grows with the array. json_equal compares
// contents, not pointers, and treats integer 1 and real 1.0 as different. A value already present
// counts as success.
int json_array_append_unique(json_t *array, json_t *value)
{
    if (!json_is_array(array) || value == nullptr)
        return -1;
    size_t i;
    json_t *element;
    json_array_foreach(array, i, element) {
        if (json_equal(element, value))
            return 0;
    }
    return json_array_append(array, value);
}

// The reference is dropped even when an equal element was found; an appended value is kept alive
// by the array's own reference.
int json_array_append_unique_new(json_t *array, json_t *value)
{
    int rc = json_array_append_unique(array, value);
    json_decref(value);
    return rc;
}

const char *json_type_str(json_type type)
{
    switch (type) {
    case JSON_OBJECT: return "Object";
    case JSON_ARRAY: return "Array";
    case JSON_STRING: return "String";
    case JSON_INTEGER: return "Integer";
    case JSON_REAL: return "Real";
    case JSON_TRUE: return "True";
    case JSON_FALSE: return "False";
    case JSON_NULL: return "Null";
    default: return "Unknown";
    }
}

// Drops each underscore and capitalises the character after it: max_message_size becomes
// maxMessageSize, and _a becomes A. The text cannot grow, so its own length plus a NUL is enough.
// The caller frees the result with free().
char *underbar_to_camel_case(const char *text)
{
    if (text == nullptr)
        return nullptr;
    char *out = static_cast<char *>(malloc(strlen(text) + 1));
    if (out == nullptr)
        return nullptr;
    char *o = out;
    bool upper_next = false;
    for (const char *t = text; *t != '\0'; t++) {
        if (*t == '_') {
            upper_next = true;
            continue;
        }
        *o++ = upper_next ? static_cast<char>(toupper(static_cast<unsigned char>(*t))) : *t;
        upper_next = false;
    }
    *o = '\0';
    return out;
}

// Puts an underscore before a capital that follows a lower-case letter, and lowers that capital:
// nWorkers becomes n_workers. Other characters are copied as they are, so UUID stays UUID. The
// caller frees the result with free().
char *camel_case_to_underbar(const char *text)
{
    if (text == nullptr)
        return nullptr;
    // At most every other character gains an underscore.
    char *out = static_cast<char *>(malloc(2 * strlen(text) + 1));
    if (out == nullptr)
        return nullptr;
    char *o = out;
    for (const char *t = text; *t != '\0'; t++) {
        unsigned char c = static_cast<unsigned char>(*t);
        if (isupper(c) && t > text && islower(static_cast<unsigned char>(t[-1]))) {
            *o++ = '_';
            *o++ = static_cast<char>(tolower(c));
        } else {
            *o++ = *t;
        }
    }
    *o = '\0';
    return out;
}

char *generate_uuid_str(void)
{
    return daemon_support::new_uuid_text();
}

// json_string copies the text, so the C string is freed here and the caller owns just the JSON
// value.
json_t *generate_uuid_js(void)
{
    char *text = generate_uuid_str();
    if (text == nullptr)
        return nullptr;
    json_t *js = json_string(text);
    free(text);
    return js;
}

// An authority is simply a new UUID, different on each call.
json_t *generate_authority_js(void)
{
    return generate_uuid_js();
}

// Writes 16 lower-case hex digits with leading zeros, so 0x5000c5 gives 00000000005000c5; the 17th
// byte is for the NUL. As text, an address with the top bit set keeps its value, which a signed
// JSON integer could not hold.
json_t *sas_address_json(uint64_t address)
{
    char text[17];
    snprintf(text, sizeof(text), "%016" PRIx64, address);
    return json_string(text);
}

// nn_get_statistic reports failure as the largest 64-bit value. That becomes JSON null here, so an
// unreadable counter can be told from one that is zero.
json_t *nn_socket_stat_json(int sock, int statistic)
{
    uint64_t value = nn_get_statistic(sock, statistic);
    if (value == UINT64_MAX)
        return json_null();
    return json_integer(static_cast<json_int_t>(value));
}

// Returns an object with every counter in the table. On a bad socket the members are still there,
// each JSON null; nullptr is returned only when building the object fails.
json_t *nn_socket_stats_json(int sock)
{
    static const struct {
        const char *name;
        int statistic;
    } stats[] = {
        {"establishedConnections", NN_STAT_ESTABLISHED_CONNECTIONS},
        {"acceptedConnections", NN_STAT_ACCEPTED_CONNECTIONS},
        {"droppedConnections", NN_STAT_DROPPED_CONNECTIONS},
        {"brokenConnections", NN_STAT_BROKEN_CONNECTIONS},
        {"connectErrors", NN_STAT_CONNECT_ERRORS},
        {"bindErrors", NN_STAT_BIND_ERRORS},
        {"acceptErrors", NN_STAT_ACCEPT_ERRORS},
        {"currentConnections", NN_STAT_CURRENT_CONNECTIONS},
        {"messagesSent", NN_STAT_MESSAGES_SENT},
        {"messagesReceived", NN_STAT_MESSAGES_RECEIVED},
        {"bytesSent", NN_STAT_BYTES_SENT},
        {"bytesReceived", NN_STAT_BYTES_RECEIVED},
    };
    json_t *object = json_object();
    if (object == nullptr)
        return nullptr;
    for (const auto &s : stats) {
        if (json_object_set_new(object, s.name, nn_socket_stat_json(sock, s.statistic)) != 0) {
            json_decref(object);
            return nullptr;
        }
    }
    return object;
}

} // extern "C"
