// The vendor decoders of the property tables: values that are not a plain
// field, such as version texts made of nibbles, signed temperatures and
// firmware revisions. Each checks the number of register fields its
// descriptor gives and answers JSON null, after an error message, when it is
// wrong; every text goes into a fixed buffer with bounded formatting.

#include "nvdimm_props.h"

#include <stdio.h>

#include "dimm_log.h"

namespace {

const nvdimm_prop_vendor_t &vendor(const nvdimm_prop_t *prop)
{
    return prop->u.prop_vendor;
}

uint64_t field(const uint8_t *image, const nvdimm_prop_t *prop, size_t i)
{
    return uint64_value_for_reg(image, &vendor(prop).prop_regs[i]);
}

json_t *bad_count(const char *what)
{
    DIMM_MSG(INFO_ERROR, "Failed to decode %s property\n", what);
    return json_null();
}

} // namespace

extern "C" {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
json_t *smart_version_json(const uint8_t *image, const nvdimm_prop_t *prop)
{
    const char *format = static_cast<const char *>(vendor(prop).decode_arg);
    if (vendor(prop).n_prop_regs != 2 || format == nullptr)
        return bad_count("version");
    char buf[9];
    snprintf(buf, sizeof buf, format, (unsigned)(field(image, prop, 0) & 0xff),
             (unsigned)(field(image, prop, 1) & 0xff));
    return json_string(buf);
}
#pragma GCC diagnostic pop

json_t *jesd245_temp_json(const uint8_t *image, const nvdimm_prop_t *prop)
{
    if (vendor(prop).n_prop_regs != 2)
        return bad_count("temperature");
    uint64_t raw = (field(image, prop, 0) | field(image, prop, 1)) & 0xffff;
    double degrees = (double)(raw & 0x0fff) / 16.0;
    return json_real((raw & 0x1000) != 0 ? -degrees : degrees);
}

json_t *jesd245_specrev_json(const uint8_t *image, const nvdimm_prop_t *prop)
{
    if (vendor(prop).n_prop_regs != 1)
        return bad_count("specrev");
    unsigned v = (unsigned)(field(image, prop, 0) & 0xff);
    char buf[8];
    snprintf(buf, sizeof buf, "%u.%u", v >> 4, v & 0x0f);
    buf[3] = '\0'; // the revision keeps three characters: "15.15" reads "15."
    return json_string(buf);
}

json_t *jesd245_fwrev_json(const uint8_t *image, const nvdimm_prop_t *prop)
{
    size_t n = vendor(prop).n_prop_regs;
    if (n != 2 && n != 3)
        return bad_count("fwrev");
    unsigned rev = (unsigned)((field(image, prop, 0) | field(image, prop, 1)) & 0xffff);
    if (rev == 0)
        return json_null();
    char buf[24];
    if (n == 2)
        snprintf(buf, sizeof buf, "0x%04x", rev);
    else
        snprintf(buf, sizeof buf, "0x%4x:0x%02x", rev, (unsigned)(field(image, prop, 2) & 0xff));
    return json_string(buf);
}

json_t *agiga_ctlr_fwrev_json(const uint8_t *image, const nvdimm_prop_t *prop)
{
    if (vendor(prop).n_prop_regs != 6)
        return bad_count("Agiga ctlr fwrev");
    unsigned nib[6];
    for (size_t i = 0; i < 6; i++)
        nib[i] = (unsigned)(field(image, prop, i) & 0x0f);
    char buf[32]; // "15.15 RC15 F Subcomponent 15.15" and its NUL
    snprintf(buf, sizeof buf, "%u.%u RC%02u %X Subcomponent %u.%u", nib[2], nib[3], nib[0], nib[1], nib[4], nib[5]);
    return json_string(buf);
}

json_t *agiga_es_fwrev_json(const uint8_t *image, const nvdimm_prop_t *prop)
{
    size_t n = vendor(prop).n_prop_regs;
    if (n == 0)
        return json_null();
    if (n != 2)
        return bad_count("Agiga ES fwrev");
    unsigned a = (unsigned)(field(image, prop, 0) & 0xff), b = (unsigned)(field(image, prop, 1) & 0xff);
    if (a == 0 && b == 0)
        return json_null();
    char buf[8];
    snprintf(buf, sizeof buf, "%u.%u", a, b);
    return json_string(buf);
}

} // extern "C"
