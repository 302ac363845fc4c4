// The legacy port runs scripts with their own authority, so it serves only
// root. A client of another user is refused with the Warning before
// anything of its request runs: one that waits for its reply, and one that
// sends its whole request and closes before the daemon accepts it (its
// socket then lingers in the kernel's tables as time-wait, shown with uid
// 0 and owned by no process), with a few thousand idle connections in
// those tables. Root's clients are served over IPv4 and over IPv6 with
// IPv4-mapped addresses.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "xecd_daemon.h"

using namespace hmon_test;
using namespace xecd_e2e;

namespace {

// Idle connections on loopback, closed when it goes.
class IdleConnections {
public:
    explicit IdleConnections(int n)
    {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (l < 0 || bind(l, (struct sockaddr *)&sin, sizeof(sin)) != 0 || listen(l, 128) != 0 ||
            getsockname(l, (struct sockaddr *)&sin, &len) != 0) {
            if (l >= 0)
                close(l);
            return;
        }
        fds_.push_back(l);
        for (int i = 0; i < n; i++) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (c < 0 || connect(c, (struct sockaddr *)&sin, sizeof(sin)) != 0) {
                if (c >= 0)
                    close(c);
                break;
            }
            fds_.push_back(c);
            int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
            if (s >= 0)
                fds_.push_back(s);
        }
    }
    ~IdleConnections()
    {
        for (int fd : fds_)
            close(fd);
    }
    size_t size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

// The inodes of the sockets whose local port is one of ports and whose
// remote port is 4562, from the kernel's IPv4 table.
std::vector<unsigned long> inodes_of(const std::set<unsigned> &ports)
{
    std::vector<unsigned long> out;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        unsigned lport, rport;
        unsigned long inode;
        if (sscanf(line.c_str(), " %*d: %*8x:%4x %*8x:%4x %*x %*s %*s %*s %*u %*d %lu", &lport, &rport, &inode) == 3 &&
            rport == 4562 && ports.count(lport) != 0)
            out.push_back(inode);
    }
    return out;
}

// Runs clients as uid 65534 in a child process: n of them each connect,
// send the whole request and close at once; the ports they used.
std::set<unsigned> connect_send_close_as_nobody(const std::string &request, int n)
{
    int ports[2];
    if (pipe2(ports, O_CLOEXEC) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here.
        close(ports[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        for (int i = 0; i < n; i++) {
            int fd = legacy_connect();
            struct sockaddr_in self = {};
            socklen_t len = sizeof(self);
            if (fd < 0 || getsockname(fd, (struct sockaddr *)&self, &len) != 0 ||
                write(fd, request.data(), request.size()) != (ssize_t)request.size())
                _exit(1);
            uint16_t port = ntohs(self.sin_port);
            close(fd);
            if (write(ports[1], &port, sizeof(port)) != (ssize_t)sizeof(port))
                _exit(1);
        }
        _exit(0);
    }
    close(ports[1]);
    std::set<unsigned> out;
    uint16_t port;
    while (pid > 0 && read(ports[0], &port, sizeof(port)) == (ssize_t)sizeof(port))
        out.insert(port);
    close(ports[0]);
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return status == 0 ? out : std::set<unsigned>{};
}

// A client as uid 65534 that sends its request and waits for the reply:
// true when the daemon closed the connection without one.
bool nobody_gets_no_reply(const std::string &request)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = legacy_connect();
        struct timeval tv = {20, 0};
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
            write(fd, request.data(), request.size()) != (ssize_t)request.size())
            _exit(2);
        // Closed with the request unread: an end of stream or a reset.
        char reply[8];
        ssize_t n = recv(fd, reply, sizeof(reply), 0);
        _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    int status = -1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    return status == 0;
}

// One legacy exchange of root over IPv6 with IPv4-mapped addresses; {-2, ""} without IPv6.
std::pair<int, std::string> legacy_over_ipv6(const std::string &line)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {-2, ""};
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(4562);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &sin6.sin6_addr);
    std::pair<int, std::string> out = {-1, ""};
    if (connect(fd, (struct sockaddr *)&sin6, sizeof(sin6)) == 0)
        out = legacy_exchange(fd, line);
    close(fd);
    return out;
}

class XecdLegacyPeer : public XecdScripts {};

TEST_F(XecdLegacyPeer, OnlyALiveRootClientIsServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the refused clients run as uid 65534";
    // The key script plants its key; the hold script keeps the main thread busy until its gate opens.
    script("key.json", "setKey", "/opt/xt/key.sh", "#!/bin/sh\necho \"$2\" >> \"$1\"\necho planted\n", "[2]");
    script("hold.json", "hold", "/opt/xt/hold.sh",
           "#!/bin/sh\nwhile [ ! -e \"$1\" ]; do sleep 0.05; done\necho held\n", "[]",
           "\"timeout\": 60, \"killSignals\": []");
    ASSERT_TRUE(start({"-v", "-w", "1"})) << output();
    // A few thousand idle connections, as many as the descriptor limit allows.
    struct rlimit fds;
    getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = std::min<rlim_t>(fds.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &fds);
    int pairs = std::min(2000, (int)(fds.rlim_cur - 256) / 2);
    IdleConnections idle(pairs);
    ASSERT_EQ(idle.size(), 2u * pairs + 1);
    const std::string keys = root.at("opt/xt/keys"), gate = root.at("opt/xt/gate");
    const std::string key_line = "/opt/xt/key.sh " + keys + " K-nobody";

    // While root's client holds the main thread, five clients of uid 65534
    // connect, send and close; they wait in the listener's queue.
    std::pair<int, std::string> held;
    std::thread holder([&] { held = legacy("/opt/xt/hold.sh " + gate); });
    bool holding = child->wait_for_output("'hold' is running in contract", 20000ms);
    uint32_t len = (uint32_t)key_line.size();
    const std::string key_request = std::string(reinterpret_cast<const char *>(&len), 4) + key_line;
    std::set<unsigned> ports = holding ? connect_send_close_as_nobody(key_request, 5) : std::set<unsigned>{};
    // By the accept their sockets belong to no process any more.
    bool ownerless = ports.size() == 5 && wait_until([&] {
        std::vector<unsigned long> inodes = inodes_of(ports);
        return inodes.size() == 5 && std::count(inodes.begin(), inodes.end(), 0ul) == 5;
    });
    root.write("opt/xt/gate", "");
    holder.join();
    ASSERT_TRUE(holding) << output();
    ASSERT_EQ(ports.size(), 5u);
    EXPECT_TRUE(ownerless);
    EXPECT_EQ(held, (std::pair<int, std::string>{0, "held\n"}));

    // A client of uid 65534 that stays for its reply is refused as well,
    // after the five (the log folds their repeated Warning into one line).
    EXPECT_TRUE(nobody_gets_no_reply(key_request));
    EXPECT_TRUE(child->wait_for_output("Refusing legacy xec client of uid -1\nLast message repeated 4 times\n"
                                       "Refusing legacy xec client of uid 65534\n"))
        << output();
    EXPECT_FALSE(file_exists(keys));
    std::string log = root.read("var/log/morvek/xecd_exec.log");
    EXPECT_EQ(log.find("setKey"), std::string::npos) << log;
    EXPECT_EQ(child->count_output("'setKey' is running"), 0u) << output();

    // Root is served over IPv4 and over IPv6 with IPv4-mapped addresses.
    EXPECT_EQ(legacy("/opt/xt/key.sh " + keys + " K-root4"), (std::pair<int, std::string>{0, "planted\n"}));
    std::pair<int, std::string> v6 = legacy_over_ipv6("/opt/xt/key.sh " + keys + " K-root6");
    if (v6.first != -2) {
        EXPECT_EQ(v6, (std::pair<int, std::string>{0, "planted\n"})) << output();
    }
    EXPECT_EQ(root.read("opt/xt/keys"), v6.first != -2 ? "K-root4\nK-root6\n" : "K-root4\n");
    EXPECT_EQ(child->count_output("Refusing legacy xec client"), 2u) << output();
}

} // namespace
