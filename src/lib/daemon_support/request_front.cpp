// The clients' side of a request router over TCP, spoken by our own
// listeners instead of a raw REP socket of the messaging library, so that
// what clients can hold is bounded.
//
// The wire is the messaging library's TCP mapping of request/reply: each
// side first sends 8 bytes ("\0SP\0", the protocol as 16 bits big-endian,
// two zero bytes: REP 49 here, the peer's must be REQ 48), then messages
// as frames of a 64-bit big-endian length and the bytes. A request's
// bytes begin with its backtrace: 32-bit words, the last (the request id)
// with its top bit set; the answer goes back with the same backtrace in
// front. Requests go to the workers through the raw REQ socket with a
// header of the connection's id and the backtrace; the answer comes back
// with that header, which finds the connection.
//
// One thread runs everything on an epoll set: the listeners, the
// connections, the REQ socket's receive descriptor (answers) and, while a
// request waits for room, its send descriptor. A connection carries one
// request at a time to the workers, and is read on meanwhile: a frame
// that repeats the request taken last (a resend: the same backtrace and
// bytes, while the request runs or after its answer) is dropped, one new
// request waits for its turn (then nothing more is read), and the client's
// close frees the connection at once, whatever its request's state. An
// answer of no bytes from the workers means the request gets none: the
// connection is idle again at once. A listener holds at most
// max_connections; one more evicts the connection idle longest (no
// request at the workers, counted from its accept or the end of its last
// request), or, when every one has a request at the workers, is closed at
// once. So idle connections, however many arrive, never keep a client
// from being served. A failed accept is logged (once per reason until one
// succeeds) and the listeners rest 100 ms; it never ends the front end.
//
// When a client leaves while its request is at the workers, the front
// end's owner is told (on_departure), so that whatever the workers keep
// for that request can go with it.

#include "daemon_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>

#include <libhmond.h>
#include <nanomsg/nn.h>

namespace daemon_support {

namespace {

const unsigned char own_header[8] = {0, 'S', 'P', 0, 0, 49, 0, 0};  // REP
const unsigned char peer_header[8] = {0, 'S', 'P', 0, 0, 48, 0, 0};  // REQ
const size_t max_hops = 8;              // backtrace words a request may carry, as the library allows
const size_t read_chunk = 65536;
const int accept_rest_ms = 100;
const size_t header_room = 1024;        // room for the routing header of an answer
// Descriptors a daemon keeps for its own work (files, pipes, contracts, the
// messaging library), and the most and fewest clients one listener takes.
const size_t own_descriptors = 256;
const size_t most_per_listener = 256;
const size_t least_per_listener = 8;

enum kind : uint32_t { wake_kind = 1, answers_kind, room_kind, listener_kind, connection_kind };

uint64_t tag(kind k, uint32_t id)
{
    return ((uint64_t)k << 32) | id;
}

uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void put_be32(std::string *out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back((char)((v >> shift) & 0xff));
}

void put_be64(std::string *out, uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out->push_back((char)((v >> shift) & 0xff));
}

uint64_t get_be(const char *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = (v << 8) | (unsigned char)p[i];
    return v;
}

// The address of "tcp://[addr]:port" or "tcp://addr:port" (addr "*" for
// any, IPv4 or IPv6); false when it is none.
bool parse_url(const char *url, struct sockaddr_storage *ss, socklen_t *len)
{
    std::string s = url;
    if (s.compare(0, 6, "tcp://") != 0)
        return false;
    s = s.substr(6);
    std::string host, port;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':')
            return false;
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
    } else {
        size_t colon = s.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
    }
    char *end = nullptr;
    long number = strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || number < 0 || number > 65535)
        return false;
    memset(ss, 0, sizeof(*ss));
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(ss);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)number);
        *len = sizeof(*v4);
        return true;
    }
    if (host == "*" || inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        if (host == "*")
            v6->sin6_addr = in6addr_any;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)number);
        *len = sizeof(*v6);
        return true;
    }
    return false;
}

// Gives back what a connection's buffer grew to for a large message once
// it holds little: a connection that waits long for its answer, or idles
// between requests, keeps no more than one read's worth.
void release_spare(std::string *buffer)
{
    if (buffer->capacity() > read_chunk && buffer->size() <= read_chunk)
        std::string(*buffer).swap(*buffer);
}

// The SP header of a message received with its control bytes (hdr), into
// *header; false when it has none.
bool sp_header_of(struct nn_msghdr *hdr, std::string *header)
{
    for (struct nn_cmsghdr *cmsg = NN_CMSG_FIRSTHDR(hdr); cmsg != nullptr; cmsg = NN_CMSG_NXTHDR(hdr, cmsg)) {
        if (cmsg->cmsg_level == PROTO_SP && cmsg->cmsg_type == SP_HDR &&
            cmsg->cmsg_len >= NN_CMSG_SPACE(sizeof(size_t))) {
            size_t size;
            memcpy(&size, NN_CMSG_DATA(cmsg), sizeof(size));
            if (size > cmsg->cmsg_len - NN_CMSG_SPACE(0) - sizeof(size_t))
                return false;
            header->assign(reinterpret_cast<const char *>(NN_CMSG_DATA(cmsg)) + sizeof(size_t), size);
            return true;
        }
    }
    return false;
}

} // namespace

struct request_front::state {
    struct listener {
        int fd;
        std::string url;
        size_t connections = 0;
        int last_error = 0;  // the reason of the last failed accept, until one succeeds
    };
    // What tells one request from another on a connection: a resend repeats
    // its request byte for byte, with the same backtrace.
    struct signature {
        std::string trace;
        size_t size = 0;
        size_t hash = 0;
        bool operator==(const signature &o) const { return size == o.size && hash == o.hash && trace == o.trace; }
    };
    struct frame {
        std::string trace;  // the backtrace, request id last
        std::string body;
        signature sig;
    };
    struct connection {
        int fd;
        uint32_t listener;
        std::string in;            // received, not yet used
        std::string out;           // to write
        bool greeted = false;      // the peer's header has come
        bool busy = false;         // a request is at the workers (or waits for room)
        std::optional<frame> next; // a new request that came while one was at the workers
        std::optional<signature> last;  // the request taken last (at the workers, or answered)
        uint64_t idle_since;       // accept or end of the last request, in ms
        uint32_t events = 0;       // what the epoll set waits for
    };
    struct queued {
        uint32_t connection;
        std::string header;  // connection id and backtrace
        std::string body;
    };

    int req_sock;
    int32_t max_msgsz;
    size_t max_connections;
    uint32_t category;
    std::function<void(uint32_t)> on_departure;
    int epoll_fd = -1;
    int wake_fd = -1;
    int answers_fd = -1;
    int room_fd = -1;
    bool room_watched = false;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> rest_until{0};  // listeners rest until then (ms) after a failed accept
    mutable std::mutex mu;    // guards listeners and open_ids (other threads read and change them)
    std::map<uint32_t, listener> listeners;
    std::set<uint32_t> open_ids;  // the ids of the connections, as is_open() answers
    // The counts of stats() but the current one (the size of open_ids).
    std::atomic<uint64_t> accepted{0}, dropped{0}, broken{0}, accept_errors{0};
    std::atomic<uint64_t> messages_received{0}, messages_sent{0}, bytes_received{0}, bytes_sent{0};
    uint32_t next_listener = 1;
    std::map<uint32_t, connection> connections;
    uint32_t next_connection = 1;
    std::deque<queued> waiting;  // requests the workers had no room for yet

    void watch(int fd, uint32_t events, uint64_t data, int op)
    {
        struct epoll_event ev = {};
        ev.events = events;
        ev.data.u64 = data;
        epoll_ctl(epoll_fd, op, fd, &ev);
    }

    // What a connection waits for: room to write its answer; else more
    // requests, unless one already waits behind the one at the workers; and
    // always its client's close.
    static uint32_t wanted_events(const connection &c)
    {
        if (!c.out.empty())
            return EPOLLOUT | EPOLLRDHUP;
        return c.next ? (uint32_t)EPOLLRDHUP : (uint32_t)(EPOLLIN | EPOLLRDHUP);
    }

    void refresh_events(uint32_t id, connection &c)
    {
        uint32_t events = wanted_events(c);
        if (c.events != events) {
            c.events = events;
            watch(c.fd, events, tag(connection_kind, id), EPOLL_CTL_MOD);
        }
    }

    // Closes a connection; by_peer: its client closed it (or it failed), else the front end does.
    void close_connection(uint32_t id, bool by_peer)
    {
        auto it = connections.find(id);
        if (it == connections.end())
            return;
        bool had_request = it->second.busy;
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
        close(it->second.fd);
        {
            std::lock_guard<std::mutex> lock(mu);
            auto l = listeners.find(it->second.listener);
            if (l != listeners.end())
                l->second.connections--;
            open_ids.erase(id);
        }
        connections.erase(it);
        (by_peer ? broken : dropped)++;
        if (had_request && on_departure)
            on_departure(id);
    }

    // Makes room on a full listener: closes the connection idle longest; false when every one is busy.
    bool evict(uint32_t listener_id, const std::string &url)
    {
        uint32_t oldest = 0;
        uint64_t since = UINT64_MAX;
        for (const auto &c : connections) {
            if (c.second.listener == listener_id && !c.second.busy && c.second.idle_since < since) {
                oldest = c.first;
                since = c.second.idle_since;
            }
        }
        if (oldest == 0)
            return false;
        DEBUG_MSG(category, "Closing the client idle longest on %s for a new one\n", url.c_str());
        close_connection(oldest, false);
        return true;
    }

    uint32_t new_connection_id()
    {
        do {
            next_connection = (next_connection + 1) & 0x7fffffff;
        } while (next_connection == 0 || connections.count(next_connection) != 0);
        return next_connection;
    }

    void accept_all(uint32_t listener_id)
    {
        for (;;) {
            int lfd;
            std::string url;
            {
                std::lock_guard<std::mutex> lock(mu);
                auto l = listeners.find(listener_id);
                if (l == listeners.end())
                    return;
                lfd = l->second.fd;
                url = l->second.url;
            }
            int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK)
                    return;
                if (err == EINTR)
                    continue;
                accept_errors++;
                note_accept_failure(listener_id, url, err);
                if (err == ECONNABORTED || err == EPROTO)
                    continue;  // that client is gone; the next may come
                rest_listeners();
                return;
            }
            size_t count = 0;
            {
                std::lock_guard<std::mutex> lock(mu);
                auto l = listeners.find(listener_id);
                if (l != listeners.end()) {
                    l->second.last_error = 0;
                    count = l->second.connections;
                }
            }
            accepted++;
            if (count >= max_connections && !evict(listener_id, url)) {
                DEBUG_MSG(category, "All %zu clients on %s wait for answers: a new one is closed\n", count,
                          url.c_str());
                close(fd);
                dropped++;
                continue;
            }
            uint32_t id = new_connection_id();
            connection &c = connections[id];
            c.fd = fd;
            c.listener = listener_id;
            c.idle_since = now_ms();
            c.out.assign(reinterpret_cast<const char *>(own_header), sizeof(own_header));
            {
                std::lock_guard<std::mutex> lock(mu);
                auto l = listeners.find(listener_id);
                if (l != listeners.end())
                    l->second.connections++;
                open_ids.insert(id);
            }
            c.events = EPOLLIN | EPOLLRDHUP;
            watch(fd, c.events, tag(connection_kind, id), EPOLL_CTL_ADD);
            flush(id);
        }
    }

    // A failed accept is logged once per reason, until an accept succeeds.
    void note_accept_failure(uint32_t listener_id, const std::string &url, int err)
    {
        std::lock_guard<std::mutex> lock(mu);
        auto l = listeners.find(listener_id);
        if (l != listeners.end() && l->second.last_error != err) {
            l->second.last_error = err;
            INFO_MSG(INFO_WARN, "Failed to accept a client on %s: %s\n", url.c_str(), strerror(err));
        }
    }

    // After an accept that failed for want of a resource, every listener rests a while.
    void rest_listeners()
    {
        std::lock_guard<std::mutex> lock(mu);
        for (auto &l : listeners)
            watch(l.second.fd, 0, tag(listener_kind, l.first), EPOLL_CTL_MOD);
        rest_until = now_ms() + accept_rest_ms;
    }

    void wake_listeners()
    {
        rest_until = 0;
        std::lock_guard<std::mutex> lock(mu);
        for (auto &l : listeners)
            watch(l.second.fd, EPOLLIN, tag(listener_kind, l.first), EPOLL_CTL_MOD);
    }

    // Writes what the connection has to write; then takes its next request, if one has come.
    void flush(uint32_t id)
    {
        auto it = connections.find(id);
        if (it == connections.end())
            return;
        connection &c = it->second;
        while (!c.out.empty()) {
            ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                refresh_events(id, c);
                return;
            }
            if (n < 0) {
                close_connection(id, true);
                return;
            }
            c.out.erase(0, (size_t)n);
        }
        release_spare(&c.out);
        take_requests(id);
    }

    void receive(uint32_t id)
    {
        auto it = connections.find(id);
        if (it == connections.end() || it->second.next)
            return;  // gone, or a request waits already: nothing more is read
        connection &c = it->second;
        char buf[read_chunk];
        ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            close_connection(id, true);
            return;
        }
        c.in.append(buf, (size_t)n);
        take_requests(id);
    }

    // The client has closed its connection (or reset it): what it sent
    // before is taken as any request is, then the connection and its place
    // are freed at once, whatever its request's state. A request still at
    // the workers runs on; its answer finds no connection and is dropped.
    void peer_closed(uint32_t id)
    {
        for (;;) {
            auto it = connections.find(id);
            if (it == connections.end())
                return;
            if (it->second.next)
                break;
            char buf[read_chunk];
            ssize_t n = recv(it->second.fd, buf, sizeof(buf), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            it->second.in.append(buf, (size_t)n);
            take_requests(id);
        }
        close_connection(id, true);
    }

    // The backtrace and body of a request, or nothing when it has no request
    // id (no word with the top bit set among the first max_hops).
    static std::optional<frame> split_frame(const std::string &bytes)
    {
        size_t trace = 0;
        for (size_t hop = 0; hop < max_hops && trace + 4 <= bytes.size(); hop++) {
            bool last = ((unsigned char)bytes[trace] & 0x80) != 0;
            trace += 4;
            if (last) {
                frame f;
                f.trace = bytes.substr(0, trace);
                f.body = bytes.substr(trace);
                f.sig.trace = f.trace;
                f.sig.size = f.body.size();
                f.sig.hash = std::hash<std::string>{}(f.body);
                return f;
            }
        }
        return std::nullopt;
    }

    // Takes the peer's header and the connection's requests: the next one
    // goes to the workers once the connection is idle; while one is there, a
    // repeat of it (a resend) is dropped and one new request is kept for
    // later, and nothing more is read until it is taken.
    void take_requests(uint32_t id)
    {
        auto it = connections.find(id);
        if (it == connections.end())
            return;
        if (!it->second.greeted) {
            std::string &in = it->second.in;
            if (in.size() < sizeof(peer_header))
                return;
            if (memcmp(in.data(), peer_header, sizeof(peer_header)) != 0) {
                DEBUG_MSG(category, "A client that does not speak the request protocol is closed\n");
                close_connection(id, false);
                return;
            }
            in.erase(0, sizeof(peer_header));
            it->second.greeted = true;
        }
        for (;;) {
            connection &c = it->second;
            if (!c.busy && c.out.empty() && c.next) {
                frame f = std::move(*c.next);
                c.next.reset();
                hand_over(id, c, std::move(f));
                it = connections.find(id);  // a failed hand-over closes it
                if (it == connections.end())
                    return;
                continue;
            }
            if (c.next || c.in.size() < 8)
                break;
            uint64_t size = get_be(c.in.data(), 8);
            if (max_msgsz >= 0 && size > (uint64_t)max_msgsz) {
                DEBUG_MSG(category, "A message of %llu bytes is above the limit: its client is closed\n",
                          (unsigned long long)size);
                close_connection(id, false);
                return;
            }
            if (c.in.size() - 8 < size)
                break;
            std::optional<frame> f = split_frame(c.in.substr(8, (size_t)size));
            c.in.erase(0, 8 + (size_t)size);
            release_spare(&c.in);
            if (!f)
                DEBUG_MSG(category, "A request without a request id is dropped\n");
            else if (c.last && f->sig == *c.last)
                DEBUG_MSG(category, "A repeat of the request taken last on a connection is dropped\n");
            else
                c.next = std::move(f);
        }
        refresh_events(id, it->second);
    }

    // Sends a request to the workers with the connection's id and its backtrace in front.
    void hand_over(uint32_t id, connection &c, frame f)
    {
        queued q;
        q.connection = id;
        put_be32(&q.header, id);
        q.header += f.trace;
        q.body = std::move(f.body);
        c.busy = true;
        messages_received++;
        bytes_received += f.trace.size() + q.body.size();
        c.last = std::move(f.sig);
        waiting.push_back(std::move(q));
        send_waiting();
    }

    // Sends the waiting requests while the workers have room.
    void send_waiting()
    {
        while (!waiting.empty()) {
            queued &q = waiting.front();
            if (connections.count(q.connection) != 0) {
                std::string control(NN_CMSG_SPACE(sizeof(size_t) + q.header.size()), '\0');
                auto *cmsg = reinterpret_cast<struct nn_cmsghdr *>(&control[0]);
                cmsg->cmsg_len = control.size();
                cmsg->cmsg_level = PROTO_SP;
                cmsg->cmsg_type = SP_HDR;
                size_t header_size = q.header.size();
                memcpy(NN_CMSG_DATA(cmsg), &header_size, sizeof(header_size));
                memcpy(NN_CMSG_DATA(cmsg) + sizeof(size_t), q.header.data(), header_size);
                struct nn_iovec iov = {&q.body[0], q.body.size()};
                struct nn_msghdr hdr = {};
                hdr.msg_iov = &iov;
                hdr.msg_iovlen = 1;
                hdr.msg_control = &control[0];
                hdr.msg_controllen = control.size();
                if (nn_sendmsg(req_sock, &hdr, NN_DONTWAIT) < 0) {
                    int err = nn_errno();
                    if (err == EAGAIN || err == EINTR)
                        break;
                    if (err == ETERM || err == EBADF) {
                        stopping = true;
                        return;
                    }
                    INFO_MSG(INFO_WARN, "Failed to pass a request to the workers: %s\n", nn_strerror(err));
                    close_connection(q.connection, false);
                }
            }
            waiting.pop_front();
        }
        bool want_room = !waiting.empty();
        if (want_room != room_watched) {
            watch(room_fd, EPOLLIN, tag(room_kind, 0), want_room ? EPOLL_CTL_ADD : EPOLL_CTL_DEL);
            room_watched = want_room;
        }
    }

    // Takes every answer the workers have sent and queues it on its connection.
    void take_answers()
    {
        for (;;) {
            void *body = nullptr;
            char control[header_room];
            struct nn_iovec iov = {&body, NN_MSG};
            struct nn_msghdr hdr = {};
            hdr.msg_iov = &iov;
            hdr.msg_iovlen = 1;
            hdr.msg_control = control;
            hdr.msg_controllen = sizeof(control);
            int n = nn_recvmsg(req_sock, &hdr, NN_DONTWAIT);
            if (n < 0) {
                int err = nn_errno();
                if (err == EINTR)
                    continue;
                if (err == ETERM || err == EBADF)
                    stopping = true;
                else if (err != EAGAIN)
                    INFO_MSG(INFO_WARN, "Failed to take an answer from the workers: %s\n", nn_strerror(err));
                return;
            }
            std::string header;
            sp_header_of(&hdr, &header);
            // The routing header is the connection's id and the request's
            // backtrace; the library may leave a part of the backtrace in
            // front of the body.
            uint32_t id = header.size() >= 4 ? (uint32_t)get_be(header.data(), 4) : 0;
            std::string trace = header.size() > 4 ? header.substr(4) : std::string();
            const char *answer = static_cast<const char *>(body);
            size_t answer_size = (size_t)n;
            auto trace_ends = [&trace] { return trace.size() >= 4 && (trace[trace.size() - 4] & 0x80) != 0; };
            while (!trace_ends() && trace.size() < max_hops * 4 && answer_size >= 4) {
                trace.append(answer, 4);
                answer += 4;
                answer_size -= 4;
            }
            auto it = connections.find(id);
            if (trace_ends() && it != connections.end() && it->second.busy && it->second.last &&
                it->second.last->trace == trace) {
                connection &c = it->second;
                if (answer_size > 0) {
                    put_be64(&c.out, trace.size() + answer_size);
                    c.out += trace;
                    c.out.append(answer, answer_size);
                    messages_sent++;
                    bytes_sent += trace.size() + answer_size;
                } else {
                    DEBUG_MSG(category, "A request that gets no answer leaves its connection idle\n");
                }
                c.busy = false;
                c.idle_since = now_ms();
                flush(id);
            }
            nn_freemsg(body);
        }
    }

    void on_event(const struct epoll_event &ev)
    {
        kind k = (kind)(ev.data.u64 >> 32);
        uint32_t id = (uint32_t)ev.data.u64;
        switch (k) {
        case wake_kind: {
            uint64_t count;
            (void)!read(wake_fd, &count, sizeof(count));
            break;
        }
        case answers_kind:
            take_answers();
            break;
        case room_kind:
            send_waiting();
            break;
        case listener_kind:
            accept_all(id);
            break;
        case connection_kind: {
            auto it = connections.find(id);
            if (it == connections.end())
                break;
            if ((ev.events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
                if (it->second.busy)
                    DEBUG_MSG(category, "A client left before its answer: its connection is closed\n");
                peer_closed(id);
            } else if ((ev.events & EPOLLOUT) != 0) {
                flush(id);
            } else if ((ev.events & EPOLLIN) != 0) {
                receive(id);
            }
            break;
        }
        }
    }
};

request_front::request_front(int req_sock, int32_t max_msgsz, size_t max_connections, uint32_t debug_category,
                             std::function<void(uint32_t connection)> on_departure)
    : s_(new state)
{
    s_->on_departure = std::move(on_departure);
    s_->req_sock = req_sock;
    s_->max_msgsz = max_msgsz;
    s_->max_connections = max_connections > 0 ? max_connections : 1;
    s_->category = debug_category;
    size_t size = sizeof(int);
    s_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    s_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s_->epoll_fd < 0 || s_->wake_fd < 0 ||
        nn_getsockopt(req_sock, NN_SOL_SOCKET, NN_RCVFD, &s_->answers_fd, &size) != 0 ||
        nn_getsockopt(req_sock, NN_SOL_SOCKET, NN_SNDFD, &s_->room_fd, &size) != 0) {
        INFO_MSG(INFO_ERROR, "Unable to set up the request listeners: %s\n", strerror(errno));
        s_->stopping = true;
        return;
    }
    s_->watch(s_->wake_fd, EPOLLIN, tag(wake_kind, 0), EPOLL_CTL_ADD);
    s_->watch(s_->answers_fd, EPOLLIN, tag(answers_kind, 0), EPOLL_CTL_ADD);
}

request_front::~request_front()
{
    for (auto &c : s_->connections)
        close(c.second.fd);
    for (auto &l : s_->listeners)
        close(l.second.fd);
    if (s_->wake_fd >= 0)
        close(s_->wake_fd);
    if (s_->epoll_fd >= 0)
        close(s_->epoll_fd);
}

bool request_front::ready() const
{
    return !s_->stopping;
}

int request_front::listen(const char *url)
{
    struct sockaddr_storage ss;
    socklen_t len;
    if (!parse_url(url, &ss, &len)) {
        INFO_MSG(INFO_ERROR, "Unable to listen on %s: not a TCP address\n", url);
        return -1;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1, zero = 0;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        (ss.ss_family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) != 0) ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        INFO_MSG(INFO_ERROR, "Unable to listen on %s: %s\n", url, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> lock(s_->mu);
    uint32_t id = s_->next_listener++;
    state::listener &l = s_->listeners[id];
    l.fd = fd;
    l.url = url;
    s_->watch(fd, s_->rest_until != 0 ? 0u : (uint32_t)EPOLLIN, tag(listener_kind, id), EPOLL_CTL_ADD);
    return (int)id;
}

int request_front::unlisten(int id)
{
    std::lock_guard<std::mutex> lock(s_->mu);
    auto l = s_->listeners.find((uint32_t)id);
    if (l == s_->listeners.end()) {
        errno = ENOENT;
        return -1;
    }
    epoll_ctl(s_->epoll_fd, EPOLL_CTL_DEL, l->second.fd, nullptr);
    close(l->second.fd);
    s_->listeners.erase(l);
    return 0;
}

int request_front::run()
{
    struct epoll_event events[64];
    while (!s_->stopping) {
        int timeout = -1;
        if (s_->rest_until != 0) {
            uint64_t now = now_ms();
            if (now >= s_->rest_until)
                s_->wake_listeners();
            else
                timeout = (int)(s_->rest_until - now);
        }
        int n = epoll_wait(s_->epoll_fd, events, 64, timeout);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        for (int i = 0; i < n && !s_->stopping; i++)
            s_->on_event(events[i]);
    }
    errno = ETERM;
    return -1;
}

void request_front::stop()
{
    s_->stopping = true;
    uint64_t one = 1;
    (void)!write(s_->wake_fd, &one, sizeof(one));
}

bool request_front::is_open(uint32_t connection) const
{
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->open_ids.count(connection) != 0;
}

request_front::statistics request_front::stats() const
{
    statistics st;
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        st.current = s_->open_ids.size();
    }
    st.accepted = s_->accepted;
    st.dropped = s_->dropped;
    st.broken = s_->broken;
    st.accept_errors = s_->accept_errors;
    st.messages_received = s_->messages_received;
    st.messages_sent = s_->messages_sent;
    st.bytes_received = s_->bytes_received;
    st.bytes_sent = s_->bytes_sent;
    return st;
}

uint32_t request_front::connection_of(const char *header, size_t size)
{
    // The raw REP socket put its own pipe's key in front of the header that
    // the front end sent with the request, which begins with the id.
    if (header == nullptr || size < sizeof(struct nn_cmsghdr))
        return 0;
    struct nn_msghdr hdr = {};
    hdr.msg_control = const_cast<char *>(header);
    hdr.msg_controllen = size;
    std::string sp;
    if (!sp_header_of(&hdr, &sp) || sp.size() < 8)
        return 0;
    return (uint32_t)get_be(sp.data() + 4, 4);
}

size_t request_front::connections_per_listener(size_t listeners)
{
    struct rlimit limit = {};
    size_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? (size_t)limit.rlim_cur
                             : 1024;
    size_t spare = descriptors > own_descriptors ? descriptors - own_descriptors : 0;
    size_t each = spare / 2 / std::max<size_t>(listeners, 1);
    return std::clamp(each, least_per_listener, most_per_listener);
}

} // namespace daemon_support
