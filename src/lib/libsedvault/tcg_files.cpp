// The library's own files, read and written through the machine-file layer.

#include "tcg_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "tcg_debug.h"

namespace {

// A null step passes. A step that answers false ends the write with the errno it set.
bool run(tcg_write_step_t step, const char *name)
{
    return step == nullptr || step(name);
}

// "/root/.key" gives "/root"; "/x" and a name without a slash both give "/".
std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Whether name is base followed by six letters and digits (mkostemp's).
bool is_temp_name(const char *name, const std::string &base)
{
    constexpr size_t suffix = 6;
    // The length test comes first, so the loop below checks exactly six characters.
    if (strlen(name) != base.size() + suffix || strncmp(name, base.c_str(), base.size()) != 0)
        return false;
    for (size_t i = base.size(); name[i] != '\0'; i++)
        if (!isalnum((unsigned char)name[i]))
            return false;
    return true;
}

// Removes the temporaries of final ("<final>.tmp.XXXXXX", regular files)
// that no writer holds: one killed before its rename let its flock go.
void sweep_temps(const std::string &final_path)
{
    std::string dir = folder_of(final_path);
    // For "/root/.key" this is ".key.tmp."; without a slash, npos + 1 wraps to 0 and the whole
    // name is used.
    std::string base = final_path.substr(final_path.rfind('/') + 1) + ".tmp.";
    int dir_fd = plat::open_folder(dir, O_PATH);
    std::vector<std::string> names;
    // A failed listing leaves nothing to sweep but does not stop the write that follows.
    if (dir_fd < 0 || plat::folder_names(dir_fd, names) != 0)
        names.clear();
    for (const std::string &name : names) {
        if (!is_temp_name(name.c_str(), base))
            continue;
        int fd = plat::open_regular_at(dir_fd, name, O_RDONLY | O_NOFOLLOW);
        if (fd < 0)
            continue;
        // LOCK_NB makes a temporary whose writer still holds its flock fail here at once, so it is
        // kept. The unlink happens while this descriptor holds the lock, which the close below
        // releases.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && unlinkat(dir_fd, name.c_str(), 0) == 0)
            tcg_debug_printf("tcg_write_temp: removed %s/%s, left by a write that did not finish\n", dir.c_str(),
                             name.c_str());
        close(fd);
    }
    if (dir_fd >= 0)
        close(dir_fd);
}

// false with errno set to err unless err is 0.
bool ok(int err)
{
    if (err != 0)
        errno = err;
    return err == 0;
}

} // namespace

bool tcg_make_private_dir(const std::string &host_dir)
{
    return ok(plat::make_folders(host_dir, 0700));
}

bool tcg_write_temp(const std::string &final_path, const uint8_t *data, size_t n, plat::temporary_file &temp,
                    tcg_write_step_t step)
{
    if (!tcg_make_private_dir(folder_of(final_path)) || !run(step, "temp-create"))
        return false;
    sweep_temps(final_path);
    // The order matters: the lock is taken before any data goes in, and the fsync comes last, so a
    // later rename never publishes unsynced content. flock and fsync report through errno, which
    // is turned into the error value ok() expects.
    return ok(temp.create(final_path, 0600)) && ok(flock(temp.fd(), LOCK_EX) == 0 ? 0 : errno) &&
           run(step, "temp-write") && ok(plat::write_all(temp.fd(), data, n)) && run(step, "temp-sync") &&
           ok(fsync(temp.fd()) == 0 ? 0 : errno);
}

bool tcg_commit_temp(plat::temporary_file &temp, const std::string &final_path, tcg_write_step_t step)
{
    if (!run(step, "rename") || !ok(temp.commit()))
        return false; // the holder removes the temporary
    // A failure from here on returns false although the new file is already in place; only the
    // folder sync is in doubt.
    return run(step, "dir-sync") && ok(plat::sync_folder(folder_of(final_path)));
}

off_t tcg_read_own_file(const std::string &host, size_t max, std::vector<uint8_t> &out)
{
    out.clear();
    int fd = plat::open_regular(host, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    off_t size = 0;
    int err = plat::read_sized(fd, out, max, size);
    close(fd);
    // The error was kept in err because close() may change errno.
    if (err != 0) {
        errno = err;
        return -1;
    }
    return size;
}

off_t tcg_regular_size(const std::string &host)
{
    struct stat st;
    // An empty regular file gives 0, which callers can tell from the -1 of a missing one.
    return plat::file_status(host, st, false) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}
