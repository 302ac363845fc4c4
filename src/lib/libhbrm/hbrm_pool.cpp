// Registering and removing the groups of a storage pool. The pool's
// configuration file "/<pool>/java_config.config" is a packed name-value
// list whose "syncrep_heartbeat" list holds one list per group, named by
// the group id, with "local_ips", "remote_ips" and "trans_type". Every
// group is sent in turn; a failed command is logged and the walk goes on,
// while a group whose list is incomplete stops it. The result is the first
// failure, so a caller never mistakes a partly configured pool for a
// configured one.

#include "hbrm_internal.h"

#include <libnvpair.h>
#include <plat_root.h>

#include "plat_fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

using list_ptr = plat::nvlist_ptr;

// A pool name that names one folder of the machine root.
bool valid_pool(const char *pool)
{
    return pool != nullptr && *pool != '\0' && strchr(pool, '/') == nullptr && strcmp(pool, ".") != 0 &&
           strcmp(pool, "..") != 0;
}

// The pool file unpacked: 0, -1 for a file that cannot be read, or the unpack error.
int read_config(const char *fn, const std::string &path, list_ptr &out)
{
    int fd = plat::open_regular(plat_path(path), O_RDONLY);
    if (fd < 0) {
        HBRM_LOG("%s: Failed to open file %s\n", fn, path.c_str());
        return -1;
    }
    struct stat st;
    std::string bytes;
    bool sized = fstat(fd, &st) == 0;
    int err = sized ? plat::read_open(fd, bytes) : errno;
    close(fd);
    if (err != 0 || bytes.size() != static_cast<size_t>(st.st_size)) {
        HBRM_LOG("%s: Failed to read entire content of file %s, requested %d bytes but read %d bytes\n", fn,
                 path.c_str(), sized ? (int)st.st_size : 0, err != 0 ? -1 : (int)bytes.size());
        return -1;
    }
    nvlist_t *config = nullptr;
    if (int rc = nvlist_unpack(bytes.data(), bytes.size(), &config, 0); rc != 0) {
        HBRM_LOG("%s: Failed to unpack nvlist for file: %s, size: %d, ret: %d\n", fn, path.c_str(),
                 (int)bytes.size(), rc);
        return rc;
    }
    out.reset(config);
    return 0;
}

// Sends one group; 0, or the error that stops the walk (*stop set) or that of its command.
int send_group(const char *fn, uint32_t cmd, nvpair_t *pair, bool &stop)
{
    const char *id = nvpair_name(pair);
    nvlist_t *group = nullptr;
    char *local = nullptr, *remote = nullptr;
    int32_t trans = 0;
    int rc;
    stop = true;
    if ((rc = nvpair_value_nvlist(pair, &group)) != 0) {
        HBRM_LOG("%s: Failed to get nvlist for key: %s, ret: %d\n", fn, id, rc);
        return rc;
    }
    if ((rc = nvlist_lookup_string(group, "local_ips", &local)) != 0) {
        HBRM_LOG("%s: Failed to get local_ips for %s, ret: %d\n", fn, id, rc);
        return rc;
    }
    if ((rc = nvlist_lookup_string(group, "remote_ips", &remote)) != 0) {
        HBRM_LOG("%s: Failed to get remote_ips for %s, ret: %d\n", fn, id, rc);
        return rc;
    }
    if ((rc = nvlist_lookup_int32(group, "trans_type", &trans)) != 0) {
        HBRM_LOG("%s: Failed to get trans_type for %s, ret: %d\n", fn, id, rc);
        return rc;
    }
    stop = false;
    hbrm_srg_hb_t hb{};
    hb.trans_type = trans;
    hb.local_ips = local;
    hb.remote_ips = remote;
    if (strlen(id) >= sizeof(hb.srg_id)) {
        HBRM_LOG("%s: srg id %.64s... is longer than %d bytes\n", fn, id, HBRM_SRG_ID_LEN - 1);
        rc = -1;
    } else {
        strcpy(hb.srg_id, id);
        rc = hbrm::send_heartbeat(fn, cmd, &hb);
    }
    if (rc != 0)
        HBRM_LOG("%s: cmd: %d failed for srgid: %s, err: %d\n", fn, (int)cmd, id, rc);
    return rc;
}

int by_pool(const char *fn, const char *pool, uint32_t cmd)
{
    if (!valid_pool(pool)) {
        HBRM_LOG("%s: Refusing pool name \"%s\"\n", fn, pool != nullptr ? pool : "(null)");
        return -1;
    }
    std::string path = std::string("/") + pool + "/" + HBRM_POOL_CONFIG;
    list_ptr config;
    if (int rc = read_config(fn, path, config); rc != 0)
        return rc;
    nvlist_t *groups = nullptr;
    if (int rc = nvlist_lookup_nvlist(config.get(), "syncrep_heartbeat", &groups); rc != 0) {
        HBRM_LOG("%s: nvlist_lookup_nvlist for syncrep_heartbeat failed, ret: %d\n", fn, rc);
        return rc;
    }
    int first = 0;
    for (nvpair_t *p = nvlist_next_nvpair(groups, nullptr); p != nullptr; p = nvlist_next_nvpair(groups, p)) {
        bool stop = false;
        int rc = send_group(fn, cmd, p, stop);
        if (first == 0)
            first = rc;
        if (stop)
            break;
    }
    return first;
}

int guarded(const char *fn, const char *pool, uint32_t cmd)
{
    try {
        return by_pool(fn, pool, cmd);
    } catch (const std::bad_alloc &) {
        HBRM_LOG("%s: out of memory\n", fn);
        return -1;
    }
}

} // namespace

extern "C" {

int hbrm_configure_srgs_by_pool(const char *pool)
{
    return guarded(__func__, pool, HBRM_CMD_REGISTER);
}

int hbrm_cleanup_srgs_by_pool(const char *pool)
{
    return guarded(__func__, pool, HBRM_CMD_DEREGISTER);
}

} // extern "C"
