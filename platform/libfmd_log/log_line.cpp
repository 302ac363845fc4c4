// Decoding one line of a log. The line must be exactly one JSON object
// with a "time" of two integers (seconds, and nanoseconds below one
// billion) and a non-empty "class" text; an optional "xrefs" is an array of
// records of the same shape (without xrefs of their own). Every other
// member becomes a pair of the record's name-value list:
//
//   text             STRING           true, false     BOOLEAN_VALUE
//   integer < 0      INT64            integer >= 0    UINT64
//   real number      DOUBLE           null            BOOLEAN (a name alone)
//   object           NVLIST           array           an array of one of the
//                                                     types above (integers:
//                                                     INT64 if any is negative)
//
// An empty array is an empty STRING_ARRAY. Mixed or nested arrays, empty
// member names, and texts or names with a NUL byte make the record damaged,
// as do objects nested deeper than a name-value list may be.

#include "log_line.h"

#include <jansson.h>

#include <cstring>
#include <limits>
#include <new>

namespace fmd_log_line {

namespace {

struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

constexpr int MAX_DEPTH = NVLIST_MAX_DEPTH - 1; // the record's own list is one level

// nvlist calls return 0 or an errno value; ENOMEM is the one that is not
// the record's fault.
bool added(int rc)
{
    if (rc == ENOMEM)
        throw std::bad_alloc();
    return rc == 0;
}

bool to_nvlist(const json_t *obj, int depth, nvlist_ptr &out, std::initializer_list<const char *> skip);

nvlist_ptr new_list()
{
    nvlist_t *nvl = nullptr;
    if (nvlist_alloc(&nvl, NV_UNIQUE_NAME, 0) != 0)
        throw std::bad_alloc();
    return nvlist_ptr(nvl);
}

bool plain_text(const json_t *s)
{
    return std::strlen(json_string_value(s)) == json_string_length(s);
}

bool add_integers(nvlist_t *nvl, const char *name, const json_t *arr)
{
    size_t n = json_array_size(arr);
    bool negative = false;
    for (size_t i = 0; i < n; i++)
        negative = negative || json_integer_value(json_array_get(arr, i)) < 0;
    if (negative) {
        std::vector<int64_t> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = json_integer_value(json_array_get(arr, i));
        return added(nvlist_add_int64_array(nvl, name, v.data(), (uint_t)n));
    }
    std::vector<uint64_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint64_t)json_integer_value(json_array_get(arr, i));
    return added(nvlist_add_uint64_array(nvl, name, v.data(), (uint_t)n));
}

bool add_array(nvlist_t *nvl, const char *name, const json_t *arr, int depth)
{
    size_t n = json_array_size(arr);
    if (n > std::numeric_limits<uint_t>::max())
        return false;
    if (n == 0)
        return added(nvlist_add_string_array(nvl, name, nullptr, 0));
    int type = json_typeof(json_array_get(arr, 0));
    for (size_t i = 1; i < n; i++) {
        int t = json_typeof(json_array_get(arr, i));
        bool both_booleans = (t == JSON_TRUE || t == JSON_FALSE) && (type == JSON_TRUE || type == JSON_FALSE);
        if (t != type && !both_booleans)
            return false;
    }
    switch (type) {
    case JSON_INTEGER: return add_integers(nvl, name, arr);
    case JSON_STRING: {
        std::vector<char *> v(n);
        for (size_t i = 0; i < n; i++) {
            const json_t *s = json_array_get(arr, i);
            if (!plain_text(s))
                return false;
            v[i] = const_cast<char *>(json_string_value(s));
        }
        return added(nvlist_add_string_array(nvl, name, v.data(), (uint_t)n));
    }
    case JSON_TRUE:
    case JSON_FALSE: {
        std::vector<boolean_t> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = json_is_true(json_array_get(arr, i)) ? B_TRUE : B_FALSE;
        return added(nvlist_add_boolean_array(nvl, name, v.data(), (uint_t)n));
    }
    case JSON_OBJECT: {
        if (depth >= MAX_DEPTH)
            return false;
        std::vector<nvlist_ptr> lists(n);
        std::vector<nvlist_t *> v(n);
        for (size_t i = 0; i < n; i++) {
            if (!to_nvlist(json_array_get(arr, i), depth + 1, lists[i], {}))
                return false;
            v[i] = lists[i].get();
        }
        return added(nvlist_add_nvlist_array(nvl, name, v.data(), (uint_t)n));
    }
    default: return false; // reals, nulls and arrays are not array elements
    }
}

bool add_member(nvlist_t *nvl, const char *name, const json_t *v, int depth)
{
    switch (json_typeof(v)) {
    case JSON_STRING: return plain_text(v) && added(nvlist_add_string(nvl, name, json_string_value(v)));
    case JSON_TRUE: return added(nvlist_add_boolean_value(nvl, name, B_TRUE));
    case JSON_FALSE: return added(nvlist_add_boolean_value(nvl, name, B_FALSE));
    case JSON_NULL: return added(nvlist_add_boolean(nvl, name));
    case JSON_REAL: return added(nvlist_add_double(nvl, name, json_real_value(v)));
    case JSON_INTEGER: {
        json_int_t i = json_integer_value(v);
        return i < 0 ? added(nvlist_add_int64(nvl, name, i)) : added(nvlist_add_uint64(nvl, name, (uint64_t)i));
    }
    case JSON_OBJECT: {
        if (depth >= MAX_DEPTH)
            return false;
        nvlist_ptr inner;
        return to_nvlist(v, depth + 1, inner, {}) && added(nvlist_add_nvlist(nvl, name, inner.get()));
    }
    case JSON_ARRAY: return add_array(nvl, name, v, depth);
    }
    return false;
}

bool to_nvlist(const json_t *obj, int depth, nvlist_ptr &out, std::initializer_list<const char *> skip)
{
    out = new_list();
    const char *key;
    json_t *v;
    json_object_foreach(const_cast<json_t *>(obj), key, v) {
        bool skipped = false;
        for (const char *s : skip)
            skipped = skipped || std::strcmp(s, key) == 0;
        if (skipped)
            continue;
        if (*key == '\0' || !add_member(out.get(), key, v, depth))
            return false;
    }
    return true;
}

bool time_of(const json_t *t, Record &out)
{
    if (!json_is_array(t) || json_array_size(t) != 2)
        return false;
    const json_t *s = json_array_get(t, 0), *ns = json_array_get(t, 1);
    if (!json_is_integer(s) || !json_is_integer(ns))
        return false;
    json_int_t sec = json_integer_value(s), nsec = json_integer_value(ns);
    if (sec < 0 || nsec < 0 || nsec > 999999999)
        return false;
    out.sec = (uint64_t)sec;
    out.nsec = (uint64_t)nsec;
    return true;
}

bool record(const json_t *obj, bool top, Record &out)
{
    if (!json_is_object(obj) || !time_of(json_object_get(obj, "time"), out))
        return false;
    const json_t *cls = json_object_get(obj, "class");
    if (!json_is_string(cls) || json_string_length(cls) == 0 || !plain_text(cls))
        return false;
    out.cls = json_string_value(cls);
    const json_t *xrefs = json_object_get(obj, "xrefs");
    if (xrefs != nullptr) {
        if (!top || !json_is_array(xrefs) || json_array_size(xrefs) > UINT32_MAX)
            return false;
        out.xrefs.resize(json_array_size(xrefs));
        for (size_t i = 0; i < out.xrefs.size(); i++)
            if (!record(json_array_get(xrefs, i), false, out.xrefs[i]))
                return false;
    }
    return to_nvlist(obj, 0, out.nvl, {"time", "class", "xrefs"});
}

} // namespace

bool decode(const char *line, size_t len, Record &out)
{
    json_error_t err;
    json_ptr root(json_loadb(line, len, JSON_REJECT_DUPLICATES, &err));
    return root != nullptr && record(root.get(), true, out);
}

fmd_log_record_t face(const Record &rec, bool with_xrefs, std::vector<fmd_log_record_t> &xref_faces)
{
    fmd_log_record_t f{};
    f.rec_nvl = rec.nvl.get();
    f.rec_class = rec.cls.c_str();
    f.rec_sec = rec.sec;
    f.rec_nsec = rec.nsec;
    xref_faces.clear();
    if (with_xrefs && !rec.xrefs.empty()) {
        std::vector<fmd_log_record_t> unused;
        for (const Record &x : rec.xrefs)
            xref_faces.push_back(face(x, false, unused));
        f.rec_xrefs = xref_faces.data();
        f.rec_nrefs = (uint32_t)xref_faces.size();
    }
    return f;
}

} // namespace fmd_log_line
