// JESD245 NVDIMM-Ns: the standard register pages, AgigA's own decodes and
// the PowerGem EEPROM of AgigA modules, driven by the page rows of
// jesd245_tables.c.
//
// Page 0 comes first and says which pages exist ("nSupportedPages") and
// where the vendor pages are; every further row is read only when its page
// exists, is for every module or for this module's manufacturer, and its
// failure is reported without stopping the rows after it. Each row is one
// register list (the EEPROM rows two: the PowerGem marker, then the data).
//
// The PowerGem EEPROM sits behind vendor page 10: 0x04 status (bits 1-0
// busy), 0x05 address, 0x07 data, 0x08 control. Its first five bytes tell a
// universal PowerGem ("AGIGA") from a legacy one; each EEPROM row is for one
// of the two, so on an AgigA module one of them always reports the mismatch.

#include "dimm_plugin.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <plat_dev.h>

namespace {

const char universal_marker[] = "AGIGA";
const size_t marker_len = 5;

spd_rw_regop_t reg_op(uint8_t op_code, uint8_t off, uint8_t val)
{
    spd_rw_regop_t op = {};
    op.op = op_code;
    op.u.rg = {off, val};
    return op;
}

// Waits for a register: (off & mask) == val, 50 tries 20 us apart.
spd_rw_regop_t wait_for(uint8_t off, uint8_t mask, uint8_t val)
{
    spd_rw_regop_t op = {};
    op.op = SPD_RW_WAIT_EQ;
    op.u.wc = {off, mask, val, 50, 20};
    return op;
}

spd_rw_regop_t port_idle()
{
    return wait_for(0x04, 0x03, 0x00);
}

// Appends the four steps that read one EEPROM byte into *byte.
void read_eeprom_byte(std::vector<spd_rw_regop_t> &ops, uint8_t address, uint8_t *byte)
{
    ops.push_back(port_idle());
    ops.push_back(reg_op(SPD_RW_WRITE_REG, 0x05, address));
    ops.push_back(port_idle());
    spd_rw_regop_t read = {};
    read.op = SPD_RW_READ_BLK;
    read.u.rb.off0 = 0x07;
    read.u.rb.nregs = 1;
    read.u.rb.regs = byte;
    ops.push_back(read);
}

int run(int fd, uint8_t page, std::vector<spd_rw_regop_t> &ops)
{
    spd_rw_reglist_t list = {page, (uint32_t)ops.size(), ops.data()};
    return plat_ioctl(fd, SPD_IOCTL_RW_REGLIST, (intptr_t)&list);
}

int pgem_eeprom_read(int fd, const jesd245_page_props_t *row, uint8_t *image, const uint8_t *offsets, size_t n)
{
    uint8_t marker[marker_len] = {};
    std::vector<spd_rw_regop_t> ops = {port_idle(), reg_op(SPD_RW_WRITE_REG, 0x08, 0x01), port_idle(),
                                       wait_for(0x08, 0xff, 0x01)};
    for (uint8_t a = 0; a < marker_len; a++)
        read_eeprom_byte(ops, a, &marker[a]);
    if (run(fd, row->page, ops) < 0)
        return -1;
    bool universal = memcmp(marker, universal_marker, marker_len) == 0;
    if (universal != (row->eesel == EEPROM_PGEM_UNIV)) {
        errno = ENODEV;
        return -1;
    }
    ops.clear();
    for (size_t i = 0; i < n; i++)
        read_eeprom_byte(ops, offsets[i], &image[offsets[i]]);
    return ops.empty() ? 0 : run(fd, row->page, ops);
}

const char *eeprom_name(eeprom_sel_t sel)
{
    return sel == EEPROM_PGEM_LEGACY || sel == EEPROM_PGEM_UNIV ? "PowerGem" : "NVDIMM";
}

std::string regs_key(const dimm_t *dimm, const jesd245_page_props_t *row)
{
    char key[64];
    if (row->manufacturer != 0)
        snprintf(key, sizeof key, "manufacturer%04xPage%dRegisters", dimm->spd.manu_id, row->page);
    else
        snprintf(key, sizeof key, "page%dRegisters", row->page);
    return key;
}

// The object under key in parent, created empty when absent; NULL on failure.
json_t *child_object(json_t *parent, const char *key)
{
    json_t *child = json_object_get(parent, key);
    if (json_is_object(child))
        return child;
    child = json_object();
    return json_object_set_new(parent, key, child) == 0 ? child : nullptr;
}

// Reads, dumps and decodes one row; 0 (also for a row of another manufacturer) or -1.
int add_props_for_page(dimm_t *dimm, json_t *props, json_t *regs, const jesd245_page_props_t *row,
                       hmond_error_stack_t *stack)
{
    uint8_t offsets[NVDIMM_MAX_OFFSETS];
    size_t n = 0;
    prop_offsets(row->props, row->n_props, offsets, &n, nullptr, 0, B_TRUE);
    uint8_t image[NVDIMM_IMAGE_SIZE] = {};
    if (row->eesel == EEPROM_NONE) {
        if (dimm_spd_read_page(dimm->fd, image, row->page, offsets, n) < 0) {
            dimm_snapshot_error(INFO_ERROR, stack, EIO, "Failed to read JESD245 DIMM page %d : %s", row->page,
                                strerror(errno));
            return -1;
        }
    } else if (dimm_eeprom_read(dimm->fd, row, image, offsets, n) < 0) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Failed to read JESD245 DIMM page %d : %s's EEPROM content: %s",
                            row->page, eeprom_name(row->eesel), strerror(errno));
        return -1;
    }
    if (json_object_set_new(regs, regs_key(dimm, row).c_str(), dimm_regs(offsets, image, n)) != 0) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to set JESD245 page %d registers", row->page);
        return -1;
    }
    json_t *target = child_object(props, row->props_key);
    if (target == nullptr) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to create %s in properties", row->props_key);
        return -1;
    }
    if (update_dimm_prpops(target, image, row->props, row->n_props) != 0) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "Failed to parse JESD245 page %d properties", row->page);
        return -1;
    }
    return 0;
}

bool row_applies(const dimm_t *dimm, const jesd245_page_props_t *row)
{
    return row->manufacturer == 0 || row->manufacturer == dimm->spd.manu_id;
}

// Runs one row with its stopwatch and debug line; 0 or -1.
int timed_row(dimm_t *dimm, json_t *props, json_t *regs, const jesd245_page_props_t *row, hmond_error_stack_t *stack)
{
    if (!row_applies(dimm, row))
        return 0;
    hmond_sw_t sw;
    stopwatch_start(&sw);
    if (add_props_for_page(dimm, props, regs, row, stack) != 0)
        return -1;
    DIMM_DEBUG("Obtained JESD245 page #%d properties in %s\n", row->page, stopwatch_str(&sw));
    return 0;
}

// The page count that page 0 reported, or -1 after the error.
int verify_jesd245_props(dimm_t *dimm, json_t *props, hmond_error_stack_t *stack)
{
    json_t *ctlr = json_object_get(props, "controllerProperties");
    if (!json_is_object(ctlr)) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "No controller properties for JESD245 DIMM %s",
                            dimm->smbi_location);
        return -1;
    }
    json_t *pages = json_object_get(ctlr, "nSupportedPages");
    if (!json_is_integer(pages)) {
        dimm_snapshot_error(INFO_ERROR, stack, EIO, "No nSupportedPages property for JESD245 DIMM %s",
                            dimm->smbi_location);
        return -1;
    }
    return (int)json_integer_value(pages);
}

bool vendor_page_is_supported(json_t *props, int page)
{
    json_t *ctlr = json_object_get(props, "controllerProperties");
    json_t *start = json_object_get(ctlr, "vendorStartPages"), *count = json_object_get(ctlr, "nVendorPages");
    if (!json_is_integer(start) || !json_is_integer(count))
        return false;
    return json_integer_value(start) <= page && page < json_integer_value(start) + json_integer_value(count);
}

} // namespace

extern "C" {

const dimm_ops_t jesd245_dimm_ops = {jesd245_nvdimm_props, fault_injection_methods_json,
                                     jesd245_fault_injection_method_execute};

boolean_t jesd245_identify(dimm_t *dimm)
{
    if (dimm->spd.non_volatile != 2)
        return B_FALSE;
    dimm->vendor_ops = &jesd245_dimm_ops;
    dimm->fi_methods = jesd245_fi_methods;
    dimm->spd_protocol = "JESD245";
    return B_TRUE;
}

int jesd245_nvdimm_props(dimm_t *dimm, json_t **props_out, json_t **regs_out, hmond_error_stack_t *stack)
{
    json_t *props = json_object();
    if (props == nullptr) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to create JESD245 DIMM props for %s",
                            dimm->smbi_location);
        return -1;
    }
    json_t *regs = json_object();
    if (regs == nullptr) {
        dimm_snapshot_error(INFO_ERROR, stack, ENOMEM, "Failed to create JESD245 DIMM regs for %s",
                            dimm->smbi_location);
        json_decref(props);
        return -1;
    }
    int pages = -1;
    if (timed_row(dimm, props, regs, &page_props[0], stack) != 0 || (pages = verify_jesd245_props(dimm, props, stack)) == 0) {
        json_decref(props);
        json_decref(regs);
        return -1;
    }
    for (size_t i = 1; i < n_page_props; i++) {
        const jesd245_page_props_t *row = &page_props[i];
        if (row->page >= pages && !vendor_page_is_supported(props, row->page)) {
            dimm_snapshot_error(INFO_WARN, stack, EIO, "Page %d is not supported on %s", row->page, dimm->smbi_location);
            continue;
        }
        if (timed_row(dimm, props, regs, row, stack) == 0 && row->verify_fn != nullptr && row_applies(dimm, row) &&
            !row->verify_fn(row->page, json_object_get(props, row->props_key), stack))
            json_object_del(props, row->props_key);
    }
    *props_out = props;
    *regs_out = regs;
    return 0;
}

int dimm_eeprom_read(int fd, const jesd245_page_props_t *row, uint8_t *image, const uint8_t *offsets, size_t n)
{
    if (row->eesel != EEPROM_PGEM_LEGACY && row->eesel != EEPROM_PGEM_UNIV) {
        errno = ENOTSUP;
        return -1;
    }
    return pgem_eeprom_read(fd, row, image, offsets, n);
}

} // extern "C"
