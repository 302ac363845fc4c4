// The pid file: its lock marks the running instance, so a second daemon on
// the same file fails to start.

#include "daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int write_pid(const char *path)
{
    char text[11];
    int len = snprintf(text, sizeof(text), "%lu\n", (unsigned long)getpid());
    if (len < 0 || (size_t)len >= sizeof(text))
        return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // The descriptor stays open for the life of the process: it holds the lock.
    if (lockf(fd, F_TLOCK, 0) != 0 || ftruncate(fd, 0) != 0 ||
        write(fd, text, (size_t)len) != (ssize_t)len) {
        close(fd);
        return -1;
    }
    return 0;
}
