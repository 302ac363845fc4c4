// Resolution of fixed platform paths under the machine root.

#include "plat_root.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <string>

namespace {

std::string resolve_root()
{
    const char *env = std::getenv("PLATFORM_ROOT");
    if (env == nullptr || *env == '\0')
        return "";
    std::string root;
    char real[PATH_MAX];
    if (realpath(env, real) != nullptr) {
        root = real;
    } else if (env[0] == '/') {
        root = env;
    } else {
        // A root that does not exist yet: make it absolute all the same.
        char cwd[PATH_MAX];
        root = getcwd(cwd, sizeof(cwd)) != nullptr ? std::string(cwd) + "/" + env : env;
    }
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

const std::string &root()
{
    static std::once_flag once;
    static std::string value;
    std::call_once(once, [] { value = resolve_root(); });
    return value;
}

} // namespace

extern "C" const char *plat_root(void)
{
    return root().c_str();
}

extern "C" char *plat_path(const char *path, char *buf, size_t buflen)
{
    if (path == nullptr || path[0] != '/') {
        errno = EINVAL;
        return nullptr;
    }
    const std::string &r = root();
    size_t need = r.size() + std::strlen(path) + 1;
    if (need > buflen) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(buf, r.data(), r.size());
    std::strcpy(buf + r.size(), path);
    return buf;
}

extern "C" char *plat_path_dup(const char *path)
{
    if (path == nullptr || path[0] != '/') {
        errno = EINVAL;
        return nullptr;
    }
    return strdup(plat_path(std::string_view(path)).c_str());
}

extern "C" char *plat_machine_file(const char *name, char *buf, size_t buflen)
{
    std::string p = std::string("/platform/") + name + ".json";
    return plat_path(p.c_str(), buf, buflen);
}

std::string plat_path(std::string_view path)
{
    return root() + std::string(path);
}

std::string plat_machine_file(std::string_view name)
{
    return plat_path("/platform/" + std::string(name) + ".json");
}
