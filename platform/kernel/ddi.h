/*
 * The simulated kernel's DDI/DKI: what a character-device leaf driver calls.
 *
 * The simulated kernel (libplat_kernel.so) runs inside the process that
 * opens a driver's device node. It loads the driver module, sets its
 * tunables, calls its _init, attaches one instance per device of the
 * machine description, routes opens, ioctls and closes of the driver's
 * nodes to its entry points, and at unload detaches every instance and
 * calls _fini. Locks are pthread locks; memory from kmem_* is counted so
 * that what a driver leaves allocated shows after unload; time is the
 * kernel's virtual clock, which busy-waits and sleeps advance at once.
 *
 * Only what the drivers of this system use is declared. Every function is
 * safe to call from any thread.
 */
#ifndef PLAT_KERNEL_DDI_H
#define PLAT_KERNEL_DDI_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <plat/boolean.h>
#include <plat/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define DDI_SUCCESS 0
#define DDI_FAILURE (-1)
#define DDI_PROP_SUCCESS 0
#define DDI_PROP_NOT_FOUND 1

/* Open flags and data models, as the device-node layer hands them over. */
#define FREAD 0x0001
#define FWRITE 0x0002
#ifndef FNDELAY
#define FNDELAY 0x0004
#endif
#define FEXCL 0x0400
#define FKIOCTL 0x80000000 /* the ioctl comes from inside the kernel */
#define DATAMODEL_ILP32 0x00100000
#define DATAMODEL_LP64 0x00200000
#define DATAMODEL_MASK 0x00f00000
#define FMODELS DATAMODEL_MASK
#if UINTPTR_MAX > 0xffffffffu
#define DATAMODEL_NATIVE DATAMODEL_LP64
#else
#define DATAMODEL_NATIVE DATAMODEL_ILP32
#endif
#define DDI_MODEL_ILP32 DATAMODEL_ILP32
#define DDI_MODEL_LP64 DATAMODEL_LP64
#define DDI_MODEL_NONE 0
#define OTYP_CHR 2

/* Device numbers: major in the high half, minor in the low. */
typedef uint32_t major_t;
typedef uint32_t minor_t;
#define NODEV ((dev_t)-1)
#define DDI_DEV_T_ANY ((dev_t)-2)
#define DDI_DEV_T_NONE ((dev_t)-1)
dev_t makedevice(major_t major, minor_t minor);
major_t getmajor(dev_t dev);
minor_t getminor(dev_t dev);

typedef struct dev_info dev_info_t;
typedef struct cred cred_t;
typedef unsigned long pgcnt_t;

/* Pages of NVDIMM-backed memory that the kernel reserved. */
extern pgcnt_t nv_pgcnt;

/* Commands of attach, detach and getinfo. */
typedef enum { DDI_ATTACH = 0, DDI_RESUME = 1 } ddi_attach_cmd_t;
typedef enum { DDI_DETACH = 0, DDI_SUSPEND = 1 } ddi_detach_cmd_t;
typedef enum { DDI_INFO_DEVT2DEVINFO = 0, DDI_INFO_DEVT2INSTANCE = 1 } ddi_info_cmd_t;

/* Driver entry points. Entries a driver does not offer are nodev/nulldev. */
struct cb_ops {
    int (*cb_open)(dev_t *devp, int flag, int otyp, cred_t *credp);
    int (*cb_close)(dev_t dev, int flag, int otyp, cred_t *credp);
    int (*cb_read)(dev_t dev, void *uiop, cred_t *credp);
    int (*cb_write)(dev_t dev, void *uiop, cred_t *credp);
    int (*cb_ioctl)(dev_t dev, int cmd, intptr_t arg, int mode, cred_t *credp, int *rvalp);
    int (*cb_prop_op)(dev_t dev, dev_info_t *dip, int prop_op, int flags, const char *name, void *valuep,
                      int *lengthp);
    int cb_flag; /* D_MP */
    int cb_rev;
};
#define D_MP 0x20
#define CB_REV 1

struct dev_ops {
    int devo_rev;
    int devo_refcnt;
    int (*devo_getinfo)(dev_info_t *dip, ddi_info_cmd_t cmd, void *arg, void **result);
    int (*devo_identify)(dev_info_t *dip);
    int (*devo_probe)(dev_info_t *dip);
    int (*devo_attach)(dev_info_t *dip, ddi_attach_cmd_t cmd);
    int (*devo_detach)(dev_info_t *dip, ddi_detach_cmd_t cmd);
    int (*devo_reset)(dev_info_t *dip, int cmd);
    struct cb_ops *devo_cb_ops;
    void *devo_bus_ops;
    int (*devo_power)(dev_info_t *dip, int component, int level);
    int (*devo_quiesce)(dev_info_t *dip);
};
#define DEVO_REV 4

int nodev(void);
int nulldev(void);
int ddi_quiesce_not_needed(dev_info_t *dip);
/* The generic property routine. */
int ddi_prop_op(dev_t dev, dev_info_t *dip, int prop_op, int flags, const char *name, void *valuep,
                int *lengthp);

/* Module linkage. */
struct mod_ops {
    const char *name;
};
extern struct mod_ops mod_driverops;

struct modldrv {
    struct mod_ops *drv_modops;
    const char *drv_linkinfo; /* module description */
    struct dev_ops *drv_dev_ops;
};

struct modlinkage {
    int ml_rev;
    void *ml_linkage[4]; /* NULL-terminated */
};
#define MODREV_1 1

struct modinfo {
    char mi_name[32];
    char mi_msinfo[64]; /* the module description */
};

/* Installs / removes the module's drivers; 0 or an errno value. */
int mod_install(struct modlinkage *ml);
int mod_remove(struct modlinkage *ml);
/* Fills the module information; non-zero on success. */
int mod_info(struct modlinkage *ml, struct modinfo *mi);

/* Soft state: zeroed items of one size, indexed by instance number. */
int ddi_soft_state_init(void **state_p, size_t size, size_t n_items);
int ddi_soft_state_zalloc(void *state, int item);
void *ddi_get_soft_state(void *state, int item);
void ddi_soft_state_free(void *state, int item);
void ddi_soft_state_fini(void **state_p);

/* Device nodes. */
int ddi_get_instance(dev_info_t *dip);
dev_info_t *ddi_get_parent(dev_info_t *dip);
const char *ddi_driver_name(dev_info_t *dip);
void ddi_report_dev(dev_info_t *dip);

/* Properties: the node's own, then (without DDI_PROP_DONTPASS) the driver's. */
#define DDI_PROP_DONTPASS 0x0001
#define DDI_PROP_CANSLEEP 0x0004
int ddi_prop_get_int(dev_t match_dev, dev_info_t *dip, uint_t flags, const char *name, int defvalue);
int ddi_prop_lookup_int_array(dev_t match_dev, dev_info_t *dip, uint_t flags, const char *name, int **datap,
                              uint_t *nelementsp);
void ddi_prop_free(void *data);
int ddi_prop_update_int(dev_t match_dev, dev_info_t *dip, const char *name, int data);

/* Minor nodes: the kernel's link rules give them their /dev names. */
#define DDI_PSEUDO "ddi_pseudo"
#define S_IFCHR_K 0020000
int ddi_create_minor_node(dev_info_t *dip, const char *name, int spec_type, minor_t minor,
                          const char *node_type, int flag);
void ddi_remove_minor_node(dev_info_t *dip, const char *name);

/*
 * Copies between the caller's memory and the kernel's: 0, or -1 when the
 * caller's address range is not mapped (checked for real). With FKIOCTL in
 * flags both sides are kernel memory.
 */
int ddi_copyin(const void *buf, void *driverbuf, size_t cn, int flags);
int ddi_copyout(const void *driverbuf, void *buf, size_t cn, int flags);
/* The data model of an ioctl's caller: DDI_MODEL_ILP32 or DDI_MODEL_NONE (native). */
uint_t ddi_model_convert_from(uint_t model);

/* Credentials: 0 when privileged, else EPERM. */
int drv_priv(cred_t *cr);
uid_t crgetuid(const cred_t *cr);

/* Memory, counted while outstanding. */
#define KM_SLEEP 0
#define KM_NOSLEEP 1
void *kmem_alloc(size_t size, int kmflag);
void *kmem_zalloc(size_t size, int kmflag);
void kmem_free(void *buf, size_t size);

/* Messages: one line each in <root>/var/adm/messages. */
#define CE_CONT 0
#define CE_NOTE 1
#define CE_WARN 2
#define CE_PANIC 3
void cmn_err(int ce, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* The virtual clock. */
hrtime_t gethrtime(void);
void drv_usecwait(clock_t usec);  /* busy-wait */
void delay(clock_t ticks);        /* sleep; hz ticks per second */
clock_t drv_usectohz(clock_t usec);
#define KERNEL_HZ 100
#define NANOSEC 1000000000LL
#define MICROSEC 1000000LL
#define MILLISEC 1000LL

/* Locks on pthreads. */
typedef struct kmutex {
    pthread_mutex_t m;
} kmutex_t;
#define MUTEX_DRIVER 4
void mutex_init(kmutex_t *mp, const char *name, int type, void *arg);
void mutex_enter(kmutex_t *mp);
void mutex_exit(kmutex_t *mp);
void mutex_destroy(kmutex_t *mp);

typedef struct krwlock {
    pthread_rwlock_t rw;
} krwlock_t;
typedef enum { RW_WRITER = 0, RW_READER = 1 } krw_t;
#define RW_DRIVER 2
void rw_init(krwlock_t *rwlp, const char *name, int type, void *arg);
void rw_enter(krwlock_t *rwlp, krw_t enter_type);
void rw_exit(krwlock_t *rwlp);
void rw_destroy(krwlock_t *rwlp);

typedef struct ksema {
    sem_t s;
} ksema_t;
#define SEMA_DRIVER 4
void sema_init(ksema_t *sp, unsigned int count, const char *name, int type, void *arg);
void sema_p(ksema_t *sp);
void sema_v(ksema_t *sp);
void sema_destroy(ksema_t *sp);

/* Intrusive doubly linked lists. */
typedef struct list_node {
    struct list_node *next;
    struct list_node *prev;
} list_node_t;
typedef struct list {
    size_t list_size;
    size_t list_offset;
    list_node_t list_head;
} list_t;
void list_create(list_t *list, size_t size, size_t offset);
void list_destroy(list_t *list);
void list_insert_tail(list_t *list, void *object);
void list_remove(list_t *list, void *object);
void *list_head(list_t *list);
void *list_next(list_t *list, void *object);
int list_is_empty(list_t *list);

#ifdef __cplusplus
}
#endif

#endif /* PLAT_KERNEL_DDI_H */
