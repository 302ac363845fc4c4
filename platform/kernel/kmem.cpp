// Kernel memory: malloc underneath, with every allocation counted until it
// is freed, so that a driver that leaves memory behind after unload (or
// frees with the wrong size) shows at once. A free of an unknown address or
// with the wrong size is a driver fault: it is logged as a panic message
// and the process aborts, as the original kernel would panic.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "kernel_impl.h"
#include "plat_kernel.h"

namespace kern {

namespace {

struct kmem_table {
    std::mutex lock;
    std::unordered_map<void *, size_t> live;
    size_t bytes = 0;
};

kmem_table &table()
{
    static kmem_table *t = new kmem_table;
    return *t;
}

} // namespace

void *counted_alloc(size_t size, bool zero)
{
    void *p = zero ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
    if (p == nullptr)
        return nullptr;
    kmem_table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    t.live[p] = size;
    t.bytes += size;
    return p;
}

void counted_free(void *p, size_t size)
{
    if (p == nullptr)
        return;
    kmem_table &t = table();
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.live.find(p);
        if (it == t.live.end() || it->second != size) {
            fprintf(stderr, "panic: kmem_free(%p, %zu): %s\n", p, size,
                    it == t.live.end() ? "not allocated" : "wrong size");
            abort();
        }
        t.bytes -= size;
        t.live.erase(it);
    }
    free(p);
}

} // namespace kern

extern "C" void *kmem_alloc(size_t size, int)
{
    return kern::counted_alloc(size, false);
}

extern "C" void *kmem_zalloc(size_t size, int)
{
    return kern::counted_alloc(size, true);
}

extern "C" void kmem_free(void *buf, size_t size)
{
    kern::counted_free(buf, size);
}

extern "C" size_t plat_kernel_kmem_outstanding(size_t *count)
{
    kern::kmem_table &t = kern::table();
    std::lock_guard<std::mutex> g(t.lock);
    if (count != nullptr)
        *count = t.live.size();
    return t.bytes;
}
