// The snapshot update cycle against a compact dump of the same snapshot.
//
// For 1,000, 10,000 and 100,000 objects, a child process loads the test
// plug-in (its objects come from a machine file) and runs full update
// cycles on the bench thread: the plug-in builds the data, the daemon
// assigns UUIDs through its key maps, files the indices, diffs the summary
// indices against the previous snapshot, makes the record latest and saves
// the store to its file. Between cycles a tenth of the objects change. The
// baseline is one json_dump (compact) of the resulting snapshot record into
// a buffer that keeps its capacity from one dump to the next (the first dump
// warms it and is not counted).
//
// The three sizes run at the same time in their own processes but take
// turns, round by round (each round gives every size about the same number
// of objects to process), so that a busy machine slows every size alike and
// their costs per object compare fairly. Times are the bench thread's CPU
// time. The replaced snapshots are freed by the daemon's background release
// thread: after each cycle the bench waits for it, outside the timed
// region, and prints its CPU time apart ("release").
//
// Printed: the first cycle, the median steady cycle, the median dump, their
// ratio (target: at most 2 at every size), the cost per object of the
// largest size against the smallest (target: at most 1.25, linear growth)
// and the process's peak resident memory per object held over the cycles
// (the plug-in's parsed machine file, the previous and the new snapshot and
// the key maps included). Optional arguments replace the three sizes (to
// profile one of them). The quick form (BENCH_QUICK=1) runs one round of
// 1,000 objects.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_child.h"
#include "bench_quick.h"
#include "daemon.h"
#include "snapshot_internal.h"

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

double cpu_ms(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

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
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long max_rss_kb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// What a child reports for one step (a cycle, or a dump), and at the end.
struct sample {
    double cycle_ms, update_ms, save_ms, release_ms, dump_ms;
};
struct final_report {
    double first_ms, rss_per_object;
    long file_bytes;
};

// One size, in a child process: set up and run the first cycle, then serve
// the parent's commands ('c' one cycle, 'd' one dump, 'q' the final report).
class size_runner {
public:
    size_runner(long n, const std::string &root) : n_(n), root_(root) {}

    void setup()
    {
        hmond_tune_heap();  // as the daemon's start-up does
        base_kb_ = max_rss_kb();
        fs::create_directories(root_ + "/platform");
        fs::create_directories(root_ + "/plugins");
        fs::create_directories(root_ + "/var/hmond");
        fs::copy_file(std::string(HMON_BUILD_DIR) + "/tests/plugins/testobject.so", root_ + "/plugins/testobject.so");
        setenv("PLATFORM_ROOT", root_.c_str(), 1);
        write_machine(0);
        set_info_level(INFO_CRITICAL);  // the first start logs that no snapshot file exists yet
        hmond.uuid_js = json_string("00000000-0000-0000-0000-00000000bench");
        hmond.snapshot_dir = strdup((root_ + "/var/hmond").c_str());
        plugins_ = root_ + "/plugins";
        hmond_plugin_dir = plugins_.c_str();
        if (hmond_init_snapshot_managers(&hmond) != 1 || hmond.hmond_snapshot_mgrs[0].plugin_handle == nullptr) {
            fprintf(stderr, "cannot load the test plug-in\n");
            exit(1);
        }
        hmsm_ = &hmond.hmond_snapshot_mgrs[0];
        req_ = new_update_request(SNAPSHOT_UPDATE_REQUEST_USER, nullptr);
        first_ms_ = cycle().cycle_ms;
    }

    sample cycle()
    {
        write_machine(++round_);
        sample s = {};
        double process0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID), thread0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
        // As on the monitor thread: what the cycle replaced is freed after it.
        auto replaced = std::make_unique<snapshot_internal::release_batch>();
        auto t0 = clock_type::now();
        if (snapshot_manager_update(hmsm_, req_) != 0) {
            fprintf(stderr, "update failed\n");
            exit(1);
        }
        s.update_ms = ms_since(t0);
        auto t1 = clock_type::now();
        if (snapshot_manager_save(hmsm_) != 0) {
            fprintf(stderr, "save failed\n");
            exit(1);
        }
        s.save_ms = ms_since(t1);
        s.cycle_ms = ms_since(t0);
        replaced.reset();
        snapshot_internal::wait_for_background_releases();
        double process_ms = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process0;
        s.release_ms = std::max(0.0, process_ms - (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - thread0));
        return s;
    }

    sample dump()
    {
        if (rss_per_object_ < 0)  // before the baseline's buffer
            rss_per_object_ = (double)(max_rss_kb() - base_kb_) * 1024.0 / (double)n_;
        json_t *record = snapshot_lock(hmsm_, nullptr, nullptr, "bench", "worker");
        if (text_.empty())  // warms the buffer to its full size
            json_dump_callback(record, dump_to_string, &text_, JSON_COMPACT);
        text_.clear();
        sample s = {};
        auto t0 = clock_type::now();
        json_dump_callback(record, dump_to_string, &text_, JSON_COMPACT);
        s.dump_ms = ms_since(t0);
        snapshot_release(hmsm_, nullptr, json_string_value(json_object_get(record, "UUID")), "bench", "worker");
        return s;
    }

    final_report report()
    {
        final_report r = {};
        r.first_ms = first_ms_;
        r.rss_per_object = rss_per_object_;
        r.file_bytes = (long)fs::file_size(root_ + "/var/hmond/TestObject.json");
        free_update_request(req_);
        return r;
    }

    // Serves the parent's commands until 'q'.
    void serve(int in, int out)
    {
        char command;
        while (read(in, &command, 1) == 1) {
            bool ok = true;
            if (command == 'c' || command == 'd') {
                sample s = command == 'c' ? cycle() : dump();
                ok = write(out, &s, sizeof(s)) == (ssize_t)sizeof(s);
            } else if (command == 'q') {
                final_report r = report();
                ok = write(out, &r, sizeof(r)) == (ssize_t)sizeof(r);
                break;
            }
            if (!ok)
                _exit(1);
        }
    }

private:
    void write_machine(int round)
    {
        std::ofstream(root_ + "/platform/testobject.json", std::ios::trunc) << machine_text(n_, round);
    }

    long n_;
    std::string root_, plugins_, text_;
    long base_kb_ = 0;
    int round_ = 0;
    double first_ms_ = 0, rss_per_object_ = -1;
    hmond_snapshot_manager_t *hmsm_ = nullptr;
    hmond_snapshot_update_request_t *req_ = nullptr;
};

// The parent's end of one child.
struct child {
    long objects;
    pid_t pid;
    int to, from;
    char root[32];
    std::vector<sample> cycles, dumps;
    final_report report;
};

bool start_child(child *c)
{
    snprintf(c->root, sizeof(c->root), "/tmp/hmond-bench-XXXXXX");
    if (mkdtemp(c->root) == nullptr)
        return false;
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0)
        return false;
    c->pid = fork();
    if (c->pid == 0) {
        close(down[1]);
        close(up[0]);
        size_runner runner(c->objects, c->root);
        runner.setup();
        char ready = 'r';
        if (write(up[1], &ready, 1) != 1)
            _exit(1);
        runner.serve(down[0], up[1]);
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    c->to = down[1];
    c->from = up[0];
    return c->pid > 0;
}

template <typename T>
bool ask(child *c, char command, T *answer)
{
    return write(c->to, &command, 1) == 1 && read(c->from, answer, sizeof(T)) == (ssize_t)sizeof(T);
}

bool finish_child(child *c)
{
    bool ok = ask(c, 'q', &c->report);
    close(c->to);
    close(c->from);
    int status = 0;
    waitpid(c->pid, &status, 0);
    std::error_code ec;
    fs::remove_all(c->root, ec);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<long> sizes = bench::sizes(argc, argv);
    std::vector<child> children(sizes.size());
    long largest = *std::max_element(sizes.begin(), sizes.end());
    for (size_t i = 0; i < sizes.size(); i++) {
        children[i].objects = sizes[i];
        char ready;
        if (!start_child(&children[i]) || read(children[i].from, &ready, 1) != 1) {
            fprintf(stderr, "snapshot cycle bench failed to start for %ld objects\n", sizes[i]);
            return 1;
        }
    }
    // Each round gives every size about `largest` objects to process (at
    // least one cycle), and a dump of its snapshot.
    const int rounds = bench::full_or_quick(7, 1);
    for (int round = 0; round < rounds; round++) {
        for (child &c : children) {
            long cycles = std::max(1L, std::min(3L, largest / c.objects));
            for (long k = 0; k < cycles; k++) {
                sample s;
                if (!ask(&c, 'c', &s)) {
                    fprintf(stderr, "snapshot cycle bench failed for %ld objects\n", c.objects);
                    return 1;
                }
                c.cycles.push_back(s);
            }
            sample d;
            if (!ask(&c, 'd', &d)) {
                fprintf(stderr, "snapshot cycle bench dump failed for %ld objects\n", c.objects);
                return 1;
            }
            c.dumps.push_back(d);
        }
    }
    for (child &c : children) {
        if (!finish_child(&c)) {
            fprintf(stderr, "snapshot cycle bench failed for %ld objects\n", c.objects);
            return 1;
        }
    }
    printf("Snapshot update cycle (build, UUIDs, indices, differences, latest, save) vs one compact dump\n");
    printf("%9s %11s %11s %11s %10s %11s %10s %7s %10s %10s %10s\n", "objects", "first (ms)", "cycle (ms)",
           "update (ms)", "save (ms)", "release(ms)", "dump (ms)", "ratio", "us/object", "file (MB)", "RSS B/obj");
    bool ok = true;
    std::vector<double> per_object;
    for (const child &c : children) {
        auto pick = [&](double sample::*field, const std::vector<sample> &v) {
            std::vector<double> values;
            for (const sample &s : v)
                values.push_back(s.*field);
            return median(values);
        };
        double cycle = pick(&sample::cycle_ms, c.cycles), dump = pick(&sample::dump_ms, c.dumps);
        double ratio = cycle / dump;
        ok = ok && ratio <= 2.0;
        per_object.push_back(cycle * 1000.0 / (double)c.objects);
        printf("%9ld %11.1f %11.1f %11.1f %10.1f %11.1f %10.1f %7.2f %10.2f %10.1f %10.0f\n", c.objects,
               c.report.first_ms, cycle, pick(&sample::update_ms, c.cycles), pick(&sample::save_ms, c.cycles),
               pick(&sample::release_ms, c.cycles), dump, ratio, per_object.back(),
               (double)c.report.file_bytes / 1e6, c.report.rss_per_object);
    }
    double growth = per_object.back() / per_object.front();
    printf("Cost per object, %ld against %ld objects: %.2fx (1.00 is linear; target at most 1.25: %s)\n",
           children.back().objects, children.front().objects, growth, growth <= 1.25 ? "met" : "NOT met");
    printf("Target, cycle at most 2x the dump at every size: %s\n", ok ? "met" : "NOT met");
    return 0;
}
