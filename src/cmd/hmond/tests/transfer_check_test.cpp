// The shape check of snapshots received from peers: what passes, and the
// first fault named for each kind of malformed transfer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hmond.h"

namespace {

// A valid snapshot that mixes the index shapes the check must accept: serialIndex files one object
// per key, tagIndex an array per key, and slotIndex is empty. The tagIndex entries carry only a
// UUID, so an entry need not repeat the whole object as long as its UUID is filed in UUIDIndex.
const char *good_snapshot =
    R"({"UUIDIndex": {"u1": {"UUID": "u1", "serial": 1}, "u2": {"UUID": "u2", "serial": 2}},
        "serialIndex": {"1": {"UUID": "u1", "serial": 1}, "2": {"UUID": "u2", "serial": 2}},
        "tagIndex": {"red": [{"UUID": "u1"}, {"UUID": "u2"}]}, "slotIndex": {}})";

// The arguments are pasted in as raw JSON, so a text value must bring its own quotes: "7" yields
// the number 7, while R"("3")" yields the text "3". The defaults are valid, which lets a case
// spoil one member and leave the others sound.
std::string transfer(const std::string &snapshot, const std::string &uuid = R"("s1")",
                     const std::string &timestamp = R"("2026-01-01T00:00:00.000000+0000")",
                     const std::string &generation = "3")
{
    return R"({"snapshotUUID": )" + uuid + R"(, "snapshot": )" + snapshot + R"(, "snapshotTimeStamp": )" +
           timestamp + R"(, "snapshotGeneration": )" + generation + "}";
}

struct shape_case {
    const char *what;
    std::string data;
    bool valid;
    // Compared by content, so it must match the reported text exactly; nullptr in the valid rows,
    // where it is not read.
    const char *why;  // expected fault text, when invalid
};

TEST(TransferCheck, AcceptsOnlyWellFormedTransfers)
{
    std::vector<shape_case> cases = {
        {"well formed", transfer(good_snapshot), true, nullptr},
        {"empty UUIDIndex", transfer(R"({"UUIDIndex": {}})"), true, nullptr},
        {"not an object", "[1, 2]", false, "the request data is not an object"},
        {"UUID a number", transfer(good_snapshot, "7"), false, "snapshotUUID is not a string"},
        {"time stamp a number", transfer(good_snapshot, R"("s1")", "0"), false, "snapshotTimeStamp is not a string"},
        {"generation a text", transfer(good_snapshot, R"("s1")", R"("t")", R"("3")"), false,
         "snapshotGeneration is not an integer"},
        {"snapshot an array", transfer("[]"), false, "the snapshot is not an object"},
        {"no UUIDIndex", transfer(R"({"serialIndex": {}})"), false, "the snapshot has no UUIDIndex object"},
        {"UUIDIndex an array", transfer(R"({"UUIDIndex": []})"), false, "the snapshot has no UUIDIndex object"},
        {"index a text", transfer(R"({"UUIDIndex": {}, "serialIndex": "x"})"), false,
         "an index of the snapshot is not an object"},
        {"object without UUID", transfer(R"({"UUIDIndex": {"u1": {"serial": 1}}})"), false,
         "an index entry is not an object with a UUID filed in UUIDIndex"},
        {"UUID not a text", transfer(R"({"UUIDIndex": {"u1": {"UUID": 1}}})"), false,
         "an index entry is not an object with a UUID filed in UUIDIndex"},
        {"entry a number", transfer(R"({"UUIDIndex": {"u1": {"UUID": "u1"}}, "slotIndex": {"a": 5}})"), false,
         "an index entry is not an object with a UUID filed in UUIDIndex"},
        {"object not in UUIDIndex",
         transfer(R"({"UUIDIndex": {"u1": {"UUID": "u1"}}, "slotIndex": {"a": {"UUID": "u9"}}})"), false,
         "an index entry is not an object with a UUID filed in UUIDIndex"},
        {"array with a stranger",
         transfer(R"({"UUIDIndex": {"u1": {"UUID": "u1"}}, "tagIndex": {"t": [{"UUID": "u1"}, 3]}})"), false,
         "an index entry is not an object with a UUID filed in UUIDIndex"},
    };
    for (const auto &c : cases) {
        json_error_t error;
        json_t *data = json_loads(c.data.c_str(), 0, &error);
        // Text that does not parse is a mistake in the table. Without this stop it would reach the
        // check as NULL, which is refused too, and could pass for a detected fault.
        ASSERT_NE(data, nullptr) << c.what << ": " << error.text;
        // Reset for each row, so a text found after the call was set by that call and not left
        // over from the row before.
        const char *why = nullptr;
        EXPECT_EQ(transfer_data_is_valid(data, &why) != B_FALSE, c.valid) << c.what;
        if (!c.valid) {
            ASSERT_NE(why, nullptr) << c.what;
            EXPECT_STREQ(why, c.why) << c.what;
        }
        // The reason pointer is optional: the same data must get the same verdict when the caller
        // passes NULL for it.
        EXPECT_EQ(transfer_data_is_valid(data, nullptr) != B_FALSE, c.valid) << c.what << " (no reason asked)";
        json_decref(data);
    }
    // Missing request data is refused even when no reason can be stored.
    EXPECT_FALSE(transfer_data_is_valid(nullptr, nullptr));
}

} // namespace
