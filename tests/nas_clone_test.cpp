// The clone and statistics primitives end to end: nas_host against
// nfs4_server with its settings file and trace.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "hmon_test.h"
#include "nas_env.h"

using namespace hmon_test;
using namespace nas_e2e;

namespace {

// A clone without shortened counts goes in copies of up to 4 MiB, so the source size picks the
// number of COPYs: 5 MiB makes two, 10 MiB makes three.
constexpr size_t MiB = 1u << 20;

// Reproducible filler from a linear congruential generator whose uint32_t arithmetic wraps modulo
// 2^32. The same n and seed give the same bytes, so a test can compare a whole file with the
// string kept in memory; a different seed gives content that can be told apart from it.
std::string pattern(size_t n, uint32_t seed = 7)
{
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator with a power-of-two modulus
        // repeat after very short cycles.
        s[i] = (char)(x >> 24);
    }
    return s;
}

/* The trace lines of one tag. */
std::vector<json_t *> with_tag(const trace_lines &t, const std::string &tag)
{
    // The pointers are copied out of t without taking a reference, so t has to outlive the result.
    // Tests that look into the lines keep their trace_lines in a variable; a temporary is used
    // only where just the size or emptiness of the result matters.
    std::vector<json_t *> out;
    for (json_t *j : t.v)
        if (str(j, "tag") == tag)
            out.push_back(j);
    return out;
}

// The tags in trace order, limited to procedure 1, which is COMPOUND in NFSv4; NULL calls
// (procedure 0) are left out and so do not disturb a comparison with an expected sequence.
std::vector<std::string> tags(const trace_lines &t)
{
    std::vector<std::string> out;
    for (json_t *j : t.v)
        if (num(j, "proc") == 1)
            out.push_back(str(j, "tag"));
    return out;
}

// The first operation of that name in the line's ops array, borrowed from the line. A line with no
// such operation, or with no ops at all, gives nullptr, since Jansson treats a missing array as
// having length 0.
json_t *op_named(json_t *line, const std::string &name)
{
    size_t i;
    json_t *op;
    json_array_foreach(json_object_get(line, "ops"), i, op) if (str(op, "op") == name) return op;
    return nullptr;
}

/* A source file in the export: a.vmdk of n bytes. */
struct clone_env : nas_env {
    std::string data;
    // The default of 10 MiB is the size the three-chunk test counts on. The settings go to the
    // base class, and data is filled before the body writes it out, so data always holds what
    // a.vmdk started with and serves as the expected content of the clone.
    explicit clone_env(size_t n = 10 * MiB, const std::string &settings = "") : nas_env(settings), data(pattern(n))
    {
        root().write("srv/nfs/export/a.vmdk", data);
    }
    std::string file(const std::string &name) const { return root().read("srv/nfs/export/" + name); }
    /* nas_host clone a.vmdk b.vmdk with extra switches; its output, after it ended with status. */
    std::string clone(int status, const std::vector<std::string> &extra = {}) const
    {
        // The status is that of the nas_host process: these tests expect 0 when the primitive
        // returns 0 and 1 for any other code. The primitive's own code has to be read from the
        // "ExecPrimitive CLONEFILE = " line of the output.
        std::vector<std::string> args{"clone", "/volumes/ds1/a.vmdk", "/volumes/ds1/b.vmdk"};
        args.insert(args.end(), extra.begin(), extra.end());
        return host(status, args);
    }
};

// One environment serves all rows, with the settings replaced before each run. The rows separate
// attributes that may be missing from those that may not: without attribute 78 the call still
// returns 0 and uniqueBytes falls back to the allocated size, while without the size attribute (4)
// it fails with code 1.
TEST(NasStatX, Table)
{
    // The odd 5 bytes make the size 3145733, which is no multiple of 512, so totalBytes and
    // allocedBytes cannot be equal and a mix-up of the two shows.
    clone_env env(3 * MiB + 5);
    struct stat st;
    ASSERT_EQ(stat(env.root().at("srv/nfs/export/a.vmdk").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the block size of the file system, hence the
    // fixed factor.
    std::string size = std::to_string(3 * MiB + 5), used = std::to_string((uint64_t)st.st_blocks * 512);
    struct {
        const char *settings;
        const char *file;
        const char *code;
        std::vector<std::string> lines;
        // Whether a lookup must reach the server. The last three rows are refused with code 3
        // before that: /volumes/ds10 merely shares its leading characters with /volumes/ds1, and
        // the other two name the datastore itself, with and without a trailing slash.
        bool sent;
    } cases[] = {
        {R"({"getattr": {"spaceFreed": 0}})", "/volumes/ds1/a.vmdk", "0",
         {"totalBytes = " + size, "allocedBytes = " + used, "uniqueBytes = 0",
          "Log: MorvekNasPlugin: StatX: RESULTS: " + size + " " + used + " 0"}, true},
        {"", "/volumes/ds1/a.vmdk", "0", {"uniqueBytes = " + used}, true},
        {R"({"getattr": {"omit": [78]}})", "/volumes/ds1/a.vmdk", "0",
         {"uniqueBytes = " + used, "Log: MorvekNasPlugin: StatX: RES_proc: failed for attr FATTR4_SPACE_FREED"}, true},
        {R"({"getattr": {"maskWords": 2}})", "/volumes/ds1/a.vmdk", "20",
         {"Log: MorvekNasPlugin: StatX: RES_proc: failed ATTR_NOT_SUPP(bitmap4 len 2 < 3)"}, true},
        {R"({"getattr": {"omit": [4]}})", "/volumes/ds1/a.vmdk", "1",
         {"Log: MorvekNasPlugin: StatX: RES_proc: failed for attr FATTR4_SIZE"}, true},
        {R"({"faults": [{"tag": "mvk.getxstat", "op": "GETATTR", "status": 13}]})", "/volumes/ds1/a.vmdk", "13",
         {"Log: MorvekNasPlugin: StatX: RES_proc: failed op GETATTR status=13"}, true},
        {"", "/volumes/ds1/missing.vmdk", "4", {"Log: MorvekNasPlugin: StatX: GetFH: RESP_proc: LOOKUP failed, nfs=2"}, true},
        {"", "/volumes/ds10/a.vmdk", "3", {}, false},
        {"", "/volumes/ds1", "3", {}, false},
        {"", "/volumes/ds1/", "3", {}, false},
    };
    for (const auto &c : cases) {
        // An empty settings string becomes "{}", which also clears what the row before had set.
        env.set(c.settings[0] ? c.settings : "{}");
        // The trace keeps growing over the rows, so a request of this row can be recognised only
        // by comparing the number of lookups before and after the run.
        size_t before = with_tag(trace_lines(env.trace()), "mvk.lookupfh").size();
        std::string out = env.host(std::string(c.code) == "0" ? 0 : 1, {"statx", c.file});
        EXPECT_TRUE(has_line(out, std::string("ExecPrimitive STATX = ") + c.code)) << c.settings << c.file << out;
        for (const std::string &l : c.lines)
            EXPECT_TRUE(has_line(out, l)) << l << "\n" << out;
        size_t after = with_tag(trace_lines(env.trace()), "mvk.lookupfh").size();
        EXPECT_EQ(after > before, c.sent) << c.file;
    }
}

TEST(NasClone, TenMebibytesInThreeChunksOfFourFourAndTwo)
{
    clone_env env;
    std::string out = env.clone(0);
    EXPECT_TRUE(has_line(out, "ExecPrimitive CLONEFILE = 0")) << out;
    EXPECT_TRUE(env.file("b.vmdk") == env.data);
    trace_lines t(env.trace());
    // The sequence is compared whole, so one COMPOUND added, missing or moved fails the test. The
    // destination is opened, confirmed and closed before its size is set, and the copies come
    // last.
    std::vector<std::string> want{"mvk.orvaversion", "mvk.orvaversion", "mvk.lookupfh", "mvk.setclientid",
                                  "mvk.setclientidconfirm", "mvk.open", "mvk.lookupfhopenconfirm",
                                  "mvk.lookupfhclose", "mvk.lookupfh", "mvk.SetSize", "mvk.clone", "mvk.clone",
                                  "mvk.clone"};
    EXPECT_EQ(tags(t), want);
    std::vector<json_t *> clones = with_tag(t, "mvk.clone");
    ASSERT_EQ(clones.size(), 3u);
    // 10485760 bytes split into 4194304 + 4194304 + 2097152; each offset is the sum of the counts
    // before it.
    const json_int_t offsets[] = {0, 4194304, 8388608}, counts[] = {4194304, 4194304, 2097152};
    for (size_t i = 0; i < 3; i++) {
        json_t *copy = op_named(clones[i], "COPY");
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(num(copy, "srcOffset"), offsets[i]);
        EXPECT_EQ(num(copy, "dstOffset"), offsets[i]);
        EXPECT_EQ(num(copy, "count"), counts[i]);
        EXPECT_EQ(num(copy, "flags"), 0x02000002);
        EXPECT_EQ(str(copy, "destination"), "b.vmdk");
        // An empty list of source servers is what makes an NFSv4.2 COPY one within a single
        // server.
        EXPECT_EQ(num(copy, "sourceServers"), 0);
    }
    EXPECT_EQ(str(op_named(with_tag(t, "mvk.open")[0], "OPEN"), "createmode"), "UNCHECKED4");
    // Three chunks give two callbacks, at 4194304 and 8388608. The last chunk brings none; its
    // total appears in the final progressBytes line instead.
    EXPECT_EQ(count(out, "callback progressBytes = "), 2u) << out;
    EXPECT_TRUE(has_line(out, "callback progressBytes = 4194304"));
    EXPECT_TRUE(has_line(out, "callback progressBytes = 8388608"));
    // After the first chunk 10485760 - 4194304 = 6291456 bytes remain, more than a full chunk, so
    // the next transfer is again 4194304. The second chunk gets a callback but no such line, which
    // is why the count below is 1 as well.
    EXPECT_EQ(count(out, "Log: MorvekNasPlugin: CloneFile: InProgress: xfr'd 4194304 bytes, remaining 6291456,  next "
                         "iter xfer 4194304\n"), 1u);
    EXPECT_EQ(count(out, "InProgress: xfr'd"), 1u);
    EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: CloneFile: Finished: xfr'd 10485760 bytes, remaining 0,  next "
                              "iter xfer 0"));
    EXPECT_TRUE(has_line(out, "progressBytes = 10485760"));
}

// Each switch adds its own bit to the base value 0x02000002: --guarded 1, --skip-zeroes 4, --lazy
// 8. All three together give 2 + 1 + 4 + 8 = 0xf in the low digit. --dry-run adds none, and the
// data is still copied. Only --guarded changes the create mode.
TEST(NasClone, FlagsReachTheCopyAndTheCreate)
{
    struct {
        std::vector<std::string> switches;
        json_int_t flags;
        const char *createmode;
    } cases[] = {
        {{"--guarded"}, 0x02000003, "GUARDED4"},
        {{"--skip-zeroes"}, 0x02000006, "UNCHECKED4"},
        {{"--lazy"}, 0x0200000a, "UNCHECKED4"},
        {{"--dry-run"}, 0x02000002, "UNCHECKED4"},
        {{"--guarded", "--lazy", "--skip-zeroes"}, 0x0200000f, "GUARDED4"},
    };
    for (const auto &c : cases) {
        // A new environment for each row, so that b.vmdk does not exist yet; left over from the
        // row before, it would make a guarded create fail.
        clone_env env(5 * MiB);
        env.clone(0, c.switches);
        trace_lines t(env.trace());
        for (json_t *clone : with_tag(t, "mvk.clone"))
            EXPECT_EQ(num(op_named(clone, "COPY"), "flags"), c.flags);
        EXPECT_EQ(str(op_named(with_tag(t, "mvk.open")[0], "OPEN"), "createmode"), c.createmode);
        EXPECT_TRUE(env.file("b.vmdk") == env.data);
    }
}

/* The status of each OPEN of "mvk.open" in the trace; -1 for one that was not run. */
std::vector<json_int_t> open_statuses(const trace_lines &t)
{
    std::vector<json_int_t> out;
    for (json_t *line : with_tag(t, "mvk.open")) {
        json_t *status = json_object_get(op_named(line, "OPEN"), "status");
        // A dropped request has no status in its trace line. NFS status values are unsigned, so -1
        // cannot be mistaken for one.
        out.push_back(status ? json_integer_value(status) : -1);
    }
    return out;
}

// A guarded clone must return 12 and touch nothing when the destination belongs to someone else,
// also when a resend makes it unclear which OPEN met the file. In none of the rows does an OPEN
// succeed, which is the difference from GuardedCloneContinuesOnTheFileItCreated, where a 17 after
// an OPEN that returned 0 is accepted.
TEST(NasClone, GuardedOntoAnExistingFileLeavesItAlone)
{
    struct {
        const char *settings;
        std::vector<json_int_t> opens;
    } cases[] = {
        // The file exists (EXIST), or someone holds it open with a conflicting share (SHARE_DENIED).
        {"", {17}},
        {R"({"faults": [{"op": "OPEN", "status": 10015}]})", {10015}},
        // The first OPEN gets no answer and is sent again: its connection dropped before it ran,
        // or its answer lost after it ran (the resend gets the answer it kept).
        {R"({"faults": [{"op": "OPEN", "times": 1, "drop": true}]})", {-1, 17}},
        {R"({"faults": [{"op": "OPEN", "times": 1, "lose": "drop"}]})", {17, 17}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        clone_env env(5 * MiB, c.settings);
        // Both the seed and the length differ from the source, so truncation, a partial copy or a
        // full overwrite would each change the comparison.
        std::string before = pattern(100000, 99);
        env.root().write("srv/nfs/export/b.vmdk", before);
        std::string out = env.clone(1, {"--guarded"});
        EXPECT_TRUE(has_line(out, "ExecPrimitive CLONEFILE = 12")) << out;
        EXPECT_TRUE(env.file("b.vmdk") == before);
        // The trace is read before the unguarded clone further down, so the expected statuses
        // cover the guarded run alone.
        trace_lines t(env.trace());
        EXPECT_EQ(open_statuses(t), c.opens);
        // Setting the size would already destroy the old content, so its absence matters as much
        // as that of the copies.
        EXPECT_TRUE(with_tag(t, "mvk.SetSize").empty());
        EXPECT_TRUE(with_tag(t, "mvk.clone").empty());

        // Unguarded, the existing file is looked up and overwritten.
        env.clone(0);
        // In the SHARE_DENIED row the fault has no "times" and stays in force, so this success
        // does not rest on an OPEN being granted.
        EXPECT_TRUE(env.file("b.vmdk") == env.data);
    }
}

// The counterpart of the test above: once an OPEN of this clone has created the file, a repeated
// creation or a lost answer must not be taken for a foreign file. In the first row the second OPEN
// returns 17 (EXIST) and the clone still ends with 0.
TEST(NasClone, GuardedCloneContinuesOnTheFileItCreated)
{
    struct {
        const char *settings;
        std::vector<json_int_t> opens;
        const char *resent;   // the operation sent twice, with the same seqid and the same answer
    } cases[] = {
        // The lease expires at the confirm: the creation starts again and meets the file its first OPEN made.
        {R"({"faults": [{"op": "OPEN_CONFIRM", "times": 1, "status": 10011}]})", {0, 17}, nullptr},
        // The first OPEN's connection drops before it runs: the resend creates the file.
        {R"({"faults": [{"op": "OPEN", "times": 1, "drop": true}]})", {-1, 0}, nullptr},
        // An answer lost after the server carried the request out: the resend gets the kept answer.
        {R"({"faults": [{"op": "OPEN", "times": 1, "lose": "drop"}]})", {0, 0}, "OPEN"},
        {R"({"faults": [{"op": "OPEN_CONFIRM", "times": 1, "lose": "drop"}]})", {0}, "OPEN_CONFIRM"},
        {R"({"faults": [{"op": "CLOSE", "times": 1, "lose": "drop"}]})", {0}, "CLOSE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        clone_env env(5 * MiB, c.settings);
        std::string out = env.clone(0, {"--guarded"});
        EXPECT_TRUE(has_line(out, "ExecPrimitive CLONEFILE = 0")) << out;
        EXPECT_TRUE(env.file("b.vmdk") == env.data);
        trace_lines t(env.trace());
        EXPECT_EQ(open_statuses(t), c.opens);
        // The repeated OPEN has to stay guarded too; a fall back to UNCHECKED4 would also succeed,
        // but would accept a file made by somebody else.
        for (json_t *open : with_tag(t, "mvk.open"))
            EXPECT_EQ(str(op_named(open, "OPEN"), "createmode"), "GUARDED4");
        if (c.resent == nullptr)
            continue;
        std::vector<json_t *> sent;
        // All lines are searched rather than those of one tag, because OPEN_CONFIRM and CLOSE are
        // not sent under "mvk.open".
        for (json_t *line : t.v)
            if (op_named(line, c.resent) != nullptr)
                sent.push_back(line);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(str(sent[0], "fault"), "lose");
        // An NFSv4.0 server recognises a repeated open-owner request by its seqid and returns the
        // kept answer. With a new seqid the resend would count as a further request and be carried
        // out again.
        EXPECT_EQ(num(op_named(sent[1], c.resent), "seqid"), num(op_named(sent[0], c.resent), "seqid"));
        EXPECT_EQ(num(op_named(sent[0], c.resent), "status"), 0);
        EXPECT_EQ(num(op_named(sent[1], c.resent), "status"), 0);
    }
}

// A count claimed by the server is checked before it is added to the progress. In the second row
// the first COPY asks for 4194304 and claims 3145728, which is accepted; 5242880 - 3145728 =
// 2097152 remain, so the same claim on the second COPY is too large and progress stays at 3145728.
TEST(NasClone, CountsBeyondWhatWasAskedOrWhatRemainsFail)
{
    struct {
        size_t size;
        const char *settings;
        const char *log;
        size_t copies;
        const char *progress;
    } cases[] = {
        // The first COPY asks for 4 MiB of a 1 MiB source; a count of 4 MiB passes the source's end.
        {1 * MiB, R"({"copy": {"claimedCount": 4194304}})",
         "Log: MorvekNasPlugin: CloneFile: InProgress: copy claims 4194304 bytes at offset 0 of a 1048576-byte source",
         1, "progressBytes = 0"},
        // The second COPY asks for the 2 MiB that remain.
        {5 * MiB, R"({"copy": {"claimedCount": 3145728}})",
         "Log: MorvekNasPlugin: CloneFile: InProgress: copy claims 3145728 bytes of 2097152 asked at offset 3145728",
         2, "progressBytes = 3145728"},
    };
    for (const auto &c : cases) {
        clone_env env(c.size, c.settings);
        std::string out = env.clone(1);
        EXPECT_TRUE(has_line(out, "ExecPrimitive CLONEFILE = 1")) << c.settings << out;
        EXPECT_TRUE(has_line(out, c.log)) << out;
        EXPECT_TRUE(has_line(out, c.progress)) << out;
        EXPECT_EQ(with_tag(trace_lines(env.trace()), "mvk.clone").size(), c.copies) << c.settings;
    }
}

TEST(NasClone, ShortCounts)
{
    {
        clone_env env(10 * MiB, R"({"copy": {"maxCount": 1000000}})");
        env.clone(0);
        EXPECT_TRUE(env.file("b.vmdk") == env.data);
        // Each copy goes on from the count returned, not from the 4 MiB asked: ten copies of
        // 1000000 bytes and an eleventh of 485760 make up 10485760.
        EXPECT_EQ(with_tag(trace_lines(env.trace()), "mvk.clone").size(), 11u);
    }
    {
        clone_env env(10 * MiB, R"({"copy": {"maxCount": 0}})");
        auto t0 = std::chrono::steady_clock::now();
        std::string out = env.clone(1);
        // A count of 0 never advances the offset, so a clone that merely tried again would not
        // end. The time limit and the single COPY below show that it gives up at once.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        EXPECT_TRUE(has_line(out, "ExecPrimitive CLONEFILE = 1")) << out;
        EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: CloneFile: InProgress: no bytes copied at offset 0")) << out;
        EXPECT_EQ(with_tag(trace_lines(env.trace()), "mvk.clone").size(), 1u);
    }
}

TEST(NasClone, DelayIsWaitedOutGrowing)
{
    clone_env env(5 * MiB, R"({"faults": [{"op": "COPY", "times": 2, "status": 10008}]})");
    env.clone(0);
    EXPECT_TRUE(env.file("b.vmdk") == env.data);
    trace_lines t_clones(env.trace());
    std::vector<json_t *> clones = with_tag(t_clones, "mvk.clone");
    // Two copies answered with DELAY (10008), then the two that move 4 MiB and 1 MiB.
    ASSERT_EQ(clones.size(), 4u);
    EXPECT_EQ(num(clones[0], "status"), 10008);
    EXPECT_EQ(num(clones[1], "status"), 10008);
    // The gap between attempts must grow: at least 1000 before the second and 2000 before the
    // third. Only lower bounds are checked, so a slow machine does not fail the test.
    EXPECT_GE(num(clones[1], "t") - num(clones[0], "t"), 1000);
    EXPECT_GE(num(clones[2], "t") - num(clones[1], "t"), 2000);
    // A delayed copy moved nothing, so the first one to succeed still starts at offset 0.
    EXPECT_EQ(num(op_named(clones[2], "COPY"), "srcOffset"), 0);
}

TEST(NasClone, Cancel)
{
    {
        // DELAY without end: the callback is asked during the waits.
        clone_env env(5 * MiB, R"({"faults": [{"op": "COPY", "status": 10008}]})");
        // The fault never ends, so the callback's cancellation is the way out of the waits; the
        // time limit catches a clone that does not ask it while waiting.
        auto t0 = std::chrono::steady_clock::now();
        std::string out = env.clone(1, {"--cancel-at", "1"});
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
        EXPECT_TRUE(has_line(out, "ExecPrimitive CLONEFILE = 10")) << out;
        EXPECT_TRUE(has_line(out, "callback progressBytes = 0")) << out;
    }
    {
        clone_env env(10 * MiB);
        std::string out = env.clone(1, {"--cancel-at", "1"});
        EXPECT_TRUE(has_line(out, "ExecPrimitive CLONEFILE = 10")) << out;
        // With no fault the first callback comes after the first chunk, so the cancelled clone
        // keeps 4194304 bytes of progress and sends no second COPY.
        EXPECT_TRUE(has_line(out, "progressBytes = 4194304")) << out;
        EXPECT_EQ(with_tag(trace_lines(env.trace()), "mvk.clone").size(), 1u);
    }
}

// The first COPY starts at the given 1048576 and moves 3000000 bytes, to 4048576. As it was
// answered UNSTABLE4, the stable offset remains 0. "after": 1 lets that copy pass and drops the
// second, and the clone then restarts from 0, neither from 4048576 nor from the progress it was
// given.
TEST(NasClone, DroppedConnectionRestartsFromTheStableOffset)
{
    clone_env env(10 * MiB, R"({"copy": {"maxCount": 3000000, "committed": "UNSTABLE4"},
                               "faults": [{"op": "COPY", "after": 1, "times": 1, "drop": true}]})");
    std::string out = env.clone(0, {"--progress-bytes", "1048576"});
    EXPECT_TRUE(has_line(out, "progressBytes = 10485760")) << out;
    EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: CloneFile: InProgress: stable_offset 0 , stable_progress_bytes "
                              "4048576")) << out;
    // The first chunk started at the given progress; the destination's first MiB came after the restart.
    EXPECT_TRUE(env.file("b.vmdk") == env.data);
    trace_lines t_clones(env.trace());
    std::vector<json_t *> clones = with_tag(t_clones, "mvk.clone");
    ASSERT_GE(clones.size(), 3u);
    EXPECT_EQ(num(op_named(clones[0], "COPY"), "srcOffset"), 1048576);
    EXPECT_EQ(str(clones[1], "fault"), "drop");
    EXPECT_EQ(num(op_named(clones[2], "COPY"), "srcOffset"), 0);
}

TEST(NasClone, ExpiredLeasesGetThreeFurtherPasses)
{
    clone_env env(1 * MiB, R"({"faults": [{"op": "OPEN", "status": 10011}]})");
    std::string out = env.clone(1);
    EXPECT_TRUE(has_line(out, "ExecPrimitive CLONEFILE = 1000")) << out;
    trace_lines t_ids(env.trace());
    std::vector<json_t *> ids = with_tag(t_ids, "mvk.setclientid");
    // The first pass and three further ones, each with a client id of its own.
    ASSERT_EQ(ids.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(str(op_named(ids[i], "SETCLIENTID"), "id").rfind(std::to_string(i + 1) + "-", 0), 0u) << i;
    // One fewer than the passes, since the last failure is not followed by a retry; its OPEN error
    // ends the clone with 1000.
    EXPECT_EQ(count(out, "RESP_proc: client lease expired, retry"), 3u);
    EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: CloneFile: CreateDst: open: RESP_proc: OPEN failed, nfs=10011"));
}

// With nothing to copy, no COPY is sent, so the old content of the destination goes away through
// the single SetSize.
TEST(NasClone, EmptySource)
{
    clone_env env(0);
    env.root().write("srv/nfs/export/b.vmdk", "old content");
    env.clone(0);
    EXPECT_EQ(env.file("b.vmdk"), "");
    trace_lines t(env.trace());
    EXPECT_TRUE(with_tag(t, "mvk.clone").empty());
    EXPECT_EQ(with_tag(t, "mvk.SetSize").size(), 1u);
}

TEST(NasClone, SourceDatastoreOfItsOwn)
{
    clone_env env(5 * MiB);
    // The default datastore has an a.vmdk as well. Another seed and size make sure that a clone
    // taken from the wrong export is noticed.
    std::string other = pattern(3 * MiB, 11);
    env.root().write("srv/nfs/export2/a.vmdk", other);
    std::string out = env.host(0, {"clone", "/volumes/ds2/a.vmdk", "/volumes/ds1/b.vmdk", "--src-server",
                                   env.addr(), "--src-remote", "/export2", "--src-local", "/volumes/ds2"});
    EXPECT_TRUE(has_line(out, "Log: MorvekNasPlugin: ExecPrimitive: CloneFile: validate SrcDS")) << out;
    EXPECT_TRUE(env.file("b.vmdk") == other);
    // The separate source session must be ended, and exactly once.
    EXPECT_EQ(count(out, "Log: MorvekNasPlugin: EndSession: Req for " + env.addr() + " /export2 /volumes/ds2\n"), 1u);

    // A source session that cannot start ends the clone with its code.
    std::string nobody = test_address(1);
    std::string out2 = env.host(1, {"clone", "/volumes/ds2/a.vmdk", "/volumes/ds1/c.vmdk", "--src-server", nobody,
                                    "--src-remote", "/export2", "--src-local", "/volumes/ds2"});
    EXPECT_TRUE(has_line(out2, "Log: MorvekNasPlugin: ExecPrimitive: CloneFile: validate SrcDS failed reason:20")) << out2;
    EXPECT_TRUE(has_line(out2, "ExecPrimitive CLONEFILE = 20")) << out2;
    // The source is validated before the destination is created, so a failure there leaves no
    // empty file behind.
    EXPECT_FALSE(file_exists(env.root().at("srv/nfs/export/c.vmdk")));
}

// Paths outside the datastore, the datastore itself as destination and a missing progress record
// all give code 3. As in the StatX table, /volumes/ds10 must not pass for a path below
// /volumes/ds1.
TEST(NasClone, BadArguments)
{
    clone_env env(1 * MiB);
    struct {
        std::vector<std::string> args;
        const char *log;
    } cases[] = {
        {{"clone", "/volumes/ds10/a.vmdk", "/volumes/ds1/b.vmdk"}, nullptr},
        {{"clone", "/volumes/ds1/a.vmdk", "/volumes/ds1"}, nullptr},
        {{"clone", "/volumes/ds1/a.vmdk", "/elsewhere/b.vmdk"}, nullptr},
        {{"clone", "/volumes/ds1/a.vmdk", "/volumes/ds1/b.vmdk", "--no-progress"},
         "Log: MorvekNasPlugin: CloneFile: failed INVALID ARGS(progressRecord: (nil))"},
    };
    for (const auto &c : cases) {
        std::string out = env.host(1, c.args);
        EXPECT_TRUE(has_line(out, "ExecPrimitive CLONEFILE = 3")) << out;
        if (c.log) {
            EXPECT_TRUE(has_line(out, c.log)) << out;
        }
    }
    // All rows share one environment, so this one look at the trace shows that none of them got as
    // far as a lookup.
    EXPECT_TRUE(with_tag(trace_lines(env.trace()), "mvk.lookupfh").empty());
    EXPECT_FALSE(file_exists(env.root().at("srv/nfs/export/b.vmdk")));
}

} // namespace
