/*
 * The dimm plug-in: the snapshot manager "DIMM", one object per memory
 * module. This header joins the plug-in's files: the inventory made at init
 * (dimm_t), the NVDIMM families' operations (dimm_ops_t), their tables of
 * vendor pages and fault-injection methods, and the functions each file
 * offers the others.
 *
 * The inventory is fixed at init: the SMBIOS memory-device records give the
 * modules, the driver spd's nodes in /dev/spd (opened read-only and kept
 * open until fini) their SPD data, and the SPD data the NVDIMM family. Every
 * update reads the driver again: the NVDIMM backup state and, for a family
 * the plug-in knows (SMART, JESD245), the vendor registers.
 *
 * Threads: init and fini on the daemon's main thread, update on the
 * manager's monitor thread, the commands on worker threads; they share the
 * inventory read-only and the open descriptors, on which the driver
 * serialises each module's register work. The fault-injection method tables
 * are shared and changed in place, so they are used under one lock.
 *
 * A C header: the tables are written in C.
 */
#ifndef DIMM_PLUGIN_H
#define DIMM_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#include <hmond.h>
#include <spd.h>

#include "dimm_log.h"
#include "nvdimm_props.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dimm dimm_t;

/* The plug-in's operations for one NVDIMM family. */
typedef struct dimm_ops {
    /* The vendor properties and registers (new objects): 0, or -1 with both left NULL. */
    int (*dimm_props_fn)(dimm_t *dimm, json_t **props, json_t **regs, hmond_error_stack_t *stack);
    /* The names of the family's fault-injection methods (new array), or NULL. */
    json_t *(*dimm_fi_methods_fn)(dimm_t *dimm, hmond_error_stack_t *stack);
    /* Runs one method with the argument byte (or none): its result (new reference), or NULL. */
    json_t *(*dimm_fi_method_execute_fn)(dimm_t *dimm, const char *method, const uint8_t *arg,
                                         hmond_error_stack_t *stack);
} dimm_ops_t;

/* One fault-injection method: a register list, run as it stands. */
typedef struct nvdimm_fi_method {
    const char *name;                      /* NULL ends a table */
    spd_rw_reglist_t reglist;
    spd_rw_regop_t *arg_regop;             /* the step whose value takes the argument byte, or NULL */
} nvdimm_fi_method_t;

/* One memory module. */
struct dimm {
    char *smbi_manufacturer;               /* SMBIOS common texts (owned copies, NULL when absent) */
    char *smbi_product;
    char *smbi_version;
    char *smbi_serial;
    char *smbi_asset;
    char *smbi_location;
    char *smbi_part;
    uint32_t smbmd_twidth;                 /* total and data width in bits */
    uint32_t smbmd_dwidth;
    uint64_t smbmd_size;                   /* bytes */
    uint8_t smbmd_form;                    /* form factor code */
    uint8_t smbmd_set;
    uint8_t smbmd_type;                    /* memory type code */
    uint32_t smbmd_flags;
    uint32_t smbmd_speed;
    char *smbmd_dloc;                      /* device and bank locators (owned copies) */
    char *smbmd_bloc;
    uint8_t smbmd_rank;
    uint16_t smbmd_clkspeed;
    uint16_t smbmd_minvolt;                /* mV */
    uint16_t smbmd_maxvolt;
    uint16_t smbmd_confvolt;
    spd_dimm_t spd;                        /* the driver's record */
    char dev_path[1024];                   /* the node's machine path */
    int fd;                                /* open descriptor of the node, -1 without one */
    const dimm_ops_t *vendor_ops;          /* the NVDIMM family's operations, or NULL */
    nvdimm_fi_method_t *fi_methods;        /* the family's fault-injection methods, or NULL */
    const char *spd_protocol;              /* "Generic", "SMART" or "JESD245" */
};

/* The inventory, made by init and freed by fini. */
extern dimm_t *dimms;
extern size_t n_dimms;
/* Problems found at init, copied into every update's errors. */
extern hmond_error_stack_t dimm_error_stack;

/* ---- Inventory (dimm_inventory.cpp) ------------------------------------- */

/* The SMBIOS memory devices into the inventory: 0, or -1 when SMBIOS cannot be read. */
int get_dimm_smbi(void);
/* Matches the driver's nodes to the modules and lets the families claim them. */
void add_spd_data(void);
/* Frees the inventory, closing every descriptor. */
void free_dimms(void);
/* The first module whose SMBIOS serial, read as a hexadecimal number, is serial; or NULL. */
dimm_t *dimm_for_serial(uint32_t serial);
/* The first module whose location is the text; or NULL. */
dimm_t *dimm_for_location(const char *location);

/* ---- Objects (dimm_object.cpp) ------------------------------------------ */

/* The module's DIMM object (new reference), or NULL after an error on the stack. */
json_t *dimm_json(dimm_t *dimm, hmond_error_stack_t *stack);
/* The data rate in MT/s of the SPD's minimum cycle time; 0 when it cannot be worked out. */
int64_t spd_clock_mts(const spd_dimm_t *spd);

/* ---- SMART NVDIMMs (smart_nvdimm.cpp, smart_tables.c) -------------------- */

extern const nvdimm_prop_t ctlr_props[];
extern const size_t n_ctlr_props;
/* Row 0: the table common to every supercapacitor; then one row per part number. */
extern const nvdimm_part_props_t scap_props[];
extern const size_t n_scap_props;
extern const dimm_ops_t smart_dimm_ops;

/* Claims a SMART module: true when the module is one. */
boolean_t smart_identify(dimm_t *dimm);
int smart_nvdimm_props(dimm_t *dimm, json_t **props, json_t **regs, hmond_error_stack_t *stack);
/* Reads supercapacitor registers at the offsets through the controller's window; the ioctl's result. */
int supercap_read(int fd, uint8_t *image, const uint8_t *offsets, size_t n);
/* The decoded common properties' part number when serial, revision and part are valid; else NULL. */
const char *supercap_part_validated(const char *location, json_t *common, hmond_error_stack_t *stack);

/* ---- JESD245 NVDIMMs (jesd245_nvdimm.cpp, jesd245_tables.c) ---------------- */

typedef enum {
    EEPROM_NVDIMM = 0,
    EEPROM_PGEM_LEGACY = 1,
    EEPROM_PGEM_UNIV = 2,
    EEPROM_NONE = 3                        /* a plain register page */
} eeprom_sel_t;

/* Whether a row's decoded properties stay: (page, the row's properties object, stack). */
typedef boolean_t (*page_verify_fn_t)(int page, json_t *props, hmond_error_stack_t *stack);

/* One row of what a JESD245 module reports. */
typedef struct jesd245_page_props {
    const char *props_key;                 /* the properties object the table merges into */
    uint16_t manufacturer;                 /* the module's manu_id; 0 for every module */
    uint8_t page;
    eeprom_sel_t eesel;
    const nvdimm_prop_t *props;
    size_t n_props;
    page_verify_fn_t verify_fn;            /* NULL: always kept */
} jesd245_page_props_t;

extern const jesd245_page_props_t page_props[];
extern const size_t n_page_props;
extern const dimm_ops_t jesd245_dimm_ops;

/* Claims a JESD245 module: true when the module is one. */
boolean_t jesd245_identify(dimm_t *dimm);
int jesd245_nvdimm_props(dimm_t *dimm, json_t **props, json_t **regs, hmond_error_stack_t *stack);
/* Reads one row's EEPROM bytes at the offsets into image: 0, or -1 with errno. */
int dimm_eeprom_read(int fd, const jesd245_page_props_t *row, uint8_t *image, const uint8_t *offsets, size_t n);

/* ---- Fault injection (fault_injection.cpp, fi_methods.c) ------------------- */

extern nvdimm_fi_method_t smart_fi_methods[];
extern nvdimm_fi_method_t jesd245_fi_methods[];

/* The family's method names in table order (new array), or NULL after an error. */
json_t *fault_injection_methods_json(dimm_t *dimm, hmond_error_stack_t *stack);
json_t *smart_fault_injection_method_execute(dimm_t *dimm, const char *method, const uint8_t *arg,
                                             hmond_error_stack_t *stack);
json_t *jesd245_fault_injection_method_execute(dimm_t *dimm, const char *method, const uint8_t *arg,
                                               hmond_error_stack_t *stack);

/* ---- Commands (dimm_cmds.cpp) ------------------------------------------- */

/* The manager's command table (lives until the process ends), or NULL. */
hmond_cmd_t *dimm_cmds(const char **indices, int n_indices);

#ifdef __cplusplus
}
#endif

#endif /* DIMM_PLUGIN_H */
