/*
 * Support for the driver's tests: the test images of the source tree as
 * bytes, the changes that make one an NVDIMM's, and images written back as
 * xxd text.
 */
#ifndef SPD_TEST_SUPPORT_H
#define SPD_TEST_SUPPORT_H

#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hmon_test.h"
#include "machine.h"

namespace spd_test {

struct json_free {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_free>;

/* A test image of platform/kernel/tests/images (or an appliance image with "appliance/" in front). */
inline kern::eeprom_image image(const std::string &name)
{
    std::string path = name.rfind("appliance/", 0) == 0
                           ? hmon_test::source_path("machines/appliance/platform/spd/" + name.substr(10))
                           : hmon_test::source_path("platform/kernel/tests/images/" + name);
    return kern::parse_image(hmon_test::read_file(path), path);
}

/* The image as xxd lines of 16 bytes. */
inline std::string xxd(const kern::eeprom_image &img)
{
    std::string out;
    for (size_t off = 0; off < img.size(); off += 16) {
        char line[64];
        int n = snprintf(line, sizeof line, "%08zx:", off);
        for (size_t i = 0; i < 16; i += 2)
            n += snprintf(line + n, sizeof line - (size_t)n, " %02x%02x", img[off + i], img[off + i + 1]);
        out += std::string(line, (size_t)n) + "\n";
    }
    return out;
}

/* A test image that an NVDIMM family claims: "agiga", "viking", "smart" or "jesd245". */
inline kern::eeprom_image nvdimm_image(const std::string &family, bool ddr3 = false, uint8_t ready_secs = 3)
{
    kern::eeprom_image img = image(ddr3 ? "ddr3-rdimm-8g.hex" : "ddr4-rdimm-32g.hex");
    auto manu = [&](uint16_t id) {
        if (ddr3) {
            img[117] = (uint8_t)id;
            img[118] = (uint8_t)(id >> 8);
        } else {
            img[320] = (uint8_t)id;
            img[321] = (uint8_t)(id >> 8);
        }
    };
    if (family == "agiga") {
        manu(0x2c80);
        img[174] = 'N';
        img[175] = 'V';
    } else if (family == "viking") {
        manu(0x4001);
        img[ddr3 ? 174 : 380] = 'N';
        img[ddr3 ? 175 : 381] = 'V';
    } else if (family == "smart") {
        manu(0x9401);
        img[380] = 'N';
        img[381] = 'V';
    } else if (family == "jesd245") {
        manu(0x3480);
        img[3] = 0x91;
        img[203] = ready_secs;
        img[206] = 0x21;
        img[207] = 0x00;
    }
    return img;
}

} // namespace spd_test

#endif
