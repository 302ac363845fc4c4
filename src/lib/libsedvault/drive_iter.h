/*
 * The drive iterator: a callback for every fixed drive of the machine, each
 * in a thread of its own, at most TCG_SEMA_COUNT (default 25) at a time
 * under a counting semaphore; a waiter thread joins the drive threads in
 * the order they were started. Every thread started has been joined when
 * the iterator returns. A callback answering 1 marks its drive as failed;
 * the iteration never stops early.
 */
#ifndef DRIVE_ITER_H
#define DRIVE_ITER_H

#include <pthread.h>
#include <semaphore.h>

#include <plat/boolean.h>

#include "libdiskmgt.h"

typedef enum ctdname_iter_state {
    CTDNAME_ITERATOR_CONTINUE = 0,
    CTDNAME_ITERATOR_TERMINATE = 1
} ctdname_iter_state_t;

typedef ctdname_iter_state_t (*ctdname_iter_f)(char *ctd_name, void *arg);

/* One started drive thread's work; the thread owns and frees it. */
typedef struct per_disk_data {
    char *pdd_ctd_name;
    ctdname_iter_f pdd_func;
    void *pdd_data;
    dm_descriptor_t *pdd_aliases;
    sem_t *pdd_sp;
    boolean_t pdd_absent_fails; /* a listed drive whose node is absent counts as failed */
} per_disk_data_t;

typedef struct waiter_item {
    struct waiter_item *wi_link;
    pthread_t wi_tid;      /* the thread to join */
    boolean_t wi_last_item; /* the end marker */
} waiter_item_t;

typedef struct waiter_data {
    pthread_mutex_t wd_lock;
    pthread_cond_t wd_cond;
    waiter_item_t *wd_list; /* head: the next thread to join */
    waiter_item_t *wd_tail;
} waiter_data_t;

/*
 * 0 when every callback answered 0, 1 when any answered 1, -1 when the
 * drives cannot be listed. A listed drive whose node is absent is passed
 * over.
 */
int tcg_named_disk_iterator(ctdname_iter_f func, void *arg);
/*
 * The iterator of the key changes: the same, except that a listed drive
 * whose node is absent counts as failed (its callback does not run). Such
 * a drive may hold a key that the change would otherwise drop.
 */
int tcg_key_change_iterator(ctdname_iter_f func, void *arg);

/* Whether a name is a ctd disk name, with or without /dev/dsk/ or /dev/rdsk/ in front. */
boolean_t is_ctd_disk_name(const char *name);
/* Whether /dev/rdsk/<ctd>p0 opens and answers DKIOCINFO. */
boolean_t is_disk_present(const char *ctd_name);

/* How drive threads are started (tests make it fail). */
typedef int (*tcg_thread_create_fn_t)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
extern tcg_thread_create_fn_t tcg_thread_create_fn;

#endif
