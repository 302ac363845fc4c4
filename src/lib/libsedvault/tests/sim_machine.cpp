// Unit-test support for the library against the simulated drives.

#include "sim_machine.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "drive_model.h"
#include "hmon_test.h"
#include "libsedvault.h"
#include "tcg_change.h"
#include "tcg_debug.h"
#include "tcg_keyfile.h"
#include "tcg_runtime.h"

namespace sv_test {

namespace {

// Initialised before debug_ready, since dynamic initialisation within one file follows the order
// of definition. The helpers here build their paths under this directory.
const std::string &machine = hmon_test::process_machine_root();

// The loader runs the library's set-up for the shared object; the tests link its objects.
const bool debug_ready = (tcg_debug_init(), true);
// Filled by record() and emptied only by record_pauses(); pauses() hands out a reference to it,
// not a copy.
std::vector<uint32_t> recorded;

void record(uint32_t ms)
{
    recorded.push_back(ms);
}

} // namespace

const std::string &root()
{
    return machine;
}

// The removed states and transcripts make counts start afresh for the new machine. A failed
// ASSERT_TRUE returns from this helper only, not from the test that called it.
void set_drives(const std::string &drives, const std::string &hostid)
{
    std::filesystem::remove_all(machine + "/var/sim/drives");
    std::filesystem::remove_all(machine + "/dev");
    std::filesystem::remove_all(machine + "/devices");
    std::filesystem::create_directories(machine + "/platform");
    // Both arguments go in as raw JSON, so a hostid that is a string has to bring its own quotes,
    // as the default does.
    std::string text = "{\"hostid\": " + hostid + ", \"drives\": " + drives + "}\n";
    hmon_test::write_file(machine + "/platform/drives.json", text);
    std::string why;
    ASSERT_TRUE(drive_sim::make_nodes(nullptr, why)) << why;
}

// Nothing is escaped: a quote or backslash in an argument would change the JSON.
std::string drive(const std::string &ctd, const std::string &family, const std::string &wwn, const std::string &more)
{
    return "{\"ctd\": \"" + ctd + "\", \"family\": \"" + family + "\", \"wwn\": \"" + wwn + "\"" + more + "}";
}

// A file that does not load fails the test without ending it and returns null, which at() passes
// through as null.
json_ptr state(const std::string &ctd)
{
    json_error_t err;
    json_ptr j(json_load_file((machine + "/var/sim/drives/" + ctd + ".json").c_str(), 0, &err));
    EXPECT_TRUE(j) << err.text;
    return j;
}

// A missing log gives an empty vector and no failure. A line that does not parse fails the test
// but keeps a null entry, so indexes still match line numbers.
std::vector<json_ptr> transcript(const std::string &ctd)
{
    std::vector<json_ptr> out;
    std::ifstream in(machine + "/var/sim/drives/" + ctd + ".log");
    std::string line;
    while (std::getline(in, line)) {
        json_error_t err;
        json_t *j = json_loads(line.c_str(), 0, &err);
        EXPECT_NE(j, nullptr) << line;
        out.emplace_back(j);
    }
    return out;
}

size_t count_lines(const std::string &ctd, const char *member, const char *text)
{
    size_t n = 0;
    for (const auto &l : transcript(ctd)) {
        json_t *v = json_object_get(l.get(), member);
        // The type check comes first because json_string_value gives null for other types, and a
        // std::string must not be built from null.
        n += json_is_string(v) && std::string(json_string_value(v)) == text;
    }
    return n;
}

// The result is borrowed from j and must not outlive it. A missing key yields null, and the
// remaining steps then stay null.
json_t *at(json_t *j, std::initializer_list<const char *> path)
{
    for (const char *k : path)
        j = json_object_get(j, k);
    return j;
}

std::string hex_member(json_t *j, std::initializer_list<const char *> path)
{
    json_t *v = at(j, path);
    return json_is_string(v) ? json_string_value(v) : "<missing>";
}

// The hook stays installed afterwards; a second call just empties the list.
void record_pauses()
{
    recorded.clear();
    tcg_pause_fn = record;
}

std::vector<uint32_t> &pauses()
{
    return recorded;
}

// Pauses of 130, 190, 250, 310 and 370 add up to 1250.
uint64_t paused_total()
{
    uint64_t t = 0;
    for (uint32_t ms : recorded)
        t += ms;
    return t;
}

// The result is kept in err, not asserted, so a test can also expect a refusal.
handle::handle(const std::string &ctd, bool allow_busy)
{
    err = tcg_init_drive(ctd.c_str(), &drv, allow_busy ? B_TRUE : B_FALSE);
}

handle::~handle()
{
    tcg_fini_drive(drv);
}

// Bytes wrap past 255: a start of 250 gives fa to ff, then 00 onwards.
std::vector<uint8_t> counting_pin(uint8_t start)
{
    std::vector<uint8_t> p(32);
    for (size_t i = 0; i < p.size(); i++)
        p[i] = (uint8_t)(start + i);
    return p;
}

std::string hex(const std::vector<uint8_t> &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// Uses the library's own tcg_get_key, so a comparison shows which key and WWN were used, not that
// the derivation itself is right.
std::vector<uint8_t> pin_of(uint8_t key_start, uint64_t wwn)
{
    std::vector<uint8_t> key = counting_pin(key_start), pin(32);
    tcg_get_key(key.data(), wwn, pin.data());
    return pin;
}

// Removing the etc/diskencryption directory also removes a status cache file left there by an
// earlier test.
void standard_key_file()
{
    std::filesystem::remove_all(machine + "/root");
    std::filesystem::remove_all(machine + "/etc/diskencryption");
    tcg_change change(tcg_change::keys_only); // the key file is written only under the change lock
    ASSERT_TRUE(change.held());
    ASSERT_EQ(tcg_update_key_file(B_FALSE, counting_pin(0).data(), counting_pin(32).data(), nullptr, 0), 0);
}

std::string events()
{
    std::string path = machine + "/var/log/sysmon/events.jsonl";
    return hmon_test::file_exists(path) ? hmon_test::read_file(path) : std::string();
}

// Counts occurrences, not lines: a text found twice in one line counts twice, and overlapping
// matches count too, so "aa" in "aaa" gives 2.
size_t count_events(const std::string &text)
{
    std::string all = events();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        n++;
    return n;
}

void clear_events()
{
    std::filesystem::remove_all(machine + "/var/log/sysmon");
}

status query(const char *ctd)
{
    // Zeroed first, so a flag the call leaves unset reads as B_FALSE.
    status s{};
    s.ret = libsedvault_get_authorization_status(ctd, &s.sup, &s.en, &s.lk);
    return s;
}

// The initialisers save both globals before the body replaces them.
debug_capture::debug_capture() : saved_(tcg_dbg_file), saved_output_(tcg_debug_output)
{
    tcg_dbg_file = open_memstream(&buf_, &len_);
    tcg_debug_output = 1;
}

debug_capture::~debug_capture()
{
    text();
}

std::string debug_capture::text()
{
    if (!done_) {
        done_ = true;
        tcg_debug_output = saved_output_;
        // The memory stream guarantees buf_ and len_ only after a flush or close, so this precedes
        // the copy. The buffer then belongs to us and is freed below; done_ keeps the destructor
        // from doing it all again.
        fclose(tcg_dbg_file);
        tcg_dbg_file = saved_;
        text_.assign(buf_, len_);
        free(buf_);
    }
    return text_;
}

std::vector<uint8_t> packed(const std::function<void(nvlist_t *)> &add)
{
    nvlist_t *nvl = nullptr;
    nvlist_alloc(&nvl, NV_UNIQUE_NAME, 0);
    add(nvl);
    char *buf = nullptr;
    size_t len = 0;
    // With buf null, nvlist_pack allocates the buffer, which is why it is copied out and freed
    // here.
    nvlist_pack(nvl, &buf, &len, NV_ENCODE_NATIVE, 0);
    std::vector<uint8_t> out(buf, buf + len);
    free(buf);
    nvlist_free(nvl);
    return out;
}

} // namespace sv_test
