// Concurrent use of libovks: threads that count, read every kind and run
// named queries while another thread keeps changing the machine's
// statistics (statistics appear, vanish and change their values). Run
// under the sanitizers of the build, and once built with ThreadSanitizer
// (run_tsan.sh), which reports any data race.
//
// The library opens at load, before main, so the machine root comes from
// PLATFORM_ROOT in the environment; the file appears only once main writes
// it, which the next count takes up as a changed chain.
//
// Exit status 0 when every call gave one of the results the interface
// promises and the final read, with the machine still, is exact.

#include <libovks.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string root()
{
    const char *r = std::getenv("PLATFORM_ROOT");
    return r != nullptr ? r : "";
}

std::string cpu(int n, uint64_t base)
{
    return "{\"module\": \"cpu_stat\", \"instance\": " + std::to_string(n) + ", \"name\": \"cpu_stat" +
           std::to_string(n) + "\", \"type\": \"raw\", \"data\": {\"cpu_stat\": {\"idle\": " +
           std::to_string(base) + ", \"syscl\": " + std::to_string(base + 1) + "}}}";
}

std::string link(int n, uint64_t bytes)
{
    return "{\"module\": \"link\", \"instance\": 0, \"name\": \"net" + std::to_string(n) +
           "\", \"type\": \"named\", \"data\": [{\"name\": \"ifspeed\", \"type\": \"uint64\", \"value\": 1000},"
           "{\"name\": \"link_state\", \"type\": \"uint32\", \"value\": 1},"
           "{\"name\": \"obytes64\", \"type\": \"uint64\", \"value\": " + std::to_string(bytes) + "},"
           "{\"name\": \"rbytes64\", \"type\": \"uint64\", \"value\": 7}]}";
}

// Version v of the machine: two to four CPUs and one to two links.
void write_machine(int v)
{
    std::string stats;
    int cpus = 2 + v % 3, links = 1 + v % 2;
    for (int i = 0; i < cpus; i++)
        stats += (stats.empty() ? "" : ",") + cpu(i, 100 * (uint64_t)v + i);
    for (int i = 0; i < links; i++)
        stats += "," + link(i, (uint64_t)v);
    std::string dir = root() + "/platform";
    std::string tmp = dir + "/kstat.json.tmp";
    std::ofstream(tmp, std::ios::trunc) << "{\"kstats\": [" + stats + "]}";
    std::rename(tmp.c_str(), (dir + "/kstat.json").c_str());
}

const size_t kSize[OVKS_NKINDS] = {120, 112, 112, 112, 112, 112, 112, 608, 704,
                                   112, 112, 112, 120, 176, 152, 112, 144};

std::atomic<bool> stop{false};
std::atomic<int> bad{0};

void complain(const char *what, int kind, int rc)
{
    std::fprintf(stderr, "%s of kind %d gave %d\n", what, kind, rc);
    bad++;
}

void reader(uint8_t kind)
{
    std::vector<unsigned char> buf;
    while (!stop) {
        ovks_ctl_t ctl{0, kind};
        int rc = ovks_get_count(&ctl);
        if (rc != 0) {
            complain("count", kind, rc);
            continue;
        }
        buf.assign(ctl.count * kSize[kind], 0);
        rc = ovks_get_data(&ctl, buf.data(), (uint32_t)buf.size());
        // The lists may change between the two calls: a larger list does
        // not fit (-2) and a vanished statistic cannot be read (-3).
        if (rc != 0 && rc != -2 && rc != -3)
            complain("read", kind, rc);
    }
}

void querier()
{
    ovks_named_filter_t f{};
    std::strcpy(f.onf_module, "link");
    std::strcpy(f.onf_stat, "*bytes64");
    while (!stop) {
        ovks_named_matches_t *m = ovks_get_named_matches(&f, 1);
        if (m == nullptr)
            complain("named query", -1, 0);
        else if (m->onm_nstats != 2 * m->onm_ninstances)
            complain("named query entries", -1, (int)m->onm_nstats);
        ovks_free_named_matches(m);
    }
}

bool final_read_is_exact(int v)
{
    ovks_ctl_t ctl{0, OVKS_CPU_XSTAT};
    if (ovks_get_count(&ctl) != 0 || ctl.count != (uint32_t)(2 + v % 3))
        return false;
    std::vector<ovks_cpu_xstat_t> recs(ctl.count);
    if (ovks_get_data(&ctl, recs.data(), (uint32_t)(recs.size() * sizeof(recs[0]))) != 0)
        return false;
    for (size_t r = 0; r < recs.size(); r++) {
        uint64_t cpu = recs.size() - 1 - r;
        if (recs[r].idle != 100 * (uint64_t)v + cpu || recs[r].syscl != recs[r].idle + 1)
            return false;
    }
    return true;
}

} // namespace

int main()
{
    if (root().empty()) {
        std::fprintf(stderr, "PLATFORM_ROOT is not set\n");
        return 2;
    }
    mkdir(root().c_str(), 0755);
    mkdir((root() + "/platform").c_str(), 0755);
    write_machine(0);
    std::vector<std::thread> threads;
    for (uint8_t kind : {OVKS_CPU_STAT, OVKS_CPU_XSTAT, OVKS_NIC_STAT, OVKS_CPU_STAT})
        threads.emplace_back(reader, kind);
    threads.emplace_back(querier);
    int v = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end)
        write_machine(++v);
    stop = true;
    for (auto &t : threads)
        t.join();
    if (!final_read_is_exact(v)) {
        std::fprintf(stderr, "the final read is not the machine's statistics\n");
        return 1;
    }
    std::printf("%d versions of the machine, %d unexpected results\n", v, bad.load());
    return bad == 0 ? 0 : 1;
}
