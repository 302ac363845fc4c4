// Identities and times as both daemons write them: UUID texts, the local
// time texts of answers and records, the stopwatch, and the pid lock.

#include "daemon_support.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <plat_fileio.h>

#include <cstdio>
#include <cstdlib>

namespace daemon_support {

char *new_uuid_text(void)
{
    uuid_t uuid;
    char *text = static_cast<char *>(malloc(37));
    if (text == nullptr)
        return nullptr;
    uuid_generate(uuid);
    uuid_unparse_lower(uuid, text);
    return text;
}

bool local_time_text(const struct timeval &tv, char *text, size_t size)
{
    struct tm tm;
    char format[64];
    if (localtime_r(&tv.tv_sec, &tm) == nullptr)
        return false;
    // strftime turns "%%06u" into "%06u", which then takes the microseconds.
    if (strftime(format, sizeof(format), "%Y-%m-%dT%H:%M:%S.%%06u%z", &tm) == 0)
        return false;
    int n = snprintf(text, size, format, static_cast<unsigned>(tv.tv_usec));
    return n > 0 && (size_t)n < size;
}

bool stopwatch_begin(struct timespec *start)
{
    if (clock_gettime(CLOCK_MONOTONIC, start) == 0)
        return true;
    start->tv_sec = 0;
    start->tv_nsec = 0;
    return false;
}

const char *stopwatch_text(const struct timespec &start, char *desc, size_t size)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return "Unavailable";
    if (start.tv_sec == 0 && start.tv_nsec == 0)
        return "Stopwatch not running";
    long sec = now.tv_sec - start.tv_sec;
    long nsec = now.tv_nsec - start.tv_nsec;
    if (nsec < 0) {
        sec--;
        nsec += 1000000000L;
    }
    snprintf(desc, size, "%ld.%09lds", sec, nsec);
    return desc;
}

int lock_pid_file(const char *path)
{
    char text[24];
    int len = snprintf(text, sizeof(text), "%lu\n", (unsigned long)getpid());
    // Never through a symbolic link, and only a regular file: the pid is
    // written into no file but the daemon's own.
    int fd = plat::open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    if (lockf(fd, F_TLOCK, 0) != 0 || ftruncate(fd, 0) != 0 || !write_all(fd, text, (size_t)len)) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace daemon_support
