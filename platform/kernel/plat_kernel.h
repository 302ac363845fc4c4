/*
 * Control of the simulated kernel from a program (simctl, tests).
 *
 * The kernel boots by itself at the first open of one of its device nodes
 * (provider "kernel"), or when plat_kernel_boot() asks. Booting reads the
 * machine description <root>/platform/spd.json (docs/spd.md), loads the
 * driver spd (its release or DEBUG build), sets its tunables, runs its
 * _init and attaches one instance per module; each attached instance's
 * minor node becomes a node file under <root>/dev (mode 0600). Unloading
 * detaches every instance and runs _fini; device state is gone then, and
 * the next open or boot starts again from the description.
 */
#ifndef PLAT_KERNEL_H
#define PLAT_KERNEL_H

#include <stddef.h>
#include <stdint.h>

#include <plat/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Boots the kernel unless it is up. 0, or an errno value: EIO when the
 * machine description or a module image is malformed (one line naming the
 * file and the place goes to standard error), ENOENT when the driver module
 * cannot be loaded, or _init's error.
 */
int plat_kernel_boot(void);

/* Detaches every instance and runs _fini. 0, or _fini's error; 0 when not booted. */
int plat_kernel_unload(void);

/*
 * Detaches one attached instance, as a hot removal would (its node file
 * stays; opening it gives ENXIO). 0, ENXIO when it is not attached, or
 * EBUSY when its detach failed.
 */
int plat_kernel_detach(int instance);

/* Non-zero while the kernel is up. */
int plat_kernel_booted(void);

/* Bytes and allocations of kmem_* (and I2C transfer records) now outstanding. */
size_t plat_kernel_kmem_outstanding(size_t *count);

/*
 * The bus trace: while on, every prologue, epilogue, transfer, change of a
 * node's "device-type-identifier", busy-wait and sleep appends one JSON
 * object (docs/spd.md). plat_kernel_trace_take() returns what was recorded
 * since the last take, one object per line, in storage the caller frees
 * with free(); NULL when nothing was recorded.
 */
void plat_kernel_trace(int on);
char *plat_kernel_trace_take(void);

/* The virtual clock in nanoseconds. */
hrtime_t plat_kernel_now(void);

/* Address of a symbol of the loaded driver (an exported function), or NULL. */
void *plat_kernel_symbol(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* PLAT_KERNEL_H */
