/*
 * The one machine-wide lock of the library's changes, and the status cache
 * that follows them.
 *
 * Every call that changes the key file, moves drives to another key,
 * changes their protection or lock state, or writes the status cache file
 * runs as one tcg_change: it holds an flock(2) of
 * "/etc/diskencryption/sedvault.lock" from before its first key read to
 * after its last drive command and the cache rewrite that follows, so two
 * such calls never interleave, in two processes or in two threads of one
 * (each holder has a descriptor of its own, and flock excludes between
 * descriptors). The lock dies with its holder: a kill never leaves it held,
 * and the lock file left behind is never a reason to fail. An existing
 * lock file is taken with a read descriptor, so a call that writes no file
 * works on a read-only key folder; one that writes finds out when it
 * writes. A lock that is not taken is logged with its reason. A thread
 * that holds it may start another tcg_change (a call made of calls): the
 * inner one only counts.
 *
 * A second caller waits for the holder at most TCG_CHANGE_WAIT_MS, then
 * fails with its own failure value before it reads or writes anything.
 * The key-file writer, the baseline and re-key of the key changes and the
 * cache writer refuse to run in a thread that holds no change, so none of
 * them can run unlocked.
 *
 * The status cache follows the drives. A change that may touch drives
 * moves the cache file aside before its first drive command
 * ("status_file" becomes "status_file.stale", never used as an answer) and
 * writes it anew from the drives when it is done, so no status is answered
 * from the cache while drives change, nor after a change was killed or the
 * power lost in the middle (the cache stays aside until the next change or
 * refresh writes it). A change that only locks, unlocks or brings drives
 * to the current key goes on when the cache cannot be moved (a read-only
 * key folder) and leaves it in place: what an entry says beyond the lock
 * state stays true, and its readers check the lock state against the
 * drive's own discovery. The readers of the cache use it only under a
 * shared hold of the lock taken without waiting: while any change is in
 * progress they ask the drive.
 */
#ifndef TCG_CHANGE_H
#define TCG_CHANGE_H

#include <functional>
#include <memory>

#include <plat/boolean.h>

namespace plat {
class file_lock;
}

/* How long a change waits for another one to end, in milliseconds. */
#define TCG_CHANGE_WAIT_MS 120000

extern const char *const TCG_CHANGE_LOCK_PATH;

class tcg_change {
public:
    enum scope {
        keys_only,  /* the key file alone: no drive is touched */
        drives,     /* drives may change: the status cache follows */
        locks_only, /* drives are locked, unlocked or re-keyed, their protection unchanged: the cache follows
                       when it can be moved aside, else it stays in place */
        cache_only, /* writes the status cache file */
    };
    /* Takes the lock, waiting at most wait_ms; held() tells whether it did. */
    explicit tcg_change(scope what, int wait_ms = TCG_CHANGE_WAIT_MS);
    /* Brings the cache up to date (when done() did not) and lets the lock go. */
    ~tcg_change();
    tcg_change(const tcg_change &) = delete;
    tcg_change &operator=(const tcg_change &) = delete;

    bool held() const { return held_; }
    /* Whether the status cache could not be moved aside and stays in place (locks_only). */
    bool cache_kept() const { return outermost_kept(); }
    /*
     * Ends the change's drive work: the status cache, when it was moved
     * aside, is written anew from the drives. Returns result: a failure
     * of the call stands; a call that succeeded answers 66 when the cache
     * could not be written (it then stays aside). An inner change leaves
     * this to the outermost one and returns result.
     */
    int done(int result);

private:
    void release();
    bool set_cache_aside(scope what);
    bool outermost_kept() const;
    std::unique_ptr<plat::file_lock> lock_;
    scope what_;
    bool held_ = false;
    bool outer_ = false;
    bool done_ = false;
    bool cache_kept_ = false;
};

/* Whether this thread holds the lock (inside a tcg_change). */
boolean_t tcg_change_held(void);
/*
 * Runs fn under the lock when this thread holds it or it can be had
 * without waiting (a write that a reader may leave for later, as a
 * legacy key file's rewrite): fn's result, or busy when another change
 * holds the lock.
 */
int tcg_change_now(const std::function<int()> &fn, int busy);

/*
 * While it lives, no change holds the lock: the shared hold of a reader of
 * the status cache, taken without waiting. quiet() is false when a change
 * is in progress (or the lock file cannot be opened): the cache is then
 * not to be used.
 */
class tcg_no_change {
public:
    tcg_no_change();
    ~tcg_no_change();
    tcg_no_change(const tcg_no_change &) = delete;
    tcg_no_change &operator=(const tcg_no_change &) = delete;
    bool quiet() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

#endif
