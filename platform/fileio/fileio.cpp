// Reading, replacing and appending machine files, and the lock between
// their writers. A file is read, appended to or locked only when it is a
// regular file, opened without blocking so that a FIFO or a device in its
// place never stalls the program, and read only up to a limit. Appends and
// locks never follow a final symbolic link: a link planted there would
// have the lines or the lock file written wherever it points. A temporary file is named after the
// process, the thread and a counter, so two writers of one file in one
// process never share it.

#include "plat_fileio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

namespace plat {

namespace {

int write_all(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

int folders_above(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? 0 : make_folders(path.substr(0, slash));
}

std::string temporary_name(const std::string &path)
{
    static std::atomic<unsigned> counter{0};
    size_t thread = std::hash<std::thread::id>()(std::this_thread::get_id());
    return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(thread % 100000) + "." +
           std::to_string(counter++);
}

} // namespace

int make_folders(const std::string &dir)
{
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i != dir.size() && dir[i] != '/')
            continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

int open_regular(const std::string &path, int flags, mode_t mode)
{
    int fd;
    do
        fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
    // A regular file never blocks; the flag goes so that the caller's
    // descriptor behaves as an ordinary one.
    if (err == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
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

int read_file(const std::string &path, std::string &out, size_t limit, int extra_flags)
{
    out.clear();
    int fd = open_regular(path, O_RDONLY | extra_flags);
    if (fd < 0)
        return errno;
    int err = read_open(fd, out, limit);
    close(fd);
    return err;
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

int replace_file(const std::string &path, const std::string &content, mode_t mode, bool keep_mode)
{
    struct stat st;
    if (keep_mode && stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    if (int err = folders_above(path); err != 0)
        return err;
    std::string tmp = temporary_name(path);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int err = fchmod(fd, mode) == 0 ? write_all(fd, content) : errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0)
        unlink(tmp.c_str());
    return err;
}

int append_file(const std::string &path, const std::string &text, mode_t mode)
{
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;
    int fd = open_regular(path, flags, mode);
    if (fd < 0 && errno == ENOENT && folders_above(path) == 0)
        fd = open_regular(path, flags, mode);
    if (fd < 0)
        return errno;
    // One write, so a line is never split between writers.
    ssize_t n;
    do
        n = write(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    int err = n < 0 ? errno : (static_cast<size_t>(n) == text.size() ? 0 : EIO);
    close(fd);
    return err;
}

file_lock::file_lock(const std::string &path)
{
    take(path, -1);
}

file_lock::file_lock(const std::string &path, int wait_ms)
{
    take(path, wait_ms < 0 ? 0 : wait_ms);
}

// Opens the lock file and takes the lock: waiting as long as it takes when
// wait_ms is negative, else trying again with growing pauses (up to 200
// milliseconds) until wait_ms have passed.
void file_lock::take(const std::string &path, int wait_ms)
{
    fd_ = open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    if (fd_ < 0 && errno == ENOENT && folders_above(path) == 0)
        fd_ = open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
    auto pause = std::chrono::milliseconds(5);
    int err;
    for (;;) {
        err = flock(fd_, wait_ms < 0 ? LOCK_EX : LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        if (err == EINTR)
            continue;
        auto now = std::chrono::steady_clock::now();
        if (err != EWOULDBLOCK || now >= deadline)
            break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
    if (err != 0) {
        error_ = err;
        close(fd_);
        fd_ = -1;
    }
}

file_lock::~file_lock()
{
    if (fd_ >= 0)
        close(fd_); // releases the lock
}

} // namespace plat
