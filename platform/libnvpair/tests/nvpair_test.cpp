// Tests of name-value lists: every data type through add, lookup, walk and
// pair values; unique and duplicate names; removal; copies; bad arguments.

#include "libnvpair.h"
#include "type_table.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct list_deleter {
    void operator()(nvlist_t *l) const { nvlist_free(l); }
};
using list_ptr = std::unique_ptr<nvlist_t, list_deleter>;

// A failed allocation is recorded by EXPECT and yields a null list_ptr.
list_ptr new_list(uint_t flags)
{
    nvlist_t *l = nullptr;
    EXPECT_EQ(nvlist_alloc(&l, flags, 0), 0);
    return list_ptr(l);
}

// Collects names in walk order, repeats included, so tests can check position as well as presence.
std::vector<std::string> names(nvlist_t *l)
{
    std::vector<std::string> out;
    for (nvpair_t *p = nvlist_next_nvpair(l, nullptr); p != nullptr; p = nvlist_next_nvpair(l, p))
        out.push_back(nvpair_name(p));
    return out;
}

TEST(NvList, TableCoversEveryTypeCode)
{
    auto table = nvtest::all_types();
    ASSERT_EQ(table.size(), 27u);
    // Entry 0 must hold code 1 and entry 26 code 27. The numbers matter beyond this table, because
    // packed buffers store them and renumbering would change what existing buffers mean.
    for (size_t i = 0; i < table.size(); i++)
        EXPECT_EQ(table[i].type, static_cast<data_type_t>(i + 1));
    EXPECT_EQ(DATA_TYPE_UNKNOWN, 0);
    EXPECT_EQ(DATA_TYPE_DOUBLE, 27);
}

TEST(NvList, TypeNamesRoundTripAndRejectUnknowns)
{
    for (int t = DATA_TYPE_BOOLEAN; t <= DATA_TYPE_DOUBLE; t++) {
        const char *name = plat_nvpair_type_name(static_cast<data_type_t>(t));
        ASSERT_NE(name, nullptr) << t;
        EXPECT_EQ(plat_nvpair_type_from_name(name), t) << name;
    }
    EXPECT_STREQ(plat_nvpair_type_name(DATA_TYPE_UINT32), "uint32");
    EXPECT_STREQ(plat_nvpair_type_name(DATA_TYPE_BOOLEAN_VALUE), "boolean_value");
    EXPECT_STREQ(plat_nvpair_type_name(DATA_TYPE_NVLIST_ARRAY), "nvlist_array");
    EXPECT_EQ(plat_nvpair_type_name(DATA_TYPE_UNKNOWN), nullptr);
    // 28 is the first code past the last type.
    EXPECT_EQ(plat_nvpair_type_name(static_cast<data_type_t>(28)), nullptr);
    // Name matching is case-sensitive, and DATA_TYPE_UNKNOWN doubles as the not-found result.
    EXPECT_EQ(plat_nvpair_type_from_name("UINT32"), DATA_TYPE_UNKNOWN);
    EXPECT_EQ(plat_nvpair_type_from_name(nullptr), DATA_TYPE_UNKNOWN);
}

TEST(NvList, EveryTypeAddsLooksUpAndWalks)
{
    list_ptr l(nvtest::make_all_types_list());
    ASSERT_NE(l, nullptr);
    nvtest::check_all_types_list(l.get());
}

TEST(NvList, LookupOfAnotherTypeFails)
{
    list_ptr l = new_list(NV_UNIQUE_NAME);
    ASSERT_EQ(nvlist_add_int32(l.get(), "x", 5), 0);
    int64_t i64;
    char *s;
    // Lookup needs name and type to match; an int32 is not widened to an int64.
    EXPECT_EQ(nvlist_lookup_int64(l.get(), "x", &i64), ENOENT);
    EXPECT_EQ(nvlist_lookup_string(l.get(), "x", &s), ENOENT);
    // With no such name, the result is ENOENT even though the out pointer is null.
    EXPECT_EQ(nvlist_lookup_int32(l.get(), "y", nullptr), ENOENT);
    EXPECT_EQ(nvlist_lookup_boolean(l.get(), "x"), ENOENT);

    nvpair_t *p = nvlist_next_nvpair(l.get(), nullptr);
    // The pair is already in hand here, so a wrong type is a bad argument, EINVAL, and not a
    // failed search.
    EXPECT_EQ(nvpair_value_string(p, &s), EINVAL);
    EXPECT_EQ(nvpair_value_uint32(p, nullptr), EINVAL);
}

TEST(NvList, UniqueNameReplacesAndMovesToTheEnd)
{
    list_ptr l = new_list(NV_UNIQUE_NAME);
    ASSERT_EQ(nvlist_add_int32(l.get(), "a", 1), 0);
    ASSERT_EQ(nvlist_add_int32(l.get(), "b", 2), 0);
    // Replacement goes by name alone: the string pushes out the int32 although the types differ.
    // The new pair is appended, which turns the order a, b into b, a.
    ASSERT_EQ(nvlist_add_string(l.get(), "a", "again"), 0);
    EXPECT_EQ(names(l.get()), (std::vector<std::string>{"b", "a"}));
    int32_t v;
    char *s;
    EXPECT_EQ(nvlist_lookup_int32(l.get(), "a", &v), ENOENT);
    ASSERT_EQ(nvlist_lookup_string(l.get(), "a", &s), 0);
    EXPECT_STREQ(s, "again");
}

TEST(NvList, DuplicateNamesKeepEveryPairInOrder)
{
    list_ptr l = new_list(0);
    ASSERT_EQ(nvlist_add_uint16(l.get(), "port", 1), 0);
    ASSERT_EQ(nvlist_add_string(l.get(), "dev_path", "/x"), 0);
    ASSERT_EQ(nvlist_add_uint16(l.get(), "port", 2), 0);
    EXPECT_EQ(names(l.get()), (std::vector<std::string>{"port", "dev_path", "port"}));
    uint16_t v = 0;
    // Of several matches, lookup returns the one added first.
    ASSERT_EQ(nvlist_lookup_uint16(l.get(), "port", &v), 0);
    EXPECT_EQ(v, 1);
}

TEST(NvList, RemoveFirstOfTypeOrAllOfName)
{
    list_ptr l = new_list(0);
    nvlist_add_int32(l.get(), "a", 1);
    nvlist_add_string(l.get(), "a", "s");
    nvlist_add_int32(l.get(), "a", 2);
    nvlist_add_int32(l.get(), "b", 3);

    // Takes out only the first int32 named "a". The string and the second int32 stay, so the next
    // lookup finds 2.
    EXPECT_EQ(nvlist_remove(l.get(), "a", DATA_TYPE_INT32), 0);
    int32_t v = 0;
    ASSERT_EQ(nvlist_lookup_int32(l.get(), "a", &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(names(l.get()), (std::vector<std::string>{"a", "a", "b"}));
    // Two pairs named "a" remain, but neither is a uint64.
    EXPECT_EQ(nvlist_remove(l.get(), "a", DATA_TYPE_UINT64), ENOENT);

    EXPECT_TRUE(nvlist_exists(l.get(), "a"));
    EXPECT_EQ(nvlist_remove_all(l.get(), "a"), 0);
    EXPECT_FALSE(nvlist_exists(l.get(), "a"));
    EXPECT_EQ(names(l.get()), (std::vector<std::string>{"b"}));
    // Removing nothing is reported as ENOENT, not as success.
    EXPECT_EQ(nvlist_remove_all(l.get(), "a"), ENOENT);
}

TEST(NvList, ValuesAreCopied)
{
    list_ptr l = new_list(NV_UNIQUE_NAME);
    char text[] = "original";
    ASSERT_EQ(nvlist_add_string(l.get(), "s", text), 0);
    int32_t arr[] = {1, 2, 3};
    ASSERT_EQ(nvlist_add_int32_array(l.get(), "a", arr, 3), 0);
    list_ptr inner(nvtest::make_inner("before", 1));
    ASSERT_EQ(nvlist_add_nvlist(l.get(), "sub", inner.get()), 0);

    // Same length as "original", so it fits the array exactly.
    std::strcpy(text, "changed!");
    arr[0] = 99;
    // The inner list is first changed, then freed. Had the outer list kept the pointer instead of
    // a copy, the check at the end would see the new text or freed memory.
    nvlist_add_string(inner.get(), "inner", "after");
    inner.reset();

    char *s;
    ASSERT_EQ(nvlist_lookup_string(l.get(), "s", &s), 0);
    EXPECT_STREQ(s, "original");
    int32_t *a;
    uint_t n;
    ASSERT_EQ(nvlist_lookup_int32_array(l.get(), "a", &a, &n), 0);
    EXPECT_EQ(a[0], 1);
    nvlist_t *sub;
    ASSERT_EQ(nvlist_lookup_nvlist(l.get(), "sub", &sub), 0);
    nvtest::check_inner(sub, "before", 1);
}

TEST(NvList, ReaddingABorrowedValueIsSafe)
{
    list_ptr l = new_list(NV_UNIQUE_NAME);
    list_ptr inner(nvtest::make_inner("kept", 4));
    ASSERT_EQ(nvlist_add_nvlist(l.get(), "sub", inner.get()), 0);
    const char *strs[] = {"x", "y"};
    ASSERT_EQ(nvlist_add_string_array(l.get(), "strs", const_cast<char **>(strs), 2), 0);

    nvlist_t *sub;
    ASSERT_EQ(nvlist_lookup_nvlist(l.get(), "sub", &sub), 0);
    // sub belongs to the very pair that this add replaces. The copy therefore has to be complete
    // before the old pair is removed, or it would read freed memory.
    ASSERT_EQ(nvlist_add_nvlist(l.get(), "sub", sub), 0);
    char **v;
    uint_t n;
    ASSERT_EQ(nvlist_lookup_string_array(l.get(), "strs", &v, &n), 0);
    // The same hazard for strings: both the pointer table v and the characters belong to the pair
    // being replaced.
    ASSERT_EQ(nvlist_add_string_array(l.get(), "strs", v, n), 0);
    // A list added into itself is a copy of its state before the add.
    ASSERT_EQ(nvlist_add_nvlist(l.get(), "self", l.get()), 0);

    ASSERT_EQ(nvlist_lookup_nvlist(l.get(), "sub", &sub), 0);
    nvtest::check_inner(sub, "kept", 4);
    ASSERT_EQ(nvlist_lookup_string_array(l.get(), "strs", &v, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(v[1], "y");
    nvlist_t *self;
    ASSERT_EQ(nvlist_lookup_nvlist(l.get(), "self", &self), 0);
    // Adding "sub" again moved it behind "strs", and adding "strs" again moved that behind "sub",
    // giving this order. "self" is absent because the copy was taken before it was inserted.
    EXPECT_EQ(names(self), (std::vector<std::string>{"sub", "strs"}));
}

TEST(NvList, DupIsDeepAndKeepsFlags)
{
    list_ptr orig(nvtest::make_all_types_list());
    nvlist_t *copy = nullptr;
    ASSERT_EQ(nvlist_dup(orig.get(), &copy, 0), 0);
    list_ptr c(copy);
    // Freeing the original first means that anything still shared with it would be caught by the
    // check that follows.
    orig.reset();
    nvtest::check_all_types_list(c.get());
    // The duplicate-name flag came along: a repeated name is kept.
    ASSERT_EQ(nvlist_add_boolean(c.get(), "v1"), 0);
    // The 27 pairs of the table plus the repeated one.
    EXPECT_EQ(names(c.get()).size(), 28u);

    list_ptr u = new_list(NV_UNIQUE_NAME);
    nvlist_add_int32(u.get(), "a", 1);
    ASSERT_EQ(nvlist_dup(u.get(), &copy, 0), 0);
    list_ptr uc(copy);
    nvlist_add_int32(uc.get(), "a", 2);
    // The other setting of the flag: in the copy of a unique list the second "a" replaces the
    // first.
    EXPECT_EQ(names(uc.get()).size(), 1u);
}

TEST(NvList, EmptyArrays)
{
    list_ptr l = new_list(0);
    ASSERT_EQ(nvlist_add_int32_array(l.get(), "i", nullptr, 0), 0);
    ASSERT_EQ(nvlist_add_string_array(l.get(), "s", nullptr, 0), 0);
    ASSERT_EQ(nvlist_add_nvlist_array(l.get(), "l", nullptr, 0), 0);
    // The pointers start out non-null and n starts at 9, so the checks pass only if lookup really
    // writes null and zero.
    int32_t *i = reinterpret_cast<int32_t *>(1);
    char **s = reinterpret_cast<char **>(1);
    nvlist_t **ls = reinterpret_cast<nvlist_t **>(1);
    uint_t n = 9;
    ASSERT_EQ(nvlist_lookup_int32_array(l.get(), "i", &i, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(i, nullptr);
    ASSERT_EQ(nvlist_lookup_string_array(l.get(), "s", &s, &n), 0);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(nvlist_lookup_nvlist_array(l.get(), "l", &ls, &n), 0);
    EXPECT_EQ(ls, nullptr);
}

TEST(NvList, BooleansAreNormalised)
{
    list_ptr l = new_list(0);
    boolean_t odd;
    uint32_t raw = 7;
    // Copies the raw bytes to get a value that is neither B_FALSE nor B_TRUE. It takes boolean_t
    // to be at least as large as uint32_t.
    std::memcpy(&odd, &raw, sizeof(raw));
    ASSERT_EQ(nvlist_add_boolean_value(l.get(), "b", odd), 0);
    boolean_t v = B_FALSE;
    ASSERT_EQ(nvlist_lookup_boolean_value(l.get(), "b", &v), 0);
    // Storing exactly 1 matters to the packed form as well: decode_numeric refuses booleans above
    // 1, so a list holding 7 could be packed but not unpacked.
    EXPECT_EQ(v, B_TRUE);
}

TEST(NvList, BadArguments)
{
    nvlist_t *l = nullptr;
    EXPECT_EQ(nvlist_alloc(nullptr, 0, 0), EINVAL);
    // 0x80 is not a known flag; decode_list likewise accepts NV_UNIQUE_NAME only.
    EXPECT_EQ(nvlist_alloc(&l, 0x80, 0), EINVAL);
    list_ptr a = new_list(0);
    list_ptr b = new_list(0);
    EXPECT_EQ(nvlist_add_int32(nullptr, "x", 1), EINVAL);
    EXPECT_EQ(nvlist_add_int32(a.get(), nullptr, 1), EINVAL);
    EXPECT_EQ(nvlist_add_string(a.get(), "s", nullptr), EINVAL);
    // A null array is an error only with a nonzero count; EmptyArrays relies on null with 0 being
    // accepted.
    EXPECT_EQ(nvlist_add_int32_array(a.get(), "a", nullptr, 2), EINVAL);
    // A single null among good elements must fail the whole add, not store the part before it.
    const char *with_null[] = {"x", nullptr};
    EXPECT_EQ(nvlist_add_string_array(a.get(), "s", const_cast<char **>(with_null), 2), EINVAL);
    nvlist_t *lists[] = {b.get(), nullptr};
    EXPECT_EQ(nvlist_add_nvlist_array(a.get(), "l", lists, 2), EINVAL);
    EXPECT_EQ(nvlist_add_nvlist(a.get(), "l", nullptr), EINVAL);
    // Failed adds left nothing behind.
    EXPECT_EQ(nvlist_next_nvpair(a.get(), nullptr), nullptr);
    EXPECT_EQ(nvlist_lookup_int32(nullptr, "x", nullptr), EINVAL);
    EXPECT_EQ(nvlist_remove(a.get(), nullptr, DATA_TYPE_INT32), EINVAL);
    EXPECT_FALSE(nvlist_exists(nullptr, "x"));
    EXPECT_EQ(nvlist_dup(nullptr, &l, 0), EINVAL);

    // A pair of another list does not lead into this one.
    ASSERT_EQ(nvlist_add_int32(b.get(), "x", 1), 0);
    ASSERT_EQ(nvlist_add_int32(a.get(), "y", 1), 0);
    nvpair_t *pb = nvlist_next_nvpair(b.get(), nullptr);
    EXPECT_EQ(nvlist_next_nvpair(a.get(), pb), nullptr);
    EXPECT_EQ(nvpair_name(nullptr), nullptr);
    EXPECT_EQ(nvpair_type(nullptr), DATA_TYPE_UNKNOWN);
    // Freeing null has to do nothing, as free does.
    nvlist_free(nullptr);
}

} // namespace
