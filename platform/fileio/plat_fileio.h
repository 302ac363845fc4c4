/*
 * The machine-file layer (C++ only): the one way in which the daemons, the
 * libraries, the plug-ins, the driver's kernel and the stand-ins open,
 * create or replace a file by path. A source check in CI
 * (tools/file_opens) keeps it so; its allow-list names the few exceptions.
 *
 * What it promises for every caller:
 * - Only a regular file is opened as a file (a folder only where a folder
 *   is asked for), and the open never blocks: a FIFO (whose open and reads
 *   wait for a writer that never comes) or a device in a file's place
 *   fails at once.
 * - An open that may write or create never follows a final symbolic link:
 *   a link planted there would have the bytes, the truncation or the mode
 *   land on whatever it names.
 * - A whole-file read stops at a size limit.
 * - A file is replaced through a temporary made with O_EXCL under a name
 *   nobody can guess ("<path>.tmp.XXXXXX", as mkostemp(3) makes it), its
 *   mode set on the descriptor, and renamed over the file only while the
 *   temporary's name still holds the file it wrote: a rename never moves a
 *   link, or anything else someone put at that name, into place.
 * - Modes are set on a descriptor, never through a path that may be a link.
 *
 * A description that a program changes (an LED state, a driver's table) is
 * rewritten whole: read it under a lock, change it, write it to a temporary
 * file beside it and rename that over it, so a reader in any process sees
 * either the old or the new file and two writers never lose each other's
 * change. Records that only grow (command traces, system-log lines) are
 * appended with one write(2) each on a descriptor opened with O_APPEND, so
 * the lines of several threads and processes never mix.
 *
 * Paths here are host paths (already under the machine root); a function
 * whose name ends in _at takes a name relative to a folder descriptor
 * instead, for a caller that has reached the folder itself. Every
 * function returns 0 or an errno value, or a descriptor or -1 with errno,
 * and throws nothing but std::bad_alloc.
 */
#ifndef PLAT_FILEIO_H
#define PLAT_FILEIO_H

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <jansson.h>

namespace plat {

/* Creates the folder and every folder above it that is missing (mode 0755). */
int make_folders(const std::string &dir);

/*
 * Reading a file whole. Anything a reader is pointed at may be something
 * else than a file: a FIFO (whose open and reads wait for a writer that
 * never comes), a device (/dev/zero never ends), a folder, or a file far
 * larger than any the program writes. So a file is opened without blocking,
 * used only when it is a regular file, and read only up to a limit.
 */

/* The most bytes read_file() reads unless the caller names its own limit. */
constexpr size_t read_limit = 64u << 20;

/*
 * Opens path with the open(2) flags (plus O_CLOEXEC and O_NOCTTY; O_CREAT
 * with mode to create it) without ever blocking, and keeps it only when it
 * is a regular file. With O_WRONLY, O_RDWR, O_CREAT, O_TRUNC or O_APPEND a
 * final symbolic link is refused (O_NOFOLLOW is added); a read-only open
 * follows one unless flags has O_NOFOLLOW. The descriptor (blocking again
 * unless flags has O_NONBLOCK), or -1 with errno: that of open(2) (ENOENT
 * when missing, ELOOP for a refused link, ENXIO for a FIFO without reader
 * opened for writing), EISDIR for a folder, EINVAL for anything else that
 * is no regular file.
 */
int open_regular(const std::string &path, int flags, mode_t mode = 0);

/* open_regular() of name relative to the folder descriptor dir (AT_FDCWD: the working folder). */
int open_regular_at(int dir, const std::string &name, int flags, mode_t mode = 0);

/*
 * Opens a folder: a descriptor with O_DIRECTORY and O_CLOEXEC, for reading
 * its entries, fsync(2) or the *at() calls (flags may add O_PATH or
 * O_NOFOLLOW). -1 with errno (ENOTDIR when it is no folder).
 */
int open_folder(const std::string &path, int flags = 0);

/* open_folder() of name relative to the folder descriptor dir. */
int open_folder_at(int dir, const std::string &name, int flags = 0);

/*
 * Opens the folder at path, relative to the folder descriptor dir, one
 * name at a time and never through a symbolic link, so that it is always
 * a folder below dir, whatever links stand on the way; "." and ".." are
 * refused (EINVAL). With make, folders missing on the way are made (mode
 * 0755). A descriptor as open_folder() gives, or -1 with errno (ELOOP for
 * a link on the way, ENOTDIR for a file, ENOENT for a missing folder).
 */
int open_folder_below(int dir, const std::string &path, bool make);

/*
 * The rest of an open file from its offset; 0, or an errno value: EFBIG
 * when it holds more than limit bytes (nothing more is read then).
 */
int read_open(int fd, std::string &out, size_t limit = read_limit);

/*
 * The whole content of an open regular file of at most limit bytes into a
 * buffer sized once from its length, so that no growing buffer leaves a
 * copy of the bytes behind (key material, which its caller wipes). size
 * gets the file's length when the read began; out holds the bytes that
 * came (fewer when the file shrank meanwhile). 0, or an errno value: EFBIG
 * when it is longer than limit (out is left empty then).
 */
int read_sized(int fd, std::vector<uint8_t> &out, size_t limit, off_t &size);

/*
 * The whole content of a regular file of at most limit bytes (extra_flags:
 * O_NOFOLLOW to refuse a final link); 0 or an errno value of open_regular()
 * or read_open(). Files of /proc read so too (their size of 0 is not
 * trusted: the read goes to the end or to the limit).
 */
int read_file(const std::string &path, std::string &out, size_t limit = read_limit, int extra_flags = 0);

/* read_file() of name relative to the folder descriptor dir (a process's /proc folder). */
int read_file_at(int dir, const std::string &name, std::string &out, size_t limit = read_limit,
                 int extra_flags = 0);

/* The text for an errno value of read_file(): "not a regular file" for EINVAL, else strerror's. */
std::string read_error_text(int err);

/*
 * Reads and parses a JSON file (jansson's decoding flags, duplicate keys
 * refused by default). 0 and the value (new reference) in *value; or the
 * read's errno value (ENOENT for a missing file) with why set to
 * read_error_text(), or EINVAL for text that is no JSON, with why set to
 * "line <l>, column <c>: <what>".
 */
int load_json(const std::string &path, json_t **value, std::string &why,
              size_t parse_flags = JSON_REJECT_DUPLICATES);

/*
 * Reads a machine description and checks it with parse (const json_t * ->
 * T, throwing on a fault). true with *out filled, or left as it is when the
 * file does not exist; false with *message "<who>: <path>: <place>: <what>"
 * when it cannot be read, parsed or checked.
 */
template <class T, class Parse>
bool load_description(const std::string &who, const std::string &path, Parse parse, T *out, std::string *message)
{
    json_t *raw = nullptr;
    std::string why;
    int err = load_json(path, &raw, why);
    if (err == ENOENT)
        return true;
    if (err != 0) {
        *message = who + ": " + path + ": " + why;
        return false;
    }
    try {
        *out = parse(raw);
    } catch (const std::exception &e) {
        json_decref(raw);
        *message = who + ": " + path + ": " + e.what();
        return false;
    }
    json_decref(raw);
    return true;
}

/* Writes all of the bytes to fd, resuming after interruptions; 0 or an errno value (EIO for no progress). */
int write_all(int fd, const void *data, size_t size);

/* Fills the new file open on fd; false, with errno set, on failure. */
using content_writer = bool (*)(int fd, void *context);

/*
 * Replaces the file at path atomically: write(fd, context) fills a new
 * temporary of the given mode in the same folder, which is renamed over
 * path once it is written and its name still holds it. durable: the
 * temporary is synced before the rename and the folder after it, so a crash
 * leaves the old file or the new one, never a torn one. A link at path is
 * replaced, never followed. 0, or an errno value (the old file untouched,
 * no temporary left; EEXIST when something else took the temporary's name).
 */
int replace_file(const std::string &path, mode_t mode, content_writer write, void *context, bool durable);

/*
 * A replacement of a file made step by step, for a writer with work of its
 * own between writing the new content and putting it in place (a backup of
 * the old file, say): replace_file() in parts. create() makes the
 * temporary "<path>.tmp.XXXXXX" beside path (O_EXCL; mode set on the
 * descriptor) and leaves it open for writing on fd(); commit() closes it
 * and renames it over path while its name still holds it (a link at path
 * is replaced, never followed). A temporary that is not committed is
 * removed when its holder goes; one that a killed process left behind, by
 * remove_leftover_temporaries(). For a durable replacement the writer
 * syncs fd() before commit() and the folder (sync_folder()) after it.
 */
class temporary_file {
public:
    temporary_file() = default;
    ~temporary_file();
    temporary_file(const temporary_file &) = delete;
    temporary_file &operator=(const temporary_file &) = delete;
    /* Makes the temporary of path (its folder must exist), once: 0, or an errno value. */
    int create(const std::string &path, mode_t mode);
    /*
     * create() of name relative to the folder descriptor dir, which must
     * stay open until the temporary is committed or gone.
     */
    int create_at(int dir, const std::string &name, mode_t mode);
    /* The temporary, open for writing; -1 before create() and after commit(). */
    int fd() const { return fd_; }
    /* The temporary's name ("" before create() and after commit()). */
    const std::string &name() const { return name_; }
    /*
     * Puts the temporary in place: 0, or an errno value with the temporary
     * removed and path untouched (EEXIST when something else took the
     * temporary's name since it was made).
     */
    int commit();

private:
    int dir_ = AT_FDCWD;
    std::string path_, name_;
    int fd_ = -1;
};

/*
 * fsync(2) of a folder, so that a rename or a removal in it survives a
 * power loss: 0, or an errno value (that of open_folder() or fsync(2)).
 */
int sync_folder(const std::string &folder);

/*
 * Replaces path atomically with content, as above without syncing (for the
 * machine's descriptions). The new file gets mode, or the old file's
 * permission bits when keep_mode is set and a regular file is there. The
 * folders above are made as needed.
 */
int replace_file(const std::string &path, const std::string &content, mode_t mode, bool keep_mode = false);

/* replace_file() of name relative to the folder descriptor dir, with content and mode (no folders made). */
int replace_file_at(int dir, const std::string &name, const std::string &content, mode_t mode);

/*
 * Removes what replace_file() of path left behind when its process died
 * before the rename: the regular files beside path named "<name of
 * path>.tmp.XXXXXX" (six letters and digits) that this process's effective
 * user owns, and nothing else. Call it only while no replace_file() of path
 * runs. The names removed.
 */
std::vector<std::string> remove_leftover_temporaries(const std::string &path);

/*
 * Renames the regular file at from to the name to, which is replaced when
 * it exists (rename(2) within one file system): only a regular file is
 * moved, never a link or anything else put at from, so nothing but a file
 * lands at to. 0, or an errno value: ENOENT when nothing is at from, ELOOP
 * for a link, EISDIR for a folder, EINVAL for anything else that is no
 * regular file, or that of rename(2).
 */
int rename_regular(const std::string &from, const std::string &to);

/*
 * Renames whatever is at path (a link stays a link) out of the way as
 * "<path>.bad.<seconds since the epoch>", or with ".<n>" appended when that
 * name exists: an earlier file set aside is never replaced. 0 with the new
 * name in aside, or an errno value (ENOENT when there is nothing at path).
 */
int set_aside(const std::string &path, std::string &aside);

/*
 * Sets the permission bits of the regular file at path on its descriptor,
 * never through a final link. 0, or an errno value of open_regular().
 */
int set_mode(const std::string &path, mode_t mode);

/* set_mode() of name relative to the folder descriptor dir. */
int set_mode_at(int dir, const std::string &name, mode_t mode);

/*
 * Makes name, in the folder descriptor dir, a symbolic link to target
 * (made at a temporary name of its own, then renamed into place) unless
 * it is one already. 0, or an errno value.
 */
int place_link_at(int dir, const std::string &name, const std::string &target);

/*
 * Creates a new regular file at path, open for writing, with exactly the
 * permission bits of mode (set on the descriptor, whatever the umask):
 * O_EXCL, so anything already at path (a file, a link, a FIFO) fails with
 * EEXIST and is left as it is. The descriptor, or -1 with errno (that of
 * open_regular(), or of fchmod(2) with the new file removed again).
 */
int create_new(const std::string &path, mode_t mode);

/*
 * Appends text with one write(2), creating the file (mode) and its folders
 * as needed. Only to a regular file, never through a final symbolic link:
 * an errno value of open_regular() (ELOOP for a link) otherwise.
 */
int append_file(const std::string &path, const std::string &text, mode_t mode = 0644);

/*
 * Opens a lock file for flock(2) with the open(2) flags: O_RDONLY, or
 * O_RDWR for a lock file that holds data of its own (a journal, a
 * counter). A regular file, never opened through a final symbolic link. A
 * missing one is created with mode 0600 (the folders above made as
 * needed), and one of this user that others may open is narrowed to 0600,
 * so no other user can hold it. The descriptor, or -1 with errno (EROFS,
 * EACCES, ELOOP, ...).
 */
int open_lock_file(const std::string &path, int flags);

/*
 * Takes flock(2)'s exclusive lock on fd, waiting at most wait_ms
 * milliseconds while another holder has it (0: only tried). The wait is
 * the kernel's own, which serves the waiters in turn at each release, so
 * a long waiter never falls behind later ones; it fails only when the
 * holders kept the lock for the whole bound. 0, or an errno value:
 * EWOULDBLOCK when another holder kept it longer.
 *
 * The wait is ended at the bound by a timer that sends lock_wake_signal()
 * to the waiting thread alone, unblocked in that thread for the wait; the
 * layer installs a handler for it that does nothing (without SA_RESTART).
 * A program that uses the layer leaves that signal to it.
 */
int lock_within(int fd, int wait_ms);

/* The signal that ends a bounded lock wait: a real-time signal, SIGRTMIN + 4. */
int lock_wake_signal();

/*
 * How long a writer of a machine file waits for another writer's lock
 * before it fails: every holder keeps it only while it reads and rewrites
 * one small file, so a lock held longer is one held by someone else.
 */
constexpr int lock_wait_ms = 3000;

/*
 * An exclusive lock between processes and threads: flock(2) on its own
 * descriptor of a lock file opened by open_lock_file() (for reading), so
 * no other user can hold it and it needs no write access. The lock is
 * waited for at most wait_ms milliseconds (0: only tried) and held from
 * construction until destruction; error() is 0 when it is held, else the
 * reason it is not: EWOULDBLOCK only when another holder kept it longer,
 * otherwise the errno of opening or creating the file (EROFS, EACCES,
 * ELOOP, ...).
 */
class file_lock {
public:
    file_lock(const std::string &path, int wait_ms);
    ~file_lock();
    file_lock(const file_lock &) = delete;
    file_lock &operator=(const file_lock &) = delete;
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

/*
 * A JSON value as a person would lay out a machine description: an array
 * or object that fits on one line of at most `width` columns (with its
 * indentation) stays on that line, others are written one member per line,
 * indented by two blanks. Numbers keep their value exactly (a real in the
 * shortest form that reads back the same). Ends with a line feed.
 */
std::string format_json(const json_t *value, size_t width = 132);

} // namespace plat

#endif
