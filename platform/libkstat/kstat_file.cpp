// Reading the statistics file. The whole file is parsed and checked at once:
// a member of the wrong type, an unknown member, a value out of its range or
// a statistic named twice makes the whole file unusable, with a message that
// says where, so a broken machine description is found at the first open
// instead of showing up as odd numbers. A format error travels as a C++
// exception inside this file only; load() turns it into an errno value.

#include "kstat_file.h"
#include "plat_fileio.h"

#include <plat/machine_file.h>

#include <jansson.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <tuple>
#include <type_traits>

namespace kstat_file {

namespace {

using FormatError = plat::machine_file_error;

// The where text is the path of the member inside the file, such as kstats[0].data[1].value.
// Because this never returns, callers may read on as if the check had passed, and type_code can
// end in a call to it without a return value.
[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    plat::machine_file_fail(where, what);
}

// Runs before any member of an object is read. number() takes a missing key as 0, so without this
// check a misspelt "hardd" would go unnoticed and "hard" would read as 0.
void check_members(const json_t *obj, const std::string &where, std::initializer_list<const char *> allowed)
{
    plat::machine_file_check_members(obj, where, allowed);
}

// An integer member (absent: 0) within [lo, hi]; a decimal text is accepted
// too, for unsigned 64-bit values above the range of a JSON integer here.
template <class T> T number(const json_t *obj, const char *key, const std::string &where)
{
    // T sets the accepted range. For "reads", read as uint_t, 4294967296 is out of range, while
    // "txb", read as uint64_t, takes the same number. A caller that must tell an absent member
    // from a 0 has to look the key up itself, as statistic() does for "instance".
    const json_t *v = json_object_get(obj, key);
    return v != nullptr ? plat::machine_file_integer<T>(v, where + "." + key) : 0;
}

// max_len counts bytes without a terminator. Callers that copy the result into a fixed name field
// pass KSTAT_STRLEN - 1, so a zeroed field keeps a NUL at its end. An empty text counts as
// present, even when required is set.
std::string text(const json_t *obj, const char *key, const std::string &where, bool required,
                 size_t max_len, const char *fallback = "")
{
    const json_t *v = json_object_get(obj, key);
    std::string at = where + "." + key;
    if (v == nullptr) {
        if (required)
            fail(at, "is missing");
        return fallback;
    }
    if (!json_is_string(v))
        fail(at, "must be a text");
    // Built with the explicit length so that a NUL inside the text stays in s. A string made from
    // the pointer alone would end there and the search below could not find it.
    std::string s(json_string_value(v), json_string_length(v));
    if (s.size() > max_len)
        fail(at, "longer than " + std::to_string(max_len) + " bytes");
    if (s.find('\0') != std::string::npos)
        fail(at, "holds a NUL byte");
    return s;
}

// Copies the object byte for byte, padding included, so T has to be a plain record without owning
// members. The bytes and ndata grow together. Until the call, ndata is the index the new record
// will get, which named_entry relies on.
template <class T> void append_record(Stat &st, const T &rec)
{
    const auto *p = reinterpret_cast<const unsigned char *>(&rec);
    st.records.insert(st.records.end(), p, p + sizeof(T));
    st.ndata++;
}

// A type given by name from the table, or as a number 0 to 255 for a type
// the table does not name.
int type_code(const json_t *v, const std::string &at, std::initializer_list<std::pair<const char *, int>> names)
{
    // A number is taken as it stands, even when it equals a code from the table. The caller then
    // handles it just like the name.
    if (json_is_integer(v)) {
        json_int_t n = json_integer_value(v);
        // Both callers narrow the result to uchar_t. Without this range check 256 would turn into
        // 0 there.
        if (n < 0 || n > 255)
            fail(at, "type code out of range");
        return (int)n;
    }
    if (json_is_string(v)) {
        for (const auto &[name, code] : names)
            if (std::strcmp(name, json_string_value(v)) == 0)
                return code;
        // The message repeats the text from the file, so a misspelt name can be searched for
        // directly.
        fail(at, std::string("unknown type \"") + json_string_value(v) + "\"");
    }
    fail(at, "must be a type name or code");
}

// Builds one record on the stack and appends it last. A string value takes a second path: its text
// waits in st.strings with the index of this record, and the pointer stays null until build_data
// knows the final buffer.
void named_entry(Stat &st, const json_t *e, const std::string &where)
{
    check_members(e, where, {"name", "type", "value"});
    const json_t *t = json_object_get(e, "type");
    if (t == nullptr)
        fail(where + ".type", "is missing");
    kstat_named_t kn;
    // Clears the whole record, since append_record copies every byte of it. This supplies the NUL
    // after a short name, the unused part of the value union and the null pointer of an unset
    // string.
    std::memset(&kn, 0, sizeof(kn));
    std::string name = text(e, "name", where, true, KSTAT_STRLEN - 1);
    std::memcpy(kn.name, name.data(), name.size());
    kn.data_type = (uchar_t)type_code(t, where + ".type",
                                      {{"char", KSTAT_DATA_CHAR}, {"int32", KSTAT_DATA_INT32},
                                       {"uint32", KSTAT_DATA_UINT32}, {"int64", KSTAT_DATA_INT64},
                                       {"uint64", KSTAT_DATA_UINT64}, {"string", KSTAT_DATA_STRING}});
    const json_t *value = json_object_get(e, "value");
    // Switches on the stored code, so each value is parsed with the width and sign of its own
    // union member. An absent number becomes 0.
    switch (kn.data_type) {
    case KSTAT_DATA_CHAR: {
        // The text may fill the whole array, and then no NUL follows it. A shorter one such as
        // "ab" is padded with the zeros set above. Readers must therefore limit themselves to the
        // size of the array.
        std::string c = text(e, "value", where, false, sizeof(kn.value.c));
        std::memcpy(kn.value.c, c.data(), c.size());
        break;
    }
    case KSTAT_DATA_INT32: kn.value.i32 = number<int32_t>(e, "value", where); break;
    case KSTAT_DATA_UINT32: kn.value.ui32 = number<uint32_t>(e, "value", where); break;
    case KSTAT_DATA_INT64: kn.value.i64 = number<int64_t>(e, "value", where); break;
    case KSTAT_DATA_UINT64: kn.value.ui64 = number<uint64_t>(e, "value", where); break;
    case KSTAT_DATA_STRING:
        // Absent or null: an entry whose text is not set (no pointer, length 0).
        if (value != nullptr && !json_is_null(value)) {
            std::string s = text(e, "value", where, false, UINT32_MAX - 1);
            // The length includes the terminator: "hello" gives 6. The limit of UINT32_MAX - 1 on
            // the text keeps this addition from wrapping to 0. The size has to be taken before s
            // is moved away in the next statement.
            kn.value.str.len = (uint32_t)s.size() + 1;
            // append_record has not run yet, so ndata is still the index of this very entry. Done
            // after the append, the pair would name the next record and build_data would patch the
            // wrong one.
            st.strings.emplace_back(st.ndata, std::move(s));
        }
        break;
    // Reached by a numeric code outside the cases above, such as 5. Nothing says which union
    // member a value would belong to, so only the name and the code are kept.
    default:
        if (value != nullptr)
            fail(where + ".value", "an entry of an unnamed data type has no value");
    }
    append_record(st, kn);
}

void named_data(Stat &st, const json_t *data, const std::string &where)
{
    // Absent data means a statistic with no entries: ndata stays 0 and records stays empty. A JSON
    // null is not absent and fails the array check.
    if (data == nullptr)
        return;
    if (!json_is_array(data))
        fail(where, "must be an array of named entries");
    size_t i;
    json_t *e;
    json_array_foreach(data, i, e) named_entry(st, e, where + "[" + std::to_string(i) + "]");
}

void intr_data(Stat &st, const json_t *data, const std::string &where)
{
    // Without data the statistic still gets its one record, all zeros, so a reader finds a
    // complete structure.
    kstat_intr_t in{};
    if (data != nullptr) {
        // The position of a key here is the index into intrs, so the order must match the
        // KSTAT_INTR_ constants. Swapping two names would exchange their counters without any
        // error.
        static const char *const keys[KSTAT_NUM_INTRS] = {"hard", "soft", "watchdog", "spurious", "multsvc"};
        check_members(data, where, {keys[0], keys[1], keys[2], keys[3], keys[4]});
        for (int i = 0; i < KSTAT_NUM_INTRS; i++)
            in.intrs[i] = number<uint_t>(data, keys[i], where);
    }
    append_record(st, in);
}

void io_data(Stat &st, const json_t *data, const std::string &where)
{
    // Starts from zeros, so absent data or a partial object such as one holding just "nread" still
    // gives exactly one full record.
    kstat_io_t io{};
    if (data != nullptr) {
        check_members(data, where, {"nread", "nwritten", "reads", "writes", "wtime", "wlentime",
                                    "wlastupdate", "rtime", "rlentime", "rlastupdate", "wcnt", "rcnt"});
        io.nread = number<uint64_t>(data, "nread", where);
        io.nwritten = number<uint64_t>(data, "nwritten", where);
        io.reads = number<uint_t>(data, "reads", where);
        io.writes = number<uint_t>(data, "writes", where);
        io.wtime = number<hrtime_t>(data, "wtime", where);
        io.wlentime = number<hrtime_t>(data, "wlentime", where);
        io.wlastupdate = number<hrtime_t>(data, "wlastupdate", where);
        io.rtime = number<hrtime_t>(data, "rtime", where);
        io.rlentime = number<hrtime_t>(data, "rlentime", where);
        io.rlastupdate = number<hrtime_t>(data, "rlastupdate", where);
        io.wcnt = number<uint_t>(data, "wcnt", where);
        io.rcnt = number<uint_t>(data, "rcnt", where);
    }
    append_record(st, io);
}

void timer_data(Stat &st, const json_t *data, const std::string &where)
{
    // Here absent data is an error, unlike in the other record types. json_is_array is false for a
    // null pointer, so this one test covers a missing member, a wrong type and an empty list.
    if (!json_is_array(data) || json_array_size(data) == 0)
        fail(where, "must be an array of one or more timers");
    size_t i;
    json_t *e;
    json_array_foreach(data, i, e) {
        std::string at = where + "[" + std::to_string(i) + "]";
        check_members(e, at, {"name", "num_events", "elapsed_time", "min_time", "max_time",
                              "start_time", "stop_time"});
        kstat_timer_t t;
        // Zeroes the name tail and the padding before the copy into records, as in named_entry.
        std::memset(&t, 0, sizeof(t));
        std::string name = text(e, "name", at, true, KSTAT_STRLEN - 1);
        std::memcpy(t.name, name.data(), name.size());
        t.num_events = number<uint64_t>(e, "num_events", at);
        t.elapsed_time = number<hrtime_t>(e, "elapsed_time", at);
        t.min_time = number<hrtime_t>(e, "min_time", at);
        t.max_time = number<hrtime_t>(e, "max_time", at);
        t.start_time = number<hrtime_t>(e, "start_time", at);
        t.stop_time = number<hrtime_t>(e, "stop_time", at);
        append_record(st, t);
    }
}

// Turns pairs of digits into bytes, high digit first: "00ff7a" gives 0x00, 0xff, 0x7a. An empty
// text gives no bytes.
std::vector<unsigned char> hex_bytes(const json_t *v, const std::string &at)
{
    if (!json_is_string(v))
        fail(at, "must be a text of hexadecimal digits");
    std::string s = json_string_value(v);
    // The loop below reads s[i + 1] at each step of two, which is a real digit just because the
    // length is even.
    if (s.size() % 2 != 0)
        fail(at, "needs an even number of hexadecimal digits");
    std::vector<unsigned char> out;
    for (size_t i = 0; i < s.size(); i += 2) {
        char pair[3] = {s[i], s[i + 1], '\0'};
        char *end = nullptr;
        // strtoul alone is too lenient: it would skip a leading blank, take a sign and stop
        // quietly at a bad second character. The casts matter because isxdigit is undefined for
        // negative char values.
        if (!std::isxdigit((unsigned char)pair[0]) || !std::isxdigit((unsigned char)pair[1]))
            fail(at, "holds a character that is not a hexadecimal digit");
        out.push_back((unsigned char)std::strtoul(pair, &end, 16));
    }
    return out;
}

void cpu_stat_data(Stat &st, const json_t *c, const std::string &at)
{
    check_members(c, at, {"idle", "user", "kernel", "wait", "swap", "xcal", "intr", "ithr", "csw", "icsw",
                          "migr", "syscl"});
    // The values are assigned by position, so this list must follow the declaration order of
    // cpu_stat_t and not that of the file. Of the twelve, "swap" alone is signed and may be
    // negative.
    cpu_stat_t cs{number<uint64_t>(c, "idle", at), number<uint64_t>(c, "user", at),
                  number<uint64_t>(c, "kernel", at), number<uint64_t>(c, "wait", at),
                  number<int64_t>(c, "swap", at),   number<uint64_t>(c, "xcal", at),
                  number<uint64_t>(c, "intr", at),  number<uint64_t>(c, "ithr", at),
                  number<uint64_t>(c, "csw", at),   number<uint64_t>(c, "icsw", at),
                  number<uint64_t>(c, "migr", at),  number<uint64_t>(c, "syscl", at)};
    append_record(st, cs);
}

void smbsrv_data(Stat &st, const json_t *b, const std::string &at)
{
    check_members(b, at, {"txb", "rxb"});
    auto rec = std::make_unique<smbsrv_kstats_t>(); // value-initialised: the other counters are 0
    rec->txb = number<uint64_t>(b, "txb", at);
    rec->rxb = number<uint64_t>(b, "rxb", at);
    // The record is copied into st, so the heap object can go at the end of this function.
    append_record(st, *rec);
}

void raw_data(Stat &st, const json_t *data, const std::string &where)
{
    // Raw data may be left out. The statistic then has no bytes and ndata 0.
    if (data == nullptr)
        return;
    check_members(data, where, {"vminfo", "sysinfo", "cpu_stat", "smbsrv", "bytes"});
    // With the names checked above, a size of one means exactly one known member is present. The
    // branches below can then test in any order, and the last else can only be "bytes".
    if (json_object_size(data) != 1)
        fail(where, "needs exactly one of \"vminfo\", \"sysinfo\", \"cpu_stat\", \"smbsrv\" or \"bytes\"");
    if (const json_t *c = json_object_get(data, "cpu_stat")) {
        cpu_stat_data(st, c, where + ".cpu_stat");
    } else if (const json_t *b = json_object_get(data, "smbsrv")) {
        smbsrv_data(st, b, where + ".smbsrv");
    } else if (const json_t *v = json_object_get(data, "vminfo")) {
        std::string at = where + ".vminfo";
        check_members(v, at, {"freemem", "swap_resv", "swap_alloc", "swap_avail", "swap_free", "updates"});
        // Positional as well: the members must stay in the declaration order of vminfo_t.
        vminfo_t vm{number<uint64_t>(v, "freemem", at),    number<uint64_t>(v, "swap_resv", at),
                    number<uint64_t>(v, "swap_alloc", at), number<uint64_t>(v, "swap_avail", at),
                    number<uint64_t>(v, "swap_free", at),  number<uint64_t>(v, "updates", at)};
        append_record(st, vm);
    } else if (const json_t *s = json_object_get(data, "sysinfo")) {
        std::string at = where + ".sysinfo";
        check_members(s, at, {"updates", "runque", "runocc", "swpque", "swpocc", "waiting"});
        sysinfo_t si{number<uint_t>(s, "updates", at), number<uint_t>(s, "runque", at),
                     number<uint_t>(s, "runocc", at),  number<uint_t>(s, "swpque", at),
                     number<uint_t>(s, "swpocc", at),  number<uint_t>(s, "waiting", at)};
        append_record(st, si);
    } else {
        // Raw bytes have no record size to count by, so the whole blob is one record whatever its
        // length. That is also why append_record is not used here.
        st.records = hex_bytes(json_object_get(data, "bytes"), where + ".bytes");
        st.ndata = 1;
    }
}

// Reads the header first and the data last, because the type decides how "data" is parsed. The
// result is complete apart from the string pointers, which build_data fills in.
Stat statistic(const json_t *obj, const std::string &where)
{
    check_members(obj, where, {"module", "instance", "name", "class", "type", "crtime", "snaptime",
                               "failRead", "data"});
    Stat st;
    st.module = text(obj, "module", where, true, KSTAT_STRLEN - 1);
    st.name = text(obj, "name", where, true, KSTAT_STRLEN - 1);
    st.cls = text(obj, "class", where, false, KSTAT_STRLEN - 1, "misc");
    // number() would return 0 for a missing instance, which is a valid one, so absence is tested
    // here first.
    if (json_object_get(obj, "instance") == nullptr)
        fail(where + ".instance", "is missing");
    st.instance = number<int>(obj, "instance", where);
    // kstat_lookup takes -1 as a wildcard for the instance, so a negative one could not be looked
    // up unambiguously.
    if (st.instance < 0)
        fail(where + ".instance", "must not be negative");
    st.crtime = number<hrtime_t>(obj, "crtime", where);
    st.snaptime = number<hrtime_t>(obj, "snaptime", where);
    const json_t *fr = json_object_get(obj, "failRead");
    if (fr != nullptr && !json_is_boolean(fr))
        fail(where + ".failRead", "must be true or false");
    // json_is_true is false for a null pointer, so an absent switch is off.
    st.fail_read = json_is_true(fr);
    const json_t *t = json_object_get(obj, "type");
    if (t == nullptr)
        fail(where + ".type", "is missing");
    st.type = (uchar_t)type_code(t, where + ".type",
                                 {{"raw", KSTAT_TYPE_RAW}, {"named", KSTAT_TYPE_NAMED}, {"intr", KSTAT_TYPE_INTR},
                                  {"io", KSTAT_TYPE_IO}, {"timer", KSTAT_TYPE_TIMER}});
    const json_t *data = json_object_get(obj, "data");
    std::string at = where + ".data";
    // A missing data member is passed on as a null pointer, and each function decides what it
    // means: no entries for named, nothing for raw, a zero record for intr and io, an error for
    // timer.
    switch (st.type) {
    case KSTAT_TYPE_RAW: raw_data(st, data, at); break;
    case KSTAT_TYPE_NAMED: named_data(st, data, at); break;
    case KSTAT_TYPE_INTR: intr_data(st, data, at); break;
    case KSTAT_TYPE_IO: io_data(st, data, at); break;
    case KSTAT_TYPE_TIMER: timer_data(st, data, at); break;
    default:
        if (data != nullptr)
            fail(at, "a statistic of an unnamed type has no data");
    }
    return st;
}

Machine machine(const json_t *root)
{
    check_members(root, "top level", {"failOpen", "kstats"});
    Machine m;
    const json_t *fo = json_object_get(root, "failOpen");
    if (fo != nullptr && !json_is_boolean(fo))
        fail("failOpen", "must be true or false");
    m.fail_open = json_is_true(fo);
    const json_t *list = json_object_get(root, "kstats");
    // A file without a list is valid and gives an empty chain. The failOpen switch read above is
    // kept.
    if (list == nullptr)
        return m;
    if (!json_is_array(list))
        fail("kstats", "must be an array of statistics");
    // The key is module, instance and name. Class and type are left out, so an "io" and a "raw"
    // statistic both called m:0:n still clash.
    std::set<std::tuple<std::string, int, std::string>> seen;
    size_t i;
    json_t *obj;
    json_array_foreach(list, i, obj) {
        std::string where = "kstats[" + std::to_string(i) + "]";
        Stat st = statistic(obj, where);
        // emplace copies the strings into the set, so st is still whole for the message and for
        // the move below.
        if (!seen.emplace(st.module, st.instance, st.name).second)
            fail(where, st.module + ":" + std::to_string(st.instance) + ":" + st.name + " is listed twice");
        m.stats.push_back(std::move(st));
    }
    return m;
}

// Drops the one reference json_loadb hands out. The pointers from json_object_get are borrowed
// from that tree, so they are valid just while the root lives; Machine keeps copies and may
// outlive it.
struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};

} // namespace

Load load(const std::string &path)
{
    Load out;
    std::string text;
    if (int err = plat::read_file(path, text); err != 0) {
        // A missing file returns the default Load: error 0, no message, an empty machine. Other
        // read errors keep their errno value.
        if (err != ENOENT) {
            out.error = err;
            out.message = "libkstat: " + path + ": " + plat::read_error_text(err);
        }
        return out;
    }
    json_error_t jerr;
    // Duplicate keys have to be refused by the parser, because the tree holds one value per key
    // and check_members could not see that another was replaced. The unique_ptr frees the tree on
    // each way out, also when a check throws.
    std::unique_ptr<json_t, json_deleter> root(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &jerr));
    if (root == nullptr) {
        out.error = EINVAL;
        out.message = "libkstat: " + path + ": line " + std::to_string(jerr.line) + " column " +
                      std::to_string(jerr.column) + ": " + jerr.text;
        return out;
    }
    try {
        // The assignment happens after the whole tree has passed. When a check throws, out.machine
        // stays empty, so a caller does not get half a list.
        out.machine = machine(root.get());
    } catch (const FormatError &e) {
        out.error = EINVAL;
        out.message = "libkstat: " + path + ": " + e.what();
    }
    return out;
}

// Must count exactly what build_data writes. A text of 13 bytes adds 14, its terminator included;
// an unset string adds nothing.
size_t data_size(const Stat &stat)
{
    size_t n = stat.records.size();
    for (const auto &s : stat.strings)
        n += s.second.size() + 1;
    return n;
}

void build_data(const Stat &stat, void *buf)
{
    auto *out = static_cast<unsigned char *>(buf);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!stat.records.empty())
        std::memcpy(out, stat.records.data(), stat.records.size());
    size_t off = stat.records.size();
    // The named view is used inside the loop alone. Since named_entry is what fills strings, the
    // loop does not run for other statistic types.
    auto *named = static_cast<kstat_named_t *>(buf);
    for (const auto &[index, s] : stat.strings) {
        char *dst = reinterpret_cast<char *>(out + off);
        std::memcpy(dst, s.c_str(), s.size() + 1);
        // The pointer is absolute and refers to this buf. A byte copy of the result would still
        // point at the old buffer, so each destination needs its own call.
        named[index].value.str.addr.ptr = dst;
        off += s.size() + 1;
    }
}

} // namespace kstat_file
