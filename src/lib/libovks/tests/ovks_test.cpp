// Tests of libovks against real statistics files under this process's
// machine root. Each test writes the file it needs, then loads the library
// with dlopen (which runs its load-time open) and unloads it at the end
// (its unload-time close), so every test starts from a fresh library. One
// test also runs ovks_linked, a program linked against the library.

#include <libovks.h>
#include <plat_root.h>

#include <gtest/gtest.h>
#include <jansson.h>

#include "hmon_test.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Bound while the program's static objects are initialised, so the root has been asked for before
// any test writes a file or loads the library. The linked-program test hands the same folder to
// its child process, once through the environment and once as an argument.
const std::string &machine_root = hmon_test::process_machine_root();

// The path contains a slash, so dlopen opens exactly this file and does not search the library
// path. HMON_BUILD_DIR has to expand to a string literal, because the two parts are joined by the
// compiler.
const char *const kLibrary = HMON_BUILD_DIR "/lib/libovks.so";

// Record sizes by kind.
const size_t kRecordSize[OVKS_NKINDS] = {120, 112, 112, 112, 112, 112, 112, 608, 704,
                                         112, 112, 112, 120, 176, 152, 112, 144};

// Asks plat_root() on each call instead of keeping the path, so a write goes to whatever root is
// in force at that moment.
std::string kstat_path()
{
    return std::string(plat_root()) + "/platform/kstat.json";
}

// Replaces the file (by rename, as a running machine changes).
void write_kstats(const std::string &content)
{
    hmon_test::write_file(kstat_path(), content);
}

// The order of the statistics in the text matters: the tests expect the library's lists to run in
// the reverse of it, so the last statistic written here comes back as record 0.
void write_list(const std::string &stats)
{
    write_kstats("{\"kstats\": [" + stats + "]}");
}

// A named statistic with the given entries (JSON objects, comma-separated).
std::string named(const std::string &module, int inst, const std::string &name, const std::string &cls,
                  const std::string &entries, const std::string &extra = "")
{
    // The parts are pasted in as they are, without JSON escaping. A non-empty extra follows the
    // type member directly and must therefore start with its own comma, as in ', "crtime": 5'.
    // Empty entries give an empty data array, which is still valid JSON.
    return "{\"module\": \"" + module + "\", \"instance\": " + std::to_string(inst) + ", \"name\": \"" + name +
           "\", \"class\": \"" + cls + "\", \"type\": \"named\"" + extra + ", \"data\": [" + entries + "]}";
}

std::string entry(const std::string &name, const std::string &type, const std::string &value)
{
    // The value is pasted in as raw JSON, so a text needs its own quotes inside the argument. A
    // number may be quoted as well: 18446744073709551615 is passed that way because it is beyond
    // the signed 64-bit integers that jansson holds.
    return "{\"name\": \"" + name + "\", \"type\": \"" + type + "\", \"value\": " + value + "}";
}

// Gives the counter at position i of names the value base + i, so each field of a record can be
// told from its neighbours. With base 100, idle is 100, swap is 104 and syscl is 111, which are
// the numbers the decode test looks for. As in named(), extra must start with a comma.
std::string cpu_stat(int inst, uint64_t base, const std::string &extra = "")
{
    std::string c = "{\"module\": \"cpu_stat\", \"instance\": " + std::to_string(inst) + ", \"name\": \"cpu_stat" +
                    std::to_string(inst) + "\", \"type\": \"raw\"" + extra + ", \"data\": {\"cpu_stat\": {";
    // The position in this array sets a counter's value, so reordering or inserting names changes
    // the numbers that the decode rules expect.
    const char *names[] = {"idle", "user", "kernel", "wait", "swap", "xcal",
                           "intr", "ithr", "csw",    "icsw", "migr", "syscl"};
    for (size_t i = 0; i < std::size(names); i++)
        c += std::string(i ? ", " : "") + "\"" + names[i] + "\": " + std::to_string(base + i);
    return c + "}}}";
}

// The library, loaded for one test.
class Library {
public:
    Library()
    {
        // RTLD_NOW resolves all references at once, so an undefined symbol fails the load here and
        // not in the middle of a test. RTLD_LOCAL keeps the library's symbols out of the global
        // scope, so the tests reach them through dlsym. The statistics file must be written before
        // this object is made if the load-time open is to see it.
        handle_ = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        // After a failed load the handle and the four function pointers stay null, and the
        // destructor has nothing to close.
        if (handle_ == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        // The cast takes its type from the member being assigned, so each signature is written
        // down once, at the member's declaration below.
        get_count = reinterpret_cast<decltype(get_count)>(dlsym(handle_, "ovks_get_count"));
        get_data = reinterpret_cast<decltype(get_data)>(dlsym(handle_, "ovks_get_data"));
        get_named = reinterpret_cast<decltype(get_named)>(dlsym(handle_, "ovks_get_named_matches"));
        free_named = reinterpret_cast<decltype(free_named)>(dlsym(handle_, "ovks_free_named_matches"));
        // Reports an export that is absent or renamed as a failure of the test at load time.
        EXPECT_TRUE(get_count && get_data && get_named && free_named);
    }
    ~Library()
    {
        if (handle_ == nullptr)
            return;
        EXPECT_EQ(dlclose(handle_), 0);
        // RTLD_NOLOAD gives a handle only when the library is still in the process, so null proves
        // that dlclose really removed it. If it stayed, the next test's dlopen would not run the
        // load-time open again and would inherit this test's lists.
        EXPECT_EQ(dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
    }
    // The object owns one reference to the loaded library. A copy would close the same handle a
    // second time.
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    // The count of a kind, or -1 (any failure) in count.
    int32_t count(uint8_t kind, uint32_t *n = nullptr)
    {
        // The count starts at 0xdead (57005), so a successful call that forgot to set it would
        // hand back an absurd number instead of a plausible 0. After a failure, n receives
        // whatever the call left there.
        ovks_ctl_t ctl{0xdead, kind};
        int32_t rc = get_count(&ctl);
        if (n != nullptr)
            *n = ctl.count;
        return rc;
    }

    // Counts, then reads the kind into a buffer of exactly the size needed.
    std::vector<unsigned char> read(uint8_t kind, int32_t *rc = nullptr)
    {
        // If the count fails, no read is attempted: the buffer stays empty and the count's result
        // becomes the result of the whole call.
        uint32_t n = 0;
        int32_t r = count(kind, &n);
        std::vector<unsigned char> buf;
        if (r == 0) {
            // The fill of 0xa5 makes bytes that the library did not write visible: a field
            // expected to be zero or an empty text passes only if the library really wrote it.
            buf.assign(n * kRecordSize[kind], 0xa5);
            // A fresh control with count 0, so the comparison below shows that the read itself
            // sets the count and does not merely leave the counted number in place.
            ovks_ctl_t ctl{0, kind};
            r = get_data(&ctl, buf.data(), (uint32_t)buf.size());
            if (r == 0) {
                EXPECT_EQ(ctl.count, n);
            }
        }
        // A caller that passes rc judges the result itself, as the tests of failing reads do.
        // Without rc, any result but 0 fails the test. After a failed read the buffer is still
        // returned at full size, with the fill wherever nothing was written.
        if (rc != nullptr)
            *rc = r;
        else
            EXPECT_EQ(r, 0) << "kind " << (int)kind;
        return buf;
    }

    template <class R> std::vector<R> records(uint8_t kind)
    {
        // The records are made by copying raw bytes into R, which C++ allows only for trivially
        // copyable types.
        static_assert(std::is_trivially_copyable_v<R>);
        // Catches a record type paired with the wrong kind, and a change of a structure's size
        // that the table of sizes does not follow. Without equal sizes the division below would
        // cut the buffer at the wrong places.
        EXPECT_EQ(sizeof(R), kRecordSize[kind]);
        std::vector<unsigned char> buf = read(kind);
        std::vector<R> out(buf.size() / sizeof(R));
        // An empty vector may have a null data pointer, and memcpy must not be given null even for
        // zero bytes.
        if (!out.empty())
            std::memcpy(out.data(), buf.data(), out.size() * sizeof(R));
        return out;
    }

    // These types must agree with the declarations in libovks.h. The compiler cannot compare them,
    // since the addresses come from dlsym as untyped pointers, so a changed signature has to be
    // changed here by hand.
    int32_t (*get_count)(ovks_ctl_t *) = nullptr;
    int32_t (*get_data)(ovks_ctl_t *, void *, uint32_t) = nullptr;
    ovks_named_matches_t *(*get_named)(ovks_named_filter_t *, uint32_t) = nullptr;
    void (*free_named)(ovks_named_matches_t *) = nullptr;

private:
    void *handle_ = nullptr;
};

uint64_t u64_at(const std::vector<unsigned char> &buf, size_t offset)
{
    // memcpy is used because the offset need not be aligned for a 64-bit load. When fewer than
    // eight bytes remain at the offset the result is 0, so callers check the buffer's size first;
    // otherwise a rule that expects 0 would pass on an empty buffer.
    uint64_t v = 0;
    if (offset + sizeof(v) <= buf.size())
        std::memcpy(&v, buf.data() + offset, sizeof(v));
    return v;
}

TEST(OvksTyped, KindsAboveSixteenAndANullControlGiveMinusOne)
{
    // The machine has a valid statistic, so the -1 results below come from the arguments and not
    // from a library that failed to open.
    write_list(cpu_stat(0, 1));
    Library lib;
    // 17 is the first number past the last kind, 16, and 255 is the largest that the 8-bit kind
    // field can hold. The count of 77 must survive both calls, because a refused control is left
    // as it was.
    for (int kind : {17, 100, 255}) {
        ovks_ctl_t ctl{77, (uint8_t)kind};
        unsigned char buf[4096];
        EXPECT_EQ(lib.get_count(&ctl), -1) << kind;
        EXPECT_EQ(lib.get_data(&ctl, buf, sizeof(buf)), -1) << kind;
        EXPECT_EQ(ctl.count, 77u);
    }
    unsigned char buf[256];
    EXPECT_EQ(lib.get_count(nullptr), -1);
    EXPECT_EQ(lib.get_data(nullptr, buf, sizeof(buf)), -1);
}

// The bundled appliance's file: kinds 0 and 13 count its cpu_stat
// statistics, in the reverse of the file's order, and every kind of the
// table has a statistic that decodes.
// One cpu_stat statistic of a statistics file: its name and counters.
struct cpu_entry {
    std::string name;
    std::map<std::string, json_int_t> counters;
};

// Makes the bundled appliance's statistics file the machine's; its cpu_stat
// statistics in the file's order.
std::vector<cpu_entry> use_appliance_kstats()
{
    // The file is both copied to the machine root and parsed here with jansson, so the expected
    // values are obtained without the library under test.
    std::string text = hmon_test::read_file(hmon_test::source_path("machines/appliance/platform/kstat.json"));
    EXPECT_FALSE(text.empty()) << "the appliance has a statistics file";
    write_kstats(text);
    std::vector<cpu_entry> cpus;
    json_error_t err;
    json_t *root = json_loads(text.c_str(), 0, &err);
    // An EXPECT and not an ASSERT, because gtest's ASSERT macros can be used only in functions
    // that return void. After a failed parse root is null, the jansson calls below accept that,
    // and the result is an empty list that the callers' size checks reject.
    EXPECT_NE(root, nullptr) << err.text;
    size_t i;
    json_t *st;
    json_array_foreach(json_object_get(root, "kstats"), i, st) {
        // strcmp needs a real text, so each statistic of the appliance's file has to have a string
        // as its module.
        if (std::strcmp(json_string_value(json_object_get(st, "module")), "cpu_stat") != 0)
            continue;
        cpu_entry e{json_string_value(json_object_get(st, "name")), {}};
        const char *key;
        json_t *v;
        json_object_foreach(json_object_get(json_object_get(st, "data"), "cpu_stat"), key, v)
            e.counters[key] = json_integer_value(v);
        cpus.push_back(std::move(e));
    }
    // json_object_get lends its references, so releasing the root frees the whole tree. The names
    // and counters were copied into the entries before this point.
    json_decref(root);
    return cpus;
}

TEST(OvksTyped, BundledApplianceCpuRecordsAndEveryKind)
{
    std::vector<cpu_entry> cpus = use_appliance_kstats();
    // With fewer than two CPUs the reversed order checked below could not be told from the file's
    // order.
    ASSERT_GE(cpus.size(), 2u);

    Library lib;
    auto basic = lib.records<ovks_cpu_stat_t>(OVKS_CPU_STAT);
    auto ext = lib.records<ovks_cpu_xstat_t>(OVKS_CPU_XSTAT);
    // These sizes have to be fatal checks: the loop indexes basic, ext and cpus with positions
    // derived from one another.
    ASSERT_EQ(basic.size(), cpus.size());
    ASSERT_EQ(ext.size(), cpus.size());
    for (size_t r = 0; r < ext.size(); r++) {
        // With four CPUs in the file, record 0 is compared with entry 3 and record 3 with entry 0.
        size_t f = cpus.size() - 1 - r; // the file's order, reversed
        auto &c = cpus[f].counters;
        const std::string &name = cpus[f].name;
        EXPECT_STREQ(ext[r].hdr.name, name.c_str());
        EXPECT_STREQ(ext[r].hdr.mod, "cpu_stat");
        EXPECT_STREQ(basic[r].hdr.name, name.c_str());
        // got and keys are paired by position, so a counter added to one must be added at the same
        // place in the other. A key that the file lacks is looked up as 0, since operator[] on the
        // map inserts a zero.
        const uint64_t got[] = {ext[r].idle, ext[r].user, ext[r].kernel, ext[r].wait, (uint64_t)ext[r].swap,
                                ext[r].xcal, ext[r].intr, ext[r].ithr,   ext[r].csw,  ext[r].icsw,
                                ext[r].migr, ext[r].syscl};
        const char *keys[] = {"idle", "user", "kernel", "wait", "swap", "xcal",
                              "intr", "ithr", "csw",    "icsw", "migr", "syscl"};
        for (size_t k = 0; k < std::size(keys); k++)
            EXPECT_EQ(got[k], (uint64_t)c[keys[k]]) << name << " " << keys[k];
        // Guards against an empty comparison: if the file had no syscl and the library left the
        // field at zero, the loop above would still agree.
        EXPECT_NE(ext[r].syscl, 0u) << "the extended counters are filled";
        EXPECT_EQ(basic[r].idle, ext[r].idle);
        EXPECT_EQ(basic[r].swap, ext[r].swap);
    }
    for (int kind = 0; kind < OVKS_NKINDS; kind++) {
        uint32_t n = 0;
        ASSERT_EQ(lib.count((uint8_t)kind, &n), 0) << kind;
        EXPECT_GT(n, 0u) << "the appliance has a statistic of kind " << kind;
        // -9 is none of the results the library is seen to give (0, -1, -2, -3), so a result that
        // was never stored cannot pass for one of them.
        int32_t rc = -9;
        lib.read((uint8_t)kind, &rc);
        EXPECT_EQ(rc, 0) << "kind " << kind << " decodes";
    }
}

// A program linked against the library, whose load-time open runs before
// its main, counts and reads every kind of the bundled appliance as the
// library loaded with dlopen does: with the machine root in its environment
// from the start, and with the root named by its main after that open.
TEST(OvksLinked, AProgramLinkedAtStartSeesTheApplianceAsTheLoadedLibrary)
{
    uint32_t cpus = (uint32_t)use_appliance_kstats().size();
    ASSERT_GE(cpus, 2u);

    // Built line by line in the format that ovks_linked prints. The count result is written as a
    // fixed 0, because the ASSERT on lib.count has already established it.
    std::string expected; // the program's lines: kind, count result, count, read result
    {
        // The inner scope unloads the library before the child processes start, so this copy is
        // closed by then.
        Library lib;
        for (int kind = 0; kind < OVKS_NKINDS; kind++) {
            uint32_t n = 0;
            ASSERT_EQ(lib.count((uint8_t)kind, &n), 0) << kind;
            if (kind == OVKS_CPU_STAT || kind == OVKS_CPU_XSTAT) {
                EXPECT_EQ(n, cpus) << "kind " << kind << " counts the cpu_stat statistics";
            }
            EXPECT_GT(n, 0u) << "the appliance has a statistic of kind " << kind;
            int32_t rc = -9;
            lib.read((uint8_t)kind, &rc);
            expected += std::to_string(kind) + " 0 " + std::to_string(n) + " " + std::to_string(rc) + "\n";
        }
    }

    const std::string program = HMON_BUILD_DIR "/tests/ovks_linked";
    // The two cases differ in what the load-time open of the child can see. In the first the root
    // is in the environment from the start. In the second the variable is empty at load and main
    // sets it from its argument, so the library has to find the machine during the later calls.
    struct Case {
        const char *how;
        std::map<std::string, std::string> env;
        std::vector<std::string> argv;
    } cases[] = {
        {"machine root in the environment at start", {{"PLATFORM_ROOT", machine_root}}, {program}},
        {"machine root named by main", {{"PLATFORM_ROOT", ""}}, {program, machine_root}},
    };
    for (const Case &c : cases) {
        auto [status, out] = hmon_test::run(c.argv, c.env);
        EXPECT_EQ(status, 0) << c.how << ":\n" << out;
        // The whole output is compared as one text, so a missing, extra or reordered line fails as
        // surely as a wrong number.
        EXPECT_EQ(out, expected) << c.how;
    }
}

// One statistic of every kind with values that show where each entry goes.
std::string every_kind()
{
    // Longer than the alias field, so the decoder has to cut it: the test expects 255 characters
    // back from these 300.
    std::string long_alias(300, 'a');
    // Each kind's statistic appears once, so the first record of a kind is its only one. Entries
    // differ in order and type on purpose of the checks: NFSv3 lists write_bytes before
    // read_bytes, which a decoder working by position would swap, and NFSv4 uses a 32-bit and a
    // signed entry. The smbsrv literal carries its own trailing comma, unlike the others.
    return cpu_stat(0, 100) + "," +
           named("unix", 0, "system_pages", "pages",
                 entry("physmem", "uint64", "1") + "," + entry("freemem", "uint64", "11") + "," +
                     entry("pageslocked", "uint64", "12") + "," + entry("pagestotal", "uint64", "13") + "," +
                     entry("pp_kernel", "uint64", "14"),
                 ", \"crtime\": 123, \"snaptime\": 456") +
           "," +
           R"({"module": "smbsrv", "instance": 0, "name": "smbsrv_statistics", "type": "raw",
               "data": {"smbsrv": {"txb": 21, "rxb": 22}}},)" +
           named("unix", 0, "vopstats_nfs", "misc",
                 entry("read_bytes", "uint64", "\"4294967301\"") + "," + entry("write_bytes", "uint64", "7")) +
           "," +
           named("unix", 0, "vopstats_nfs3", "misc",
                 entry("write_bytes", "uint64", "32") + "," + entry("read_bytes", "uint64", "31")) +
           "," +
           named("unix", 0, "vopstats_nfs4", "misc",
                 entry("read_bytes", "uint32", "41") + "," + entry("write_bytes", "int64", "42")) +
           "," +
           named("link", 0, "ixgbe0", "net",
                 entry("ifspeed", "uint64", "10000000000") + "," + entry("link_state", "uint32", "4294967295") +
                     "," + entry("obytes64", "uint64", "100") + "," + entry("rbytes64", "uint64", "200")) +
           "," +
           named("stmf", 0, "stmf_lu_0", "misc",
                 entry("lun-alias", "string", "\"" + long_alias + "\"") + "," +
                     entry("lun-guid", "string", "\"600144f0\"") + "," +
                     entry("target-name", "string", "\"iqn.target\"") + "," +
                     entry("protocol", "char", "\"0123456789abcdef\"")) +
           "," +
           named("stmf", 0, "stmf_itl_0", "itl_stats",
                 entry("rport_name", "string", "\"wwn.remote\"") + "," +
                     entry("lport_name", "string", "\"wwn.local\"") + "," +
                     entry("lu_guid", "string", "\"600144f0c0ffee00600144f0c0ffee00aa\"") + "," +
                     entry("proto", "uint32", "3") + "," + entry("reads", "uint64", "1") + "," +
                     entry("rd_bytes", "uint64", "2") + "," + entry("rd_times", "uint64", "3") + "," +
                     entry("writes", "uint64", "4") + "," + entry("wr_bytes", "uint64", "5") + "," +
                     entry("wr_times", "uint64", "6") + "," + entry("rsync_writes", "uint64", "7") + "," +
                     entry("rsync_wr_bytes", "uint64", "8") + "," + entry("rsync_wr_times", "uint64", "9")) +
           "," +
           named("nfs", 0, "rfsproccnt_v2", "misc", entry("read", "uint64", "91") + "," + entry("write", "uint64", "92")) +
           "," +
           named("nfs", 0, "rfsproccnt_v3", "misc", entry("read", "uint64", "93") + "," + entry("write", "uint64", "94")) +
           "," +
           named("nfs", 0, "rfsproccnt_v4", "misc", entry("read", "uint64", "95") + "," + entry("write", "uint64", "96")) +
           "," +
           named("zfs", 0, "arcstats", "misc",
                 entry("hits", "uint64", "1000") + "," + entry("hits_more", "uint32", "5") + "," +
                     entry("demand_data_hits", "uint64", "9") + "," + entry("misses", "uint64", "10") + "," +
                     entry("misses_total", "uint64", "11") + "," + entry("l2_hits", "uint64", "12") + "," +
                     entry("l2_misses", "uint64", "13") + "," + entry("l2_skip_meta", "uint64", "14")) +
           "," +
           named("cpu_info", 0, "cpu_info0", "misc",
                 entry("brand", "string", "\"Intel(r) Xeon(r) Silver 4110 CPU @ 2.10GHz\"") + "," +
                     entry("chip_id", "int32", "-1")) +
           "," +
           named("ipmp", 0, "ipmp0", "net",
                 entry("link_up", "uint32", "4294967294") + "," + entry("obytes64", "uint64", "300") + "," +
                     entry("rbytes64", "uint64", "400")) +
           "," +
           named("zfs", 0, "iopattern", "misc",
                 entry("random_io", "uint64", "1") + "," + entry("sequential_io", "uint64", "2") + "," +
                     entry("read", "uint64", "3") + "," + entry("read_io", "uint64", "4") + "," +
                     entry("write", "uint64", "5") + "," + entry("write_io", "uint64", "6") + "," +
                     entry("read_latency", "uint64", "7") + "," + entry("write_latency", "uint64", "8"));
}

TEST(OvksDecode, EveryEntryGoesToItsField)
{
    write_list(every_kind());
    Library lib;
    // One expected field: eight bytes at the offset in the first record of the kind, compared as
    // an unsigned number. Signed fields are therefore written as their two's complement, so -1
    // becomes UINT64_MAX.
    struct rule {
        int kind;
        size_t offset;
        uint64_t want;
        const char *what;
    };
    // Some values are chosen so that a wrong width shows. 4294967301 is 2^32 + 5, so a 32-bit copy
    // would read 5. The link_state entry is an unsigned 32-bit 4294967295 that must widen to 64
    // bits as -1, and link_up 4294967294 must widen as -2. The zero rules hold because read()
    // fills the buffer with 0xa5 beforehand.
    const rule rules[] = {
        {0, offsetof(ovks_cpu_stat_t, idle), 100, "cpu idle"},
        {0, offsetof(ovks_cpu_stat_t, swap), 104, "cpu swap"},
        {13, offsetof(ovks_cpu_xstat_t, wait), 103, "cpu wait"},
        {13, offsetof(ovks_cpu_xstat_t, xcal), 105, "cross-calls"},
        {13, offsetof(ovks_cpu_xstat_t, syscl), 111, "system calls"},
        {1, offsetof(ovks_mem_stat_t, freemem), 11, "freemem"},
        {1, offsetof(ovks_mem_stat_t, pp_kernel), 14, "pp_kernel"},
        {1, offsetof(ovks_header_t, snaptime), 456, "snapshot time"},
        {1, offsetof(ovks_header_t, crtime), 123, "creation time"},
        {2, offsetof(ovks_io_stat_t, rbytes), 21, "SMB bytes transmitted"},
        {2, offsetof(ovks_io_stat_t, wbytes), 22, "SMB bytes received"},
        {3, offsetof(ovks_io_stat_t, rbytes), 4294967301u, "read_bytes above 2^32 in full"},
        {3, offsetof(ovks_io_stat_t, wbytes), 7, "write_bytes"},
        {4, offsetof(ovks_io_stat_t, rbytes), 31, "NFSv3 read_bytes"},
        {5, offsetof(ovks_io_stat_t, rbytes), 41, "a 32-bit read_bytes"},
        {5, offsetof(ovks_io_stat_t, wbytes), 42, "a signed write_bytes"},
        {6, offsetof(ovks_nic_stat_t, ifspeed), 10000000000u, "ifspeed"},
        {6, offsetof(ovks_nic_stat_t, link_state), UINT64_MAX, "link_state 0xFFFFFFFF is -1"},
        {6, offsetof(ovks_nic_stat_t, rbytes), 100, "obytes64 into rbytes"},
        {6, offsetof(ovks_nic_stat_t, wbytes), 200, "rbytes64 into wbytes"},
        {8, offsetof(ovks_stmf_itl_io_t, num_reads), 1, "reads"},
        {8, offsetof(ovks_stmf_itl_io_t, write_bytes), 5, "wr_bytes"},
        {8, offsetof(ovks_stmf_itl_io_t, rsync_write_times), 9, "rsync_wr_times"},
        {9, offsetof(ovks_io_stat_t, rops), 91, "v2 read calls"},
        {10, offsetof(ovks_io_stat_t, wops), 94, "v3 write calls"},
        {11, offsetof(ovks_io_stat_t, rops), 95, "v4 read calls"},
        {11, offsetof(ovks_io_stat_t, rbytes), 0, "no bytes for calls"},
        {12, offsetof(ovks_arcstats_t, hits), 1000, "hits; a 32-bit hits_more is no counter"},
        {12, offsetof(ovks_arcstats_t, misses), 11, "a later misses_total overwrites"},
        {12, offsetof(ovks_arcstats_t, l2_hits), 12, "l2_hits"},
        {12, offsetof(ovks_arcstats_t, l2_skip_meta), 14, "l2_skip_meta"},
        {14, offsetof(ovks_cpu_info_t, chipid), UINT64_MAX, "chip_id sign-extended"},
        {15, offsetof(ovks_ipmp_stat_t, link_up), (uint64_t)-2, "link_up sign-extended"},
        {15, offsetof(ovks_ipmp_stat_t, reserved), 0, "reserved"},
        {15, offsetof(ovks_ipmp_stat_t, wbytes), 400, "group rbytes64 into wbytes"},
        {16, offsetof(ovks_iopattern_t, oi_random_io), 1, "random_io"},
        {16, offsetof(ovks_iopattern_t, oi_write_latency), 8, "write_latency"},
    };
    std::map<int, std::vector<unsigned char>> read;
    for (const rule &r : rules) {
        // Each kind is read once and its buffer kept, so all rules of a kind examine the same
        // record.
        if (!read.count(r.kind))
            read[r.kind] = lib.read((uint8_t)r.kind);
        ASSERT_EQ(read[r.kind].size(), kRecordSize[r.kind]) << r.what;
        EXPECT_EQ(u64_at(read[r.kind], r.offset), r.want) << r.what;
    }

    auto lu = lib.records<ovks_stmf_lu_t>(OVKS_STMF_LU);
    ASSERT_EQ(lu.size(), 1u);
    // The std::string is built up to the terminator, so equality with 255 characters also shows
    // that the cut text is terminated.
    EXPECT_EQ(std::string(lu[0].alias), std::string(255, 'a')) << "a text is cut at its field's size";
    EXPECT_STREQ(lu[0].name, "iqn.target") << "target-name overwrites lun-guid";
    EXPECT_STREQ(lu[0].proto, "0123456789abcde") << "a 16-byte character entry in a 16-byte field";
    auto itl = lib.records<ovks_stmf_itl_io_t>(OVKS_STMF_ITL);
    ASSERT_EQ(itl.size(), 1u);
    EXPECT_STREQ(itl[0].rport_name, "wwn.remote");
    EXPECT_STREQ(itl[0].lport_name, "wwn.local");
    // The entry has 34 characters and ends in "aa"; the field keeps the first 32.
    EXPECT_STREQ(itl[0].lu_guid, "600144f0c0ffee00600144f0c0ffee00");
    EXPECT_EQ(itl[0].proto, 3u);
    auto info = lib.records<ovks_cpu_info_t>(OVKS_CPU_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_STREQ(info[0].brand, "Intel(r) Xeon(r) Silver 4110 CPU @ 2.10GHz");
    EXPECT_STREQ(info[0].hdr.name, "cpu_info0");
    EXPECT_STREQ(info[0].hdr.mod, "cpu_info");
}

TEST(OvksDecode, RequiredEntriesAndRecordShapes)
{
    struct broken {
        const char *what;
        std::string stat;
        int kind;
        // Defaults to a failed read, so the table rows that leave out the last two members expect
        // -3. The brand row alone sets them, as an absent text is accepted and reads as empty.
        int32_t rc = -3;      // what the read answers
        size_t empty_at = 0;  // with 0: the offset of a text field that reads empty
    };
    // The first two rows each leave out a single entry and keep the others valid, so the failure
    // can be put down to that entry. The rows after them break the entry's type, the record's
    // size, the statistic's type or the reading itself.
    const broken cases[] = {
        {"system_pages without pp_kernel",
         named("unix", 0, "system_pages", "pages",
               entry("freemem", "uint64", "1") + "," + entry("pageslocked", "uint64", "1") + "," +
                   entry("pagestotal", "uint64", "1")),
         OVKS_MEM_STAT},
        {"a link without link_state",
         named("link", 0, "e0", "net",
               entry("ifspeed", "uint64", "1") + "," + entry("obytes64", "uint64", "1") + "," +
                   entry("rbytes64", "uint64", "1")),
         OVKS_NIC_STAT},
        {"a text in a counter", named("unix", 0, "vopstats_nfs", "misc",
                                      entry("read_bytes", "string", "\"many\"") + "," + entry("write_bytes", "uint64", "1")),
         OVKS_NFS_VOP},
        {"an SMB record of another size",
         R"({"module": "smbsrv", "instance": 0, "name": "smbsrv_statistics", "type": "raw", "data": {"bytes": "0000000000000000"}})",
         OVKS_SMB_STAT},
        {"a CPU record of another size",
         R"({"module": "cpu_stat", "instance": 0, "name": "cpu_stat0", "type": "raw", "data": {"bytes": "00"}})",
         OVKS_CPU_XSTAT},
        {"a named CPU statistic", named("cpu_stat", 0, "cpu_stat0", "misc", entry("idle", "uint64", "1")),
         OVKS_CPU_STAT},
        {"ARC statistics of another type",
         R"({"module": "zfs", "instance": 0, "name": "arcstats", "type": "io"})", OVKS_ARC_STAT},
        {"an unreadable statistic", cpu_stat(0, 1, ", \"failRead\": true"), OVKS_CPU_STAT},
        {"a brand whose text is not set",
         named("cpu_info", 0, "cpu_info0", "misc", R"({"name": "brand", "type": "string"},)" + entry("chip_id", "int32", "7")),
         OVKS_CPU_INFO, 0, offsetof(ovks_cpu_info_t, brand)},
    };
    for (const broken &c : cases) {
        SCOPED_TRACE(c.what);
        write_list(c.stat);
        // Made after the file is written and destroyed at the end of each turn, so no list from
        // one case is left for the next.
        Library lib;
        int32_t rc = 0;
        std::vector<unsigned char> got = lib.read((uint8_t)c.kind, &rc);
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 0) {
            // The size must be settled before the byte at empty_at is looked up. That byte held
            // 0xa5 before the read, so a terminator there was written by the library.
            ASSERT_EQ(got.size(), kRecordSize[c.kind]);
            EXPECT_EQ(got[c.empty_at], '\0');
        }
    }

    // Optional entries: an LU without any gives an empty record.
    write_list(named("stmf", 0, "stmf_lu_9", "misc", entry("other", "uint64", "1")));
    Library lib;
    auto lu = lib.records<ovks_stmf_lu_t>(OVKS_STMF_LU);
    ASSERT_EQ(lu.size(), 1u);
    EXPECT_STREQ(lu[0].alias, "");
    EXPECT_STREQ(lu[0].hdr.name, "stmf_lu_9");
}

TEST(OvksDecode, AFailedEntryStopsTheReadAfterTheRecordsBeforeIt)
{
    // Lists run in reverse file order: cpu_stat2, then the broken cpu_stat1.
    write_list(cpu_stat(0, 1) + "," + cpu_stat(1, 10, ", \"failRead\": true") + "," + cpu_stat(2, 20));
    Library lib;
    uint32_t n = 0;
    ASSERT_EQ(lib.count(OVKS_CPU_STAT, &n), 0);
    ASSERT_EQ(n, 3u);
    // Room for all three records, so the call cannot stop for lack of space and its -3 comes from
    // the broken statistic.
    std::vector<unsigned char> buf(3 * sizeof(ovks_cpu_stat_t), 0xa5);
    ovks_ctl_t ctl{99, OVKS_CPU_STAT};
    EXPECT_EQ(lib.get_data(&ctl, buf.data(), (uint32_t)buf.size()), -3);
    // A failed read leaves the caller's count alone, so the count does not tell how many records
    // were written before the failure.
    EXPECT_EQ(ctl.count, 99u);
    ovks_cpu_stat_t first;
    std::memcpy(&first, buf.data(), sizeof(first));
    EXPECT_STREQ(first.hdr.name, "cpu_stat2");
    EXPECT_EQ(first.idle, 20u);
    // The third record starts at byte 240 of 360, as a record has 120 bytes. The second slot, the
    // failed one, is not examined, so its content is not something a caller may rely on.
    EXPECT_EQ(buf[2 * sizeof(ovks_cpu_stat_t)], 0xa5) << "nothing past the failed record";
    EXPECT_EQ(buf.back(), 0xa5);
}

TEST(OvksTyped, ABufferOneRecordShortGivesMinusTwoAndWritesNothing)
{
    write_list(cpu_stat(0, 1) + "," + cpu_stat(1, 2) + "," + cpu_stat(2, 3));
    Library lib;
    for (uint8_t kind : {OVKS_CPU_STAT, OVKS_CPU_XSTAT}) {
        uint32_t n = 0;
        ASSERT_EQ(lib.count(kind, &n), 0);
        ASSERT_EQ(n, 3u);
        std::vector<unsigned char> buf(3 * kRecordSize[kind], 0xa5);
        ovks_ctl_t ctl{0, kind};
        // For kind 0 the buffer has 360 bytes and the call is told 240, then 359. Both must be
        // refused: a single missing byte counts as too small, and the records that would fit are
        // not written.
        EXPECT_EQ(lib.get_data(&ctl, buf.data(), (uint32_t)(buf.size() - kRecordSize[kind])), -2);
        EXPECT_EQ(lib.get_data(&ctl, buf.data(), (uint32_t)buf.size() - 1), -2);
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xa5), (long)buf.size()) << "nothing written";
        // A null buffer is answered like one that is too small, even though the length given would
        // be enough.
        EXPECT_EQ(lib.get_data(&ctl, nullptr, (uint32_t)buf.size()), -2);
        EXPECT_EQ(lib.get_data(&ctl, buf.data(), (uint32_t)buf.size()), 0);
        EXPECT_EQ(ctl.count, 3u);
    }
    // An empty kind needs no buffer at all.
    ovks_ctl_t ctl{5, OVKS_IOPATTERN};
    // The machine has no such statistic, so zero bytes are needed and null with length 0 is
    // accepted. The count is still set, from 5 to 0.
    EXPECT_EQ(lib.get_data(&ctl, nullptr, 0), 0);
    EXPECT_EQ(ctl.count, 0u);
}

TEST(OvksSelection, EachStatisticGoesToTheKindOfTheLastRowItMatches)
{
    // The statistics pair near misses with matches. Class and name are compared by prefix, so
    // misc_more matches misc and vopstats_nfs3 also fits the row for vopstats_nfs; the later row
    // then wins. The module is compared whole, so linkx is not link.
    write_list(named("stmf", 0, "stmf_itl_0", "itl_stats", "") + "," +
               named("stmf", 1, "stmf_itl_1", "misc", "") + "," +   // not ITL class: an LU
               named("stmf", 0, "stmf_lu_0", "misc", "") + "," +
               named("stmf", 0, "stmf_lu_io_0", "io", "") + "," +   // class not misc: none
               named("stmf", 0, "other", "misc", "") + "," +         // name not stmf_: none
               named("unix", 0, "vopstats_nfs", "misc", "") + "," +
               named("unix", 0, "vopstats_nfs3", "misc", "") + "," +
               named("unix", 0, "vopstats_nfs4", "misc", "") + "," +
               named("unix", 0, "vopstats_zfs", "misc", "") + "," +  // none
               named("cpu_info", 0, "cpu_info0", "misc_more", "") + "," + // class begins with misc
               named("cpu_info", 1, "cpu_info1", "hw", "") + "," +   // none
               named("linkx", 0, "e0", "net", "") + "," +            // module must be equal: none
               named("link", 0, "e0", "net", "") + "," + named("link", 0, "e1", "x", "") + "," +
               named("ovksvoid", 0, "ovksvoid", "ovksvoid", "") + "," +
               cpu_stat(0, 1) + "," + cpu_stat(1, 1));
    Library lib;
    // Indexed by kind. The two cpu_stat statistics count under both 0 and 13, the three
    // vopstats_nfs names give one each to 3, 4 and 5, and kind 7 gets stmf_lu_0 plus stmf_itl_1,
    // whose class keeps it out of kind 8.
    const uint32_t want[OVKS_NKINDS] = {2, 0, 0, 1, 1, 1, 2, 2, 1, 0, 0, 0, 0, 2, 1, 0, 0};
    for (int kind = 0; kind < OVKS_NKINDS; kind++) {
        uint32_t n = 99;
        ASSERT_EQ(lib.count((uint8_t)kind, &n), 0);
        EXPECT_EQ(n, want[kind]) << "kind " << kind;
    }
    auto lus = lib.records<ovks_stmf_lu_t>(OVKS_STMF_LU);
    ASSERT_EQ(lus.size(), 2u);
    // stmf_lu_0 comes later in the file than stmf_itl_1 and so is listed first.
    EXPECT_STREQ(lus[0].hdr.name, "stmf_lu_0");
    EXPECT_STREQ(lus[1].hdr.name, "stmf_itl_1");
}

TEST(OvksTyped, AChangedChainIsTakenUpByTheNextCount)
{
    write_list(cpu_stat(0, 1) + "," + cpu_stat(1, 2));
    Library lib;
    uint32_t n = 0;
    ASSERT_EQ(lib.count(OVKS_CPU_STAT, &n), 0);
    EXPECT_EQ(n, 2u);

    write_list(cpu_stat(0, 1) + "," + cpu_stat(1, 2) + "," + cpu_stat(2, 3));
    // Data alone does not refresh: the two listed statistics are read.
    std::vector<unsigned char> buf(3 * sizeof(ovks_cpu_stat_t));
    ovks_ctl_t ctl{0, OVKS_CPU_STAT};
    // The buffer has room for three records, so a count of 2 shows that the read used the list
    // made earlier and not that space ran out.
    ASSERT_EQ(lib.get_data(&ctl, buf.data(), (uint32_t)buf.size()), 0);
    EXPECT_EQ(ctl.count, 2u);
    // The next count does, with the new statistic at the head.
    auto cpus = lib.records<ovks_cpu_stat_t>(OVKS_CPU_STAT);
    ASSERT_EQ(cpus.size(), 3u);
    EXPECT_STREQ(cpus[0].hdr.name, "cpu_stat2");
    EXPECT_STREQ(cpus[2].hdr.name, "cpu_stat0");

    // A statistic that vanished after the count fails the read.
    write_list(cpu_stat(0, 1) + "," + cpu_stat(2, 3));
    ctl = {0, OVKS_CPU_STAT};
    // The list still names cpu_stat1 from the previous count, but its data is fetched from the
    // current machine, where it no longer exists. The head, cpu_stat2, is still there, so one
    // missing statistic is enough to fail the whole read.
    EXPECT_EQ(lib.get_data(&ctl, buf.data(), (uint32_t)buf.size()), -3);
    // Counting again drops the vanished statistic, after which the same read succeeds.
    cpus = lib.records<ovks_cpu_stat_t>(OVKS_CPU_STAT);
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_STREQ(cpus[0].hdr.name, "cpu_stat2");
    EXPECT_STREQ(cpus[1].hdr.name, "cpu_stat0");
}

TEST(OvksTyped, AnOpenThatFailedAtLoadIsRetriedByTheNextCall)
{
    write_kstats("{\"failOpen\": true, \"kstats\": [" + cpu_stat(0, 1) + "]}");
    Library lib;
    uint32_t n = 0;
    // The file still refuses to open at this point, so the attempts made by these calls fail as
    // well: -1 from the typed calls and null from the named one.
    EXPECT_EQ(lib.count(OVKS_CPU_STAT, &n), -1);
    unsigned char buf[512];
    ovks_ctl_t ctl{0, OVKS_CPU_STAT};
    EXPECT_EQ(lib.get_data(&ctl, buf, sizeof(buf)), -1);
    ovks_named_filter_t all{};
    EXPECT_EQ(lib.get_named(&all, 1), nullptr);

    write_list(cpu_stat(0, 1));
    // No successful count has come before this read, so there is no list yet; it has to make both
    // the connection and the list.
    ASSERT_EQ(lib.get_data(&ctl, buf, sizeof(buf)), 0) << "the read opens and lists by itself";
    EXPECT_EQ(ctl.count, 1u);
    ASSERT_EQ(lib.count(OVKS_CPU_STAT, &n), 0);
    EXPECT_EQ(n, 1u);
    ovks_named_matches_t *m = lib.get_named(&all, 1);
    ASSERT_NE(m, nullptr);
    lib.free_named(m);

    // A file that breaks after the open: the count cannot be trusted.
    write_kstats("{ broken");
    hmon_test::StderrCapture quiet;
    // The same broken file gives different results by call. The count cannot compare the chain and
    // gives -1, the read still has its list but fails to fetch the data and gives -3, and the
    // named query gives null.
    EXPECT_EQ(lib.count(OVKS_CPU_STAT, &n), -1);
    EXPECT_EQ(lib.get_data(&ctl, buf, sizeof(buf)), -3);
    EXPECT_EQ(lib.get_named(&all, 1), nullptr);
}

// Named queries.

ovks_named_filter_t filter(const char *name, const char *cls, const char *module, const char *stat)
{
    // Zeroing the structure and copying at most size - 1 bytes keeps every field terminated, since
    // strncpy adds no terminator to a text that fills its limit. Longer texts are cut. The
    // arguments run name, class, module, statistic.
    ovks_named_filter_t f{};
    std::strncpy(f.onf_name, name, sizeof(f.onf_name) - 1);
    std::strncpy(f.onf_class, cls, sizeof(f.onf_class) - 1);
    std::strncpy(f.onf_module, module, sizeof(f.onf_module) - 1);
    std::strncpy(f.onf_stat, stat, sizeof(f.onf_stat) - 1);
    return f;
}

// A copy of a result in standard containers, so it stays valid after the library's memory is
// freed. The instances keep the library's order, while the entries are looked up by the instance's
// id.
struct NamedResult {
    struct Stat {
        std::string name;
        int type;
        // The raw 64 bits whatever the type, so a signed -3 is compared as (uint64_t)-3. In the
        // expected tables type 1 goes with signed entries, 2 with unsigned ones and 0 with entries
        // that carry no number.
        uint64_t value;
        bool operator==(const Stat &) const = default;
    };
    std::vector<std::string> instances; // module:instance:name
    std::map<std::string, std::vector<Stat>> stats;
};

NamedResult query(Library &lib, std::vector<ovks_named_filter_t> filters)
{
    NamedResult out;
    // An empty filter list passes a count of 0 with a data pointer that may be null. That must
    // still give a result, with no instances in it, and not null.
    ovks_named_matches_t *m = lib.get_named(filters.data(), (uint32_t)filters.size());
    EXPECT_NE(m, nullptr);
    if (m == nullptr)
        return out;
    uint32_t total = 0;
    for (uint32_t i = 0; i < m->onm_ninstances; i++) {
        const ovks_named_instance_t &oi = m->onm_instances[i];
        std::string id = std::string(oi.oni_module) + ":" + std::to_string(oi.oni_instance) + ":" + oi.oni_name;
        out.instances.push_back(id);
        // The entries of all instances lie end to end in one array, and each instance points at
        // its own stretch. If the first has six entries, the second starts at index 6. The sum
        // checked after the loop shows that no entry is left over.
        EXPECT_EQ(oi.oni_stats, m->onm_stats + total) << id;
        for (uint32_t s = 0; s < oi.oni_nstats; s++) {
            const ovks_named_stat_t &st = oi.oni_stats[s];
            EXPECT_EQ(st.ons_strvalue, nullptr);
            out.stats[id].push_back({st.ons_name, st.ons_type, st.ons_intvalue.ui64});
        }
        total += oi.oni_nstats;
    }
    EXPECT_EQ(total, m->onm_nstats);
    // Everything kept was copied into out by now; the pointers in the result must not be used
    // after this call.
    lib.free_named(m);
    return out;
}

// Shared by both named-query tests, whose expected lists and entry totals follow from it, so a
// statistic added here changes several of them. Names such as disk and disk12, or sd1 and sd12,
// separate a whole match from a prefix match.
const std::string kNamedMachine =
    named("sd", 0, "disk", "disk",
          entry("c", "char", "\"text\"") + "," + entry("i32", "int32", "-3") + "," + entry("u32", "uint32", "4294967295") +
              "," + entry("i64", "int64", "-5") + "," + entry("u64", "uint64", "\"18446744073709551615\"") + "," +
              entry("s", "string", "\"text\"") + "," + "{\"name\": \"odd\", \"type\": 7}",
          ", \"crtime\": 5, \"snaptime\": 6") +
    "," + named("sd", 12, "disk12", "disk", entry("errors", "uint32", "2")) + "," +
    named("sd", 1, "sd1", "device_error", entry("errors", "uint32", "1")) + "," +
    named("sd", 2, "sd12", "device_error", entry("errors", "uint32", "12")) + "," +
    named("unix", 0, "xy", "misc", entry("x", "uint64", "1")) + "," +
    named("unix", 0, "chars", "misc", entry("only", "char", "\"c\"")) + "," +
    R"({"module": "sd", "instance": 3, "name": "sd3", "class": "disk", "type": "io",
        "data": {"nread": "18446744073709551615", "nwritten": 2, "reads": 3, "writes": 4, "wtime": 5,
                 "wlentime": 6, "rtime": 7, "rlentime": 8, "wlastupdate": 9, "rcnt": 10}},
      {"module": "mpt_sas", "instance": 0, "name": "mpt_sas0", "type": "intr"},
      {"module": "unix", "instance": 0, "name": "vminfo", "type": "raw"},
      {"module": "sd", "instance": 4, "name": "sd4", "class": "disk", "type": "io", "failRead": true})";

TEST(OvksNamed, AnAllEmptyFilterGivesEveryNamedAndIoStatistic)
{
    write_list(kNamedMachine);
    Library lib;
    NamedResult r = query(lib, {filter("", "", "", "")});
    using S = NamedResult::Stat;
    EXPECT_EQ(r.instances, (std::vector<std::string>{"sd:0:disk", "sd:12:disk12", "sd:1:sd1", "sd:2:sd12",
                                                     "unix:0:xy", "sd:3:sd3"}))
        << "no CHAR-only statistic, no INTR or RAW one, nothing unreadable";
    // The first statistic has seven entries and gives six: the char entry is left out, while the
    // string and the odd one stay with type 0 and value 0. An unsigned 32-bit 4294967295 stays
    // that number and is not widened as -1.
    EXPECT_EQ(r.stats["sd:0:disk"], (std::vector<S>{{"i32", 1, (uint64_t)-3},
                                                    {"u32", 2, 4294967295u},
                                                    {"i64", 1, (uint64_t)-5},
                                                    {"u64", 2, UINT64_MAX},
                                                    {"s", 0, 0},
                                                    {"odd", 0, 0}}));
    // The entries come in a fixed order that is not the file's, which starts with nread. The
    // file's wlastupdate and rcnt are not among them.
    EXPECT_EQ(r.stats["sd:3:sd3"], (std::vector<S>{{"reads", 2, 3},
                                                   {"writes", 2, 4},
                                                   {"nread", 2, UINT64_MAX},
                                                   {"nwritten", 2, 2},
                                                   {"wtime", 2, 5},
                                                   {"wlentime", 2, 6},
                                                   {"rtime", 2, 7},
                                                   {"rlentime", 2, 8}}));

    // A pattern without wildcards has to match the whole name, so this selects disk and not
    // disk12.
    ovks_named_filter_t f = filter("disk", "", "", "");
    ovks_named_matches_t *m = lib.get_named(&f, 1);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->onm_ninstances, 1u);
    EXPECT_EQ(m->onm_instances[0].oni_crtime, 5);
    EXPECT_EQ(m->onm_instances[0].oni_snaptime, 6);
    lib.free_named(m);
}

TEST(OvksNamed, PatternsSelectStatisticsAndEntries)
{
    write_list(kNamedMachine);
    Library lib;
    struct q {
        std::vector<ovks_named_filter_t> filters;
        std::vector<std::string> instances;
        size_t nstats;
    };
    const q cases[] = {
        {{filter("disk*", "", "", "")}, {"sd:0:disk", "sd:12:disk12"}, 7},
        {{filter("sd?", "", "", "")}, {"sd:1:sd1", "sd:3:sd3"}, 9},
        {{filter("*x", "", "", "")}, {}, 0},
        {{filter("*y", "", "", "")}, {"unix:0:xy"}, 1},
        {{filter("", "device_*", "s?", "")}, {"sd:1:sd1", "sd:2:sd12"}, 2},
        {{filter("", "", "s*d", "u??")}, {"sd:0:disk", "sd:3:sd3"}, 10}, // an I/O statistic gives all 8
        {{filter("", "", "nosuch", "")}, {}, 0},
        {{}, {}, 0},
        // The entry filter of another filter applies too.
        {{filter("sd1", "", "", "nothing"), filter("zz", "", "", "err*")}, {"sd:1:sd1"}, 1},
    };
    for (const q &c : cases) {
        const std::vector<ovks_named_filter_t> &fs = c.filters;
        NamedResult r = query(lib, fs);
        EXPECT_EQ(r.instances, c.instances) << (fs.empty() ? "no filter" : fs[0].onf_name);
        size_t n = 0;
        for (auto &[id, stats] : r.stats)
            n += stats.size();
        EXPECT_EQ(n, c.nstats) << (fs.empty() ? "no filter" : fs[0].onf_name);
    }
    // A null filter array with a count of 1 is refused with null, unlike the empty list above,
    // which gives an empty result.
    EXPECT_EQ(lib.get_named(nullptr, 1), nullptr);

    // A filter field that fills all its bytes ends there: 31 stars.
    ovks_named_filter_t full = filter("", "", "", "");
    // Overwrites the terminator that filter() left, so the library has to stop at the field's
    // size. A run of stars matches any name, which gives the same six instances as the query
    // without patterns.
    std::memset(full.onf_name, '*', sizeof(full.onf_name));
    NamedResult r = query(lib, {full});
    EXPECT_EQ(r.instances.size(), 6u);
}

} // namespace
