// Reading, replacing and appending machine files, and the lock between
// their writers. A temporary file is named after the process, the thread
// and a counter, so two writers of one file in one process never share it.

#include "plat_fileio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

int read_file(const std::string &path, std::string &out)
{
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char buf[65536];
    int err = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return err;
}

int load_json(const std::string &path, json_t **value, std::string &why)
{
    std::string bytes;
    if (int err = read_file(path, bytes); err != 0) {
        why = std::strerror(err);
        return err;
    }
    json_error_t jerr;
    *value = json_loadb(bytes.data(), bytes.size(), JSON_REJECT_DUPLICATES, &jerr);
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
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0 && errno == ENOENT && folders_above(path) == 0)
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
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
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno == ENOENT && folders_above(path) == 0)
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    int rc;
    do
        rc = flock(fd_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error_ = errno;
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
