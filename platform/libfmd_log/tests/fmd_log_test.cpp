// Tests of libfmd_log on real log files in a temporary directory: opening,
// the records and their name-value lists, the "after" filter, the count,
// cross-references, and damaged, truncated and empty logs.

#include <fmd_log.h>

#include <gtest/gtest.h>

#include "hmon_test.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using hmon_test::MachineRoot;

// Writes small logs under a temporary root, reads them back through fmd_log_open and
// fmd_log_xiter, and checks what reaches the callbacks. A Seen travels as the callbacks' opaque
// argument: they collect into it and also take from it the result to return, so a test steers the
// reading by setting fields before it calls LogFile::iterate. Log text comes from rec, joined with
// hand-written damaged lines where needed. The test of record members opens its log directly and
// passes a plain counter instead of a Seen.
struct Seen {
    std::vector<std::string> classes;
    std::vector<std::pair<uint64_t, uint64_t>> times;
    // One entry per delivered record, empty when it carries no cross-references, so xrefs[i]
    // belongs to classes[i].
    std::vector<std::vector<std::string>> xrefs;
    int damaged = 0;
    // The default of -1 equals no record index, so reading is not stopped.
    int stop_at = -1;     // the record (counted from 0) whose callback returns stop_with
    int stop_with = 0;
    int damaged_result = 0;
};

// Copies the strings and times out of the record, so a Seen can be examined after iterate has
// closed the log.
int on_record(fmd_log_t *, const fmd_log_record_t *rp, void *arg)
{
    auto *s = static_cast<Seen *>(arg);
    s->classes.push_back(rp->rec_class);
    s->times.emplace_back(rp->rec_sec, rp->rec_nsec);
    std::vector<std::string> x;
    for (uint32_t i = 0; i < rp->rec_nrefs; i++)
        x.push_back(rp->rec_xrefs[i].rec_class);
    s->xrefs.push_back(x);
    // After the push, size minus one is the index of this record: with stop_at 1 the second record
    // returns stop_with.
    return (int)s->classes.size() - 1 == s->stop_at ? s->stop_with : 0;
}

int on_damaged(fmd_log_t *, void *arg)
{
    auto *s = static_cast<Seen *>(arg);
    s->damaged++;
    return s->damaged_result;
}

// The text in more goes in just before the closing brace, so it must bring its own leading comma.
// Nothing is escaped, and the result ends in a line feed.
std::string rec(uint64_t sec, uint64_t nsec, const std::string &cls, const std::string &more = "")
{
    return "{\"time\": [" + std::to_string(sec) + ", " + std::to_string(nsec) + "], \"class\": \"" + cls + "\"" +
           more + "}\n";
}

// The content is written once, and each iterate opens the log afresh, so one LogFile can be read
// repeatedly with different flags and filters.
class LogFile {
public:
    explicit LogFile(const std::string &content) { root_.write("log", content); }
    std::string path() const { return root_.at("log"); }

    // Opens, iterates with the given flags and filter, closes.
    int iterate(Seen &seen, uint64_t *count, uint32_t flags = 0, const struct timeval *after = nullptr,
                bool with_efunc = true, int *error = nullptr)
    {
        int err = 0;
        fmd_log_t *lp = fmd_log_open(FMD_LOG_VERSION, path().c_str(), &err);
        EXPECT_NE(lp, nullptr) << std::strerror(err);
        // An ASSERT macro cannot be used in a function that returns a value, so a failed open is
        // recorded above and leaves here with a result that no test expects.
        if (lp == nullptr)
            return -100;
        // The filter is passed only when after is given; otherwise the call gets a count of 0 and
        // a null pointer, and f goes unused.
        fmd_log_filter_t f = {fmd_log_filter_after, const_cast<struct timeval *>(after)};
        int r = fmd_log_xiter(lp, flags, after != nullptr ? 1 : 0, after != nullptr ? &f : nullptr, on_record,
                              with_efunc ? on_damaged : nullptr, &seen, count);
        // The error belongs to the handle, so it has to be read before the close.
        if (error != nullptr)
            *error = fmd_log_errno(lp);
        fmd_log_close(lp);
        return r;
    }

private:
    MachineRoot root_;
};

TEST(FmdLogOpen, FailuresAndTheirTexts)
{
    MachineRoot root;
    root.write("log", rec(1, 0, "a"));
    mkdir(root.at("dir").c_str(), 0755);
    // Nobody writes to this FIFO. A plain blocking open for reading would wait for a writer, so
    // the case also requires that fmd_log_open comes back.
    ASSERT_EQ(mkfifo(root.at("fifo").c_str(), 0644), 0);
    struct open_case {
        int version;
        std::string path;
        int err;
        const char *text;
    };
    // System errno values and the library's own EFDL codes arrive through the same int, and
    // fmd_log_errmsg must have a text for both without a handle. The version cases name a good
    // log, so only the version can be the reason for refusal.
    const open_case cases[] = {
        {1, root.at("log"), EFDL_VERSION, "log interface version not supported"},
        {3, root.at("log"), EFDL_VERSION, "log interface version not supported"},
        {FMD_LOG_VERSION, root.at("missing"), ENOENT, "No such file or directory"},
        {FMD_LOG_VERSION, root.at("dir"), EISDIR, "Is a directory"},
        {FMD_LOG_VERSION, root.at("fifo"), EFDL_NOTLOG, "not a log file"},
    };
    for (const open_case &c : cases) {
        int err = 0;
        EXPECT_EQ(fmd_log_open(c.version, c.path.c_str(), &err), nullptr) << c.path;
        EXPECT_EQ(err, c.err) << c.path;
        EXPECT_STREQ(fmd_log_errmsg(nullptr, err), c.text);
    }
    int err = 0;
    EXPECT_EQ(fmd_log_open(FMD_LOG_VERSION, nullptr, &err), nullptr);
    EXPECT_EQ(err, EINVAL);
    // The error pointer is optional, a fresh handle reports error 0, and closing a null handle
    // must be accepted.
    fmd_log_t *lp = fmd_log_open(FMD_LOG_VERSION, root.at("log").c_str(), nullptr);
    ASSERT_NE(lp, nullptr);
    EXPECT_EQ(fmd_log_errno(lp), 0);
    fmd_log_close(lp);
    fmd_log_close(nullptr);
}

TEST(FmdLogXiter, RecordsInOrderThroughTheAfterFilterWithTheCount)
{
    LogFile log(rec(100, 5, "ereport.a") + "damaged line\n" + rec(200, 999, "ereport.b") + rec(200, 1000, "ereport.c") +
                rec(300, 0, "ereport.d"));
    Seen all;
    // Starts at a wrong value, so a count of 4 shows that the call sets it rather than adding to
    // it.
    uint64_t count = 99;
    EXPECT_EQ(log.iterate(all, &count), 0);
    EXPECT_EQ(all.classes, (std::vector<std::string>{"ereport.a", "ereport.b", "ereport.c", "ereport.d"}));
    EXPECT_EQ(all.times[1], (std::pair<uint64_t, uint64_t>{200, 999}));
    EXPECT_EQ(count, 4u) << "the damaged line is not counted";
    EXPECT_EQ(all.damaged, 1);

    // Newer than 200 s and 1 us: 200 s 1000 ns is not newer, 200 s 1001 ns would be.
    struct timeval tv = {200, 1};
    Seen newer;
    EXPECT_EQ(log.iterate(newer, &count, 0, &tv), 0);
    EXPECT_EQ(newer.classes, (std::vector<std::string>{"ereport.d"}));
    EXPECT_EQ(count, 4u) << "the count takes records the filter drops";

    // A cutoff later than the last record delivers nothing, yet the reading succeeds and still
    // counts all four.
    tv = {400, 0};
    Seen none;
    EXPECT_EQ(log.iterate(none, &count, 0, &tv), 0);
    EXPECT_TRUE(none.classes.empty());
    EXPECT_EQ(count, 4u);

    // Record seconds are unsigned. Converting -1 to uint64_t for the comparison would give
    // 18446744073709551615 and drop every record, whereas a cutoff before the epoch must let all
    // four through.
    tv = {-1, 0};
    Seen before_epoch;
    EXPECT_EQ(log.iterate(before_epoch, &count, 0, &tv), 0);
    EXPECT_EQ(before_epoch.classes.size(), 4u);
}

TEST(FmdLogXiter, TheCallersResultStopsTheReading)
{
    LogFile log(rec(1, 0, "a") + rec(2, 0, "b") + rec(3, 0, "c"));
    // Positive and negative results must come back unchanged, including -1, which is also what the
    // iterator returns for its own failures.
    for (int result : {1, -2, -1}) {
        Seen s;
        s.stop_at = 1;
        s.stop_with = result;
        uint64_t count = 0;
        EXPECT_EQ(log.iterate(s, &count), result);
        EXPECT_EQ(s.classes, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(count, 2u) << "records read so far";
    }
}

TEST(FmdLogXiter, CrossReferencesOnlyWithTheFlag)
{
    // rec ends in a line feed, which would split this record over two log lines, so substr drops
    // the last character of the embedded one. The second reference is written by hand to carry a
    // further member.
    LogFile log(rec(10, 0, "list.suspect",
                    ", \"uuid\": \"u1\", \"xrefs\": [" + rec(5, 0, "ereport.x").substr(0, rec(5, 0, "ereport.x").size() - 1) +
                        ", {\"time\": [6, 0], \"class\": \"ereport.y\", \"detector\": {\"scheme\": \"hc\"}}]"));
    Seen with;
    uint64_t count = 0;
    EXPECT_EQ(log.iterate(with, &count, FMD_LOG_XITER_REFS), 0);
    ASSERT_EQ(with.xrefs.size(), 1u);
    EXPECT_EQ(with.xrefs[0], (std::vector<std::string>{"ereport.x", "ereport.y"}));
    EXPECT_EQ(count, 1u) << "cross-referenced records are not records of the log";
    Seen without;
    EXPECT_EQ(log.iterate(without, &count, 0), 0);
    // The record itself is still delivered without the flag; on_record sees no references and
    // pushes an empty list.
    ASSERT_EQ(without.xrefs.size(), 1u);
    EXPECT_TRUE(without.xrefs[0].empty());

    int err = 0;
    Seen bad;
    // An unsupported flag fails the whole call, and the reason is left on the handle, where
    // iterate picks it up.
    EXPECT_EQ(log.iterate(bad, &count, 0x8, nullptr, true, &err), -1);
    EXPECT_EQ(err, EFDL_BADFLAG);
}

// Runs inside the iteration, on the record written by MembersBecomeTheNameValueList. Each lookup
// names the type that the JSON value must have been given.
int check_members(fmd_log_t *, const fmd_log_record_t *rp, void *arg)
{
    nvlist_t *nvl = rp->rec_nvl;
    char *s = nullptr;
    EXPECT_EQ(nvlist_lookup_string(nvl, "uuid", &s), 0);
    EXPECT_STREQ(s, "6c1c4b0c");
    uint64_t u = 0;
    EXPECT_EQ(nvlist_lookup_uint64(nvl, "ena", &u), 0);
    // This is 2^63 - 1. Passing it through a double would round it to 9223372036854775808, so the
    // check requires exact integer decoding.
    EXPECT_EQ(u, 9223372036854775807u);
    int64_t i = 0;
    EXPECT_EQ(nvlist_lookup_int64(nvl, "delta", &i), 0);
    EXPECT_EQ(i, -3);
    boolean_t b = B_FALSE;
    EXPECT_EQ(nvlist_lookup_boolean_value(nvl, "fault", &b), 0);
    EXPECT_EQ(b, B_TRUE);
    // A JSON null becomes a boolean without a value, which is looked up by name alone.
    EXPECT_EQ(nvlist_lookup_boolean(nvl, "flag"), 0);
    double d = 0;
    EXPECT_EQ(nvlist_lookup_double(nvl, "certainty", &d), 0);
    EXPECT_DOUBLE_EQ(d, 0.75);
    nvlist_t *inner = nullptr;
    if (nvlist_lookup_nvlist(nvl, "resource", &inner) != 0) {
        // The lookups below need inner. Returning 1 also ends the iteration, so the caller's
        // expectation of 0 fails too.
        ADD_FAILURE() << "no resource list";
        return 1;
    }
    EXPECT_EQ(nvlist_lookup_string(inner, "scheme", &s), 0);
    EXPECT_STREQ(s, "hc");
    char **ss = nullptr;
    uint_t n = 0;
    EXPECT_EQ(nvlist_lookup_string_array(nvl, "names", &ss, &n), 0);
    EXPECT_EQ(n, 2u);
    // EXPECT does not leave the function, so the index is used only once the length is known to be
    // right.
    if (n == 2) {
        EXPECT_STREQ(ss[1], "b");
    }
    uint64_t *us = nullptr;
    EXPECT_EQ(nvlist_lookup_uint64_array(nvl, "counts", &us, &n), 0);
    EXPECT_EQ(n, 3u);
    int64_t *is = nullptr;
    // One negative element makes the whole array signed: [-1, 5] is int64, while [1, 2, 3] above
    // is uint64.
    EXPECT_EQ(nvlist_lookup_int64_array(nvl, "offsets", &is, &n), 0);
    EXPECT_EQ(n, 2u);
    if (n == 2) {
        EXPECT_EQ(is[0], -1);
    }
    boolean_t *bs = nullptr;
    EXPECT_EQ(nvlist_lookup_boolean_array(nvl, "bits", &bs, &n), 0);
    EXPECT_EQ(n, 2u);
    nvlist_t **ls = nullptr;
    EXPECT_EQ(nvlist_lookup_nvlist_array(nvl, "faults", &ls, &n), 0);
    EXPECT_EQ(n, 2u);
    // An empty JSON array has no element to take a type from; it is found as a string array of
    // length 0.
    EXPECT_EQ(nvlist_lookup_string_array(nvl, "empty", &ss, &n), 0);
    EXPECT_EQ(n, 0u);
    // These two are delivered as rec_sec, rec_nsec and rec_class and must not appear again in the
    // list.
    EXPECT_FALSE(nvlist_exists(nvl, "time"));
    EXPECT_FALSE(nvlist_exists(nvl, "class"));
    (*static_cast<int *>(arg))++;
    return 0;
}

TEST(FmdLogRecord, MembersBecomeTheNameValueList)
{
    MachineRoot root;
    root.write("log", rec(1, 2, "fault.io.disk",
                          ", \"uuid\": \"6c1c4b0c\", \"ena\": 9223372036854775807, \"delta\": -3, \"fault\": true,"
                          " \"flag\": null, \"certainty\": 0.75, \"resource\": {\"scheme\": \"hc\"},"
                          " \"names\": [\"a\", \"b\"], \"counts\": [1, 2, 3], \"offsets\": [-1, 5],"
                          " \"bits\": [true, false], \"faults\": [{}, {\"k\": 1}], \"empty\": []"));
    fmd_log_t *lp = fmd_log_open(FMD_LOG_VERSION, root.at("log").c_str(), nullptr);
    ASSERT_NE(lp, nullptr);
    int seen = 0;
    uint64_t count = 0;
    EXPECT_EQ(fmd_log_xiter(lp, 0, 0, nullptr, check_members, nullptr, &seen, &count), 0);
    // Shows that the callback ran to its end; had it never been called, none of its expectations
    // could have failed.
    EXPECT_EQ(seen, 1);
    fmd_log_close(lp);
}

// Wraps the number 1 in depth objects: nested(2) is {"n": {"n": 1}}.
std::string nested(int depth)
{
    std::string s = "1";
    for (int i = 0; i < depth; i++)
        s = "{\"n\": " + s + "}";
    return s;
}

TEST(FmdLogRecord, DamagedLinesGoToTheErrorFunction)
{
    const std::string ok = rec(1, 0, "ok");
    // Covers lines that are not one JSON object, bad times and classes, empty or repeated names,
    // arrays of mixed or unsupported elements, and bad cross-references. Nanoseconds stop at
    // 999999999, so 1000000000 is refused. A cross-referenced record may not have xrefs of its
    // own, not even an empty list. The last entry has no line feed, like a log cut off in
    // mid-record.
    const std::vector<std::string> damaged = {
        "not json\n",
        "\n",
        "[1, 2]\n",
        "{\"class\": \"c\"}\n",
        "{\"time\": [1], \"class\": \"c\"}\n",
        "{\"time\": [1, 2, 3], \"class\": \"c\"}\n",
        "{\"time\": [-1, 0], \"class\": \"c\"}\n",
        "{\"time\": [1, 1000000000], \"class\": \"c\"}\n",
        "{\"time\": [1, 0.5], \"class\": \"c\"}\n",
        "{\"time\": \"1\", \"class\": \"c\"}\n",
        "{\"time\": [1, 0]}\n",
        "{\"time\": [1, 0], \"class\": \"\"}\n",
        "{\"time\": [1, 0], \"class\": 7}\n",
        "{\"time\": [1, 0], \"class\": \"c\", \"\": 1}\n",
        "{\"time\": [1, 0], \"class\": \"c\", \"a\": 1, \"a\": 2}\n",
        "{\"time\": [1, 0], \"class\": \"c\", \"a\": [1, \"x\"]}\n",
        "{\"time\": [1, 0], \"class\": \"c\", \"a\": [[1]]}\n",
        "{\"time\": [1, 0], \"class\": \"c\", \"a\": [null]}\n",
        "{\"time\": [1, 0], \"class\": \"c\", \"a\": [1.5]}\n",
        "{\"time\": [1, 0], \"class\": \"c\", \"s\": \"nul\\u0000byte\"}\n",
        "{\"time\": [1, 0], \"class\": \"c\", \"xrefs\": {}}\n",
        "{\"time\": [1, 0], \"class\": \"c\", \"xrefs\": [{\"class\": \"x\"}]}\n",
        "{\"time\": [1, 0], \"class\": \"c\", \"xrefs\": [{\"time\": [1, 0], \"class\": \"x\", \"xrefs\": []}]}\n",
        "{\"time\": [1, 0], \"class\": \"c\", \"deep\": " + nested(70) + "}\n",
        "{\"time\": [1, 0], \"class\": \"c\"} trailing\n",
        "{\"time\": [1, 0], \"cla",
    };
    for (const std::string &line : damaged) {
        SCOPED_TRACE(line);
        LogFile log(ok + line);
        Seen s;
        uint64_t count = 0;
        // on_damaged returns 0 here, so the damage is passed over and the reading still ends with
        // success.
        EXPECT_EQ(log.iterate(s, &count), 0);
        EXPECT_EQ(s.damaged, 1);
        EXPECT_EQ(s.classes, (std::vector<std::string>{"ok"}));
        EXPECT_EQ(count, 1u);
    }
    // Nesting of 20 is accepted and 70 is refused above; the exact limit between them is left
    // open.
    LogFile deep_enough(rec(1, 0, "c", ", \"deep\": " + nested(20)));
    Seen s;
    uint64_t count = 0;
    EXPECT_EQ(deep_enough.iterate(s, &count), 0);
    EXPECT_EQ(s.damaged, 0);
}

TEST(FmdLogRecord, ADamagedLineWithoutAnErrorFunctionOrOneThatStopsEndsTheReading)
{
    LogFile log(rec(1, 0, "a") + "junk\n" + rec(2, 0, "b"));
    // Both passes must end alike. Without an error function the damage itself ends the reading;
    // with one, its result of 1 does, but the caller gets -1 and EFDL_BADREC rather than that 1.
    for (bool with_efunc : {false, true}) {
        Seen s;
        s.damaged_result = 1;
        uint64_t count = 0;
        int err = 0;
        EXPECT_EQ(log.iterate(s, &count, 0, nullptr, with_efunc, &err), -1);
        EXPECT_EQ(err, EFDL_BADREC);
        EXPECT_STREQ(fmd_log_errmsg(nullptr, err), "log file holds a damaged record");
        EXPECT_EQ(s.classes, (std::vector<std::string>{"a"})) << "the record before it was handed over once";
        EXPECT_EQ(count, 1u);
    }
}

TEST(FmdLogRecord, EmptyLogsAndALastLineWithoutALineFeed)
{
    LogFile empty("");
    Seen s;
    // Starts nonzero to show that an empty log sets the count to 0.
    uint64_t count = 7;
    EXPECT_EQ(empty.iterate(s, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(s.classes.empty());

    std::string last = rec(2, 0, "b");
    // Only the line feed is removed. A last line that is a complete record counts as one, unlike
    // the cut-off record in the damaged table.
    last.pop_back();
    LogFile unterminated(rec(1, 0, "a") + last);
    Seen u;
    EXPECT_EQ(unterminated.iterate(u, &count), 0);
    EXPECT_EQ(u.classes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(u.damaged, 0);
}

} // namespace
