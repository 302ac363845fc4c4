// NVMe data into the properties object, and the reservation texts of both
// the SCSI and the NVMe reservation status. Identify fields below version
// 1.1 did not exist yet and show as null.

#include "disk_decode.h"

#include <stdio.h>

namespace {

// Entry i starts at 24 + 24 * i, so the third entry (i = 2) starts at byte 72.
const size_t report_header_size = 24;
const size_t report_entry_size = 24;

// Gives the code in hex without padding, such as "Unknown 0x7". The longest text, "Unknown 0xff",
// takes 13 bytes with its terminator.
json_t *hex_unknown(uint8_t value)
{
    char text[24];
    snprintf(text, sizeof(text), "Unknown 0x%x", value);
    return json_string(text);
}

// The range check comes before the table access. A null entry marks a code without a text, which
// then shows like one past the end.
json_t *named(const char *const *texts, size_t n, uint8_t value)
{
    return value < n && texts[value] != nullptr ? json_string(texts[value]) : hex_unknown(value);
}

// Reads 8 bytes, the last one first, so that byte 0 ends up lowest: 01 followed by seven 00 gives
// 1. Shifting is done unsigned; a value with the top bit set comes out negative.
int64_t le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return (int64_t)v;
}

// The mirror of le64(): byte 0 ends up highest, so seven 00 followed by 01 gives 1, and eight ff
// give -1.
int64_t be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return (int64_t)v;
}

json_t *bit(uint8_t byte, int n)
{
    return json_boolean((byte >> n) & 1);
}

// Null rather than false keeps "the version does not define this bit" apart from "the bit is
// clear".
json_t *bit_from_1_1(bool old, uint8_t byte, int n)
{
    return old ? json_null() : bit(byte, n);
}

// Needs 24 readable bytes. The controller id is little-endian (01 02 gives 513), the host
// identifier starts at byte 8 and the key at byte 16.
json_t *report_entry_json(const uint8_t *e)
{
    return json_pack("{s:i, s:i, s:o, s:o}", "controllerId", (int)(e[0] | e[1] << 8), "status", (int)e[2], "hostId",
                     nvme_hostid_json(e + 8), "key", nvme_resv_key_json(e + 16));
}

} // namespace

json_t *scsi3_resv_key_json(const uint8_t *key)
{
    return json_integer(be64(key));
}

json_t *scsi3_resv_type_json(uint8_t type)
{
    static const char *const texts[] = {"Read Shared (obsolete)",
                                        "Write Exclusive",
                                        "Read Exclusive (obsolete)",
                                        "Exclusive Access",
                                        "Shared Access (obsolete)",
                                        "Write Exclusive - Registrants Only",
                                        "Exclusive Access - Registrants Only"};
    return named(texts, sizeof(texts) / sizeof(texts[0]), type);
}

json_t *scsi3_resv_scope_json(uint8_t scope)
{
    static const char *const texts[] = {"Logical Unit", "Extent (obsolete)", "Element"};
    return named(texts, sizeof(texts) / sizeof(texts[0]), scope);
}

json_t *nvme_version_json(uint16_t major, uint16_t minor)
{
    // The longest text, "65535.65535", needs 12 bytes with its terminator.
    char text[16];
    snprintf(text, sizeof(text), "%d.%d", major, minor);
    return json_string(text);
}

json_t *nvme_hostid_json(const uint8_t *id)
{
    return json_integer(le64(id));
}

// Unlike the report's other numbers the key is read big-endian, as in scsi3_resv_key_json(), so
// the same eight bytes show as the same number in both.
json_t *nvme_resv_key_json(const uint8_t *key)
{
    return json_integer(be64(key));
}

json_t *nvme_resv_type_json(uint8_t type)
{
    // Type 0 has no text and shows as "Unknown 0x0".
    static const char *const texts[] = {nullptr,
                                        "Write Exclusive",
                                        "Exclusive Access",
                                        "Write Exclusive - Registrants Only",
                                        "Exclusive Access - Registrants Only",
                                        "Write Exclusive - All Registrants",
                                        "Exclusive Access - All Registrants"};
    return named(texts, sizeof(texts) / sizeof(texts[0]), type);
}

json_t *nvme_resv_caps_json(uint8_t c)
{
    // Bit 7 is not shown. A byte of 0x03 sets the first two members true and the other five false.
    return json_pack("{s:o, s:o, s:o, s:o, s:o, s:o, s:o}", "persistentThroughPowerLoss", bit(c, 0),
                     "writeExclusive", bit(c, 1), "exclusiveAccess", bit(c, 2), "writeExclusiveRegistrantsOnly",
                     bit(c, 3), "exclusiveAccessRegistrantsOnly", bit(c, 4), "writeExclusiveAllRegistrants", bit(c, 5),
                     "exclusiveAccessAllRegistrants", bit(c, 6));
}

int nvme_version_below_1_1(uint16_t major, uint16_t minor)
{
    // The minor number matters only for major 1: 0.9 and 1.0 are below, 1.1 and 2.0 are not.
    return major == 0 || (major == 1 && minor == 0);
}

json_t *nvme_properties_object(uint16_t major, uint16_t minor, const uint8_t *ctrl, const uint8_t *ns,
                               const uint8_t *hostid)
{
    bool old = nvme_version_below_1_1(major, minor);
    // The values must follow the format's order; "s:n" takes a key but no value. For a 1.0 drive
    // with ctrl[76] = 0x03, "multiplePCIePorts" is true while the other two bits are null.
    // ctrl[76] and ns[30] are read whatever the version, so both buffers must be valid for old
    // drives too.
    return json_pack("{s:{s:o, s:o, s:o, s:o, s:o}, s:{s:o, s:o, s:n}}", "controllerProperties", "version",
                     nvme_version_json(major, minor), "hostId", nvme_hostid_json(hostid), "multiplePCIePorts",
                     bit(ctrl[76], 0), "multipleControllers", bit_from_1_1(old, ctrl[76], 1), "isSRIOV",
                     bit_from_1_1(old, ctrl[76], 2), "namespaceProperties", "shared", bit_from_1_1(old, ns[30], 0),
                     "reservationCapabilities", old ? json_null() : nvme_resv_caps_json(ns[31]),
                     "reservationStatus");
}

int nvme_reservation_status_set(json_t *ns_props, const uint8_t *report, size_t len, const disk_reporter_t *r)
{
    // This check covers the fixed header reads below, up to byte 9, and keeps the subtraction for
    // held from wrapping.
    if (report == nullptr || len < report_header_size) {
        disk_report(r, INFO_WARN, EIO, "Failed to read NVMe reservations\n");
        return -1;
    }
    // The bytes are widened to uint32_t before shifting, and "s:I" takes a json_int_t, so a
    // generation of ff ff ff ff shows as 4294967295 and not as -1.
    json_t *status = json_pack("{s:I, s:o, s:b, s:[]}", "reservationGeneration",
                               (json_int_t)((uint32_t)report[0] | (uint32_t)report[1] << 8 |
                                            (uint32_t)report[2] << 16 | (uint32_t)report[3] << 24),
                               "reservationType", nvme_resv_type_json(report[4]), "persistThroughPowerLoss",
                               report[9] == 1, "reservations");
    if (status == nullptr) {
        disk_report(r, INFO_ERROR, ENOMEM, "Unable to create NVMe reservation description\n");
        return -1;
    }
    // A borrowed reference: it stays valid because ns_props keeps status alive once it is set. The
    // entries are appended in place afterwards, so a failed append leaves the earlier ones visible
    // although the result is -1.
    json_t *entries = json_object_get(status, "reservations");
    if (json_object_set_new(ns_props, "reservationStatus", status) != 0) {
        disk_report(r, INFO_WARN, ENOMEM, "Failed to set NVMe reservation status");
        return -1;
    }
    size_t reported = (size_t)(report[5] | report[6] << 8);
    // Whole entries only: a report of 80 bytes holds (80 - 24) / 24 = 2, so a header that claims 5
    // still yields 2.
    size_t held = (len - report_header_size) / report_entry_size;
    for (size_t i = 0; i < reported && i < held; i++) {
        json_t *e = report_entry_json(report + report_header_size + i * report_entry_size);
        // Appending null fails in Jansson, so an entry that could not be built is caught here as
        // well.
        if (json_array_append_new(entries, e) != 0) {
            disk_report(r, INFO_WARN, ENOMEM, "Failed to set NVMe reservation status");
            return -1;
        }
    }
    return 0;
}
