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

/* A machine path with links followed inside the machine root; false with errno. */
bool resolve(const std::string &path, std::string &out);

/* Whether text is a node file, filling out when it is. */
bool parse_node(const std::string &text, node_info &out);

/* Reads a node from an open file / a host path; false (errno EINVAL or the host's) when it is none. */
bool read_node_fd(int fd, node_info &out);
bool read_node(const std::string &host_path, node_info &out);

/* The content of a node file. */
std::string format_node(const char *provider, uint32_t major, uint32_t minor, const char *name);

/* Writes content to host_path atomically unless the file already holds it; false with errno. */
bool write_node(const std::string &host_path, const std::string &content, mode_t mode);

} // namespace plat_dev

#endif
