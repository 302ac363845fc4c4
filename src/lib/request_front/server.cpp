// The I/O of the front end: one thread runs an epoll set of the listeners,
// the connections, the REQ socket's receive descriptor (answers) and, while
// requests wait for room, its send descriptor. Whatever it reads, accepts
// or receives it gives to the decision core (front_core.h) and then carries
// out the core's actions in order: writes, hand-overs to the workers,
// closes. Each connection is read in turn a chunk at a time, and always
// read: the core bounds what a connection may keep waiting. A listener
// takes a bounded number of newcomers at a turn, so a flood of connects
// never keeps the loop from reading the connections it has.
//
// The core is guarded by core_mu, which the loop holds while it handles a
// batch of events; the workers take it for a park and the publishers for a
// message, and wake the loop to carry out what that decided. The owner
// hears of departures after core_mu is released, so its own locks never
// nest inside it.
//
// A listener is closed, with every connection accepted through it, only by
// the thread that runs the loop (or the caller, while none runs): another
// thread's unlisten() is queued to the loop and waits until it is done.

#include "request_front.h"
#include "front_core.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <daemon_support.h>
#include <libhmond.h>
#include <nanomsg/nn.h>

namespace request_front {

namespace {

const size_t read_chunk = 65536;
const int accept_rest_ms = 100;
const int accepts_per_turn = 64;         // newcomers a listener takes before the others are served
const size_t answer_header_room = 1024;  // room for the routing header of an answer
const size_t most_iovecs = 64;           // chunks written at once
// Descriptors a daemon keeps for its own work (files, pipes, contracts, the
// messaging library).
const size_t own_descriptors = 256;

enum source : uint32_t { wake_source = 1, answers_source, room_source, listener_source, connection_source };

uint64_t tag(source k, uint32_t id)
{
    return ((uint64_t)k << 32) | id;
}

uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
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

// Who the client of an accepted connection is: when its socket is on this
// host the user who owns it, whatever addresses it uses; otherwise its
// address. Nothing when neither can be told (a local socket gone or not to
// be sure of): such a connection is refused, so that nobody takes another
// client's name.
std::optional<std::string> client_identity(int fd)
{
    long uid = -1;
    switch (daemon_support::tcp_peer_owner(fd, &uid)) {
    case daemon_support::peer_place::local:
        return "uid " + std::to_string(uid);
    case daemon_support::peer_place::unknown:
        return std::nullopt;
    case daemon_support::peer_place::remote:
        break;
    }
    struct sockaddr_storage peer = {};
    socklen_t len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &len) != 0)
        return std::nullopt;
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&peer)->sin_addr, text, sizeof(text));
    } else {
        const struct in6_addr &a = reinterpret_cast<struct sockaddr_in6 *>(&peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof(text));
        else
            inet_ntop(AF_INET6, &a, text, sizeof(text));
    }
    return std::string("address ") + text;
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

// The routing header that the front end sent a request with (the
// connection's id and the backtrace), from the control bytes with which a
// raw REP socket connected to the workers' socket received it: that socket
// put its own pipe's key in front. False when there is none.
bool route_header(const char *header, size_t size, std::string *route)
{
    if (header == nullptr || size < sizeof(struct nn_cmsghdr))
        return false;
    struct nn_msghdr hdr = {};
    hdr.msg_control = const_cast<char *>(header);
    hdr.msg_controllen = size;
    std::string sp;
    if (!sp_header_of(&hdr, &sp) || sp.size() < 8)
        return false;
    route->assign(sp, 4, std::string::npos);
    return true;
}

} // namespace

struct server::state {
    struct listener {
        int fd;
        std::string url;
        int last_error = 0;  // the reason of the last failed accept, until one succeeds
    };
    struct chunk {
        std::shared_ptr<const std::string> data;
        size_t offset = 0;       // written so far
    };
    struct connection {
        int fd;
        std::deque<chunk> out;   // to write
        uint32_t events = 0;     // what the epoll set waits for
    };
    struct queued {
        uint32_t connection;
        std::string header;      // connection id and backtrace
        std::string body;
    };

    state(const settings &st, const limits &l) : set(st), decisions(l) {}

    settings set;
    listener_kind kind = listener_kind::requests;
    int epoll_fd = -1;
    int wake_fd = -1;
    int answers_fd = -1;
    int room_fd = -1;
    bool room_watched = false;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> rest_until{0};  // listeners rest until then (ms) after a failed accept

    // The loop's own: only the thread that runs it (or, while none runs,
    // whoever holds loop_mu) touches these.
    std::mutex loop_mu;
    std::unordered_map<uint32_t, connection> connections;
    std::deque<queued> to_workers;   // requests the workers had no room for yet
    std::deque<action> actions;
    std::vector<uint32_t> departed;  // connections to tell the owner of, once core_mu is released

    // The decisions, under core_mu.
    std::mutex core_mu;
    core decisions;

    // Shared with other threads, under mu.
    mutable std::mutex mu;
    std::condition_variable unlistened;
    std::map<uint32_t, listener> listeners;
    uint32_t next_listener = 1;
    std::unordered_map<uint32_t, std::string> open;  // open connections and their clients
    bool running = false;            // a thread is in run()'s loop
    std::vector<uint32_t> to_unlisten;
    std::set<uint32_t> unlisten_done;
    counts published;                // the decisions' counts as of the last batch
    std::atomic<uint64_t> accept_errors{0};

    void watch(int fd, uint32_t events, uint64_t data, int op)
    {
        struct epoll_event ev = {};
        ev.events = events;
        ev.data.u64 = data;
        epoll_ctl(epoll_fd, op, fd, &ev);
    }

    void set_events(uint32_t id, connection &c, uint32_t events)
    {
        if (c.events != events) {
            c.events = events;
            watch(c.fd, events, tag(connection_source, id), EPOLL_CTL_MOD);
        }
    }

    // ---- Carrying out what the decisions ask for (core_mu held).

    void carry_out()
    {
        decisions.take_actions(&actions);
        while (!actions.empty()) {
            action a = std::move(actions.front());
            actions.pop_front();
            switch (a.kind) {
            case action::send:
                send_bytes(a.connection, std::move(a.data));
                break;
            case action::hand_over:
                to_workers.push_back({a.connection, std::move(a.header), std::move(a.bytes)});
                send_to_workers();
                break;
            case action::close:
                close_connection(a.connection, a.departed);
                break;
            case action::note:
                DEBUG_MSG(set.debug_category, "%s\n", a.bytes.c_str());
                break;
            }
            decisions.take_actions(&actions);
        }
        std::lock_guard<std::mutex> lock(mu);
        published = decisions.count();
    }

    // Tells the owner of the departures decided so far; core_mu not held.
    void tell_departures()
    {
        std::vector<uint32_t> ids;
        ids.swap(departed);
        if (set.on_departure)
            for (uint32_t id : ids)
                set.on_departure(id);
    }

    void send_bytes(uint32_t id, std::shared_ptr<const std::string> data)
    {
        auto it = connections.find(id);
        if (it == connections.end() || !data || data->empty())
            return;
        it->second.out.push_back({std::move(data), 0});
        if (it->second.out.size() == 1)
            flush(id, it->second);
    }

    // Writes what the connection has to write; once all is written the decisions hear so.
    void flush(uint32_t id, connection &c)
    {
        while (!c.out.empty()) {
            struct iovec iov[most_iovecs];
            size_t n_iov = 0;
            for (auto it = c.out.begin(); it != c.out.end() && n_iov < most_iovecs; ++it, n_iov++) {
                iov[n_iov].iov_base = const_cast<char *>(it->data->data() + it->offset);
                iov[n_iov].iov_len = it->data->size() - it->offset;
            }
            struct msghdr msg = {};
            msg.msg_iov = iov;
            msg.msg_iovlen = n_iov;
            ssize_t n = sendmsg(c.fd, &msg, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                set_events(id, c, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
                return;
            }
            if (n < 0) {
                decisions.client_closed(id);
                return;
            }
            for (size_t left = (size_t)n; left > 0;) {
                chunk &front = c.out.front();
                size_t rest = front.data->size() - front.offset;
                if (left < rest) {
                    front.offset += left;
                    break;
                }
                left -= rest;
                c.out.pop_front();
            }
        }
        set_events(id, c, EPOLLIN | EPOLLRDHUP);
        decisions.drained(id);
    }

    void close_connection(uint32_t id, bool had_requests)
    {
        auto it = connections.find(id);
        if (it == connections.end())
            return;
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
        close(it->second.fd);
        connections.erase(it);
        {
            std::lock_guard<std::mutex> lock(mu);
            open.erase(id);
        }
        if (had_requests)
            departed.push_back(id);
    }

    // Sends the requests for the workers while they have room; also those
    // whose client has left, which the decisions keep as orphans until
    // their answers come.
    void send_to_workers()
    {
        while (!to_workers.empty()) {
            queued &q = to_workers.front();
            if (!send_one(q))
                break;
            to_workers.pop_front();
        }
        bool want_room = !to_workers.empty();
        if (want_room != room_watched) {
            watch(room_fd, EPOLLIN, tag(room_source, 0), want_room ? EPOLL_CTL_ADD : EPOLL_CTL_DEL);
            room_watched = want_room;
        }
    }

    // Sends one request with its routing header; false when the workers have no room yet.
    bool send_one(queued &q)
    {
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
        if (nn_sendmsg(set.req_sock, &hdr, NN_DONTWAIT) >= 0)
            return true;
        int err = nn_errno();
        if (err == EAGAIN || err == EINTR)
            return false;
        if (err == ETERM || err == EBADF) {
            stopping = true;
            return false;
        }
        // It never reaches a worker: it gets no answer, and its connection,
        // which remembers it as answered, is ended so that a resend runs.
        INFO_MSG(INFO_WARN, "Failed to pass a request to the workers: %s\n", nn_strerror(err));
        decisions.answer(q.header, std::string_view());
        decisions.end(q.connection);
        return true;
    }

    // ---- Events (core_mu held).

    void accept_some(uint32_t listener_id)
    {
        for (int taken = 0; taken < accepts_per_turn; taken++) {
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
            take_connection(listener_id, fd);
        }
    }

    void take_connection(uint32_t listener_id, int fd)
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            auto l = listeners.find(listener_id);
            if (l != listeners.end())
                l->second.last_error = 0;
        }
        std::optional<std::string> client = client_identity(fd);
        if (!client) {
            DEBUG_MSG(set.debug_category, "A client whose socket's owner cannot be found is refused\n");
            close(fd);
            return;
        }
        uint32_t id = decisions.accept(listener_id, *client);
        if (id == 0) {
            close(fd);
        } else {
            connection &c = connections[id];
            c.fd = fd;
            c.events = EPOLLIN | EPOLLRDHUP;
            {
                std::lock_guard<std::mutex> lock(mu);
                open[id] = std::move(*client);
            }
            watch(fd, c.events, tag(connection_source, id), EPOLL_CTL_ADD);
        }
        carry_out();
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
            watch(l.second.fd, 0, tag(listener_source, l.first), EPOLL_CTL_MOD);
        rest_until = now_ms() + accept_rest_ms;
    }

    void wake_listeners()
    {
        rest_until = 0;
        std::lock_guard<std::mutex> lock(mu);
        for (auto &l : listeners)
            watch(l.second.fd, EPOLLIN, tag(listener_source, l.first), EPOLL_CTL_MOD);
    }

    // Reads one chunk; false when the client has closed (or the connection failed).
    bool read_chunk_of(uint32_t id, int fd)
    {
        char buf[read_chunk];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        decisions.received(id, buf, (size_t)n);
        return true;
    }

    // The client has closed its connection (or reset it): what it sent
    // before is taken as any bytes are, then the connection is closed.
    void client_left(uint32_t id)
    {
        for (;;) {
            auto it = connections.find(id);
            if (it == connections.end() || !decisions.is_open(id))
                break;
            char buf[read_chunk];
            ssize_t n = recv(it->second.fd, buf, sizeof(buf), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            decisions.received(id, buf, (size_t)n);
            carry_out();
        }
        decisions.client_closed(id);
    }

    void take_answers()
    {
        for (;;) {
            void *body = nullptr;
            char control[answer_header_room];
            struct nn_iovec iov = {&body, NN_MSG};
            struct nn_msghdr hdr = {};
            hdr.msg_iov = &iov;
            hdr.msg_iovlen = 1;
            hdr.msg_control = control;
            hdr.msg_controllen = sizeof(control);
            int n = nn_recvmsg(set.req_sock, &hdr, NN_DONTWAIT);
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
            decisions.answer(header, std::string_view(static_cast<const char *>(body), (size_t)n));
            nn_freemsg(body);
            carry_out();
        }
    }

    void on_connection_event(uint32_t id, uint32_t events)
    {
        auto it = connections.find(id);
        if (it == connections.end())
            return;
        if ((events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0) {
            if (decisions.busy(id) != 0)
                DEBUG_MSG(set.debug_category, "A client left before its answer: its connection is closed\n");
            client_left(id);
            return;
        }
        if ((events & EPOLLOUT) != 0)
            flush(id, it->second);
        if ((events & EPOLLIN) != 0 && connections.count(id) != 0 && !read_chunk_of(id, it->second.fd))
            decisions.client_closed(id);
    }

    static bool is_listener_event(const struct epoll_event &ev)
    {
        return (source)(ev.data.u64 >> 32) == listener_source;
    }

    void on_event(const struct epoll_event &ev)
    {
        source k = (source)(ev.data.u64 >> 32);
        uint32_t id = (uint32_t)ev.data.u64;
        decisions.advance(now_ms());
        switch (k) {
        case wake_source: {
            uint64_t count;
            (void)!read(wake_fd, &count, sizeof(count));
            break;
        }
        case answers_source:
            take_answers();
            break;
        case room_source:
            send_to_workers();
            break;
        case listener_source:
            accept_some(id);
            break;
        case connection_source:
            on_connection_event(id, ev.events);
            break;
        }
        carry_out();
    }

    // ---- Listeners closed for other threads.

    // Closes a listener and every connection accepted through it; on the loop's thread, or under loop_mu.
    void unlisten_now(uint32_t id)
    {
        {
            std::lock_guard<std::mutex> lock(mu);
            auto l = listeners.find(id);
            if (l == listeners.end())
                return;
            epoll_ctl(epoll_fd, EPOLL_CTL_DEL, l->second.fd, nullptr);
            close(l->second.fd);
            listeners.erase(l);
        }
        {
            std::lock_guard<std::mutex> core_lock(core_mu);
            decisions.close_listener(id);
            carry_out();
        }
        tell_departures();
    }

    void unlisten_queued()
    {
        std::vector<uint32_t> ids;
        {
            std::lock_guard<std::mutex> lock(mu);
            ids.swap(to_unlisten);
        }
        for (uint32_t id : ids)
            unlisten_now(id);
        if (!ids.empty()) {
            std::lock_guard<std::mutex> lock(mu);
            unlisten_done.insert(ids.begin(), ids.end());
            unlistened.notify_all();
        }
    }

    void wake()
    {
        uint64_t one = 1;
        (void)!write(wake_fd, &one, sizeof(one));
    }
};

namespace {

limits limits_of(const settings &s)
{
    limits l;
    l.max_msgsz = s.max_msgsz;
    l.connection_budget = s.connections;
    l.max_parked = s.max_parked;
    l.parked_share = s.parked_share;
    return l;
}

} // namespace

server::server(const settings &st) : s_(new state(st, limits_of(st)))
{
    s_->kind = st.req_sock >= 0 ? listener_kind::requests : listener_kind::subscribers;
    s_->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    s_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ok = s_->epoll_fd >= 0 && s_->wake_fd >= 0;
    if (ok && st.req_sock >= 0) {
        size_t size = sizeof(int);
        ok = nn_getsockopt(st.req_sock, NN_SOL_SOCKET, NN_RCVFD, &s_->answers_fd, &size) == 0 &&
             nn_getsockopt(st.req_sock, NN_SOL_SOCKET, NN_SNDFD, &s_->room_fd, &size) == 0;
    }
    if (!ok) {
        INFO_MSG(INFO_ERROR, "Unable to set up the request listeners: %s\n", strerror(errno));
        s_->stopping = true;
        return;
    }
    s_->watch(s_->wake_fd, EPOLLIN, tag(wake_source, 0), EPOLL_CTL_ADD);
    if (s_->answers_fd >= 0)
        s_->watch(s_->answers_fd, EPOLLIN, tag(answers_source, 0), EPOLL_CTL_ADD);
}

server::~server()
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

bool server::ready() const
{
    return !s_->stopping;
}

int server::listen(const char *url)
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
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        id = s_->next_listener++;
    }
    {
        // Known to the decisions before its first newcomer can come.
        std::lock_guard<std::mutex> core_lock(s_->core_mu);
        s_->decisions.open_listener(id, s_->kind);
    }
    std::lock_guard<std::mutex> lock(s_->mu);
    state::listener &l = s_->listeners[id];
    l.fd = fd;
    l.url = url;
    s_->watch(fd, s_->rest_until != 0 ? 0u : (uint32_t)EPOLLIN, tag(listener_source, id), EPOLL_CTL_ADD);
    return (int)id;
}

int server::unlisten(int id)
{
    for (;;) {
        std::unique_lock<std::mutex> lock(s_->mu);
        if (s_->listeners.count((uint32_t)id) == 0) {
            errno = ENOENT;
            return -1;
        }
        if (s_->running) {
            s_->to_unlisten.push_back((uint32_t)id);
            s_->wake();
            s_->unlistened.wait(lock, [&] { return s_->unlisten_done.count((uint32_t)id) != 0 || !s_->running; });
            if (s_->unlisten_done.erase((uint32_t)id) != 0)
                return 0;
            continue;  // the loop ended first: done here
        }
        if (s_->loop_mu.try_lock()) {
            lock.unlock();
            s_->unlisten_now((uint32_t)id);
            s_->loop_mu.unlock();
            return 0;
        }
        lock.unlock();
        sched_yield();  // the loop is starting or ending
    }
}

int server::run()
{
    std::lock_guard<std::mutex> loop_lock(s_->loop_mu);
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->running = true;
    }
    struct epoll_event events[64];
    int rc = 0;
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
        if (n < 0) {
            rc = errno;
            break;
        }
        {
            std::lock_guard<std::mutex> core_lock(s_->core_mu);
            // What clients sent is read before newcomers are weighed, so
            // that no connection is taken for idle with a request unread.
            for (bool newcomers : {false, true})
                for (int i = 0; i < n && !s_->stopping; i++)
                    if (s_->is_listener_event(events[i]) == newcomers)
                        s_->on_event(events[i]);
            s_->carry_out();  // what parks and publishes decided meanwhile
        }
        s_->tell_departures();
        s_->unlisten_queued();
    }
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->running = false;
    }
    // Those queued before the loop ended are closed here; later ones by their callers.
    s_->unlisten_queued();
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->unlistened.notify_all();
    }
    errno = rc != 0 ? rc : ETERM;
    return -1;
}

void server::stop()
{
    s_->stopping = true;
    s_->wake();
}

bool server::is_open(uint32_t connection) const
{
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->open.count(connection) != 0;
}

std::string server::client_of(uint32_t connection) const
{
    std::lock_guard<std::mutex> lock(s_->mu);
    auto it = s_->open.find(connection);
    return it != s_->open.end() ? it->second : std::string();
}

parking server::park(const char *header, size_t size)
{
    std::string route;
    if (!route_header(header, size, &route))
        return parking::gone;
    park_result r;
    {
        std::lock_guard<std::mutex> core_lock(s_->core_mu);
        r = s_->decisions.park(route);
        if (s_->decisions.has_actions())
            s_->wake();
    }
    switch (r) {
    case park_result::parked:
        return parking::parked;
    case park_result::full:
        return parking::full;
    case park_result::orphaned:
    case park_result::unknown:
        break;
    }
    return parking::gone;
}

size_t server::publish(const void *message, size_t size)
{
    std::lock_guard<std::mutex> core_lock(s_->core_mu);
    if (s_->stopping)
        return 0;  // nobody would write what it sent
    s_->decisions.publish(std::string(static_cast<const char *>(message), size));
    if (s_->decisions.has_actions())
        s_->wake();
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->open.size();
}

server::statistics server::stats() const
{
    statistics st;
    std::lock_guard<std::mutex> lock(s_->mu);
    st.current = s_->open.size();
    st.accepted = s_->published.accepted + s_->published.refused;
    st.dropped = s_->published.dropped + s_->published.refused;
    st.broken = s_->published.broken;
    st.accept_errors = s_->accept_errors;
    st.messages_received = s_->published.messages_received;
    st.messages_sent = s_->published.messages_sent;
    st.bytes_received = s_->published.bytes_received;
    st.bytes_sent = s_->published.bytes_sent;
    return st;
}

uint32_t server::connection_of(const char *header, size_t size)
{
    std::string route;
    if (!route_header(header, size, &route) || route.size() < 4)
        return 0;
    uint32_t id = 0;
    for (int i = 0; i < 4; i++)
        id = (id << 8) | (unsigned char)route[i];
    return id;
}

size_t server::descriptor_room()
{
    struct rlimit limit = {};
    size_t descriptors = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? (size_t)limit.rlim_cur
                             : 1024;
    return descriptors > own_descriptors ? descriptors - own_descriptors : 0;
}

} // namespace request_front
