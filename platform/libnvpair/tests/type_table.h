// One sample value per data type, with the calls that add it to a list and
// check it again through the lookup and the pair-value interfaces. Shared
// by the list tests and the packed-form tests.

#ifndef NVPAIR_TYPE_TABLE_H
#define NVPAIR_TYPE_TABLE_H

#include "libnvpair.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nvtest {

// Builds a table of test cases, each pairing a data type code with a call that adds a sample and
// two checks that find it again. scalar and array make the cases whose library calls share one
// signature shape; the valueless boolean, the strings and the nested lists are written out by
// hand. make_all_types_list adds the samples in table order under names from name_of.
// check_all_types_list builds the same table again and walks the list beside it, so both depend on
// the table having the same order and contents on each call.
struct type_case {
    data_type_t type;
    std::function<int(nvlist_t *, const char *)> add;
    // Checks the value found by the lookup of the name.
    std::function<void(nvlist_t *, const char *)> check_lookup;
    // Checks the value read from the pair itself.
    std::function<void(nvpair_t *)> check_value;
};

// The lambdas capture by value, so the case outlives this call's parameters. The type code is
// passed separately because uchar_t and uint8_t can be the same C++ type.
template <class T>
type_case scalar(data_type_t type, int (*add)(nvlist_t *, const char *, T),
                 int (*lookup)(nvlist_t *, const char *, T *), int (*value)(nvpair_t *, T *), T sample)
{
    return {type, [=](nvlist_t *l, const char *n) { return add(l, n, sample); },
            [=](nvlist_t *l, const char *n) {
                // Starts at zero, which none of the scalar samples equals, so a lookup that
                // returns 0 without storing a value still fails the comparison.
                T v{};
                ASSERT_EQ(lookup(l, n, &v), 0) << "type " << type;
                EXPECT_EQ(v, sample) << "type " << type;
            },
            [=](nvpair_t *p) {
                T v{};
                ASSERT_EQ(value(p, &v), 0) << "type " << type;
                EXPECT_EQ(v, sample) << "type " << type;
            }};
}

template <class T>
type_case array(data_type_t type, int (*add)(nvlist_t *, const char *, T *, uint_t),
                int (*lookup)(nvlist_t *, const char *, T **, uint_t *),
                int (*value)(nvpair_t *, T **, uint_t *), std::vector<T> sample)
{
    // Both checks end here. The return code comes first because v and n mean nothing after a
    // failed call, and the count comes before the loop because a larger n would index past the end
    // of sample.
    auto check = [=](int rc, T *v, uint_t n) {
        ASSERT_EQ(rc, 0) << "type " << type;
        ASSERT_EQ(n, sample.size()) << "type " << type;
        for (uint_t i = 0; i < n; i++)
            EXPECT_EQ(v[i], sample[i]) << "type " << type << " element " << i;
    };
    // mutable makes the captured vector non-const inside the lambda; without it data() would give
    // a const T * that add does not accept.
    return {type,
            [=](nvlist_t *l, const char *n) mutable {
                return add(l, n, sample.data(), static_cast<uint_t>(sample.size()));
            },
            [=](nvlist_t *l, const char *n) {
                T *v = nullptr;
                uint_t c = 0;
                // The call stands in its own statement because argument evaluation order is
                // unspecified: written inside check(...), v and c could be read before the lookup
                // had set them.
                int rc = lookup(l, n, &v, &c);
                check(rc, v, c);
            },
            [=](nvpair_t *p) {
                T *v = nullptr;
                uint_t c = 0;
                int rc = value(p, &v, &c);
                check(rc, v, c);
            }};
}

// A nested list {"inner": "text", "n": 7} and its check.
inline nvlist_t *make_inner(const char *text, int32_t n)
{
    nvlist_t *l = nullptr;
    // The caller owns the result and releases it with nvlist_free.
    if (nvlist_alloc(&l, NV_UNIQUE_NAME, 0) != 0)
        return nullptr;
    nvlist_add_string(l, "inner", text);
    nvlist_add_int32(l, "n", n);
    return l;
}

inline void check_inner(nvlist_t *l, const char *text, int32_t n)
{
    // A failed ASSERT leaves just this function, not the caller, so a null list is reported here
    // and the caller goes on. The string found below is not freed, as it still belongs to the
    // list.
    ASSERT_NE(l, nullptr);
    char *s = nullptr;
    int32_t v = 0;
    ASSERT_EQ(nvlist_lookup_string(l, "inner", &s), 0);
    EXPECT_STREQ(s, text);
    ASSERT_EQ(nvlist_lookup_int32(l, "n", &v), 0);
    EXPECT_EQ(v, n);
}

inline std::vector<type_case> all_types()
{
    // Entries follow the order of the type codes, from boolean at 1 to double at 27. Each code
    // appears once, as name_of derives the pair's name from it.
    std::vector<type_case> t;
    // A boolean pair has no value: being found under its name is the whole check, so check_value
    // does nothing.
    t.push_back({DATA_TYPE_BOOLEAN, nvlist_add_boolean,
                 [](nvlist_t *l, const char *n) { EXPECT_EQ(nvlist_lookup_boolean(l, n), 0); },
                 [](nvpair_t *) {}});
    t.push_back(scalar<uchar_t>(DATA_TYPE_BYTE, nvlist_add_byte, nvlist_lookup_byte, nvpair_value_byte, 0xab));
    t.push_back(scalar<int16_t>(DATA_TYPE_INT16, nvlist_add_int16, nvlist_lookup_int16, nvpair_value_int16, -12345));
    t.push_back(scalar<uint16_t>(DATA_TYPE_UINT16, nvlist_add_uint16, nvlist_lookup_uint16, nvpair_value_uint16, 0xfedc));
    t.push_back(scalar<int32_t>(DATA_TYPE_INT32, nvlist_add_int32, nvlist_lookup_int32, nvpair_value_int32, INT32_MIN));
    t.push_back(scalar<uint32_t>(DATA_TYPE_UINT32, nvlist_add_uint32, nvlist_lookup_uint32, nvpair_value_uint32, 0xdeadbeef));
    // INT64_MIN + 1 has the bits 0x8000000000000001, the same as the uint64 sample below. Both
    // halves are nonzero, so a value cut to 32 bits cannot pass.
    t.push_back(scalar<int64_t>(DATA_TYPE_INT64, nvlist_add_int64, nvlist_lookup_int64, nvpair_value_int64, INT64_MIN + 1));
    t.push_back(scalar<uint64_t>(DATA_TYPE_UINT64, nvlist_add_uint64, nvlist_lookup_uint64, nvpair_value_uint64, 0x8000000000000001ULL));
    t.push_back({DATA_TYPE_STRING, [](nvlist_t *l, const char *n) { return nvlist_add_string(l, n, "hello world"); },
                 [](nvlist_t *l, const char *n) {
                     char *s = nullptr;
                     ASSERT_EQ(nvlist_lookup_string(l, n, &s), 0);
                     EXPECT_STREQ(s, "hello world");
                 },
                 [](nvpair_t *p) {
                     char *s = nullptr;
                     ASSERT_EQ(nvpair_value_string(p, &s), 0);
                     EXPECT_STREQ(s, "hello world");
                 }});
    t.push_back(array<uchar_t>(DATA_TYPE_BYTE_ARRAY, nvlist_add_byte_array, nvlist_lookup_byte_array, nvpair_value_byte_array, {0, 1, 255}));
    t.push_back(array<int16_t>(DATA_TYPE_INT16_ARRAY, nvlist_add_int16_array, nvlist_lookup_int16_array, nvpair_value_int16_array, {-1, 2, INT16_MAX}));
    t.push_back(array<uint16_t>(DATA_TYPE_UINT16_ARRAY, nvlist_add_uint16_array, nvlist_lookup_uint16_array, nvpair_value_uint16_array, {0, UINT16_MAX}));
    t.push_back(array<int32_t>(DATA_TYPE_INT32_ARRAY, nvlist_add_int32_array, nvlist_lookup_int32_array, nvpair_value_int32_array, {INT32_MIN, 0, INT32_MAX}));
    t.push_back(array<uint32_t>(DATA_TYPE_UINT32_ARRAY, nvlist_add_uint32_array, nvlist_lookup_uint32_array, nvpair_value_uint32_array, {1, UINT32_MAX}));
    t.push_back(array<int64_t>(DATA_TYPE_INT64_ARRAY, nvlist_add_int64_array, nvlist_lookup_int64_array, nvpair_value_int64_array, {INT64_MIN, -2, INT64_MAX}));
    // The last element has eight different bytes, so a reversed byte order would read
    // 0x0807060504030201 and fail.
    t.push_back(array<uint64_t>(DATA_TYPE_UINT64_ARRAY, nvlist_add_uint64_array, nvlist_lookup_uint64_array, nvpair_value_uint64_array, {0, UINT64_MAX, 0x0102030405060708ULL}));
    t.push_back({DATA_TYPE_STRING_ARRAY,
                 [](nvlist_t *l, const char *n) {
                     // The empty middle string must survive as an element of its own. The pointer
                     // array is a local, gone when the lambda returns, so the later checks rely on
                     // the list having its own copy.
                     const char *v[] = {"a", "", "third"};
                     return nvlist_add_string_array(l, n, const_cast<char **>(v), 3);
                 },
                 [](nvlist_t *l, const char *n) {
                     char **v = nullptr;
                     uint_t c = 0;
                     ASSERT_EQ(nvlist_lookup_string_array(l, n, &v, &c), 0);
                     ASSERT_EQ(c, 3u);
                     EXPECT_STREQ(v[0], "a");
                     EXPECT_STREQ(v[1], "");
                     EXPECT_STREQ(v[2], "third");
                 },
                 [](nvpair_t *p) {
                     char **v = nullptr;
                     uint_t c = 0;
                     ASSERT_EQ(nvpair_value_string_array(p, &v, &c), 0);
                     ASSERT_EQ(c, 3u);
                     EXPECT_STREQ(v[2], "third");
                 }});
    t.push_back(scalar<hrtime_t>(DATA_TYPE_HRTIME, nvlist_add_hrtime, nvlist_lookup_hrtime, nvpair_value_hrtime, 1234567890123456789LL));
    t.push_back({DATA_TYPE_NVLIST,
                 [](nvlist_t *l, const char *n) {
                     // The list must hold its own copy of inner, because inner is freed at once
                     // and the checks run later. rc is kept aside so that the free happens whether
                     // or not the add succeeded.
                     nvlist_t *inner = make_inner("nested", 7);
                     int rc = nvlist_add_nvlist(l, n, inner);
                     nvlist_free(inner);
                     return rc;
                 },
                 [](nvlist_t *l, const char *n) {
                     nvlist_t *v = nullptr;
                     ASSERT_EQ(nvlist_lookup_nvlist(l, n, &v), 0);
                     check_inner(v, "nested", 7);
                 },
                 [](nvpair_t *p) {
                     nvlist_t *v = nullptr;
                     ASSERT_EQ(nvpair_value_nvlist(p, &v), 0);
                     check_inner(v, "nested", 7);
                 }});
    t.push_back({DATA_TYPE_NVLIST_ARRAY,
                 [](nvlist_t *l, const char *n) {
                     nvlist_t *v[] = {make_inner("first", 1), make_inner("second", 2)};
                     int rc = nvlist_add_nvlist_array(l, n, v, 2);
                     nvlist_free(v[0]);
                     nvlist_free(v[1]);
                     return rc;
                 },
                 [](nvlist_t *l, const char *n) {
                     nvlist_t **v = nullptr;
                     uint_t c = 0;
                     ASSERT_EQ(nvlist_lookup_nvlist_array(l, n, &v, &c), 0);
                     ASSERT_EQ(c, 2u);
                     check_inner(v[0], "first", 1);
                     check_inner(v[1], "second", 2);
                 },
                 [](nvpair_t *p) {
                     nvlist_t **v = nullptr;
                     uint_t c = 0;
                     ASSERT_EQ(nvpair_value_nvlist_array(p, &v, &c), 0);
                     ASSERT_EQ(c, 2u);
                     check_inner(v[1], "second", 2);
                 }});
    t.push_back(scalar<boolean_t>(DATA_TYPE_BOOLEAN_VALUE, nvlist_add_boolean_value, nvlist_lookup_boolean_value, nvpair_value_boolean_value, B_TRUE));
    t.push_back(scalar<int8_t>(DATA_TYPE_INT8, nvlist_add_int8, nvlist_lookup_int8, nvpair_value_int8, -128));
    t.push_back(scalar<uint8_t>(DATA_TYPE_UINT8, nvlist_add_uint8, nvlist_lookup_uint8, nvpair_value_uint8, 200));
    t.push_back(array<boolean_t>(DATA_TYPE_BOOLEAN_ARRAY, nvlist_add_boolean_array, nvlist_lookup_boolean_array, nvpair_value_boolean_array, {B_TRUE, B_FALSE, B_TRUE}));
    t.push_back(array<int8_t>(DATA_TYPE_INT8_ARRAY, nvlist_add_int8_array, nvlist_lookup_int8_array, nvpair_value_int8_array, {-128, 0, 127}));
    t.push_back(array<uint8_t>(DATA_TYPE_UINT8_ARRAY, nvlist_add_uint8_array, nvlist_lookup_uint8_array, nvpair_value_uint8_array, {7, 255}));
    // The magnitude is far below what a float can hold, so a detour through float would give -0
    // and fail the exact comparison.
    t.push_back(scalar<double>(DATA_TYPE_DOUBLE, nvlist_add_double, nvlist_lookup_double, nvpair_value_double, -2.5e-300));
    return t;
}

inline std::string name_of(const type_case &c)
{
    // For example, DATA_TYPE_DOUBLE, code 27, becomes "v27".
    return "v" + std::to_string(static_cast<int>(c.type));
}

// A duplicate-name list holding every sample under "v<type code>".
inline nvlist_t *make_all_types_list()
{
    nvlist_t *l = nullptr;
    if (nvlist_alloc(&l, 0, 0) != 0)
        return nullptr;
    for (const auto &c : all_types())
        if (c.add(l, name_of(c).c_str()) != 0) {
            // A half-filled list is not handed out: the caller gets the full set or null.
            nvlist_free(l);
            return nullptr;
        }
    return l;
}

// Checks that l holds exactly the samples of make_all_types_list, in order.
inline void check_all_types_list(nvlist_t *l)
{
    auto table = all_types();
    nvpair_t *p = nullptr;
    for (const auto &c : table) {
        // A null p asks for the first pair; after that each call steps on from the pair just
        // checked.
        p = nvlist_next_nvpair(l, p);
        ASSERT_NE(p, nullptr) << "missing type " << c.type;
        EXPECT_STREQ(nvpair_name(p), name_of(c).c_str());
        EXPECT_EQ(nvpair_type(p), c.type);
        // A fatal failure inside these checks ends just that lambda, so the remaining types are
        // still checked.
        c.check_value(p);
        c.check_lookup(l, name_of(c).c_str());
    }
    // p is the last expected pair here, so a further pair means the list holds something extra.
    EXPECT_EQ(nvlist_next_nvpair(l, p), nullptr);
}

} // namespace nvtest

#endif
