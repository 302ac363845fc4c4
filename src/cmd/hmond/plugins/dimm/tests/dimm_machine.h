/*
 * Small simulated machines for the DIMM plug-in's tests: SPD images made
 * from the appliance's (with another serial number or manufacturer),
 * spd.json with the modules and controllers a test needs, and smbios.json
 * with the memory-device records that name them.
 */
#ifndef DIMM_MACHINE_H
#define DIMM_MACHINE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <jansson.h>

#include "hmon_test.h"

namespace dimm_test {

/* A value as compact JSON ("<none>" for NULL). */
inline std::string dump(json_t *v)
{
    if (v == nullptr)
        return "<none>";
    char *s = json_dumps(v, JSON_ENCODE_ANY | JSON_COMPACT);
    std::string out = s != nullptr ? s : "<bad>";
    free(s);
    return out;
}

/* How often a text stands in a list. */
inline size_t count(const std::vector<std::string> &v, const std::string &what)
{
    return (size_t)std::count(v.begin(), v.end(), what);
}

/* The driver properties a SMART controller's identify needs (as on the appliance). */
inline const char *smart_properties =
    "{\"smart-device-mode\": [78, 86], \"smart-debug-log-access\": [68, 76], "
    "\"smart-unlock-sequence\": [85, 170, 51, 204]}";

/* An SPD image of the appliance (machines/appliance/platform/spd/<name>) as bytes. */
inline std::vector<uint8_t> appliance_image(const std::string &name)
{
    std::istringstream in(hmon_test::read_file(hmon_test::source_path("machines/appliance/platform/spd/" + name)));
    std::vector<uint8_t> bytes;
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string hex = line.substr(colon + 1, line.find("  ", colon + 2) - colon - 1);
        for (char &c : hex)
            if (c == ' ')
                c = '\n';
        std::istringstream groups(hex);
        std::string g;
        while (groups >> g)
            for (size_t i = 0; i + 1 < g.size(); i += 2)
                bytes.push_back((uint8_t)std::stoi(g.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

/* An image with the DDR4 serial number (bytes 325-328) and, when given, the manufacturer code (320, 321). */
inline std::vector<uint8_t> with_serial(std::vector<uint8_t> img, uint32_t serial, int manu_id = -1)
{
    for (int i = 0; i < 4; i++)
        img[325 + i] = (uint8_t)(serial >> (24 - 8 * i));
    if (manu_id >= 0) {
        img[320] = (uint8_t)(manu_id >> 8);
        img[321] = (uint8_t)manu_id;
    }
    return img;
}

/* The image as spd.json's image files read it: lines of an offset and 16 bytes. */
inline std::string image_text(const std::vector<uint8_t> &img)
{
    std::string out;
    for (size_t off = 0; off < img.size(); off += 16) {
        char buf[24];
        snprintf(buf, sizeof buf, "%04zx:", off);
        out += buf;
        for (size_t i = off; i < off + 16 && i < img.size(); i++) {
            snprintf(buf, sizeof buf, " %02x", img[i]);
            out += buf;
        }
        out += "\n";
    }
    return out;
}

/* The node file of /dev/spd/dimm<minor>, as the simulated kernel makes it. */
inline std::string spd_node(int minor)
{
    return "{\"provider\":\"kernel\",\"major\":121,\"minor\":" + std::to_string(minor) + "}\n";
}

/* A register map of spd.json: {"0xNN": value, ...}. */
inline std::string registers(const std::map<int, int> &regs)
{
    std::string s = "{";
    for (auto [k, v] : regs) {
        char b[32];
        snprintf(b, sizeof b, "%s\"0x%02X\": %d", s.size() > 1 ? ", " : "", k, v);
        s += b;
    }
    return s + "}";
}

/* The bytes of a text at consecutive registers from off. */
inline std::map<int, int> text_registers(int off, const std::string &text)
{
    std::map<int, int> r;
    for (size_t i = 0; i < text.size(); i++)
        r[off + (int)i] = (unsigned char)text[i];
    return r;
}

inline std::map<int, int> merged(std::map<int, int> a, const std::map<int, int> &b)
{
    for (auto [k, v] : b)
        a[k] = v;
    return a;
}

/* The registers of a SMART supercapacitor: part, 48-bit serial, revision major.minor. */
inline std::map<int, int> supercap(const std::string &part, uint64_t serial, int major, int minor,
                                   const std::map<int, int> &more = {})
{
    std::map<int, int> r = text_registers(0x00, part);
    for (int i = 0; i < 6; i++)
        r[0x10 + i] = (int)((serial >> (8 * i)) & 0xff);
    r[0x17] = major;
    r[0x18] = minor;
    return merged(r, more);
}

/* One module of spd.json. */
struct module {
    std::string image;       /* file under platform/spd/ */
    int slot;
    std::string controller;  /* the "controller" object, or "" */
};

/* A SMART controller with its supercapacitor. */
inline std::string smart_controller(const std::map<int, int> &regs, const std::map<int, int> &scap,
                                    const std::string &more = "")
{
    return "{\"family\": \"smart\", \"registers\": " + registers(merged({{0x0E, 0x80}, {0x0F, 0x84}}, regs)) +
           ", \"supercap\": {\"registers\": " + registers(scap) + ", \"charge\": 100, \"armCharge\": 60}" + more + "}";
}

/* A JESD245 controller with its pages ({page: registers}) and page-10 EEPROM (hex), if any. */
inline std::string jesd245_controller(const std::map<int, std::map<int, int>> &pages, const std::string &eeprom = "")
{
    std::string s = "{\"family\": \"jesd245\", \"pages\": {";
    bool first = true;
    for (const auto &[page, regs] : pages) {
        s += (first ? "\"" : ", \"") + std::to_string(page) + "\": " + registers(regs);
        first = false;
    }
    s += "}";
    if (!eeprom.empty())
        s += ", \"eeprom\": \"" + eeprom + "\"";
    return s + "}";
}

/* A JESD245 page 0 that the driver's identify and arm accept, with changes. */
inline std::map<int, int> jesd245_page0(const std::map<int, int> &more = {})
{
    return merged({{0x01, 4}, {0x02, 10}, {0x03, 1}, {0x10, 5}, {0x11, 3}, {0x14, 1}, {0x1A, 10}, {0x1E, 60},
                   {0x1F, 128}, {0x20, 10}, {0x21, 128}, {0x24, 30}, {0x60, 165}, {0x66, 1}, {0x6A, 5}, {0x70, 5},
                   {0x80, 1}},
                  more);
}

/* Hex of text bytes, for an EEPROM. */
inline std::string hex_of(const std::string &text)
{
    std::string out;
    char b[4];
    for (unsigned char c : text) {
        snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

/* spd.json for one socket per list of modules; extra top-level members may follow. */
inline std::string spd_json(const std::vector<std::vector<module>> &sockets, const std::string &extra = "")
{
    std::string s = "{\"nv_pgcnt\": 8388608, \"properties\": " + std::string(smart_properties);
    if (!extra.empty())
        s += ", " + extra;
    s += ", \"sockets\": [";
    for (size_t i = 0; i < sockets.size(); i++) {
        s += i ? ", {\"dimms\": [" : "{\"dimms\": [";
        for (size_t j = 0; j < sockets[i].size(); j++) {
            const module &m = sockets[i][j];
            s += (j ? ", " : "") + std::string("{\"spd\": \"spd/") + m.image + "\", \"slot\": " + std::to_string(m.slot);
            if (!m.controller.empty())
                s += ", \"controller\": " + m.controller;
            s += "}";
        }
        s += "]}";
    }
    return s + "]}";
}

/* One SMBIOS memory-device record; texts left empty ("") are left out, size in GiB (0: empty slot). */
struct record {
    std::string serial, location, manufacturer = "Halvard Memory", product = "MV32G4RD2666-A01",
                                  asset = "Asset", part = "MV32G4RD2666-A01";
    uint64_t gib = 32;
    bool memory_device = true;
    std::string device_extra = "";  /* more members of "memoryDevice" */
};

inline std::string smbios_json(const std::vector<record> &records, bool fail_open = false)
{
    std::string s = std::string("{\"failOpen\": ") + (fail_open ? "true" : "false") +
                    ", \"structures\": [{\"type\": 16, \"handle\": 4096}";
    int handle = 4352;
    for (const record &r : records) {
        s += ", {\"type\": 17, \"handle\": " + std::to_string(handle++);
        auto text = [&](const char *key, const std::string &v) {
            if (!v.empty())
                s += std::string(", \"") + key + "\": \"" + v + "\"";
        };
        text("manufacturer", r.manufacturer);
        text("product", r.product);
        text("serial", r.serial);
        text("asset", r.asset);
        text("location", r.location);
        text("part", r.part);
        if (r.memory_device) {
            s += ", \"memoryDevice\": {\"twidth\": 72, \"dwidth\": 64, \"size\": " + std::to_string(r.gib << 30) +
                 ", \"form\": 9, \"type\": 26, \"flags\": 128, \"speed\": 2666, \"dloc\": \"" + r.location +
                 "\", \"bloc\": \"NODE 0\", \"rank\": 2, \"clkspeed\": 2666, \"minvolt\": 1200, \"maxvolt\": 1350, "
                 "\"confvolt\": 1200" + r.device_extra + "}";
        }
        s += "}";
    }
    return s + "]}";
}

} // namespace dimm_test

#endif
