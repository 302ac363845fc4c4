/*
 * The NVDIMM property-table engine of the dimm plug-in.
 *
 * NVDIMM controllers expose their state as bytes and bit fields in
 * registers. A property table is an array of static descriptors, each naming
 * a JSON key, a value type and the register bits the value is made of. The
 * engine collects the register offsets a table needs, reads them in as few
 * register-list steps as it can (every run of consecutive offsets is one
 * block read), dumps them as raw registers and decodes the properties.
 *
 * A register image is a 256-byte buffer indexed by register offset (or by
 * supercapacitor register or EEPROM address for those reads); only the
 * offsets a table uses are filled.
 *
 * JSON values follow the daemon's rule: the functions here return new
 * references; NULL means no value (or a failure, as each says). Decoding
 * problems are logged with the manager's name in front; the callers push
 * their own errors on the update's stack.
 *
 * A C header: the tables are written in C (smart_tables.c, jesd245_tables.c),
 * the engine in C++.
 */
#ifndef NVDIMM_PROPS_H
#define NVDIMM_PROPS_H

#include <stddef.h>
#include <stdint.h>

#include <jansson.h>
#include <plat/boolean.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of a register image: one byte per 8-bit offset. */
#define NVDIMM_IMAGE_SIZE 256
/* Most offsets one list can hold: every 8-bit offset once. */
#define NVDIMM_MAX_OFFSETS 256

typedef enum {
    NVDIMM_PROP_BOOLEAN = 0,
    NVDIMM_PROP_INTEGER = 1,
    NVDIMM_PROP_REAL = 2,
    NVDIMM_PROP_STRING = 3,
    NVDIMM_PROP_ENUM = 4,
    NVDIMM_PROP_VENDOR = 5,
    NVDIMM_PROP_OTHER = 6
} nvdimm_prop_type_t;

/* One register field: (image[offset] & mask) shifted left by shift (right when negative). */
typedef struct nvdimm_prop_reg {
    uint8_t offset;
    uint8_t mask;
    int8_t shift;
} nvdimm_prop_reg_t;

typedef struct nvdimm_prop_bool {
    size_t n_prop_regs;
    const nvdimm_prop_reg_t *prop_regs;
} nvdimm_prop_bool_t;

typedef struct nvdimm_prop_int {
    size_t n_prop_regs;
    const nvdimm_prop_reg_t *prop_regs;
} nvdimm_prop_int_t;

typedef struct nvdimm_prop_real {
    size_t n_prop_regs;
    const nvdimm_prop_reg_t *prop_regs;
    double scale_factor;                  /* the value is the combined fields times this */
} nvdimm_prop_real_t;

typedef struct nvdimm_prop_string {
    uint8_t str_length;                   /* a run of str_length bytes ... */
    uint8_t str_offset;                   /* ... from this offset */
} nvdimm_prop_string_t;

typedef struct nvdimm_prop_enum_desc {
    uint64_t value;
    const char *desc;
} nvdimm_prop_enum_desc_t;

typedef struct nvdimm_prop_enum {
    size_t n_prop_regs;
    const nvdimm_prop_reg_t *prop_regs;
    size_t n_enum_descs;
    const nvdimm_prop_enum_desc_t *enum_descs;
    /*
     * printf format of a value without an entry, with one integer
     * conversion (%d, %x, %llx, ...) that receives the value in the type the
     * conversion expects; NULL: such a value has none.
     */
    const char *default_desc;
} nvdimm_prop_enum_t;

struct nvdimm_prop;

/* A vendor decoder: the property's value (new reference; JSON null is a value), or NULL for none. */
typedef json_t *(*nvdimm_vendor_decode_fn_t)(const uint8_t *image, const struct nvdimm_prop *prop);

typedef struct nvdimm_prop_vendor {
    size_t n_prop_regs;
    const nvdimm_prop_reg_t *prop_regs;
    nvdimm_vendor_decode_fn_t decode_fn;
    const void *decode_arg;               /* the decoder's own argument, e.g. a format */
} nvdimm_prop_vendor_t;

/* One property descriptor. */
typedef struct nvdimm_prop {
    const char *prop_key;                 /* the JSON key */
    nvdimm_prop_type_t prop_type;
    union {
        nvdimm_prop_bool_t prop_bool;
        nvdimm_prop_int_t prop_int;
        nvdimm_prop_real_t prop_real;
        nvdimm_prop_string_t prop_string;
        nvdimm_prop_enum_t prop_enum;
        nvdimm_prop_vendor_t prop_vendor;
    } u;
} nvdimm_prop_t;

/* The descriptor table of one part number. */
typedef struct nvdimm_part_props {
    const char *part_id;                  /* NULL: the table common to every part */
    size_t n_part_props;
    const nvdimm_prop_t *part_props;
} nvdimm_part_props_t;

/* The value of one field, 64 bits wide. */
uint64_t uint64_value_for_reg(const uint8_t *image, const nvdimm_prop_reg_t *reg);
/* The bitwise OR of the values of n fields. */
uint64_t dimm_vendor_prop_regs_uint64(const uint8_t *image, const nvdimm_prop_reg_t *regs, size_t n);
/* The register fields of a descriptor (none for strings and others): their count into *n. */
const nvdimm_prop_reg_t *nvdimm_prop_regs(const nvdimm_prop_t *prop, size_t *n);

/* The descriptor's value over the image (new reference), or NULL when it has none. */
json_t *dimm_vendor_prop_json(const uint8_t *image, const nvdimm_prop_t *prop);

/*
 * A new object with one member per descriptor, in table order. A descriptor
 * without a value is left out with a warning; a key met twice or a failed
 * insertion fails the table (NULL, after an error message).
 */
json_t *dimm_props(const uint8_t *image, const nvdimm_prop_t *table, size_t n);
/* Decodes the table and merges it into object (a key in both takes the new value); 0 or -1. */
int update_dimm_prpops(json_t *object, const uint8_t *image, const nvdimm_prop_t *table, size_t n);

/* A new array of {"address": offset, "value": image[offset]} for the offsets in order; NULL on failure. */
json_t *dimm_regs(const uint8_t *offsets, const uint8_t *image, size_t n);

/*
 * Appends to offsets (room for NVDIMM_MAX_OFFSETS) every register offset the
 * table uses that is neither in filter nor already in the list, in order of
 * first use, and sorts the whole list ascending when sort is set. *n_offsets
 * holds the list's length before and after.
 */
void prop_offsets(const nvdimm_prop_t *table, size_t n, uint8_t *offsets, size_t *n_offsets, const uint8_t *filter,
                  size_t n_filter, boolean_t sort);

/*
 * Reads the registers at the sorted offsets of one page into image with one
 * SPD_IOCTL_RW_REGLIST on the open descriptor fd, one block-read step per
 * run of consecutive offsets. The ioctl's result: 0, or -1 with errno.
 */
int dimm_spd_read_page(int fd, uint8_t *image, uint8_t page, const uint8_t *offsets, size_t n);

/* Vendor decoders (each gives JSON null, after an error message, for a wrong descriptor count). */
/* Two fields, each cut to 8 bits, printed with the format in decode_arg. */
json_t *smart_version_json(const uint8_t *image, const nvdimm_prop_t *prop);
/* Two fields: a 16-bit temperature, sixteenths of a degree Celsius in bits 11-0, bit 12 the sign. */
json_t *jesd245_temp_json(const uint8_t *image, const nvdimm_prop_t *prop);
/* One field: "<high nibble>.<low nibble>", at most three characters. */
json_t *jesd245_specrev_json(const uint8_t *image, const nvdimm_prop_t *prop);
/* Two or three fields: the first two as a 16-bit revision (0: null), the third a sub-revision. */
json_t *jesd245_fwrev_json(const uint8_t *image, const nvdimm_prop_t *prop);
/* Six nibbles: an AgigA controller firmware revision text. */
json_t *agiga_ctlr_fwrev_json(const uint8_t *image, const nvdimm_prop_t *prop);
/* None (null) or two fields: "<a>.<b>", null when both are 0. */
json_t *agiga_es_fwrev_json(const uint8_t *image, const nvdimm_prop_t *prop);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(nvdimm_prop_reg_t) == 3, "nvdimm_prop_reg_t is 3 bytes");
#else
_Static_assert(sizeof(nvdimm_prop_reg_t) == 3, "nvdimm_prop_reg_t is 3 bytes");
#endif

#endif /* NVDIMM_PROPS_H */
