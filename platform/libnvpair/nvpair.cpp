// Name-value lists: allocation, copying, adding, looking up, walking and
// removing pairs.
//
// Every add builds the new pair completely (copying the value) before it
// touches the list, so adding a value borrowed from the same list (a nested
// list, an array looked up a moment before) is safe, and a failed add leaves
// the list as it was. No C++ exception leaves this file: allocation failures
// become ENOMEM.

#include "nvpair_impl.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace nvp {

// Maps a type code to how its value is held and, for scalars and arrays, the byte size of one
// element. Size 0 marks the kinds that keep no raw bytes: flags, strings and nested lists.
// fill_numeric divides by this size, so a new scalar or array type needs a nonzero entry here
// before it can be added. A code outside the table gives kind::invalid.
type_info info_of(data_type_t type)
{
    switch (type) {
    case DATA_TYPE_BOOLEAN: return {kind::flag, 0};
    case DATA_TYPE_BOOLEAN_VALUE: return {kind::scalar, sizeof(boolean_t)};
    case DATA_TYPE_BYTE:
    case DATA_TYPE_INT8:
    case DATA_TYPE_UINT8: return {kind::scalar, 1};
    case DATA_TYPE_INT16:
    case DATA_TYPE_UINT16: return {kind::scalar, 2};
    case DATA_TYPE_INT32:
    case DATA_TYPE_UINT32: return {kind::scalar, 4};
    case DATA_TYPE_INT64:
    case DATA_TYPE_UINT64:
    case DATA_TYPE_HRTIME: return {kind::scalar, 8};
    case DATA_TYPE_DOUBLE: return {kind::scalar, sizeof(double)};
    case DATA_TYPE_BOOLEAN_ARRAY: return {kind::array, sizeof(boolean_t)};
    case DATA_TYPE_BYTE_ARRAY:
    case DATA_TYPE_INT8_ARRAY:
    case DATA_TYPE_UINT8_ARRAY: return {kind::array, 1};
    case DATA_TYPE_INT16_ARRAY:
    case DATA_TYPE_UINT16_ARRAY: return {kind::array, 2};
    case DATA_TYPE_INT32_ARRAY:
    case DATA_TYPE_UINT32_ARRAY: return {kind::array, 4};
    case DATA_TYPE_INT64_ARRAY:
    case DATA_TYPE_UINT64_ARRAY: return {kind::array, 8};
    case DATA_TYPE_STRING: return {kind::string, 0};
    case DATA_TYPE_STRING_ARRAY: return {kind::string_array, 0};
    case DATA_TYPE_NVLIST: return {kind::nvlist, 0};
    case DATA_TYPE_NVLIST_ARRAY: return {kind::nvlist_array, 0};
    default: return {kind::invalid, 0};
    }
}

// Takes p out of the chain without deleting it. A missing neighbour means p sits at an end, so
// head or tail is patched instead; for a sole pair both become null. The caller must pass a pair
// that is on nvl and then owns it.
static void unlink_pair(nvlist_t *nvl, nvpair *p)
{
    (p->prev ? p->prev->next : nvl->head) = p->next;
    (p->next ? p->next->prev : nvl->tail) = p->prev;
    // The links are cleared last because both patches above read them.
    p->prev = p->next = nullptr;
    p->owner = nullptr;
}

// Shared by the removal functions and by insert. With any_type set, the type argument is ignored.
// Returns 0 if at least one pair went, otherwise ENOENT.
static int remove_matching(nvlist_t *nvl, const char *name, bool any_type, data_type_t type,
                           bool first_only)
{
    int rc = ENOENT;
    for (nvpair *p = nvl->head; p != nullptr;) {
        // Saved before the delete, since p's own link is gone afterwards.
        nvpair *next = p->next;
        if (p->name == name && (any_type || p->type == type)) {
            unlink_pair(nvl, p);
            delete p;
            rc = 0;
            if (first_only)
                break;
        }
        p = next;
    }
    return rc;
}

// Appends pair and hands its ownership to nvl. Nothing here allocates, so once older pairs of the
// name are evicted the append cannot fail and leave the name missing.
void insert(nvlist_t *nvl, nvpair *pair)
{
    // Eviction ignores type: adding a string "x" drops an older uint32 "x". It runs before the new
    // pair is linked, otherwise the new pair would match its own name and be deleted. The name
    // passed belongs to the new pair, so it outlives the pairs removed here.
    if (nvl->flags & NV_UNIQUE_NAME)
        remove_matching(nvl, pair->name.c_str(), true, DATA_TYPE_UNKNOWN, false);
    pair->owner = nvl;
    pair->prev = nvl->tail;
    pair->next = nullptr;
    (nvl->tail ? nvl->tail->next : nvl->head) = pair;
    nvl->tail = pair;
}

// Linear scan from the head, so where a name repeats with the same type the earliest added pair
// wins. A pair of the right name but another type is passed over, not reported as an error.
static nvpair *find(nvlist_t *nvl, const char *name, data_type_t type)
{
    for (nvpair *p = nvl->head; p != nullptr; p = p->next)
        if (p->type == type && p->name == name)
            return p;
    return nullptr;
}

// Builds a pair of name and type with fill(pair) and inserts it.
template <class F> static int add_with(nvlist_t *nvl, const char *name, data_type_t type, F fill)
{
    if (nvl == nullptr || name == nullptr)
        return EINVAL;
    try {
        // Until release() below, the unique_ptr owns the pair, so an error from fill or a
        // bad_alloc frees whatever was copied so far.
        auto p = std::make_unique<nvpair>();
        p->name = name;
        p->type = type;
        int rc = fill(*p);
        if (rc != 0)
            return rc;
        insert(nvl, p.release());
        return 0;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

// Copies n raw elements into a malloc block that ~nvpair releases with free. p.type must be set
// beforehand, because the element size comes from it. An empty array is valid: nothing is
// allocated and src may be null.
static int fill_numeric(nvpair &p, const void *src, uint_t n)
{
    size_t size = info_of(p.type).size;
    if (n > 0 && src == nullptr)
        return EINVAL;
    // Keeps size * n from wrapping. With a 32-bit size_t and 8-byte elements, the largest n let
    // through is 536870911.
    if (n > SIZE_MAX / size)
        return ENOMEM;
    if (n > 0) {
        p.data = std::malloc(size * n);
        if (p.data == nullptr)
            return ENOMEM;
        std::memcpy(p.data, src, size * n);
    }
    p.nelem = n;
    return 0;
}

static int add_numeric(nvlist_t *nvl, const char *name, data_type_t type, const void *src, uint_t n)
{
    return add_with(nvl, name, type, [&](nvpair &p) { return fill_numeric(p, src, n); });
}

// Booleans are stored as exactly B_FALSE or B_TRUE whatever the caller's bits.
static int add_booleans(nvlist_t *nvl, const char *name, data_type_t type, const boolean_t *src,
                        uint_t n)
{
    if (n > 0 && src == nullptr)
        return EINVAL;
    // Normalises into a temporary array so the caller's values stay untouched; add_numeric then
    // copies it into the pair. This vector is built outside add_with, hence the separate bad_alloc
    // handler.
    std::vector<boolean_t> norm;
    try {
        norm.resize(n);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    for (uint_t i = 0; i < n; i++) {
        uint32_t raw;
        // Reads the raw bits through memcpy, as the caller's storage may hold something other than
        // the two enumerators: a raw 2 becomes B_TRUE. The copy takes four bytes per element, so
        // it relies on boolean_t being that wide.
        std::memcpy(&raw, &src[i], sizeof(raw));
        norm[i] = raw != 0 ? B_TRUE : B_FALSE;
    }
    return add_numeric(nvl, name, type, norm.data(), n);
}

// Copies n strings into the pair. A null entry gives EINVAL partway through; the strings already
// copied go away when the caller drops the pair.
static int fill_strings(nvpair &p, const char *const *src, uint_t n)
{
    if (n > 0 && src == nullptr)
        return EINVAL;
    p.strs.reserve(n);
    for (uint_t i = 0; i < n; i++) {
        if (src[i] == nullptr)
            return EINVAL;
        p.strs.emplace_back(src[i]);
    }
    p.nelem = n;
    // Must follow the last emplace_back, since the index holds pointers into the strings and would
    // not cover ones added later.
    p.index_strings();
    return 0;
}

// Deep-copies n lists through nvlist_dup, which comes back here by way of clone for lists nested
// further down. Because the copy is finished before insert runs, adding a list to itself stores
// its contents from before the add.
static int fill_lists(nvpair &p, nvlist_t *const *src, uint_t n)
{
    if (n > 0 && src == nullptr)
        return EINVAL;
    // Reserving first means push_back below does not reallocate and so cannot throw, which would
    // leak the list just duplicated.
    p.lists.reserve(n);
    for (uint_t i = 0; i < n; i++) {
        nvlist_t *copy = nullptr;
        if (src[i] == nullptr)
            return EINVAL;
        int rc = nvlist_dup(src[i], &copy, 0);
        if (rc != 0)
            return rc;
        // From here the pair owns the copy, and ~nvpair frees it if a later element fails.
        p.lists.push_back(copy);
    }
    p.nelem = n;
    return 0;
}

// A deep copy of one pair, or nullptr when memory runs out.
static nvpair *clone(const nvpair &src)
{
    // A bad_alloc thrown here or by the string and list copies passes through to nvlist_dup, which
    // catches it; an error code from the fill functions becomes nullptr instead.
    auto p = std::make_unique<nvpair>();
    p->name = src.name;
    p->type = src.type;
    int rc = 0;
    // Reuses the fill functions, with the source pair's own storage as their input. A BOOLEAN pair
    // has no value, so it takes the default branch and needs just its name and type.
    switch (info_of(src.type).k) {
    case kind::scalar:
    case kind::array: rc = fill_numeric(*p, src.data, src.nelem); break;
    case kind::string:
    case kind::string_array: rc = fill_strings(*p, src.strptrs.data(), src.nelem); break;
    case kind::nvlist:
    case kind::nvlist_array: rc = fill_lists(*p, src.lists.data(), src.nelem); break;
    default: break;
    }
    return rc == 0 ? p.release() : nullptr;
}

// Sets *out to null when nothing matches but leaves it alone on EINVAL, so callers look at it
// after a 0 return.
static int lookup(nvlist_t *nvl, const char *name, data_type_t type, nvpair **out)
{
    if (nvl == nullptr || name == nullptr)
        return EINVAL;
    *out = find(nvl, name, type);
    return *out != nullptr ? 0 : ENOENT;
}

// Copies the element out instead of handing back a pointer. T must be as wide as the size info_of
// gives for type, because sizeof(T) decides how many bytes are read.
template <class T> static int value_scalar(nvpair *p, data_type_t type, T *val)
{
    if (p == nullptr || val == nullptr || p->type != type)
        return EINVAL;
    std::memcpy(val, p->data, sizeof(T));
    return 0;
}

// Lends the pair's own storage, with no copy made. The type check is what makes the cast to T
// valid.
template <class T> static int value_array(nvpair *p, data_type_t type, T **val, uint_t *n)
{
    if (p == nullptr || val == nullptr || n == nullptr || p->type != type)
        return EINVAL;
    *val = static_cast<T *>(p->data);
    *n = p->nelem;
    return 0;
}

// The search comes first, so a missing pair gives ENOENT even when val is null; a null val gives
// EINVAL once a pair is found.
template <class T> static int lookup_scalar(nvlist_t *nvl, const char *name, data_type_t type, T *val)
{
    nvpair *p;
    int rc = lookup(nvl, name, type, &p);
    return rc != 0 ? rc : value_scalar(p, type, val);
}

template <class T>
static int lookup_array(nvlist_t *nvl, const char *name, data_type_t type, T **val, uint_t *n)
{
    nvpair *p;
    int rc = lookup(nvl, name, type, &p);
    return rc != 0 ? rc : value_array(p, type, val, n);
}

} // namespace nvp

using namespace nvp;

// Frees the value, descending into nested lists through nvlist_free. It does not unlink the pair,
// so a pair still on a living list must go through unlink_pair first.
nvpair::~nvpair()
{
    std::free(data);
    for (nvlist_t *l : lists)
        nvlist_free(l);
}

// Rebuilds the char pointer table that string lookups lend out. It has to run again after a change
// to strs, as growth can move the strings and leave old pointers dangling.
void nvpair::index_strings()
{
    strptrs.clear();
    strptrs.reserve(strs.size());
    for (std::string &s : strs)
        strptrs.push_back(s.data());
}

nvlist::~nvlist()
{
    for (nvpair *p = head; p != nullptr;) {
        // Read before the delete. Unlinking is skipped because the whole chain is going away.
        nvpair *next = p->next;
        delete p;
        p = next;
    }
}

extern "C" {

// Flags other than NV_UNIQUE_NAME give EINVAL, so 0x2 or 0x3 is refused. The nothrow form of new
// turns lack of memory into a null to test, keeping exceptions out of the C interface.
int nvlist_alloc(nvlist_t **nvlp, uint_t nvflag, int)
{
    if (nvlp == nullptr || (nvflag & ~NV_UNIQUE_NAME) != 0)
        return EINVAL;
    *nvlp = new (std::nothrow) nvlist();
    if (*nvlp == nullptr)
        return ENOMEM;
    (*nvlp)->flags = nvflag;
    return 0;
}

void nvlist_free(nvlist_t *nvl)
{
    delete nvl;
}

// Builds the copy aside and stores it in *nvlp at the very end, so a failure leaves the caller's
// pointer unchanged.
int nvlist_dup(nvlist_t *nvl, nvlist_t **nvlp, int)
{
    if (nvl == nullptr || nvlp == nullptr)
        return EINVAL;
    nvlist_t *copy = nullptr;
    int rc = nvlist_alloc(&copy, nvl->flags, 0);
    if (rc != 0)
        return rc;
    try {
        for (nvpair *p = nvl->head; p != nullptr; p = p->next) {
            nvpair *c = clone(*p);
            if (c == nullptr) {
                nvlist_free(copy);
                return ENOMEM;
            }
            // The copy carries the source's flags, so under NV_UNIQUE_NAME each insert scans the
            // pairs copied so far: 100 distinct names cost 0 + 1 + ... + 99 = 4950 name
            // comparisons.
            insert(copy, c);
        }
    } catch (const std::bad_alloc &) {
        nvlist_free(copy);
        return ENOMEM;
    }
    *nvlp = copy;
    return 0;
}

// The pair's presence is its whole value, so there is nothing to fill in. This type is distinct
// from BOOLEAN_VALUE, and a lookup of one does not find the other.
int nvlist_add_boolean(nvlist_t *nvl, const char *name)
{
    return add_with(nvl, name, DATA_TYPE_BOOLEAN, [](nvpair &) { return 0; });
}

int nvlist_add_boolean_value(nvlist_t *nvl, const char *name, boolean_t val)
{
    return add_booleans(nvl, name, DATA_TYPE_BOOLEAN_VALUE, &val, 1);
}

int nvlist_add_boolean_array(nvlist_t *nvl, const char *name, boolean_t *val, uint_t n)
{
    return add_booleans(nvl, name, DATA_TYPE_BOOLEAN_ARRAY, val, n);
}

// Treats the string as an array of one. &val itself is not null, so a null val is caught by the
// per-element check in fill_strings and gives EINVAL.
int nvlist_add_string(nvlist_t *nvl, const char *name, const char *val)
{
    return add_with(nvl, name, DATA_TYPE_STRING, [&](nvpair &p) { return fill_strings(p, &val, 1); });
}

int nvlist_add_string_array(nvlist_t *nvl, const char *name, char *const *val, uint_t n)
{
    return add_with(nvl, name, DATA_TYPE_STRING_ARRAY,
                    [&](nvpair &p) { return fill_strings(p, val, n); });
}

int nvlist_add_nvlist(nvlist_t *nvl, const char *name, nvlist_t *val)
{
    return add_with(nvl, name, DATA_TYPE_NVLIST, [&](nvpair &p) { return fill_lists(p, &val, 1); });
}

int nvlist_add_nvlist_array(nvlist_t *nvl, const char *name, nvlist_t **val, uint_t n)
{
    return add_with(nvl, name, DATA_TYPE_NVLIST_ARRAY,
                    [&](nvpair &p) { return fill_lists(p, val, n); });
}

// The type must match too: with a uint32 "a" ahead of a string "a", asking for the string type
// skips the first and removes the second.
int nvlist_remove(nvlist_t *nvl, const char *name, data_type_t type)
{
    if (nvl == nullptr || name == nullptr)
        return EINVAL;
    return remove_matching(nvl, name, false, type, true);
}

int nvlist_remove_all(nvlist_t *nvl, const char *name)
{
    if (nvl == nullptr || name == nullptr)
        return EINVAL;
    return remove_matching(nvl, name, true, DATA_TYPE_UNKNOWN, false);
}

boolean_t nvlist_exists(nvlist_t *nvl, const char *name)
{
    if (nvl == nullptr || name == nullptr)
        return B_FALSE;
    for (nvpair *p = nvl->head; p != nullptr; p = p->next)
        if (p->name == name)
            return B_TRUE;
    return B_FALSE;
}

// Success itself is the answer: 0 means the flag is there, ENOENT that it is not.
int nvlist_lookup_boolean(nvlist_t *nvl, const char *name)
{
    nvpair *p;
    return lookup(nvl, name, DATA_TYPE_BOOLEAN, &p);
}

nvpair_t *nvlist_next_nvpair(nvlist_t *nvl, nvpair_t *prev)
{
    if (nvl == nullptr)
        return nullptr;
    if (prev == nullptr)
        return nvl->head;
    // A prev belonging to another list ends the walk instead of crossing into that list. Since the
    // check reads prev, prev must still exist: when removing during a walk, fetch the following
    // pair before removing the current one.
    return prev->owner == nvl ? prev->next : nullptr;
}

// Lends the pair's own name buffer. Writing through it would rename the pair without the duplicate
// check that insert makes.
char *nvpair_name(nvpair_t *nvp)
{
    return nvp != nullptr ? nvp->name.data() : nullptr;
}

data_type_t nvpair_type(nvpair_t *nvp)
{
    return nvp != nullptr ? nvp->type : DATA_TYPE_UNKNOWN;
}

// Index 0 exists because a STRING pair is filled with exactly one element; code that builds such a
// pair another way must also call index_strings.
int nvpair_value_string(nvpair_t *nvp, char **val)
{
    if (nvp == nullptr || val == nullptr || nvp->type != DATA_TYPE_STRING)
        return EINVAL;
    *val = nvp->strptrs[0];
    return 0;
}

int nvpair_value_string_array(nvpair_t *nvp, char ***val, uint_t *n)
{
    if (nvp == nullptr || val == nullptr || n == nullptr || nvp->type != DATA_TYPE_STRING_ARRAY)
        return EINVAL;
    *val = nvp->nelem > 0 ? nvp->strptrs.data() : nullptr;
    *n = nvp->nelem;
    return 0;
}

// The list handed out still belongs to the pair; the caller must not free it, or ~nvpair would
// free it a second time.
int nvpair_value_nvlist(nvpair_t *nvp, nvlist_t **val)
{
    if (nvp == nullptr || val == nullptr || nvp->type != DATA_TYPE_NVLIST)
        return EINVAL;
    *val = nvp->lists[0];
    return 0;
}

int nvpair_value_nvlist_array(nvpair_t *nvp, nvlist_t ***val, uint_t *n)
{
    if (nvp == nullptr || val == nullptr || n == nullptr || nvp->type != DATA_TYPE_NVLIST_ARRAY)
        return EINVAL;
    *val = nvp->nelem > 0 ? nvp->lists.data() : nullptr;
    *n = nvp->nelem;
    return 0;
}

int nvlist_lookup_string(nvlist_t *nvl, const char *name, char **val)
{
    nvpair *p;
    int rc = lookup(nvl, name, DATA_TYPE_STRING, &p);
    return rc != 0 ? rc : nvpair_value_string(p, val);
}

int nvlist_lookup_string_array(nvlist_t *nvl, const char *name, char ***val, uint_t *n)
{
    nvpair *p;
    int rc = lookup(nvl, name, DATA_TYPE_STRING_ARRAY, &p);
    return rc != 0 ? rc : nvpair_value_string_array(p, val, n);
}

int nvlist_lookup_nvlist(nvlist_t *nvl, const char *name, nvlist_t **val)
{
    nvpair *p;
    int rc = lookup(nvl, name, DATA_TYPE_NVLIST, &p);
    return rc != 0 ? rc : nvpair_value_nvlist(p, val);
}

int nvlist_lookup_nvlist_array(nvlist_t *nvl, const char *name, nvlist_t ***val, uint_t *n)
{
    nvpair *p;
    int rc = lookup(nvl, name, DATA_TYPE_NVLIST_ARRAY, &p);
    return rc != 0 ? rc : nvpair_value_nvlist_array(p, val, n);
}

// Numeric scalars: add, lookup and value for one C type and data type.
#define NV_SCALAR(suffix, T, TYPE)                                                   \
    int nvlist_lookup_##suffix(nvlist_t *nvl, const char *name, T *val)              \
    {                                                                                \
        return lookup_scalar(nvl, name, TYPE, val);                                  \
    }                                                                                \
    int nvpair_value_##suffix(nvpair_t *nvp, T *val) { return value_scalar(nvp, TYPE, val); }

// The add passes the address of its by-value parameter as a one-element array. T and TYPE must
// agree in size, since fill_numeric copies the width info_of gives for TYPE: int16_t with
// DATA_TYPE_INT16 copies 2 bytes.
#define NV_NUMERIC(suffix, T, TYPE)                                                  \
    int nvlist_add_##suffix(nvlist_t *nvl, const char *name, T val)                  \
    {                                                                                \
        return add_numeric(nvl, name, TYPE, &val, 1);                                \
    }                                                                                \
    NV_SCALAR(suffix, T, TYPE)

// Numeric arrays: add, lookup and value giving a pointer and a count.
#define NV_ARRAY_ACCESS(suffix, T, TYPE)                                             \
    int nvlist_lookup_##suffix##_array(nvlist_t *nvl, const char *name, T **val,     \
                                       uint_t *n)                                    \
    {                                                                                \
        return lookup_array(nvl, name, TYPE, val, n);                                \
    }                                                                                \
    int nvpair_value_##suffix##_array(nvpair_t *nvp, T **val, uint_t *n)             \
    {                                                                                \
        return value_array(nvp, TYPE, val, n);                                       \
    }

// n counts elements, not bytes: three uint32 values are passed as n = 3 and stored as 12 bytes.
#define NV_ARRAY(suffix, T, TYPE)                                                    \
    int nvlist_add_##suffix##_array(nvlist_t *nvl, const char *name, T *val, uint_t n) \
    {                                                                                \
        return add_numeric(nvl, name, TYPE, val, n);                                 \
    }                                                                                \
    NV_ARRAY_ACCESS(suffix, T, TYPE)

// Takes the macro without an add, as does the boolean array below, because their adds are written
// by hand above to go through add_booleans.
NV_SCALAR(boolean_value, boolean_t, DATA_TYPE_BOOLEAN_VALUE)
NV_NUMERIC(byte, uchar_t, DATA_TYPE_BYTE)
NV_NUMERIC(int8, int8_t, DATA_TYPE_INT8)
NV_NUMERIC(uint8, uint8_t, DATA_TYPE_UINT8)
NV_NUMERIC(int16, int16_t, DATA_TYPE_INT16)
NV_NUMERIC(uint16, uint16_t, DATA_TYPE_UINT16)
NV_NUMERIC(int32, int32_t, DATA_TYPE_INT32)
NV_NUMERIC(uint32, uint32_t, DATA_TYPE_UINT32)
NV_NUMERIC(int64, int64_t, DATA_TYPE_INT64)
NV_NUMERIC(uint64, uint64_t, DATA_TYPE_UINT64)
NV_NUMERIC(hrtime, hrtime_t, DATA_TYPE_HRTIME)
NV_NUMERIC(double, double, DATA_TYPE_DOUBLE)

NV_ARRAY_ACCESS(boolean, boolean_t, DATA_TYPE_BOOLEAN_ARRAY)
NV_ARRAY(byte, uchar_t, DATA_TYPE_BYTE_ARRAY)
NV_ARRAY(int8, int8_t, DATA_TYPE_INT8_ARRAY)
NV_ARRAY(uint8, uint8_t, DATA_TYPE_UINT8_ARRAY)
NV_ARRAY(int16, int16_t, DATA_TYPE_INT16_ARRAY)
NV_ARRAY(uint16, uint16_t, DATA_TYPE_UINT16_ARRAY)
NV_ARRAY(int32, int32_t, DATA_TYPE_INT32_ARRAY)
NV_ARRAY(uint32, uint32_t, DATA_TYPE_UINT32_ARRAY)
NV_ARRAY(int64, int64_t, DATA_TYPE_INT64_ARRAY)
NV_ARRAY(uint64, uint64_t, DATA_TYPE_UINT64_ARRAY)

} // extern "C"
