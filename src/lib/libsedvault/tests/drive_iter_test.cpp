// The drive iterator on a machine of simulated drives: every fixed drive
// visited once, at most TCG_SEMA_COUNT callbacks at a time, failures
// counted without stopping, a thread that cannot start, and the name
// filter.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "drive_iter.h"
#include "hmon_test.h"
#include "sim_machine.h"

namespace {

std::string ctd_of(int i)
{
    char name[40];
    snprintf(name, sizeof(name), "c1t5000CCA2A1B2%04Xd0", i);
    return name;
}

void machine_of(int n, const std::string &extra = "")
{
    std::string drives = "[";
    for (int i = 0; i < n; i++) {
        char wwn[17];
        snprintf(wwn, sizeof(wwn), "5000CCA2A1B2%04X", i);
        drives += (i ? "," : "") + sv_test::drive(ctd_of(i), "none", wwn);
    }
    drives += extra + "]";
    sv_test::set_drives(drives);
}

// Callbacks that hold on until as many are running as the semaphore allows (or all have started).
struct gate {
    std::mutex m;
    std::condition_variable cv;
    int running = 0, max_running = 0, started = 0, total = 0, limit = 0;
    std::set<std::string> seen;
    std::set<std::string> fail;
};

ctdname_iter_state_t gated(char *ctd, void *arg)
{
    auto *g = static_cast<gate *>(arg);
    std::unique_lock<std::mutex> lock(g->m);
    g->seen.insert(ctd);
    g->started++;
    g->running++;
    g->max_running = std::max(g->max_running, g->running);
    g->cv.notify_all();
    g->cv.wait_for(lock, std::chrono::seconds(10),
                   [g] { return g->running >= g->limit || g->started == g->total; });
    g->running--;
    return g->fail.count(ctd) ? CTDNAME_ITERATOR_TERMINATE : CTDNAME_ITERATOR_CONTINUE;
}

TEST(DriveIterator, SemaphoreBoundsTheThreads)
{
    machine_of(30);
    const struct {
        const char *env;
        int limit;
    } rows[] = {{"1", 1}, {"25", 25}, {"0", 25}, {"many", 25}, {nullptr, 25}, {"7", 7}};
    for (const auto &r : rows) {
        if (r.env)
            setenv("TCG_SEMA_COUNT", r.env, 1);
        else
            unsetenv("TCG_SEMA_COUNT");
        gate g;
        g.total = 30;
        g.limit = r.limit;
        EXPECT_EQ(tcg_named_disk_iterator(gated, &g), 0) << (r.env ? r.env : "-");
        EXPECT_EQ(g.seen.size(), 30u);
        EXPECT_EQ(g.max_running, r.limit) << (r.env ? r.env : "-");
    }
    unsetenv("TCG_SEMA_COUNT");
}

TEST(DriveIterator, FailuresAreCountedAndTheRestGoesOn)
{
    machine_of(5);
    gate g;
    g.total = 5;
    g.limit = 1;
    g.fail = {ctd_of(1), ctd_of(3)};
    EXPECT_EQ(tcg_named_disk_iterator(gated, &g), 1);
    EXPECT_EQ(g.seen.size(), 5u);
}

TEST(DriveIterator, WhatIsPassedOver)
{
    // Not fixed, not present (no node), not a ctd name: no callback.
    machine_of(3, ", " + sv_test::drive("c1t5000CCA2A1B2FF00d0", "none", "5000CCA2A1B2FF00", ", \"fixed\": false") +
                      ", " + sv_test::drive("c1t5000CCA2A1B2FF01d0", "none", "5000CCA2A1B2FF01") + ", " +
                      sv_test::drive("disk7", "none", "5000CCA2A1B2FF02"));
    std::filesystem::remove(sv_test::root() + "/dev/rdsk/c1t5000CCA2A1B2FF01d0p0");
    gate g;
    g.total = 3;
    g.limit = 1;
    EXPECT_EQ(tcg_named_disk_iterator(gated, &g), 0);
    EXPECT_EQ(g.seen, (std::set<std::string>{ctd_of(0), ctd_of(1), ctd_of(2)}));
    // For a key change the listed drive without its node is not reached: it fails the walk.
    gate change;
    change.total = 3;
    change.limit = 1;
    EXPECT_EQ(tcg_key_change_iterator(gated, &change), 1);
    EXPECT_EQ(change.seen, g.seen);
    machine_of(0);
    gate none;
    EXPECT_EQ(tcg_named_disk_iterator(gated, &none), 0);
    EXPECT_TRUE(none.seen.empty());
    // A machine without a drives file has no drives; one whose file is unreadable fails the walk.
    std::filesystem::remove(sv_test::root() + "/platform/drives.json");
    EXPECT_EQ(tcg_named_disk_iterator(gated, &none), 0);
    EXPECT_TRUE(none.seen.empty());
    hmon_test::write_file(sv_test::root() + "/platform/drives.json", "{");
    EXPECT_EQ(tcg_named_disk_iterator(gated, &none), -1);
}

std::atomic<int> creates{0};
int fail_second_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg)
{
    if (++creates == 2)
        return EAGAIN;
    return pthread_create(t, a, f, arg);
}

TEST(DriveIterator, ThreadThatCannotStart)
{
    machine_of(4);
    setenv("TCG_SEMA_COUNT", "1", 1);
    creates = 0;
    tcg_thread_create_fn = fail_second_create;
    gate g;
    g.total = 3;
    g.limit = 1;
    // Its drive is not handled, so the iteration reports a failure; every other drive runs
    // and the semaphore it took is given back (with a count of 1 the rest would wait forever).
    EXPECT_EQ(tcg_named_disk_iterator(gated, &g), 1);
    tcg_thread_create_fn = pthread_create;
    unsetenv("TCG_SEMA_COUNT");
    EXPECT_EQ(g.seen, (std::set<std::string>{ctd_of(0), ctd_of(2), ctd_of(3)}));
}

TEST(NameFilter, Forms)
{
    const struct {
        const char *name;
        bool ok;
    } rows[] = {
        {"c2t5000CCA012345678d0", true},
        {"c2t5000CCA01234567Gd0", false},
        {"c2t0d0s0", false},
        {"/dev/rdsk/c1d0", true},
        {"/dev/dsk/c0t0d0", true},
        {"c0t0d0", true},
        {"c10t12d3", true},
        {"c1d0", true},
        {"c1d", false},
        {"c1t5000CCA2A1B2C24Dd0", true},
        {"cxt0d0", false},
        {"c0t0d", false},
        {"c0td0", false},
        {"c0t0d0p0", false},
        {"/dev/rdsk/", false},
        {"d0", false},
        {"c0", false},
        {"/tmp/c0t0d0", false},
        {"", false},
    };
    for (const auto &r : rows)
        EXPECT_EQ(is_ctd_disk_name(r.name) == B_TRUE, r.ok) << r.name;
    std::string longest = "c0t" + std::string(254, 'A') + "d0", too_long = "c0t" + std::string(255, 'A') + "d0";
    EXPECT_TRUE(is_ctd_disk_name(longest.c_str()));
    EXPECT_FALSE(is_ctd_disk_name(too_long.c_str()));
    EXPECT_FALSE(is_ctd_disk_name(nullptr));
}

} // namespace
