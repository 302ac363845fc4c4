// The typed interface: one list per kind of the entries selected from the
// kernel's chain, and the two calls that count and read them.
//
// Locking: the global lock guards the handle and the refresh, which holds
// it for writing; each list has its own lock, held for reading while a
// list is read and for writing while its contents are replaced. A refresh
// builds all new lists first and then swaps each one in under its write
// lock, so a reader sees a list either as it was or complete. Readers do
// not take the global lock: they read private copies of the headers, which
// the platform allows on any thread while another updates the chain.

#include "ovks_impl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ovks {

namespace {

pthread_rwlock_t global_lock = PTHREAD_RWLOCK_INITIALIZER;
std::atomic<kstat_ctl_t *> typed_kc{nullptr}; // set under global_lock held for writing

#define OVKS_CHAIN(kind) {nullptr, PTHREAD_RWLOCK_INITIALIZER, 0, kind}
ovks_entry_chain_t chains[OVKS_NKINDS] = {
    OVKS_CHAIN(0),  OVKS_CHAIN(1),  OVKS_CHAIN(2),  OVKS_CHAIN(3),  OVKS_CHAIN(4),  OVKS_CHAIN(5),
    OVKS_CHAIN(6),  OVKS_CHAIN(7),  OVKS_CHAIN(8),  OVKS_CHAIN(9),  OVKS_CHAIN(10), OVKS_CHAIN(11),
    OVKS_CHAIN(12), OVKS_CHAIN(13), OVKS_CHAIN(14), OVKS_CHAIN(15), OVKS_CHAIN(16),
};
#undef OVKS_CHAIN

class Locked {
public:
    Locked(pthread_rwlock_t *lk, bool write) : lk_(lk)
    {
        if (write)
            pthread_rwlock_wrlock(lk_);
        else
            pthread_rwlock_rdlock(lk_);
    }
    ~Locked() { pthread_rwlock_unlock(lk_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pthread_rwlock_t *lk_;
};

void free_entries(ovks_entry_t *e)
{
    while (e != nullptr) {
        ovks_entry_t *next = e->next;
        std::free(e->ks.ks_data);
        delete e;
        e = next;
    }
}

struct NewList {
    ovks_entry_t *head = nullptr;
    uint32_t ecnt = 0;
};

void push_head(NewList &l, const kstat_t *ks)
{
    auto *e = new (std::nothrow) ovks_entry_t;
    if (e == nullptr)
        return; // the entry is dropped
    e->prev = nullptr;
    e->next = l.head;
    e->ks = *ks;
    e->ks.ks_data = nullptr;
    e->ks.ks_next = nullptr;
    if (l.head != nullptr)
        l.head->prev = e;
    l.head = e;
    l.ecnt++;
}

// Replaces every list by the entries of the handle's chain, each placed at
// the head of its list (so a list holds them in reverse chain order).
void rebuild(kstat_ctl_t *kc)
{
    NewList lists[OVKS_NKINDS];
    for (kstat_t *ks = kc->kc_chain; ks != nullptr; ks = ks->ks_next) {
        int kind = ovks_filter_match(ks);
        if (kind >= 0)
            push_head(lists[kind], ks);
    }
    for (int k = 0; k < OVKS_NKINDS; k++) {
        ovks_entry_t *old;
        {
            Locked w(&chains[k].lk, true);
            old = chains[k].head;
            chains[k].head = lists[k].head;
            chains[k].ecnt = lists[k].ecnt;
        }
        free_entries(old);
    }
}

// The handle, opened now when it is not yet; call with global_lock held
// for writing. NULL when the kernel statistics cannot be opened.
kstat_ctl_t *open_locked()
{
    kstat_ctl_t *kc = typed_kc.load();
    if (kc != nullptr)
        return kc;
    kc = kstat_open();
    if (kc == nullptr)
        return nullptr;
    rebuild(kc);
    typed_kc.store(kc);
    return kc;
}

kstat_ctl_t *handle()
{
    kstat_ctl_t *kc = typed_kc.load();
    if (kc != nullptr)
        return kc;
    Locked w(&global_lock, true);
    return open_locked();
}

ovks_entry_chain_t &chain_of(int kind)
{
    return chains[kind == OVKS_CPU_XSTAT ? OVKS_CPU_STAT : kind];
}

bool valid(const ovks_ctl_t *ctl)
{
    return ctl != nullptr && ctl->type < OVKS_NKINDS;
}

} // namespace

void typed_open()
{
    Locked w(&global_lock, true);
    open_locked();
}

void typed_close()
{
    Locked w(&global_lock, true);
    kstat_ctl_t *kc = typed_kc.exchange(nullptr);
    if (kc == nullptr)
        return;
    for (auto &c : chains) {
        Locked lw(&c.lk, true);
        free_entries(c.head);
        c.head = nullptr;
        c.ecnt = 0;
    }
    kstat_close(kc);
}

} // namespace ovks

using namespace ovks;

extern "C" int32_t ovks_get_count(ovks_ctl_t *ctl)
{
    if (!valid(ctl))
        return -1;
    Locked w(&global_lock, true);
    kstat_ctl_t *kc = open_locked();
    if (kc == nullptr)
        return -1;
    kid_t changed = kstat_chain_update(kc);
    if (changed == -1)
        return -1;
    if (changed > 0)
        rebuild(kc);
    ovks_entry_chain_t &c = chain_of(ctl->type);
    Locked r(&c.lk, false);
    ctl->count = c.ecnt;
    return 0;
}

extern "C" int32_t ovks_get_data(ovks_ctl_t *ctl, void *buf, uint32_t buflen)
{
    if (!valid(ctl))
        return -1;
    kstat_ctl_t *kc = handle();
    if (kc == nullptr)
        return -1;
    int kind = ctl->type;
    size_t size = record_size(kind);
    ovks_entry_chain_t &c = chain_of(kind);
    Locked r(&c.lk, false);
    if ((uint64_t)buflen < (uint64_t)size * c.ecnt || (buf == nullptr && c.ecnt > 0))
        return -2;
    auto *rec = static_cast<unsigned char *>(buf);
    for (ovks_entry_t *e = c.head; e != nullptr; e = e->next, rec += size) {
        std::memset(rec, 0, size);
        if (!decode(kc, &e->ks, kind, rec))
            return -3;
    }
    ctl->count = c.ecnt;
    return 0;
}
