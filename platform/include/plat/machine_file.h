/*
 * Reading machine-description files (C++ only): the error that a malformed
 * file raises, with the place in the file, the checked integer reader
 * that every description shares, and a holder for the JSON values read. A stand-in catches machine_file_error at
 * its entry point and turns it into its own failure.
 */
#ifndef PLAT_MACHINE_FILE_H
#define PLAT_MACHINE_FILE_H

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <jansson.h>

namespace plat {

/* A JSON value that is released with its holder. */
struct json_release {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_release>;

struct machine_file_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/* Raises the error "<where>: <what>". */
[[noreturn]] inline void machine_file_fail(const std::string &where, const std::string &what)
{
    throw machine_file_error(where + ": " + what);
}

/* Raises the error unless obj is an object whose members are all in allowed. */
inline void machine_file_check_members(const json_t *obj, const std::string &where,
                                       std::initializer_list<const char *> allowed)
{
    if (!json_is_object(obj))
        machine_file_fail(where, "must be an object");
    const char *key;
    json_t *value;
    json_object_foreach(const_cast<json_t *>(obj), key, value) {
        bool known = false;
        for (const char *a : allowed)
            known = known || std::strcmp(a, key) == 0;
        if (!known)
            machine_file_fail(where, std::string("unknown member \"") + key + "\"");
    }
}

/*
 * An integer within the range of T; a decimal text is accepted too, for
 * unsigned 64-bit values above the range of a JSON integer.
 */
template <class T> T machine_file_integer(const json_t *v, const std::string &at)
{
    if (json_is_integer(v)) {
        json_int_t n = json_integer_value(v);
        if (n < 0 && !std::is_signed_v<T>)
            machine_file_fail(at, "must not be negative");
        if (std::is_signed_v<T> ? (n < (json_int_t)std::numeric_limits<T>::min() ||
                                   n > (json_int_t)std::numeric_limits<T>::max())
                                : (uint64_t)n > (uint64_t)std::numeric_limits<T>::max())
            machine_file_fail(at, "out of range");
        return (T)n;
    }
    if (json_is_string(v)) {
        const char *s = json_string_value(v);
        char *end = nullptr;
        errno = 0;
        if constexpr (std::is_signed_v<T>) {
            long long n = std::strtoll(s, &end, 10);
            if (*s == '\0' || *end != '\0' || errno != 0 || n < (long long)std::numeric_limits<T>::min() ||
                n > (long long)std::numeric_limits<T>::max())
                machine_file_fail(at, "not a number in range");
            return (T)n;
        } else {
            unsigned long long n = std::strtoull(s, &end, 10);
            if (*s == '\0' || *s == '-' || *end != '\0' || errno != 0 ||
                n > (unsigned long long)std::numeric_limits<T>::max())
                machine_file_fail(at, "not a number in range");
            return (T)n;
        }
    }
    machine_file_fail(at, "must be an integer or a decimal text");
}

/* The place of a member: "<where>.<key>", or "<key>" at the top level (where ""). */
inline std::string machine_file_place(const std::string &where, const char *key)
{
    return where.empty() ? std::string(key) : where + "." + key;
}

/* A boolean member; absent is false. */
inline bool machine_file_flag(const json_t *obj, const char *key, const std::string &where)
{
    const json_t *v = json_object_get(obj, key);
    if (v == nullptr)
        return false;
    if (!json_is_boolean(v))
        machine_file_fail(machine_file_place(where, key), "must be true or false");
    return json_is_true(v);
}

/* A text of min_len to max_len bytes without NUL bytes. */
inline std::string machine_file_text(const json_t *v, const std::string &at, size_t min_len, size_t max_len)
{
    if (!json_is_string(v))
        machine_file_fail(at, "must be a text");
    std::string s(json_string_value(v), json_string_length(v));
    if (s.find('\0') != std::string::npos)
        machine_file_fail(at, "holds a NUL byte");
    if (s.size() < min_len)
        machine_file_fail(at, min_len == 1 ? std::string("must not be empty")
                                           : "shorter than " + std::to_string(min_len) + " bytes");
    if (s.size() > max_len)
        machine_file_fail(at, "longer than " + std::to_string(max_len) + " bytes");
    return s;
}

/* A required text member (or, with a fallback, an optional one) of min_len to max_len bytes. */
inline std::string machine_file_member_text(const json_t *obj, const char *key, const std::string &where,
                                            size_t min_len, size_t max_len, const char *fallback = nullptr)
{
    const json_t *v = json_object_get(obj, key);
    if (v == nullptr) {
        if (fallback == nullptr)
            machine_file_fail(machine_file_place(where, key), "is missing");
        return fallback;
    }
    return machine_file_text(v, machine_file_place(where, key), min_len, max_len);
}

/* The code a table gives a text value; an unknown text is refused with the table's names. */
template <class T, size_t N>
T machine_file_code(const std::pair<const char *, T> (&table)[N], const json_t *v, const std::string &at)
{
    if (!json_is_string(v))
        machine_file_fail(at, "must be a text");
    for (const auto &[name, code] : table)
        if (std::strcmp(name, json_string_value(v)) == 0)
            return code;
    std::string known;
    for (const auto &[name, code] : table)
        known += std::string(known.empty() ? "" : ", ") + "\"" + name + "\"";
    machine_file_fail(at, std::string("unknown value \"") + json_string_value(v) + "\" (one of " + known + ")");
}

/* Calls fn(element, place) for each element of an array member; absent is empty. */
template <class Fn> void machine_file_each(const json_t *obj, const char *key, const std::string &where, Fn fn)
{
    const json_t *v = json_object_get(obj, key);
    if (v == nullptr)
        return;
    std::string at = machine_file_place(where, key);
    if (!json_is_array(v))
        machine_file_fail(at, "must be an array");
    size_t i;
    json_t *e;
    json_array_foreach(const_cast<json_t *>(v), i, e) fn(e, at + "[" + std::to_string(i) + "]");
}

} // namespace plat

#endif
