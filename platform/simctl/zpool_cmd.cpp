// simctl zpool: the simulated storage pools.
//   simctl zpool pack <file>   write the configurations of the pools that
//                              are not imported as one packed name-value
//                              list (one member per pool, named after it)

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libnvpair.h>

#include "simctl.h"
#include "zpools_file.h"

namespace {

int pack(const char *file)
{
    plat::zpools_file zf;
    std::string why;
    if (!plat::load_zpools_file(zf, why)) {
        fprintf(stderr, "simctl zpool pack: %s\n", why.c_str());
        return 1;
    }
    nvlist_t *all = nullptr;
    if (nvlist_alloc(&all, NV_UNIQUE_NAME, 0) != 0)
        return 1;
    for (const auto &p : zf.pools)
        if (!p.imported)
            nvlist_add_nvlist(all, p.name.c_str(), p.config.get());
    char *buf = nullptr;
    size_t len = 0;
    int err = nvlist_pack(all, &buf, &len, NV_ENCODE_NATIVE, 0);
    nvlist_free(all);
    if (err != 0) {
        fprintf(stderr, "simctl zpool pack: cannot pack the configurations\n");
        return 1;
    }
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && write(fd, buf, len) == (ssize_t)len;
    if (!ok)
        fprintf(stderr, "simctl zpool pack: %s: %s\n", file, strerror(errno));
    if (fd >= 0)
        close(fd);
    free(buf);
    return ok ? 0 : 1;
}

} // namespace

int simctl_zpool(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "pack") == 0)
        return pack(argv[2]);
    fprintf(stderr, "Usage: simctl zpool pack <file>\n");
    return 2;
}
