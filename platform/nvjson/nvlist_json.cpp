// Typed JSON members to name-value lists and back. Reading dispatches on
// the data-type code of the member's type name, so every type the list
// library knows is read the same way wherever a description holds a list;
// writing is the exact reverse, so `simctl nvlist unpack` prints what
// `simctl nvlist pack` reads.

#include "nvlist_json.h"

#include <plat/machine_file.h>

#include <cinttypes>
#include <cmath>
#include <memory>
#include <new>
#include <set>
#include <vector>

namespace plat {

namespace {

using plat::json_ptr;

// Converts between a name-value list and a JSON array of members, each an object with "name" and
// one key that is the type's name. Reading goes from nvlist_from_typed_json() through
// typed_json_member() to nvlist_add_typed_value(), which calls back for nested lists; writing
// mirrors it, with members_json() and value_json() calling each other. Both carry a place string
// that grows with the depth. Failures leave as exceptions, through this function for bad content
// and as std::bad_alloc for lack of memory, so half-built results sit in owning pointers until
// release().
[[noreturn]] void fail(const std::string &at, const std::string &what)
{
    machine_file_fail(at, what);
}

// Indexes count from 0: the third element of "members" is "members[2]".
std::string item(const std::string &at, size_t i)
{
    return at + "[" + std::to_string(i) + "]";
}

// A failed add: out of memory, or a value the list refuses.
void stored(int rc, const std::string &at)
{
    // Lack of memory is kept apart so that it is not blamed on a place in the description. The
    // list functions return the error code itself, which strerror turns into words.
    if (rc == ENOMEM)
        throw std::bad_alloc();
    if (rc != 0)
        fail(at, std::string("cannot be stored: ") + std::strerror(rc));
}

// Must come before a loop over the elements: json_array_size() gives 0 for anything that is no
// array, so a wrong type would otherwise pass as an empty array.
const json_t *array(const json_t *v, const std::string &at)
{
    if (!json_is_array(v))
        fail(at, "must be an array");
    return v;
}

// Strict on purpose of the format: 0, 1 and "true" are refused, only the two JSON literals count.
bool boolean(const json_t *v, const std::string &at)
{
    if (!json_is_boolean(v))
        fail(at, "must be true or false");
    return json_is_true(v);
}

// Whole numbers are accepted too, so 3 reads as 3.0. An integer beyond 2^53 may be rounded, as a
// double cannot hold each of them.
double real(const json_t *v, const std::string &at)
{
    if (!json_is_number(v))
        fail(at, "must be a number");
    return json_number_value(v);
}

// Converts every element with get, which receives the element's own place, and only then calls add
// once. A bad element therefore throws before the list is touched. An empty array is stored as an
// array of length 0.
template <class T, class Get>
void add_array(nvlist_t *l, const char *name, const json_t *v, const std::string &at, Get get,
               int (*add)(nvlist_t *, const char *, T *, uint_t))
{
    array(v, at);
    std::vector<T> values;
    for (size_t i = 0; i < json_array_size(v); i++)
        values.push_back(get(json_array_get(v, i), item(at, i)));
    stored(add(l, name, values.data(), static_cast<uint_t>(values.size())), at);
}

// One reader serves all widths: T selects both the integer conversion and the matching add
// function, so the two cannot disagree.
template <class T>
void add_ints(nvlist_t *l, const char *name, const json_t *v, const std::string &at,
              int (*add)(nvlist_t *, const char *, T *, uint_t))
{
    add_array<T>(l, name, v, at, machine_file_integer<T>, add);
}

// ---- Writing ------------------------------------------------------------

json_t *made(json_t *v)
{
    // The jansson constructors return null when memory runs out. Only calls that cannot fail for
    // another reason belong here; text from a list goes through text_json() instead.
    if (v == nullptr)
        throw std::bad_alloc();
    return v;
}

json_t *integer_json(int64_t v)
{
    return made(json_integer(static_cast<json_int_t>(v)));
}

// JSON integers are signed 64-bit in jansson, so larger values are written as decimal text:
// 9223372036854775807 stays a number, 9223372036854775808 becomes a string. The longest has 20
// digits, which the buffer holds with room to spare.
json_t *integer_json(uint64_t v)
{
    if (v <= static_cast<uint64_t>(INT64_MAX))
        return integer_json(static_cast<int64_t>(v));
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRIu64, v);
    return made(json_string(text));
}

// json_string() checks the encoding and returns null for bytes that are not UTF-8. Names and
// strings in a list may hold such bytes, so the null is reported with its place.
json_t *text_json(const char *s, const std::string &at)
{
    json_t *t = json_string(s);
    if (t == nullptr)
        fail(at, "text is not valid UTF-8");
    return t;
}

// Wide chooses the integer_json() overload, as a narrow T would convert equally well to both and
// be ambiguous. It is int64_t wherever the values fit and uint64_t for uint64 alone. get must
// match the pair's type, since its result is not looked at; the array it yields belongs to the
// list and is not freed.
template <class T, class Wide>
json_t *ints_json(nvpair_t *p, int (*get)(nvpair_t *, T **, uint_t *))
{
    T *v = nullptr;
    uint_t n = 0;
    get(p, &v, &n);
    json_ptr a(made(json_array()));
    for (uint_t i = 0; i < n; i++)
        json_array_append_new(a.get(), integer_json(static_cast<Wide>(v[i])));
    return a.release();
}

template <class T, class Wide> json_t *int_json(nvpair_t *p, int (*get)(nvpair_t *, T *))
{
    T v{};
    get(p, &v);
    return integer_json(static_cast<Wide>(v));
}

json_t *members_json(nvlist_t *list, const std::string &at);

// Returns the bare value, owned by the caller; members_json() adds the name and type around it.
json_t *value_json(nvpair_t *p, const std::string &at)
{
    switch (nvpair_type(p)) {
    // This type carries no value, its presence is the information. It is written as true, the one
    // value that nvlist_add_typed_value() accepts for it.
    case DATA_TYPE_BOOLEAN: return json_true();
    case DATA_TYPE_BOOLEAN_VALUE: {
        boolean_t b = B_FALSE;
        nvpair_value_boolean_value(p, &b);
        return json_boolean(b != B_FALSE);
    }
    case DATA_TYPE_BYTE: return int_json<uchar_t, int64_t>(p, nvpair_value_byte);
    case DATA_TYPE_INT8: return int_json<int8_t, int64_t>(p, nvpair_value_int8);
    case DATA_TYPE_UINT8: return int_json<uint8_t, int64_t>(p, nvpair_value_uint8);
    case DATA_TYPE_INT16: return int_json<int16_t, int64_t>(p, nvpair_value_int16);
    case DATA_TYPE_UINT16: return int_json<uint16_t, int64_t>(p, nvpair_value_uint16);
    case DATA_TYPE_INT32: return int_json<int32_t, int64_t>(p, nvpair_value_int32);
    case DATA_TYPE_UINT32: return int_json<uint32_t, int64_t>(p, nvpair_value_uint32);
    case DATA_TYPE_INT64: return int_json<int64_t, int64_t>(p, nvpair_value_int64);
    case DATA_TYPE_UINT64: return int_json<uint64_t, uint64_t>(p, nvpair_value_uint64);
    case DATA_TYPE_HRTIME: return int_json<hrtime_t, int64_t>(p, nvpair_value_hrtime);
    case DATA_TYPE_DOUBLE: {
        double d = 0;
        nvpair_value_double(p, &d);
        // json_real() returns null for such values, which made() would take for lack of memory.
        if (!std::isfinite(d))
            fail(at, "is a double that JSON cannot hold (not a number or infinite)");
        return made(json_real(d));
    }
    case DATA_TYPE_STRING: {
        char *s = nullptr;
        nvpair_value_string(p, &s);
        return text_json(s, at);
    }
    case DATA_TYPE_NVLIST: {
        // The nested list still belongs to the pair, so it is read in place and not freed.
        nvlist_t *l = nullptr;
        nvpair_value_nvlist(p, &l);
        return members_json(l, at);
    }
    case DATA_TYPE_BOOLEAN_ARRAY: {
        boolean_t *v = nullptr;
        uint_t n = 0;
        nvpair_value_boolean_array(p, &v, &n);
        json_ptr a(made(json_array()));
        // json_boolean() hands out jansson's constant values, which are not allocated, so made()
        // is not needed.
        for (uint_t i = 0; i < n; i++)
            json_array_append_new(a.get(), json_boolean(v[i] != B_FALSE));
        return a.release();
    }
    case DATA_TYPE_BYTE_ARRAY: return ints_json<uchar_t, int64_t>(p, nvpair_value_byte_array);
    case DATA_TYPE_INT8_ARRAY: return ints_json<int8_t, int64_t>(p, nvpair_value_int8_array);
    case DATA_TYPE_UINT8_ARRAY: return ints_json<uint8_t, int64_t>(p, nvpair_value_uint8_array);
    case DATA_TYPE_INT16_ARRAY: return ints_json<int16_t, int64_t>(p, nvpair_value_int16_array);
    case DATA_TYPE_UINT16_ARRAY: return ints_json<uint16_t, int64_t>(p, nvpair_value_uint16_array);
    case DATA_TYPE_INT32_ARRAY: return ints_json<int32_t, int64_t>(p, nvpair_value_int32_array);
    case DATA_TYPE_UINT32_ARRAY: return ints_json<uint32_t, int64_t>(p, nvpair_value_uint32_array);
    case DATA_TYPE_INT64_ARRAY: return ints_json<int64_t, int64_t>(p, nvpair_value_int64_array);
    case DATA_TYPE_UINT64_ARRAY: return ints_json<uint64_t, uint64_t>(p, nvpair_value_uint64_array);
    case DATA_TYPE_STRING_ARRAY: {
        char **v = nullptr;
        uint_t n = 0;
        nvpair_value_string_array(p, &v, &n);
        json_ptr a(made(json_array()));
        for (uint_t i = 0; i < n; i++)
            json_array_append_new(a.get(), text_json(v[i], item(at, i)));
        return a.release();
    }
    case DATA_TYPE_NVLIST_ARRAY: {
        nvlist_t **v = nullptr;
        uint_t n = 0;
        nvpair_value_nvlist_array(p, &v, &n);
        json_ptr a(made(json_array()));
        for (uint_t i = 0; i < n; i++)
            json_array_append_new(a.get(), members_json(v[i], item(at, i)));
        return a.release();
    }
    default: fail(at, "has a data type without a name");
    }
}

// The result is an array, not an object keyed by name, so the order of the pairs is kept and a
// list that allows repeated names can still be written out.
json_t *members_json(nvlist_t *list, const std::string &at)
{
    json_ptr out(made(json_array()));
    for (nvpair_t *p = nvlist_next_nvpair(list, nullptr); p != nullptr; p = nvlist_next_nvpair(list, p)) {
        std::string name = nvpair_name(p);
        // At the top the place is empty, so the name stands alone; deeper down it is joined, as in
        // "a.b" for member b of list a.
        std::string here = at.empty() ? name : at + "." + name;
        const char *type = plat_nvpair_type_name(nvpair_type(p));
        if (type == nullptr)
            fail(here, "has a data type without a name");
        // m owns the object until it is appended. If the name or the value throws, the unfinished
        // member and everything collected in out are released.
        json_ptr m(made(json_object()));
        json_object_set_new(m.get(), "name", text_json(name.c_str(), here));
        json_object_set_new(m.get(), type, value_json(p, here));
        json_array_append_new(out.get(), m.release());
    }
    return out.release();
}

} // namespace

std::string typed_json_text(const json_t *v, const std::string &at, const typed_json_rules &rules)
{
    if (!json_is_string(v))
        fail(at, "must be a text");
    // Built from the stored length, not up to the first NUL, so that a NUL inside the text is
    // still there for the check below. The list takes C strings and would cut such a text short.
    // The limit counts bytes, not characters.
    std::string s(json_string_value(v), json_string_length(v));
    if (s.size() > rules.max_text)
        fail(at, "longer than " + std::to_string(rules.max_text) + " bytes");
    if (s.find('\0') != std::string::npos)
        fail(at, "holds a NUL byte");
    return s;
}

// Checks only the shape of a member: a name that is not empty and exactly one other key. Whether
// that key is a known type and fits its value is left to nvlist_add_typed_value().
typed_member typed_json_member(const json_t *m, const std::string &at, const typed_json_rules &rules)
{
    if (!json_is_object(m))
        fail(at, "must be an object");
    const json_t *name = json_object_get(m, "name");
    if (name == nullptr)
        fail(at + ".name", "is missing");
    typed_member out;
    out.name = typed_json_text(name, at + ".name", rules);
    if (out.name.empty())
        fail(at + ".name", "is empty");
    const char *key;
    json_t *value;
    // The macro wants a pointer that is not const, but the loop only reads. A filled out.type
    // marks that a value was seen: {"name": "a", "x": 1, "y": 2} is refused at its second value,
    // {"name": "a"} after the loop.
    json_object_foreach(const_cast<json_t *>(m), key, value) {
        if (std::strcmp(key, "name") == 0)
            continue;
        if (!out.type.empty())
            fail(at, "has two values, \"" + out.type + "\" and \"" + key + "\"");
        out.type = key;
        out.value = value;
    }
    if (out.type.empty())
        fail(at, "has no value: give it as \"<type>\": <value>");
    return out;
}

// The caller owns the returned list and frees it with nvlist_free(). An empty array gives an empty
// list.
nvlist_t *nvlist_from_typed_json(const json_t *members, const std::string &at, const typed_json_rules &rules)
{
    array(members, at);
    nvlist_t *raw = nullptr;
    stored(nvlist_alloc(&raw, NV_UNIQUE_NAME, 0), at);
    // Owned from here on, so a member that fails later frees the list with all that was added.
    nvlist_ptr l(raw);
    std::set<std::string> names;
    for (size_t i = 0; i < json_array_size(members); i++) {
        std::string it = item(at, i);
        typed_member m = typed_json_member(json_array_get(members, i), it, rules);
        // With NV_UNIQUE_NAME an add replaces an earlier pair of the same name without an error,
        // so repeats have to be caught here or the first value would vanish.
        if (!names.insert(m.name).second)
            fail(it + ".name", "a second member \"" + m.name + "\"");
        nvlist_add_typed_value(l.get(), m.name, m.type, m.value, it + "." + m.type, rules);
    }
    return l.release();
}

void nvlist_add_typed_value(nvlist_t *l, const std::string &name, const std::string &type, const json_t *v,
                            const std::string &at, const typed_json_rules &rules)
{
    // Asked before the built-in types, so a caller's rule can add a type or take over a known
    // name. Returning true means that it has dealt with the member.
    if (rules.extra_type && rules.extra_type(l, name, type, v, at))
        return;
    const char *n = name.c_str();
    // Shared by the single value and the array, and it matches the element type that
    // nvlist_add_boolean_array expects.
    auto boolean_t_of = [](const json_t *e, const std::string &a) { return boolean(e, a) ? B_TRUE : B_FALSE; };
    switch (plat_nvpair_type_from_name(type.c_str())) {
    case DATA_TYPE_BOOLEAN:
        // The stored flag cannot express false; a flag that is not set is left out of the members.
        if (!json_is_true(v))
            fail(at, "a flag is given as true");
        return stored(nvlist_add_boolean(l, n), at);
    case DATA_TYPE_BOOLEAN_VALUE: return stored(nvlist_add_boolean_value(l, n, boolean_t_of(v, at)), at);
    case DATA_TYPE_BYTE: return stored(nvlist_add_byte(l, n, machine_file_integer<uchar_t>(v, at)), at);
    case DATA_TYPE_INT8: return stored(nvlist_add_int8(l, n, machine_file_integer<int8_t>(v, at)), at);
    case DATA_TYPE_UINT8: return stored(nvlist_add_uint8(l, n, machine_file_integer<uint8_t>(v, at)), at);
    case DATA_TYPE_INT16: return stored(nvlist_add_int16(l, n, machine_file_integer<int16_t>(v, at)), at);
    case DATA_TYPE_UINT16: return stored(nvlist_add_uint16(l, n, machine_file_integer<uint16_t>(v, at)), at);
    case DATA_TYPE_INT32: return stored(nvlist_add_int32(l, n, machine_file_integer<int32_t>(v, at)), at);
    case DATA_TYPE_UINT32: return stored(nvlist_add_uint32(l, n, machine_file_integer<uint32_t>(v, at)), at);
    case DATA_TYPE_INT64: return stored(nvlist_add_int64(l, n, machine_file_integer<int64_t>(v, at)), at);
    case DATA_TYPE_UINT64: return stored(nvlist_add_uint64(l, n, machine_file_integer<uint64_t>(v, at)), at);
    case DATA_TYPE_HRTIME: return stored(nvlist_add_hrtime(l, n, machine_file_integer<int64_t>(v, at)), at);
    case DATA_TYPE_DOUBLE: return stored(nvlist_add_double(l, n, real(v, at)), at);
    case DATA_TYPE_STRING: return stored(nvlist_add_string(l, n, typed_json_text(v, at, rules).c_str()), at);
    case DATA_TYPE_NVLIST: {
        // The add copies the nested list, so the local one is freed on return, whether the add
        // worked or not.
        nvlist_ptr nested(nvlist_from_typed_json(v, at, rules));
        return stored(nvlist_add_nvlist(l, n, nested.get()), at);
    }
    case DATA_TYPE_BOOLEAN_ARRAY: return add_array<boolean_t>(l, n, v, at, boolean_t_of, nvlist_add_boolean_array);
    case DATA_TYPE_BYTE_ARRAY: return add_ints<uchar_t>(l, n, v, at, nvlist_add_byte_array);
    case DATA_TYPE_INT8_ARRAY: return add_ints<int8_t>(l, n, v, at, nvlist_add_int8_array);
    case DATA_TYPE_UINT8_ARRAY: return add_ints<uint8_t>(l, n, v, at, nvlist_add_uint8_array);
    case DATA_TYPE_INT16_ARRAY: return add_ints<int16_t>(l, n, v, at, nvlist_add_int16_array);
    case DATA_TYPE_UINT16_ARRAY: return add_ints<uint16_t>(l, n, v, at, nvlist_add_uint16_array);
    case DATA_TYPE_INT32_ARRAY: return add_ints<int32_t>(l, n, v, at, nvlist_add_int32_array);
    case DATA_TYPE_UINT32_ARRAY: return add_ints<uint32_t>(l, n, v, at, nvlist_add_uint32_array);
    case DATA_TYPE_INT64_ARRAY: return add_ints<int64_t>(l, n, v, at, nvlist_add_int64_array);
    case DATA_TYPE_UINT64_ARRAY: return add_ints<uint64_t>(l, n, v, at, nvlist_add_uint64_array);
    case DATA_TYPE_STRING_ARRAY: {
        array(v, at);
        // All texts are collected before any pointer is taken, because a growing vector moves its
        // strings and would leave earlier pointers dangling.
        std::vector<std::string> texts;
        for (size_t i = 0; i < json_array_size(v); i++)
            texts.push_back(typed_json_text(json_array_get(v, i), item(at, i), rules));
        std::vector<char *> ptrs;
        for (auto &t : texts)
            ptrs.push_back(t.data());
        return stored(nvlist_add_string_array(l, n, ptrs.data(), static_cast<uint_t>(ptrs.size())), at);
    }
    case DATA_TYPE_NVLIST_ARRAY: {
        array(v, at);
        // lists owns the nested lists and ptrs is the plain array that the add function wants.
        // Pointers may be taken while lists grows, since they lead to the nested lists themselves
        // and not to the vector's slots. The add copies them, and lists frees the originals.
        std::vector<nvlist_ptr> lists;
        std::vector<nvlist_t *> ptrs;
        for (size_t i = 0; i < json_array_size(v); i++) {
            lists.emplace_back(nvlist_from_typed_json(json_array_get(v, i), item(at, i), rules));
            ptrs.push_back(lists.back().get());
        }
        return stored(nvlist_add_nvlist_array(l, n, ptrs.data(), static_cast<uint_t>(ptrs.size())), at);
    }
    default: fail(at, "unknown value type \"" + type + "\"");
    }
}

// Starts with an empty place, so messages begin with a member's name. The caller owns the returned
// JSON and keeps the list. Text that is not UTF-8 and doubles that are not finite end in an
// exception.
json_t *nvlist_to_typed_json(nvlist_t *list)
{
    return members_json(list, "");
}

} // namespace plat
