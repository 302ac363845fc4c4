/*
 * Pieces that both daemons, hmond and xecd, are built from: safe
 * replacement and setting aside of their files. Internal C++ interface;
 * each daemon's own header keeps the names its callers know.
 */
#ifndef DAEMON_SUPPORT_H
#define DAEMON_SUPPORT_H

#include <sys/types.h>

#include <jansson.h>

#include <functional>
#include <string>

namespace daemon_support {

/*
 * Replaces the file at path atomically: write_content fills a new temporary
 * file of the given mode in the same folder (it gets the descriptor and
 * returns false on failure), which is synced and renamed over path; the
 * folder is synced too. A crash leaves the old file or the new one, never a
 * torn one. 0, or -1 with errno (the old file untouched, no temporary left).
 */
int replace_file(const std::string &path, mode_t mode, const std::function<bool(int fd)> &write_content);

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

} // namespace daemon_support

#endif
