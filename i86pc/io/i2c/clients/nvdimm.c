/*
 * The NVDIMM operations vector: the placeholders, the identify order in
 * which attach tries the families, the functions exported to other kernel
 * modules, and the two simplest families, AgigA and Viking.
 *
 * Every AgigA and Viking operation switches the node's device-type
 * identifier to the controller, does its register work and switches back
 * to the identifier saved at identify; a failed switch fails the operation
 * at once, and a failed register read counts as false.
 */

#include <string.h>

#include "spd_impl.h"

/* Connects the exported functions with the controller family of each NVDIMM. An exported call
   walks the DIMM list and runs one vector slot per module, and the results are combined into a
   single answer. The AgigA and Viking vectors are built from short register reads and writes, with
   placeholders in the slots that have no work of their own. Identify must succeed before the other
   operations, because it allocates the private record that holds the identifier to return to, and
   for Viking also picks the register set. */
const nvdimm_ops_t *const dimm_ops[] = {&agiga_ops, &jesd245_ops, &smart_ops, &viking_ops, NULL};

/* The null placeholders report success without doing anything; the no_op ones below report
   failure, so a caller can see that the operation did not take place. */
boolean_t nvdimm_null_op0(int inst)
{
    (void)inst;
    return B_TRUE;
}

boolean_t nvdimm_null_op1(int inst, void *arg)
{
    (void)inst;
    (void)arg;
    return B_TRUE;
}

/* Succeeds without writing *old_page, so the caller must not rely on a value there. */
boolean_t nvdimm_null_op2(int inst, uint8_t page, uint8_t *old_page)
{
    (void)inst;
    (void)page;
    (void)old_page;
    return B_TRUE;
}

boolean_t nvdimm_no_op0(int inst)
{
    (void)inst;
    return B_FALSE;
}

boolean_t nvdimm_no_op1(int inst, void *arg)
{
    (void)inst;
    (void)arg;
    return B_FALSE;
}

boolean_t nvdimm_no_op2(int inst, uint8_t page, uint8_t *old_page)
{
    (void)inst;
    (void)page;
    (void)old_page;
    return B_FALSE;
}

/* An empty log is a success: size 0 with a NULL pointer. */
boolean_t nvdimm_no_debug_log(int inst, spd_dbg_log_t *lp)
{
    (void)inst;
    lp->log_size = 0;
    lp->log_data = NULL;
    return B_TRUE;
}

void *nvdimm_pvt(int inst)
{
    return spd_state(inst)->pvt;
}

int nvdimm_node_dti(int inst)
{
    /* DDI_PROP_DONTPASS keeps the lookup to this node, so a parent's property is not picked up. A
       node without the property gives -1. */
    return ddi_prop_get_int(DDI_DEV_T_ANY, spd_state(inst)->dip, DDI_PROP_DONTPASS, "device-type-identifier", -1);
}

/* The exported functions: one vector slot run on every NVDIMM of dimm_list. */
typedef enum {
    NV_HAS_BACKUP,
    NV_RESTORE_OK,
    NV_RELEASE_FLASH,
    NV_FLASH_READY,
    NV_ENABLE_BACKUP,
    NV_DISABLE_BACKUP,
    NV_READY,
    NV_DUMP_STATE,
    NV_TEST_READ
} nvdimm_slot_t;

static boolean_t nvdimm_test_read(int inst, void *rec)
{
    /* Goes through the family's own get_regb, so the test covers its identifier switch as well. */
    return spd_state(inst)->nvd_ops->get_regb(inst, rec);
}

static boolean_t nvdimm_run_slot(sdram_t *sp, nvdimm_slot_t slot)
{
    int inst = ddi_get_instance(sp->dip);
    const nvdimm_ops_t *ops = sp->nvd_ops;
    /* Zeroed, so the test read is of register 0. It is local to the call, so concurrent walks do
       not share it. */
    spd_rw_regb_t scratch = {0, 0};

    switch (slot) {
    case NV_HAS_BACKUP:
        return run_nvdimm_callback(inst, ops->has_backup);
    case NV_RESTORE_OK:
        return run_nvdimm_callback(inst, ops->restore_ok);
    case NV_RELEASE_FLASH:
        return run_nvdimm_callback(inst, ops->release_flash);
    case NV_FLASH_READY:
        return run_nvdimm_callback(inst, ops->flash_ready);
    case NV_ENABLE_BACKUP:
        return run_nvdimm_callback(inst, ops->enable_backup);
    case NV_DISABLE_BACKUP:
        return run_nvdimm_callback(inst, ops->disable_backup);
    case NV_READY:
        return run_nvdimm_callback(inst, ops->ready);
    case NV_DUMP_STATE:
        return run_nvdimm_callback(inst, ops->dump_state);
    /* Of the present slots only NV_TEST_READ gets here. A new slot needs its own case, or it would
       run as a test read. */
    default:
        return run_nvdimm_callback_arg(inst, nvdimm_test_read, &scratch);
    }
}

static boolean_t nvdimm_walk(nvdimm_slot_t slot)
{
    unsigned nvdimms = 0, ok = 0;
    sdram_t *sp;

    /* Held over the whole walk, register work included, so the list can't change under the loop.
       Other readers may walk at the same time, but a writer waits until the last module is done. */
    rw_enter(&dimm_lock, RW_READER);
    for (sp = list_head(&dimm_list); sp != NULL; sp = list_next(&dimm_list, sp)) {
        /* DIMMs without a vector are not NVDIMMs and do not count towards the result. */
        if (sp->nvd_ops == NULL)
            continue;
        nvdimms++;
        /* A failure does not end the walk: if the first of two modules fails, the second is still
           run and the result is false. */
        if (nvdimm_run_slot(sp, slot))
            ok++;
    }
    rw_exit(&dimm_lock);
    /* Without the first test a machine with no NVDIMM would report success, as 0 == 0. */
    return nvdimms > 0 && ok == nvdimms;
}

boolean_t nvdimm_has_backup(void)
{
    return nvdimm_walk(NV_HAS_BACKUP);
}

boolean_t nvdimm_restore_succeeded(void)
{
    return nvdimm_walk(NV_RESTORE_OK);
}

boolean_t nvdimm_release_flash(void)
{
    return nvdimm_walk(NV_RELEASE_FLASH);
}

boolean_t nvdimm_flash_ready(void)
{
    return nvdimm_walk(NV_FLASH_READY);
}

boolean_t nvdimm_enable_backup(void)
{
    return nvdimm_walk(NV_ENABLE_BACKUP);
}

boolean_t nvdimm_disable_backup(void)
{
    return nvdimm_walk(NV_DISABLE_BACKUP);
}

boolean_t nvdimm_ready(void)
{
    return nvdimm_walk(NV_READY);
}

boolean_t nvdimm_dump_state(void)
{
    return nvdimm_walk(NV_DUMP_STATE);
}

boolean_t nvdimm_i2c_test_read(void)
{
    return nvdimm_walk(NV_TEST_READ);
}

/* AgigA and Viking: the private record. */
typedef struct simple_pvt {
    int saved_dti;
    boolean_t enabled;
} simple_pvt_t;

static boolean_t spd_bytes_are(int inst, int at, const char *two)
{
    const uint8_t *b = spd_state(inst)->spd_data;
    /* Compares two characters only; the terminator of the string is not looked at. */
    return b[at] == (uint8_t)two[0] && b[at + 1] == (uint8_t)two[1];
}

static void simple_claim(int inst)
{
    sdram_t *sp = spd_state(inst);
    simple_pvt_t *p = kmem_zalloc(sizeof(*p), KM_SLEEP);

    /* Has to be read while the node still carries its own identifier, so before the first
       simple_enter. */
    p->saved_dti = nvdimm_node_dti(inst);
    sp->pvt = p;
    /* Both families here use 1; the JESD245 family sets 2. */
    sp->spd_info.non_volatile = 1;
}

static void simple_finish(int inst)
{
    sdram_t *sp = spd_state(inst);

    /* Works for both families because each gets its record from simple_claim, with this same size. */
    kmem_free(sp->pvt, sizeof(simple_pvt_t));
    sp->pvt = NULL;
}

/* Switches to a controller identifier; the caller switches back with simple_leave. */
static boolean_t simple_enter(int inst, int dti)
{
    return set_dti(spd_state(inst)->dip, dti);
}

static void simple_leave(int inst)
{
    simple_pvt_t *p = nvdimm_pvt(inst);
    (void)set_dti(spd_state(inst)->dip, p->saved_dti);
}

/* A register read at a controller identifier: false when the switch or the read fails. */
static boolean_t simple_read(int inst, int dti, uint8_t off, uint8_t *val)
{
    boolean_t ok;

    if (!simple_enter(inst, dti))
        return B_FALSE;
    /* The switch back follows whether or not the read worked, and ok keeps the outcome of the
       read. */
    ok = spd_read_regb(inst, off, val);
    simple_leave(inst);
    return ok;
}

static boolean_t simple_write(int inst, int dti, uint8_t off, uint8_t val)
{
    boolean_t ok;

    if (!simple_enter(inst, dti))
        return B_FALSE;
    ok = spd_write_regb(inst, off, val);
    simple_leave(inst);
    return ok;
}

/* AgigA: controller at identifier 2. */
#define AGIGA_DTI 2
#define AGIGA_ARMED 0xEB

static boolean_t agiga_identify(int inst)
{
    uint16_t manu = spd_state(inst)->spd_info.manu_id;

    /* Either manufacturer id will do, but SPD bytes 174 and 175 must also be 'N' and 'V'. Nothing
       is allocated until both tests pass. */
    if ((manu != 0x2c80 && manu != 0x3400) || !spd_bytes_are(inst, 174, "NV"))
        return B_FALSE;
    simple_claim(inst);
    return B_TRUE;
}

static boolean_t agiga_has_backup(int inst)
{
    uint8_t v;
    return simple_read(inst, AGIGA_DTI, 0x15, &v) && v != 0;
}

static boolean_t agiga_restore_ok(int inst)
{
    uint8_t v;
    /* The same register as in agiga_has_backup: 0x02 means a backup without a good restore, while
       0x01 satisfies both. */
    return simple_read(inst, AGIGA_DTI, 0x15, &v) && (v & 0x01);
}

static boolean_t agiga_release_flash(int inst)
{
    return simple_write(inst, AGIGA_DTI, 0x0C, 0x37);
}

static boolean_t agiga_flash_ready(int inst)
{
    uint8_t v;
    return simple_read(inst, AGIGA_DTI, 0x12, &v) && (v & 0x80);
}

static boolean_t agiga_enable_backup(int inst)
{
    /* The flag changes only after the write has succeeded, so a failed switch or write leaves it
       as it was. */
    if (!simple_write(inst, AGIGA_DTI, 0x08, AGIGA_ARMED))
        return B_FALSE;
    ((simple_pvt_t *)nvdimm_pvt(inst))->enabled = B_TRUE;
    return B_TRUE;
}

static boolean_t agiga_disable_backup(int inst)
{
    if (!simple_write(inst, AGIGA_DTI, 0x08, 0x00))
        return B_FALSE;
    ((simple_pvt_t *)nvdimm_pvt(inst))->enabled = B_FALSE;
    return B_TRUE;
}

static boolean_t agiga_ready(int inst)
{
    simple_pvt_t *p = nvdimm_pvt(inst);
    uint8_t v;

    /* The bits of 0xEB must be set together and the others are ignored: 0xFF is ready, 0xEA is
       not. The flag is brought in line with the register either way. */
    if (simple_read(inst, AGIGA_DTI, 0x08, &v) && (v & AGIGA_ARMED) == AGIGA_ARMED) {
        p->enabled = B_TRUE;
        return B_TRUE;
    }
    p->enabled = B_FALSE;
    cmn_err(CE_WARN, "!AgigaRAM not ready");
    return B_FALSE;
}

static boolean_t agiga_get_regb(int inst, void *rec)
{
    spd_rw_regb_t *r = rec;
    return simple_read(inst, AGIGA_DTI, r->off, &r->val);
}

static boolean_t agiga_put_regb(int inst, void *rec)
{
    spd_rw_regb_t *r = rec;
    return simple_write(inst, AGIGA_DTI, r->off, r->val);
}

/* The word access slots report success and leave the record untouched, while the paged ones report
   failure. */
const nvdimm_ops_t agiga_ops = {
    agiga_identify,      agiga_has_backup, agiga_restore_ok, agiga_release_flash, agiga_flash_ready,
    agiga_enable_backup, agiga_disable_backup, agiga_ready, nvdimm_null_op0,  agiga_get_regb,
    agiga_put_regb,      nvdimm_null_op1,  nvdimm_null_op1,  nvdimm_no_op1,       nvdimm_no_op1,
    nvdimm_null_op2,     simple_finish,    nvdimm_null_op0,  nvdimm_no_debug_log,
};

/* Viking: one generation per machine, DDR3 at identifier 11, DDR4 at 8. */
typedef struct impl {
    int dti;
    /* These run after viking_run has switched the identifier, so they use the register functions
       directly and do not switch back. */
    boolean_t (*has_backup)(int inst);
    boolean_t (*restore_ok)(int inst);
    boolean_t (*release_flash)(int inst);
    boolean_t (*flash_ready)(int inst);
    boolean_t (*enable_backup)(int inst);
    boolean_t (*disable_backup)(int inst);
    boolean_t (*ready)(int inst);
} impl_t;

static boolean_t bit_set(int inst, uint8_t off, uint8_t bit)
{
    uint8_t v;
    /* False for a failed read as well as for a clear bit; the caller can't tell the two apart. */
    return spd_read_regb(inst, off, &v) && (v & bit);
}

static boolean_t ddr3_has_backup(int inst)
{
    return bit_set(inst, 0x00, 0x04);
}

static boolean_t ddr3_restore_ok(int inst)
{
    return bit_set(inst, 0x00, 0x08);
}

static boolean_t ddrx_release_flash(int inst)
{
    return spd_write_regb(inst, 0x05, 0x40);
}

static boolean_t ddr3_flash_ready(int inst)
{
    uint8_t r6, r0;
    /* Both bits of 0x18 are needed in register 0x06. In register 0x00 bit 0x20 must be set and
       bits 0x01 and 0x02 clear: 0x24 passes, 0x21 does not. */
    return spd_read_regb(inst, 0x06, &r6) && (r6 & 0x18) == 0x18 && spd_read_regb(inst, 0x00, &r0) &&
           (r0 & 0x23) == 0x20;
}

static boolean_t ddr3_enable_backup(int inst)
{
    return spd_write_regb(inst, 0x01, 0x01);
}

static boolean_t ddr3_disable_backup(int inst)
{
    return spd_write_regb(inst, 0x01, 0xC0);
}

static boolean_t ddr3_ready(int inst)
{
    /* Enable writes 0x01 and disable 0xC0, so this one bit tells the two values apart. */
    return bit_set(inst, 0x01, 0x01);
}

static boolean_t ddr4_has_backup(int inst)
{
    return bit_set(inst, 0x02, 0x04);
}

static boolean_t ddr4_restore_ok(int inst)
{
    return bit_set(inst, 0x02, 0x08);
}

static boolean_t ddr4_flash_ready(int inst)
{
    uint8_t r6, r2;
    /* Either bit of 0x18 is enough here, where DDR3 needs both. The second test uses the same mask
       as DDR3 but on register 0x02. */
    return spd_read_regb(inst, 0x06, &r6) && (r6 & 0x18) != 0 && spd_read_regb(inst, 0x02, &r2) &&
           (r2 & 0x23) == 0x20;
}

static boolean_t ddr4_enable_backup(int inst)
{
    return spd_write_regb(inst, 0x01, 0x20);
}

static boolean_t ddr4_disable_backup(int inst)
{
    return spd_write_regb(inst, 0x01, 0xE0);
}

static boolean_t ddr4_ready(int inst)
{
    uint8_t v;
    /* Compared as a whole: the disable value 0xE0 also contains bit 0x20, so a single bit test
       could not tell it from the enable value. */
    return spd_read_regb(inst, 0x01, &v) && v == 0x20;
}

static const impl_t ddr3_impl = {11,
                                 ddr3_has_backup,
                                 ddr3_restore_ok,
                                 ddrx_release_flash,
                                 ddr3_flash_ready,
                                 ddr3_enable_backup,
                                 ddr3_disable_backup,
                                 ddr3_ready};
static const impl_t ddr4_impl = {8,
                                 ddr4_has_backup,
                                 ddr4_restore_ok,
                                 ddrx_release_flash,
                                 ddr4_flash_ready,
                                 ddr4_enable_backup,
                                 ddr4_disable_backup,
                                 ddr4_ready};

/* The generation of the machine's Viking modules, chosen at identify. */
const impl_t *impl_ptr;

static boolean_t viking_identify(int inst)
{
    const spd_dimm_t *d = &spd_state(inst)->spd_info;

    if (d->manu_id != 0x4001)
        return B_FALSE;
    /* The "NV" mark sits at a different SPD offset in each generation. A module with another type
       or without the mark is refused before impl_ptr is changed or a record allocated. */
    if (d->dram_type == 11 && spd_bytes_are(inst, 174, "NV"))
        impl_ptr = &ddr3_impl;
    else if (d->dram_type == 12 && spd_bytes_are(inst, 380, "NV"))
        impl_ptr = &ddr4_impl;
    else
        return B_FALSE;
    simple_claim(inst);
    return B_TRUE;
}

/* One generation operation at the generation's identifier; false when it has none. */
static boolean_t viking_run(int inst, boolean_t (*fn)(int))
{
    boolean_t ok;

    /* impl_ptr stays NULL until a Viking module has been identified. */
    if (fn == NULL || impl_ptr == NULL)
        return B_FALSE;
    if (!simple_enter(inst, impl_ptr->dti))
        return B_FALSE;
    ok = fn(inst);
    simple_leave(inst);
    return ok;
}

static boolean_t viking_has_backup(int inst)
{
    /* impl_ptr is tested here too, because the argument is evaluated before viking_run can check
       it. */
    return viking_run(inst, impl_ptr ? impl_ptr->has_backup : NULL);
}

static boolean_t viking_restore_ok(int inst)
{
    return viking_run(inst, impl_ptr ? impl_ptr->restore_ok : NULL);
}

static boolean_t viking_release_flash(int inst)
{
    return viking_run(inst, impl_ptr ? impl_ptr->release_flash : NULL);
}

static boolean_t viking_flash_ready(int inst)
{
    return viking_run(inst, impl_ptr ? impl_ptr->flash_ready : NULL);
}

static boolean_t viking_enable_backup(int inst)
{
    if (!viking_run(inst, impl_ptr ? impl_ptr->enable_backup : NULL))
        return B_FALSE;
    ((simple_pvt_t *)nvdimm_pvt(inst))->enabled = B_TRUE;
    return B_TRUE;
}

static boolean_t viking_disable_backup(int inst)
{
    if (!viking_run(inst, impl_ptr ? impl_ptr->disable_backup : NULL))
        return B_FALSE;
    ((simple_pvt_t *)nvdimm_pvt(inst))->enabled = B_FALSE;
    return B_TRUE;
}

static boolean_t viking_ready(int inst)
{
    /* Unlike enable and disable, which leave the flag alone on failure, a failed switch or read
       clears it here. */
    boolean_t ok = viking_run(inst, impl_ptr ? impl_ptr->ready : NULL);
    ((simple_pvt_t *)nvdimm_pvt(inst))->enabled = ok;
    return ok;
}

static boolean_t viking_get_regb(int inst, void *rec)
{
    spd_rw_regb_t *r = rec;
    return impl_ptr != NULL && simple_read(inst, impl_ptr->dti, r->off, &r->val);
}

static boolean_t viking_put_regb(int inst, void *rec)
{
    spd_rw_regb_t *r = rec;
    return impl_ptr != NULL && simple_write(inst, impl_ptr->dti, r->off, r->val);
}

const nvdimm_ops_t viking_ops = {
    viking_identify,      viking_has_backup,     viking_restore_ok, viking_release_flash, viking_flash_ready,
    viking_enable_backup, viking_disable_backup, viking_ready,      nvdimm_null_op0,      viking_get_regb,
    viking_put_regb,      nvdimm_null_op1,       nvdimm_null_op1,   nvdimm_no_op1,        nvdimm_no_op1,
    nvdimm_null_op2,      simple_finish,         nvdimm_null_op0,   nvdimm_no_debug_log,
};
