// libFuzzer target for the NVDIMM property tables: controller registers are
// outside input, so whatever bytes a controller answers, every table of the
// SMART and JESD245 families must collect its offsets, read them in block
// steps, dump and decode them without reading outside the image, crashing
// or leaking.
//
// The input is the register file of a controller: the device node's ioctl
// is answered here, filling every block-read step from those bytes (0xFF
// beyond them), so the engine's own list building runs as in the plug-in.

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "dimm_plugin.h"

hmond_snapshot_manager_t *plugin = nullptr;

namespace {

const uint8_t *registers;
size_t n_registers;

void decode_table(const nvdimm_prop_t *table, size_t n, uint8_t page)
{
    uint8_t offsets[NVDIMM_MAX_OFFSETS];
    size_t count = 0;
    prop_offsets(table, n, offsets, &count, nullptr, 0, B_TRUE);
    uint8_t image[NVDIMM_IMAGE_SIZE] = {};
    if (dimm_spd_read_page(-1, image, page, offsets, count) < 0)
        return;
    json_decref(dimm_regs(offsets, image, count));
    json_decref(dimm_props(image, table, n));
    json_t *merged = json_object();
    update_dimm_prpops(merged, image, table, n);
    update_dimm_prpops(merged, image, table, n);
    json_decref(merged);
    // The offsets again, leaving out those a first table read (as a part table does).
    size_t more = 0;
    uint8_t rest[NVDIMM_MAX_OFFSETS];
    prop_offsets(table, n, rest, &more, offsets, count / 2, B_FALSE);
}

} // namespace

// The device node: every block-read step gets the register file's bytes.
extern "C" int plat_ioctl(int, int cmd, intptr_t arg)
{
    if (cmd != SPD_IOCTL_RW_REGLIST) {
        errno = EINVAL;
        return -1;
    }
    auto *list = reinterpret_cast<spd_rw_reglist_t *>(arg);
    for (uint32_t i = 0; i < list->nentries; i++) {
        spd_rw_regop_t &op = list->regops[i];
        if (op.op != SPD_RW_READ_BLK)
            continue;
        for (uint32_t r = 0; r < op.u.rb.nregs; r++) {
            size_t at = (size_t)op.u.rb.off0 + r;
            op.u.rb.regs[r] = at < n_registers ? registers[at] : 0xff;
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t len)
{
    set_info_level(INFO_CRITICAL);
    std::vector<uint8_t> file(bytes, bytes + len); // exactly len bytes, so a read past them is caught
    registers = file.data();
    n_registers = file.size();
    decode_table(ctlr_props, n_ctlr_props, 0);
    for (size_t i = 0; i < n_scap_props; i++)
        decode_table(scap_props[i].part_props, scap_props[i].n_part_props, 0);
    for (size_t i = 0; i < n_page_props; i++)
        decode_table(page_props[i].props, page_props[i].n_props, page_props[i].page);
    return 0;
}
