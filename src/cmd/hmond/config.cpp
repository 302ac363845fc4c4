// The daemon's configuration file and the accessors of the in-memory copy.
//
// Loading makes sure the file exists with the daemon's real owner and mode
// 0600 (set through the open file, never through a path), reads it, merges
// the built-in defaults into it (minting the UUID and the authority the
// first time) and writes it back only when the merge changed something. A
// file that cannot be read or parsed is first renamed aside to
// "<path>.bad.<epoch>" (never over an earlier one), so its UUID and
// authority can still be recovered by hand; the defaults then start a new
// file. The file is never opened through a symbolic link, nor used unless
// it is a regular file: a link, a FIFO, a device or a folder at its path
// cannot be read, so it is set aside like any unreadable file, and nothing
// it points at is read or changed. A parse that fails for lack of memory
// says nothing about the file: the load fails and the file stays exactly
// as it is.
//
// Every write is atomic: the object goes to a temporary file of mode 0600
// in the same folder, which is synced and renamed over the file, and the
// folder is synced, so a crash leaves either the old or the new file, never
// a truncated one.
//
// One recursive lock guards the in-memory configuration (hmond->config_js):
// every accessor, every setter and hmond_save_config take it, so workers may
// change settings while other threads read them. The getters of strings,
// objects and arrays return values borrowed from the configuration: a
// caller that keeps such a value while another thread may change that
// setting must hold hmond_config_lock() for as long as it uses the value.
//
// The authority is a secret: nothing here writes the configuration's content
// to the log, and parser messages are cut before the input they quote.

#include "hmond.h"
#include "malloc_fail.h"

#include <daemon_support.h>
#include <plat_fileio.h>
#include <plat_ifaddr.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

pthread_mutex_t config_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

class config_guard {
public:
    explicit config_guard(hmond_state_t *h) : h_(h) { hmond_config_lock(h_); }
    ~config_guard() { hmond_config_unlock(h_); }
    config_guard(const config_guard &) = delete;
    config_guard &operator=(const config_guard &) = delete;

private:
    hmond_state_t *h_;
};

const char *config_path(hmond_state_t *h)
{
    return h != nullptr && h->config_filename != nullptr ? h->config_filename : "";
}

// The parser's message without the stretch of input it quotes after "near",
// which could be part of the authority.
std::string parser_text(const char *text)
{
    std::string s(text);
    size_t near = s.find(" near '");
    if (near != std::string::npos)
        s.erase(near);
    return s;
}

enum class read_result { ok, open_failed, parse_failed, no_memory };

json_t *read_config(hmond_state_t *h, read_result *result)
{
    const char *path = config_path(h);
    std::string text;
    if (plat::read_file(path, text, plat::read_limit, O_NOFOLLOW) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to open configuration file %s for reading\n", path);
        *result = read_result::open_failed;
        return nullptr;
    }
    json_error_t error = {};
    json_t *config = json_loadb(text.data(), text.size(), 0, &error);
    if (config == nullptr && daemon_support::json_failed_for_memory(error)) {
        INFO_MSG(INFO_ERROR, "Not enough memory to parse config file %s; the file is left as it is\n", path);
        *result = read_result::no_memory;
        return nullptr;
    }
    if (config == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to parse config file %s: %s (line %d)\n", path,
                 parser_text(error.text).c_str(), error.line);
        *result = read_result::parse_failed;
        return nullptr;
    }
    *result = read_result::ok;
    return config;
}

// Whether an open's errno says that the path holds no regular file of its
// own: a symbolic link, a folder, a FIFO or a device.
bool not_a_file(int err)
{
    return err == ELOOP || err == EISDIR || err == EINVAL;
}

// Gives the open file the owner and permission bits; 0 or -1 after the
// message. Everything goes through the descriptor, so nothing but the file
// that was opened changes, whatever the path names meanwhile.
int secure_config_file(int fd, const char *path, const struct stat &st, uid_t uid, gid_t gid, mode_t mode)
{
    if (st.st_uid != uid || st.st_gid != gid) {
        INFO_MSG(INFO_WARN, "Fixing ownership of %s (should be %d:%d, currently %d:%d)\n", path,
                 static_cast<int>(uid), static_cast<int>(gid), static_cast<int>(st.st_uid),
                 static_cast<int>(st.st_gid));
        if (fchown(fd, uid, gid) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to fix ownership of %s\n", path);
            return -1;
        }
    }
    if ((st.st_mode & 0777) != mode) {
        INFO_MSG(INFO_WARN, "Fixing permissions on %s (should be %o, currently %o)\n", path,
                 static_cast<unsigned>(mode), static_cast<unsigned>(st.st_mode & 0777));
        if (fchmod(fd, mode) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to set permissions on %s\n", path);
            return -1;
        }
    }
    return 0;
}

// Creates the missing file with the mode and "{}"; 0 or -1 after the message.
int create_config_file(hmond_state_t *h, const char *path, mode_t mode)
{
    int fd = plat::open_regular(path, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
        INFO_MSG(INFO_ERROR, "Failed to create configuration %s\n", path);
        return -1;
    }
    close(fd);
    if (hmond_write_empty_config(h) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create empty configuration %s\n", path);
        return -1;
    }
    return 0;
}

// Renames an unusable file out of the way so the defaults do not overwrite
// it; 0, or -1 when it stays in the way.
int set_aside(hmond_state_t *h)
{
    std::string path = config_path(h);
    std::string bad = daemon_support::set_aside(path);
    if (bad.empty()) {
        if (errno == ENOENT)
            return 0;
        INFO_MSG(INFO_ERROR, "Failed to set aside configuration %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    INFO_MSG(INFO_ERROR, "Set aside unusable configuration %s as %s\n", path.c_str(), bad.c_str());
    return 0;
}

// The member key of the object that parent names (the top level for
// nullptr), or nullptr; the caller holds the lock.
json_t *config_member(hmond_state_t *h, const char *parent, const char *key)
{
    json_t *object = config_object_for_parent(h, parent);
    if (key == nullptr || !json_is_object(object))
        return nullptr;
    return json_object_get(object, key);
}

// Sets the member, leaving the caller's reference; the caller holds the lock.
int config_set(hmond_state_t *h, const char *parent, const char *key, json_t *value)
{
    if (h == nullptr || key == nullptr || value == nullptr || !json_is_object(h->config_js))
        return -1;
    json_t *object = h->config_js;
    if (parent != nullptr) {
        object = json_object_get(h->config_js, parent);
        if (object == nullptr) {
            object = json_object();
            if (object == nullptr || json_object_set_new(h->config_js, parent, object) != 0) {
                INFO_MSG(INFO_ERROR, "Failed to create config object %s\n", parent);
                return -1;
            }
        }
    }
    return json_object_set(object, key, value) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

void hmond_config_lock(hmond_state_t *)
{
    pthread_mutex_lock(&config_mutex);
}

void hmond_config_unlock(hmond_state_t *)
{
    pthread_mutex_unlock(&config_mutex);
}

int hmond_load_config(hmond_state_t *hmond)
{
    if (hmond == nullptr || hmond->config_filename == nullptr)
        return -1;
    config_guard guard(hmond);
    malloc_fail_scope scope(HMOND_ALLOC_SCOPE_CONFIG);
    if (check_config_file(hmond, getuid(), getgid(), 0600) != 0)
        return -1;
    read_result result;
    json_t *config = read_config(hmond, &result);
    if (result == read_result::no_memory || (config == nullptr && set_aside(hmond) != 0))
        return -1;

    json_t *defaults = hmond_default_config(hmond);
    hmond_merge_result_t merged = hmond_merge_objects(&config, defaults);
    json_decref(defaults);
    if (merged == MERGE_FAILED) {
        json_decref(config);
        return -1;
    }
    if (merged == MERGE_CHANGED)
        hmond_write_config(hmond, config); // a failure is logged and the load goes on
    json_decref(hmond->config_js);
    hmond->config_js = config;
    return 0;
}

int hmond_save_config(hmond_state_t *hmond)
{
    config_guard guard(hmond);
    return hmond_write_config(hmond, hmond != nullptr ? hmond->config_js : nullptr);
}

int hmond_write_config(hmond_state_t *hmond, json_t *config)
{
    config_guard guard(hmond);
    std::string path = config_path(hmond);
    bool opened = false;
    int rc = daemon_support::replace_file(path, 0600, [&](int fd) {
        opened = true;
        return config != nullptr && json_dumpfd(config, fd, JSON_INDENT(4)) == 0;
    });
    if (rc != 0 && !opened)
        INFO_MSG(INFO_ERROR, "Failed to open configuration file %s for writing\n", path.c_str());
    else if (rc != 0)
        INFO_MSG(INFO_ERROR, "Failed to export configuration to %s\n", path.c_str());
    return rc;
}

int hmond_write_empty_config(hmond_state_t *hmond)
{
    json_t *empty = json_object();
    int rc = hmond_write_config(hmond, empty);
    json_decref(empty);
    return rc;
}

json_t *hmond_read_config(hmond_state_t *hmond)
{
    read_result result;
    return read_config(hmond, &result);
}

json_t *hmond_default_config(hmond_state_t *)
{
    json_t *defaults = json_object();
    json_t *bind_addrs = json_array();
    if (defaults == nullptr || bind_addrs == nullptr ||
        json_object_set_new(defaults, "hmondUUID", generate_uuid_js()) != 0 ||
        json_object_set_new(defaults, "authority", generate_authority_js()) != 0 ||
        json_object_set(defaults, "bindAddrs", bind_addrs) != 0 ||
        json_object_set_new(defaults, "peerAddrs", json_array()) != 0 ||
        json_array_append_new(bind_addrs, json_string("127.0.0.1")) != 0) {
        json_decref(bind_addrs);
        json_decref(defaults);
        return nullptr;
    }
    append_addr_for_if(bind_addrs, "haprivnet252", AF_INET);
    append_addr_for_if(bind_addrs, "haprivnet253", AF_INET);
    json_decref(bind_addrs);
    return defaults;
}

int check_config_file(hmond_state_t *hmond, uid_t uid, gid_t gid, mode_t mode)
{
    const char *path = config_path(hmond);
    int fd = plat::open_regular(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT)
        return create_config_file(hmond, path, mode);
    if (fd < 0 && not_a_file(errno))
        return 0;  // nothing of its own to secure: its read fails, and the defaults take its place
    struct stat st;
    int rc = -1;
    if (fd >= 0 && fstat(fd, &st) == 0)
        rc = secure_config_file(fd, path, st, uid, gid, mode);
    else
        INFO_MSG(INFO_ERROR, "Failed to stat %s\n", path);
    if (fd >= 0)
        close(fd);
    return rc;
}

hmond_merge_result_t hmond_merge_objects(json_t **target, json_t *defaults)
{
    if (target == nullptr || !json_is_object(defaults))
        return MERGE_FAILED;
    if (*target == nullptr) {
        *target = json_incref(defaults);
        return MERGE_CHANGED;
    }
    return (hmond_merge_result_t)daemon_support::merge_objects(*target, defaults, true);
}

hmond_merge_result_t hmond_merge_arrays(json_t **target, json_t *defaults)
{
    if (target == nullptr || !json_is_array(defaults))
        return MERGE_FAILED;
    if (*target == nullptr) {
        *target = json_incref(defaults);
        return MERGE_CHANGED;
    }
    return (hmond_merge_result_t)daemon_support::merge_arrays(*target, defaults);
}

int append_addr_for_if(json_t *array, const char *ifname, int family)
{
    if (!json_is_array(array) || ifname == nullptr)
        return -1;
    if (family != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    char text[INET6_ADDRSTRLEN];
    int found = plat_if_ipv4_addr(ifname, text, sizeof(text));
    if (found <= 0)
        return found;
    return json_array_append_new(array, json_string(text)) == 0 ? 1 : -1;
}

json_t *config_object_for_parent(hmond_state_t *hmond, const char *parent)
{
    if (hmond == nullptr)
        return nullptr;
    config_guard guard(hmond);
    return parent == nullptr ? hmond->config_js : json_object_get(hmond->config_js, parent);
}

boolean_t hmond_conf_get_bool(hmond_state_t *hmond, const char *parent, const char *key, boolean_t def)
{
    config_guard guard(hmond);
    json_t *value = config_member(hmond, parent, key);
    return json_is_boolean(value) ? (json_is_true(value) ? B_TRUE : B_FALSE) : def;
}

int hmond_conf_get_int(hmond_state_t *hmond, const char *parent, const char *key, int def)
{
    config_guard guard(hmond);
    json_t *value = config_member(hmond, parent, key);
    return json_is_integer(value) ? static_cast<int>(json_integer_value(value)) : def;
}

const char *hmond_conf_get_string(hmond_state_t *hmond, const char *parent, const char *key,
                                  const char *def)
{
    config_guard guard(hmond);
    json_t *value = config_member(hmond, parent, key);
    return json_is_string(value) ? json_string_value(value) : def;
}

json_t *hmond_conf_get_object(hmond_state_t *hmond, const char *parent, const char *key, json_t *def)
{
    config_guard guard(hmond);
    json_t *value = config_member(hmond, parent, key);
    return json_is_object(value) ? value : def;
}

json_t *hmond_conf_get_array(hmond_state_t *hmond, const char *parent, const char *key, json_t *def)
{
    config_guard guard(hmond);
    json_t *value = config_member(hmond, parent, key);
    return json_is_array(value) ? value : def;
}

int hmond_conf_set(hmond_state_t *hmond, const char *parent, const char *key, json_t *value)
{
    config_guard guard(hmond);
    return config_set(hmond, parent, key, value);
}

int hmond_conf_set_new(hmond_state_t *hmond, const char *parent, const char *key, json_t *value)
{
    config_guard guard(hmond);
    int rc = config_set(hmond, parent, key, value);
    json_decref(value);
    return rc;
}

int hmond_conf_set_bool(hmond_state_t *hmond, const char *parent, const char *key, boolean_t value)
{
    return hmond_conf_set_new(hmond, parent, key, json_boolean(value != B_FALSE));
}

int hmond_conf_set_int(hmond_state_t *hmond, const char *parent, const char *key, int value)
{
    return hmond_conf_set_new(hmond, parent, key, json_integer(value));
}

int hmond_conf_set_string(hmond_state_t *hmond, const char *parent, const char *key, const char *value)
{
    return hmond_conf_set_new(hmond, parent, key, value != nullptr ? json_string(value) : nullptr);
}

} // extern "C"
