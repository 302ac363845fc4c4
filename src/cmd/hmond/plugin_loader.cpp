// Finding and loading snapshot-manager plug-ins.
//
// The plug-in folder is scanned in alphabetical order. A file is a plug-in
// when it is a regular file (a symbolic link is not followed), opens with
// every symbol bound at once, exports `snapshot_manager_ops` with a probe
// operation, and its probe accepts interface version 1.0; the test load is
// closed again. Each kept file gets one manager slot; it is then opened for
// good (lazy binding), its init operation fills the slot, its debug
// category "<Name>Snapshots" is registered and its saved snapshots are
// loaded. A plug-in that fails to load or initialise is closed and leaves
// its slot empty (zero-filled), which every loop over managers skips.
//
// The default folder lies under the machine root; a folder given with "-P"
// is used as given. Either is listed through the machine-file layer, so a
// folder of the machine planted as a link lists nothing outside it.

#include "snapshot_internal.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <plat_root.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plat_fileio.h"

using namespace snapshot_internal;

namespace snapshot_internal {
hmond_snapshot_manager_t *manager_in_init = nullptr;
}

namespace {

// hmond_plugin_dir before "-P" can have replaced it.
const char *const default_plugin_dir = hmond_plugin_dir;

// The folder being scanned (the filter of scandir takes no context).
std::string scan_dir;

std::string plugin_dir()
{
    if (hmond_plugin_dir == default_plugin_dir)
        return plat_path(hmond_plugin_dir);
    return hmond_plugin_dir;
}

bool entry_path(const char *name, char *path, size_t size)
{
    int n = snprintf(path, size, "%s/%s", scan_dir.c_str(), name);
    return n > 0 && (size_t)n < size;
}

// Opens the kept file for good and lets its init operation fill the slot;
// false (slot empty again) after the message.
bool load_plugin(hmond_snapshot_manager_t *hmsm, const char *name)
{
    char path[1024];
    if (!entry_path(name, path, sizeof(path))) {
        INFO_MSG(INFO_ERROR, "Failed to load %s: %s\n", name, strerror(ENAMETOOLONG));
        return false;
    }
    dlerror();
    void *handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        INFO_MSG(INFO_ERROR, "Failed to load %s: %s\n", name, why != nullptr ? why : "unknown error");
        return false;
    }
    auto *ops = static_cast<hmond_snapshot_ops_t *>(dlsym(handle, "snapshot_manager_ops"));
    if (ops == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to find snapshot_manager_ops in %s\n", name);
        dlclose(handle);
        return false;
    }
    hmsm->plugin_handle = handle;
    hmsm->snapshot_ops = ops;
    manager_in_init = hmsm;
    int rc = ops->snapshot_init_fn != nullptr ? ops->snapshot_init_fn(hmsm) : -1;
    manager_in_init = nullptr;
    if (rc < 0 || hmsm->manager_uuid_str == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to init snapshot_manager in %s\n", name);
        // A plug-in that failed after snapshot_manager_init() without undoing
        // it must not leave a subscription calling into the closed library.
        if (hmsm->manager_uuid_str != nullptr)
            snapshot_manager_destroy(hmsm, B_FALSE);
        dlclose(handle);
        memset(hmsm, 0, sizeof(*hmsm));
        return false;
    }
    return true;
}

} // namespace

namespace snapshot_internal {

std::string debug_mask_name(const char *manager_name)
{
    std::string name = manager_name != nullptr ? manager_name : "";
    if (!name.empty())
        name[0] = (char)toupper((unsigned char)name[0]);
    return name + "Snapshots";
}

} // namespace snapshot_internal

extern "C" {

int generic_snapshot_probe(int major, int minor)
{
    if (major == HMOND_SNAPSHOT_IFACE_MAJOR && minor == HMOND_SNAPSHOT_IFACE_MINOR)
        return 0;
    INFO_MSG(INFO_ERROR, "Version mismatch between daemon (%d.%d) and plugin (%d.%d)", major, minor,
             HMOND_SNAPSHOT_IFACE_MAJOR, HMOND_SNAPSHOT_IFACE_MINOR);
    return -1;
}

int plugin_is_snapshot_manager(const struct dirent *entry)
{
    char path[1024];
    if (!entry_path(entry->d_name, path, sizeof(path))) {
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Skipping %s: path too long\n", entry->d_name);
        return 0;
    }
    struct stat st;
    if (plat::file_status(path, st, false) != 0 || !S_ISREG(st.st_mode)) {
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Skipping %s: not a regular file\n", path);
        return 0;
    }
    dlerror();
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Skipping %s: %s\n", path, why != nullptr ? why : "cannot open");
        return 0;
    }
    auto *ops = static_cast<hmond_snapshot_ops_t *>(dlsym(handle, "snapshot_manager_ops"));
    int keep = 0;
    if (ops == nullptr)
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Skipping %s: no snapshot_manager_ops\n", path);
    else if (ops->snapshot_probe_fn == nullptr)
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Skipping %s: no probe operation\n", path);
    else if (ops->snapshot_probe_fn(HMOND_SNAPSHOT_IFACE_MAJOR, HMOND_SNAPSHOT_IFACE_MINOR) < 0)
        DEBUG_MSG(HMOND_DEBUG_SNAPSHOT, "Skipping %s: its probe refused the daemon\n", path);
    else
        keep = 1;
    dlclose(handle);
    return keep;
}

int debug_register_snapshot_manager(uint32_t *mask, const char *name)
{
    return debug_register_mask_desc(0xffffffffu, mask, debug_mask_name(name).c_str());
}

int hmond_init_snapshot_managers(hmond_state_t *h)
{
    scan_dir = plugin_dir();
    struct dirent **entries = nullptr;
    int n = plat::scan_folder(scan_dir, &entries, plugin_is_snapshot_manager, alphasort);
    if (n < 0) {
        INFO_MSG(INFO_ERROR, "Failed to scan for snapshot plugins in %s: %s\n", scan_dir.c_str(), strerror(errno));
        return -1;
    }
    auto free_entries = [&] {
        for (int i = 0; i < n; i++)
            free(entries[i]);
        free(entries);
    };
    if (n == 0) {
        free_entries();
        return 0;
    }
    auto *mgrs = static_cast<hmond_snapshot_manager_t *>(calloc((size_t)n, sizeof(hmond_snapshot_manager_t)));
    if (mgrs == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate snapshot manager state\n");
        free_entries();
        return -1;
    }
    h->hmond_snapshot_mgrs = mgrs;
    h->n_snapshot_mgrs = (uint32_t)n;
    for (int i = 0; i < n; i++) {
        hmond_snapshot_manager_t *hmsm = &mgrs[i];
        const char *name = entries[i]->d_name;
        hmsm->hmond = h;
        hmond_sw_t sw;
        stopwatch_start(&sw);
        INFO_MSG(INFO_INFO, "Loading snapshot manager %s\n", name);
        if (!load_plugin(hmsm, name))
            continue;
        if (debug_register_snapshot_manager(&hmsm->debug_mask, hmsm->manager_name) != 0)
            INFO_MSG(INFO_ERROR, "Failed to register debug for %s\n", hmsm->manager_name);
        snapshot_manager_load(hmsm);
        INFO_MSG(INFO_INFO, "Initialised snapshot manager %s in %s (%s)\n", hmsm->manager_name, name,
                 stopwatch_str(&sw));
    }
    free_entries();
    return n;
}

int hmond_load_snapshot_managers(hmond_state_t *h)
{
    return hmond_init_snapshot_managers(h);
}

} // extern "C"
