// The datagram form of one system event and the folder of the subscriber
// sockets; shared by the delivering and the posting side.
#ifndef SYSEVENT_WIRE_H
#define SYSEVENT_WIRE_H

#include <stdint.h>
#include <sys/un.h>

#include <optional>
#include <string>

#include "libsysevent.h"

struct sysevent {
    std::string event_class;
    std::string subclass;
    std::string publisher;
    hrtime_t time = 0;
    uint64_t seq = 0;
};

namespace sysevent_wire {

// Largest datagram accepted.
constexpr size_t max_datagram = 4096;
// Prefix of the subscriber socket names.
constexpr const char socket_prefix[] = "sub.";

// <root>/var/run/sysevent
std::string socket_dir();
// Creates the folder (and its parents) when missing; 0 or -1 with errno.
int make_socket_dir();
// The address of the socket name in the socket folder, open as dir_fd. A
// Unix socket address holds at most 107 bytes of path, less than a machine
// root may take, so a path too long for it is reached through the folder's
// descriptor (/proc/self/fd/<dir_fd>/<name>). 0, or -1 with ENAMETOOLONG.
int socket_address(int dir_fd, const std::string &name, struct sockaddr_un &addr);

std::string encode(const sysevent &ev);
// The event of a datagram, or nothing when it is not a well-formed event.
std::optional<sysevent> decode(const char *data, size_t len);

} // namespace sysevent_wire

#endif
