// The NVMe conversions: the properties object by version, the host
// identifier and key byte orders, and the reservation report's entries as
// the header counts them and the buffer holds them.

#include "disk_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the NVMe decoders by feeding them hand-built byte buffers and comparing the resulting
// JSON as compact text. dump() produces that text, and collect() records reported errors in a
// vector so that a test can compare them exactly. Both tests run over tables of rows, and
// SCOPED_TRACE names the row in a failure message. Each row's JSON is released at the end of its
// pass.
std::string dump(json_t *v)
{
    char *s = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = s ? s : "(null)";
    free(s);
    return out;
}

// ctx must point to the vector of strings given in the reporter. Code and text are joined with a
// space, and the level is ignored.
void collect(void *ctx, info_level_t, int code, const char *text)
{
    static_cast<std::vector<std::string> *>(ctx)->push_back(std::to_string(code) + " " + text);
}

TEST(NvmeDecode, PropertiesByVersion)
{
    std::vector<uint8_t> ctrl(4096, 0), ns(4096, 0);
    // The three low bits set make all three controller flags true, so a null in the output can
    // only come from the version.
    ctrl[76] = 0x07;
    ns[30] = 0x01;
    // 0x55 has bits 0, 2, 4 and 6 set, which gives the alternating true and false in the
    // capabilities of the 2.0 row.
    ns[31] = 0x55;
    // Read with byte 0 least significant this is 0x8000000000000201. As a signed 64-bit integer
    // that is -9223372036854775808 + 513 = -9223372036854775295.
    uint8_t hostid[8] = {0x01, 0x02, 0, 0, 0, 0, 0, 0x80};
    struct {
        uint16_t major, minor;
        const char *want;
    } rows[] = {
        {1, 0,
         R"({"controllerProperties":{"version":"1.0","hostId":-9223372036854775295,"multiplePCIePorts":true,)"
         R"("multipleControllers":null,"isSRIOV":null},"namespaceProperties":{"shared":null,)"
         R"("reservationCapabilities":null,"reservationStatus":null}})"},
        {0, 9, nullptr},
        {2, 0,
         R"({"controllerProperties":{"version":"2.0","hostId":-9223372036854775295,"multiplePCIePorts":true,)"
         R"("multipleControllers":true,"isSRIOV":true},"namespaceProperties":{"shared":true,)"
         R"("reservationCapabilities":{"persistentThroughPowerLoss":true,"writeExclusive":false,)"
         R"("exclusiveAccess":true,"writeExclusiveRegistrantsOnly":false,"exclusiveAccessRegistrantsOnly":true,)"
         R"("writeExclusiveAllRegistrants":false,"exclusiveAccessAllRegistrants":true},"reservationStatus":null}})"},
        {1, 1, nullptr},
    };
    // Rows without an expected text still have their null fields checked, so 0.9 and 1.1 test both
    // sides of the version limit.
    for (const auto &r : rows) {
        json_t *p = nvme_properties_object(r.major, r.minor, ctrl.data(), ns.data(), hostid);
        SCOPED_TRACE(dump(p));
        // Versions below 1.1 must give null for the fields they lack: 0.9 and 1.0 count as old,
        // 1.1 and 2.0 do not.
        bool old = r.major == 0 || (r.major == 1 && r.minor == 0);
        EXPECT_EQ(json_is_null(json_object_get(json_object_get(p, "controllerProperties"), "isSRIOV")), old);
        EXPECT_EQ(json_is_null(json_object_get(json_object_get(p, "namespaceProperties"), "shared")), old);
        if (r.want != nullptr) {
            EXPECT_EQ(dump(p), r.want);
        }
        json_decref(p);
    }
}

// A report of len bytes: generation, type, registrants and persist byte, then entries.
std::vector<uint8_t> report(uint32_t generation, uint8_t type, uint16_t registrants, uint8_t persist, size_t entries)
{
    // The registrant count in the header is set apart from the number of entries allocated, so a
    // row can make the two disagree.
    std::vector<uint8_t> r(24 + 24 * entries, 0);
    for (int i = 0; i < 4; i++)
        r[i] = (uint8_t)(generation >> (8 * i));
    r[4] = type;
    r[5] = (uint8_t)registrants;
    r[6] = (uint8_t)(registrants >> 8);
    r[9] = persist;
    for (size_t e = 0; e < entries; e++) {
        uint8_t *p = &r[24 + 24 * e];
        // With 0x01 in the next byte the first entry's id is 0x0121, or 289, and the second's is
        // 290.
        p[0] = (uint8_t)(0x21 + e); // controller id, little-endian
        p[1] = 0x01;
        p[2] = 1;
        p[8] = 0xaa;                // host identifier, byte 8 least significant
        p[16] = 0x80;               // key, byte 16 most significant
        // The first key is 0x8000000000000001, which prints as -9223372036854775807 when taken as
        // signed.
        p[23] = (uint8_t)(e + 1);
    }
    return r;
}

TEST(NvmeDecode, ReservationReports)
{
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *want; // "reservationStatus", or null when the report is refused
    } rows[] = {
        {"three registrants, room for two", report(0x80000001, 3, 3, 1, 2),
         R"({"reservationGeneration":2147483649,"reservationType":"Write Exclusive - Registrants Only",)"
         R"("persistThroughPowerLoss":true,"reservations":[)"
         R"({"controllerId":289,"status":1,"hostId":170,"key":-9223372036854775807},)"
         R"({"controllerId":290,"status":1,"hostId":170,"key":-9223372036854775806}]})"},
        {"no reservation held", report(7, 0, 0, 2, 2),
         R"({"reservationGeneration":7,"reservationType":"Unknown 0x0","persistThroughPowerLoss":false,)"
         R"("reservations":[]})"},
        {"one registrant", report(1, 6, 1, 0, 2),
         R"({"reservationGeneration":1,"reservationType":"Exclusive Access - All Registrants",)"
         R"("persistThroughPowerLoss":false,"reservations":[{"controllerId":289,"status":1,"hostId":170,)"
         R"("key":-9223372036854775807}]})"},
        {"a header alone", report(1, 1, 5, 0, 0),
         R"({"reservationGeneration":1,"reservationType":"Write Exclusive","persistThroughPowerLoss":false,)"
         R"("reservations":[]})"},
        {"shorter than the header", std::vector<uint8_t>(23, 0), nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> errors;
        disk_reporter_t rep = {collect, nullptr, &errors};
        // The key starts as null, so the refused report can be shown to leave it untouched.
        json_t *ns = json_pack("{s:n}", "reservationStatus");
        std::vector<uint8_t> exact(r.bytes);
        int rc = nvme_reservation_status_set(ns, exact.data(), exact.size(), &rep);
        if (r.want == nullptr) {
            EXPECT_EQ(rc, -1);
            // Exactly one error is expected, with its code and full text, including the newline.
            EXPECT_EQ(errors, (std::vector<std::string>{std::to_string(EIO) + " Failed to read NVMe reservations\n"}));
            EXPECT_TRUE(json_is_null(json_object_get(ns, "reservationStatus")));
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(dump(json_object_get(ns, "reservationStatus")), r.want);
        }
        json_decref(ns);
    }
}

} // namespace
