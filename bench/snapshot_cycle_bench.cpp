// The snapshot update cycle against a compact dump of the same snapshot.
//
// For 1,000, 10,000 and 100,000 objects, a child process loads the test
// plug-in (its objects come from a machine file) and runs full update
// cycles on the bench thread: the plug-in builds the data, the daemon
// assigns UUIDs through its key maps, files the indices, diffs the summary
// indices against the previous snapshot, makes the record latest and saves
// the store to its file. Between cycles a tenth of the objects change. The
// baseline is one json_dump (compact) of the resulting snapshot record.
// Printed: the first cycle, the median steady cycle, the median dump, their
// ratio (target: at most 2 at every size), the cost per object of the
// largest size against the smallest (target: at most 1.25, linear growth)
// and the process's peak resident memory per object held over the cycles
// (the plug-in's parsed machine file, the previous and the new snapshot and
// the key maps included). Each size runs in its own process so its peak is
// its own. Times are the bench thread's CPU time, so that other processes
// on a busy machine disturb the figures as little as they can.
// Optional arguments replace the three sizes (to profile one of them).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_child.h"
#include "hmond.h"

namespace fs = std::filesystem;

// The calling thread's CPU time: waits for the processor do not count.
struct thread_clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<thread_clock, duration>;
    static time_point now()
    {
        struct timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration((long long)ts.tv_sec * 1000000000LL + ts.tv_nsec));
    }
};
using clock_type = thread_clock;

namespace {

struct result {
    long objects;
    double first_ms, cycle_ms, update_ms, save_ms, dump_ms, rss_per_object;
    long file_bytes;
};

std::string machine_text(long n, int round)
{
    std::string out = "{\"objects\": [";
    char buf[256];
    for (long i = 0; i < n; i++) {
        int temp = 30 + (int)(i % 7) + ((i % 10) == (round % 10) ? round : 0);
        snprintf(buf, sizeof(buf),
                 "%s{\"serial\": %ld, \"location\": \"chassis0/slot%ld\", \"slot\": \"s%ld\", \"tags\": [\"t%ld\"], "
                 "\"name\": \"object %ld\", \"state\": {\"temp\": %d, \"ok\": true}}",
                 i ? ", " : "", 1000000 + i, i, i, i % 10, i, temp);
        out += buf;
    }
    return out + "]}";
}

int dump_to_string(const char *buffer, size_t size, void *data)
{
    static_cast<std::string *>(data)->append(buffer, size);
    return 0;
}

double ms_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long max_rss_kb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// One size, in this (child) process.
result run_size(long n, const std::string &root)
{
    long base_kb = max_rss_kb();
    fs::create_directories(root + "/platform");
    fs::create_directories(root + "/plugins");
    fs::create_directories(root + "/var/hmond");
    fs::copy_file(std::string(HMON_BUILD_DIR) + "/tests/plugins/testobject.so", root + "/plugins/testobject.so");
    setenv("PLATFORM_ROOT", root.c_str(), 1);
    std::string machine = root + "/platform/testobject.json";
    auto write_machine = [&](int round) {
        std::ofstream(machine, std::ios::trunc) << machine_text(n, round);
    };
    write_machine(0);

    set_info_level(INFO_CRITICAL);  // the first start logs that no snapshot file exists yet
    hmond.uuid_js = json_string("00000000-0000-0000-0000-00000000bench");
    hmond.snapshot_dir = strdup((root + "/var/hmond").c_str());
    std::string plugins = root + "/plugins";
    hmond_plugin_dir = plugins.c_str();
    if (hmond_init_snapshot_managers(&hmond) != 1 || hmond.hmond_snapshot_mgrs[0].plugin_handle == nullptr) {
        fprintf(stderr, "cannot load the test plug-in\n");
        exit(1);
    }
    hmond_snapshot_manager_t *hmsm = &hmond.hmond_snapshot_mgrs[0];
    hmond_snapshot_update_request_t *req = new_update_request(SNAPSHOT_UPDATE_REQUEST_USER, nullptr);

    result r = {};
    r.objects = n;
    std::vector<double> updates, saves;
    auto cycle = [&] {
        auto t0 = clock_type::now();
        if (snapshot_manager_update(hmsm, req) != 0) {
            fprintf(stderr, "update failed\n");
            exit(1);
        }
        updates.push_back(ms_since(t0));
        auto t1 = clock_type::now();
        if (snapshot_manager_save(hmsm) != 0) {
            fprintf(stderr, "save failed\n");
            exit(1);
        }
        saves.push_back(ms_since(t1));
        return ms_since(t0);
    };
    r.first_ms = cycle();
    updates.clear();
    saves.clear();
    int rounds = n >= 100000 ? 7 : n >= 10000 ? 15 : 41;
    std::vector<double> cycles, dumps;
    for (int i = 1; i <= rounds; i++) {
        write_machine(i);
        cycles.push_back(cycle());
    }
    r.rss_per_object = (double)(max_rss_kb() - base_kb) * 1024.0 / (double)n;  // before the baseline's buffers
    json_t *record = snapshot_lock(hmsm, nullptr, nullptr, "bench", "worker");
    for (int i = 0; i < rounds; i++) {
        std::string text;
        auto t0 = clock_type::now();
        json_dump_callback(record, dump_to_string, &text, JSON_COMPACT);
        dumps.push_back(ms_since(t0));
    }
    snapshot_release(hmsm, nullptr, json_string_value(json_object_get(record, "UUID")), "bench", "worker");
    r.cycle_ms = median(cycles);
    r.update_ms = median(updates);
    r.save_ms = median(saves);
    r.dump_ms = median(dumps);
    r.file_bytes = (long)fs::file_size(root + "/var/hmond/TestObject.json");
    free_update_request(req);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<result> results;
    for (long n : bench::sizes(argc, argv)) {
        result r = {};
        if (!bench::run_in_child(n, "/tmp/hmond-bench-", run_size, &r)) {
            fprintf(stderr, "snapshot cycle bench failed for %ld objects\n", n);
            return 1;
        }
        results.push_back(r);
    }
    printf("Snapshot update cycle (build, UUIDs, indices, differences, latest, save) vs one compact dump\n");
    printf("%9s %11s %11s %11s %10s %10s %7s %10s %10s %10s\n", "objects", "first (ms)", "cycle (ms)",
           "update (ms)", "save (ms)", "dump (ms)", "ratio", "us/object", "file (MB)", "RSS B/obj");
    bool ok = true;
    for (const auto &r : results) {
        double ratio = r.cycle_ms / r.dump_ms;
        ok = ok && ratio <= 2.0;
        printf("%9ld %11.1f %11.1f %11.1f %10.1f %10.1f %7.2f %10.2f %10.1f %10.0f\n", r.objects, r.first_ms,
               r.cycle_ms, r.update_ms, r.save_ms, r.dump_ms, ratio, r.cycle_ms * 1000.0 / (double)r.objects,
               (double)r.file_bytes / 1e6, r.rss_per_object);
    }
    double growth = (results.back().cycle_ms / (double)results.back().objects) /
                    (results.front().cycle_ms / (double)results.front().objects);
    printf("Cost per object, %ld against %ld objects: %.2fx (1.00 is linear; target at most 1.25: %s)\n",
           results.back().objects, results.front().objects, growth, growth <= 1.25 ? "met" : "NOT met");
    printf("Target, cycle at most 2x the dump at every size: %s\n", ok ? "met" : "NOT met");
    return 0;
}
