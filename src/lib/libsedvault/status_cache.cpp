// Status collection and the status cache file.
//
// One drive (iter_disk_enc_status): open it, query its status with the
// credential probe and the cache bypassed, and add its list under the
// collection's mutex. A drive that cannot be opened is left out of the
// file; for a caller its status is the open's result mapped (69 for a
// drive that is no self-encrypting drive). The flags and the type are added
// only when the status is one that tells them (0, 1, 18, 65, 68).
//
// The file is written to a temporary file beside it and renamed into place,
// so a reader always sees a whole image; only a holder of the change lock
// writes it, so two writers never cross (the later one collected later).
// A change of drives renames it to its stale name first; the rewrite at the
// end of the change removes that copy. A reader reads it only under the
// lock's shared hold (no change in progress).
//
// Only a regular file at the cache's name is a cache: a link, a FIFO or
// anything else there is never read, followed or moved aside; the cache
// counts as missing, so its creation or refresh replaces it with a file.

#include "status_cache.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drive_iter.h"
#include "libsedvault.h"
#include "plat_fileio.h"
#include "plat_root.h"
#include "tcg_change.h"
#include "tcg_debug.h"
#include "tcg_errno.h"
#include "tcg_files.h"
#include "tcg_keyfile.h"

const char *const TCG_STATUS_CACHE_PATH = "/etc/diskencryption/status_file";
const char *const TCG_STATUS_CACHE_STALE_PATH = "/etc/diskencryption/status_file.stale";

namespace {

constexpr size_t max_cache_size = 16u << 20;

struct nvlist_holder {
    nvlist_t *nvl = nullptr;
    ~nvlist_holder() { nvlist_free(nvl); }
};

ctdname_iter_state_t iter_disk_enc_status(char *ctd, void *arg)
{
    auto *info = static_cast<tcg_status_info_t *>(arg);
    nvlist_holder drive;
    if (nvlist_alloc(&drive.nvl, NV_UNIQUE_NAME, 0) != 0)
        return CTDNAME_ITERATOR_CONTINUE;
    tcg_drv_data_t *drv = nullptr;
    int err = tcg_init_drive(ctd, &drv, B_FALSE);
    if (err != 0 && info->tsi_for_cache)
        return CTDNAME_ITERATOR_CONTINUE;
    boolean_t sup = B_FALSE, en = B_FALSE, lk = B_FALSE;
    int status = err_to_tcg_status_code(err);
    int type = 0;
    if (drv != nullptr) {
        status = drv->odd_funcs->tcg_get_authorization_status(drv, B_FALSE, &sup, &en, &lk, B_TRUE);
        type = drv->odd_type;
    }
    if (tcg_status_tells_flags(status)) {
        nvlist_add_boolean_value(drive.nvl, "auth-supported", sup);
        nvlist_add_boolean_value(drive.nvl, "auth-enabled", en);
        nvlist_add_boolean_value(drive.nvl, "locked", lk);
        nvlist_add_int32(drive.nvl, "type", type);
    }
    nvlist_add_int32(drive.nvl, "status", status);
    std::string key = info->tsi_for_cache ? std::string("/dev/rdsk/") + ctd + "p0" : std::string(ctd);
    pthread_mutex_lock(&info->tsi_mtx);
    nvlist_add_nvlist(info->tsi_nvl, key.c_str(), drive.nvl);
    pthread_mutex_unlock(&info->tsi_mtx);
    tcg_fini_drive(drv);
    return CTDNAME_ITERATOR_CONTINUE;
}

off_t size_of(const char *path)
{
    return tcg_regular_size(plat_path(path));
}

bool write_image(const char *buf, size_t len)
{
    std::string host = plat_path(TCG_STATUS_CACHE_PATH);
    plat::temporary_file temp;
    const auto *data = reinterpret_cast<const uint8_t *>(buf);
    return tcg_write_temp(host, data, len, temp, nullptr) && tcg_commit_temp(temp, host, nullptr);
}

bool sync_folder()
{
    return plat::sync_folder(plat_path(TCG_DISKENCRYPTION_DIR)) == 0;
}

} // namespace

boolean_t tcg_status_tells_flags(int status)
{
    return status == 0 || status == TCGSTATUS_NOT_AUTHORIZED || status == TCGSTATUS_AUTHORITY_LOCKED_OUT ||
                   status == TCGSTATUS_KEYFILE_EMPTY || status == TCGSTATUS_KEYFILE_READ_FAILED
               ? B_TRUE
               : B_FALSE;
}

nvlist_t *sedvault_get_status_nvl(boolean_t for_cache)
{
    tcg_status_info_t info;
    info.tsi_for_cache = for_cache;
    if (nvlist_alloc(&info.tsi_nvl, NV_UNIQUE_NAME, 0) != 0)
        return nullptr;
    pthread_mutex_init(&info.tsi_mtx, nullptr);
    int ret = tcg_named_disk_iterator(iter_disk_enc_status, &info);
    pthread_mutex_destroy(&info.tsi_mtx);
    if (ret != 0) {
        nvlist_free(info.tsi_nvl);
        return nullptr;
    }
    return info.tsi_nvl;
}

int sedvault_do_create_cachefile(void)
{
    if (!tcg_change_held()) {
        tcg_debug_printf("sedvault_do_create_cachefile: the change lock is not held: not written\n");
        return 1;
    }
    nvlist_holder h;
    h.nvl = sedvault_get_status_nvl(B_TRUE);
    char *buf = nullptr;
    size_t len = 0;
    if (h.nvl == nullptr || nvlist_pack(h.nvl, &buf, &len, NV_ENCODE_NATIVE, 0) != 0)
        return 1;
    bool ok = write_image(buf, len);
    free(buf);
    if (!ok)
        return 1;
    // The copy set aside is out of date now.
    if (plat::remove_file(plat_path(TCG_STATUS_CACHE_STALE_PATH)) == 0)
        sync_folder();
    return 0;
}

boolean_t tcg_cachefile_empty(void)
{
    return size_of(TCG_STATUS_CACHE_PATH) > 0 || size_of(TCG_STATUS_CACHE_STALE_PATH) > 0 ? B_FALSE : B_TRUE;
}

bool tcg_cache_set_aside(void)
{
    std::string cache = plat_path(TCG_STATUS_CACHE_PATH);
    if (size_of(TCG_STATUS_CACHE_PATH) < 0)
        return true; // no cache, or already aside
    if (plat::rename_regular(cache, plat_path(TCG_STATUS_CACHE_STALE_PATH)) != 0) {
        if (int err = plat::remove_file(cache); err != 0) {
            errno = err;
            return false;
        }
    }
    sync_folder();
    return true;
}

int tcg_cache_follow(void)
{
    if (size_of(TCG_STATUS_CACHE_STALE_PATH) < 0)
        return 0;
    int ret = sedvault_do_create_cachefile();
    tcg_debug_printf("tcg_cache_follow: the status cache %s\n", ret == 0 ? "is written anew" : "stays aside");
    return ret;
}

int tcg_get_authorization_status_from_cachefile(tcg_drv_data_t *drv, boolean_t *supported, boolean_t *enabled,
                                                boolean_t *locked)
{
    tcg_debug_printf("tcg_get_authorization_status_from_cachefile()\n");
    int ret = -1;
    tcg_no_change quiet; // no change in progress while the file is read
    std::vector<uint8_t> image;
    off_t size = quiet.quiet() ? tcg_read_own_file(plat_path(TCG_STATUS_CACHE_PATH), max_cache_size, image) : -1;
    if (size > 0 && (off_t)image.size() == size)
        ret = tcg_cache_entry(image.data(), image.size(), drv->odd_dev_fullpath, supported, enabled, locked);
    tcg_debug_printf("tcg_get_authorization_status_from_cachefile() ret %d\n", ret);
    return ret;
}

extern "C" int libsedvault_get_authorization_status_all(drive_auth_status_t **out)
{
    tcg_debug_printf("libsedvault_get_supported_status_all()\n");
    if (out != nullptr)
        *out = nullptr;
    nvlist_holder h;
    h.nvl = sedvault_get_status_nvl(B_FALSE);
    size_t count = 0;
    for (nvpair_t *p = h.nvl ? nvlist_next_nvpair(h.nvl, nullptr) : nullptr; p != nullptr;
         p = nvlist_next_nvpair(h.nvl, p))
        count++;
    int filled = 0;
    if (count != 0 && out != nullptr) {
        auto *records = static_cast<drive_auth_status_t *>(calloc(count, sizeof(drive_auth_status_t)));
        for (nvpair_t *p = records ? nvlist_next_nvpair(h.nvl, nullptr) : nullptr; p != nullptr;
             p = nvlist_next_nvpair(h.nvl, p)) {
            nvlist_t *d = nullptr;
            if (nvpair_value_nvlist(p, &d) != 0)
                continue;
            drive_auth_status_t &r = records[filled];
            r.das_dname = strdup(nvpair_name(p));
            if (r.das_dname == nullptr)
                continue;
            int32_t v = 0;
            nvlist_lookup_boolean_value(d, "auth-supported", &r.das_sup);
            nvlist_lookup_boolean_value(d, "auth-enabled", &r.das_enabled);
            nvlist_lookup_boolean_value(d, "locked", &r.das_locked);
            if (nvlist_lookup_int32(d, "status", &v) == 0)
                r.das_auth_ret = v;
            if (nvlist_lookup_int32(d, "type", &v) == 0)
                r.das_type = v;
            filled++;
        }
        if (filled == 0)
            free(records);
        else
            *out = records;
    }
    tcg_debug_printf("libsedvault_get_supported_status_all()=%d\n", filled);
    return filled;
}

extern "C" int libsedvault_cachefile_exists(void)
{
    tcg_debug_printf("libsedvault_cachefile_exists()\n");
    return tcg_cachefile_empty() ? -1 : 0;
}

extern "C" int libsedvault_create_cachefile(void)
{
    tcg_debug_printf("libsedvault_create_cachefile()\n");
    tcg_change change(tcg_change::cache_only);
    if (!change.held())
        return 1;
    // A copy set aside by a change that did not end is no cache in place: it is written.
    return size_of(TCG_STATUS_CACHE_PATH) > 0 ? 1 : sedvault_do_create_cachefile();
}

extern "C" int libsedvault_refresh_cachefile(void)
{
    tcg_debug_printf("libsedvault_refresh_cachefile()\n");
    tcg_change change(tcg_change::cache_only);
    return change.held() ? sedvault_do_create_cachefile() : 1;
}
