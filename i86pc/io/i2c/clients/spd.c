/*
 * spd: the driver frame. Module linkage, attach and detach of one instance
 * per memory module, the character device with its exclusive open, and the
 * ioctl interface of spd.h.
 *
 * Per instance, spd_sema orders all bus work (controller operations,
 * register lists, SPD re-reads, debug-log reads); spd_lock, taken inside it,
 * guards only the decoded record. dimm_lock guards dimm_list: attach and
 * detach take it as writer, the exported NVDIMM functions walk the list as
 * readers; it is never taken while either per-instance lock is held.
 *
 * Requests that change a controller (erase, arm, disarm, register writes
 * and register lists) need a privileged caller: any descriptor may issue
 * them, so the credentials of each call decide, whoever opened the node
 * (EPERM before anything else).
 */

#include <errno.h>
#include <string.h>

#include "spd_impl.h"

/* Carries one memory module from attach to detach and routes requests on its node to the SPD
   reader or to the controller family that claimed the module. Attach allocates the module's record
   in dimm_state under its instance number, which is also the minor number, so spd_state finds it
   from a dev_t as well. Simple and register operations go through the family's nvd_ops table by
   way of run_nvdimm_callback or its _arg form, which take spd_sema before the bus. A module that
   no family claimed keeps nvd_ops NULL and answers just the two SPD requests. */
void *dimm_state;
krwlock_t dimm_lock;
/* Records are linked through their embedded link member. A module is on the list from the end of a
   successful attach to the start of its detach. */
list_t dimm_list;

static int spd_attach(dev_info_t *dip, ddi_attach_cmd_t cmd);
static int spd_detach(dev_info_t *dip, ddi_detach_cmd_t cmd);
static int spd_info(dev_info_t *dip, ddi_info_cmd_t cmd, void *arg, void **result);
static int spd_open(dev_t *devp, int flag, int otyp, cred_t *credp);
static int spd_close(dev_t dev, int flag, int otyp, cred_t *credp);
static int spd_ioctl(dev_t dev, int cmd, intptr_t arg, int mode, cred_t *credp, int *rvalp);

/* Adapts nodev to the read and write signature, so both calls on the node fail; data moves through
   ioctl alone. */
static int spd_nodev_rw(dev_t dev, void *uiop, cred_t *credp)
{
    (void)dev;
    (void)uiop;
    (void)credp;
    return nodev();
}

/* D_MP tells the kernel that entry points may run concurrently, so the driver's own locks are the
   only serialisation. */
static struct cb_ops spd_cb_ops = {
    spd_open, spd_close, spd_nodev_rw, spd_nodev_rw, spd_ioctl, ddi_prop_op, D_MP, CB_REV,
};

/* Fills the identify and probe slots, which have nothing to do here: detect_dimm looks for the
   module during attach. */
static int spd_nulldev(dev_info_t *dip)
{
    (void)dip;
    return nulldev();
}

static int spd_reset(dev_info_t *dip, int cmd)
{
    (void)dip;
    (void)cmd;
    return nodev();
}

static struct dev_ops spd_dev_ops = {
    DEVO_REV, 0,      spd_info, spd_nulldev, spd_nulldev, spd_attach,
    spd_detach, spd_reset, &spd_cb_ops, NULL, NULL, ddi_quiesce_not_needed,
};

static struct modldrv spd_modldrv = {&mod_driverops, "SPD I2C Slave", &spd_dev_ops};
static struct modlinkage spd_modlinkage = {MODREV_1, {&spd_modldrv, NULL}};

int _init(void)
{
    int rc = ddi_soft_state_init(&dimm_state, sizeof(sdram_t), 1);
    if (rc != 0)
        return rc;
    rw_init(&dimm_lock, NULL, RW_DRIVER, NULL);
    list_create(&dimm_list, sizeof(sdram_t), offsetof(sdram_t, link));
    /* Installed last, because attach can run as soon as the module is linked in and needs the soft
       state, the lock and the list. On failure the three are undone in reverse order. */
    rc = mod_install(&spd_modlinkage);
    if (rc != 0) {
        list_destroy(&dimm_list);
        rw_destroy(&dimm_lock);
        ddi_soft_state_fini(&dimm_state);
    }
    return rc;
}

int _fini(void)
{
    /* A refused removal leaves the driver loaded, so the shared state is torn down only after
       mod_remove succeeds. */
    int rc = mod_remove(&spd_modlinkage);
    if (rc == 0) {
        list_destroy(&dimm_list);
        rw_destroy(&dimm_lock);
        ddi_soft_state_fini(&dimm_state);
    }
    return rc;
}

int _info(struct modinfo *modinfop)
{
    return mod_info(&spd_modlinkage, modinfop);
}

/* Returns NULL for an instance without a record; the entry points that start from a dev_t turn
   that into ENXIO or DDI_FAILURE. */
sdram_t *spd_state(int inst)
{
    return ddi_get_soft_state(dimm_state, inst);
}

/* Runs a family's finish with the module's bus held (the bus is taken if it can be). */
static void spd_finish_family(sdram_t *sp)
{
    int inst = ddi_get_instance(sp->dip);
    /* The outcome is kept so that the epilogue pairs only with a prologue that succeeded. finish
       runs either way, since the family's record must be released even when the bus is refused. */
    boolean_t bus = i2c_transfer_prologue(sp->i2c_hdl) == I2C_SUCCESS;
    sp->nvd_ops->finish(inst);
    if (bus)
        i2c_transfer_epilogue(sp->i2c_hdl);
    /* Cleared so that the finished family cannot be called through this record again. */
    sp->nvd_ops = NULL;
}

static int spd_attach(dev_info_t *dip, ddi_attach_cmd_t cmd)
{
    int inst = ddi_get_instance(dip);
    sdram_t *sp;

    switch (cmd) {
    case DDI_ATTACH:
        break;
    /* Suspend saves nothing and stops nothing, so resume has nothing to restore. */
    case DDI_RESUME:
        return DDI_SUCCESS;
    default:
        return DDI_FAILURE;
    }
#ifdef DEBUG
    {
        /* In DEBUG builds this property limits the driver to one instance: with 2 set, instance 0
           fails to attach. The default of -1 lets every instance through. */
        int test_instance = ddi_prop_get_int(DDI_DEV_T_ANY, dip, 0, "test-instance", -1);
        if (test_instance >= 0 && test_instance != inst)
            return DDI_FAILURE;
    }
#endif
    /* The record comes back zeroed, so nvd_ops is NULL and the open count is 0 until something
       sets them. The failure path below relies on that to tell whether a family claimed the
       module. */
    if (ddi_soft_state_zalloc(dimm_state, inst) != DDI_SUCCESS) {
        cmn_err(CE_WARN, "!Failed to allocate soft_state");
        return DDI_FAILURE;
    }
    sp = spd_state(inst);
    sp->dip = dip;
    if (i2c_client_register(dip, &sp->i2c_hdl) != I2C_SUCCESS) {
        cmn_err(CE_WARN, "!Failed to register with i2c_svc");
        ddi_soft_state_free(dimm_state, inst);
        return DDI_FAILURE;
    }
    /* detect_dimm has given the bus back by the time it returns, so spd_finish_family can take it
       again on the failure path. spd_sema is not yet initialised there, which is why
       spd_finish_family leaves that semaphore to its callers. */
    if (detect_dimm(sp) != DDI_SUCCESS ||
        ddi_create_minor_node(dip, "dimm", S_IFCHR_K, (minor_t)inst, DDI_PSEUDO, 0) != DDI_SUCCESS) {
        /* A family that claimed the module frees its record too. */
        if (sp->nvd_ops != NULL)
            spd_finish_family(sp);
        ddi_remove_minor_node(dip, NULL);
        i2c_client_unregister(sp->i2c_hdl);
        ddi_soft_state_free(dimm_state, inst);
        return DDI_FAILURE;
    }
    mutex_init(&sp->spd_lock, NULL, MUTEX_DRIVER, NULL);
    sema_init(&sp->spd_sema, 1, "spd_sema", SEMA_DRIVER, NULL);
    /* Joining the list comes last, so a walker of dimm_list finds a decoded record with its locks
       initialised. */
    rw_enter(&dimm_lock, RW_WRITER);
    list_insert_tail(&dimm_list, sp);
    rw_exit(&dimm_lock);
    ddi_report_dev(dip);
    return DDI_SUCCESS;
}

/*
 * The instance leaves dimm_list first, so no exported walk can reach it;
 * then its family finishes under spd_sema with the bus held.
 */
static int spd_detach(dev_info_t *dip, ddi_detach_cmd_t cmd)
{
    int inst = ddi_get_instance(dip);
    sdram_t *sp;

    switch (cmd) {
    case DDI_DETACH:
        break;
    case DDI_SUSPEND:
        return DDI_SUCCESS;
    default:
        return DDI_FAILURE;
    }
    sp = spd_state(inst);
    if (sp == NULL)
        return DDI_FAILURE;
    rw_enter(&dimm_lock, RW_WRITER);
    list_remove(&dimm_list, sp);
    rw_exit(&dimm_lock);
    if (sp->nvd_ops != NULL) {
        /* Waits for a bus operation already under way on this module, so finish cannot free the
           family's record beneath it. */
        sema_p(&sp->spd_sema);
        spd_finish_family(sp);
        sema_v(&sp->spd_sema);
    }
    ddi_remove_minor_node(dip, NULL);
    i2c_client_unregister(sp->i2c_hdl);
    mutex_destroy(&sp->spd_lock);
    sema_destroy(&sp->spd_sema);
    /* The record holds the handle, the lock and the semaphore released above, so it is freed last. */
    ddi_soft_state_free(dimm_state, inst);
    return DDI_SUCCESS;
}

static int spd_info(dev_info_t *dip, ddi_info_cmd_t cmd, void *arg, void **result)
{
    /* For both queries arg carries a dev_t, and its minor number is the instance. The instance
       query therefore needs no record, while the dev_info query fails without one. */
    int inst = (int)getminor((dev_t)(uintptr_t)arg);
    sdram_t *sp;

    (void)dip;
    switch (cmd) {
    case DDI_INFO_DEVT2DEVINFO:
        sp = spd_state(inst);
        if (sp == NULL)
            return DDI_FAILURE;
        *result = sp->dip;
        return DDI_SUCCESS;
    case DDI_INFO_DEVT2INSTANCE:
        *result = (void *)(uintptr_t)inst;
        return DDI_SUCCESS;
    default:
        return DDI_FAILURE;
    }
}

static int spd_open(dev_t *devp, int flag, int otyp, cred_t *credp)
{
    sdram_t *sp = spd_state((int)getminor(*devp));
    int rc = 0;

    (void)otyp;
    (void)credp;
    if (sp == NULL)
        return ENXIO;
    mutex_enter(&sp->spd_lock);
    /* An exclusive holder shuts out later opens of either kind. */
    if (sp->open_flags & FEXCL) {
        rc = EBUSY;
    } else if (flag & FEXCL) {
        /* Exclusive access needs a node nobody has open: after one ordinary open the count is 1,
           and a request with FEXCL gets EBUSY. */
        if (sp->open_cnt > 0) {
            rc = EBUSY;
        } else {
            sp->open_flags |= FEXCL;
            sp->open_cnt++;
        }
    } else {
        sp->open_cnt++;
    }
    mutex_exit(&sp->spd_lock);
    return rc;
}

static int spd_close(dev_t dev, int flag, int otyp, cred_t *credp)
{
    sdram_t *sp = spd_state((int)getminor(dev));

    (void)flag;
    (void)otyp;
    (void)credp;
    if (sp == NULL)
        return ENXIO;
    mutex_enter(&sp->spd_lock);
    sp->open_flags &= ~FEXCL;
    if (sp->open_cnt > 0)
        sp->open_cnt--;
    mutex_exit(&sp->spd_lock);
    return 0;
}

/* Runs fn with spd_sema and the bus held. fn must not call back into this function or its _arg
   form for the same instance: the semaphore has a count of 1 and would block forever. B_FALSE
   means either that the bus was refused or that fn itself failed, and the caller cannot tell
   which. */
boolean_t run_nvdimm_callback(int inst, boolean_t (*fn)(int))
{
    sdram_t *sp = spd_state(inst);
    boolean_t ok = B_FALSE;

    sema_p(&sp->spd_sema);
    if (i2c_transfer_prologue(sp->i2c_hdl) == I2C_SUCCESS) {
        ok = fn(inst);
        i2c_transfer_epilogue(sp->i2c_hdl);
    }
    sema_v(&sp->spd_sema);
    return ok;
}

/* Works as run_nvdimm_callback does, with arg handed through untouched, so fn can take its input
   from it and leave its output there. */
boolean_t run_nvdimm_callback_arg(int inst, boolean_t (*fn)(int, void *), void *arg)
{
    sdram_t *sp = spd_state(inst);
    boolean_t ok = B_FALSE;

    sema_p(&sp->spd_sema);
    if (i2c_transfer_prologue(sp->i2c_hdl) == I2C_SUCCESS) {
        ok = fn(inst, arg);
        i2c_transfer_epilogue(sp->i2c_hdl);
    }
    sema_v(&sp->spd_sema);
    return ok;
}

/* SPD_IOCTL_READ_SPD: the image read and decoded again on the live record. */
static int spd_read_spd(sdram_t *sp, intptr_t arg, int mode)
{
    int rc = 0, type;

    sema_p(&sp->spd_sema);
    if (i2c_transfer_prologue(sp->i2c_hdl) != I2C_SUCCESS) {
        sema_v(&sp->spd_sema);
        return EIO;
    }
    type = get_ddr_type(sp);
    /* Held across both decode and copy, so a concurrent SPD_IOCTL_GET_SPD sees the old record or
       the new one. The decoders start from a copy of the existing record, so socket, slot and
       non_volatile survive, and a refused image leaves the decoded fields as they were. */
    mutex_enter(&sp->spd_lock);
    if (type == SPD_DRAM_UNSUPPORTED || spd_decode_type(sp, type) != 0)
        rc = EIO;
    else if (ddi_copyout(&sp->spd_info, (void *)arg, sizeof(spd_dimm_t), mode) != 0)
        rc = EFAULT;
    mutex_exit(&sp->spd_lock);
    i2c_transfer_epilogue(sp->i2c_hdl);
    sema_v(&sp->spd_sema);
    return rc;
}

/* SPD_IOCTL_DEBUG_LOG: first a null buffer to learn the size, then a buffer of it. */
static int spd_get_debug_log(sdram_t *sp, intptr_t arg, int mode)
{
    int inst = ddi_get_instance(sp->dip);
    boolean_t ilp32 = ddi_model_convert_from((uint_t)mode & FMODELS) == DDI_MODEL_ILP32;
    spd_dbg_log_t ulog, klog;
    spd_dl32_t l32;
    boolean_t ok = B_FALSE;
    int rc = 0;

    if (ilp32) {
        if (ddi_copyin((void *)arg, &l32, sizeof l32, mode) != 0)
            return EFAULT;
        ulog.log_type = l32.log_type;
        ulog.log_size = l32.log_size;
        ulog.log_data = (char *)(uintptr_t)l32.log_data;
    } else if (ddi_copyin((void *)arg, &ulog, sizeof ulog, mode) != 0) {
        return EFAULT;
    }
    /* The family works on a copy, so the caller's own pointer and size stay at hand for the
       comparison and the copy-out below. */
    klog = ulog;
    sema_p(&sp->spd_sema);
    if (i2c_transfer_prologue(sp->i2c_hdl) == I2C_SUCCESS) {
        ok = sp->nvd_ops->debug_log(inst, &klog);
        i2c_transfer_epilogue(sp->i2c_hdl);
    }
    sema_v(&sp->spd_sema);
    if (!ok)
        return EIO;
    if (klog.log_data == ulog.log_data)
        klog.log_data = NULL; /* nothing of the kernel's to copy */
    if (ulog.log_data != NULL && klog.log_data != NULL) {
        /* Copies no more than the caller has room for: a 5000-byte log and a 4096-byte buffer give
           4096 bytes, while log_size still reports 5000. */
        uint32_t n = klog.log_size < ulog.log_size ? klog.log_size : ulog.log_size;
        if (ddi_copyout(klog.log_data, ulog.log_data, n, mode) != 0)
            rc = EFAULT;
    }
    if (rc == 0) {
        if (ilp32) {
            /* Only the size goes back changed. The record keeps the caller's pointer, so the
               kernel's buffer address is not exposed. */
            l32.log_size = klog.log_size;
            if (ddi_copyout(&l32, (void *)arg, sizeof l32, mode) != 0)
                rc = EFAULT;
        } else {
            ulog.log_size = klog.log_size;
            if (ddi_copyout(&ulog, (void *)arg, sizeof ulog, mode) != 0)
                rc = EFAULT;
        }
    }
    /* Logs of types other than 1 arrive in a buffer that this function must free, even when the
       caller asked only for the size or the copy-out failed. log_size must therefore still equal
       the allocated size; the type 1 buffer is not freed here. */
    if (klog.log_type != 1 && klog.log_data != NULL)
        kmem_free(klog.log_data, klog.log_size);
    return rc;
}

/* A register request: the ioctl code and the record it carries. */
typedef struct spd_reg_req {
    int cmd;
    /* The records are 2 or 3 bytes long and consist of single bytes, so the casts in
       spd_run_reg_op raise no alignment question. */
    uint8_t rec[4]; /* spd_rw_regb_t, spd_rw_regw_t or spd_rw_regpb_t */
} spd_reg_req_t;

/* Has the shape run_nvdimm_callback_arg expects, so the family's operation runs under the
   semaphore and the bus. The default case is SPD_IOCTL_PUT_REGPB, as spd_ioctl passes only the six
   register codes. */
static boolean_t spd_run_reg_op(int inst, void *arg)
{
    spd_reg_req_t *r = arg;
    const nvdimm_ops_t *ops = spd_state(inst)->nvd_ops;

    switch (r->cmd) {
    case SPD_IOCTL_GET_REGB:
        return ops->get_regb(inst, (spd_rw_regb_t *)r->rec);
    case SPD_IOCTL_PUT_REGB:
        return ops->put_regb(inst, (spd_rw_regb_t *)r->rec);
    case SPD_IOCTL_GET_REGW:
        return ops->get_regw(inst, (spd_rw_regw_t *)r->rec);
    case SPD_IOCTL_PUT_REGW:
        return ops->put_regw(inst, (spd_rw_regw_t *)r->rec);
    case SPD_IOCTL_GET_REGPB:
        return ops->get_regpb(inst, (spd_rw_regpb_t *)r->rec);
    default:
        return ops->put_regpb(inst, (spd_rw_regpb_t *)r->rec);
    }
}

/* A register ioctl: the record copied in, the operation run, a get's record copied back. */
static int spd_reg_ioctl(sdram_t *sp, int cmd, intptr_t arg, int mode, int *rvalp)
{
    spd_reg_req_t r;
    /* The word and paged-byte records are both 3 bytes, so one size serves for both. */
    size_t size = cmd == SPD_IOCTL_GET_REGB || cmd == SPD_IOCTL_PUT_REGB ? sizeof(spd_rw_regb_t)
                                                                         : sizeof(spd_rw_regw_t);
    boolean_t get = cmd == SPD_IOCTL_GET_REGB || cmd == SPD_IOCTL_GET_REGW || cmd == SPD_IOCTL_GET_REGPB;

    r.cmd = cmd;
    if (ddi_copyin((void *)arg, r.rec, size, mode) != 0)
        return EFAULT;
    *rvalp = run_nvdimm_callback_arg(ddi_get_instance(sp->dip), spd_run_reg_op, &r);
    /* A get's record is copied back even if the operation failed; the caller has to look at the
       result value before using it. */
    if (get && ddi_copyout(r.rec, (void *)arg, size, mode) != 0)
        return EFAULT;
    return 0;
}

/* Controller operations without argument, by ioctl code. */
static boolean_t (*spd_simple_op(const nvdimm_ops_t *ops, int cmd))(int)
{
    /* Picks the function without calling it; spd_ioctl hands it to run_nvdimm_callback. Codes are
       filtered beforehand, so the default stands for SPD_IOCTL_CONTROLLER_READY. */
    switch (cmd) {
    case SPD_IOCTL_HAS_BACKUP:
        return ops->has_backup;
    case SPD_IOCTL_RESTORE_STATUS:
        return ops->restore_ok;
    case SPD_IOCTL_RELEASE_FLASH:
        return ops->release_flash;
    case SPD_IOCTL_FLASH_STATUS:
        return ops->flash_ready;
    case SPD_IOCTL_ENABLE_BACKUP:
        return ops->enable_backup;
    case SPD_IOCTL_DISABLE_BACKUP:
        return ops->disable_backup;
    case SPD_IOCTL_NVDIMM_READY:
        return ops->ready;
    default:
        return ops->controller_ready;
    }
}

/* A register list counts as a change whatever its steps are, since the decision is made before the
   list is read. A new code that alters the controller must be added here, because the default lets
   it through unprivileged. */
static boolean_t spd_changes_controller(int cmd)
{
    switch (cmd) {
    case SPD_IOCTL_RELEASE_FLASH:
    case SPD_IOCTL_ENABLE_BACKUP:
    case SPD_IOCTL_DISABLE_BACKUP:
    case SPD_IOCTL_PUT_REGB:
    case SPD_IOCTL_PUT_REGW:
    case SPD_IOCTL_PUT_REGPB:
    case SPD_IOCTL_RW_REGLIST:
        return B_TRUE;
    default:
        return B_FALSE;
    }
}

static int spd_ioctl(dev_t dev, int cmd, intptr_t arg, int mode, cred_t *credp, int *rvalp)
{
    sdram_t *sp = spd_state((int)getminor(dev));
    const nvdimm_ops_t *ops;
    int rc;

    if (sp == NULL)
        return ENXIO;
    *rvalp = 0;
    if (cmd == SPD_IOCTL_GET_SPD) {
        /* Answers from the stored record without spd_sema or the bus, so it need not queue behind
           controller operations. */
        mutex_enter(&sp->spd_lock);
        rc = ddi_copyout(&sp->spd_info, (void *)arg, sizeof(spd_dimm_t), mode) != 0 ? EFAULT : 0;
        mutex_exit(&sp->spd_lock);
        return rc;
    }
    if (cmd == SPD_IOCTL_READ_SPD)
        return spd_read_spd(sp, arg, mode);
    /* The controller codes form two contiguous ranges plus the debug log, so a new code inside a
       range passes this test and would fall into a default case further down unless it gets its
       own. */
    if ((cmd < SPD_IOCTL_HAS_BACKUP || cmd > SPD_IOCTL_CONTROLLER_READY) && cmd != SPD_IOCTL_DEBUG_LOG &&
        (cmd < SPD_IOCTL_GET_REGB || cmd > SPD_IOCTL_PUT_REGPB))
        return ENOTTY;
    /* Comes before the nvd_ops test, so an unprivileged caller gets EPERM even on an ordinary
       DIMM. */
    if (spd_changes_controller(cmd) && drv_priv(credp) != 0)
        return EPERM;
    ops = sp->nvd_ops;
    if (ops == NULL)
        return EINVAL;
    switch (cmd) {
    case SPD_IOCTL_DEBUG_LOG:
        rc = spd_get_debug_log(sp, arg, mode);
        *rvalp = rc == 0;
        return rc;
    case SPD_IOCTL_RW_REGLIST:
        return spd_rw_reglist(sp, arg, mode);
    case SPD_IOCTL_GET_REGB:
    case SPD_IOCTL_PUT_REGB:
    case SPD_IOCTL_GET_REGW:
    case SPD_IOCTL_PUT_REGW:
    case SPD_IOCTL_GET_REGPB:
    case SPD_IOCTL_PUT_REGPB:
        return spd_reg_ioctl(sp, cmd, arg, mode, rvalp);
    default:
        break;
    }
    *rvalp = run_nvdimm_callback(ddi_get_instance(sp->dip), spd_simple_op(ops, cmd));
    /* Only operations that succeeded are logged; the leading "!" sends the message to the system
       log and not to the console. */
    if (*rvalp) {
        if (cmd == SPD_IOCTL_RELEASE_FLASH)
            cmn_err(CE_WARN, "!NVDIMM: flash erased by user action");
        else if (cmd == SPD_IOCTL_ENABLE_BACKUP)
            cmn_err(CE_WARN, "!NVDIMM: armed by user action");
        else if (cmd == SPD_IOCTL_DISABLE_BACKUP)
            cmn_err(CE_WARN, "!NVDIMM: disarmed by user action");
    }
    return 0;
}
