// The datagram form of a system event: a "sysevent 1" line, then one
// "name=value" line each for class, subclass, publisher, time and seq, in
// that order. Anything else is not an event and is dropped by the receiver.

#include "sysevent_wire.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <plat_root.h>

namespace sysevent_wire {

std::string socket_dir()
{
    return plat_path("/var/run/sysevent");
}

int make_socket_dir()
{
    std::string dir = socket_dir();
    for (size_t pos = 1; pos <= dir.size(); pos++) {
        if (pos < dir.size() && dir[pos] != '/')
            continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

int socket_address(int dir_fd, const std::string &name, struct sockaddr_un &addr)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = socket_dir() + "/" + name;
    if (path.size() >= sizeof(addr.sun_path))
        path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return 0;
}

std::string encode(const sysevent &ev)
{
    std::ostringstream out;
    out << "sysevent 1\n"
        << "class=" << ev.event_class << "\n"
        << "subclass=" << ev.subclass << "\n"
        << "publisher=" << ev.publisher << "\n"
        << "time=" << ev.time << "\n"
        << "seq=" << ev.seq << "\n";
    return out.str();
}

namespace {

bool parse_number(const std::string &text, unsigned long long *out)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    *out = strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

} // namespace

std::optional<sysevent> decode(const char *data, size_t len)
{
    std::string text(data, len);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            return std::nullopt;  // every line ends with a line feed
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    static const char *const names[] = {"class", "subclass", "publisher", "time", "seq"};
    if (lines.size() != 6 || lines[0] != "sysevent 1")
        return std::nullopt;
    std::string values[5];
    for (int i = 0; i < 5; i++) {
        std::string prefix = std::string(names[i]) + "=";
        if (lines[i + 1].compare(0, prefix.size(), prefix) != 0)
            return std::nullopt;
        values[i] = lines[i + 1].substr(prefix.size());
    }
    sysevent ev;
    unsigned long long time, seq;
    if (values[0].empty() || values[1].empty() || !parse_number(values[3], &time) ||
        !parse_number(values[4], &seq) || time > (unsigned long long)INT64_MAX)
        return std::nullopt;
    ev.event_class = values[0];
    ev.subclass = values[1];
    ev.publisher = values[2];
    ev.time = (hrtime_t)time;
    ev.seq = seq;
    return ev;
}

} // namespace sysevent_wire
