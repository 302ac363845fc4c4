// Whole-file writes through a temporary file and a rename.

#include "tcg_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tcg_debug.h"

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

constexpr size_t temp_suffix = 6; // mkstemp's XXXXXX

// Whether name is base followed by mkstemp's six letters and digits.
bool is_temp_name(const char *name, const std::string &base)
{
    if (strlen(name) != base.size() + temp_suffix || strncmp(name, base.c_str(), base.size()) != 0)
        return false;
    for (size_t i = base.size(); name[i] != '\0'; i++)
        if (!isalnum((unsigned char)name[i]))
            return false;
    return true;
}

// Removes the temporaries of final's naming that no writer holds.
void sweep_temps(const std::string &final_path)
{
    std::string dir = folder_of(final_path);
    std::string base = final_path.substr(final_path.rfind('/') + 1) + ".";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (!is_temp_name(e->d_name, base))
            continue;
        std::string path = dir + "/" + e->d_name;
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            unlink(path.c_str()) == 0)
            tcg_debug_printf("tcg_write_temp: removed %s, left by a write that did not finish\n", path.c_str());
        close(fd);
    }
    closedir(d);
}

} // namespace

tcg_temp_file::~tcg_temp_file()
{
    if (fd < 0)
        return;
    unlink(path.c_str());
    close(fd);
}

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

bool tcg_write_temp(const std::string &final_path, const uint8_t *data, size_t n, tcg_temp_file &temp,
                    tcg_write_step_t step)
{
    if (!tcg_make_private_dir(folder_of(final_path)) || !run(step, "temp-create"))
        return false;
    sweep_temps(final_path);
    std::string pattern = final_path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        return false;
    temp.path = name.data();
    temp.fd = fd;
    return flock(fd, LOCK_EX) == 0 && fchmod(fd, 0600) == 0 && run(step, "temp-write") &&
           tcg_write_all(fd, data, n) && run(step, "temp-sync") && fsync(fd) == 0;
}

bool tcg_commit_temp(tcg_temp_file &temp, const std::string &final_path, tcg_write_step_t step)
{
    if (!run(step, "rename") || rename(temp.path.c_str(), final_path.c_str()) != 0)
        return false; // the holder removes the temporary
    close(temp.fd); // after the rename: the name no longer leads to it
    temp.fd = -1;
    return run(step, "dir-sync") && tcg_sync_folder(folder_of(final_path));
}

bool tcg_sync_folder(const std::string &host_dir)
{
    int fd = open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}
