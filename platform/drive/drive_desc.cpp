// Reading the drives file. Every member is checked (type, range, unknown
// names) so a broken description is found at the first open; defaults fill
// what a drive leaves out: SCSI transport, a disk of rotating media, the
// family's usual ComIDs, an MSID and PSID made from the WWN.

#include "drive_desc.h"

#include <plat/machine_file.h>
#include <plat_fileio.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <jansson.h>

#include "plat_root.h"

namespace drive_sim {

namespace {

// Lets a unique_ptr own the parsed root. The pointers json_object_get returns are borrowed from
// that root, so the readers below never release them.
struct json_deleter {
    void operator()(json_t *j) const { json_decref(j); }
};

// Never returns, which is why callers go on after a failed check without an else. current_drives
// catches plat::machine_file_error and hands its text to the caller as why.
[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    plat::machine_file_fail(where, what);
}

// Only an absent member takes the fallback; a JSON null, 0 or 1 is refused like any other wrong
// type.
bool flag(const json_t *obj, const char *key, const std::string &where, bool fallback)
{
    const json_t *v = json_object_get(obj, key);
    if (v == nullptr)
        return fallback;
    if (!json_is_boolean(v))
        fail(where + "." + key, "must be true or false");
    return json_is_true(v);
}

// Callers name T outright, because a plain 0 as fallback would otherwise make it int instead of
// the field's own type.
template <class T> T number(const json_t *obj, const char *key, const std::string &where, T fallback)
{
    const json_t *v = json_object_get(obj, key);
    return v == nullptr ? fallback : plat::machine_file_integer<T>(v, where + "." + key);
}

std::string text(const json_t *obj, const char *key, const std::string &where, bool required)
{
    const json_t *v = json_object_get(obj, key);
    if (v == nullptr) {
        if (required)
            fail(where + "." + key, "is missing");
        // An optional member that is absent and one written as "" look the same to the caller.
        // read_drive accepts that for the transport, where both mean SCSI; secret_text has to tell
        // them apart and looks the member up itself.
        return "";
    }
    if (!json_is_string(v))
        fail(where + "." + key, "must be a text");
    return std::string(json_string_value(v), json_string_length(v));
}

bool valid_ctd(const std::string &s)
{
    if (s.empty() || s.size() > 64)
        return false;
    for (char c : s)
        if (!isalnum((unsigned char)c))
            return false;
    return true;
}

uint64_t parse_wwn(const std::string &s, const std::string &at)
{
    if (s.size() != 16)
        fail(at, "must be 16 hexadecimal digits");
    uint64_t v = 0;
    for (char c : s) {
        if (!isxdigit((unsigned char)c))
            fail(at, "must be 16 hexadecimal digits");
        // Sixteen digits of four bits fill the 64 bits exactly, so no digit is shifted out. The
        // digit "c" becomes 'c' - 'a' + 10 = 12.
        v = v << 4 | (uint64_t)(isdigit((unsigned char)c) ? c - '0' : (tolower(c) - 'a' + 10));
    }
    return v;
}

// A credential given as text: its bytes, 1 to 32 of them.
bytes secret_text(const json_t *obj, const char *key, const std::string &where, const std::string &fallback)
{
    // The fallback serves only when the member is absent. An empty text in the file is refused,
    // not replaced by the made credential.
    std::string s = json_object_get(obj, key) != nullptr ? text(obj, key, where, true) : fallback;
    if (s.empty() || s.size() > 32)
        fail(where + "." + key, "must hold 1 to 32 bytes");
    return bytes(s.begin(), s.end());
}

void read_faults(const json_t *f, const std::string &where, fault_switches &out)
{
    // A new switch needs its name in this list as well as a line below that reads it; a name
    // missing here is refused as unknown.
    plat::machine_file_check_members(f, where,
                                     {"ecomm", "eagain", "eacces", "spBusy", "noSessions", "inquiryNoData",
                                      "comIdBusy", "lockHeldByOther", "strictCdbLength", "discoveryLength",
                                      "compactAtoms", "tryLimit", "sense2C00", "formatPolls", "killAfter",
                                      "vanishAfter", "discoveryFailsAfter", "endSessionsAfter"});
    out.ecomm = number<uint32_t>(f, "ecomm", where, 0);
    out.eagain = number<uint32_t>(f, "eagain", where, 0);
    out.eacces = flag(f, "eacces", where, false);
    out.sp_busy = number<uint32_t>(f, "spBusy", where, 0);
    out.no_sessions = number<uint32_t>(f, "noSessions", where, 0);
    out.inquiry_no_data = flag(f, "inquiryNoData", where, false);
    out.comid_busy = flag(f, "comIdBusy", where, false);
    out.lock_held_by_other = flag(f, "lockHeldByOther", where, false);
    out.strict_cdb_length = flag(f, "strictCdbLength", where, false);
    // Assigned only when the member is present, so a drive without it keeps the field's initial
    // value and not a number chosen here.
    if (json_object_get(f, "discoveryLength") != nullptr)
        out.discovery_length = number<uint32_t>(f, "discoveryLength", where, 0);
    out.compact_atoms = flag(f, "compactAtoms", where, false);
    out.try_limit = number<uint32_t>(f, "tryLimit", where, 0);
    out.sense_2c00 = number<uint32_t>(f, "sense2C00", where, 0);
    out.format_polls = number<uint32_t>(f, "formatPolls", where, 0);
    out.kill_after = number<uint32_t>(f, "killAfter", where, 0);
    out.vanish_after = number<uint32_t>(f, "vanishAfter", where, 0);
    out.discovery_fails_after = number<uint32_t>(f, "discoveryFailsAfter", where, 0);
    out.end_sessions_after = number<uint32_t>(f, "endSessionsAfter", where, 0);
}

void read_comids(const json_t *d, const std::string &where, drive_desc &out)
{
    // The family's usual ComIDs: one Opal ComID at 0x1000, the two
    // Enterprise ComIDs 0x07FE and 0x07FF.
    out.comid_base = out.fam == family::enterprise ? 0x07FE : 0x1000;
    // The defaults depend on out.fam, so the family must be read before this is called. Either
    // member of "comIds" may be left out alone and then keeps its default.
    out.comid_count = out.fam == family::enterprise ? 2 : 1;
    const json_t *c = json_object_get(d, "comIds");
    if (c == nullptr)
        return;
    std::string at = where + ".comIds";
    plat::machine_file_check_members(c, at, {"base", "count"});
    out.comid_base = number<uint16_t>(c, "base", at, out.comid_base);
    out.comid_count = number<uint16_t>(c, "count", at, out.comid_count);
    // The bound holds for Opal alone: the Enterprise default of 0x07FE lies below it.
    if (out.comid_base < 0x0800 && out.fam == family::opal2)
        fail(at + ".base", "must be a dynamic-range ComID (0x0800 or above)");
    if (out.comid_count < 1 || out.comid_count > 2)
        fail(at + ".count", "must be 1 or 2");
}

void read_owned(const json_t *d, const std::string &where, drive_desc &out)
{
    const json_t *o = json_object_get(d, "owned");
    if (o == nullptr)
        return;
    std::string at = where + ".owned";
    plat::machine_file_check_members(o, at, {"pin", "locked"});
    // from_hex also accepts an empty text or one of another even length, so the size is checked
    // too: 64 digits make 32 bytes. The drive counts as owned only once the PIN has passed.
    if (!from_hex(text(o, "pin", at, true), out.owned_pin) || out.owned_pin.size() != 32)
        fail(at + ".pin", "must be 64 hexadecimal digits");
    out.owned = true;
    out.owned_locked = flag(o, "locked", at, false);
}

drive_desc read_drive(const json_t *d, const std::string &where)
{
    plat::machine_file_check_members(d, where,
                                     {"ctd", "transport", "family", "wwn", "ssd", "lockingSupported", "fixed", "msid", "psid",
                                      "comIds", "owned", "latencyMs", "faults"});
    drive_desc out;
    out.ctd = text(d, "ctd", where, true);
    if (!valid_ctd(out.ctd))
        fail(where + ".ctd", "must be 1 to 64 letters and digits");
    std::string t = text(d, "transport", where, false);
    if (t.empty() || t == "scsi")
        out.xport = transport::scsi;
    else if (t == "nvme")
        out.xport = transport::nvme;
    else
        fail(where + ".transport", "must be \"scsi\" or \"nvme\"");
    std::string f = text(d, "family", where, true);
    static const std::map<std::string, family> families = {
        {"opal2", family::opal2}, {"enterprise", family::enterprise}, {"ruby", family::ruby}, {"none", family::none}};
    auto it = families.find(f);
    if (it == families.end())
        fail(where + ".family", "must be \"opal2\", \"enterprise\", \"ruby\" or \"none\"");
    out.fam = it->second;
    out.wwn = parse_wwn(text(d, "wwn", where, true), where + ".wwn");
    out.ssd = flag(d, "ssd", where, false);
    out.locking_supported = flag(d, "lockingSupported", where, true);
    out.fixed = flag(d, "fixed", where, true);
    char made[40];
    // The WWN and its complement, 16 digits each, make 32 characters, the most secret_text allows.
    // WWN 5000000000000001 gives "5000000000000001AFFFFFFFFFFFFFFE".
    snprintf(made, sizeof(made), "%016" PRIX64 "%016" PRIX64, out.wwn, ~out.wwn);
    out.msid = secret_text(d, "msid", where, made);
    // The leading P takes the place of one digit, so the mask drops the WWN's top four bits to
    // keep the text at 32 characters. The product wraps at 64 bits: WWN 5000000000000001 gives
    // "P000000000000001B00000000000001F".
    snprintf(made, sizeof(made), "P%015" PRIX64 "%016" PRIX64, (uint64_t)(out.wwn & 0xfffffffffffffffULL), (uint64_t)(out.wwn * 31));
    out.psid = secret_text(d, "psid", where, made);
    read_comids(d, where, out);
    read_owned(d, where, out);
    out.latency_ms = number<uint32_t>(d, "latencyMs", where, 0);
    if (out.latency_ms > 60000)
        fail(where + ".latencyMs", "must be at most 60000");
    if (const json_t *f = json_object_get(d, "faults"))
        read_faults(f, where + ".faults", out.faults);
    return out;
}

// A text is read as hexadecimal, a JSON number as it stands: "10" means 16, while 10 means 10.
uint32_t read_hostid(const json_t *v, const std::string &at)
{
    if (json_is_string(v)) {
        const char *s = json_string_value(v);
        char *end = nullptr;
        unsigned long long n = strtoull(s, &end, 16);
        // strtoull accepts a leading minus and negates the value, so the sign is refused by
        // itself. A text too long for 64 bits yields the largest value and fails the range test.
        if (*s == '\0' || *s == '-' || *end != '\0' || n > 0xffffffffULL)
            fail(at, "must be a 32-bit hexadecimal text");
        return (uint32_t)n;
    }
    return plat::machine_file_integer<uint32_t>(v, at);
}

void read_file(json_t *root, const std::string &path, drives_file &file)
{
    plat::machine_file_check_members(root, path, {"hostid", "drives"});
    if (const json_t *h = json_object_get(root, "hostid"))
        file.hostid = read_hostid(h, path + ": hostid");
    std::vector<drive_desc> &out = file.drives;
    const json_t *list = json_object_get(root, "drives");
    // An absent list fails here as well, since json_is_array is false for null; an empty array is
    // fine and describes a machine without drives.
    if (!json_is_array(list))
        fail(path + ": drives", "must be an array");
    std::set<std::string> names;
    size_t i;
    json_t *d;
    json_array_foreach(list, i, d) {
        std::string where = path + ": drives[" + std::to_string(i) + "]";
        drive_desc desc = read_drive(d, where);
        // The position in the array becomes the drive's index, which dkioc_info reports as the
        // unit number. Reordering the file therefore renumbers the drives.
        desc.index = (uint32_t)i;
        // Names must be unique because find_drive stops at the first match and would never reach a
        // second drive of that name.
        if (!names.insert(desc.ctd).second)
            fail(where + ".ctd", "names a drive twice");
        out.push_back(std::move(desc));
    }
}

// The text of the drives file read last, and its parse.
struct parsed_file {
    // The lock guards text and file, which change together so that file is always the parse of
    // text. The parse is const and shared: a reader keeps its own snapshot alive while another
    // thread puts a newer one in place.
    std::mutex lock;
    std::string text;
    std::shared_ptr<const drives_file> file;
};

// The drives file as it reads now. It is read at every open of a drive's
// node (the drives of one machine, for every command); the parse of the
// last text read serves while the file holds the same text.
std::shared_ptr<const drives_file> current_drives(std::string &why)
{
    static parsed_file *last_parsed = new parsed_file; // never destroyed: threads may outlive exit()
    parsed_file &p = *last_parsed;
    std::string path = drives_file_path(), text;
    if (int e = plat::read_file(path, text); e != 0) {
        why = path + ":-1: unable to open " + path + ": " + strerror(e); // as jansson words it
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(p.lock);
        // The test for null matters before the first good parse: text is empty then, and an empty
        // drives file would match it and return null without a message. Comparing the whole text
        // notices any edit, however soon it follows the last.
        if (p.file != nullptr && text == p.text)
            return p.file;
    }
    json_error_t err;
    // Without JSON_REJECT_DUPLICATES jansson would let the later of two equal keys win silently.
    // Parsing runs outside the lock, so two threads may parse the same text at once; each gets a
    // valid result.
    std::unique_ptr<json_t, json_deleter> root(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &err));
    if (!root) {
        why = path + ":" + std::to_string(err.line) + ": " + err.text;
        return nullptr;
    }
    auto file = std::make_shared<drives_file>();
    try {
        read_file(root.get(), path, *file);
    } catch (const plat::machine_file_error &e) {
        why = e.what();
        return nullptr;
    }
    // Reached only by a file that parsed and passed its checks. A broken file leaves the cached
    // parse alone, yet its reader gets the error and not the older drives. If a slower thread
    // stores an outdated text here, the next call sees the difference and parses again.
    std::lock_guard<std::mutex> g(p.lock);
    p.text = std::move(text);
    p.file = file;
    return file;
}

} // namespace

std::string drives_file_path()
{
    return plat_path("/platform/drives.json");
}

// Hands out a copy the caller may change freely. On failure out is reset to a default drives_file,
// so nothing from an earlier load remains in it.
bool load_drives_file(drives_file &out, std::string &why)
{
    std::shared_ptr<const drives_file> f = current_drives(why);
    out = f != nullptr ? *f : drives_file();
    return f != nullptr;
}

bool load_drives(std::vector<drive_desc> &out, std::string &why)
{
    std::shared_ptr<const drives_file> f = current_drives(why);
    out = f != nullptr ? f->drives : std::vector<drive_desc>();
    return f != nullptr;
}

// Unlike the two loaders above, this leaves out untouched on failure; why then names either the
// trouble with the file or the drive that was not found.
bool find_drive(const std::string &ctd, drive_desc &out, std::string &why)
{
    std::shared_ptr<const drives_file> f = current_drives(why);
    if (f == nullptr)
        return false;
    for (const auto &d : f->drives)
        if (d.ctd == ctd) {
            out = d;
            return true;
        }
    why = drives_file_path() + ": no drive \"" + ctd + "\"";
    return false;
}

// Two lower-case digits per byte, high half first: the bytes 0x0a 0xff give "0aff", and n = 0
// gives an empty text.
std::string to_hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Takes digits of either case. out is meaningful only on true: an odd length returns before out is
// cleared, and a bad digit leaves the bytes read so far, so "12zz" ends with 0x12 in it. An empty
// text succeeds with no bytes.
bool from_hex(const std::string &text, bytes &out)
{
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        c = (char)tolower((unsigned char)c);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back((uint8_t)(hi << 4 | lo));
    }
    return true;
}

} // namespace drive_sim
