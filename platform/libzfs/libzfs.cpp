// The pools of the machine behind the libzfs calls. A library handle holds
// its own reading of the pools file; a pool handle shares its pool's
// configuration with the library handle.

#include "libzfs.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "zpools_file.h"

// libzfs_init loads the pools into a new handle; zpool_iter and zpool_open_canfail pass over pools
// that are not imported and copy a descriptor into a new zpool_handle. The getters answer with
// pointers into that copy, valid until zpool_close. Because the copy shares ownership of its
// configurations, it outlives libzfs_fini.
struct libzfs_handle {
    plat::zpools_file file;
};

struct zpool_handle {
    plat::zpool_desc pool;
};

extern "C" {

libzfs_handle_t *libzfs_init(void)
{
    auto *h = new (std::nothrow) libzfs_handle;
    if (h == nullptr)
        return nullptr;
    std::string why;
    // load_zpools_file catches a failed allocation only around its member checks; one thrown
    // earlier, while the path is built, must not leave through the C interface.
    try {
        if (!plat::load_zpools_file(h->file, why)) {
            fprintf(stderr, "libzfs: %s\n", why.c_str());
            delete h;
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        delete h;
        return nullptr;
    }
    // A file marked unavailable loads without error, so it is turned away here, with no message.
    if (h->file.unavailable) {
        delete h;
        return nullptr;
    }
    return h;
}

void libzfs_fini(libzfs_handle_t *hdl)
{
    delete hdl;
}

int zpool_iter(libzfs_handle_t *hdl, zpool_iter_f func, void *arg)
{
    if (hdl == nullptr || func == nullptr)
        return -1;
    for (const auto &p : hdl->file.pools) {
        if (!p.imported)
            continue;
        auto *z = new (std::nothrow) zpool_handle{p};
        if (z == nullptr)
            return -1;
        int ret = func(z, arg);
        if (ret != 0)
            return ret;
    }
    return 0;
}

zpool_handle_t *zpool_open_canfail(libzfs_handle_t *hdl, const char *pool)
{
    if (hdl == nullptr || pool == nullptr)
        return nullptr;
    for (const auto &p : hdl->file.pools)
        if (p.imported && p.name == pool)
            return new (std::nothrow) zpool_handle{p};
    return nullptr;
}

void zpool_close(zpool_handle_t *zhp)
{
    delete zhp;
}

nvlist_t *zpool_get_config(zpool_handle_t *zhp, nvlist_t **oldconfig)
{
    // Set even for a null handle, so the caller's pointer does not keep an old value.
    if (oldconfig != nullptr)
        *oldconfig = zhp != nullptr ? zhp->pool.previous.get() : nullptr;
    return zhp != nullptr ? zhp->pool.config.get() : nullptr;
}

const char *zpool_get_name(zpool_handle_t *zhp)
{
    return zhp != nullptr ? zhp->pool.name.c_str() : nullptr;
}

} // extern "C"
