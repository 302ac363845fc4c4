/*
 * The machine-file layer (C++ only): the one way in which the daemons, the
 * libraries, the plug-ins, the driver's kernel and the stand-ins open,
 * create, replace, list or remove a file by path, or address a socket in a
 * folder. A source check in CI (tools/file_opens) keeps it so; its
 * allow-list names the few exceptions.
 *
 * What it promises for every caller:
 * - Every folder of a path under the machine root is walked inside the
 *   root (see reach() below): a folder planted as a link to a folder of the
 *   host, by an absolute target or a relative one that climbs out with
 *   "..", reaches the machine's folder of that name (most often none:
 *   ENOENT), never the host's. Reads, writes, locks, listings, removals and
 *   socket addresses alike.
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
 * Paths here are host paths (plat_path() of the machine's paths, or paths
 * a user named); a function whose name ends in _at takes a name relative
 * to a folder descriptor instead, for a caller that has reached the folder
 * itself. Every function returns 0 or an errno value, or a descriptor or
 * -1 with errno, and throws nothing but std::bad_alloc.
 */
#ifndef PLAT_FILEIO_H
#define PLAT_FILEIO_H

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <jansson.h>

struct dirent;

namespace plat {

/*
 * Paths under the machine root. A path under plat_root() is walked from the
 * root one name at a time, each opened without following a link (O_PATH,
 * O_NOFOLLOW, from the folder reached so far); a link met on the way is read
 * and its target walked in its place inside the root, as if the root were
 * the host's "/": an absolute target starts again at the root, and ".."
 * never climbs above it. Links that stay inside the root keep working; at
 * most 40 are followed on one walk (ELOOP). Folders are made only where a
 * name of the path itself is missing, never at a link's target, so a link
 * to a folder the machine lacks fails with ENOENT even for a writer. The
 * walk ends with the folder that holds the last name, and the last name is
 * then opened, created or changed in that folder without following a link.
 *
 * A path outside the root (one a user named, /proc, /dev/null), and every
 * path while the root is "/", is the host's own and resolved as the kernel
 * resolves it: inside the root, as the root is the host's "/".
 */

/* The folder that holds the last name of a path, reached by reach(), and that name. */
class place {
public:
    place() = default;
    ~place();
    place(const place &) = delete;
    place &operator=(const place &) = delete;
    /* The folder: an O_PATH descriptor, for the *at() calls on name(). */
    int dir() const { return dir_; }
    /* The last name, one name without "/" ("." when the path names the folder dir() itself). */
    const std::string &name() const { return name_; }
    /*
     * Whether a link at name() is still to be followed: only for a host
     * path reached with reach_follow, whose link the kernel follows. Where
     * it is false a call on name() never follows one (O_NOFOLLOW,
     * AT_SYMLINK_NOFOLLOW): a link there now is one put there since.
     */
    bool follows() const { return follows_; }
    /* The folder's descriptor, handed to the caller, who closes it. */
    int release();

private:
    friend int reach(const std::string &path, unsigned how, place &at);
    void reset(int dir, std::string name, bool follows);
    int dir_ = -1;
    std::string name_;
    bool follows_ = false;
};

/* How reach() treats the path: follow a link at its last name too; make the folders missing above it. */
constexpr unsigned reach_follow = 1;
constexpr unsigned reach_make = 2;

/*
 * Reaches the folder of path's last name as said above: 0 with at filled,
 * or an errno value (ENOENT for a missing folder or a link to something
 * the machine lacks, ENOTDIR for a file on the way, ELOOP for too many
 * links, EINVAL for an empty path). With reach_follow a link at the last
 * name is followed inside the root, and at names what it points to (ENOENT
 * when that is missing); without it, the last name is left as it is, link
 * or not. With reach_make missing folders above the last name are made
 * (mode 0755).
 */
int reach(const std::string &path, unsigned how, place &at);

/*
 * The machine path (as "/dev/spd/dimm0", below the machine root's "/") that
 * machine_path, a path of the machine, names once every link on it is
 * followed inside the root; it must exist. 0, or an errno value of reach()
 * (EINVAL for a relative path).
 */
int resolve_machine_path(const std::string &machine_path, std::string &out);

/*
 * Creates the folder and every folder above it that is missing (the
 * folders above with mode 0755, the folder itself with mode). A link on
 * the way is followed only to a folder that exists.
 */
int make_folders(const std::string &dir, mode_t mode = 0755);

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
 * follows one (inside the machine root, for a path under it) unless flags
 * has O_NOFOLLOW. The descriptor (blocking again unless flags has
 * O_NONBLOCK), or -1 with errno: that of reach() or open(2) (ENOENT when
 * missing, ELOOP for a refused link, ENXIO for a FIFO without reader
 * opened for writing), EISDIR for a folder, EINVAL for anything else that
 * is no regular file.
 */
int open_regular(const std::string &path, int flags, mode_t mode = 0);

/* open_regular() of name relative to the folder descriptor dir (AT_FDCWD: the working folder). */
int open_regular_at(int dir, const std::string &name, int flags, mode_t mode = 0);

/*
 * Opens a folder: a descriptor with O_DIRECTORY and O_CLOEXEC, for reading
 * its entries, fsync(2) or the *at() calls (flags may add O_PATH or
 * O_NOFOLLOW). -1 with errno (ENOTDIR when it is no folder, an errno value
 * of reach()).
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
    /* The temporary's name, a path after create() ("" before it and after commit()). */
    const std::string &name() const { return shown_; }
    /*
     * Puts the temporary in place: 0, or an errno value with the temporary
     * removed and path untouched (EEXIST when something else took the
     * temporary's name since it was made).
     */
    int commit();

private:
    int dir_ = AT_FDCWD;
    int owned_dir_ = -1; // the folder create() reached, closed with the temporary
    std::string path_, name_; // the file's and the temporary's names in dir_
    std::string shown_;       // name() 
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

/*
 * Removes the name at path, whatever is there but a folder (a link is
 * removed, never followed). 0, or an errno value (ENOENT, EISDIR, that of
 * reach() or unlink(2)).
 */
int remove_file(const std::string &path);

/*
 * stat(2) of path (with follow_last false: of a link at its last name
 * itself, as lstat(2)). 0, or an errno value.
 */
int file_status(const std::string &path, struct stat &st, bool follow_last = true);

/* The target of the symbolic link at path (at most 4095 bytes); 0, or an errno value (EINVAL for no link). */
int read_link(const std::string &path, std::string &target);

/*
 * The names in the folder open as dir (a descriptor of open_folder(), or
 * its O_PATH form), "." and ".." left out, in the folder's own order; the
 * descriptor stays the caller's. 0, or an errno value.
 */
int folder_names(int dir, std::vector<std::string> &names);

/* folder_names() of the folder at path. */
int folder_names(const std::string &path, std::vector<std::string> &names);

/*
 * scandir(3) of the folder at path, read from its descriptor: filter
 * (NULL: every entry) and compar (NULL: the folder's own order) as for
 * scandir(3); the entries and the array are the caller's to free(3). The
 * number of entries, or -1 with errno (that of open_folder(), ENOMEM).
 */
int scan_folder(const std::string &path, struct dirent ***namelist, int (*filter)(const struct dirent *),
                int (*compar)(const struct dirent **, const struct dirent **));

/*
 * The address of a Unix socket in a folder of the machine, taken from the
 * folder's descriptor, never from its path: a socket address holds at most
 * 107 bytes of path, and a path would be walked by the kernel through any
 * link planted on it. The address is a short path through a descriptor
 * this process holds, "/proc/self/fd/<n>...", whose magic link the kernel
 * takes straight to the file the descriptor has open:
 * - for bind(2), "/proc/self/fd/<folder>/<name>": the name is made in the
 *   held folder (bind never follows a link there; a name that is taken
 *   fails with EADDRINUSE);
 * - for connect(2) and sendto(2), "/proc/self/fd/<socket>", where <socket>
 *   is an O_PATH descriptor of the socket file itself, opened from the
 *   folder without following a link and checked to be a socket, so the
 *   datagram reaches the socket found in the folder and nothing else.
 */
class socket_address {
public:
    socket_address() = default;
    ~socket_address();
    socket_address(const socket_address &) = delete;
    socket_address &operator=(const socket_address &) = delete;
    /*
     * For bind(2): name (one name, no "/") to be made in the folder open as
     * dir, which must stay open until the bind. 0, or an errno value
     * (EINVAL, ENAMETOOLONG).
     */
    int for_bind(int dir, const std::string &name);
    /*
     * For connect(2) and sendto(2): the socket at name in the folder open
     * as dir, held until this address goes. 0, or an errno value (ENOENT,
     * ELOOP for a link, ENOTSOCK for anything else that is no socket).
     */
    int of_socket(int dir, const std::string &name);
    const struct sockaddr *addr() const;
    socklen_t size() const;

private:
    int held_ = -1;
    struct sockaddr_un addr_ = {};
};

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
