// Posting a system event: the next machine-wide sequence number comes from a
// counter file in the socket folder, read and rewritten under an exclusive
// lock so concurrent posters never share a number; the event then goes as
// one datagram to every subscriber socket in the folder. The folder is
// walked inside the machine root and each socket is addressed from its
// descriptor, so a folder or a socket planted as a link reaches nothing
// outside. A socket whose process has gone refuses the datagram and is
// skipped.

#include "sysevent_wire.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plat_fileio.h"

namespace {

hrtime_t now_hrtime()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (hrtime_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The next sequence number, or 0 with errno on failure.
uint64_t next_seq()
{
    std::string path = sysevent_wire::socket_dir() + "/sequence";
    int fd = plat::open_lock_file(path, O_RDWR);
    if (fd < 0)
        return 0;
    uint64_t seq = 0;
    if (int err = plat::lock_within(fd, plat::lock_wait_ms); err != 0) {
        close(fd);
        errno = err;
        return 0;
    }
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    seq = (n > 0 ? strtoull(text, nullptr, 10) : 0) + 1;
    int len = snprintf(text, sizeof(text), "%llu\n", (unsigned long long)seq);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)len, 0) != len)
        seq = 0;
    int err = errno;
    close(fd);
    errno = err;
    return seq;
}

bool valid_text(const char *text)
{
    return text != nullptr && *text != '\0' && strchr(text, '\n') == nullptr;
}

// Sends the datagram to the socket name of the folder open as dir, reached
// from the folder's descriptor: false when name holds no socket or it
// refuses the datagram.
bool send_to(int sock, int dir, const std::string &name, const std::string &datagram)
{
    plat::socket_address to;
    return to.of_socket(dir, name) == 0 &&
           sendto(sock, datagram.data(), datagram.size(), 0, to.addr(), to.size()) == (ssize_t)datagram.size();
}

// A descriptor closed with its holder.
struct fd_holder {
    int fd;
    ~fd_holder()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

extern "C" int plat_sysevent_post(const char *event_class, const char *subclass, const char *publisher,
                                  hrtime_t time, uint64_t seq)
{
    if (!valid_text(event_class) || !valid_text(subclass) || !valid_text(publisher) || time < 0) {
        errno = EINVAL;
        return -1;
    }
    fd_holder dir{sysevent_wire::open_socket_dir()};
    if (dir.fd < 0)
        return -1;
    sysevent ev;
    ev.event_class = event_class;
    ev.subclass = subclass;
    ev.publisher = publisher;
    ev.time = time != 0 ? time : now_hrtime();
    ev.seq = seq != 0 ? seq : next_seq();
    if (ev.seq == 0)
        return -1;
    std::string datagram = sysevent_wire::encode(ev);
    if (datagram.size() > sysevent_wire::max_datagram) {
        errno = EMSGSIZE;
        return -1;
    }
    std::vector<std::string> names;
    if (int err = plat::folder_names(dir.fd, names); err != 0) {
        errno = err;
        return -1;
    }
    fd_holder sock{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0)
        return -1;
    int reached = 0;
    for (const std::string &name : names)
        if (name.compare(0, strlen(sysevent_wire::socket_prefix), sysevent_wire::socket_prefix) == 0 &&
            send_to(sock.fd, dir.fd, name, datagram))
            reached++;
    return reached;
}
