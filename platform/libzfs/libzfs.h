/*
 * libzfs: the storage pools of the machine, as far as their users here
 * need them: the imported pools one by one, a pool opened by name, and a
 * pool's configuration as a name-value list.
 *
 * The pools come from <root>/platform/zpools.json, read once by
 * libzfs_init (docs/zpools.md). A file that says "unavailable", a missing
 * or malformed file make libzfs_init fail (NULL; a malformed file is named
 * on standard error). A handle serves one thread at a time; handles of
 * several threads are independent.
 */
#ifndef PLAT_LIBZFS_H
#define PLAT_LIBZFS_H

#include <libnvpair.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct libzfs_handle libzfs_handle_t;
typedef struct zpool_handle zpool_handle_t;

/* Called once per imported pool with a new handle, which the callback closes; non-zero stops the walk. */
typedef int (*zpool_iter_f)(zpool_handle_t *zhp, void *arg);

/* A new handle on the machine's pools, or NULL when they cannot be read. */
libzfs_handle_t *libzfs_init(void);
void libzfs_fini(libzfs_handle_t *hdl);

/* Runs func for each imported pool in the file's order: 0, or the first non-zero answer. */
int zpool_iter(libzfs_handle_t *hdl, zpool_iter_f func, void *arg);
/* The imported pool of that name, or NULL. */
zpool_handle_t *zpool_open_canfail(libzfs_handle_t *hdl, const char *pool);
void zpool_close(zpool_handle_t *zhp);
/*
 * The pool's configuration, owned by the handle (valid until zpool_close).
 * oldconfig, when given, is set to the configuration the pool had before
 * its last change (owned likewise), or NULL when the file gives none.
 */
nvlist_t *zpool_get_config(zpool_handle_t *zhp, nvlist_t **oldconfig);
const char *zpool_get_name(zpool_handle_t *zhp);

#ifdef __cplusplus
}
#endif

#endif
