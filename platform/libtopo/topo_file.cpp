// Reading the topology file into a snapshot tree. The whole file is parsed
// and checked at once: a member of the wrong type, an unknown member, a
// value out of its range, two nodes with the same FMRI or a facility node
// that contradicts its place makes the whole file unusable, with a message
// that names the file and the place in it, so a broken machine description
// shows up as one clear error instead of as an odd tree. A format error
// travels as a C++ exception inside this file only; load() turns it into
// an ETOPO code.

#include "topo_impl.h"

#include <nvlist_json.h>
#include <plat/machine_file.h>
#include <plat_fileio.h>

#include <jansson.h>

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

// The same limit goes into both rule sets here, the one in text_value() and rules_ in Builder, so
// node names and property values are held to one bound.
constexpr size_t max_text = 1023;

using FormatError = plat::machine_file_error;

// Because this never returns, callers go on after a failed check without an else branch: text()
// with required set can be dereferenced at once. The exception unwinds through every node() level
// up to load().
[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    plat::machine_file_fail(where, what);
}

using plat::json_ptr;

// A failed add to a list: out of memory, or a value the list refuses.
void stored(int rc, const std::string &where)
{
    // Memory shortage is kept apart from a refused value so that load() can answer ETOPO_NOMEM
    // instead of blaming the file with ETOPO_SNAP_FILE.
    if (rc == ENOMEM)
        throw std::bad_alloc();
    if (rc != 0)
        fail(where, std::string("cannot be stored: ") + std::strerror(rc));
}

// A null pointer from a list constructor is taken as lack of memory and joins the same bad_alloc
// path as stored().
template <class T> T *checked(T *p)
{
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

// Pass true for lists in which a name stands once, such as a property or the facility part. Pass
// false for the group lists, which repeat one name for every entry.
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
    // The empty second member means no extra value types: only plain text is read through these
    // rules.
    static const plat::typed_json_rules texts{max_text, {}};
    return plat::typed_json_text(v, at, texts);
}

// The place in the message is built from where and key, for instance "hc[0]" and "name" give
// "hc[0].name". An absent optional member yields nullopt, but a member written as JSON null is
// present and goes on to text_value().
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
    // Only the JSON literals count; 1 or "true" is refused, while an absent member means false.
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

// Callers need this check before they loop: json_array_size() gives 0 for anything that is not an
// array, so a wrong type would pass as an empty list.
const json_t *array(const json_t *v, const std::string &at)
{
    if (!json_is_array(v))
        fail(at, "must be an array");
    return v;
}

// Places nest as the tree does: the first child of the third top node is "hc[2].children[0]".
std::string item(const std::string &where, size_t i)
{
    return where + "[" + std::to_string(i) + "]";
}

// Good for one build only, since authority_ and fmris_ collect state that is never cleared. The
// lambda in rules_ holds this, so a copied or moved Builder would still call into the old object;
// load() uses a temporary in place.
class Builder {
public:
    std::unique_ptr<Tree> build(const json_t *top)
    {
        check_members(top, "top level", {"authority", "faults", "recordHolds", "hc"});
        auto tree = std::make_unique<Tree>();
        // Must run before the first node(): every FMRI made later, for nodes and for property
        // values, takes its authority from authority_.
        authority(json_object_get(top, "authority"));
        tree->faults = faults(json_object_get(top, "faults"));
        tree->record_holds = flag(top, "recordHolds", "top level");
        const json_t *hc = json_object_get(top, "hc");
        if (hc == nullptr)
            fail("hc", "is missing");
        array(hc, "hc");
        // The nodes keep this raw pointer. It stays good after the return because moving the
        // unique_ptr does not move the Tree itself.
        tree_ = tree.get();
        // The root gets a name but no resource, and node() relies on that to tell the top level
        // from a real parent.
        tree->root = std::make_unique<topo_node>();
        tree->root->name = FM_FMRI_SCHEME_HC;
        tree->root->tree = tree_;
        for (size_t i = 0; i < json_array_size(hc); i++)
            node(json_array_get(hc, i), item("hc", i), tree->root.get(), {});
        return tree;
    }

private:
    Tree *tree_ = nullptr;
    Pairs authority_;
    // FMRI texts of all nodes built so far, across the whole tree and not just among siblings.
    std::set<std::string> fmris_;

    void authority(const json_t *auth)
    {
        if (auth == nullptr)
            return;
        if (!json_is_object(auth))
            fail("authority", "must be an object");
        const char *key;
        json_t *value;
        // The cast is there for the jansson iteration calls, which take a non-const object; the
        // loop only reads.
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
        // An absent member and "none" both leave the default of Faults in place; any other unknown
        // word ends in the last branch.
        if (walk && *walk == "init")
            out.walk = WalkFault::Init;
        else if (walk && *walk == "step")
            out.walk = WalkFault::Step;
        else if (walk && *walk != "none")
            fail("faults.walk", "must be \"none\", \"init\" or \"step\"");
        return out;
    }

    // Builds one node and, by recursion, its subtree. The node is owned locally until the end, so
    // a failure anywhere below frees it together with the children already attached to it.
    void node(const json_t *obj, const std::string &where, topo_node *parent, const Pairs &parent_path)
    {
        check_members(obj, where, {"name", "instance", "label", "serial", "part", "revision", "facility",
                                   "propertyGroups", "faults", "children"});
        auto n = std::make_unique<topo_node>();
        n->parent = parent;
        n->tree = tree_;
        n->name = *text(obj, "name", where, true);
        if (n->name.empty())
            fail(where + ".name", "is empty");
        if (const json_t *inst = json_object_get(obj, "instance"))
            n->instance = integer<int32_t>(inst, where + ".instance");
        // The int32_t range lets -1 through, so the sign needs its own check. Without the member
        // the default of topo_node stands.
        if (n->instance < 0)
            fail(where + ".instance", "must not be negative");
        n->label = text(obj, "label", where, false);

        std::optional<std::string> fac = text(obj, "facility", where, false);
        // A copy, so that a step added here is seen by this node's children but not by its
        // siblings. For node "b" 1 under "a" 0 the path becomes a=0, b=1.
        Pairs path = parent_path;
        n->facility = fac;
        if (fac) {
            if (*fac != TOPO_FAC_TYPE_SENSOR && *fac != TOPO_FAC_TYPE_INDICATOR)
                fail(where + ".facility", "must be \"sensor\" or \"indicator\"");
            // Only the root has no resource. The parent is never itself a facility node, because
            // those may not have children, so the list copied below carries no facility part yet.
            if (parent->resource == nullptr)
                fail(where, "a facility node must belong to a node, not stand at the top");
            // Presence alone is refused, so even an empty "children" array fails here.
            for (const char *k : {"instance", "serial", "part", "revision", "children"})
                if (json_object_get(obj, k) != nullptr)
                    fail(where + "." + k, "a facility node takes this from the node it belongs to");
            // The facility FMRI is the parent's FMRI plus a facility list. It has to be a copy,
            // since adding to the parent's own list would change the parent.
            nvlist_t *dup = nullptr;
            stored(nvlist_dup(parent->resource.get(), &dup, 0), where);
            n->resource.reset(dup);
            nvl_ptr f = list(true);
            stored(nvlist_add_string(f.get(), FM_FMRI_FACILITY_NAME, n->name.c_str()), where);
            stored(nvlist_add_string(f.get(), FM_FMRI_FACILITY_TYPE, fac->c_str()), where);
            stored(nvlist_add_nvlist(n->resource.get(), FM_FMRI_FACILITY, f.get()), where);
        } else {
            // The instance is stored as text in the path, and hc_fmri() turns the whole chain from
            // the top into this node's FMRI.
            path.emplace_back(n->name, std::to_string(n->instance));
            Pairs extras;
            // Each constant serves both as the member to read and as the name in the FMRI; an
            // absent member is left out altogether.
            for (const char *k : {FM_FMRI_HC_SERIAL_ID, FM_FMRI_HC_PART, FM_FMRI_HC_REVISION})
                if (std::optional<std::string> v = text(obj, k, where, false))
                    extras.emplace_back(k, *v);
            n->resource = hc_fmri(authority_, path, extras, std::nullopt);
            checked(n->resource.get());
        }

        std::string fmri;
        if (int rc = fmri_text(n->resource.get(), fmri); rc != 0)
            fail(where, "has no valid FMRI");
        // Nodes are compared by the text of their FMRI, so two siblings with the same name and
        // instance end here.
        if (!fmris_.insert(fmri).second)
            fail(where, "a second node with FMRI " + fmri);

        // Unlike the other three flags this one is not kept on the node: it changes the list that
        // groups() builds.
        bool bad_group = false;
        if (const json_t *f = json_object_get(obj, "faults")) {
            check_members(f, where + ".faults", {"resource", "properties", "propertyGroup", "write"});
            n->fail_write = flag(f, "write", where + ".faults");
            n->fail_resource = flag(f, "resource", where + ".faults");
            n->fail_properties = flag(f, "properties", where + ".faults");
            bad_group = flag(f, "propertyGroup", where + ".faults");
        }
        // Needs resource and label to be set already, as groups() reads both from the node for the
        // protocol group.
        n->props = groups(json_object_get(obj, "propertyGroups"), where + ".propertyGroups", *n, bad_group);

        if (const json_t *kids = json_object_get(obj, "children")) {
            array(kids, where + ".children");
            for (size_t i = 0; i < json_array_size(kids); i++)
                node(json_array_get(kids, i), item(where + ".children", i), n.get(), path);
        }
        // Has to stay last, since n is empty afterwards. The children's parent pointers remain
        // right because only the ownership moves, and siblings keep the order of the file.
        parent->children.push_back(std::move(n));
    }

    // One property group while it is built: its properties as finished lists.
    struct Group {
        // Groups are gathered in this form first because a file group may still add to an earlier
        // one, and nvlist_add_nvlist() copies what it is given: a group must be complete before it
        // goes into a list.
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
        // The lambdas capture by reference, which is fine only because add_property() calls them
        // before it returns. With this entry made first, a resource property in the file's own
        // protocol group is refused as a second one.
        add_property(built.back(), TOPO_PROP_RESOURCE, where, [&](nvlist_t *p) {
            return nvlist_add_nvlist(p, TOPO_PROP_VAL_VAL, n.resource.get());
        });
        // A node without a label leaves the name free, so the file may then give that property
        // itself in the protocol group.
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
        // Count of the groups made above: 1 without an authority, 2 with one. Entries from this
        // index on come from the file.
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
                    // With fixed at 2, a file group matching index 0 or 1 is extended, while the
                    // first new one lands at index 2 and a repeat of it fails, as 2 >= 2.
                    if (k >= fixed)
                        fail(at + ".name", "a second property group \"" + name + "\"");
                    group = &built[k];
                }
                if (group == nullptr) {
                    built.emplace_back(name);
                    // Taken after emplace_back(), which may move the vector's elements. The
                    // pointer is looked up anew for each file group and must not be kept across
                    // rounds.
                    group = &built.back();
                }
                // This also replaces the version of an extended group; without the member it keeps
                // its 1.
                if (const json_t *ver = json_object_get(g, "version"))
                    group->version = integer<int32_t>(ver, at + ".version");
                properties(*group, json_object_get(g, "properties"), at + ".properties");
            }
        }

        // The result has two levels that repeat a name: one TOPO_PROP_GROUP entry per group, and
        // in each one TOPO_PROP_VAL entry per property. Hence neither list may be unique.
        nvl_ptr props = list(false);
        for (const Group &g : built) {
            nvl_ptr gl = list(false);
            stored(nvlist_add_string(gl.get(), TOPO_PROP_GROUP_NAME, g.name.c_str()), where);
            stored(nvlist_add_int32(gl.get(), TOPO_PROP_GROUP_VERSION, g.version), where);
            for (const nvl_ptr &p : g.props)
                stored(nvlist_add_nvlist(gl.get(), TOPO_PROP_VAL, p.get()), where);
            stored(nvlist_add_nvlist(props.get(), TOPO_PROP_GROUP, gl.get()), where);
        }
        // Adds a string under the name that otherwise holds a list, after the good groups, so a
        // reader meets an entry of the wrong type.
        if (bad_group)
            stored(nvlist_add_string(props.get(), TOPO_PROP_GROUP, "unreadable"), where);
        return props;
    }

    // Claims the name in the group, then lets the callback add the value to the new list. The
    // callback returns an errno-style code, which stored() turns into an exception.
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
            plat::typed_member m = plat::typed_json_member(json_array_get(props, i), at, rules_);
            add_property(group, m.name, at, [&](nvlist_t *l) {
                // The value's place ends in its type, such as "properties[1].fmri". No code is
                // taken from this call, so the callback hands back 0 to satisfy add_property().
                plat::nvlist_add_typed_value(l, TOPO_PROP_VAL_VAL, m.type, m.value, at + "." + m.type, rules_);
                return 0;
            });
        }
    }

    // The value types of our own: an "hc" path read as its FMRI list.
    plat::typed_json_rules rules_{max_text, [this](nvlist_t *l, const std::string &name, const std::string &type,
                                                   const json_t *v, const std::string &at) {
                                      return fmri_value(l, name, type, v, at);
                                  }};

    // Returns true when the type was one of ours and has been added, false when it is not handled
    // here.
    bool fmri_value(nvlist_t *l, const std::string &name, const std::string &type, const json_t *v,
                    const std::string &at)
    {
        if (type == "fmri") {
            // The temporary list lives until the whole statement ends, and the add copies it, so
            // nothing needs to be kept.
            stored(nvlist_add_nvlist(l, name.c_str(), fmri(v, at).get()), at);
            return true;
        }
        if (type != "fmri_array")
            return false;
        array(v, at);
        // One vector owns the lists, the other is the plain pointer array the call needs. Growth
        // of the first moves the owners but not the lists, so earlier pointers stay valid; both
        // must last until the add has copied them.
        std::vector<nvl_ptr> lists;
        std::vector<nvlist_t *> ptrs;
        for (size_t i = 0; i < json_array_size(v); i++) {
            lists.push_back(fmri(json_array_get(v, i), item(at, i)));
            ptrs.push_back(lists.back().get());
        }
        stored(nvlist_add_nvlist_array(l, name.c_str(), ptrs.data(), static_cast<uint_t>(ptrs.size())), at);
        return true;
    }

    // The path gets this file's authority but no serial, part or revision. It is not looked up in
    // fmris_, so it may name a node that comes later in the file.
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
};

} // namespace

Load load(const std::string &path)
{
    Load result;
    // Drops the tree so that an error never comes with one. The explicit move is needed because
    // result is captured by reference and would otherwise be copied.
    auto failed = [&](int code, const std::string &what) {
        result.error = code;
        result.message = "libtopo: " + path + ": " + what;
        result.tree.reset();
        return std::move(result);
    };
    json_t *raw = nullptr;
    std::string why;
    if (plat::load_json(path, &raw, why) != 0)
        return failed(ETOPO_SNAP_FILE, why);
    // Takes ownership at once, so the JSON is released on every way out, exceptions included, yet
    // lives through the whole build.
    json_ptr top(raw);
    try {
        // If build() throws, the assignment does not happen and the partly built tree has already
        // been freed by its own unique_ptr.
        result.tree = Builder().build(top.get());
        result.tree->file = path;
    } catch (const FormatError &e) {
        return failed(ETOPO_SNAP_FILE, e.what());
    } catch (const std::bad_alloc &) {
        // Catches failed allocations of the standard containers as well as those reported by
        // stored() and checked().
        return failed(ETOPO_NOMEM, "out of memory");
    }
    return result;
}

} // namespace topo
