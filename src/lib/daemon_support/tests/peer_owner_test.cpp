// The owner of a loopback client's socket, on real sockets: a live client
// socket is its process's user's, over IPv4 and over IPv6 with
// IPv4-mapped addresses; one that its process has closed (orphaned, then
// in time-wait, where the kernel shows uid 0) is nobody's, also when it
// sent its request and closed before the accept. Each as the socket
// diagnostics tell it and as the socket tables do.

#include "daemon_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A listening socket on 127.0.0.1 and a port of its own.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (bind(fd, (struct sockaddr *)&sin, sizeof(sin)) == 0 && listen(fd, 16) == 0 &&
            getsockname(fd, (struct sockaddr *)&sin, &len) == 0)
            port = ntohs(sin.sin_port);
    }
    ~Listener() { close(fd); }
    // The next connection, waiting at most 10 s; -1 when none came.
    int accept_one() const
    {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 10000) == 1 ? accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    }
};

// A client socket connected to the listener over IPv4 or IPv6 (IPv4-mapped); -1 when it cannot be made.
int client(const Listener &l, int family)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc;
    if (family == AF_INET) {
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(l.port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(fd, (struct sockaddr *)&sin, sizeof(sin));
    } else {
        struct sockaddr_in6 sin6 = {};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(l.port);
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &sin6.sin6_addr);
        rc = connect(fd, (struct sockaddr *)&sin6, sizeof(sin6));
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The owner of the client's end of connection s, by either source; -1: nobody.
long owner(int s, bool table)
{
    long uid = -1;
    daemon_support::peer_place place = table ? daemon_support::tcp_peer_owner_in_table(s, &uid)
                                             : daemon_support::tcp_peer_owner(s, &uid);
    return place == daemon_support::peer_place::local ? uid : -1;
}

class PeerOwner : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Sources, PeerOwner, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "SocketTables" : "SocketDiagnostics";
                         });

TEST_P(PeerOwner, ALiveClientIsItsUsersAClosedOneNobodys)
{
    const bool table = GetParam();
    Listener l;
    ASSERT_NE(l.port, 0);
    for (int family : {AF_INET, AF_INET6}) {
        int c = client(l, family);
        if (c < 0 && family == AF_INET6)
            continue;  // a kernel without IPv6
        ASSERT_GE(c, 0);
        int s = l.accept_one();
        ASSERT_GE(s, 0);
        EXPECT_EQ(owner(s, table), (long)geteuid()) << "family " << family;
        // Closed by its process: orphaned, then in time-wait.
        close(c);
        EXPECT_EQ(owner(s, table), -1) << "family " << family;
        close(s);
    }

    // Connect, send, close, all before the accept.
    int c = client(l, AF_INET);
    ASSERT_GE(c, 0);
    ASSERT_EQ(write(c, "abcd", 4), 4);
    close(c);
    int s = l.accept_one();
    ASSERT_GE(s, 0);
    EXPECT_EQ(owner(s, table), -1);
    close(s);

    // Not a TCP connection at all.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(owner(pair[0], table), -1);
    close(pair[0]);
    close(pair[1]);
}

TEST_P(PeerOwner, AnotherUsersClientIsTheirs)
{
    const bool table = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as uid 65534";
    Listener l;
    ASSERT_NE(l.port, 0);
    int done[2];
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only async-signal-safe calls: connect as uid 65534, hold the socket until told.
        close(done[1]);
        if (setgid(65534) != 0 || setuid(65534) != 0 || client(l, AF_INET) < 0)
            _exit(1);
        char byte;
        (void)!read(done[0], &byte, 1);
        _exit(0);
    }
    close(done[0]);
    int s = l.accept_one();
    EXPECT_GE(s, 0);
    EXPECT_EQ(owner(s, table), 65534);
    close(done[1]);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    close(s);
}

} // namespace
