// Reading and writing the driver's table. The file is checked whole, like
// every machine description; what a command changes is written back whole
// by temporary file and rename, fault switches included.

#include "hbrm_table.h"

#include "hbrm_io.h"

#include <plat/machine_file.h>
#include <plat_fileio.h>

#include <jansson.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

namespace hbrm_sim {

namespace {

using plat::machine_file_fail;

using plat::json_ptr;

// Turns the JSON table file into a Table and back. Loading goes from load down through group and
// faults to the small readers text, flag and addresses, each given the place it reads, so that an
// error thrown at any depth names the exact member. Those errors are exceptions that stay inside
// this code: load catches them and answers with false and a message. Saving builds the same
// members from the Table, so a saved table loads back with the same groups and switches. The
// command names below serve both directions.
const struct {
    const char *name;
    uint32_t code;
} commands[] = {
    {"register", HBRM_CMD_REGISTER}, {"deregister", HBRM_CMD_DEREGISTER}, {"modify", HBRM_CMD_MODIFY},
    {"status", HBRM_CMD_STATUS},     {"list", HBRM_CMD_LIST},             {"info", HBRM_CMD_INFO},
};

// The limit counts bytes, not characters. Callers with a fixed record slot pass its length less
// one, which keeps room for the ending NUL.
std::string text(const json_t *v, const std::string &at, size_t max)
{
    if (!json_is_string(v))
        machine_file_fail(at, "must be a text");
    // Built with the explicit length, so a NUL inside the text reaches the check below instead of
    // silently cutting the text short.
    std::string s(json_string_value(v), json_string_length(v));
    if (s.empty() || s.size() > max || s.find('\0') != std::string::npos)
        machine_file_fail(at, "must be a text of 1 to " + std::to_string(max) + " bytes");
    return s;
}

bool flag(const json_t *obj, const char *key, const std::string &where)
{
    const json_t *v = json_object_get(obj, key);
    if (v != nullptr && !json_is_boolean(v))
        machine_file_fail(where + "." + key, "must be true or false");
    // An absent member leaves v null, for which json_is_true is false, so a missing switch is off.
    return json_is_true(v);
}

std::vector<std::string> addresses(const json_t *obj, const char *key, const std::string &where)
{
    std::string at = where + "." + key;
    const json_t *a = json_object_get(obj, key);
    if (a == nullptr)
        return {};
    if (!json_is_array(a))
        machine_file_fail(at, "must be an array of addresses");
    std::vector<std::string> out;
    for (size_t i = 0; i < json_array_size(a); i++) {
        std::string item = at + "[" + std::to_string(i) + "]";
        // The text is stored before it is tested; on a bad address the exception discards the
        // whole list, so no partial list is returned.
        out.push_back(text(json_array_get(a, i), item, HBRM_IP_SLOT_LEN - 1));
        if (!ip_address(out.back()))
            machine_file_fail(item, "\"" + out.back() + "\" is no IPv4 or IPv6 address");
    }
    return out;
}

Group group(const json_t *g, const std::string &where)
{
    plat::machine_file_check_members(g, where, {"id", "transType", "localIps", "remoteIps", "active"});
    Group out;
    const json_t *id = json_object_get(g, "id");
    if (id == nullptr)
        machine_file_fail(where + ".id", "is missing");
    out.id = text(id, where + ".id", HBRM_SRG_ID_LEN - 1);
    if (const json_t *t = json_object_get(g, "transType"))
        out.trans_type = plat::machine_file_integer<int32_t>(t, where + ".transType");
    out.local = addresses(g, "localIps", where);
    out.remote = addresses(g, "remoteIps", where);
    out.active = flag(g, "active", where);
    return out;
}

Faults faults(const json_t *f)
{
    Faults out;
    // Without the member, the defaults stand: no busy opens, no denied open and no failing
    // command. A JSON null is not absent and is refused as no object.
    if (f == nullptr)
        return out;
    plat::machine_file_check_members(f, "faults", {"busyOpens", "denyOpen", "failCommand"});
    if (const json_t *b = json_object_get(f, "busyOpens"))
        out.busy_opens = plat::machine_file_integer<uint32_t>(b, "faults.busyOpens");
    out.deny_open = flag(f, "denyOpen", "faults");
    if (const json_t *c = json_object_get(f, "failCommand")) {
        const std::string at = "faults.failCommand";
        plat::machine_file_check_members(c, at, {"cmd", "errno", "hbrmError"});
        FailCommand fc;
        // Without "cmd" the code stays 0, which stands for every command. A name that is given
        // must therefore be known, or a misspelt one would make every command fail.
        if (const json_t *name = json_object_get(c, "cmd")) {
            fc.cmd = command_code(text(name, at + ".cmd", 32));
            if (fc.cmd == 0)
                machine_file_fail(at + ".cmd", "must name a command (register, deregister, modify, status, list, info)");
        }
        const json_t *e = json_object_get(c, "errno");
        if (e == nullptr)
            machine_file_fail(at + ".errno", "is missing");
        fc.error = plat::machine_file_integer<int>(e, at + ".errno");
        // Zero would mean success, so a failing command needs a positive value.
        if (fc.error <= 0)
            machine_file_fail(at + ".errno", "must be an errno value above 0");
        if (const json_t *h = json_object_get(c, "hbrmError"))
            fc.hbrm_error = plat::machine_file_integer<uint32_t>(h, at + ".hbrmError");
        out.fail_command = fc;
    }
    return out;
}

json_t *address_json(const std::vector<std::string> &list)
{
    json_t *a = json_array();
    for (const std::string &s : list)
        json_array_append_new(a, json_string(s.c_str()));
    return a;
}

} // namespace

bool ip_address(const std::string &text)
{
    // Sized for the larger IPv6 form, so either conversion fits; the converted bytes are not used.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The pointer leads into the groups vector, so adding or removing groups can invalidate it.
Group *Table::find(const std::string &id)
{
    for (Group &g : groups)
        if (g.id == id)
            return &g;
    return nullptr;
}

uint32_t command_code(const std::string &name)
{
    for (const auto &c : commands)
        if (name == c.name)
            return c.code;
    return 0;
}

const char *command_name(uint32_t code)
{
    for (const auto &c : commands)
        if (code == c.code)
            return c.name;
    return nullptr;
}

bool load(const std::string &path, Table &table, std::string &why)
{
    // Starts from an empty table, so nothing of the caller's earlier contents survives. After a
    // failure it can still hold the groups read before the bad one.
    table = Table{};
    json_t *raw = nullptr;
    if (int e = plat::load_json(path, &raw, why); e == ENOENT) {
        why.clear();
        return true;
    } else if (e != 0) {
        why = "plat_hbrm: " + path + ": " + why;
        return false;
    }
    // Takes ownership before anything can throw, so the JSON tree is released on every way out.
    json_ptr top(raw);
    try {
        plat::machine_file_check_members(top.get(), "top level", {"groups", "faults"});
        const json_t *groups = json_object_get(top.get(), "groups");
        if (groups != nullptr && !json_is_array(groups))
            machine_file_fail("groups", "must be an array");
        std::set<std::string> ids;
        // An absent "groups" is a null pointer, whose array size is 0, so the loop is skipped.
        for (size_t i = 0; i < json_array_size(groups); i++) {
            std::string where = "groups[" + std::to_string(i) + "]";
            Group g = group(json_array_get(groups, i), where);
            // Ids are the key that find uses, so they must be unique. With "g1" at places 0 and 1,
            // the second insert fails and the message names groups[1].id.
            if (!ids.insert(g.id).second)
                machine_file_fail(where + ".id", "a second group \"" + g.id + "\"");
            table.groups.push_back(std::move(g));
        }
        table.faults = faults(json_object_get(top.get(), "faults"));
    } catch (const plat::machine_file_error &e) {
        why = "plat_hbrm: " + path + ": " + e.what();
        return false;
    }
    return true;
}

int save(const std::string &path, const Table &table)
{
    json_ptr top(json_object());
    json_t *groups = json_array();
    // The top object now owns the array; the plain pointer stays usable for filling it because top
    // outlives the loop.
    json_object_set_new(top.get(), "groups", groups);
    for (const Group &g : table.groups)
        json_array_append_new(groups, json_pack("{s:s, s:i, s:o, s:o, s:b}", "id", g.id.c_str(), "transType",
                                                g.trans_type, "localIps", address_json(g.local), "remoteIps",
                                                address_json(g.remote), "active", g.active));
    const Faults &f = table.faults;
    json_t *faults = json_object();
    // A switch at its default is left out, so a countdown that has reached 0 disappears from the
    // file.
    if (f.busy_opens > 0)
        json_object_set_new(faults, "busyOpens", json_integer(f.busy_opens));
    if (f.deny_open)
        json_object_set_new(faults, "denyOpen", json_true());
    if (f.fail_command) {
        json_t *c = json_object();
        // Code 0 has no name, so "cmd" is omitted, and load reads that back as 0, every command.
        if (const char *name = command_name(f.fail_command->cmd))
            json_object_set_new(c, "cmd", json_string(name));
        json_object_set_new(c, "errno", json_integer(f.fail_command->error));
        json_object_set_new(c, "hbrmError", json_integer(f.fail_command->hbrm_error));
        json_object_set_new(faults, "failCommand", c);
    }
    if (json_object_size(faults) > 0)
        json_object_set_new(top.get(), "faults", faults);
    else
        json_decref(faults);
    return plat::replace_file(path, plat::format_json(top.get()), 0644, true);
}

} // namespace hbrm_sim
