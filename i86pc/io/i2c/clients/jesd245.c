/*
 * The JESD245 NVDIMM-N controller family: a byte-addressable energy-backed
 * controller at identifier 8 with paged registers (OPEN_PAGE at 0x00 on
 * every page), limits, time-outs and capabilities published on page 0, and
 * long operations (arm, erase, abort, energy-source policy) that run
 * asynchronously behind status registers.
 *
 * The controller is initialised lazily, at the first operation after it
 * answers ready; until then every operation that needs it fails, each time
 * after the ready wait. Every operation switches to identifier 8 first and
 * back before it returns; operations on page 0 restore the page that was
 * open, unless no page was known (the cache holds 255 until the driver
 * first sets one): then there is nothing to restore.
 */

#include <string.h>

#include "spd_impl.h"

/* Drives a paged controller over i2c; the operations share one private record per instance.
   Identify allocates that record with provisional page limits, and the first operation that needs
   the controller waits for ready, reads the limits and time-outs, sets the energy policy and fills
   the record in. Page 0 operations go through one wrapper, which brings the controller up,
   switches identifier and page, runs a callback and undoes both. Erase and arm share a runner that
   issues the command, polls, waits and, when time runs out, aborts. Raw register access needs only
   the identifier switch, not the bring-up. */
#define JESD245_DTI 8

/* Page 0 registers. */
#define OPEN_PAGE 0x00
#define STD_NUM_PAGES 0x01
#define VENDOR_START_PAGES 0x02
#define VENDOR_NUM_PAGES 0x03
#define CAPABILITIES1 0x11
#define PGSW_LATENCY 0x1A
#define ERASE_LATENCY 0x1E
#define ARM_LATENCY 0x20
#define ABORT_CMD_TIMEOUT 0x24
#define MGMT_CMD 0x40
#define FUNC_CMD 0x43
#define ARM_CMD 0x45
#define SET_ES_POLICY_CMD 0x49
#define NVDIMM_READY 0x60
#define NVDIMM_CMD_STATUS0 0x61
#define RESTORE_STATUS 0x66
#define ERASE_STATUS 0x68
#define ARM_STATUS 0x6A
#define SET_ES_POLICY_STATUS 0x70
#define CSAVE_INFO 0x80
#define MODULE_HEALTH 0xA0
#define MODULE_HEALTH_STATUS0 0xA1

#define JESD245_READY 0xA5
#define OPN_BUSY 0x01
#define OPN_ERASE 0x10
#define OPN_ABORT 0x20
#define OPN_ARM 0x40

/* Allocated by identify and freed by finish. The page limits and the page switch latency have
   working values from identify on; the abort, arm and erase times stay 0 until the bring-up reads
   them. */
typedef struct jesd245_pvt {
    int initialized; /* -1 never tried, 0 found not ready, 1 initialised */
    int saved_dti;
    /* Set by a successful arm, cleared by a disarm, and overwritten with the result when ready_p0
       runs. */
    boolean_t enabled;
    boolean_t atomic_arm_erase;
    /* jesd245_set_page skips the bus when this already matches, so page changes have to go through
       that function or the cache goes stale. */
    uint8_t curr_open_page;
    /* Inclusive: a count of 4 standard pages is kept as 3. */
    uint8_t std_last_page;
    /* Vendor pages run from here to vendor_last_page inclusive: start 4 and count 2 give pages 4
       and 5. */
    uint8_t vendor_first_page;
    uint8_t vendor_last_page;
    int abort_cmd_timeout; /* milliseconds */
    int arm_latency;
    int erase_latency;
    /* Milliseconds to wait after writing OPEN_PAGE before reading it back. */
    int pgsw_latency;
} jesd245_pvt_t;

typedef struct reg_name {
    const char *name;
    uint8_t reg;
} reg_name_t;

static const reg_name_t health_regs[] = {
    {"NVDIMM_READY", 0x60}, {"MODULE_HEALTH", 0xA0}, {"MODULE_HEALTH_STATUS0", 0xA1}, {"MODULE_HEALTH_STATUS1", 0xA2},
};

static const reg_name_t page0_regs[] = {
    {"NVDIMM_READY", 0x60},
    {"MODULE_HEALTH", 0xA0},
    {"MODULE_HEALTH_STATUS0", 0xA1},
    {"MODULE_HEALTH_STATUS1", 0xA2},
    {"STD_NUM_PAGES", 0x01},
    {"VENDOR_START_PAGES", 0x02},
    {"VENDOR_NUM_PAGES", 0x03},
    {"HWREV", 0x04},
    {"SPECREV", 0x06},
    {"SLOT0_FWREV0", 0x07},
    {"SLOT0_FWREV1", 0x08},
    {"SLOT0_SUBFWREV", 0x0B},
    {"SLOT1_FWREV0", 0x09},
    {"SLOT1_FWREV1", 0x0A},
    {"SLOT1_SUBFWREV", 0x0C},
    {"CAPABILITIES0", 0x10},
    {"CAPABILITIES1", 0x11},
    {"ENERGY_SOURCE_POLICY", 0x14},
    {"NVDIMM_CMD_STATUS0", 0x61},
    {"NVDIMM_CMD_STATUS1", 0x62},
    {"CSAVE_STATUS", 0x64},
    {"RESTORE_STATUS", 0x66},
    {"ERASE_STATUS", 0x68},
    {"ARM_STATUS", 0x6A},
    {"FACTORY_DEFAULT_STATUS", 0x6C},
    {"SET_ES_POLICY_STATUS", 0x70},
    {"CSAVE_INFO", 0x80},
    {"CSAVE_FAIL_INFO0", 0x84},
    {"CSAVE_FAIL_INFO1", 0x85},
    {"RESTORE_FAIL_INFO", 0x88},
    {"ERROR_THRESHOLD_STATUS", 0xA5},
    {"WARNING_THRESHOLD_STATUS", 0xA7},
    {"AUTO_ES_HEALTH_FREQUENCY", 0xA9},
    {"MODULE_OPS_CONFIG", 0xAA},
};

/* Register numbers repeat between pages: 0x60 is NVDIMM_READY on page 0 but INJECT_OPS_FAILURES0
   here, so page 2 must be open when this table is logged. */
static const reg_name_t page2_regs[] = {
    {"LAST_ARM_DURATION0", 0x18},   {"LAST_ARM_DURATION1", 0x19},   {"ARM_SUCCESS_COUNT0", 0x20},
    {"ARM_SUCCESS_COUNT1", 0x21},   {"INJECT_OPS_FAILURES0", 0x60}, {"INJECT_OPS_FAILURES1", 0x61},
    {"INJECT_ES_FAILURES", 0x64},   {"INJECT_FW_FAILURES", 0x65},   {"INJECT_BAD_BLOCK_CAP", 0x67},
};

/* Needs a real array. On a pointer parameter it would divide the size of the pointer, which is why
   log_regs takes the count separately. */
#define NREGS(a) (sizeof(a) / sizeof((a)[0]))

static jesd245_pvt_t *pvt_of(int inst)
{
    return nvdimm_pvt(inst);
}

static boolean_t enter(int inst)
{
    /* After a success the caller must call leave before it returns; after a failure callers return
       without it. */
    return set_dti(spd_state(inst)->dip, JESD245_DTI);
}

/* Goes back to the identifier noted at identify. The result is dropped, so an operation reports
   its own outcome and not that of the switch back. */
static void leave(int inst)
{
    (void)set_dti(spd_state(inst)->dip, pvt_of(inst)->saved_dti);
}

/* The caller sets the identifier and the page first. A register that can't be read is left out of
   the log and the loop goes on. */
static void log_regs(int inst, const reg_name_t *regs, size_t n)
{
    size_t i;

    for (i = 0; i < n; i++) {
        uint8_t v;
        if (spd_read_regb(inst, regs[i].reg, &v))
            cmn_err(CE_NOTE, "!JESD245: %s (0x%02x) = 0x%02x", regs[i].name, regs[i].reg, v);
    }
}

static void wait_ms(int ms)
{
    if (ms > 0)
        drv_usecwait((clock_t)ms * 1000);
}

/* Selects a page; *old_page (when given) gets the page that was open. The identifier is set. */
static boolean_t jesd245_set_page(int inst, uint8_t page, uint8_t *old_page)
{
    jesd245_pvt_t *p = pvt_of(inst);
    int round;

    /* Filled before the checks, so the caller has a value even when the switch fails. */
    if (old_page != NULL)
        *old_page = p->curr_open_page;
    if (page == p->curr_open_page)
        return B_TRUE;
    /* With the limits set at identify (3, 4, 4) pages 0 to 4 pass and 5 is refused. */
    if (page > p->std_last_page && (page < p->vendor_first_page || page > p->vendor_last_page)) {
        cmn_err(CE_WARN, "!JESD245 set_page failed: nonexistent page");
        return B_FALSE;
    }
    if (!spd_write_regb(inst, OPEN_PAGE, page)) {
        cmn_err(CE_WARN, "!JESD245 set_page failed: bad i2c write to OPEN_PAGE");
        return B_FALSE;
    }
    /* The page counts as open only once OPEN_PAGE reads back the wanted number. There are two
       rounds of wait and read, with no second write, and the cache changes only on a match. */
    for (round = 0; round < 2; round++) {
        uint8_t v;
        boolean_t read_ok;
        wait_ms(p->pgsw_latency);
        read_ok = spd_read_regb(inst, OPEN_PAGE, &v);
        if (read_ok && v == page) {
            p->curr_open_page = page;
            return B_TRUE;
        }
        if (round == 0 && read_ok)
            cmn_err(CE_WARN, "!JESD245 set_page failed: open_page != desired_page, waiting for another %d ms and retry",
                    p->pgsw_latency);
        else if (round == 0)
            cmn_err(CE_WARN, "!JESD245 set_page failed: bad i2c read of OPEN_PAGE, waiting for another %d ms and retry",
                    p->pgsw_latency);
        else if (read_ok)
            cmn_err(CE_WARN, "!JESD245 set_page failed: persistent page mismatch");
        else
            cmn_err(CE_WARN, "!JESD245 set page failed: persistent bad i2c read of OPEN_PAGE register");
    }
    return B_FALSE;
}

/* Back to a page kept earlier; nothing to do when none was known. */
static boolean_t restore_page(int inst, uint8_t old_page)
{
    /* The unknown case is tested first; under the identify limits 255 would be refused as a
       nonexistent page. */
    return old_page == SPD_PAGE_UNKNOWN || jesd245_set_page(inst, old_page, NULL);
}

static boolean_t jesd245_set_open_page(int inst, uint8_t page, uint8_t *old_page)
{
    boolean_t ok;

    /* The page limits set at identify are enough here, so no bring-up is needed. The chosen page
       stays open after the return; only the identifier is switched back. */
    if (!enter(inst))
        return B_FALSE;
    ok = jesd245_set_page(inst, page, old_page);
    leave(inst);
    return ok;
}

static uint8_t spd_byte(int inst, int at)
{
    /* Reads the SPD bytes held in the instance state, without bus access, so it works whichever
       identifier is set. */
    return spd_state(inst)->spd_data[at];
}

static void dump_health(int inst)
{
    uint8_t old;

    /* Can run before the bring-up is complete, when the page cache may still be unknown; page 0
       then stays open afterwards. */
    if (!jesd245_set_page(inst, 0, &old)) {
        cmn_err(CE_WARN, "JESD245: Can't dump health: set_page failed");
        return;
    }
    log_regs(inst, health_regs, NREGS(health_regs));
    (void)restore_page(inst, old);
}

/* Up to `seconds` reads of NVDIMM_READY a second apart; true when the last read 0xA5. */
static boolean_t jesd245_controller_ready_check(int inst, int seconds)
{
    boolean_t ready = B_FALSE;
    int i;

    /* The delay comes before each read but the first: 5 seconds means 5 reads and 4 waits. With 0
       the body never runs and the check fails without reading the register. */
    for (i = 0; i < seconds; i++) {
        uint8_t v;
        if (i > 0)
            drv_usecwait(1000000);
        ready = spd_read_regb(inst, NVDIMM_READY, &v) && v == JESD245_READY;
        if (ready)
            return B_TRUE;
    }
    cmn_err(CE_WARN, "!JESD245: Timeout in controller_ready_check");
    dump_health(inst);
    return B_FALSE;
}

/* 0 when no bit of mask is in progress within count + 1 reads 1 ms apart; 1 when still busy; -1 read failure. */
static int jesd245_wait_opn_complete(int inst, uint8_t mask, int count)
{
    int i;

    /* A count of 0 gives a single read with no delay, used as a quick poll; 1000 gives up to 1001
       reads over about a second. */
    for (i = 0; i <= count; i++) {
        uint8_t v;
        if (i > 0)
            drv_usecwait(1000);
        if (!spd_read_regb(inst, NVDIMM_CMD_STATUS0, &v))
            return -1;
        if ((v & mask) == 0)
            return 0;
    }
    /* A quick poll that finds the operation still running is normal, so it stays silent. */
    if (count > 0)
        cmn_err(CE_WARN, "!JESD245 operation 0x%02x timed out", mask);
    return 1;
}

/* 0 when (reg & mask) == value, 1 when not, -1 on a read failure. */
static int jesd245_check_status(int inst, uint8_t reg, uint8_t mask, uint8_t value)
{
    uint8_t v;

    if (!spd_read_regb(inst, reg, &v)) {
        cmn_err(CE_WARN, "!JESD245 check_status failed: bad i2c read of reg 0x%02x", reg);
        return -1;
    }
    /* Only the masked bits count: with mask 0x33 and value 0x01, a register of 0x05 passes and
       0x03 does not. */
    if ((v & mask) == value)
        return 0;
#ifdef DEBUG
    cmn_err(CE_WARN, "!JESD245 check_status failed: ([REG - 0x%02x] = 0x%02x) & 0x%02x != 0x%02x", reg, v, mask,
            value);
#endif
    return 1;
}

/* A latency pair, low byte first; bit 7 of the high byte counts seconds. -1 on a read failure. */
static int jesd245_get_latency_ms(int inst, uint8_t r)
{
    uint8_t lo, hi;
    int v;

    if (!spd_read_regb(inst, r, &lo) || !spd_read_regb(inst, (uint8_t)(r + 1), &hi))
        return -1;
    /* Low 0xF4 and high 0x01 give 500 ms; low 0x02 and high 0x80 give 2 s, returned as 2000. The
       largest value, 32767 s, becomes 32767000 and still fits a 32-bit int. */
    v = ((hi & 0x7F) << 8) + lo;
    return hi & 0x80 ? v * 1000 : v;
}

static boolean_t jesd245_set_energy_policy(int inst)
{
    int i;

    /* A busy controller is not waited for: bit 0 is read once, and if it is set the policy is not
       written. */
    if (jesd245_wait_opn_complete(inst, OPN_BUSY, 0) != 0 || !spd_write_regb(inst, MGMT_CMD, 0x80))
        return B_FALSE;
    wait_ms(10);
    if (!spd_write_regb(inst, SET_ES_POLICY_CMD, 0x01))
        return B_FALSE;
    for (i = 0; i < 3; i++) {
        uint8_t v;
        wait_ms(10);
        if (!spd_read_regb(inst, SET_ES_POLICY_STATUS, &v))
            return B_FALSE;
        /* Polling stops once the bits under 0x33 read 0x01, or at the third read. Success also
           needs bit 0x04: 0x05 returns true, while 0x01 ends the polling and returns false. */
        if ((v & 0x33) == 0x01 || i == 2)
            return (v & 0x37) == 0x05;
    }
    return B_FALSE;
}

static uint16_t counter(int inst, uint8_t r, boolean_t *ok)
{
    uint8_t lo, hi;

    *ok = spd_read_regb(inst, r, &lo) && spd_read_regb(inst, (uint8_t)(r + 1), &hi);
    /* Low byte first: 0x2C then 0x01 gives 300. After a failed read the value is 0, and only *ok
       tells it from a real zero. */
    return *ok ? (uint16_t)(hi << 8 | lo) : 0;
}

static void jesd245_report_backup_status(int inst)
{
    /* Page 2 registers. Each number is that of the low byte; the high byte is in the next
       register. */
    static const struct {
        const char *fmt;
        uint8_t reg;
    } counters[] = {
        {"!JESD245 power-cycle count: %u", 0x10},   {"!JESD245 csave successes: %u", 0x0A},
        {"!JESD245 csave failures: %u", 0x12},      {"!JESD245 restore successes: %u", 0x0C},
        {"!JESD245 restore failures: %u", 0x14},    {"!JESD245 erase successes: %u", 0x0E},
        {"!JESD245 erase failures: %u", 0x16},
    };
    uint8_t old;
    size_t i;

    /* Only informative: a page that can't be opened or a counter that can't be read is passed over
       and does not fail the bring-up. */
    if (!jesd245_set_page(inst, 2, &old))
        return;
    for (i = 0; i < NREGS(counters); i++) {
        boolean_t ok;
        uint16_t v = counter(inst, counters[i].reg, &ok);
        if (ok)
            cmn_err(CE_NOTE, counters[i].fmt, (unsigned)v);
    }
    (void)restore_page(inst, old);
}

/* Exit for a bring-up that failed after enter succeeded. It does not touch the initialized field,
   so the next operation that needs the controller starts over. */
static boolean_t init_fail(int inst)
{
    leave(inst);
    cmn_err(CE_WARN, "!JESD245 NVDIMM controller %sinitialized", "not");
    return B_FALSE;
}

static boolean_t jesd245_initialized(int inst)
{
    jesd245_pvt_t *p = pvt_of(inst);
    uint8_t page, std, vstart, vnum, abort_to, caps;
    int arm, erase, pgsw, abort_ms;

    /* Once the controller is up this returns without touching the bus. Otherwise the function
       enters and leaves by itself, so callers switch the identifier only after it. */
    if (p->initialized == 1)
        return B_TRUE;
    if (!enter(inst))
        return B_FALSE;
#ifdef DEBUG
    log_regs(inst, page0_regs, NREGS(page0_regs));
#endif
    /* SPD byte 203 is used as the number of seconds to wait. */
    if (!jesd245_controller_ready_check(inst, spd_byte(inst, 203))) {
        /* The -1 state makes this warning appear once; later attempts find 0 here and skip it. */
        if (p->initialized == -1) {
            cmn_err(CE_WARN, "!JESD245 NVDIMM controller not ready");
            p->initialized = 0;
        }
        return init_fail(inst);
    }
    if (!spd_read_regb(inst, OPEN_PAGE, &page) || !spd_read_regb(inst, STD_NUM_PAGES, &std) ||
        !spd_read_regb(inst, VENDOR_START_PAGES, &vstart) || !spd_read_regb(inst, VENDOR_NUM_PAGES, &vnum) ||
        !spd_read_regb(inst, ABORT_CMD_TIMEOUT, &abort_to) || !spd_read_regb(inst, CAPABILITIES1, &caps)) {
        cmn_err(CE_WARN, "!JESD245 NVDIMM controller init reg reads failed");
        return init_fail(inst);
    }
    /* Bit 1 of CAPABILITIES1 marks the time-out as seconds: 5 becomes 5000 ms with it and stays 5
       ms without. */
    abort_ms = caps & 0x02 ? (int)abort_to * 1000 : (int)abort_to;
    arm = jesd245_get_latency_ms(inst, ARM_LATENCY);
    erase = jesd245_get_latency_ms(inst, ERASE_LATENCY);
    pgsw = jesd245_get_latency_ms(inst, PGSW_LATENCY);
    /* A latency is negative only when its register pair could not be read. */
    if (arm < 0 || erase < 0 || pgsw < 0) {
        cmn_err(CE_WARN,
                "!JESD245 NVDIMM controller invalid latencies: arm_latency = %d ms, erase_latency = %d ms, "
                "pgsw_latency = %d ms",
                arm, erase, pgsw);
        return init_fail(inst);
    }
    /* The limits and latencies read above are stored only after this succeeds, so a refused policy
       leaves the values from identify in place. */
    if (!jesd245_set_energy_policy(inst))
        return init_fail(inst);
    p->initialized = 1;
    p->abort_cmd_timeout = abort_ms;
    /* Has to be stored before the backup report, which switches to page 2 and then returns to the
       page cached here. */
    p->curr_open_page = page;
    p->std_last_page = (uint8_t)(std - 1);
    p->vendor_first_page = vstart;
    p->vendor_last_page = (uint8_t)(vstart + vnum - 1);
    p->arm_latency = arm;
    p->erase_latency = erase;
    p->pgsw_latency = pgsw;
    p->atomic_arm_erase = caps & 0x01 ? B_TRUE : B_FALSE;
    jesd245_report_backup_status(inst);
    leave(inst);
    cmn_err(CE_WARN, "!JESD245 NVDIMM controller %sinitialized", "");
    return B_TRUE;
}

static boolean_t jesd245_identify(int inst)
{
    sdram_t *sp = spd_state(inst);
    const uint8_t *b = sp->spd_data;
    jesd245_pvt_t *p;
    boolean_t found = B_FALSE;
    int saved, at;
    uint8_t v;

#ifdef DEBUG
    cmn_err(CE_NOTE, "JESD245: SPD rev=0x%02x, mod_type=0x%02x", b[1], b[3]);
#endif
    /* Decided from the stored SPD bytes, before any bus traffic: byte 1 must be at least 0x10 and
       the high nibble of byte 3 must be 9. */
    if (b[1] <= 0x0F || (b[3] & 0xF0) != 0x90)
        return B_FALSE;
    /* Looks at eight two-byte entries in bytes 204 to 219. The pair 0x21 0x04 matches; 0x21 0x01
       does not, because the low two bits of the second byte must be clear. */
    for (at = 204; at <= 218 && !found; at += 2)
        found = b[at] == 0x21 && (b[at + 1] & 0x03) == 0;
    /* Taken before the switch below, since this is the identifier to go back to, both here and
       later in leave. */
    saved = nvdimm_node_dti(inst);
    if (found) {
        /* The SPD entry alone is not enough: OPEN_PAGE must also be readable at identifier 8. The
           value read is not used. */
        found = set_dti(sp->dip, JESD245_DTI) && spd_read_regb(inst, OPEN_PAGE, &v);
        (void)set_dti(sp->dip, saved);
    }
    if (!found) {
        cmn_err(CE_WARN, "!JESD245 (0x%04x) NVDIMM controller identify %s", sp->spd_info.manu_id, "failed");
        return B_FALSE;
    }
    /* Allocated only after the match, so a refused module leaves nothing to free. KM_SLEEP waits
       for memory instead of returning NULL. */
    p = kmem_zalloc(sizeof(*p), KM_SLEEP);
    p->initialized = -1;
    p->saved_dti = saved;
    p->curr_open_page = SPD_PAGE_UNKNOWN;
    /* Provisional limits and latency, so that pages can be selected before the controller's own
       values have been read. */
    p->std_last_page = 3;
    p->vendor_first_page = 4;
    p->vendor_last_page = 4;
    p->pgsw_latency = 10;
    sp->pvt = p;
    sp->spd_info.non_volatile = 2;
    cmn_err(CE_NOTE, "!JESD245 (0x%04x) NVDIMM controller identify %s", sp->spd_info.manu_id, "succeeded");
    return B_TRUE;
}

/* Runs fn on page 0 of an initialised controller, restoring the page and identifier. */
static boolean_t on_page0(int inst, boolean_t (*fn)(int, jesd245_pvt_t *))
{
    uint8_t old;
    boolean_t ok;

    /* The bring-up comes first because it does its own switch to identifier 8 and back. */
    if (!jesd245_initialized(inst) || !enter(inst))
        return B_FALSE;
    if (!jesd245_set_page(inst, 0, &old)) {
        leave(inst);
        return B_FALSE;
    }
    /* The result of fn is what the caller gets; a failed page restore or switch back does not
       alter it. */
    ok = fn(inst, pvt_of(inst));
    (void)restore_page(inst, old);
    leave(inst);
    return ok;
}

static boolean_t has_backup_p0(int inst, jesd245_pvt_t *p)
{
    uint8_t v;

    (void)p;
    return spd_read_regb(inst, CSAVE_INFO, &v) && (v & 0x01);
}

static boolean_t restore_ok_p0(int inst, jesd245_pvt_t *p)
{
    (void)p;
    /* A failed read gives -1, so it counts as not restored. */
    return jesd245_check_status(inst, RESTORE_STATUS, 0x33, 0x01) == 0;
}

static boolean_t flash_ready_p0(int inst, jesd245_pvt_t *p)
{
    (void)p;
    /* Tests the same pattern that erase_p0 waits for, without starting an erase. */
    return jesd245_check_status(inst, ERASE_STATUS, 0x33, 0x01) == 0;
}

static void jesd245_abort_current_opn(int inst, jesd245_pvt_t *p, uint8_t status_reg, uint8_t opn_mask)
{
    int i, w, s;

    /* Each round sends the abort and polls once. The function ends when the operation bit is clear
       and the status bits under 0x30 read 0x10, or when the bus fails; otherwise the abort is sent
       again, up to three times. */
    for (i = 0; i < 3; i++) {
        if (!spd_write_regb(inst, FUNC_CMD, 0x10))
            return;
        w = jesd245_wait_opn_complete(inst, opn_mask, 0);
        if (w < 0)
            return;
        if (w == 0) {
            s = jesd245_check_status(inst, status_reg, 0x30, 0x10);
            if (s <= 0)
                return;
        }
    }
    /* The mask now takes in the abort bit, for an erase 0x10 | 0x20 = 0x30, so the status is
       judged only when both the operation and the abort have ended. */
    if (jesd245_wait_opn_complete(inst, opn_mask | OPN_ABORT, p->abort_cmd_timeout) == 0 &&
        jesd245_check_status(inst, status_reg, 0x30, 0x10) != 0)
        cmn_err(CE_WARN, "!JESD245 abort error");
}

/* One long operation: the management command, up to three issues with a quick poll, then the long wait. */
typedef struct jesd245_opn {
    uint8_t mgmt;       /* written to MGMT_CMD first */
    uint8_t cmd_reg;
    uint8_t cmd;
    uint8_t opn_mask;   /* its bit of NVDIMM_CMD_STATUS0 */
    uint8_t status_reg;
    uint8_t status_mask;
    uint8_t status_val;
} jesd245_opn_t;

static boolean_t jesd245_run_opn(int inst, jesd245_pvt_t *p, const jesd245_opn_t *o, int latency)
{
    int i, w;

    /* Work already in progress gets about a second to finish before the management command is
       written. */
    if (jesd245_wait_opn_complete(inst, OPN_BUSY, 1000) != 0 || !spd_write_regb(inst, MGMT_CMD, o->mgmt))
        return B_FALSE;
    for (i = 0; i < 3; i++) {
        if (!spd_write_regb(inst, o->cmd_reg, o->cmd))
            return B_FALSE;
        w = jesd245_wait_opn_complete(inst, o->opn_mask, 0);
        if (w < 0)
            return B_FALSE;
        /* A clear operation bit is not yet success; the status register decides. When the bit is
           still set, or the status is wrong, the command is sent again, three times in total. */
        if (w == 0 && jesd245_check_status(inst, o->status_reg, o->status_mask, o->status_val) == 0)
            return B_TRUE;
    }
    /* The latency in milliseconds matches the 1 ms spacing of the reads. If the bit is already
       clear after the third issue, the wait returns at once and the status gets one more look. */
    w = jesd245_wait_opn_complete(inst, o->opn_mask, latency);
    if (w == 0)
        return jesd245_check_status(inst, o->status_reg, o->status_mask, o->status_val) == 0;
    /* Only an operation still running is aborted; after a read failure (-1) nothing more is sent.
       The result is false either way, even when the abort succeeds. */
    if (w > 0)
        jesd245_abort_current_opn(inst, p, o->status_reg, o->opn_mask);
    return B_FALSE;
}

static boolean_t erase_p0(int inst, jesd245_pvt_t *p)
{
    static const jesd245_opn_t erase = {0x10, FUNC_CMD, 0x08, OPN_ERASE, ERASE_STATUS, 0x33, 0x01};

    if (jesd245_run_opn(inst, p, &erase, p->erase_latency))
        return B_TRUE;
    cmn_err(CE_WARN, "!JESD245 erase error");
    return B_FALSE;
}

/* A controller stuck without DRAM refresh is reset before it can arm. */
static boolean_t reset_if_no_dram_refresh(int inst)
{
    uint8_t health, status0;

    /* Health registers that can't be read count as nothing to reset, and the arm goes on. The
       reset is sent only for the exact pair 0x01 and 0x10. */
    if (!spd_read_regb(inst, MODULE_HEALTH, &health) || !spd_read_regb(inst, MODULE_HEALTH_STATUS0, &status0) ||
        health != 0x01 || status0 != 0x10)
        return B_TRUE;
    cmn_err(CE_NOTE, "!JESD245: NO_DRAM_REFRESH state - Resetting NVDIMM controller");
    if (!spd_write_regb(inst, MGMT_CMD, 0x01)) {
        cmn_err(CE_WARN, "!JESD245: NVDIMM failed to reset");
        return B_FALSE;
    }
    /* After the reset the ready wait and the energy policy are gone through again, as in the
       bring-up. */
    if (!jesd245_controller_ready_check(inst, spd_byte(inst, 203))) {
        cmn_err(CE_WARN, "!JESD245: NVDIMM controller busy");
        return B_FALSE;
    }
    if (!jesd245_set_energy_policy(inst)) {
        cmn_err(CE_WARN, "!JESD245: failed to set ES policy");
        return B_FALSE;
    }
    return B_TRUE;
}

static boolean_t arm_p0(int inst, jesd245_pvt_t *p)
{
    /* Not a static constant like the erase record, since the command depends on the controller's
       capabilities. Mask 0x37 also demands bit 0x04, which the erase mask 0x33 ignores. */
    jesd245_opn_t arm = {0x20, ARM_CMD, 0x01, OPN_ARM, ARM_STATUS, 0x37, 0x05};

    if (p->atomic_arm_erase)
        arm.cmd = 0x81;
    if (reset_if_no_dram_refresh(inst) && jesd245_run_opn(inst, p, &arm, p->arm_latency)) {
        p->enabled = B_TRUE;
        return B_TRUE;
    }
    cmn_err(CE_WARN, "!JESD245 arm error");
    return B_FALSE;
}

static boolean_t disarm_p0(int inst, jesd245_pvt_t *p)
{
    /* One write with no status poll: success means that the write went through, not that the
       controller confirmed it. */
    if (!spd_write_regb(inst, ARM_CMD, 0x00))
        return B_FALSE;
    p->enabled = B_FALSE;
    return B_TRUE;
}

static boolean_t ready_p0(int inst, jesd245_pvt_t *p)
{
    /* Both tests must pass: with ARM_STATUS at 0x05 but bit 0 of MODULE_HEALTH set, the module is
       not ready. A failed read of either register also gives false. */
    uint8_t health;
    boolean_t ok = jesd245_check_status(inst, ARM_STATUS, 0x37, 0x05) == 0 &&
                   spd_read_regb(inst, MODULE_HEALTH, &health) && !(health & 0x01);

    p->enabled = ok;
#ifdef DEBUG
    if (!ok)
        cmn_err(CE_WARN, "!JESD245 not ready");
#endif
    return ok;
}

static boolean_t jesd245_has_backup(int inst)
{
    return on_page0(inst, has_backup_p0);
}

static boolean_t jesd245_restore_ok(int inst)
{
    return on_page0(inst, restore_ok_p0);
}

static boolean_t jesd245_release_flash(int inst)
{
    return on_page0(inst, erase_p0);
}

static boolean_t jesd245_flash_ready(int inst)
{
    return on_page0(inst, flash_ready_p0);
}

static boolean_t jesd245_enable_backup(int inst)
{
    return on_page0(inst, arm_p0);
}

static boolean_t jesd245_disable_backup(int inst)
{
    return on_page0(inst, disarm_p0);
}

static boolean_t jesd245_ready(int inst)
{
    return on_page0(inst, ready_p0);
}

static boolean_t jesd245_controller_ready(int inst)
{
    boolean_t ok;

    /* Asks the controller without starting the bring-up. The call can last about as many seconds
       as SPD byte 203 says. */
    if (!enter(inst))
        return B_FALSE;
    ok = jesd245_controller_ready_check(inst, spd_byte(inst, 203));
    leave(inst);
    return ok;
}

static boolean_t jesd245_get_regb(int inst, void *rec)
{
    spd_rw_regb_t *r = rec;
    boolean_t ok;

    /* Reads from whichever page is open and needs no bring-up. */
    if (!enter(inst))
        return B_FALSE;
    ok = spd_read_regb(inst, r->off, &r->val);
    leave(inst);
    return ok;
}

/* A write to OPEN_PAGE is a page select, so the page cache stays right. */
static boolean_t put_byte(int inst, uint8_t off, uint8_t val)
{
    return off == OPEN_PAGE ? jesd245_set_page(inst, val, NULL) : spd_write_regb(inst, off, val);
}

static boolean_t jesd245_put_regb(int inst, void *rec)
{
    spd_rw_regb_t *r = rec;
    boolean_t ok;

    if (!enter(inst))
        return B_FALSE;
    ok = put_byte(inst, r->off, r->val);
    leave(inst);
    return ok;
}

static boolean_t jesd245_get_regw(int inst, void *rec)
{
    spd_rw_regw_t *r = rec;
    boolean_t ok;

    if (!enter(inst))
        return B_FALSE;
    ok = spd_read_regw(inst, r->off, &r->val0, &r->val1);
    leave(inst);
    return ok;
}

static boolean_t jesd245_put_regw(int inst, void *rec)
{
    spd_rw_regw_t *r = rec;
    boolean_t ok;

    if (!enter(inst))
        return B_FALSE;
    ok = spd_write_regw(inst, r->off, r->val0, r->val1);
    leave(inst);
    return ok;
}

static boolean_t regpb(int inst, spd_rw_regpb_t *r, boolean_t write)
{
    uint8_t old;
    boolean_t ok;

    if (!enter(inst))
        return B_FALSE;
    if (!jesd245_set_page(inst, r->page, &old)) {
        leave(inst);
        return B_FALSE;
    }
    /* A put to OPEN_PAGE selects another page here; the restore below then brings back the old
       one. */
    ok = write ? put_byte(inst, r->off, r->val) : spd_read_regb(inst, r->off, &r->val);
    /* Unlike in on_page0, a failed restore fails the call, even when the register access itself
       worked. */
    if (!restore_page(inst, old))
        ok = B_FALSE;
    leave(inst);
    return ok;
}

static boolean_t jesd245_get_regpb(int inst, void *rec)
{
    return regpb(inst, rec, B_FALSE);
}

static boolean_t jesd245_put_regpb(int inst, void *rec)
{
    return regpb(inst, rec, B_TRUE);
}

static boolean_t jesd245_dump_state(int inst)
{
    /* Does not ask for the bring-up, so a controller that failed to initialise can still be
       dumped. The page open before is not kept: a complete dump ends on page 0. */
    if (!enter(inst)) {
        cmn_err(CE_WARN, "JESD245: Can't dump state: set_dti failed");
        return B_FALSE;
    }
    if (!jesd245_set_page(inst, 0, NULL)) {
        cmn_err(CE_WARN, "JESD245: Can't dump state: set_page0 failed");
        leave(inst);
        return B_FALSE;
    }
    log_regs(inst, page0_regs, NREGS(page0_regs));
    if (!jesd245_set_page(inst, 2, NULL)) {
        cmn_err(CE_WARN, "JESD245: Can't dump state: set_page2 failed");
        leave(inst);
        return B_FALSE;
    }
    log_regs(inst, page2_regs, NREGS(page2_regs));
    if (!jesd245_set_page(inst, 0, NULL)) {
        cmn_err(CE_WARN, "JESD245: set_page0 failed");
        leave(inst);
        return B_FALSE;
    }
    leave(inst);
    return B_TRUE;
}

/* At detach, with the bus held: the controller is left on page 0. */
static void jesd245_finish(int inst)
{
    sdram_t *sp = spd_state(inst);

    /* If no earlier operation brought the controller up, this tries to, ready wait included. When
       that fails the page is left as it is. */
    if (jesd245_initialized(inst) && enter(inst)) {
        (void)jesd245_set_page(inst, 0, NULL);
        leave(inst);
    }
    /* kmem_free needs the same size that was given to kmem_zalloc. */
    kmem_free(sp->pvt, sizeof(jesd245_pvt_t));
    sp->pvt = NULL;
}

/* The entries are positional and many share a signature, so two swapped by mistake would compile
   without complaint. Keep them in the order of nvdimm_ops_t. */
const nvdimm_ops_t jesd245_ops = {
    jesd245_identify,       jesd245_has_backup,    jesd245_restore_ok, jesd245_release_flash,
    jesd245_flash_ready,    jesd245_enable_backup, jesd245_disable_backup, jesd245_ready,
    jesd245_controller_ready, jesd245_get_regb,    jesd245_put_regb,   jesd245_get_regw,
    jesd245_put_regw,       jesd245_get_regpb,     jesd245_put_regpb,  jesd245_set_open_page,
    jesd245_finish,         jesd245_dump_state,    nvdimm_no_debug_log,
};
