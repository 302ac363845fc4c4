// The configuration file: opened (created when missing, never through a
// symbolic link, without blocking, and used only when it is a regular file,
// so a FIFO or a device in its place fails the start instead of stalling
// it), given the daemon's owner and mode 0600 through the open descriptor,
// merged with the defaults and written back only when the merge changed
// something.
//
// Writes go to a temporary file of mode 0600 in the same folder, synced
// and renamed over the file, never truncating it in place. A file that does
// not parse is first set aside (never over an earlier one) so that its
// "xecdUUID" can still be recovered; the defaults then start a new file. A
// parse that fails for lack of memory fails the load and leaves the file.
// The merge treats true and false as different types, unlike hmond's.

#include "xecd.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <daemon_support.h>
#include <plat_fileio.h>
#include <plat_ifaddr.h>

namespace {

// An open descriptor, closed when the holder goes.
struct fd_holder {
    int fd;
    ~fd_holder()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The parser's message without the stretch of input it quotes.
std::string parser_text(const char *text)
{
    std::string s(text);
    size_t near = s.find(" near '");
    if (near != std::string::npos)
        s.erase(near);
    return s;
}

bool fix_owner_and_mode(int fd, const char *path)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        INFO_MSG(INFO_ERROR, "Unable to stat configuration file %s: %s\n", path, strerror(errno));
        return false;
    }
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (st.st_uid != uid || st.st_gid != gid) {
        INFO_MSG(INFO_WARN, "Fixing ownership of %s (should be %d:%d, currently %d:%d)\n", path, (int)uid, (int)gid,
                 (int)st.st_uid, (int)st.st_gid);
        if (fchown(fd, uid, gid) != 0) {
            INFO_MSG(INFO_ERROR, "Unable to fix ownership of %s\n", path);
            return false;
        }
    }
    if ((st.st_mode & 0777) != 0600) {
        INFO_MSG(INFO_WARN, "Fixing permissions on %s (should be %o, currently %o)\n", path, 0600u,
                 (unsigned)(st.st_mode & 0777));
        if (fchmod(fd, 0600) != 0) {
            INFO_MSG(INFO_ERROR, "Unable to set permissions on %s\n", path);
            return false;
        }
    }
    return true;
}

// Moves an unusable file out of the way of the defaults.
void set_aside(const char *path)
{
    std::string aside = daemon_support::set_aside(path);
    if (aside.empty())
        INFO_MSG(INFO_ERROR, "Unable to set aside config file %s: %s\n", path, strerror(errno));
    else
        INFO_MSG(INFO_ERROR, "Set aside unusable config file %s as %s\n", path, aside.c_str());
}

void write_config(const char *path, json_t *config)
{
    int rc = daemon_support::replace_file(path, 0600, [&](int fd) {
        return json_dumpfd(config, fd, JSON_INDENT(4)) == 0;
    });
    if (rc != 0)
        INFO_MSG(INFO_WARN, "Unable to write modified config\n");
}

// The member key of the object that parent names, or NULL.
json_t *config_member(xecd_state_t *x, const char *parent, const char *key)
{
    json_t *object = parent == nullptr ? x->config_js : json_object_get(x->config_js, parent);
    return json_is_object(object) && key != nullptr ? json_object_get(object, key) : nullptr;
}

} // namespace

extern "C" {

json_t *xecd_default_config(void)
{
    json_t *addrs = json_pack("[s]", "127.0.0.1");
    json_t *defaults = addrs != nullptr ? json_pack("{s:o,s:o}", "xecdUUID", generate_uuid_js(), "bindAddrs", addrs)
                                        : nullptr;
    if (defaults == nullptr)
        return nullptr;
    for (const char *ifname : {"haprivnet252", "haprivnet253"}) {
        char text[INET_ADDRSTRLEN];
        if (plat_if_ipv4_addr(ifname, text, sizeof(text)) == 1 && json_array_append_new(addrs, json_string(text)) != 0) {
            json_decref(defaults);
            return nullptr;
        }
    }
    return defaults;
}

xecd_merge_result_t xecd_merge_config_objects(json_t **conf_js, json_t *default_js)
{
    if (conf_js == nullptr)
        return MERGE_FAILED;
    return (xecd_merge_result_t)daemon_support::merge_objects(*conf_js, default_js, false);
}

xecd_merge_result_t xecd_merge_config_arrays(json_t **conf_js, json_t *default_js)
{
    if (conf_js == nullptr)
        return MERGE_FAILED;
    return (xecd_merge_result_t)daemon_support::merge_arrays(*conf_js, default_js);
}

int xecd_load_config(xecd_state_t *x)
{
    const char *path = x->config_filename;
    fd_holder file{plat::open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600)};
    if (file.fd < 0) {
        std::string why = plat::read_error_text(errno);
        INFO_MSG(INFO_ERROR, "Unable to open configuration file %s: %s\n", path, why.c_str());
        return -1;
    }
    if (!fix_owner_and_mode(file.fd, path))
        return -1;
    json_t *defaults = xecd_default_config();
    if (defaults == nullptr) {
        INFO_MSG(INFO_ERROR, "Unable to obtain default config\n");
        return -1;
    }
    std::string text;
    if (int err = plat::read_open(file.fd, text); err != 0) {
        std::string why = plat::read_error_text(err);
        INFO_MSG(INFO_ERROR, "Unable to open configuration file %s: %s\n", path, why.c_str());
        json_decref(defaults);
        return -1;
    }
    json_t *config = nullptr;
    bool write = true;
    if (!text.empty()) {
        json_error_t error = {};
        config = json_loadb(text.data(), text.size(), 0, &error);
        if (config == nullptr && daemon_support::json_failed_for_memory(error)) {
            INFO_MSG(INFO_ERROR, "Not enough memory to parse config file %s; the file is left as it is\n", path);
            json_decref(defaults);
            return -1;
        }
        if (config == nullptr) {
            INFO_MSG(INFO_WARN, "Unable to parse config file %s: %s (line %d), default will be used\n", path,
                     parser_text(error.text).c_str(), error.line);
            set_aside(path);
        } else {
            xecd_merge_result_t merged = xecd_merge_config_objects(&config, defaults);
            if (merged == MERGE_FAILED) {
                if (!json_is_object(config))
                    set_aside(path);
                json_decref(config);
                config = nullptr;
            }
            write = merged != MERGE_NOCHANGE;
        }
    }
    if (config == nullptr)
        config = json_incref(defaults);
    json_decref(defaults);
    if (write)
        write_config(path, config);
    json_decref(x->config_js);
    x->config_js = config;
    return 0;
}

boolean_t xecd_conf_get_bool(xecd_state_t *x, const char *parent, const char *key, boolean_t default_val)
{
    json_t *v = config_member(x, parent, key);
    return json_is_boolean(v) ? (json_is_true(v) ? B_TRUE : B_FALSE) : default_val;
}

int xecd_conf_get_int(xecd_state_t *x, const char *parent, const char *key, int default_val)
{
    json_t *v = config_member(x, parent, key);
    return json_is_integer(v) ? (int)json_integer_value(v) : default_val;
}

const char *xecd_conf_get_string(xecd_state_t *x, const char *parent, const char *key, const char *default_val)
{
    json_t *v = config_member(x, parent, key);
    return json_is_string(v) ? json_string_value(v) : default_val;
}

json_t *xecd_conf_get_object(xecd_state_t *x, const char *parent, const char *key, json_t *default_val)
{
    json_t *v = config_member(x, parent, key);
    return json_is_object(v) ? v : default_val;
}

json_t *xecd_conf_get_array(xecd_state_t *x, const char *parent, const char *key, json_t *default_val)
{
    json_t *v = config_member(x, parent, key);
    return json_is_array(v) ? v : default_val;
}

int xecd_conf_set(xecd_state_t *x, const char *parent, const char *key, json_t *val)
{
    if (!json_is_object(x->config_js) || key == nullptr || val == nullptr)
        return -1;
    json_t *object = x->config_js;
    if (parent != nullptr) {
        object = json_object_get(x->config_js, parent);
        if (object == nullptr) {
            object = json_object();
            if (object == nullptr || json_object_set_new(x->config_js, parent, object) != 0) {
                INFO_MSG(INFO_ERROR, "Unable to create config object %s\n", parent);
                return -1;
            }
        }
    }
    return json_object_set(object, key, val) == 0 ? 0 : -1;
}

int xecd_conf_set_new(xecd_state_t *x, const char *parent, const char *key, json_t *val)
{
    int rc = xecd_conf_set(x, parent, key, val);
    json_decref(val);
    return rc;
}

int xecd_conf_set_bool(xecd_state_t *x, const char *parent, const char *key, boolean_t val)
{
    return xecd_conf_set_new(x, parent, key, json_boolean(val != B_FALSE));
}

int xecd_conf_set_int(xecd_state_t *x, const char *parent, const char *key, int val)
{
    return xecd_conf_set_new(x, parent, key, json_integer(val));
}

int xecd_conf_set_string(xecd_state_t *x, const char *parent, const char *key, const char *val)
{
    return xecd_conf_set_new(x, parent, key, val != nullptr ? json_string(val) : nullptr);
}

} // extern "C"
