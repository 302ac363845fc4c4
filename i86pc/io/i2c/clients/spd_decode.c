/*
 * SPD reading at attach and for SPD_IOCTL_READ_SPD: the DRAM type, the size
 * probe, the image read in two-byte steps with two-byte offsets, the
 * write-protect test, DIMM detection (decode, NVDIMM identification, socket
 * and slot) and the fault events it raises. The caller holds the bus.
 */

#include <stdio.h>
#include <string.h>

#include <sys_monitor.h>

#include "spd_impl.h"

/* A byte at a one-byte offset. */
static boolean_t spd_read_byte(sdram_t *sp, uint8_t off, uint8_t *val)
{
    /* The offset write and the data read form one combined transfer. */
    return spd_transfer(sp, I2C_WR_RD, &off, 1, val, 1);
}

/* Collects the image in a local buffer and copies it to spd_data only when every read has
   succeeded, so a bus error midway leaves the previous image whole. The size functions return 176,
   256, 384 or 512, all even, so the last two-byte read ends exactly at spd_size. */
static int read_spd(sdram_t *sp)
{
    uint8_t image[SPD_EEPROM_SIZE];
    int off;

#ifdef DEBUG
    if (sp->spd_size > SPD_EEPROM_SIZE)
        cmn_err(CE_PANIC, "spd_size %d exceeds SPD_EEPROM_SIZE", sp->spd_size);
#endif
    if (sp->spd_size > SPD_EEPROM_SIZE)
        return -1;
    for (off = 0; off < sp->spd_size; off += 2) {
        /* The low offset byte goes first: offset 322 (0x142) is sent as 0x42, 0x01. */
        uint8_t w[2] = {(uint8_t)(off & 0xff), (uint8_t)(off >> 8)};
        if (!spd_transfer(sp, I2C_WR_RD, w, 2, image + off, 2))
            return -1;
    }
    memcpy(sp->spd_data, image, (size_t)sp->spd_size);
    return 0;
}

/* Writes SPD byte 2 back unchanged: success means the EEPROM is writeable. */
static boolean_t spd_writeable(sdram_t *sp)
{
    /* The value comes from spd_data, so the image must have been read before this runs. */
    uint8_t w[2] = {2, sp->spd_data[2]};
    return spd_transfer(sp, I2C_WR, w, 2, NULL, 0);
}

/* The sequence shared by both DRAM types; they differ only in the size function and the decoder.
   Byte 0 gives the image size: 0x23 on DDR4 has low nibble 3, hence 384 bytes, and a size of 0
   rejects the module. */
static int spd_load(sdram_t *sp, int (*size_of)(uint8_t), int (*decode)(const uint8_t *, spd_dimm_t *))
{
    uint8_t b0;

    if (!spd_read_byte(sp, 0, &b0))
        return -1;
    sp->spd_size = size_of(b0);
    if (sp->spd_size == 0 || read_spd(sp) != 0 || decode(sp->spd_data, &sp->spd_info) != 0)
        return -1;
    /* Any failed write counts as write-protected. */
    sp->spd_info.write_protected = spd_writeable(sp) ? B_FALSE : B_TRUE;
    return 0;
}

static int spd_ddr3(sdram_t *sp)
{
    return spd_load(sp, spd_ddr3_size, spd_ddr3_decode);
}

static int spd_ddr4(sdram_t *sp)
{
    return spd_load(sp, spd_ddr4_size, spd_ddr4_decode);
}

/* Decoders by SPD byte 2. */
static int (*const load_fns[SPD_DRAM_UNSUPPORTED])(sdram_t *) = {
    [11] = spd_ddr3,
    [12] = spd_ddr4,
};

/* A failed read, a type beyond the table and a gap in the table give the same answer. Any other
   return value is therefore a valid index into load_fns, which detect_dimm relies on. */
int get_ddr_type(sdram_t *sp)
{
    uint8_t type;

    if (!spd_read_byte(sp, 2, &type) || type >= SPD_DRAM_UNSUPPORTED || load_fns[type] == NULL)
        return SPD_DRAM_UNSUPPORTED;
    return type;
}

int spd_decode_type(sdram_t *sp, int type)
{
    if (type < 0 || type >= SPD_DRAM_UNSUPPORTED || load_fns[type] == NULL)
        return -1;
    return load_fns[type](sp);
}

/* The members every event starts with. */
static void add_identity(nvlist_t *ev, const spd_dimm_t *d)
{
    char serial[16];

    /* Ten digits hold the largest 32-bit serial number, and shorter ones are zero-padded: 1234
       becomes 0000001234. */
    snprintf(serial, sizeof serial, "%010u", (unsigned)d->serial_no);
    (void)nvlist_add_uint32(ev, "manufacturer-id", d->manu_id);
    (void)nvlist_add_string(ev, "part-no", d->part_no);
    (void)nvlist_add_string(ev, "serial-no", serial);
}

static void report_nvdimm_fault(const spd_dimm_t *d)
{
    nvlist_t *ev = orva_sys_monitor_ereport_create("spd", "nvdimm.fault", 1, 0);

    if (ev == NULL)
        return;
    add_identity(ev, d);
    (void)nvlist_add_uint32(ev, "revision", d->revision);
    (void)nvlist_add_uint32(ev, "capacity", d->size);
    orva_sys_monitor_ereport_post(ev, 1);
}

/* Reports socket and slot, so detect_dimm must have filled them in first. */
static void report_dimm_not_write_protected(const spd_dimm_t *d)
{
    nvlist_t *ev = orva_sys_monitor_ereport_create("spd", "dimm.not_write_protected", 1, 0);

    if (ev == NULL)
        return;
    add_identity(ev, d);
    (void)nvlist_add_uint32(ev, "socket", d->socket);
    (void)nvlist_add_uint32(ev, "slot", d->slot);
    (void)nvlist_add_uint32(ev, "revision", d->revision);
    (void)nvlist_add_uint32(ev, "capacity", d->size);
    orva_sys_monitor_ereport_post(ev, 1);
}

int detect_dimm(sdram_t *sp)
{
    int inst = ddi_get_instance(sp->dip), type, i;

    if (i2c_transfer_prologue(sp->i2c_hdl) != I2C_SUCCESS)
        return DDI_FAILURE;
    type = get_ddr_type(sp);
    if (type == SPD_DRAM_UNSUPPORTED || load_fns[type](sp) != 0) {
        i2c_transfer_epilogue(sp->i2c_hdl);
        return DDI_FAILURE;
    }
    /* The first family to identify the module wins, so the order of dimm_ops matters. If none
       does, nvd_ops stays NULL and detection still succeeds, as for an ordinary DIMM. */
    for (i = 0; dimm_ops[i] != NULL; i++) {
        if (dimm_ops[i]->identify(inst)) {
            sp->nvd_ops = dimm_ops[i];
            break;
        }
    }
    /* Tested after the identify loop, as neither SPD decoder sets non_volatile. */
    if (sp->spd_info.non_volatile && nv_pgcnt == 0)
        report_nvdimm_fault(&sp->spd_info);
    sp->spd_info.socket = (uint16_t)ddi_get_instance(ddi_get_parent(sp->dip));
    /* DDI_PROP_DONTPASS keeps a parent's "slot" from being picked up; the default of -1 becomes
       0xffff in 16 bits. */
    sp->spd_info.slot = (uint16_t)ddi_prop_get_int(DDI_DEV_T_ANY, sp->dip, DDI_PROP_DONTPASS, "slot", -1);
    if (!sp->spd_info.write_protected)
        report_dimm_not_write_protected(&sp->spd_info);
    i2c_transfer_epilogue(sp->i2c_hdl);
    return DDI_SUCCESS;
}
