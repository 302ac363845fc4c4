// Listing a folder of nodes. The folder is reached as the nodes in it are
// opened and every other machine folder is listed: walked from the machine
// root one folder at a time by the machine-file layer (plat::scan_folder),
// links followed inside the root. A name that does not resolve inside the
// root fails the listing; it is never taken for the host's folder of that
// name, so no name from outside the machine is ever listed.

#include "plat_dev.h"

#include <cerrno>

#include "plat_fileio.h"
#include "plat_root.h"

extern "C" int plat_dev_scandir(const char *path, struct dirent ***namelist, int (*filter)(const struct dirent *),
                                int (*compar)(const struct dirent **, const struct dirent **))
{
    if (path == nullptr || path[0] != '/' || namelist == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return plat::scan_folder(plat_path(path), namelist, filter, compar);
}
