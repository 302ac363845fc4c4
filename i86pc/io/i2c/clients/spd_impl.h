/*
 * Inside the driver spd: the per-instance soft state, the NVDIMM
 * operations vector that each controller family fills, and the functions
 * the driver's files share. Not part of the ioctl ABI (that is spd.h).
 */
#ifndef SPD_IMPL_H
#define SPD_IMPL_H

#include <ddi.h>
#include <i2c_svc.h>

#include "spd.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nvdimm_ops nvdimm_ops_t;

/* One instance per memory module. */
typedef struct sdram {
    dev_info_t *dip;
    i2c_client_hdl_t i2c_hdl;
    int open_flags;                 /* FEXCL while an exclusive open is in force */
    int open_cnt;                   /* opens not yet closed */
    kmutex_t spd_lock;              /* guards spd_info while it is copied or decoded */
    ksema_t spd_sema;               /* serialises all bus work of this module */
    const nvdimm_ops_t *nvd_ops;    /* NULL for an ordinary DIMM */
    void *pvt;                      /* the controller family's private record */
    list_node_t link;               /* in dimm_list */
    spd_dimm_t spd_info;
    int spd_size;                   /* SPD bytes read: 176, 256, 384 or 512 */
    uint8_t spd_data[SPD_EEPROM_SIZE];
    hrtime_t tsod_off_window_start; /* start of the current hold of the bus */
} sdram_t;

/*
 * Operations of one NVDIMM controller family; every slot takes the
 * instance. The register slots take their ioctl record (spd_rw_regb_t,
 * spd_rw_regw_t or spd_rw_regpb_t) through a void pointer, so that the
 * placeholders of one and two arguments fit every slot of their kind.
 */
struct nvdimm_ops {
    boolean_t (*identify)(int inst);
    boolean_t (*has_backup)(int inst);
    boolean_t (*restore_ok)(int inst);
    boolean_t (*release_flash)(int inst);
    boolean_t (*flash_ready)(int inst);
    boolean_t (*enable_backup)(int inst);
    boolean_t (*disable_backup)(int inst);
    boolean_t (*ready)(int inst);
    boolean_t (*controller_ready)(int inst);
    boolean_t (*get_regb)(int inst, void *rp);  /* spd_rw_regb_t */
    boolean_t (*put_regb)(int inst, void *rp);
    boolean_t (*get_regw)(int inst, void *rp);  /* spd_rw_regw_t */
    boolean_t (*put_regw)(int inst, void *rp);
    boolean_t (*get_regpb)(int inst, void *rp); /* spd_rw_regpb_t */
    boolean_t (*put_regpb)(int inst, void *rp);
    boolean_t (*set_page)(int inst, uint8_t page, uint8_t *old_page);
    void (*finish)(int inst);
    boolean_t (*dump_state)(int inst);
    boolean_t (*debug_log)(int inst, spd_dbg_log_t *lp);
};

/* Driver globals (spd.c). */
extern void *dimm_state;
extern krwlock_t dimm_lock;
extern list_t dimm_list;

/* The identify order, NULL-terminated (nvdimm.c), and the families' vectors. */
extern const nvdimm_ops_t *const dimm_ops[];
extern const nvdimm_ops_t agiga_ops, jesd245_ops, smart_ops, viking_ops;

/* Placeholders: true or false for zero, one and two arguments after the instance. */
boolean_t nvdimm_null_op0(int inst);
boolean_t nvdimm_null_op1(int inst, void *arg);
boolean_t nvdimm_null_op2(int inst, uint8_t page, uint8_t *old_page);
boolean_t nvdimm_no_op0(int inst);
boolean_t nvdimm_no_op1(int inst, void *arg);
boolean_t nvdimm_no_op2(int inst, uint8_t page, uint8_t *old_page);
/* A family without a debug log: log_size 0, log_data NULL, true. */
boolean_t nvdimm_no_debug_log(int inst, spd_dbg_log_t *lp);

/* The private record of a family, and the node's identifier at identify (-1 when absent). */
void *nvdimm_pvt(int inst);
int nvdimm_node_dti(int inst);

/* The soft state of an instance, or NULL. */
sdram_t *spd_state(int inst);

/*
 * An operation under the module's spd_sema with its bus held; false when
 * the bus cannot be taken.
 */
boolean_t run_nvdimm_callback(int inst, boolean_t (*fn)(int));
boolean_t run_nvdimm_callback_arg(int inst, boolean_t (*fn)(int, void *), void *arg);

/* SPD reading and decoding (spd_decode.c). DDI_SUCCESS or DDI_FAILURE. */
int detect_dimm(sdram_t *sp);
/* SPD byte 2 read from the EEPROM: a decodable DRAM type, or SPD_DRAM_UNSUPPORTED. */
#define SPD_DRAM_UNSUPPORTED 13
int get_ddr_type(sdram_t *sp);
/* Re-reads and decodes the image for a DRAM type; 0 or -1. */
int spd_decode_type(sdram_t *sp, int type);

/*
 * The pure decoders of an SPD image (spd_image.c): the image size that
 * byte 0 announces (0 when unsupported), and the record fields of an image
 * of that size. 0, or -1 when the image holds a code the decoder refuses;
 * the record is changed only on success.
 */
int spd_ddr3_size(uint8_t b0);
int spd_ddr4_size(uint8_t b0);
int spd_ddr3_decode(const uint8_t *b, spd_dimm_t *d);
int spd_ddr4_decode(const uint8_t *b, spd_dimm_t *d);

/* Register access (spd_regs.c). */
/* One transfer on the module's current identifier; the caller holds the bus. */
boolean_t spd_transfer(sdram_t *sp, int flags, const uint8_t *w, uint16_t wlen, uint8_t *r, uint16_t rlen);
/* A page value that set_page leaves in *old_page when no page is known: nothing to restore. */
#define SPD_PAGE_UNKNOWN 0xff
boolean_t set_dti(dev_info_t *dip, int dti);
boolean_t spd_read_regb(int inst, uint8_t off, uint8_t *val);
boolean_t spd_write_regb(int inst, uint8_t off, uint8_t val);
boolean_t spd_read_regw(int inst, uint8_t off, uint8_t *val0, uint8_t *val1);
boolean_t spd_write_regw(int inst, uint8_t off, uint8_t val0, uint8_t val1);
/* Busy-waits, giving the bus back for long waits; false when it cannot be taken again. */
boolean_t spd_usecwait(int inst, uint32_t usec);
/* SPD_IOCTL_RW_REGLIST; returns its errno. */
int spd_rw_reglist(sdram_t *sp, intptr_t arg, int mode);

/* Exported NVDIMM functions (nvdimm.c): true when every NVDIMM succeeded, false without one. */
boolean_t nvdimm_has_backup(void);
boolean_t nvdimm_restore_succeeded(void);
boolean_t nvdimm_release_flash(void);
boolean_t nvdimm_flash_ready(void);
boolean_t nvdimm_enable_backup(void);
boolean_t nvdimm_disable_backup(void);
boolean_t nvdimm_ready(void);
boolean_t nvdimm_dump_state(void);
boolean_t nvdimm_i2c_test_read(void);

#ifdef __cplusplus
}
#endif

#endif /* SPD_IMPL_H */
