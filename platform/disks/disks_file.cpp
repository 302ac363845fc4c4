// Reading the disks file. Every member is checked (type, range, unknown
// names), attribute lists are checked by building their name-value lists
// once, and byte strings are hexadecimal digit pairs that may be spaced.

#include "disks_file.h"

#include <nvlist_json.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "plat_fileio.h"
#include "plat_root.h"

namespace disks_sim {

namespace {

using plat::machine_file_fail;
using plat::machine_file_place;

// The result is borrowed from obj and must not be released by the caller. It is null when the
// member is missing, while a JSON null in the file is a value and counts as present.
const json_t *member(const json_t *obj, const char *key)
{
    return json_object_get(obj, key);
}

// The fallback stands in only for a missing member. One that is present but unfit goes to the
// integer check and is reported with its place, never replaced quietly.
template <class T> T number(const json_t *obj, const char *key, const std::string &where, T fallback)
{
    const json_t *v = member(obj, key);
    return v == nullptr ? fallback : plat::machine_file_integer<T>(v, machine_file_place(where, key));
}

// Reads one digit at a time and keeps the first of a pair in high, where -1 means that none is
// pending. White space is skipped anywhere, even inside a pair, so "4D 05" and "4 D05" both give
// the bytes 0x4D and 0x05.
bytes hex_bytes(const json_t *v, const std::string &at, size_t max_len)
{
    if (!json_is_string(v))
        machine_file_fail(at, "must be a text of hexadecimal digits");
    bytes out;
    int high = -1;
    for (const char *p = json_string_value(v); *p != '\0'; p++) {
        // The casts matter here and below: the character tests are undefined for negative values,
        // which a plain char can have for text outside ASCII.
        if (isspace((unsigned char)*p))
            continue;
        if (!isxdigit((unsigned char)*p))
            machine_file_fail(at, std::string("holds \"") + *p + "\", not a hexadecimal digit");
        int n = isdigit((unsigned char)*p) ? *p - '0' : tolower((unsigned char)*p) - 'a' + 10;
        if (high < 0) {
            high = n;
            continue;
        }
        // For "4D" high is 4 and n is 13, which makes 0x4D.
        out.push_back((uint8_t)(high << 4 | n));
        high = -1;
    }
    if (high >= 0)
        machine_file_fail(at, "has an odd number of hexadecimal digits");
    // The limit counts bytes, not digits or spaces. Shorter data is accepted, and a caller that
    // needs a fixed size must fill it up itself.
    if (out.size() > max_len)
        machine_file_fail(at, "longer than " + std::to_string(max_len) + " bytes");
    return out;
}

// A reservation key: 16 hexadecimal digits.
uint64_t key_of(const json_t *v, const std::string &at)
{
    if (!json_is_string(v) || json_string_length(v) != 16)
        machine_file_fail(at, "must be 16 hexadecimal digits");
    bytes b = hex_bytes(v, at, 8);
    uint64_t k = 0;
    // The first pair ends up as the most significant byte: "0000000000000102" gives 0x0102, or
    // 258.
    for (uint8_t byte : b)
        k = k << 8 | byte;
    return k;
}

// A typed attribute list, checked by building its name-value list.
plat::json_ptr attribute_list(const json_t *v, const std::string &at)
{
    // A missing list stays null, so it can be told apart from a list that is present but empty.
    if (v == nullptr)
        return nullptr;
    plat::typed_json_rules rules;
    // Built only so that a bad list is reported while the file is loaded; the name-value list is
    // dropped at the end of this function.
    plat::nvlist_ptr check(plat::nvlist_from_typed_json(v, at, rules));
    // v is borrowed from the parsed file, which load_disks releases when it returns. The extra
    // reference keeps the list alive inside the disk record. The cast is needed because
    // json_incref takes a non-const pointer.
    return plat::json_ptr(json_incref(const_cast<json_t *>(v)));
}

descriptor read_descriptor(const json_t *d, const std::string &at)
{
    plat::machine_file_check_members(d, at, {"name", "attributes"});
    descriptor out;
    // The name is optional and may also be given as an empty text. Without it the descriptor keeps
    // its initial name.
    if (member(d, "name") != nullptr)
        out.name = plat::machine_file_text(member(d, "name"), at + ".name", 0, 1023);
    out.attributes = attribute_list(member(d, "attributes"), at + ".attributes");
    return out;
}

std::vector<descriptor> descriptors(const json_t *obj, const char *key, const std::string &where)
{
    std::vector<descriptor> out;
    plat::machine_file_each(obj, key, where,
                            [&](const json_t *e, const std::string &at) { out.push_back(read_descriptor(e, at)); });
    return out;
}

reservations read_reservations(const json_t *r, const std::string &at)
{
    plat::machine_file_check_members(r, at, {"keyGeneration", "keys", "reservationGeneration", "reservations",
                                             "keysReported", "reservationsReported"});
    reservations out;
    out.key_generation = number<uint32_t>(r, "keyGeneration", at, 0);
    out.reservation_generation = number<uint32_t>(r, "reservationGeneration", at, 0);
    plat::machine_file_each(r, "keys", at, [&](const json_t *k, const std::string &p) {
        out.keys.push_back(key_of(k, p));
    });
    plat::machine_file_each(r, "reservations", at, [&](const json_t *d, const std::string &p) {
        plat::machine_file_check_members(d, p, {"key", "type", "scope", "scopeSpecificAddress"});
        reservation res;
        // Tested separately because key_of would also refuse a null value, but with a message
        // about digits instead of saying that the key is missing.
        if (member(d, "key") == nullptr)
            machine_file_fail(p + ".key", "is missing");
        res.key = key_of(member(d, "key"), p + ".key");
        res.type = number<uint8_t>(d, "type", p, 0);
        res.scope = number<uint8_t>(d, "scope", p, 0);
        res.scope_specific_address = number<uint32_t>(d, "scopeSpecificAddress", p, 0);
        out.held.push_back(res);
    });
    // The reported counts are set only when the file gives them, so a given 0 differs from no
    // value at all. They are not compared with the number of keys or reservations listed.
    if (member(r, "keysReported") != nullptr)
        out.keys_reported = number<uint32_t>(r, "keysReported", at, 0);
    if (member(r, "reservationsReported") != nullptr)
        out.reservations_reported = number<uint32_t>(r, "reservationsReported", at, 0);
    return out;
}

nvme_data read_nvme(const json_t *n, const std::string &at)
{
    plat::machine_file_check_members(n, at, {"version", "identifyController", "identifyNamespace", "hostId",
                                             "reservationReport", "unitAddress", "namespaceMinor", "device"});
    nvme_data out;
    if (member(n, "version") != nullptr) {
        std::string v = plat::machine_file_text(member(n, "version"), at + ".version", 3, 11);
        unsigned major = 0, minor = 0;
        char tail = 0;
        // The extra %c catches anything after the second number: "1.4" converts two fields, "1.4x"
        // three and "1" one, and only two are accepted. The limit keeps both numbers within the 16
        // bits they are cast to.
        if (sscanf(v.c_str(), "%u.%u%c", &major, &minor, &tail) != 2 || major > 65535 || minor > 65535)
            machine_file_fail(at + ".version", "must be \"<major>.<minor>\"");
        out.major = (uint16_t)major;
        out.minor = (uint16_t)minor;
    }
    auto page = [&](const char *key, size_t max) {
        const json_t *v = member(n, key);
        return v == nullptr ? bytes() : hex_bytes(v, at + "." + key, max);
    };
    out.identify_controller = page("identifyController", 4096);
    out.identify_namespace = page("identifyNamespace", 4096);
    out.host_id = page("hostId", 8);
    // Allows up to 24 + 24 * 65535 = 1572864 bytes. Unlike the other three byte strings, the
    // report is not filled up, so its length stays as written.
    out.reservation_report = page("reservationReport", 24 + 24 * 65535);
    // Short or missing data is filled with zero bytes to its full size, so a hostId of "01"
    // becomes 01 followed by seven zeros. The limits given to page are the same sizes, so these
    // calls can only lengthen and never cut off.
    out.host_id.resize(8, 0);
    out.identify_controller.resize(4096, 0);
    out.identify_namespace.resize(4096, 0);
    out.unit_address = plat::machine_file_member_text(n, "unitAddress", at, 1, 255, "");
    out.namespace_minor = plat::machine_file_member_text(n, "namespaceMinor", at, 1, 255, "");
    // Set only if the member is present; within it, a missing major or minor number counts as 0.
    if (const json_t *d = member(n, "device")) {
        plat::machine_file_check_members(d, at + ".device", {"major", "minor"});
        out.device = {number<uint32_t>(d, "major", at + ".device", 0), number<uint32_t>(d, "minor", at + ".device", 0)};
    }
    return out;
}

// An errno value given by name or number.
int errno_value(const json_t *v, const std::string &at)
{
    static const std::pair<const char *, int> names[] = {
        {"EIO", EIO},     {"ENXIO", ENXIO},     {"EACCES", EACCES}, {"EINVAL", EINVAL}, {"ENOMEM", ENOMEM},
        {"ENODEV", ENODEV}, {"ENOTTY", ENOTTY}, {"EBUSY", EBUSY},   {"ENOTSUP", ENOTSUP}, {"EPERM", EPERM},
        {"ENOENT", ENOENT}, {"EAGAIN", EAGAIN},
    };
    if (json_is_string(v))
        return plat::machine_file_code(names, v, at);
    // Numbers that have no name in the table are accepted too, as long as they are positive. Zero
    // is refused because read_faults uses it to mean that no fault is set.
    int n = plat::machine_file_integer<int>(v, at);
    if (n <= 0)
        machine_file_fail(at, "must be a positive errno value");
    return n;
}

disk_faults read_faults(const json_t *f, const std::string &at)
{
    disk_faults out;
    // A drive without faults gets the record as it is initially built.
    if (f == nullptr)
        return out;
    plat::machine_file_check_members(f, at, {"associated", "statistics", "open", "ioctls", "scsiStatus",
                                             "checkCondition", "transfer", "alias", "ksname", "controllers",
                                             "controllerAttributes", "attributes", "media"});
    // Gives 0 for a missing member, which cannot be mistaken for a given value because errno_value
    // refuses 0.
    auto err = [&](const char *key) { return member(f, key) ? errno_value(member(f, key), at + "." + key) : 0; };
    out.associated = err("associated");
    out.statistics = err("statistics");
    out.alias = err("alias");
    out.ksname = err("ksname");
    out.controllers = err("controllers");
    out.controller_attributes = err("controllerAttributes");
    out.attributes = err("attributes");
    out.media = err("media");
    out.open = err("open");
    if (const json_t *io = member(f, "ioctls")) {
        if (!json_is_object(io))
            machine_file_fail(at + ".ioctls", "must be an object of ioctl codes");
        const char *code;
        json_t *v;
        // The cast is there because the iteration macro needs a non-const object; the loop itself
        // only reads.
        json_object_foreach(const_cast<json_t *>(io), code, v) {
            char *end = nullptr;
            // Base 0 lets the prefix decide: "0x4D05" and "19717" are the same code, and a leading
            // 0 means octal. If two names give one code, the entry visited last wins.
            unsigned long c = strtoul(code, &end, 0);
            // The empty name needs its own test: strtoul would return 0 with end at the
            // terminator, and it would pass as code 0.
            if (*code == '\0' || *end != '\0' || c > 0xffffffffUL)
                machine_file_fail(at + ".ioctls." + code, "must be named by an ioctl code (\"0x4D05\")");
            out.ioctls[(uint32_t)c] = errno_value(v, at + ".ioctls." + code);
        }
    }
    // Set only when present, so a given status of 0 stays different from no status.
    if (member(f, "scsiStatus") != nullptr)
        out.scsi_status = number<uint8_t>(f, "scsiStatus", at, 0);
    // Only the presence of the member matters here; its elements are read through f below so that
    // errors name their place. Exactly three bytes are required.
    if (const json_t *c = member(f, "checkCondition")) {
        std::vector<uint8_t> sense;
        plat::machine_file_each(f, "checkCondition", at, [&](const json_t *e, const std::string &p) {
            sense.push_back(plat::machine_file_integer<uint8_t>(e, p));
        });
        if (sense.size() != 3)
            machine_file_fail(at + ".checkCondition", "must be [sense key, ASC, ASCQ]");
        (void)c;
        out.check = sense;
    }
    // Missing means 0. Negative values are allowed, and both limits, -65536 and 65536, are still
    // in range.
    out.transfer = number<int64_t>(f, "transfer", at, 0);
    if (out.transfer < -65536 || out.transfer > 65536)
        machine_file_fail(at + ".transfer", "out of range");
    return out;
}

// A path state by name or as its DI_PATH_STATE_ number.
uint32_t path_state(const json_t *v, const std::string &at)
{
    static const std::pair<const char *, uint32_t> names[] = {
        {"unknown", 0}, {"offline", 1}, {"standby", 2}, {"online", 3}, {"fault", 4}};
    if (json_is_string(v))
        return plat::machine_file_code(names, v, at);
    uint32_t n = plat::machine_file_integer<uint32_t>(v, at);
    // 4 is the highest state in the table above, so numbers and names cover the same set.
    if (n > 4)
        machine_file_fail(at, "must be a path state from 0 to 4");
    return n;
}

std::string device_path(const json_t *obj, const char *key, const std::string &at)
{
    // The length is checked first, then the form, so a path that is too long gets a message about
    // its size.
    std::string p = plat::machine_file_member_text(obj, key, at, 2, 255);
    if (!is_device_path(p))
        machine_file_fail(at + "." + key, "must be a device path such as \"/scsi_vhci/disk@g5000cca2a1b2c001\"");
    return p;
}

devinfo_data read_devinfo(const json_t *d, const std::string &at)
{
    plat::machine_file_check_members(d, at, {"path", "paths", "target-port", "minors", "reg"});
    devinfo_data out;
    if (member(d, "path") != nullptr)
        out.path = device_path(d, "path", at);
    plat::machine_file_each(d, "paths", at, [&](const json_t *e, const std::string &p) {
        plat::machine_file_check_members(e, p, {"state", "ses-sas-address"});
        sd_path sp;
        if (member(e, "state") != nullptr)
            sp.state = path_state(member(e, "state"), p + ".state");
        if (member(e, "ses-sas-address") != nullptr)
            sp.sas_address = plat::machine_file_text(member(e, "ses-sas-address"), p + ".ses-sas-address", 0, 255);
        out.paths.push_back(sp);
    });
    if (member(d, "target-port") != nullptr)
        out.target_port = plat::machine_file_text(member(d, "target-port"), at + ".target-port", 0, 255);
    if (member(d, "minors") != nullptr) {
        // A given list replaces whatever the record starts with instead of adding to it. Without
        // the member that initial list stays.
        out.minors.clear();
        plat::machine_file_each(d, "minors", at, [&](const json_t *e, const std::string &p) {
            out.minors.push_back(plat::machine_file_text(e, p, 1, 63));
        });
    }
    if (member(d, "reg") != nullptr) {
        std::vector<int32_t> reg;
        plat::machine_file_each(d, "reg", at, [&](const json_t *e, const std::string &p) {
            // Read as unsigned and stored with the same 32 bits as a signed value, so 4294967295
            // in the file becomes -1.
            reg.push_back((int32_t)plat::machine_file_integer<uint32_t>(e, p));
        });
        out.reg = reg;
    }
    // Paths and a target port describe a node, so they make its path mandatory. For the target
    // port its presence counts, even if its text is empty; minors and reg alone do not require a
    // path.
    if ((!out.paths.empty() || out.target_port) && out.path.empty())
        machine_file_fail(at + ".path", "is missing (the node of its paths and target port)");
    return out;
}

// Fills the disk directly because the log pages and reservations are fields of the disk itself,
// not of a record of their own.
void read_scsi(const json_t *s, const std::string &at, disk &out)
{
    plat::machine_file_check_members(s, at, {"logPages", "reservations"});
    if (const json_t *pages = member(s, "logPages")) {
        if (!json_is_object(pages))
            machine_file_fail(at + ".logPages", "must be an object of page codes");
        const char *code;
        json_t *v;
        json_object_foreach(const_cast<json_t *>(pages), code, v) {
            char *end = nullptr;
            // Always base 16, unlike the ioctl codes: "10" is page 16, and "d", "0d" and "0x0d"
            // all name page 13. The highest page code accepted is 0x3f.
            unsigned long c = strtoul(code, &end, 16);
            if (*code == '\0' || *end != '\0' || c > 0x3f)
                machine_file_fail(at + ".logPages." + code, "must be named by a page code in hexadecimal");
            out.log_pages[(uint8_t)c] = hex_bytes(v, at + ".logPages." + code, 65535 + 4);
        }
    }
    if (const json_t *r = member(s, "reservations"))
        out.resv = read_reservations(r, at + ".reservations");
}

disk read_disk(const json_t *d, const std::string &at)
{
    plat::machine_file_check_members(d, at, {"name", "attributes", "controllers", "paths", "media", "aliases",
                                             "statistics", "temperature", "scsi", "nvme", "rpm", "devinfo", "faults"});
    disk out;
    out.name = plat::machine_file_member_text(d, "name", at, 1, 1023);
    out.drive.name = out.name;
    out.drive.attributes = attribute_list(member(d, "attributes"), at + ".attributes");
    out.controllers = descriptors(d, "controllers", at);
    out.paths = descriptors(d, "paths", at);
    out.media = descriptors(d, "media", at);
    out.aliases = descriptors(d, "aliases", at);
    out.statistics = plat::machine_file_member_text(d, "statistics", at, 1, 30, "");
    out.temperature = attribute_list(member(d, "temperature"), at + ".temperature");
    if (const json_t *s = member(d, "scsi"))
        read_scsi(s, at + ".scsi", out);
    // An empty object counts as no NVMe data. Otherwise read_nvme would return pages full of zeros
    // and the drive would seem to have them.
    if (const json_t *n = member(d, "nvme"); n != nullptr && json_object_size(n) != 0)
        out.nvme = read_nvme(n, at + ".nvme");
    out.rpm = number<uint32_t>(d, "rpm", at, 0);
    if (const json_t *di = member(d, "devinfo"))
        out.devinfo = read_devinfo(di, at + ".devinfo");
    // Called even when the member is missing, since read_faults handles null itself.
    out.faults = read_faults(member(d, "faults"), at + ".faults");
    return out;
}

} // namespace

// Accepts an absolute path whose parts are all non-empty and neither "." nor "..". A colon is
// refused because in device paths it introduces a minor name, as in x@0:admin, and here the node
// itself is meant.
bool is_device_path(const std::string &p)
{
    if (p.size() < 2 || p[0] != '/' || p.find(':') != std::string::npos)
        return false;
    // The condition includes p.size() so that a trailing slash is caught: for "/a/" the second
    // round starts at 3, the size, and finds an empty part. For "/a" from becomes 3, past the size
    // of 2, and the loop ends.
    for (size_t from = 1; from <= p.size();) {
        // For the last part find returns npos, and the minimum turns that into the end of the
        // text.
        size_t end = std::min(p.find('/', from), p.size());
        std::string_view part(p.data() + from, end - from);
        if (part.empty() || part == "." || part == "..")
            return false;
        from = end + 1;
    }
    return true;
}

std::string disks_file_path()
{
    return plat_path("/platform/disks.json");
}

// Returns 1 when a file was loaded, 0 when there is none and -1 when it cannot be used, with the
// reason in why. Only a result of 1 changes out.
int load_disks(disks_file &out, std::string &why)
{
    std::string path = disks_file_path();
    json_t *raw = nullptr;
    std::string reason;
    int err = plat::load_json(path, &raw, reason);
    if (err == ENOENT)
        return 0;
    // Owns the parsed tree until the function returns, also on the error path. The values read
    // from it below are borrowed, except for attribute lists, which take a reference of their own.
    plat::json_ptr root(raw);
    if (err != 0) {
        why = path + ": " + reason;
        return -1;
    }
    try {
        // The file is built up here and moved to out only after every drive has passed, so a fault
        // in the last drive does not leave a half-filled result.
        disks_file file;
        plat::machine_file_check_members(root.get(), "", {"drives", "faults"});
        if (const json_t *f = member(root.get(), "faults")) {
            plat::machine_file_check_members(f, "faults", {"descriptors"});
            if (member(f, "descriptors") != nullptr)
                file.descriptors_fault = errno_value(member(f, "descriptors"), "faults.descriptors");
        }
        std::set<std::string> names, node_paths;
        plat::machine_file_each(root.get(), "drives", "", [&](const json_t *d, const std::string &at) {
            file.drives.push_back(read_disk(d, at));
            // The reference holds only until the next push_back, which may move the drives, so it
            // must not be kept beyond this call.
            const disk &added = file.drives.back();
            // Names must be unique because find_disk returns the first match, and a second drive
            // of that name could never be found.
            if (!names.insert(added.name).second)
                machine_file_fail(at + ".name", "names a drive listed before");
            // Drives without a node path are left out of this test, so several of them may be
            // listed.
            if (added.devinfo && !added.devinfo->path.empty() && !node_paths.insert(added.devinfo->path).second)
                machine_file_fail(at + ".devinfo.path", "names the node of a drive listed before");
        });
        out = std::move(file);
        return 1;
    } catch (const plat::machine_file_error &e) {
        // Failed checks in the readers arrive here as exceptions. They become a message that
        // begins with the file's path, so callers need only look at the result.
        why = path + ": " + e.what();
    } catch (const std::bad_alloc &) {
        why = path + ": out of memory";
    }
    return -1;
}

// Compares the whole name exactly. The pointer leads into file.drives and holds only while that
// list is neither changed nor destroyed; an unknown name gives null.
const disk *find_disk(const disks_file &file, const std::string &name)
{
    for (const disk &d : file.drives)
        if (d.name == name)
            return &d;
    return nullptr;
}

} // namespace disks_sim
