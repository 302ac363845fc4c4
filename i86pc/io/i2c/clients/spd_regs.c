/*
 * Register access for the NVDIMM families and user space: the identifier
 * switch, byte and word register primitives, the wait that gives the bus
 * back, and the register lists of SPD_IOCTL_RW_REGLIST.
 *
 * A register list runs under the module's spd_sema on one register page
 * with the bus held, but gives the bus back during long waits and, once it
 * has held the bus for two seconds, before its next access, so that other
 * users of the bus are not starved. Every exit releases what it took: the
 * page is restored once it was switched (unless no page was known), and
 * after a failed take-back of the bus nothing touches the bus again.
 */

#include <errno.h>
#include <string.h>

#include "spd_impl.h"

/* Above this a wait gives the bus back for all but this long. */
#define SPD_BUS_WAIT_US 20000
/* Longest hold of the bus during a register list. */
#define SPD_BUS_HOLD_NS (2000000LL * 1000)

boolean_t spd_transfer(sdram_t *sp, int flags, const uint8_t *w, uint16_t wlen, uint8_t *r, uint16_t rlen)
{
    i2c_transfer_t *tp;
    boolean_t ok;

    if (i2c_transfer_alloc(sp->i2c_hdl, &tp, wlen, rlen, I2C_SLEEP) != I2C_SUCCESS)
        return B_FALSE;
    tp->i2c_version = I2C_XFER_REV;
    tp->i2c_flags = flags;
    if (wlen > 0)
        memcpy(tp->i2c_wbuf, w, wlen);
    ok = i2c_transfer(sp->i2c_hdl, tp) == I2C_SUCCESS;
    if (ok && rlen > 0)
        memcpy(r, tp->i2c_rbuf, rlen);
    i2c_transfer_free(sp->i2c_hdl, tp);
    return ok;
}

boolean_t set_dti(dev_info_t *dip, int dti)
{
    if (dti == -1)
        return B_FALSE;
    return ddi_prop_update_int(DDI_DEV_T_NONE, dip, "device-type-identifier", dti) == DDI_PROP_SUCCESS;
}

boolean_t spd_read_regb(int inst, uint8_t off, uint8_t *val)
{
    return spd_transfer(spd_state(inst), I2C_WR_RD, &off, 1, val, 1);
}

boolean_t spd_write_regb(int inst, uint8_t off, uint8_t val)
{
    uint8_t w[2] = {off, val};
    return spd_transfer(spd_state(inst), I2C_WR, w, 2, NULL, 0);
}

boolean_t spd_read_regw(int inst, uint8_t off, uint8_t *val0, uint8_t *val1)
{
    uint8_t r[2];

    if (!spd_transfer(spd_state(inst), I2C_WR_RD, &off, 1, r, 2))
        return B_FALSE;
    *val0 = r[0];
    *val1 = r[1];
    return B_TRUE;
}

boolean_t spd_write_regw(int inst, uint8_t off, uint8_t val0, uint8_t val1)
{
    uint8_t w[3] = {off, val0, val1};
    return spd_transfer(spd_state(inst), I2C_WR, w, 3, NULL, 0);
}

/* Gives the bus back, busy-waits, notes the time and takes the bus again. */
static boolean_t spd_wait_off_bus(sdram_t *sp, uint32_t usec)
{
    i2c_transfer_epilogue(sp->i2c_hdl);
    drv_usecwait((clock_t)usec);
    sp->tsod_off_window_start = gethrtime();
    return i2c_transfer_prologue(sp->i2c_hdl) == I2C_SUCCESS;
}

boolean_t spd_usecwait(int inst, uint32_t usec)
{
    sdram_t *sp = spd_state(inst);

    if (usec > SPD_BUS_WAIT_US)
        return spd_wait_off_bus(sp, usec - SPD_BUS_WAIT_US);
    if (gethrtime() - sp->tsod_off_window_start > SPD_BUS_HOLD_NS)
        return spd_wait_off_bus(sp, 10);
    if (usec > 0)
        drv_usecwait((clock_t)usec);
    return B_TRUE;
}

/* The list's entries in the 64-bit form, converted from a 32-bit caller's. */
static int spd_copyin_entries(const spd_rw_reglist_t *rl, spd_rw_regop_t *e, boolean_t ilp32, int mode)
{
    spd_ro32_t *e32;
    size_t n = rl->nentries, i;

    if (!ilp32)
        return ddi_copyin(rl->regops, e, n * sizeof(*e), mode) != 0 ? EFAULT : 0;
    e32 = kmem_alloc(n * sizeof(*e32), KM_SLEEP);
    if (ddi_copyin(rl->regops, e32, n * sizeof(*e32), mode) != 0) {
        kmem_free(e32, n * sizeof(*e32));
        return EFAULT;
    }
    for (i = 0; i < n; i++) {
        e[i].op = e32[i].op;
        switch (e32[i].op) {
        case SPD_RW_WAIT_EQ:
        case SPD_RW_WAIT_NE:
            e[i].u.wc = e32[i].u.wc;
            break;
        case SPD_RW_DELAY:
            e[i].u.us = e32[i].u.us;
            break;
        case SPD_RW_READ_REG:
            e[i].u.rg.off = e32[i].u.rg.off;
            break;
        case SPD_RW_WRITE_REG:
            e[i].u.rg = e32[i].u.rg;
            break;
        case SPD_RW_READ_BLK:
        case SPD_RW_WRITE_BLK:
        case SPD_RW_READ_WBLK:
        case SPD_RW_WRITE_WBLK:
            e[i].u.rb.off0 = e32[i].u.rb.off0;
            e[i].u.rb.nregs = e32[i].u.rb.nregs;
            e[i].u.rb.regs = (uint8_t *)(uintptr_t)e32[i].u.rb.regs;
            break;
        default:
            break;
        }
    }
    kmem_free(e32, n * sizeof(*e32));
    return 0;
}

/* Blocks must end at register 0xFF: their 8-bit offsets never wrap. */
static int spd_check_blocks(const spd_rw_regop_t *e, size_t n)
{
    size_t i;

    for (i = 0; i < n; i++) {
        switch (e[i].op) {
        case SPD_RW_READ_BLK:
        case SPD_RW_WRITE_BLK:
        case SPD_RW_READ_WBLK:
        case SPD_RW_WRITE_WBLK:
            if ((size_t)e[i].u.rb.off0 + e[i].u.rb.nregs > 256)
                return EINVAL;
            break;
        default:
            break;
        }
    }
    return 0;
}

/* State of a running list. */
typedef struct spd_list_run {
    sdram_t *sp;
    int inst;
    int mode;
    boolean_t ilp32;
    boolean_t bus_lost; /* a take-back of the bus failed */
} spd_list_run_t;

static boolean_t spd_list_wait(spd_list_run_t *run, uint32_t usec)
{
    if (spd_usecwait(run->inst, usec))
        return B_TRUE;
    run->bus_lost = B_TRUE;
    return B_FALSE;
}

static int spd_block(spd_list_run_t *run, const spd_rw_regop_t *e)
{
    const nvdimm_ops_t *ops = run->sp->nvd_ops;
    const spd_rw_regblk_t *rb = &e->u.rb;
    boolean_t words = e->op == SPD_RW_READ_WBLK || e->op == SPD_RW_WRITE_WBLK;
    boolean_t reading = e->op == SPD_RW_READ_BLK || e->op == SPD_RW_READ_WBLK;
    uint8_t kbuf[256] = {0};
    unsigned i;

    if (words && (rb->nregs & 1))
        return EINVAL;
    if (!reading && ddi_copyin(rb->regs, kbuf, rb->nregs, run->mode) != 0)
        return EFAULT;
    for (i = 0; i < rb->nregs; i += words ? 2 : 1) {
        uint8_t off = (uint8_t)(rb->off0 + i);
        boolean_t ok;
        if (words) {
            spd_rw_regw_t w = {off, kbuf[i], kbuf[i + 1]};
            ok = reading ? ops->get_regw(run->inst, &w) : ops->put_regw(run->inst, &w);
            kbuf[i] = w.val0;
            kbuf[i + 1] = w.val1;
        } else {
            spd_rw_regb_t b = {off, kbuf[i]};
            ok = reading ? ops->get_regb(run->inst, &b) : ops->put_regb(run->inst, &b);
            kbuf[i] = b.val;
        }
        if (!ok)
            return EIO;
    }
    if (reading && ddi_copyout(kbuf, rb->regs, rb->nregs, run->mode) != 0)
        return EFAULT;
    return 0;
}

static int spd_wait_cond(spd_list_run_t *run, const spd_rw_regop_t *e)
{
    const spd_rw_waitcond_t *wc = &e->u.wc;
    uint32_t reads;

    for (reads = 0;; reads++) {
        spd_rw_regb_t b = {wc->off, 0};
        boolean_t equal;
        if (!run->sp->nvd_ops->get_regb(run->inst, &b))
            return EIO;
        equal = (b.val & wc->mask) == wc->val;
        if (equal == (e->op == SPD_RW_WAIT_EQ))
            return 0;
        if (reads == wc->maxretries)
            return ETIMEDOUT;
        if (!spd_list_wait(run, wc->usdelta))
            return EIO;
    }
}

/* One entry; user_entry is the entry's address in the caller's list. */
static int spd_run_entry(spd_list_run_t *run, spd_rw_regop_t *e, char *user_entry)
{
    const nvdimm_ops_t *ops = run->sp->nvd_ops;

    switch (e->op) {
    case SPD_RW_READ_BLK:
    case SPD_RW_WRITE_BLK:
    case SPD_RW_READ_WBLK:
    case SPD_RW_WRITE_WBLK:
        return spd_list_wait(run, 0) ? spd_block(run, e) : EIO;
    case SPD_RW_WAIT_EQ:
    case SPD_RW_WAIT_NE:
        return spd_wait_cond(run, e);
    case SPD_RW_DELAY:
        return spd_list_wait(run, e->u.us) ? 0 : EIO;
    case SPD_RW_READ_REG:
        if (!spd_list_wait(run, 0))
            return EIO;
        if (!ops->get_regb(run->inst, &e->u.rg))
            return EIO;
        return ddi_copyout(&e->u.rg, user_entry + (run->ilp32 ? offsetof(spd_ro32_t, u) : offsetof(spd_rw_regop_t, u)),
                           sizeof(spd_rw_regb_t), run->mode) != 0
                   ? EFAULT
                   : 0;
    case SPD_RW_WRITE_REG:
        if (!spd_list_wait(run, 0))
            return EIO;
        return ops->put_regb(run->inst, &e->u.rg) ? 0 : EIO;
    default:
        return EINVAL;
    }
}

static int spd_run_list(spd_list_run_t *run, const spd_rw_reglist_t *rl, spd_rw_regop_t *e)
{
    sdram_t *sp = run->sp;
    size_t stride = run->ilp32 ? sizeof(spd_ro32_t) : sizeof(spd_rw_regop_t);
    uint8_t old_page = SPD_PAGE_UNKNOWN;
    int rc = 0;
    size_t i;

    sema_p(&sp->spd_sema);
    sp->tsod_off_window_start = gethrtime();
    if (i2c_transfer_prologue(sp->i2c_hdl) != I2C_SUCCESS) {
        sema_v(&sp->spd_sema);
        return EIO;
    }
    if (!sp->nvd_ops->set_page(run->inst, rl->page, &old_page)) {
        rc = EIO;
    } else {
        for (i = 0; i < rl->nentries && rc == 0; i++)
            rc = spd_run_entry(run, &e[i], (char *)rl->regops + i * stride);
        if (!run->bus_lost && old_page != SPD_PAGE_UNKNOWN && !sp->nvd_ops->set_page(run->inst, old_page, NULL))
            rc = EIO;
    }
    if (!run->bus_lost)
        i2c_transfer_epilogue(sp->i2c_hdl);
    sema_v(&sp->spd_sema);
    return rc;
}

int spd_rw_reglist(sdram_t *sp, intptr_t arg, int mode)
{
    spd_list_run_t run = {sp, ddi_get_instance(sp->dip), mode, B_FALSE, B_FALSE};
    spd_rw_reglist_t rl;
    spd_rw_regop_t *e;
    size_t bytes;
    int rc;

    run.ilp32 = ddi_model_convert_from((uint_t)mode & FMODELS) == DDI_MODEL_ILP32;
    if (run.ilp32) {
        spd_rl32_t rl32;
        if (ddi_copyin((void *)arg, &rl32, sizeof rl32, mode) != 0)
            return EFAULT;
        rl.page = rl32.page;
        rl.nentries = rl32.nentries;
        rl.regops = (spd_rw_regop_t *)(uintptr_t)rl32.regops;
    } else if (ddi_copyin((void *)arg, &rl, sizeof rl, mode) != 0) {
        return EFAULT;
    }
    if (rl.nentries < 1 || rl.nentries > SPD_REGLIST_MAX)
        return ERANGE;
    bytes = rl.nentries * sizeof(*e);
    e = kmem_zalloc(bytes, KM_SLEEP);
    rc = spd_copyin_entries(&rl, e, run.ilp32, mode);
    if (rc == 0)
        rc = spd_check_blocks(e, rl.nentries);
    if (rc == 0)
        rc = spd_run_list(&run, &rl, e);
    kmem_free(e, bytes);
    return rc;
}
