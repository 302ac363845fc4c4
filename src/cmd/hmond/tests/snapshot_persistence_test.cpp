// Snapshot files: what a save writes, what a load restores, and how broken
// or hostile files are refused without losing them.

#include "snapshot_test_support.h"

#include <dirent.h>

#include <set>

using namespace snapshot_test;

namespace {

// Saves the snapshots of one manager, Thing, and loads them into a second one that restart() adds
// under the same name. Both managers exist side by side, so a test can compare what was saved with
// what was restored. Tests of damaged files edit the saved text between the two steps, and look
// for refused files through set_aside_files().
class Persistence : public SnapshotTest {
protected:
    void SetUp() override
    {
        SnapshotTest::SetUp();
        hmsm = add_manager("Thing");
    }
    // A second manager of the same name and version, as after a restart.
    hmond_snapshot_manager_t *restart(int version = 1)
    {
        // A load compares this version with the one saved in the file, so a different number makes
        // the file unusable for the new manager.
        hmond_snapshot_manager_t *again = add_manager("Thing", default_indices, 5, version);
        return again;
    }
    // Paths of the files a load has moved out of the way. Their names start with Thing.json.bad.
    // and end in a part that varies, so they are found by prefix; rfind with position 0 matches at
    // the start of the name only.
    std::vector<std::string> set_aside_files()
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir_ + "/snapshots"))
            if (e.path().filename().string().rfind("Thing.json.bad.", 0) == 0)
                out.push_back(e.path());
        return out;
    }
    // The UUID of the object filed under a serial in the manager's latest snapshot, or an empty
    // string if there is none. The Jansson getters pass a null through, so one check at the end
    // covers a missing snapshot, index or object. The text is copied before the record is dropped.
    std::string uuid_for_serial(hmond_snapshot_manager_t *m, const char *serial)
    {
        json_ptr r = latest(m);
        json_t *o = json_object_get(snapshot_index_for_key(json_object_get(r.get(), "snapshot"), "serial"), serial);
        const char *u = json_string_value(json_object_get(o, "UUID"));
        return u != nullptr ? u : "";
    }
    hmond_snapshot_manager_t *hmsm = nullptr;
};

TEST_F(Persistence, SaveWritesSixMembersAndOnlyLastingHolds)
{
    json_t *data = data_with(hmsm, {R"({"serial": 1, "location": "a", "tags": ["x", "y"]})", R"({"serial": 2, "tags": ["x"]})"});
    // The tag index maps a tag to an array of objects, as a plug-in fills it.
    json_t *tags = snapshot_index_for_key(data, "tag");
    const char *key;
    json_t *o;
    // Files both objects under x and the first one also under y. The index refers to the same
    // objects as the UUID index, not to copies.
    json_object_foreach(snapshot_index_for_key(data, "UUID"), key, o) {
        size_t i;
        json_t *t;
        json_array_foreach(json_object_get(o, "tags"), i, t) json_object_add_as_array(tags, json_string_value(t), o);
    }
    store(hmsm, "s1", data, 0);
    // The manager's own counter, set to 1 while the record s1 has generation 0, so that the two
    // can be told apart in the file.
    hmsm->snapshot_generation = 1;
    ASSERT_NE(snapshot_lock(hmsm, nullptr, "s1", "client-1", "client"), nullptr);
    ASSERT_NE(snapshot_lock(hmsm, nullptr, "s1", "worker-1", "worker"), nullptr);
    ASSERT_NE(snapshot_lock(hmsm, nullptr, "s1", "transfer-1", "transfer"), nullptr);
    ASSERT_NE(snapshot_lock(hmsm, nullptr, "s1", "vitals-mgr", "snapshotManager"), nullptr);
    // Making s2 the latest moves the manager's hold from s1 to s2, which leaves s1 to the four
    // holds taken above.
    store(hmsm, "s2", data_with(hmsm, {R"({"serial": 3})"}), 1);
    ASSERT_NE(snapshot_lock(hmsm, nullptr, "s2", "worker-2", "worker"), nullptr);
    // An older snapshot held only by a worker is not written at all.
    ASSERT_EQ(snapshot_manager_save(hmsm), 0);
    EXPECT_EQ(hmsm->snapshot_needs_save, B_FALSE);

    std::string text = read_file(snapshot_path("Thing"));
    // The file is one line of JSON.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    json_ptr file(parse(text));
    std::vector<std::string> members;
    json_t *v;
    json_object_foreach(file.get(), key, v) members.push_back(key);
    // The order of the members is checked too, as the vectors are compared element by element.
    EXPECT_EQ(members, (std::vector<std::string>{"managerUUID", "managerVersion", "snapshots", "latestSnapshots",
                                                  "generation", "keyMaps"}));
    EXPECT_STREQ(json_string_value(json_object_get(file.get(), "managerUUID")), hmsm->manager_uuid_str);
    // This is the manager's counter, not the generation of s1, which is 0.
    EXPECT_EQ(json_integer_value(json_object_get(file.get(), "generation")), 1);
    json_t *machine = json_object_get(json_object_get(file.get(), "snapshots"), hmond_uuid_str(&hmond));
    json_t *s1 = json_object_get(machine, "s1");
    ASSERT_NE(s1, nullptr) << text;
    json_t *owners = json_object_get(s1, "owners");
    // Of the four holds left on s1 only the client's is written. Those of the worker, the transfer
    // and the snapshotManager type are dropped.
    EXPECT_EQ(json_object_size(owners), 1u) << dump(owners);  // s1 lost the manager's hold to s2
    EXPECT_NE(json_object_get(owners, "client-1"), nullptr);
    json_t *saved = json_object_get(s1, "snapshot");
    // Objects are written in full once, under the UUID index. Every other index checked here is
    // saved under a name ending in UUIDs and maps its keys to object UUIDs, so a load has to
    // rebuild it.
    EXPECT_EQ(json_object_size(json_object_get(saved, "UUIDIndex")), 2u);
    EXPECT_NE(json_object_get(saved, "serialIndexUUIDs"), nullptr);
    EXPECT_EQ(json_object_get(saved, "serialIndex"), nullptr);
    // A key that files several objects is saved as an array of their UUIDs; both objects have the
    // tag x.
    EXPECT_EQ(json_array_size(json_object_get(json_object_get(saved, "tagIndexUUIDs"), "x")), 2u);
    json_t *s2 = json_object_get(machine, "s2");
    ASSERT_NE(s2, nullptr);
    // The manager's hold on its latest snapshot is written and that of worker-2 is not.
    EXPECT_EQ(json_object_size(json_object_get(s2, "owners")), 1u);
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(file.get(), "latestSnapshots"),
                                                   hmond_uuid_str(&hmond))),
                 "s2");

    // A record whose only holds are transient is left out.
    store(hmsm, "s3", new_snapshot(hmsm), 2);  // s2 keeps only its worker hold
    ASSERT_EQ(snapshot_manager_save(hmsm), 0);
    json_ptr later(parse(read_file(snapshot_path("Thing"))));
    json_t *m2 = json_object_get(json_object_get(later.get(), "snapshots"), hmond_uuid_str(&hmond));
    EXPECT_EQ(json_object_get(m2, "s2"), nullptr);
    // s1 is no longer the latest, but its client hold is a lasting one and keeps it in the file.
    EXPECT_NE(json_object_get(m2, "s1"), nullptr);
    EXPECT_NE(json_object_get(m2, "s3"), nullptr);
    // No temporary file may remain beside the real one once a save has returned.
    EXPECT_FALSE(std::filesystem::exists(snapshot_path("Thing") + ".tmp"));
}

TEST_F(Persistence, ALoadRestoresUuidsHoldsAndArrays)
{
    json_t *data = data_with(hmsm, {R"({"serial": 1, "location": "a"})", R"({"serial": 2})"});
    json_t *tags = snapshot_index_for_key(data, "tag");
    const char *key;
    json_t *o;
    // Files both objects under one tag, so that the load has an array of UUIDs to turn back into
    // objects.
    json_object_foreach(snapshot_index_for_key(data, "UUID"), key, o) json_object_add_as_array(tags, "both", o);
    store(hmsm, "s1", data, 0);
    hmsm->snapshot_generation = 5;
    ASSERT_NE(snapshot_lock(hmsm, nullptr, "s1", "client-1", "client"), nullptr);
    // Taken before the save, to be compared with what the second manager restores and later hands
    // out.
    std::string uuid1 = uuid_for_serial(hmsm, "1");
    ASSERT_EQ(snapshot_manager_save(hmsm), 0);

    hmond_snapshot_manager_t *again = restart();
    // A new manager starts with a UUID of its own. The load replaces it with the saved one, under
    // which the manager's hold on s1 is recorded.
    EXPECT_STRNE(again->manager_uuid_str, hmsm->manager_uuid_str);
    ASSERT_EQ(snapshot_manager_load(again), 0);
    EXPECT_TRUE(log_has("Re-index Thing snapshot\n"));
    EXPECT_STREQ(again->manager_uuid_str, hmsm->manager_uuid_str);
    EXPECT_EQ(again->snapshot_generation, 5);
    EXPECT_EQ(latest_uuid(again), "s1");
    json_ptr r = latest(again);
    json_t *loaded = json_object_get(r.get(), "snapshot");
    json_t *both = json_object_get(snapshot_index_for_key(loaded, "tag"), "both");
    ASSERT_EQ(json_array_size(both), 2u);
    // The rebuilt indices share the UUID index's objects.
    json_t *first = json_object_get(snapshot_index_for_key(loaded, "UUID"), uuid1.c_str());
    // Pointers are compared here, not contents: an equal copy would fail.
    EXPECT_EQ(json_object_get(snapshot_index_for_key(loaded, "serial"), "1"), first);
    // Either place in the array will do, as the test does not depend on the order in which the
    // objects were filed.
    EXPECT_TRUE(json_array_get(both, 0) == first || json_array_get(both, 1) == first);
    // The saved form of the index is removed once the real index has been rebuilt from it.
    EXPECT_EQ(json_object_get(loaded, "serialIndexUUIDs"), nullptr);

    // A known key gets its old UUID; the client can release its hold.
    json_ptr next(data_with(again, {R"({"serial": 1})"}));
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(snapshot_index_for_key(next.get(), "serial"), "1"),
                                                   "UUID")),
                 uuid1.c_str());
    // Success shows that the hold was restored with its owner and type; an unknown owner would
    // give EACCES.
    EXPECT_EQ(snapshot_release(again, nullptr, "s1", "client-1", "client"), 0);
}

// 2^62, the largest generation a load restores, loads as any other.
TEST_F(Persistence, TheLargestRestoredGenerationLoads)
{
    store(hmsm, "s1", data_with(hmsm, {R"({"serial": 1})"}), 0);
    // The cast comes first because shifting a plain int by 62 is undefined.
    hmsm->snapshot_generation = (int64_t)1 << 62;
    ASSERT_EQ(snapshot_manager_save(hmsm), 0);
    hmond_snapshot_manager_t *again = restart();
    ASSERT_EQ(snapshot_manager_load(again), 0);
    EXPECT_EQ(again->snapshot_generation, (int64_t)1 << 62);
    EXPECT_EQ(latest_uuid(again), "s1");
}

TEST_F(Persistence, RefusedFilesAreSetAsideAndTheManagerStartsEmpty)
{
    store(hmsm, "s1", data_with(hmsm, {R"({"serial": 1})"}), 0);
    ASSERT_EQ(snapshot_manager_save(hmsm), 0);
    // The valid text from which most of the cases below are made, each with one defect.
    std::string good = read_file(snapshot_path("Thing"));
    json_ptr g(parse(good));
    std::string uuid1 = uuid_for_serial(hmsm, "1");
    // Applies one change to a fresh deep copy of the valid file and returns its text, so no case
    // sees the change made by another.
    auto with = [&](const std::function<void(json_t *)> &change) {
        json_ptr copy(json_deep_copy(g.get()));
        change(copy.get());
        return dump(copy.get());
    };
    // The message is a part of the text the load must log. The version is that of the manager
    // doing the load; it is 1 except in the case that asks for 2.
    struct Case {
        std::string name, text, message;
        int version = 1;
    } cases[] = {
        {"torn", good.substr(0, good.size() / 2), "Failed to parse snapshot data from " + snapshot_path("Thing")},
        {"not json", "hello", "Failed to parse snapshot data from"},
        {"extra member", with([](json_t *f) { json_object_set_new(f, "extra", json_true()); }),
         "Malformed snapshot data in " + snapshot_path("Thing") + ": "},
        {"missing member", with([](json_t *f) { json_object_del(f, "keyMaps"); }), "Malformed snapshot data in"},
        {"wrong type", with([](json_t *f) { json_object_set_new(f, "snapshots", json_array()); }),
         "Malformed snapshot data in"},
        {"bad key map", with([](json_t *f) { json_object_set_new(json_object_get(f, "keyMaps"), "serial", json_integer(3)); }),
         "Malformed snapshot data in"},
        {"generation past 2^62",
         with([](json_t *f) { json_object_set_new(f, "generation", json_integer(((json_int_t)1 << 62) + 1)); }),
         "Malformed snapshot data in " + snapshot_path("Thing") + ": the generation is above 2^62"},
        {"other version", good,
         "Failed to load " + snapshot_path("Thing") + " for Thing: saved data is version 1, required version is 2", 2},
        {"dangling UUID", with([&](json_t *f) {
             json_t *rec = json_object_get(json_object_get(json_object_get(f, "snapshots"), hmond_uuid_str(&hmond)), "s1");
             // Serial 9 refers to an object the UUID index does not hold. The file has the right
             // shape, so it passes the checks on its members and fails only when the indices are
             // rebuilt.
             json_object_set_new(json_object_get(json_object_get(rec, "snapshot"), "serialIndexUUIDs"), "9",
                                 json_string("no-such-object"));
         }),
         "Failed to re-index Thing from " + snapshot_path("Thing")},
    };
    for (const auto &c : cases) {
        // Clears the file set aside by the case before, so that the count of one below belongs to
        // this case.
        for (const auto &f : set_aside_files())
            std::filesystem::remove(f);
        write_file(snapshot_path("Thing"), c.text);
        hmond_snapshot_manager_t *m = restart(c.version);
        // Remembered before the load, to show that a refused file does not leave its manager UUID
        // behind.
        std::string fresh = m->manager_uuid_str;
        EXPECT_EQ(snapshot_manager_load(m), -1) << c.name;
        EXPECT_TRUE(log_has(c.message)) << c.name << ": " << c.message;
        EXPECT_EQ(m->manager_uuid_str, fresh) << c.name;
        // Nothing may be kept from a file that is refused, however far the load got. The dangling
        // UUID is the hardest case, as the rest of that file is valid.
        EXPECT_EQ(latest_uuid(m), "") << c.name;
        EXPECT_EQ(json_object_size(json_object_get(m->key_maps_js, "serial")), 0u) << c.name;
        EXPECT_EQ(m->snapshot_generation, 0) << c.name;
        // The file was moved aside intact, so the next save cannot destroy it.
        EXPECT_FALSE(std::filesystem::exists(snapshot_path("Thing"))) << c.name;
        auto aside = set_aside_files();
        // Stops the test if there is no file, since the first entry is read next.
        ASSERT_EQ(aside.size(), 1u) << c.name;
        EXPECT_EQ(read_file(aside[0]), c.text) << c.name;
        EXPECT_TRUE(log_has("Moved snapshot file " + snapshot_path("Thing") + " aside to " + aside[0]));
        // Takes the manager out again, so that the cases do not pile up in hmond. The structure is
        // cleared after the destroy, which still needs its contents.
        snapshot_manager_destroy(m, B_FALSE);
        memset(m, 0, sizeof(*m));
        hmond.n_snapshot_mgrs--;
    }
    // A missing file is the first start: refused, nothing to move.
    hmond_snapshot_manager_t *m = restart();
    // The last case had its file moved aside, so there is none at this path now.
    EXPECT_EQ(snapshot_manager_load(m), -1);
    EXPECT_TRUE(log_has("Failed to open snapshot file " + snapshot_path("Thing") + " for reading\n"));
    (void)uuid1;
}

TEST_F(Persistence, MalformedRecordsAreDroppedAndTheRestIsUsed)
{
    store(hmsm, "s1", data_with(hmsm, {R"({"serial": 1})"}), 0);
    // The client's hold gets s1 written although s2 is the latest, so the file has two records to
    // work with.
    ASSERT_NE(snapshot_lock(hmsm, nullptr, "s1", "client-1", "client"), nullptr);
    store(hmsm, "s2", data_with(hmsm, {R"({"serial": 1})"}), 1);
    ASSERT_EQ(snapshot_manager_save(hmsm), 0);
    json_ptr f(parse(read_file(snapshot_path("Thing"))));
    json_t *machine = json_object_get(json_object_get(f.get(), "snapshots"), hmond_uuid_str(&hmond));
    // A record may carry members the load does not know, unlike the top level of the file, where
    // an extra member gets the whole file refused.
    json_object_set_new(json_object_get(machine, "s2"), "note", json_string("extra members are fine"));
    // A string where a number belongs makes this record malformed, although its client hold would
    // have kept it.
    json_object_set_new(json_object_get(machine, "s1"), "generation", json_string("one"));
    // This record has a UUID and nothing else.
    json_object_set_new(machine, "s9", json_pack("{s:s}", "UUID", "s9"));
    write_file(snapshot_path("Thing"), dump(f.get()));

    hmond_snapshot_manager_t *again = restart();
    // The load as a whole succeeds: a bad record costs that record alone, and the file is not
    // refused for it.
    ASSERT_EQ(snapshot_manager_load(again), 0);
    EXPECT_TRUE(log_has("Ignoring malformed snapshot s1 for " + std::string(hmond_uuid_str(&hmond)) + " in " +
                        snapshot_path("Thing") + ": "));
    EXPECT_TRUE(log_has("Ignoring malformed snapshot s9 for"));
    EXPECT_EQ(stored(again), 1u);
    EXPECT_EQ(latest_uuid(again), "s2");
}

// Key maps an earlier build wrote, when the conversion of device texts left
// a backslash as it stood: it wrote the device ex\pd0 as "ex\pd0", and
// both the byte 0xFF and the four characters \xff as "\xff"; and the build
// after it, which escaped the backslash but stored every key alike, added
// "ex\\pd0" for ex\pd0 beside the earlier key.
TEST_F(Persistence, KeyMapsOfAnEarlierFormKeepEachUuidThatNamesOneDevice)
{
    // The C++ raw string leaves backslashes alone, but JSON halves them: the text with two before
    // xff is the key \xff, and the one with four before pd0 is the key ex\\pd0. There is no
    // locationEscapedKeys object beside the location map, and that is what marks the earlier form.
    write_file(snapshot_path("Thing"), R"({"managerUUID": "00000000-0000-0000-0000-00000000f11e",
      "managerVersion": 1, "snapshots": {}, "latestSnapshots": {}, "generation": 3, "keyMaps": {
      "serial": {"7": "00000000-0000-0000-0000-0000000000a7"},
      "location": {"CPU0_DIMM_A0": "00000000-0000-0000-0000-0000000000a0",
                   "CPU0\\DIMM_A1": "00000000-0000-0000-0000-0000000000a1",
                   "/dev/smp/\\xff": "00000000-0000-0000-0000-0000000000a2",
                   "/dev/smp/ex\\pd0": "00000000-0000-0000-0000-0000000000a3",
                   "/dev/smp/ex\\\\pd0": "00000000-0000-0000-0000-0000000000a4",
                   "T\\x41": "00000000-0000-0000-0000-0000000000a5"}}})");
    // The texts are ordinary C++ literals, so "\\xff" is four characters and "\xff" is a single
    // byte.
    struct Device {
        const char *text;      // what the device reports
        const char *uuid;      // the UUID it keeps, or NULL for a new one
    } devices[] = {
        {"CPU0_DIMM_A0", "00000000-0000-0000-0000-0000000000a0"},
        {"CPU0\\DIMM_A1", "00000000-0000-0000-0000-0000000000a1"},
        {"/dev/smp/\\xff", nullptr},              // the four characters, or
        {"/dev/smp/\xff", nullptr},               // the byte: the key named either
        {"/dev/smp/ex\\pd0", "00000000-0000-0000-0000-0000000000a3"},
        {"/dev/smp/ex\\\\pd0", nullptr},          // not the UUID of ex\pd0 under its new key
        {"T\\x41", "00000000-0000-0000-0000-0000000000a5"},  // "\x41" was never a byte's escape
    };
    // Every object UUID in the file. A device that should get a new one must have none of these,
    // not even one stored under another key.
    const std::set<std::string> stored_uuids = {"00000000-0000-0000-0000-0000000000a7",
        "00000000-0000-0000-0000-0000000000a0", "00000000-0000-0000-0000-0000000000a1",
        "00000000-0000-0000-0000-0000000000a2", "00000000-0000-0000-0000-0000000000a3",
        "00000000-0000-0000-0000-0000000000a4", "00000000-0000-0000-0000-0000000000a5"};
    // Each device's UUID in a snapshot of all of them (and of serial 7).
    auto uuids = [&](hmond_snapshot_manager_t *m) {
        // Starts from empty data each time, so the UUIDs come from the manager's key maps and not
        // from objects added earlier.
        json_ptr data(new_snapshot(m));
        std::vector<std::string> out;
        for (const Device &d : devices) {
            json_t *o = json_pack("{s:o}", "location", json_text(d.text));
            EXPECT_EQ(snapshot_add_object(m, data.get(), o), 0) << d.text;
            // Adding the object gave it its UUID. The text is copied here, before the test's
            // reference to the object is dropped.
            out.push_back(json_string_value(json_object_get(o, "UUID")));
            json_decref(o);
        }
        // Serial 7 goes last, so it is the final element of the result and the devices keep their
        // positions. It shows that a map without any backslashes is carried over as well.
        json_t *o = json_pack("{s:i}", "serial", 7);
        EXPECT_EQ(snapshot_add_object(m, data.get(), o), 0);
        out.push_back(json_string_value(json_object_get(o, "UUID")));
        json_decref(o);
        return out;
    };

    hmond_snapshot_manager_t *first = restart();
    ASSERT_EQ(snapshot_manager_load(first), 0) << log_text();
    // The first key could stand for the byte or for the four characters. The second could be the
    // device ex\\pd0 as it stood, or ex\pd0 escaped. Neither is given to any device.
    for (const char *key : {"/dev/smp/\\xff", "/dev/smp/ex\\\\pd0"})
        EXPECT_TRUE(log_has(std::string("Not keeping key ") + key + " of the location key map in " +
                            snapshot_path("Thing") + ": as an earlier build wrote it, it could name two texts\n"))
            << key << "\n" << log_text();
    std::vector<std::string> got = uuids(first);
    // Runs over the devices only; the result has one more element, for serial 7, which is checked
    // after the loop.
    for (size_t i = 0; i < std::size(devices); i++) {
        if (devices[i].uuid != nullptr)
            EXPECT_EQ(got[i], devices[i].uuid) << devices[i].text;
        else
            EXPECT_EQ(stored_uuids.count(got[i]), 0u) << devices[i].text << " took " << got[i];
    }
    EXPECT_EQ(got.back(), "00000000-0000-0000-0000-0000000000a7");
    // All eight UUIDs differ, so no two devices were taken for one.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());

    // Saved in this form: keys with a backslash apart, written escaped; the
    // next start reads them as written and every device keeps its UUID.
    ASSERT_EQ(snapshot_manager_save(first), 0);
    json_ptr file(parse(read_file(snapshot_path("Thing"))));
    json_t *maps = json_object_get(file.get(), "keyMaps");
    const char *key;
    json_t *uuid;
    json_object_foreach(json_object_get(maps, "location"), key, uuid) EXPECT_EQ(strchr(key, '\\'), nullptr) << key;
    json_t *escaped = json_object_get(maps, "locationEscapedKeys");
    // The literal spells a key with two backslashes, the escaped form of the device's single one.
    EXPECT_STREQ(json_string_value(json_object_get(escaped, "CPU0\\\\DIMM_A1")), devices[1].uuid) << dump(maps);
    // The two devices that shared a key in the earlier form now have one each: the four characters
    // are written with a doubled backslash and the byte with a single one.
    EXPECT_STREQ(json_string_value(json_object_get(escaped, "/dev/smp/\\\\xff")), got[2].c_str()) << dump(maps);
    EXPECT_STREQ(json_string_value(json_object_get(escaped, "/dev/smp/\\xff")), got[3].c_str()) << dump(maps);
    // A single backslash before p is not the escaped form of any text, so the earlier key must not
    // come back in the new file.
    EXPECT_EQ(json_object_get(escaped, "/dev/smp/ex\\pd0"), nullptr) << dump(maps);
    hmond_snapshot_manager_t *second = restart();
    ASSERT_EQ(snapshot_manager_load(second), 0) << log_text();
    // This covers the newly made UUIDs too: what the first manager handed out is what the second
    // one finds.
    EXPECT_EQ(uuids(second), got);
}

TEST_F(Persistence, NothingIsReadOrWrittenWithoutAFolderOrForDependents)
{
    store(hmsm, "s1", new_snapshot(hmsm), 0);
    // Kept aside so that the folder can be put back below; the dependent manager's part of the
    // test needs it set.
    char *folder = hmond.snapshot_dir;
    hmond.snapshot_dir = nullptr;
    snapshot_manager_needs_save(hmsm);
    // The need for a save is still noted without a folder, while the save and the load both report
    // success and do nothing.
    EXPECT_EQ(hmsm->snapshot_needs_save, B_TRUE);
    EXPECT_EQ(snapshot_manager_save(hmsm), 0);
    EXPECT_EQ(snapshot_manager_load(hmsm), 0);
    hmond.snapshot_dir = folder;
    EXPECT_FALSE(std::filesystem::exists(snapshot_path("Thing")));

    const char *indices[] = {"UUID", "*source"};
    // The last argument makes this manager a dependent one. The folder is set again here, so what
    // follows is due to that alone.
    hmond_snapshot_manager_t *dep = add_manager("Summary", indices, 2, 1, true);
    store(dep, "d1", new_snapshot(dep), 0);
    snapshot_manager_needs_save(dep);
    // A dependent manager does not even note that it has something to save.
    EXPECT_EQ(dep->snapshot_needs_save, B_FALSE);
    EXPECT_EQ(snapshot_manager_save(dep), 0);
    write_file(snapshot_path("Summary"), "not even json");
    // Had the load opened this file, it would have refused it and moved it aside. Success, with
    // the text still in place, shows that the file was left alone.
    EXPECT_EQ(snapshot_manager_load(dep), 0);
    EXPECT_EQ(read_file(snapshot_path("Summary")), "not even json");
}

} // namespace
