// libFuzzer target for the readers of outside SPD data: the image-file
// parser of the simulated kernel and the driver's DDR3 and DDR4 decoders.
// Whatever the bytes, nothing may crash; a decoded record must keep its
// fixed-width fields within what the image can say.

#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>

#include <plat/machine_file.h>

#include "machine.h"
#include "spd_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // As an image file.
    try {
        kern::eeprom_image img = kern::parse_image(std::string((const char *)data, size), "fuzz.hex");
        spd_dimm_t d;
        memset(&d, 0, sizeof d);
        spd_ddr3_decode(img.data(), &d);
        spd_ddr4_decode(img.data(), &d);
    } catch (const plat::machine_file_error &) {
    }
    // As raw image bytes.
    kern::eeprom_image raw;
    raw.fill(0xff);
    memcpy(raw.data(), data, size < raw.size() ? size : raw.size());
    spd_dimm_t d;
    memset(&d, 0, sizeof d);
    // A width or bank count that wrapped in its byte reads back 0.
    if (spd_ddr3_size(raw[0]) != 0 && spd_ddr3_decode(raw.data(), &d) == 0 &&
        (d.part_no[18] != '\0' || d.banks == 0 || d.bits == 0 || d.bits > 64))
        __builtin_trap();
    if (spd_ddr4_size(raw[0]) != 0 && spd_ddr4_decode(raw.data(), &d) == 0 &&
        (d.banks == 0 || d.banks > 32 || d.bits == 0 || d.bits > 64))
        __builtin_trap();
    return 0;
}
