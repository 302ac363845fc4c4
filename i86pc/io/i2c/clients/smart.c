/*
 * The SMART NVDIMM controller family: flat byte registers at identifier 8,
 * a supercapacitor reached through an address/data window, a register
 * protection lock, a device mode selected through two magic-number
 * registers and, from firmware 0x28, a text debug log read one character at
 * a time through a data port. Arming waits (possibly for many minutes)
 * until the supercapacitor holds enough charge for a backup.
 *
 * The three values of the controller protocol (the device-mode pair, the
 * debug-log access pair and the unlock sequence) are settings: the driver
 * properties "smart-device-mode", "smart-debug-log-access" and
 * "smart-unlock-sequence". Without them the identify steps that need them
 * fail. A "smart_debug_log_max" of 0 disables the debug log; values above
 * what the boot log's 16-bit size can hold are lowered to fit.
 */

#include <stdio.h>
#include <string.h>

#include "spd_impl.h"

/* While this identifier is selected, register reads and writes reach the controller instead of the
   node's usual one, so raw access has to sit between enter and leave. */
#define SMART_DTI 8

#define FW_VERSION_REG 0x00
#define CONFIGURATION_REG 0x07
#define STATE_TRIGGER_REG_1 0x08
#define STATE_TRIGGER_REG_2 0x09
#define STS_EV_INTR_INFO_REG_1 0x0A
#define STS_EV_INTR_INFO_REG_2 0x0B
#define STATE_INFO_REG_1 0x0E
#define STATE_INFO_REG_2 0x0F
#define FAULT_INJECTION_REG 0x16
#define DEBUG_LOG_PORT 0x1F
#define BACKUP_COUNT_REG 0x24
#define REM_UPD_CTL_STS_REG 0x2D
#define MAGIC_NUMBER_REG_1 0x30
#define MAGIC_NUMBER_REG_2 0x31
#define SCAP_REG_STATUS 0x32
#define SCAP_STATE_INFO_REG_1 0x34
#define SCAP_STATE_INFO_REG_2 0x35
#define SCAP_STATE_INFO_REG_3 0x37
#define I2C_REG_PROTECT_REG 0x3D
#define MANUFACTURER_ID_REG 0x3E
#define DEVICE_ID_REG 0x3F

/* This is an address inside the supercapacitor, reached through read_supercap_reg. It has the same
   number as SCAP_STATE_INFO_REG_3, which is a controller register read directly with rd. */
#define SCAP_CHARGE 0x37
/* The header buffer size, also reserved in full in every log allocation. The real header text is
   shorter, so the end of a log buffer stays zero. */
#define SMART_HEADER_SIZE 256
/* The cap keeps an allocation within the 16-bit boot_log_size: 65535 - 256 - 1 gives 65278
   characters, and 65278 + 256 + 1 is exactly 65535. That field is also the size passed to
   kmem_free, so a truncated value would free the wrong length. */
#define SMART_LOG_MAX_LIMIT (65535u - SMART_HEADER_SIZE - 1)

typedef struct smart_pvt {
    /* Taken once in smart_identify before the first switch; leave puts it back after each access. */
    int saved_dti;
    /* The outcome of the last arm, disable or ready query. ready_op refreshes it from the
       hardware, so it can change without an arm. */
    boolean_t enabled;
    uint16_t boot_log_size; /* 0 when no boot log was taken */
    /* Owned by this record and freed in free_record. smart_debug_log hands out this same pointer
       for log type 1, so it must not be freed by whoever receives it. */
    char *boot_log_data;
} smart_pvt_t;

/* How long an arm waits for the supercapacitor, in seconds. */
uint_t arm_timeout_secs = 900;
/* The largest number of debug-log characters kept. */
uint_t smart_debug_log_max = 8192;
/* The last boot log taken, for a kernel debugger. */
char *smart_debug_boot_log;

static smart_pvt_t *pvt_of(int inst)
{
    return nvdimm_pvt(inst);
}

static boolean_t enter(int inst)
{
    return set_dti(spd_state(inst)->dip, SMART_DTI);
}

/* Needs the record to be attached still, because the identifier to restore is kept there;
   free_record may run only after this. The result is dropped, so a failed restore does not change
   what the operation reports. */
static void leave(int inst)
{
    (void)set_dti(spd_state(inst)->dip, pvt_of(inst)->saved_dti);
}

static boolean_t rd(int inst, uint8_t off, uint8_t *v)
{
    return spd_read_regb(inst, off, v);
}

static boolean_t wr(int inst, uint8_t off, uint8_t v)
{
    return spd_write_regb(inst, off, v);
}

/* A driver property of n integers, each a byte. */
static boolean_t setting(int inst, const char *name, uint8_t *out, uint_t n)
{
    int *data;
    uint_t count, i;

    /* The lookup allocates the array, so both the wrong-count exit and the normal exit must free
       it. A property with too few or too many values is refused as a whole, and out is then left
       untouched. */
    if (ddi_prop_lookup_int_array(DDI_DEV_T_ANY, spd_state(inst)->dip, 0, name, &data, &count) !=
        DDI_PROP_SUCCESS)
        return B_FALSE;
    if (count != n) {
        ddi_prop_free(data);
        return B_FALSE;
    }
    for (i = 0; i < n; i++)
        out[i] = (uint8_t)data[i];
    ddi_prop_free(data);
    return B_TRUE;
}

/* Selects a supercapacitor register for the data window. The register number goes into
   SCAP_STATE_INFO_REG_1, then the status is polled until its low three bits equal exactly 1: 0x09
   is accepted (9 & 7 = 1), 0x03 is not. SCAP_STATE_INFO_REG_2 is touched by the two callers only
   after this succeeds. */
static boolean_t set_supercap_addr(int inst, uint8_t reg)
{
    uint8_t status = 0;
    int i;

    if (wr(inst, SCAP_STATE_INFO_REG_1, reg)) {
        drv_usecwait(500);
        /* At most 1000 polls with 10 microseconds between them, so about 10 ms of waiting on top
           of the bus time. A failed status read ends the polling at once, and the warning then
           shows whatever status holds, which is 0 if the address write itself failed. */
        for (i = 0; i < 1000; i++) {
            if (i > 0)
                drv_usecwait(10);
            if (!rd(inst, SCAP_REG_STATUS, &status))
                break;
            if ((status & 7) == 1)
                return B_TRUE;
        }
    }
    cmn_err(CE_WARN, "!SMART: Failure in setting SuperCap addr, status = 0x%02x", status);
    return B_FALSE;
}

static boolean_t read_supercap_reg(int inst, uint8_t reg, uint8_t *v)
{
    return set_supercap_addr(inst, reg) && rd(inst, SCAP_STATE_INFO_REG_2, v);
}

static boolean_t write_supercap_reg(int inst, uint8_t reg, uint8_t v)
{
    return set_supercap_addr(inst, reg) && wr(inst, SCAP_STATE_INFO_REG_2, v);
}

/* Both event registers are written with 0xFF before a flash release, an arm or a disarm.
   flash_ready_op later judges the release by bits in these same registers. */
static boolean_t clear_status(int inst)
{
    return wr(inst, STS_EV_INTR_INFO_REG_1, 0xFF) && wr(inst, STS_EV_INTR_INFO_REG_2, 0xFF);
}

static const char *plural(unsigned n)
{
    return n == 1 ? "" : "s";
}

/* The port's current character, and advancing to the next. */
static boolean_t port_read(int inst, uint8_t *c)
{
    return rd(inst, DEBUG_LOG_PORT, c);
}

/* The write is what moves the port on; port_read alone leaves the position where it is. An advance
   therefore always returns the character after the last one seen. */
static boolean_t port_advance(int inst, uint8_t *c)
{
    return wr(inst, DEBUG_LOG_PORT, 0) && port_read(inst, c);
}

/* Reads the log through the port into lp (header and text); the identifier is set. */
static boolean_t read_port(int inst, const spd_dbg_log_t *req, spd_dbg_log_t *out)
{
    uint_t max = smart_debug_log_max;
    unsigned to_nul = 0, blanks = 0, significant = 0;
    char header[SMART_HEADER_SIZE];
    char *text, *result;
    size_t size;
    uint8_t c;
    int n;

    if (!port_read(inst, &c))
        return B_FALSE;
    /* Except for type 2, the rest of the current text is skipped up to its NUL, so reading begins
       at a text boundary. With the port giving "ab", NUL, NL, NL, "xy", NUL, this loop counts 2,
       the next one counts 3, and 2 significant characters are kept, for an allocation of 2 + 256 +
       1 = 259 bytes. */
    if (req->log_type != 2)
        while (c != 0 && to_nul < max) {
            if (!port_advance(inst, &c))
                return B_FALSE;
            to_nul++;
        }
    /* Both skip loops stop after max steps, so a port that never yields the awaited character
       cannot hold the driver here. Reading then simply goes on from wherever the port stands. */
    while ((c == 0 || c == '\n' || c == '\r') && blanks < max) {
        if (!port_advance(inst, &c))
            return B_FALSE;
        blanks++;
    }
    /* Allocated with the full max because the length is not known until the NUL arrives. It must
       be freed with that same max on each path, whatever was read. */
    text = kmem_zalloc(max, KM_SLEEP);
    while (significant < max) {
        text[significant] = (char)c;
        if (c == 0)
            break;
        significant++;
        /* No advance follows the last character that fits, so text is never indexed past max - 1
           and the port is not moved for a character that would be dropped. */
        if (significant < max && !port_advance(inst, &c)) {
            kmem_free(text, max);
            return B_FALSE;
        }
    }
    if (significant == max) {
        cmn_err(CE_WARN, "!SMART debug log not null-terminated?");
        /* With the buffer full there is no room for a terminator, so the last character is given
           up for it. The header still reports max significant characters. */
        text[max - 1] = '\0';
    }
    n = snprintf(header, sizeof header,
                 "Skipped %u character%s to reach the first NUL in the debug log.\n"
                 "Skipped %u NUL/NL/CR character%s in the debug log.\n"
                 "Read %u significant character%s from the debug log.\n"
                 "Debug log contents:\n\n",
                 to_nul, plural(to_nul), blanks, plural(blanks), significant, plural(significant));
    if (n < 0 || (size_t)n >= sizeof header)
        cmn_err(CE_WARN, "!SMART debug log header truncated");
    /* The size uses the whole header reserve, not the header's real length, and log_size passes
       this allocation size on. Whoever frees the log must use that value rather than the string
       length. */
    size = (size_t)significant + SMART_HEADER_SIZE + 1;
    result = kmem_zalloc(size, KM_SLEEP);
    (void)snprintf(result, size, "%s%s", header, text);
    kmem_free(text, max);
    out->log_data = result;
    out->log_size = (uint32_t)size;
    return B_TRUE;
}

/* Captures the debug log into lp (log_type 2: from the current character on). */
static boolean_t smart_capture_debug_log(int inst, spd_dbg_log_t *lp)
{
    hrtime_t start = gethrtime();
    uint8_t keep1, keep2, access[2];
    spd_dbg_log_t out = {lp->log_type, 0, NULL};
    boolean_t ok;

    /* The access pair goes into the same two registers that hold the device-mode pair, so the
       current values are saved first. If they can't be read, nothing has been changed yet and the
       capture just fails. */
    if (!rd(inst, MAGIC_NUMBER_REG_1, &keep1) || !rd(inst, MAGIC_NUMBER_REG_2, &keep2))
        return B_FALSE;
    ok = setting(inst, "smart-debug-log-access", access, 2) && wr(inst, MAGIC_NUMBER_REG_1, access[0]) &&
         wr(inst, MAGIC_NUMBER_REG_2, access[1]) && read_port(inst, lp, &out);
    /* Runs whether or not the read worked, so that the controller does not stay in log access
       mode. A failed restore turns even a complete capture into a failure, and the log already
       allocated is freed below. */
    if (!wr(inst, MAGIC_NUMBER_REG_1, keep1) || !wr(inst, MAGIC_NUMBER_REG_2, keep2))
        ok = B_FALSE;
    if (!ok) {
        if (out.log_data != NULL)
            kmem_free(out.log_data, out.log_size);
        return B_FALSE;
    }
    /* lp is filled only once everything has succeeded, and the buffer then belongs to the caller. */
    lp->log_data = out.log_data;
    lp->log_size = out.log_size;
    cmn_err(CE_NOTE, "!SMART debug log acquisition took %lld ms", (long long)((gethrtime() - start) / 1000000));
    return B_TRUE;
}

static void free_record(int inst)
{
    sdram_t *sp = spd_state(inst);
    smart_pvt_t *p = sp->pvt;

    if (p == NULL)
        return;
    if (p->boot_log_data != NULL) {
        /* The debugger pointer is shared by all modules and names only the last log taken. It is
           cleared only if it points at this module's buffer, and before the free, so that it
           neither dangles nor loses another module's log. */
        if (smart_debug_boot_log == p->boot_log_data)
            smart_debug_boot_log = NULL;
        kmem_free(p->boot_log_data, p->boot_log_size);
    }
    kmem_free(p, sizeof(*p));
    sp->pvt = NULL;
}

/* Only logs the model; an unknown device ID gives a warning and identify carries on. */
static void note_model(uint8_t id)
{
    static const struct {
        uint8_t id;
        const char *text;
    } models[] = {
        {0x3D, "!SMART DDR4 x8 4GB SLC identified"},       {0x3E, "!SMART DDR4 x8 4GB MLC identified"},
        {0x3F, "!SMART DDR4 x4 8GB MLC identified"},       {0x40, "!SMART DDR4 x4 16GB MLC identified"},
        {0x41, "!SMART DDR4 x8 8GB MLC identified"},       {0x42, "!SMART DDR4 x4 16GB rev B MLC identified"},
        {0x45, "!SMART DDR4 x4 8GB rev B MLC identified"}, {0x46, "!SMART DDR4 x4 16GB rev C MLC identified"},
        {0x51, "!SMART DDR4 x4 8GB rev C MLC identified"},
    };
    size_t i;

    for (i = 0; i < sizeof models / sizeof models[0]; i++)
        if (models[i].id == id) {
            cmn_err(CE_NOTE, "%s", models[i].text);
            return;
        }
    cmn_err(CE_WARN, "!SMART unknown NVDIMM device ID 0x%02x", id);
}

/* The verdict of one identify step. ID_GO_ON leads to the next step, ID_SUCCEEDS ends the steps
   early with identify still returning true and the record kept, and ID_FAILS makes smart_identify
   free the record and return false. */
typedef enum { ID_FAILS, ID_SUCCEEDS, ID_GO_ON } id_step_t;

static id_step_t id_device_mode(int inst)
{
    uint8_t mode[2], v1, v2;

    if (!setting(inst, "smart-device-mode", mode, 2) || !rd(inst, MAGIC_NUMBER_REG_1, &v1) ||
        !rd(inst, MAGIC_NUMBER_REG_2, &v2))
        return ID_FAILS;
    /* A controller already in the wanted mode is not written to again. Otherwise the pair is
       written and read back after 10 microseconds, and only a full match lets identify go on. */
    if (v1 == mode[0] && v2 == mode[1])
        return ID_GO_ON;
    if (!wr(inst, MAGIC_NUMBER_REG_1, mode[0]) || !wr(inst, MAGIC_NUMBER_REG_2, mode[1]))
        return ID_FAILS;
    drv_usecwait(10);
    if (!rd(inst, MAGIC_NUMBER_REG_1, &v1) || !rd(inst, MAGIC_NUMBER_REG_2, &v2))
        return ID_FAILS;
    return v1 == mode[0] && v2 == mode[1] ? ID_GO_ON : ID_FAILS;
}

static id_step_t id_unlock(int inst)
{
    uint8_t seq[4], v;
    int i;

    if (!rd(inst, I2C_REG_PROTECT_REG, &v))
        return ID_FAILS;
    /* Bit 7 set means the registers are already unlocked, so the unlock property is needed only
       when the bit is clear. */
    if (v & 0x80)
        return ID_GO_ON;
    if (!setting(inst, "smart-unlock-sequence", seq, 4))
        return ID_FAILS;
    /* The four bytes go to the same register one after another in property order, with no other
       access between them. The lock bit is read back afterwards, since successful writes alone do
       not show that the sequence was accepted. */
    for (i = 0; i < 4; i++)
        if (!wr(inst, I2C_REG_PROTECT_REG, seq[i]))
            return ID_FAILS;
    if (!rd(inst, I2C_REG_PROTECT_REG, &v))
        return ID_FAILS;
    if (v & 0x80)
        return ID_GO_ON;
    cmn_err(CE_WARN, "!SMART NVDIMM can't unlock i2c interface");
    /* A refused unlock ends the steps without failing identify: the module keeps its record but
       gets no boot log, and the steps after this one are not run. */
    return ID_SUCCEEDS;
}

static id_step_t id_boot_log(int inst)
{
    smart_pvt_t *p = pvt_of(inst);
    spd_dbg_log_t log = {0, 0, NULL};
    uint8_t fw;
    int max;

    if (!rd(inst, FW_VERSION_REG, &fw))
        return ID_FAILS;
    /* The version holds the major number in the high four bits and the minor in the low four, so
       0x28 is v2.8 and 0x27 is logged as v2.7 and skipped. */
    if (fw < 0x28) {
        cmn_err(CE_NOTE, "!SMART NVDIMM FW v%x.%x doesn't implement a debug log.", fw >> 4, fw & 0xf);
        return ID_GO_ON;
    }
    max = ddi_prop_get_int(DDI_DEV_T_ANY, spd_state(inst)->dip, 0, "smart_debug_log_max", 8192);
    /* A negative property becomes 0 and 70000 becomes 65278. The result is stored in the one
       global that all modules share, and later captures use it too. */
    smart_debug_log_max = max < 0 ? 0 : (uint_t)max > SMART_LOG_MAX_LIMIT ? SMART_LOG_MAX_LIMIT : (uint_t)max;
    if (smart_debug_log_max == 0)
        return ID_GO_ON; /* the debug log is switched off */
    if (!smart_capture_debug_log(inst, &log))
        return ID_FAILS;
    p->boot_log_data = log.log_data;
    /* The narrowing cast loses nothing because the maximum was limited just above. */
    p->boot_log_size = (uint16_t)log.log_size;
    smart_debug_boot_log = log.log_data;
    return ID_GO_ON;
}

/* Reads the 16 characters of the part name from supercapacitor registers 0 to 15, and writes
   register 0x36 only when they match exactly. A read failure or another part still lets identify
   succeed; only a failed write after a match makes it fail. */
static id_step_t id_supercap(int inst)
{
    static const char part[] = "SSC36041INT0011B";
    char name[17];
    uint8_t v;
    int i;

    for (i = 0; i < 16; i++) {
        if (!read_supercap_reg(inst, (uint8_t)i, &v))
            return ID_SUCCEEDS;
        name[i] = (char)v;
    }
    name[16] = '\0';
    if (strcmp(name, part) != 0)
        return ID_SUCCEEDS;
    return write_supercap_reg(inst, 0x36, 0xFF) ? ID_SUCCEEDS : ID_FAILS;
}

/* Steps 3 to 12 of identify, with the identifier switched. */
static id_step_t id_steps(int inst)
{
    uint8_t v, b0, b1, b2;
    id_step_t step;

    if (!rd(inst, MANUFACTURER_ID_REG, &v))
        return ID_FAILS;
    if (v != 'S')
        return ID_SUCCEEDS;
    if (!rd(inst, DEVICE_ID_REG, &v))
        return ID_FAILS;
    note_model(v);
    if (!rd(inst, REM_UPD_CTL_STS_REG, &v))
        return ID_FAILS;
    cmn_err(CE_NOTE, "!SMART NVDIMM controller is running %s image", v & 0x80 ? "update" : "factory");
    if (!rd(inst, STATE_INFO_REG_2, &v)) {
        cmn_err(CE_WARN, "!SMART NVDIMM: init not complete (0x%02x)", 0);
        return ID_FAILS;
    }
    if (!(v & 0x80)) {
        cmn_err(CE_WARN, "!SMART NVDIMM: init not complete (0x%02x)", v);
        return ID_SUCCEEDS;
    }
    if ((step = id_device_mode(inst)) != ID_GO_ON)
        return step;
    if ((step = id_unlock(inst)) != ID_GO_ON)
        return step;
    if ((step = id_boot_log(inst)) != ID_GO_ON)
        return step;
    if (!wr(inst, FAULT_INJECTION_REG, 0x00))
        return ID_FAILS;
    if (!rd(inst, BACKUP_COUNT_REG, &b0) || !rd(inst, BACKUP_COUNT_REG + 1, &b1) ||
        !rd(inst, BACKUP_COUNT_REG + 2, &b2))
        return ID_FAILS;
    /* The count is 24 bits, low byte first: bytes 0x34, 0x12, 0x00 give 0x1234, logged as 4660. */
    cmn_err(CE_NOTE, "!SMART NVDIMM Backup Count: %d", b0 | b1 << 8 | b2 << 16);
    return id_supercap(inst);
}

/*
 * A declined or failed identify frees the record it attached (and a boot
 * log taken before the failing step): the module keeps no vector, so
 * nothing else would. non_volatile stays 1.
 */
static boolean_t smart_identify(int inst)
{
    sdram_t *sp = spd_state(inst);
    const uint8_t *b = sp->spd_data;
    smart_pvt_t *p;
    id_step_t step;

    /* These checks use only SPD data already in memory, so a module of another kind is turned away
       before anything is allocated, marked or switched. */
    if (sp->spd_info.manu_id != 0x9401 || b[380] != 'N' || b[381] != 'V')
        return B_FALSE;
    p = kmem_zalloc(sizeof(*p), KM_SLEEP);
    p->saved_dti = nvdimm_node_dti(inst);
    /* The record must be attached before enter, since both leave and free_record find it through
       sp->pvt. */
    sp->pvt = p;
    sp->spd_info.non_volatile = 1;
    if (!enter(inst)) {
        free_record(inst);
        return B_FALSE;
    }
    step = id_steps(inst);
    /* The old identifier is restored before the verdict is acted on, because free_record throws
       away the saved value. */
    leave(inst);
    cmn_err(CE_WARN, "!SMART NVDIMM controller identify %s", step == ID_FAILS ? "failed" : "succeeded");
    if (step == ID_FAILS) {
        free_record(inst);
        return B_FALSE;
    }
    return B_TRUE;
}

/* Runs fn at identifier 8; false when the switch fails. */
static boolean_t at_dti(int inst, boolean_t (*fn)(int, smart_pvt_t *))
{
    boolean_t ok;

    if (!enter(inst))
        return B_FALSE;
    ok = fn(inst, pvt_of(inst));
    leave(inst);
    return ok;
}

static boolean_t has_backup_op(int inst, smart_pvt_t *p)
{
    uint8_t v;

    (void)p;
    return rd(inst, STATE_INFO_REG_2, &v) && (v & 0x04);
}

/* True only if a backup image is reported (bit 2) and the restore status bit 3 is clear. Failed
   reads count as not restored. */
static boolean_t restore_ok_op(int inst, smart_pvt_t *p)
{
    uint8_t f, b;

    (void)p;
    return rd(inst, STATE_INFO_REG_2, &f) && (f & 0x04) && rd(inst, STS_EV_INTR_INFO_REG_2, &b) && !(b & 0x08);
}

/* Only starts the release and doesn't wait for it; flash_ready_op polls for the end. The status
   registers are written first so that the poll doesn't act on events left from before. */
static boolean_t release_flash_op(int inst, smart_pvt_t *p)
{
    (void)p;
    return clear_status(inst) && wr(inst, STATE_TRIGGER_REG_1, 0x20);
}

/* Waits for the release to end: the trigger bit 0x20 must have dropped and bit 0 of the second
   event register must be set. The answer then comes from bit 1 of the first event register, so a
   trigger of 0x00 with events 0x01 and 0x02 returns false at once instead of polling on. After 101
   passes, about 1 ms of waiting plus bus time, it gives up. */
static boolean_t flash_ready_op(int inst, smart_pvt_t *p)
{
    int pass;

    (void)p;
    for (pass = 0; pass < 101; pass++) {
        uint8_t t, s2, s1;
        if (!rd(inst, STATE_TRIGGER_REG_1, &t) || !rd(inst, STS_EV_INTR_INFO_REG_2, &s2))
            return B_FALSE;
        if (!(t & 0x20) && (s2 & 0x01))
            return rd(inst, STS_EV_INTR_INFO_REG_1, &s1) && !(s1 & 0x02);
        drv_usecwait(10);
    }
    return B_FALSE;
}

static boolean_t disable_backup_op(int inst, smart_pvt_t *p)
{
    if (!clear_status(inst) || !wr(inst, CONFIGURATION_REG, 0x00))
        return B_FALSE;
    /* Reached only when every write went through; after a failure the flag keeps its earlier
       value. */
    p->enabled = B_FALSE;
    return B_TRUE;
}

static boolean_t ready_op(int inst, smart_pvt_t *p)
{
    uint8_t v;

    p->enabled = rd(inst, STATE_INFO_REG_1, &v) && (v & 0x80);
    return p->enabled;
}

/* Diagnostic only: bad reads are logged and change no result. The first list is read directly from
   the controller and the second through the supercapacitor window, so 0x34 there is not
   SCAP_STATE_INFO_REG_1. Reading the second list moves the window's address. */
static void dump_state_info(int inst)
{
    static const uint8_t nv[] = {STATE_INFO_REG_1, STATE_INFO_REG_2, SCAP_REG_STATUS};
    static const uint8_t sc[] = {0x34, 0x35, 0x37};
    size_t i;
    uint8_t v;

    for (i = 0; i < sizeof nv; i++) {
        if (rd(inst, nv[i], &v))
            cmn_err(CE_NOTE, "!SMART: NV-REG-%02x = %02x", nv[i], v);
        else
            cmn_err(CE_NOTE, "!SMART: NV-REG-%02x = BAD READ", nv[i]);
    }
    for (i = 0; i < sizeof sc; i++) {
        if (read_supercap_reg(inst, sc[i], &v))
            cmn_err(CE_NOTE, "!SMART: SC-REG-%02x = %02x", sc[i], v);
        else
            cmn_err(CE_NOTE, "!SMART: SC-REG-%02x = BAD READ", sc[i]);
    }
}

/* Up to ten immediate attempts, so that one bad bus transfer during a long arm doesn't abort it.
   charge_tries does the same for the charge, selecting the address again on each attempt. */
static boolean_t read_tries(int inst, uint8_t reg, uint8_t *v)
{
    int i;

    for (i = 0; i < 10; i++)
        if (rd(inst, reg, v))
            return B_TRUE;
    return B_FALSE;
}

static boolean_t charge_tries(int inst, uint8_t *v)
{
    int i;

    for (i = 0; i < 10; i++)
        if (read_supercap_reg(inst, SCAP_CHARGE, v))
            return B_TRUE;
    return B_FALSE;
}

static boolean_t arm_failed(int inst, smart_pvt_t *p)
{
    dump_state_info(inst);
    p->enabled = B_FALSE;
    cmn_err(CE_NOTE, "SMART: NVDIMM failed to arm");
    return B_FALSE;
}

static boolean_t armed(int inst, smart_pvt_t *p)
{
    dump_state_info(inst);
    p->enabled = B_TRUE;
    return B_TRUE;
}

/* Arms the module: clear the events, write the configuration, then wait for bit 7 of
   STATE_INFO_REG_1. It runs inside at_dti, so the identifier stays switched for the whole wait,
   which can last arm_timeout_secs. Each exit sets the enabled flag to match the value returned. */
static boolean_t smart_enable_backup_op(int inst, smart_pvt_t *p)
{
    hrtime_t start;
    uint8_t state, charge, shown;

    cmn_err(CE_NOTE, "!SMART: NVDIMM enabling backup");
    dump_state_info(inst);
    if (!clear_status(inst) || !wr(inst, CONFIGURATION_REG, 0x09)) {
        cmn_err(CE_NOTE, "!SMART: NVDIMM failed to enable backup");
        return arm_failed(inst, p);
    }
    /* Taken before the first 200 ms sleep, so both the logged arming time and the timeout include
       it. The waits here use delay, which gives up the processor, unlike the short drv_usecwait
       spins elsewhere. */
    start = gethrtime();
    delay(drv_usectohz(200000));
    if (!read_tries(inst, STATE_INFO_REG_1, &state)) {
        cmn_err(CE_WARN, "!SMART: Failed reading ARMING-state");
        return arm_failed(inst, p);
    }
    if (state & 0x80) {
        cmn_err(CE_NOTE, "!SMART: NVDIMM ARMED instantly");
        return armed(inst, p);
    }
    cmn_err(CE_NOTE, "SMART: Waiting for the SuperCap to charge sufficiently for the NVDIMM to support backup. "
                     "This may take as much as 15 minutes for an out-of-service module.");
    dump_state_info(inst);
    if (!charge_tries(inst, &charge)) {
        cmn_err(CE_NOTE, "SMART: Failed reading SuperCap charge");
        return arm_failed(inst, p);
    }
    shown = charge;
    /* A timeout of 0 means no polling: a module that isn't armed after the first check goes
       straight to the TIMEOUT message. With any other value the loop body runs at least once,
       because the time is tested at the end. */
    if (arm_timeout_secs != 0) {
        do {
            if (!read_tries(inst, STATE_INFO_REG_1, &state)) {
                cmn_err(CE_WARN, "!SMART: Failed reading ARMING-state");
                return arm_failed(inst, p);
            }
            if (state & 0x80) {
                cmn_err(CE_NOTE, "SMART: SuperCap charged, NVDIMM is now capable of backup.");
                cmn_err(CE_NOTE, "SMART: NVDIMM ARMED - Arming took %lld ms",
                        (long long)((gethrtime() - start) / 1000000));
                return armed(inst, p);
            }
            delay(drv_usectohz(10000));
            if (!charge_tries(inst, &charge)) {
                cmn_err(CE_NOTE, "SMART: Failed reading SuperCap charge during poll-n-wait");
                return arm_failed(inst, p);
            }
            /* Progress is logged only on a new highest charge, to keep the console quiet at one
               poll about every 10 ms. Starting from 40, readings of 42, 41, 42, 43 log only 42 and
               43. */
            if (charge > shown) {
                cmn_err(CE_NOTE, "SMART: SuperCap charge: (%d%%)", charge);
                shown = charge;
            }
        } while (gethrtime() - start < (hrtime_t)arm_timeout_secs * NANOSEC);
    }
    cmn_err(CE_NOTE, "SMART: SuperCap failed to charge sufficiently to allow NVDIMM to arm: TIMEOUT");
    dump_state_info(inst);
    p->enabled = B_FALSE;
    return B_FALSE;
}

static boolean_t dump_state_op(int inst, smart_pvt_t *p)
{
    static const struct {
        const char *name;
        uint8_t reg;
    } regs[] = {
        {"FW_VERSION_REG", FW_VERSION_REG},
        {"CONFIGURATION_REG", CONFIGURATION_REG},
        {"STATE_TRIGGER_REG_1", STATE_TRIGGER_REG_1},
        {"STATE_TRIGGER_REG_2", STATE_TRIGGER_REG_2},
        {"STS_EV_INTR_INFO_REG_1", STS_EV_INTR_INFO_REG_1},
        {"STS_EV_INTR_INFO_REG_2", STS_EV_INTR_INFO_REG_2},
        {"STATE_INFO_REG_1", STATE_INFO_REG_1},
        {"STATE_INFO_REG_2", STATE_INFO_REG_2},
        {"MANUFACTURER_ID_REG", MANUFACTURER_ID_REG},
        {"DEVICE_ID_REG", DEVICE_ID_REG},
        {"REM_UPD_CTL_STS_REG", REM_UPD_CTL_STS_REG},
        {"MAGIC_NUMBER_REG_1", MAGIC_NUMBER_REG_1},
        {"MAGIC_NUMBER_REG_2", MAGIC_NUMBER_REG_2},
        {"SCAP_REG_STATUS", SCAP_REG_STATUS},
        {"SCAP_STATE_INFO_REG_1", SCAP_STATE_INFO_REG_1},
        {"SCAP_STATE_INFO_REG_2", SCAP_STATE_INFO_REG_2},
        {"SCAP_STATE_INFO_REG_3", SCAP_STATE_INFO_REG_3},
        {"I2C_REG_PROTECT_REG", I2C_REG_PROTECT_REG},
    };
    size_t i;

    (void)p;
    for (i = 0; i < sizeof regs / sizeof regs[0]; i++) {
        uint8_t v;
        /* A register that can't be read is left out of the dump, and the operation still returns
           true. */
        if (rd(inst, regs[i].reg, &v))
            cmn_err(CE_NOTE, "!SMART: %s (0x%02x) = 0x%02x", regs[i].name, regs[i].reg, v);
    }
    return B_TRUE;
}

static boolean_t smart_has_backup(int inst)
{
    return at_dti(inst, has_backup_op);
}

static boolean_t smart_restore_ok(int inst)
{
    return at_dti(inst, restore_ok_op);
}

static boolean_t smart_release_flash(int inst)
{
    return at_dti(inst, release_flash_op);
}

static boolean_t smart_flash_ready(int inst)
{
    return at_dti(inst, flash_ready_op);
}

static boolean_t smart_enable_backup(int inst)
{
    return at_dti(inst, smart_enable_backup_op);
}

static boolean_t smart_disable_backup(int inst)
{
    return at_dti(inst, disable_backup_op);
}

static boolean_t smart_ready(int inst)
{
    return at_dti(inst, ready_op);
}

static boolean_t smart_dump_state(int inst)
{
    /* Switches by itself instead of through at_dti, so that a failed switch can be told apart and
       logged. */
    if (!enter(inst)) {
        cmn_err(CE_WARN, "!SMART: Can't dump state: set_dti failed");
        return B_FALSE;
    }
    (void)dump_state_op(inst, pvt_of(inst));
    leave(inst);
    return B_TRUE;
}

static boolean_t smart_get_regb(int inst, void *rec)
{
    spd_rw_regb_t *r = rec;
    boolean_t ok;

    if (!enter(inst))
        return B_FALSE;
    ok = rd(inst, r->off, &r->val);
    leave(inst);
    return ok;
}

static boolean_t smart_put_regb(int inst, void *rec)
{
    spd_rw_regb_t *r = rec;
    boolean_t ok;

    if (!enter(inst))
        return B_FALSE;
    ok = wr(inst, r->off, r->val);
    /* A raw write to the supercapacitor address register gets the same 500 microsecond pause as in
       set_supercap_addr, but no status poll; the caller has to check SCAP_REG_STATUS before using
       the data window. */
    if (ok && r->off == SCAP_STATE_INFO_REG_1)
        drv_usecwait(500);
    leave(inst);
    return ok;
}

static boolean_t smart_debug_log(int inst, spd_dbg_log_t *lp)
{
    smart_pvt_t *p = pvt_of(inst);
    spd_dbg_log_t now;
    boolean_t ok;

    /* With no boot log, whether for old firmware, a log switched off or identify ending early, the
       answer is an empty log and success, and the port is not touched. */
    if (p->boot_log_size == 0) {
        lp->log_size = 0;
        lp->log_data = NULL;
        return B_TRUE;
    }
    /* A null log_data asks only for a buffer size. On the later call the pointer serves just as a
       non-null mark: it is replaced by the driver's own buffer and nothing is copied into it. */
    if (lp->log_data == NULL) {
        lp->log_size = smart_debug_log_max + SMART_HEADER_SIZE;
        return B_TRUE;
    }
    if (lp->log_type == 1) {
        lp->log_data = p->boot_log_data;
        lp->log_size = p->boot_log_size;
        return B_TRUE;
    }
    if (!enter(inst))
        return B_FALSE;
    now.log_type = lp->log_type;
    now.log_size = 0;
    now.log_data = NULL;
    /* Captures into a local record so that lp stays unchanged on failure. Unlike the type 1
       result, this buffer is a new allocation that the module's record does not track, so
       free_record won't release it. */
    ok = smart_capture_debug_log(inst, &now);
    leave(inst);
    if (ok) {
        lp->log_data = now.log_data;
        lp->log_size = now.log_size;
    }
    return ok;
}

static void smart_finish(int inst)
{
    free_record(inst);
}

/* The entries are matched by position, so their order must follow the members of nvdimm_ops_t. */
const nvdimm_ops_t smart_ops = {
    smart_identify,       smart_has_backup,     smart_restore_ok, smart_release_flash, smart_flash_ready,
    smart_enable_backup,  smart_disable_backup, smart_ready,      nvdimm_null_op0,     smart_get_regb,
    smart_put_regb,       nvdimm_null_op1,      nvdimm_null_op1,  nvdimm_no_op1,       nvdimm_no_op1,
    nvdimm_null_op2,      smart_finish,         smart_dump_state, smart_debug_log,
};
