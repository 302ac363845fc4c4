/* Node files and machine-path resolution inside the device-node layer. */
#ifndef PLAT_DEV_NODE_FILE_H
#define PLAT_DEV_NODE_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace plat_dev {

/* A node file is never larger than this. */
constexpr size_t node_file_max = 1024;

struct node_info {
    std::string provider;
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string name;
};

/*
 * A machine path with links followed inside the machine root (as
 * plat::resolve_machine_path() walks it); false with errno.
 */
bool resolve(const std::string &path, std::string &out);

/*
 * Opens the folder at a machine path, walked inside the machine root by
 * the machine-file layer (links followed inside the root; a link to a
 * folder the machine lacks, or one that climbs out with "..", reaches no
 * folder of the host: ENOENT). With make, folders missing are made. A
 * descriptor of plat::open_folder(), or -1 with errno.
 */
int open_folder(const std::string &path, bool make);

/*
 * Opens the folder that holds the last name of a machine path, for a
 * writer of that name, as open_folder() reaches it (an O_PATH descriptor,
 * for the *at() calls). The descriptor with the last name in leaf, or -1
 * with errno (EINVAL for a path without a last name).
 */
int open_parent(const std::string &path, bool make, std::string &leaf);

/* Whether text is a node file, filling out when it is. */
bool parse_node(const std::string &text, node_info &out);

/* Reads a node from an open file / a host path; false (errno EINVAL or the host's) when it is none. */
bool read_node_fd(int fd, node_info &out);
bool read_node(const std::string &host_path, node_info &out);

/* The content of a node file. */
std::string format_node(const char *provider, uint32_t major, uint32_t minor, const char *name);

/*
 * Writes content to the node file leaf in the folder dir atomically unless
 * the file already holds it; false with errno.
 */
bool write_node(int dir, const std::string &leaf, const std::string &content, mode_t mode);

} // namespace plat_dev

#endif
