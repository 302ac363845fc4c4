// Reading the topology file into a snapshot tree. The whole file is parsed
// and checked at once: a member of the wrong type, an unknown member, a
// value out of its range, two nodes with the same FMRI or a facility node
// that contradicts its place makes the whole file unusable, with a message
// that names the file and the place in it, so a broken machine description
// shows up as one clear error instead of as an odd tree. A format error
// travels as a C++ exception inside this file only; load() turns it into
// an ETOPO code.

#include "topo_impl.h"

#include <plat/machine_file.h>

#include <jansson.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <tuple>
#include <type_traits>

namespace topo {

namespace {

constexpr size_t max_text = 1023;

using FormatError = plat::machine_file_error;

[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    plat::machine_file_fail(where, what);
}

struct JsonFree {
    void operator()(json_t *j) const { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, JsonFree>;

// A failed add to a list: out of memory, or a value the list refuses.
void stored(int rc, const std::string &where)
{
    if (rc == ENOMEM)
        throw std::bad_alloc();
    if (rc != 0)
        fail(where, std::string("cannot be stored: ") + std::strerror(rc));
}

template <class T> T *checked(T *p)
{
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

nvl_ptr list(bool unique)
{
    nvl_ptr l = new_list(unique);
    checked(l.get());
    return l;
}

void check_members(const json_t *obj, const std::string &where, std::initializer_list<const char *> allowed)
{
    plat::machine_file_check_members(obj, where, allowed);
}

std::string text_value(const json_t *v, const std::string &at)
{
    if (!json_is_string(v))
        fail(at, "must be a text");
    std::string s(json_string_value(v), json_string_length(v));
    if (s.size() > max_text)
        fail(at, "longer than " + std::to_string(max_text) + " bytes");
    if (s.find('\0') != std::string::npos)
        fail(at, "holds a NUL byte");
    return s;
}

std::optional<std::string> text(const json_t *obj, const char *key, const std::string &where, bool required)
{
    const json_t *v = json_object_get(obj, key);
    if (v == nullptr) {
        if (required)
            fail(where + "." + key, "is missing");
        return std::nullopt;
    }
    return text_value(v, where + "." + key);
}

bool flag(const json_t *obj, const char *key, const std::string &where)
{
    const json_t *v = json_object_get(obj, key);
    if (v == nullptr)
        return false;
    if (!json_is_boolean(v))
        fail(where + "." + key, "must be true or false");
    return json_is_true(v);
}

// An integer within the range of T; a decimal text is accepted too, for
// unsigned 64-bit values above the range of a JSON integer.
template <class T> T integer(const json_t *v, const std::string &at)
{
    return plat::machine_file_integer<T>(v, at);
}

double real(const json_t *v, const std::string &at)
{
    if (!json_is_number(v))
        fail(at, "must be a number");
    return json_number_value(v);
}

bool boolean(const json_t *v, const std::string &at)
{
    if (!json_is_boolean(v))
        fail(at, "must be true or false");
    return json_is_true(v);
}

const json_t *array(const json_t *v, const std::string &at)
{
    if (!json_is_array(v))
        fail(at, "must be an array");
    return v;
}

std::string item(const std::string &where, size_t i)
{
    return where + "[" + std::to_string(i) + "]";
}

class Builder {
public:
    std::unique_ptr<Tree> build(const json_t *top)
    {
        check_members(top, "top level", {"authority", "faults", "recordHolds", "hc"});
        auto tree = std::make_unique<Tree>();
        authority(json_object_get(top, "authority"));
        tree->faults = faults(json_object_get(top, "faults"));
        tree->record_holds = flag(top, "recordHolds", "top level");
        const json_t *hc = json_object_get(top, "hc");
        if (hc == nullptr)
            fail("hc", "is missing");
        array(hc, "hc");
        tree->root = std::make_unique<topo_node>();
        tree->root->name = FM_FMRI_SCHEME_HC;
        for (size_t i = 0; i < json_array_size(hc); i++)
            node(json_array_get(hc, i), item("hc", i), tree->root.get(), {});
        return tree;
    }

private:
    Pairs authority_;
    std::set<std::string> fmris_;

    void authority(const json_t *auth)
    {
        if (auth == nullptr)
            return;
        if (!json_is_object(auth))
            fail("authority", "must be an object");
        const char *key;
        json_t *value;
        json_object_foreach(const_cast<json_t *>(auth), key, value) {
            if (*key == '\0')
                fail("authority", "a member has an empty name");
            authority_.emplace_back(key, text_value(value, std::string("authority.") + key));
        }
    }

    static Faults faults(const json_t *f)
    {
        Faults out;
        if (f == nullptr)
            return out;
        check_members(f, "faults", {"open", "snapshot", "walk"});
        out.open = flag(f, "open", "faults");
        out.snapshot = flag(f, "snapshot", "faults");
        std::optional<std::string> walk = text(f, "walk", "faults", false);
        if (walk && *walk == "init")
            out.walk = WalkFault::Init;
        else if (walk && *walk == "step")
            out.walk = WalkFault::Step;
        else if (walk && *walk != "none")
            fail("faults.walk", "must be \"none\", \"init\" or \"step\"");
        return out;
    }

    void node(const json_t *obj, const std::string &where, topo_node *parent, const Pairs &parent_path)
    {
        check_members(obj, where, {"name", "instance", "label", "serial", "part", "revision", "facility",
                                   "propertyGroups", "faults", "children"});
        auto n = std::make_unique<topo_node>();
        n->parent = parent;
        n->name = *text(obj, "name", where, true);
        if (n->name.empty())
            fail(where + ".name", "is empty");
        if (const json_t *inst = json_object_get(obj, "instance"))
            n->instance = integer<int32_t>(inst, where + ".instance");
        if (n->instance < 0)
            fail(where + ".instance", "must not be negative");
        n->label = text(obj, "label", where, false);

        std::optional<std::string> fac = text(obj, "facility", where, false);
        Pairs path = parent_path;
        if (fac) {
            if (*fac != TOPO_FAC_TYPE_SENSOR && *fac != TOPO_FAC_TYPE_INDICATOR)
                fail(where + ".facility", "must be \"sensor\" or \"indicator\"");
            if (parent->resource == nullptr)
                fail(where, "a facility node must belong to a node, not stand at the top");
            for (const char *k : {"instance", "serial", "part", "revision", "children"})
                if (json_object_get(obj, k) != nullptr)
                    fail(where + "." + k, "a facility node takes this from the node it belongs to");
            nvlist_t *dup = nullptr;
            stored(nvlist_dup(parent->resource.get(), &dup, 0), where);
            n->resource.reset(dup);
            nvl_ptr f = list(true);
            stored(nvlist_add_string(f.get(), FM_FMRI_FACILITY_NAME, n->name.c_str()), where);
            stored(nvlist_add_string(f.get(), FM_FMRI_FACILITY_TYPE, fac->c_str()), where);
            stored(nvlist_add_nvlist(n->resource.get(), FM_FMRI_FACILITY, f.get()), where);
        } else {
            path.emplace_back(n->name, std::to_string(n->instance));
            Pairs extras;
            for (const char *k : {FM_FMRI_HC_SERIAL_ID, FM_FMRI_HC_PART, FM_FMRI_HC_REVISION})
                if (std::optional<std::string> v = text(obj, k, where, false))
                    extras.emplace_back(k, *v);
            n->resource = hc_fmri(authority_, path, extras, std::nullopt);
            checked(n->resource.get());
        }

        std::string fmri;
        if (int rc = fmri_text(n->resource.get(), fmri); rc != 0)
            fail(where, "has no valid FMRI");
        if (!fmris_.insert(fmri).second)
            fail(where, "a second node with FMRI " + fmri);

        bool bad_group = false;
        if (const json_t *f = json_object_get(obj, "faults")) {
            check_members(f, where + ".faults", {"resource", "properties", "propertyGroup"});
            n->fail_resource = flag(f, "resource", where + ".faults");
            n->fail_properties = flag(f, "properties", where + ".faults");
            bad_group = flag(f, "propertyGroup", where + ".faults");
        }
        n->props = groups(json_object_get(obj, "propertyGroups"), where + ".propertyGroups", *n, bad_group);

        if (const json_t *kids = json_object_get(obj, "children")) {
            array(kids, where + ".children");
            for (size_t i = 0; i < json_array_size(kids); i++)
                node(json_array_get(kids, i), item(where + ".children", i), n.get(), path);
        }
        parent->children.push_back(std::move(n));
    }

    // One property group while it is built: its properties as finished lists.
    struct Group {
        explicit Group(std::string n) : name(std::move(n)) {}
        std::string name;
        int32_t version = 1;
        std::vector<nvl_ptr> props;
        std::set<std::string> names;
    };

    // The node's property list: the groups every node has (protocol, and
    // authority when the machine has one) first, then the file's groups in
    // order; a file group named like one of the first adds to it.
    nvl_ptr groups(const json_t *groups, const std::string &where, const topo_node &n, bool bad_group)
    {
        std::vector<Group> built;
        built.emplace_back(TOPO_PGROUP_PROTOCOL);
        add_property(built.back(), TOPO_PROP_RESOURCE, where, [&](nvlist_t *p) {
            return nvlist_add_nvlist(p, TOPO_PROP_VAL_VAL, n.resource.get());
        });
        if (n.label)
            add_property(built.back(), TOPO_PROP_LABEL, where, [&](nvlist_t *p) {
                return nvlist_add_string(p, TOPO_PROP_VAL_VAL, n.label->c_str());
            });
        if (!authority_.empty()) {
            built.emplace_back(TOPO_PGROUP_AUTHORITY);
            for (const auto &[k, v] : authority_)
                add_property(built.back(), k, where, [&](nvlist_t *p) {
                    return nvlist_add_string(p, TOPO_PROP_VAL_VAL, v.c_str());
                });
        }
        size_t fixed = built.size();

        if (groups != nullptr) {
            array(groups, where);
            for (size_t i = 0; i < json_array_size(groups); i++) {
                const json_t *g = json_array_get(groups, i);
                std::string at = item(where, i);
                check_members(g, at, {"name", "version", "properties"});
                std::string name = *text(g, "name", at, true);
                if (name.empty())
                    fail(at + ".name", "is empty");
                Group *group = nullptr;
                for (size_t k = 0; k < built.size(); k++) {
                    if (built[k].name != name)
                        continue;
                    if (k >= fixed)
                        fail(at + ".name", "a second property group \"" + name + "\"");
                    group = &built[k];
                }
                if (group == nullptr) {
                    built.emplace_back(name);
                    group = &built.back();
                }
                if (const json_t *ver = json_object_get(g, "version"))
                    group->version = integer<int32_t>(ver, at + ".version");
                properties(*group, json_object_get(g, "properties"), at + ".properties");
            }
        }

        nvl_ptr props = list(false);
        for (const Group &g : built) {
            nvl_ptr gl = list(false);
            stored(nvlist_add_string(gl.get(), TOPO_PROP_GROUP_NAME, g.name.c_str()), where);
            stored(nvlist_add_int32(gl.get(), TOPO_PROP_GROUP_VERSION, g.version), where);
            for (const nvl_ptr &p : g.props)
                stored(nvlist_add_nvlist(gl.get(), TOPO_PROP_VAL, p.get()), where);
            stored(nvlist_add_nvlist(props.get(), TOPO_PROP_GROUP, gl.get()), where);
        }
        if (bad_group)
            stored(nvlist_add_string(props.get(), TOPO_PROP_GROUP, "unreadable"), where);
        return props;
    }

    static void add_property(Group &group, const std::string &name, const std::string &where,
                             const std::function<int(nvlist_t *)> &value)
    {
        if (!group.names.insert(name).second)
            fail(where + ".name", "a second property \"" + name + "\"");
        nvl_ptr p = list(true);
        stored(nvlist_add_string(p.get(), TOPO_PROP_VAL_NAME, name.c_str()), where);
        stored(value(p.get()), where);
        group.props.push_back(std::move(p));
    }

    void properties(Group &group, const json_t *props, const std::string &where)
    {
        if (props == nullptr)
            return;
        array(props, where);
        for (size_t i = 0; i < json_array_size(props); i++) {
            std::string at = item(where, i);
            auto [name, type, value] = typed(json_array_get(props, i), at);
            add_property(group, name, at, [&](nvlist_t *l) {
                add_value(l, TOPO_PROP_VAL_VAL, type, value, at + "." + type);
                return 0;
            });
        }
    }

    // A typed value object {"name": ..., "<type>": <value>}.
    static std::tuple<std::string, std::string, const json_t *> typed(const json_t *p, const std::string &at)
    {
        if (!json_is_object(p))
            fail(at, "must be an object");
        std::optional<std::string> name = text(p, "name", at, true);
        if (name->empty())
            fail(at + ".name", "is empty");
        const char *key;
        json_t *value;
        const char *type = nullptr;
        const json_t *val = nullptr;
        json_object_foreach(const_cast<json_t *>(p), key, value) {
            if (std::strcmp(key, "name") == 0)
                continue;
            if (type != nullptr)
                fail(at, std::string("has two values, \"") + type + "\" and \"" + key + "\"");
            type = key;
            val = value;
        }
        if (type == nullptr)
            fail(at, "has no value: give it as \"<type>\": <value>");
        return {*name, type, val};
    }

    nvl_ptr fmri(const json_t *v, const std::string &at)
    {
        Pairs path;
        std::optional<Facility> facility;
        std::string why;
        if (!parse_hc_path(text_value(v, at), path, facility, why))
            fail(at, why);
        nvl_ptr f = hc_fmri(authority_, path, {}, facility);
        checked(f.get());
        return f;
    }

    nvl_ptr nested(const json_t *v, const std::string &at)
    {
        array(v, at);
        nvl_ptr l = list(true);
        std::set<std::string> names;
        for (size_t i = 0; i < json_array_size(v); i++) {
            std::string it = item(at, i);
            auto [name, type, value] = typed(json_array_get(v, i), it);
            if (!names.insert(name).second)
                fail(it + ".name", "a second member \"" + name + "\"");
            add_value(l.get(), name, type, value, it + "." + type);
        }
        return l;
    }

    template <class T, class Get, class Add>
    static void add_array(nvlist_t *l, const std::string &name, const json_t *v, const std::string &at, Get get, Add add)
    {
        array(v, at);
        std::vector<T> values;
        for (size_t i = 0; i < json_array_size(v); i++)
            values.push_back(get(json_array_get(v, i), item(at, i)));
        stored(add(l, name.c_str(), values.data(), static_cast<uint_t>(values.size())), at);
    }

    template <class T>
    static void add_int_array(nvlist_t *l, const std::string &name, const json_t *v, const std::string &at,
                              int (*add)(nvlist_t *, const char *, T *, uint_t))
    {
        add_array<T>(l, name, v, at, integer<T>, add);
    }

    void add_value(nvlist_t *l, const std::string &name, const std::string &type, const json_t *v, const std::string &at)
    {
        const char *n = name.c_str();
        if (type == "boolean") {
            if (!json_is_true(v))
                fail(at, "a flag is given as true");
            stored(nvlist_add_boolean(l, n), at);
        } else if (type == "boolean_value") {
            stored(nvlist_add_boolean_value(l, n, boolean(v, at) ? B_TRUE : B_FALSE), at);
        } else if (type == "byte") {
            stored(nvlist_add_byte(l, n, integer<uint8_t>(v, at)), at);
        } else if (type == "int8") {
            stored(nvlist_add_int8(l, n, integer<int8_t>(v, at)), at);
        } else if (type == "uint8") {
            stored(nvlist_add_uint8(l, n, integer<uint8_t>(v, at)), at);
        } else if (type == "int16") {
            stored(nvlist_add_int16(l, n, integer<int16_t>(v, at)), at);
        } else if (type == "uint16") {
            stored(nvlist_add_uint16(l, n, integer<uint16_t>(v, at)), at);
        } else if (type == "int32") {
            stored(nvlist_add_int32(l, n, integer<int32_t>(v, at)), at);
        } else if (type == "uint32") {
            stored(nvlist_add_uint32(l, n, integer<uint32_t>(v, at)), at);
        } else if (type == "int64") {
            stored(nvlist_add_int64(l, n, integer<int64_t>(v, at)), at);
        } else if (type == "uint64") {
            stored(nvlist_add_uint64(l, n, integer<uint64_t>(v, at)), at);
        } else if (type == "hrtime") {
            stored(nvlist_add_hrtime(l, n, integer<int64_t>(v, at)), at);
        } else if (type == "double") {
            stored(nvlist_add_double(l, n, real(v, at)), at);
        } else if (type == "string") {
            stored(nvlist_add_string(l, n, text_value(v, at).c_str()), at);
        } else if (type == "fmri") {
            stored(nvlist_add_nvlist(l, n, fmri(v, at).get()), at);
        } else if (type == "nvlist") {
            stored(nvlist_add_nvlist(l, n, nested(v, at).get()), at);
        } else if (type == "boolean_array") {
            add_array<boolean_t>(l, name, v, at,
                                 [](const json_t *e, const std::string &a) { return boolean(e, a) ? B_TRUE : B_FALSE; },
                                 nvlist_add_boolean_array);
        } else if (type == "byte_array") {
            add_int_array<uchar_t>(l, name, v, at, nvlist_add_byte_array);
        } else if (type == "int8_array") {
            add_int_array<int8_t>(l, name, v, at, nvlist_add_int8_array);
        } else if (type == "uint8_array") {
            add_int_array<uint8_t>(l, name, v, at, nvlist_add_uint8_array);
        } else if (type == "int16_array") {
            add_int_array<int16_t>(l, name, v, at, nvlist_add_int16_array);
        } else if (type == "uint16_array") {
            add_int_array<uint16_t>(l, name, v, at, nvlist_add_uint16_array);
        } else if (type == "int32_array") {
            add_int_array<int32_t>(l, name, v, at, nvlist_add_int32_array);
        } else if (type == "uint32_array") {
            add_int_array<uint32_t>(l, name, v, at, nvlist_add_uint32_array);
        } else if (type == "int64_array") {
            add_int_array<int64_t>(l, name, v, at, nvlist_add_int64_array);
        } else if (type == "uint64_array") {
            add_int_array<uint64_t>(l, name, v, at, nvlist_add_uint64_array);
        } else if (type == "string_array") {
            array(v, at);
            std::vector<std::string> texts;
            for (size_t i = 0; i < json_array_size(v); i++)
                texts.push_back(text_value(json_array_get(v, i), item(at, i)));
            std::vector<char *> ptrs;
            for (auto &t : texts)
                ptrs.push_back(t.data());
            stored(nvlist_add_string_array(l, n, ptrs.data(), static_cast<uint_t>(ptrs.size())), at);
        } else if (type == "fmri_array" || type == "nvlist_array") {
            array(v, at);
            std::vector<nvl_ptr> lists;
            std::vector<nvlist_t *> ptrs;
            for (size_t i = 0; i < json_array_size(v); i++) {
                const json_t *e = json_array_get(v, i);
                lists.push_back(type == "fmri_array" ? fmri(e, item(at, i)) : nested(e, item(at, i)));
                ptrs.push_back(lists.back().get());
            }
            stored(nvlist_add_nvlist_array(l, n, ptrs.data(), static_cast<uint_t>(ptrs.size())), at);
        } else {
            fail(at, "unknown value type \"" + type + "\"");
        }
    }
};

// The file's bytes, or an errno value.
int read_all(const std::string &path, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            return e;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return 0;
}

} // namespace

Load load(const std::string &path)
{
    Load result;
    auto failed = [&](int code, const std::string &what) {
        result.error = code;
        result.message = "libtopo: " + path + ": " + what;
        result.tree.reset();
        return std::move(result);
    };
    std::string bytes;
    if (int e = read_all(path, bytes); e != 0)
        return failed(ETOPO_SNAP_FILE, std::strerror(e));
    json_error_t jerr;
    json_ptr top(json_loadb(bytes.data(), bytes.size(), JSON_REJECT_DUPLICATES, &jerr));
    if (!top)
        return failed(ETOPO_SNAP_FILE, "line " + std::to_string(jerr.line) + ", column " +
                                           std::to_string(jerr.column) + ": " + jerr.text);
    try {
        result.tree = Builder().build(top.get());
    } catch (const FormatError &e) {
        return failed(ETOPO_SNAP_FILE, e.what());
    } catch (const std::bad_alloc &) {
        return failed(ETOPO_NOMEM, "out of memory");
    }
    return result;
}

} // namespace topo
