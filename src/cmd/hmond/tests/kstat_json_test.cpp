// Tests of the kernel-statistics JSON functions over real statistics files:
// one small file per statistic type, the wildcards, the raw decoders found
// by name in this very program, the failures with their severities on the
// error stack, the named-entry lookup, and the bundled appliance's file.
//
// The machine root is read once per process, so a global environment sets
// PLATFORM_ROOT to a fresh temporary directory before any test runs; each
// test writes the statistics file it needs. This binary is linked with
// exported symbols, so the daemon's raw decoders and the one defined below
// are found the way the daemon finds them.

#include "hmond_kstat.h"

#include <gtest/gtest.h>

#include "hmon_test.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <plat_root.h>

namespace fs = std::filesystem;

// A raw decoder of this test program's own, for module "test", name "blob":
// the first byte of the record, and how many bytes there are.
extern "C" json_t *raw_test_blob_kstat_json(kstat_t *ksp, hmond_error_stack_t *stack)
{
    // The check has to come first because the next statement reads byte 0 of the record. Returning
    // null leaves the statistic out of the result, and the warning pushed here is what the test of
    // raw decoder failures expects on its stack.
    if (ksp->ks_data_size == 0) {
        add_kstat_error(INFO_WARN, stack, EINVAL, "empty blob");
        return nullptr;
    }
    return json_pack("{s:i,s:I}", "first", static_cast<unsigned char *>(ksp->ks_data)[0], "size",
                     (json_int_t)ksp->ks_data_size);
}

namespace {

// The call matters for its effect, not its result: it runs while this program's globals are
// initialized, before a test can ask for the machine root. Nothing reads the reference, hence
// maybe_unused.
[[maybe_unused]] const std::string &machine_root = hmon_test::process_machine_root();

std::string kstat_file()
{
    return std::string(plat_root()) + "/platform/kstat.json";
}

// Replaces the whole statistics file. The text goes to a neighbouring temporary file that is then
// renamed over the real one, so a reader finds either the old content or the new, not a
// half-written file.
void write_kstats(const std::string &content)
{
    std::string tmp = kstat_file() + ".tmp";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename below. A named stream could still hold unwritten text at that point.
    std::ofstream(tmp, std::ios::trunc) << content;
    // ASSERT_EQ returns only from this helper, so a failed rename marks the test as failed while
    // the calling test runs on with the previous file.
    ASSERT_EQ(std::rename(tmp.c_str(), kstat_file().c_str()), 0);
}

void write_list(const std::string &stats)
{
    write_kstats("{\"kstats\": [" + stats + "]}");
}

// Gives back one reference when a json_ptr goes out of scope. A json_ptr must therefore own its
// reference: results of json_loads do, while values from json_object_get or json_array_get are
// borrowed and need json_incref first.
struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

std::string dump(const json_t *j)
{
    if (j == nullptr)
        return "none";
    // JSON_ENCODE_ANY lets bare values such as 10000000000 be printed; without it json_dumps
    // accepts only objects and arrays. The returned text is allocated, so it is copied before it
    // is freed.
    char *s = json_dumps(j, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out(s);
    free(s);
    return out;
}

// JSON_DECODE_ANY admits a bare value at the top level, which the lookup tests need. Malformed
// text is reported without ending the test, and the null result then compares as "none".
json_ptr parse(const std::string &text)
{
    json_error_t error;
    json_t *j = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
    EXPECT_NE(j, nullptr) << text << ": " << error.text;
    return json_ptr(j);
}

// Equal JSON, members in the same order.
void expect_json(const json_t *got, const std::string &want)
{
    // Both sides pass through dump, so line breaks and spaces in the wanted text do not count,
    // while member order and exact numbers do.
    EXPECT_EQ(dump(got), dump(parse(want).get()));
}

// One error copied out of an error stack. The text is held in a std::string, so entries stay valid
// after their stack is destroyed, and operator== lets whole vectors be compared at once.
struct stacked {
    hmond_error_severity_t severity;
    int code;
    std::string text;
    bool operator==(const stacked &o) const { return severity == o.severity && code == o.code && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const stacked &e)
{
    return os << "{" << error_severity_str(e.severity) << ", " << e.code << ", \"" << e.text << "\"}";
}

// An error stack of the test's own.
class Stack {
public:
    Stack() { EXPECT_EQ(init_error_stack(&stack_), 0); }
    ~Stack() { destroy_error_stack(&stack_); }
    hmond_error_stack_t *get() { return &stack_; }
    // Oldest first, the order in which they were pushed.
    std::vector<stacked> entries() const
    {
        std::vector<stacked> out;
        // The list starts at the newest error, so each one goes in front of those already copied.
        // With A pushed before B the list reads B, A and the result becomes A, B.
        for (const hmond_error_t *e = stack_.errors; e != nullptr; e = e->next)
            out.insert(out.begin(), stacked{e->error_severity, e->error_code, e->error_string});
        return out;
    }

private:
    hmond_error_stack_t stack_;
};

// The "data" of the only statistic kstats_json finds for module m, name n.
json_ptr only_data(const char *module, const char *name, Stack &stack)
{
    json_ptr all(kstats_json(module, -1, name, stack.get()));
    EXPECT_NE(all, nullptr);
    // A null array and a wrong count both end here. The caller gets null, which expect_json then
    // reports as "none".
    if (all == nullptr || json_array_size(all.get()) != 1) {
        ADD_FAILURE() << "expected one statistic, got " << dump(all.get());
        return nullptr;
    }
    // json_object_get lends its result, and the array that owns it is released when this function
    // returns. The extra reference keeps "data" alive for the caller.
    return json_ptr(json_incref(json_object_get(json_array_get(all.get(), 0), "data")));
}

// Keeps array order, so a comparison checks both which statistics were found and their sequence.
// Each element must carry a string "identifier", since its text goes straight into a std::string.
std::vector<std::string> identifiers(const json_t *array)
{
    std::vector<std::string> out;
    size_t i;
    json_t *obj;
    json_array_foreach(array, i, obj) out.push_back(json_string_value(json_object_get(obj, "identifier")));
    return out;
}

TEST(KstatsJson, NamedStatisticWithEveryDataType)
{
    // The values sit at the edges of their types. c16 fills all 16 characters of a char value,
    // leaving no room for a terminating zero, while short ends early. u64big is written as text
    // because 2^64 - 2 lies above the signed 64-bit range of jansson's integers.
    write_list(R"({"module": "m", "instance": 3, "name": "n", "class": "net", "type": "named",
        "crtime": 1234, "snaptime": 98765, "data": [
        {"name": "c16", "type": "char", "value": "0123456789abcdef"},
        {"name": "short", "type": "char", "value": "ab"},
        {"name": "i32", "type": "int32", "value": -2147483648},
        {"name": "u32", "type": "uint32", "value": 4294967295},
        {"name": "i64", "type": "int64", "value": -9223372036854775808},
        {"name": "u64", "type": "uint64", "value": 9223372036854775807},
        {"name": "u64big", "type": "uint64", "value": "18446744073709551614"},
        {"name": "s", "type": "string", "value": "a text"}]})");
    Stack stack;
    json_ptr all(kstats_json("m", 3, "n", stack.get()));
    // The identifier joins module, instance, a hyphen and name, giving m3-n. A uint64 keeps its
    // bit pattern when stored as a signed integer, so 18446744073709551614 is expected as -2,
    // while the u32 value 4294967295 fits and stays positive.
    expect_json(all.get(), R"([{"class": "net", "module": "m", "instance": 3, "name": "n", "identifier": "m3-n",
        "creationTime": 1234, "snapshotTime": 98765, "data": {
        "c16": "0123456789abcdef", "short": "ab", "i32": -2147483648, "u32": 4294967295,
        "i64": -9223372036854775808, "u64": 9223372036854775807, "u64big": -2, "s": "a text"}}])");
    EXPECT_EQ(stack.entries(), std::vector<stacked>{});
}

TEST(KstatsJson, NamedEntriesThatCannotBeDecodedAreSkipped)
{
    write_list(R"({"module": "m", "instance": 0, "name": "n", "type": "named", "data": [
        {"name": "first", "type": "int32", "value": 1},
        {"name": "", "type": "int32", "value": 2},
        {"name": "odd", "type": 5},
        {"name": "unset", "type": "string"},
        {"name": "last", "type": "int32", "value": 3}]})");
    Stack stack;
    json_ptr data = only_data("m", "n", stack);
    expect_json(data.get(), R"({"first": 1, "last": 3})");
    // The errors come in the order of the entries. The entry without a name rates only a notice;
    // odd, with a number for its type, and unset, a string without a value, are errors.
    std::vector<stacked> want = {
        {HMOND_ERROR_SEVERITY_NOTICE, EIO, "Missing name in named kstat n of m0"},
        {HMOND_ERROR_SEVERITY_ERROR, EIO, "Failed to decode odd in named kstat n of m0"},
        {HMOND_ERROR_SEVERITY_ERROR, EIO, "Failed to decode unset in named kstat n of m0"},
    };
    EXPECT_EQ(stack.entries(), want);
}

TEST(KstatsJson, IntrIoAndTimerData)
{
    struct fixture {
        const char *what;
        const char *stat; // the statistic, module "m", name "n"
        const char *data; // the expected "data"
    };
    // Counters left out of the file read as 0, as the io case above the signed range shows, where
    // 2^64 - 1 also becomes -1. The timer case lists two records but only the first is decoded, so
    // other and its 99 events do not appear.
    const fixture cases[] = {
        {"intr", R"("type": "intr", "data": {"hard": 1, "soft": 2, "watchdog": 3, "spurious": 4, "multsvc": 4294967295})",
         R"({"hard": 1, "soft": 2, "watchdog": 3, "spurious": 4, "multipleService": 4294967295})"},
        {"io",
         R"("type": "io", "data": {"nread": 1, "nwritten": 2, "reads": 3, "writes": 4, "wtime": 5, "wlentime": 6,
            "wlastupdate": 7, "rtime": 8, "rlentime": 9, "rlastupdate": 10, "wcnt": 11, "rcnt": 12})",
         R"({"nRead": 1, "nWritten": 2, "reads": 3, "writes": 4, "wTime": 5, "wLenTime": 6, "wLastUpdate": 7,
            "rTime": 8, "rLenTime": 9, "rLastUpdate": 10, "wCount": 11, "rCount": 12})"},
        {"io above the signed range", R"("type": "io", "data": {"nread": "18446744073709551615"})",
         R"({"nRead": -1, "nWritten": 0, "reads": 0, "writes": 0, "wTime": 0, "wLenTime": 0, "wLastUpdate": 0,
            "rTime": 0, "rLenTime": 0, "rLastUpdate": 0, "wCount": 0, "rCount": 0})"},
        {"timer",
         R"("type": "timer", "data": [{"name": "txg_sync", "num_events": 1, "elapsed_time": 2, "min_time": 3,
            "max_time": 4, "start_time": 5, "stop_time": 6}, {"name": "other", "num_events": 99}])",
         R"({"name": "txg_sync", "numEvents": 1, "elapsedTime": 2, "minTime": 3, "maxTime": 4, "startTime": 5,
            "stopTime": 6})"},
    };
    for (const fixture &c : cases) {
        SCOPED_TRACE(c.what);
        write_list(std::string(R"({"module": "m", "instance": 0, "name": "n", )") + c.stat + "}");
        Stack stack;
        json_ptr data = only_data("m", "n", stack);
        expect_json(data.get(), c.data);
        EXPECT_EQ(stack.entries(), std::vector<stacked>{});
    }
}

TEST(KstatsJson, RawStatisticsAreDecodedByTheFunctionOfTheirName)
{
    // The 64-bit updates of vminfo wraps from its largest value to -1, while waiting of sysinfo,
    // at 4294967295, fits a signed 64-bit integer and stays positive. A record can also be given
    // as hexadecimal bytes: 7f0001 is three bytes, the first of them 127.
    write_list(R"(
        {"module": "unix", "instance": 0, "name": "vminfo", "class": "vm", "type": "raw",
         "data": {"vminfo": {"freemem": 1, "swap_resv": 2, "swap_alloc": 3, "swap_avail": 4, "swap_free": 5,
                             "updates": "18446744073709551615"}}},
        {"module": "unix", "instance": 0, "name": "sysinfo", "type": "raw",
         "data": {"sysinfo": {"updates": 1, "runque": 2, "runocc": 3, "swpque": 4, "swpocc": 5,
                              "waiting": 4294967295}}},
        {"module": "unix", "instance": 0, "name": "nodecoder", "type": "raw", "data": {"bytes": "0102"}},
        {"module": "test", "instance": 0, "name": "blob", "type": "raw", "data": {"bytes": "7f0001"}})");
    Stack stack;
    json_ptr all(kstats_json(nullptr, -1, nullptr, stack.get()));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(identifiers(all.get()), (std::vector<std::string>{"unix0-vminfo", "unix0-sysinfo", "test0-blob"}))
        << "a raw statistic without a decoder is left out";
    expect_json(json_object_get(json_array_get(all.get(), 0), "data"),
                R"({"freeMemory": 1, "reservedSwap": 2, "allocatedSwap": 3, "availableSwap": 4, "freeSwap": 5,
                    "updates": -1})");
    expect_json(json_object_get(json_array_get(all.get(), 1), "data"),
                R"({"updates": 1, "runque": 2, "runocc": 3, "swpque": 4, "swpocc": 5, "waiting": 4294967295})");
    expect_json(json_object_get(json_array_get(all.get(), 2), "data"), R"({"first": 127, "size": 3})");
    EXPECT_EQ(stack.entries(), std::vector<stacked>{}) << "a missing decoder is no error";
}

TEST(KstatsJson, RawDecoderFailuresLeaveTheStatisticOut)
{
    // vminfo gets 2 bytes where the record needs six 64-bit counters, 48 bytes. blob has no data,
    // so the decoder defined above sees a size of 0. fine comes last, so it is found only if both
    // failures leave the walk running.
    write_list(R"(
        {"module": "unix", "instance": 0, "name": "vminfo", "type": "raw", "data": {"bytes": "0102"}},
        {"module": "test", "instance": 0, "name": "blob", "type": "raw"},
        {"module": "other", "instance": 0, "name": "fine", "type": "io"})");
    Stack stack;
    json_ptr all(kstats_json(nullptr, -1, nullptr, stack.get()));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(identifiers(all.get()), std::vector<std::string>{"other0-fine"});
    std::vector<stacked> want = {
        {HMOND_ERROR_SEVERITY_ERROR, EIO, "Failed to decode kstat vminfo for unix0: 2 bytes of data, 48 expected"},
        {HMOND_ERROR_SEVERITY_WARNING, EINVAL, "empty blob"},
    };
    EXPECT_EQ(stack.entries(), want);
}

TEST(KstatsJson, WildcardsSelectInChainOrder)
{
    write_list(R"(
        {"module": "sd", "instance": 0, "name": "sd0", "type": "io"},
        {"module": "sd", "instance": 1, "name": "sd1", "type": "io"},
        {"module": "ixgbe", "instance": 0, "name": "mac", "type": "named"},
        {"module": "ixgbe", "instance": 1, "name": "mac", "type": "named"},
        {"module": "ixgbe", "instance": 1, "name": "fm", "type": "named"})");
    struct selection {
        const char *module;
        int instance;
        const char *name;
        std::vector<std::string> found;
    };
    // The selectors are combined: ixgbe, 0, fm finds nothing although that module, that instance
    // and that name each occur in the file, because fm exists only under instance 1.
    const std::vector<selection> cases = {
        {nullptr, -1, nullptr, {"sd0-sd0", "sd1-sd1", "ixgbe0-mac", "ixgbe1-mac", "ixgbe1-fm"}},
        {"sd", -1, nullptr, {"sd0-sd0", "sd1-sd1"}},
        {nullptr, 1, nullptr, {"sd1-sd1", "ixgbe1-mac", "ixgbe1-fm"}},
        {nullptr, -1, "mac", {"ixgbe0-mac", "ixgbe1-mac"}},
        {"ixgbe", 1, "fm", {"ixgbe1-fm"}},
        {"ixgbe", 0, "fm", {}},
        {"nosuch", -1, nullptr, {}},
    };
    for (const selection &c : cases) {
        SCOPED_TRACE(std::string(c.module ? c.module : "*") + ":" + std::to_string(c.instance) + ":" +
                     (c.name ? c.name : "*"));
        // A new stack for each selection keeps the errors of one out of the next. Finding nothing
        // must leave it empty too.
        Stack stack;
        json_ptr all(kstats_json(c.module, c.instance, c.name, stack.get()));
        ASSERT_NE(all, nullptr) << "no match is an empty array, not none";
        ASSERT_TRUE(json_is_array(all.get()));
        EXPECT_EQ(identifiers(all.get()), c.found);
        EXPECT_EQ(stack.entries(), std::vector<stacked>{});
    }
}

TEST(KstatsJson, EachCallReadsTheCurrentValues)
{
    auto file = [](int value) {
        return R"({"module": "cpu", "instance": 0, "name": "sys", "type": "named", "data": [
                   {"name": "intr", "type": "uint64", "value": )" +
               std::to_string(value) + "}]}";
    };
    write_list(file(10));
    Stack stack;
    expect_json(only_data("cpu", "sys", stack).get(), R"({"intr": 10})");
    // The file is replaced between two calls in the same process. Were statistics kept from the
    // first call, the second would still give 10 instead of 25.
    write_list(file(25));
    expect_json(only_data("cpu", "sys", stack).get(), R"({"intr": 25})");
}

TEST(KstatsJson, UnreadableAndUnknownStatisticsAreLeftOutWithTheirErrors)
{
    // failRead makes reading the first statistic fail, and the type of the second is a number
    // instead of a type name. good comes last, so it appears only if the walk goes on past both.
    write_list(R"(
        {"module": "a", "instance": 0, "name": "bad", "type": "io", "failRead": true},
        {"module": "a", "instance": 0, "name": "strange", "type": 7},
        {"module": "a", "instance": 0, "name": "good", "type": "io"})");
    Stack stack;
    json_ptr all(kstats_json("a", 0, nullptr, stack.get()));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(identifiers(all.get()), std::vector<std::string>{"a0-good"});
    std::vector<stacked> want = {
        {HMOND_ERROR_SEVERITY_ERROR, EIO, std::string("Failed to read kstat bad for a0: ") + strerror(EIO)},
        {HMOND_ERROR_SEVERITY_WARNING, EIO, "Failed to decode unknown kstat strange for a0"},
    };
    EXPECT_EQ(stack.entries(), want);
}

// The main log redirected to a file under the machine root.
std::string log_file()
{
    return std::string(plat_root()) + "/kstat_json_test.log";
}

// Reads the whole log written so far. It is not emptied between cases, so a search must use text
// that belongs to the case at hand.
std::string read_log()
{
    std::ifstream in(log_file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(KstatsJson, StatisticsThatCannotBeOpenedGiveNoneAndAnError)
{
    ASSERT_EQ(set_log_file(log_file().c_str()), 0);
    struct failure {
        const char *what;
        std::string file;
        int err;
    };
    // The two cases differ in errno, EACCES and EINVAL, but that value appears only in the message
    // text. The code on the error stack is EIO for both.
    const failure cases[] = {
        {"failOpen switch", R"({"failOpen": true, "kstats": [{"module": "m", "instance": 0, "name": "n", "type": "io"}]})",
         EACCES},
        {"unparsable file", R"({"kstats": [)", EINVAL},
    };
    for (const failure &c : cases) {
        SCOPED_TRACE(c.what);
        write_kstats(c.file);
        std::string text = std::string("Failed to open kstat: ") + strerror(c.err);
        Stack stack;
        EXPECT_EQ(kstats_json(nullptr, -1, nullptr, stack.get()), nullptr);
        EXPECT_EQ(stack.entries(), (std::vector<stacked>{{HMOND_ERROR_SEVERITY_ERROR, EIO, text}}));
        Stack lookup;
        EXPECT_EQ(kstat_lookup_named_json("m", 0, "n", "x", lookup.get()), nullptr);
        EXPECT_EQ(lookup.entries(), (std::vector<stacked>{{HMOND_ERROR_SEVERITY_ERROR, EIO, text}}));
        EXPECT_EQ(kstats_json(nullptr, -1, nullptr, nullptr), nullptr) << "no stack is allowed";
        // The log line names EIO first and then the message with the reason for the failed open.
        // That reason differs between the cases, so a line left by the first cannot satisfy the
        // second.
        EXPECT_NE(read_log().find(std::string("KStat error: ") + strerror(EIO) + " : " + text + "\n"),
                  std::string::npos)
            << read_log();
    }
}

TEST(KstatLookupNamedJson, ValueOfOneEntryAndItsFailures)
{
    write_list(R"(
        {"module": "link", "instance": 0, "name": "ixgbe0", "type": "named", "data": [
            {"name": "ifspeed", "type": "uint64", "value": 10000000000},
            {"name": "vendor", "type": "char", "value": "0123456789abcdef"}]},
        {"module": "link", "instance": 0, "name": "broken", "type": "named", "failRead": true},
        {"module": "zfs", "instance": 0, "name": "txg_sync", "type": "timer", "data": [{"name": "ifspeed"}]})");
    struct lookup {
        const char *module;
        int instance;
        const char *statistic;
        const char *entry;
        const char *value; // the JSON value, or nullptr for none
        std::vector<stacked> errors;
    };
    const std::string noent = strerror(ENOENT);
    // The severity depends on the step that fails: a statistic that is not found or cannot be read
    // gives a notice, a missing entry in a statistic that was read gives an error. The timer
    // statistic is refused with EINVAL even though its record has the name asked for.
    const std::vector<lookup> cases = {
        {"link", 0, "ixgbe0", "ifspeed", "10000000000", {}},
        {"link", 0, "ixgbe0", "vendor", "\"0123456789abcdef\"", {}},
        {nullptr, -1, "ixgbe0", "ifspeed", "10000000000", {}},
        {"link", 0, "ixgbe0", "nosuch", nullptr,
         {{HMOND_ERROR_SEVERITY_ERROR, EIO, "Failed to lookup kstat data: " + noent}}},
        {"link", 0, "ixgbe9", "ifspeed", nullptr,
         {{HMOND_ERROR_SEVERITY_NOTICE, EIO, "Failed to lookup stat ifspeed of ixgbe9 in link0: " + noent}}},
        {"link", 0, "broken", "ifspeed", nullptr,
         {{HMOND_ERROR_SEVERITY_NOTICE, EIO, std::string("Failed to read kstat: ") + strerror(EIO)}}},
        {"zfs", 0, "txg_sync", "ifspeed", nullptr,
         {{HMOND_ERROR_SEVERITY_ERROR, EIO, std::string("Failed to lookup kstat data: ") + strerror(EINVAL)}}},
    };
    for (const lookup &c : cases) {
        SCOPED_TRACE(std::string(c.statistic) + "." + c.entry);
        Stack stack;
        json_ptr value(kstat_lookup_named_json(c.module, c.instance, c.statistic, c.entry, stack.get()));
        if (c.value == nullptr) {
            EXPECT_EQ(value.get(), nullptr) << dump(value.get());
        } else {
            expect_json(value.get(), c.value);
        }
        EXPECT_EQ(stack.entries(), c.errors);
        // The stack is optional. Without one the call must still find or miss the value as before;
        // only its presence is compared, not its content.
        json_ptr again(kstat_lookup_named_json(c.module, c.instance, c.statistic, c.entry, nullptr));
        EXPECT_EQ(again == nullptr, c.value == nullptr) << "the same without a stack";
    }
}

TEST(AddKstatError, SeverityFollowsTheLevel)
{
    struct level_case {
        info_level_t level;
        hmond_error_severity_t severity;
    };
    const level_case cases[] = {
        {INFO_ERROR, HMOND_ERROR_SEVERITY_ERROR},
        {INFO_WARN, HMOND_ERROR_SEVERITY_WARNING},
        {INFO_INFO, HMOND_ERROR_SEVERITY_NOTICE},
        {INFO_DEBUG, HMOND_ERROR_SEVERITY_NOTICE},
    };
    for (const level_case &c : cases) {
        Stack stack;
        // The argument ends in a percent sign to check that the text is formatted once. If the
        // finished message were used as a format again, that sign would be misread.
        add_kstat_error(c.level, stack.get(), ENOMEM, "text %d with %s", 7, "100%");
        EXPECT_EQ(stack.entries(), (std::vector<stacked>{{c.severity, ENOMEM, "text 7 with 100%"}}));
        add_kstat_error(c.level, nullptr, ENOMEM, "no stack");
    }
}

TEST(KstatsJson, BundledApplianceStatistics)
{
    std::ifstream in(std::string(HMON_SOURCE_DIR) + "/machines/appliance/platform/kstat.json");
    std::stringstream ss;
    ss << in.rdbuf();
    // A file that cannot be opened reads as empty text, so the test stops here before it replaces
    // the statistics with nothing.
    ASSERT_FALSE(ss.str().empty());
    write_kstats(ss.str());

    // One stack serves the calls of this test that take one, so each check for emptiness also
    // covers the calls made before it.
    Stack stack;
    json_ptr vminfo(kstats_json("unix", 0, "vminfo", stack.get()));
    // json_array_size gives 0 for null, so this also catches a failed call. vm and data below are
    // borrowed from vminfo and must not outlive it.
    ASSERT_EQ(json_array_size(vminfo.get()), 1u) << dump(vminfo.get());
    const json_t *vm = json_array_get(vminfo.get(), 0);
    EXPECT_STREQ(json_string_value(json_object_get(vm, "identifier")), "unix0-vminfo");
    const json_t *data = json_object_get(vm, "data");
    std::vector<std::string> keys;
    const char *key;
    json_t *value;
    // The macro needs a non-const pointer, hence the cast; the loop only reads. Keys come in
    // insertion order, on which the comparison below relies.
    json_object_foreach(const_cast<json_t *>(data), key, value) {
        keys.push_back(key);
        EXPECT_TRUE(json_is_integer(value)) << key;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"freeMemory", "reservedSwap", "allocatedSwap", "availableSwap",
                                              "freeSwap", "updates"}));

    // Every statistic of the machine decodes, and every type is there; the
    // RAW records that only their own readers know (the per-CPU and SMB
    // server records) are left out without an error.
    json_ptr all(kstats_json(nullptr, -1, nullptr, stack.get()));
    ASSERT_NE(all, nullptr);
    json_ptr listed = parse(ss.str());
    // The expected count is taken from the file itself, so adding a statistic needs no change
    // here, unless it is a raw one without a decoder, whose module must then join the two excluded
    // below.
    size_t decodable = 0;
    size_t i;
    json_t *st;
    json_array_foreach(json_object_get(listed.get(), "kstats"), i, st) {
        std::string module = json_string_value(json_object_get(st, "module"));
        decodable += module != "cpu_stat" && module != "smbsrv" ? 1 : 0;
    }
    EXPECT_EQ(json_array_size(all.get()), decodable);
    EXPECT_EQ(stack.entries(), std::vector<stacked>{});
    std::vector<std::string> ids = identifiers(all.get());
    for (const char *id : {"unix0-sysinfo", "cpu_info0-cpu_info0", "cpu0-sys", "link0-ixgbe0", "ixgbe0-mac",
                           "ixgbe0-fm", "sd0-sd0", "blkdev0-blkdev0", "mpt_sas0-mpt_sas0", "zfs0-txg_sync"})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;

    // What the network plug-in asks for.
    json_ptr speed(kstat_lookup_named_json("link", 0, "ixgbe0", "ifspeed", stack.get()));
    expect_json(speed.get(), "10000000000");
    json_ptr driver_speed(kstat_lookup_named_json("igb", 0, "igb0", "ifspeed", stack.get()));
    expect_json(driver_speed.get(), "1000000000");
    json_ptr mac(kstats_json("ixgbe", 1, "mac", stack.get()));
    ASSERT_EQ(json_array_size(mac.get()), 1u);
    // json_is_integer is false for null, and the jansson getters pass null on, so a missing "data"
    // or rbytes64 fails the check instead of crashing.
    EXPECT_TRUE(json_is_integer(json_object_get(json_object_get(json_array_get(mac.get(), 0), "data"), "rbytes64")));
    EXPECT_EQ(stack.entries(), std::vector<stacked>{});
}

} // namespace
