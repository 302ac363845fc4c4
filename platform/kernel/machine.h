/*
 * The machine description of the simulated kernel: <root>/platform/spd.json
 * read into plain records at boot (docs/spd.md). A malformed file or image
 * raises plat::machine_file_error naming the file and the place.
 */
#ifndef PLAT_KERNEL_MACHINE_H
#define PLAT_KERNEL_MACHINE_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller_desc.h"

namespace kern {

/* Size of an SPD EEPROM. */
constexpr size_t eeprom_size = 512;
using eeprom_image = std::array<uint8_t, eeprom_size>;

/* Fault switches of one module. */
struct dimm_faults {
    uint32_t nack_transfer = 0;  /* this transfer to the module (1 = first) NACKs; 0 never */
    int nack_offset = -1;        /* a transfer touching this EEPROM offset NACKs; -1 never */
    bool fail_soft_state = false;
    bool fail_i2c_register = false;
    bool fail_minor_node = false;
};

struct dimm_desc {
    std::string spd_file;        /* as given, relative to platform/ */
    eeprom_image image{};
    std::optional<int> slot;     /* node property "slot"; none: absent */
    bool write_protected = true;
    dimm_faults faults;
    std::optional<controller_desc> controller;
};

struct socket_desc {
    std::vector<dimm_desc> dimms;
    uint32_t prologue_fail_from = 0; /* takes from this one on fail (1 = first); 0 never */
};

struct machine_desc {
    std::vector<socket_desc> sockets;
    uint64_t nv_pgcnt = 0;
    std::vector<std::pair<std::string, uint32_t>> tunables;
    std::map<std::string, std::vector<int>> properties; /* driver-wide */
    bool debug_build = false;
    uint32_t transfer_us = 100; /* virtual time one transfer costs */
};

/* Reads the description; no file gives a machine without modules. */
machine_desc load_machine();

/*
 * Parses an image: xxd lines ("00000010: 1122 3344 ...  ascii") or lines of
 * an offset and 16 hex bytes ("0010: 11 22 ..."), contiguous from 0, at most
 * 512 bytes; the rest is 0xFF. where names the file in errors.
 */
eeprom_image parse_image(const std::string &text, const std::string &where);

} // namespace kern

#endif
