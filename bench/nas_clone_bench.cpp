// Cloning a 1 GiB file through the NAS plug-in against nfs4_server, beside
// the same server's own COPY routine run alone over the same file in the
// same 4 MiB chunks (its baseline: the data movement without the plug-in,
// RPC and NFS around it). The plug-in is loaded as the host harness loads
// it. Warm cache, best of three each.
//
// Prints the chunk size, both throughputs, their ratio (target: at least
// 0.9), the filesystem, and the host process's CPU time during the clone,
// in all and per chunk. The files live in memory (/dev/shm) when there is
// room, so that a disk's flushes do not drown the plug-in's cost;
// NAS_BENCH_DIR names another place. Each run has a folder of its own
// there. The quick form (BENCH_QUICK=1) clones a 16 MiB file, once each.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "bench_quick.h"
#include "nas_harness.h"
#include "server.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const uint64_t FILE_SIZE = bench::full_or_quick(1ull << 30, 16ull << 20);
constexpr uint64_t CHUNK = 4194304;
const int ROUNDS = bench::full_or_quick(3, 1);

void quiet(const char *, va_list) {}

double seconds_of(const struct timeval &tv)
{
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

double cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
}

std::string fs_name(const std::string &path)
{
    struct statfs s;
    if (statfs(path.c_str(), &s) != 0)
        return "unknown";
    switch ((unsigned long)s.f_type) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%lx", (unsigned long)s.f_type);
        return buf;
    }
    }
}

void write_source(const std::string &path)
{
    std::vector<char> block(1 << 20);
    uint32_t x = 12345;
    FILE *f = fopen(path.c_str(), "wb");
    for (uint64_t done = 0; done < FILE_SIZE; done += block.size()) {
        for (char &c : block) {
            x = x * 1664525u + 1013904223u;
            c = (char)(x >> 24);
        }
        fwrite(block.data(), 1, block.size(), f);
    }
    fclose(f);
}

void read_all(const std::string &path)
{
    std::vector<char> buf(1 << 20);
    int fd = open(path.c_str(), O_RDONLY);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
}

pid_t start_server(const std::string &root, const std::string &addr)
{
    int p[2];
    if (pipe(p) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        setenv("PLATFORM_ROOT", root.c_str(), 1);
        std::string bin = std::string(HMON_BUILD_DIR) + "/tests/nfs4_server";
        execl(bin.c_str(), bin.c_str(), "-a", addr.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    char buf[256];
    ssize_t n = read(p[0], buf, sizeof buf - 1);
    close(p[0]);
    if (n <= 0 || strstr(std::string(buf, (size_t)n).c_str(), "listening") == nullptr) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

/*
 * Where the files go: $NAS_BENCH_DIR, else /dev/shm (memory, so the figures
 * show the plug-in's cost rather than a disk's), else the build tree.
 */
std::string bench_root()
{
    if (const char *d = getenv("NAS_BENCH_DIR"))
        return d;
    struct statvfs v;
    if (statvfs("/dev/shm", &v) == 0 && access("/dev/shm", W_OK) == 0 &&
        (uint64_t)v.f_bavail * v.f_frsize > 4 * FILE_SIZE)
        return "/dev/shm";
    return HMON_BUILD_DIR;
}

struct run_figures {
    double seconds = 1e30;
    double cpu = 0;
};

/* The baseline: the server's COPY routine over the file, chunk by chunk. */
double baseline(const std::string &src, const std::string &dst)
{
    int in = open(src.c_str(), O_RDONLY);
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto t0 = clock_type::now();
    if (ftruncate(out, (off_t)FILE_SIZE) != 0)
        return -1;
    for (uint64_t off = 0; off < FILE_SIZE; off += CHUNK)
        if (server_copy(in, out, off, off, CHUNK, 2 /* FILE_SYNC4 */) < 0)
            return -1;
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    close(in);
    close(out);
    return s;
}

} // namespace

int main()
{
    std::string addr = "127.81.0.1";
    if (bench::own_network())
        addr = "127.0.0.1";
    std::string root = bench_root() + "/nas-clone-bench-XXXXXX";
    if (mkdtemp(root.data()) == nullptr) {
        fprintf(stderr, "nas_clone_bench: cannot make %s: %s\n", root.c_str(), strerror(errno));
        return 1;
    }
    std::string exp = root + "/srv/nfs/export";
    fs::create_directories(exp);
    fs::create_directories(root + "/platform");
    std::string src = exp + "/src.vmdk";
    write_source(src);
    read_all(src);   // warm cache

    pid_t server = start_server(root, addr);
    if (server < 0) {
        fprintf(stderr, "nas_clone_bench: nfs4_server did not start on %s\n", addr.c_str());
        fs::remove_all(root);
        return 1;
    }
    std::string why;
    VixDiskLibPlugin **entries =
        nas_harness::load(std::string(HMON_BUILD_DIR) + "/lib/mvk-vaai-nas-diskplugin.so", why);
    if (entries == nullptr) {
        fprintf(stderr, "nas_clone_bench: %s\n", why.c_str());
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        fs::remove_all(root);
        return 1;
    }
    auto *plugin = reinterpret_cast<VixDiskLibNasPlugin *>(entries[0]);
    plugin->diskLibPlugin.Init(quiet, quiet, quiet);
    VixDiskLibNasPluginDataStoreParams ds = {"NFS", 0, addr.c_str(), "/export", "/volumes/ds1"};
    VixDiskLibNasPluginSessionID id = 0;
    if (plugin->StartSession(&ds, nullptr, &id) != VIX_OK) {
        fprintf(stderr, "nas_clone_bench: no session\n");
        plugin->diskLibPlugin.Done();
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        fs::remove_all(root);
        return 1;
    }

    run_figures best_plugin, best_base;
    int status = 0;
    auto clone_once = [&]() {
        fs::remove(exp + "/dst.vmdk");
        sync();   // no writeback of an earlier run during this one
        VixDiskLibNasPluginProgressRecord progress = {};
        progress.updateBytes = CHUNK;
        VixDiskLibNasPluginResultCommon result = {};
        VixDiskLibNasPluginCloneFileParams p = {};
        p.common = {VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE, &progress, &result};
        p.srcFileName = "/volumes/ds1/src.vmdk";
        p.dstFileName = "/volumes/ds1/dst.vmdk";
        double c0 = cpu_seconds();
        auto t0 = clock_type::now();
        plugin->ExecPrimitive(id, &p.common);
        double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        double cpu = cpu_seconds() - c0;
        if (result.status != VIX_OK || progress.progressBytes != FILE_SIZE) {
            fprintf(stderr, "nas_clone_bench: clone failed with %llu\n", (unsigned long long)result.status);
            return false;
        }
        if (s < best_plugin.seconds)
            best_plugin = {s, cpu};
        return true;
    };
    auto baseline_once = [&]() {
        fs::remove(exp + "/base.vmdk");
        sync();
        double b = baseline(src, exp + "/base.vmdk");
        if (b < 0) {
            fprintf(stderr, "nas_clone_bench: baseline copy failed\n");
            return false;
        }
        if (b < best_base.seconds)
            best_base = {b, 0};
        return true;
    };
    // Alternating which goes first, so neither always follows the other's file removal.
    for (int round = 0; round < ROUNDS && status == 0; round++) {
        bool ok = round % 2 == 0 ? clone_once() && baseline_once() : baseline_once() && clone_once();
        status = ok ? 0 : 1;
    }
    plugin->EndSession(id);
    plugin->diskLibPlugin.Done();
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (status == 0) {
        double mib = (double)FILE_SIZE / (1 << 20), chunks = (double)(FILE_SIZE / CHUNK);
        double through_plugin = mib / best_plugin.seconds, through_base = mib / best_base.seconds;
        printf("clone of %.0f MiB in chunks of %llu bytes on %s, best of %d\n", mib, (unsigned long long)CHUNK,
               fs_name(exp).c_str(), ROUNDS);
        printf("  plug-in clone     %8.1f MiB/s  (%.3f s)\n", through_plugin, best_plugin.seconds);
        printf("  server COPY alone %8.1f MiB/s  (%.3f s)\n", through_base, best_base.seconds);
        printf("  ratio             %8.3f  (target >= 0.9)\n", through_plugin / through_base);
        printf("  plug-in CPU time  %8.3f s user+system, %.1f us per chunk\n", best_plugin.cpu,
               best_plugin.cpu / chunks * 1e6);
    }
    fs::remove_all(root);
    return status;
}
