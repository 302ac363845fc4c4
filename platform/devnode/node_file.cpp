// Node files and machine paths.
//
// A node file holds one line of compact JSON:
//
//   {"provider":"kernel","major":121,"minor":3,"name":"spd"}
//
// ("name" only when the provider gave one). Anything else, or a file larger
// than a node can be, is no node. Machine paths are walked inside the
// machine root by the machine-file layer (plat::reach()), so an absolute
// link target (as /dev links on the platform often are) names a path of the
// machine, not of the host. A writer reaches the folder of a node by that
// same walk and writes, replaces or changes the node through that folder's
// descriptor: a node lands where its readers look for it, never outside the
// machine root.

#include "node_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include <jansson.h>

#include "plat_fileio.h"
#include "plat_root.h"

namespace plat_dev {

namespace {

struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

bool read_small_file(int fd, std::string &out)
{
    char buf[node_file_max + 1];
    size_t got = 0;
    while (got < sizeof(buf)) {
        ssize_t n = pread(fd, buf + got, sizeof(buf) - got, (off_t)got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    if (got > node_file_max) {
        errno = EINVAL;
        return false;
    }
    out.assign(buf, got);
    return true;
}

} // namespace

bool resolve(const std::string &path, std::string &out)
{
    if (int err = plat::resolve_machine_path(path, out); err != 0) {
        errno = err;
        return false;
    }
    if (out.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

int open_folder(const std::string &path, bool make)
{
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    std::string host = plat_path(path);
    if (make) {
        if (int err = plat::make_folders(host); err != 0) {
            errno = err;
            return -1;
        }
    }
    return plat::open_folder(host);
}

int open_parent(const std::string &path, bool make, std::string &leaf)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    leaf = path.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        errno = EINVAL;
        return -1;
    }
    plat::place at;
    if (int err = plat::reach(plat_path(path), make ? plat::reach_make : 0, at); err != 0) {
        errno = err;
        return -1;
    }
    leaf = at.name();
    return at.release();
}

bool parse_node(const std::string &text, node_info &out)
{
    if (text.empty() || text[0] != '{')
        return false;
    json_error_t err;
    json_ptr j(json_loadb(text.data(), text.size(), 0, &err));
    if (!j || !json_is_object(j.get()))
        return false;
    json_t *provider = json_object_get(j.get(), "provider");
    json_t *major = json_object_get(j.get(), "major");
    json_t *minor = json_object_get(j.get(), "minor");
    json_t *name = json_object_get(j.get(), "name");
    size_t members = 3 + (name != nullptr);
    if (!json_is_string(provider) || !json_is_integer(major) || !json_is_integer(minor) ||
        (name != nullptr && !json_is_string(name)) || json_object_size(j.get()) != members)
        return false;
    json_int_t maj = json_integer_value(major), min = json_integer_value(minor);
    if (maj < 0 || maj > UINT32_MAX || min < 0 || min > UINT32_MAX)
        return false;
    out.provider = json_string_value(provider);
    out.major = (uint32_t)maj;
    out.minor = (uint32_t)min;
    out.name = name != nullptr ? json_string_value(name) : "";
    return !out.provider.empty();
}

bool read_node_fd(int fd, node_info &out)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    std::string text;
    if (!S_ISREG(st.st_mode) || st.st_size > (off_t)node_file_max) {
        errno = EINVAL;
        return false;
    }
    if (!read_small_file(fd, text))
        return false;
    if (!parse_node(text, out)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool read_node(const std::string &host_path, node_info &out)
{
    int fd = plat::open_regular(host_path, O_RDONLY);
    if (fd < 0) {
        errno = errno == EISDIR ? EINVAL : errno;
        return false;
    }
    bool ok = read_node_fd(fd, out);
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

std::string format_node(const char *provider, uint32_t major, uint32_t minor, const char *name)
{
    json_ptr j(json_object());
    json_object_set_new(j.get(), "provider", json_string(provider));
    json_object_set_new(j.get(), "major", json_integer(major));
    json_object_set_new(j.get(), "minor", json_integer(minor));
    if (name != nullptr)
        json_object_set_new(j.get(), "name", json_string(name));
    char *text = json_dumps(j.get(), JSON_COMPACT | JSON_PRESERVE_ORDER);
    std::string s = text != nullptr ? std::string(text) + "\n" : std::string();
    free(text);
    return s;
}

bool write_node(int dir, const std::string &leaf, const std::string &content, mode_t mode)
{
    // A node that says the same already is kept as it is; whatever else is
    // there (another node, a file, a link, which is never read through) is
    // replaced by a new file.
    std::string existing;
    if (plat::read_file_at(dir, leaf, existing, node_file_max, O_NOFOLLOW) == 0 && existing == content)
        return true;
    if (int err = plat::replace_file_at(dir, leaf, content, mode); err != 0) {
        errno = err;
        return false;
    }
    return true;
}

} // namespace plat_dev
