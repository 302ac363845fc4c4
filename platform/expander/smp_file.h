// The expanders of the simulated machine (platform/smp.json) as libsmp and
// the expander device model see them: every SMP target with its identity and
// its phys, and how each function answers. docs/smp.md is the format.
#ifndef SMP_FILE_H
#define SMP_FILE_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace smpfile {

// How one function answers: composed from the description, not executed at
// all, with a chosen result, or with a response frame given byte for byte.
struct Reply {
    enum Kind { composed, not_executed, chosen_result, given_bytes } kind = composed;
    uint8_t result = 0;
    std::vector<uint8_t> bytes;
};

// What is attached to a phy.
struct Attached {
    uint8_t device_type = 1;               // 1 end device, 2 expander, 3 expander (old), up to 7
    uint64_t address = 0;
    uint8_t phy = 0;                       // the attached phy identifier
    uint8_t reason = 0;
    uint8_t initiator = 0;                 // bits 3-0: SSP, STP, SMP initiator, SATA host
    uint8_t target = 0;                    // bits 3-0: SSP, STP, SMP target, SATA device
};

struct Event {
    uint8_t source = 0;
    uint32_t value = 0;
    uint32_t threshold = 0;
};

struct Phy {
    bool vacant = false;                   // every phy function answers PHY VACANT
    std::optional<Attached> attached;
    uint8_t reason = 0;
    uint8_t minimum_rate = 8, maximum_rate = 11;            // hardware link rates
    uint8_t programmed_minimum_rate = 8, programmed_maximum_rate = 11;
    uint8_t logical_rate = 0, physical_rate = 0;            // negotiated
    std::array<uint32_t, 4> counters{};    // invalid dword, disparity, dword sync, reset problem
    std::vector<Event> events;
    Reply discover, error_log, phy_events;
};

struct Target {
    std::string name;                      // the node's device name
    uint64_t address = 0;
    std::string vendor, product, revision, component_vendor;
    uint16_t component_id = 0;
    uint8_t component_revision = 0;
    uint16_t change_count = 0;
    std::vector<Phy> phys;                 // at most 255
    bool fail_open = false;
    Reply report_general, manufacturer_info;
};

struct Machine {
    bool fail_init = false;
    std::vector<Target> targets;

    // The target of that name, or nullptr.
    const Target *target(const std::string &name) const;
};

// The outcome of reading the file: error false and the machine, or error
// true and a message naming the file and the place.
struct Load {
    bool error = false;
    std::string message;
    Machine machine;
};

// Reads and checks $PLATFORM_ROOT/platform/smp.json; `who` begins the
// message. A file that does not exist is a machine without expanders.
Load load(const char *who);

} // namespace smpfile

#endif
