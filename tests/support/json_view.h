/*
 * Reading answers in end-to-end tests: an owning holder for a JSON value and
 * small accessors that never crash on a missing member (a missing text reads
 * "<not a text>", a missing member NULL), so a failed expectation shows what
 * was there instead of ending the test.
 */
#ifndef HMON_TEST_JSON_VIEW_H
#define HMON_TEST_JSON_VIEW_H

#include <string>
#include <vector>

#include <jansson.h>

namespace hmon_test {

/* Holds one reference; out() hands a slot to a function that returns a new reference. */
struct JsonRef {
    json_t *j = nullptr;
    JsonRef() = default;
    explicit JsonRef(json_t *v) : j(v) {}
    JsonRef(JsonRef &&other) noexcept : j(other.j) { other.j = nullptr; }
    JsonRef(const JsonRef &) = delete;
    JsonRef &operator=(const JsonRef &) = delete;
    JsonRef &operator=(JsonRef &&other) noexcept
    {
        if (this != &other) {
            json_decref(j);
            j = other.j;
            other.j = nullptr;
        }
        return *this;
    }
    ~JsonRef() { json_decref(j); }
    json_t **out()
    {
        json_decref(j);
        j = nullptr;
        return &j;
    }
    json_t *operator->() const { return j; }
    json_t *get() const { return j; }
    /* A member of the object held, or NULL. */
    json_t *operator[](const char *key) const { return json_object_get(j, key); }
};

inline std::string str(json_t *v)
{
    const char *s = json_string_value(v);
    return s != nullptr ? s : "<not a text>";
}

/* The member at a dotted path ("response.errors"), or NULL. */
inline json_t *member(json_t *object, const std::string &path)
{
    json_t *v = object;
    size_t start = 0;
    while (v != nullptr && start <= path.size()) {
        size_t dot = path.find('.', start);
        v = json_object_get(v, path.substr(start, dot - start).c_str());
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return v;
}

/* An object's member names in order. */
inline std::vector<std::string> keys(json_t *object)
{
    std::vector<std::string> out;
    const char *k;
    json_t *v;
    json_object_foreach(object, k, v) out.push_back(k);
    return out;
}

/* An array's elements as texts. */
inline std::vector<std::string> texts(json_t *array)
{
    std::vector<std::string> out;
    size_t i;
    json_t *v;
    json_array_foreach(array, i, v) out.push_back(str(v));
    return out;
}

} // namespace hmon_test

#endif
