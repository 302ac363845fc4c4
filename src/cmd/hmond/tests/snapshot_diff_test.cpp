// The latest snapshot and the differences between latest snapshots, the
// store's summaries, and snapshots imported from peers.

#include "snapshot_test_support.h"

using namespace snapshot_test;

namespace {

// Drives one manager, Thing, through successive snapshots of this machine. A test hands update() a
// list of objects as JSON text, then reads the summaries it returns or looks into the manager's
// store. Summaries are grouped by index name, and each group's changes are filed under that
// index's key, such as a serial number.
class Diff : public SnapshotTest {
protected:
    void SetUp() override
    {
        SnapshotTest::SetUp();
        hmsm = add_manager("Thing");
    }
    // Builds the data, wraps it in a record with the given generation and makes that record this
    // machine's latest; a null machine means this one. The caller owns the result and must drop it
    // even when it is of no interest. It is null when a summary could not be made.
    json_t *update(const char *uuid, const std::vector<std::string> &objects, int generation)
    {
        return snapshot_update_latest(hmsm, nullptr, uuid, record_for(hmsm, uuid, data_with(hmsm, objects), generation));
    }
    hmond_snapshot_manager_t *hmsm = nullptr;
};

TEST_F(Diff, TheFirstSnapshotListsEveryObject)
{
    json_ptr summaries(update("s1", {R"({"serial": 1, "location": "a"})", R"({"serial": 2})"}, 0));
    ASSERT_TRUE(summaries);
    std::vector<std::string> members;
    const char *key;
    json_t *summary;
    json_object_foreach(summaries.get(), key, summary) members.push_back(key);
    // The manager also has slot and tag indices, but these get no summary. Comparing vectors
    // checks the order as well as the names.
    EXPECT_EQ(members, (std::vector<std::string>{"UUID", "serial", "location"}));
    json_t *serial = json_object_get(summaries.get(), "serial");
    EXPECT_STREQ(json_string_value(json_object_get(serial, "snapshotType")), "Thing");
    // The members must be present and hold a JSON null: json_is_null is false for a missing one.
    for (const char *m : {"previousUUID", "previousTimeStamp", "previousGeneration"})
        EXPECT_TRUE(json_is_null(json_object_get(serial, m))) << m;
    EXPECT_STREQ(json_string_value(json_object_get(serial, "currentUUID")), "s1");
    EXPECT_EQ(json_integer_value(json_object_get(serial, "currentGeneration")), 0);
    EXPECT_EQ(json_object_size(json_object_get(serial, "changes")), 2u);
    EXPECT_EQ(json_object_size(json_object_get(json_object_get(summaries.get(), "UUID"), "changes")), 2u);
    // Only the first object has a location, so this index files one object where the others file
    // two.
    EXPECT_EQ(json_object_size(json_object_get(json_object_get(summaries.get(), "location"), "changes")), 1u);
}

TEST_F(Diff, ChangesListOnlyWhatChangedOrIsNew)
{
    json_decref(update("s1", {R"({"serial": 1, "temp": 30, "state": {"ok": true, "fan": 2}})",
                              R"({"serial": 2, "temp": 40})", R"({"serial": 3})"},
                       0));
    json_ptr summaries(update("s2", {R"({"serial": 1, "temp": 31, "state": {"ok": true, "fan": 2}})",
                                     R"({"serial": 2, "temp": 40})", R"({"serial": 4})"},
                              1));
    json_t *serial = json_object_get(summaries.get(), "serial");
    EXPECT_STREQ(json_string_value(json_object_get(serial, "previousUUID")), "s1");
    EXPECT_EQ(json_integer_value(json_object_get(serial, "previousGeneration")), 0);
    EXPECT_EQ(json_integer_value(json_object_get(serial, "currentGeneration")), 1);
    json_t *changes = json_object_get(serial, "changes");
    // 1 changed one member, 2 did not change, 3 went away, 4 is new.
    EXPECT_EQ(dump(json_object_get(changes, "1")), R"({"temp":31})");
    // An unchanged object is left out altogether rather than listed with an empty set of changes.
    EXPECT_EQ(json_object_get(changes, "2"), nullptr);
    EXPECT_EQ(json_object_get(changes, "3"), nullptr);
    // A new object has nothing to be compared with, so it is listed with its own members, its
    // serial among them. For serial 1 neither the equal nested state nor the UUID is listed, as a
    // known serial keeps its UUID.
    ASSERT_NE(json_object_get(changes, "4"), nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(json_object_get(changes, "4"), "serial")), 4);
    EXPECT_EQ(json_object_size(changes), 2u);
}

TEST_F(Diff, EachIndexComparesWithTheObjectItFiledBefore)
{
    // The first object keeps its UUID but takes the second one's serial:
    // under "UUID" it is compared with its own previous self, under
    // "serial" with the object that had serial 2 before.
    json_decref(update("s1", {R"({"UUID": "u1", "serial": 1, "temp": 30})", R"({"UUID": "u2", "serial": 2, "temp": 40})"},
                       0));
    json_ptr summaries(update("s2", {R"({"UUID": "u1", "serial": 2, "temp": 30})"}, 1));
    json_t *by_uuid = json_object_get(json_object_get(summaries.get(), "UUID"), "changes");
    json_t *by_serial = json_object_get(json_object_get(summaries.get(), "serial"), "changes");
    // Under u1 the serial went from 1 to 2 and temp stayed 30. Under serial 2 the UUID went from
    // u2 to u1 and temp from 40 to 30.
    EXPECT_EQ(dump(json_object_get(by_uuid, "u1")), R"({"serial":2})");
    EXPECT_EQ(dump(json_object_get(by_serial, "2")), R"({"UUID":"u1","temp":30})");
}

TEST_F(Diff, AReplacedRecordIsFreedOnceTheCycleIsOver)
{
    json_decref(update("s1", {R"({"serial": 1})"}, 0));
    // The extra reference keeps the data alive after its record is gone, so that its count can
    // still be read. The record returned by latest() is dropped at the end of this statement.
    json_ptr data(json_incref(json_object_get(latest(hmsm).get(), "snapshot")));
    ASSERT_EQ(data->refcount, 2u);  // the test's and the record's
    {
        // The batch lasts as long as this inner block; its destructor ends the cycle.
        snapshot_internal::release_batch cycle;
        json_decref(update("s2", {R"({"serial": 1})"}, 1));
        EXPECT_EQ(stored(hmsm), 1u);  // s1 is out of the store at once
        // Lets any release already under way finish first, so that an early one would show in the
        // count below.
        snapshot_internal::wait_for_background_releases();
        EXPECT_EQ(data->refcount, 2u);  // but freed only after the cycle
    }
    // The release runs in the background, so the count is settled only after this wait.
    snapshot_internal::wait_for_background_releases();
    EXPECT_EQ(data->refcount, 1u);
}

TEST_F(Diff, AMissingIndexFailsTheSummariesButTheSnapshotIsStored)
{
    json_t *odd = json_pack("{s:{},s:{}}", "UUIDIndex", "locationIndex");  // no serialIndex
    store(hmsm, "s1", odd);
    json_ptr summaries(update("s2", {R"({"serial": 1})"}, 1));
    // One missing index is enough to lose the whole result, although the UUID and location indices
    // could be compared.
    EXPECT_FALSE(summaries);
    EXPECT_TRUE(log_has("Index serial not found in previous snapshot"));
    EXPECT_TRUE(log_has("Failed to create Thing diff summary for serial"));
    EXPECT_EQ(latest_uuid(hmsm), "s2");
    EXPECT_EQ(stored(hmsm), 1u);  // s1 went with the manager's hold
}

TEST_F(Diff, SwitchingLatestWakesWaitersAndKeepsHeldSnapshots)
{
    json_decref(update("s1", {R"({"serial": 1})"}, 0));
    ASSERT_NE(snapshot_lock(hmsm, nullptr, "s1", "client-1", "client"), nullptr);
    std::atomic<int> woke{-1};
    // Noted before the thread starts, so the waiter ends even if s2 is stored before it begins to
    // wait.
    json_ptr noted(snapshot_internal::note_latest(hmsm, nullptr));
    std::thread waiter([&] { woke = snapshot_internal::wait_for_latest(hmsm, nullptr, 10, SNAPSHOT_WAIT_NEW, noted.get()); });
    json_decref(update("s2", {R"({"serial": 1})"}, 1));
    waiter.join();
    EXPECT_EQ(woke, 0);
    // s1 stays for client-1 and s2 is the latest, held by the manager.
    EXPECT_EQ(stored(hmsm), 2u);
    json_decref(update("s3", {R"({"serial": 1})"}, 2));
    EXPECT_EQ(stored(hmsm), 2u);  // s2 freed, s1 still held by the client
    // A record that is found comes back with the manager's mutex held, hence the unlock below. The
    // count is checked with EXPECT, not ASSERT, so that a failure still reaches the unlock.
    json_t *r = snapshot_for_uuid(hmsm, nullptr, "s1");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(json_object_size(json_object_get(r, "owners")), 1u);
    pthread_mutex_unlock(&hmsm->mutex);
}

TEST_F(Diff, ImportsReplaceOnlyThePeersLatest)
{
    json_decref(update("own", {R"({"serial": 1})"}, 0));
    // The test keeps its own references, as the same data, time stamp and generation go into
    // several imports.
    json_ptr data(data_with(hmsm, {R"({"serial": 5, "tags": ["x"]})"}));
    json_ptr ts(json_string("2024-05-05T05:05:05.000000+0000"));
    json_ptr gen(json_integer(12));
    json_ptr p1(json_string("p1")), p2(json_string("p2"));
    ASSERT_EQ(snapshot_import_for_machine(&hmond, "Thing", "peer", p1.get(), data.get(), ts.get(), gen.get()), 0);
    EXPECT_TRUE(log_has("Imported Thing snapshot p1 for machine peer\n"));
    // This hold is what keeps p1 in the store when p2 replaces it as the peer's latest.
    ASSERT_NE(snapshot_lock(hmsm, "peer", "p1", "xfer", "transfer"), nullptr);
    ASSERT_EQ(snapshot_import_for_machine(&hmond, "Thing", "peer", p2.get(), data.get(), ts.get(), gen.get()), 0);
    EXPECT_EQ(latest_uuid(hmsm, "peer"), "p2");
    EXPECT_EQ(stored(hmsm, "peer"), 2u);
    // The manager's hold has already moved to p2, so this was the last one and p1 leaves the
    // store.
    EXPECT_EQ(snapshot_release(hmsm, "peer", "p1", "xfer", "transfer"), 0);
    EXPECT_EQ(stored(hmsm, "peer"), 1u);
    EXPECT_EQ(latest_uuid(hmsm), "own");
    EXPECT_EQ(hmsm->snapshot_needs_save, B_TRUE);
    json_ptr r(latest(hmsm, "peer"));
    EXPECT_EQ(json_array_size(json_object_get(r.get(), "errors")), 0u);
    // The generation is the peer's own 12, not one counted by this manager.
    EXPECT_EQ(json_integer_value(json_object_get(r.get(), "generation")), 12);

    // The same snapshot again keeps the stored record and the holds on it.
    ASSERT_NE(snapshot_lock(hmsm, "peer", "p2", "c", "client"), nullptr);
    ASSERT_EQ(snapshot_import_for_machine(&hmond, "Thing", "peer", p2.get(), data.get(), ts.get(), gen.get()), 0);
    json_t *again = snapshot_for_uuid(hmsm, "peer", "p2");
    ASSERT_NE(again, nullptr);
    // The manager and client c.
    EXPECT_EQ(json_object_size(json_object_get(again, "owners")), 2u);
    pthread_mutex_unlock(&hmsm->mutex);

    // Malformed data from a peer, or an unknown manager, is refused.
    json_ptr p3(json_string("p3"));
    // The serial index files an object with UUID b, while the UUID index knows only a.
    json_ptr bad(parse(R"({"UUIDIndex": {"a": {"UUID": "a"}}, "serialIndex": {"1": {"UUID": "b"}}})"));
    EXPECT_EQ(snapshot_import_for_machine(&hmond, "Thing", "peer", p3.get(), bad.get(), ts.get(), gen.get()), -1);
    json_ptr array(json_array());
    EXPECT_EQ(snapshot_import_for_machine(&hmond, "Thing", "peer", p3.get(), array.get(), ts.get(), gen.get()), -1);
    EXPECT_EQ(snapshot_import_for_machine(&hmond, "Nope", "peer", p3.get(), data.get(), ts.get(), gen.get()), -1);
    EXPECT_TRUE(log_has("Unknown snapshot manager Nope\n"));
    EXPECT_EQ(latest_uuid(hmsm, "peer"), "p2");
}

TEST_F(Diff, SummariesOfTheStore)
{
    json_decref(update("s1", {R"({"serial": 1, "slot": "A", "tags": ["x"]})", R"({"serial": 2})"}, 0));
    // The temporary record lives until the end of the full statement, so the snapshot borrowed
    // from it is valid during the call.
    json_ptr counts(snapshot_index_counts_json(hmsm, json_object_get(latest(hmsm).get(), "snapshot")));
    // Both objects have a UUID and a serial, one has a slot and neither has a location. The tag
    // count is 0 in spite of the tags member: adding an object does not fill that index.
    EXPECT_EQ(dump(counts.get()), R"({"UUID":2,"serial":2,"location":0,"slot":1,"tag":0})");
    json_ptr all(snapshots_summary_json(hmsm));
    json_t *s1 = json_object_get(all.get(), "s1");
    ASSERT_NE(s1, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(s1, "machineUUID")), hmond_uuid_str(&hmond));
    EXPECT_STREQ(json_string_value(json_object_get(s1, "snapshotUUID")), "s1");
    EXPECT_EQ(json_object_size(json_object_get(s1, "owners")), 1u);
    EXPECT_EQ(json_integer_value(json_object_get(json_object_get(s1, "indexCounts"), "serial")), 2);
    EXPECT_TRUE(json_is_array(json_object_get(s1, "errors")));
}

} // namespace
