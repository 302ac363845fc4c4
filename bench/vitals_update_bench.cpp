// One vitals update against a compact dump of the snapshots it reads.
//
// For N = 1,000, 10,000 and 100,000 source objects, a child process loads
// the vitals plug-in and the test plug-in's stand-ins for TopoNode, Disk and
// ExpanderDevice (their objects come from machine files), makes one
// snapshot of each source, and then runs vitals updates on the bench
// thread: the dependency mapping, the six sections (sensors, ethernet, SAS
// phys and links, FC, NTB, DIMM; the sources that are not loaded only
// report so) and the adding of every summary object with its stable UUID.
// The sources hold N/2 sensors (eight under each of N/16 parents, all under
// one chassis, so every key has three parts) and N/2 SAS phys: N/4 disks
// with one phy each, each attached to one of the N/4 phys of 32-phy
// expanders and back, so the link pass meets N/4 connections from both
// ends (N/2 times) and keeps each once. The baseline is one compact
// json_dump of the three sources' snapshot data.
// Printed: the first update (which also fills the key maps), the fastest
// steady update and the fastest dump (the two alternate, so both meet the
// same load of the machine), their ratio (target: at most 2 at every size),
// and how the cost per object grows from the smallest size to the largest,
// for the update and for the dump. Every step of the update is a constant
// number of hash lookups and allocations per object, so its growth is what
// the allocator and the caches add over a larger heap; a quadratic pass
// (such as finding an equivalent link by walking the links already added)
// would multiply the cost per object by about the size ratio. Times are
// the bench thread's CPU time. Optional arguments replace the three sizes.
// The quick form (BENCH_QUICK=1) runs 1,000 objects, one round.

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

namespace {

// The calling thread's CPU time: waits for the processor do not count.
double thread_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

struct result {
    long objects, summaries;
    double first_ms, update_ms, dump_ms;
};

std::string uuid_of(long n)
{
    char buf[48];
    snprintf(buf, sizeof(buf), "00000000-0000-0000-0000-%012lx", n);
    return buf;
}

// Sensors under parents under one chassis.
std::string topo_text(long sensors)
{
    std::string out = R"({"objects": [{"UUID": ")" + uuid_of(0) +
                      R"(", "name": "chassis", "instance": 0, "FMRI": "hc:///chassis=0", "resource": {},)"
                      R"( "propertyGroups": {}, "parentUUID": null})";
    char buf[512];
    long parents = (sensors + 7) / 8;
    for (long p = 0; p < parents; p++) {
        snprintf(buf, sizeof(buf),
                 R"(, {"UUID": "%s", "name": "psu", "instance": %ld, "FMRI": "hc:///chassis=0/psu=%ld",)"
                 R"( "resource": {}, "propertyGroups": {}, "parentUUID": "%s"})",
                 uuid_of(1 + p).c_str(), p, p, uuid_of(0).c_str());
        out += buf;
    }
    for (long s = 0; s < sensors; s++) {
        long p = s / 8;
        snprintf(buf, sizeof(buf),
                 R"(, {"UUID": "%s", "name": "S%ld", "instance": 0, "FMRI": "hc:///chassis=0/psu=%ld?sensor=S%ld",)"
                 R"( "resource": {"facility": {"facility-name": "S%ld", "facility-type": "sensor"}},)"
                 R"( "propertyGroups": {"facility": {"type": 1, "typeString": "TEMP", "units": 1,)"
                 R"( "unitsString": "DEGREES_C", "reading": %ld.5, "state": 0, "stateString": "OK"}},)"
                 R"( "parentUUID": "%s"})",
                 uuid_of(1 + parents + s).c_str(), s % 8, p, s % 8, s % 8, 20 + s % 30, uuid_of(1 + p).c_str());
        out += buf;
    }
    return out + "]}";
}

const char *const kCounters = R"({"invalidDWordCount": 0, "runningDisparityErrorCount": 0,)"
                              R"( "lossOfDWordSyncCount": 0, "phyResetProblemCount": 0})";

// Disks, each with one phy attached to expander phy (d / 32, d % 32).
std::string disks_text(long disks)
{
    std::string out = R"({"objects": [)";
    char buf[2048];
    for (long d = 0; d < disks; d++) {
        snprintf(buf, sizeof(buf),
                 R"(%s{"type": "disk", "diskID": "c0t5000CCA0%08lXd0", "attrs": {"status": 1}, "logParameters": [)"
                 R"({"generationCode": 0, "RTP": 1, "nPhys": 1, "phys": [{"attachedDeviceType": "Expander",)"
                 R"( "attachedReason": "Power on", "reason": "Power on", "negotiatedPhysicalLinkRate": "12GBps",)"
                 R"( "address": "5000cca0%08lx", "identifier": 0, "attachedAddress": "5000c500%08lx",)"
                 R"( "attachedIdentifier": %ld, "errorCounters": %s, "events": []}]}], "authorization": null,)"
                 R"( "nvmeProperties": null, "scsiReservationStatus": null, "device": "/dev/rdsk/c0t5000CCA0%08lXd0p0"})",
                 d ? ", " : "", d, d, d / 32, d % 32, kCounters, d);
        out += buf;
    }
    return out + "]}";
}

// Expanders of 32 phys, phy i of expander e attached back to disk 32 e + i.
std::string expanders_text(long phys)
{
    std::string out = R"({"objects": [)";
    char buf[2048];
    for (long e = 0; e * 32 < phys; e++) {
        snprintf(buf, sizeof(buf), R"(%s{"device": "/dev/smp/expd%ld", "targetAddress": "5000c500%08lx", "phys": [)",
                 e ? ", " : "", e, e);
        out += buf;
        for (long i = 0; i < 32 && e * 32 + i < phys; i++) {
            snprintf(buf, sizeof(buf),
                     R"(%s{"changeCount": 1, "address": "5000c500%08lx", "identifier": %ld, "reason": "Power on",)"
                     R"( "attachedAddress": "5000cca0%08lx", "attachedIdentifier": 0, "attachedReason": "Power on",)"
                     R"( "attachedDeviceType": "SAS/SATA", "negotiatedPhysicalLinkRate": "12GBps", "events": [],)"
                     R"( "errorCounters": %s})",
                     i ? ", " : "", e, i, e * 32 + i, kCounters);
            out += buf;
        }
        out += "]}";
    }
    return out + "]}";
}

int dump_to_string(const char *buffer, size_t size, void *data)
{
    static_cast<std::string *>(data)->append(buffer, size);
    return 0;
}

hmond_snapshot_manager_t *manager(const char *name)
{
    hmond_snapshot_manager_t *hmsm = snapshot_manager_with_name(&hmond, name);
    if (hmsm == nullptr) {
        fprintf(stderr, "no %s manager\n", name);
        exit(1);
    }
    return hmsm;
}

// One vitals update as the monitor thread runs it: the mapping, then the
// plug-in's update operation; the data is dropped.
void vitals_update(hmond_snapshot_manager_t *vitals)
{
    hmond_error_stack_t stack;
    init_error_stack(&stack);
    vitals->snapshot_ops->snapshot_map_deps_fn(vitals);
    json_t *data = nullptr;
    json_t *uuid = vitals->snapshot_ops->snapshot_update_fn(vitals, &data, &stack);
    if (uuid == nullptr) {
        fprintf(stderr, "vitals update failed\n");
        exit(1);
    }
    json_decref(uuid);
    json_decref(data);
    destroy_error_stack(&stack);
}

result run_size(long n, const std::string &root)
{
    fs::create_directories(root + "/platform");
    fs::create_directories(root + "/plugins");
    std::string build = HMON_BUILD_DIR;
    fs::copy_file(build + "/lib/hmond/plugins/amd64/vitals.so", root + "/plugins/vitals.so");
    for (const char *s : {"standin_topo", "standin_disk", "standin_expanders"})
        fs::copy_file(build + "/tests/standins/" + s + ".so", root + "/plugins/" + s + ".so");
    long sensors = n / 2, disks = n / 4;
    std::ofstream(root + "/platform/standin_topo.json") << topo_text(sensors);
    std::ofstream(root + "/platform/standin_disk.json") << disks_text(disks);
    std::ofstream(root + "/platform/standin_expanders.json") << expanders_text(disks);
    setenv("PLATFORM_ROOT", root.c_str(), 1);

    set_info_level(INFO_CRITICAL);  // the sections of the absent sources report at every update
    hmond.uuid_js = json_string("00000000-0000-0000-0000-00000000bench");
    std::string plugins = root + "/plugins";
    hmond_plugin_dir = plugins.c_str();
    if (hmond_init_snapshot_managers(&hmond) != 4) {
        fprintf(stderr, "cannot load the plug-ins\n");
        exit(1);
    }
    hmond_snapshot_update_request_t *req = new_update_request(SNAPSHOT_UPDATE_REQUEST_USER, nullptr);
    const char *sources[] = {"TopoNode", "Disk", "ExpanderDevice"};
    for (const char *s : sources)
        if (snapshot_manager_update(manager(s), req) != 0) {
            fprintf(stderr, "%s update failed\n", s);
            exit(1);
        }
    free_update_request(req);

    hmond_snapshot_manager_t *vitals = manager("VitalsObject");
    result r = {};
    r.objects = n;
    double t0 = thread_ms();
    vitals_update(vitals);
    r.first_ms = thread_ms() - t0;

    std::vector<json_t *> data;
    for (const char *s : sources) {
        json_t *record = snapshot_lock(manager(s), nullptr, nullptr, "bench", "worker");
        data.push_back(json_object_get(record, "snapshot"));
    }
    // Updates and dumps alternate, so that both meet the same load of the
    // machine; the fastest round of each is the least disturbed one.
    int rounds = bench::quick() ? 1 : n >= 100000 ? 7 : n >= 10000 ? 15 : 41;
    std::vector<double> updates, dumps;
    std::string text;  // kept across rounds: the dump measures writing the text, not faulting in its buffer
    for (int i = 0; i < rounds; i++) {
        t0 = thread_ms();
        vitals_update(vitals);
        updates.push_back(thread_ms() - t0);
        text.clear();
        t0 = thread_ms();
        for (json_t *d : data)
            json_dump_callback(d, dump_to_string, &text, JSON_COMPACT);
        dumps.push_back(thread_ms() - t0);
    }
    // The summary objects of one more update, for the figures.
    json_t *out = nullptr;
    hmond_error_stack_t stack;
    init_error_stack(&stack);
    json_decref(vitals->snapshot_ops->snapshot_update_fn(vitals, &out, &stack));
    r.summaries = (long)json_object_size(snapshot_index_for_key(out, "UUID"));
    json_decref(out);
    destroy_error_stack(&stack);
    r.update_ms = *std::min_element(updates.begin(), updates.end());
    r.dump_ms = *std::min_element(dumps.begin(), dumps.end());
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<result> results;
    for (long n : bench::sizes(argc, argv)) {
        result r = {};
        if (!bench::run_in_child(n, "/tmp/hmond-vitals-bench-", run_size, &r)) {
            fprintf(stderr, "vitals update bench failed for %ld objects\n", n);
            return 1;
        }
        results.push_back(r);
    }
    printf("Vitals update (mapping, six sections, summary objects) vs one compact dump of its sources\n");
    printf("%9s %10s %11s %12s %10s %7s %10s\n", "objects", "summaries", "first (ms)", "update (ms)", "dump (ms)",
           "ratio", "us/object");
    bool ok = true;
    for (const auto &r : results) {
        double ratio = r.update_ms / r.dump_ms;
        ok = ok && ratio <= 2.0;
        printf("%9ld %10ld %11.1f %12.2f %10.2f %7.2f %10.2f\n", r.objects, r.summaries, r.first_ms, r.update_ms,
               r.dump_ms, ratio, r.update_ms * 1000.0 / (double)r.objects);
    }
    auto per_object = [](double ms, long n) { return ms / (double)n; };
    const result &small = results.front(), &large = results.back();
    double update_growth = per_object(large.update_ms, large.objects) / per_object(small.update_ms, small.objects);
    double dump_growth = per_object(large.dump_ms, large.objects) / per_object(small.dump_ms, small.objects);
    printf("Cost per object, %ld against %ld objects (%.0fx more): update %.2fx, dump %.2fx\n", large.objects,
           small.objects, (double)large.objects / (double)small.objects, update_growth, dump_growth);
    printf("Target, update at most 2x the dump at every size: %s\n", ok ? "met" : "NOT met");
    return 0;
}
