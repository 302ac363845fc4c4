// The property-table engine and the tables over register images in memory:
// fields, every value type, enum defaults, offsets and register dumps,
// samples of every table, the vendor decoders, the supercapacitor part
// validation and the fault-injection method tables.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <jansson.h>

#include "dimm_plugin.h"
#include "hmon_test.h"
#include "json_view.h"

namespace {

using hmon_test::keys;

// Owns one jansson reference and drops it at scope exit. Null is accepted, because json_decref
// ignores it, so a decoder result that has no value can be held as well. Copying is deleted since
// two holders would release the same reference twice.
struct json_ref {
    json_t *j;
    explicit json_ref(json_t *v) : j(v) {}
    ~json_ref() { json_decref(j); }
    json_ref(const json_ref &) = delete;
    json_ref &operator=(const json_ref &) = delete;
};

std::string dump(json_t *v)
{
    if (v == nullptr)
        return "<none>";
    // JSON_ENCODE_ANY is needed because most values here are bare scalars rather than objects or
    // arrays. Ten significant digits make a double such as 31.8 print as "31.8" instead of showing
    // its binary rounding error.
    char *s = json_dumps(v, JSON_ENCODE_ANY | JSON_COMPACT | JSON_REAL_PRECISION(10));
    std::string out = s != nullptr ? s : "<bad>";
    free(s);
    return out;
}

// A register image that is zero except for the listed (offset, value) pairs. Offsets are not
// range-checked, so each must be below NVDIMM_IMAGE_SIZE. Values are given as int and cut to a
// byte, which lets the lists hold plain literals.
struct image {
    uint8_t b[NVDIMM_IMAGE_SIZE] = {};
    image(std::initializer_list<std::pair<int, int>> bytes = {})
    {
        for (auto [off, v] : bytes)
            b[off] = (uint8_t)v;
    }
};

// The decoded value of key in a table over an image, as compact JSON.
std::string decoded(const nvdimm_prop_t *table, size_t n, const image &img, const std::string &key)
{
    // The first descriptor with the key is the one decoded. A missing key gives its own text, so a
    // misspelt key in a sample cannot pass for a property that decoded to no value.
    for (size_t i = 0; i < n; i++)
        if (key == table[i].prop_key) {
            json_ref v(dimm_vendor_prop_json(img.b, &table[i]));
            return dump(v.j);
        }
    return "<no such key>";
}

const nvdimm_part_props_t &part(const char *id)
{
    // A null id selects the row whose own part_id is null, which is the common table. The null
    // test on part_id comes before strcmp, since that row takes part in every search. An unknown
    // id throws, because there is no row to return a reference to.
    for (size_t i = 0; i < n_scap_props; i++)
        if (id == nullptr ? scap_props[i].part_id == nullptr
                          : scap_props[i].part_id != nullptr && strcmp(scap_props[i].part_id, id) == 0)
            return scap_props[i];
    throw std::runtime_error("no part table");
}

const jesd245_page_props_t &row(size_t i)
{
    return page_props[i];
}

TEST(Fields, MaskShiftAndOr)
{
    // Each field is masked, shifted and ORed into the result: 0x34 from 0x20 stays in place, 0x12
    // from 0x21 moves up 8 bits, giving 0x1234.
    const nvdimm_prop_reg_t pair[] = {{0x20, 0xff, 0}, {0x21, 0xff, 8}};
    image img({{0x20, 0x34}, {0x21, 0x12}, {0x0e, 0x5a}, {0x30, 0xff}});
    EXPECT_EQ(dimm_vendor_prop_regs_uint64(img.b, pair, 2), 0x1234u);
    // A negative shift moves right: 0x5a & 0x70 is 0x50, and 4 bits down gives 5.
    const nvdimm_prop_reg_t task = {0x0e, 0x70, -4};
    EXPECT_EQ(uint64_value_for_reg(img.b, &task), 5u);
    // A shift of 40 puts the byte wholly above bit 31, so the result is right only if the byte is
    // widened to 64 bits before it is shifted.
    const nvdimm_prop_reg_t high = {0x30, 0xff, 40};
    EXPECT_EQ(uint64_value_for_reg(img.b, &high), 0xffull << 40) << "64 bits wide";
}

// One descriptor of each type.
const nvdimm_prop_reg_t flag_bit[] = {{0x01, 0x04, 0}};
// Low byte first: registers 0x02 = 0x01 and 0x03 = 0x02 read as 0x0201, which is 513.
const nvdimm_prop_reg_t word[] = {{0x02, 0xff, 0}, {0x03, 0xff, 8}};
const nvdimm_prop_reg_t low_nibble[] = {{0x04, 0x0f, 0}};
// Only 1 and 2 have names; the tests put 7 and 9 in the nibble to reach the path for an unlisted
// value.
const nvdimm_prop_enum_desc_t colours[] = {{1, "red"}, {2, "green"}};

// Ignores the image and returns its decode_arg as a string, so the value "made" can appear only if
// the engine called this function and handed it the descriptor itself.
json_t *constant_decoder(const uint8_t *, const nvdimm_prop_t *prop)
{
    return json_string(static_cast<const char *>(prop->u.prop_vendor.decode_arg));
}

TEST(Values, EveryType)
{
    // Key and type are set first with an empty union, then the union member that matches the type
    // is assigned. The two must agree, as the type tells the engine which member to read.
    nvdimm_prop_t p[8] = {};
    p[0] = {"b", NVDIMM_PROP_BOOLEAN, {}};
    p[0].u.prop_bool = {1, flag_bit};
    p[1] = {"i", NVDIMM_PROP_INTEGER, {}};
    p[1].u.prop_int = {2, word};
    p[2] = {"r", NVDIMM_PROP_REAL, {}};
    // Same two registers as the integer, with a scale: 513 * 0.5 = 256.5.
    p[2].u.prop_real = {2, word, 0.5};
    p[3] = {"s", NVDIMM_PROP_STRING, {}};
    p[3].u.prop_string = {4, 0x10};
    p[4] = {"e", NVDIMM_PROP_ENUM, {}};
    // The last member is the format used for a value that is not in the list; a nibble of 7 gives
    // "Unknown colour 0x7".
    p[4].u.prop_enum = {1, low_nibble, 2, colours, "Unknown colour 0x%x"};
    p[5] = {"v", NVDIMM_PROP_VENDOR, {}};
    p[5].u.prop_vendor = {0, nullptr, constant_decoder, "made"};
    p[6] = {"o", NVDIMM_PROP_OTHER, {}};
    p[7] = {"n", NVDIMM_PROP_ENUM, {}};
    // The same enum without a default format: an unlisted value then yields no JSON at all, where
    // p[4] yields text.
    p[7].u.prop_enum = {1, low_nibble, 2, colours, nullptr};

    // Byte 0x12 holds 0x01, which is not printable, so the four-byte string at 0x10 reads "AB?C":
    // the bad byte is replaced and the text goes on after it.
    image img({{0x01, 0x04}, {0x02, 0x01}, {0x03, 0x02}, {0x04, 0x07}, {0x10, 'A'}, {0x11, 'B'}, {0x12, 0x01},
               {0x13, 'C'}});
    struct row {
        int i;
        const char *want;
    } rows[] = {{0, "true"},          {1, "513"},   {2, "256.5"}, {3, "\"AB?C\""}, {4, "\"Unknown colour 0x7\""},
                {5, "\"made\""},      {6, "<none>"}, {7, "<none>"}};
    for (const row &r : rows) {
        json_ref v(dimm_vendor_prop_json(img.b, &p[r.i]));
        EXPECT_EQ(dump(v.j), r.want) << p[r.i].prop_key;
    }
    // A listed value takes its name from the list, so the default format of p[4] is not used.
    img.b[0x04] = 2;
    json_ref green(dimm_vendor_prop_json(img.b, &p[4]));
    EXPECT_EQ(dump(green.j), "\"green\"");

    // A whole table: the members without a value are left out, in order otherwise.
    hmon_test::StderrCapture err;
    // 9 is not in the list either, so "e" keeps its default text while "n" has no value. Together
    // with "o", that makes two members to be left out and logged, without failing the table.
    img.b[0x04] = 9;
    json_ref object(dimm_props(img.b, p, 8));
    std::string log = err.text();
    ASSERT_NE(object.j, nullptr);
    EXPECT_EQ(keys(object.j), (std::vector<std::string>{"b", "i", "r", "s", "e", "v"}));
    EXPECT_NE(log.find("[DIMM] Failed to decode property o\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[DIMM] Failed to decode property n\n"), std::string::npos) << log;
}

TEST(Values, DuplicateKeyFailsTheTableAndMergeTakesTheNewValue)
{
    nvdimm_prop_t p[2] = {};
    // Both descriptors are identical, so the second one collides with the key the first has just
    // added.
    p[0] = {"same", NVDIMM_PROP_INTEGER, {}};
    p[0].u.prop_int = {2, word};
    p[1] = p[0];
    image img({{0x02, 7}});
    {
        hmon_test::StderrCapture err;
        EXPECT_EQ(dimm_props(img.b, p, 2), nullptr);
        EXPECT_NE(err.text().find("[DIMM] Property same already exists in DIMM vendor props"), std::string::npos);
    }
    json_ref target(json_pack("{s:i, s:s}", "same", 1, "other", "kept"));
    // The target already has "same", and that is no collision here: the old 1 is replaced by 7 and
    // "other" is untouched. Only a key repeated within the table itself makes the merge fail, as
    // the call with both descriptors shows.
    EXPECT_EQ(update_dimm_prpops(target.j, img.b, p, 1), 0);
    EXPECT_EQ(dump(target.j), "{\"same\":7,\"other\":\"kept\"}");
    EXPECT_EQ(update_dimm_prpops(target.j, img.b, p, 2), -1);
}

TEST(Offsets, FirstUseFilterSortAndStrings)
{
    nvdimm_prop_t p[3] = {};
    p[0] = {"i", NVDIMM_PROP_INTEGER, {}};
    p[0].u.prop_int = {2, word}; // 0x02, 0x03
    p[1] = {"s", NVDIMM_PROP_STRING, {}};
    p[1].u.prop_string = {3, 0x01}; // 0x01, 0x02, 0x03
    p[2] = {"o", NVDIMM_PROP_OTHER, {}};
    uint8_t offsets[NVDIMM_MAX_OFFSETS];
    size_t n = 0;
    // With no filter and no sorting, offsets are listed in order of first use. The integer adds 2
    // and 3; the string covers 1, 2 and 3 but adds only 1, as the others are already there; "o"
    // adds nothing.
    prop_offsets(p, 3, offsets, &n, nullptr, 0, B_FALSE);
    EXPECT_EQ(std::vector<int>(offsets, offsets + n), (std::vector<int>{2, 3, 1}));
    // The count is both input and output: new offsets go after the first n, so it has to be zeroed
    // to start a fresh list.
    n = 0;
    // Offsets in the filter are kept out of the list. Without 3 the table gives 2 then 1, which
    // the sort flag turns into 1, 2.
    const uint8_t filter[] = {3};
    prop_offsets(p, 3, offsets, &n, filter, 1, B_TRUE);
    EXPECT_EQ(std::vector<int>(offsets, offsets + n), (std::vector<int>{1, 2}));
    // Appending to a list keeps what it has.
    prop_offsets(p, 1, offsets, &n, nullptr, 0, B_FALSE);
    // n was 2 on entry with 1 and 2 in the list. The integer uses 2 and 3; 2 is already present,
    // so only 3 is appended.
    EXPECT_EQ(std::vector<int>(offsets, offsets + n), (std::vector<int>{1, 2, 3}));

    image img({{1, 10}, {2, 20}, {3, 30}});
    // One address and value pair for each listed offset, in list order, so the order left by
    // prop_offsets is the order of the dump.
    json_ref regs(dimm_regs(offsets, img.b, n));
    EXPECT_EQ(dump(regs.j), "[{\"address\":1,\"value\":10},{\"address\":2,\"value\":20},{\"address\":3,\"value\":30}]");
}

TEST(Tables, SizesAndRows)
{
    EXPECT_EQ(n_ctlr_props, 58u);
    ASSERT_EQ(n_scap_props, 6u);
    EXPECT_EQ(scap_props[0].part_id, nullptr);
    struct {
        const char *id;
        size_t n;
    } parts[] = {{nullptr, 17}, {"SSC14041SMCD011B", 26}, {"SSC24041SMCD011B", 26}, {"SSC30442SMT0041B", 22},
                 {"SSC15241SMT0051B", 22}, {"SSC36041INT0011B", 8}};
    for (auto p : parts)
        EXPECT_EQ(part(p.id).n_part_props, p.n) << (p.id ? p.id : "common");

    ASSERT_EQ(n_page_props, 25u);
    // The manufacturer ids that share the AgigA tables. A group marked agiga has one row per id,
    // in this order, so its i-th row must carry agiga[i].
    const uint16_t agiga[] = {0x2c80, 0x3400, 0x3480, 0xc180, 0xce01};
    struct {
        size_t first, count;
        const char *key;
        bool agiga;
        int page;
        eeprom_sel_t sel;
        size_t n;
    } groups[] = {
        {0, 1, "controllerProperties", false, 0, EEPROM_NONE, 73},
        {1, 5, "controllerProperties", true, 0, EEPROM_NONE, 2},
        {6, 1, "energySourceProperties", false, 1, EEPROM_NONE, 17},
        {7, 5, "energySourceProperties", true, 1, EEPROM_NONE, 3},
        {12, 1, "controllerProperties", false, 2, EEPROM_NONE, 46},
        {13, 1, "energySourceProperties", false, 2, EEPROM_NONE, 6},
        {14, 1, "controllerProperties", false, 3, EEPROM_NONE, 2},
        {15, 5, "energySourceProperties", true, 10, EEPROM_PGEM_LEGACY, 5},
        {20, 5, "energySourceProperties", true, 10, EEPROM_PGEM_UNIV, 5},
    };
    // The groups follow one another without gaps and add up to the 25 rows: 1 + 5 + 1 + 5 + 1 + 1
    // + 1 + 5 + 5. A row added in the middle of page_props shifts each later group, and also the
    // row numbers that the samples pass to tbl.
    for (auto g : groups)
        for (size_t i = 0; i < g.count; i++) {
            const jesd245_page_props_t &r = row(g.first + i);
            EXPECT_STREQ(r.props_key, g.key) << g.first + i;
            // Rows outside the AgigA groups carry manufacturer 0.
            EXPECT_EQ(r.manufacturer, g.agiga ? agiga[i] : 0) << g.first + i;
            EXPECT_EQ(r.page, g.page) << g.first + i;
            EXPECT_EQ(r.eesel, g.sel) << g.first + i;
            EXPECT_EQ(r.n_props, g.n) << g.first + i;
            EXPECT_EQ(r.verify_fn, nullptr);
        }
}

TEST(Tables, EveryTableDecodesAZeroAndAFullImageWithUniqueKeys)
{
    std::vector<std::pair<const nvdimm_prop_t *, size_t>> tables = {{ctlr_props, n_ctlr_props}};
    // The tables are gathered from the arrays themselves, so a new part or page row is covered
    // here without changing this test.
    for (size_t i = 0; i < n_scap_props; i++)
        tables.emplace_back(scap_props[i].part_props, scap_props[i].n_part_props);
    for (size_t i = 0; i < n_page_props; i++)
        tables.emplace_back(page_props[i].props, page_props[i].n_props);
    hmon_test::StderrCapture err; // enums without a default leave values out with a warning
    // The three fills reach all bits clear, all bits set and a mixed pattern, which drive enums
    // and vendor decoders into both listed and unlisted values.
    for (int fill : {0x00, 0xff, 0x5a}) {
        image img;
        memset(img.b, fill, sizeof img.b);
        for (auto [t, n] : tables) {
            // dimm_props gives null when a key repeats, so a non-null object is the check on
            // unique keys. The size is only bounded from above, because members without a value
            // are left out.
            json_ref object(dimm_props(img.b, t, n));
            ASSERT_NE(object.j, nullptr) << t[0].prop_key;
            EXPECT_LE(json_object_size(object.j), n);
        }
    }
}

// Samples of every table: (table, image bytes, key, value).
struct sample {
    // The byte list does not own its pairs. They stay valid because the samples array is
    // brace-initialised in place, which keeps the backing arrays alive as long as the array;
    // samples copied into a longer-lived container would dangle.
    const nvdimm_prop_t *table;
    size_t n;
    std::initializer_list<std::pair<int, int>> bytes;
    const char *key;
    const char *want;
};

TEST(Tables, Samples)
{
    const nvdimm_part_props_t &common = part(nullptr), &hybrid = part("SSC14041SMCD011B"),
                              &edlc41 = part("SSC30442SMT0041B"), &edlc51 = part("SSC15241SMT0051B"),
                              &int11 = part("SSC36041INT0011B");
    // Table and length of one page_props row. The row numbers are those of the groups in
    // SizesAndRows: 1 and 7 are the first AgigA rows of pages 0 and 1, while 15 and 20 start the
    // two page 10 groups.
    auto tbl = [](size_t r) { return std::make_pair(row(r).props, row(r).n_props); };
    // Multi-byte values are low byte first: backupCount 0x05, 0x01, 0x02 is 0x020105 = 131333, and
    // currentTemp 0x013E = 318 reads 31.8 in tenths. Neighbouring flags must be masked off: 0x2C =
    // 0xC1 adds only 0x100 to flashBadBlockCount, so 0x110 = 272, while its upper bits feed
    // flashBadBlockFailure. The threshold 0x0190 = 400 is in sixteenths, hence 25.0, and bit
    // 0x1000 makes it negative.
    const sample samples[] = {
        {ctlr_props, n_ctlr_props, {{0x00, 0x31}}, "revision", "\"3.1\""},
        {ctlr_props, n_ctlr_props, {{0x3F, 0x40}}, "deviceType", "\"DDR4 x4 16GB MLC NAND\""},
        {ctlr_props, n_ctlr_props, {{0x3F, 0x99}}, "deviceType", "\"Unknown Device ID 153\""},
        {ctlr_props, n_ctlr_props, {{0x0E, 0xD5}}, "task", "5"},
        {ctlr_props, n_ctlr_props, {{0x0E, 0xD5}}, "state", "5"},
        {ctlr_props, n_ctlr_props, {{0x0B, 0x80}}, "panicEvent", "true"},
        {ctlr_props, n_ctlr_props, {{0x1E, 25}}, "backupPowerRequired", "250.0"},
        {ctlr_props, n_ctlr_props, {{0x24, 0x05}, {0x25, 0x01}, {0x26, 0x02}}, "backupCount", "131333"},
        {ctlr_props, n_ctlr_props, {{0x2B, 0x10}, {0x2C, 0xC1}}, "flashBadBlockCount", "272"},
        {ctlr_props, n_ctlr_props, {{0x2C, 0xC1}}, "flashBadBlockFailure", "true"},
        {ctlr_props, n_ctlr_props, {{0x36, 0x4A}}, "restoreRetryCount", "4"},
        {common.part_props, common.n_part_props, {{0x00, 'S'}, {0x01, 0x07}}, "partNumber", "\"S???????????????\""},
        {common.part_props, common.n_part_props, {{0x17, 1}, {0x18, 5}}, "revision", "\"1.05\""},
        {common.part_props, common.n_part_props, {{0x10, 0x01}, {0x15, 0x02}}, "serialNumber", "2199023255553"},
        {common.part_props, common.n_part_props, {{0x16, 9}}, "serialLocation", "\"BR\""},
        {common.part_props, common.n_part_props, {{0x16, 3}}, "serialLocation", "\"Unknown location 0x3\""},
        {common.part_props, common.n_part_props, {{0x30, 0x3E}, {0x31, 0x01}}, "currentTemp", "31.8"},
        {common.part_props, common.n_part_props, {{0x35, 0x03}}, "type", "\"fourCellEDLC\""},
        {common.part_props, common.n_part_props, {{0x37, 0xE4}}, "chargePercentage", "100"},
        {hybrid.part_props, hybrid.n_part_props, {{0x34, 0x43}}, "state", "\"discharging\""},
        {hybrid.part_props, hybrid.n_part_props, {{0x34, 0x43}}, "status", "\"strong\""},
        {hybrid.part_props, hybrid.n_part_props, {{0x35, 0x02}}, "cellType", "\"Hybrid\""},
        {hybrid.part_props, hybrid.n_part_props, {{0x35, 0x40}}, "selfTestPass", "true"},
        {hybrid.part_props, hybrid.n_part_props, {{0x3A, 0x05}}, "density", "\"16GB\""},
        {hybrid.part_props, hybrid.n_part_props, {{0x3A, 0x07}}, "density", "\"Unknown density(0x7)\""},
        {hybrid.part_props, hybrid.n_part_props, {{0x40, 0xAA}, {0x41, 0x05}}, "usefulEnergy", "145.0"},
        {edlc41.part_props, edlc41.n_part_props, {{0x35, 0x01}}, "edlcVCell", "\"2.4V\""},
        {edlc41.part_props, edlc41.n_part_props, {{0x35, 0x81}}, "edlcVCell", "\"2.5V\""},
        {edlc41.part_props, edlc41.n_part_props, {{0x35, 0x80}}, "edlcVCell", "<none>"},
        {edlc41.part_props, edlc41.n_part_props, {{0x3A, 0x0A}}, "density", "\"Unknown density(0xa)\""},
        {edlc51.part_props, edlc51.n_part_props, {{0x3A, 0x0A}}, "density", "\"2GB\""},
        {edlc41.part_props, edlc41.n_part_props, {{0x34, 0x02}}, "status", "\"weak\""},
        {int11.part_props, int11.n_part_props, {{0x34, 0x60}}, "state", "<none>"},
        {int11.part_props, int11.n_part_props, {{0x3B, 0x1C}, {0x3C, 0x0C}}, "vCutoff", "3100"},
        {tbl(0).first, tbl(0).second, {{0x64, 0x21}}, "catastrophicSaveStatus", "\"SUCCEEDED\""},
        {tbl(0).first, tbl(0).second, {{0x64, 0x21}}, "catastrophicSaveAbortStatus", "\"FAILED\""},
        {tbl(0).first, tbl(0).second, {{0x64, 0x04}}, "catastrophicSaveStatus", "\"REJECTED\""},
        {tbl(0).first, tbl(0).second, {{0x66, 0x03}}, "restoreStatus", "\"Unknown status 0x3\""},
        {tbl(0).first, tbl(0).second, {{0x06, 0x11}}, "specRevision", "\"1.1\""},
        {tbl(0).first, tbl(0).second, {{0x07, 0x05}, {0x08, 0x12}, {0x0B, 3}}, "slot0FirmwareRevision",
         "\"0x1205:0x03\""},
        {tbl(0).first, tbl(0).second, {}, "slot1FirmwareRevision", "null"},
        {tbl(0).first, tbl(0).second, {{0x94, 0x90}, {0x95, 0x01}}, "energySourceHighTemperatureErrorThreshold",
         "25.0"},
        {tbl(0).first, tbl(0).second, {{0x96, 0x90}, {0x97, 0x11}}, "energySourceLowTemperatureErrorThreshold",
         "-25.0"},
        {tbl(0).first, tbl(0).second, {{0xA2, 0x40}}, "moduleDetectedEnergySourceHealthAssessmentFailure", "true"},
        {tbl(1).first, tbl(1).second, {{0x07, 0x12}, {0x08, 0x34}, {0x0B, 0x56}}, "slot0FirmwareRevision",
         "\"3.4 RC01 2 Subcomponent 5.6\""},
        {tbl(6).first, tbl(6).second, {{0x06, 0x21}, {0x07, 0x10}}, "firmwareRevision", "\"0x1021\""},
        {tbl(6).first, tbl(6).second, {{0x15, 0x02}}, "usesSuperCapacitorTechnology", "true"},
        {tbl(7).first, tbl(7).second, {{0x06, 0x21}, {0x07, 0x10}}, "firmwareRevision", "\"1.1\""},
        {tbl(7).first, tbl(7).second, {}, "slot0FirmwareRevision", "null"},
        {tbl(7).first, tbl(7).second, {{0x08, 0xFF}}, "slot1FirmwareRevision", "null"},
        {tbl(12).first, tbl(12).second, {{0x24, 0x05}, {0x25, 0x01}}, "firmwareOperationsSuccessCount", "261"},
        {tbl(12).first, tbl(12).second, {{0x04, 0x29}, {0x05, 0x80}}, "lastSaveDuration", "41"},
        {tbl(12).first, tbl(12).second, {{0x04, 0x29}, {0x05, 0x80}}, "lastSaveDurationUnits", "\"s\""},
        {tbl(12).first, tbl(12).second, {{0x61, 0x04}}, "setEventNotioficationFailureInjected", "true"},
        {tbl(13).first, tbl(13).second, {{0x64, 0x20}}, "esTempErrorInjected", "true"},
        {tbl(14).first, tbl(14).second, {{0x42, 0x21}}, "runningFirmwareSlot", "2"},
        {tbl(15).first, tbl(15).second, {{0x7C, 0x06}}, "pgemType", "\"Type-B PGEM\""},
        {tbl(15).first, tbl(15).second, {{0xF2, 'P'}, {0xF3, 'G'}}, "pgemPartNumber", "\"PG?????????\""},
        {tbl(20).first, tbl(20).second, {{0x40, 'B'}, {0x41, '2'}}, "pgemPCBVersion", "\"B2\""},
    };
    // Each sample starts from a fresh zero image, so bytes set by one cannot influence the next
    // and the listed bytes fully determine the result.
    for (const sample &s : samples) {
        image img;
        for (auto [off, v] : s.bytes)
            img.b[off] = (uint8_t)v;
        EXPECT_EQ(decoded(s.table, s.n, img, s.key), s.want) << s.key;
    }
}

TEST(Tables, SmartControllerMembersInOrder)
{
    image img;
    // On an all-zero image each of the 58 members has a value, so none is left out and a position
    // in the key list equals the position in ctlr_props.
    json_ref object(dimm_props(img.b, ctlr_props, n_ctlr_props));
    std::vector<std::string> k = keys(object.j);
    // Stops the test on a wrong count, as the fixed positions below would otherwise be read from a
    // shorter list.
    ASSERT_EQ(k.size(), 58u);
    EXPECT_EQ(k.front(), "revision");
    EXPECT_EQ(k[1], "deviceType");
    EXPECT_EQ(k[21], "nonVolatile");
    EXPECT_EQ(k[29], "12vPresent");
    EXPECT_EQ(k.back(), "restoreRetryCount");
}

// A vendor descriptor over n fields of the image's first registers, the
// second the high byte of a 16-bit value unless bytes is set.
nvdimm_prop_t vendor(nvdimm_vendor_decode_fn_t fn, size_t n, const void *arg = nullptr, bool bytes = false)
{
    // Static, because the returned descriptor keeps only a pointer to its fields. n must not
    // exceed the array it selects: six word fields, three byte fields.
    static const nvdimm_prop_reg_t word_fields[] = {{0, 0xff, 0}, {1, 0xff, 8}, {2, 0xff, 0},
                                                    {3, 0xff, 0}, {4, 0xff, 0}, {5, 0xff, 0}};
    static const nvdimm_prop_reg_t byte_fields[] = {{0, 0xff, 0}, {1, 0xff, 0}, {2, 0xff, 0}};
    nvdimm_prop_t p = {"v", NVDIMM_PROP_VENDOR, {}};
    // A count of 0 comes with a null field array, so a decoder given it must not read any field.
    p.u.prop_vendor = {n, n == 0 ? nullptr : bytes ? byte_fields : word_fields, fn, arg};
    return p;
}

TEST(Decoders, CountsAndBoundedTexts)
{
    // A wrong field count gives JSON null together with a log message; a blank revision gives null
    // too, but silently. Temperatures are sign and magnitude in sixteenths: 0x1008 has the sign
    // bit 0x1000 and magnitude 8, so -0.5. A firmware revision whose first two bytes are zero is
    // null even though the third is 7.
    struct row {
        nvdimm_prop_t prop;
        std::initializer_list<std::pair<int, int>> bytes;
        const char *want;
        const char *error; // the message of a wrong count, or nullptr
    } rows[] = {
        {vendor(smart_version_json, 2, "%X.%X", true), {{0, 0x0A}, {1, 0x0B}}, "\"A.B\"", nullptr},
        {vendor(smart_version_json, 1, "%X.%X"), {}, "null", "Failed to decode version property"},
        {vendor(smart_version_json, 2, "%d.%02d", true), {{0, 255}, {1, 255}}, "\"255.255\"", nullptr},
        {vendor(jesd245_temp_json, 2), {{0, 0x90}, {1, 0x01}}, "25.0", nullptr},
        {vendor(jesd245_temp_json, 2), {{0, 0x08}, {1, 0x10}}, "-0.5", nullptr},
        {vendor(jesd245_temp_json, 3), {}, "null", "Failed to decode temperature property"},
        {vendor(jesd245_specrev_json, 1), {{0, 0xFF}}, "\"15.\"", nullptr},
        {vendor(jesd245_specrev_json, 2), {}, "null", "Failed to decode specrev property"},
        {vendor(jesd245_fwrev_json, 2), {{0, 0x12}, {1, 0x01}}, "\"0x0112\"", nullptr},
        {vendor(jesd245_fwrev_json, 3), {{0, 0x12}, {1, 0x01}, {2, 0x7}}, "\"0x 112:0x07\"", nullptr},
        {vendor(jesd245_fwrev_json, 3), {{2, 0x7}}, "null", nullptr},
        {vendor(jesd245_fwrev_json, 1), {}, "null", "Failed to decode fwrev property"},
        {vendor(agiga_es_fwrev_json, 0), {}, "null", nullptr},
        {vendor(agiga_es_fwrev_json, 2, nullptr, true), {{0, 15}, {1, 2}}, "\"15.2\"", nullptr},
        {vendor(agiga_es_fwrev_json, 1), {}, "null", "Failed to decode Agiga ES fwrev property"},
        {vendor(agiga_ctlr_fwrev_json, 5), {}, "null", "Failed to decode Agiga ctlr fwrev property"},
    };
    for (const row &r : rows) {
        image img;
        for (auto [off, v] : r.bytes)
            img.b[off] = (uint8_t)v;
        // Must exist before the decoder runs, since the message goes to stderr during the call.
        hmon_test::StderrCapture err;
        json_ref v(dimm_vendor_prop_json(img.b, &r.prop));
        std::string log = err.text();
        EXPECT_EQ(dump(v.j), r.want) << r.want;
        // Rows without an error must log nothing, which separates a legitimate null from one
        // caused by a wrong count.
        if (r.error != nullptr)
            EXPECT_NE(log.find(std::string("[DIMM] ") + r.error), std::string::npos) << log;
        else
            EXPECT_EQ(log, "");
    }
    // The longest AgigA controller revision takes all 31 characters.
    static const nvdimm_prop_reg_t nibbles[] = {{0, 0xF0, -4}, {0, 0x0F, 0}, {1, 0xF0, -4},
                                                {1, 0x0F, 0},  {2, 0xF0, -4}, {2, 0x0F, 0}};
    nvdimm_prop_t agiga = {"v", NVDIMM_PROP_VENDOR, {}};
    // Six fields, the high and low nibble of three bytes. The sample for page row 1 shows where
    // they land: 0x12, 0x34, 0x56 gives "3.4 RC01 2 Subcomponent 5.6". With all nibbles at 15, the
    // one after RC prints as the single hex digit F and the others as two decimal digits.
    agiga.u.prop_vendor = {6, nibbles, agiga_ctlr_fwrev_json, nullptr};
    image full({{0, 0xFF}, {1, 0xFF}, {2, 0xFF}});
    json_ref text(dimm_vendor_prop_json(full.b, &agiga));
    EXPECT_EQ(dump(text.j), "\"15.15 RC15 F Subcomponent 15.15\"");
}

// The decoded common properties of a supercapacitor with these values.
json_t *common_props(json_int_t serial, const char *revision, const char *part_number)
{
    // A negative serial or a null string leaves that member out, which is how the "No ..." errors
    // are reached. json_object_set_new takes over the new values, so the caller has only the
    // returned object to release.
    json_t *o = json_object();
    if (serial >= 0)
        json_object_set_new(o, "serialNumber", json_integer(serial));
    if (revision != nullptr)
        json_object_set_new(o, "revision", json_string(revision));
    if (part_number != nullptr)
        json_object_set_new(o, "partNumber", json_string(part_number));
    return o;
}

// Walks the list from its head and inserts each text at the front, so the result is the reverse of
// the list order. The texts are copied and outlive the stack.
std::vector<std::string> errors(hmond_error_stack_t *stack)
{
    std::vector<std::string> out;
    for (hmond_error_t *e = stack->errors; e != nullptr; e = e->next)
        out.insert(out.begin(), e->error_string);
    return out;
}

TEST(SupercapPart, Validation)
{
    const char *good = "SSC14041SMCD011B";
    // The serial reads as year, month, day and a five-digit number: 2019123100042 is 2019-12-31,
    // 00042. 2051000000000 also has month 0, yet only the year is reported. The revision limit
    // lies between 16.254, accepted, and 16.255. A '?' is what string decoding puts in place of an
    // unprintable byte, so it marks a part number as corrupted.
    struct row {
        json_int_t serial;
        const char *revision, *part;
        const char *error; // nullptr: valid
    } rows[] = {
        {2019123100042, "1.05", good, nullptr},
        {2019133100042, "1.05", good, "Invalid month in serial number for supercap on LOC (13)"},
        {2019123200042, "1.05", good, "Invalid day in serial number for supercap on LOC (32)"},
        {2009123100042, "1.05", good, "Invalid year in serial number for supercap on LOC (2009)"},
        {2051000000000, "1.05", good, "Invalid year in serial number for supercap on LOC (2051)"},
        {-1, "1.05", good, "No serial number for supercap on LOC"},
        {2019123100042, "17.00", good, "Invalid revision for supercap on LOC (17.00)"},
        {2019123100042, "16.254", good, nullptr},
        {2019123100042, "16.255", good, "Invalid revision for supercap on LOC (16.255)"},
        {2019123100042, "x", good, "Invalid revision for supercap on LOC (x)"},
        {2019123100042, nullptr, good, "No revision for supercap on LOC"},
        {2019123100042, "1.05", "0000000000000000", "Invalid part number for supercap on LOC (all 0x30)"},
        {2019123100042, "1.05", "SSC14041SMCD01?B", "Corrupted part number for supercap on LOC"},
        {2019123100042, "1.05", "SSC1404", "Invalid part number 'SSC1404' for supercap on LOC (too long)"},
        {2019123100042, "1.05", nullptr, "No part number for supercap on LOC"},
    };
    for (const row &r : rows) {
        // A new stack for each row, so the exact comparison below sees only the errors of this
        // call.
        hmond_error_stack_t stack;
        init_error_stack(&stack);
        json_ref common(common_props(r.serial, r.revision, r.part));
        hmon_test::StderrCapture err;
        const char *part_number = supercap_part_validated("LOC", common.j, &stack);
        err.text();
        if (r.error == nullptr) {
            EXPECT_STREQ(part_number, r.part);
            EXPECT_TRUE(errors(&stack).empty());
        } else {
            EXPECT_EQ(part_number, nullptr) << r.error;
            // Compares the whole list: a bad part must report exactly one error, not a chain of
            // them.
            EXPECT_EQ(errors(&stack), std::vector<std::string>{r.error});
            ASSERT_NE(stack.errors, nullptr);
            EXPECT_EQ(stack.errors->error_code, EIO);
            EXPECT_EQ(stack.errors->error_severity, HMOND_ERROR_SEVERITY_ERROR);
        }
        destroy_error_stack(&stack);
    }
}

// These tables have no separate count; an entry with a null name ends them, and a table without it
// would be read past its end.
std::vector<std::string> method_names(const nvdimm_fi_method_t *table)
{
    std::vector<std::string> out;
    for (; table->name != nullptr; table++)
        out.push_back(table->name);
    return out;
}

// The list's steps as (op, offset, value).
std::vector<std::vector<int>> steps(const nvdimm_fi_method_t &m)
{
    // Reads the register form of the union for each step, so it suits lists made of register reads
    // and writes. A read step shows value 0.
    std::vector<std::vector<int>> out;
    for (uint32_t i = 0; i < m.reglist.nentries; i++)
        out.push_back({m.reglist.regops[i].op, m.reglist.regops[i].u.rg.off, m.reglist.regops[i].u.rg.val});
    return out;
}

TEST(FaultInjection, MethodTables)
{
    EXPECT_EQ(method_names(smart_fi_methods),
              (std::vector<std::string>{"supercap-warning", "supercap-failure", "backup-power-failure",
                                        "backup-power-ok", "flash-warning", "flash-failure", "flash-ok",
                                        "controller-failure", "controller-ok", "fail-next-erase", "fail-next-restore",
                                        "fail-next-backup", "fail-next-none", "prod-test"}));
    std::vector<std::string> jesd = method_names(jesd245_fi_methods);
    ASSERT_EQ(jesd.size(), 24u);
    EXPECT_EQ(jesd.front(), "csave-failure");
    EXPECT_EQ(jesd.back(), "clear-all");
    const int W = SPD_RW_WRITE_REG;
    // Index 6 is "flash-ok" and index 8 "controller-ok" in the name list above, so reordering the
    // table breaks these two checks. The latter is a single read of 0x0B with no write at all.
    EXPECT_EQ(steps(smart_fi_methods[6]), (std::vector<std::vector<int>>{{W, 0x08, 0x20}, {W, 0x0A, 0x08}, {W, 0x16, 0}}));
    EXPECT_EQ(steps(smart_fi_methods[8]), (std::vector<std::vector<int>>{{SPD_RW_READ_REG, 0x0B, 0}}));
    for (const nvdimm_fi_method_t *m = smart_fi_methods; m->name; m++)
        EXPECT_EQ(m->reglist.page, 0) << m->name;
    // Each JESD245 method: 0x68 cleared, then the four injection registers with one bit (none for clear-all).
    int with_arg = 0;
    for (size_t i = 0; i < jesd.size(); i++) {
        const nvdimm_fi_method_t &m = jesd245_fi_methods[i];
        EXPECT_EQ(m.reglist.page, 2) << m.name;
        std::vector<std::vector<int>> s = steps(m);
        // arg_regop has to point at the first step of the method's own list, not at a copy, so
        // that changing it changes the step that is run. That extra 0x67 step is then removed,
        // leaving the same five steps as the other methods.
        if (m.arg_regop != nullptr) {
            ++with_arg;
            EXPECT_EQ(jesd[i], "bad-blocks");
            EXPECT_EQ(m.arg_regop, &m.reglist.regops[0]);
            EXPECT_EQ(s.front(), (std::vector<int>{W, 0x67, 0}));
            s.erase(s.begin());
        }
        ASSERT_EQ(s.size(), 5u) << m.name;
        EXPECT_EQ(s[0], (std::vector<int>{W, 0x68, 0}));
        // The register follows from the method's position: 0 to 7 use 0x60, 8 to 13 use 0x61, 14
        // to 19 use 0x64, and the rest up to clear-all use 0x65. The order of the table is
        // therefore part of what is checked.
        int bits = 0, bit_reg = -1, reg_index = (int)i < 8 ? 0 : (int)i < 14 ? 1 : (int)i < 20 ? 2 : 3;
        const int regs[] = {0x60, 0x61, 0x64, 0x65};
        for (int r = 0; r < 4; r++) {
            EXPECT_EQ(s[1 + r][1], regs[r]);
            if (s[1 + r][2] != 0) {
                // Bits are summed over all four registers, so a total of 1 also proves that the
                // other three are written as zero and that bit_reg names the only one set.
                bits += __builtin_popcount(s[1 + r][2]);
                bit_reg = r;
            }
        }
        // With no bit set, bit_reg is still -1, and the checks below would look at the wrong step,
        // so this method ends here.
        if (jesd[i] == "clear-all") {
            EXPECT_EQ(bits, 0);
            continue;
        }
        EXPECT_EQ(bits, 1) << m.name;
        EXPECT_EQ(bit_reg, reg_index) << m.name;
        // Position of the first method on that register; methods take its bits upwards from bit 0.
        // Method 9 is on 0x61, whose first is 8, so it must write 1 << 1 = 0x02.
        int first = reg_index == 0 ? 0 : reg_index == 1 ? 8 : reg_index == 2 ? 14 : 20;
        EXPECT_EQ(s[1 + bit_reg][2], 1 << ((int)i - first)) << m.name;
    }
    EXPECT_EQ(with_arg, 1);
}

} // namespace
