// One module's DIMM object: its SMBIOS texts, its decoded SPD record with
// the NVDIMM backup state read through the driver, the vendor properties and
// registers of its NVDIMM family, and its SMBIOS memory-device fields.
//
// Members come in a fixed order. A module without a node has no SPD data,
// so its SPD and vendor members are null; an ordinary DIMM's four NVDIMM
// members are null without any ioctl. SMBIOS fields that mean "unknown" when
// 0 (widths, speeds, voltages) are null then, and so are the locators a
// record leaves out. Texts of the firmware and the EEPROM reach JSON through
// the daemon's json_text(), which takes any bytes (an unprogrammed part
// number reads 0xFF); a common text the record leaves out (an SMBIOS
// record without an asset tag) is no member.

#include "dimm_plugin.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <iterator>

#include <libsmbios.h>
#include <plat_dev.h>

namespace {

const char *dram_type_str(uint8_t type)
{
    static const char *const names[] = {nullptr,
                                        "FPM",
                                        "EDO",
                                        "Pipelined Nibble",
                                        "SDRAM",
                                        "ROM",
                                        "DDR SGRAM",
                                        "DDR SDRAM",
                                        "DDR2 SDRAM",
                                        "DDR2 SDRAM (FB-DIMM)",
                                        "DDR2 SDRAM (FB-DIMM probe)",
                                        "DDR3 SDRAM",
                                        "DDR4 SDRAM"};
    return type >= 1 && type < sizeof(names) / sizeof(names[0]) ? names[type] : "Unknown";
}

const char *dimm_type_str(uint32_t type)
{
    static const char *const names[] = {nullptr,  "RDIMM",  "UDIMM",   "SODIMM", "MicroDIMM", "MiniRDIMM",
                                        "MiniUDIMM", "MiniCDIM", "SORDIMM", "SOUDIM", "SOCDIM",  "LRDIM"};
    return type >= 1 && type < sizeof(names) / sizeof(names[0]) ? names[type] : "Unknown";
}

bool printable(unsigned c)
{
    return c >= 0x20 && c < 0x7f;
}

json_t *revision_json(uint16_t revision)
{
    char buf[8];
    unsigned hi = revision >> 8, lo = revision & 0xff;
    if (printable(hi) && printable(lo))
        snprintf(buf, sizeof buf, "%c%c", (char)hi, (char)lo);
    else
        snprintf(buf, sizeof buf, "0x%04x", (unsigned)revision);
    return json_string(buf);
}

// A text, or null when absent.
json_t *text_or_null(const char *text)
{
    return text != nullptr ? json_text(text) : json_null();
}

json_t *integer_or_null(uint64_t value)
{
    return value != 0 ? json_integer((json_int_t)value) : json_null();
}

struct nvdimm_ioctl {
    int code;
    const char *name;
    const char *member;
};

const nvdimm_ioctl nvdimm_ioctls[] = {
    {SPD_IOCTL_HAS_BACKUP, "SPD_IOCTL_HAS_BACKUP", "hasBackup"},
    {SPD_IOCTL_FLASH_STATUS, "SPD_IOCTL_FLASH_STATUS", "flashOk"},
    {SPD_IOCTL_RESTORE_STATUS, "SPD_IOCTL_RESTORE_STATUS", "restoreStatus"},
    {SPD_IOCTL_NVDIMM_READY, "SPD_IOCTL_NVDIMM_READY", "isReady"},
};

// One NVDIMM state: true above 0, false at 0, null (with the error) when the call failed.
json_t *nvdimm_state_json(dimm_t *dimm, const nvdimm_ioctl &call, hmond_error_stack_t *stack)
{
    int rc = plat_ioctl(dimm->fd, call.code, 0);
    if (rc < 0) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Failed to run %s on %s - %s", call.name, dimm->dev_path,
                            strerror(errno));
        return json_null();
    }
    return json_boolean(rc > 0);
}

// Sets every member in order; false when one failed (the values are released either way).
bool set_members(json_t *object, const char *const *keys, json_t **values, size_t n)
{
    bool ok = true;
    for (size_t i = 0; i < n; i++)
        ok = json_object_set_new(object, keys[i], values[i]) == 0 && ok;
    return ok;
}

// SPD byte 3 as the driver stored it: a hybrid module's value lies outside
// the enumeration, so it is read as the 32-bit integer it is.
uint32_t module_type(const spd_dimm_t &s)
{
    uint32_t raw;
    memcpy(&raw, &s.dimm_type, sizeof raw);
    return raw;
}

json_t *spd_props_json(dimm_t *dimm, hmond_error_stack_t *stack)
{
    const spd_dimm_t &s = dimm->spd;
    static const char *const keys[] = {"socket", "slot", "manufacturerId", "DRAMType", "nonVolatile", "DIMMType",
                                       "size", "version", "ranks", "banks", "rows", "columns", "bits",
                                       "manufactureYear", "manufactureWeek", "serialNumber", "revision", "clock",
                                       "partNumber", "hasBackup", "flashOk", "restoreStatus", "isReady"};
    json_t *values[] = {json_integer(s.socket), json_integer(s.slot), json_integer(s.manu_id),
                        json_string(dram_type_str(s.dram_type)), json_boolean(s.non_volatile != 0),
                        json_string(dimm_type_str(module_type(s))), json_integer(s.size),
                        json_integer(s.version), json_integer(s.ranks), json_integer(s.banks), json_integer(s.rows),
                        json_integer(s.columns), json_integer(s.bits), json_integer(s.year), json_integer(s.week),
                        json_integer(s.serial_no), revision_json(s.revision), json_integer(spd_clock_mts(&s)),
                        json_textn(s.part_no, sizeof s.part_no), nullptr, nullptr, nullptr,
                        nullptr};
    const size_t n = sizeof(keys) / sizeof(keys[0]), first_state = n - 4;
    for (size_t i = 0; i < 4; i++)
        values[first_state + i] = s.non_volatile != 0 ? nvdimm_state_json(dimm, nvdimm_ioctls[i], stack) : json_null();
    json_t *object = json_object();
    if (object == nullptr || !set_members(object, keys, values, n)) {
        if (object == nullptr)
            for (json_t *v : values)
                json_decref(v);
        json_decref(object);
        return nullptr;
    }
    return object;
}

// Sets the text members in order, stopping at the first that cannot be set;
// a NULL text is no member. False when memory ran out.
bool set_texts(json_t *object, const char *const *keys, const char *const *texts, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (json_object_set_text(object, keys[i], texts[i]) != 0)
            return false;
    return true;
}

json_t *smbios_props_json(const dimm_t *d)
{
    static const char *const keys[] = {"totalWidth", "dataWidth", "size", "formFactor", "set", "type", "flags",
                                       "speed", "physicalDeviceLocator", "physicalBankLocator", "rank",
                                       "clockSpeed", "minimumVoltage", "maximumVoltage", "configuredVoltage"};
    const uint64_t mib = 1024 * 1024;
    json_t *values[] = {integer_or_null(d->smbmd_twidth), integer_or_null(d->smbmd_dwidth),
                        d->smbmd_size >= mib ? json_integer((json_int_t)(d->smbmd_size / mib)) : json_null(),
                        text_or_null(smbios_memdevice_form_desc(d->smbmd_form)), json_integer(d->smbmd_set),
                        text_or_null(smbios_memdevice_type_desc(d->smbmd_type)), json_integer(d->smbmd_flags),
                        integer_or_null(d->smbmd_speed), text_or_null(d->smbmd_dloc), text_or_null(d->smbmd_bloc),
                        json_integer(d->smbmd_rank), integer_or_null(d->smbmd_clkspeed),
                        integer_or_null(d->smbmd_minvolt), integer_or_null(d->smbmd_maxvolt),
                        integer_or_null(d->smbmd_confvolt)};
    json_t *object = json_object();
    const size_t n = sizeof(keys) / sizeof(keys[0]);
    if (object == nullptr) {
        for (json_t *v : values)
            json_decref(v);
        return nullptr;
    }
    if (!set_members(object, keys, values, n)) {
        json_decref(object);
        return nullptr;
    }
    return object;
}

// The family's vendor objects into props and regs, or two nulls.
void vendor_json(dimm_t *dimm, json_t **props, json_t **regs, hmond_error_stack_t *stack)
{
    *props = *regs = nullptr;
    if (dimm->fd >= 0 && dimm->vendor_ops != nullptr && dimm->vendor_ops->dimm_props_fn != nullptr &&
        dimm->vendor_ops->dimm_props_fn(dimm, props, regs, stack) != 0)
        *props = *regs = nullptr;
    if (*props == nullptr || *regs == nullptr) {
        json_decref(*props);
        json_decref(*regs);
        *props = json_null();
        *regs = json_null();
    }
}

} // namespace

extern "C" {

int64_t spd_clock_mts(const spd_dimm_t *spd)
{
    if (spd->ftb_divisor == 0 || spd->mtb_divisor == 0)
        return 0;
    double ftb_ps = (double)spd->ftb_dividend / spd->ftb_divisor;
    double mtb_ns = (double)spd->mtb_dividend / spd->mtb_divisor;
    double cycle_ns = spd->min_ctime_ftb * ftb_ps / 1000.0 + spd->min_ctime_mtb * mtb_ns;
    if (!(cycle_ns > 0))
        return 0;
    return (int64_t)llround(2000.0 / cycle_ns);
}

json_t *dimm_json(dimm_t *dimm, hmond_error_stack_t *stack)
{
    static const char *const text_keys[] = {"serialNumber", "manufacturer", "product", "asset", "location"};
    const char *texts[] = {dimm->smbi_serial, dimm->smbi_manufacturer, dimm->smbi_product, dimm->smbi_asset,
                           dimm->smbi_location};
    json_t *object = json_object();
    if (object != nullptr && set_texts(object, text_keys, texts, std::size(texts))) {
        json_t *spd = dimm->fd >= 0 ? spd_props_json(dimm, stack) : json_null();
        json_t *vprops = nullptr, *vregs = nullptr;
        vendor_json(dimm, &vprops, &vregs, stack);
        static const char *const keys[] = {"spdProgrammingModel", "spdProperties", "spdVendorProperties",
                                           "spdVendorRegisters", "smbiosProperties"};
        json_t *values[] = {json_string(dimm->spd_protocol), spd, vprops, vregs, smbios_props_json(dimm)};
        if (set_members(object, keys, values, std::size(keys)))
            return object;
    }
    json_decref(object);
    dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to create DIMM properties for %s",
                        dimm->smbi_location != nullptr ? dimm->smbi_location : "(no location)");
    return nullptr;
}

} // extern "C"
