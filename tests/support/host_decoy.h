// A decoy of the host that a link planted in the machine root points at:
// what would show a change in a folder, and a socket that tells whether it
// received anything.
#ifndef HMON_TEST_HOST_DECOY_H
#define HMON_TEST_HOST_DECOY_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmon_test.h"

namespace hmon_test {

// Everything a change inside folder would show: each name below it with
// its kind, mode, size, times and content or link target, the folder's
// own too.
inline std::string folder_fingerprint(const std::string &folder)
{
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    auto describe = [&](const std::string &path) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return lines.push_back(path + " missing");
        std::string line = path + " mode " + std::to_string(st.st_mode) + " size " + std::to_string(st.st_size) +
                           " mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                           " ctime " + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        if (S_ISREG(st.st_mode))
            line += " content " + read_file(path);
        if (S_ISLNK(st.st_mode))
            line += " target " + fs::read_symlink(path).string();
        lines.push_back(line);
    };
    describe(folder);
    for (const auto &e : fs::recursive_directory_iterator(folder))
        describe(e.path().string());
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto &l : lines)
        all += l + "\n";
    return all;
}

// A datagram socket of the host bound at path, and whether it has received anything.
class HostSocket {
public:
    explicit HostSocket(const std::string &path) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof(addr.sun_path)) << path;
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(bind(fd_, (struct sockaddr *)&addr, sizeof(addr)), 0) << path << ": " << strerror(errno);
    }
    ~HostSocket() { close(fd_); }
    HostSocket(const HostSocket &) = delete;
    HostSocket &operator=(const HostSocket &) = delete;
    bool received() const
    {
        char byte;
        return recv(fd_, &byte, 1, MSG_DONTWAIT) >= 0;
    }

private:
    int fd_;
};

} // namespace hmon_test

#endif
