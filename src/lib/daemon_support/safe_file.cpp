// Files that must never be left torn or lost: atomic replacement through a
// synced temporary file, and setting a refused file aside under a name that
// no earlier one holds (renameat2 with RENAME_NOREPLACE, so even two
// processes setting files aside at once never replace each other's).
//
// A temporary file is "<path>.tmp.XXXXXX", the six letters and digits as
// mkostemp(3) makes them; a process killed between its creation and the
// rename leaves it behind. Only a regular file of exactly that name that
// the process's own user owns is ever cleaned away: never a file set aside
// ("<path>.bad.<seconds>"), a copy someone keeps beside the file (such as
// "<path>.backup") or anything another user put there.

#include "daemon_support.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cctype>
#include <ctime>
#include <memory>

namespace daemon_support {

namespace {

// What follows the file's name in a temporary's name, and the length of
// the "XXXXXX" at its end.
constexpr char temp_infix[] = ".tmp.";
constexpr size_t temp_suffix_length = 6;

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
    std::string temp = path + temp_infix + std::string(temp_suffix_length, 'X');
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

std::vector<std::string> remove_leftover_temporaries(const std::string &path)
{
    std::vector<std::string> removed;
    std::string folder = folder_of(path);
    std::string prefix =
        (path.rfind('/') == std::string::npos ? path : path.substr(path.rfind('/') + 1)) + temp_infix;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.c_str()), closedir);
    if (!dir)
        return removed;
    while (struct dirent *e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name.size() != prefix.size() + temp_suffix_length || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        bool temporary = true;
        for (size_t i = prefix.size(); i < name.size(); i++)
            temporary = temporary && isalnum((unsigned char)name[i]);
        struct stat st;
        std::string file = folder + "/" + name;
        if (temporary && lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            unlink(file.c_str()) == 0)
            removed.push_back(file);
    }
    return removed;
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
