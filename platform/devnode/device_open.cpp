// Opening, controlling and closing device nodes.
//
// The layer keeps two process-wide tables, both allocated once and never
// destroyed (threads of a daemon may still use them while it exits): the
// providers by name, and the open descriptors with the provider state of
// each. A descriptor is the host's own descriptor of the node file, so
// descriptor numbers stay unique for as long as a node is open. An open
// device is shared between the table and every ioctl running on it; the
// provider's close runs when the last of them lets go.

#include "plat_dev.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "caller_privilege.h"
#include "node_file.h"
#include "plat_fileio.h"
#include "plat_root.h"

namespace {

using plat_dev::node_info;

// Runs change(dir, leaf), an errno-valued step of a writer, in the folder
// of a machine path as its readers resolve it (made as needed with make):
// 0, or -1 with errno.
template <class Change> int in_folder_of(const char *path, bool make, Change change)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string leaf;
    int dir = plat_dev::open_parent(path, make, leaf);
    if (dir < 0)
        return -1;
    int err = change(dir, leaf);
    close(dir);
    errno = err;
    return err == 0 ? 0 : -1;
}

struct provider_table {
    std::mutex lock;
    std::map<std::string, const plat_dev_provider_t *> by_name;
    std::mutex load_lock; // serialises loading, never held with `lock`
    std::set<std::string> reported;
};

provider_table &providers()
{
    static provider_table *t = new provider_table;
    return *t;
}

const plat_dev_provider_t *find_provider(const std::string &name)
{
    provider_table &t = providers();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.by_name.find(name);
    return it == t.by_name.end() ? nullptr : it->second;
}

bool valid_provider_name(const std::string &name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

std::string own_folder()
{
    Dl_info info;
    if (dladdr((void *)&plat_open, &info) == 0 || info.dli_fname == nullptr)
        return "";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The provider of a node: registered, or loaded from libplat_<name>.so
// beside this library, which registers itself when it loads.
const plat_dev_provider_t *provider_for(const std::string &name)
{
    if (const plat_dev_provider_t *p = find_provider(name))
        return p;
    if (!valid_provider_name(name))
        return nullptr;
    provider_table &t = providers();
    std::lock_guard<std::mutex> g(t.load_lock);
    if (const plat_dev_provider_t *p = find_provider(name))
        return p;
    std::string lib = own_folder() + "/libplat_" + name + ".so";
    if (dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        if (t.reported.insert(name).second) {
            const char *why = dlerror();
            fprintf(stderr, "plat_dev: no provider \"%s\": %s\n", name.c_str(), why ? why : lib.c_str());
        }
        return nullptr;
    }
    return find_provider(name);
}

plat_dev_cred_t caller_cred()
{
    plat_dev_cred_t c;
    c.uid = geteuid();
    c.gid = getegid();
    c.privileged = plat_dev::caller_is_machine_root();
    return c;
}

int open_mode(int oflag)
{
    int mode = 0;
    switch (oflag & O_ACCMODE) {
    case O_RDONLY:
        mode = PLAT_DEV_READ;
        break;
    case O_WRONLY:
        mode = PLAT_DEV_WRITE;
        break;
    default:
        mode = PLAT_DEV_READ | PLAT_DEV_WRITE;
        break;
    }
    if (oflag & O_EXCL)
        mode |= PLAT_DEV_EXCL;
    if (oflag & (O_NDELAY | O_NONBLOCK))
        mode |= PLAT_DEV_NDELAY;
    bool ilp32 = (oflag & PLAT_O_ILP32) != 0 || sizeof(void *) == 4;
    return mode | (ilp32 ? PLAT_DEV_ILP32 : PLAT_DEV_LP64);
}

// One open device. A plain file opened through the layer has no provider.
// A provider's open, ioctl and close each get the credentials of the process
// at the time of that call (a process may change its user between them);
// `cred` keeps those for the close, which may run in another call's thread.
struct open_device {
    const plat_dev_provider_t *provider = nullptr;
    void *state = nullptr;
    int mode = 0;
    plat_dev_cred_t cred{}; // the opener's, then those of the plat_close() caller
    bool closed = false;

    int close_now()
    {
        closed = true;
        return provider != nullptr && provider->close != nullptr ? provider->close(state, mode, &cred) : 0;
    }
    ~open_device()
    {
        if (!closed)
            close_now();
    }
};

struct descriptor_table {
    std::mutex lock;
    std::map<int, std::shared_ptr<open_device>> by_fd;
};

descriptor_table &descriptors()
{
    static descriptor_table *t = new descriptor_table;
    return *t;
}

std::shared_ptr<open_device> find_descriptor(int fd)
{
    descriptor_table &t = descriptors();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.by_fd.find(fd);
    return it == t.by_fd.end() ? nullptr : it->second;
}

std::shared_ptr<open_device> take_descriptor(int fd)
{
    descriptor_table &t = descriptors();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.by_fd.find(fd);
    if (it == t.by_fd.end())
        return nullptr;
    std::shared_ptr<open_device> d = std::move(it->second);
    t.by_fd.erase(it);
    return d;
}

// Opens the provider's device for a node file open on fd.
int open_device_of(const char *path, const std::string &real, const node_info &n, int mode,
                   open_device &dev)
{
    dev.provider = provider_for(n.provider);
    if (dev.provider == nullptr || dev.provider->open == nullptr)
        return ENXIO;
    plat_dev_node_t node{path, real.c_str(), n.provider.c_str(), n.major, n.minor, n.name.c_str()};
    return dev.provider->open(&node, mode, &dev.cred, &dev.state);
}

// The node of the file open on fd, read from that descriptor so that the
// device is the one of the file that was opened; a descriptor opened for
// writing only is read through a second one of the same file.
bool node_of(int fd, int flags, const std::string &host, node_info &n)
{
    if ((flags & O_ACCMODE) != O_WRONLY)
        return plat_dev::read_node_fd(fd, n);
    int rfd = plat::open_regular(host, O_RDONLY | O_NOFOLLOW);
    if (rfd < 0)
        return false;
    struct stat opened, read;
    bool same = fstat(fd, &opened) == 0 && fstat(rfd, &read) == 0 && opened.st_dev == read.st_dev &&
                opened.st_ino == read.st_ino;
    bool ok = same && plat_dev::read_node_fd(rfd, n);
    close(rfd);
    return ok;
}

} // namespace

extern "C" int plat_dev_register(const plat_dev_provider_t *provider)
{
    if (provider == nullptr || provider->name == nullptr || !valid_provider_name(provider->name)) {
        errno = EINVAL;
        return -1;
    }
    provider_table &t = providers();
    std::lock_guard<std::mutex> g(t.lock);
    t.by_name[provider->name] = provider;
    return 0;
}

extern "C" char *plat_dev_resolve(const char *path, char *buf, size_t buflen)
{
    std::string out;
    if (path == nullptr || !plat_dev::resolve(path, out))
        return nullptr;
    if (out.size() + 1 > buflen) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    memcpy(buf, out.c_str(), out.size() + 1);
    return buf;
}

extern "C" int plat_open(const char *path, int oflag)
{
    std::string real;
    if (path == nullptr || !plat_dev::resolve(path, real))
        return -1;
    int mode = open_mode(oflag);
    // Devices are never created or truncated through here. The file opens
    // without blocking and only a regular file or a folder is kept: a FIFO
    // in a node's place (whose open waits for its other end) or any other
    // special file is no node and no plain file, so it fails at once.
    std::string host = plat_path(real);
    int flags = oflag & ~(PLAT_O_ILP32 | O_CREAT | O_TRUNC | O_EXCL);
    int fd = plat::open_regular(host, flags);
    if (fd < 0 && errno == EISDIR && (flags & O_ACCMODE) == O_RDONLY)
        fd = plat::open_folder(host);
    if (fd < 0) {
        errno = errno == EINVAL ? ENXIO : errno;
        return -1;
    }
    auto dev = std::make_shared<open_device>();
    dev->mode = mode;
    dev->cred = caller_cred();
    node_info n;
    if (node_of(fd, flags, host, n)) {
        int err = open_device_of(path, real, n, mode, *dev);
        if (err != 0) {
            dev->closed = true;
            close(fd);
            errno = err;
            return -1;
        }
    }
    descriptor_table &t = descriptors();
    std::lock_guard<std::mutex> g(t.lock);
    t.by_fd[fd] = std::move(dev);
    return fd;
}

extern "C" int plat_ioctl(int fd, int cmd, intptr_t arg)
{
    std::shared_ptr<open_device> dev = find_descriptor(fd);
    if (!dev) {
        errno = EBADF;
        return -1;
    }
    if (dev->provider == nullptr || dev->provider->ioctl == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    int rval = 0;
    plat_dev_cred_t cred = caller_cred();
    int err = dev->provider->ioctl(dev->state, cmd, arg, dev->mode, &cred, &rval);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return rval;
}

extern "C" int plat_close(int fd)
{
    std::shared_ptr<open_device> dev = take_descriptor(fd);
    if (!dev) {
        errno = EBADF;
        return -1;
    }
    // Recorded before this reference goes, so a close run by a running
    // ioctl's thread still gets the closing caller's credentials.
    dev->cred = caller_cred();
    int host = close(fd);
    int host_errno = errno;
    int err = 0;
    // With an ioctl still running the provider's close waits for it to end
    // (the last holder runs it); otherwise it runs now and its error counts.
    if (dev.use_count() == 1)
        err = dev->close_now();
    if (err != 0) {
        errno = err;
        return -1;
    }
    if (host != 0) {
        errno = host_errno;
        return -1;
    }
    return 0;
}

extern "C" int plat_stat(const char *path, struct stat *st)
{
    std::string real;
    if (path == nullptr || st == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!plat_dev::resolve(path, real))
        return -1;
    std::string host = plat_path(real);
    if (int err = plat::file_status(host, *st); err != 0) {
        errno = err;
        return -1;
    }
    node_info n;
    if (S_ISREG(st->st_mode) && plat_dev::read_node(host, n)) {
        st->st_mode = S_IFCHR | (st->st_mode & 07777);
        st->st_rdev = makedev(n.major, n.minor);
        st->st_size = 0;
    }
    return 0;
}

extern "C" int plat_dev_mknod(const char *path, const char *provider, uint32_t major, uint32_t minor,
                              const char *name, mode_t mode)
{
    if (path == nullptr || path[0] != '/' || provider == nullptr || !valid_provider_name(provider)) {
        errno = EINVAL;
        return -1;
    }
    std::string content = plat_dev::format_node(provider, major, minor, name);
    if (content.empty()) {
        errno = ENOMEM;
        return -1;
    }
    return in_folder_of(path, true, [&](int dir, const std::string &leaf) {
        return plat_dev::write_node(dir, leaf, content, mode & 07777) ? 0 : errno;
    });
}

extern "C" int plat_dev_chmod(const char *path, mode_t mode)
{
    return in_folder_of(path, false, [&](int dir, const std::string &leaf) {
        return plat::set_mode_at(dir, leaf, mode & 07777);
    });
}

extern "C" int plat_dev_link(const char *path, const char *target)
{
    if (target == nullptr || *target == '\0') {
        errno = EINVAL;
        return -1;
    }
    return in_folder_of(path, true, [&](int dir, const std::string &leaf) {
        return plat::place_link_at(dir, leaf, target);
    });
}

extern "C" plat_dev_node_t *plat_dev_node_read(const char *path)
{
    std::string real;
    if (path == nullptr || !plat_dev::resolve(path, real))
        return nullptr;
    node_info n;
    if (!plat_dev::read_node(plat_path(real), n))
        return nullptr;
    // One allocation: the record, then its texts.
    size_t texts = strlen(path) + real.size() + n.provider.size() + n.name.size() + 4;
    auto *node = static_cast<plat_dev_node_t *>(malloc(sizeof(plat_dev_node_t) + texts));
    if (node == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    char *p = reinterpret_cast<char *>(node + 1);
    auto put = [&p](const std::string &s) {
        char *start = p;
        memcpy(p, s.c_str(), s.size() + 1);
        p += s.size() + 1;
        return start;
    };
    node->path = put(path);
    node->real_path = put(real);
    node->provider = put(n.provider);
    node->major = n.major;
    node->minor = n.minor;
    node->name = put(n.name);
    return node;
}

extern "C" void plat_dev_node_free(plat_dev_node_t *node)
{
    free(node);
}
