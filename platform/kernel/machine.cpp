// Reading spd.json and the module images it names. The whole description
// is read and checked before the kernel uses any of it, so a broken file
// fails the boot with one message naming the file and the place instead of
// giving half a machine.

#include "machine.h"

#include <plat/machine_file.h>

#include <jansson.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "plat_fileio.h"
#include "plat_root.h"

namespace kern {

namespace {

using plat::machine_file_fail;

// Lets a unique_ptr drop the reference to the parsed tree, also when a check throws halfway
// through.
struct json_free {
    void operator()(json_t *j) const { json_decref(j); }
};

// Only a missing key gives the default. A JSON null is a value of its own and is refused like a
// number or a string.
bool boolean(const json_t *obj, const char *key, const std::string &where, bool dflt)
{
    const json_t *v = json_object_get(obj, key);
    if (v == nullptr)
        return dflt;
    if (!json_is_boolean(v))
        machine_file_fail(where + "." + key, "must be true or false");
    return json_is_true(v);
}

// T sets the range that is accepted as well as the result type, so pick it for the values the key
// may hold.
template <class T> T integer(const json_t *obj, const char *key, const std::string &where, T dflt)
{
    const json_t *v = json_object_get(obj, key);
    return v == nullptr ? dflt : plat::machine_file_integer<T>(v, where + "." + key);
}

// NULL means the key is missing. Callers treat that like an empty array, while a value of another
// type fails the boot.
const json_t *array(const json_t *obj, const char *key, const std::string &where)
{
    const json_t *v = json_object_get(obj, key);
    if (v == nullptr)
        return nullptr;
    if (!json_is_array(v))
        machine_file_fail(where + "." + key, "must be an array");
    return v;
}

// Builds the place shown in errors step by step: "sockets" and 1 give "sockets[1]", and a module
// in it becomes "sockets[1].dimms[0]".
std::string item(const std::string &where, size_t i)
{
    return where + "[" + std::to_string(i) + "]";
}

// An image file named relative to platform/, never outside it.
eeprom_image load_image(const std::string &rel, const std::string &at)
{
    // The test looks for two dots anywhere, so a plain name such as "a..b" is refused as well.
    if (rel.empty() || rel[0] == '/' || rel.find("..") != std::string::npos)
        machine_file_fail(at, "must be a path inside platform/ without \"..\"");
    std::string text;
    if (int err = plat::read_file(plat_path("/platform/" + rel), text); err != 0)
        machine_file_fail(at, "platform/" + rel + " cannot be read: " + plat::read_error_text(err));
    return parse_image(text, "platform/" + rel);
}

// A new switch has to be added to the member list here as well as read below.
dimm_faults read_dimm_faults(const json_t *f, const std::string &where)
{
    plat::machine_file_check_members(f, where,
                                     {"nackTransfer", "nackOffset", "failSoftState", "failI2cRegister",
                                      "failMinorNode"});
    dimm_faults d;
    d.nack_transfer = integer<uint32_t>(f, "nackTransfer", where, 0);
    d.nack_offset = integer<int>(f, "nackOffset", where, -1);
    // The cast matters: against the unsigned eeprom_size, -1 would turn into a huge number and the
    // default itself would be refused. So -1 and 0 to 511 pass, and 512 fails.
    if (d.nack_offset < -1 || d.nack_offset >= (int)eeprom_size)
        machine_file_fail(where + ".nackOffset", "must lie in 0..511");
    d.fail_soft_state = boolean(f, "failSoftState", where, false);
    d.fail_i2c_register = boolean(f, "failI2cRegister", where, false);
    d.fail_minor_node = boolean(f, "failMinorNode", where, false);
    return d;
}

// Only "spd" is required. The image is loaded and parsed right here, so a bad image fails the boot
// before a node exists.
dimm_desc read_dimm(const json_t *d, const std::string &where)
{
    plat::machine_file_check_members(d, where, {"spd", "slot", "writeProtected", "faults", "controller"});
    dimm_desc out;
    const json_t *spd = json_object_get(d, "spd");
    // Also false for a NULL pointer, so this one test covers both a missing key and a wrong type.
    if (!json_is_string(spd))
        machine_file_fail(where + ".spd", "must be the image's file name");
    // Copied with its length, so that a NUL inside the name survives to be found by the next
    // check. A plain C string copy would quietly cut the name there and load another file.
    out.spd_file.assign(json_string_value(spd), json_string_length(spd));
    if (out.spd_file.find('\0') != std::string::npos)
        machine_file_fail(where + ".spd", "holds a NUL byte");
    out.image = load_image(out.spd_file, where + ".spd");
    // Presence is tested separately so that any integer, -1 included, can be a real slot number;
    // the default passed here is never used.
    if (json_object_get(d, "slot") != nullptr)
        out.slot = integer<int>(d, "slot", where, -1);
    out.write_protected = boolean(d, "writeProtected", where, true);
    if (const json_t *f = json_object_get(d, "faults"))
        out.faults = read_dimm_faults(f, where + ".faults");
    if (const json_t *c = json_object_get(d, "controller"))
        out.controller = read_controller(c, where + ".controller");
    return out;
}

// A socket without "dimms" is valid: it still gets its node and bus, with no modules behind it.
socket_desc read_socket(const json_t *s, const std::string &where)
{
    plat::machine_file_check_members(s, where, {"dimms", "faults"});
    socket_desc out;
    if (const json_t *f = json_object_get(s, "faults")) {
        plat::machine_file_check_members(f, where + ".faults", {"prologueFailFrom"});
        out.prologue_fail_from = integer<uint32_t>(f, "prologueFailFrom", where + ".faults", 0);
    }
    if (const json_t *dimms = array(s, "dimms", where)) {
        size_t i;
        const json_t *d;
        json_array_foreach(dimms, i, d) out.dimms.push_back(read_dimm(d, item(where + ".dimms", i)));
    }
    return out;
}

// The SMART family's protocol settings: bytes that the driver writes to
// controller registers, so a value outside 0..255 is refused like a
// register value is, instead of reaching the driver to be cut to 8 bits.
bool byte_property(const std::string &name)
{
    return name == "smart-device-mode" || name == "smart-debug-log-access" || name == "smart-unlock-sequence";
}

// For a byte property 255 passes and 256 is refused, while other properties take any int. Both
// come back as int, since property lists hold ints.
int property_element(const json_t *v, const std::string &at, bool bytes)
{
    return bytes ? plat::machine_file_integer<uint8_t>(v, at) : plat::machine_file_integer<int>(v, at);
}

// A single value and a one-element array give the same result: 5 and [5] both become a list
// holding 5. An empty array is refused, so a property that exists has at least one element.
std::vector<int> property_value(const std::string &name, const json_t *v)
{
    const std::string at = "properties." + name;
    const bool bytes = byte_property(name);
    std::vector<int> out;
    if (json_is_array(v)) {
        size_t i;
        const json_t *e;
        json_array_foreach(v, i, e) out.push_back(property_element(e, item(at, i), bytes));
        if (out.empty())
            machine_file_fail(at, "must not be empty");
    } else {
        out.push_back(property_element(v, at, bytes));
    }
    return out;
}

// Copies what it needs out of the JSON tree, so the caller may free the tree afterwards. Errors
// name only the place inside the file; load_machine() adds the file name.
machine_desc read_machine(const json_t *top)
{
    const std::string where = "top level";
    plat::machine_file_check_members(top, where,
                                     {"sockets", "nv_pgcnt", "tunables", "properties", "driverBuild",
                                      "transferCost", "traceFile"});
    machine_desc m;
    m.nv_pgcnt = integer<uint64_t>(top, "nv_pgcnt", where, 0);
    // The record's own initial value serves as the default, so that number is kept in machine.h
    // alone.
    m.transfer_us = integer<uint32_t>(top, "transferCost", where, m.transfer_us);
    if (const json_t *b = json_object_get(top, "driverBuild")) {
        const char *s = json_string_value(b);
        // json_string_value gives NULL for anything that isn't a string, so this test must come
        // before the comparisons.
        if (s == nullptr || (strcmp(s, "release") != 0 && strcmp(s, "debug") != 0))
            machine_file_fail("driverBuild", "must be \"release\" or \"debug\"");
        m.debug_build = strcmp(s, "debug") == 0;
    }
    if (const json_t *t = json_object_get(top, "traceFile")) {
        const char *f = json_string_value(t);
        // The length comparison catches a NUL inside the string: strlen stops at it, while
        // json_string_length counts the whole value.
        if (f == nullptr || f[0] == '\0' || f[0] == '/' || strstr(f, "..") != nullptr ||
            strlen(f) != json_string_length(t))
            machine_file_fail("traceFile", "must be a path inside the machine root without \"..\"");
        m.trace_file = std::string("/") + f;
    }
    const char *key;
    json_t *v;
    if (const json_t *t = json_object_get(top, "tunables")) {
        if (!json_is_object(t))
            machine_file_fail("tunables", "must be an object");
        // The cast is there because the macro takes a non-const object; the loop only reads.
        // Whether the driver has a variable of this name can't be known yet, so set_tunables()
        // checks that once the module is loaded.
        json_object_foreach(const_cast<json_t *>(t), key, v)
            m.tunables.emplace_back(key, plat::machine_file_integer<uint32_t>(v, std::string("tunables.") + key));
    }
    if (const json_t *p = json_object_get(top, "properties")) {
        if (!json_is_object(p))
            machine_file_fail("properties", "must be an object");
        json_object_foreach(const_cast<json_t *>(p), key, v)
            m.properties[key] = property_value(key, v);
    }
    if (const json_t *sockets = array(top, "sockets", where)) {
        size_t i;
        const json_t *s;
        json_array_foreach(sockets, i, s) m.sockets.push_back(read_socket(s, item("sockets", i)));
    }
    return m;
}

// Returns 0 to 15, or -1 for any other character. The cast to unsigned char is needed because
// tolower is undefined for negative values, which bytes above 0x7f can be.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)std::tolower((unsigned char)c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Appends the bytes of one hex token (2 or 4 digits); false when it is none.
bool hex_token(const std::string &tok, std::vector<uint8_t> &out)
{
    if (tok.size() != 2 && tok.size() != 4)
        return false;
    // Bytes keep the order of the text: "1a2b" appends 0x1a and then 0x2b. A bad second half, as
    // in "12zz", leaves the first byte appended, so the caller must give up on false.
    for (size_t i = 0; i < tok.size(); i += 2) {
        int hi = hex_digit(tok[i]), lo = hex_digit(tok[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back((uint8_t)(hi << 4 | lo));
    }
    return true;
}

} // namespace

eeprom_image parse_image(const std::string &text, const std::string &where)
{
    eeprom_image img;
    // Bytes the file doesn't give stay 0xff.
    img.fill(0xff);
    size_t filled = 0, lineno = 0, pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // A last line without a newline takes the rest of the text, and moving pos to the end
        // stops the loop.
        pos = end == std::string::npos ? text.size() : end + 1;
        // Counted before blank lines are skipped, so the number in an error matches the line in
        // the file.
        ++lineno;
        std::string at = where + ":" + std::to_string(lineno);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        size_t colon = line.find(':');
        // At most eight digits keeps the offset within 32 bits, so the sum below can't overflow.
        if (colon == std::string::npos || colon == 0 || colon > 8)
            machine_file_fail(at, "expected \"<hex offset>: <hex bytes>\"");
        size_t offset = 0;
        for (size_t i = 0; i < colon; ++i) {
            int d = hex_digit(line[i]);
            if (d < 0)
                machine_file_fail(at, "bad offset");
            offset = offset * 16 + (size_t)d;
        }
        // Lines must follow each other without gaps or overlaps. After a first line of 16 bytes
        // the next offset has to read 10 in hex; the error shows both numbers in decimal.
        if (offset != filled)
            machine_file_fail(at, "offset " + std::to_string(offset) + " does not follow byte " +
                                      std::to_string(filled));
        // The hex area ends at a double blank (xxd's text column) or the line's end.
        std::string hexarea = line.substr(colon + 1);
        // The search starts at index 1 to skip the blank after the colon, so two blanks there
        // don't end the hex area at once. In " 1122 3344  ascii" it stops after 3344, and the text
        // column is never read as hex.
        size_t text_col = hexarea.find("  ", 1);
        if (text_col != std::string::npos)
            hexarea.resize(text_col);
        std::vector<uint8_t> bytes;
        std::istringstream toks(hexarea);
        std::string tok;
        while (toks >> tok)
            if (!hex_token(tok, bytes))
                machine_file_fail(at, "bad hex bytes \"" + tok + "\"");
        // A line may hold fewer than 16 bytes anywhere in the file, as long as the next offset
        // counts on from it.
        if (bytes.empty() || bytes.size() > 16)
            machine_file_fail(at, "expected 1 to 16 bytes");
        // Tested before the copy, which would otherwise run past the array. A line of 16 bytes at
        // 496 ends exactly at 512 and passes.
        if (filled + bytes.size() > eeprom_size)
            machine_file_fail(at, "image larger than 512 bytes");
        std::copy(bytes.begin(), bytes.end(), img.begin() + (long)filled);
        filled += bytes.size();
    }
    // Catches an empty file or one with only blank lines, which would otherwise pass as an image
    // full of 0xff.
    if (filled == 0)
        machine_file_fail(where, "holds no bytes");
    return img;
}

machine_desc load_machine()
{
    char buf[4096];
    if (plat_machine_file("spd", buf, sizeof buf) == nullptr)
        machine_file_fail("platform/spd.json", "path too long");
    std::string text;
    // Only a file that doesn't exist means a machine without modules. Other read errors fail the
    // boot, so an unreadable description isn't mistaken for an empty machine.
    if (int err = plat::read_file(buf, text); err == ENOENT)
        return machine_desc{};
    else if (err != 0)
        machine_file_fail("platform/spd.json", "cannot be read: " + plat::read_error_text(err));
    json_error_t err;
    // A repeated key is an error instead of the last one winning. NUL characters are let through
    // the parser so that the checks in read_dimm() and read_machine() can refuse them and name the
    // place.
    std::unique_ptr<json_t, json_free> top(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES | JSON_ALLOW_NUL, &err));
    if (!top)
        machine_file_fail("platform/spd.json", "line " + std::to_string(err.line) + ": " + err.text);
    // Only read_machine() is inside the try, because the failures above already name the file and
    // would get the prefix twice.
    try {
        return read_machine(top.get());
    } catch (const plat::machine_file_error &e) {
        throw plat::machine_file_error(std::string("platform/spd.json: ") + e.what());
    }
}

} // namespace kern
