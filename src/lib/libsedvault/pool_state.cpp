// Storage pools: walking a pool configuration to its leaf vdevs, whether
// a drive is a healthy member of an imported pool, and whether the drives
// of a pool are locked.

#include "pool_walk.h"

#include <cstring>
#include <string>

#include "drive_ops.h"
#include "libzfs.h"
#include "plat_fileio.h"
#include "tcg_change.h"
#include "tcg_debug.h"
#include "tcg_errno.h"

namespace {

constexpr uint64_t VDEV_STATE_HEALTHY = 7;
constexpr size_t max_config_file = 16u << 20;

// libzfs for one call.
struct zfs_session {
    libzfs_handle_t *hdl = libzfs_init();
    ~zfs_session()
    {
        if (hdl != nullptr)
            libzfs_fini(hdl);
    }
};

struct nvlist_holder {
    nvlist_t *nvl = nullptr;
    ~nvlist_holder() { nvlist_free(nvl); }
};

boolean_t zpool_vdev_iterator(nvlist_t *nvl, const char *key, zpool_leaf_test_f test, void *arg)
{
    nvlist_t **children = nullptr;
    uint_t n = 0;
    if (nvlist_lookup_nvlist_array(nvl, key, &children, &n) != 0)
        return test(nvl, arg); // a leaf for this key
    for (uint_t i = 0; i < n; i++)
        if (zpool_vdev_iterator(children[i], key, test, arg))
            return B_TRUE;
    return B_FALSE;
}

// The leaf test of the membership check.
boolean_t healthy_leaf_named(nvlist_t *leaf, void *arg)
{
    const char *ctd = static_cast<const char *>(arg);
    uint64_t *stats = nullptr;
    uint_t n = 0;
    char *path = nullptr;
    return nvlist_lookup_uint64_array(leaf, "vdev_stats", &stats, &n) == 0 && n > 1 &&
                   stats[1] == VDEV_STATE_HEALTHY && nvlist_lookup_string(leaf, "path", &path) == 0 &&
                   strstr(path, ctd) != nullptr
               ? B_TRUE
               : B_FALSE;
}

struct member_search {
    const char *ctd;
    bool found;
};

int pool_has_disk(zpool_handle_t *zhp, void *p)
{
    auto *s = static_cast<member_search *>(p);
    nvlist_t *config = zpool_get_config(zhp, nullptr);
    s->found = config != nullptr && zpool_config_iter(config, healthy_leaf_named, const_cast<char *>(s->ctd));
    zpool_close(zhp);
    return s->found ? 1 : 0;
}

// The accumulated state of a pool's drives.
typedef struct pool_enc_status_s {
    int pes_firstdisk_state;            // the first drive's locked flag, -1 before any
    pool_encryption_state_t pes_pool_status;
} pool_enc_status_t;

// The locked flag of a drive: 0 with *locked set, or -1 when the drive is passed over.
int get_locked_status(const char *ctd, boolean_t *locked, boolean_t force)
{
    tcg_debug_printf("get_locked_status(%s)\n", ctd);
    *locked = B_FALSE;
    tcg_drive_ref d;
    int ret = d.open(ctd, B_FALSE);
    if (ret == 0) {
        boolean_t sup, en;
        ret = tcg_query_status(d.drv, B_TRUE, force, &sup, &en, locked) == 0 ? 0 : -1;
    } else {
        ret = ret == SV_ENOTSUP ? 0 : -1; // a drive that is no self-encrypting drive is not locked
    }
    tcg_debug_printf("get_locked_status(%s)=%d\n", ctd, ret);
    return ret;
}

// The drive of a vdev path: its last component cut at its last "s".
std::string drive_of_path(const char *path)
{
    std::string name = path;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    size_t s = name.rfind('s');
    return s != std::string::npos ? name.substr(0, s) : name;
}

boolean_t get_encryption_status(nvlist_t *leaf, void *arg)
{
    auto *pes = static_cast<pool_enc_status_t *>(arg);
    char *path = nullptr;
    uint64_t is_nvl = 0;
    if (nvlist_lookup_string(leaf, "path", &path) != 0 ||
        (nvlist_lookup_uint64(leaf, "is_nvl", &is_nvl) == 0 && is_nvl == 1))
        return B_FALSE;
    boolean_t locked = B_FALSE;
    if (get_locked_status(drive_of_path(path).c_str(), &locked, B_TRUE) != 0)
        return B_FALSE;
    int flag = locked ? 1 : 0;
    if (pes->pes_firstdisk_state == -1) {
        pes->pes_firstdisk_state = flag;
        pes->pes_pool_status = locked ? PES_LOCKED : PES_UNLOCKED;
        return B_FALSE;
    }
    if (flag != pes->pes_firstdisk_state) {
        pes->pes_pool_status = PES_PARTIALLY_LOCKED;
        return B_TRUE;
    }
    return B_FALSE;
}

// A configuration file (the caller's path; a link to it is followed, as for
// any file only read) read whole and unpacked, or false: also for one that
// is no regular file, such as a FIFO, which is never waited on.
bool read_config_file(const char *path, nvlist_holder &out)
{
    std::string buf;
    int err = plat::read_file(path, buf, max_config_file);
    if (err != 0)
        tcg_debug_printf("read_config_file: %s: %s\n", path, plat::read_error_text(err).c_str());
    return err == 0 && !buf.empty() && nvlist_unpack(buf.data(), buf.size(), &out.nvl, 0) == 0;
}

// The configuration named pool in a list of configurations, or null.
nvlist_t *find_config(nvlist_t *configs, const char *pool)
{
    for (nvpair_t *p = nvlist_next_nvpair(configs, nullptr); p != nullptr; p = nvlist_next_nvpair(configs, p)) {
        nvlist_t *config = nullptr;
        char *name = nullptr;
        if (nvpair_value_nvlist(p, &config) != 0 || nvlist_lookup_string(config, "name", &name) != 0)
            return nullptr; // ends the search
        if (strcmp(name, pool) == 0)
            return config;
    }
    return nullptr;
}

} // namespace

boolean_t zpool_config_iter(nvlist_t *config, zpool_leaf_test_f test, void *arg)
{
    nvlist_t *tree = nullptr;
    if (nvlist_lookup_nvlist(config, "vdev_tree", &tree) != 0)
        return B_FALSE;
    return zpool_vdev_iterator(tree, "spares", test, arg) || zpool_vdev_iterator(tree, "children", test, arg)
               ? B_TRUE
               : B_FALSE;
}

int is_active_pool_disk(const char *ctd_name)
{
    zfs_session zfs;
    if (zfs.hdl == nullptr)
        return -1;
    member_search s = {ctd_name, false};
    zpool_iter(zfs.hdl, pool_has_disk, &s);
    return s.found ? 1 : 0;
}

extern "C" pool_encryption_state_t libsedvault_get_pool_encryption_state(const char *pool_name,
                                                                        const char *pool_config_path)
{
    if (pool_name == nullptr)
        return PES_UNKNOWN;
    tcg_debug_printf("libsedvault_get_pool_encryption_state(%s)\n", pool_name);
    zfs_session zfs;
    if (zfs.hdl == nullptr)
        return PES_UNKNOWN;
    zpool_handle_t *zhp = zpool_open_canfail(zfs.hdl, pool_name);
    nvlist_holder file;
    nvlist_t *config = nullptr;
    if (zhp != nullptr)
        config = zpool_get_config(zhp, nullptr);
    else if (pool_config_path != nullptr && read_config_file(pool_config_path, file))
        config = find_config(file.nvl, pool_name);
    pool_enc_status_t pes = {-1, PES_UNKNOWN};
    if (config != nullptr)
        zpool_config_iter(config, get_encryption_status, &pes);
    if (pes.pes_pool_status == PES_LOCKED || pes.pes_pool_status == PES_PARTIALLY_LOCKED) {
        // Only when no change is in progress (one in progress rewrites the cache itself at its end).
        tcg_change change(tcg_change::cache_only, 0);
        if (change.held())
            tcg_refresh_cache_if_present(0);
    }
    if (zhp != nullptr)
        zpool_close(zhp);
    return pes.pes_pool_status;
}
