// The DDI/DKI services a leaf driver calls: soft state, device-node
// queries, properties, minor nodes, user copies, data models and
// credentials. Memory the driver gets through these (soft-state items,
// property arrays) is counted as kmem, so a leak shows after unload.

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel_impl.h"

namespace {

// The soft-state anchor: item size and a growable array of items.
struct soft_state {
    size_t size;
    // Capacity of items, not the number in use. A null slot is a free item number.
    size_t n;
    void **items;
    // Guards n, items and the slots, because grow() replaces the whole array while other threads
    // may be looking items up.
    pthread_mutex_t lock;
};

// Makes index want valid by doubling the capacity: with n = 4 and want = 9 it goes to 8, then 16.
// The caller holds the lock, or is the only one that knows ss. On failure the old array stays in
// place.
bool grow(soft_state *ss, size_t want)
{
    size_t n = ss->n ? ss->n : 1;
    while (n <= want)
        n *= 2;
    // Zeroed memory matters here: the slots beyond the copied ones must read as free.
    void **items = static_cast<void **>(kern::counted_alloc(n * sizeof(void *), true));
    if (items == nullptr)
        return false;
    if (ss->items != nullptr) {
        memcpy(items, ss->items, ss->n * sizeof(void *));
        // The free needs the size the old array was allocated with, so ss->n may change only after
        // this.
        kern::counted_free(ss->items, ss->n * sizeof(void *));
    }
    ss->items = items;
    ss->n = n;
    return true;
}

// A property array handed out by a lookup: its size precedes the data.
struct prop_block {
    // Size of the whole block including this header, which ddi_prop_free() needs for the counted
    // free.
    size_t bytes;
    alignas(int) int data[1];
};

// A checked copy through a pipe: write(2) and read(2) fail with EFAULT on a
// bad address as the kernel's own copy does. Each piece fits the pipe, so
// the write never blocks.
bool pipe_copy(const void *from, void *to, size_t n)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    const char *src = static_cast<const char *>(from);
    char *dst = static_cast<char *>(to);
    bool ok = true;
    while (ok && n > 0) {
        size_t piece = n < PIPE_BUF ? n : PIPE_BUF;
        // The && keeps a failed write from reaching the read, which would block on an empty pipe
        // whose write end is still open. Each round drains what it wrote, so the next piece finds
        // the pipe empty.
        ok = write(p[1], src, piece) == (ssize_t)piece && read(p[0], dst, piece) == (ssize_t)piece;
        src += piece;
        dst += piece;
        n -= piece;
    }
    close(p[0]);
    close(p[1]);
    return ok;
}

// The caller's memory, checked: process_vm_readv/writev on our own process,
// or the pipe where the host lacks them (a user-mode emulator answers ENOSYS).
bool user_copy(const void *from, void *to, size_t n, bool to_user)
{
    struct iovec local, remote;
    ssize_t done;
    // The local side is the driver's buffer in both directions and the remote side the caller's;
    // only the call decides which way the bytes go.
    if (to_user) {
        local = {const_cast<void *>(from), n};
        remote = {to, n};
        done = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    } else {
        local = {to, n};
        remote = {const_cast<void *>(from), n};
        done = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    }
    // Only a missing system call leads to the pipe. Any other error, such as EFAULT, is the answer
    // itself and fails below.
    if (done < 0 && errno == ENOSYS)
        return pipe_copy(from, to, n);
    return done == (ssize_t)n;
}

} // namespace

extern "C" {

dev_t makedevice(major_t major, minor_t minor)
{
    // The cast comes before the shift because major_t has 32 bits and cannot be shifted by 32.
    // Major 3 and minor 5 give 0x300000005.
    return ((dev_t)major << 32) | minor;
}

major_t getmajor(dev_t dev)
{
    return (major_t)(dev >> 32);
}

minor_t getminor(dev_t dev)
{
    return (minor_t)(dev & 0xffffffffu);
}

int nodev(void)
{
    return ENXIO;
}

int nulldev(void)
{
    return 0;
}

int ddi_quiesce_not_needed(dev_info_t *)
{
    return DDI_SUCCESS;
}

int ddi_prop_op(dev_t, dev_info_t *, int, int, const char *, void *, int *)
{
    return DDI_PROP_NOT_FOUND;
}

int ddi_soft_state_init(void **state_p, size_t size, size_t n_items)
{
    if (state_p == nullptr || size == 0)
        return EINVAL;
    auto *ss = static_cast<soft_state *>(kern::counted_alloc(sizeof(soft_state), true));
    if (ss == nullptr)
        return ENOMEM;
    ss->size = size;
    pthread_mutex_init(&ss->lock, nullptr);
    // grow() takes an index, not a count: n_items = 5 asks for index 4 and yields 8 slots, while 0
    // still yields one slot.
    if (!grow(ss, n_items ? n_items - 1 : 0)) {
        kern::counted_free(ss, sizeof(soft_state));
        return ENOMEM;
    }
    *state_p = ss;
    return 0;
}

int ddi_soft_state_zalloc(void *state, int item)
{
    auto *ss = static_cast<soft_state *>(state);
    if (ss == nullptr || item < 0)
        return DDI_FAILURE;
    // The item number is taken as an instance number here, so that the node's fault switch can
    // make the allocation fail.
    dev_info_t *dip = kern::instance_node(item);
    if (dip != nullptr && dip->faults.fail_soft_state)
        return DDI_FAILURE;
    pthread_mutex_lock(&ss->lock);
    int rc = DDI_FAILURE;
    // The range test comes first, so the array grows only for an item beyond it and the slot is
    // read only once it exists. An item that is already allocated is kept, and the call fails.
    if (((size_t)item < ss->n || grow(ss, (size_t)item)) && ss->items[item] == nullptr) {
        ss->items[item] = kern::counted_alloc(ss->size, true);
        rc = ss->items[item] != nullptr ? DDI_SUCCESS : DDI_FAILURE;
    }
    pthread_mutex_unlock(&ss->lock);
    return rc;
}

void *ddi_get_soft_state(void *state, int item)
{
    auto *ss = static_cast<soft_state *>(state);
    if (ss == nullptr || item < 0)
        return nullptr;
    pthread_mutex_lock(&ss->lock);
    // The lock covers the lookup, not the item: the caller must keep others from freeing it while
    // in use. Growing moves only the pointer array, so item addresses stay valid.
    void *p = (size_t)item < ss->n ? ss->items[item] : nullptr;
    pthread_mutex_unlock(&ss->lock);
    return p;
}

void ddi_soft_state_free(void *state, int item)
{
    auto *ss = static_cast<soft_state *>(state);
    if (ss == nullptr || item < 0)
        return;
    pthread_mutex_lock(&ss->lock);
    if ((size_t)item < ss->n && ss->items[item] != nullptr) {
        kern::counted_free(ss->items[item], ss->size);
        // Clearing the slot lets the number be allocated again and turns a second free into a
        // no-op.
        ss->items[item] = nullptr;
    }
    pthread_mutex_unlock(&ss->lock);
}

// Items still allocated stay counted: a driver that never freed them leaks.
void ddi_soft_state_fini(void **state_p)
{
    if (state_p == nullptr || *state_p == nullptr)
        return;
    auto *ss = static_cast<soft_state *>(*state_p);
    // The lock is destroyed without being taken, so no other thread may still be using this state.
    pthread_mutex_destroy(&ss->lock);
    kern::counted_free(ss->items, ss->n * sizeof(void *));
    kern::counted_free(ss, sizeof(soft_state));
    *state_p = nullptr;
}

int ddi_get_instance(dev_info_t *dip)
{
    return dip->instance;
}

dev_info_t *ddi_get_parent(dev_info_t *dip)
{
    return dip->parent;
}

const char *ddi_driver_name(dev_info_t *dip)
{
    // The pointer leads into the node's own string and is valid only as long as that string is
    // unchanged.
    return dip->driver.c_str();
}

void ddi_report_dev(dev_info_t *)
{
}

int ddi_prop_get_int(dev_t, dev_info_t *dip, uint_t flags, const char *name, int defvalue)
{
    {
        // The node's lock is released at the end of this block, before the driver's properties are
        // consulted. Of an array property the first element is returned.
        std::lock_guard<std::mutex> g(dip->props_lock);
        auto it = dip->props.find(name);
        if (it != dip->props.end())
            return it->second.front();
    }
    if (!(flags & DDI_PROP_DONTPASS))
        if (const std::vector<int> *v = kern::driver_property(name))
            return v->front();
    return defvalue;
}

int ddi_prop_lookup_int_array(dev_t, dev_info_t *dip, uint_t flags, const char *name, int **datap,
                              uint_t *nelementsp)
{
    std::vector<int> values;
    {
        std::lock_guard<std::mutex> g(dip->props_lock);
        auto it = dip->props.find(name);
        if (it != dip->props.end())
            values = it->second;
    }
    // An empty array on the node counts as absent, so the driver's property is tried next.
    if (values.empty() && !(flags & DDI_PROP_DONTPASS))
        if (const std::vector<int> *v = kern::driver_property(name))
            values = *v;
    if (values.empty())
        return DDI_PROP_NOT_FOUND;
    // With data at offset 8, three values need 8 + 12 = 20 bytes.
    size_t bytes = offsetof(prop_block, data) + values.size() * sizeof(int);
    auto *b = static_cast<prop_block *>(kern::counted_alloc(bytes, false));
    // Running out of memory looks like a missing property to the caller, and the output arguments
    // stay untouched.
    if (b == nullptr)
        return DDI_PROP_NOT_FOUND;
    b->bytes = bytes;
    memcpy(b->data, values.data(), values.size() * sizeof(int));
    *datap = b->data;
    *nelementsp = (uint_t)values.size();
    return DDI_PROP_SUCCESS;
}

void ddi_prop_free(void *data)
{
    if (data == nullptr)
        return;
    // Steps back from the data to the block's header, so only pointers from
    // ddi_prop_lookup_int_array() may be passed.
    auto *b = reinterpret_cast<prop_block *>(static_cast<char *>(data) - offsetof(prop_block, data));
    kern::counted_free(b, b->bytes);
}

int ddi_prop_update_int(dev_t, dev_info_t *dip, const char *name, int data)
{
    {
        std::lock_guard<std::mutex> g(dip->props_lock);
        // Creates the property or replaces its whole array with this one value.
        dip->props[name] = {data};
    }
    if (strcmp(name, kern::dti_property) == 0)
        kern::trace_event("dti", ",\"instance\":" + std::to_string(dip->instance) +
                                     ",\"dti\":" + std::to_string(data));
    return DDI_PROP_SUCCESS;
}

int ddi_create_minor_node(dev_info_t *dip, const char *name, int, minor_t minor, const char *, int)
{
    if (name == nullptr || dip->faults.fail_minor_node)
        return DDI_FAILURE;
    // Names are not checked for duplicates; ddi_remove_minor_node() drops every entry with the
    // given name.
    dip->minors.push_back({name, minor});
    return DDI_SUCCESS;
}

void ddi_remove_minor_node(dev_info_t *dip, const char *name)
{
    if (name == nullptr) {
        dip->minors.clear();
        return;
    }
    // erase() returns the entry after the removed one, so the iterator advances only when nothing
    // was erased.
    for (auto it = dip->minors.begin(); it != dip->minors.end();)
        it = it->name == name ? dip->minors.erase(it) : it + 1;
}

int ddi_copyin(const void *buf, void *driverbuf, size_t cn, int flags)
{
    // An empty copy succeeds without looking at either pointer.
    if (cn == 0)
        return 0;
    if (flags & FKIOCTL) {
        memcpy(driverbuf, buf, cn);
        return 0;
    }
    // On failure part of driverbuf may already be overwritten, since the pipe copies piece by
    // piece.
    return user_copy(buf, driverbuf, cn, false) ? 0 : -1;
}

int ddi_copyout(const void *driverbuf, void *buf, size_t cn, int flags)
{
    if (cn == 0)
        return 0;
    if (flags & FKIOCTL) {
        memcpy(buf, driverbuf, cn);
        return 0;
    }
    return user_copy(driverbuf, buf, cn, true) ? 0 : -1;
}

uint_t ddi_model_convert_from(uint_t model)
{
    // The mask drops the other mode bits: 0x00100001 becomes 0x00100000, which is ILP32. In a
    // 32-bit build that is the native model, so no conversion is reported.
    if ((model & DATAMODEL_MASK) == DATAMODEL_ILP32 && DATAMODEL_NATIVE != DATAMODEL_ILP32)
        return DDI_MODEL_ILP32;
    return DDI_MODEL_NONE;
}

int drv_priv(cred_t *cr)
{
    // A null credential counts as unprivileged, whereas crgetuid() requires a valid one.
    return cr != nullptr && cr->privileged ? 0 : EPERM;
}

uid_t crgetuid(const cred_t *cr)
{
    return cr->uid;
}

} // extern "C"
