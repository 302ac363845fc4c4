// Inside libsmbios: the structures a handle holds, as read from the file.
#ifndef SMBIOS_IMPL_H
#define SMBIOS_IMPL_H

#include "libsmbios.h"

#include <optional>
#include <string>
#include <vector>

namespace smb {

struct MemDevice {
    uint32_t twidth = 0, dwidth = 0;
    uint64_t size = 0;
    uint8_t form = 0, set = 0, type = 0;
    uint32_t flags = 0, speed = 0;
    std::optional<std::string> dloc, bloc;
    uint8_t rank = 0;
    uint16_t clkspeed = 0, minvolt = 0, maxvolt = 0, confvolt = 0;
};

struct Structure {
    unsigned type = 0;
    unsigned handle = 0;
    std::optional<std::string> texts[7];   // manufacturer, product, version, serial, asset, location, part
    std::optional<MemDevice> memdev;
};

// Whether structures of the type carry the common texts.
bool has_common_info(unsigned type);

// The outcome of reading a description: ok and its contents, or a message
// naming the file and the place.
struct Load {
    bool ok = false;
    std::string message;
    bool fail_open = false;
    std::vector<Structure> structures;
};

Load load(const std::string &path);

} // namespace smb

struct smbios_hdl {
    std::vector<smb::Structure> structures;
    int error = 0;
};

#endif
