// The datagram form of a system event: a "sysevent 1" line, then one
// "name=value" line each for class, subclass, publisher, time and seq, in
// that order. Anything else is not an event and is dropped by the receiver.

#include "sysevent_wire.h"

#include <errno.h>
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <plat_root.h>

#include "plat_fileio.h"

namespace sysevent_wire {

std::string socket_dir()
{
    return plat_path("/var/run/sysevent");
}

int open_socket_dir()
{
    std::string dir = socket_dir();
    // make_folders hands back its error as a value, so it is copied into errno here to keep the -1
    // with errno result that callers read.
    if (int err = plat::make_folders(dir); err != 0) {
        errno = err;
        return -1;
    }
    return plat::open_folder(dir, O_PATH);
}

// Checks nothing itself: plat_sysevent_post refuses texts with a line feed beforehand, since one
// inside a value would give decode seven lines instead of six.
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
    // Digits only, because strtoull would also take blanks and a sign and turn "-1" into a huge
    // value. Twenty digits is the length of 18446744073709551615, the largest 64-bit number; a
    // larger one of that length, such as 99999999999999999999, is caught by errno below.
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
    // An empty publisher passes here, unlike an empty class or subclass. The upper bound on time
    // keeps the cast to hrtime_t from turning negative.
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
