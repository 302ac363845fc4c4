// The system-monitor event sink of the simulated machine.
//
// A list made by create is remembered with its category, class, version and
// detail until it is posted. Posting renders the event as one line of JSON
// and appends it to <root>/var/log/sysmon/events.jsonl with a single write,
// so lines of several threads and processes never interleave:
//
//   {"category":"spd","class":"nvdimm.fault","version":1,"detail":0,"flag":1,
//    "members":[{"name":"manufacturer-id","type":"uint32","value":44},...]}
//
// A nested list is rendered as its own array of members.

#include "sys_monitor.h"


#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <jansson.h>

#include <plat/machine_file.h>

#include "plat_fileio.h"
#include "plat_root.h"

namespace {

// Turns name-value lists into lines of a log file. Create files a fresh list's address and its
// head in a process-wide table; post takes that entry out again, renders head and members into one
// string, appends it and frees the list. Rendering recurses: put_members walks a list and calls
// put_value for each pair, which picks a writer by the pair's type and returns to put_members for
// nested lists. In memory only the pending table is shared, and its lock covers just the lookup,
// so no other thread may touch a list while it is being posted.
struct event_head {
    std::string category;
    std::string event_class;
    int version = 0;
    uint64_t detail = 0;
};

// Lists created and not yet posted; never destroyed, as threads of an
// exiting process may still post.
struct pending_table {
    // Held for every access to lists, and for nothing slower than a map operation.
    std::mutex lock;
    // Keyed by the list's address. The table does not own the lists: create's caller holds the
    // list until post frees it.
    std::map<nvlist_t *, event_head> lists;
};

pending_table &pending()
{
    // The language runs this initialisation once even when several threads arrive together.
    // Keeping a pointer means no destructor is registered for the table.
    static pending_table *t = new pending_table;
    return *t;
}

struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};

// Whether the machine description asks create to fail. A description that
// cannot be read is reported on standard error and fails create as well.
bool create_fails()
{
    std::string path = plat_path("/platform/sysmon.json");
    json_t *raw = nullptr;
    std::string why;
    int err = plat::load_json(path, &raw, why, 0);
    // No description is the normal case and means no failure was asked for; every other error goes
    // on to the report below.
    if (err == ENOENT)
        return false;
    // Takes the reference before anything can throw, so each way out of the try block releases it.
    std::unique_ptr<json_t, json_deleter> j(raw);
    try {
        if (err != 0)
            plat::machine_file_fail(path, why);
        // A misspelt key such as "failCreat" thus makes create fail with a message, instead of
        // passing for an absent switch.
        plat::machine_file_check_members(j.get(), path, {"failCreate"});
        json_t *fail = json_object_get(j.get(), "failCreate");
        // An absent member is allowed and ends as false below, but a value such as 1 is refused
        // rather than converted.
        if (fail != nullptr && !json_is_boolean(fail))
            plat::machine_file_fail(path + ": failCreate", "must be true or false");
        return json_is_true(fail);
    } catch (const plat::machine_file_error &e) {
        fprintf(stderr, "sysmon: %s\n", e.what());
        return true;
    }
}

void put_string(std::string &out, const char *s)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    while (*p != '\0') {
        unsigned char c = *p;
        // Length of a valid UTF-8 sequence starting here, or 0.
        size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                   : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        // A byte that is not a continuation sets len to 0, which also ends the loop. The
        // terminating zero is such a byte, so a sequence cut short at the end of the text is never
        // read past.
        for (size_t i = 1; i < len; i++)
            if ((p[i] & 0xC0) != 0x80)
                len = 0;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || len == 0) {
            // Control characters, and bytes outside a valid sequence (read as Latin-1).
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            len = 1;
        } else {
            out.append(reinterpret_cast<const char *>(p), len);
        }
        p += len;
    }
    out += '"';
}

template <class T> void put_number(std::string &out, T v)
{
    // Widening by signedness keeps both ends exact: an int32 of -5 stays -5, and a uint64 above
    // the signed range does not turn negative. It also makes one-byte types print as numbers, not
    // characters.
    if constexpr (std::is_signed_v<T>)
        out += std::to_string((long long)v);
    else
        out += std::to_string((unsigned long long)v);
}

void put_double(std::string &out, double d)
{
    // JSON has no spelling for infinities or NaN.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // 17 significant digits are enough to read the same double back. The longest result, with
    // sign, point and a three-digit exponent, has 24 characters, so 32 suffice.
    char buf[32];
    snprintf(buf, sizeof(buf), "%.17g", d);
    out += buf;
}

// Declared early because put_value and put_members call each other for nested lists.
void put_members(std::string &out, nvlist_t *l);

template <class T> void put_array(std::string &out, T *v, uint_t n)
{
    out += '[';
    for (uint_t i = 0; i < n; i++) {
        if (i)
            out += ',';
        put_number(out, v[i]);
    }
    out += ']';
}

// T is deduced from the accessor passed in, so the element type always matches the call. The
// accessor hands out a pointer into the pair, which must not be freed here. A null v with n at 0
// gives [].
template <class T>
void put_array_of(std::string &out, nvpair_t *p, int (*get)(nvpair_t *, T **, uint_t *))
{
    T *v = nullptr;
    uint_t n = 0;
    get(p, &v, &n);
    put_array(out, v, n);
}

template <class T> void put_scalar_of(std::string &out, nvpair_t *p, int (*get)(nvpair_t *, T *))
{
    T v{};
    get(p, &v);
    put_number(out, v);
}

void put_value(std::string &out, nvpair_t *p)
{
    switch (nvpair_type(p)) {
    // This type carries no value; the presence of the name is the information.
    case DATA_TYPE_BOOLEAN:
        out += "true";
        return;
    case DATA_TYPE_BOOLEAN_VALUE: {
        boolean_t b = B_FALSE;
        nvpair_value_boolean_value(p, &b);
        out += b ? "true" : "false";
        return;
    }
    case DATA_TYPE_BYTE: return put_scalar_of(out, p, nvpair_value_byte);
    case DATA_TYPE_INT8: return put_scalar_of(out, p, nvpair_value_int8);
    case DATA_TYPE_UINT8: return put_scalar_of(out, p, nvpair_value_uint8);
    case DATA_TYPE_INT16: return put_scalar_of(out, p, nvpair_value_int16);
    case DATA_TYPE_UINT16: return put_scalar_of(out, p, nvpair_value_uint16);
    case DATA_TYPE_INT32: return put_scalar_of(out, p, nvpair_value_int32);
    case DATA_TYPE_UINT32: return put_scalar_of(out, p, nvpair_value_uint32);
    case DATA_TYPE_INT64: return put_scalar_of(out, p, nvpair_value_int64);
    case DATA_TYPE_UINT64: return put_scalar_of(out, p, nvpair_value_uint64);
    case DATA_TYPE_HRTIME: return put_scalar_of(out, p, nvpair_value_hrtime);
    case DATA_TYPE_DOUBLE: {
        double d = 0;
        nvpair_value_double(p, &d);
        return put_double(out, d);
    }
    case DATA_TYPE_STRING: {
        char *s = nullptr;
        nvpair_value_string(p, &s);
        return put_string(out, s != nullptr ? s : "");
    }
    // Kept apart from put_array_of, which would print the elements as numbers instead of true and
    // false.
    case DATA_TYPE_BOOLEAN_ARRAY: {
        boolean_t *v = nullptr;
        uint_t n = 0;
        nvpair_value_boolean_array(p, &v, &n);
        out += '[';
        for (uint_t i = 0; i < n; i++)
            out += std::string(i ? "," : "") + (v[i] ? "true" : "false");
        out += ']';
        return;
    }
    case DATA_TYPE_BYTE_ARRAY: return put_array_of(out, p, nvpair_value_byte_array);
    case DATA_TYPE_INT8_ARRAY: return put_array_of(out, p, nvpair_value_int8_array);
    case DATA_TYPE_UINT8_ARRAY: return put_array_of(out, p, nvpair_value_uint8_array);
    case DATA_TYPE_INT16_ARRAY: return put_array_of(out, p, nvpair_value_int16_array);
    case DATA_TYPE_UINT16_ARRAY: return put_array_of(out, p, nvpair_value_uint16_array);
    case DATA_TYPE_INT32_ARRAY: return put_array_of(out, p, nvpair_value_int32_array);
    case DATA_TYPE_UINT32_ARRAY: return put_array_of(out, p, nvpair_value_uint32_array);
    case DATA_TYPE_INT64_ARRAY: return put_array_of(out, p, nvpair_value_int64_array);
    case DATA_TYPE_UINT64_ARRAY: return put_array_of(out, p, nvpair_value_uint64_array);
    case DATA_TYPE_STRING_ARRAY: {
        char **v = nullptr;
        uint_t n = 0;
        nvpair_value_string_array(p, &v, &n);
        out += '[';
        for (uint_t i = 0; i < n; i++) {
            if (i)
                out += ',';
            put_string(out, v[i] != nullptr ? v[i] : "");
        }
        out += ']';
        return;
    }
    // The inner list belongs to the pair and goes away with the outer one, so it is only read
    // here.
    case DATA_TYPE_NVLIST: {
        nvlist_t *l = nullptr;
        nvpair_value_nvlist(p, &l);
        return put_members(out, l);
    }
    case DATA_TYPE_NVLIST_ARRAY: {
        nvlist_t **v = nullptr;
        uint_t n = 0;
        nvpair_value_nvlist_array(p, &v, &n);
        out += '[';
        for (uint_t i = 0; i < n; i++) {
            if (i)
                out += ',';
            put_members(out, v[i]);
        }
        out += ']';
        return;
    }
    // A type without a case still yields a complete member, so the line stays valid JSON and the
    // type name shows what was there.
    default:
        out += "null";
        return;
    }
}

// Writes the pairs in list order as an array of objects, not as one object, so order and types
// survive. A null or empty list gives [].
void put_members(std::string &out, nvlist_t *l)
{
    out += '[';
    bool first = true;
    for (nvpair_t *p = l != nullptr ? nvlist_next_nvpair(l, nullptr) : nullptr; p != nullptr;
         p = nvlist_next_nvpair(l, p)) {
        if (!first)
            out += ',';
        first = false;
        const char *type = plat_nvpair_type_name(nvpair_type(p));
        out += "{\"name\":";
        put_string(out, nvpair_name(p));
        out += ",\"type\":";
        put_string(out, type != nullptr ? type : "unknown");
        out += ",\"value\":";
        put_value(out, p);
        out += '}';
    }
    out += ']';
}

// Builds the whole line, ending in its only line break, before anything is written. The head is
// null for a list that was not found in the pending table.
std::string render(const event_head *head, nvlist_t *event, int flag)
{
    std::string out = "{\"category\":";
    if (head != nullptr) {
        put_string(out, head->category.c_str());
        out += ",\"class\":";
        put_string(out, head->event_class.c_str());
        out += ",\"version\":" + std::to_string(head->version);
        out += ",\"detail\":" + std::to_string(head->detail);
    } else {
        // A list that create did not make: its event has no head.
        out += "null,\"class\":null,\"version\":null,\"detail\":null";
    }
    out += ",\"flag\":" + std::to_string(flag);
    out += ",\"members\":";
    put_members(out, event);
    out += "}\n";
    return out;
}

// One line with one write, to a regular file only and never through a
// final symbolic link (plat::append_file).
void append_line(const std::string &line)
{
    plat::append_file(plat_path("/var/log/sysmon/events.jsonl"), line, 0644);
}

} // namespace

extern "C" nvlist_t *orva_sys_monitor_ereport_create(const char *category, const char *event_class,
                                                     int version, uint64_t detail)
{
    // The texts are tested first because the strings of event_head cannot be built from a null
    // pointer.
    if (category == nullptr || event_class == nullptr || create_fails())
        return nullptr;
    nvlist_t *l = nullptr;
    // With NV_UNIQUE_NAME, adding a name a second time replaces the earlier pair, so a name occurs
    // once among an event's members.
    if (nvlist_alloc(&l, NV_UNIQUE_NAME, 0) != 0)
        return nullptr;
    try {
        pending_table &t = pending();
        std::lock_guard<std::mutex> g(t.lock);
        // The right side is evaluated first, so if copying a text runs out of memory no entry for
        // l is left behind when the list is freed below. Assigning also replaces any entry already
        // stored under the same address.
        t.lists[l] = event_head{category, event_class, version, detail};
    } catch (const std::bad_alloc &) {
        nvlist_free(l);
        return nullptr;
    }
    return l;
}

extern "C" void orva_sys_monitor_ereport_post(nvlist_t *event, int flag)
{
    if (event == nullptr)
        return;
    event_head head;
    bool known = false;
    {
        // The entry must be gone before the list is freed: once freed, its address may be given to
        // a list another thread creates, and a late erase would remove that list's head.
        pending_table &t = pending();
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.lists.find(event);
        if (it != t.lists.end()) {
            head = std::move(it->second);
            t.lists.erase(it);
            known = true;
        }
    }
    try {
        // Runs outside the lock, so a long event or a slow disk does not hold up creates and posts
        // of other threads.
        append_line(render(known ? &head : nullptr, event, flag));
    } catch (const std::bad_alloc &) {
        // The event is lost; the caller goes on unaffected.
    }
    // Reached for known and unknown lists and after a failed rendering alike; the caller must not
    // use the list after posting.
    nvlist_free(event);
}
