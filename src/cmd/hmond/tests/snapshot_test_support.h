/*
 * In-process snapshot managers for unit tests: the daemon state with a
 * machine UUID, a temporary machine root with its own snapshot folder and
 * log file, and manager records living in the daemon's manager array whose
 * operations are test functions (no plug-in library involved).
 */
#ifndef SNAPSHOT_TEST_SUPPORT_H
#define SNAPSHOT_TEST_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon.h"
#include "hmon_test.h"
#include "hmond.h"
#include "snapshot_internal.h"

namespace snapshot_test {

using snapshot_internal::json_ptr;
using namespace std::chrono_literals;

inline json_ptr parse(const std::string &text)
{
    json_error_t error;
    json_t *js = json_loads(text.c_str(), 0, &error);
    EXPECT_NE(js, nullptr) << error.text << " in " << text;
    return json_ptr(js);
}

inline std::string dump(json_t *js)
{
    char *text = json_dumps(js, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = text != nullptr ? text : "(null)";
    free(text);
    return out;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout = 10000ms)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

/* What a test manager's update operation does; set per manager. */
using update_fn = std::function<json_t *(hmond_snapshot_manager_t *, json_t **, hmond_error_stack_t *)>;

/* The test operations dispatch to these, by slot. */
struct manager_behaviour {
    update_fn update;
    std::function<int(hmond_snapshot_manager_t *)> map_deps;
    std::vector<std::string> released;       /* snapshot UUIDs passed to the release operation */
    std::atomic<int> updates{0};
};

inline manager_behaviour behaviours[4];

inline int slot_of(hmond_snapshot_manager_t *hmsm)
{
    return (int)(hmsm - hmond.hmond_snapshot_mgrs);
}

inline json_t *test_update(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack)
{
    manager_behaviour &b = behaviours[slot_of(hmsm)];
    b.updates++;
    if (b.update)
        return b.update(hmsm, data, stack);
    *data = new_snapshot(hmsm);
    return generate_uuid_js();
}

inline void test_release(hmond_snapshot_manager_t *hmsm, const char *, const char *snapshot)
{
    behaviours[slot_of(hmsm)].released.push_back(snapshot);
}

inline int test_map_deps(hmond_snapshot_manager_t *hmsm)
{
    manager_behaviour &b = behaviours[slot_of(hmsm)];
    return b.map_deps ? b.map_deps(hmsm) : 0;
}

inline hmond_snapshot_ops_t plain_ops = {generic_snapshot_probe, nullptr, nullptr, test_update, test_release,
                                         nullptr};
inline hmond_snapshot_ops_t dependent_ops = {generic_snapshot_probe, test_map_deps, nullptr, test_update,
                                             test_release, nullptr};

inline const char *default_indices[] = {"UUID", "*serial", "*location", "slot", "tag"};

/*
 * The daemon state for one test: a machine root (PLATFORM_ROOT is set on
 * first use, for the whole process, and the root removed when the tests
 * end), a snapshot folder, a log file at Info,
 * a machine UUID and room for four managers.
 */
class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::string root = make_root();
        dir_ = root + "/test-" + std::to_string(++serial_);
        std::filesystem::create_directories(dir_ + "/snapshots");
        log_ = dir_ + "/log";
        ASSERT_EQ(set_log_file(log_.c_str()), 0);
        set_info_level(INFO_INFO);
        hmond.uuid_js = json_string("11111111-2222-3333-4444-555555555555");
        hmond.snapshot_dir = strdup((dir_ + "/snapshots").c_str());
        hmond.main_thread = pthread_self();
        hmond.run = B_TRUE;
        hmond.hmond_snapshot_mgrs = static_cast<hmond_snapshot_manager_t *>(calloc(4, sizeof(hmond_snapshot_manager_t)));
        hmond.n_snapshot_mgrs = 0;
        for (auto &b : behaviours) {
            b.update = nullptr;
            b.map_deps = nullptr;
            b.released.clear();
            b.updates = 0;
        }
        static bool handlers = (hmond_install_signal_handlers(), true);
        (void)handlers;
    }

    void TearDown() override
    {
        hmond_signal_snapshot_managers(&hmond);
        hmond_shutdown_snapshot_managers(&hmond, B_FALSE);
        unregister_event_handler(&hmond, HMOND_EV_ALL, nullptr);
        free(hmond.hmond_snapshot_mgrs);
        hmond.hmond_snapshot_mgrs = nullptr;
        hmond.n_snapshot_mgrs = 0;
        json_decref(hmond.uuid_js);
        hmond.uuid_js = nullptr;
        json_decref(hmond.config_js);
        hmond.config_js = nullptr;
        free(hmond.snapshot_dir);
        hmond.snapshot_dir = nullptr;
    }

    /*
     * A manager in the next slot, initialised (its INITIAL request queued)
     * but not started. Its plug-in handle is a marker: it is never closed.
     */
    hmond_snapshot_manager_t *add_manager(const char *name, const char **indices = default_indices,
                                          int n_indices = 5, int version = 1, bool dependent = false)
    {
        hmond_snapshot_manager_t *hmsm = &hmond.hmond_snapshot_mgrs[hmond.n_snapshot_mgrs];
        hmsm->hmond = &hmond;
        hmsm->snapshot_ops = dependent ? &dependent_ops : &plain_ops;
        hmsm->plugin_handle = reinterpret_cast<void *>(1);
        hmond.n_snapshot_mgrs++;
        EXPECT_EQ(snapshot_manager_init(hmsm, cmds_, indices, n_indices, name, version), 0);
        return hmsm;
    }

    manager_behaviour &behaviour(hmond_snapshot_manager_t *hmsm) { return behaviours[slot_of(hmsm)]; }

    std::string log_text() const { return read_file(log_); }
    bool log_has(const std::string &text) const { return log_text().find(text) != std::string::npos; }
    size_t log_count(const std::string &text) const
    {
        std::string log = log_text();
        size_t n = 0;
        for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
            n++;
        return n;
    }
    std::string snapshot_path(const char *name) const { return dir_ + "/snapshots/" + name + ".json"; }

    /* The manager's latest record of this machine (new reference), or NULL. */
    json_ptr latest(hmond_snapshot_manager_t *hmsm, const char *machine = nullptr)
    {
        snapshot_internal::mutex_guard lock(&hmsm->mutex);
        return json_ptr(json_incref(latest_snapshot_for_machine(hmsm, machine)));
    }
    std::string latest_uuid(hmond_snapshot_manager_t *hmsm, const char *machine = nullptr)
    {
        json_ptr r = latest(hmsm, machine);
        const char *u = json_string_value(json_object_get(r.get(), "UUID"));
        return u != nullptr ? u : "";
    }
    size_t stored(hmond_snapshot_manager_t *hmsm, const char *machine = nullptr)
    {
        snapshot_internal::mutex_guard lock(&hmsm->mutex);
        return json_object_size(snapshots_for_machine(hmsm, machine));
    }

    std::string dir_, log_;
    hmond_cmd_t cmds_[1] = {{nullptr, nullptr, nullptr, nullptr, B_FALSE, B_FALSE, nullptr, nullptr}};

private:
    /* The process's machine root, named in PLATFORM_ROOT and removed when the tests end. */
    static std::string make_root() { return hmon_test::process_machine_root(); }
    static inline int serial_ = 0;
};

/* The objects of a test snapshot: {"serial", "location", "slot", "tags"} members. */
inline json_t *object_js(const std::string &text)
{
    json_error_t error;
    return json_loads(text.c_str(), 0, &error);
}

/* Snapshot data holding the given objects, filed with snapshot_add_object. */
inline json_t *data_with(hmond_snapshot_manager_t *hmsm, const std::vector<std::string> &objects)
{
    json_t *data = new_snapshot(hmsm);
    for (const auto &o : objects)
        EXPECT_EQ(snapshot_add_object_new(hmsm, data, object_js(o)), 0) << o;
    return data;
}

/* A snapshot record as the update cycle makes it, held by the manager. */
inline json_t *record_for(hmond_snapshot_manager_t *hmsm, const char *uuid, json_t *data, int generation)
{
    return json_pack("{s:s,s:{s:{s:s,s:s,s:s}},s:o,s:s,s:[],s:i}", "UUID", uuid, "owners",
                     hmsm->manager_uuid_str, "UUID", hmsm->manager_uuid_str, "lockTime",
                     "2024-01-01T00:00:00.000000+0000", "type", "snapshotManager", "snapshot", data, "timeStamp",
                     "2024-01-01T00:00:00.000000+0000", "errors", "generation", generation);
}

/* Stores a new own-machine latest snapshot; the difference summaries are dropped. */
inline void store(hmond_snapshot_manager_t *hmsm, const char *uuid, json_t *data, int generation = 0)
{
    json_decref(snapshot_update_latest(hmsm, nullptr, uuid, record_for(hmsm, uuid, data, generation)));
}

} // namespace snapshot_test

#endif
