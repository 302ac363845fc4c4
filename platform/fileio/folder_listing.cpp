// scandir(3) through the machine-file layer. The folder is reached by
// reach() like any other path, so a folder of the machine planted as a link
// lists the machine's folder of that name (or fails), never the host's, and
// its entries are read from the folder's descriptor.

#include "plat_fileio.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace plat {

namespace {

// The entries taken so far, freed unless handed out.
struct entries {
    std::vector<struct dirent *> list;
    ~entries()
    {
        for (struct dirent *e : list)
            free(e);
    }
};

// A copy of one entry that free(3) releases: the record up to its name, then the name.
struct dirent *copy_of(const struct dirent *e)
{
    auto *copy = static_cast<struct dirent *>(calloc(1, sizeof(struct dirent)));
    if (copy == nullptr)
        return nullptr;
    size_t name = strnlen(e->d_name, sizeof(copy->d_name) - 1);
    memcpy(copy, e, offsetof(struct dirent, d_name));
    memcpy(copy->d_name, e->d_name, name);
    return copy;
}

// Reads the open folder's entries that filter keeps into out; 0 or an errno value.
int read_entries(DIR *dir, int (*filter)(const struct dirent *), entries &out)
{
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(dir);
        if (e == nullptr)
            return errno;
        if (filter != nullptr && filter(e) == 0)
            continue;
        struct dirent *copy = copy_of(e);
        if (copy == nullptr)
            return ENOMEM;
        try {
            out.list.push_back(copy);
        } catch (const std::bad_alloc &) {
            free(copy);
            return ENOMEM;
        }
    }
}

} // namespace

int scan_folder(const std::string &path, struct dirent ***namelist, int (*filter)(const struct dirent *),
                int (*compar)(const struct dirent **, const struct dirent **))
{
    if (namelist == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int fd = open_folder(path);
    if (fd < 0)
        return -1;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    entries found;
    int err = read_entries(dir, filter, found);
    closedir(dir);
    auto *array = err == 0 ? static_cast<struct dirent **>(malloc((found.list.size() + 1) * sizeof(struct dirent *)))
                           : nullptr;
    if (array == nullptr) {
        errno = err != 0 ? err : ENOMEM;
        return -1;
    }
    if (compar != nullptr)
        std::sort(found.list.begin(), found.list.end(), [compar](const struct dirent *a, const struct dirent *b) {
            return compar(&a, &b) < 0;
        });
    std::copy(found.list.begin(), found.list.end(), array);
    int n = (int)found.list.size();
    found.list.clear();
    *namelist = array;
    return n;
}

} // namespace plat
