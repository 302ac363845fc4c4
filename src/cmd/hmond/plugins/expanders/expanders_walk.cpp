// Building one ExpanderDevice snapshot: every character device of
// "/dev/smp", in name order, opened as an SMP target and described whole.
// The SMP library lives for one update. An expander that cannot be opened
// is passed over (it may be going away); one that opens but cannot be
// described is left out with its own error, so a snapshot never shows half
// an expander, and every other expander stays.

#include "expanders_plugin.h"

#include <plat_dev.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

const char smp_dir[] = "/dev/smp";

// The directory entries of a listing, freed with them.
struct dirents {
    struct dirent **list = nullptr;
    int n = 0;
    ~dirents()
    {
        for (int i = 0; i < n; i++)
            free(list[i]);
        free(list);
    }
};

struct smp_library {
    ~smp_library() { smp_fini(); }
};

// Adds one described device to the snapshot and the address indices.
void file_device(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *dev, const char *path,
                 hmond_error_stack_t *stack)
{
    if (snapshot_add_object(hmsm, data, dev) != 0) {
        // A refused device is in no index, so it is kept out of these too.
        snapshot_plugin_add_error(plugin, INFO_ERROR, stack, "Failed to add device %s to the snapshot", path);
        return;
    }
    if (add_phys_to_index(snapshot_index_for_key(data, "address"), "address", dev) != 0)
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to add device %s to the address index", path);
    if (add_phys_to_index(snapshot_index_for_key(data, "attachedAddress"), "attachedAddress", dev) != 0)
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM,
                              "Failed to add device %s to the attachedAddress index", path);
}

// Describes every expander that can be described into data.
void walk_expanders(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack)
{
    dirents entries;
    entries.n = plat_dev_scandir(smp_dir, &entries.list, dirent_is_chrdev, alphasort);
    if (entries.n < 0) {
        entries.n = 0;
        EXPANDER_DEBUG("No expanders: %s: %s\n", smp_dir, strerror(errno));
        return;
    }
    for (int i = 0; i < entries.n; i++) {
        std::string path = std::string(smp_dir) + "/" + entries.list[i]->d_name;
        smp_target_def_t def = {nullptr, path.c_str()};
        smp_target_t *tp = smp_open(&def);
        if (tp == nullptr) {
            EXPANDER_DEBUG("Failed to open expander %s: %s\n", path.c_str(), smp_errmsg());
            continue;
        }
        json_t *dev = expander_device_json(tp, stack);
        smp_close(tp);
        if (dev == nullptr)
            continue;  // its error says what it lacks
        file_device(hmsm, data, dev, path.c_str(), stack);
        json_decref(dev);
    }
}

// Whether the index entry already lists the device (several phys may share an address).
bool holds(json_t *filed, json_t *device)
{
    size_t i;
    json_t *d;
    json_array_foreach(filed, i, d) {
        if (d == device)
            return true;
    }
    return false;
}

} // namespace

int dirent_is_chrdev(const struct dirent *entry)
{
    std::string path = std::string(smp_dir) + "/" + entry->d_name;
    struct stat st;
    return plat_stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

int expanders_json(hmond_snapshot_manager_t *hmsm, json_t **out, hmond_error_stack_t *stack)
{
    if (smp_init(LIBSMP_VERSION) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to initialise SMP library: %s", smp_errmsg());
        return -1;
    }
    smp_library library;
    json_t *data = new_snapshot(hmsm);
    if (data == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to allocate response object");
        return -1;
    }
    walk_expanders(hmsm, data, stack);
    *out = data;
    return 0;
}

int add_phys_to_index(json_t *index, const char *member, json_t *device)
{
    json_t *phys = json_object_get(device, "phys");
    if (!json_is_array(phys))
        return -1;
    size_t i;
    json_t *phy;
    json_array_foreach(phys, i, phy) {
        const char *key = json_string_value(json_object_get(phy, member));
        if (key == nullptr || holds(json_object_get(index, key), device))
            continue;
        if (json_object_add_as_array(index, key, device) != 0)
            return -1;
    }
    return 0;
}
