// Reading, replacing and appending machine files, and the lock between
// their writers. A file is read, appended to or locked only when it is a
// regular file, opened without blocking so that a FIFO or a device in its
// place never stalls the program, and read only up to a limit. Nothing that
// may write follows a final symbolic link: a link planted there would have
// the lines, the truncation or the lock file land wherever it points. Every
// path is first reached by reach() (root_walk.cpp), which walks its folders
// inside the machine root; the last name is then used in the folder reached.
//
// A temporary file is "<path>.tmp.XXXXXX", the six letters and digits as
// mkostemp(3) makes them (O_EXCL, so nothing already at the name is ever
// opened); a process killed between its creation and the rename leaves it
// behind. Only a regular file of exactly that name that the process's own
// user owns is ever cleaned away: never a file set aside
// ("<path>.bad.<seconds>"), a copy someone keeps beside the file (such as
// "<path>.backup") or anything another user put there.

#include "plat_fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>

namespace plat {

namespace {

// What follows the file's name in a temporary's name, and the length of
// the "XXXXXX" at its end.
constexpr char temp_infix[] = ".tmp.";
constexpr size_t temp_suffix_length = 6;

// Flags of an open that may change the file or make one.
constexpr int writing_flags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The flags of an open or of fstatat(2) that leave a link at the place's name unfollowed.
int no_follow(const place &at)
{
    return at.follows() ? 0 : O_NOFOLLOW;
}

int stat_no_follow(const place &at)
{
    return at.follows() ? 0 : AT_SYMLINK_NOFOLLOW;
}

// fsync(2) of the folder open (perhaps as O_PATH) as dir.
int sync_open_folder(int dir)
{
    int fd = open_folder_at(dir, ".");
    if (fd < 0)
        return errno;
    int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
}

// 0 when the name (in the folder dir) still holds the file open on fd;
// EEXIST when someone replaced it (with a link or anything else) since it
// was made.
int name_holds(int fd, int dir, const std::string &name)
{
    struct stat open_file, at_name;
    if (fstat(fd, &open_file) != 0)
        return errno;
    if (fstatat(dir, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    bool same = S_ISREG(at_name.st_mode) && at_name.st_dev == open_file.st_dev && at_name.st_ino == open_file.st_ino;
    return same ? 0 : EEXIST;
}

// Six letters and digits for a temporary's name, as mkostemp(3) makes them.
std::string random_suffix()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::random_device random;  // unpredictable: nobody can take the name first
    std::string suffix;
    for (size_t i = 0; i < temp_suffix_length; i++)
        suffix += letters[random() % (sizeof(letters) - 1)];
    return suffix;
}

// Tries make(name) with fresh temporary names of path until one is free:
// 0 with the name in temp, or the errno value of make (EEXIST when a
// hundred names were all taken, by chance or by someone else).
template <class Make> int make_temporary(const std::string &path, std::string &temp, Make make)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        temp = path + temp_infix + random_suffix();
        if (int err = make(temp); err != EEXIST)
            return err;
    }
    return EEXIST;
}

} // namespace

int open_regular_at(int dir, const std::string &name, int flags, mode_t mode)
{
    if ((flags & writing_flags) != 0)
        flags |= O_NOFOLLOW;
    int fd;
    do
        fd = openat(dir, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
    // A regular file never blocks; the flag goes (unless the caller asked
    // for it) so that the caller's descriptor behaves as an ordinary one.
    if (err == 0 && (flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int open_regular(const std::string &path, int flags, mode_t mode)
{
    place at;
    unsigned how = (flags & (writing_flags | O_NOFOLLOW)) != 0 ? 0 : reach_follow;
    if (int err = reach(path, how, at); err != 0) {
        errno = err;
        return -1;
    }
    return open_regular_at(at.dir(), at.name(), flags | no_follow(at), mode);
}

int open_folder_at(int dir, const std::string &name, int flags)
{
    int fd;
    do
        fd = openat(dir, name.c_str(), (flags & (O_PATH | O_NOFOLLOW)) | O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int open_folder(const std::string &path, int flags)
{
    place at;
    if (int err = reach(path, (flags & O_NOFOLLOW) != 0 ? 0 : reach_follow, at); err != 0) {
        errno = err;
        return -1;
    }
    return open_folder_at(at.dir(), at.name(), flags | no_follow(at));
}

int open_folder_below(int dir, const std::string &path, bool make)
{
    int fd = open_folder_at(dir, ".");
    size_t i = 0;
    while (fd >= 0 && i < path.size()) {
        size_t end = std::min(path.find('/', i), path.size());
        std::string name = path.substr(i, end - i);
        i = end + 1;
        if (name.empty())
            continue;
        if (name == "." || name == "..") {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        int next = open_folder_at(fd, name, O_NOFOLLOW);
        if (next < 0 && errno == ENOENT && make && (mkdirat(fd, name.c_str(), 0755) == 0 || errno == EEXIST))
            next = open_folder_at(fd, name, O_NOFOLLOW);
        int err = errno;
        struct stat st;
        // A link refused with O_DIRECTORY says ENOTDIR; it is a link all the same.
        if (next < 0 && err == ENOTDIR && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            err = ELOOP;
        close(fd);
        errno = err;
        fd = next;
    }
    return fd;
}

int read_open(int fd, std::string &out, size_t limit)
{
    out.clear();
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && (uintmax_t)st.st_size > limit)
        return EFBIG;
    char buf[65536];
    for (;;) {
        // One byte past the limit tells a file that grew beyond it.
        size_t room = limit - out.size();
        size_t want = room < sizeof(buf) ? room + 1 : sizeof(buf);
        ssize_t n = read(fd, buf, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        if ((size_t)n > limit - out.size()) {
            out.clear();
            return EFBIG;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

int read_sized(int fd, std::vector<uint8_t> &out, size_t limit, off_t &size)
{
    out.clear();
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (st.st_size < 0 || (uintmax_t)st.st_size > limit)
        return EFBIG;
    size = st.st_size;
    out.assign((size_t)st.st_size, 0);
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            explicit_bzero(out.data(), got);  // what came may be a key
            out.clear();
            return err;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    out.resize(got);
    return 0;
}

namespace {

// Reads the file open on fd (closing it), or gives the open's errno value.
int read_whole(int fd, std::string &out, size_t limit)
{
    out.clear();
    if (fd < 0)
        return errno;
    int err = read_open(fd, out, limit);
    close(fd);
    return err;
}

} // namespace

int read_file_at(int dir, const std::string &name, std::string &out, size_t limit, int extra_flags)
{
    return read_whole(open_regular_at(dir, name, O_RDONLY | extra_flags), out, limit);
}

int read_file(const std::string &path, std::string &out, size_t limit, int extra_flags)
{
    return read_whole(open_regular(path, O_RDONLY | extra_flags), out, limit);
}

std::string read_error_text(int err)
{
    return err == EINVAL ? "not a regular file" : std::strerror(err);
}

int load_json(const std::string &path, json_t **value, std::string &why, size_t parse_flags)
{
    std::string bytes;
    if (int err = read_file(path, bytes); err != 0) {
        why = read_error_text(err);
        return err;
    }
    json_error_t jerr;
    *value = json_loadb(bytes.data(), bytes.size(), parse_flags, &jerr);
    if (*value == nullptr) {
        why = "line " + std::to_string(jerr.line) + ", column " + std::to_string(jerr.column) + ": " + jerr.text;
        return EINVAL;
    }
    return 0;
}

int write_all(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

temporary_file::~temporary_file()
{
    if (fd_ >= 0)
        close(fd_);
    if (!name_.empty())
        unlinkat(dir_, name_.c_str(), 0);
    if (owned_dir_ >= 0)
        close(owned_dir_);
}

int temporary_file::create(const std::string &path, mode_t mode)
{
    place at;
    if (int err = reach(path, 0, at); err != 0)
        return err;
    int err = create_at(at.dir(), at.name(), mode);
    if (!name_.empty()) {
        owned_dir_ = at.release(); // the temporary's folder, kept until it is committed or gone
        shown_ = path + name_.substr(path_.size());
    }
    return err;
}

int temporary_file::create_at(int dir, const std::string &name, mode_t mode)
{
    if (name.empty() || !name_.empty() || !path_.empty())
        return EINVAL;
    std::string temp;
    int fd = -1;
    int err = make_temporary(name, temp, [&](const std::string &t) {
        fd = openat(dir, t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return fd >= 0 ? 0 : errno;
    });
    if (err != 0)
        return err;
    dir_ = dir;
    path_ = name;
    name_ = temp;
    shown_ = temp;
    fd_ = fd;
    return fchmod(fd, mode) == 0 ? 0 : errno;
}

int temporary_file::commit()
{
    if (fd_ < 0 || name_.empty())
        return EINVAL;
    int err = name_holds(fd_, dir_, name_);
    if (close(fd_) != 0 && err == 0)
        err = errno;
    fd_ = -1;
    if (err == 0 && renameat(dir_, name_.c_str(), dir_, path_.c_str()) != 0)
        err = errno;
    if (err != 0)
        unlinkat(dir_, name_.c_str(), 0);
    name_.clear();
    shown_.clear();
    return err;
}

int sync_folder(const std::string &folder)
{
    int fd = open_folder(folder);
    if (fd < 0)
        return errno;
    int err = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return err;
}

namespace {

// replace_file() of name in the folder dir (AT_FDCWD: name is a path).
int replace_in(int dir, const std::string &name, mode_t mode, content_writer write, void *context, bool durable)
{
    temporary_file temp;
    if (int err = temp.create_at(dir, name, mode); err != 0)
        return err;
    errno = 0;
    if (!write(temp.fd(), context))
        return errno != 0 ? errno : EIO;
    if (durable && fsync(temp.fd()) != 0)
        return errno;
    if (int err = temp.commit(); err != 0)
        return err;
    if (durable)
        sync_open_folder(dir);
    return 0;
}

bool write_text(int fd, void *text)
{
    const auto *s = static_cast<const std::string *>(text);
    return (errno = write_all(fd, s->data(), s->size())) == 0;
}

} // namespace

int replace_file(const std::string &path, mode_t mode, content_writer write, void *context, bool durable)
{
    place at;
    if (int err = reach(path, 0, at); err != 0)
        return err;
    return replace_in(at.dir(), at.name(), mode, write, context, durable);
}

int replace_file(const std::string &path, const std::string &content, mode_t mode, bool keep_mode)
{
    place at;
    if (int err = reach(path, reach_make, at); err != 0)
        return err;
    struct stat st;
    if (keep_mode && fstatat(at.dir(), at.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 07777;
    return replace_in(at.dir(), at.name(), mode, write_text, const_cast<std::string *>(&content), false);
}

int replace_file_at(int dir, const std::string &name, const std::string &content, mode_t mode)
{
    return replace_in(dir, name, mode, write_text, const_cast<std::string *>(&content), false);
}

std::vector<std::string> remove_leftover_temporaries(const std::string &path)
{
    std::vector<std::string> removed, names;
    std::string folder = folder_of(path);
    place at;
    if (reach(path, 0, at) != 0 || folder_names(at.dir(), names) != 0)
        return removed;
    std::string prefix = at.name() + temp_infix;
    for (const std::string &name : names) {
        if (name.size() != prefix.size() + temp_suffix_length || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        bool temporary = true;
        for (size_t i = prefix.size(); i < name.size(); i++)
            temporary = temporary && isalnum((unsigned char)name[i]);
        struct stat st;
        if (temporary && fstatat(at.dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid() && unlinkat(at.dir(), name.c_str(), 0) == 0)
            removed.push_back(folder + "/" + name);
    }
    return removed;
}

int set_aside(const std::string &path, std::string &aside)
{
    place at;
    if (int err = reach(path, 0, at); err != 0)
        return err;
    std::string base = at.name() + ".bad." + std::to_string((long long)time(nullptr));
    for (unsigned n = 0;; n++) {
        std::string name = n == 0 ? base : base + "." + std::to_string(n);
        if (renameat2(at.dir(), at.name().c_str(), at.dir(), name.c_str(), RENAME_NOREPLACE) == 0) {
            aside = path + name.substr(at.name().size());
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
}

int rename_regular(const std::string &from, const std::string &to)
{
    place src, dst;
    if (int err = reach(from, 0, src); err != 0)
        return err;
    if (int err = reach(to, 0, dst); err != 0)
        return err;
    struct stat st;
    if (fstatat(src.dir(), src.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return renameat(src.dir(), src.name().c_str(), dst.dir(), dst.name().c_str()) == 0 ? 0 : errno;
}

namespace {

// create_new() of name in the folder dir.
int create_new_at(int dir, const std::string &name, mode_t mode)
{
    int fd = open_regular_at(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0)
        return -1;
    if (fchmod(fd, mode) != 0) {
        int err = errno;
        // Removed only while the name still holds the file made here.
        if (name_holds(fd, dir, name) == 0)
            unlinkat(dir, name.c_str(), 0);
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

int create_new(const std::string &path, mode_t mode)
{
    place at;
    if (int err = reach(path, 0, at); err != 0) {
        errno = err;
        return -1;
    }
    return create_new_at(at.dir(), at.name(), mode);
}

int set_mode_at(int dir, const std::string &name, mode_t mode)
{
    int fd = open_regular_at(dir, name, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    int err = fchmod(fd, mode) == 0 ? 0 : errno;
    close(fd);
    return err;
}

int set_mode(const std::string &path, mode_t mode)
{
    place at;
    if (int err = reach(path, 0, at); err != 0)
        return err;
    return set_mode_at(at.dir(), at.name(), mode);
}

int remove_file(const std::string &path)
{
    place at;
    if (int err = reach(path, 0, at); err != 0)
        return err;
    return unlinkat(at.dir(), at.name().c_str(), 0) == 0 ? 0 : errno;
}

int file_status(const std::string &path, struct stat &st, bool follow_last)
{
    place at;
    if (int err = reach(path, follow_last ? reach_follow : 0, at); err != 0)
        return err;
    return fstatat(at.dir(), at.name().c_str(), &st, stat_no_follow(at)) == 0 ? 0 : errno;
}

int read_link(const std::string &path, std::string &target)
{
    place at;
    if (int err = reach(path, 0, at); err != 0)
        return err;
    char text[4096];
    ssize_t n = readlinkat(at.dir(), at.name().c_str(), text, sizeof(text));
    if (n < 0)
        return errno;
    if ((size_t)n == sizeof(text))
        return ENAMETOOLONG;
    target.assign(text, (size_t)n);
    return 0;
}

int folder_names(int dir, std::vector<std::string> &names)
{
    names.clear();
    int fd = open_folder_at(dir, ".");
    if (fd < 0)
        return errno;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        int err = errno;
        close(fd);
        return err;
    }
    int err = 0;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (e == nullptr) {
            err = errno;
            break;
        }
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    return err;
}

int folder_names(const std::string &path, std::vector<std::string> &names)
{
    names.clear();
    int fd = open_folder(path, O_PATH);
    if (fd < 0)
        return errno;
    int err = folder_names(fd, names);
    close(fd);
    return err;
}

int place_link_at(int dir, const std::string &name, const std::string &target)
{
    char now[4096];
    ssize_t n = readlinkat(dir, name.c_str(), now, sizeof(now));
    if (n >= 0 && (size_t)n < sizeof(now) && std::string(now, (size_t)n) == target)
        return 0;
    // symlink(2) never replaces what is at its name: a name already taken
    // (by chance or by someone else) is tried again with other letters.
    std::string temp;
    if (int err = make_temporary(name, temp, [&](const std::string &t) {
            return symlinkat(target.c_str(), dir, t.c_str()) == 0 ? 0 : errno;
        }))
        return err;
    if (renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        int err = errno;
        unlinkat(dir, temp.c_str(), 0);
        return err;
    }
    return 0;
}

int append_file(const std::string &path, const std::string &text, mode_t mode)
{
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;
    place at;
    int err = reach(path, reach_make, at);
    if (err != 0)
        return err;
    int fd = open_regular_at(at.dir(), at.name(), flags, mode);
    if (fd < 0)
        return errno;
    // One write, so a line is never split between writers.
    ssize_t n;
    do
        n = write(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    err = n < 0 ? errno : (static_cast<size_t>(n) == text.size() ? 0 : EIO);
    close(fd);
    return err;
}

file_lock::file_lock(const std::string &path, int wait_ms)
{
    fd_ = open_lock_file(path, O_RDONLY);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    error_ = lock_within(fd_, wait_ms);
    if (error_ != 0) {
        close(fd_);
        fd_ = -1;
    }
}

// flock(2) needs no write access, so an existing lock file is opened for
// reading only unless its caller keeps data in it: a lock is taken on a
// read-only folder too. A missing one is created with mode 0600, and one
// of this user that others may open is narrowed to its owner's bits: a
// lock file that another user can open is one that user can hold.
int open_lock_file(const std::string &path, int flags)
{
    flags = (flags & O_ACCMODE) | O_NOFOLLOW;
    place at;
    if (int err = reach(path, reach_make, at); err != 0) {
        errno = err;
        return -1;
    }
    for (int tries = 0; tries < 3; tries++) {
        int fd = open_regular_at(at.dir(), at.name(), flags);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
                (void)fchmod(fd, st.st_mode & 0600); // fails only where nothing can be changed (EROFS)
            return fd;
        }
        if (errno != ENOENT)
            return -1;
        fd = create_new_at(at.dir(), at.name(), 0600);
        if (fd < 0 && errno != EEXIST)
            return -1;
        if (fd >= 0 && (flags & O_ACCMODE) == O_RDONLY)
            return fd; // any descriptor serves flock(2)
        if (fd >= 0)
            close(fd); // opened again for reading and writing
        // Or made by another process at the same moment: opened as it is.
    }
    errno = EEXIST;
    return -1;
}

namespace {

// The bounded wait is flock(2)'s own blocking wait, in which the kernel
// keeps every waiter and wakes them at each release, so no waiter falls
// behind one that came later (as one that polls with growing pauses
// does). flock(2) has no time-out: a timer of the waiting thread ends the
// wait with lock_wake_signal(), whose handler does nothing but make the
// call return EINTR. The timer fires at the bound and then again every few
// milliseconds until it is deleted, so a signal that came just before the
// call blocked is followed by one that ends it.
constexpr auto wake_repeat = std::chrono::milliseconds(5);

extern "C" void on_lock_wake(int) {}

// Installs the handler of lock_wake_signal() unless it is in place: 0 or an errno value.
int ensure_wake_handler()
{
    struct sigaction now;
    if (sigaction(lock_wake_signal(), nullptr, &now) != 0)
        return errno;
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == on_lock_wake && (now.sa_flags & SA_RESTART) == 0)
        return 0;
    struct sigaction sa = {};
    sa.sa_handler = on_lock_wake;
    sa.sa_flags = 0; // no SA_RESTART: the signal must end the blocking flock(2)
    sigemptyset(&sa.sa_mask);
    return sigaction(lock_wake_signal(), &sa, nullptr) == 0 ? 0 : errno;
}

struct timespec timespec_of(std::chrono::nanoseconds d)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(d.count() / 1000000000);
    ts.tv_nsec = (long)(d.count() % 1000000000);
    return ts;
}

// lock_wake_signal() unblocked in the calling thread while it lives (a
// daemon's threads may block every signal), the mask restored after.
class wake_unblocked {
public:
    wake_unblocked()
    {
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, lock_wake_signal());
        error_ = pthread_sigmask(SIG_UNBLOCK, &wake, &saved_);
    }
    ~wake_unblocked()
    {
        if (error_ == 0)
            pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    wake_unblocked(const wake_unblocked &) = delete;
    wake_unblocked &operator=(const wake_unblocked &) = delete;
    int error() const { return error_; }

private:
    sigset_t saved_;
    int error_ = 0;
};

// A timer that sends lock_wake_signal() to the calling thread after
// `after`, then every wake_repeat, until it is deleted with its holder.
class wake_timer {
public:
    explicit wake_timer(std::chrono::nanoseconds after)
    {
        struct sigevent ev = {};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = lock_wake_signal();
        ev._sigev_un._tid = gettid();
        if (timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) {
            error_ = errno;
            return;
        }
        created_ = true;
        struct itimerspec when = {};
        when.it_value = timespec_of(std::max(after, std::chrono::nanoseconds(1)));
        when.it_interval = timespec_of(wake_repeat);
        if (timer_settime(timer_, 0, &when, nullptr) != 0)
            error_ = errno;
    }
    ~wake_timer()
    {
        if (created_)
            timer_delete(timer_);
    }
    wake_timer(const wake_timer &) = delete;
    wake_timer &operator=(const wake_timer &) = delete;
    int error() const { return error_; }

private:
    timer_t timer_{};
    bool created_ = false;
    int error_ = 0;
};

// One try that never waits: 0 or an errno value (EWOULDBLOCK while held).
int try_lock(int fd)
{
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

} // namespace

int lock_wake_signal()
{
    return SIGRTMIN + 4;
}

int lock_within(int fd, int wait_ms)
{
    int err = try_lock(fd);
    if (err != EWOULDBLOCK || wait_ms <= 0)
        return err;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    if (int e = ensure_wake_handler(); e != 0)
        return e;
    wake_unblocked unblocked;
    if (unblocked.error() != 0)
        return unblocked.error();
    wake_timer timer(deadline - std::chrono::steady_clock::now());
    if (timer.error() != 0)
        return timer.error();
    for (;;) {
        if (flock(fd, LOCK_EX) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
        // Another signal of the program's own ends nothing before the bound.
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    // The lock may have come with the last signal.
    return try_lock(fd);
}

file_lock::~file_lock()
{
    if (fd_ >= 0)
        close(fd_); // releases the lock
}

} // namespace plat
