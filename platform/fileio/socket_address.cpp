// Addresses of Unix sockets in folders of the machine, taken from the
// folders' descriptors.
//
// The kernel resolves a socket address as a path, and a path of the
// machine may pass a link planted on the way (and be too long for the 107
// bytes an address holds). "/proc/self/fd/<n>" is a magic link that the
// kernel takes straight to the file that descriptor <n> has open, whatever
// its name, so an address through it reaches exactly the held folder (to
// bind a new name in it) or the held socket file (to send to it). Other
// ways were weighed: binding after fchdir(2) changes the folder of every
// thread of the process (or needs a child process per bind), and connectat
// or bindat do not exist.

#include "plat_fileio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {

namespace {

// Fills addr with path; 0 or ENAMETOOLONG.
int fill(struct sockaddr_un &addr, const std::string &path)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return ENAMETOOLONG;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return 0;
}

std::string through(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

socket_address::~socket_address()
{
    if (held_ >= 0)
        close(held_);
}

int socket_address::for_bind(int dir, const std::string &name)
{
    if (dir < 0 || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return EINVAL;
    return fill(addr_, through(dir) + "/" + name);
}

int socket_address::of_socket(int dir, const std::string &name)
{
    if (dir < 0 || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return EINVAL;
    int fd;
    do
        fd = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISLNK(st.st_mode) ? ELOOP : !S_ISSOCK(st.st_mode) ? ENOTSOCK : 0;
    if (err == 0)
        err = fill(addr_, through(fd));
    if (err != 0) {
        close(fd);
        return err;
    }
    if (held_ >= 0)
        close(held_);
    held_ = fd;
    return 0;
}

const struct sockaddr *socket_address::addr() const
{
    return reinterpret_cast<const struct sockaddr *>(&addr_);
}

socklen_t socket_address::size() const
{
    return sizeof(addr_);
}

} // namespace plat
