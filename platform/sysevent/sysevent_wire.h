// The datagram form of one system event and the folder of the subscriber
// sockets; shared by the delivering and the posting side.
#ifndef SYSEVENT_WIRE_H
#define SYSEVENT_WIRE_H

#include <stdint.h>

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
// Opens the folder (O_PATH), walked inside the machine root and made with
// its parents when missing: a descriptor, or -1 with errno (ENOENT when a
// folder on the way is a link to one the machine lacks). Every socket in
// it is bound and addressed from this descriptor (plat::socket_address).
int open_socket_dir();

std::string encode(const sysevent &ev);
// The event of a datagram, or nothing when it is not a well-formed event.
std::optional<sysevent> decode(const char *data, size_t len);

} // namespace sysevent_wire

#endif
