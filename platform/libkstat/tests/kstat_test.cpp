// Tests of libkstat against real statistics files under a machine root of
// this process's own: the chain as the file lists it, the data of every
// statistic type, values that change between reads, the fault switches and
// the checks that reject a broken file.
//
// The machine root is read once per process, so a global environment sets
// PLATFORM_ROOT to a fresh temporary directory before any test runs; each
// test writes the file it needs (by rename, as a test changing a running
// machine would).

#include <kstat.h>
#include <plat_root.h>

#include <gtest/gtest.h>

#include "hmon_test.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Kept for its initialiser: the helper runs during static initialisation, before a test can ask
// for the root. Nothing reads the variable, hence the attribute.
[[maybe_unused]] const std::string &machine_root = hmon_test::process_machine_root();

std::string kstat_file()
{
    return std::string(plat_root()) + "/platform/kstat.json";
}

// Replaces the file (by rename, as a running machine changes).
void write_kstats(const std::string &content)
{
    hmon_test::write_file(kstat_file(), content);
}

// A file with one statistic list.
void write_list(const std::string &stats)
{
    // The text goes between the brackets as it is, so it must be a comma-separated run of JSON
    // objects.
    write_kstats("{\"kstats\": [" + stats + "]}");
}

// Makes every test also check that closing succeeds. unique_ptr does not call its deleter for
// null, so a failed open is not closed.
struct ctl_closer {
    void operator()(kstat_ctl_t *kc) const { EXPECT_EQ(kstat_close(kc), 0); }
};
using ctl_ptr = std::unique_ptr<kstat_ctl_t, ctl_closer>;

ctl_ptr open_ok()
{
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one. On failure the test is marked as failed and goes on with a
    // null pointer.
    kstat_ctl_t *kc = kstat_open();
    EXPECT_NE(kc, nullptr) << std::strerror(errno);
    return ctl_ptr(kc);
}

// Looks a statistic up and reads it with no caller buffer, so the data lands in ks_data of the
// chain header. It returns null after a failed lookup, with the failure already recorded.
kstat_t *read_ok(kstat_ctl_t *kc, const char *module, int instance, const char *name)
{
    kstat_t *ks = kstat_lookup(kc, module, instance, name);
    EXPECT_NE(ks, nullptr) << module << ":" << instance << ":" << name;
    if (ks != nullptr) {
        EXPECT_NE(kstat_read(kc, ks, nullptr), -1) << std::strerror(errno);
    }
    return ks;
}

using hmon_test::StderrCapture;

// The base chain of several tests: one raw, one io and one named statistic. The order matters, as
// do the gaps: "sys" leaves out its class and times so that the defaults show. There is no
// trailing comma, so a test can append a fourth object after one.
const char *const kThree = R"(
  {"module": "unix", "instance": 0, "name": "vminfo", "class": "vm", "type": "raw",
   "crtime": 100, "snaptime": 2000,
   "data": {"vminfo": {"freemem": 1, "swap_resv": 2, "swap_alloc": 3, "swap_avail": 4,
                       "swap_free": 5, "updates": 6}}},
  {"module": "sd", "instance": 1, "name": "sd1", "class": "disk", "type": "io", "crtime": 7,
   "snaptime": 9, "data": {"nread": 4096}},
  {"module": "cpu", "instance": 0, "name": "sys", "type": "named",
   "data": [{"name": "a", "type": "int32", "value": 1}, {"name": "b", "type": "int32", "value": 2}]})";

TEST(KstatOpen, MissingFileGivesAnEmptyChain)
{
    // The result is ignored, since the file may not exist yet when this test runs first.
    std::remove(kstat_file().c_str());
    ctl_ptr kc = open_ok();
    EXPECT_EQ(kc->kc_chain, nullptr);
    // Cleared first, so that the ENOENT below can only come from the lookup.
    errno = 0;
    EXPECT_EQ(kstat_lookup(kc.get(), nullptr, -1, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(KstatOpen, ChainFollowsTheFileWithHeadersAndNoDataBeforeARead)
{
    write_list(kThree);
    ctl_ptr kc = open_ok();
    // One expected header per statistic, compared while walking the chain, so a wrong order fails
    // as clearly as a wrong value.
    struct want {
        const char *module;
        int instance;
        const char *name, *cls;
        uchar_t type;
        hrtime_t crtime, snaptime;
        uint_t ndata;
        size_t size;
    };
    // The last row shows what the file does not spell out: class "misc", both times 0, and ndata 2
    // because a named statistic counts its entries.
    const want wants[] = {
        {"unix", 0, "vminfo", "vm", KSTAT_TYPE_RAW, 100, 2000, 1, sizeof(vminfo_t)},
        {"sd", 1, "sd1", "disk", KSTAT_TYPE_IO, 7, 9, 1, sizeof(kstat_io_t)},
        {"cpu", 0, "sys", "misc", KSTAT_TYPE_NAMED, 0, 0, 2, 2 * sizeof(kstat_named_t)},
    };
    kstat_t *ks = kc->kc_chain;
    std::vector<kid_t> kids;
    for (const want &w : wants) {
        // An ASSERT, because a chain that ends early would otherwise be dereferenced in the next
        // line.
        ASSERT_NE(ks, nullptr);
        EXPECT_STREQ(ks->ks_module, w.module);
        EXPECT_EQ(ks->ks_instance, w.instance);
        EXPECT_STREQ(ks->ks_name, w.name);
        EXPECT_STREQ(ks->ks_class, w.cls);
        EXPECT_EQ(ks->ks_type, w.type);
        EXPECT_EQ(ks->ks_crtime, w.crtime);
        EXPECT_EQ(ks->ks_snaptime, w.snaptime);
        EXPECT_EQ(ks->ks_ndata, w.ndata);
        EXPECT_EQ(ks->ks_data_size, w.size);
        // The size is already known from the open, but the data pointer stays null until
        // kstat_read.
        EXPECT_EQ(ks->ks_data, nullptr);
        kids.push_back(ks->ks_kid);
        ks = ks->ks_next;
    }
    // After three rows the walk must be at the end, which catches surplus statistics.
    EXPECT_EQ(ks, nullptr);
    EXPECT_NE(kids[0], kids[1]);
    EXPECT_NE(kids[1], kids[2]);
}

TEST(KstatLookup, WildcardsMatchInChainOrder)
{
    write_list(kThree);
    ctl_ptr kc = open_ok();
    struct lookup {
        const char *module;
        int instance;
        const char *name;
        const char *found; // module:name of the first match, or nullptr
    };
    // A null module or name and an instance of -1 match anything, so the first row finds the head
    // of the chain. The last row joins values that all occur in the file but not in one statistic,
    // so all given fields have to match together.
    const lookup cases[] = {
        {nullptr, -1, nullptr, "unix:vminfo"}, {"sd", -1, nullptr, "sd:sd1"},
        {nullptr, 1, nullptr, "sd:sd1"},       {nullptr, -1, "sys", "cpu:sys"},
        {"cpu", 0, "sys", "cpu:sys"},          {"cpu", 1, "sys", nullptr},
        {"nosuch", -1, nullptr, nullptr},      {"unix", 0, "sd1", nullptr},
    };
    for (const lookup &c : cases) {
        // Reset for each case, so an ENOENT left by an earlier row cannot satisfy a later one.
        errno = 0;
        kstat_t *ks = kstat_lookup(kc.get(), c.module, c.instance, c.name);
        if (c.found == nullptr) {
            EXPECT_EQ(ks, nullptr);
            EXPECT_EQ(errno, ENOENT);
        } else {
            ASSERT_NE(ks, nullptr) << c.found;
            EXPECT_EQ(std::string(ks->ks_module) + ":" + ks->ks_name, c.found);
        }
    }
}

TEST(KstatRead, NamedEntriesOfEveryDataType)
{
    // The numbers sit at the ends of their ranges, to catch a wrong width or sign. The largest
    // uint64 value is written as a text because it exceeds the range of a JSON integer here. The
    // first char entry fills all 16 bytes, and the last entry has an empty name.
    write_list(R"({"module": "m", "instance": 0, "name": "n", "type": "named", "data": [
        {"name": "c", "type": "char", "value": "0123456789abcdef"},
        {"name": "short", "type": "char", "value": "ab"},
        {"name": "i32", "type": "int32", "value": -2147483648},
        {"name": "u32", "type": "uint32", "value": 4294967295},
        {"name": "i64", "type": "int64", "value": -9223372036854775808},
        {"name": "u64", "type": "uint64", "value": "18446744073709551615"},
        {"name": "s", "type": "string", "value": "a longer text"},
        {"name": "unset", "type": "string"},
        {"name": "odd", "type": 5},
        {"name": "", "type": "int32", "value": 3}]})");
    ctl_ptr kc = open_ok();
    kstat_t *ks = read_ok(kc.get(), "m", 0, "n");
    ASSERT_NE(ks, nullptr);
    ASSERT_NE(ks->ks_data, nullptr);
    ASSERT_EQ(ks->ks_ndata, 10u);
    // Ten records plus 14 bytes for the one text that is set, its terminator included. The unset
    // string adds nothing.
    EXPECT_EQ(ks->ks_data_size, 10 * sizeof(kstat_named_t) + sizeof("a longer text"));
    auto *kn = static_cast<kstat_named_t *>(ks->ks_data);
    EXPECT_EQ(kn[0].data_type, KSTAT_DATA_CHAR);
    // Needs the explicit length: with 16 characters in the array there is no terminator to stop
    // at.
    EXPECT_EQ(std::string(kn[0].value.c, 16), "0123456789abcdef");
    // A plain string comparison works here because the rest of the array is zero.
    EXPECT_STREQ(kn[1].value.c, "ab");
    EXPECT_EQ(kn[2].data_type, KSTAT_DATA_INT32);
    EXPECT_EQ(kn[2].value.i32, INT32_MIN);
    EXPECT_EQ(kn[3].data_type, KSTAT_DATA_UINT32);
    EXPECT_EQ(kn[3].value.ui32, UINT32_MAX);
    EXPECT_EQ(kn[4].data_type, KSTAT_DATA_INT64);
    EXPECT_EQ(kn[4].value.i64, INT64_MIN);
    EXPECT_EQ(kn[5].data_type, KSTAT_DATA_UINT64);
    EXPECT_EQ(kn[5].value.ui64, UINT64_MAX);
    EXPECT_EQ(kn[6].data_type, KSTAT_DATA_STRING);
    EXPECT_STREQ(KSTAT_NAMED_STR_PTR(&kn[6]), "a longer text");
    // The buffer length counts the terminator, so it equals sizeof of the literal, 14, and not
    // strlen, 13.
    EXPECT_EQ(KSTAT_NAMED_STR_BUFLEN(&kn[6]), sizeof("a longer text"));
    // The text lies inside the statistic's own data.
    const char *base = static_cast<const char *>(ks->ks_data);
    EXPECT_GE(KSTAT_NAMED_STR_PTR(&kn[6]), base);
    EXPECT_LT(KSTAT_NAMED_STR_PTR(&kn[6]), base + ks->ks_data_size);
    // An entry without a value is told from an empty text by its null pointer and length 0; an
    // empty text would have length 1.
    EXPECT_EQ(KSTAT_NAMED_STR_PTR(&kn[7]), nullptr);
    EXPECT_EQ(KSTAT_NAMED_STR_BUFLEN(&kn[7]), 0u);
    // A code the table does not name passes through unchanged.
    EXPECT_EQ(kn[8].data_type, 5);
    EXPECT_STREQ(kn[9].name, "");

    // The lookup returns a pointer into the statistic's own data and no copy, so it can be
    // compared with the address of the fourth entry.
    EXPECT_EQ(kstat_data_lookup(ks, "u32"), &kn[3]);
    errno = 0;
    EXPECT_EQ(kstat_data_lookup(ks, "nosuch"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(KstatRead, CopyIntoACallerBufferPointsStringsIntoThatBuffer)
{
    write_list(R"({"module": "m", "instance": 0, "name": "n", "type": "named", "data": [
        {"name": "s", "type": "string", "value": "hello"}]})");
    ctl_ptr kc = open_ok();
    kstat_t *ks = kstat_lookup(kc.get(), "m", 0, "n");
    ASSERT_NE(ks, nullptr);
    // uint64_t elements give the buffer the alignment the records need. Dividing and adding one
    // rounds up: 54 bytes would give 7 words, 56 bytes.
    std::vector<uint64_t> buf(ks->ks_data_size / 8 + 1, 0);
    ASSERT_NE(kstat_read(kc.get(), ks, buf.data()), -1);
    auto *kn = reinterpret_cast<kstat_named_t *>(buf.data());
    EXPECT_STREQ(KSTAT_NAMED_STR_PTR(kn), "hello");
    // The text starts right behind the single record, which is the layout build_data produces, and
    // the pointer refers to the caller's buffer and not to storage of the library.
    EXPECT_EQ(static_cast<void *>(KSTAT_NAMED_STR_PTR(kn)), reinterpret_cast<char *>(buf.data()) + sizeof(kstat_named_t));
}

TEST(KstatRead, ACallerBufferTooSmallForTheDataIsLeftAlone)
{
    write_list(R"({"module": "m", "instance": 0, "name": "n", "type": "named", "data": [
        {"name": "a", "type": "uint64", "value": 1}]})");
    ctl_ptr kc = open_ok();
    kstat_t *ks = kstat_lookup(kc.get(), "m", 0, "n");
    ASSERT_NE(ks, nullptr);
    // Fixes the size the caller knows about before the file grows. kstat_read takes no length, so
    // the size in the header is what stands for the caller's buffer.
    ASSERT_EQ(ks->ks_data_size, sizeof(kstat_named_t));
    write_list(R"({"module": "m", "instance": 0, "name": "n", "type": "named", "data": [
        {"name": "a", "type": "uint64", "value": 1}, {"name": "b", "type": "uint64", "value": 2}]})");
    // Really has room for both entries, so a stray write would show up as a changed byte instead
    // of damaging other memory. The fill value differs from zero so that zeroed bytes are noticed
    // too.
    std::vector<unsigned char> buf(2 * sizeof(kstat_named_t), 0xa5);
    errno = 0;
    EXPECT_EQ(kstat_read(kc.get(), ks, buf.data()), -1);
    EXPECT_EQ(errno, ENOMEM);
    for (size_t i = 0; i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0xa5) << "byte " << i << " was written";
    // A failed read must not raise the size in the header, or a second try with the same buffer
    // would be taken as large enough.
    EXPECT_EQ(ks->ks_data_size, sizeof(kstat_named_t));
}

// A private copy of a chain header, as a library that keeps its own lists
// of statistics makes it: data pointer and chain link cleared.
kstat_t copy_of(const kstat_t *ks)
{
    // The copy keeps ks_kid and the other header fields. Clearing the data pointer keeps it from
    // sharing, and later freeing, storage that belongs to the chain header.
    kstat_t c = *ks;
    c.ks_data = nullptr;
    c.ks_next = nullptr;
    return c;
}

TEST(KstatRead, APrivateCopyReadsIntoStorageOfItsHolder)
{
    write_list(kThree);
    ctl_ptr kc = open_ok();
    kstat_t *cpu = kstat_lookup(kc.get(), "cpu", 0, "sys");
    ASSERT_NE(cpu, nullptr);
    kstat_t c = copy_of(cpu);
    // A successful read returns the current chain id, also for a header that is not itself in the
    // chain.
    ASSERT_EQ(kstat_read(kc.get(), &c, nullptr), kc->kc_chain_id);
    ASSERT_NE(c.ks_data, nullptr);
    EXPECT_EQ(cpu->ks_data, nullptr) << "the chain header is not read";
    EXPECT_EQ(c.ks_ndata, 2u);
    EXPECT_EQ(static_cast<kstat_named_t *>(kstat_data_lookup(&c, "b"))->value.i32, 2);

    // A second read reuses the holder's storage; a grown statistic enlarges it.
    write_list(R"({"module": "cpu", "instance": 0, "name": "sys", "type": "named", "data": [
        {"name": "a", "type": "int32", "value": 1}, {"name": "b", "type": "int32", "value": 2},
        {"name": "s", "type": "string", "value": "a text that makes the data larger"}]})");
    // The same copy is read again after the statistic grew from two to three entries, with a text
    // behind them. Its earlier storage is too small, so the pointer in c may change here.
    ASSERT_NE(kstat_read(kc.get(), &c, nullptr), -1);
    EXPECT_EQ(c.ks_ndata, 3u);
    auto *s = static_cast<kstat_named_t *>(kstat_data_lookup(&c, "s"));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(KSTAT_NAMED_STR_PTR(s), "a text that makes the data larger");
    // The storage of a private copy belongs to whoever holds the copy, so the test has to free it.
    std::free(c.ks_data);

    // A copy of a statistic that left the chain, and a header of nobody.
    kstat_t gone = copy_of(cpu);
    write_list(R"({"module": "sd", "instance": 1, "name": "sd1", "type": "io"})");
    // A positive result is the id of the changed chain. The update has to come before the reads
    // below, since it is what removes cpu:0:sys from the chain.
    ASSERT_GT(kstat_chain_update(kc.get()), 0);
    errno = 0;
    // The copy was made from a real header whose statistic is gone, which gives ENXIO. The header
    // below carries an identifier that was not handed out, which gives EINVAL.
    EXPECT_EQ(kstat_read(kc.get(), &gone, nullptr), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(gone.ks_data, nullptr);
    kstat_t forged = copy_of(kstat_lookup(kc.get(), "sd", 1, "sd1"));
    forged.ks_kid = 100000;
    errno = 0;
    EXPECT_EQ(kstat_read(kc.get(), &forged, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(KstatRead, CopiesReadOnSeveralThreadsWhileTheChainIsUpdated)
{
    // Gives the base chain with or without a fourth statistic. The first three are in both forms,
    // so the copies being read never lose their statistic and any failed read is a real error.
    auto file = [](bool extra) {
        return std::string(kThree) +
               (extra ? R"(, {"module": "sd", "instance": 9, "name": "sd9", "type": "io"})" : "");
    };
    write_list(file(false));
    ctl_ptr kc = open_ok();
    std::vector<kstat_t> copies;
    // The copies are taken before the threads start, as the updates relink the chain headers.
    for (kstat_t *ks = kc->kc_chain; ks != nullptr; ks = ks->ks_next)
        copies.push_back(copy_of(ks));
    // The readers count their failures here, and the main thread checks the total once they have
    // finished.
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    // One reader for each of the three copies taken above.
    for (int t = 0; t < 3; t++) {
        // t is captured by value because the loop changes it while the thread runs. The other
        // names are captured by reference, which holds because the threads are joined before those
        // go out of scope.
        readers.emplace_back([&, t] {
            // Each thread has its own header and thus its own storage; what the threads share is
            // the handle.
            kstat_t c = copies[t];
            for (int i = 0; i < 40; i++)
                if (kstat_read(kc.get(), &c, nullptr) == -1)
                    failures++;
            std::free(c.ks_data);
        });
    }
    for (int i = 0; i < 40; i++) {
        // Even rounds add the fourth statistic and odd rounds drop it. The chain starts without
        // it, so each of the 40 updates has a real change to apply.
        write_list(file(i % 2 == 0));
        EXPECT_NE(kstat_chain_update(kc.get()), -1);
    }
    // Joined before the counter is read, and before kc closes the handle the readers use.
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(KstatRead, IntrIoTimerAndRawRecords)
{
    // Each member gets a different value within its record, so two swapped members in the
    // positional initialisers or the key lists would show. The 64-bit maximum is given as a text
    // here too.
    write_list(R"(
      {"module": "mpt_sas", "instance": 0, "name": "mpt_sas0", "type": "intr",
       "data": {"hard": 1, "soft": 2, "watchdog": 3, "spurious": 4, "multsvc": 5}},
      {"module": "sd", "instance": 0, "name": "sd0", "type": "io",
       "data": {"nread": "18446744073709551615", "nwritten": 2, "reads": 3, "writes": 4, "wtime": 5,
                "wlentime": 6, "wlastupdate": 7, "rtime": 8, "rlentime": 9, "rlastupdate": 10,
                "wcnt": 11, "rcnt": 12}},
      {"module": "zfs", "instance": 0, "name": "spa_sync", "type": "timer",
       "data": [{"name": "spa_sync", "num_events": 1, "elapsed_time": 2, "min_time": 3,
                 "max_time": 4, "start_time": 5, "stop_time": 6},
                {"name": "second", "num_events": 9}]},
      {"module": "unix", "instance": 0, "name": "vminfo", "type": "raw",
       "data": {"vminfo": {"freemem": 1, "swap_resv": 2, "swap_alloc": 3, "swap_avail": 4,
                           "swap_free": 5, "updates": 6}}},
      {"module": "unix", "instance": 0, "name": "sysinfo", "type": "raw",
       "data": {"sysinfo": {"updates": 1, "runque": 2, "runocc": 3, "swpque": 4, "swpocc": 5,
                            "waiting": 6}}},
      {"module": "unix", "instance": 0, "name": "blob", "type": "raw", "data": {"bytes": "00ff7a"}},
      {"module": "cpu_stat", "instance": 0, "name": "cpu_stat0", "type": "raw",
       "data": {"cpu_stat": {"idle": 1, "user": 2, "kernel": 3, "wait": 4, "swap": -5, "xcal": 6, "intr": 7,
                             "ithr": 8, "csw": 9, "icsw": 10, "migr": 11, "syscl": "18446744073709551615"}}},
      {"module": "smbsrv", "instance": 0, "name": "smbsrv_statistics", "type": "raw",
       "data": {"smbsrv": {"txb": 4294967296, "rxb": 7}}})");
    ctl_ptr kc = open_ok();

    kstat_t *ks = read_ok(kc.get(), "mpt_sas", 0, "mpt_sas0");
    // Checked before the cast, because the members below are read through the structure type.
    ASSERT_EQ(ks->ks_data_size, sizeof(kstat_intr_t));
    auto *in = static_cast<kstat_intr_t *>(ks->ks_data);
    EXPECT_EQ(in->intrs[KSTAT_INTR_HARD], 1u);
    EXPECT_EQ(in->intrs[KSTAT_INTR_SOFT], 2u);
    EXPECT_EQ(in->intrs[KSTAT_INTR_WATCHDOG], 3u);
    EXPECT_EQ(in->intrs[KSTAT_INTR_SPURIOUS], 4u);
    EXPECT_EQ(in->intrs[KSTAT_INTR_MULTSVC], 5u);

    ks = read_ok(kc.get(), "sd", 0, "sd0");
    ASSERT_EQ(ks->ks_data_size, sizeof(kstat_io_t));
    auto *io = static_cast<kstat_io_t *>(ks->ks_data);
    EXPECT_EQ(io->nread, UINT64_MAX);
    // Listed in the order of the JSON text, where the values run from 2 to 12. Element i must
    // therefore be i + 2: nwritten at index 0 is 2 and rcnt at index 10 is 12. nread is checked on
    // its own above.
    const uint64_t got[] = {io->nwritten,    (uint64_t)io->reads,       (uint64_t)io->writes, (uint64_t)io->wtime,
                            (uint64_t)io->wlentime, (uint64_t)io->wlastupdate, (uint64_t)io->rtime,
                            (uint64_t)io->rlentime, (uint64_t)io->rlastupdate, io->wcnt,  io->rcnt};
    for (size_t i = 0; i < std::size(got); i++)
        EXPECT_EQ(got[i], i + 2) << "member " << i;

    ks = read_ok(kc.get(), "zfs", 0, "spa_sync");
    // Timers count one record each, like named entries.
    ASSERT_EQ(ks->ks_ndata, 2u);
    ASSERT_EQ(ks->ks_data_size, 2 * sizeof(kstat_timer_t));
    auto *t = static_cast<kstat_timer_t *>(ks->ks_data);
    EXPECT_STREQ(t->name, "spa_sync");
    EXPECT_EQ(t->num_events, 1u);
    EXPECT_EQ(t->elapsed_time, 2);
    EXPECT_EQ(t->min_time, 3);
    EXPECT_EQ(t->max_time, 4);
    EXPECT_EQ(t->start_time, 5);
    EXPECT_EQ(t->stop_time, 6);
    // The lookup by name works for timers as well, and it too returns the address inside the data.
    EXPECT_EQ(kstat_data_lookup(ks, "second"), &t[1]);

    ks = read_ok(kc.get(), "unix", 0, "vminfo");
    ASSERT_EQ(ks->ks_data_size, sizeof(vminfo_t));
    auto *vm = static_cast<vminfo_t *>(ks->ks_data);
    EXPECT_EQ(vm->freemem, 1u);
    EXPECT_EQ(vm->swap_resv, 2u);
    EXPECT_EQ(vm->swap_alloc, 3u);
    EXPECT_EQ(vm->swap_avail, 4u);
    EXPECT_EQ(vm->swap_free, 5u);
    EXPECT_EQ(vm->updates, 6u);

    ks = read_ok(kc.get(), "unix", 0, "sysinfo");
    ASSERT_EQ(ks->ks_data_size, sizeof(sysinfo_t));
    auto *si = static_cast<sysinfo_t *>(ks->ks_data);
    EXPECT_EQ(si->updates, 1u);
    EXPECT_EQ(si->runque, 2u);
    EXPECT_EQ(si->runocc, 3u);
    EXPECT_EQ(si->swpque, 4u);
    EXPECT_EQ(si->swpocc, 5u);
    EXPECT_EQ(si->waiting, 6u);

    ks = read_ok(kc.get(), "unix", 0, "blob");
    // Three bytes from six digits, with no padding to a record size.
    ASSERT_EQ(ks->ks_data_size, 3u);
    auto *b = static_cast<unsigned char *>(ks->ks_data);
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 0xff);
    EXPECT_EQ(b[2], 0x7a);
    errno = 0;
    // Raw data has no named entries to search, so the answer is EINVAL and not the ENOENT of a
    // name missing from a named statistic.
    EXPECT_EQ(kstat_data_lookup(ks, "x"), nullptr);
    EXPECT_EQ(errno, EINVAL);

    ks = read_ok(kc.get(), "cpu_stat", 0, "cpu_stat0");
    ASSERT_EQ(ks->ks_data_size, sizeof(cpu_stat_t));
    auto *cs = static_cast<cpu_stat_t *>(ks->ks_data);
    // swap, which is signed, and syscl, which holds the maximum, are checked separately below.
    // That is why the expected list goes from 4 to 6 and ends at 11.
    const uint64_t counters[] = {cs->idle, cs->user, cs->kernel, cs->wait, cs->xcal,
                                 cs->intr, cs->ithr, cs->csw,    cs->icsw, cs->migr};
    const uint64_t want[] = {1, 2, 3, 4, 6, 7, 8, 9, 10, 11};
    for (size_t i = 0; i < std::size(want); i++)
        EXPECT_EQ(counters[i], want[i]) << "counter " << i;
    EXPECT_EQ(cs->swap, -5);
    EXPECT_EQ(cs->syscl, UINT64_MAX);

    ks = read_ok(kc.get(), "smbsrv", 0, "smbsrv_statistics");
    ASSERT_EQ(ks->ks_data_size, (size_t)SMBSRV_KSTAT_SIZE);
    auto *smb = static_cast<smbsrv_kstats_t *>(ks->ks_data);
    // One more than a 32-bit counter can hold, so a truncated value would read as 0.
    EXPECT_EQ(smb->txb, 4294967296u);
    EXPECT_EQ(smb->rxb, 7u);
    // The file names just two counters. The bytes around them must all be zero, so the number of
    // zeros has to equal the size of the array.
    EXPECT_EQ(std::count(std::begin(smb->ks_other), std::end(smb->ks_other), 0), (long)sizeof(smb->ks_other));
}

TEST(KstatRead, EachReadTakesTheCurrentFile)
{
    // The value and the snapshot time change together, so the test can tell that header and data
    // come from the same version of the file.
    auto file = [](int value, int snaptime) {
        return R"({"module": "link", "instance": 0, "name": "ixgbe0", "type": "named", "snaptime": )" +
               std::to_string(snaptime) + R"(, "data": [{"name": "ifspeed", "type": "uint64", "value": )" +
               std::to_string(value) + "}]}";
    };
    write_list(file(1000, 10));
    ctl_ptr kc = open_ok();
    kstat_t *ks = read_ok(kc.get(), "link", 0, "ixgbe0");
    EXPECT_EQ(static_cast<kstat_named_t *>(ks->ks_data)->value.ui64, 1000u);
    EXPECT_EQ(ks->ks_snaptime, 10);
    write_list(file(2000, 20));
    // Reads the header found earlier again, with no chain update in between. The new value must
    // come from kstat_read itself going to the file.
    ASSERT_NE(kstat_read(kc.get(), ks, nullptr), -1);
    EXPECT_EQ(static_cast<kstat_named_t *>(ks->ks_data)->value.ui64, 2000u);
    EXPECT_EQ(ks->ks_snaptime, 20);
}

TEST(KstatFaults, FailOpenAndFailRead)
{
    // The file is well formed, so the open fails because of the switch and gives EACCES, not the
    // EINVAL of a broken file.
    write_kstats(R"({"failOpen": true, "kstats": []})");
    errno = 0;
    EXPECT_EQ(kstat_open(), nullptr);
    EXPECT_EQ(errno, EACCES);

    // The second statistic lies next to the failing one to show that failRead affects just the
    // entry that carries it.
    write_list(R"({"module": "a", "instance": 0, "name": "bad", "type": "io", "failRead": true},
                  {"module": "a", "instance": 0, "name": "good", "type": "io"})");
    ctl_ptr kc = open_ok();
    kstat_t *bad = kstat_lookup(kc.get(), "a", 0, "bad");
    ASSERT_NE(bad, nullptr);
    errno = 0;
    EXPECT_EQ(kstat_read(kc.get(), bad, nullptr), -1);
    EXPECT_EQ(errno, EIO);
    // After the failed read there must be no data pointer that a caller could take for valid data.
    EXPECT_EQ(bad->ks_data, nullptr);
    read_ok(kc.get(), "a", 0, "good");
}

TEST(KstatFaults, ReadAfterTheStatisticOrTheFileWentAway)
{
    write_list(kThree);
    ctl_ptr kc = open_ok();
    kstat_t *sd = kstat_lookup(kc.get(), "sd", 1, "sd1");
    ASSERT_NE(sd, nullptr);

    // The statistic is gone from the file, but no update has run, so sd is still in the chain. The
    // read has to notice the loss itself.
    write_list(R"({"module": "unix", "instance": 0, "name": "vminfo", "type": "raw"})");
    errno = 0;
    EXPECT_EQ(kstat_read(kc.get(), sd, nullptr), -1);
    EXPECT_EQ(errno, ENXIO);

    // Module, instance and name match again but the type is now named. Reading it into an io
    // header would hand out data of another layout, so it counts as gone.
    write_list(R"({"module": "sd", "instance": 1, "name": "sd1", "type": "named"})");
    errno = 0;
    EXPECT_EQ(kstat_read(kc.get(), sd, nullptr), -1) << "a statistic that changed its type is gone";
    EXPECT_EQ(errno, ENXIO);

    write_kstats("{ not json");
    // Set up before the read so that the message written during it is captured.
    StderrCapture err;
    errno = 0;
    EXPECT_EQ(kstat_read(kc.get(), sd, nullptr), -1);
    // A file that breaks after the open gives EIO from a read, while open and chain update report
    // EINVAL for the same kind of damage.
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(err.text().find(kstat_file()), std::string::npos);

    // An all-zero header does not come from this handle. The file is still broken at this point,
    // so getting EINVAL and not EIO shows that the header is judged before the file.
    kstat_t foreign{};
    errno = 0;
    EXPECT_EQ(kstat_read(kc.get(), &foreign, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(KstatFile, BrokenFilesFailTheOpenWithAMessageNamingTheFile)
{
    // The second member is a part of the expected message and not the whole, so the wording around
    // it may change without touching the table.
    struct broken {
        std::string content;
        const char *says;
    };
    // The valid start of a statistic, ending in a comma. A case adds the type and whatever is
    // wrong, so that fault is the one the message can be about.
    const std::string stat = R"("module": "m", "instance": 0, "name": "n", )";
    // Several cases sit one step past a limit: a module name of 31 characters against 30, a char
    // value of 17 bytes against 16, and reads of 4294967296 against the largest 32-bit value.
    // Others misspell a member by one letter, which would read as 0 if unknown names were let
    // through.
    const std::vector<broken> cases = {
        {"{\"kstats\": [", "line"},
        {"[]", "top level: must be an object"},
        {R"({"kstats": [], "extra": 1})", "unknown member \"extra\""},
        {R"({"kstats": {}})", "kstats: must be an array"},
        {R"({"failOpen": 1})", "failOpen: must be true or false"},
        {R"({"kstats": [{"instance": 0, "name": "n", "type": "io"}]})", "kstats[0].module: is missing"},
        {R"({"kstats": [{"module": "m", "name": "n", "type": "io"}]})", "kstats[0].instance: is missing"},
        {R"({"kstats": [{"module": "m", "instance": -1, "name": "n", "type": "io"}]})", "instance: must not be negative"},
        {R"({"kstats": [{"module": "m", "instance": 0, "name": "n"}]})", "kstats[0].type: is missing"},
        {R"({"kstats": [{"module": "0123456789012345678901234567890", "instance": 0, "name": "n", "type": "io"}]})",
         "longer than 30 bytes"},
        {("{\"kstats\": [{" + stat + R"("type": "bogus"}]})"), "unknown type \"bogus\""},
        {("{\"kstats\": [{" + stat + R"("type": "io"}, {)" + stat + R"("type": "raw"}]})"),
         "kstats[1]: m:0:n is listed twice"},
        {("{\"kstats\": [{" + stat + R"("type": "io", "data": {"reads": -1}}]})"),
         "kstats[0].data.reads: must not be negative"},
        {("{\"kstats\": [{" + stat + R"("type": "io", "data": {"reads": 4294967296}}]})"), "out of range"},
        {("{\"kstats\": [{" + stat + R"("type": "intr", "data": {"hardd": 1}}]})"), "unknown member \"hardd\""},
        {("{\"kstats\": [{" + stat + R"("type": "named", "data": [{"name": "c", "type": "char", "value": "0123456789abcdefX"}]}]})"),
         "kstats[0].data[0].value: longer than 16 bytes"},
        {("{\"kstats\": [{" + stat + R"("type": "named", "data": [{"name": "c", "type": "uint64", "value": "-1"}]}]})"),
         "not a number in range"},
        {("{\"kstats\": [{" + stat + R"("type": "named", "data": [{"name": "c", "type": 5, "value": 1}]}]})"),
         "has no value"},
        {("{\"kstats\": [{" + stat + R"("type": "timer", "data": []}]})"), "one or more timers"},
        {("{\"kstats\": [{" + stat + R"("type": "raw", "data": {"bytes": "0g"}}]})"), "not a hexadecimal digit"},
        {("{\"kstats\": [{" + stat + R"("type": "raw", "data": {"vminfo": {}, "bytes": ""}}]})"),
         "exactly one of"},
        {("{\"kstats\": [{" + stat + R"("type": 7, "data": {}}]})"), "has no data"},
        {("{\"kstats\": [{" + stat + R"("type": "raw", "data": {"cpu_stat": {"idel": 1}}}]})"),
         "kstats[0].data.cpu_stat: unknown member \"idel\""},
        {("{\"kstats\": [{" + stat + R"("type": "raw", "data": {"smbsrv": {"txb": -1}}}]})"),
         "kstats[0].data.smbsrv.txb: must not be negative"},
    };
    for (const broken &c : cases) {
        write_kstats(c.content);
        // A new capture for each case, so the text examined below comes from this open alone.
        StderrCapture err;
        errno = 0;
        EXPECT_EQ(kstat_open(), nullptr) << c.content;
        EXPECT_EQ(errno, EINVAL) << c.content;
        std::string text = err.text();
        // The path must be in the message whatever the cause, whether the parser or one of the
        // format checks refused the file.
        EXPECT_NE(text.find("libkstat: " + kstat_file() + ": "), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << c.content << " gave " << text;
    }
}

TEST(KstatChain, UpdateKeepsSurvivorsAndReportsChanges)
{
    write_list(kThree);
    ctl_ptr kc = open_ok();
    kid_t first = kc->kc_chain_id;
    kstat_t *sd = read_ok(kc.get(), "sd", 1, "sd1");
    // Kept to show later that an update neither frees nor moves data that was already read.
    void *sd_data = sd->ks_data;
    // The file has not changed, so the result is 0 and the chain id stays.
    EXPECT_EQ(kstat_chain_update(kc.get()), 0);
    EXPECT_EQ(kc->kc_chain_id, first);

    write_list(std::string(kThree) + R"(, {"module": "sd", "instance": 2, "name": "sd2", "type": "io"})");
    kid_t next = kstat_chain_update(kc.get());
    // A changed chain gets a larger id, which is both returned and stored in the handle.
    EXPECT_GT(next, first);
    EXPECT_EQ(kc->kc_chain_id, next);
    // Compares addresses, because callers hold on to header pointers across updates; an equal but
    // new header would leave them with a stale one.
    EXPECT_EQ(kstat_lookup(kc.get(), "sd", 1, "sd1"), sd) << "a surviving statistic keeps its header";
    EXPECT_EQ(sd->ks_data, sd_data);
    kstat_t *sd2 = kstat_lookup(kc.get(), "sd", 2, "sd2");
    ASSERT_NE(sd2, nullptr);
    kstat_t *cpu = kstat_lookup(kc.get(), "cpu", 0, "sys");
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(cpu->ks_next, sd2) << "the new statistic is linked where the file lists it";
    EXPECT_EQ(sd2->ks_next, nullptr);
    // A header added by an update can be read at once, and the read reports the new chain id.
    EXPECT_EQ(kstat_read(kc.get(), sd2, nullptr), next);

    write_list(R"({"module": "sd", "instance": 2, "name": "sd2", "type": "io"})");
    // Removing statistics counts as a change too. Here the first three go and the last one stays,
    // so the head of the chain has to move to sd2.
    EXPECT_GT(kstat_chain_update(kc.get()), next);
    EXPECT_EQ(kc->kc_chain, sd2);
    EXPECT_EQ(sd2->ks_next, nullptr);
    EXPECT_EQ(kstat_lookup(kc.get(), "sd", 1, "sd1"), nullptr);

    // Broken on purpose after a good state, to check that the new file is parsed in full before
    // the chain is touched.
    write_kstats("{");
    StderrCapture err;
    errno = 0;
    EXPECT_EQ(kstat_chain_update(kc.get()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kc->kc_chain, sd2) << "a failed update leaves the chain as it was";
}

} // namespace
