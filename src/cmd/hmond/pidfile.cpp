// The pid file: its lock marks the running instance, so a second daemon on
// the same file fails to start. The descriptor stays open for the life of
// the process: it holds the lock.

#include "daemon.h"

#include <daemon_support.h>

int write_pid(const char *path)
{
    return daemon_support::lock_pid_file(path) >= 0 ? 0 : -1;
}
