/*
 * The fault-injection methods of the NVDIMM families: fixed register lists
 * that make a module's controller pretend a failure. The lists live for the
 * life of the process and are changed in place: a read step receives the
 * value read, an argument byte stays in its step until the next one is
 * stored. fault_injection.cpp runs them under one lock.
 */
#include "dimm_plugin.h"

#define W(off, v) {.op = SPD_RW_WRITE_REG, .u.rg = {(off), (v)}}
#define R(off) {.op = SPD_RW_READ_REG, .u.rg = {(off), 0}}
#define N_OPS(ops) ((uint32_t)(sizeof(ops) / sizeof((ops)[0])))
#define OPS_(...) ((spd_rw_regop_t[]){__VA_ARGS__})
#define METHOD(name, page, ...) {(name), {(page), N_OPS(OPS_(__VA_ARGS__)), OPS_(__VA_ARGS__)}, NULL}

/* ---- SMART: page 0, register 0x16 is the fault-injection control ----------- */

#define SMART(name, ...) METHOD(name, 0, __VA_ARGS__)

/* The production-test magic pair and trigger byte are settings, stored here before each run. */
static spd_rw_regop_t prod_test_ops[] = {W(0x30, 0x00), W(0x31, 0x00), W(0x09, 0x00)};

nvdimm_fi_method_t smart_fi_methods[] = {
    SMART("supercap-warning", W(0x16, 0xB0)),
    SMART("supercap-failure", W(0x16, 0xA0)),
    SMART("backup-power-failure", W(0x16, 0x90)),
    SMART("backup-power-ok", W(0x0A, 0x44), W(0x16, 0x00)),
    SMART("flash-warning", W(0x16, 0x8C)),
    SMART("flash-failure", W(0x16, 0x84)),
    SMART("flash-ok", W(0x08, 0x20), W(0x0A, 0x08), W(0x16, 0x00)),
    SMART("controller-failure", W(0x16, 0x81)),
    SMART("controller-ok", R(0x0B)),
    SMART("fail-next-erase", W(0x16, 0xC2)),
    SMART("fail-next-restore", W(0x16, 0xC1)),
    SMART("fail-next-backup", W(0x16, 0xC0)),
    SMART("fail-next-none", W(0x16, 0x00)),
    {"prod-test", {0, N_OPS(prod_test_ops), prod_test_ops}, NULL},
    {NULL, {0, 0, NULL}, NULL},
};

/*
 * ---- JESD245: page 2. Each method writes 0 to 0x68, then the four
 * injection registers INJECT_OPS_FAILURES0 (0x60),
 * INJECT_OPS_FAILURES1 (0x61), INJECT_ES_FAILURES (0x64) and
 * INJECT_FW_FAILURES (0x65), all 0 but the method's bit.
 */
#define INJECT(r60, r61, r64, r65) W(0x68, 0x00), W(0x60, (r60)), W(0x61, (r61)), W(0x64, (r64)), W(0x65, (r65))
#define JESD245(name, r60, r61, r64, r65) METHOD(name, 2, INJECT((r60), (r61), (r64), (r65)))

/* "bad-blocks" first writes its argument, the bad-block count, to INJECT_BAD_BLOCK_CAP (0x67). */
static spd_rw_regop_t bad_blocks_ops[] = {W(0x67, 0x00), INJECT(0x80, 0, 0, 0)};

nvdimm_fi_method_t jesd245_fi_methods[] = {
    JESD245("csave-failure", 0x01, 0, 0, 0),
    JESD245("restore-failure", 0x02, 0, 0, 0),
    JESD245("erase-failure", 0x04, 0, 0, 0),
    JESD245("arm-failure", 0x08, 0, 0, 0),
    JESD245("controller-failure", 0x10, 0, 0, 0),
    JESD245("nvm-lifetime_warning", 0x20, 0, 0, 0),
    JESD245("nvm-lifetime_error", 0x40, 0, 0, 0),
    {"bad-blocks", {2, N_OPS(bad_blocks_ops), bad_blocks_ops}, &bad_blocks_ops[0]},
    JESD245("permanent-hardware-failure", 0, 0x01, 0, 0),
    JESD245("factory-default-failure", 0, 0x02, 0, 0),
    JESD245("set-event-notification-failure", 0, 0x04, 0, 0),
    JESD245("set-es-policy-failure", 0, 0x08, 0, 0),
    JESD245("firmware-ops-failure", 0, 0x10, 0, 0),
    JESD245("operational-unit-ops-failure", 0, 0x20, 0, 0),
    JESD245("es-failure", 0, 0, 0x01, 0),
    JESD245("es-assessment-failure", 0, 0, 0x02, 0),
    JESD245("es-lifetime-warning", 0, 0, 0x04, 0),
    JESD245("es-litefile-error", 0, 0, 0x08, 0),
    JESD245("es-temp-warning", 0, 0, 0x10, 0),
    JESD245("es-temp-error", 0, 0, 0x20, 0),
    JESD245("fw-commit-failure", 0, 0, 0, 0x01),
    JESD245("fw-checksum-failure", 0, 0, 0, 0x02),
    JESD245("invalid-fw", 0, 0, 0, 0x04),
    JESD245("clear-all", 0, 0, 0, 0),
    {NULL, {0, 0, NULL}, NULL},
};
