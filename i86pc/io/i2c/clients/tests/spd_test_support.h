/*
 * Support for the driver's tests: the test images of the source tree as
 * bytes, images written back as xxd text, and small machines written as
 * spd.json under a machine root.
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

} // namespace spd_test

#endif
