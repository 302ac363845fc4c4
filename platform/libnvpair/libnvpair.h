/*
 * libnvpair: name-value lists.
 *
 * An nvlist_t is an ordered list of typed pairs (nvpair_t). A list made with
 * NV_UNIQUE_NAME keeps one pair per name: adding a name again removes every
 * older pair of that name and appends the new one at the end. A list made
 * with flag 0 keeps every pair added, so names may repeat. Pairs keep the
 * order in which they were added.
 *
 * Every value is copied into the list: strings, arrays and nested lists
 * added with nvlist_add_* belong to the list afterwards, and the caller
 * keeps its own. Values handed out by lookups and nvpair_value_* (strings,
 * array pointers, nested lists) are borrowed from the list and stay valid
 * until their pair is removed or replaced or the list is freed.
 *
 * Functions that return int return 0 on success or an errno value:
 * EINVAL for a bad argument or a type that does not match, ENOENT when a
 * lookup or removal finds no pair, ENOMEM when memory runs out, ENOTSUP for
 * an unknown encoding and EFAULT for a packed buffer that is malformed.
 *
 * Packed form (nvlist_pack, NV_ENCODE_NATIVE), all integers little-endian:
 *   buffer := magic "NVL1" (4 bytes) list
 *   list   := flags:u32 npairs:u32 pair{npairs}
 *   pair   := type:u32 namelen:u32 name{namelen} nelem:u32 value
 *   value  := BOOLEAN: nothing (nelem 0)
 *             scalars: nelem 1, one element; arrays: nelem elements
 *             element of BOOLEAN_VALUE/BOOLEAN_ARRAY: u32 (0 or 1)
 *             BYTE, INT8, UINT8 and their arrays: 1 byte; INT16, UINT16: 2;
 *             INT32, UINT32: 4; INT64, UINT64, HRTIME: 8; DOUBLE: 8 (IEEE 754)
 *             STRING, STRING_ARRAY: per element len:u32 bytes{len} (no NUL)
 *             NVLIST, NVLIST_ARRAY: per element a nested list
 * Names and strings hold no NUL byte. nvlist_unpack checks every length
 * against the bytes that remain, bounds nesting to NVLIST_MAX_DEPTH and
 * rejects trailing bytes, unknown types and unknown flags.
 */
#ifndef LIBNVPAIR_H
#define LIBNVPAIR_H

#include <plat/types.h>

#include <stddef.h>
#include <stdint.h>

#include <plat/boolean.h>

#ifdef __cplusplus
extern "C" {
#endif


typedef enum {
    DATA_TYPE_UNKNOWN = 0,
    DATA_TYPE_BOOLEAN = 1,
    DATA_TYPE_BYTE = 2,
    DATA_TYPE_INT16 = 3,
    DATA_TYPE_UINT16 = 4,
    DATA_TYPE_INT32 = 5,
    DATA_TYPE_UINT32 = 6,
    DATA_TYPE_INT64 = 7,
    DATA_TYPE_UINT64 = 8,
    DATA_TYPE_STRING = 9,
    DATA_TYPE_BYTE_ARRAY = 10,
    DATA_TYPE_INT16_ARRAY = 11,
    DATA_TYPE_UINT16_ARRAY = 12,
    DATA_TYPE_INT32_ARRAY = 13,
    DATA_TYPE_UINT32_ARRAY = 14,
    DATA_TYPE_INT64_ARRAY = 15,
    DATA_TYPE_UINT64_ARRAY = 16,
    DATA_TYPE_STRING_ARRAY = 17,
    DATA_TYPE_HRTIME = 18,
    DATA_TYPE_NVLIST = 19,
    DATA_TYPE_NVLIST_ARRAY = 20,
    DATA_TYPE_BOOLEAN_VALUE = 21,
    DATA_TYPE_INT8 = 22,
    DATA_TYPE_UINT8 = 23,
    DATA_TYPE_BOOLEAN_ARRAY = 24,
    DATA_TYPE_INT8_ARRAY = 25,
    DATA_TYPE_UINT8_ARRAY = 26,
    DATA_TYPE_DOUBLE = 27
} data_type_t;

/* nvlist_alloc flag: one pair per name. */
#define NV_UNIQUE_NAME 0x1

/* The only encoding: the packed form described above. */
#define NV_ENCODE_NATIVE 0

/* Deepest nesting of lists that nvlist_unpack accepts. */
#define NVLIST_MAX_DEPTH 64

typedef struct nvlist nvlist_t;
typedef struct nvpair nvpair_t;

/* Lists. kmflag is accepted for the original call shape and ignored. */
int nvlist_alloc(nvlist_t **nvlp, uint_t nvflag, int kmflag);
void nvlist_free(nvlist_t *nvl);                      /* NULL is ignored */
int nvlist_dup(nvlist_t *nvl, nvlist_t **nvlp, int kmflag);

/* Adding pairs; every value is copied. */
int nvlist_add_boolean(nvlist_t *nvl, const char *name);
int nvlist_add_boolean_value(nvlist_t *nvl, const char *name, boolean_t val);
int nvlist_add_byte(nvlist_t *nvl, const char *name, uchar_t val);
int nvlist_add_int8(nvlist_t *nvl, const char *name, int8_t val);
int nvlist_add_uint8(nvlist_t *nvl, const char *name, uint8_t val);
int nvlist_add_int16(nvlist_t *nvl, const char *name, int16_t val);
int nvlist_add_uint16(nvlist_t *nvl, const char *name, uint16_t val);
int nvlist_add_int32(nvlist_t *nvl, const char *name, int32_t val);
int nvlist_add_uint32(nvlist_t *nvl, const char *name, uint32_t val);
int nvlist_add_int64(nvlist_t *nvl, const char *name, int64_t val);
int nvlist_add_uint64(nvlist_t *nvl, const char *name, uint64_t val);
int nvlist_add_string(nvlist_t *nvl, const char *name, const char *val);
int nvlist_add_hrtime(nvlist_t *nvl, const char *name, hrtime_t val);
int nvlist_add_double(nvlist_t *nvl, const char *name, double val);
int nvlist_add_nvlist(nvlist_t *nvl, const char *name, nvlist_t *val);
int nvlist_add_boolean_array(nvlist_t *nvl, const char *name, boolean_t *val, uint_t n);
int nvlist_add_byte_array(nvlist_t *nvl, const char *name, uchar_t *val, uint_t n);
int nvlist_add_int8_array(nvlist_t *nvl, const char *name, int8_t *val, uint_t n);
int nvlist_add_uint8_array(nvlist_t *nvl, const char *name, uint8_t *val, uint_t n);
int nvlist_add_int16_array(nvlist_t *nvl, const char *name, int16_t *val, uint_t n);
int nvlist_add_uint16_array(nvlist_t *nvl, const char *name, uint16_t *val, uint_t n);
int nvlist_add_int32_array(nvlist_t *nvl, const char *name, int32_t *val, uint_t n);
int nvlist_add_uint32_array(nvlist_t *nvl, const char *name, uint32_t *val, uint_t n);
int nvlist_add_int64_array(nvlist_t *nvl, const char *name, int64_t *val, uint_t n);
int nvlist_add_uint64_array(nvlist_t *nvl, const char *name, uint64_t *val, uint_t n);
int nvlist_add_string_array(nvlist_t *nvl, const char *name, char *const *val, uint_t n);
int nvlist_add_nvlist_array(nvlist_t *nvl, const char *name, nvlist_t **val, uint_t n);

/* Removing pairs: the first pair of the name and type; every pair of the name. */
int nvlist_remove(nvlist_t *nvl, const char *name, data_type_t type);
int nvlist_remove_all(nvlist_t *nvl, const char *name);

/* B_TRUE when a pair of the name exists, whatever its type. */
boolean_t nvlist_exists(nvlist_t *nvl, const char *name);

/*
 * Lookups: the first pair of the name and the type; ENOENT when there is
 * none. Arrays give a borrowed pointer and the element count.
 */
int nvlist_lookup_boolean(nvlist_t *nvl, const char *name);
int nvlist_lookup_boolean_value(nvlist_t *nvl, const char *name, boolean_t *val);
int nvlist_lookup_byte(nvlist_t *nvl, const char *name, uchar_t *val);
int nvlist_lookup_int8(nvlist_t *nvl, const char *name, int8_t *val);
int nvlist_lookup_uint8(nvlist_t *nvl, const char *name, uint8_t *val);
int nvlist_lookup_int16(nvlist_t *nvl, const char *name, int16_t *val);
int nvlist_lookup_uint16(nvlist_t *nvl, const char *name, uint16_t *val);
int nvlist_lookup_int32(nvlist_t *nvl, const char *name, int32_t *val);
int nvlist_lookup_uint32(nvlist_t *nvl, const char *name, uint32_t *val);
int nvlist_lookup_int64(nvlist_t *nvl, const char *name, int64_t *val);
int nvlist_lookup_uint64(nvlist_t *nvl, const char *name, uint64_t *val);
int nvlist_lookup_string(nvlist_t *nvl, const char *name, char **val);
int nvlist_lookup_hrtime(nvlist_t *nvl, const char *name, hrtime_t *val);
int nvlist_lookup_double(nvlist_t *nvl, const char *name, double *val);
int nvlist_lookup_nvlist(nvlist_t *nvl, const char *name, nvlist_t **val);
int nvlist_lookup_boolean_array(nvlist_t *nvl, const char *name, boolean_t **val, uint_t *n);
int nvlist_lookup_byte_array(nvlist_t *nvl, const char *name, uchar_t **val, uint_t *n);
int nvlist_lookup_int8_array(nvlist_t *nvl, const char *name, int8_t **val, uint_t *n);
int nvlist_lookup_uint8_array(nvlist_t *nvl, const char *name, uint8_t **val, uint_t *n);
int nvlist_lookup_int16_array(nvlist_t *nvl, const char *name, int16_t **val, uint_t *n);
int nvlist_lookup_uint16_array(nvlist_t *nvl, const char *name, uint16_t **val, uint_t *n);
int nvlist_lookup_int32_array(nvlist_t *nvl, const char *name, int32_t **val, uint_t *n);
int nvlist_lookup_uint32_array(nvlist_t *nvl, const char *name, uint32_t **val, uint_t *n);
int nvlist_lookup_int64_array(nvlist_t *nvl, const char *name, int64_t **val, uint_t *n);
int nvlist_lookup_uint64_array(nvlist_t *nvl, const char *name, uint64_t **val, uint_t *n);
int nvlist_lookup_string_array(nvlist_t *nvl, const char *name, char ***val, uint_t *n);
int nvlist_lookup_nvlist_array(nvlist_t *nvl, const char *name, nvlist_t ***val, uint_t *n);

/* Walking: the pair after prev (the first when prev is NULL); NULL at the end. */
nvpair_t *nvlist_next_nvpair(nvlist_t *nvl, nvpair_t *prev);
char *nvpair_name(nvpair_t *nvp);
data_type_t nvpair_type(nvpair_t *nvp);

/* A pair's value; EINVAL when the pair is of another type. */
int nvpair_value_boolean_value(nvpair_t *nvp, boolean_t *val);
int nvpair_value_byte(nvpair_t *nvp, uchar_t *val);
int nvpair_value_int8(nvpair_t *nvp, int8_t *val);
int nvpair_value_uint8(nvpair_t *nvp, uint8_t *val);
int nvpair_value_int16(nvpair_t *nvp, int16_t *val);
int nvpair_value_uint16(nvpair_t *nvp, uint16_t *val);
int nvpair_value_int32(nvpair_t *nvp, int32_t *val);
int nvpair_value_uint32(nvpair_t *nvp, uint32_t *val);
int nvpair_value_int64(nvpair_t *nvp, int64_t *val);
int nvpair_value_uint64(nvpair_t *nvp, uint64_t *val);
int nvpair_value_string(nvpair_t *nvp, char **val);
int nvpair_value_hrtime(nvpair_t *nvp, hrtime_t *val);
int nvpair_value_double(nvpair_t *nvp, double *val);
int nvpair_value_nvlist(nvpair_t *nvp, nvlist_t **val);
int nvpair_value_boolean_array(nvpair_t *nvp, boolean_t **val, uint_t *n);
int nvpair_value_byte_array(nvpair_t *nvp, uchar_t **val, uint_t *n);
int nvpair_value_int8_array(nvpair_t *nvp, int8_t **val, uint_t *n);
int nvpair_value_uint8_array(nvpair_t *nvp, uint8_t **val, uint_t *n);
int nvpair_value_int16_array(nvpair_t *nvp, int16_t **val, uint_t *n);
int nvpair_value_uint16_array(nvpair_t *nvp, uint16_t **val, uint_t *n);
int nvpair_value_int32_array(nvpair_t *nvp, int32_t **val, uint_t *n);
int nvpair_value_uint32_array(nvpair_t *nvp, uint32_t **val, uint_t *n);
int nvpair_value_int64_array(nvpair_t *nvp, int64_t **val, uint_t *n);
int nvpair_value_uint64_array(nvpair_t *nvp, uint64_t **val, uint_t *n);
int nvpair_value_string_array(nvpair_t *nvp, char ***val, uint_t *n);
int nvpair_value_nvlist_array(nvpair_t *nvp, nvlist_t ***val, uint_t *n);

/*
 * Packed form. nvlist_size gives the packed length. nvlist_pack allocates
 * the buffer with malloc when *bufp is NULL (the caller frees it with free),
 * else packs into *bufp of *buflen bytes (ENOMEM when too small); either way
 * *buflen becomes the packed length. nvlist_unpack builds a new list.
 */
int nvlist_size(nvlist_t *nvl, size_t *size, int encoding);
int nvlist_pack(nvlist_t *nvl, char **bufp, size_t *buflen, int encoding, int kmflag);
int nvlist_unpack(char *buf, size_t buflen, nvlist_t **nvlp, int kmflag);

/*
 * Our own addition: the lower-case name of a data type as machine
 * descriptions and event records write it ("uint32", "boolean_value",
 * "string_array", ...), or NULL for an unknown code; and the reverse,
 * DATA_TYPE_UNKNOWN for an unknown name.
 */
const char *plat_nvpair_type_name(data_type_t type);
data_type_t plat_nvpair_type_from_name(const char *name);

#ifdef __cplusplus
}

#include <memory>

namespace plat {

/* Our own addition for C++ callers: a list that is freed with its holder. */
struct nvlist_release {
    void operator()(nvlist_t *l) const { nvlist_free(l); }
};
using nvlist_ptr = std::unique_ptr<nvlist_t, nvlist_release>;

} // namespace plat
#endif

#endif /* LIBNVPAIR_H */
