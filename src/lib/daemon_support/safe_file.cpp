// The daemons' forms of the machine-file layer's replacement, clean-up and
// setting aside (plat_fileio.h holds the one implementation): -1 with errno
// where the layer returns an errno value, and every replacement durable.

#include "daemon_support.h"

#include <errno.h>

#include "plat_fileio.h"

namespace daemon_support {

namespace {

// 0, or -1 with errno set to err.
int status(int err)
{
    errno = err;
    return err == 0 ? 0 : -1;
}

} // namespace

bool write_all(int fd, const char *data, size_t size)
{
    return status(plat::write_all(fd, data, size)) == 0;
}

int replace_file(const std::string &path, mode_t mode, const std::function<bool(int fd)> &write_content)
{
    auto write = [](int fd, void *writer) { return (*static_cast<const std::function<bool(int)> *>(writer))(fd); };
    return status(plat::replace_file(path, mode, write, const_cast<std::function<bool(int)> *>(&write_content), true));
}

std::vector<std::string> remove_leftover_temporaries(const std::string &path)
{
    return plat::remove_leftover_temporaries(path);
}

std::string set_aside(const std::string &path)
{
    std::string aside;
    status(plat::set_aside(path, aside));
    return aside;
}

} // namespace daemon_support
