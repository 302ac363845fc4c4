// Walking a path inside the machine root.
//
// The walk holds a descriptor of every folder from the root down to the
// one it has reached, each opened with O_PATH | O_NOFOLLOW from the one
// above, so no name on the way is ever resolved by the kernel through a
// link. A link met on the way is opened as a link, its target read with
// readlinkat(2) and walked in its place: an absolute target from the root
// again, ".." one folder up the held descriptors, never above the root.
// What the walk reaches is therefore always a folder below the root, and a
// link that leads out of it names the machine's folder of that name
// instead (most often none: ENOENT). This is what openat2(2) calls
// RESOLVE_IN_ROOT; the walk is our own so that it is the same on every
// kernel, and a link's target is taken as text, never as a /proc magic
// link to wherever the kernel would jump.
//
// Folders are made only at a name of the path itself. A link whose target
// is missing stays missing (ENOENT), for a writer too: making the target
// would write wherever the link chose.

#include "plat_fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "plat_root.h"

namespace plat {

namespace {

constexpr int max_links = 40;

// One name still to walk; from_link: it comes from a link's target.
struct step {
    std::string name;
    bool from_link;
};

// The names of path, in order, put in front of what is still to walk.
void walk_first(const std::string &path, bool from_link, std::deque<step> &todo)
{
    std::vector<step> names;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        if (j > i)
            names.push_back({path.substr(i, j - i), from_link});
        i = j + 1;
    }
    todo.insert(todo.begin(), names.begin(), names.end());
}

// The folders reached: the root first, then one per folder below it.
struct walk_state {
    std::vector<int> fds;
    std::vector<std::string> names; // the names of fds[1], fds[2], ...

    walk_state() = default;
    walk_state(const walk_state &) = delete;
    walk_state &operator=(const walk_state &) = delete;
    ~walk_state()
    {
        for (int fd : fds)
            close(fd);
    }
    int top() const { return fds.back(); }
    void up()
    {
        if (fds.size() > 1) {
            close(fds.back());
            fds.pop_back();
            names.pop_back();
        }
    }
    void to_root()
    {
        while (fds.size() > 1)
            up();
    }
};

int open_path(int dir, const std::string &name)
{
    int fd;
    do
        fd = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The target of the link open (O_PATH) as fd: 0 or an errno value.
int link_text(int fd, std::string &target)
{
    char text[4096];
    ssize_t n = readlinkat(fd, "", text, sizeof(text));
    if (n < 0)
        return errno;
    if (n == 0)
        return ENOENT;
    if ((size_t)n == sizeof(text))
        return ENAMETOOLONG;
    target.assign(text, (size_t)n);
    return 0;
}

// Makes the host folder dir and the folders above it (the root's own path,
// or a host path: resolved as the kernel resolves it).
int make_host_folders(const std::string &dir, mode_t mode)
{
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i != dir.size() && dir[i] != '/')
            continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), i == dir.size() ? mode : 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

// Opens the root (made when missing with make) as the walk's first folder.
int open_root(const std::string &root, bool make, walk_state &w)
{
    const std::string path = root.empty() ? "/" : root;
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
        if (int err = make_host_folders(path, 0755); err != 0)
            return err;
        fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0)
        return errno;
    w.fds.push_back(fd);
    return 0;
}

// Walks rest, names below the root of w: 0 with w at the folder that holds
// the last name, and that name in leaf; or an errno value.
int walk(walk_state &w, const std::string &rest, unsigned how, std::string &leaf)
{
    std::deque<step> todo;
    walk_first(rest, false, todo);
    int links = 0;
    leaf = ".";
    while (!todo.empty()) {
        step s = std::move(todo.front());
        todo.pop_front();
        bool last = todo.empty();
        if (s.name == "." || s.name == "..") {
            if (s.name == "..")
                w.up();
            continue;
        }
        if (last && (how & reach_follow) == 0) {
            leaf = s.name;
            return 0;
        }
        int fd = open_path(w.top(), s.name);
        if (fd < 0 && errno == ENOENT && !last && (how & reach_make) != 0 && !s.from_link &&
            (mkdirat(w.top(), s.name.c_str(), 0755) == 0 || errno == EEXIST))
            fd = open_path(w.top(), s.name);
        if (fd < 0) {
            if (errno == ENOENT && last && !s.from_link) {
                leaf = s.name; // missing: its caller's to make or to miss
                return 0;
            }
            return errno;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int err = errno;
            close(fd);
            return err;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            int err = ++links > max_links ? ELOOP : link_text(fd, target);
            close(fd);
            if (err != 0)
                return err;
            if (target[0] == '/')
                w.to_root();
            walk_first(target, true, todo);
            continue;
        }
        if (last) {
            close(fd);
            leaf = s.name;
            return 0;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            return ENOTDIR;
        }
        w.fds.push_back(fd);
        w.names.push_back(s.name);
    }
    return 0;
}

// Whether path lies under the root (not "/"); rest gets what follows the root.
bool under_root(const std::string &path, const std::string &root, std::string &rest)
{
    if (root.empty() || path.compare(0, root.size(), root) != 0)
        return false;
    if (path.size() > root.size() && path[root.size()] != '/')
        return false;
    rest = path.substr(root.size());
    return true;
}

// A host path's folder and last name, the folder opened as the kernel
// resolves it (made first with make).
int reach_on_host(const std::string &path, unsigned how, int &dir, std::string &leaf)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    leaf = slash == std::string::npos ? p : p.substr(slash + 1);
    if (leaf.empty())
        leaf = ".";
    dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 && errno == ENOENT && (how & reach_make) != 0) {
        if (int err = make_host_folders(folder, 0755); err != 0)
            return err;
        dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return dir < 0 ? errno : 0;
}

} // namespace

place::~place()
{
    if (dir_ >= 0)
        close(dir_);
}

void place::reset(int dir, std::string name, bool follows)
{
    if (dir_ >= 0)
        close(dir_);
    dir_ = dir;
    name_ = std::move(name);
    follows_ = follows;
}

int place::release()
{
    int fd = dir_;
    dir_ = -1;
    return fd;
}

int reach(const std::string &path, unsigned how, place &at)
{
    if (path.empty())
        return EINVAL;
    std::string root = plat_root(), rest;
    if (!under_root(path, root, rest)) {
        int dir = -1;
        std::string leaf;
        if (int err = reach_on_host(path, how, dir, leaf); err != 0)
            return err;
        at.reset(dir, leaf, (how & reach_follow) != 0);
        return 0;
    }
    walk_state w;
    std::string leaf;
    if (int err = open_root(root, (how & reach_make) != 0, w); err != 0)
        return err;
    if (int err = walk(w, rest, how, leaf); err != 0)
        return err;
    at.reset(w.fds.back(), leaf, false);
    w.fds.pop_back();
    return 0;
}

int resolve_machine_path(const std::string &machine_path, std::string &out)
{
    if (machine_path.empty() || machine_path[0] != '/')
        return EINVAL;
    walk_state w;
    std::string leaf;
    if (int err = open_root(plat_root(), false, w); err != 0)
        return err;
    if (int err = walk(w, machine_path, reach_follow, leaf); err != 0)
        return err;
    struct stat st;
    if (leaf != "." && fstatat(w.top(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    out.clear();
    for (const std::string &name : w.names)
        out += "/" + name;
    if (leaf != ".")
        out += "/" + leaf;
    if (out.empty())
        out = "/";
    return 0;
}

int make_folders(const std::string &dir, mode_t mode)
{
    place at;
    if (int err = reach(dir, reach_make | reach_follow, at); err != 0)
        return err;
    if (at.name() == "." || at.name() == "..")
        return 0;
    if (mkdirat(at.dir(), at.name().c_str(), mode) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

} // namespace plat
