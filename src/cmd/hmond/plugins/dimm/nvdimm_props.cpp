// The property-table engine: a table of descriptors turns a register image
// into a JSON object, and tells which register offsets it needs so that a
// family can read just those, in as few register-list steps as the offsets
// allow (a run of consecutive offsets is one block read).
//
// Every byte of an image decodes: a field is masked and shifted, fields are
// ORed, an enum value without an entry falls to its default text or is left
// out, a string replaces what is not printable. Offsets are 8-bit, so every
// index into an image stays inside it.

#include "nvdimm_props.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <plat_dev.h>
#include <spd.h>

#include "dimm_log.h"

namespace {

// The kind of argument a printf format's one integer conversion expects;
// none for a format without exactly one such conversion.
enum class conv { none, int_, long_, longlong_, uint_, ulong_, ulonglong_ };

// The next conversion of a format from p: its start (after '%') or NULL.
const char *next_conversion(const char *p)
{
    while ((p = strchr(p, '%')) != nullptr) {
        // A lone '%' at the end of the format yields a pointer to the NUL, which
        // integer_conversion reports as none.
        if (p[1] != '%')
            return p + 1;
        // Skips both characters of "%%", so that the second one is not taken for the start of a
        // conversion.
        p += 2;
    }
    return nullptr;
}

conv integer_conversion(const char *format)
{
    const char *p = next_conversion(format);
    if (p == nullptr)
        return conv::none;
    // '*' is left out on purpose of the skipped set: "%*d" would consume a second argument, and
    // stopping at the '*' makes it none.
    p += strspn(p, "-+ #0123456789.");
    int longs = 0;
    // An 'h' is skipped without being counted, since short and char arguments are passed to printf
    // as int anyway.
    for (; *p == 'l' || *p == 'h'; p++)
        longs += *p == 'l';
    conv c = conv::none;
    if (*p == 'd' || *p == 'i')
        c = longs == 0 ? conv::int_ : longs == 1 ? conv::long_ : conv::longlong_;
    else if (*p != '\0' && strchr("ouxX", *p) != nullptr)
        c = longs == 0 ? conv::uint_ : longs == 1 ? conv::ulong_ : conv::ulonglong_;
    // A second conversion makes the result none, because only one argument is passed. The test for
    // NUL comes first so that p + 1 stays inside the string.
    return *p != '\0' && next_conversion(p + 1) == nullptr ? c : conv::none;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The default text of an enum value, formatted with the value in the type
// its conversion expects, in a buffer of the format's length plus 20.
json_t *enum_default_json(const char *format, uint64_t value)
{
    // The 20 spare bytes cover the widest plain value: "%llu" gives up 4 characters for at most 20
    // digits, 16 more, plus the NUL. A large width in the format is cut off by snprintf.
    std::vector<char> buf(strlen(format) + 20);
    switch (integer_conversion(format)) {
    // The casts matter because a variadic argument must have the type its conversion reads; the
    // narrower ones keep only the low bits of the value.
    case conv::int_: snprintf(buf.data(), buf.size(), format, (int)value); break;
    case conv::long_: snprintf(buf.data(), buf.size(), format, (long)value); break;
    case conv::longlong_: snprintf(buf.data(), buf.size(), format, (long long)value); break;
    case conv::uint_: snprintf(buf.data(), buf.size(), format, (unsigned)value); break;
    case conv::ulong_: snprintf(buf.data(), buf.size(), format, (unsigned long)value); break;
    case conv::ulonglong_: snprintf(buf.data(), buf.size(), format, (unsigned long long)value); break;
    case conv::none: return nullptr;
    }
    return json_string(buf.data());
}
#pragma GCC diagnostic pop

// The first entry with the value wins. Without an entry or a usable default the result is NULL,
// and decode_table leaves the key out.
json_t *enum_json(const uint8_t *image, const nvdimm_prop_enum_t &e)
{
    uint64_t value = dimm_vendor_prop_regs_uint64(image, e.prop_regs, e.n_prop_regs);
    for (size_t i = 0; i < e.n_enum_descs; i++)
        if (e.enum_descs[i].value == value)
            return json_string(e.enum_descs[i].desc);
    return e.default_desc != nullptr ? enum_default_json(e.default_desc, value) : nullptr;
}

json_t *string_json(const uint8_t *image, const nvdimm_prop_string_t &s)
{
    std::string text(s.str_length, '?');
    for (size_t i = 0; i < s.str_length; i++) {
        // The cast wraps an address past 0xFF back to 0x00, which keeps the index inside the
        // image.
        uint8_t c = image[(uint8_t)(s.str_offset + i)];
        if (c >= 0x20 && c < 0x7f)
            text[i] = (char)c;
    }
    return json_textn(text.data(), text.size());
}

// Decodes the table into a new object: NULL when the table fails.
json_t *decode_table(const uint8_t *image, const nvdimm_prop_t *table, size_t n)
{
    json_t *object = json_object();
    if (object == nullptr)
        return nullptr;
    for (size_t i = 0; i < n; i++) {
        const char *key = table[i].prop_key;
        // A repeated key fails the whole table. Only keys already stored count, so a row that was
        // skipped does not block a later one with the same key.
        if (json_object_get(object, key) != nullptr) {
            DIMM_MSG(INFO_ERROR, "Property %s already exists in DIMM vendor props\n", key);
            json_decref(object);
            return nullptr;
        }
        json_t *value = dimm_vendor_prop_json(image, &table[i]);
        // NULL means there is no value and drops just this property; a decoder that answers JSON
        // null gets its key stored with null.
        if (value == nullptr) {
            DIMM_MSG(INFO_WARN, "Failed to decode property %s\n", key);
            continue;
        }
        // Jansson takes over the reference to value even when the call fails, so only object is
        // released below.
        if (json_object_set_new(object, key, value) != 0) {
            DIMM_MSG(INFO_ERROR, "Failed to set %s in DIMM vendor props\n", key);
            json_decref(object);
            return nullptr;
        }
    }
    return object;
}

// A NULL list contains nothing, which lets prop_offsets be called without a filter.
bool listed(const uint8_t *list, size_t n, uint8_t offset)
{
    return list != nullptr && std::find(list, list + n, offset) != list + n;
}

} // namespace

extern "C" {

// The mask applies to the byte as read, before the shift: 0x21 with mask 0x30 and shift -4 gives
// 2. Shifting by 64 or more is undefined in C++, so such a shift yields 0 explicitly.
uint64_t uint64_value_for_reg(const uint8_t *image, const nvdimm_prop_reg_t *reg)
{
    uint64_t v = image[reg->offset] & reg->mask;
    if (reg->shift > 0)
        return reg->shift < 64 ? v << reg->shift : 0;
    if (reg->shift < 0)
        return -reg->shift < 64 ? v >> -reg->shift : 0;
    return v;
}

// Fields must not overlap after shifting, since they are ORed and not added. No fields give 0.
uint64_t dimm_vendor_prop_regs_uint64(const uint8_t *image, const nvdimm_prop_reg_t *regs, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= uint64_value_for_reg(image, &regs[i]);
    return v;
}

// A string reports no fields, as its bytes are described by offset and length; callers that need
// those bytes handle strings themselves.
const nvdimm_prop_reg_t *nvdimm_prop_regs(const nvdimm_prop_t *prop, size_t *n)
{
    switch (prop->prop_type) {
    case NVDIMM_PROP_BOOLEAN: *n = prop->u.prop_bool.n_prop_regs; return prop->u.prop_bool.prop_regs;
    case NVDIMM_PROP_INTEGER: *n = prop->u.prop_int.n_prop_regs; return prop->u.prop_int.prop_regs;
    case NVDIMM_PROP_REAL: *n = prop->u.prop_real.n_prop_regs; return prop->u.prop_real.prop_regs;
    case NVDIMM_PROP_ENUM: *n = prop->u.prop_enum.n_prop_regs; return prop->u.prop_enum.prop_regs;
    case NVDIMM_PROP_VENDOR: *n = prop->u.prop_vendor.n_prop_regs; return prop->u.prop_vendor.prop_regs;
    default: *n = 0; return nullptr;
    }
}

// Returns a new reference for the caller to release or hand over, or NULL when the property has no
// value. A boolean is true if any of its fields is nonzero.
json_t *dimm_vendor_prop_json(const uint8_t *image, const nvdimm_prop_t *prop)
{
    size_t n = 0;
    const nvdimm_prop_reg_t *regs = nvdimm_prop_regs(prop, &n);
    switch (prop->prop_type) {
    case NVDIMM_PROP_BOOLEAN: return json_boolean(dimm_vendor_prop_regs_uint64(image, regs, n) != 0);
    case NVDIMM_PROP_INTEGER: return json_integer((json_int_t)dimm_vendor_prop_regs_uint64(image, regs, n));
    case NVDIMM_PROP_REAL:
        return json_real((double)dimm_vendor_prop_regs_uint64(image, regs, n) * prop->u.prop_real.scale_factor);
    case NVDIMM_PROP_STRING: return string_json(image, prop->u.prop_string);
    case NVDIMM_PROP_ENUM: return enum_json(image, prop->u.prop_enum);
    case NVDIMM_PROP_VENDOR:
        return prop->u.prop_vendor.decode_fn != nullptr ? prop->u.prop_vendor.decode_fn(image, prop) : nullptr;
    default: return nullptr;
    }
}

json_t *dimm_props(const uint8_t *image, const nvdimm_prop_t *table, size_t n)
{
    return decode_table(image, table, n);
}

// Decodes into a separate object first, so a table that fails leaves the caller's object as it
// was. Keys present in both take the new value, whereas a repeat inside one table is an error.
int update_dimm_prpops(json_t *object, const uint8_t *image, const nvdimm_prop_t *table, size_t n)
{
    json_t *decoded = decode_table(image, table, n);
    if (decoded == nullptr)
        return -1;
    int rc = json_object_update(object, decoded);
    // The update took its own references to the values, so the temporary object can go whether or
    // not it succeeded.
    json_decref(decoded);
    return rc == 0 ? 0 : -1;
}

json_t *dimm_regs(const uint8_t *offsets, const uint8_t *image, size_t n)
{
    json_t *regs = json_array();
    if (regs == nullptr) {
        DIMM_MSG(INFO_ERROR, "Failed to create regs array\n");
        return nullptr;
    }
    for (size_t i = 0; i < n; i++) {
        // The image is indexed by register offset, not by position in the list, so it must be the
        // full page image.
        json_t *reg = json_pack("{s:i, s:i}", "address", (int)offsets[i], "value", (int)image[offsets[i]]);
        if (reg == nullptr) {
            DIMM_MSG(INFO_ERROR, "Failed to create reg structure\n");
            json_decref(regs);
            return nullptr;
        }
        if (json_array_append_new(regs, reg) != 0) {
            DIMM_MSG(INFO_ERROR, "Failed to append reg structure\n");
            json_decref(regs);
            return nullptr;
        }
    }
    return regs;
}

// n_offsets is both input and output: new offsets are appended to those already there, so it must
// be set before the first call, and several tables can share one list. Offsets in the filter or
// already listed are skipped, and once NVDIMM_MAX_OFFSETS is reached further ones are dropped
// without an error.
void prop_offsets(const nvdimm_prop_t *table, size_t n, uint8_t *offsets, size_t *n_offsets, const uint8_t *filter,
                  size_t n_filter, boolean_t sort)
{
    size_t count = *n_offsets;
    auto add = [&](uint8_t offset) {
        if (count < NVDIMM_MAX_OFFSETS && !listed(filter, n_filter, offset) && !listed(offsets, count, offset))
            offsets[count++] = offset;
    };
    for (size_t i = 0; i < n; i++) {
        if (table[i].prop_type == NVDIMM_PROP_STRING) {
            const nvdimm_prop_string_t &s = table[i].u.prop_string;
            for (size_t b = 0; b < s.str_length; b++)
                add((uint8_t)(s.str_offset + b));
            continue;
        }
        size_t nregs = 0;
        const nvdimm_prop_reg_t *regs = nvdimm_prop_regs(&table[i], &nregs);
        for (size_t r = 0; r < nregs; r++)
            add(regs[r].offset);
    }
    // Sorts the whole list, earlier entries included. dimm_spd_read_page joins only neighbours in
    // the list: 0x96, 0x97, 0x94, 0x95 take two operations as they stand and one when sorted.
    if (sort)
        std::sort(offsets, offsets + count);
    *n_offsets = count;
}

int dimm_spd_read_page(int fd, uint8_t *image, uint8_t page, const uint8_t *offsets, size_t n)
{
    std::vector<spd_rw_regop_t> ops;
    for (size_t i = 0; i < n; i++) {
        // A non-empty ops implies i is at least 1, so offsets[i - 1] exists. The sum is an int, so
        // 0xFF followed by 0x00 does not join. Offsets 4, 5, 6, 8 become a block of three and a
        // block of one.
        if (!ops.empty() && offsets[i] == offsets[i - 1] + 1) {
            ops.back().u.rb.nregs++;
            continue;
        }
        spd_rw_regop_t op = {};
        op.op = SPD_RW_READ_BLK;
        op.u.rb.off0 = offsets[i];
        op.u.rb.nregs = 1;
        // Data lands at its own offset in the image, so extending the block by one register also
        // fills the next image byte.
        op.u.rb.regs = &image[offsets[i]];
        ops.push_back(op);
    }
    DIMM_DEBUG("Reading NVD page %d: %d registers require %d ops\n", page, (int)n, (int)ops.size());
    if (ops.empty())
        return 0;
    // The list points into ops, which must stay alive and unchanged until the ioctl returns.
    spd_rw_reglist_t list = {page, (uint32_t)ops.size(), ops.data()};
    return plat_ioctl(fd, SPD_IOCTL_RW_REGLIST, (intptr_t)&list);
}

} // extern "C"
