/*
 * Pieces that both daemons, hmond and xecd, are built from: safe
 * replacement and setting aside of their files (through the machine-file
 * layer), the pid lock, UUID and time texts, the stopwatch, the request
 * router's sockets, the reading of UTF-8 in texts from outside, the owner
 * of a loopback client's connection, and (in daemon_templates.h) the
 * shutdown watchdog and the listener binding list.
 * Internal C++ interface; each daemon's own header keeps the names its
 * callers know.
 */
#ifndef DAEMON_SUPPORT_H
#define DAEMON_SUPPORT_H

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <jansson.h>
#include <nanomsg/nn.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace daemon_support {

/*
 * The machine-file layer's plat::replace_file() (durable),
 * remove_leftover_temporaries() and set_aside() (plat_fileio.h says what
 * each does) in the daemons' convention.
 *
 * replace_file: write_content fills a new temporary of the given mode beside
 * path, which is synced and renamed over path; the folder is synced too. A
 * crash leaves the old file or the new one, never a torn one. 0, or -1 with
 * errno (the old file untouched, no temporary left).
 */
int replace_file(const std::string &path, mode_t mode, const std::function<bool(int fd)> &write_content);

/* The temporaries "<name of path>.tmp.XXXXXX" of a dead replace_file() removed; their names. */
std::vector<std::string> remove_leftover_temporaries(const std::string &path);

/* Writes all of the bytes to fd, resuming after interruptions; false on failure. */
bool write_all(int fd, const char *data, size_t size);

/*
 * Renames the file at path out of the way as "<path>.bad.<seconds since the
 * epoch>", or with ".<n>" appended when that name exists: an earlier file
 * set aside is never replaced. The new name, or "" with errno (ENOENT when
 * there is no file at path).
 */
std::string set_aside(const std::string &path);

/*
 * True when a parse or unpack of JSON failed for lack of memory rather than
 * for the input: the library's out-of-memory code, or the loader giving up
 * before reading anything (no text, line -1). error must have been zeroed
 * before the call.
 */
bool json_failed_for_memory(const json_error_t &error);

/*
 * A raw nanomsg socket of the protocol whose received messages are limited
 * to max_msgsz bytes (-1: unlimited) and which takes IPv6 addresses too; -1
 * after open_failure, or after size_failure_format with the library's
 * text, when it cannot be had.
 */
int open_raw_socket(int protocol, int32_t max_msgsz, const char *open_failure, const char *size_failure_format);

/*
 * One message of a raw socket with its routing header, laid out as
 * nn_recvmsg() fills it and nn_sendmsg() takes it back (pass &hdr): the
 * body as the library allocates it (freed by the caller, or taken by a
 * send that succeeds) and the header in a buffer of its own, with room for
 * a few bytes for each device on the way. A send copies the header, so one
 * header serves every retry.
 */
struct routed_message {
    static constexpr size_t header_room = 1024;

    void *body = nullptr;
    alignas(struct nn_cmsghdr) char header[header_room];
    struct nn_iovec iov;
    struct nn_msghdr hdr;

    routed_message();
    routed_message(const routed_message &) = delete;
    routed_message &operator=(const routed_message &) = delete;
    /* The bytes of header that a receive filled in: its routing header (0 when none). */
    size_t header_size() const;
};

/*
 * The uid of the process that owns the client's end of the TCP connection
 * fd: the kernel's live socket with exactly that end's address and port and
 * ours (IPv4, also as IPv4-mapped IPv6, or IPv6), held by a process (a
 * non-zero inode). -1 when there is no such socket to be sure of (none, a
 * socket in time-wait or closed by its process, more than one answer).
 */
long tcp_peer_uid(int fd);

/* Where the client's end of a TCP connection is, as tcp_peer_owner() finds it. */
enum class peer_place {
    local,    /* a live socket of this host: *uid is its owner */
    remote,   /* no socket of this host has that end: another host */
    unknown,  /* neither can be told (a socket in time-wait or closed, an answer not to be sure of) */
};

/*
 * Whether the client's end of the TCP connection fd is a socket of this
 * host, whatever addresses it uses, and then who owns it (as
 * tcp_peer_uid()). An end that the kernel does not know is remote only
 * when its address is neither loopback nor the address it reached: a
 * local socket gone meanwhile is unknown, never taken for another host.
 */
peer_place tcp_peer_owner(int fd, long *uid);

/*
 * tcp_peer_owner() as the kernel's socket tables in /proc/net tell it,
 * under the same rules: what it falls back on where the socket
 * diagnostics are missing (a kernel without them, a user-mode emulator).
 */
peer_place tcp_peer_owner_in_table(int fd, long *uid);

/* Whether a socket address is a loopback one (127.0.0.0/8, also IPv4-mapped, or ::1). */
bool is_loopback(const struct sockaddr_storage &ss);

/* Results of a merge, as both daemons' merge enumerations number them. */
enum { MERGE_RESULT_NOCHANGE = 0, MERGE_RESULT_CHANGED = 1, MERGE_RESULT_FAILED = 2 };

/*
 * Merges defaults into the configuration object target: a missing key, or
 * one whose value has another JSON type (true and false alike when
 * booleans_alike), gets the default (shared); objects merge recursively and
 * arrays as below. A MERGE_RESULT_ value.
 */
int merge_objects(json_t *target, json_t *defaults, bool booleans_alike);
/* Appends to target every default element it has no equal of, in order. */
int merge_arrays(json_t *target, json_t *defaults);

/*
 * The length of the valid UTF-8 sequence that begins text (n > 0 bytes): 1
 * to 4, or 0 when its first byte begins none (a continuation byte, a lead
 * byte no code point has, an overlong form, a surrogate, a code point above
 * U+10FFFF, or a sequence that n cuts short).
 */
size_t utf8_sequence_length(const char *text, size_t n);

/* A new UUID as its 36-character lower-case text (caller frees), or NULL. */
char *new_uuid_text(void);

/*
 * The time as local time "%Y-%m-%dT%H:%M:%S.<six digits of microseconds>
 * <zone offset>" (2021-03-04T05:06:07.000123+0000) into text; false when it
 * cannot be converted or does not fit.
 */
bool local_time_text(const struct timeval &tv, char *text, size_t size);

/* Starts a stopwatch on the monotonic clock; false (and a zero start) when the clock fails. */
bool stopwatch_begin(struct timespec *start);
/* The time since start as "%ld.%09lds" in desc, "Unavailable" or "Stopwatch not running". */
const char *stopwatch_text(const struct timespec &start, char *desc, size_t size);

/*
 * Takes the pid file: opened (created with mode 0644; a symbolic link or
 * anything but a regular file is refused: ELOOP, EISDIR, EINVAL), locked
 * without waiting, emptied and given "<pid>\n". The descriptor, which holds
 * the lock for as long as it stays open, or -1 with errno (EAGAIN or EACCES
 * while another process holds it).
 */
int lock_pid_file(const char *path);

} // namespace daemon_support

#endif
