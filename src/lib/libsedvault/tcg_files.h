/*
 * Writing the library's files (the key file and the status cache) so that
 * a reader never sees half a file: a temporary file beside the final one
 * (mode 0600, synced), renamed into place, the folder synced. Paths are the
 * host's (plat_path of the machine paths).
 *
 * A temporary is named "<final>.XXXXXX" and its writer holds an flock on it
 * until it is renamed. A write that was killed leaves its temporary (which
 * may hold key material); the next write of the same file removes every
 * temporary of that naming that no writer holds.
 */
#ifndef TCG_FILES_H
#define TCG_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>

/* A step of a write that a test may fail (false with errno set); null: no steps. */
typedef bool (*tcg_write_step_t)(const char *step);

/* The folder of a file, made when missing (mode 0700; its parents 0755). */
bool tcg_make_private_dir(const std::string &host_dir);
/* A temporary file being written: removed with its holder unless committed. */
struct tcg_temp_file {
    std::string path;
    int fd = -1; /* open and flocked until the commit */
    tcg_temp_file() = default;
    tcg_temp_file(const tcg_temp_file &) = delete;
    tcg_temp_file &operator=(const tcg_temp_file &) = delete;
    ~tcg_temp_file();
};

/*
 * Removes the leftover temporaries of final, then writes data to a new
 * temporary file beside it, held in temp.
 */
bool tcg_write_temp(const std::string &final_path, const uint8_t *data, size_t n, tcg_temp_file &temp,
                    tcg_write_step_t step);
/* Renames temp over final and syncs the folder; temp is removed when the rename fails. */
bool tcg_commit_temp(tcg_temp_file &temp, const std::string &final_path, tcg_write_step_t step);
/* Syncs a folder, so that a rename or a removal in it survives a power loss. */
bool tcg_sync_folder(const std::string &host_dir);
/* Writes all of n bytes to fd. */
bool tcg_write_all(int fd, const uint8_t *p, size_t n);
/* Reads from fd until n bytes arrived, the file ended or a read failed: the bytes read. */
size_t tcg_read_all(int fd, uint8_t *p, size_t n);

#endif
