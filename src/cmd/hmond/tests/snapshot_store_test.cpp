// The snapshot store: holds and their release codes, removal with the last
// hold, waiting and obtaining with deadlines, and update requests.

#include "snapshot_test_support.h"

#include <plat_port.h>

using namespace snapshot_test;

namespace {

// Works on the store of one manager, Thing, whose request queue is emptied before each test. Tests
// put snapshots in with store(), take and release holds, and run waits either directly or in a
// second thread while the test's own thread stores snapshots or stops the managers.
class Store : public SnapshotTest {
protected:
    void SetUp() override
    {
        SnapshotTest::SetUp();
        hmsm = add_manager("Thing");
        // Adding a manager queues an initial request; without this it would turn up in the tests
        // that list the queued requests.
        drain_requests();
    }
    // Takes the queued requests out of the port; their reasons in order.
    std::vector<hmond_snapshot_update_reason_t> drain_requests()
    {
        std::vector<hmond_snapshot_update_reason_t> out;
        port_event_t pe;
        // A zero time-out makes port_get poll: it fails at once when the queue is empty, which
        // ends the loop.
        timespec zero = {};
        while (port_get(hmsm->port, &pe, &zero) == 0) {
            // The event carries a pointer to the request, and whoever takes the event out has to
            // free it. The reason is copied before that.
            auto *req = static_cast<hmond_snapshot_update_request_t *>(pe.portev_user);
            if (req != nullptr)
                out.push_back(req->reason);
            free_update_request(req);
        }
        return out;
    }
    // A copy of the owners, made while the mutex is held, so the caller may read it without the
    // lock and must free it. The lookup leaves the mutex locked only if it finds the snapshot,
    // hence the check before the unlock. For an unknown snapshot the result is null.
    json_t *owners_of(const char *snapshot)
    {
        json_t *record = snapshot_for_uuid(hmsm, nullptr, snapshot);
        json_t *owners = json_deep_copy(json_object_get(record, "owners"));
        if (record != nullptr)
            pthread_mutex_unlock(&hmsm->mutex);
        return owners;
    }
    hmond_snapshot_manager_t *hmsm = nullptr;
};

TEST_F(Store, InitQueuesTheInitialRequest)
{
    hmond_snapshot_manager_t *other = add_manager("Other");
    port_event_t pe;
    timespec zero = {};
    // The new manager has a port of its own, which SetUp has not drained.
    ASSERT_EQ(port_get(other->port, &pe, &zero), 0);
    auto *req = static_cast<hmond_snapshot_update_request_t *>(pe.portev_user);
    EXPECT_EQ(req->reason, SNAPSHOT_UPDATE_REQUEST_INITIAL);
    EXPECT_STREQ(req->source, other->manager_uuid_str);
    free_update_request(req);
    EXPECT_STREQ(update_reason_str(SNAPSHOT_UPDATE_REQUEST_DEPENDENT), "request from a dependent");
    // A value outside the enumeration gets a fixed text.
    EXPECT_STREQ(update_reason_str((hmond_snapshot_update_reason_t)9), "Unknown");
}

TEST_F(Store, HoldingTwiceKeepsOneOwnerRecord)
{
    store(hmsm, "s1", new_snapshot(hmsm));
    ASSERT_NE(snapshot_lock(hmsm, nullptr, "s1", "c1", "client"), nullptr);
    // A null snapshot name means the latest. The second hold by c1 replaces the type of the first
    // instead of adding a record, which is allowed in this direction: from client to worker.
    ASSERT_NE(snapshot_lock(hmsm, nullptr, nullptr, "c1", "worker"), nullptr);  // the latest is s1
    ASSERT_NE(snapshot_lock(hmsm, nullptr, "s1", "c2", "client"), nullptr);
    ASSERT_NE(snapshot_lock(hmsm, nullptr, "s1", "c2", "client"), nullptr);
    json_ptr owners(owners_of("s1"));
    EXPECT_EQ(json_object_size(owners.get()), 3u);  // the manager, c1 and c2
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(owners.get(), "c1"), "type")), "worker");
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(owners.get(), "c2"), "type")), "client");
    EXPECT_TRUE(json_is_string(json_object_get(json_object_get(owners.get(), "c2"), "lockTime")));
    // A client hold never takes over another kind of hold, which it could then release.
    errno = 0;
    EXPECT_EQ(snapshot_lock(hmsm, nullptr, "s1", "c1", "client"), nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(log_has("client c1 does not have permission to lock Thing snapshot s1 for this machine\n"));
    // Read again to show that the refused call left the worker hold as it was.
    json_ptr kept(owners_of("s1"));
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(kept.get(), "c1"), "type")), "worker");
    EXPECT_EQ(snapshot_lock(hmsm, nullptr, "nope", "c1", "client"), nullptr);
    EXPECT_TRUE(log_has("No Thing snapshot nope is available for this machine\n"));
    // With no snapshot named, the message speaks of the latest one and names the machine.
    EXPECT_EQ(snapshot_lock(hmsm, "peer", nullptr, "c1", "client"), nullptr);
    EXPECT_TRUE(log_has("No latest Thing snapshot is available for machine peer\n"));
}

TEST_F(Store, ReleaseCodes)
{
    store(hmsm, "s1", new_snapshot(hmsm));
    ASSERT_NE(snapshot_lock(hmsm, nullptr, "s1", "c1", "client"), nullptr);
    // The rows run in order and depend on each other: the fifth releases the hold of c1, so the
    // sixth, with the same arguments, finds no such owner and gets EACCES. Before that, c2 has no
    // hold at all, which is EACCES, while c1 has one of another type, which is EPERM. A null
    // message means that none is checked.
    struct Case {
        const char *snapshot, *owner, *type;
        int rc;
        const char *message;
    } cases[] = {
        {"missing", "c1", "client", ENOENT, "No Thing snapshot missing is available for this machine"},
        {"s1", "c2", "client", EACCES, "client c2 does not own Thing snapshot s1 for this machine"},
        {"s1", "c1", "worker", EPERM, "worker c1 does not have permission to unlock Thing snapshot s1 for this machine"},
        {"s1", hmsm->manager_uuid_str, "client", EPERM, "does not have permission to unlock"},
        {"s1", "c1", "client", 0, nullptr},
        {"s1", "c1", "client", EACCES, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(snapshot_release(hmsm, nullptr, c.snapshot, c.owner, c.type), c.rc) << c.owner << " " << c.type;
        if (c.message != nullptr) {
            EXPECT_TRUE(log_has(c.message)) << c.message;
        }
    }
    EXPECT_EQ(stored(hmsm), 1u);  // the manager still holds it
}

TEST_F(Store, TheLastReleaseRemovesTheRecord)
{
    store(hmsm, "s1", new_snapshot(hmsm), 7);
    ASSERT_NE(snapshot_lock(hmsm, nullptr, "s1", "c1", "client"), nullptr);
    store(hmsm, "s2", new_snapshot(hmsm), 8);  // the manager's hold moved to s2
    EXPECT_EQ(stored(hmsm), 2u);
    // Losing the manager's hold did not release s1, as c1 still holds it.
    EXPECT_TRUE(behaviour(hmsm).released.empty());
    EXPECT_EQ(snapshot_release(hmsm, nullptr, "s1", "c1", "client"), 0);
    EXPECT_EQ(stored(hmsm), 1u);
    // The manager's release hook ran once, for s1 alone.
    EXPECT_EQ(behaviour(hmsm).released, std::vector<std::string>{"s1"});
    EXPECT_TRUE(log_has("Released Thing snapshot s1 generation 7\n"));
    EXPECT_EQ(latest_uuid(hmsm), "s2");
}

TEST_F(Store, ObtainWithoutSnapshotFailsAtOnceOrAfterItsTimeout)
{
    json_t *uuid = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    // With this mode a time-out of 0 means not to wait at all, so the missing snapshot is reported
    // at once.
    EXPECT_EQ(snapshot_obtain(hmsm, nullptr, nullptr, "w", "worker", SNAPSHOT_UPDATE_NONE, 0, &uuid, nullptr,
                              nullptr, nullptr),
              ENOENT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_TRUE(log_has("No latest Thing snapshot exists for this machine\n"));
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(snapshot_obtain(hmsm, nullptr, nullptr, "w", "worker", SNAPSHOT_UPDATE_NONE, 2, &uuid, nullptr,
                              nullptr, nullptr),
              ETIMEDOUT);
    auto waited = std::chrono::steady_clock::now() - t0;
    // A wait begun at 10.95 s with a time-out of 2 ends at 12 s, not at 12.95 s, and so lasts 1.05
    // s. The true lower limit is thus just over one second.
    EXPECT_GE(waited, 900ms);  // whole seconds: the deadline drops the sub-second part
    EXPECT_LT(waited, 3000ms);
    EXPECT_TRUE(log_has("Timed out waiting for latest Thing snapshot for this machine\n"));
}

// A machine the store has no snapshots of will never get one by waiting:
// every wait on it is refused at once (ENOENT), whatever its mode, instead
// of ending at its time-out (ETIMEDOUT).
TEST_F(Store, WaitsOnAMachineWithoutSnapshotsAreRefused)
{
    // This machine does have a snapshot, so the refusals below are about the machine asked for and
    // not about an empty store.
    store(hmsm, "s1", new_snapshot(hmsm));
    for (snapshot_update_type_t mode : {SNAPSHOT_UPDATE_NONE, SNAPSHOT_UPDATE_AND_WAIT, SNAPSHOT_WAIT_NEW}) {
        // snapshot_wait returns the error code negated, while snapshot_obtain returns it as it is.
        EXPECT_EQ(snapshot_wait(hmsm, "no-such-machine", 1, mode), -ENOENT) << mode;
        EXPECT_EQ(snapshot_obtain(hmsm, "no-such-machine", nullptr, "w", "worker", mode, 1, nullptr, nullptr,
                                  nullptr, nullptr),
                  ENOENT)
            << mode;
    }
}

TEST_F(Store, ObtainWaitsForTheNextSnapshotAndLendsItsMembers)
{
    store(hmsm, "s1", data_with(hmsm, {R"({"serial": 1})"}), 3);
    json_t *uuid = nullptr, *data = nullptr, *ts = nullptr, *gen = nullptr;
    std::atomic<int> rc{-1};
    std::thread waiter([&] {
        // In this mode a time-out of 0 sets no limit, unlike the mode that asks for no update,
        // where it means not to wait.
        rc = snapshot_obtain(hmsm, nullptr, nullptr, "w1", "worker", SNAPSHOT_WAIT_NEW, 0, &uuid, &data, &ts, &gen);
    });
    // New snapshots until the waiter has one (it may start waiting after the first).
    int n = 2;
    // At 10 ms a round the loop gives up after about five seconds.
    while (rc == -1 && n < 500) {
        std::string u = "s" + std::to_string(n);
        // Snapshot sN gets generation N + 2, so s2 has 4. The checks below use this to match the
        // generation with the UUID the waiter received.
        store(hmsm, u.c_str(), data_with(hmsm, {R"({"serial": 2})"}), n + 2);
        n++;
        std::this_thread::sleep_for(10ms);
    }
    waiter.join();
    // The four pointers are read only after success. They belong to the record, and the hold of w1
    // keeps them valid.
    ASSERT_EQ(rc, 0);
    std::string got = json_string_value(uuid);
    EXPECT_NE(got, "s1");
    EXPECT_EQ(json_integer_value(gen), std::stoi(got.substr(1)) + 2);
    EXPECT_TRUE(json_is_string(ts));
    // Serial 2 is in the snapshots stored by the loop and not in s1, so the data comes from a new
    // one.
    EXPECT_NE(json_object_get(snapshot_index_for_key(data, "serial"), "2"), nullptr);
    // The hold keeps it when the manager moves on.
    store(hmsm, "last", new_snapshot(hmsm));
    EXPECT_EQ(json_integer_value(gen), std::stoi(got.substr(1)) + 2);
    // The last use of the lent members must come before this: the manager has moved on, so the
    // record goes with this hold.
    EXPECT_EQ(snapshot_release(hmsm, nullptr, got.c_str(), "w1", "worker"), 0);
    EXPECT_EQ(stored(hmsm), 1u);
}

TEST_F(Store, AWaitCountsFromTheLatestNotedBeforeIt)
{
    store(hmsm, "s1", new_snapshot(hmsm));
    json_ptr noted(snapshot_internal::note_latest(hmsm, nullptr));
    store(hmsm, "s2", new_snapshot(hmsm));  // finishes before the wait begins
    auto t0 = std::chrono::steady_clock::now();
    // The latest is s2 and the noted one is s1, so the wait is over before it starts. Counted from
    // s2 instead, it would block, as -1 sets no limit and no further snapshot comes.
    EXPECT_EQ(snapshot_internal::wait_for_latest(hmsm, nullptr, -1, SNAPSHOT_UPDATE_AND_WAIT, noted.get()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST_F(Store, UnlimitedWaitsEndWhenTheManagerStops)
{
    std::atomic<int> rc{1};
    std::thread waiter([&] {
        // This machine has no snapshot yet, but the wait is not refused with ENOENT as it is for
        // an unknown machine. The results are not wanted, so null is passed for them.
        rc = snapshot_obtain(hmsm, nullptr, nullptr, "w1", "worker", SNAPSHOT_WAIT_NEW, 0, nullptr, nullptr,
                             nullptr, nullptr);
    });
    std::this_thread::sleep_for(50ms);  // give the waiter time to block (not needed for correctness)
    auto t0 = std::chrono::steady_clock::now();
    hmond_signal_snapshot_managers(&hmond);
    waiter.join();
    // A stop is reported to the waiter in the same way as a time-out.
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
    // A wait that starts after the stop ends at once.
    EXPECT_EQ(snapshot_wait(hmsm, nullptr, -1, SNAPSHOT_WAIT_NEW), -ETIMEDOUT);
}

TEST_F(Store, RequestsAreDroppedWhileAnUpdateIsServed)
{
    hmond_snapshot_update_request_t *active = new_update_request(SNAPSHOT_UPDATE_REQUEST_TIMER, nullptr);
    // From here until it is cleared, the manager counts as serving this request.
    snapshot_set_update_request(hmsm, active);
    snapshot_initiate_update(hmsm, SNAPSHOT_UPDATE_REQUEST_USER, "someone");
    EXPECT_TRUE(drain_requests().empty());
    // Cleared before the request is freed, so that the manager does not keep a pointer to freed
    // memory.
    snapshot_set_update_request(hmsm, nullptr);
    free_update_request(active);
    snapshot_initiate_update(hmsm, SNAPSHOT_UPDATE_REQUEST_USER, "someone");
    snapshot_initiate_update(hmsm, SNAPSHOT_UPDATE_REQUEST_DEPENDENT, nullptr);
    // Only the two requests made after the update are there, in the order in which they were made.
    // The first one was dropped, not put off.
    EXPECT_EQ(drain_requests(), (std::vector<hmond_snapshot_update_reason_t>{SNAPSHOT_UPDATE_REQUEST_USER,
                                                                              SNAPSHOT_UPDATE_REQUEST_DEPENDENT}));
}

TEST_F(Store, OwnerFilters)
{
    // The shape is that of the whole store: machine, then snapshot, then record. Owner d has no
    // type.
    json_ptr machines(parse(R"({"m": {"s": {"owners": {
        "a": {"UUID": "a", "type": "client"}, "b": {"UUID": "b", "type": "worker"},
        "c": {"UUID": "c", "type": "transfer"}, "d": {"UUID": "d"}}}}})"));
    json_t *owners = json_object_get(json_object_get(json_object_get(machines.get(), "m"), "s"), "owners");
    // Lists of types end with a null pointer.
    const char *transient[] = {"worker", "transfer", nullptr};
    json_ptr uuids(owners_of_type(owners, transient));
    EXPECT_EQ(dump(uuids.get()), R"(["b","c"])");
    const char *client[] = {"client", nullptr};
    EXPECT_EQ(snapshot_owner_type_is(json_object_get(owners, "a"), client), B_TRUE);
    // An owner without a type matches no list.
    EXPECT_EQ(snapshot_owner_type_is(json_object_get(owners, "d"), client), B_FALSE);
    // Works in place on every record below the machines, so the borrowed owners object shows the
    // result: a and d are left, the latter because it has no type to match.
    snapshot_remove_owners(machines.get(), transient);
    EXPECT_EQ(json_object_size(owners), 2u);
    EXPECT_NE(json_object_get(owners, "a"), nullptr);
}

TEST_F(Store, StoreLookupsWithoutTheLockAbort)
{
    // The statement runs in a child process, and its error output is matched against the text. The
    // log is therefore sent to the error stream inside the statement, where it affects the child
    // alone.
    EXPECT_DEATH(
        {
            set_log_file("/dev/stderr");
            snapshots_for_machine(hmsm, nullptr);
        },
        "Attempted to obtain machine snapsots without lock");
    // The lookup of the latest snapshot makes its own check for the manager's mutex, with its own
    // message.
    EXPECT_DEATH(
        {
            set_log_file("/dev/stderr");
            latest_snapshot_for_machine(hmsm, nullptr);
        },
        "Attempted to obtain latest snapshot without lock");
}

} // namespace
