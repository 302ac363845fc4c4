// The libses calls over the enclosure description.
//
// A target remembers only the enclosure's device path; each snapshot reads
// the description again and builds its small tree (target, enclosure,
// elements) from it, so the state it shows is the file's at that moment.
// A control writes the file first and then updates the element's list in
// the snapshot, so a caller that reads the node again sees its own change.

#include "libses.h"

#include <plat_dev.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ses_file.h"

// Snapshots refer to the target by this text alone and take no pointer to it, so closing a target
// leaves its snapshots usable.
struct ses_target {
    std::string devfs_path; /* the enclosure's device path, as in the description */
};

// Children are plain pointers into the snapshot's node vector, which owns the nodes; the property
// list belongs to the node itself. Target and enclosure nodes leave the enclosure path empty and
// the index at 0, so those two fields mean something on elements only.
struct ses_node {
    ses_node_type_t type = SES_NODE_NONE;
    plat::nvlist_ptr props;
    std::vector<ses_node *> children;
    std::string enclosure; /* an element's enclosure path and its index there */
    size_t index = 0;
};

// Each node is allocated on its own, so its address stays fixed while the vector grows. The child
// pointers and the node pointers given to callers depend on that.
struct ses_snap {
    std::vector<std::unique_ptr<ses_node>> nodes; /* nodes[0] is the target */
};

namespace {

// A successful call does not reset these, so they tell something only after a call that reported
// failure.
thread_local ses_errno_t last_errno = ESES_NONE;
thread_local std::string last_message;

// The type parameter serves only the return type: a caller can return the typed null in the same
// statement that records the failure.
template <class T> T *fail(ses_errno_t err, const std::string &message)
{
    last_errno = err;
    last_message = message;
    return nullptr;
}

int fail_code(ses_errno_t err, const std::string &message)
{
    fail<void>(err, message);
    return -1;
}

// The description, or false with the failure recorded (and the file named on standard error).
bool load(ses::description &d)
{
    std::string why;
    if (ses::load_description(d, why))
        return true;
    std::fprintf(stderr, "libses: %s\n", why.c_str());
    fail<void>(ESES_BADFILE, why);
    return false;
}

// The result points into d, so it must not be used after d is destroyed or its enclosure list
// changes.
const ses::enclosure_desc *find_enclosure(const ses::description &d, const std::string &path)
{
    for (const auto &e : d.enclosures)
        if (e.path == path)
            return &e;
    return nullptr;
}

// The device path of a node file's machine path: below /devices, minor name cut.
bool devfs_path_of(const std::string &machine_path, std::string &out)
{
    // The closing slash keeps a name such as "/devices2/x" from matching. The cut one character
    // earlier keeps that slash as the start of the device path: "/devices/pci@0,0/other@1:0"
    // becomes "/pci@0,0/other@1:0".
    const std::string devices = "/devices/";
    if (machine_path.compare(0, devices.size(), devices) != 0)
        return false;
    out = machine_path.substr(devices.size() - 1);
    size_t slash = out.rfind('/');
    // Searching from the last slash cuts a colon in the final component only; "/pci@0,0/other@1:0"
    // ends as "/pci@0,0/other@1".
    size_t colon = out.find(':', slash);
    if (colon != std::string::npos)
        out.erase(colon);
    // A bare "/" means that nothing was named below /devices, and is refused.
    return out.size() > 1;
}

// Unique names make a later add replace the entry of the same name instead of adding a second one.
plat::nvlist_ptr empty_list()
{
    nvlist_t *l = nullptr;
    if (nvlist_alloc(&l, NV_UNIQUE_NAME, 0) != 0)
        throw std::bad_alloc();
    return plat::nvlist_ptr(l);
}

ses_node *add_node(ses_snap &s, ses_node_type_t type, plat::nvlist_ptr props)
{
    s.nodes.push_back(std::make_unique<ses_node>());
    ses_node *n = s.nodes.back().get();
    n->type = type;
    n->props = std::move(props);
    return n;
}

// Preorder walk; false once func asked to terminate.
bool walk_node(ses_node *n, ses_walk_f func, void *arg)
{
    // The two answers differ in what they return: PRUNE gives true, so the parent goes on with the
    // next sibling, while TERMINATE gives false, which each caller up the recursion passes on at
    // once.
    switch (func(n, arg)) {
    case SES_WALK_ACTION_TERMINATE:
        return false;
    case SES_WALK_ACTION_PRUNE:
        return true;
    default:
        break;
    }
    for (ses_node *c : n->children)
        if (!walk_node(c, func, arg))
            return false;
    return true;
}

// The order matters: the whole argument is checked, then the fault switch, then the file is
// written, and the node's list comes last. A refusal at any earlier step therefore leaves both the
// file and the node as they were.
int set_props(ses_node *node, nvlist_t *arg)
{
    boolean_t on = B_FALSE;
    bool seen = false;
    // One foreign name or wrong type refuses the entire list before anything is stored. If a list
    // holds the name more than once, the last value counts.
    for (nvpair_t *p = nvlist_next_nvpair(arg, nullptr); p != nullptr; p = nvlist_next_nvpair(arg, p)) {
        if (std::strcmp(nvpair_name(p), SES_PROP_IDENT) != 0 || nvpair_type(p) != DATA_TYPE_BOOLEAN_VALUE)
            return fail_code(ESES_BAD_PROP, std::string("the control cannot set \"") + nvpair_name(p) +
                                                "\" (only \"" SES_PROP_IDENT "\", a boolean value)");
        nvpair_value_boolean_value(p, &on);
        seen = true;
    }
    if (!seen)
        return fail_code(ESES_INVALID, "the control names no property to set");
    // This read serves the fault switch; store_identify() reads the file once more under the lock
    // before it changes it.
    ses::description d;
    if (!load(d))
        return -1;
    if (d.fault.control)
        return fail_code(ESES_IO, "the enclosure failed the control (fault switch \"control\")");
    std::string why;
    int err = ses::store_identify(node->enclosure, node->index, on == B_TRUE, why);
    if (err != 0)
        return fail_code(err == ENOENT ? ESES_NOENT : ESES_IO, why);
    // The node's list is a duplicate of one allocated with unique names and keeps that flag, so
    // this replaces the old state rather than adding a second entry.
    if (nvlist_add_boolean_value(node->props.get(), SES_PROP_IDENT, on) != 0)
        return fail_code(ESES_NOMEM, "out of memory");
    return 0;
}

} // namespace

extern "C" {

// Checks run from the cheapest to the file: version, path form, device node, description, fault
// switch, enclosure. The first that fails sets the error code. Memory exhaustion is caught here,
// since C callers cannot take an exception.
ses_target_t *ses_open(int version, const char *path)
{
    if (version != LIBSES_VERSION)
        return fail<ses_target_t>(ESES_VERSION, "interface version " + std::to_string(version) + " is not " +
                                                    std::to_string(LIBSES_VERSION));
    if (path == nullptr || path[0] != '/')
        return fail<ses_target_t>(ESES_INVALID, "the device node must be an absolute path");
    try {
        char real[PATH_MAX];
        if (plat_dev_resolve(path, real, sizeof(real)) == nullptr)
            return fail<ses_target_t>(ESES_NOENT, std::string(path) + ": " + std::strerror(errno));
        std::string devfs;
        // Only whether the node file can be read counts here; nothing of its content is used, and
        // it is freed on both ways out.
        plat_dev_node_t *node = plat_dev_node_read(real);
        if (node == nullptr || !devfs_path_of(real, devfs)) {
            plat_dev_node_free(node);
            return fail<ses_target_t>(ESES_NOENT, std::string(path) + ": no device node below /devices");
        }
        plat_dev_node_free(node);
        ses::description d;
        if (!load(d))
            return nullptr;
        // Tested before the lookup, so the switch gives ESES_IO even for a node that has no
        // enclosure in the description.
        if (d.fault.open)
            return fail<ses_target_t>(ESES_IO, std::string(path) + ": the enclosure failed the open (fault switch \"open\")");
        if (find_enclosure(d, devfs) == nullptr)
            return fail<ses_target_t>(ESES_NOENT, std::string(path) + ": no enclosure at " + devfs);
        return new ses_target{devfs};
    } catch (const std::bad_alloc &) {
        return fail<ses_target_t>(ESES_NOMEM, "out of memory");
    }
}

void ses_close(ses_target_t *target)
{
    delete target;
}

// Builds the tree from a fresh read. The description is a local that ends with the call, so every
// element list is duplicated into its node.
ses_snap_t *ses_snapshot(ses_target_t *target)
{
    if (target == nullptr)
        return fail<ses_snap_t>(ESES_INVALID, "no target");
    try {
        ses::description d;
        if (!load(d))
            return nullptr;
        if (d.fault.snapshot)
            return fail<ses_snap_t>(ESES_IO, "the enclosure failed the snapshot (fault switch \"snapshot\")");
        const ses::enclosure_desc *e = find_enclosure(d, target->devfs_path);
        if (e == nullptr)
            return fail<ses_snap_t>(ESES_NOENT, "the description no longer holds the enclosure " + target->devfs_path);
        // Held by a unique_ptr until the tree is complete, so an allocation that fails halfway
        // frees the nodes made so far.
        auto snap = std::make_unique<ses_snap>();
        // The target must be added first, because ses_walk() starts at the front of the vector.
        ses_node *top = add_node(*snap, SES_NODE_TARGET, empty_list());
        ses_node *enc = add_node(*snap, SES_NODE_ENCLOSURE, empty_list());
        top->children.push_back(enc);
        for (size_t i = 0; i < e->elements.size(); i++) {
            nvlist_t *copy = nullptr;
            if (nvlist_dup(e->elements[i].get(), &copy, 0) != 0)
                throw std::bad_alloc();
            ses_node *el = add_node(*snap, SES_NODE_ELEMENT, plat::nvlist_ptr(copy));
            el->enclosure = e->path;
            // The position in the file's array is the element's identity for a later control;
            // store_identify() looks the element up by enclosure path and this number.
            el->index = i;
            enc->children.push_back(el);
        }
        return snap.release();
    } catch (const std::bad_alloc &) {
        return fail<ses_snap_t>(ESES_NOMEM, "out of memory");
    }
}

void ses_snapshot_free(ses_snap_t *snap)
{
    delete snap;
}

int ses_walk(ses_snap_t *snap, ses_walk_f func, void *arg)
{
    if (snap == nullptr || func == nullptr)
        return fail_code(ESES_INVALID, "no snapshot or no function");
    // Whether the callback ended the walk early is dropped on purpose: a terminated walk is a
    // success too and returns 0.
    walk_node(snap->nodes.front().get(), func, arg);
    return 0;
}

ses_node_type_t ses_node_type(ses_node_t *node)
{
    return node != nullptr ? node->type : SES_NODE_NONE;
}

nvlist_t *ses_node_props(ses_node_t *node)
{
    return node != nullptr ? node->props.get() : nullptr;
}

// An unknown control is refused before the node type is looked at. The type test has to precede
// set_props(), which relies on the enclosure path and index that only elements carry.
int ses_node_ctl(ses_node_t *node, const char *op, nvlist_t *arg)
{
    if (node == nullptr || op == nullptr || arg == nullptr)
        return fail_code(ESES_INVALID, "no node, control or argument");
    if (std::strcmp(op, SES_CTL_OP_SETPROP) != 0)
        return fail_code(ESES_NOTSUP, std::string("no control \"") + op + "\"");
    if (node->type != SES_NODE_ELEMENT)
        return fail_code(ESES_NOTSUP, "the control applies to elements only");
    try {
        return set_props(node, arg);
    } catch (const std::bad_alloc &) {
        return fail_code(ESES_NOMEM, "out of memory");
    }
}

ses_errno_t ses_errno(void)
{
    return last_errno;
}

// The pointer leads into the thread's stored message, so a caller that needs the text beyond the
// thread's next failure must copy it. Before any failure the message is empty and the fixed text
// "no error" is given.
const char *ses_errmsg(void)
{
    return last_message.empty() ? ses_strerror(last_errno) : last_message.c_str();
}

const char *ses_strerror(ses_errno_t err)
{
    switch (err) {
    case ESES_NONE:
        return "no error";
    case ESES_NOMEM:
        return "out of memory";
    case ESES_VERSION:
        return "unsupported interface version";
    case ESES_INVALID:
        return "invalid argument";
    case ESES_NOENT:
        return "no such enclosure";
    case ESES_BADFILE:
        return "enclosure description unreadable";
    case ESES_IO:
        return "enclosure request failed";
    case ESES_NOTSUP:
        return "unsupported control";
    case ESES_BAD_PROP:
        return "property cannot be set";
    }
    // Reached for a number outside the enumeration, which a C caller can pass; the switch has no
    // default.
    return "unknown error";
}

} // extern "C"
