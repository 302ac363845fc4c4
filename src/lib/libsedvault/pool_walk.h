/*
 * Storage pools as the library reads them: the configurations of the
 * imported pools (through libzfs) as name-value lists, walked down to
 * their leaf vdevs.
 */
#ifndef POOL_WALK_H
#define POOL_WALK_H

#include <libnvpair.h>

#include <plat/boolean.h>

/* A test of one leaf vdev; TRUE ends the walk. */
typedef boolean_t (*zpool_leaf_test_f)(nvlist_t *leaf, void *arg);

/*
 * Walks a pool configuration: under "vdev_tree", first the "spares", then
 * the "children", each level by level. TRUE when a leaf test said TRUE.
 */
boolean_t zpool_config_iter(nvlist_t *config, zpool_leaf_test_f test, void *arg);

/* 1 when the drive is a healthy leaf of an imported pool, 0 when not, -1 when the pools cannot be read. */
int is_active_pool_disk(const char *ctd_name);

#endif
