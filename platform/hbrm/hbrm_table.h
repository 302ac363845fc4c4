// The simulated hbrm driver's table of groups and its fault switches, as
// kept in platform/hbrm.json between commands (docs/hbrm.md).
#ifndef HBRM_TABLE_H
#define HBRM_TABLE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hbrm_sim {

struct Group {
    std::string id;
    int32_t trans_type = 0;
    std::vector<std::string> local, remote;
    bool active = false;
};

// A command that fails: its code (0 for every command), errno and hbrm_error.
struct FailCommand {
    uint32_t cmd = 0;
    int error = 0;
    uint32_t hbrm_error = 0;
};

struct Faults {
    uint32_t busy_opens = 0;   // the next opens that fail with EBUSY
    bool deny_open = false;    // opens fail with EACCES
    std::optional<FailCommand> fail_command;
};

struct Table {
    std::vector<Group> groups;
    Faults faults;

    Group *find(const std::string &id);
};

// Reads the table: true, or false with a message naming the file and the
// place. A missing file is a driver without groups.
bool load(const std::string &path, Table &table, std::string &why);
// Writes the table back by temporary file and rename: 0 or an errno value.
int save(const std::string &path, const Table &table);

// Whether text is an IPv4 or IPv6 address.
bool ip_address(const std::string &text);

// The names of the commands as the file writes them ("register", ...); 0 for an unknown name.
uint32_t command_code(const std::string &name);
const char *command_name(uint32_t code);

} // namespace hbrm_sim

#endif
