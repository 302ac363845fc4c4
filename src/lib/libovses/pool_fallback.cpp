// The pools' fallback: a leaf device of a pool configuration carries its
// disk's physical path ("phys_path", with the minor name) and its place in
// the chassis ("fru", a topology text with "ses-enclosure=<id>" and
// "bay=<n>"). The first leaf of the disk, in the current configuration
// and then the previous one of each imported pool, switches that bay of
// /dev/es/ses<id> with the by-bay walk.
//
// A leaf is the disk's only when its phys_path is the requested path
// itself or that path followed by a minor name: a plain text prefix would
// take /scsi_vhci/disk@g5000c5001 for /scsi_vhci/disk@g5000c50 too.

#include <libzfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovses_impl.h"

namespace ovses {

namespace {

constexpr int max_depth = 64;

// The decimal number after key in text; false when key or its digits are missing.
bool number_after(const char *text, const char *key, long &out)
{
    const char *at = std::strstr(text, key);
    if (at == nullptr)
        return false;
    at += std::strlen(key);
    if (*at < '0' || *at > '9')
        return false;
    errno = 0;
    out = std::strtol(at, nullptr, 10);
    return errno == 0 && out <= INT_MAX;
}

struct search {
    ovses_disk_led_info_t *info;
    bool found = false;
};

// Switches the bay a leaf's "fru" names; false (the search goes on) without an enclosure id.
bool switch_leaf(nvlist_t *leaf, search &s)
{
    char *fru = nullptr;
    long enclosure = 0, bay = 0;
    if (nvlist_lookup_string(leaf, "fru", &fru) != 0 || !number_after(fru, "ses-enclosure=", enclosure))
        return false;
    if (!number_after(fru, "bay=", bay))
        bay = 0;
    std::string node = "/dev/es/ses" + std::to_string(enclosure);
    ovses_disk_led_info_t *info = s.info;
    info->ovli_bay = static_cast<uint64_t>(bay);
    info->ovli_errno = 0;
    // The leaf counts as found either way; it is an error unless the bay call succeeded.
    boolean_t ok = walk_by_bay(node.c_str(), info);
    info->ovli_errno = ok ? 0 : (info->ovli_errno != 0 ? info->ovli_errno : -1);
    s.found = true;
    return true;
}

// Descends through "children" to the leaves; true once a leaf was switched.
bool search_tree(nvlist_t *vdev, search &s, int depth)
{
    nvlist_t **children = nullptr;
    uint_t n = 0;
    if (nvlist_lookup_nvlist_array(vdev, "children", &children, &n) == 0) {
        if (depth >= max_depth)
            return false;
        for (uint_t i = 0; i < n; i++)
            if (search_tree(children[i], s, depth + 1))
                return true;
        return false;
    }
    char *phys = nullptr;
    if (nvlist_lookup_string(vdev, "phys_path", &phys) != 0 || !same_device(phys, s.info->ovli_disk_path))
        return false;
    return switch_leaf(vdev, s);
}

bool search_config(nvlist_t *config, search &s)
{
    nvlist_t *tree = nullptr;
    return config != nullptr && nvlist_lookup_nvlist(config, "vdev_tree", &tree) == 0 && search_tree(tree, s, 0);
}

int each_pool(zpool_handle_t *zhp, void *arg)
{
    auto &s = *static_cast<search *>(arg);
    nvlist_t *old = nullptr;
    nvlist_t *config = zpool_get_config(zhp, &old);
    bool done = search_config(config, s) || search_config(old, s);
    zpool_close(zhp);
    return done ? 1 : 0;
}

} // namespace

bool same_device(const char *phys_path, const char *path)
{
    size_t n = std::strlen(path);
    return n > 0 && std::strncmp(phys_path, path, n) == 0 && (phys_path[n] == '\0' || phys_path[n] == ':');
}

bool pool_fallback(ovses_disk_led_info_t *info)
{
    libzfs_handle_t *hdl = libzfs_init();
    if (hdl == nullptr)
        return false;
    search s{info};
    (void)zpool_iter(hdl, each_pool, &s);
    libzfs_fini(hdl);
    return s.found;
}

} // namespace ovses
