// Root of the machine, as the original platform's privilege check means it.
//
// Effective uid 0 alone is not enough on Linux: a process that made a user
// namespace of its own (unshare -r) is uid 0 inside it and holds every
// capability of that namespace, and a root process may have dropped its
// capabilities. So the caller must also be in the initial user namespace
// and hold the administrative capability in its effective set. All three
// are read again at every call, since a process may change its user, its
// capabilities or its namespace between two calls on one descriptor.
//
// The namespace is the kernel's own answer for the calling thread: the text
// of its namespace link in the proc file system. A process that made a user
// namespace and a mount namespace of its own may cover its /proc/<pid>/ns
// with a folder that holds a bind of the initial namespace's file, which it
// opened before, or a bind of a proc link that names it (its
// /proc/<pid>/fd/<n>): a path to the link then shows the initial
// namespace. So the link is reached from /proc without crossing a mount
// point (openat2's RESOLVE_NO_XDEV; where the kernel or an emulator lacks
// openat2, a plain walk) and must be a symbolic link of the proc file
// system that is no mount of its own. The proc folders that hold a "user"
// link are the namespace folders of tasks, and the kernel reads such a link
// only to a caller that may inspect its task, which a process in a child
// namespace may not do to one in the initial namespace.

#include "caller_privilege.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "plat_fileio.h"

namespace {

// The inode number of the initial user namespace in the kernel's namespace
// file system (PROC_USER_INIT_INO). The kernel reserves it for that one
// namespace, so no namespace a process makes can carry it. Comparing with
// the namespace of pid 1 would not do: inside a container pid 1 is itself
// in a child namespace, and its namespace file may not be readable.
constexpr unsigned long initial_user_namespace_ino = 0xEFFFFFFDul;

// A descriptor closed at the end of its scope.
struct fd_holder {
    int fd;
    ~fd_holder()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The link text "user:[<inode>]" of the calling thread's user namespace,
// read from the proc file system mounted on /proc; "" when it cannot be
// read so.
std::string user_namespace_link()
{
    fd_holder proc{plat::open_folder("/proc", O_PATH)};
    struct statfs fs;
    struct stat root;
    if (proc.fd < 0 || fstatfs(proc.fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC || fstat(proc.fd, &root) != 0)
        return "";
    // O_PATH with O_NOFOLLOW: the link itself, not the namespace it names.
    const char *path = "thread-self/ns/user";
    struct open_how how = {};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_XDEV;
    fd_holder link{(int)syscall(SYS_openat2, proc.fd, path, &how, sizeof how)};
    if (link.fd < 0 && errno == ENOSYS)
        link.fd = openat(proc.fd, path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct statx st;
    if (link.fd < 0 || statx(link.fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) != 0)
        return "";
    if (!S_ISLNK(st.stx_mode) || makedev(st.stx_dev_major, st.stx_dev_minor) != root.st_dev ||
        (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 || (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        return "";
    char text[64];
    ssize_t n = readlinkat(link.fd, "", text, sizeof text - 1);
    if (n <= 0)
        return "";
    return std::string(text, (size_t)n);
}

bool in_initial_user_namespace()
{
    char want[32];
    snprintf(want, sizeof want, "user:[%lu]", initial_user_namespace_ino);
    return user_namespace_link() == want;
}

// The effective set of the calling thread (capabilities are per thread).
bool holds_admin_capability()
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_SYS_ADMIN / 32].effective >> (CAP_SYS_ADMIN % 32) & 1u) != 0;
}

} // namespace

namespace plat_dev {

bool caller_is_machine_root()
{
    return geteuid() == 0 && in_initial_user_namespace() && holds_admin_capability();
}

} // namespace plat_dev
