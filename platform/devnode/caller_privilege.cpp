// Root of the machine, as the original platform's privilege check means it.
//
// Effective uid 0 alone is not enough on Linux: a process that made a user
// namespace of its own (unshare -r) is uid 0 inside it and holds every
// capability of that namespace, and a root process may have dropped its
// capabilities. So the caller must also be in the initial user namespace
// and hold the administrative capability in its effective set. All three
// are read again at every call, since a process may change its user, its
// capabilities or its namespace between two calls on one descriptor.

#include "caller_privilege.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The inode number of the initial user namespace in the kernel's namespace
// file system (PROC_USER_INIT_INO). The kernel reserves it for that one
// namespace, so no namespace a process makes can carry it. Comparing with
// the namespace of pid 1 would not do: inside a container pid 1 is itself
// in a child namespace, and its namespace file may not be readable.
constexpr ino_t initial_user_namespace_ino = 0xEFFFFFFDu;

bool in_initial_user_namespace()
{
    struct stat st;
    return stat("/proc/self/ns/user", &st) == 0 && st.st_ino == initial_user_namespace_ino;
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
