// The physical path behind a device link such as /dev/rdsk/c0t...d0s0.
//
// The chain of symbolic links is followed the way the platform's tools do
// it: change into the link's directory, read the link, change into the
// directory its target names, and so on until a name that is no link; that
// directory and name, the minor name cut, are the physical path. Paths are
// the machine's: an absolute target names a path below the machine root,
// directories are entered with their own links followed inside the root
// (as the device-node layer resolves them), and a chain whose ".." would
// climb above the root, or that ends up anywhere outside it, gives no
// path. The caller's current directory is restored in every case.

#include <plat_dev.h>
#include <plat_root.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "ovses_impl.h"
#include "plat_fileio.h"

namespace ovses {

namespace {

constexpr int max_links = 40;
constexpr size_t link_max = 1024; /* longest link target read */

// Puts the process back in the directory it was in when constructed.
class directory_keeper {
public:
    directory_keeper() : fd_(plat::open_folder(".")) {}
    ~directory_keeper()
    {
        if (fd_ >= 0) {
            (void)fchdir(fd_);
            close(fd_);
        }
    }
    directory_keeper(const directory_keeper &) = delete;
    directory_keeper &operator=(const directory_keeper &) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// base joined with rel (absolute rel: from the root), "." and ".." applied;
// false when ".." would climb above the root.
bool machine_join(const std::string &base, const std::string &rel, std::string &out)
{
    std::vector<std::string> parts;
    auto add = [&parts](const std::string &path) {
        size_t i = 0;
        while (i <= path.size()) {
            size_t j = path.find('/', i);
            if (j == std::string::npos)
                j = path.size();
            std::string c = path.substr(i, j - i);
            i = j + 1;
            if (c.empty() || c == ".")
                continue;
            if (c != "..")
                parts.push_back(c);
            else if (parts.empty())
                return false;
            else
                parts.pop_back();
        }
        return true;
    };
    if ((!rel.empty() && rel[0] == '/') ? !add(rel) : !(add(base) && add(rel)))
        return false;
    out.clear();
    for (const auto &p : parts)
        out += "/" + p;
    if (out.empty())
        out = "/";
    return true;
}

// Changes into a machine directory; its machine path, links resolved, in cwd.
bool enter(const std::string &dir, std::string &cwd)
{
    char real[PATH_MAX];
    if (plat_dev_resolve(dir.c_str(), real, sizeof(real)) == nullptr)
        return false;
    std::string root = plat_root();
    std::string host = root + (std::string(real) == "/" && !root.empty() ? "" : real);
    if (chdir(host.c_str()) != 0)
        return false;
    char here[PATH_MAX];
    if (getcwd(here, sizeof(here)) == nullptr || host != here)
        return false;
    cwd = real;
    return true;
}

// Splits a path at its last "/"; false when nothing names a file after it.
bool split(const std::string &path, std::string &dir, std::string &name)
{
    size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    return !name.empty() && name != "." && name != "..";
}

} // namespace

bool device_phys_path(const char *link, std::string &out)
{
    if (link == nullptr || link[0] != '/')
        return false;
    directory_keeper keeper;
    if (!keeper.ok())
        return false;
    std::string dir, name, cwd, joined;
    if (!split(link, dir, name) || !machine_join("/", dir, joined) || !enter(joined, cwd))
        return false;
    int links = 0;
    for (;;) {
        struct stat st;
        if (lstat(name.c_str(), &st) != 0)
            return false;
        if (!S_ISLNK(st.st_mode))
            break;
        char target[link_max];
        ssize_t n = readlink(name.c_str(), target, sizeof(target));
        if (++links > max_links || n <= 0 || static_cast<size_t>(n) == sizeof(target))
            return false;
        if (!split(std::string(target, static_cast<size_t>(n)), dir, name))
            return false;
        if (!dir.empty() && (!machine_join(cwd, dir, joined) || !enter(joined, cwd)))
            return false;
    }
    if (links == 0)
        return false;
    size_t colon = name.rfind(':');
    if (colon != std::string::npos)
        name.erase(colon);
    out = (cwd == "/" ? "" : cwd) + "/" + name;
    const std::string devices = "/devices/";
    if (out.compare(0, devices.size(), devices) == 0)
        out.erase(0, devices.size() - 1);
    return true;
}

} // namespace ovses
