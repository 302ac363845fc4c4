/*
 * The library's own files (the key file, its backups and the status cache)
 * through the machine-file layer (plat_fileio.h). Paths are the host's
 * (plat_path of the machine paths).
 *
 * Reading: only a regular file, opened without blocking and never through
 * a final link, and only up to a size limit; a FIFO, a device, a folder or
 * a link in the file's place fails the read at once, as an unreadable file
 * does.
 *
 * Writing, so that a reader never sees half a file: a temporary file
 * "<final>.tmp.XXXXXX" beside the final one (mode 0600, synced), renamed
 * into place, the folder synced. Its writer holds an flock on it while it
 * writes it (every write of these files also holds the change lock,
 * tcg_change.h). A write that was killed leaves its temporary (which may hold
 * key material); the next write of the same file removes every temporary
 * of that naming that no writer holds.
 */
#ifndef TCG_FILES_H
#define TCG_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plat_fileio.h"

/* A step of a write that a test may fail (false with errno set); null: no steps. */
typedef bool (*tcg_write_step_t)(const char *step);

/* The folder of a file, made when missing (mode 0700; its parents 0755). */
bool tcg_make_private_dir(const std::string &host_dir);

/*
 * Removes the leftover temporaries of final, then writes data to a new
 * temporary file beside it (mode 0600, synced), held in temp; false with
 * errno set (temp removes what it made when it goes).
 */
bool tcg_write_temp(const std::string &final_path, const uint8_t *data, size_t n, plat::temporary_file &temp,
                    tcg_write_step_t step);
/* Renames temp over final and syncs the folder; temp is removed when the rename fails. */
bool tcg_commit_temp(plat::temporary_file &temp, const std::string &final_path, tcg_write_step_t step);

/*
 * Reads a file of the library's own whole, straight into out (key material
 * leaves no copy elsewhere): a regular file of at most max bytes, never
 * through a final link. The file's size when it was opened, with out
 * holding the bytes that came (fewer when it shrank meanwhile); or -1 with
 * errno set (EFBIG when it is larger than max, that of a failed read, else that of
 * plat::open_regular(): ENOENT, ELOOP for a link, EINVAL for a FIFO).
 */
off_t tcg_read_own_file(const std::string &host, size_t max, std::vector<uint8_t> &out);

/*
 * What is at a name of the library's own files, never following a link:
 * the size of a regular file, or -1 when nothing is there or it is
 * anything else (a link, a FIFO, a folder).
 */
off_t tcg_regular_size(const std::string &host);

#endif
