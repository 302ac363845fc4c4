// Reading the enclosure description into element property lists, and
// rewriting one element's identify state.
//
// An element object's members are its properties under their own names;
// each is checked for its type here, so a snapshot never hands out a list
// that the caller would misread. SAS addresses may be written as texts of
// hexadecimal digits ("0x5000cca2a1b2c002"), the way they are usually
// shown, or as plain integers.

#include "ses_file.h"

#include <plat/machine_file.h>
#include <plat_fileio.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "libses.h"
#include "plat_root.h"

namespace ses {

namespace {

using plat::machine_file_fail;
using plat::machine_file_place;

// Turns a libnvpair error code into an exception, so the readers below need no error returns. Lack
// of memory stays apart from the other codes, which are reported as a fault at the given place in
// the file.
void check(int err, const std::string &at)
{
    if (err == ENOMEM)
        throw std::bad_alloc();
    if (err != 0)
        machine_file_fail(at, "cannot be stored in a name-value list");
}

plat::nvlist_ptr new_list(const std::string &at)
{
    nvlist_t *l = nullptr;
    check(nvlist_alloc(&l, NV_UNIQUE_NAME, 0), at);
    return plat::nvlist_ptr(l);
}

// A JSON integer goes through the common integer reader; a text is checked in full here before it
// is converted.
uint64_t sas_address(const json_t *v, const std::string &at)
{
    if (!json_is_string(v))
        return plat::machine_file_integer<uint64_t>(v, at);
    const char *s = json_string_value(v);
    size_t n = std::strlen(s);
    // The length counts the "0x": 3 to 18 characters leave 1 to 16 digits, at most 64 bits, so the
    // conversion below cannot overflow. "0x5000CCA2A1B2C002" has exactly 18, while "5000c" fails
    // for want of the prefix.
    bool ok = n > 2 && n <= 18 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    for (size_t i = 2; ok && i < n; i++)
        ok = std::isxdigit(static_cast<unsigned char>(s[i])) != 0;
    if (!ok)
        machine_file_fail(at, "must be an integer or a text of 1 to 16 hexadecimal digits after \"0x\"");
    return std::strtoull(s + 2, nullptr, 16);
}

// An array of objects, each read by fn into a list of its own.
template <class Fn> void add_list_array(nvlist_t *l, const json_t *el, const char *key, const std::string &where, Fn fn)
{
    // An absent member adds no entry at all, so a caller can tell "no such array" from an empty
    // one with nvlist_exists().
    if (json_object_get(el, key) == nullptr)
        return;
    // Two vectors, because libnvpair takes an array of plain pointers while something must own the
    // lists. The add copies them, so the owners may free theirs on return, and also when fn throws
    // midway.
    std::vector<plat::nvlist_ptr> held;
    std::vector<nvlist_t *> raw;
    plat::machine_file_each(el, key, where, [&](const json_t *e, const std::string &at) {
        held.push_back(new_list(at));
        fn(held.back().get(), e, at);
        raw.push_back(held.back().get());
    });
    check(nvlist_add_nvlist_array(l, key, raw.data(), static_cast<uint_t>(raw.size())),
          machine_file_place(where, key));
}

// The address is optional: a phy without one becomes an empty list and still keeps its place in
// the array.
void read_phy(nvlist_t *l, const json_t *phy, const std::string &at)
{
    // Refusing unknown members first means that a misspelled name is reported instead of silently
    // read as an absent property.
    plat::machine_file_check_members(phy, at, {SES_SAS_PROP_ADDR});
    if (const json_t *a = json_object_get(phy, SES_SAS_PROP_ADDR))
        check(nvlist_add_uint64(l, SES_SAS_PROP_ADDR, sas_address(a, machine_file_place(at, SES_SAS_PROP_ADDR))), at);
}

// The 8-bit reader enforces the range: a bus of 255 is stored, 256 is refused with the member's
// place. Members left out of a port are left out of its list.
void read_port(nvlist_t *l, const json_t *port, const std::string &at)
{
    plat::machine_file_check_members(port, at, {SES_NVME_PROP_BUS, SES_NVME_PROP_DEVICE, SES_NVME_PROP_FUNCTION});
    for (const char *key : {SES_NVME_PROP_BUS, SES_NVME_PROP_DEVICE, SES_NVME_PROP_FUNCTION})
        if (const json_t *v = json_object_get(port, key))
            check(nvlist_add_uint8(l, key, plat::machine_file_integer<uint8_t>(v, machine_file_place(at, key))), at);
}

plat::nvlist_ptr read_element(const json_t *el, const std::string &where)
{
    plat::machine_file_check_members(el, where,
                                     {SES_PROP_ELEMENT_TYPE, SES_PROP_BAY_NUMBER, SES_SAS_PROP_PHYS,
                                      SES_NVME_PROP_PORTS, SES_PROP_IDENT});
    plat::nvlist_ptr l = new_list(where);
    // The element type is the one required member; the bay number, arrays and identify state may
    // be missing.
    const json_t *type = json_object_get(el, SES_PROP_ELEMENT_TYPE);
    if (type == nullptr)
        machine_file_fail(machine_file_place(where, SES_PROP_ELEMENT_TYPE), "is missing");
    // Read as 8 bits to limit the value to 0 to 255, yet stored as uint64, the type under which
    // callers look it up.
    check(nvlist_add_uint64(l.get(), SES_PROP_ELEMENT_TYPE,
                            plat::machine_file_integer<uint8_t>(type, machine_file_place(where, SES_PROP_ELEMENT_TYPE))),
          where);
    if (const json_t *bay = json_object_get(el, SES_PROP_BAY_NUMBER))
        check(nvlist_add_uint64(l.get(), SES_PROP_BAY_NUMBER,
                                plat::machine_file_integer<uint64_t>(bay, machine_file_place(where, SES_PROP_BAY_NUMBER))),
              where);
    add_list_array(l.get(), el, SES_SAS_PROP_PHYS, where, read_phy);
    add_list_array(l.get(), el, SES_NVME_PROP_PORTS, where, read_port);
    // An absent flag counts as false and is stored all the same, so every element has the property
    // and a lookup on it succeeds.
    bool ident = plat::machine_file_flag(el, SES_PROP_IDENT, where);
    check(nvlist_add_boolean_value(l.get(), SES_PROP_IDENT, ident ? B_TRUE : B_FALSE), where);
    return l;
}

// Order is kept: elements are appended as the array lists them, which makes the vector index equal
// to the index in the file.
enclosure_desc read_enclosure(const json_t *enc, const std::string &where)
{
    plat::machine_file_check_members(enc, where, {"path", "driver", "elements"});
    enclosure_desc out;
    out.path = plat::machine_file_member_text(enc, "path", where, 2, 1023);
    // Lookups compare whole strings with a path whose minor name was cut, so an entry written with
    // ":0" could not match and is refused here.
    if (out.path[0] != '/' || out.path.back() == '/' || out.path.find(':') != std::string::npos)
        machine_file_fail(machine_file_place(where, "path"),
                          "must be a device path below /devices (\"/pci@0,0/...\") without minor name");
    // The number in each row equals the row's position, because the code found is used as an index
    // into this same array. A new driver must keep the two in step.
    static const std::pair<const char *, int> drivers[] = {{"ses", 0}, {"quelta_ses", 1}};
    const json_t *driver = json_object_get(enc, "driver");
    out.driver = driver == nullptr ? "ses"
                                   : drivers[plat::machine_file_code(drivers, driver, machine_file_place(where, "driver"))].first;
    plat::machine_file_each(enc, "elements", where, [&](const json_t *e, const std::string &at) {
        out.elements.push_back(read_element(e, at));
    });
    return out;
}

// Serves both to load the description and, in store_identify(), as the check of a file about to be
// rewritten, so both accept the same files.
description read_description(const json_t *top)
{
    plat::machine_file_check_members(top, "", {"faults", "enclosures"});
    description out;
    // Without this member all three switches keep their default, false.
    if (const json_t *f = json_object_get(top, "faults")) {
        plat::machine_file_check_members(f, "faults", {"open", "snapshot", "control"});
        out.fault.open = plat::machine_file_flag(f, "open", "faults");
        out.fault.snapshot = plat::machine_file_flag(f, "snapshot", "faults");
        out.fault.control = plat::machine_file_flag(f, "control", "faults");
    }
    // Paths must be unique because lookups go by path: find_enclosure() takes the first match and
    // store_identify() the last, which are the same entry only without duplicates.
    std::set<std::string> paths;
    plat::machine_file_each(top, "enclosures", "", [&](const json_t *e, const std::string &at) {
        out.enclosures.push_back(read_enclosure(e, at));
        if (!paths.insert(out.enclosures.back().path).second)
            machine_file_fail(machine_file_place(at, "path"), "names an enclosure listed before");
    });
    return out;
}

// The lock is a file of its own since the description is replaced by rename; a lock on the
// description itself would stay with the old file.
std::string lock_path()
{
    return plat_path("/platform/ses.lock");
}

} // namespace

std::string description_path()
{
    return plat_machine_file("ses");
}

bool load_description(description &out, std::string &why)
{
    std::string message;
    // Takes no lock: a rewrite replaces the file by rename, so a reader gets either the old or the
    // new text whole.
    if (plat::load_description("libses", description_path(), read_description, &out, &message))
        return true;
    // The message's "libses: " is for standard error; the caller adds its own.
    why = message.substr(std::strlen("libses: "));
    return false;
}

int store_identify(const std::string &path, size_t index, bool on, std::string &why)
{
    std::string file = description_path();
    // Taken before the read and kept until the function returns, so two controls cannot both start
    // from the same old text and lose one change. The wait is bounded, and a lock not obtained in
    // time ends the call with its error.
    plat::file_lock lock(lock_path(), plat::lock_wait_ms);
    if (lock.error() != 0) {
        why = lock_path() + ": " + std::strerror(lock.error());
        return lock.error();
    }
    json_t *raw = nullptr;
    if (int err = plat::load_json(file, &raw, why); err != 0) {
        why = file + ": " + why;
        return err;
    }
    plat::json_ptr top(raw);
    try {
        // The result is discarded; only the checks are wanted. They guarantee that each enclosure
        // has a text path, without which the comparison below would be handed a null pointer.
        read_description(top.get());
    } catch (const plat::machine_file_error &e) {
        why = file + ": " + e.what();
        return EINVAL;
    }
    // Borrowed from the parsed document, and null when no enclosure has the path any more.
    json_t *elements = nullptr;
    size_t i;
    json_t *enc;
    json_array_foreach(json_object_get(top.get(), "enclosures"), i, enc) {
        if (path == json_string_value(json_object_get(enc, "path")))
            elements = json_object_get(enc, "elements");
    }
    // Jansson returns null both for a null array and for an index past the end, so this one test
    // covers a vanished enclosure, one without elements and a shortened list.
    json_t *el = json_array_get(elements, index);
    if (el == nullptr) {
        why = file + ": no longer holds element " + std::to_string(index) + " of the enclosure " + path;
        return ENOENT;
    }
    // Changes the element inside the parsed document, adding the member or replacing it. The
    // document itself is then written, not a rebuilt description, so all other members go back
    // with their values.
    if (json_object_set_new(el, SES_PROP_IDENT, json_boolean(on)) != 0)
        throw std::bad_alloc();
    if (int err = plat::replace_file(file, plat::format_json(top.get()), 0644, true); err != 0) {
        why = file + ": " + std::strerror(err);
        return err;
    }
    return 0;
}

} // namespace ses
