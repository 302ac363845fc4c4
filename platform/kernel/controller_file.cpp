// Reading a module's "controller" from spd.json: the family, register maps
// keyed "0xNN", fault switches, and the settings only its family knows
// (a member of another family is an error, so a description never carries
// a switch that does nothing).

#include "controller_desc.h"

#include <plat/machine_file.h>

#include <cstring>

namespace kern {

namespace {

using plat::machine_file_fail;

// "0xNN" (a register or page number up to max).
int hex_key(const char *key, const std::string &at, int max)
{
    char *end = nullptr;
    // The prefix must be a lower-case "0x" with something after it. Without the key[2] test a bare
    // "0x" would pass as register 0, since strtol turns empty text into 0 and leaves end on the
    // terminator.
    if (strncmp(key, "0x", 2) != 0 || key[2] == '\0')
        machine_file_fail(at, std::string("\"") + key + "\" is no \"0xNN\" register");
    long v = strtol(key + 2, &end, 16);
    // A stray character leaves end short of the terminator ("0x1G" stops at the G), "0x-1" is
    // caught by v < 0, and a number too long for a long comes back as LONG_MAX and so fails v >
    // max.
    if (*end != '\0' || v < 0 || v > max)
        machine_file_fail(at, std::string("\"") + key + "\" lies above 0x" + (max == 0xff ? "FF" : "?"));
    return (int)v;
}

uint8_t byte_value(const json_t *v, const std::string &at)
{
    // A value may be written as text or as a JSON integer: "0x1F" and 31 store the same byte.
    if (json_is_string(v))
        return (uint8_t)hex_key(json_string_value(v), at, 0xff);
    return plat::machine_file_integer<uint8_t>(v, at);
}

register_file register_map(const json_t *obj, const std::string &where)
{
    // Value-initialised, so a register that the object does not name starts as 0.
    register_file regs{};
    if (!json_is_object(obj))
        machine_file_fail(where, "must be an object of \"0xNN\": value");
    const char *key;
    json_t *v;
    // The Jansson macro wants a non-const object; the cast serves the iteration only and nothing
    // is changed through it.
    json_object_foreach(const_cast<json_t *>(obj), key, v) {
        std::string at = where + "." + key;
        // "0x0a" and "0x0A" are two JSON members but one register, so the one the iteration
        // reaches later stays.
        regs[(size_t)hex_key(key, at, 0xff)] = byte_value(v, at);
    }
    return regs;
}

std::set<int> register_list(const json_t *arr, const std::string &where)
{
    // An absent array gives the empty set, which lets callers pass the result of json_object_get
    // straight in. Registers listed twice collapse into one entry.
    std::set<int> out;
    if (arr == nullptr)
        return out;
    if (!json_is_array(arr))
        machine_file_fail(where, "must be an array of \"0xNN\"");
    size_t i;
    const json_t *e;
    json_array_foreach(arr, i, e) {
        std::string at = where + "[" + std::to_string(i) + "]";
        if (!json_is_string(e))
            machine_file_fail(at, "must be \"0xNN\"");
        out.insert(hex_key(json_string_value(e), at, 0xff));
    }
    return out;
}

template <class T> T number(const json_t *obj, const char *key, const std::string &where, T dflt)
{
    // Only an absent member takes the default. A JSON null is a value of its own, not a null
    // pointer, so it goes on to the integer reader.
    const json_t *v = json_object_get(obj, key);
    return v == nullptr ? dflt : plat::machine_file_integer<T>(v, where + "." + key);
}

double real(const json_t *obj, const char *key, const std::string &where, double dflt, double max)
{
    const json_t *v = json_object_get(obj, key);
    if (v == nullptr)
        return dflt;
    // The type test has to stand beside the range test because json_number_value gives 0 for
    // anything that is no number, and 0 lies within the range.
    if (!json_is_number(v) || json_number_value(v) < 0 || json_number_value(v) > max)
        machine_file_fail(where + "." + key, "must be a number from 0 to " + std::to_string((int)max));
    return json_number_value(v);
}

std::vector<uint8_t> hex_bytes(const json_t *v, const std::string &at)
{
    if (!json_is_string(v))
        machine_file_fail(at, "must be a text of hex digits");
    std::string s = json_string_value(v);
    std::vector<uint8_t> out;
    // Two digits make a byte, so 512 digits are 256 bytes, as many as the one-byte address of the
    // model's EEPROM port can reach. An empty text passes and gives an empty vector, which the
    // model treats as no EEPROM.
    if (s.size() % 2 != 0 || s.size() > 512)
        machine_file_fail(at, "must be an even number of hex digits, at most 256 bytes");
    for (size_t i = 0; i < s.size(); i += 2) {
        // strtol needs terminated text, so each pair is copied out: "0aff" becomes the bytes 0x0a
        // and 0xff.
        char pair[3] = {s[i], s[i + 1], '\0'};
        char *end = nullptr;
        long b = strtol(pair, &end, 16);
        if (*end != '\0')
            machine_file_fail(at, "holds a character that is no hex digit");
        out.push_back((uint8_t)b);
    }
    return out;
}

void read_faults(const json_t *f, const std::string &where, controller_desc &c)
{
    // Depends on c.family, which read_controller sets before it calls here. The two command
    // switches are accepted for jesd245 alone, since no other model consults them.
    bool jesd = c.family == "jesd245";
    if (jesd)
        plat::machine_file_check_members(f, where, {"failReads", "failWrites", "failCommands", "stuckCommands"});
    else
        plat::machine_file_check_members(f, where, {"failReads", "failWrites"});
    c.fail_reads = register_list(json_object_get(f, "failReads"), where + ".failReads");
    c.fail_writes = register_list(json_object_get(f, "failWrites"), where + ".failWrites");
    if (jesd) {
        c.fail_commands = register_list(json_object_get(f, "failCommands"), where + ".failCommands");
        c.stuck_commands = register_list(json_object_get(f, "stuckCommands"), where + ".stuckCommands");
    }
}

void read_jesd245(const json_t *obj, const std::string &where, controller_desc &c)
{
    // "registers" is left out on purpose of this list: the jesd245 model works from its pages, so
    // a flat register map would have no effect.
    plat::machine_file_check_members(obj, where,
                                     {"family", "pages", "faults", "readyAfterReads", "pageLagReads", "busyPolls",
                                      "busyMicroseconds", "eeprom"});
    if (const json_t *pages = json_object_get(obj, "pages")) {
        if (!json_is_object(pages))
            machine_file_fail(where + ".pages", "must be an object of \"<page>\": registers");
        const char *key;
        json_t *v;
        json_object_foreach(const_cast<json_t *>(pages), key, v) {
            char *end = nullptr;
            // Base 0 takes the page in decimal or hexadecimal, and a leading 0 means octal: "10",
            // "0x0a" and "012" all name page 10. Such spellings share one map entry, and the later
            // one replaces the whole page.
            long page = strtol(key, &end, 0);
            if (*key == '\0' || *end != '\0' || page < 0 || page > 0xff)
                machine_file_fail(where + ".pages", std::string("\"") + key + "\" is no page number");
            c.pages[(int)page] = register_map(v, where + ".pages." + key);
        }
    }
    c.ready_after_reads = number<uint32_t>(obj, "readyAfterReads", where, 0);
    c.page_lag_reads = number<uint32_t>(obj, "pageLagReads", where, 0);
    c.busy_polls = number<uint32_t>(obj, "busyPolls", where, 0);
    c.busy_us = number<uint32_t>(obj, "busyMicroseconds", where, 0);
    if (const json_t *e = json_object_get(obj, "eeprom"))
        c.eeprom = hex_bytes(e, where + ".eeprom");
}

void read_smart(const json_t *obj, const std::string &where, controller_desc &c)
{
    plat::machine_file_check_members(obj, where, {"family", "registers", "faults", "debugLog", "supercap",
                                                  "eraseBusyReads"});
    if (const json_t *log = json_object_get(obj, "debugLog")) {
        if (!json_is_string(log))
            machine_file_fail(where + ".debugLog", "must be a text");
        // The length is passed along so that a NUL inside the text does not cut the log short.
        c.debug_log.assign(json_string_value(log), json_string_length(log));
    }
    if (const json_t *sc = json_object_get(obj, "supercap")) {
        std::string at = where + ".supercap";
        plat::machine_file_check_members(sc, at, {"registers", "charge", "chargeRate", "armCharge"});
        if (const json_t *regs = json_object_get(sc, "registers"))
            c.supercap = register_map(regs, at + ".registers");
        // These defaults repeat the initialisers in controller_desc, which apply when there is no
        // "supercap" at all; change both together, or an empty object would act differently from a
        // missing one.
        c.charge = real(sc, "charge", at, 100, 100);
        c.charge_rate = real(sc, "chargeRate", at, 0, 1e6);
        c.arm_charge = real(sc, "armCharge", at, 0, 100);
    }
    c.erase_busy_reads = number<uint32_t>(obj, "eraseBusyReads", where, 0);
}

} // namespace

controller_desc read_controller(const json_t *obj, const std::string &where)
{
    if (!json_is_object(obj))
        machine_file_fail(where, "must be an object");
    controller_desc c;
    const json_t *family = json_object_get(obj, "family");
    // A missing family or one that is no string becomes "", which matches no branch below and ends
    // in the error.
    c.family = json_is_string(family) ? json_string_value(family) : "";
    if (c.family == "jesd245")
        read_jesd245(obj, where, c);
    else if (c.family == "smart")
        read_smart(obj, where, c);
    else if (c.family == "agiga" || c.family == "viking")
        plat::machine_file_check_members(obj, where, {"family", "registers", "faults"});
    else
        machine_file_fail(where + ".family", "must be \"agiga\", \"viking\", \"jesd245\" or \"smart\"");
    // Runs after the family's member check, so a family without "registers" has already been
    // refused if it carried one.
    if (const json_t *regs = json_object_get(obj, "registers"))
        c.registers = register_map(regs, where + ".registers");
    if (const json_t *f = json_object_get(obj, "faults"))
        read_faults(f, where + ".faults", c);
    return c;
}

} // namespace kern
