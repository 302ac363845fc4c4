// The SPD decoders on bare images: a table of images per decoder, each a
// test image with a few bytes changed, against the record it must give or
// the refusal it must give. Every reserved code of a field the decoders
// read is refused, beside the highest defined code of that field.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "spd_impl.h"
#include "spd_test_support.h"

namespace {

// Runs image tables through a decoder: run() builds each row's image, applies the row's change,
// has decode() call the decoder, and compares the return code and record with the row's expect.
// When ok is 0 the other members of expect are not compared, so refused rows leave them zero.
// reserved() generates refusal rows for a code range, and operator+ appends them to a handwritten
// table. The identity and size-probe tests bypass the tables and check fixed values.
struct expect {
    int ok;
    uint32_t size;
    int banks, ranks, rows, columns, bits;
    int year;
};

struct row {
    std::string what;
    std::function<void(kern::eeprom_image &)> change;
    expect e;
};

spd_dimm_t decode(int (*fn)(const uint8_t *, spd_dimm_t *), const kern::eeprom_image &img, int *rc)
{
    spd_dimm_t d;
    // The fill makes any write by a refusing decoder visible. run() compares against the same 0x5a
    // pattern, so the two fills must change together.
    memset(&d, 0x5a, sizeof d);
    *rc = fn(img.data(), &d);
    return d;
}

void run(const char *base, int (*fn)(const uint8_t *, spd_dimm_t *), const std::vector<row> &rows)
{
    for (const row &r : rows) {
        // Built anew for each row, so one row's edits never reach the next and the order of rows
        // doesn't matter.
        kern::eeprom_image img = spd_test::image(base);
        r.change(img);
        int rc;
        spd_dimm_t d = decode(fn, img, &rc);
        EXPECT_EQ(rc, r.e.ok ? 0 : -1) << r.what;
        if (!r.e.ok) {
            spd_dimm_t untouched;
            memset(&untouched, 0x5a, sizeof untouched);
            // Compares the whole struct, so even a member that no row lists must stay unwritten
            // when the decoder refuses.
            EXPECT_EQ(memcmp(&d, &untouched, sizeof d), 0) << r.what << ": a refused image changes nothing";
            continue;
        }
        EXPECT_EQ(d.size, r.e.size) << r.what;
        EXPECT_EQ(d.banks, r.e.banks) << r.what;
        EXPECT_EQ(d.ranks, r.e.ranks) << r.what;
        EXPECT_EQ(d.rows, r.e.rows) << r.what;
        EXPECT_EQ(d.columns, r.e.columns) << r.what;
        EXPECT_EQ(d.bits, r.e.bits) << r.what;
        EXPECT_EQ(d.year, r.e.year) << r.what;
    }
}

// Replaces the whole byte, including neighbouring fields that share it; code() changes one field
// only. The lambda captures by value because it runs after this call has returned.
auto set(size_t at, uint8_t v)
{
    return [=](kern::eeprom_image &i) { i[at] = v; };
}

auto none()
{
    return [](kern::eeprom_image &) {};
}

/* Sets the code field (byte >> shift) & mask of the image to v, keeping the other bits. */
auto code(size_t at, int shift, uint8_t mask, uint8_t v)
{
    // For code(5, 3, 7, 6) the mask becomes 0x38, those bits are cleared and 0x30 is put in, so
    // the column code in bits 0 to 2 survives. v must fit in mask, or it spills into the bits
    // above the field.
    return [=](kern::eeprom_image &i) { i[at] = (uint8_t)((i[at] & ~(mask << shift)) | (v << shift)); };
}

/* Rows refusing each code from..to of a field. */
std::vector<row> reserved(const std::string &field, size_t at, int shift, uint8_t mask, int from, int to)
{
    // Both ends are included, so from equal to to gives one row. The empty braces zero the expect,
    // and ok = 0 is what marks a refusal.
    std::vector<row> out;
    for (int v = from; v <= to; ++v)
        out.push_back({"reserved " + field + " code " + std::to_string(v), code(at, shift, mask, (uint8_t)v), {}});
    return out;
}

std::vector<row> operator+(std::vector<row> a, const std::vector<row> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Ddr4, Images)
{
    // Sizes are in megabytes: 8 Gb is 1024 MB per die, times 64 / 4 devices, times 2 ranks, giving
    // 32768. Stacked dies multiply this only when the low bits of byte 6 say 3DS, hence 0xF2 gives
    // eight times the size and 0xF1 leaves it alone. Row and column counts don't enter the size.
    // Years are BCD with the century turning at 80: 0x79 is 2079, 0x80 is 1980.
    run("ddr4-rdimm-32g.hex", spd_ddr4_decode,
        std::vector<row>{
            {"2R x4 8 Gb, four bank groups", none(), {1, 32768, 16, 2, 17, 10, 64, 2019}},
            {"3DS, two dies (0x92)", set(6, 0x92), {1, 65536, 16, 2, 17, 10, 64, 2019}},
            {"3DS, four dies", set(6, 0xB2), {1, 131072, 16, 2, 17, 10, 64, 2019}},
            {"8-high 3DS stack", set(6, 0xF2), {1, 262144, 16, 2, 17, 10, 64, 2019}},
            {"multi-die but not 3DS", set(6, 0xF1), {1, 32768, 16, 2, 17, 10, 64, 2019}},
            {"two bank groups (0x45)", set(4, 0x45), {1, 32768, 8, 2, 17, 10, 64, 2019}},
            {"no bank groups, 8 banks", set(4, 0x15), {1, 32768, 8, 2, 17, 10, 64, 2019}},
            {"x16 devices", set(12, 0x0A), {1, 8192, 16, 2, 17, 10, 64, 2019}},
            {"12 Gb dies (code 8)", set(4, 0x88), {1, 49152, 16, 2, 17, 10, 64, 2019}},
            {"24 Gb dies (code 9)", set(4, 0x89), {1, 98304, 16, 2, 17, 10, 64, 2019}},
            {"32-bit bus", set(13, 0x02), {1, 16384, 16, 2, 17, 10, 32, 2019}},
            {"year 0x79", set(323, 0x79), {1, 32768, 16, 2, 17, 10, 64, 2079}},
            {"year 0x80", set(323, 0x80), {1, 32768, 16, 2, 17, 10, 64, 1980}},
            {"reserved density code", set(4, 0x8A), {0, 0, 0, 0, 0, 0, 0, 0}},
            {"reserved bank code", set(4, 0xA5), {0, 0, 0, 0, 0, 0, 0, 0}},
            {"reserved bank-group code", set(4, 0xC5), {0, 0, 0, 0, 0, 0, 0, 0}},
            {"x32 devices (code 3)", code(12, 0, 7, 3), {1, 4096, 16, 2, 17, 10, 64, 2019}},
            {"8-bit bus (code 0)", code(13, 0, 7, 0), {1, 4096, 16, 2, 17, 10, 8, 2019}},
            {"18 row bits (code 6)", code(5, 3, 7, 6), {1, 32768, 16, 2, 18, 10, 64, 2019}},
            {"12 column bits (code 3)", code(5, 0, 7, 3), {1, 32768, 16, 2, 17, 12, 64, 2019}},
        } + reserved("bus width", 13, 0, 7, 4, 7) +
            reserved("device width", 12, 0, 7, 4, 7) + reserved("column", 5, 0, 7, 4, 7) +
            reserved("row", 5, 3, 7, 7, 7) + reserved("signal loading", 6, 0, 3, 3, 3));
}

TEST(Ddr4, Identity)
{
    int rc;
    spd_dimm_t d = decode(spd_ddr4_decode, spd_test::image("ddr4-rdimm-32g.hex"), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(d.dram_type, 12);
    EXPECT_EQ((uint32_t)d.dimm_type, 1u);
    EXPECT_EQ(d.version, 0x11);
    EXPECT_EQ(d.manu_id, 0xce80);
    EXPECT_EQ(d.serial_no, 0x1A2B3C01u);
    EXPECT_EQ(d.week, 23);
    EXPECT_EQ(d.revision, 0x3100);
    // The trailing blanks of the part number are kept, not trimmed.
    EXPECT_STREQ(d.part_no, "MV32G4RD2666-A01  ");
    EXPECT_EQ(d.mtb_divisor, 8);
    // With the divisor of 8 this is 6/8 = 0.75 ns, the clock period of DDR4-2666.
    EXPECT_EQ(d.min_ctime_mtb, 6);
}

TEST(Ddr3, Images)
{
    // The base size is 512 MB per die, times 64 / 8 devices, times 2 ranks, giving 8192.
    run("ddr3-rdimm-8g.hex", spd_ddr3_decode,
        std::vector<row>{
            {"2R x8 4 Gb", none(), {1, 8192, 8, 2, 15, 10, 64, 2015}},
            {"16 banks", set(4, 0x14), {1, 8192, 16, 2, 15, 10, 64, 2015}},
            {"x4 devices", set(7, 0x08), {1, 16384, 8, 2, 15, 10, 64, 2015}},
            {"year 0x79", set(120, 0x79), {1, 8192, 8, 2, 15, 10, 64, 2079}},
            {"year 0x80", set(120, 0x80), {1, 8192, 8, 2, 15, 10, 64, 1980}},
            {"a reserved device width that shifts the size below 0",
             [](kern::eeprom_image &i) {
                 // The smallest density (32 MB per die) and an 8-bit bus are both valid, so only
                 // the width code can cause the refusal. If widths kept doubling, code 7 would
                 // mean 512 bits: 32 * 8 / 512 is half a megabyte, an exponent of 5 + 3 - 9 = -1.
                 i[4] = 0x00;
                 i[8] = 0x00;
                 i[7] = 0x07;
             },
             {0, 0, 0, 0, 0, 0, 0, 0}},
            {"64 banks (code 3)", code(4, 4, 7, 3), {1, 8192, 64, 2, 15, 10, 64, 2015}},
            {"8-bit bus (code 0)", code(8, 0, 7, 0), {1, 1024, 8, 2, 15, 10, 8, 2015}},
            {"x32 devices (code 3)", code(7, 0, 7, 3), {1, 2048, 8, 2, 15, 10, 64, 2015}},
            {"32 Gb dies (code 7)", code(4, 0, 0xf, 7), {1, 65536, 8, 2, 15, 10, 64, 2015}},
            {"16 row bits (code 4)", code(5, 3, 0xf, 4), {1, 8192, 8, 2, 16, 10, 64, 2015}},
            {"12 column bits (code 3)", code(5, 0, 7, 3), {1, 8192, 8, 2, 15, 12, 64, 2015}},
            {"4 ranks (code 3)", code(7, 3, 0xf, 3), {1, 16384, 8, 4, 15, 10, 64, 2015}},
        } + reserved("bank", 4, 4, 7, 4, 7) +
            reserved("bus width", 8, 0, 7, 4, 7) + reserved("device width", 7, 0, 7, 4, 7) +
            reserved("density", 4, 0, 0xf, 8, 15) + reserved("column", 5, 0, 7, 4, 7) +
            reserved("row", 5, 3, 0xf, 5, 15) + reserved("rank", 7, 3, 0xf, 5, 15));
}

TEST(SizeProbe, ByteZero)
{
    // The low four bits alone don't decide the DDR3 result: 0x92, 0x02 and 0x32 share them, yet
    // only 0x92 yields a size. Zero means no size for that byte. 0x23 gives 256 here but 384 for
    // DDR4, so the caller must know the DRAM type first.
    EXPECT_EQ(spd_ddr3_size(0x92), 176);
    EXPECT_EQ(spd_ddr3_size(0x23), 256);
    EXPECT_EQ(spd_ddr3_size(0x02), 0);
    EXPECT_EQ(spd_ddr3_size(0x32), 0);
    EXPECT_EQ(spd_ddr4_size(0x23), 384);
    EXPECT_EQ(spd_ddr4_size(0x24), 512);
    EXPECT_EQ(spd_ddr4_size(0x22), 0);
}

} // namespace
