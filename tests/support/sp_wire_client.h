/*
 * A client of the request/reply protocol's TCP mapping spoken by hand (an
 * 8-byte greeting each way, then frames of a 64-bit length, the backtrace
 * and the message), so that a test can put frames on a connection that no
 * library would send: many at once, any backtrace, half a frame, and then
 * close it or leave it. Its socket can be made as another user's (the
 * user the daemons' front end tells clients apart by).
 */
#ifndef SP_WIRE_CLIENT_H
#define SP_WIRE_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "hmon_test.h"

namespace hmon_test {

class SpWireClient {
public:
    /* The REQ greeting a client sends first. */
    static std::string greeting() { return std::string("\0SP\0\0\x30\0\0", 8); }

    /* A frame: the length, then the words of the backtrace (the last one with its top bit set), then the bytes. */
    static std::string frame(const std::string &bytes) { return be(bytes.size(), 8) + bytes; }
    static std::string request(uint32_t id, const std::string &bytes) { return frame(be(id | 0x80000000u, 4) + bytes); }
    static std::string be(uint64_t v, int size)
    {
        std::string out;
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
            out.push_back((char)((v >> shift) & 0xff));
        return out;
    }

    /*
     * Connected to address:port and greeted; its socket made as uid's when
     * uid >= 0 (this thread's file-system user, which the kernel gives a new
     * socket, is changed for the call only). ok() is false when it cannot be.
     */
    SpWireClient(const std::string &address, int port, long uid = -1)
    {
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        int saved = -1;
        if (uid >= 0)
            saved = setfsuid((uid_t)uid);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (uid >= 0)
            setfsuid((uid_t)saved);
        if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
            connect(fd_, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0 || !write_all(greeting()))
            close_now();
    }
    ~SpWireClient() { close_now(); }
    SpWireClient(const SpWireClient &) = delete;
    SpWireClient &operator=(const SpWireClient &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    /* One request with the next request id. */
    bool send(const std::string &bytes) { return write_all(request(++last_id_, bytes)); }
    /* Bytes as they are. */
    bool write_all(const std::string &bytes)
    {
        for (size_t done = 0; fd_ >= 0 && done < bytes.size();) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += (size_t)n;
        }
        return fd_ >= 0;
    }

    /* The message of the next answer (its backtrace of one word taken off), or "" when none comes in time. */
    std::string answer(duration timeout = 10000ms)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (in_.size() >= 8 + 8) {
                uint64_t size = 0;
                for (int i = 0; i < 8; i++)
                    size = (size << 8) | (unsigned char)in_[8 + i];
                if (in_.size() >= 16 + size && size >= 4) {
                    std::string body = in_.substr(16 + 4, size - 4);
                    in_.erase(8, 8 + size);
                    return body;
                }
            }
            if (!read_more(deadline))
                return "";
        }
    }

    /* Whether the server's greeting has come within the time-out (and is taken). */
    bool greeted(duration timeout = 10000ms)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (in_.size() < 8)
            if (!read_more(deadline))
                return false;
        return true;
    }

    /* Whether the server closes the connection within the time-out (whatever it sends before). */
    bool closed_by_server(duration timeout = 10000ms)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (read_more(deadline))
            ;
        return eof_;
    }

    void close_now()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    // Reads what comes before the deadline; false when nothing more can come by then.
    bool read_more(std::chrono::steady_clock::time_point deadline)
    {
        auto left = std::chrono::duration_cast<duration>(deadline - std::chrono::steady_clock::now());
        struct pollfd p = {fd_, POLLIN, 0};
        if (fd_ < 0 || eof_ || left.count() <= 0 || poll(&p, 1, (int)left.count()) <= 0)
            return false;
        char buf[65536];
        ssize_t n = read(fd_, buf, sizeof(buf));
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        in_.append(buf, (size_t)n);
        return true;
    }

    int fd_ = -1;
    uint32_t last_id_ = 0;
    bool eof_ = false;
    std::string in_;  // the server's greeting first, then answers not yet taken
};

} // namespace hmon_test

#endif
