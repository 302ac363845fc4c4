// Kernel locks and lists on pthreads. The kernel's lock calls cannot fail;
// a failing pthread call means a broken caller (a lock destroyed while
// held, a semaphore overflow) and panics.

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kernel_impl.h"

namespace {

void check(int rc, const char *what)
{
    if (rc != 0) {
        fprintf(stderr, "panic: %s failed: errno %d\n", what, rc);
        abort();
    }
}

list_node_t *node_of(list_t *l, void *obj)
{
    return reinterpret_cast<list_node_t *>(static_cast<char *>(obj) + l->list_offset);
}

void *object_of(list_t *l, list_node_t *n)
{
    return n == &l->list_head ? nullptr : reinterpret_cast<char *>(n) - l->list_offset;
}

} // namespace

extern "C" {

void mutex_init(kmutex_t *mp, const char *, int, void *)
{
    check(pthread_mutex_init(&mp->m, nullptr), "mutex_init");
}

void mutex_enter(kmutex_t *mp)
{
    check(pthread_mutex_lock(&mp->m), "mutex_enter");
}

void mutex_exit(kmutex_t *mp)
{
    check(pthread_mutex_unlock(&mp->m), "mutex_exit");
}

void mutex_destroy(kmutex_t *mp)
{
    check(pthread_mutex_destroy(&mp->m), "mutex_destroy");
}

void rw_init(krwlock_t *rwlp, const char *, int, void *)
{
    check(pthread_rwlock_init(&rwlp->rw, nullptr), "rw_init");
}

void rw_enter(krwlock_t *rwlp, krw_t enter_type)
{
    if (enter_type == RW_READER)
        check(pthread_rwlock_rdlock(&rwlp->rw), "rw_enter");
    else
        check(pthread_rwlock_wrlock(&rwlp->rw), "rw_enter");
}

void rw_exit(krwlock_t *rwlp)
{
    check(pthread_rwlock_unlock(&rwlp->rw), "rw_exit");
}

void rw_destroy(krwlock_t *rwlp)
{
    check(pthread_rwlock_destroy(&rwlp->rw), "rw_destroy");
}

void sema_init(ksema_t *sp, unsigned int count, const char *, int, void *)
{
    check(sem_init(&sp->s, 0, count) == 0 ? 0 : errno, "sema_init");
}

void sema_p(ksema_t *sp)
{
    while (sem_wait(&sp->s) != 0)
        check(errno == EINTR ? 0 : errno, "sema_p");
}

void sema_v(ksema_t *sp)
{
    check(sem_post(&sp->s) == 0 ? 0 : errno, "sema_v");
}

void sema_destroy(ksema_t *sp)
{
    check(sem_destroy(&sp->s) == 0 ? 0 : errno, "sema_destroy");
}

void list_create(list_t *list, size_t size, size_t offset)
{
    list->list_size = size;
    list->list_offset = offset;
    list->list_head.next = list->list_head.prev = &list->list_head;
}

void list_destroy(list_t *list)
{
    if (list->list_head.next != &list->list_head) {
        fprintf(stderr, "panic: list_destroy of a list that is not empty\n");
        abort();
    }
    list->list_head.next = list->list_head.prev = nullptr;
}

void list_insert_tail(list_t *list, void *object)
{
    list_node_t *n = node_of(list, object);
    n->prev = list->list_head.prev;
    n->next = &list->list_head;
    list->list_head.prev->next = n;
    list->list_head.prev = n;
}

void list_remove(list_t *list, void *object)
{
    list_node_t *n = node_of(list, object);
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = nullptr;
}

void *list_head(list_t *list)
{
    return object_of(list, list->list_head.next);
}

void *list_next(list_t *list, void *object)
{
    return object_of(list, node_of(list, object)->next);
}

int list_is_empty(list_t *list)
{
    return list->list_head.next == &list->list_head;
}

} // extern "C"
