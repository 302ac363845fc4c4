// Files that must never be left torn or lost: atomic replacement through a
// synced temporary file, and setting a refused file aside under a name that
// no earlier one holds (renameat2 with RENAME_NOREPLACE, so even two
// processes setting files aside at once never replace each other's).

#include "daemon_support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace daemon_support {

namespace {

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_folder(const std::string &folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

bool write_all(int fd, const char *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

int replace_file(const std::string &path, mode_t mode, const std::function<bool(int fd)> &write_content)
{
    if (path.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    bool ok = fchmod(fd, mode) == 0 && write_content(fd) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = err != 0 ? err : EIO;
        return -1;
    }
    sync_folder(folder_of(path));
    return 0;
}

std::string set_aside(const std::string &path)
{
    std::string base = path + ".bad." + std::to_string((long long)time(nullptr));
    for (unsigned n = 0;; n++) {
        std::string aside = n == 0 ? base : base + "." + std::to_string(n);
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno != EEXIST)
            return "";
    }
}

} // namespace daemon_support
