// Reading smbios.json into the structures of a handle. The whole file is
// checked at once, like every machine description: an unknown member, a
// text on a structure type that carries none, a value out of its field's
// range or a second structure with the same handle makes the file
// unusable, with a message naming the file and the place in it.

#include "smbios_impl.h"

#include <plat/machine_file.h>
#include <plat_fileio.h>

#include <jansson.h>

#include <cstring>
#include <memory>
#include <set>

namespace smb {

namespace {

// Turns a JSON description into a Load by parsing it and walking its array of structures with
// helpers that throw at the first bad value. The place is built up as text on the way down, as in
// structures[0].memoryDevice.form, so the helper that fails can name it. At the top, load catches
// the exception and makes it a message; ok is set only after the last structure has passed. The
// limit below counts bytes, not characters, and a text of exactly 1023 bytes is accepted.
constexpr size_t max_text = 1023;

using plat::json_ptr;

using plat::machine_file_fail;

// The members of the seven common texts, in the record's order.
const char *const text_names[] = {"manufacturer", "product", "version", "serial", "asset", "location", "part"};

// An absent member gives nullopt and a present but empty one gives an empty string; the handle
// later reports these as NULL and "".
std::optional<std::string> text(const json_t *obj, const char *key, const std::string &where)
{
    const json_t *v = json_object_get(obj, key);
    if (v == nullptr)
        return std::nullopt;
    std::string at = where + "." + key;
    if (!json_is_string(v))
        machine_file_fail(at, "must be a text");
    // The length is passed along because building from the pointer alone would stop at a NUL, and
    // the check below could then never find one.
    std::string s(json_string_value(v), json_string_length(v));
    if (s.size() > max_text)
        machine_file_fail(at, "longer than " + std::to_string(max_text) + " bytes");
    // Texts are handed out as C strings, so an embedded NUL would cut the text short for the
    // caller.
    if (s.find('\0') != std::string::npos)
        machine_file_fail(at, "holds a NUL byte");
    return s;
}

// An absent member reads as zero. T sets the accepted range: 300 read as uint8_t is refused, not
// cut down to 44.
template <class T> T number(const json_t *obj, const char *key, const std::string &where)
{
    const json_t *v = json_object_get(obj, key);
    return v == nullptr ? T{} : plat::machine_file_integer<T>(v, where + "." + key);
}

MemDevice memory_device(const json_t *md, const std::string &where)
{
    // Runs before any field is read, so a misspelled member is reported instead of leaving its
    // field at zero.
    plat::machine_file_check_members(md, where,
                                     {"twidth", "dwidth", "size", "form", "set", "type", "flags", "speed", "dloc",
                                      "bloc", "rank", "clkspeed", "minvolt", "maxvolt", "confvolt"});
    MemDevice d;
    d.twidth = number<uint32_t>(md, "twidth", where);
    d.dwidth = number<uint32_t>(md, "dwidth", where);
    d.size = number<uint64_t>(md, "size", where);
    d.form = number<uint8_t>(md, "form", where);
    d.set = number<uint8_t>(md, "set", where);
    d.type = number<uint8_t>(md, "type", where);
    d.flags = number<uint32_t>(md, "flags", where);
    d.speed = number<uint32_t>(md, "speed", where);
    d.dloc = text(md, "dloc", where);
    d.bloc = text(md, "bloc", where);
    d.rank = number<uint8_t>(md, "rank", where);
    d.clkspeed = number<uint16_t>(md, "clkspeed", where);
    d.minvolt = number<uint16_t>(md, "minvolt", where);
    d.maxvolt = number<uint16_t>(md, "maxvolt", where);
    d.confvolt = number<uint16_t>(md, "confvolt", where);
    return d;
}

Structure structure(const json_t *obj, const std::string &where)
{
    plat::machine_file_check_members(obj, where,
                                     {"type", "handle", "manufacturer", "product", "version", "serial", "asset",
                                      "location", "part", "memoryDevice"});
    Structure s;
    // Presence is checked first because number reads an absent member as 0, which would pass as a
    // valid type or handle.
    for (const char *key : {"type", "handle"})
        if (json_object_get(obj, key) == nullptr)
            machine_file_fail(where + "." + key, "is missing");
    s.type = number<uint8_t>(obj, "type", where);
    s.handle = number<uint16_t>(obj, "handle", where);
    for (size_t i = 0; i < 7; i++) {
        s.texts[i] = text(obj, text_names[i], where);
        // Needs s.type from above. An empty text counts as present too, so "serial": "" on type 16
        // is refused.
        if (s.texts[i] && !has_common_info(s.type))
            machine_file_fail(where + "." + text_names[i],
                              "a structure of type " + std::to_string(s.type) + " carries no common texts");
    }
    if (const json_t *md = json_object_get(obj, "memoryDevice")) {
        if (s.type != 17)
            machine_file_fail(where + ".memoryDevice", "only a memory device (type 17) has one");
        // An empty object still sets memdev, with every number zero, which differs from having no
        // memoryDevice at all.
        s.memdev = memory_device(md, where + ".memoryDevice");
    }
    return s;
}

} // namespace

// The loader and smbios_info_common share this rule, so the types that may carry texts in the file
// are the ones that can be asked for them.
bool has_common_info(unsigned type)
{
    return type == 1 || type == 2 || type == 3 || type == 4 || type == 17;
}

Load load(const std::string &path)
{
    Load result;
    // The Load returned here has ok false but may already hold structures read before the error,
    // so callers must look at ok first.
    auto failed = [&](const std::string &what) {
        result.message = "libsmbios: " + path + ": " + what;
        return std::move(result);
    };
    json_t *raw = nullptr;
    std::string why;
    if (plat::load_json(path, &raw, why) != 0)
        return failed(why);
    // The json_t pointers taken below are borrowed from this tree, so it has to outlive them.
    json_ptr top(raw);
    try {
        plat::machine_file_check_members(top.get(), "top level", {"failOpen", "structures"});
        const json_t *fail = json_object_get(top.get(), "failOpen");
        if (fail != nullptr && !json_is_boolean(fail))
            machine_file_fail("failOpen", "must be true or false");
        // json_is_true accepts a null pointer, so an absent failOpen reads as false.
        result.fail_open = json_is_true(fail);
        const json_t *list = json_object_get(top.get(), "structures");
        if (list == nullptr)
            machine_file_fail("structures", "is missing");
        if (!json_is_array(list))
            machine_file_fail("structures", "must be an array");
        std::set<unsigned> handles;
        for (size_t i = 0; i < json_array_size(list); i++) {
            std::string where = "structures[" + std::to_string(i) + "]";
            Structure s = structure(json_array_get(list, i), where);
            // insert gives false when the handle is already in the set. Lookups stop at the first
            // match, so a duplicate could never be found by its handle.
            if (!handles.insert(s.handle).second)
                machine_file_fail(where + ".handle", "a second structure with handle " + std::to_string(s.handle));
            result.structures.push_back(std::move(s));
        }
    } catch (const plat::machine_file_error &e) {
        return failed(e.what());
    }
    result.ok = true;
    return result;
}

} // namespace smb
