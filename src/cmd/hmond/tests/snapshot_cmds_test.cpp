// The standard snapshot commands, called in process on a manager whose store
// the tests fill directly: the rows the builder makes, the selection rules
// and their errors, list, get, summary and diff answers, holds, snapshot
// descriptions, the update interval and the overlay. After every command the
// store must hold no worker hold: a handler releases what it obtained.

#include "snapshot_test_support.h"

#include <errno.h>
#include <plat_port.h>

using namespace snapshot_test;

namespace {

// A worker record good enough for a handler: URL, UUID and error stack.
struct TestWorker {
    hmond_worker_t w{};
    TestWorker()
    {
        // The handlers reach the daemon state through the worker, so it must point at the same
        // global the fixture's manager lives in.
        w.hmond = &hmond;
        w.url = strdup("inproc://worker.7");
        // Handlers take their holds under this UUID. It is duplicated, like the URL, because the
        // destructor frees both.
        w.worker_uuid_str = strdup("0000aaaa-0000-4000-8000-00000000worker");
        init_error_stack(&w.error_stack);
    }
    ~TestWorker()
    {
        destroy_error_stack(&w.error_stack);
        free(w.url);
        free(w.worker_uuid_str);
    }
};

// What one command left: the answer object and the error stack, newest first.
struct Result {
    // Owns the answer. What response() and member() return is borrowed from it, so those pointers
    // are good only as long as the Result lives.
    json_ptr answer;
    std::vector<std::pair<int, std::string>> errors;

    // The newest error decides, and 0 stands for an empty stack. Tests that care about older
    // errors look into the vector.
    int code() const { return errors.empty() ? 0 : errors.front().first; }
    std::string text() const { return errors.empty() ? "" : errors.front().second; }
    json_t *response() const { return json_object_get(answer.get(), "response"); }
    json_t *member(const char *name) const { return json_object_get(answer.get(), name); }
};

// Gives each test a manager named Thing without an update thread, so a snapshot appears only when
// the test stores one. run() builds a request, calls the handler directly, copies out the answer
// and errors, and then checks the store for worker holds that were left behind.
class Cmds : public SnapshotTest {
protected:
    void SetUp() override
    {
        SnapshotTest::SetUp();
        hmsm = add_manager("Thing");
    }

    // Calls fn as a worker would and returns what it left. The worker exists only for this call,
    // so its errors are copied into the Result before it goes.
    Result run(cmd_processor_t fn, const std::string &args = "{}", json_t *data = nullptr)
    {
        TestWorker tw;
        // The "o" format takes over the reference, hence release(): keeping the smart pointer
        // would free the arguments twice.
        json_ptr request(json_pack("{s:s,s:o}", "cmd", "test", "args", parse(args).release()));
        if (data != nullptr)
            json_object_set(request.get(), "data", data);
        Result r;
        r.answer.reset(json_object());
        fn(&tw.w, hmsm, request.get(), r.answer.get());
        for (hmond_error_t *e = tw.w.error_stack.errors; e != nullptr; e = e->next)
            r.errors.emplace_back(e->error_code, e->error_string);
        // Checked after failures as well as successes, so an error path that forgets to release
        // its snapshot fails here, in whichever test meets it.
        EXPECT_EQ(worker_holds(), 0u) << "a worker hold outlived the command";
        return r;
    }

    // Holds of type "worker" anywhere in the store.
    size_t worker_holds()
    {
        // The lock matters because the waiting diff test calls this from a second thread while a
        // command is working on the store.
        snapshot_internal::mutex_guard lock(&hmsm->mutex);
        size_t n = 0;
        const char *machine, *uuid, *owner;
        json_t *records, *record, *owner_js;
        // The store nests by machine, then snapshot UUID, then owner, so three loops reach the
        // single holds.
        json_object_foreach(hmsm->snapshots_js, machine, records) {
            json_object_foreach(records, uuid, record) {
                json_object_foreach(json_object_get(record, "owners"), owner, owner_js) {
                    n += strcmp(snapshot_internal::owner_type(owner_js), "worker") == 0;
                }
            }
        }
        return n;
    }

    // Returns a copy of the owners of one snapshot, or null when there is no such snapshot;
    // json_object_size then gives 0. A null machine means the local one.
    json_ptr owners_of(const char *snapshot, const char *machine = nullptr)
    {
        json_t *record = snapshot_for_uuid(hmsm, machine, snapshot);
        // The copy is made while the store is still locked, so it can't change under the test
        // later on.
        json_ptr owners(json_deep_copy(json_object_get(record, "owners")));
        // snapshot_for_uuid returns with the manager's mutex held when it finds the record, and
        // not held otherwise. Unlocking without a record would release a mutex this thread doesn't
        // own.
        if (record != nullptr)
            pthread_mutex_unlock(&hmsm->mutex);
        return owners;
    }

    // Data with two objects; "tag" maps "red" to both and "blue" to the first.
    json_t *two_objects(const char *second_location = "B")
    {
        // Only the first object has a colour, and colour is not an index of Thing, which lets
        // tests tell a mere member from an index.
        json_t *data = data_with(hmsm, {R"({"serial": 1, "location": "A", "slot": "s1", "colour": "green"})",
                                        std::string(R"({"serial": 2, "location": ")") + second_location +
                                            R"(", "slot": "s2"})"});
        json_t *tags = snapshot_index_for_key(data, "tag");
        json_t *first = json_object_get(snapshot_index_for_key(data, "serial"), "1");
        json_t *second = json_object_get(snapshot_index_for_key(data, "serial"), "2");
        // Each tag maps to an array even when it holds one object: "red" becomes [1, 2] and "blue"
        // becomes [1], by serial. The other indices map a key straight to its object.
        json_object_add_as_array(tags, "red", first);
        json_object_add_as_array(tags, "red", second);
        json_object_add_as_array(tags, "blue", first);
        return data;
    }

    hmond_snapshot_manager_t *hmsm = nullptr;
};

// ---- The rows ---------------------------------------------------------------

std::vector<std::string> args_of(const char **list)
{
    std::vector<std::string> out;
    // Argument lists end with a null entry; a null list counts as empty.
    for (const char **a = list; a != nullptr && *a != nullptr; a++)
        out.push_back(*a);
    return out;
}

const hmond_cmd_t *row_named(const hmond_cmd_t *table, const std::string &name)
{
    // A table ends with the row whose cmd is null, so the search needs no length.
    for (const hmond_cmd_t *r = table; r->cmd != nullptr; r++)
        if (name == r->cmd)
            return r;
    return nullptr;
}

// Checks the whole generated table for each noun with texts of its own: names, descriptions,
// order, flags and the closing row.
TEST(Rows, NamesAndDescriptionsOfEveryNoun)
{
    struct Case {
        const char *noun;
        std::vector<std::string> descs;
    };
    // The texts are compared letter for letter and can't be derived from the noun: "Disk" asks for
    // "Disk snapshot summary" but "index of disks", and "TopoNode" turns into "topology node".
    // VitalsObject has nine texts where the others have eleven.
    const std::vector<Case> cases = {
        {"DIMM",
         {"Retrieve index of DIMM nodes", "Retrieve details of DIMM node(s)", "Retrieve DIMM snapshot summary",
          "Generate a diff betwen DIMM snapshots", "Retrieve list of DIMM node snapshots",
          "Retrieve DIMM node snapshot state", "Hold DIMM node snapshot", "Release DIMM node snapshot",
          "Set DIMM node snapshot update interval (seconds)", "Set DIMM snapshot overlay",
          "Clear DIMM snapshot overlay"}},
        {"Disk",
         {"Retrieve index of disks", "Retrieve details of disk(s)", "Retrieve Disk snapshot summary",
          "Generate a diff betwen disk snapshots", "Retrieve list of disk snapshots", "Retrieve disk snapshot state",
          "Hold disk snapshot", "Release disk snapshot", "Set disk snapshot update interval (seconds)",
          "Set disk snapshot overlay", "Clear disk snapshot overlay"}},
        {"ExpanderDevice",
         {"Retrieve index of Expander nodes", "Retrieve details of Expander node(s)",
          "Retrieve expander snapshot summary", "Generate a diff betwen expander snapshots",
          "Retrieve list of Expander node snapshots", "Retrieve Expander node snapshot state",
          "Hold Expander node snapshot", "Release Expander node snapshot",
          "Set Expander node snapshot update interval (seconds)", "Set expander snapshot overlay",
          "Clear expander snapshot overlay"}},
        {"TopoNode",
         {"Retrieve index of topology nodes", "Retrieve details of topology node(s)",
          "Retrieve topology node snapshot summary", "Generate a diff betwen topology snapshots",
          "Retrieve list of topology node snapshots", "Retrieve topology node snapshot state",
          "Hold topology node snapshot", "Release topology node snapshot",
          "Set topology node snapshot update interval (seconds)", "Set topology node snapshot overlay",
          "Clear topology node snapshot overlay"}},
        {"NetworkObject",
         {"Retrieve index of network objects", "Retrieve details of network object(s)",
          "Retrieve network object snapshot summary", "Generate a diff betwen network object snapshots",
          "Retrieve list of network object snapshots", "Retrieve network object snapshot state",
          "Hold network object snapshot", "Release network object snapshot",
          "Set network object snapshot update interval (seconds)", "Set network object snapshot overlay",
          "Clear network object snapshot overlay"}},
        {"VitalsObject",
         {"Retrieve index of all vitals objects", "Retrieve details of vitals object(s)",
          "Retrieve vitals snapshot summary", "Generate a diff betwen vitals snapshots",
          "Retrieve list of all vitals snapshots", "Retrieve vitals snapshot state", "Hold vitals snapshot",
          "Release vitalsm health snapshot", "Set vitals object snapshot update interval (seconds)"}},
    };
    // The words before and after the noun, in row order: {"list", "s"} with Disk gives listDisks,
    // and {"get", "Summary"} gives getDiskSummary. The position here must agree with the
    // SNAPSHOT_CMD_ constants, which index the same rows.
    const char *forms[][2] = {{"list", "s"},         {"get", ""},          {"get", "Summary"},
                              {"diff", "Snapshots"}, {"list", "Snapshots"}, {"get", "Snapshot"},
                              {"hold", "Snapshot"},  {"release", "Snapshot"}, {"set", "UpdateInterval"},
                              {"set", "Overlay"},    {"clear", "Overlay"}};
    const char *indices[] = {"UUID", "*name"};
    for (const Case &c : cases) {
        hmond_cmd_t *rows = snapshot_cmd_rows(c.noun, indices, 2, nullptr, nullptr);
        ASSERT_NE(rows, nullptr);
        size_t n = 0;
        for (; rows[n].cmd != nullptr; n++) {
            // Stops a table that is too long before descs[n] and forms[n] are read past their
            // ends. A table that is too short is caught by the count after the loop.
            ASSERT_LT(n, c.descs.size()) << c.noun;
            EXPECT_EQ(rows[n].cmd, std::string(forms[n][0]) + c.noun + forms[n][1]);
            EXPECT_EQ(rows[n].desc, c.descs[n]);
            EXPECT_TRUE(rows[n].public_cmd);
            // Only the commands that change the manager's settings need authority: the update
            // interval and the two overlay rows, which come last. Hold and release come before
            // them and need none.
            EXPECT_EQ(rows[n].authority_required, n >= SNAPSHOT_CMD_SET_UPDATE_INTERVAL ? B_TRUE : B_FALSE)
                << rows[n].cmd;
            // A fresh row belongs to no manager; the link is made when a plug-in is loaded.
            EXPECT_EQ(rows[n].hmsm, nullptr);
        }
        EXPECT_EQ(n, c.descs.size()) << c.noun;
        EXPECT_EQ(rows[n].fn, nullptr);
    }
    // The vitals manager has no overlay commands at all.
    hmond_cmd_t *vitals = snapshot_cmd_rows("VitalsObject", indices, 2, nullptr, nullptr);
    EXPECT_EQ(row_named(vitals, "setVitalsObjectOverlay"), nullptr);
    EXPECT_EQ(row_named(vitals, "clearVitalsObjectOverlay"), nullptr);
}

// Compares the argument lists as ordered vectors, so a moved argument fails just like a missing
// one.
TEST(Rows, ArgumentsFollowTheIndexList)
{
    // The star is a mark for the builder and not part of the name: "*diskID" yields the arguments
    // diskID and diskIDRegEx.
    const char *disk[] = {"UUID", "*diskID", "device", "address", "attachedAddress"};
    hmond_cmd_t *rows = snapshot_cmd_rows("Disk", disk, 5, nullptr, nullptr);
    using V = std::vector<std::string>;
    // The arguments that choose a snapshot. List, get and summary start with them in this order,
    // while diff and hold have orders of their own.
    const V selection = {"<String>machineUUID", "<String>snapshotUUID", "<Bool>refreshCache", "<Bool>waitForUpdate",
                         "<Int>timeout"};
    // Takes its first list by value, so selection stays unchanged for the next row that extends
    // it.
    auto plus = [](V a, const V &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char *cmd;
        V req, opt;
        cmd_processor_t fn;
    };
    // The get row has one exact argument per index and then the expressions. For Disk, UUID has no
    // expression form, so five indices give five exact arguments and four expressions, 14 optional
    // arguments with the selection.
    const std::vector<Case> cases = {
        {"listDisks", {}, plus(selection, {"<String>index"}), cmd_snapshot_list},
        {"getDisk",
         {},
         plus(selection, {"<String>UUID", "<String>diskID", "<String>device", "<String>address",
                          "<String>attachedAddress", "<String>diskIDRegEx", "<String>deviceRegEx",
                          "<String>addressRegEx", "<String>attachedAddressRegEx"}),
         cmd_snapshot_get},
        {"getDiskSummary", {}, selection, cmd_snapshot_summary},
        {"diffDiskSnapshots",
         {},
         {"<String>snapshot1UUID", "<String>machine1UUID", "<String>machine2UUID", "<String>snapshot2UUID",
          "<String>index", "<Bool>refreshCache", "<Bool>waitForUpdate", "<Int>timeout"},
         cmd_snapshot_diff},
        {"listDiskSnapshots", {}, {"<String>machineUUID"}, cmd_snapshot_info_list},
        {"getDiskSnapshot", {}, {"<String>machineUUID", "<String>snapshotUUID"}, cmd_snapshot_info_get},
        {"holdDiskSnapshot",
         {"<String>ownerUUID"},
         {"<Bool>refreshCache", "<Bool>waitForUpdate", "<String>machineUUID", "<String>snapshotUUID",
          "<Int>timeout"},
         cmd_snapshot_hold},
        {"releaseDiskSnapshot", {"<String>snapshotUUID", "<String>ownerUUID"}, {"<String>machineUUID"},
         cmd_snapshot_release},
        {"setDiskUpdateInterval", {"<Int>updateInterval"}, {"<Bool>persistent"}, cmd_snapshot_set_update_interval},
        {"setDiskOverlay", {}, {"<Bool>overlayOnly"}, cmd_snapshot_set_overlay},
        {"clearDiskOverlay", {}, {}, cmd_snapshot_clear_overlay},
    };
    for (const Case &c : cases) {
        const hmond_cmd_t *row = row_named(rows, c.cmd);
        ASSERT_NE(row, nullptr) << c.cmd;
        EXPECT_EQ(args_of(row->req_args), c.req) << c.cmd;
        EXPECT_EQ(args_of(row->opt_args), c.opt) << c.cmd;
        EXPECT_EQ(row->fn, c.fn) << c.cmd;
    }
    // The vitals get row takes "UUIDRegEx" ahead of the other expressions.
    const char *vitals[] = {"UUID", "*sensor", "*dimm"};
    // Three indices here give three expressions as well, because UUID is included for this noun.
    const hmond_cmd_t *get = row_named(snapshot_cmd_rows("VitalsObject", vitals, 3, nullptr, nullptr),
                                       "getVitalsObject");
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(args_of(get->opt_args), plus(selection, {"<String>UUID", "<String>sensor", "<String>dimm",
                                                       "<String>UUIDRegEx", "<String>sensorRegEx",
                                                       "<String>dimmRegEx"}));
}

// Never called: its address only shows which handler a row ended up with.
void own_handler(hmond_worker_t *, hmond_snapshot_manager_t *, json_t *, json_t *) {}

// An override replaces the handler of a standard row and adds arguments to it; a manager's own
// rows are placed after the standard ones.
TEST(Rows, OverridesAndOwnRows)
{
    const char *dimm[] = {"UUID", "*location"};
    const char *include_regs[] = {"<Bool>includeRegs", nullptr};
    // Zeroed entries mean no override, so the list row below must still have the standard handler.
    snapshot_cmd_override_t overrides[SNAPSHOT_N_CMDS] = {};
    overrides[SNAPSHOT_CMD_GET] = {own_handler, include_regs};
    overrides[SNAPSHOT_CMD_SUMMARY] = {own_handler, include_regs};
    const char *none[] = {nullptr};
    // Own rows are passed as a table too and need the same closing row with a null cmd.
    hmond_cmd_t own[] = {{"getDIMMFaultInjectionMethods", "Own row", none, none, B_TRUE, B_TRUE, own_handler, nullptr},
                         {nullptr, nullptr, nullptr, nullptr, B_FALSE, B_FALSE, nullptr, nullptr}};
    hmond_cmd_t *rows = snapshot_cmd_rows("DIMM", dimm, 2, overrides, own);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows[SNAPSHOT_CMD_GET].fn, own_handler);
    EXPECT_EQ(args_of(rows[SNAPSHOT_CMD_GET].opt_args).back(), "<Bool>includeRegs");
    // Positions 0 to 4 are the selection arguments, 5 is UUID, 6 is location and 7 its expression.
    // The override's argument is added after all of them and so comes last.
    EXPECT_EQ(args_of(rows[SNAPSHOT_CMD_GET].opt_args).at(6), "<String>location");
    EXPECT_EQ(args_of(rows[SNAPSHOT_CMD_GET].opt_args).at(7), "<String>locationRegEx");
    EXPECT_EQ(args_of(rows[SNAPSHOT_CMD_SUMMARY].opt_args).back(), "<Bool>includeRegs");
    EXPECT_EQ(rows[SNAPSHOT_CMD_LIST].fn, cmd_snapshot_list);
    // The first own row takes the index right after the standard commands, so the constants still
    // find the standard rows, and the table is closed again behind it.
    EXPECT_STREQ(rows[SNAPSHOT_N_CMDS].cmd, "getDIMMFaultInjectionMethods");
    EXPECT_EQ(rows[SNAPSHOT_N_CMDS].authority_required, B_TRUE);
    EXPECT_EQ(rows[SNAPSHOT_N_CMDS + 1].cmd, nullptr);
    // A noun without texts of its own gets descriptions in the same words.
    hmond_cmd_t *test = snapshot_cmd_rows("Gadget", dimm, 2, nullptr, nullptr);
    // The builder accepts a noun it has no texts for and puts the noun itself into name and
    // description.
    EXPECT_STREQ(test[SNAPSHOT_CMD_HOLD].cmd, "holdGadgetSnapshot");
    EXPECT_STREQ(test[SNAPSHOT_CMD_HOLD].desc, "Hold Gadget snapshot");
    EXPECT_STREQ(test[SNAPSHOT_CMD_CLEAR_OVERLAY].cmd, "clearGadgetOverlay");
}

// ---- Selection ----------------------------------------------------------------

TEST_F(Cmds, SelectionContradictionsHoldNothing)
{
    store(hmsm, "s1", two_objects());
    struct Case {
        cmd_processor_t fn;
        const char *args;
        const char *text;
    };
    // Where several pairs clash, the order of the checks shows: hold is given all three choices
    // and reports snapshotUUID with refreshCache. An exact key and an expression also count as two
    // indices, even for the same index, as with slot and slotRegEx.
    const std::vector<Case> cases = {
        {cmd_snapshot_list, R"({"snapshotUUID": "s1", "refreshCache": true})",
         "snapshotUUID and refreshCache are mutually exclusive"},
        {cmd_snapshot_get, R"({"snapshotUUID": "s1", "waitForUpdate": true})",
         "snapshotUUID and waitForUpdate are mutually exclusive"},
        {cmd_snapshot_summary, R"({"refreshCache": true, "waitForUpdate": true})",
         "refreshCache and waitForUpdate are mutually exclusive"},
        {cmd_snapshot_hold, R"({"ownerUUID": "c1", "snapshotUUID": "s1", "refreshCache": true, "waitForUpdate": true})",
         "snapshotUUID and refreshCache are mutually exclusive"},
        {cmd_snapshot_get, R"({"serial": "1", "locationRegEx": "A"})", "Only one index may be specified"},
        {cmd_snapshot_get, R"({"slot": "s1", "slotRegEx": "s"})", "Only one index may be specified"},
        {cmd_snapshot_diff, R"({"refreshCache": true, "snapshot2UUID": "s1", "waitForUpdate": true})",
         "snapshot2UUID and refreshCache are mutually exclusive"},
        {cmd_snapshot_diff, R"({"refreshCache": true, "waitForUpdate": true})",
         "refreshCache and waitForUpdate are mutually exclusive"},
        {cmd_snapshot_diff, R"({"waitForUpdate": true, "snapshot2UUID": "s1"})",
         "snapshot2UUID and waitForUpdate are mutually exclusive"},
        {cmd_snapshot_diff, R"({"index": "colour"})", "Unknown Thing index 'colour' requested"},
    };
    for (const Case &c : cases) {
        Result r = run(c.fn, c.args);
        EXPECT_EQ(r.code(), EINVAL) << c.args;
        EXPECT_EQ(r.text(), c.text) << c.args;
        EXPECT_EQ(r.errors.size(), 1u) << c.args;
        EXPECT_EQ(r.response(), nullptr);
        // The one owner left must be the manager. For hold this also proves that client c1 was not
        // entered before the arguments were checked.
        EXPECT_EQ(json_object_size(owners_of("s1").get()), 1u) << c.args;  // the manager's hold only
    }
}

// Covers a snapshot that can't be obtained: with timeout 0 the answer is ENOENT at once, with
// timeout 1 the command waits a second and answers ETIMEDOUT.
TEST_F(Cmds, ObtainFailures)
{
    struct Case {
        cmd_processor_t fn;
        const char *args;
        int code;
        const char *text;
    };
    // No snapshot yet: a selection without waiting fails at once.
    const std::vector<Case> empty = {
        {cmd_snapshot_list, R"({"timeout": 0})", ENOENT, "No Thing snapshot exists"},
        {cmd_snapshot_summary, R"({"timeout": 0, "snapshotUUID": "gone"})", ENOENT,
         "No Thing snapshot with UUID gone exists"},
        {cmd_snapshot_hold, R"({"ownerUUID": "c1", "timeout": 0})", ENOENT, "Failed to obtain Thing snapshot"},
        {cmd_snapshot_get, R"({"timeout": 1, "waitForUpdate": true})", ETIMEDOUT,
         "Failed to obtain Thing snapshot, timed out"},
        {cmd_snapshot_hold, R"({"ownerUUID": "c1", "timeout": 1})", ETIMEDOUT,
         "Failed to obtain Thing snapshot, timed out"},
    };
    for (const Case &c : empty) {
        Result r = run(c.fn, c.args);
        EXPECT_EQ(r.code(), c.code) << c.args;
        EXPECT_EQ(r.text(), c.text) << c.args;
        EXPECT_EQ(r.response(), nullptr) << c.args;
        EXPECT_EQ(r.member("snapshotUUID"), nullptr) << c.args;
    }
    store(hmsm, "s1", two_objects());
    // The diff names which side failed. In the waiting case it already holds s1 as its first
    // snapshot when the second one times out, so it has a hold to give back. Snapshots of the
    // local machine don't satisfy a request for "peer".
    const std::vector<Case> stored = {
        {cmd_snapshot_diff, R"({"snapshot1UUID": "old"})", ENOENT, "No 1st Thing snapshot with UUID old exists"},
        {cmd_snapshot_diff, R"({"snapshot2UUID": "gone"})", ENOENT, "No 2nd Thing snapshot with UUID gone exists"},
        {cmd_snapshot_diff, R"({"waitForUpdate": true, "timeout": 1})", ETIMEDOUT,
         "Failed to obtain 2nd Thing snapshot, timed out"},
        {cmd_snapshot_list, R"({"machineUUID": "peer", "timeout": 0})", ENOENT, "No Thing snapshot exists"},
    };
    for (const Case &c : stored) {
        Result r = run(c.fn, c.args);
        EXPECT_EQ(r.code(), c.code) << c.args;
        EXPECT_EQ(r.text(), c.text) << c.args;
    }
    // After all four failures only the manager's hold may be left on s1.
    EXPECT_EQ(json_object_size(owners_of("s1").get()), 1u);
}

// A record can exist without a "snapshot" member. The commands find it but must refuse it, and
// still drop the hold they took to look at it.
TEST_F(Cmds, RecordWithoutDataIsRefused)
{
    // The record is packed by hand because the usual helper would put data in. It names the
    // manager as owner, as a stored latest snapshot must, and the reference that comes back is
    // dropped at once.
    json_decref(snapshot_update_latest(hmsm, nullptr, "bare",
                                       json_pack("{s:s,s:{s:{s:s,s:s,s:s}},s:s,s:[],s:i}", "UUID", "bare", "owners",
                                                 hmsm->manager_uuid_str, "UUID", hmsm->manager_uuid_str, "lockTime",
                                                 "t", "type", "snapshotManager", "timeStamp", "t", "errors",
                                                 "generation", 3)));
    for (cmd_processor_t fn : {cmd_snapshot_list, cmd_snapshot_get, cmd_snapshot_summary}) {
        Result r = run(fn);
        EXPECT_EQ(r.code(), EINVAL);
        EXPECT_EQ(r.text(), "No Thing data is available");
    }
    // Hold enters the client before it sees that the data is missing, so it must take that entry
    // out again; the owner count below shows it.
    Result hold = run(cmd_snapshot_hold, R"({"ownerUUID": "c1"})");
    EXPECT_EQ(hold.text(), "No Thing data is available");
    EXPECT_EQ(json_object_size(owners_of("bare").get()), 1u);  // the client's hold was dropped again
    Result diff = run(cmd_snapshot_diff);
    // Both sides of this diff are the same bare record, and the first side is the one reported.
    EXPECT_EQ(diff.text(), "No 1st Thing snapshot data is available");
}

// ---- List, get, summary -------------------------------------------------------

boolean_t reject_all(json_t *, json_t *, json_t *, void *arg)
{
    (*static_cast<int *>(arg))++;
    // False leaves the object out. The count kept through arg shows how often the filter was
    // asked.
    return B_FALSE;
}

// Keeps the object with serial 2. A missing serial reads as 0 and is left out.
boolean_t serial_two(json_t *, json_t *, json_t *value, void *)
{
    return json_integer_value(json_object_get(value, "serial")) == 2 ? B_TRUE : B_FALSE;
}

TEST_F(Cmds, ListKeysOfOneIndex)
{
    json_t *data = two_objects();
    // The UUID is copied into a string before the data is handed to the store.
    std::string uuid1 = json_string_value(json_object_get(
        json_object_get(snapshot_index_for_key(data, "serial"), "1"), "UUID"));
    store(hmsm, "s1", data, 4);
    // Without an index the list returns the keys of the UUID index, of which there is one per
    // object.
    Result all = run(cmd_snapshot_list);
    ASSERT_EQ(all.code(), 0) << all.text();
    EXPECT_EQ(json_array_size(all.response()), 2u);
    EXPECT_STREQ(json_string_value(all.member("snapshotUUID")), "s1");
    EXPECT_EQ(json_integer_value(all.member("snapshotGeneration")), 4);
    EXPECT_TRUE(json_is_string(all.member("snapshotTime")));
    // The members come in the order the answer is built.
    const char *first_member = json_object_iter_key(json_object_iter(all.answer.get()));
    EXPECT_STREQ(first_member, "snapshotUUID");
    bool has_uuid1 = false;
    size_t i;
    json_t *key;
    // Looks for the UUID anywhere in the array, since UUIDs are generated and the test doesn't fix
    // their order.
    json_array_foreach(all.response(), i, key) has_uuid1 |= uuid1 == json_string_value(key);
    EXPECT_TRUE(has_uuid1);

    EXPECT_EQ(dump(run(cmd_snapshot_list, R"({"index": "location"})").response()), R"(["A","B"])");
    // Two keys although they cover three entries: the list gives the keys of an index, not the
    // objects behind them.
    EXPECT_EQ(dump(run(cmd_snapshot_list, R"({"index": "tag", "snapshotUUID": "s1"})").response()),
              R"(["red","blue"])");
    Result unknown = run(cmd_snapshot_list, R"({"index": "colour"})");
    EXPECT_EQ(unknown.code(), EINVAL);
    EXPECT_EQ(unknown.text(), "Unknown Thing index 'colour' requested");
    // A refused index leaves the answer without the snapshot's description, so a caller never sees
    // a UUID next to an error.
    EXPECT_EQ(unknown.member("snapshotUUID"), nullptr);

    TestWorker tw;
    int calls = 0;
    json_ptr request(parse(R"({"args": {"index": "serial"}})"));
    json_ptr answer(json_object());
    // Called directly because run() has no place for a filter; the check for leftover worker holds
    // is therefore repeated by hand below.
    snapshot_list_filtered(&tw.w, hmsm, request.get(), answer.get(), reject_all, &calls);
    EXPECT_EQ(tw.w.error_stack.errors, nullptr);
    EXPECT_EQ(dump(json_object_get(answer.get(), "response")), "[]");
    // Asked once for each of the two serial keys. Rejecting all of them gives an empty array and
    // no error.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(worker_holds(), 0u);
}

// The index name is valid for the manager, but this snapshot's data lacks it. That gives another
// error than an unknown name, and list and get word it differently.
TEST_F(Cmds, ListOfAnIndexMissingFromTheData)
{
    json_t *data = two_objects();
    // The data stores an index under its name plus "Index", so deleting slotIndex removes the slot
    // index alone.
    json_object_del(data, "slotIndex");
    store(hmsm, "s1", data);
    Result r = run(cmd_snapshot_list, R"({"index": "slot"})");
    EXPECT_EQ(r.code(), EINVAL);
    EXPECT_EQ(r.text(), "No slot index is available for Thing");
    Result g = run(cmd_snapshot_get, R"({"slot": "s1"})");
    EXPECT_EQ(g.text(), "No Thing slot index is available");
}

TEST_F(Cmds, GetByKeyExpressionOrAll)
{
    json_t *data = two_objects();
    // Borrowed from data and compared by address later, which works as long as s1 stays in the
    // store.
    json_t *first = json_object_get(snapshot_index_for_key(data, "serial"), "1");
    store(hmsm, "s1", data);
    // The serials column writes the shape of the answer as text: "obj:2" is a single object, "1,2"
    // an array of objects, and "[1,2]" an array holding one array.
    struct Case {
        const char *args;
        int code;
        const char *text;       // the error text, or "" on success
        const char *serials;    // the serials of the answer, in order; "obj" marks a single object
    };
    // At 2000 characters this is meant to be longer than the platform's expression compiler
    // accepts.
    const std::string long_expression(2000, 'A');
    // An exact key returns the index value as it stands: an object for location, an array for tag.
    // An expression collects the values of the matching keys, so "^r" matches the one key "red"
    // and gives its array inside another. An expression that doesn't compile, such as "([", is
    // answered like one that matches nothing.
    const std::vector<Case> cases = {
        {R"({"location": "B"})", 0, "", "obj:2"},
        {R"({"serial": "1"})", 0, "", "obj:1"},
        {R"({"tag": "red"})", 0, "", "1,2"},
        {R"({"tag": "blue"})", 0, "", "1"},
        {R"({"locationRegEx": "^[AB]$"})", 0, "", "1,2"},
        {R"({"slotRegEx": "2"})", 0, "", "2"},
        {R"({"tagRegEx": "^r"})", 0, "", "[1,2]"},
        {"{}", 0, "", "1,2"},
        {R"({"location": "C"})", ENOENT, "No Thing with key 'C' was found", ""},
        {R"({"locationRegEx": "^Z"})", ENOENT, "No Thing(s) matching regex '^Z' were found", ""},
        {R"({"locationRegEx": "(["})", ENOENT, "No Thing(s) matching regex '([' were found", ""},
    };
    for (const Case &c : cases) {
        Result r = run(cmd_snapshot_get, c.args);
        EXPECT_EQ(r.code(), c.code) << c.args;
        EXPECT_EQ(r.text(), c.text) << c.args;
        if (c.code != 0) {
            EXPECT_EQ(r.response(), nullptr) << c.args;
            // A failed get has no response to render, so the remaining checks are for successes
            // only.
            continue;
        }
        std::string got;
        json_t *resp = r.response();
        auto serial_of = [](json_t *o) { return std::to_string(json_integer_value(json_object_get(o, "serial"))); };
        // Tells an exact match on a unique index from a list of length one, which would otherwise
        // print the same serial.
        if (json_is_object(resp)) {
            got = "obj:" + serial_of(resp);
        } else {
            size_t i;
            json_t *v;
            json_array_foreach(resp, i, v) {
                got += (i > 0 ? "," : "");
                // A nested array comes from an index whose values are arrays; the brackets keep
                // its members apart from the neighbouring matches.
                if (json_is_array(v)) {
                    got += "[";
                    for (size_t j = 0; j < json_array_size(v); j++)
                        got += (j > 0 ? "," : "") + serial_of(json_array_get(v, j));
                    got += "]";
                } else {
                    got += serial_of(v);
                }
            }
        }
        EXPECT_EQ(got, c.serials) << c.args;
        EXPECT_STREQ(json_string_value(r.member("snapshotUUID")), "s1") << c.args;
        // The first member set is the response.
        EXPECT_STREQ(json_object_iter_key(json_object_iter(r.answer.get())), "response") << c.args;
    }
    // The answer shares the stored object rather than copying it.
    Result exact = run(cmd_snapshot_get, R"({"serial": "1"})");
    // Comparing addresses, not contents: a copy would be equal in value and still fail here.
    EXPECT_EQ(exact.response(), first);
    // An expression too long for the platform matches nothing.
    Result too_long = run(cmd_snapshot_get, "{\"locationRegEx\": \"" + long_expression + "\"}");
    // Only the code is checked: the command must treat the failure as no match, with ENOENT, and
    // not stop the daemon.
    EXPECT_EQ(too_long.code(), ENOENT);

    // The filter applies to the whole list only.
    TestWorker tw;
    json_ptr answer(json_object());
    // With no key given the filter sees both objects and keeps the one with serial 2. The parsed
    // request is a temporary that lives until the call has returned.
    snapshot_get_filtered(&tw.w, hmsm, parse(R"({"args": {}})").get(), answer.get(), serial_two, nullptr);
    EXPECT_EQ(json_array_size(json_object_get(answer.get(), "response")), 1u);
    json_ptr keyed(json_object());
    snapshot_get_filtered(&tw.w, hmsm, parse(R"({"args": {"serial": "1"}})").get(), keyed.get(), serial_two, nullptr);
    // The filter would reject serial 1, yet it is returned, so an exact key is answered without
    // asking the filter.
    EXPECT_EQ(json_object_get(keyed.get(), "response"), first);
    EXPECT_EQ(worker_holds(), 0u);
}

// The summary member is the index name plus "s": serial gives "serials" and location gives
// "locations".
TEST_F(Cmds, SummaryHasOneArrayPerSummaryIndex)
{
    store(hmsm, "s1", two_objects(), 2);
    Result r = run(cmd_snapshot_summary);
    ASSERT_EQ(r.code(), 0) << r.text();
    json_t *summary = r.response();
    // Thing also has UUID, slot and tag as indices; a size of 2 shows that they stay out of the
    // summary.
    EXPECT_EQ(json_object_size(summary), 2u);
    EXPECT_EQ(json_array_size(json_object_get(summary, "serials")), 2u);
    EXPECT_EQ(json_array_size(json_object_get(summary, "locations")), 2u);
    EXPECT_STREQ(json_string_value(r.member("snapshotUUID")), "s1");
    EXPECT_EQ(json_integer_value(r.member("snapshotGeneration")), 2);

    json_t *data = two_objects();
    // Both summary indices are required. With one missing the command fails as a whole, and no
    // partial summary is returned.
    json_object_del(data, "locationIndex");
    store(hmsm, "s2", data);
    Result missing = run(cmd_snapshot_summary);
    EXPECT_EQ(missing.code(), EINVAL);
    EXPECT_EQ(missing.text(), "No location data available in Thing snapshot");
    EXPECT_EQ(missing.response(), nullptr);
    // Storing s2 moved the manager's hold away from s1. That was its only hold, so s1 can't be
    // found any more.
    EXPECT_EQ(run(cmd_snapshot_summary, R"({"snapshotUUID": "s1"})").code(), ENOENT);  // s1 was freed
}

// ---- Diff -----------------------------------------------------------------------

TEST_F(Cmds, DiffListsOnlyTheChangedMembers)
{
    store(hmsm, "s1", two_objects(), 0);
    // Without arguments both sides fall back to the latest snapshot, so s1 is compared with
    // itself.
    Result same = run(cmd_snapshot_diff);
    ASSERT_EQ(same.code(), 0) << same.text();
    // The index is present with an empty set of changes; equal data doesn't remove it from the
    // answer.
    EXPECT_EQ(dump(json_object_get(json_object_get(same.response(), "UUID"), "changes")), "{}");
    EXPECT_EQ(json_object_size(same.response()), 3u);  // UUID and the two summary indices
    EXPECT_STREQ(json_string_value(same.member("snapshot1UUID")), "s1");
    EXPECT_STREQ(json_string_value(same.member("snapshot2UUID")), "s1");
    EXPECT_EQ(json_object_size(owners_of("s1").get()), 1u);
    // Both sides share a single worker hold when they are the same snapshot. Releasing once for
    // each side would make the second release log that the worker does not own it.
    EXPECT_FALSE(log_has("does not own")) << "the one worker hold was released twice";

    // s1 is held by a client so that it stays after s2 becomes latest.
    ASSERT_EQ(run(cmd_snapshot_hold, R"({"ownerUUID": "c1"})").code(), 0);
    store(hmsm, "s2", two_objects("C"), 1);
    // Naming an index puts that one comparison directly into the response, instead of one entry
    // per index as above.
    Result diff = run(cmd_snapshot_diff, R"({"snapshot1UUID": "s1", "index": "serial"})");
    ASSERT_EQ(diff.code(), 0) << diff.text();
    // Serial 2 exists in both snapshots, and only its location went from B to C, so only that
    // member is listed. Serial 1 is unchanged and absent.
    EXPECT_EQ(dump(json_object_get(diff.response(), "changes")), R"({"2":{"location":"C"}})");
    EXPECT_STREQ(json_string_value(json_object_get(diff.response(), "previousUUID")), "s1");
    EXPECT_STREQ(json_string_value(json_object_get(diff.response(), "currentUUID")), "s2");
    EXPECT_STREQ(json_string_value(diff.member("snapshot1UUID")), "s1");
    EXPECT_STREQ(json_string_value(diff.member("snapshot2UUID")), "s2");
    EXPECT_TRUE(json_is_string(diff.member("snapshot1Time")));
    EXPECT_TRUE(json_is_string(diff.member("snapshot2Time")));
}

// The command takes the latest snapshot as its first side and then waits for a newer one, so a
// second thread has to supply s2 at the right moment.
TEST_F(Cmds, DiffWaitsForTheNextSnapshotAndReleasesBoth)
{
    store(hmsm, "s1", two_objects(), 0);
    std::thread updater([&] {
        // The diff holds s1 as the worker before it waits for the next one.
        ASSERT_TRUE(wait_until([&] { return worker_holds() == 1; }));
        store(hmsm, "s2", two_objects("C"), 1);
    });
    Result r = run(cmd_snapshot_diff, R"({"waitForUpdate": true, "timeout": 20})");
    // Joined before the first ASSERT: returning from the test with a thread still joinable would
    // end the whole program.
    updater.join();
    ASSERT_EQ(r.code(), 0) << r.text();
    EXPECT_STREQ(json_string_value(r.member("snapshot1UUID")), "s1");
    EXPECT_STREQ(json_string_value(r.member("snapshot2UUID")), "s2");
    // The second object moved: the UUID index lists only its changed
    // member, the location index its new key with the whole object.
    json_ptr now = latest(hmsm);
    json_t *moved = json_object_get(snapshot_index_for_key(json_object_get(now.get(), "snapshot"), "serial"), "2");
    std::string uuid2 = json_string_value(json_object_get(moved, "UUID"));
    EXPECT_EQ(dump(json_object_get(json_object_get(r.response(), "UUID"), "changes")),
              "{\"" + uuid2 + "\":{\"location\":\"C\"}}");
    json_t *location_changes = json_object_get(json_object_get(r.response(), "location"), "changes");
    // Only the new key C is listed; the key B, which has gone from the index, adds no entry to the
    // changes.
    EXPECT_EQ(json_object_size(location_changes), 1u);
    EXPECT_TRUE(json_equal(json_object_get(location_changes, "C"), moved));
    // s1 went with the worker's hold, which named s1 and not the latest.
    EXPECT_EQ(stored(hmsm), 1u);
    EXPECT_TRUE(log_has("Released Thing snapshot s1 generation 0\n"));
}

// ---- Holds and descriptions -------------------------------------------------------

TEST_F(Cmds, HoldAndReleaseForAClient)
{
    store(hmsm, "s1", two_objects(), 5);
    Result hold = run(cmd_snapshot_hold, R"({"ownerUUID": "c1"})");
    ASSERT_EQ(hold.code(), 0) << hold.text();
    // Hold returns no data, only which snapshot was held, so the client can name it when it
    // releases.
    EXPECT_EQ(hold.response(), nullptr);
    EXPECT_STREQ(json_string_value(hold.member("snapshotUUID")), "s1");
    EXPECT_EQ(json_integer_value(hold.member("snapshotGeneration")), 5);
    EXPECT_TRUE(json_is_string(hold.member("snapshotTime")));
    json_ptr owners = owners_of("s1");
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(owners.get(), "c1"), "type")), "client");

    store(hmsm, "s2", two_objects(), 6);  // s1 now lives only by the client's hold
    struct Case {
        const char *args;
        int code;
        const char *text;
    };
    std::string manager = hmsm->manager_uuid_str;
    // The order matters. The first three must fail without touching the hold of c1. The fourth
    // releases it and so frees s1, which is why the same request is then answered with ENOENT, not
    // with the text about a missing owner.
    const std::vector<Case> cases = {
        {R"({"snapshotUUID": "s1", "ownerUUID": "c2"})", EACCES, "Snapshot 's1' is not owned by 'c2'"},
        {R"({"snapshotUUID": "nope", "ownerUUID": "c1"})", ENOENT, "No snapshot with UUID 'nope' exists"},
        {R"({"snapshotUUID": "s1", "ownerUUID": "c1", "machineUUID": "peer"})", ENOENT,
         "No snapshot with UUID 's1' exists"},
        {R"({"snapshotUUID": "s1", "ownerUUID": "c1"})", 0, ""},
        {R"({"snapshotUUID": "s1", "ownerUUID": "c1"})", ENOENT, "No snapshot with UUID 's1' exists"},
    };
    for (const Case &c : cases) {
        Result r = run(cmd_snapshot_release, c.args);
        EXPECT_EQ(r.code(), c.code) << c.args;
        EXPECT_EQ(r.text(), c.text) << c.args;
    }
    EXPECT_TRUE(log_has("Released Thing snapshot s1 generation 5\n"));
    // The manager's UUID is a real owner of s2, but clients may release only client holds.
    // Otherwise this request would free the latest snapshot.
    Result manager_hold =
        run(cmd_snapshot_release, R"({"snapshotUUID": "s2", "ownerUUID": ")" + manager + "\"}");
    EXPECT_EQ(manager_hold.code(), EPERM);
    EXPECT_EQ(manager_hold.text(), "Owner '" + manager + "' of 's2' is not a client");
    EXPECT_EQ(stored(hmsm), 1u);
}

// With refreshCache the hold must go to the snapshot made after the request, not to s1, which is
// already there.
TEST_F(Cmds, HoldWaitsForARefreshedSnapshot)
{
    store(hmsm, "s1", two_objects(), 0);
    // This thread stands in for the manager's own: it takes the queued requests from the port and
    // answers with a new snapshot. Since it waits for the request, s2 can't be stored before the
    // command has asked for it.
    std::thread updater([&] {
        // The refresh queued a USER request to the manager's port.
        port_event_t pe;
        ASSERT_EQ(port_get(hmsm->port, &pe, nullptr), 0);  // the INITIAL request of init
        // Whoever takes a request from the port owns it and must free it.
        free_update_request(static_cast<hmond_snapshot_update_request_t *>(pe.portev_user));
        ASSERT_EQ(port_get(hmsm->port, &pe, nullptr), 0);
        auto *req = static_cast<hmond_snapshot_update_request_t *>(pe.portev_user);
        EXPECT_EQ(req->reason, SNAPSHOT_UPDATE_REQUEST_USER);
        // The request carries the UUID of the client that wants the hold, not that of the worker
        // acting for it.
        EXPECT_STREQ(req->source, "c9");
        free_update_request(req);
        store(hmsm, "s2", two_objects(), 1);
    });
    Result r = run(cmd_snapshot_hold, R"({"ownerUUID": "c9", "refreshCache": true, "timeout": 20})");
    updater.join();
    ASSERT_EQ(r.code(), 0) << r.text();
    EXPECT_STREQ(json_string_value(r.member("snapshotUUID")), "s2");
    // The manager, since s2 is the latest, and the client c9.
    EXPECT_EQ(json_object_size(owners_of("s2").get()), 2u);
}

TEST_F(Cmds, SnapshotListsAndDescriptions)
{
    store(hmsm, "s1", two_objects(), 0);
    // This hold keeps s1 in the store once s2 has become the latest, so that there are two
    // snapshots to list.
    ASSERT_EQ(run(cmd_snapshot_hold, R"({"ownerUUID": "c1"})").code(), 0);
    json_t *data = two_objects();
    json_t *record = record_for(hmsm, "s2", data, 1);
    // The error is added before the record is stored, so no other user of the store can see the
    // record change. The append takes over the new object.
    json_array_append_new(json_object_get(record, "errors"), json_pack("{s:i,s:s}", "errorCode", 5, "errorString", "bad"));
    json_decref(snapshot_update_latest(hmsm, nullptr, "s2", record));

    Result list = run(cmd_snapshot_info_list);
    ASSERT_EQ(list.code(), 0) << list.text();
    // The UUIDs come in the order the snapshots were stored, oldest first.
    EXPECT_EQ(dump(list.response()), R"(["s1","s2"])");
    Result other = run(cmd_snapshot_info_list, R"({"machineUUID": "never"})");
    // A machine without any snapshots is an error here, not an empty list.
    EXPECT_EQ(other.code(), ENOENT);
    EXPECT_EQ(other.text(), "No snapshots exist for machine never");

    Result one = run(cmd_snapshot_info_get, R"({"snapshotUUID": "s1"})");
    ASSERT_EQ(one.code(), 0) << one.text();
    json_t *desc = one.response();
    EXPECT_STREQ(json_string_value(json_object_get(desc, "UUID")), "s1");
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(json_object_get(desc, "owners"), "c1"), "type")),
                 "client");
    EXPECT_EQ(json_object_size(json_object_get(desc, "owners")), 1u);  // the manager moved on to s2
    EXPECT_EQ(json_integer_value(json_object_get(desc, "generation")), 0);
    EXPECT_EQ(dump(json_object_get(desc, "errors")), "[]");
    // The owners are a copy: a later hold does not show in an answer already made.
    ASSERT_EQ(run(cmd_snapshot_hold, R"({"ownerUUID": "c2", "snapshotUUID": "s1"})").code(), 0);
    EXPECT_EQ(json_object_size(json_object_get(desc, "owners")), 1u);

    // Without a UUID the answer is an object keyed by snapshot UUID, where a request for one
    // snapshot returns its description directly.
    Result all = run(cmd_snapshot_info_get);
    ASSERT_EQ(all.code(), 0) << all.text();
    EXPECT_EQ(json_object_size(all.response()), 2u);
    json_t *s2 = json_object_get(all.response(), "s2");
    // Descriptions carry the errors met while the snapshot was made: s2 has the one added above,
    // s1 an empty array.
    EXPECT_EQ(json_array_size(json_object_get(s2, "errors")), 1u);
    EXPECT_STREQ(json_string_value(json_object_get(s2, "UUID")), "s2");
    EXPECT_TRUE(json_is_string(json_object_get(s2, "timeStamp")));

    Result missing = run(cmd_snapshot_info_get, R"({"snapshotUUID": "nope"})");
    EXPECT_EQ(missing.code(), ENOENT);
    EXPECT_EQ(missing.text(), "No snapshot with UUID nope exists");
    Result peer = run(cmd_snapshot_info_get, R"({"machineUUID": "peer"})");
    EXPECT_EQ(peer.text(), "No snapshots exist for machine peer");
}

// ---- Interval and overlay ---------------------------------------------------------

TEST_F(Cmds, UpdateInterval)
{
    struct Case {
        const char *args;
        int code;
        const char *text;
        int interval;   // the manager's interval afterwards
    };
    // Zero is accepted. 4294967301 is 2 to the power of 32 plus 5, so cutting it to 32 bits would
    // quietly set 5 seconds; it must be refused as a whole, and the message shows the full number.
    const std::vector<Case> cases = {
        {R"({"updateInterval": 30})", 0, "", 30},
        {R"({"updateInterval": 0})", 0, "", 0},
        {R"({"updateInterval": -5})", ENOMEM, "Failed to set update interval for Thing to -5s\n", 0},
        {R"({"updateInterval": 4294967301})", ENOMEM, "Failed to set update interval for Thing to 4294967301s\n", 0},
    };
    for (const Case &c : cases) {
        Result r = run(cmd_snapshot_set_update_interval, c.args);
        EXPECT_EQ(r.code(), c.code) << c.args;
        EXPECT_EQ(r.text(), c.text) << c.args;
        EXPECT_EQ(hmsm->update_interval, c.interval) << c.args;
    }
    // Without a configuration both steps of "persistent" fail; the timer is set all the same.
    Result r = run(cmd_snapshot_set_update_interval, R"({"updateInterval": 7, "persistent": true})");
    EXPECT_EQ(hmsm->update_interval, 7);
    // The newest error comes first, so index 1 is the earlier step, setting the value, and index 0
    // the later one, storing it. The second step is tried although the first has failed.
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[1].second, "Failed to set persistent config");
    EXPECT_EQ(r.errors[0].second, "Failed to store persistent config");
}

TEST_F(Cmds, OverlaySetAndClear)
{
    json_ptr overlay(parse(R"([{"serial": 9, "location": "Z"}])"));
    EXPECT_EQ(run(cmd_snapshot_set_overlay, R"({"overlayOnly": true})", overlay.get()).code(), 0);
    // The manager keeps a reference to the very array from the request, so the addresses can be
    // compared here and in the cases below.
    EXPECT_EQ(hmsm->overlay_js, overlay.get());
    EXPECT_EQ(hmsm->overlay_only, B_TRUE);

    struct Case {
        const char *data;   // NULL: no data
        int code;
        const char *text;
    };
    // None of these may change the overlay, not even the first, which succeeds without data. An
    // object outside an array and an array with a number in it get the same text. In the last case
    // item 0 has the index key UUID, while item 1 has only colour; items are counted from 0.
    const std::vector<Case> cases = {
        {nullptr, 0, ""},
        {R"({"serial": 1})", EINVAL, "overlay must be an array of objects"},
        {"[{\"serial\": 1}, 3]", EINVAL, "overlay must be an array of objects"},
        {R"([{"UUID": "u"}, {"colour": "red"}])", EINVAL, "overlay item 1 has no index key"},
    };
    for (const Case &c : cases) {
        // A null pointer makes run() leave "data" out of the request altogether.
        json_ptr data(c.data != nullptr ? parse(c.data) : nullptr);
        Result r = run(cmd_snapshot_set_overlay, "{}", data.get());
        EXPECT_EQ(r.code(), c.code) << (c.data ? c.data : "none");
        EXPECT_EQ(r.text(), c.text);
        EXPECT_EQ(hmsm->overlay_js, overlay.get());  // unchanged
        EXPECT_EQ(hmsm->overlay_only, B_TRUE);
    }
    EXPECT_EQ(run(cmd_snapshot_clear_overlay).code(), 0);
    EXPECT_EQ(hmsm->overlay_js, nullptr);
    // Clearing resets the flag along with the data.
    EXPECT_EQ(hmsm->overlay_only, B_FALSE);
    // Clearing when no overlay is set is a success, so the command can be repeated.
    EXPECT_EQ(run(cmd_snapshot_clear_overlay).code(), 0);
}

TEST(IndexChecks, ValidNamesAndArguments)
{
    // A bare manager is enough, since these functions look only at the index names and their
    // count.
    hmond_snapshot_manager_t hmsm{};
    const char *names[] = {"UUID", "serial", "location"};
    hmsm.snapshot_indices = names;
    hmsm.n_indices = 3;
    EXPECT_TRUE(snapshot_index_valid(&hmsm, "serial"));
    EXPECT_FALSE(snapshot_index_valid(&hmsm, "Serial"));
    // The suffixed form is an argument name and not an index, so it must not pass as one; neither
    // does a null name.
    EXPECT_FALSE(snapshot_index_valid(&hmsm, "serialRegEx"));
    EXPECT_FALSE(snapshot_index_valid(&hmsm, nullptr));
    json_ptr request(parse(R"({"args": {"serial": "1", "locationRegEx": "A", "UUID": 5, "UUIDRegEx": "x"}})"));
    const char *exact[3], *regex[3];
    // Fills one slot per index, in the order of the names, and returns how many were given. With
    // an empty suffix only serial counts: UUID is a number here, and locationRegEx is a different
    // argument.
    EXPECT_EQ(snapshot_index_args(&hmsm, request.get(), exact, ""), 1);
    EXPECT_EQ(exact[0], nullptr);  // not a text
    EXPECT_STREQ(exact[1], "1");
    EXPECT_EQ(exact[2], nullptr);
    // The same request read with the suffix finds UUIDRegEx and locationRegEx, so slots 0 and 2
    // are filled. Slot 1 is set to null, which lets a caller test each slot without clearing the
    // array first.
    EXPECT_EQ(snapshot_index_args(&hmsm, request.get(), regex, "RegEx"), 2);
    EXPECT_STREQ(regex[0], "x");
    EXPECT_EQ(regex[1], nullptr);
    EXPECT_STREQ(regex[2], "A");
}

} // namespace
