// Level 0 discovery (TCG Core, 3.3.6): a 48-byte header whose first four
// bytes give the length of the data after them, then one descriptor per
// feature (code, version in the high nibble, length of the data after the
// four-byte descriptor header):
//
//   0x0001 TPer          sync, streaming and ComID management supported
//   0x0002 Locking       byte 4: LockingSupported (bit 0), LockingEnabled (1),
//                        Locked (2), MediaEncryption (3)
//   0x0003 Geometry      (Opal) alignment and block sizes
//   0x0100 Enterprise SSC, 0x0203 Opal SSC V2, 0x0304 Ruby SSC:
//                        base ComID and number of ComIDs
//   0x0202 DataStore     (Opal) one table of the model's size

#include <cstring>

#include "security_command.h"

namespace drive_sim {

namespace {

struct feature {
    uint16_t code;
    uint8_t version;
    std::vector<uint8_t> data;
};

void put16(std::vector<uint8_t> &v, size_t at, uint16_t x)
{
    v[at] = (uint8_t)(x >> 8);
    v[at + 1] = (uint8_t)x;
}

void put32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    put16(v, at, (uint16_t)(x >> 16));
    put16(v, at + 2, (uint16_t)x);
}

feature ssc_feature(uint16_t code, const drive_desc &d)
{
    feature f{code, 1, std::vector<uint8_t>(16, 0)};
    put16(f.data, 0, d.comid_base);
    put16(f.data, 2, d.comid_count);
    if (code == 0x0203) {
        put16(f.data, 5, 4); // Locking SP Admin authorities
        put16(f.data, 7, 8); // Locking SP User authorities
    }
    return f;
}

std::vector<feature> features(command_ctx &c)
{
    const drive_desc &d = c.desc;
    const drive_state &s = c.s();
    std::vector<feature> out;
    out.push_back({0x0001, 1, {0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
    bool enabled = d.fam == family::enterprise ? true : s.locking_active;
    uint8_t locking = (d.locking_supported ? 0x01 : 0) | (enabled ? 0x02 : 0) | (s.range.locked() ? 0x04 : 0) | 0x08;
    out.push_back({0x0002, 1, {locking, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
    if (d.fam == family::opal2) {
        feature g{0x0003, 1, std::vector<uint8_t>(28, 0)};
        g.data[0] = 0x01;         // alignment required
        put32(g.data, 8, 512);    // logical block size
        put32(g.data, 16, 8);     // alignment granularity (8 blocks) in the low word
        out.push_back(g);
        feature ds{0x0202, 1, std::vector<uint8_t>(12, 0)};
        put16(ds.data, 2, 1);                          // DataStore tables
        put32(ds.data, 4, (uint32_t)data_store_size); // their total size
        put32(ds.data, 8, 1);                          // alignment
        out.push_back(ds);
        out.push_back(ssc_feature(0x0203, d));
    } else if (d.fam == family::enterprise) {
        out.push_back(ssc_feature(0x0100, d));
    } else if (d.fam == family::ruby) {
        out.push_back(ssc_feature(0x0304, d));
    }
    return out;
}

} // namespace

void level0_discovery(command_ctx &c, uint8_t *buf, size_t n)
{
    std::vector<uint8_t> data(48, 0);
    data[6] = 0x01; // version 0.1
    for (const feature &f : features(c)) {
        size_t at = data.size();
        data.resize(at + 4 + f.data.size());
        put16(data, at, f.code);
        data[at + 2] = (uint8_t)(f.version << 4);
        data[at + 3] = (uint8_t)f.data.size();
        memcpy(&data[at + 4], f.data.data(), f.data.size());
    }
    uint32_t length = (uint32_t)data.size() - 4;
    if (c.desc.faults.discovery_length)
        length = *c.desc.faults.discovery_length;
    if (c.s().discovery_broken)
        length = 0; // discoveryFailsAfter

    put32(data, 0, length);
    memset(buf, 0, n);
    memcpy(buf, data.data(), std::min(n, data.size()));
    c.note("request", json_string("Level 0 Discovery"));
}

} // namespace drive_sim
