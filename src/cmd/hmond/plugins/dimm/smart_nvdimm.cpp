// SMART NVDIMMs: the controller's registers on page 0 and the
// supercapacitor's behind the controller's window (0x34 address, 0x35 data,
// 0x32 bit 1 busy), decoded with the tables of smart_tables.c.
//
// Which supercapacitor properties exist depends on its part number, read
// from the supercapacitor itself: the common table is read and decoded
// first, the part is validated on what it says (serial number as a date,
// revision, part number), and only a valid part with a table of its own
// gets its part-specific registers read.

#include "dimm_plugin.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include <plat_dev.h>

namespace {

// A step that waits until the window is not busy: (0x32 & 0x02) == 0, 4 tries 10 us apart.
spd_rw_regop_t window_idle()
{
    spd_rw_regop_t op = {};
    op.op = SPD_RW_WAIT_EQ;
    op.u.wc = {0x32, 0x02, 0x00, 4, 10};
    return op;
}

// Each transfer moves one byte. The step keeps only the pointer, so the byte must stay in place
// until the ioctl has run: it is the source of a write and the destination of a read.
spd_rw_regop_t block(uint8_t op_code, uint8_t off0, uint8_t *byte)
{
    spd_rw_regop_t op = {};
    op.op = op_code;
    op.u.rb.off0 = off0;
    op.u.rb.nregs = 1;
    op.u.rb.regs = byte;
    return op;
}

// Owns the two objects of a family's result until they are handed out.
struct vendor_objects {
    // Null until json_pack succeeds. json_decref ignores NULL, so an early return at any stage
    // frees exactly what was built.
    json_t *props = nullptr, *regs = nullptr;
    ~vendor_objects()
    {
        json_decref(props);
        json_decref(regs);
    }
    // Clearing the members passes both references to the caller; otherwise the destructor would
    // release objects the caller now holds.
    int hand_out(json_t **p, json_t **r)
    {
        *p = props;
        *r = regs;
        props = regs = nullptr;
        return 0;
    }
};

int add_controller_props(dimm_t *dimm, json_t *props, json_t *regs, hmond_error_stack_t *stack)
{
    hmond_sw_t sw;
    stopwatch_start(&sw);
    uint8_t offsets[NVDIMM_MAX_OFFSETS];
    size_t n = 0;
    // Sorted, because dimm_spd_read_page expects ascending offsets and turns each run of
    // consecutive ones into a single block read.
    prop_offsets(ctlr_props, n_ctlr_props, offsets, &n, nullptr, 0, B_TRUE);
    uint8_t image[NVDIMM_IMAGE_SIZE] = {};
    if (dimm_spd_read_page(dimm->fd, image, 0, offsets, n) < 0) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Failed to read controller props: %s", strerror(errno));
        return -1;
    }
    // Takes over the new array even when it fails, and also fails for a NULL value, so this one
    // check covers dimm_regs too. On success the array replaces the JSON null placed under this
    // key by smart_nvdimm_props.
    if (json_object_set_new(regs, "controllerRegisters", dimm_regs(offsets, image, n)) != 0) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to set SMART controller registers");
        return -1;
    }
    json_t *decoded = dimm_props(image, ctlr_props, n_ctlr_props);
    if (decoded == nullptr) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Failed to parse controller props");
        return -1;
    }
    if (json_object_set_new(props, "controllerProperties", decoded) != 0) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to set SMART controller properties");
        return -1;
    }
    DIMM_DEBUG("Obtained SMART controller props in %s\n", stopwatch_str(&sw));
    return 0;
}

const nvdimm_part_props_t *part_table(const char *part)
{
    // The common table has a NULL part_id, which strcmp must not be given, so it is skipped and
    // can never be returned as a part's table.
    for (size_t i = 0; i < n_scap_props; i++)
        if (scap_props[i].part_id != nullptr && strcmp(scap_props[i].part_id, part) == 0)
            return &scap_props[i];
    return nullptr;
}

// The part-specific registers of a validated part, read after the common
// ones (offsets, already in image) and merged into the common objects.
int add_part_props(dimm_t *dimm, const nvdimm_part_props_t *part, uint8_t *image, const uint8_t *common,
                   size_t n_common, json_t *scap_props_js, json_t *scap_regs, hmond_error_stack_t *stack)
{
    const char *loc = dimm->smbi_location;
    uint8_t offsets[NVDIMM_MAX_OFFSETS];
    size_t n = 0;
    // The common offsets act as a filter, so registers such as 0x34 and 0x35 are not read twice.
    // Part descriptors that use them decode the bytes already in image, which is why both reads
    // must share one buffer.
    prop_offsets(part->part_props, part->n_part_props, offsets, &n, common, n_common, B_FALSE);
    if (supercap_read(dimm->fd, image, offsets, n) < 0) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Failed to read supercap %s on SMART NVDIMM %s: %s", part->part_id,
                            loc, strerror(errno));
        return -1;
    }
    json_t *dump = dimm_regs(offsets, image, n);
    // json_array_extend takes its own references to the elements, so dump is released afterwards
    // whether or not it worked. A NULL dump counts as the same failure.
    int rc = dump != nullptr ? json_array_extend(scap_regs, dump) : -1;
    json_decref(dump);
    if (rc != 0) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to add %s regs", part->part_id);
        return -1;
    }
    // scap_props_js already belongs to the result object, so merging in place is enough. A key
    // that is also in the common table takes the part's value.
    if (update_dimm_prpops(scap_props_js, image, part->part_props, part->n_part_props) != 0) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Failed to parse %s props", part->part_id);
        return -1;
    }
    return 0;
}

// The common table must be read and decoded first, since the part number that selects the second
// table is among its properties. A failed read or decode returns -1 and costs the whole result; an
// invalid part returns 0 and costs only the supercapacitor properties.
int add_supercap_props(dimm_t *dimm, json_t *props, json_t *regs, hmond_error_stack_t *stack)
{
    hmond_sw_t sw;
    stopwatch_start(&sw);
    const char *loc = dimm->smbi_location;
    const nvdimm_part_props_t &common = scap_props[0];
    uint8_t offsets[NVDIMM_MAX_OFFSETS];
    size_t n = 0;
    prop_offsets(common.part_props, common.n_part_props, offsets, &n, nullptr, 0, B_FALSE);
    uint8_t image[NVDIMM_IMAGE_SIZE] = {};
    if (supercap_read(dimm->fd, image, offsets, n) < 0) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Failed to read supercap common data on SMART NVDIMM %s: %s", loc,
                            strerror(errno));
        return -1;
    }
    json_t *scap_regs = dimm_regs(offsets, image, n);
    // regs owns the array from here on. scap_regs remains usable as a borrowed pointer, and
    // add_part_props later extends the same array through it.
    if (json_object_set_new(regs, "superCapacitorRegisters", scap_regs) != 0) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to set SMART supercapacitor registers");
        return -1;
    }
    json_t *decoded = dimm_props(image, common.part_props, common.n_part_props);
    if (decoded == nullptr) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Failed to parse supercap common props");
        return -1;
    }
    // part points into a string inside decoded, so it is valid only while decoded is alive.
    const char *part = supercap_part_validated(loc, decoded, stack);
    if (part == nullptr) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "No valid part number obtained for supercap on SMART NVDIMM %s",
                            loc);
        // decoded has not been given to props yet, so it is released here. The property stays JSON
        // null, while the register dump and the controller's data are still reported.
        json_decref(decoded);
        return 0;
    }
    // props takes over decoded; the borrowed pointers decoded and part stay valid through it for
    // the steps below.
    if (json_object_set_new(props, "superCapacitorProperties", decoded) != 0) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to set SMART supercapacitor properties");
        return -1;
    }
    int rc = 0;
    // A valid part without a table of its own gets a warning only: rc stays 0 and the common
    // properties are kept.
    if (const nvdimm_part_props_t *table = part_table(part))
        rc = add_part_props(dimm, table, image, offsets, n, decoded, scap_regs, stack);
    else
        dimm_snapshot_error(INFO_WARN, stack, EIO, "No part-specific properties for supercap %s on SMART NVDIMM %s",
                            part, loc);
    if (rc == 0)
        DIMM_DEBUG("Obtained SMART supercap props in %s\n", stopwatch_str(&sw));
    return rc;
}

// The date is cut out of the decimal digits by division. For 2019031500042, dividing by 10^9 gives
// the year 2019, by 10^7 modulo 100 the month 3, and by 10^5 modulo 100 the day 15.
bool validate_serial(const char *loc, json_t *common, hmond_error_stack_t *stack)
{
    json_t *serial = json_object_get(common, "serialNumber");
    if (!json_is_integer(serial)) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "No serial number for supercap on %s", loc);
        return false;
    }
    // YYYYMMDDnnnnn
    json_int_t v = json_integer_value(serial);
    // The bounds admit the years 2010 to 2050 with any remaining digits. They also fix the length
    // at 13 digits, which the divisions below rely on.
    if (v < 2010000000000LL || v > 2050999999999LL) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Invalid year in serial number for supercap on %s (%d)", loc,
                            (int)(v / 1000000000LL));
        return false;
    }
    int month = (int)(v / 10000000LL % 100), day = (int)(v / 100000LL % 100);
    if (month >= 13) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Invalid month in serial number for supercap on %s (%d)", loc,
                            month);
        return false;
    }
    if (day >= 32) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Invalid day in serial number for supercap on %s (%d)", loc, day);
        return false;
    }
    return true;
}

bool validate_revision(const char *loc, json_t *common, hmond_error_stack_t *stack)
{
    // json_string_value gives NULL for a missing key and for a value that is not a string, such as
    // the JSON null of a failed decoder.
    const char *rev = json_string_value(json_object_get(common, "revision"));
    if (rev == nullptr) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "No revision for supercap on %s", loc);
        return false;
    }
    int major = 0, minor = 0;
    // The text comes from the format "%d.%02d" over two bytes: 1 and 5 give "1.05", read back here
    // as 1 and 5. Two 0xFF bytes give "255.255", which is refused.
    if (sscanf(rev, "%d.%d", &major, &minor) != 2 || major > 16 || minor == 255) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Invalid revision for supercap on %s (%s)", loc, rev);
        return false;
    }
    return true;
}

// Returns the string held by common, not a copy; the caller must not free it or use it after
// common is gone.
const char *validate_part(const char *loc, json_t *common, hmond_error_stack_t *stack)
{
    const char *part = json_string_value(json_object_get(common, "partNumber"));
    if (part == nullptr) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "No part number for supercap on %s", loc);
        return nullptr;
    }
    size_t len = strlen(part);
    if (len != 16) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Invalid part number '%s' for supercap on %s (too long)", part, loc);
        return nullptr;
    }
    bool same = true;
    for (size_t i = 0; i < len; i++) {
        // The cast matters: isalnum is undefined for negative values, which a plain char above
        // 0x7F can have.
        if (!isalnum((unsigned char)part[i])) {
            dimm_snapshot_error(INFO_ERROR, stack, EIO, "Corrupted part number for supercap on %s", loc);
            return nullptr;
        }
        // Stays true only while every character equals the first, so sixteen times 'A' is refused
        // below as "all 0x41" although each character passes isalnum.
        same = same && part[i] == part[0];
    }
    if (same) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Invalid part number for supercap on %s (all 0x%02x)", loc,
                            (unsigned char)part[0]);
        return nullptr;
    }
    return part;
}

} // namespace

extern "C" {

const dimm_ops_t smart_dimm_ops = {smart_nvdimm_props, fault_injection_methods_json,
                                   smart_fault_injection_method_execute};

// Both SPD fields must match. On B_FALSE the dimm is left unchanged; on B_TRUE it has the
// operations, fault-injection methods and protocol name of this family.
boolean_t smart_identify(dimm_t *dimm)
{
    if (dimm->spd.non_volatile != 1 || dimm->spd.manu_id != 0x9401)
        return B_FALSE;
    dimm->vendor_ops = &smart_dimm_ops;
    dimm->fi_methods = smart_fi_methods;
    dimm->spd_protocol = "SMART";
    return B_TRUE;
}

int smart_nvdimm_props(dimm_t *dimm, json_t **props, json_t **regs, hmond_error_stack_t *stack)
{
    vendor_objects o;
    // Both keys exist as JSON null from the start, so a section that is not filled in shows up as
    // null instead of missing.
    o.props = json_pack("{s:n, s:n}", "controllerProperties", "superCapacitorProperties");
    if (o.props == nullptr) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to create SMART DIMM props for %s", dimm->smbi_location);
        return -1;
    }
    o.regs = json_pack("{s:n, s:n}", "controllerRegisters", "superCapacitorRegisters");
    if (o.regs == nullptr) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to create SMART DIMM regs for %s", dimm->smbi_location);
        return -1;
    }
    // The supercapacitor is not touched when the controller part fails. On any failure o frees
    // both objects, and *props and *regs are not written.
    if (add_controller_props(dimm, o.props, o.regs, stack) != 0 || add_supercap_props(dimm, o.props, o.regs, stack) != 0)
        return -1;
    return o.hand_out(props, regs);
}

// Each register takes four steps: wait, write its address to 0x34, wait, read its byte from 0x35.
// The 40 offsets of the common table therefore become 160 steps, sent as one list. Order and
// consecutive runs of offsets bring no saving here, so callers pass them unsorted.
int supercap_read(int fd, uint8_t *image, const uint8_t *offsets, size_t n)
{
    // The steps point into this copy, so it is built at full size and must not be resized before
    // the ioctl returns.
    std::vector<uint8_t> addresses(offsets, offsets + n); // the bytes the address steps write
    std::vector<spd_rw_regop_t> ops;
    ops.reserve(4 * n);
    for (size_t i = 0; i < n; i++) {
        ops.push_back(window_idle());
        ops.push_back(block(SPD_RW_WRITE_BLK, 0x34, &addresses[i]));
        ops.push_back(window_idle());
        ops.push_back(block(SPD_RW_READ_BLK, 0x35, &image[offsets[i]]));
    }
    DIMM_DEBUG("Reading NVD supercap: %d registers require %d ops\n", (int)n, (int)ops.size());
    // Nothing to read counts as success, for instance when the filter has removed every offset of
    // a part table.
    if (ops.empty())
        return 0;
    spd_rw_reglist_t list = {0, (uint32_t)ops.size(), ops.data()};
    return plat_ioctl(fd, SPD_IOCTL_RW_REGLIST, (intptr_t)&list);
}

// The checks stop at the first failure, so one bad supercapacitor pushes one validation error. The
// result is borrowed from common, or NULL.
const char *supercap_part_validated(const char *location, json_t *common, hmond_error_stack_t *stack)
{
    if (!validate_serial(location, common, stack) || !validate_revision(location, common, stack))
        return nullptr;
    return validate_part(location, common, stack);
}

} // extern "C"
