// Tests of libovfmd on rotation fixtures under this process's machine
// root: each test writes the log files it needs in /var/fm/fmd, then
// replays them and compares what the callback was handed, in order.

#include <libovfmd.h>
#include <plat_root.h>

#include <gtest/gtest.h>

#include "hmon_test.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The name is never read; the initializer matters, because it runs process_machine_root() during
// static initialization, ahead of the tests that call plat_root().
[[maybe_unused]] const std::string &machine_root = hmon_test::process_machine_root();

std::string fmd_dir()
{
    return std::string(plat_root()) + "/var/fm/fmd";
}

// Also drops rotations left by an earlier test: a stray "errlog.1" would lengthen the look-back
// and add records to the result. Each test therefore calls this before writing its files.
void clean()
{
    fs::remove_all(fmd_dir());
    fs::create_directories(fmd_dir());
}

// One record per time, each of class "<file>@<seconds>".
void write_log(const std::string &file, const std::vector<uint64_t> &times, const std::string &extra = "")
{
    // Records keep the order of the times given, and the replay does not sort, so callers list
    // them oldest first. No times and no extra text give an empty file; extra is appended raw, so
    // it can hold a damaged line or one without its newline.
    std::string content;
    for (uint64_t t : times)
        content += "{\"time\": [" + std::to_string(t) + ", 0], \"class\": \"" + file + "@" + std::to_string(t) +
                   "\"}\n";
    hmon_test::write_file(fmd_dir() + "/" + file, content + extra);
}

// What the callback was handed, and what it answers.
std::vector<std::string> handed;
std::vector<uint32_t> nrefs;
// Index into handed of the record whose callback result is stop_with; -1 matches no record, so the
// callback keeps answering 0.
int stop_at = -1;
int stop_with = 0;

int collect(const fmd_log_record_t *rec)
{
    handed.push_back(rec->rec_class);
    nrefs.push_back(rec->rec_nrefs);
    // The record is stored before the comparison, so the one that stops the replay is itself in
    // handed.
    return (int)handed.size() - 1 == stop_at ? stop_with : 0;
}

int32_t replay(uint32_t log, time_t after_sec, long after_usec = 0)
{
    handed.clear();
    nrefs.clear();
    struct timeval tv = {after_sec, after_usec};
    int32_t r = ovfmd_log_iter(collect, &tv, log);
    // Resetting here keeps one case's stop from leaking into the next replay; stop_with may stay,
    // as it is only used when stop_at matches.
    stop_at = -1;
    return r;
}

using names = std::vector<std::string>;

// Record 100 stops the look-back at position 0, position 1 is missing, so position 0 is replayed.
// The first pass adds nothing to handed because on_record returns before calling the callback
// while oa_check is set.
TEST(OvfmdReplay, OnlyTheCurrentLogWithEveryRecordNewer)
{
    clean();
    write_log("errlog", {100, 200, 300});
    EXPECT_EQ(replay(OVFMD_ERRLOG, 50), 0);
    EXPECT_EQ(handed, (names{"errlog@100", "errlog@200", "errlog@300"}));
}

TEST(OvfmdReplay, RotationsAreHandedOverOldestFirst)
{
    clean();
    write_log("errlog.1", {10, 20});
    write_log("errlog.0", {40, 60, 70});
    write_log("errlog", {80, 90});
    // The look-back stops at 80 in errlog and at 60 in errlog.0; errlog.1 holds two records but
    // none newer than 50, which turns the replay forward.
    EXPECT_EQ(replay(OVFMD_ERRLOG, 50), 0);
    EXPECT_EQ(handed, (names{"errlog.0@60", "errlog.0@70", "errlog@80", "errlog@90"}));

    EXPECT_EQ(replay(OVFMD_ERRLOG, 5), 0) << "every file is newer: back to the oldest rotation";
    EXPECT_EQ(handed, (names{"errlog.1@10", "errlog.1@20", "errlog.0@40", "errlog.0@60", "errlog.0@70",
                             "errlog@80", "errlog@90"}));

    EXPECT_EQ(replay(OVFMD_ERRLOG, 85), 0);
    EXPECT_EQ(handed, (names{"errlog@90"}));
}

TEST(OvfmdReplay, ATimeAfterEveryRecordHandsNothingOver)
{
    clean();
    write_log("fltlog.0", {10});
    write_log("fltlog", {20, 30});
    // The filter is strict: a record at exactly 30 is not newer than 30. The current log holds
    // records but none newer, so the replay returns 0 without looking at fltlog.0.
    EXPECT_EQ(replay(OVFMD_FLTLOG, 30), 0);
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(replay(OVFMD_FLTLOG, 29, 999999), 0) << "microseconds count";
    EXPECT_EQ(handed, (names{"fltlog@30"}));
}

TEST(OvfmdReplay, TheCallersResultEndsTheReplay)
{
    clean();
    write_log("errlog.0", {10, 20});
    write_log("errlog", {30});
    struct outcome {
        int at, with;
        int32_t result;
        names got;
    };
    // Index 2 is the first record of the second file, so the count runs across files. Its -2 comes
    // back as -2, not as a look-back stop, because oa_check is already 0 on the way forward; other
    // non-zero results become -1.
    const outcome cases[] = {
        {0, 1, -1, {"errlog.0@10"}},
        {1, 1, -1, {"errlog.0@10", "errlog.0@20"}},
        {2, -2, -2, {"errlog.0@10", "errlog.0@20", "errlog@30"}},
        {0, -7, -1, {"errlog.0@10"}},
    };
    for (const outcome &c : cases) {
        stop_at = c.at;
        stop_with = c.with;
        EXPECT_EQ(replay(OVFMD_ERRLOG, 0), c.result) << c.at << " " << c.with;
        EXPECT_EQ(handed, c.got);
    }
}

TEST(OvfmdReplay, BadArgumentsOpenNothing)
{
    clean();
    // A log index outside the three: even with files of every name there.
    write_log("errlog", {1});
    struct timeval tv = {0, 0};
    handed.clear();
    // 3 is the first index past the name table.
    EXPECT_EQ(ovfmd_log_iter(collect, &tv, 3), -1);
    EXPECT_EQ(ovfmd_log_iter(collect, &tv, 0xffffffffu), -1);
    EXPECT_EQ(ovfmd_log_iter(nullptr, &tv, OVFMD_ERRLOG), -1);
    EXPECT_EQ(ovfmd_log_iter(collect, nullptr, OVFMD_ERRLOG), -1);
    EXPECT_TRUE(handed.empty());
}

TEST(OvfmdReplay, EmptyRotationsDoNotEndTheLookBack)
{
    clean();
    write_log("infolog_hival.2", {10, 20});
    write_log("infolog_hival.1", {});
    write_log("infolog_hival.0", {60});
    write_log("infolog_hival", {});
    // Both empty files are passed over until infolog_hival.2, whose records 10 and 20 are not
    // newer than 50, ends the look-back.
    EXPECT_EQ(replay(OVFMD_INFOLOG_HIVAL, 50), 0);
    EXPECT_EQ(handed, (names{"infolog_hival.0@60"}));
    EXPECT_EQ(replay(OVFMD_INFOLOG_HIVAL, 15), 0);
    EXPECT_EQ(handed, (names{"infolog_hival.2@20", "infolog_hival.0@60"}));

    fs::remove(fmd_dir() + "/infolog_hival.2"); // the oldest file is empty now
    EXPECT_EQ(replay(OVFMD_INFOLOG_HIVAL, 0), 0);
    EXPECT_EQ(handed, (names{"infolog_hival.0@60"}));
}

TEST(OvfmdReplay, AMissingOrUnreadableRotationEndsTheLookBack)
{
    clean();
    write_log("errlog.2", {70}); // beyond the gap: never reached
    write_log("errlog.0", {60});
    write_log("errlog", {80});
    EXPECT_EQ(replay(OVFMD_ERRLOG, 50), 0);
    EXPECT_EQ(handed, (names{"errlog.0@60", "errlog@80"}));

    fs::create_directory(fmd_dir() + "/errlog.1"); // a directory in place of a rotation
    EXPECT_EQ(replay(OVFMD_ERRLOG, 50), 0);
    EXPECT_EQ(handed, (names{"errlog.0@60", "errlog@80"}));

    // Made under a name the replay never builds, since the directory still occupies errlog.1.
    // Opening a FIFO for plain reading blocks until a writer appears, so a replay that did so
    // would hang here.
    ASSERT_EQ(mkfifo((fmd_dir() + "/errlog.0x").c_str(), 0644), 0);
    fs::remove(fmd_dir() + "/errlog.1");
    fs::rename(fmd_dir() + "/errlog.0x", fmd_dir() + "/errlog.1"); // a FIFO
    EXPECT_EQ(replay(OVFMD_ERRLOG, 50), 0);
    EXPECT_EQ(handed, (names{"errlog.0@60", "errlog@80"}));
}

TEST(OvfmdReplay, DamagedAndTruncatedRecordsAreSkipped)
{
    clean();
    write_log("fltlog.0", {10, 20}, "garbage\n{\"time\": [30, 0], \"class\": \"fltlog.0@30\"}\n");
    // The last record breaks off without a closing quote or newline, so 50 must not be handed
    // over.
    write_log("fltlog", {40}, "{\"time\": [50, 0], \"class\": \"trunc");
    EXPECT_EQ(replay(OVFMD_FLTLOG, 15), 0);
    EXPECT_EQ(handed, (names{"fltlog.0@20", "fltlog.0@30", "fltlog@40"}));
}

TEST(OvfmdReplay, ACurrentLogThatCannotBeOpenedFailsTheReplay)
{
    clean();
    write_log("errlog.0", {10});
    // Position 0 skips the readable() check that lets a missing rotation merely end the look-back,
    // so here the failed open becomes the result.
    EXPECT_EQ(replay(OVFMD_ERRLOG, 0), -1) << "no current log";
    EXPECT_TRUE(handed.empty());
    fs::create_directory(fmd_dir() + "/errlog");
    EXPECT_EQ(replay(OVFMD_ERRLOG, 0), -1) << "a directory as the current log";
    EXPECT_TRUE(handed.empty());
}

TEST(OvfmdReplay, TheLookBackEndsAtRotation254)
{
    clean();
    std::vector<std::string> want;
    for (int k = 255; k >= 0; k--) { // rotation 255 is beyond the counter's range
        std::string file = "errlog." + std::to_string(k);
        // Higher rotations get older times: 254 holds 746, 0 holds 1000, and 255 holds 745, which
        // must not appear.
        write_log(file, {(uint64_t)(1000 - k)});
        if (k <= 254)
            want.push_back(file + "@" + std::to_string(1000 - k));
    }
    write_log("errlog", {2000});
    want.push_back("errlog@2000");
    EXPECT_EQ(replay(OVFMD_ERRLOG, 0), 0);
    EXPECT_EQ(handed, want);

    // An empty rotation 254 ends the look-back there as well.
    write_log("errlog.254", {});
    // At position 255 an empty file takes the same branch as a newer record: oa_check is cleared
    // and the position stays, so the file is replayed, yields nothing, and the walk goes forward.
    EXPECT_EQ(replay(OVFMD_ERRLOG, 0), 0);
    want.erase(want.begin());
    EXPECT_EQ(handed, want);
}

TEST(OvfmdReplay, TheBundledApplianceLogs)
{
    clean();
    std::string src = hmon_test::source_path("machines/appliance/var/fm/fmd");
    std::map<std::string, size_t> lines;
    for (const auto &e : fs::directory_iterator(src)) {
        fs::copy_file(e.path(), fmd_dir() + "/" + e.path().filename().string());
        std::string text = hmon_test::read_file(e.path().string());
        // Counts newlines as records, so the comparison below holds only if the bundled logs have
        // one intact record per line, the last one newline-terminated.
        lines[e.path().filename().string()] = (size_t)std::count(text.begin(), text.end(), '\n');
    }
    struct bundled {
        uint32_t log;
        std::vector<std::string> files; // oldest first
    };
    const bundled logs[] = {
        {OVFMD_ERRLOG, {"errlog.0", "errlog"}},
        {OVFMD_FLTLOG, {"fltlog.1", "fltlog.0", "fltlog"}},
        {OVFMD_INFOLOG_HIVAL, {"infolog_hival"}},
    };
    for (const bundled &b : logs) {
        size_t total = 0;
        for (const std::string &f : b.files) {
            // Checked first because lines[f] would quietly insert a zero for a name that was not
            // copied.
            ASSERT_TRUE(lines.count(f)) << f;
            total += lines[f];
        }
        EXPECT_EQ(replay(b.log, 0), 0);
        EXPECT_EQ(handed.size(), total) << b.files.back();
        for (size_t i = 0; i < handed.size(); i++)
            EXPECT_FALSE(handed[i].empty());
    }
    // The faults carry the reports they were diagnosed from.
    replay(OVFMD_FLTLOG, 0);
    size_t with_refs = 0;
    for (uint32_t n : nrefs)
        with_refs += n > 0 ? 1 : 0;
    EXPECT_GT(with_refs, 0u);
}

} // namespace
