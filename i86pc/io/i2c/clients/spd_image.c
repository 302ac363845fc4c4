/*
 * The SPD decoders proper: pure functions from an image to the fields of
 * spd_dimm_t, for DDR3 and DDR4. No bus work happens here, so the decoders
 * can be tested and fuzzed on bare images.
 *
 * A decoder refuses (returns -1) an image whose codes cannot describe a
 * module: a code that the standard leaves reserved in any field the decoder
 * reads (density, banks, bank groups, row and column address bits, ranks,
 * device and bus width, DDR4 signal loading). Checked first, so every shift
 * below stays within its type. The record is written only on success.
 */

#include <string.h>

#include "spd_impl.h"

static uint16_t bcd(uint8_t v)
{
    return (uint16_t)((v >> 4) * 10 + (v & 0xf));
}

static uint16_t bcd_year(uint8_t v)
{
    uint16_t y = bcd(v);
    return (uint16_t)(y < 80 ? y + 2000 : y + 1900);
}

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void part_number(char *out, const uint8_t *p)
{
    memcpy(out, p, 18);
    out[18] = '\0';
}

int spd_ddr3_size(uint8_t b0)
{
    switch ((b0 >> 4) & 7) {
    case 1:
        return 176;
    case 2:
        return 256;
    default:
        return 0;
    }
}

int spd_ddr4_size(uint8_t b0)
{
    switch (b0 & 0xf) {
    case 3:
        return 384;
    case 4:
        return 512;
    default:
        return 0;
    }
}

/* A code field of an SPD byte: (b[byte] >> shift) & mask, defined up to max. */
typedef struct spd_field {
    uint16_t byte;
    uint8_t shift;
    uint8_t mask;
    uint8_t max;
} spd_field_t;

static boolean_t codes_defined(const uint8_t *b, const spd_field_t *f, size_t n)
{
    size_t i;

    for (i = 0; i < n; i++)
        if (((b[f[i].byte] >> f[i].shift) & f[i].mask) > f[i].max)
            return B_FALSE;
    return B_TRUE;
}

static const spd_field_t ddr3_fields[] = {
    {4, 0, 0xf, 7}, /* density: 256 Mb to 32 Gb */
    {4, 4, 7, 3},   /* banks: 8 to 64 */
    {5, 0, 7, 3},   /* column address bits: 9 to 12 */
    {5, 3, 0xf, 4}, /* row address bits: 12 to 16 */
    {7, 0, 7, 3},   /* device width: x4 to x32 */
    {7, 3, 0xf, 4}, /* ranks */
    {8, 0, 7, 3},   /* primary bus width: 8 to 64 bits */
};

int spd_ddr3_decode(const uint8_t *b, spd_dimm_t *out)
{
    spd_dimm_t d = *out;

    if (!codes_defined(b, ddr3_fields, sizeof ddr3_fields / sizeof ddr3_fields[0]))
        return -1;
    d.dram_type = b[2];
    d.dimm_type = (dimm_type_t)b[3];
    d.version = b[1];
    d.manu_id = (uint16_t)((b[117] & 0x7f) + (b[118] << 8));
    d.ranks = (uint8_t)(((b[7] >> 3) & 0xf) + 1);
    d.banks = (uint8_t)(1 << (((b[4] >> 4) & 7) + 3));
    d.columns = (uint8_t)((b[5] & 7) + 9);
    d.rows = (uint8_t)(((b[5] >> 3) & 0xf) + 12);
    d.bits = (uint8_t)(1 << ((b[8] & 7) + 3));
    d.size = (uint32_t)d.ranks << ((b[8] & 7) + (b[4] & 7) + 6 - (b[7] & 7));
    d.ftb_dividend = b[9] >> 4;
    d.ftb_divisor = b[9] & 0xf;
    d.mtb_dividend = b[10];
    d.mtb_divisor = b[11];
    d.min_ctime_mtb = b[12];
    d.min_ctime_ftb = (int8_t)b[34];
    d.serial_no = be32(b + 122);
    d.revision = (uint16_t)((b[146] << 8) + b[147]);
    part_number(d.part_no, b + 128);
    d.year = bcd_year(b[120]);
    d.week = bcd(b[121]);
    *out = d;
    return 0;
}

/* Megabits per die by density code: codes 8 and 9 are 12 and 24 Gb. */
static const uint32_t ddr4_die_mbits[] = {256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 12288, 24576};

static const spd_field_t ddr4_fields[] = {
    {4, 0, 0xf, sizeof ddr4_die_mbits / sizeof ddr4_die_mbits[0] - 1}, /* density */
    {4, 4, 3, 1},  /* bank address bits: 4 or 8 banks */
    {4, 6, 3, 2},  /* bank-group bits: none, 2 or 4 groups */
    {5, 0, 7, 3},  /* column address bits: 9 to 12 */
    {5, 3, 7, 6},  /* row address bits: 12 to 18 */
    {6, 0, 3, 2},  /* signal loading: unspecified, multi-load stack, 3DS */
    {12, 0, 7, 3}, /* device width: x4 to x32 */
    {13, 0, 7, 3}, /* primary bus width: 8 to 64 bits */
};

int spd_ddr4_decode(const uint8_t *b, spd_dimm_t *out)
{
    spd_dimm_t d = *out;
    unsigned density = b[4] & 0xf, bank_bits = (b[4] >> 4) & 3, group_bits = (b[4] >> 6) & 3;
    uint64_t bytes;

    if (!codes_defined(b, ddr4_fields, sizeof ddr4_fields / sizeof ddr4_fields[0]))
        return -1;
    d.dram_type = b[2];
    d.dimm_type = (dimm_type_t)b[3];
    d.version = b[1];
    d.prod_id = (uint16_t)((b[193] << 8) + b[192]);
    d.manu_id = (uint16_t)((b[321] << 8) + b[320]);
    d.ranks = (uint8_t)(((b[12] >> 3) & 7) + 1);
    d.banks = (uint8_t)((4u << bank_bits) * (1u << group_bits));
    d.columns = (uint8_t)((b[5] & 7) + 9);
    d.rows = (uint8_t)(((b[5] >> 3) & 7) + 12);
    d.bits = (uint8_t)(1 << ((b[13] & 7) + 3));
    bytes = (uint64_t)ddr4_die_mbits[density] << 20;
    bytes /= 8;
    bytes <<= (b[13] & 7) + 3;
    bytes >>= (b[12] & 7) + 2;
    bytes *= d.ranks;
    if ((b[6] & 3) == 2) /* a 3DS stack of this many dies */
        bytes *= ((b[6] >> 4) & 7) + 1;
    d.size = (uint32_t)(bytes >> 20);
    d.ftb_dividend = 1;
    d.ftb_divisor = 1;
    d.mtb_dividend = 1;
    d.mtb_divisor = 8;
    d.min_ctime_mtb = b[18];
    d.min_ctime_ftb = (int8_t)b[125];
    d.serial_no = be32(b + 325);
    d.revision = (uint16_t)((b[349] << 8) + b[350]);
    part_number(d.part_no, b + 329);
    d.year = bcd_year(b[323]);
    d.week = bcd(b[324]);
    *out = d;
    return 0;
}
