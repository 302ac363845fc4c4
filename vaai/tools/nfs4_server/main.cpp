/*
 * nfs4_server -a ADDR [-d DIR]: a small NFSv4.0 server for tests.
 *
 * Serves DIR (default $PLATFORM_ROOT/srv/nfs) as "/" on ADDR port 2049,
 * one thread per connection, until SIGTERM. Before each request it reads
 * $PLATFORM_ROOT/platform/nfs_server.json and writes one JSON line per
 * request to $PLATFORM_ROOT/var/log/nfs_server.jsonl (docs/nfs_server.md).
 * RPC records are read and written with their record marks by hand; a
 * record larger than MAX_RECORD closes the connection. An answer that a
 * fault rule sends under another transaction id is sent again every so
 * often (or back to back) while the connection waits for its next call; a
 * rule's flood of empty fragments goes on until the connection ends.
 *
 * At SIGTERM (or SIGINT) it stops accepting, shuts every open connection
 * down, joins the connection threads and returns from main: everything it
 * made is torn down by its owner first, so the leak check at exit sees only
 * what was really lost.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat_root.h"
#include "server.h"

namespace {

constexpr size_t MAX_RECORD = 4u << 20;

bool read_full(int fd, void *buf, size_t n)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        ssize_t k = read(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

bool write_full(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

/* One RPC record (all its fragments); false at end of stream or on error. */
bool read_record(int fd, std::vector<uint8_t> &rec)
{
    rec.clear();
    for (;;) {
        uint8_t mark[4];
        if (!read_full(fd, mark, 4))
            return false;
        uint32_t m = (uint32_t)mark[0] << 24 | (uint32_t)mark[1] << 16 | (uint32_t)mark[2] << 8 | mark[3];
        size_t len = m & 0x7fffffffu;
        if (rec.size() + len > MAX_RECORD)
            return false;
        size_t at = rec.size();
        rec.resize(at + len);
        if (!read_full(fd, rec.data() + at, len))
            return false;
        if (m & 0x80000000u)
            return true;
    }
}

/* The record of body as one last fragment, its mark first. */
std::vector<uint8_t> marked(const std::vector<uint8_t> &body)
{
    uint32_t m = 0x80000000u | (uint32_t)body.size();
    std::vector<uint8_t> all = {(uint8_t)(m >> 24), (uint8_t)(m >> 16), (uint8_t)(m >> 8), (uint8_t)m};
    all.insert(all.end(), body.begin(), body.end());
    return all;
}

bool write_record(int fd, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> all = marked(body);
    return write_full(fd, all.data(), all.size());
}

uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

/* Empty fragments that never end a record, back to back, until they cannot be sent. */
void send_empty_fragments(int fd)
{
    static const uint8_t zeros[65536] = {};
    while (write_full(fd, zeros, sizeof zeros)) {
    }
}

/*
 * An answer sent under another transaction id, again and again while the
 * connection lasts. Sent back to back, it goes out many records to a write,
 * so the client never finds the stream without a byte waiting.
 */
struct resend {
    std::vector<uint8_t> wire;   /* marked records, one or (back to back) many */
    uint64_t every_ms, due_ms;

    resend(const std::vector<uint8_t> &body, uint64_t every) : wire(marked(body)), every_ms(every), due_ms(0)
    {
        const std::vector<uint8_t> one = wire;
        while (every_ms == 0 && wire.size() + one.size() <= 65536)
            wire.insert(wire.end(), one.begin(), one.end());
    }
};

/* Waits until a call can be read, sending the resends as they fall due; false when one cannot be sent. */
bool await_call(int fd, std::vector<resend> &resends)
{
    for (;;) {
        uint64_t now = now_ms(), wait = UINT64_MAX;
        for (resend &r : resends) {
            if (r.due_ms <= now) {
                if (!write_full(fd, r.wire.data(), r.wire.size()))
                    return false;
                r.due_ms = now + r.every_ms;
            }
            wait = std::min(wait, r.due_ms - now);
        }
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, wait == UINT64_MAX ? -1 : (int)std::min<uint64_t>(wait, INT_MAX));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

void serve(nfs_server &server, int fd, uint64_t conn)
{
    std::vector<uint8_t> rec;
    std::vector<resend> resends;
    while (await_call(fd, resends) && read_record(fd, rec)) {
        xdr_writer reply;
        uint64_t every_ms = 0;
        nfs_server::outcome o = server.handle(rec, conn, reply, &every_ms);
        if (o == nfs_server::outcome::drop)
            break;
        if (o == nfs_server::outcome::empty_fragments) {
            send_empty_fragments(fd);
            break;
        }
        if (o == nfs_server::outcome::misaddressed)
            resends.emplace_back(reply.bytes(), every_ms);
        if (o == nfs_server::outcome::reply && !write_record(fd, reply.bytes()))
            break;
    }
}

/*
 * The connection threads. Each closes its own socket when it ends, under
 * the lock, so stop() never shuts down a descriptor that was closed and
 * perhaps reused; a thread that ended is joined at the next accept.
 */
class connections {
public:
    explicit connections(nfs_server &server) : server_(server) {}
    ~connections() { stop(); }

    void start(int fd, uint64_t conn)
    {
        reap();
        std::lock_guard<std::mutex> g(mu_);
        sockets_[conn] = fd;
        threads_.emplace(conn, std::thread([this, fd, conn] {
                             serve(server_, fd, conn);
                             std::lock_guard<std::mutex> end(mu_);
                             sockets_.erase(conn);
                             close(fd);
                             ended_.push_back(conn);
                         }));
    }

    /* Ends every connection (a thread in a read or a write returns at once) and joins every thread. */
    void stop()
    {
        std::map<uint64_t, std::thread> all;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (const auto &[conn, fd] : sockets_)
                shutdown(fd, SHUT_RDWR);
            all.swap(threads_);
            ended_.clear();
        }
        for (auto &[conn, t] : all)
            t.join();
    }

private:
    void reap()
    {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (uint64_t conn : ended_) {
                auto it = threads_.find(conn);
                done.push_back(std::move(it->second));
                threads_.erase(it);
            }
            ended_.clear();
        }
        for (std::thread &t : done)
            t.join();
    }

    nfs_server &server_;
    std::mutex mu_;
    std::map<uint64_t, int> sockets_;           /* open connections: their sockets */
    std::map<uint64_t, std::thread> threads_;   /* every thread not yet joined */
    std::vector<uint64_t> ended_;               /* threads that ended, to join */
};

int listen_on(const char *addr)
{
    struct addrinfo hints = {}, *ai = nullptr;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(addr, "2049", &hints, &ai) != 0) {
        fprintf(stderr, "nfs4_server: %s is not a numeric address\n", addr);
        return -1;
    }
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 64) != 0) {
        fprintf(stderr, "nfs4_server: cannot listen on %s:2049: %s\n", addr, strerror(errno));
        freeaddrinfo(ai);
        return -1;
    }
    freeaddrinfo(ai);
    return fd;
}

int usage()
{
    fprintf(stderr, "usage: nfs4_server -a ADDR [-d DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const char *addr = nullptr;
    std::string dir;
    int opt;
    while ((opt = getopt(argc, argv, "a:d:")) != -1) {
        if (opt == 'a')
            addr = optarg;
        else if (opt == 'd')
            dir = optarg;
        else
            return usage();
    }
    if (addr == nullptr || optind != argc)
        return usage();
    if (dir.empty())
        dir = plat_path("/srv/nfs");
    umask(0);

    int rootfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) {
        fprintf(stderr, "nfs4_server: %s: %s\n", dir.c_str(), strerror(errno));
        return 1;
    }
    std::string log_path = plat_path("/var/log/nfs_server.jsonl");
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(log_path).parent_path(), ec);
    FILE *trace_file = fopen(log_path.c_str(), "ae");
    if (trace_file == nullptr) {
        fprintf(stderr, "nfs4_server: %s: %s\n", log_path.c_str(), strerror(errno));
        return 1;
    }

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    int sfd = signalfd(-1, &term, SFD_CLOEXEC);
    int lfd = listen_on(addr);
    if (lfd < 0 || sfd < 0) {
        fclose(trace_file);
        close(rootfd);
        return 1;
    }

    int status = 0;
    {
        fs_state fs(rootfd);
        settings_store settings(plat_path("/platform/nfs_server.json"));
        trace_log trace(trace_file);
        nfs_server server(fs, settings, trace);
        connections conns(server);
        printf("listening on %s:2049\n", addr);
        fflush(stdout);

        uint64_t count = 0;
        for (;;) {
            struct pollfd p[2] = {{lfd, POLLIN, 0}, {sfd, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                fprintf(stderr, "nfs4_server: poll: %s\n", strerror(errno));
                status = 1;
                break;
            }
            if (p[1].revents & POLLIN)
                break;
            if (p[0].revents & POLLIN) {
                int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    conns.start(fd, ++count);
            }
        }
        close(lfd);
        conns.stop();
    }
    close(sfd);
    fclose(trace_file);
    close(rootfd);
    return status;
}
