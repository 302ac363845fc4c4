// libsedvault benchmarks on a temporary machine of simulated drives.
//
// 1. Unlocking every drive: 100 owned, locked Opal drives, each security
//    command taking 2 ms; libsedvault_unlock_disks_all with 25 drive
//    threads at a time against 1 (the same calls one drive after the
//    other). The drives are power-cycled (locked again) before each run.
// 2. The status query of fixed-payload drives answered from the status
//    cache file against asking the drives, per drive.
//
// The quick form (BENCH_QUICK=1) has 10 Opal drives and 4 fixed-payload
// drives, and queries each of these once.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_quick.h"
#include "drive_model.h"
#include "libsedvault.h"
#include "tcg_keyfile.h"

namespace {

using clock_type = std::chrono::steady_clock;

const int opal_drives = bench::full_or_quick(100, 10);
const int fixed_drives = bench::full_or_quick(20, 4);
const int status_rounds = bench::full_or_quick(3, 1);

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

char wwn_text[17];

std::string drive(const char *prefix, int i, const char *family, const uint8_t key[TCG_KEY_LEN], bool locked)
{
    snprintf(wwn_text, sizeof(wwn_text), "%s%08X", prefix, i + 1);
    uint64_t wwn = strtoull(wwn_text, nullptr, 16);
    uint8_t pin[TCG_KEY_LEN];
    tcg_get_key(key, wwn, pin);
    return std::string("{\"ctd\": \"c0t") + wwn_text + "d0\", \"family\": \"" + family + "\", \"wwn\": \"" + wwn_text +
           "\", \"latencyMs\": 2, \"owned\": {\"pin\": \"" + hex(pin, sizeof(pin)) + "\", \"locked\": " +
           (locked ? "true" : "false") + "}}";
}

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

bool fail(const std::string &what)
{
    fprintf(stderr, "sedvault_bench: %s\n", what.c_str());
    return false;
}

// The unlock of every drive with n threads at a time: seconds, or -1.
double unlock_all(const char *threads)
{
    std::string why;
    if (!drive_sim::power_cycle_drives("all", why))
        return fail(why), -1;
    setenv("TCG_SEMA_COUNT", threads, 1);
    auto t0 = clock_type::now();
    int ret = libsedvault_unlock_disks_all(nullptr, 0);
    double s = seconds_since(t0);
    return ret == 0 ? s : (fail("libsedvault_unlock_disks_all answered " + std::to_string(ret)), -1);
}

// The status of every fixed-payload drive, status_rounds times: seconds per query, or -1.
double status_per_drive(const std::vector<std::string> &ctds)
{
    auto t0 = clock_type::now();
    for (int r = 0; r < status_rounds; r++)
        for (const auto &ctd : ctds) {
            boolean_t sup, en, lk;
            if (libsedvault_get_authorization_status(ctd.c_str(), &sup, &en, &lk) != 0 || !en)
                return fail("status of " + ctd), -1;
        }
    return seconds_since(t0) / (double)(status_rounds * ctds.size());
}

} // namespace

int main()
{
    char dir[] = "/tmp/sedvault-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 1;
    setenv("PLATFORM_ROOT", dir, 1);
    std::filesystem::create_directories(std::string(dir) + "/platform");
    // The key file as an owner makes it, before there are drives; the drives are then owned with its key.
    uint8_t key[TCG_KEY_LEN];
    if (libsedvault_create_keyfile() != 0 || tcg_get_master_key(key, nullptr, 0) != 0) {
        fail("cannot make the key file");
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::string drives;
    std::vector<std::string> fixed;
    for (int i = 0; i < opal_drives; i++)
        drives.append(i == 0 ? "" : ",").append(drive("5000C500", i, "opal2", key, true));
    for (int i = 0; i < fixed_drives; i++) {
        drives.append(",").append(drive("5000CCA2", i, "enterprise", key, false));
        fixed.push_back(std::string("c0t") + wwn_text + "d0");
    }
    std::ofstream(std::string(dir) + "/platform/drives.json") << "{\"drives\": [" << drives << "]}\n";
    std::string why;
    int rc = 1;
    if (!drive_sim::make_nodes(nullptr, why)) {
        fail(why);
    } else {
        double parallel = unlock_all("25"), serial = unlock_all("1");
        double asked = status_per_drive(fixed);
        double cached = libsedvault_create_cachefile() == 0 ? status_per_drive(fixed) : -1;
        if (parallel > 0 && serial > 0 && asked > 0 && cached > 0) {
            printf("unlock of %d locked Opal drives (2 ms per command):\n", opal_drives);
            printf("  TCG_SEMA_COUNT=25  %8.3f s\n  TCG_SEMA_COUNT=1   %8.3f s\n  ratio              %8.1f x\n",
                   parallel, serial, serial / parallel);
            printf("status query of %d fixed-payload drives, per drive:\n", fixed_drives);
            printf("  asking the drive   %8.3f ms\n  from the cache     %8.3f ms\n  ratio              %8.1f x\n",
                   asked * 1e3, cached * 1e3, asked / cached);
            rc = 0;
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}
