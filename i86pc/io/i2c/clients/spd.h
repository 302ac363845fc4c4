/*
 * spd: the memory-module driver's public interface.
 *
 * One device node per memory module, /dev/spd/dimm<N>. Every node answers
 * SPD_IOCTL_GET_SPD (the SPD record decoded at attach) and
 * SPD_IOCTL_READ_SPD (the EEPROM read and decoded again); the remaining
 * codes reach the module's NVDIMM controller and fail with EINVAL on an
 * ordinary DIMM. The records below are the ioctl ABI shared with the dimm
 * plug-in: their byte offsets are fixed. A 32-bit caller passes the 32-bit
 * forms (the *32_t records), which the driver converts on entry and exit.
 *
 * Errors: ENXIO no such module, EBUSY exclusive-open conflict, EINVAL no
 * controller or a bad register-list entry, EFAULT a bad user address, EIO a
 * bus or device failure, ERANGE and ETIMEDOUT from register lists, EPERM a
 * changing request from an unprivileged caller, ENOTTY an unknown code. A
 * controller operation that fails is no error: it returns result value 0.
 */
#ifndef SPD_H
#define SPD_H

#include <stddef.h>
#include <stdint.h>

#include <plat/boolean.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ioctl codes: group 's' (0x73) with the number in the low 12 bits. */
#define SPD_IOCTL_GET_SPD 0x73000001          /* out spd_dimm_t */
#define SPD_IOCTL_READ_SPD 0x73000002         /* out spd_dimm_t */
#define SPD_IOCTL_HAS_BACKUP 0x73000100
#define SPD_IOCTL_RESTORE_STATUS 0x73000101
#define SPD_IOCTL_RELEASE_FLASH 0x73000102
#define SPD_IOCTL_FLASH_STATUS 0x73000103
#define SPD_IOCTL_ENABLE_BACKUP 0x73000104
#define SPD_IOCTL_DISABLE_BACKUP 0x73000105
#define SPD_IOCTL_NVDIMM_READY 0x73000106
#define SPD_IOCTL_CONTROLLER_READY 0x73000107
#define SPD_IOCTL_DEBUG_LOG 0x7300012C        /* in/out spd_dbg_log_t */
#define SPD_IOCTL_GET_REGB 0x73000200         /* in/out spd_rw_regb_t */
#define SPD_IOCTL_PUT_REGB 0x73000201         /* in spd_rw_regb_t */
#define SPD_IOCTL_RW_REGLIST 0x73000202       /* in spd_rw_reglist_t */
#define SPD_IOCTL_GET_REGW 0x73000203         /* in/out spd_rw_regw_t */
#define SPD_IOCTL_PUT_REGW 0x73000204         /* in spd_rw_regw_t */
#define SPD_IOCTL_GET_REGPB 0x73000205        /* in/out spd_rw_regpb_t */
#define SPD_IOCTL_PUT_REGPB 0x73000206        /* in spd_rw_regpb_t */

/* Size of an SPD EEPROM image. */
#define SPD_EEPROM_SIZE 512

/* Module types: SPD byte 3. */
typedef enum {
    RDIMM = 1,
    UDIMM = 2,
    SODIMM = 3,
    MICRO_DIMM = 4,
    MINI_RDIMM = 5,
    MINI_UDIM = 6,
    MINI_CDIM = 7,
    ECC_SO_RDIMM = 8,
    ECC_SO_UDIM = 9,
    ECC_SO_CDIM = 10,
    LRDIM = 11,
    DIMM_TYPE_COUNT = 12
} dimm_type_t;

/* The decoded SPD record of one module. */
typedef struct spd_dimm {
    uint16_t socket;        /* instance number of the parent (memory SMBus segment) */
    uint16_t slot;          /* node property "slot"; 0xffff when absent */
    uint16_t manu_id;       /* JEDEC code byte high, bank byte low */
    uint8_t dram_type;      /* SPD byte 2: 11 DDR3, 12 DDR4 */
    uint8_t non_volatile;   /* 0 DIMM; 1 AgigA, SMART or Viking; 2 JESD245 */
    dimm_type_t dimm_type;  /* SPD byte 3 */
    uint32_t size;          /* megabytes */
    uint8_t version;        /* SPD revision */
    uint8_t ranks;
    uint8_t banks;
    uint8_t rows;           /* row address bits */
    uint8_t columns;        /* column address bits */
    uint8_t bits;           /* primary bus width */
    uint16_t year;
    uint16_t week;
    uint32_t serial_no;
    uint16_t revision;
    uint8_t ftb_dividend;   /* fine time base */
    uint8_t ftb_divisor;
    uint8_t mtb_dividend;   /* medium time base */
    uint8_t mtb_divisor;
    uint8_t min_ctime_mtb;  /* minimum cycle time, medium time base units */
    int8_t min_ctime_ftb;   /* correction, fine time base units */
    char part_no[19];       /* 18 characters and a NUL */
    uint16_t prod_id;       /* DDR4: module product identifier */
    boolean_t write_protected;
} spd_dimm_t;

/* Register-list steps (spd_rw_regop_t.op). */
#define SPD_RW_READ_BLK 1
#define SPD_RW_WRITE_BLK 2
#define SPD_RW_WAIT_EQ 3
#define SPD_RW_WAIT_NE 4
#define SPD_RW_DELAY 5
#define SPD_RW_READ_REG 6
#define SPD_RW_WRITE_REG 7
#define SPD_RW_READ_WBLK 8
#define SPD_RW_WRITE_WBLK 9

/* Largest number of entries in one register list. */
#define SPD_REGLIST_MAX 1024

typedef struct spd_rw_regb {
    uint8_t off;
    uint8_t val;
} spd_rw_regb_t;

typedef struct spd_rw_regw {
    uint8_t off;
    uint8_t val0;
    uint8_t val1;
} spd_rw_regw_t;

typedef struct spd_rw_regpb {
    uint8_t page;
    uint8_t off;
    uint8_t val;
} spd_rw_regpb_t;

/* A block of registers from off0 upward, to or from the caller's buffer. */
typedef struct spd_rw_regblk {
    uint8_t off0;
    uint16_t nregs;
    uint8_t *regs;
} spd_rw_regblk_t;

/* Poll register off until (value & mask) == val (or !=). */
typedef struct spd_rw_waitcond {
    uint8_t off;
    uint8_t mask;
    uint8_t val;
    uint32_t maxretries;
    uint32_t usdelta;       /* microseconds between reads */
} spd_rw_waitcond_t;

typedef struct spd_rw_regop {
    uint8_t op;             /* SPD_RW_* */
    union {
        spd_rw_regb_t rg;
        spd_rw_regblk_t rb;
        spd_rw_waitcond_t wc;
        uint32_t us;        /* microseconds */
    } u;
} spd_rw_regop_t;

typedef struct spd_rw_reglist {
    uint8_t page;           /* register page the list runs on */
    uint32_t nentries;      /* 1 .. SPD_REGLIST_MAX */
    spd_rw_regop_t *regops;
} spd_rw_reglist_t;

typedef struct spd_dbg_log {
    uint32_t log_type;      /* 1: the boot log */
    uint32_t log_size;      /* in: the buffer's size; out: the log's size */
    char *log_data;         /* NULL asks for the size to provide */
} spd_dbg_log_t;

/* 32-bit forms: the records as a 32-bit caller lays them out. */
typedef uint32_t spd_caddr32_t;

typedef struct spd_rb32 {
    uint8_t off0;
    uint16_t nregs;
    spd_caddr32_t regs;
} spd_rb32_t;

typedef spd_rw_waitcond_t spd_wc32_t;

typedef struct spd_ro32 {
    uint8_t op;
    union {
        spd_rw_regb_t rg;
        spd_rb32_t rb;
        spd_wc32_t wc;
        uint32_t us;
    } u;
} spd_ro32_t;

typedef struct spd_rl32 {
    uint8_t page;
    uint32_t nentries;
    spd_caddr32_t regops;
} spd_rl32_t;

typedef struct spd_dl32 {
    uint32_t log_type;
    uint32_t log_size;
    spd_caddr32_t log_data;
} spd_dl32_t;

#ifdef __cplusplus
}
#endif

/* The fixed layouts. */
#ifdef __cplusplus
#define SPD_STATIC_ASSERT static_assert
#else
#define SPD_STATIC_ASSERT _Static_assert
#endif

SPD_STATIC_ASSERT(sizeof(spd_dimm_t) == 68, "spd_dimm_t is 68 bytes");
SPD_STATIC_ASSERT(offsetof(spd_dimm_t, dimm_type) == 8, "dimm_type at 8");
SPD_STATIC_ASSERT(offsetof(spd_dimm_t, size) == 12, "size at 12");
SPD_STATIC_ASSERT(offsetof(spd_dimm_t, year) == 22, "year at 22");
SPD_STATIC_ASSERT(offsetof(spd_dimm_t, week) == 24, "week at 24");
SPD_STATIC_ASSERT(offsetof(spd_dimm_t, serial_no) == 28, "serial_no at 28");
SPD_STATIC_ASSERT(offsetof(spd_dimm_t, revision) == 32, "revision at 32");
SPD_STATIC_ASSERT(offsetof(spd_dimm_t, min_ctime_ftb) == 39, "min_ctime_ftb at 39");
SPD_STATIC_ASSERT(offsetof(spd_dimm_t, part_no) == 40, "part_no at 40");
SPD_STATIC_ASSERT(offsetof(spd_dimm_t, prod_id) == 60, "prod_id at 60");
SPD_STATIC_ASSERT(offsetof(spd_dimm_t, write_protected) == 64, "write_protected at 64");
SPD_STATIC_ASSERT(sizeof(spd_rw_regb_t) == 2, "spd_rw_regb_t is 2 bytes");
SPD_STATIC_ASSERT(sizeof(spd_rw_regw_t) == 3, "spd_rw_regw_t is 3 bytes");
SPD_STATIC_ASSERT(sizeof(spd_rw_regpb_t) == 3, "spd_rw_regpb_t is 3 bytes");
SPD_STATIC_ASSERT(sizeof(spd_rw_waitcond_t) == 12, "spd_rw_waitcond_t is 12 bytes");
SPD_STATIC_ASSERT(offsetof(spd_rw_waitcond_t, maxretries) == 4, "maxretries at 4");
SPD_STATIC_ASSERT(offsetof(spd_rw_waitcond_t, usdelta) == 8, "usdelta at 8");
SPD_STATIC_ASSERT(offsetof(spd_rw_regblk_t, nregs) == 2, "nregs at 2");
SPD_STATIC_ASSERT(sizeof(spd_rb32_t) == 8, "spd_rb32_t is 8 bytes");
SPD_STATIC_ASSERT(offsetof(spd_rb32_t, regs) == 4, "32-bit regs at 4");
SPD_STATIC_ASSERT(sizeof(spd_ro32_t) == 16, "spd_ro32_t is 16 bytes");
SPD_STATIC_ASSERT(offsetof(spd_ro32_t, u) == 4, "32-bit union at 4");
SPD_STATIC_ASSERT(sizeof(spd_rl32_t) == 12, "spd_rl32_t is 12 bytes");
SPD_STATIC_ASSERT(offsetof(spd_rl32_t, nentries) == 4, "32-bit nentries at 4");
SPD_STATIC_ASSERT(offsetof(spd_rl32_t, regops) == 8, "32-bit regops at 8");
SPD_STATIC_ASSERT(sizeof(spd_dl32_t) == 12, "spd_dl32_t is 12 bytes");
SPD_STATIC_ASSERT(offsetof(spd_dl32_t, log_data) == 8, "32-bit log_data at 8");
#if UINTPTR_MAX > 0xffffffffu
SPD_STATIC_ASSERT(sizeof(spd_rw_regblk_t) == 16, "spd_rw_regblk_t is 16 bytes");
SPD_STATIC_ASSERT(offsetof(spd_rw_regblk_t, regs) == 8, "regs at 8");
SPD_STATIC_ASSERT(sizeof(spd_rw_regop_t) == 24, "spd_rw_regop_t is 24 bytes");
SPD_STATIC_ASSERT(offsetof(spd_rw_regop_t, u) == 8, "union at 8");
SPD_STATIC_ASSERT(sizeof(spd_rw_reglist_t) == 16, "spd_rw_reglist_t is 16 bytes");
SPD_STATIC_ASSERT(offsetof(spd_rw_reglist_t, regops) == 8, "regops at 8");
SPD_STATIC_ASSERT(sizeof(spd_dbg_log_t) == 16, "spd_dbg_log_t is 16 bytes");
SPD_STATIC_ASSERT(offsetof(spd_dbg_log_t, log_data) == 8, "log_data at 8");
#else
/* A 32-bit caller's native records are the 32-bit forms. */
SPD_STATIC_ASSERT(sizeof(spd_rw_reglist_t) == 12, "32-bit spd_rw_reglist_t is 12 bytes");
SPD_STATIC_ASSERT(offsetof(spd_rw_reglist_t, nentries) == 4, "32-bit nentries at 4");
SPD_STATIC_ASSERT(offsetof(spd_rw_reglist_t, regops) == 8, "32-bit regops at 8");
SPD_STATIC_ASSERT(sizeof(spd_rw_regblk_t) == 8, "32-bit spd_rw_regblk_t is 8 bytes");
SPD_STATIC_ASSERT(offsetof(spd_rw_regblk_t, regs) == 4, "32-bit regs at 4");
SPD_STATIC_ASSERT(sizeof(spd_dbg_log_t) == 12, "32-bit spd_dbg_log_t is 12 bytes");
SPD_STATIC_ASSERT(offsetof(spd_dbg_log_t, log_data) == 8, "32-bit log_data at 8");
SPD_STATIC_ASSERT(sizeof(spd_rw_regop_t) == sizeof(spd_ro32_t), "32-bit spd_rw_regop_t is 16 bytes");
SPD_STATIC_ASSERT(offsetof(spd_rw_regop_t, u) == 4, "32-bit union at 4");
#endif
#undef SPD_STATIC_ASSERT

#endif /* SPD_H */
