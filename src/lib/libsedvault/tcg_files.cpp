// Whole-file writes through a temporary file and a rename.

#include "tcg_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

bool run(tcg_write_step_t step, const char *name)
{
    return step == nullptr || step(name);
}

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

bool make_dir(const std::string &dir, mode_t mode)
{
    if (mkdir(dir.c_str(), mode) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return false;
    std::string parent = folder_of(dir);
    return parent != dir && make_dir(parent, 0755) && (mkdir(dir.c_str(), mode) == 0 || errno == EEXIST);
}

} // namespace

bool tcg_make_private_dir(const std::string &host_dir)
{
    return make_dir(host_dir, 0700);
}

bool tcg_write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

size_t tcg_read_all(int fd, uint8_t *p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    return got;
}

bool tcg_write_temp(const std::string &final_path, const uint8_t *data, size_t n, std::string &temp,
                    tcg_write_step_t step)
{
    if (!tcg_make_private_dir(folder_of(final_path)) || !run(step, "temp-create"))
        return false;
    std::string pattern = final_path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        return false;
    temp = name.data();
    bool ok = fchmod(fd, 0600) == 0 && run(step, "temp-write") && tcg_write_all(fd, data, n) &&
              run(step, "temp-sync") && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

bool tcg_commit_temp(const std::string &temp, const std::string &final_path, tcg_write_step_t step)
{
    if (!run(step, "rename") || rename(temp.c_str(), final_path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    if (!run(step, "dir-sync"))
        return false;
    int fd = open(folder_of(final_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}
