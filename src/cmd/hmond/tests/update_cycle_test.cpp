// The update cycle on running monitor threads: requests from every
// direction, overlays, failing and malformed updates, interval and
// system-event timers, dependents, events, signals and shutdown.

#include "snapshot_test_support.h"

#include <signal.h>

#include <libsysevent.h>

using namespace snapshot_test;

namespace {

// Objects of the next update of each manager, as JSON texts.
std::mutex objects_mu;
// Each list is indexed by slot_of() of its manager. The test writes it while a monitor thread may
// be reading it, so both sides take objects_mu once the managers run.
std::vector<std::string> next_objects[4];

// Stands in for a plug-in: builds the data from the list set for this manager and returns a fresh
// UUID for it, so two updates with the same objects still give two distinct snapshots.
json_t *objects_update(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *)
{
    std::vector<std::string> objects;
    {
        // The list is copied out under the lock, so data_with() runs without it and a concurrent
        // set_objects() affects the next update, not this one.
        std::lock_guard<std::mutex> lock(objects_mu);
        objects = next_objects[slot_of(hmsm)];
    }
    *data = data_with(hmsm, objects);
    return generate_uuid_js();
}

// Reasons of the updates each manager ran, in order.
std::mutex reasons_mu;
std::vector<hmond_snapshot_update_reason_t> reasons[4];

// Must be called from inside an update function, because it reads the request the manager is
// serving at that moment.
void note_reason(hmond_snapshot_manager_t *hmsm)
{
    std::lock_guard<std::mutex> lock(reasons_mu);
    reasons[slot_of(hmsm)].push_back(hmsm->active_update_request->reason);
}

// Fixture for tests that run real monitor threads. The per-manager lists above are globals and
// outlive a test, so SetUp() empties them before new managers are added; otherwise objects or
// reasons of an earlier test would show up in the same slot.
class UpdateCycle : public SnapshotTest {
protected:
    void SetUp() override
    {
        SnapshotTest::SetUp();
        for (auto &o : next_objects)
            o.clear();
        for (auto &r : reasons)
            r.clear();
    }
    // Hands the manager back so that a call can wrap add_manager(). It uses EXPECT, since the
    // ASSERT macros return without a value and do not compile in a function with a result.
    hmond_snapshot_manager_t *start(hmond_snapshot_manager_t *hmsm)
    {
        EXPECT_EQ(snapshot_manager_start(hmsm), 0);
        return hmsm;
    }
    // Returns a copy taken under the lock, so a test can examine it while the monitor thread goes
    // on appending.
    std::vector<hmond_snapshot_update_reason_t> reasons_of(hmond_snapshot_manager_t *hmsm)
    {
        std::lock_guard<std::mutex> lock(reasons_mu);
        return reasons[slot_of(hmsm)];
    }
    // Takes effect with the next update that goes through objects_update(); a snapshot already
    // stored keeps its objects.
    void set_objects(hmond_snapshot_manager_t *hmsm, std::vector<std::string> objects)
    {
        std::lock_guard<std::mutex> lock(objects_mu);
        next_objects[slot_of(hmsm)] = std::move(objects);
    }
    // A USER update through snapshot_obtain, held and released again; its UUID.
    std::string refresh(hmond_snapshot_manager_t *hmsm, int timeout = 10)
    {
        // Stays null if the obtain fails; the function then returns an empty string, which callers
        // test for with empty().
        json_t *uuid = nullptr;
        if (snapshot_obtain(hmsm, nullptr, nullptr, "tester", "worker", SNAPSHOT_UPDATE_AND_WAIT, timeout, &uuid,
                            nullptr, nullptr, nullptr) != 0)
            return "";
        // The UUID is borrowed from the held snapshot and may go away with the hold, so it is
        // copied before the release. The release names the same owner and owner type as the
        // obtain, since the hold is filed under them.
        std::string out = json_string_value(uuid);
        snapshot_release(hmsm, nullptr, out.c_str(), "tester", "worker");
        return out;
    }
};

TEST_F(UpdateCycle, TheInitialUpdateIsStoredPublishedAndSaved)
{
    hmond_snapshot_manager_t *hmsm = add_manager("Thing");
    set_objects(hmsm, {R"({"serial": 1, "location": "a"})"});
    // Adds two entries to the error stack, the warning first. They come out in reverse: the
    // INFO_INFO entry added last is errors[0] with severity NOTICE, and the warning is errors[1].
    behaviour(hmsm).update = [](hmond_snapshot_manager_t *m, json_t **data, hmond_error_stack_t *stack) {
        note_reason(m);
        add_snapshot_error(INFO_WARN, stack, EIO, "fan %d is slow", 2);
        add_snapshot_error(INFO_INFO, stack, EAGAIN, "just so");
        return objects_update(m, data, stack);
    };
    std::vector<std::string> events;
    // The handler is passed as a plain function pointer, so its lambda cannot capture; it reaches
    // the local vector through this static.
    static std::vector<std::string> *seen;
    seen = &events;
    // Registered before the manager starts, so that the event of the INITIAL update cannot be
    // missed.
    ASSERT_EQ(register_event_handler(&hmond, HMOND_EV_SNAPSHOT_UPDATE,
                                     [](hmond_event_type_t, void *d) {
                                         auto *ev = static_cast<hmond_snapshot_event_t *>(d);
                                         seen->push_back(std::string(ev->ev_hmsm->manager_name) + " " +
                                                         update_reason_str(ev->ev_reason) + " " + ev->ev_source +
                                                         " " + ev->ev_snapshot_uuid);
                                     },
                                     "test"),
              0);
    start(hmsm);
    // Waits for the file and not merely for a stored snapshot: the checks below rely on the event
    // and the log messages having come before the save.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(snapshot_path("Thing")); }));
    std::string uuid = latest_uuid(hmsm);
    EXPECT_EQ(reasons_of(hmsm), std::vector<hmond_snapshot_update_reason_t>{SNAPSHOT_UPDATE_REQUEST_INITIAL});
    ASSERT_EQ(events.size(), 1u);
    // An INITIAL request has the manager itself as its source, so the third field is the manager's
    // own UUID.
    EXPECT_EQ(events[0], std::string("Thing initial request for data ") + hmsm->manager_uuid_str + " " + uuid);
    json_ptr r = latest(hmsm);
    // A snapshot takes the counter's value before the counter moves on: the first one is
    // generation 0, and the counter then stands at 1.
    EXPECT_EQ(json_integer_value(json_object_get(r.get(), "generation")), 0);
    json_t *errors = json_object_get(r.get(), "errors");
    ASSERT_EQ(json_array_size(errors), 2u);
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(errors, 0), "errorSeverity")), "NOTICE");
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(errors, 1), "errorSeverity")), "WARNING");
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(errors, 1), "errorString")), "fan 2 is slow");
    EXPECT_EQ(hmsm->snapshot_generation, 1);
    EXPECT_TRUE(log_has("Obtained Thing snapshot " + uuid + " generation 0\n"));
    // No publisher in this process: every message fails to publish.
    EXPECT_TRUE(log_has("Failed to publish hmond.snapshotUpdate.Thing.UUID\n"));
    EXPECT_TRUE(log_has("Failed to publish hmond.snapshotUpdate.Thing.location\n"));
    EXPECT_TRUE(log_has("Failed to publish hmond.newSnapshot.Thing\n"));
    json_ptr file(parse(read_file(snapshot_path("Thing"))));
    // In the file the latest snapshot is filed under the UUID of this daemon, not under the
    // manager's.
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(file.get(), "latestSnapshots"),
                                                   hmond_uuid_str(&hmond))),
                 uuid.c_str());
}

TEST_F(UpdateCycle, RefreshAndSignalsWhileIdle)
{
    hmond_snapshot_manager_t *hmsm = start(add_manager("Thing"));
    ASSERT_TRUE(wait_until([&] { return !latest_uuid(hmsm).empty(); }));
    // SIGUSR1 interrupts the port wait; with `run` set the thread waits again.
    for (int i = 0; i < 5; i++) {
        pthread_kill(hmsm->thread, SIGUSR1);
        std::this_thread::sleep_for(10ms);
    }
    std::string before = latest_uuid(hmsm);
    std::string after = refresh(hmsm, 0);  // no limit: waits for the USER update
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, before);
    // One INITIAL and one USER update. The five signals woke the thread without making it ask the
    // plug-in again.
    EXPECT_EQ(behaviour(hmsm).updates, 2);
    EXPECT_FALSE(log_has("thread terminating"));
}

TEST_F(UpdateCycle, RequestsArrivingDuringAnUpdateAreDropped)
{
    hmond_snapshot_manager_t *hmsm = add_manager("Thing");
    static std::mutex mu;
    static std::condition_variable cv;
    static bool release;
    static bool in_update;
    release = in_update = false;
    // Holds the update open until the test sets `release`. cv.wait() gives up the mutex while it
    // sleeps, which lets the test take it to see `in_update` and later to set `release`.
    behaviour(hmsm).update = [](hmond_snapshot_manager_t *m, json_t **data, hmond_error_stack_t *s) {
        std::unique_lock<std::mutex> lock(mu);
        in_update = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return objects_update(m, data, s);
    };
    start(hmsm);
    {
        std::unique_lock<std::mutex> lock(mu);
        // Only once the update is known to be in progress are the two requests sent; sent earlier,
        // they could reach an idle thread and be served.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [] { return in_update; }));
    }
    snapshot_initiate_update(hmsm, SNAPSHOT_UPDATE_REQUEST_USER, "a");
    snapshot_initiate_update(hmsm, SNAPSHOT_UPDATE_REQUEST_USER, "b");
    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
        cv.notify_all();
    }
    ASSERT_TRUE(wait_until([&] { return !latest_uuid(hmsm).empty(); }));
    // A request after the update is served; the dropped ones never ran.
    EXPECT_FALSE(refresh(hmsm).empty());
    // The INITIAL update and the one refresh() asked for; requests "a" and "b" added none.
    EXPECT_EQ(behaviour(hmsm).updates, 2);
}

TEST_F(UpdateCycle, OverlaysAreAppliedToEveryUpdate)
{
    hmond_snapshot_manager_t *hmsm = add_manager("Thing");
    set_objects(hmsm, {R"({"serial": 1, "state": "ok"})", R"({"serial": 2})"});
    behaviour(hmsm).update = objects_update;
    start(hmsm);
    ASSERT_TRUE(wait_until([&] { return !latest_uuid(hmsm).empty(); }));
    {
        // The monitor thread reads the overlay during an update, so the test changes it under the
        // overlay mutex. release() gives the reference to the manager, which is why the test must
        // drop it by hand when it replaces the overlay further down.
        snapshot_internal::mutex_guard lock(&hmsm->overlay_mutex);
        hmsm->overlay_js = parse(R"([{"serial": 1, "state": "failed"}, {"serial": 7, "fake": true}])").release();
    }
    refresh(hmsm);
    json_ptr r = latest(hmsm);
    json_t *serials = snapshot_index_for_key(json_object_get(r.get(), "snapshot"), "serial");
    // The overlay object with serial 1 matches one from the plug-in and its "state" replaces "ok";
    // the one with serial 7 matches none and is added as a new object.
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(serials, "1"), "state")), "failed");
    EXPECT_EQ(json_is_true(json_object_get(json_object_get(serials, "7"), "fake")), true);
    // Serials 1 and 2 from the plug-in and 7 from the overlay.
    EXPECT_EQ(json_object_size(serials), 3u);
    EXPECT_TRUE(log_has("Applying overlay for Thing snapshot " + latest_uuid(hmsm) + "\n"));

    // Overlay only: the plug-in is not asked, the snapshot is the overlay.
    int updates = behaviour(hmsm).updates;
    {
        snapshot_internal::mutex_guard lock(&hmsm->overlay_mutex);
        hmsm->overlay_only = B_TRUE;
    }
    refresh(hmsm);
    EXPECT_EQ(behaviour(hmsm).updates, updates);
    r = latest(hmsm);
    serials = snapshot_index_for_key(json_object_get(r.get(), "snapshot"), "serial");
    // Serials 1 and 7 from the overlay; serial 2 was known to the plug-in alone and is gone.
    EXPECT_EQ(json_object_size(serials), 2u);
    // With no entry for "2" the inner lookup gives null, and json_object_get() on null gives null
    // again, so no separate check for the entry is needed.
    EXPECT_EQ(json_object_get(json_object_get(serials, "2"), "UUID"), nullptr);

    // An invalid overlay is logged and ignored: overlay-only gives an empty snapshot.
    {
        snapshot_internal::mutex_guard lock(&hmsm->overlay_mutex);
        // Drops the reference the manager was given above before the pointer is overwritten. This
        // stays under the mutex, or an update could be using the array as it is freed.
        json_decref(hmsm->overlay_js);
        hmsm->overlay_js = parse(R"({"serial": 1})").release();
    }
    refresh(hmsm);
    EXPECT_TRUE(log_has("overlay must be an array of objects"));
    r = latest(hmsm);
    EXPECT_EQ(json_object_size(snapshot_index_for_key(json_object_get(r.get(), "snapshot"), "UUID")), 0u);
}

TEST_F(UpdateCycle, AMalformedUpdateStoresNothingAndPausesTheThread)
{
    hmond_snapshot_manager_t *hmsm = add_manager("Thing");
    static std::atomic<int> calls;
    static std::chrono::steady_clock::time_point first, second;
    calls = 0;
    // Fails once and then works: the first call returns a UUID with an array where an object is
    // expected, later calls return proper data. The two time stamps measure the pause between
    // them.
    behaviour(hmsm).update = [](hmond_snapshot_manager_t *m, json_t **data, hmond_error_stack_t *s) -> json_t * {
        if (++calls == 1) {
            first = std::chrono::steady_clock::now();
            *data = json_array();  // not snapshot data
            return generate_uuid_js();
        }
        second = std::chrono::steady_clock::now();
        return objects_update(m, data, s);
    };
    start(hmsm);
    // The log line marks the malformed update as rejected, so the timer and the request that
    // follow fall into the pause.
    ASSERT_TRUE(wait_until([&] { return log_has("Malformed Thing snapshot from its plug-in"); }));
    // A timer expiry during the pause is handled after it; requests are dropped.
    ASSERT_EQ(set_update_interval(hmsm, 1), 0);
    snapshot_initiate_update(hmsm, SNAPSHOT_UPDATE_REQUEST_USER, nullptr);
    // The limit has to outlast the pause as well as the update after it, hence more than the usual
    // wait.
    ASSERT_TRUE(wait_until([&] { return !latest_uuid(hmsm).empty(); }, 15000ms));
    set_update_interval(hmsm, 0);
    // The timer is set to one second, so without the pause the second call would come about a
    // second after the first. A gap of at least four seconds shows that the expiry was kept
    // waiting.
    EXPECT_GE(second - first, 4000ms);
    // The malformed call and the one the timer caused; the USER request sent during the pause led
    // to no third.
    EXPECT_EQ(calls, 2);
    // The rejected update used up no generation: the one stored snapshot got 0 and left the
    // counter at 1.
    EXPECT_EQ(hmsm->snapshot_generation, 1);
}

TEST_F(UpdateCycle, TheLastGenerationNumbersNoSnapshot)
{
    hmond_snapshot_manager_t *hmsm = add_manager("Thing");
    set_objects(hmsm, {R"({"serial": 1})"});
    behaviour(hmsm).update = objects_update;
    // Set before the start, while no thread uses the counter. The first snapshot gets INT64_MAX -
    // 1 and the counter moves to INT64_MAX; the next update would have to move it past that and is
    // refused.
    hmsm->snapshot_generation = INT64_MAX - 1;
    start(hmsm);
    ASSERT_TRUE(wait_until([&] { return !latest_uuid(hmsm).empty(); }));
    std::string uuid = latest_uuid(hmsm);
    json_ptr r = latest(hmsm);
    EXPECT_EQ(json_integer_value(json_object_get(r.get(), "generation")), INT64_MAX - 1);
    // The counter cannot move past the largest value: the update fails and
    // the stored snapshot stays the latest.
    snapshot_initiate_update(hmsm, SNAPSHOT_UPDATE_REQUEST_USER, nullptr);
    // The failure has to be logged before the UUID is compared, or the check could pass simply
    // because the second update had not run yet.
    ASSERT_TRUE(wait_until([&] { return log_has("generation 9223372036854775807 is the last\n"); }));
    EXPECT_EQ(latest_uuid(hmsm), uuid);
    EXPECT_EQ(hmsm->snapshot_generation, INT64_MAX);
}

TEST_F(UpdateCycle, IntervalTimerUpdates)
{
    // Must be in place before add_manager(), which takes the intervals from it: both are checked
    // below before either thread starts.
    hmond.config_js = parse(R"({"Thing": {"updateInterval": 1}, "Other": {"updateInterval": 0}})").release();
    hmond_snapshot_manager_t *hmsm = add_manager("Thing");
    hmond_snapshot_manager_t *other = add_manager("Other");
    EXPECT_EQ(hmsm->update_interval, 1);
    EXPECT_EQ(other->update_interval, 0);
    behaviour(hmsm).update = [](hmond_snapshot_manager_t *m, json_t **data, hmond_error_stack_t *s) {
        note_reason(m);
        return objects_update(m, data, s);
    };
    start(hmsm);
    start(other);
    // One INITIAL update and two timer expiries, about two seconds at this interval.
    ASSERT_TRUE(wait_until([&] { return reasons_of(hmsm).size() >= 3; }, 10000ms));
    auto r = reasons_of(hmsm);
    EXPECT_EQ(r[0], SNAPSHOT_UPDATE_REQUEST_INITIAL);
    EXPECT_EQ(r[1], SNAPSHOT_UPDATE_REQUEST_TIMER);
    EXPECT_EQ(r[2], SNAPSHOT_UPDATE_REQUEST_TIMER);
    ASSERT_EQ(set_update_interval(hmsm, 0), 0);
    size_t n = reasons_of(hmsm).size();
    // An expiry may already have been under way when the timer was stopped, so one more update is
    // tolerated. The wait covers two full intervals, in which a running timer would have given a
    // second one.
    EXPECT_FALSE(wait_until([&] { return reasons_of(hmsm).size() > n + 1; }, 2500ms));
    // Interval 0 means no timer, so this manager ran its INITIAL update and nothing else.
    EXPECT_EQ(behaviour(other).updates, 1);
    // A negative interval is refused, and the interval in force, 0 since the call above, stays as
    // it was.
    EXPECT_EQ(set_update_interval(hmsm, -1), -1);
    EXPECT_TRUE(log_has("Failed to create Thing snapshot timer: "));
    EXPECT_EQ(hmsm->update_interval, 0);
}

TEST_F(UpdateCycle, SystemEventBurstsGiveOneUpdateAfterTheDelay)
{
    hmond_snapshot_manager_t *hmsm = add_manager("Thing");
    behaviour(hmsm).update = [](hmond_snapshot_manager_t *m, json_t **data, hmond_error_stack_t *s) {
        note_reason(m);
        return objects_update(m, data, s);
    };
    // The subscription takes a handler that gets just the event, so the manager has to reach the
    // captureless lambda through a static.
    static hmond_snapshot_manager_t *target;
    target = hmsm;
    const char *subs_all[] = {EC_SUB_ALL};
    hmond_sys_event_sub_t subs[] = {{"EC_test", subs_all, 1}};
    // The two 1s are the number of subscriptions in `subs` and the delay in seconds, which the
    // test finds again in `sysev_delay` at its end.
    ASSERT_EQ(snapshot_subscribe_sysevents(hmsm, [](sysevent_t *ev) { snapshot_handle_sysevent(target, ev); }, subs, 1, 1),
              0);
    start(hmsm);
    ASSERT_TRUE(wait_until([&] { return reasons_of(hmsm).size() == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    // Five events in quick succession fall within one delay and are answered by a single update.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(plat_sysevent_post("EC_test", "ESC_burst", "test", 0, 0), 1);
    ASSERT_TRUE(wait_until([&] { return reasons_of(hmsm).size() == 2; }));
    // The delay is one second; the bound is 100 ms lower to leave room for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    EXPECT_EQ(reasons_of(hmsm)[1], SNAPSHOT_UPDATE_REQUEST_SYSEV);
    // A replayed event (older than the newest seen) and another class change nothing.
    ASSERT_EQ(plat_sysevent_post("EC_test", "ESC_old", "test", 1, 1), 1);
    ASSERT_EQ(plat_sysevent_post("EC_other", "ESC_x", "test", 0, 0), 1);
    // Waits twice the delay, so an update scheduled by either event would have shown up by then.
    EXPECT_FALSE(wait_until([&] { return reasons_of(hmsm).size() > 2; }, 2000ms));
    EXPECT_EQ(hmsm->sysev_delay, 1);
}

// A parent that reads one child: its handler marks the child ready and asks
// for a SYSEV update unless the event answers its own DEPENDENT request.
hmond_snapshot_manager_t *parent_of_test;
// At namespace scope because the parent keeps a pointer to the rows in `dependents` while its
// thread runs. Several tests share the array, so each fills in the rows it uses (name, ready flag,
// no manager yet) before starting the parent.
hmond_dependent_snapshot_mgr_t parent_rows[2];

// A parent's mapping with the one dependent "Child" (row 0).
int map_child_only(hmond_snapshot_manager_t *m)
{
    snapshot_internal::mutex_guard lock(&m->dep_mutex);
    parent_rows[0].hmsm = snapshot_manager_with_name(m->hmond, "Child");
    m->dependents = parent_rows;
    m->n_dependents = 1;
    return 0;
}

// Events of all managers arrive here, the parent's own included. The dependent check drops those,
// or each parent update would ask for the next. A child update made at the parent's own request
// just sets the ready flag, because the parent's running update is already waiting for it and will
// read the new data.
void parent_handler(hmond_event_type_t, void *d)
{
    auto *ev = static_cast<hmond_snapshot_event_t *>(d);
    if (!snapshot_mgr_is_dependent(parent_of_test, ev->ev_hmsm))
        return;
    set_dependent_snapshot_updated(parent_of_test, ev->ev_hmsm, B_TRUE);
    // The reason alone is not enough: another manager may have sent a DEPENDENT request to the
    // same child, and the parent has to follow that update. The source, the requester's UUID,
    // tells the two apart.
    if (!(ev->ev_reason == SNAPSHOT_UPDATE_REQUEST_DEPENDENT && strcmp(ev->ev_source, parent_of_test->manager_uuid_str) == 0))
        snapshot_initiate_update(parent_of_test, SNAPSHOT_UPDATE_REQUEST_SYSEV, nullptr);
}

TEST_F(UpdateCycle, DependentsUpdateFirstAndTheParentIsNeverSaved)
{
    hmond_snapshot_manager_t *child = add_manager("Child");
    const char *indices[] = {"UUID", "*source"};
    hmond_snapshot_manager_t *parent = add_manager("Parent", indices, 2, 1, true);
    parent_of_test = parent;
    parent_rows[0] = {"Child", B_TRUE, nullptr};
    // No manager of this name is added; the parent's updates have to go through in spite of such a
    // row.
    parent_rows[1] = {"Absent", B_TRUE, nullptr};
    static std::vector<std::string> order;
    static std::mutex order_mu;
    order.clear();
    // Called at the start of both update functions, so `order` holds the sequence in which the
    // plug-ins were asked, not the sequence in which snapshots were stored.
    auto record = [](hmond_snapshot_manager_t *m) {
        std::lock_guard<std::mutex> lock(order_mu);
        order.push_back(std::string(m->manager_name) + ":" + update_reason_str(m->active_update_request->reason));
    };
    behaviour(child).update = [record](hmond_snapshot_manager_t *m, json_t **data, hmond_error_stack_t *s) {
        record(m);
        return objects_update(m, data, s);
    };
    behaviour(parent).update = [record](hmond_snapshot_manager_t *m, json_t **data, hmond_error_stack_t *s) {
        record(m);
        return objects_update(m, data, s);
    };
    behaviour(parent).map_deps = [](hmond_snapshot_manager_t *m) {
        snapshot_internal::mutex_guard lock(&m->dep_mutex);
        parent_rows[0].hmsm = snapshot_manager_with_name(m->hmond, "Child");
        parent_rows[1].hmsm = snapshot_manager_with_name(m->hmond, "Absent");
        m->dependents = parent_rows;
        m->n_dependents = 2;
        return 0;
    };
    start(child);
    start(parent);
    // True once at least n updates are recorded; it looks at their number and not at their
    // sequence.
    auto order_is = [&](size_t n) {
        std::lock_guard<std::mutex> lock(order_mu);
        return order.size() >= n;
    };
    // Both run their INITIAL updates; the parent's rows start ready, so it
    // asks and waits for nothing.
    ASSERT_TRUE(wait_until([&] { return stored(parent) > 0 && stored(child) > 0; }));
    EXPECT_EQ(snapshot_mgr_is_dependent(parent, child), B_TRUE);
    EXPECT_EQ(snapshot_mgr_is_dependent(child, parent), B_FALSE);
    // A manager that is not among the dependents, here the parent itself, is refused with -1.
    EXPECT_EQ(set_dependent_snapshot_updated(parent, parent, B_TRUE), -1);
    EXPECT_EQ(all_dependent_snapshots_updated(parent), B_TRUE);
    wait_until([&] { return order_is(2); });
    // The handler that marks the child updated and follows its other
    // updates comes only now, so no update set off by the initial ones is
    // still to run when the order below is taken.
    ASSERT_EQ(register_event_handler(&hmond, HMOND_EV_SNAPSHOT_UPDATE, parent_handler, "parent"), 0);

    // A USER update of the parent first asks the child for a DEPENDENT update.
    {
        std::lock_guard<std::mutex> lock(order_mu);
        order.clear();
    }
    EXPECT_FALSE(refresh(parent).empty());
    {
        std::lock_guard<std::mutex> lock(order_mu);
        ASSERT_GE(order.size(), 2u);
        // The parent's plug-in is asked only after the child's update is done, so the child's
        // entry comes first although the request went to the parent.
        EXPECT_EQ(order[0], "Child:request from a dependent");
        EXPECT_EQ(order[1], "Parent:user initiated request");
    }
    // A SYSEV update of the parent asks nothing of its dependents.
    {
        std::lock_guard<std::mutex> lock(order_mu);
        order.clear();
    }
    snapshot_initiate_update(parent, SNAPSHOT_UPDATE_REQUEST_SYSEV, nullptr);
    ASSERT_TRUE(wait_until([&] { return order_is(1); }));
    // Gives a child update 300 ms to appear; a second entry of either manager would fail the test.
    EXPECT_FALSE(wait_until([&] { return order_is(2); }, 300ms));
    {
        std::lock_guard<std::mutex> lock(order_mu);
        EXPECT_EQ(order, std::vector<std::string>{"Parent:system event request"});
    }
    EXPECT_FALSE(std::filesystem::exists(snapshot_path("Parent")));
    EXPECT_TRUE(std::filesystem::exists(snapshot_path("Child")));
}

TEST_F(UpdateCycle, ShutdownEndsEveryWaitPromptly)
{
    hmond_snapshot_manager_t *child = add_manager("Child");
    const char *indices[] = {"UUID", "*source"};
    hmond_snapshot_manager_t *parent = add_manager("Parent", indices, 2, 1, true);
    parent_rows[0] = {"Child", B_TRUE, nullptr};
    static std::atomic<bool> child_blocked;
    child_blocked = false;
    // The child's updates after its first never finish while it runs.
    behaviour(child).update = [](hmond_snapshot_manager_t *m, json_t **data, hmond_error_stack_t *s) {
        // The count already includes the call in progress: it is 1 during the INITIAL update,
        // which must finish so that the child has a snapshot, and 2 in the update that blocks.
        if (behaviours[slot_of(m)].updates > 1) {
            child_blocked = true;
            while (snapshot_internal::manager_runs(m))
                std::this_thread::sleep_for(5ms);
        }
        return objects_update(m, data, s);
    };
    behaviour(parent).map_deps = map_child_only;
    start(child);
    start(parent);
    ASSERT_TRUE(wait_until([&] { return stored(parent) > 0 && stored(child) > 0; }));
    // The parent's USER update waits for the child, which never answers; a
    // worker waits for a new parent snapshot without limit.
    std::atomic<int> rc{-1};
    std::thread worker([&] {
        // Timeout 0 sets no limit, so this call ends with a new snapshot or with the stop. `rc`
        // starts at -1, which neither outcome gives.
        rc = snapshot_obtain(parent, nullptr, nullptr, "w", "worker", SNAPSHOT_UPDATE_AND_WAIT, 0, nullptr, nullptr,
                             nullptr, nullptr);
    });
    // The child's second update is the one the parent asked for, so from here on the parent has an
    // unanswered request to its dependent.
    ASSERT_TRUE(wait_until([&] { return child_blocked.load(); }));
    auto t0 = std::chrono::steady_clock::now();
    hmond_signal_snapshot_managers(&hmond);
    // Joined before the shutdown call below, which destroys the managers: the worker is still
    // using the parent until its obtain returns.
    worker.join();
    // The worker's wait ended by the stop, or by the parent's last update,
    // which goes on once the stop ended its wait for the child.
    EXPECT_TRUE(rc == ETIMEDOUT || rc == 0) << rc;
    hmond_shutdown_snapshot_managers(&hmond, B_FALSE);
    // Far below the 60 seconds a parent waits for its dependents by default, so the stop must have
    // cut that wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5000ms);
    EXPECT_EQ(log_count("thread terminating"), 2u);
    EXPECT_EQ(hmond.n_snapshot_mgrs_running, 0u);
    hmond.n_snapshot_mgrs = 0;  // destroyed: nothing left for the fixture
}

// A dependent whose updates fail sends no event: the parent's wait for it
// ends after the dependents' time limit (shortened here by the test
// switch), and the parent still stores its snapshot.
TEST_F(UpdateCycle, TheWaitForAFailingDependentIsBounded)
{
    // "0" and "61" are numbers outside the accepted range and "x" is no number; with each the
    // limit stays at its default of 60 seconds.
    for (const char *ignored : {"0", "61", "x"}) {
        setenv("HMOND_DEPENDENTS_TIMEOUT", ignored, 1);
        EXPECT_EQ(snapshot_dependents_timeout(), 60) << ignored;
    }
    unsetenv("HMOND_DEPENDENTS_TIMEOUT");
    EXPECT_EQ(snapshot_dependents_timeout(), 60);
    setenv("HMOND_DEPENDENTS_TIMEOUT", "1", 1);
    EXPECT_EQ(snapshot_dependents_timeout(), 1);

    hmond_snapshot_manager_t *child = add_manager("Child");
    const char *indices[] = {"UUID", "*source"};
    hmond_snapshot_manager_t *parent = add_manager("Parent", indices, 2, 1, true);
    parent_rows[0] = {"Child", B_TRUE, nullptr};
    // Every update of the child after its first fails.
    behaviour(child).update = [](hmond_snapshot_manager_t *m, json_t **data, hmond_error_stack_t *s) -> json_t * {
        if (behaviours[slot_of(m)].updates > 1)
            return nullptr;
        return objects_update(m, data, s);
    };
    behaviour(parent).map_deps = map_child_only;
    start(child);
    start(parent);
    ASSERT_TRUE(wait_until([&] { return stored(parent) > 0 && stored(child) > 0; }));
    auto t0 = std::chrono::steady_clock::now();
    // refresh() itself waits up to 10 seconds, well beyond the one-second limit for the
    // dependents, so the parent gives up on the child first and still delivers a snapshot.
    EXPECT_FALSE(refresh(parent).empty());
    auto took = std::chrono::steady_clock::now() - t0;
    unsetenv("HMOND_DEPENDENTS_TIMEOUT");
    // The wait lasts the full second, less 100 ms for timer granularity; a parent that had not
    // waited for the child would be back much sooner.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5000ms);
    // Once, for the USER update; the parent's INITIAL update found its row ready and did not wait.
    EXPECT_EQ(log_count("Timed out waiting for the dependents of Parent"), 1u);
    // The INITIAL update and the failed one: the failure was not tried again while the parent
    // waited.
    EXPECT_EQ(behaviour(child).updates.load(), 2);
}

// Each fini records how many monitor threads were still running.
std::vector<uint32_t> running_at_fini;
int record_fini(hmond_snapshot_manager_t *)
{
    running_at_fini.push_back(hmond.n_snapshot_mgrs_running);
    return 0;
}

TEST_F(UpdateCycle, EveryThreadIsJoinedBeforeAnyFiniRuns)
{
    // A copy, so that adding a fini function leaves the shared table alone for other tests. It is
    // static because the managers keep a pointer to it until they are destroyed.
    static hmond_snapshot_ops_t ops_with_fini = plain_ops;
    ops_with_fini.snapshot_fini_fn = record_fini;
    running_at_fini.clear();
    hmond_snapshot_manager_t *a = add_manager("First");
    hmond_snapshot_manager_t *b = add_manager("Second");
    a->snapshot_ops = b->snapshot_ops = &ops_with_fini;
    start(a);
    start(b);
    ASSERT_TRUE(wait_until([&] { return stored(a) > 0 && stored(b) > 0; }));
    hmond_signal_snapshot_managers(&hmond);
    hmond_shutdown_snapshot_managers(&hmond, B_FALSE);
    // One entry for each manager, both 0. Joining and finishing the managers one at a time would
    // give {1, 0}: the first fini would run while the second thread was still counted as running.
    EXPECT_EQ(running_at_fini, (std::vector<uint32_t>{0, 0}));
    hmond.n_snapshot_mgrs = 0;  // destroyed: nothing left for the fixture
}

} // namespace
