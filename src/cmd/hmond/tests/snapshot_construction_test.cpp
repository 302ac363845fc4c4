// Snapshot construction: index lists, filing objects, stable UUIDs through
// the key maps, message texts of object keys, and overlays.

#include "snapshot_test_support.h"

#include <cerrno>

using namespace snapshot_test;

namespace {

// Each test runs on its own fixture object, so the "Thing" manager and the key maps it carries
// start fresh. Within one test the key maps persist across snapshots, which the UUID tests rely
// on.
class Construction : public SnapshotTest {
protected:
    void SetUp() override
    {
        // GoogleTest calls only the most derived SetUp, so the base one has to be called by hand
        // before the manager is added.
        SnapshotTest::SetUp();
        hmsm = add_manager("Thing");
    }
    // Looks up the object filed under key in the given index and returns its UUID. Jansson getters
    // accept NULL and return NULL, so a missing index, key or UUID falls through the chain and
    // yields an empty string.
    std::string uuid_of(json_t *data, const char *index, const char *key)
    {
        json_t *o = json_object_get(snapshot_index_for_key(data, index), key);
        const char *u = json_string_value(json_object_get(o, "UUID"));
        return u != nullptr ? u : "";
    }
    // Set by SetUp before each test body; this class never frees it.
    hmond_snapshot_manager_t *hmsm = nullptr;
};

TEST_F(Construction, IndicesSplitIntoAllAndSummaryWithKeyMaps)
{
    // Fatal on mismatch, because the next line reads n_indices entries from the array.
    ASSERT_EQ(hmsm->n_indices, 5);
    std::vector<std::string> all(hmsm->snapshot_indices, hmsm->snapshot_indices + hmsm->n_indices);
    EXPECT_EQ(all, (std::vector<std::string>{"UUID", "serial", "location", "slot", "tag"}));
    ASSERT_EQ(hmsm->n_summary_indices, 2);
    EXPECT_STREQ(hmsm->summary_indices[0], "serial");
    EXPECT_STREQ(hmsm->summary_indices[1], "location");
    // Only the summary indices have a key map. UUID, slot and tag have none, so a key in those
    // cannot bring back an earlier UUID.
    EXPECT_EQ(dump(hmsm->key_maps_js), R"({"serial":{},"location":{}})");
    json_ptr data(new_snapshot(hmsm));
    // A new snapshot already holds an empty member for each index, named after the index with
    // "Index" appended. Adding an object depends on these members being there.
    EXPECT_EQ(dump(data.get()), R"({"UUIDIndex":{},"serialIndex":{},"locationIndex":{},"slotIndex":{},"tagIndex":{}})");
}

TEST_F(Construction, ObjectsAreFiledUnderEveryIndexTheyHaveAKeyFor)
{
    json_ptr data(new_snapshot(hmsm));
    json_ptr dimm(object_js(R"({"serial": 123456789012, "location": "cpu0/a", "slot": "A", "speed": 1.5})"));
    ASSERT_EQ(snapshot_add_object(hmsm, data.get(), dimm.get()), 0);
    // The object came without a UUID, yet UUID is listed: one is assigned as part of filing. The
    // list follows the manager's index order and leaves out tag, for which the object has no key.
    EXPECT_EQ(dump(json_object_get(dimm.get(), "snapshotIndices")), R"(["UUID","serial","location","slot"])");
    EXPECT_STREQ(json_string_value(json_object_get(dimm.get(), "snapshotName")), "Thing");
    EXPECT_EQ(json_integer_value(json_object_get(dimm.get(), "snapshotVersion")), 1);
    // Twelve digits are filed in full; every index shares the one object.
    json_t *by_serial = json_object_get(snapshot_index_for_key(data.get(), "serial"), "123456789012");
    // Compares pointers, not contents: the index must hold this very object. The integer serial is
    // filed as decimal text, since JSON member names are strings, and 123456789012 is beyond 32
    // bits, so a narrower conversion would change the key.
    EXPECT_EQ(by_serial, dimm.get());
    EXPECT_EQ(json_object_get(snapshot_index_for_key(data.get(), "slot"), "A"), dimm.get());
    const char *uuid = json_string_value(json_object_get(dimm.get(), "UUID"));
    ASSERT_NE(uuid, nullptr);
    EXPECT_EQ(json_object_get(snapshot_index_for_key(data.get(), "UUID"), uuid), dimm.get());

    // An object with no key but its UUID goes into the UUID index only; a
    // given UUID is kept.
    json_ptr bare(object_js(R"({"UUID": "given", "colour": "red"})"));
    // "colour" is no index of this manager, so it plays no part in filing.
    ASSERT_EQ(snapshot_add_object(hmsm, data.get(), bare.get()), 0);
    EXPECT_EQ(dump(json_object_get(bare.get(), "snapshotIndices")), R"(["UUID"])");
    EXPECT_EQ(json_object_get(snapshot_index_for_key(data.get(), "UUID"), "given"), bare.get());
}

TEST_F(Construction, RefusedObjectsLeaveTheDataUnchanged)
{
    json_ptr data(data_with(hmsm, {R"({"serial": 1, "slot": "A"})"}));
    std::string before = dump(data.get());
    std::string filed_uuid = uuid_of(data.get(), "serial", "1");
    // The message is a fragment looked for in the log, while the reason must equal the whole text
    // given by snapshot_add_refusal.
    struct Case {
        std::string object;
        std::string message;
        int code;
        std::string reason;
    } cases[] = {
        {R"({"serial": 2, "slot": "A"})",
         "Thing key A is already present in slot index\n    existing object has keys: UUID=", EEXIST,
         "another object has its slot \"A\""},
        // Serial 1 maps to the filed object's UUID, which the UUID index has.
        {R"({"serial": 1})", "is already present in UUID index", EEXIST,
         "another object has its UUID \"" + filed_uuid + "\""},
    };
    // In the first case serial 2 is free and only slot A clashes. Comparing the dump with the one
    // taken before shows that the object was not left filed under its free keys either.
    for (const auto &c : cases) {
        json_ptr o(object_js(c.object));
        // Cleared so that the value checked below comes from this call and not from an earlier
        // case.
        errno = 0;
        EXPECT_EQ(snapshot_add_object(hmsm, data.get(), o.get()), -1) << c.object;
        EXPECT_EQ(errno, c.code) << c.object;
        const char *reason = nullptr;
        EXPECT_EQ(snapshot_add_refusal(&reason), c.code);
        EXPECT_EQ(std::string(reason), c.reason);
        EXPECT_EQ(dump(data.get()), before);
        EXPECT_TRUE(log_has(c.message)) << log_text();
    }
    EXPECT_TRUE(log_has("        this object has keys: UUID="));
    // The reference-taking form keeps the refusal's code through its release.
    errno = 0;
    // The new object is passed without a json_ptr around it: the callee takes over the reference
    // and has to drop it on failure too.
    EXPECT_EQ(snapshot_add_object_new(hmsm, data.get(), object_js(R"({"slot": "A"})")), -1);
    EXPECT_EQ(errno, EEXIST);
    json_ptr number(json_integer(5));
    EXPECT_EQ(snapshot_add_object(hmsm, data.get(), number.get()), -1);
    // errno still held EEXIST from the call before, so EINVAL here was set by this refusal.
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log_has("Failed to add object to Thing, bad data"));
    const char *reason = nullptr;
    EXPECT_EQ(snapshot_add_refusal(&reason), EINVAL);
    EXPECT_STREQ(reason, "it is no object");
    // Data without one of the manager's index members.
    json_ptr partial(parse(R"({"UUIDIndex": {}})"));
    json_ptr o(object_js(R"({"serial": 9})"));
    EXPECT_EQ(snapshot_add_object(hmsm, partial.get(), o.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(snapshot_add_refusal(&reason), EINVAL);
    EXPECT_STREQ(reason, "the snapshot has no serial index");
    EXPECT_TRUE(log_has("No index serial exists in Thing snapshot"));
    // The UUID index does exist here, but it must stay empty: a missing index further down the
    // list refuses the object before anything is filed.
    EXPECT_EQ(dump(partial.get()), R"({"UUIDIndex":{}})");
}

TEST_F(Construction, SummaryKeysKeepUuidsStable)
{
    json_ptr first(data_with(hmsm, {R"({"serial": 1, "location": "a"})", R"({"serial": 2})", R"({"slot": "x"})"}));
    std::string one = uuid_of(first.get(), "serial", "1");
    std::string two = uuid_of(first.get(), "serial", "2");
    std::string keyless = uuid_of(first.get(), "slot", "x");

    // Same serial, new location: same UUID, and the new location is not
    // recorded (only the first mapped key counts). A new serial gets a new UUID.
    json_ptr second(data_with(hmsm, {R"({"serial": 1, "location": "b"})", R"({"serial": 3})", R"({"slot": "x"})"}));
    // Serial comes before location in the summary indices, and serial 1 is already mapped, so its
    // UUID is used although location "b" is new.
    EXPECT_EQ(uuid_of(second.get(), "location", "b"), one);
    EXPECT_EQ(json_object_get(json_object_get(hmsm->key_maps_js, "location"), "b"), nullptr);
    std::string three = uuid_of(second.get(), "serial", "3");
    EXPECT_NE(three, one);
    EXPECT_NE(three, two);
    // An object without summary keys gets a new UUID every time.
    EXPECT_NE(uuid_of(second.get(), "slot", "x"), keyless);
    // Two summary keys of which only the second is mapped: that one's UUID,
    // and the first key is not recorded.
    json_ptr moved(data_with(hmsm, {R"({"serial": 7, "location": "a"})"}));
    // Serial 7 is unknown, but location "a" was mapped by the first snapshot to the UUID of serial
    // 1, so this object gets that UUID.
    EXPECT_EQ(uuid_of(moved.get(), "serial", "7"), one);
    EXPECT_EQ(json_object_get(json_object_get(hmsm->key_maps_js, "serial"), "7"), nullptr);

    // Serial 2 was absent from the second snapshot and the order is now reversed. Its UUID still
    // comes back, because the mapping lives in the manager and not in any snapshot.
    json_ptr third(data_with(hmsm, {R"({"serial": 3})", R"({"serial": 2})"}));
    EXPECT_EQ(uuid_of(third.get(), "serial", "3"), three);
    EXPECT_EQ(uuid_of(third.get(), "serial", "2"), two);
    // The key maps share the UUID strings with the objects.
    EXPECT_EQ(json_object_get(json_object_get(hmsm->key_maps_js, "serial"), "3"),
              json_object_get(json_object_get(snapshot_index_for_key(third.get(), "serial"), "3"), "UUID"));
}

TEST_F(Construction, KeyTextsForMessagesEndInEllipsisWhenCut)
{
    json_ptr o(object_js(R"({"UUID": "u1", "serial": 42, "location": "cpu0/slot-a", "slot": "A"})"));
    char big[1024];
    // Pairs follow the manager's index order, and tag is skipped because the object has no such
    // key.
    EXPECT_STREQ(object_indices_kv_str(hmsm, o.get(), big, sizeof(big)),
                 "UUID=u1, serial=42, location=cpu0/slot-a, slot=A");
    char small[20];
    std::string cut = object_indices_kv_str(hmsm, o.get(), small, sizeof(small));
    // Twenty bytes leave 19 characters plus the terminator. "UUID=u1, serial=" takes 16 and the
    // dots take the last three, so the 42 gives way to them.
    EXPECT_EQ(cut, "UUID=u1, serial=...");
    EXPECT_EQ(cut.size(), sizeof(small) - 1);
    char tiny[3];
    EXPECT_STREQ(object_indices_kv_str(hmsm, o.get(), tiny, sizeof(tiny)), "...");
    json_ptr no_uuid(object_js(R"({"slot": "B"})"));
    // Nothing is written for the missing UUID, but the separator ahead of slot stays.
    EXPECT_STREQ(object_indices_kv_str(hmsm, no_uuid.get(), big, sizeof(big)), ", slot=B");
}

TEST_F(Construction, OverlayValidation)
{
    hmond_worker_t worker = {};
    // The cast only fits the literal to the char pointer member; the string must not be written to
    // or freed through it.
    worker.url = const_cast<char *>("inproc://worker.9");
    ASSERT_EQ(init_error_stack(&worker.error_stack), 0);
    // A null overlay is not valid but records no error, which sets it apart from a malformed one.
    // An empty array is valid. Item numbers in the messages count from 0, so "item 1" is the
    // second element.
    struct Case {
        const char *overlay;  // nullptr: no overlay
        bool valid;
        const char *error;
    } cases[] = {
        {nullptr, false, nullptr},
        {R"({"UUID": "x"})", false, "overlay must be an array of objects"},
        {R"([{"UUID": "x"}, 5])", false, "overlay must be an array of objects"},
        {R"([{"UUID": "x"}, {"colour": "red"}])", false, "overlay item 1 has no index key"},
        {R"([{"UUID": "x"}, {"location": "a"}, {"serial": 1, "colour": "red"}])", true, nullptr},
        {R"([])", true, nullptr},
    };
    for (const auto &c : cases) {
        // release hands the parsed value over to this json_ptr, which stays null for the case
        // without an overlay.
        json_ptr overlay(c.overlay != nullptr ? parse(c.overlay).release() : nullptr);
        // Drops the error of the case before; otherwise the valid cases would still find one on
        // the stack.
        clear_error_stack(&worker.error_stack);
        EXPECT_EQ(overlay_is_valid(&worker, hmsm, overlay.get()), c.valid ? B_TRUE : B_FALSE) << c.overlay;
        if (c.error != nullptr) {
            // Fatal, because the next lines dereference the entry.
            ASSERT_NE(worker.error_stack.errors, nullptr);
            EXPECT_STREQ(worker.error_stack.errors->error_string, c.error);
            EXPECT_EQ(worker.error_stack.errors->error_code, EINVAL);
            EXPECT_TRUE(log_has(std::string("Request failed on inproc://worker.9 with error ") + strerror(EINVAL) +
                                " : " + c.error + "\n"));
        } else {
            EXPECT_EQ(worker.error_stack.errors, nullptr);
        }
    }
    // Without a worker the text is logged.
    json_ptr bad(parse(R"([{"colour": "red"}])"));
    EXPECT_EQ(overlay_is_valid(nullptr, hmsm, bad.get()), B_FALSE);
    EXPECT_TRUE(log_has("overlay item 0 has no index key"));
    destroy_error_stack(&worker.error_stack);
}

TEST_F(Construction, OverlayItemsMergeIntoMatchesOrAreAdded)
{
    json_ptr data(data_with(hmsm, {R"({"serial": 1, "location": "a", "state": {"ok": true, "temp": 30}})",
                                   R"({"serial": 2, "location": "b"})"}));
    std::string one = uuid_of(data.get(), "serial", "1");
    std::string two = uuid_of(data.get(), "serial", "2");
    // The first item matches by UUID. The second matches by location "b" while its own UUID
    // "other" is filed nowhere. The third matches nothing and has to be added as a new object.
    std::string overlay_text = std::string(R"([{"UUID": ")") + one +
                               R"(", "state": {"temp": 99}, "note": "hot"},
                                   {"location": "b", "UUID": "other", "note": "b"},
                                   {"serial": 5, "note": "new"}])";
    json_ptr overlay(parse(overlay_text));
    ASSERT_EQ(overlay_is_valid(nullptr, hmsm, overlay.get()), B_TRUE);
    // An item matching one object under two indices counts both entries.
    json_ptr both(parse(R"([{"serial": 2, "location": "b", "x": 1}])"));
    // The return value counts matching index entries, not objects: serial 2 and location "b" lead
    // to the same object and give 2.
    EXPECT_EQ(merge_object_to_snapshot(hmsm, data.get(), json_array_get(both.get(), 0)), 2);
    ASSERT_EQ(snapshot_internal::apply_overlay(hmsm, data.get(), overlay.get()), 0);

    json_t *first = json_object_get(snapshot_index_for_key(data.get(), "UUID"), one.c_str());
    // Nested objects merge member by member: temp goes from 30 to 99, while ok, which the overlay
    // does not mention, survives.
    EXPECT_EQ(dump(json_object_get(first, "state")), R"({"ok":true,"temp":99})");
    EXPECT_STREQ(json_string_value(json_object_get(first, "note")), "hot");
    json_t *second = json_object_get(snapshot_index_for_key(data.get(), "location"), "b");
    EXPECT_STREQ(json_string_value(json_object_get(second, "UUID")), two.c_str());  // its UUID stays
    EXPECT_STREQ(json_string_value(json_object_get(second, "note")), "b");
    json_t *added = json_object_get(snapshot_index_for_key(data.get(), "serial"), "5");
    ASSERT_NE(added, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(added, "note")), "new");
    // Two original objects plus the added one. The UUID "other" made no fourth entry, since its
    // item was merged into an existing object.
    EXPECT_EQ(json_object_size(snapshot_index_for_key(data.get(), "UUID")), 3u);
    // The added item got a stable UUID through its summary key.
    EXPECT_EQ(json_object_get(json_object_get(hmsm->key_maps_js, "serial"), "5"), json_object_get(added, "UUID"));
}

} // namespace
