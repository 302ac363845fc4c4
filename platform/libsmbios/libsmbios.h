/*
 * libsmbios: the SMBIOS structures of the simulated machine.
 *
 * smbios_open() reads $PLATFORM_ROOT/platform/smbios.json (docs/smbios.md)
 * and keeps what it read until smbios_close(), so a test or a user changes
 * the machine's SMBIOS between two opens by replacing the file. A handle
 * gives the structures in the file's order (smbios_iter), the common
 * information of those that have it (smbios_info_common: system, baseboard,
 * chassis, processor and memory-device structures) and the memory-device
 * information of type-17 structures.
 *
 * Texts handed out belong to the handle and stay valid until it is closed;
 * a text that the structure does not carry is NULL. A handle is used by one
 * thread at a time.
 *
 * Functions returning int give 0 on success, or -1 and set the handle's
 * error (smbios_errno) to one of the ESMB_ codes below; smbios_errmsg gives
 * a code's text.
 */
#ifndef LIBSMBIOS_H
#define LIBSMBIOS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <plat/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version of this library, the only one smbios_open accepts. */
#define SMB_VERSION_31 0x0301
#define SMB_VERSION    SMB_VERSION_31

/* Structure types that callers name. */
#define SMB_TYPE_BIOS       0
#define SMB_TYPE_SYSTEM     1
#define SMB_TYPE_BASEBOARD  2
#define SMB_TYPE_CHASSIS    3
#define SMB_TYPE_PROCESSOR  4
#define SMB_TYPE_MEMARRAY   16
#define SMB_TYPE_MEMDEVICE  17

/* Error codes. */
enum {
    ESMB_BASE = 1000,
    ESMB_NOTFOUND,  /* the machine has no SMBIOS tables (the file's "failOpen") */
    ESMB_VERSION,   /* an interface version this library does not offer */
    ESMB_FILE,      /* the SMBIOS description is missing or invalid */
    ESMB_NOMEM,     /* out of memory */
    ESMB_INVAL,     /* invalid argument */
    ESMB_NOENT,     /* no structure with that handle */
    ESMB_NOINFO     /* the structure has no information of that kind */
};

typedef struct smbios_hdl smbios_hdl_t;

/* One structure as smbios_iter passes it. */
typedef struct smbios_struct {
    id_t smbstr_id;       /* the structure's handle */
    uint_t smbstr_type;   /* its type */
} smbios_struct_t;

/* The seven common texts of a structure, each NULL when absent. */
typedef struct smbios_info {
    const char *smbi_manufacturer;
    const char *smbi_product;
    const char *smbi_version;
    const char *smbi_serial;
    const char *smbi_asset;
    const char *smbi_location;
    const char *smbi_part;
} smbios_info_t;

/* A memory device (type 17). */
typedef struct smbios_memdevice {
    uint32_t smbmd_twidth;    /* total width in bits */
    uint32_t smbmd_dwidth;    /* data width in bits */
    uint64_t smbmd_size;      /* size in bytes; 0 for an empty slot */
    uint8_t smbmd_form;       /* form factor code */
    uint8_t smbmd_set;        /* device set */
    uint8_t smbmd_type;       /* memory type code */
    uint32_t smbmd_flags;     /* type-detail flags */
    uint32_t smbmd_speed;     /* speed in MT/s */
    const char *smbmd_dloc;   /* device locator, or NULL */
    const char *smbmd_bloc;   /* bank locator, or NULL */
    uint8_t smbmd_rank;
    uint16_t smbmd_clkspeed;  /* configured clock speed */
    uint16_t smbmd_minvolt;   /* minimum, maximum and configured voltage in mV */
    uint16_t smbmd_maxvolt;
    uint16_t smbmd_confvolt;
} smbios_memdevice_t;

/*
 * Opens the SMBIOS of the machine (file NULL) or of the description at the
 * host path file. version must be SMB_VERSION; flags is 0. NULL with *errp
 * on failure; a description that cannot be read or is malformed gives
 * ESMB_FILE and one line on standard error naming the file and the place.
 */
smbios_hdl_t *smbios_open(const char *file, int version, int flags, int *errp);
/* Closes a handle; its texts become invalid. NULL is ignored. */
void smbios_close(smbios_hdl_t *shp);

/* The last error of the handle. */
int smbios_errno(smbios_hdl_t *shp);
/* The text of an error code. */
const char *smbios_errmsg(int err);

/*
 * Calls func for every structure in order until it returns non-zero, and
 * returns that value, or 0 after the last structure.
 */
typedef int smbios_struct_f(smbios_hdl_t *shp, const smbios_struct_t *sp, void *arg);
int smbios_iter(smbios_hdl_t *shp, smbios_struct_f *func, void *arg);

/* The common texts of a structure: ESMB_NOENT, or ESMB_NOINFO for a type without them. */
int smbios_info_common(smbios_hdl_t *shp, id_t id, smbios_info_t *ip);
/* The memory-device information of a type-17 structure: ESMB_NOENT, or ESMB_NOINFO when it has none. */
int smbios_info_memdevice(smbios_hdl_t *shp, id_t id, smbios_memdevice_t *mdp);

/*
 * The SMBIOS standard's names of a memory device's form factor ("DIMM" for
 * 9) and memory type ("DDR4" for 26); NULL for a code without a name.
 */
const char *smbios_memdevice_form_desc(uint_t form);
const char *smbios_memdevice_type_desc(uint_t type);

#ifdef __cplusplus
}
#endif

#endif /* LIBSMBIOS_H */
