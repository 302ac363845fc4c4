// The platform calls of the library's transport for fuzz targets, which
// decode replies and never reach a device: every ioctl fails.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <plat/boolean.h>

extern "C" int plat_ioctl(int, int, intptr_t)
{
    errno = ENOTTY;
    return -1;
}

extern "C" int plat_wire_errno(int host_errno)
{
    return host_errno;
}

extern "C" void plat_syslog(int, const char *, ...)
{
}

extern "C" long plat_gethostid(void)
{
    return 0;
}

extern "C" const char *plat_root(void)
{
    return "/nonexistent";
}

std::string plat_path(std::string_view path)
{
    return plat_root() + std::string(path);
}

// The change lock is never held here: the key-file writer refuses to write.
boolean_t tcg_change_held(void)
{
    return B_FALSE;
}

int tcg_change_now(const std::function<int()> &, int busy)
{
    return busy;
}
