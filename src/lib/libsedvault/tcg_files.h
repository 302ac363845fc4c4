/*
 * Writing the library's files (the key file and the status cache) so that
 * a reader never sees half a file: a temporary file beside the final one
 * (mode 0600, synced), renamed into place, the folder synced. Paths are the
 * host's (plat_path of the machine paths).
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
/* Writes data to a new temporary file beside final; its name in temp. */
bool tcg_write_temp(const std::string &final_path, const uint8_t *data, size_t n, std::string &temp,
                    tcg_write_step_t step);
/* Renames temp over final and syncs the folder; temp is removed when the rename fails. */
bool tcg_commit_temp(const std::string &temp, const std::string &final_path, tcg_write_step_t step);
/* Writes all of n bytes to fd. */
bool tcg_write_all(int fd, const uint8_t *p, size_t n);
/* Reads from fd until n bytes arrived, the file ended or a read failed: the bytes read. */
size_t tcg_read_all(int fd, uint8_t *p, size_t n);

#endif
