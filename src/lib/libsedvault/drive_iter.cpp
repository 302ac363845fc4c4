// The drive iterator.
//
// The creating thread takes the semaphore before it starts each drive
// thread; a drive thread gives it back when its callback is done. Each
// started thread is queued for the waiter, which joins them in order and
// counts failures. The end marker is allocated before any drive thread
// starts, so the waiter can always be told to stop; a drive thread that
// cannot start gives the semaphore back and is not queued.

#include "drive_iter.h"

#include <plat/dkio.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat_dev.h"
#include "tcg_debug.h"

// Runs a callback over the fixed drives that libdiskmgt lists, with one pthread per drive. iterate
// sets up the semaphore, the queue and the waiter; start_drive turns a descriptor into a started
// and queued thread; per_disk_thread checks the name and the node before it calls back. A drive's
// result travels as its thread's exit value, 0 or 1, through the waiter's join into iterate's
// return value. The semaphore and the queue live on iterate's stack, so the waiter must be joined
// before they are destroyed.
tcg_thread_create_fn_t tcg_thread_create_fn = pthread_create;

namespace {

constexpr int default_sema_count = 25;

// Unset, non-numeric, zero and negative values fall back to the default: "8" gives 8, "abc" parses
// as 0 and gives 25.
int sema_count()
{
    const char *v = getenv("TCG_SEMA_COUNT");
    int n = v != nullptr ? atoi(v) : 0;
    return n < 1 ? default_sema_count : n;
}

void *per_disk_thread(void *p)
{
    auto *pdd = static_cast<per_disk_data_t *>(p);
    intptr_t value = 0;
    // A name that is no ctd name leaves value at 0: no callback and no failure, even with
    // pdd_absent_fails set.
    if (is_ctd_disk_name(pdd->pdd_ctd_name)) {
        if (is_disk_present(pdd->pdd_ctd_name)) {
            value = pdd->pdd_func(pdd->pdd_ctd_name, pdd->pdd_data) == CTDNAME_ITERATOR_TERMINATE ? 1 : 0;
        } else if (pdd->pdd_absent_fails) {
            tcg_debug_printf("tcg_named_disk_iterator: %s is listed but absent: not reached\n", pdd->pdd_ctd_name);
            value = 1;
        }
    }
    dm_free_name(pdd->pdd_ctd_name);
    dm_free_descriptors(pdd->pdd_aliases);
    // Must come before free(pdd), which holds the semaphore pointer. Once posted, the creating
    // thread may start the next drive while this thread is still finishing.
    sem_post(pdd->pdd_sp);
    free(pdd);
    return reinterpret_cast<void *>(value);
}

void enqueue(waiter_data_t *wd, waiter_item_t *item)
{
    pthread_mutex_lock(&wd->wd_lock);
    item->wi_link = nullptr;
    if (wd->wd_tail != nullptr)
        wd->wd_tail->wi_link = item;
    else
        wd->wd_list = item;
    wd->wd_tail = item;
    pthread_cond_signal(&wd->wd_cond);
    pthread_mutex_unlock(&wd->wd_lock);
}

void *waiter_thread(void *p)
{
    auto *wd = static_cast<waiter_data_t *>(p);
    intptr_t failed = 0;
    for (;;) {
        pthread_mutex_lock(&wd->wd_lock);
        // The loop covers spurious wakeups, and an item queued before the waiter got here is seen
        // without any signal.
        while (wd->wd_list == nullptr)
            pthread_cond_wait(&wd->wd_cond, &wd->wd_lock);
        waiter_item_t *item = wd->wd_list;
        wd->wd_list = item->wi_link;
        // With a stale tail, the next enqueue would link its item behind a freed one and leave
        // wd_list null, so the waiter would sleep forever.
        if (wd->wd_list == nullptr)
            wd->wd_tail = nullptr;
        pthread_mutex_unlock(&wd->wd_lock);
        // The queue is first in, first out, so the marker surfaces only after the drive threads
        // queued before it have been joined.
        if (item->wi_last_item) {
            free(item);
            return reinterpret_cast<void *>(failed);
        }
        void *value = nullptr;
        if (pthread_join(item->wi_tid, &value) != 0 || value == reinterpret_cast<void *>(1))
            failed = 1;
        free(item);
    }
}

// passed_over leaves the result alone; failed counts against it but the loop goes on; stop counts
// and ends the loop.
enum class started { yes, passed_over, failed, stop };

// Starts the thread of one drive and queues it for the waiter.
started start_drive(dm_descriptor_t drive, ctdname_iter_f func, void *arg, sem_t *sem, waiter_data_t *wd,
                    boolean_t absent_fails)
{
    int err = 0;
    dm_descriptor_t *aliases = dm_get_associated_descriptors(drive, DM_ALIAS, &err);
    char *name = aliases != nullptr && err == 0 && aliases[0] != 0 ? dm_get_name(aliases[0], &err) : nullptr;
    if (name == nullptr || err != 0) {
        dm_free_name(name);
        dm_free_descriptors(aliases);
        return started::passed_over; // a drive without an alias
    }
    auto *pdd = static_cast<per_disk_data_t *>(calloc(1, sizeof(per_disk_data_t)));
    if (pdd == nullptr) {
        dm_free_name(name);
        dm_free_descriptors(aliases);
        return started::stop;
    }
    *pdd = {name, func, arg, aliases, sem, absent_fails};
    // sem_wait can return early when a signal interrupts it; going on without the count would let
    // too many threads run.
    while (sem_wait(sem) != 0) {
    }
    // Allocated before the thread starts, so a running thread can always be queued and joined.
    auto *item = static_cast<waiter_item_t *>(calloc(1, sizeof(waiter_item_t)));
    int created = item == nullptr ? ENOMEM : tcg_thread_create_fn(&item->wi_tid, nullptr, per_disk_thread, pdd);
    if (created != 0) {
        tcg_debug_printf("tcg_named_disk_iterator: cannot start the thread of %s\n", name);
        free(item);
        dm_free_name(name);
        dm_free_descriptors(aliases);
        free(pdd);
        sem_post(sem);
        return item == nullptr ? started::stop : started::failed;
    }
    // The running thread now owns pdd, name and aliases and may already have freed them; only item
    // may still be used here.
    enqueue(wd, item);
    return started::yes;
}

// A non-empty text of digits (hexadecimal ones when hex).
bool all_digits(const std::string &s, bool hex = false)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!(hex ? isxdigit((unsigned char)c) : isdigit((unsigned char)c)))
            return false;
    return true;
}

} // namespace

boolean_t is_ctd_disk_name(const char *name)
{
    if (name == nullptr)
        return B_FALSE;
    std::string s = name;
    for (const char *prefix : {"/dev/dsk/", "/dev/rdsk/"})
        if (s.rfind(prefix, 0) == 0) {
            s = s.substr(strlen(prefix));
            break;
        }
    if (s.size() < 2 || s[0] != 'c')
        return B_FALSE;
    size_t i = 1;
    while (i < s.size() && isdigit((unsigned char)s[i]))
        i++;
    // Rejects a missing controller number ("cd0") and a name that ends after it ("c12").
    if (i == 1 || i == s.size())
        return B_FALSE;
    std::string rest = s.substr(i + 1);
    if (s[i] == 'd')
        return all_digits(rest) ? B_TRUE : B_FALSE; // c#d#
    if (s[i] != 't' || rest.size() > 256)
        return B_FALSE;
    // The last 'd' is the separator, since 'd' is also a hex digit: "c1t50ad3d0" splits into
    // target "50ad3" and disk "0".
    size_t d = rest.rfind('d');
    if (d == std::string::npos)
        return B_FALSE;
    // c#t#d# (a decimal target is a hexadecimal one too), or c#t<hex>d#
    return all_digits(rest.substr(0, d), true) && all_digits(rest.substr(d + 1)) ? B_TRUE : B_FALSE;
}

boolean_t is_disk_present(const char *ctd_name)
{
    std::string path = std::string("/dev/rdsk/") + ctd_name + "p0";
    int fd = plat_open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return B_FALSE;
    struct dk_cinfo info;
    // Opening the node is not enough; the ioctl must succeed too, though its answer is not looked
    // at.
    bool ok = plat_ioctl(fd, DKIOCINFO, (intptr_t)&info) == 0;
    plat_close(fd);
    return ok ? B_TRUE : B_FALSE;
}

namespace {

int iterate(ctdname_iter_f func, void *arg, boolean_t absent_fails)
{
    sem_t sem;
    if (sem_init(&sem, 0, (unsigned)sema_count()) != 0)
        return -1;
    waiter_data_t wd;
    pthread_mutex_init(&wd.wd_lock, nullptr);
    pthread_cond_init(&wd.wd_cond, nullptr);
    wd.wd_list = wd.wd_tail = nullptr;
    int filter[] = {DM_DT_FIXED, DM_FILTER_END};
    int err = 0, ret = -1;
    dm_descriptor_t *drives = dm_get_descriptors(DM_DRIVE, filter, &err);
    auto *end = static_cast<waiter_item_t *>(calloc(1, sizeof(waiter_item_t)));
    pthread_t waiter;
    // The waiter is created last, so a failed earlier check leaves no thread that needs stopping,
    // and ret stays -1.
    if (drives != nullptr && err == 0 && end != nullptr &&
        pthread_create(&waiter, nullptr, waiter_thread, &wd) == 0) {
        // A drive whose thread could not start was not handled: it counts as failed.
        bool not_handled = false;
        for (dm_descriptor_t *d = drives; *d != 0; d++) {
            started s = start_drive(*d, func, arg, &sem, &wd, absent_fails);
            not_handled = not_handled || s == started::failed || s == started::stop;
            if (s == started::stop)
                break;
        }
        // Reached after a stop as well, because the waiter ends only on this marker.
        end->wi_last_item = B_TRUE;
        enqueue(&wd, end);
        end = nullptr; // the waiter frees it
        void *failed = nullptr;
        ret = pthread_join(waiter, &failed) != 0 || failed != nullptr || not_handled ? 1 : 0;
    }
    free(end);
    dm_free_descriptors(drives);
    pthread_cond_destroy(&wd.wd_cond);
    pthread_mutex_destroy(&wd.wd_lock);
    sem_destroy(&sem);
    return ret;
}

} // namespace

int tcg_named_disk_iterator(ctdname_iter_f func, void *arg)
{
    return iterate(func, arg, B_FALSE);
}

// Callbacks run concurrently and share arg, so a callback that changes it must do its own locking.
int tcg_key_change_iterator(ctdname_iter_f func, void *arg)
{
    return iterate(func, arg, B_TRUE);
}
