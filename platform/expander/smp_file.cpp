// Reading the expander file. The whole file is parsed and checked at once:
// a member of the wrong type, an unknown member, a value out of its range
// or a contradiction (two targets of one name, a vacant phy with something
// attached, a reply that is two things at once) makes the whole file
// unusable, with a message that names the file and the place. A format
// error travels as a C++ exception inside this file only; load() turns it
// into its result.

#include "smp_file.h"
#include "smp_passthru.h"

#include <plat/machine_file.h>
#include <plat_fileio.h>
#include <plat_root.h>

#include <jansson.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>

namespace smpfile {

namespace {

using plat::machine_file_code;
using plat::machine_file_each;
using plat::machine_file_fail;
using plat::machine_file_flag;
using plat::machine_file_member_text;
using plat::machine_file_place;
using plat::machine_file_text;

// The numbers go into a three-bit field: discover() puts them in bits 4 to 6 of byte 12, so
// "expander" with reason 5 gives 0x25. read_attached also takes a plain number in place of these
// names.
const std::pair<const char *, uint8_t> device_types[] = {
    {"end device", 1}, {"expander", 2}, {"expander (old)", 3}};
// One bit for each protocol, so a phy can hold several: "ssp" with "smp" is 0x8 | 0x2 = 0xa.
const std::pair<const char *, uint8_t> initiator_names[] = {
    {"ssp", 0x8}, {"stp", 0x4}, {"smp", 0x2}, {"sataHost", 0x1}};
const std::pair<const char *, uint8_t> target_names[] = {
    {"ssp", 0x8}, {"stp", 0x4}, {"smp", 0x2}, {"sataDevice", 0x1}};

// Reads an optional unsigned member. An absent one yields fallback, which is not checked against
// max; a present one must fit T and then max, which may be narrower than T. A "reason" of 16 fits
// uint8_t but fails against a max of 15.
template <class T> T integer(const json_t *obj, const char *key, const std::string &where, T max, T fallback)
{
    const json_t *v = json_object_get(obj, key);
    if (v == nullptr)
        return fallback;
    std::string at = machine_file_place(where, key);
    T n = plat::machine_file_integer<T>(v, at);
    if (n > max)
        machine_file_fail(at, "must be 0 to " + std::to_string(max));
    return n;
}

// A SAS address: sixteen hexadecimal digits.
uint64_t sas_address(const json_t *v, const std::string &at)
{
    // Exactly sixteen digits fill 64 bits, so the conversion below cannot overflow.
    std::string s = machine_file_text(v, at, 16, 16);
    // stoull alone would accept leading blanks, a sign or "0x" and stop quietly at the first other
    // character, so each character is tested first.
    for (char c : s)
        if (!isxdigit((unsigned char)c))
            machine_file_fail(at, "not a SAS address of sixteen hexadecimal digits");
    return std::stoull(s, nullptr, 16);
}

// An identity text: printable ASCII of at most max bytes.
std::string identity(const json_t *obj, const char *key, const std::string &where, size_t max)
{
    std::string s = machine_file_member_text(obj, key, where, 0, max, "");
    // Holds for either signedness of char: a byte from 0x80 up is negative and fails the first
    // test, or is above 0x7e and fails the second.
    for (char c : s)
        if (c < 0x20 || c > 0x7e)
            machine_file_fail(machine_file_place(where, key), "holds a byte that is not printable ASCII");
    return s;
}

// Hexadecimal digit pairs, blanks allowed between the bytes.
std::vector<uint8_t> hex_bytes(const json_t *v, const std::string &at)
{
    std::string s = machine_file_text(v, at, 0, SIZE_MAX);
    std::vector<uint8_t> bytes;
    // The loop steps by one over a blank and by two over a pair, so blanks may stand between bytes
    // but not inside one: "41 10" gives two bytes, "4 1" fails. Empty text gives no bytes, and the
    // ioctl then reports a response length of 0.
    for (size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            i++;
            continue;
        }
        // The length test comes first, so a lone last digit is refused before the character after
        // it is read.
        if (i + 1 >= s.size() || !isxdigit((unsigned char)s[i]) || !isxdigit((unsigned char)s[i + 1]))
            machine_file_fail(at, "not hexadecimal digit pairs");
        bytes.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
        i += 2;
    }
    // Counts the decoded bytes, not the characters of the text.
    if (bytes.size() > SMP_FRAME_MAX)
        machine_file_fail(at, "longer than " + std::to_string(SMP_FRAME_MAX) + " bytes");
    return bytes;
}

// Turns one member of a "faults" object into the rule that answer() applies in the device model.
// Without the member, the default-constructed Reply stands.
Reply reply(const json_t *faults, const char *key, const std::string &where)
{
    Reply r;
    const json_t *v = json_object_get(faults, key);
    if (v == nullptr)
        return r;
    std::string at = machine_file_place(where, key);
    plat::machine_file_check_members(v, at, {"fail", "result", "response"});
    // With unknown members already refused, a count of one means that one of the three is present,
    // so the last branch below can take "response" for granted. An empty object fails here too.
    if (json_object_size(v) != 1)
        machine_file_fail(at, "must hold exactly one of \"fail\", \"result\" and \"response\"");
    if (json_object_get(v, "fail") != nullptr) {
        // "fail": false is refused instead of being read as no fault; leaving the member out says
        // that.
        if (!machine_file_flag(v, "fail", at))
            machine_file_fail(at + ".fail", "must be true");
        r.kind = Reply::not_executed;
    } else if (json_object_get(v, "result") != nullptr) {
        r.kind = Reply::chosen_result;
        r.result = integer<uint8_t>(v, "result", at, 255, 0);
    } else {
        r.kind = Reply::given_bytes;
        r.bytes = hex_bytes(json_object_get(v, "response"), at + ".response");
    }
    return r;
}

// ORs the codes of the listed names together, so neither order nor repetition matters. The array
// reference accepts tables of exactly four entries, which both protocol tables are.
uint8_t protocols(const json_t *obj, const char *key, const std::string &where,
                  const std::pair<const char *, uint8_t> (&table)[4])
{
    uint8_t bits = 0;
    machine_file_each(obj, key, where, [&](const json_t *v, const std::string &at) { bits |= machine_file_code(table, v, at); });
    return bits;
}

Attached read_attached(const json_t *a, const std::string &where)
{
    plat::machine_file_check_members(a, where, {"deviceType", "address", "phy", "reason", "initiator", "target"});
    Attached out;
    const json_t *type = json_object_get(a, "deviceType");
    // A string is looked up by name and anything else must be an integer up to 7, the most that
    // three bits hold. If the member is absent, the default of Attached stays.
    if (json_is_string(type))
        out.device_type = machine_file_code(device_types, type, where + ".deviceType");
    else if (type != nullptr)
        out.device_type = integer<uint8_t>(a, "deviceType", where, 7, 1);
    // Checked after both forms are read. A type of 0 would make DISCOVER report an empty phy that
    // still carries an attached address.
    if (out.device_type == 0)
        machine_file_fail(where + ".deviceType", "0 is nothing attached: leave \"attached\" out");
    const json_t *address = json_object_get(a, "address");
    if (address == nullptr)
        machine_file_fail(where + ".address", "is missing");
    out.address = sas_address(address, where + ".address");
    out.phy = integer<uint8_t>(a, "phy", where, 255, 0);
    // At most 15, because it shares byte 12 of the DISCOVER response with the device type.
    out.reason = integer<uint8_t>(a, "reason", where, 15, 0);
    out.initiator = protocols(a, "initiator", where, initiator_names);
    out.target = protocols(a, "target", where, target_names);
    return out;
}

void read_counters(const json_t *phy, const std::string &where, Phy &p)
{
    const json_t *c = json_object_get(phy, "errorCounters");
    if (c == nullptr)
        return;
    std::string at = where + ".errorCounters";
    plat::machine_file_check_members(c, at, {"invalidDWord", "runningDisparity", "lossOfDWordSync", "phyResetProblem"});
    // The order here is the order on the wire: error_log() writes counter i at byte 12 + 4 * i, so
    // "lossOfDWordSync" lands at byte 20.
    const char *names[] = {"invalidDWord", "runningDisparity", "lossOfDWordSync", "phyResetProblem"};
    for (size_t i = 0; i < 4; i++)
        p.counters[i] = integer<uint32_t>(c, names[i], at, UINT32_MAX, 0);
}

Phy read_phy(const json_t *e, const std::string &where)
{
    plat::machine_file_check_members(e, where, {"vacant", "attached", "reason", "negotiatedLogicalRate",
                                                "negotiatedPhysicalRate", "minimumRate", "maximumRate",
                                                "programmedMinimumRate", "programmedMaximumRate", "errorCounters",
                                                "events", "faults"});
    Phy p;
    p.vacant = machine_file_flag(e, "vacant", where);
    if (const json_t *a = json_object_get(e, "attached")) {
        if (p.vacant)
            machine_file_fail(where + ".attached", "a vacant phy has nothing attached");
        p.attached = read_attached(a, where + ".attached");
    }
    // Depends on "attached" having been read above. It is only the fallback for both negotiated
    // rates; a rate given in the file wins.
    uint8_t negotiated = p.attached ? 11 : 0;
    // This and the rates below are limited to 15 because discover() packs them two to a byte:
    // reason 2 with logical rate 11 makes byte 13 equal 0x2b.
    p.reason = integer<uint8_t>(e, "reason", where, 15, 0);
    p.logical_rate = integer<uint8_t>(e, "negotiatedLogicalRate", where, 15, negotiated);
    p.physical_rate = integer<uint8_t>(e, "negotiatedPhysicalRate", where, 15, negotiated);
    p.minimum_rate = integer<uint8_t>(e, "minimumRate", where, 15, 8);
    p.maximum_rate = integer<uint8_t>(e, "maximumRate", where, 15, 11);
    p.programmed_minimum_rate = integer<uint8_t>(e, "programmedMinimumRate", where, 15, 8);
    p.programmed_maximum_rate = integer<uint8_t>(e, "programmedMaximumRate", where, 15, 11);
    read_counters(e, where, p);
    // Events keep the file's order, which becomes the descriptor order in the response. Only
    // "source" is required; the two numbers fall back to 0.
    machine_file_each(e, "events", where, [&](const json_t *v, const std::string &at) {
        plat::machine_file_check_members(v, at, {"source", "value", "threshold"});
        if (json_object_get(v, "source") == nullptr)
            machine_file_fail(at + ".source", "is missing");
        Event ev;
        ev.source = integer<uint8_t>(v, "source", at, 255, 0);
        ev.value = integer<uint32_t>(v, "value", at, UINT32_MAX, 0);
        ev.threshold = integer<uint32_t>(v, "threshold", at, UINT32_MAX, 0);
        p.events.push_back(ev);
    });
    // The same sum that phy_events() uses for its frame size, a 16-byte head and 12 bytes per
    // event: three events take 52 bytes.
    if ((16 + 12 * p.events.size()) > SMP_FRAME_MAX)
        machine_file_fail(where + ".events", "more events than one response frame holds");
    // These rules are allowed on a vacant phy as well. execute() gives the vacant result only
    // while the rule is to compose, so a "result" of 5 here is answered instead of 22.
    if (const json_t *f = json_object_get(e, "faults")) {
        std::string at = where + ".faults";
        plat::machine_file_check_members(f, at, {"discover", "errorLog", "events"});
        p.discover = reply(f, "discover", at);
        p.error_log = reply(f, "errorLog", at);
        p.phy_events = reply(f, "events", at);
    }
    return p;
}

Target read_target(const json_t *e, const std::string &where)
{
    plat::machine_file_check_members(e, where, {"name", "address", "vendor", "product", "revision",
                                                "componentVendor", "componentId", "componentRevision",
                                                "changeCount", "phys", "faults"});
    Target t;
    t.name = machine_file_member_text(e, "name", where, 1, 255);
    const json_t *address = json_object_get(e, "address");
    if (address == nullptr)
        machine_file_fail(where + ".address", "is missing");
    t.address = sas_address(address, where + ".address");
    // The limits of the four texts equal the field widths in manufacturer_info(), so put_text()
    // pads with blanks but never cuts one short.
    t.vendor = identity(e, "vendor", where, 8);
    t.product = identity(e, "product", where, 16);
    t.revision = identity(e, "revision", where, 4);
    t.component_vendor = identity(e, "componentVendor", where, 8);
    t.component_id = integer<uint16_t>(e, "componentId", where, UINT16_MAX, 0);
    t.component_revision = integer<uint8_t>(e, "componentRevision", where, UINT8_MAX, 0);
    t.change_count = integer<uint16_t>(e, "changeCount", where, UINT16_MAX, 0);
    // A phy's position in the list is its identifier, as execute() indexes the vector with the
    // request's phy byte. A vacant phy therefore needs its own entry; omitting it would renumber
    // those after it.
    machine_file_each(e, "phys", where, [&](const json_t *v, const std::string &at) { t.phys.push_back(read_phy(v, at)); });
    // REPORT GENERAL gives the count in one byte, where 256 would turn into 0.
    if (t.phys.size() > 255)
        machine_file_fail(where + ".phys", "more than 255 phys");
    if (const json_t *f = json_object_get(e, "faults")) {
        std::string at = where + ".faults";
        plat::machine_file_check_members(f, at, {"open", "reportGeneral", "manufacturerInfo"});
        t.fail_open = machine_file_flag(f, "open", at);
        t.report_general = reply(f, "reportGeneral", at);
        t.manufacturer_info = reply(f, "manufacturerInfo", at);
    }
    return t;
}

Machine parse(const json_t *root)
{
    plat::machine_file_check_members(root, "the file", {"faults", "targets"});
    Machine m;
    if (const json_t *f = json_object_get(root, "faults")) {
        plat::machine_file_check_members(f, "faults", {"init"});
        m.fail_init = machine_file_flag(f, "init", "faults");
    }
    // Names must be unique because Machine::target() returns the first match, which would leave a
    // second target of that name unreachable.
    std::set<std::string> names;
    machine_file_each(root, "targets", "", [&](const json_t *v, const std::string &at) {
        Target t = read_target(v, at);
        if (!names.insert(t.name).second)
            machine_file_fail(at + ".name", "a second target named \"" + t.name + "\"");
        // Moved only after the name check, since the message above still reads t.name; the set
        // holds its own copy.
        m.targets.push_back(std::move(t));
    });
    return m;
}

} // namespace

// The pointer refers into the targets vector, so it is good only while this Machine lives and the
// vector is unchanged. expander_open copies the Target for that reason, as its Load ends with the
// call.
const Target *Machine::target(const std::string &name) const
{
    for (const Target &t : targets)
        if (t.name == name)
            return &t;
    return nullptr;
}

// Reads the description anew on each call, so a changed file shows up at the next open while open
// nodes keep their copy. Check error before using machine; message holds the text to print.
Load load(const char *who)
{
    Load out;
    out.error = !plat::load_description(who, plat_machine_file("smp"), parse, &out.machine, &out.message);
    return out;
}

} // namespace smpfile
