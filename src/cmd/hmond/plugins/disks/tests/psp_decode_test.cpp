// The decoder of the SAS protocol-specific port log page on pages built
// field by field: each case's "logParameters" is checked against what
// sg_logs (sg3-utils) reads from the same bytes, and against the errors the
// case must report. Pages are held in buffers of exactly their size, so a
// read past the end fails under the address sanitizer.

#include "disk_decode.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "hmon_test.h"

namespace {

using bytes = std::vector<uint8_t>;

// One event descriptor to be built. Phy::build() spreads it over the first 12 bytes of the
// descriptor: the source in byte 3, the value in bytes 4 to 7 and the threshold in bytes 8 to 11,
// both with the high byte first.
struct Event {
    uint8_t source;
    uint32_t value;
    uint32_t threshold = 0;
};

// One phy descriptor, with defaults that describe a healthy link to an expander, so a case sets
// just the fields it is about. The claimed counts and lengths are kept apart from the real
// contents, which lets a case build a descriptor that contradicts itself.
struct Phy {
    uint8_t id = 0;
    uint64_t address = 0x5000cca2a1b2c002;
    uint64_t attached = 0x500304800a1b2c3f;
    uint8_t type = 2;           // expander
    uint8_t attached_reason = 1, reason = 1, rate = 11;
    uint8_t initiator = 0, target = 0x02; // bits 3 SSP, 2 STP, 1 SMP
    uint8_t attached_phy = 8;
    uint32_t counters[4] = {0, 0, 0, 0};
    uint8_t event_length = 12;
    std::vector<Event> events;
    std::optional<uint8_t> n_events; // claimed count
    int length_delta = 0;            // added to the length byte

    // Lays out 52 fixed bytes followed by the events. With events present, event_length must be at
    // least 12, because bytes up to index 11 of each descriptor are written whatever its length.
    bytes build() const
    {
        bytes d(52, 0);
        d[1] = id;
        // Two fields share each of these bytes, the first in the high half. The defaults give 0x21
        // here (type 2, reason 1) and 0x1b in the next byte (reason 1, rate 11).
        d[4] = (uint8_t)(type << 4 | attached_reason);
        d[5] = (uint8_t)(reason << 4 | rate);
        d[6] = initiator;
        d[7] = target;
        for (int i = 0; i < 8; i++) {
            // Addresses go out high byte first: i = 0 shifts by 56 and i = 7 by 0, so
            // 0x5000cca2a1b2c002 starts with the byte 0x50.
            d[8 + i] = (uint8_t)(address >> (56 - 8 * i));
            d[16 + i] = (uint8_t)(attached >> (56 - 8 * i));
        }
        d[24] = attached_phy;
        for (int c = 0; c < 4; c++)
            for (int i = 0; i < 4; i++)
                d[32 + 4 * c + i] = (uint8_t)(counters[c] >> (24 - 8 * i));
        d[50] = event_length;
        // A count set by the case wins over the real one, while the events appended below stay as
        // they are. That is how a phy claims 200 events and holds three.
        d[51] = n_events.value_or((uint8_t)events.size());
        for (const Event &e : events) {
            // Bytes past the twelfth stay zero, so a longer event_length yields padded
            // descriptors.
            bytes ev(event_length, 0);
            ev[3] = e.source;
            for (int i = 0; i < 4; i++) {
                ev[4 + i] = (uint8_t)(e.value >> (24 - 8 * i));
                ev[8 + i] = (uint8_t)(e.threshold >> (24 - 8 * i));
            }
            d.insert(d.end(), ev.begin(), ev.end());
        }
        // The length byte leaves out the four bytes up to and including itself. Three 12-byte
        // events make 52 + 36 = 88 bytes and a length of 84. It is set last because it depends on
        // the events already appended.
        d[3] = (uint8_t)(d.size() - 4 + length_delta);
        return d;
    }
};

// One log parameter, for one target port. The constructor takes what every case gives; the two
// optional members are set afterwards by a case that wants the header to disagree with the phys.
struct Param {
    Param(uint16_t r, uint8_t g, std::vector<Phy> p) : rtp(r), generation(g), phys(std::move(p)) {}
    uint16_t rtp = 1;
    uint8_t generation = 1;
    std::vector<Phy> phys;
    std::optional<uint8_t> n_phys;
    std::optional<uint8_t> length; // the length byte, else what the phys take

    bytes build() const
    {
        bytes body = {6, 0, generation, n_phys.value_or((uint8_t)phys.size())};
        for (const Phy &p : phys) {
            bytes b = p.build();
            body.insert(body.end(), b.begin(), b.end());
        }
        // The length counts what follows this four-byte header: four bytes of body header plus the
        // phys. It has to fit one byte, so a single phy can carry at most 16 events of 12 bytes: 4
        // + 52 + 192 = 248, while 17 would make 260.
        bytes out = {(uint8_t)(rtp >> 8), (uint8_t)rtp, 0x03, length.value_or((uint8_t)body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

// A page 0x18: its header, then the parameters; truncated to `keep` bytes when given.
bytes page(const std::vector<Param> &params, std::optional<size_t> keep = std::nullopt,
           std::optional<uint16_t> page_length = std::nullopt)
{
    bytes body;
    for (const Param &p : params) {
        bytes b = p.build();
        body.insert(body.end(), b.begin(), b.end());
    }
    // The length is taken from the full body before any cut. With `keep` the header therefore
    // still claims the bytes that are gone, and with `page_length` it can claim fewer than are
    // present.
    uint16_t n = page_length.value_or((uint16_t)body.size());
    bytes out = {0x18, 0x00, (uint8_t)(n >> 8), (uint8_t)n};
    out.insert(out.end(), body.begin(), body.end());
    if (keep)
        out.resize(*keep);
    return out;
}

// Result of one decode. It owns the JSON reference and drops it on destruction, so it is filled
// through a reference and must not be copied, or the same reference would be dropped twice.
struct Decoded {
    json_t *params = nullptr;
    std::vector<std::string> errors; // "<level> <code> <text>"
    ~Decoded() { json_decref(params); }
};

// Reporter callback. The context must be the errors vector of a Decoded, as decode() sets it up;
// level and code are kept as numbers in the text so that a case can compare the whole report as
// one string.
void collect(void *ctx, info_level_t level, int code, const char *text)
{
    static_cast<std::vector<std::string> *>(ctx)->push_back(std::to_string((int)level) + " " + std::to_string(code) +
                                                            " " + text);
}

// Runs the decoder on a private copy that is freed on return, while the JSON in `out` is read
// later. The result must therefore hold no pointer into the page.
void decode(const bytes &p, Decoded &out)
{
    disk_reporter_t r = {collect, nullptr, &out.errors};
    bytes exact(p); // a buffer of exactly the page's size
    out.params = psp_log_json(exact.empty() ? nullptr : exact.data(), exact.size(), 2, &r);
}

std::string dump(json_t *v)
{
    // JSON_ENCODE_ANY lets a value that is neither array nor object be printed too, since this
    // text goes into failure messages about whatever came back.
    char *s = json_dumps(v, JSON_INDENT(1) | JSON_ENCODE_ANY);
    std::string out = s ? s : "(null)";
    free(s);
    return out;
}

// ---- What sg_logs reads -------------------------------------------------

struct SgPhy {
    std::string type, rate, initiator, target;
    uint64_t address = 0, attached = 0;
    std::vector<uint64_t> counters;
    std::vector<std::pair<std::string, uint64_t>> events;
};

struct SgParam {
    int rtp = 0, generation = 0;
    std::vector<SgPhy> phys;
};

// The text behind the first `mark` in the line. An empty result means that the mark is absent or
// that nothing follows it; the parser treats both as no match.
std::string after(const std::string &line, const std::string &mark)
{
    size_t at = line.find(mark);
    return at == std::string::npos ? "" : line.substr(at + mark.size());
}

// Brings an event name from sg_logs to the form used in our JSON: runs of spaces become one space
// and a closing " (us)" is dropped, so "Peak  time (us)" becomes "Peak time".
std::string collapse(std::string s)
{
    std::string out;
    for (char c : s)
        if (!(c == ' ' && !out.empty() && out.back() == ' '))
            out += c;
    for (const char *tail : {" (us)"})
        if (out.size() > strlen(tail) && out.compare(out.size() - strlen(tail), strlen(tail), tail) == 0)
            out.erase(out.size() - strlen(tail));
    return out;
}

std::string sg_logs_path()
{
    std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin";
    // Walks the colon-separated directories in order. For "/a:/b" the first round tests
    // "/a/sg_logs" and moves `at` to 3; the second finds no further colon, tests "/b/sg_logs" and
    // leaves the loop.
    for (size_t at = 0; at <= path.size();) {
        size_t colon = path.find(':', at);
        std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (access((dir + "/sg_logs").c_str(), X_OK) == 0)
            return dir + "/sg_logs";
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    // Records a failure without ending the test; the path returned below only gives the caller
    // something to run.
    ADD_FAILURE() << "sg_logs (sg3-utils) is not installed";
    return "/usr/bin/sg_logs";
}

// Writes the page as hex text, has sg_logs decode it, and rebuilds ports and phys from the printed
// lines. The parser is a small state machine: a port line opens a SgParam, a phy line opens a
// SgPhy in it, and later lines fill the one opened last.
std::vector<SgParam> sg_logs(const bytes &p)
{
    hmon_test::RemoveAtExit page(hmon_test::make_temp_file("psp_page_"));
    const std::string &file = page.path();
    {
        // The inner block closes the stream, and so flushes the file, before sg_logs opens it.
        std::ofstream out(file);
        for (uint8_t b : p) {
            // Two hex digits, a space and the terminating zero.
            char h[4];
            snprintf(h, sizeof(h), "%02x ", b);
            out << h;
        }
        out << "\n";
    }
    // sg3-utils spells the option --inhex; its early versions --in.
    auto [status, text] = hmon_test::run({sg_logs_path(), "--inhex=" + file});
    if (status != 0)
        std::tie(status, text) = hmon_test::run({sg_logs_path(), "--in=" + file});
    // Not an ASSERT, which needs a function returning void. On failure the parser still runs over
    // whatever text there is.
    EXPECT_EQ(status, 0) << text;
    std::vector<SgParam> params;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::string v;
        if (!(v = after(line, "relative target port id = ")).empty()) {
            params.push_back({std::stoi(v), 0, {}});
        } else if (params.empty()) {
            // Headings printed before the first port have nothing to attach to.
            continue;
        } else if (!(v = after(line, "generation code = ")).empty()) {
            params.back().generation = std::stoi(v);
        } else if (!(v = after(line, "phy identifier = ")).empty() && line.find("attached") == std::string::npos) {
            // The marker also occurs within "attached phy identifier = ", so the test above
            // excludes lines with "attached"; otherwise such a line would open a second phy.
            params.back().phys.emplace_back();
        } else if (params.back().phys.empty()) {
            continue;
        } else {
            // The order of the tests below matters. "attached SAS address = " contains "SAS
            // address = " and must be tried first, or the attached address would overwrite the
            // phy's own. Counters and events are told apart by indentation: exactly four spaces
            // for a counter, exactly five for a named event. An unknown source such as "98, val=6"
            // is stored as "source 98" with value 6.
            SgPhy &phy = params.back().phys.back();
            if (!(v = after(line, "attached SAS device type: ")).empty())
                phy.type = v;
            else if (!(v = after(line, "negotiated logical link rate: ")).empty())
                phy.rate = v;
            else if (!(v = after(line, "attached initiator port: ")).empty())
                phy.initiator = v;
            else if (!(v = after(line, "attached target port: ")).empty())
                phy.target = v;
            else if (!(v = after(line, "attached SAS address = ")).empty())
                phy.attached = std::stoull(v, nullptr, 16);
            else if (!(v = after(line, "SAS address = ")).empty())
                phy.address = std::stoull(v, nullptr, 16);
            else if (line.find("count = ") != std::string::npos && line.rfind("    ", 0) == 0 && line[4] != ' ')
                phy.counters.push_back(std::stoull(after(line, " = ")));
            else if (!(v = after(line, "Unknown phy event source: ")).empty())
                phy.events.push_back({"source " + v.substr(0, v.find(',')), std::stoull(after(v, "val="))});
            else if (line.rfind("     ", 0) == 0 && line[5] != ' ' && line.find(": ") != std::string::npos)
                phy.events.push_back({collapse(line.substr(5, line.rfind(": ") - 5)), std::stoull(after(line, ": "))});
        }
    }
    return params;
}

// Renders three of our booleans in the form sg_logs prints, for example "ssp=0 stp=0 smp=1", so
// both sides compare as strings. A missing member reads as 0, the same as false.
std::string bits(json_t *phy, const char *kind)
{
    auto b = [&](const char *proto) {
        std::string name = std::string("attached") + proto + kind + "Port";
        return json_is_true(json_object_get(phy, name.c_str())) ? "1" : "0";
    };
    return std::string("ssp=") + b("SSP") + " stp=" + b("STP") + " smp=" + b("SMP");
}

// Our parameters against sg_logs's reading of the same page (its first two ports).
void agree_with_sg_logs(const bytes &p, json_t *params)
{
    // The tool lists every port of the page, our decoder here at most two, so its list is cut to
    // two before the counts are compared.
    std::vector<SgParam> sg = sg_logs(p);
    std::vector<SgParam> listed;
    for (const SgParam &s : sg)
        if (listed.size() < 2)
            listed.push_back(s);
    // The sizes are asserted, not just expected, because the loops below index both lists in step.
    // A failed ASSERT leaves this function only, not the calling test.
    ASSERT_EQ(json_array_size(params), listed.size()) << dump(params);
    for (size_t i = 0; i < listed.size(); i++) {
        json_t *param = json_array_get(params, i);
        EXPECT_EQ(json_integer_value(json_object_get(param, "RTP")), listed[i].rtp);
        EXPECT_EQ(json_integer_value(json_object_get(param, "generationCode")), listed[i].generation);
        json_t *phys = json_object_get(param, "phys");
        ASSERT_EQ(json_array_size(phys), listed[i].phys.size()) << dump(param);
        for (size_t j = 0; j < listed[i].phys.size(); j++) {
            const SgPhy &s = listed[i].phys[j];
            json_t *phy = json_array_get(phys, j);
            // The two sides word the device type differently. A text from sg_logs that is not in
            // this table is not compared, so a new type needs a row here.
            static const std::pair<const char *, const char *> types[] = {
                {"no device attached", "None"}, {"SAS or SATA device", "SAS/SATA"},
                {"expander device", "Expander"}, {"expander device (fanout)", "Expander (old)"}};
            std::string type = json_string_value(json_object_get(phy, "attachedDeviceType"));
            for (const auto &[sg_text, ours] : types) {
                if (s.type == sg_text) {
                    EXPECT_EQ(type, ours) << s.type;
                }
            }
            char address[20];
            snprintf(address, sizeof(address), "%016" PRIx64, s.address);
            EXPECT_EQ(json_string_value(json_object_get(phy, "address")), std::string(address));
            // With nothing attached our address and rate are null by design, and there is no text
            // to hold against the tool's.
            if (type != "None") {
                snprintf(address, sizeof(address), "%016" PRIx64, s.attached);
                EXPECT_EQ(json_string_value(json_object_get(phy, "attachedAddress")), std::string(address));
                std::string rate = s.rate;
                // Turns "12 Gbps" into "12GBps", the spelling of our JSON. Both steps need their
                // text to be present: std::string throws when find() gives npos as the position.
                rate.erase(rate.find(' '), 1);
                rate.replace(rate.find("Gbps"), 4, "GBps");
                EXPECT_EQ(json_string_value(json_object_get(phy, "negotiatedPhysicalLinkRate")), rate);
            }
            EXPECT_EQ(bits(phy, "Initiator"), s.initiator);
            EXPECT_EQ(bits(phy, "Target"), s.target);
            json_t *c = json_object_get(phy, "errorCounters");
            // Comparing whole vectors checks the number and order of the printed counters as well
            // as their values.
            EXPECT_EQ(s.counters, (std::vector<uint64_t>{
                                      (uint64_t)json_integer_value(json_object_get(c, "invalidDWordCount")),
                                      (uint64_t)json_integer_value(json_object_get(c, "runningDisparityErrorCount")),
                                      (uint64_t)json_integer_value(json_object_get(c, "lossOfDWordSyncCount")),
                                      (uint64_t)json_integer_value(json_object_get(c, "phyResetProblemCount"))}));
            std::vector<std::pair<std::string, uint64_t>> ours;
            size_t k;
            json_t *ev;
            json_array_foreach(json_object_get(phy, "events"), k, ev) {
                std::string name = json_string_value(json_object_get(ev, "name"));
                // The prefix is 16 characters long, and what follows is hexadecimal. "Unknown
                // event 0x62" becomes "source 98", the form the parser gives the tool's unknown
                // sources.
                if (name.rfind("Unknown event 0x", 0) == 0)
                    name = "source " + std::to_string(std::stoul(name.substr(16), nullptr, 16));
                ours.push_back({name, (uint64_t)json_integer_value(json_object_get(ev, "value"))});
            }
            std::vector<std::pair<std::string, uint64_t>> theirs;
            for (const auto &e : s.events)
                if (e.first != "No event") // source 0, which we leave out
                    theirs.push_back(e);
            EXPECT_EQ(ours, theirs);
        }
    }
}

// ---- The cases -----------------------------------------------------------

std::vector<Event> all_sources(size_t from, size_t n)
{
    // The 33 sources that have a name, in bytes, so sizeof below is also their number. Slices of
    // 16, 16 and 1 cover them all.
    static const uint8_t sources[] = {1,  2,  3,  4,  5,  6,  32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42,
                                      43, 44, 45, 46, 64, 65, 66, 67, 68, 69, 80, 81, 82, 96, 97, 99};
    std::vector<Event> out;
    for (size_t i = from; i < from + n && i < sizeof(sources); i++)
        out.push_back({sources[i], (uint32_t)(100 + i), 77}); // below 256: sg_logs reads some peaks as one byte
    return out;
}

// A phy with a different value in each error counter, so that swapped fields show up. The last one
// is the largest 32-bit value and would turn negative if read as signed. With its three events it
// takes 88 bytes, the size the truncation cases count on.
Phy disk_phy(uint8_t id, uint64_t address, uint64_t expander)
{
    Phy p;
    p.id = id;
    p.address = address;
    p.attached = expander;
    p.counters[0] = 3;
    p.counters[1] = 2;
    p.counters[2] = 1;
    p.counters[3] = 0xffffffff;
    p.events = {{1, 3}, {42, 1200}, {44, 20, 1000}};
    return p;
}

// One page and what decoding it must give. The errors are compared as a complete list, so an empty
// list also demands silence.
struct Case {
    const char *name;
    bytes page;
    size_t params;                    // log parameters we list
    std::vector<std::string> errors;  // what is reported
    bool sg = true;                   // whether sg_logs reads the page whole
};

std::vector<Case> cases()
{
    Phy none;
    none.type = 0;
    none.attached = 0;
    none.attached_reason = 4;
    none.rate = 9;
    none.initiator = 0x0e;
    none.target = 0x08;
    Phy odd = disk_phy(0, 0x5000cca2a1b2c002, 0x500304800a1b2c3f);
    // Source 0 must vanish from our list, 98 has no name and must show its number, and 45 is an
    // ordinary event that must survive next to them.
    odd.events = {{0, 5}, {98, 6}, {45, 7, 9}};
    Phy wide = disk_phy(0, 0x5000cca2a1b2c002, 0x500304800a1b2c3f);
    wide.event_length = 16;
    Phy greedy = disk_phy(0, 0x5000cca2a1b2c002, 0x500304800a1b2c3f);
    // At 12 bytes each, 200 events would need 2400 bytes where 36 are present.
    greedy.n_events = 200; // three listed
    Phy a = disk_phy(0, 0x5000cca2a1b2c002, 0x500304800a1b2c3f);
    Phy b = disk_phy(1, 0x5000cca2a1b2c003, 0x500304800a1b2d3f);
    Phy slow = a;
    slow.type = 1;
    slow.rate = 8;
    slow.reason = 9;
    Phy names1 = a, names2 = b, names3 = a;
    // Split over two ports since 16 events are the most that one parameter's length byte can
    // describe.
    names1.events = all_sources(0, 16);
    names2.events = all_sources(16, 16);
    names3.events = all_sources(32, 1);
    names3.type = 3;
    names3.rate = 10;
    // Matched character by character, parentheses included, so a change to the decoder's wording
    // has to be made here too.
    const std::string warn16 = std::to_string((int)INFO_WARN) + " " + std::to_string(EIO) +
                               " Omitting phy events due to size mismatch (16) != 12)";
    auto out_of_range = [](int n) {
        return std::to_string((int)INFO_ERROR) + " " + std::to_string(EIO) + " PHY " + std::to_string(n) +
               " is out of range";
    };
    Param two_phys = {1, 4, {a}};
    // The length byte still covers one phy, 4 + 88 = 92. Phy 1 would begin right at the
    // parameter's end and is reported, while phy 0 stays listed.
    two_phys.n_phys = 2; // the parameter holds one
    Param empty1 = {1, 1, {}}, empty2 = {2, 1, {}};
    // The four body bytes are still written behind the zero length. Neither parameter may be
    // listed, and nothing is reported.
    empty1.length = 0;
    empty2.length = 0;
    // A parameter with one disk_phy takes 8 + 52 + 36 = 96 bytes, so two make a page of 196. The
    // cut to 128 bytes leaves 20 of the second phy's 52: its port is still listed and phy 0
    // reported. A page length of 102 leaves 6 bytes for the second parameter, less than its first
    // 8, and it is dropped without a report although its bytes are in the buffer.
    return {
        {"two target ports", page({{1, 3, {a}}, {2, 3, {b}}}), 2, {}},
        {"three ports, two read", page({{1, 1, {a}}, {2, 1, {b}}, {3, 1, {slow}}}), 2, {}},
        {"every event name", page({{1, 2, {names1}}, {2, 2, {names2}}}), 2, {}},
        {"the last event name and an old expander", page({{1, 2, {names3}}}), 1, {}},
        {"nothing attached", page({{1, 1, {none}}}), 1, {}},
        {"sources 0 and 98", page({{1, 1, {odd}}}), 1, {}},
        {"event length 16", page({{1, 1, {wide}}}), 1, {warn16}, false},
        {"more events claimed than the phy holds", page({{1, 1, {greedy}}}), 1, {}, false},
        {"parameters of length 0", page({empty1, empty2}), 0, {}, false},
        {"more phys claimed than the parameter holds", page({two_phys}), 1, {out_of_range(1)}, false},
        {"a page length beyond the bytes", page({{1, 1, {a}}, {2, 1, {b}}}, 4 + 8 + 52 + 36 + 8 + 20), 2,
         {out_of_range(0)}, false},
        {"a parameter header cut by the page end", page({{1, 1, {a}}, {2, 1, {b}}}, std::nullopt, 8 + 52 + 36 + 6), 1,
         {}, false},
        {"a bare header", page({}, 4), 0, {}, false},
    };
}

TEST(PspDecode, PagesAgainstSgLogs)
{
    for (const Case &c : cases()) {
        // Names the case in each failure message, including those raised inside
        // agree_with_sg_logs().
        SCOPED_TRACE(c.name);
        Decoded d;
        decode(c.page, d);
        ASSERT_NE(d.params, nullptr);
        EXPECT_EQ(json_array_size(d.params), c.params) << dump(d.params);
        EXPECT_EQ(d.errors, c.errors);
        // Pages that contradict themselves are judged by the count and the errors alone.
        if (c.sg)
            agree_with_sg_logs(c.page, d.params);
    }
}

// Pins the exact JSON of one phy. The attached address, reason and rate keep their non-zero
// defaults, so the expected nulls can come only from type 0. Sources 44 and 42 get the same
// threshold, which must appear for the first and be null for the second.
TEST(PspDecode, PhyObjectMembers)
{
    Phy none;
    none.type = 0;
    none.initiator = 0x0a; // SSP and SMP initiator
    none.target = 0x04;    // STP target
    none.events = {{44, 5, 300}, {42, 6, 300}, {2, 0xffffffff}};
    Decoded d;
    decode(page({{7, 9, {none}}}), d);
    json_t *want = json_loads(R"([{"generationCode": 9, "RTP": 7, "nPhys": 1, "phys": [{
        "attachedDeviceType": "None", "attachedReason": null, "reason": "Power on",
        "negotiatedPhysicalLinkRate": null,
        "attachedSSPInitiatorPort": true, "attachedSTPInitiatorPort": false, "attachedSMPInitiatorPort": true,
        "attachedSSPTargetPort": false, "attachedSTPTargetPort": true, "attachedSMPTargetPort": false,
        "address": "5000cca2a1b2c002", "identifier": 0, "attachedAddress": null, "attachedIdentifier": null,
        "errorCounters": {"invalidDWordCount": 0, "runningDisparityErrorCount": 0, "lossOfDWordSyncCount": 0,
                          "phyResetProblemCount": 0},
        "events": [{"name": "Peak transmitted arbitration wait time", "value": 5, "peakDetectorThreshold": 300},
                   {"name": "Connection count", "value": 6, "peakDetectorThreshold": null},
                   {"name": "Running disparity error count", "value": 4294967295, "peakDetectorThreshold": null}]}]}])",
                              0, nullptr);
    EXPECT_TRUE(json_equal(d.params, want)) << dump(d.params);
    // Member order is the contract too.
    char *ours = json_dumps(d.params, JSON_COMPACT), *theirs = json_dumps(want, JSON_COMPACT);
    // json_equal() ignores the order of members, so the compact dumps are compared as text as
    // well.
    EXPECT_STREQ(ours, theirs);
    free(ours);
    free(theirs);
    json_decref(want);
}

// Checks the code-to-text functions mainly at the edges of their ranges, such as link rates 7 and
// 8, then 11 and 12. The reservation functions put the unknown code into the text, in lowercase
// hex: 0xab gives "Unknown 0xab".
TEST(PspDecode, CodeTexts)
{
    struct {
        json_t *(*fn)(uint8_t);
        uint8_t value;
        const char *text;
    } rows[] = {
        {sas_attached_device_type_json, 0, "None"}, {sas_attached_device_type_json, 3, "Expander (old)"},
        {sas_attached_device_type_json, 4, "Unknown"}, {sas_reason_json, 0, "Unknown"},
        {sas_reason_json, 5, "MUX received in logical link 1/0"}, {sas_reason_json, 9, "Expander reduced functionality"},
        {sas_reason_json, 10, "Unknown"}, {sas_link_rate_json, 7, "Unknown"}, {sas_link_rate_json, 8, "1.5GBps"},
        {sas_link_rate_json, 11, "12GBps"}, {sas_link_rate_json, 12, "Unknown"},
        {scsi3_resv_type_json, 0, "Read Shared (obsolete)"}, {scsi3_resv_type_json, 6, "Exclusive Access - Registrants Only"},
        {scsi3_resv_type_json, 7, "Unknown 0x7"}, {scsi3_resv_type_json, 0xab, "Unknown 0xab"},
        {scsi3_resv_scope_json, 2, "Element"}, {scsi3_resv_scope_json, 3, "Unknown 0x3"},
        {nvme_resv_type_json, 0, "Unknown 0x0"}, {nvme_resv_type_json, 6, "Exclusive Access - All Registrants"},
        {nvme_resv_type_json, 7, "Unknown 0x7"},
    };
    for (const auto &r : rows) {
        json_t *v = r.fn(r.value);
        EXPECT_STREQ(json_string_value(v), r.text) << (int)r.value;
        // Each call returns a reference that the caller owns.
        json_decref(v);
    }
}

} // namespace
