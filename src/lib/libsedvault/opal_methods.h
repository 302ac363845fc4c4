/*
 * The Opal v2 method calls: one function per step of the state machines,
 * each a fixed token stream (TCG Core and Opal SSC 2.0 UIDs), possibly with
 * a credential taken from the handle. Every function returns the call's
 * status.
 */
#ifndef OPAL_METHODS_H
#define OPAL_METHODS_H

#include "tcg_drive.h"

int open_admin_session(tcg_drv_data_t *drv);
int open_msid_locking_session(tcg_drv_data_t *drv);
int open_psid_locking_session(tcg_drv_data_t *drv);
int open_master_admin_locking_session(tcg_drv_data_t *drv);
int open_user1_locking_session(tcg_drv_data_t *drv);
int open_sp_locking_session(tcg_drv_data_t *drv);
int open_sp_locking_common(tcg_drv_data_t *drv, const slice_t *credential, const char *description);

int get_msid(tcg_drv_data_t *drv);
int set_sid(tcg_drv_data_t *drv, const slice_t *credential, const char *description);
int set_sid_from_master(tcg_drv_data_t *drv);
int set_sid_from_new(tcg_drv_data_t *drv);
int set_admin1_password(tcg_drv_data_t *drv);
int set_admin1_to_new(tcg_drv_data_t *drv);
int enable_user1_password(tcg_drv_data_t *drv);
int change_user1_password(tcg_drv_data_t *drv);
int set_data_store_write(tcg_drv_data_t *drv);
int set_data_store_read(tcg_drv_data_t *drv);
int enable_global_rwlock(tcg_drv_data_t *drv);
/* The global range's read and write locks enabled and its data left readable. */
int enable_global_rwlock_unlocked(tcg_drv_data_t *drv);
/* Reads whether the global range's read and write locks are enabled (odd_range_lock_enabled). */
int get_global_rwlock_enabled(tcg_drv_data_t *drv);
int lock_global(tcg_drv_data_t *drv);
int unlock_global(tcg_drv_data_t *drv);
int set_data_store(tcg_drv_data_t *drv);
int retrieve_locking_uid(tcg_drv_data_t *drv);
int erase_with_locking_uid(tcg_drv_data_t *drv);
int revert_tper(tcg_drv_data_t *drv);
int active_locking_request(tcg_drv_data_t *drv);
int disable_locking_request(tcg_drv_data_t *drv);
int disable_locking_with_erase(tcg_drv_data_t *drv);

/* The reply callbacks. */
struct opal_v2_packet;
int cb_msid(struct opal_v2_packet *packet, slice_t *reply);
int cb_retrieve_locking_uid(struct opal_v2_packet *packet, slice_t *reply);
int cb_rwlock_enabled(struct opal_v2_packet *packet, slice_t *reply);

#endif
