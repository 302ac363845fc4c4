// The machine-wide lock of the library's changes (tcg_change.h).
//
// The lock is the machine-file layer's flock on a lock file beside the key
// backups; an existing lock file is opened for reading only, so a call
// that writes no file takes the lock on a read-only key folder too. Each
// thread counts its own holds: the outermost tcg_change of a thread takes
// the lock with a descriptor of its own (so two threads of one process
// exclude each other as two processes do) and, for a change that may touch
// drives, moves the status cache aside; inner ones only count. The drive
// threads of a holder's iterations run callbacks that never start a change
// of their own.

#include "tcg_change.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "plat_fileio.h"
#include "plat_root.h"
#include "status_cache.h"
#include "tcg_debug.h"
#include "tcg_files.h"
#include "tcg_keyfile.h"

const char *const TCG_CHANGE_LOCK_PATH = "/etc/diskencryption/sedvault.lock";

namespace {

thread_local int holds = 0;                  // this thread's tcg_changes in force
thread_local tcg_change *outermost = nullptr; // the one that holds the lock

bool moves_drives(tcg_change::scope what)
{
    return what == tcg_change::drives || what == tcg_change::locks_only;
}

// The key folder, made (mode 0700) only when it is missing: an existing
// one is never written to, so a read-only folder is no reason to fail.
bool key_folder()
{
    std::string dir = plat_path(TCG_DISKENCRYPTION_DIR);
    struct stat st;
    if (plat::file_status(dir, st) == 0 || tcg_make_private_dir(dir))
        return true;
    tcg_debug_printf("tcg_change: %s cannot be made (errno %d: %s)\n", TCG_DISKENCRYPTION_DIR, errno, strerror(errno));
    return false;
}

} // namespace

bool tcg_change::set_cache_aside(scope what)
{
    if (tcg_cache_set_aside()) {
        cache_kept_ = false;
        return true;
    }
    int err = errno;
    if (what != locks_only) {
        tcg_debug_printf("tcg_change: the status cache cannot be set aside (errno %d: %s): nothing is changed\n", err,
                         strerror(err));
        return false;
    }
    // Only lock states change: the cache's readers check an entry's lock state against the drive's discovery.
    tcg_debug_printf("tcg_change: the status cache cannot be set aside (errno %d: %s): it stays in place\n", err,
                     strerror(err));
    cache_kept_ = true;
    return true;
}

tcg_change::tcg_change(scope what, int wait_ms) : what_(what)
{
    if (holds > 0) {
        holds++;
        held_ = true;
        // A change of drives inside one of the files alone (or of protection inside one that kept the
        // cache in place): the cache goes aside now and follows at the end.
        if (moves_drives(what) &&
            (!moves_drives(outermost->what_) || (what == drives && outermost->cache_kept_))) {
            if (!outermost->set_cache_aside(what)) {
                holds--;
                held_ = false;
                return;
            }
            outermost->what_ = what;
        }
        return;
    }
    if (!key_folder())
        return;
    lock_ = std::make_unique<plat::file_lock>(plat_path(TCG_CHANGE_LOCK_PATH), wait_ms);
    if (int err = lock_->error(); err != 0) {
        tcg_debug_printf("tcg_change: %s not taken (errno %d): %s\n", TCG_CHANGE_LOCK_PATH, err,
                         err == EWOULDBLOCK ? "another change holds it" : strerror(err));
        lock_.reset();
        return;
    }
    holds = 1;
    outermost = this;
    held_ = outer_ = true;
    if (moves_drives(what) && !set_cache_aside(what))
        release();
}

tcg_change::~tcg_change()
{
    if (outer_ && held_ && !done_)
        done(0);
    release();
}

void tcg_change::release()
{
    if (!held_)
        return;
    held_ = false;
    if (!outer_) {
        holds--;
        return;
    }
    holds = 0;
    outermost = nullptr;
    lock_.reset(); // closing the descriptor lets the lock go
}

int tcg_change::done(int result)
{
    if (!outer_ || !held_ || done_)
        return result;
    done_ = true;
    if (!moves_drives(what_))
        return result;
    // The cache is written anew whatever the result; a failure of the call itself stands.
    return tcg_cache_follow() == 0 || result != 0 ? result : TCGSTATUS_CACHEFILE_FAIL;
}

bool tcg_change::outermost_kept() const
{
    return held_ && outermost != nullptr && outermost->cache_kept_;
}

boolean_t tcg_change_held(void)
{
    return holds > 0 ? B_TRUE : B_FALSE;
}

int tcg_change_now(const std::function<int()> &fn, int busy)
{
    if (holds > 0)
        return fn();
    tcg_change change(tcg_change::keys_only, 0);
    return change.held() ? fn() : busy;
}

tcg_no_change::tcg_no_change()
{
    if (holds > 0)
        return; // this thread's own change is in progress
    fd_ = plat::open_regular(plat_path(TCG_CHANGE_LOCK_PATH), O_RDONLY | O_NOFOLLOW);
    if (fd_ >= 0 && flock(fd_, LOCK_SH | LOCK_NB) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

tcg_no_change::~tcg_no_change()
{
    if (fd_ >= 0)
        close(fd_);
}
