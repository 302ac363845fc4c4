/*
 * A client of the request/reply protocol's TCP mapping spoken by hand (an
 * 8-byte greeting each way, then frames of a 64-bit length, the backtrace
 * and the message), so that a test can put frames on a connection that no
 * library would send: many at once, any backtrace, half a frame, and then
 * close it or leave it. Its socket can be made as another user's (the
 * user the daemons' front end tells clients apart by) and bound to a
 * source address of its own, and it can greet as a subscriber instead.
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
#include <cstdio>
#include <cstdlib>
#include <sstream>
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

    /* The SUB greeting a subscriber sends, and all it sends. */
    static std::string subscriber_greeting() { return std::string("\0SP\0\0\x21\0\0", 8); }

    /* How a client's socket is made. */
    struct options {
        long uid = -1;               /* made as this user's (>= 0) */
        std::string source;          /* bound to this local address first (not empty) */
        std::string hello = greeting();  /* what it sends once connected */
    };

    /*
     * Connected to address:port and greeted (with o.hello); its socket made
     * as uid's when uid >= 0 (this thread's file-system user, which the
     * kernel gives a new socket, is changed for the call only), and bound to
     * o.source first when that is given. ok() is false when it cannot be.
     */
    SpWireClient(const std::string &address, int port, long uid = -1) : SpWireClient(address, port, with_uid(uid)) {}
    SpWireClient(const std::string &address, int port, const options &o)
    {
        struct sockaddr_in sa = {}, from = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        from.sin_family = AF_INET;
        int saved = -1;
        if (o.uid >= 0)
            saved = setfsuid((uid_t)o.uid);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (o.uid >= 0)
            setfsuid((uid_t)saved);
        if (fd_ < 0 || inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
            (!o.source.empty() && (inet_pton(AF_INET, o.source.c_str(), &from.sin_addr) != 1 ||
                                   bind(fd_, reinterpret_cast<struct sockaddr *>(&from), sizeof(from)) != 0)) ||
            connect(fd_, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0 || !write_all(o.hello))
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
        for (std::string body;;) {
            if (take_answer(&body))
                return body;
            if (!read_more(deadline))
                return "";
        }
    }

    /* The message of an answer that has come already, or "" (nothing is waited for). */
    std::string answer_now()
    {
        for (std::string body;;) {
            if (take_answer(&body))
                return body;
            struct pollfd p = {fd_, POLLIN, 0};
            if (fd_ < 0 || eof_ || poll(&p, 1, 0) <= 0 || !read_some())
                return "";
        }
    }

    /* Whether the server has closed the connection, as far as what has come was read. */
    bool ended() const { return eof_; }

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

    /*
     * Whether the server has read everything sent on the connection: the
     * receive queue of its end, in the kernel's table of IPv4 sockets, is
     * empty (false when that end is not found).
     */
    bool read_by_server() const
    {
        struct sockaddr_in self = {}, peer = {};
        socklen_t len = sizeof(self), peer_len = sizeof(peer);
        if (fd_ < 0 || getsockname(fd_, reinterpret_cast<struct sockaddr *>(&self), &len) != 0 ||
            getpeername(fd_, reinterpret_cast<struct sockaddr *>(&peer), &peer_len) != 0)
            return false;
        // As the table shows an end: the address's 32 bits as the host holds them, then the port.
        auto end_of = [](const struct sockaddr_in &sa) {
            char text[16];
            snprintf(text, sizeof(text), "%08X:%04X", (unsigned)sa.sin_addr.s_addr, ntohs(sa.sin_port));
            return std::string(text);
        };
        std::istringstream lines(read_file("/proc/net/tcp"));
        std::string line;
        std::getline(lines, line);  // the column names
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            if (local == end_of(peer) && remote == end_of(self))
                return queues.size() > 9 && strtoul(queues.c_str() + 9, nullptr, 16) == 0;  // tx_queue:rx_queue
        }
        return false;
    }

    void close_now()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    static options with_uid(long uid)
    {
        options o;
        o.uid = uid;
        return o;
    }

    // Reads what comes before the deadline; false when nothing more can come by then.
    bool read_more(std::chrono::steady_clock::time_point deadline)
    {
        auto left = std::chrono::duration_cast<duration>(deadline - std::chrono::steady_clock::now());
        struct pollfd p = {fd_, POLLIN, 0};
        return fd_ >= 0 && !eof_ && left.count() > 0 && poll(&p, 1, (int)left.count()) > 0 && read_some();
    }

    // Takes the next answer that has all come into *body; false when none has.
    bool take_answer(std::string *body)
    {
        if (in_.size() < 8 + 8)
            return false;
        uint64_t size = 0;
        for (int i = 0; i < 8; i++)
            size = (size << 8) | (unsigned char)in_[8 + i];
        if (in_.size() < 16 + size || size < 4)
            return false;
        *body = in_.substr(16 + 4, size - 4);
        in_.erase(8, 8 + size);
        return true;
    }

    // Reads what the socket has (it is readable); false at its end.
    bool read_some()
    {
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
