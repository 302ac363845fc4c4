// Resolution of fixed platform paths under the machine root.

#include "plat_root.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>

namespace {

// The absolute form of a PLATFORM_ROOT value, without a trailing slash.
std::string resolve_root(const char *env)
{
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

// The root, fixed by the first call that finds PLATFORM_ROOT set. A call
// made before the program names its machine (the load-time code of a
// library linked at start runs before main) answers "/" without fixing it,
// so a process sees the same machine whenever its libraries are loaded.
std::atomic<const std::string *> fixed_root{nullptr};

const std::string &root()
{
    if (const std::string *r = fixed_root.load(std::memory_order_acquire))
        return *r;
    const char *env = std::getenv("PLATFORM_ROOT");
    if (env == nullptr || *env == '\0') {
        static const std::string unset;
        return unset;
    }
    static const std::string value = resolve_root(env); // the first caller's resolution
    fixed_root.store(&value, std::memory_order_release);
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
