// Who owns the other end of a TCP connection on this host: the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) are asked for the one socket whose local
// end is our peer's address and port and whose remote end is ours, and the
// answer counts only when it is exactly that socket, alive and held by a
// process. The uid the kernel shows for a socket in time-wait, or for one
// whose process has closed it (an orphan), is no owner's: such entries have
// no inode and are refused, as is a lookup without an answer or with more
// than one. An IPv4 client's socket may be IPv4 or IPv6 with IPv4-mapped
// addresses, whichever family our own socket has: both families are asked.
// An IPv6 client is asked for as IPv6. A client's end that no socket of
// this host has is another host's, unless its address says it is this
// host's (loopback, or the very address it reached): then it is a local
// socket gone meanwhile, and nobody can be named for it.
//
// Where the socket diagnostics are missing (a kernel without them, or a
// user-mode emulator that passes no such netlink socket on), the kernel's
// socket tables in /proc/net are read instead, under the same rules: the
// entry of exactly that 4-tuple, in a connected state, with an inode.

#include "daemon_support.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace daemon_support {

namespace {

// What one exact lookup found.
enum class lookup { owner, none, refused };

const uint8_t v4_mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An address as the kernel's diagnostics carry it: IPv6 form, an IPv4
// address as IPv4-mapped.
struct address {
    uint8_t bytes[16];
    bool is_v4() const { return memcmp(bytes, v4_mapped_prefix, sizeof(v4_mapped_prefix)) == 0; }
};

// The 4-tuple of the client's socket as the kernel keys it (ports in network order).
struct client_end {
    address local;         // our peer's address
    uint16_t local_port;   // our peer's port
    address remote;        // our own address
    uint16_t remote_port;  // our own port
};

// The address and port of a socket address; false when it is neither IPv4 nor IPv6.
bool from_sockaddr(const struct sockaddr_storage &ss, address *a, uint16_t *port)
{
    if (ss.ss_family == AF_INET) {
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&ss);
        memcpy(a->bytes, v4_mapped_prefix, sizeof(v4_mapped_prefix));
        memcpy(a->bytes + 12, &sin->sin_addr, 4);
        *port = sin->sin_port;
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(&ss);
        memcpy(a->bytes, &sin6->sin6_addr, 16);
        *port = sin6->sin6_port;
        return true;
    }
    return false;
}

// Writes an address into a diagnostics address of the family: the IPv4
// address alone for AF_INET, the IPv6 form otherwise.
void put_addr(__be32 out[4], int family, const address &a)
{
    memset(out, 0, 4 * sizeof(__be32));
    if (family == AF_INET)
        memcpy(out, a.bytes + 12, 4);
    else
        memcpy(out, a.bytes, 16);
}

// True when a diagnostics address of the family is exactly the address a.
bool same_addr(const __be32 in[4], int family, const address &a)
{
    if (family == AF_INET)
        return a.is_v4() && memcmp(in, a.bytes + 12, 4) == 0;
    return family == AF_INET6 && memcmp(in, a.bytes, 16) == 0;
}

// True for a socket held by a process in a connected state: not in
// time-wait, listening, closed or half-open, and with an inode.
bool is_live(int state, unsigned long inode)
{
    switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        return inode != 0;
    default:
        return false;
    }
}

// True when the answer is the client's socket itself, alive and held by a
// process: the same 4-tuple, a connected state, a non-zero inode.
bool is_live_client(const struct inet_diag_msg *m, const client_end &end)
{
    if (m->id.idiag_sport != end.local_port || m->id.idiag_dport != end.remote_port ||
        !same_addr(m->id.idiag_src, m->idiag_family, end.local) ||
        !same_addr(m->id.idiag_dst, m->idiag_family, end.remote))
        return false;
    return is_live(m->idiag_state, m->idiag_inode);
}

// Sends the exact-match query for the client's socket in one address family.
bool send_query(int nl, int family, const client_end &end)
{
    struct {
        struct nlmsghdr head;
        struct inet_diag_req_v2 req;
    } msg = {};
    msg.head.nlmsg_len = sizeof(msg);
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST;
    msg.head.nlmsg_seq = 1;
    msg.req.sdiag_family = (uint8_t)family;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0U;
    msg.req.id.idiag_sport = end.local_port;
    msg.req.id.idiag_dport = end.remote_port;
    put_addr(msg.req.id.idiag_src, family, end.local);
    put_addr(msg.req.id.idiag_dst, family, end.remote);
    msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    return sendto(nl, &msg, sizeof(msg), 0, (struct sockaddr *)&kernel, sizeof(kernel)) == (ssize_t)sizeof(msg);
}

// Judges the kernel's answer to the query: the owner when it names exactly
// one socket and that is the live client, none when the kernel has no such
// socket, refused otherwise.
lookup read_answer(int nl, const client_end &end, long *uid)
{
    alignas(struct nlmsghdr) char buf[8192];
    ssize_t got = recv(nl, buf, sizeof(buf), 0);
    int left = got > 0 ? (int)got : 0;
    int answers = 0, live = 0;
    bool absent = false;
    for (auto *h = (struct nlmsghdr *)buf; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto *err = (const struct nlmsgerr *)NLMSG_DATA(h);
            absent = h->nlmsg_len >= NLMSG_LENGTH(sizeof(*err)) && err->error == -ENOENT;
        } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                   h->nlmsg_len >= NLMSG_LENGTH(sizeof(struct inet_diag_msg))) {
            const auto *m = (const struct inet_diag_msg *)NLMSG_DATA(h);
            answers++;
            if (is_live_client(m, end)) {
                live++;
                *uid = (long)m->idiag_uid;
            }
        }
    }
    if (answers == 0 && absent)
        return lookup::none;
    return answers == 1 && live == 1 ? lookup::owner : lookup::refused;
}

// One entry of a socket table: "sl: local rem st queues timers retr uid
// timeout inode ...", addresses as 32-bit words in hex as the host holds
// them (so their bytes are the address's), ports in hex.
struct table_entry {
    address local, remote;
    uint16_t local_port, remote_port;  // in network order, as client_end
    int state;
    long uid;
    unsigned long inode;
};

// Parses "WORDS:PORT" of a family's width; false when it is not one.
bool parse_end(const char *text, int family, address *a, uint16_t *port)
{
    size_t words = family == AF_INET ? 1 : 4;
    uint8_t bytes[16];
    for (size_t i = 0; i < words; i++) {
        char word[9];
        memcpy(word, text + 8 * i, 8);
        word[8] = 0;
        char *end;
        unsigned long v = strtoul(word, &end, 16);
        if (end != word + 8)
            return false;
        uint32_t held = (uint32_t)v;
        memcpy(bytes + 4 * i, &held, 4);
    }
    if (text[8 * words] != ':')
        return false;
    char *end;
    unsigned long p = strtoul(text + 8 * words + 1, &end, 16);
    if (end != text + 8 * words + 5 || p > 0xffff)
        return false;
    if (family == AF_INET) {
        memcpy(a->bytes, v4_mapped_prefix, sizeof(v4_mapped_prefix));
        memcpy(a->bytes + 12, bytes, 4);
    } else {
        memcpy(a->bytes, bytes, 16);
    }
    *port = htons((uint16_t)p);
    return true;
}

bool parse_entry(const char *line, int family, table_entry *e)
{
    char local[40], remote[40];
    unsigned state;
    long uid;
    unsigned long inode;
    if (sscanf(line, " %*d: %39s %39s %x %*s %*s %*s %ld %*d %lu", local, remote, &state, &uid, &inode) != 5)
        return false;
    e->state = (int)state;
    e->uid = uid;
    e->inode = inode;
    return parse_end(local, family, &e->local, &e->local_port) &&
           parse_end(remote, family, &e->remote, &e->remote_port);
}

// Looks for the client's socket in the kernel's table of the family, as
// read_answer() judges the diagnostics' answer.
lookup ask_table(int family, const client_end &end, long *uid)
{
    FILE *table = fopen(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
    if (table == nullptr)
        return errno == ENOENT ? lookup::none : lookup::refused;  // no table: no socket of that family
    char line[512];
    bool whole = fgets(line, sizeof(line), table) != nullptr;  // the heading
    int answers = 0, live = 0;
    while (whole && fgets(line, sizeof(line), table) != nullptr) {
        table_entry e;
        if (strchr(line, '\n') == nullptr || !parse_entry(line, family, &e)) {
            whole = false;
            break;
        }
        if (e.local_port != end.local_port || e.remote_port != end.remote_port ||
            memcmp(e.local.bytes, end.local.bytes, 16) != 0 || memcmp(e.remote.bytes, end.remote.bytes, 16) != 0)
            continue;
        answers++;
        if (is_live(e.state, e.inode)) {
            live++;
            *uid = e.uid;
        }
    }
    whole = whole && !ferror(table);
    fclose(table);
    if (!whole)
        return lookup::refused;
    if (answers == 0)
        return lookup::none;
    return answers == 1 && live == 1 ? lookup::owner : lookup::refused;
}

// Asks for the client's socket in one address family: the diagnostics, or
// the table where there are none.
lookup ask(int family, const client_end &end, long *uid, bool table_only)
{
    if (table_only)
        return ask_table(family, end, uid);
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT ? ask_table(family, end, uid) : lookup::refused;
    struct timeval wait = {2, 0};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    lookup result = send_query(nl, family, end) ? read_answer(nl, end, uid) : lookup::refused;
    close(nl);
    return result;
}

peer_place owner_of(int fd, long *uid, bool table_only)
{
    struct sockaddr_storage peer = {}, self = {};
    socklen_t len = sizeof(peer);
    client_end end;
    if (getpeername(fd, (struct sockaddr *)&peer, &len) != 0 || !from_sockaddr(peer, &end.local, &end.local_port))
        return peer_place::unknown;
    len = sizeof(self);
    if (getsockname(fd, (struct sockaddr *)&self, &len) != 0 || !from_sockaddr(self, &end.remote, &end.remote_port))
        return peer_place::unknown;
    lookup found = lookup::none;
    if (end.local.is_v4() && end.remote.is_v4())
        found = ask(AF_INET, end, uid, table_only);
    if (found == lookup::none)
        found = ask(AF_INET6, end, uid, table_only);
    switch (found) {
    case lookup::owner:
        return peer_place::local;
    case lookup::none:
        if (is_loopback(peer) || memcmp(end.local.bytes, end.remote.bytes, sizeof(end.local.bytes)) == 0)
            return peer_place::unknown;
        return peer_place::remote;
    case lookup::refused:
        break;
    }
    return peer_place::unknown;
}

} // namespace

long tcp_peer_uid(int fd)
{
    long uid = -1;
    return tcp_peer_owner(fd, &uid) == peer_place::local ? uid : -1;
}

peer_place tcp_peer_owner(int fd, long *uid)
{
    return owner_of(fd, uid, false);
}

peer_place tcp_peer_owner_in_table(int fd, long *uid)
{
    return owner_of(fd, uid, true);
}

bool is_loopback(const struct sockaddr_storage &ss)
{
    address a;
    uint16_t port;
    if (!from_sockaddr(ss, &a, &port))
        return false;
    static const uint8_t v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return (a.is_v4() && a.bytes[12] == 127) || memcmp(a.bytes, v6_loopback, 16) == 0;
}

} // namespace daemon_support
