// The handle and its snapshots. The handle only knows where the topology
// file lies; every hold reads the file again and replaces the held tree, so
// nothing of an earlier snapshot survives a new one. The file's fault
// switches are applied where the real failure would happen: the open
// switch at topo_open, the snapshot switch at the hold.

#include "topo_impl.h"

#include <plat_root.h>

#include "plat_fileio.h"

#include <uuid/uuid.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

using topo::set_err;

namespace {

// Implements the C entry points for opening a handle, holding a snapshot, reading its nodes and
// turning an FMRI into text. Opening settles the file paths; a hold then loads the file into a
// tree owned by the handle, and node pointers refer into that tree. They are good only until the
// next hold, the release or the close. Labels, texts, resources and property lists are handed out
// as copies that outlive the snapshot. Failures are reported through set_err, together with a null
// or -1 result.
char *dup_text(const std::string &text)
{
    return strdup(text.c_str());
}

} // namespace

extern "C" {

const char *topo_strerror(int err)
{
    // The texts are constants, so the caller must not free them; a code without a case gets the
    // default text.
    switch (err) {
    case 0: return "no error";
    case ETOPO_NOMEM: return "out of memory";
    case ETOPO_HDL_ABIVER: return "unsupported topology interface version";
    case ETOPO_HDL_INVAL: return "invalid argument";
    case ETOPO_HDL_INIT: return "topology handle could not be initialised";
    case ETOPO_HDL_NOSNAP: return "no topology snapshot is held";
    case ETOPO_SNAP_FILE: return "topology description is missing or invalid";
    case ETOPO_SNAP_FAULT: return "topology snapshot failed";
    case ETOPO_WALK_EMPTY: return "empty topology";
    case ETOPO_WALK_NOTFOUND: return "no topology of that scheme";
    case ETOPO_WALK_FAULT: return "topology walk failed";
    case ETOPO_NODE_FAULT: return "node data could not be read";
    case ETOPO_PROP_NOENT: return "no such property";
    case ETOPO_PROP_TYPE: return "property type mismatch";
    case ETOPO_FMRI_MALFORM: return "malformed FMRI";
    case ETOPO_FMRI_NOTSUP: return "FMRI scheme not supported";
    case ETOPO_PROP_WRITE: return "property could not be written";
    default: return "unknown topology error";
    }
}

} // extern "C"

namespace {

topo_hdl_t *open_handle(int version, const char *rootdir, int *errp)
{
    if (version != TOPO_VERSION) {
        set_err(errp, ETOPO_HDL_ABIVER);
        return nullptr;
    }
    std::string dir;
    // A null root and "/" both ask the platform for the directory. Another root is used directly:
    // "/alt" gives "/alt/platform/topo.json".
    if (rootdir != nullptr && std::strcmp(rootdir, "/") != 0) {
        dir = std::string(rootdir) + "/platform";
    } else {
        char buf[PATH_MAX];
        if (plat_machine_file("topo", buf, sizeof(buf)) == nullptr) {
            set_err(errp, ETOPO_HDL_INVAL);
            return nullptr;
        }
        dir = buf;
        // Only the directory is wanted, so the last component is cut off: "/a/b/topo" becomes
        // "/a/b".
        dir.erase(dir.rfind('/'));
    }
    // Only the open switch matters here; a file that cannot be read is
    // reported by the first hold.
    topo::Load l = topo::load(dir + "/topo.json");
    // The error is tested first because the tree is there to read only when it is 0. This tree is
    // dropped on return; the handle starts without a snapshot.
    if (l.error == 0 && l.tree->faults.open) {
        set_err(errp, ETOPO_HDL_INIT);
        return nullptr;
    }
    auto *thp = new (std::nothrow) topo_hdl;
    if (thp == nullptr) {
        set_err(errp, ETOPO_NOMEM);
        return nullptr;
    }
    thp->file = dir + "/topo.json";
    thp->holds_file = dir + "/topo.holds";
    return thp;
}

char *hold(topo_hdl_t *thp, const char *uuid, int *errp)
{
    // A caller cannot ask for a snapshot by UUID: uuid must be null, and each successful hold
    // makes a new random one.
    if (thp == nullptr || uuid != nullptr) {
        set_err(errp, ETOPO_HDL_INVAL);
        return nullptr;
    }
    // The old tree goes before the file is read, so a failed hold leaves no snapshot, and node
    // pointers from the earlier one are dead either way.
    thp->snapshot.reset();
    topo::Load l = topo::load(thp->file);
    if (l.error != 0) {
        std::fprintf(stderr, "%s\n", l.message.c_str());
        set_err(errp, l.error);
        return nullptr;
    }
    if (l.tree->faults.snapshot) {
        set_err(errp, ETOPO_SNAP_FAULT);
        return nullptr;
    }
    uuid_t id;
    // A UUID's text form has 36 characters, plus the ending NUL.
    char text[37];
    uuid_generate_random(id);
    uuid_unparse_lower(id, text);
    // Copied before the hold is recorded or the tree installed, so running out of memory here
    // leaves neither a line in the holds file nor a snapshot.
    char *result = strdup(text);
    if (result == nullptr) {
        set_err(errp, ETOPO_NOMEM);
        return nullptr;
    }
    // record_holds has to be read before the move below, which leaves l.tree empty.
    if (l.tree->record_holds)
        plat::append_file(thp->holds_file, std::string(text) + "\n");
    thp->snapshot = std::move(l.tree);
    return result;
}

int fmri_str(nvlist_t *fmri, char **strp, int *errp)
{
    if (strp == nullptr) {
        set_err(errp, ETOPO_HDL_INVAL);
        return -1;
    }
    std::string text;
    // A null fmri is caught in fmri_text and reported as malformed. On any error from there *strp
    // is left untouched.
    if (int rc = topo::fmri_text(fmri, text); rc != 0) {
        set_err(errp, rc);
        return -1;
    }
    if ((*strp = dup_text(text)) == nullptr) {
        set_err(errp, ETOPO_NOMEM);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

// The entry points that build texts catch a failed allocation here, so no
// exception leaves the library.
topo_hdl_t *topo_open(int version, const char *rootdir, int *errp)
{
    try {
        return open_handle(version, rootdir, errp);
    } catch (const std::bad_alloc &) {
        set_err(errp, ETOPO_NOMEM);
        return nullptr;
    }
}

topo_hdl_t *topo_open_specific(int version, const char *rootdir, const char *enumerator, const char *const *schemes,
                               int nschemes, int *errp)
{
    // The enumerator only has to be a non-empty text; its value has no effect on the handle.
    if (enumerator == nullptr || *enumerator == '\0' || schemes == nullptr || nschemes < 1) {
        set_err(errp, ETOPO_HDL_INVAL);
        return nullptr;
    }
    bool hc = false;
    for (int i = 0; i < nschemes; i++) {
        // One null or unknown scheme refuses the whole call, even when the others are valid.
        if (schemes[i] == nullptr ||
            (std::strcmp(schemes[i], FM_FMRI_SCHEME_HC) != 0 && std::strcmp(schemes[i], FM_FMRI_SCHEME_DEV) != 0)) {
            set_err(errp, ETOPO_HDL_INVAL);
            return nullptr;
        }
        // Set if "hc" occurs anywhere: {"dev", "hc"} gives true, {"dev"} alone gives false.
        hc = hc || std::strcmp(schemes[i], FM_FMRI_SCHEME_HC) == 0;
    }
    topo_hdl_t *thp = topo_open(version, rootdir, errp);
    // A new handle has hc_scheme true, so this has to overwrite it for a handle opened for "dev"
    // only. When the open failed, topo_open has already stored the error.
    if (thp != nullptr)
        thp->hc_scheme = hc;
    return thp;
}

void topo_close(topo_hdl_t *thp)
{
    // Also frees the held snapshot and its nodes. A null handle is allowed.
    delete thp;
}

char *topo_snap_hold(topo_hdl_t *thp, const char *uuid, int *errp)
{
    try {
        return hold(thp, uuid, errp);
    } catch (const std::bad_alloc &) {
        // Keeps the rule that a failed hold leaves no snapshot, also when the failure arrives as
        // an exception.
        if (thp != nullptr)
            thp->snapshot.reset();
        set_err(errp, ETOPO_NOMEM);
        return nullptr;
    }
}

void topo_snap_release(topo_hdl_t *thp)
{
    // Releasing twice, or with nothing held, does nothing.
    if (thp != nullptr)
        thp->snapshot.reset();
}

void topo_hdl_strfree(topo_hdl_t *, char *str)
{
    // Matches the strdup behind the texts handed out, the snapshot UUID included. The handle is
    // not used, and a null str is allowed.
    free(str);
}

const char *topo_node_name(tnode_t *node)
{
    // Points into the node, unlike a label: it must not be freed and dies with the snapshot. The
    // node must not be null, here and in the two functions below.
    return node->name.c_str();
}

topo_instance_t topo_node_instance(tnode_t *node)
{
    return node->instance;
}

tnode_t *topo_node_parent(tnode_t *node)
{
    return node->parent;
}

int topo_node_label(tnode_t *node, char **labelp, int *errp)
{
    if (node == nullptr || labelp == nullptr) {
        set_err(errp, ETOPO_HDL_INVAL);
        return -1;
    }
    // Only an absent label is an error; one that is present but empty is returned as an empty
    // text.
    if (!node->label) {
        set_err(errp, ETOPO_PROP_NOENT);
        return -1;
    }
    if ((*labelp = dup_text(*node->label)) == nullptr) {
        set_err(errp, ETOPO_NOMEM);
        return -1;
    }
    return 0;
}

int topo_node_resource(tnode_t *node, nvlist_t **resourcep, int *errp)
{
    if (node == nullptr || resourcep == nullptr) {
        set_err(errp, ETOPO_HDL_INVAL);
        return -1;
    }
    // The fault switch is tested before the resource, so a node with the switch set reports the
    // fault even if it has no resource.
    if (node->fail_resource) {
        set_err(errp, ETOPO_NODE_FAULT);
        return -1;
    }
    // The hidden root has no resource and ends here.
    if (!node->resource) {
        set_err(errp, ETOPO_PROP_NOENT);
        return -1;
    }
    // The caller gets its own list, to be freed with nvlist_free; changing it does not touch the
    // node.
    if (nvlist_dup(node->resource.get(), resourcep, 0) != 0) {
        set_err(errp, ETOPO_NOMEM);
        return -1;
    }
    return 0;
}

nvlist_t *topo_prop_getprops(tnode_t *node, int *errp)
{
    if (node == nullptr) {
        set_err(errp, ETOPO_HDL_INVAL);
        return nullptr;
    }
    // Same order as for the resource: first the fault switch, then whether there is a list at all.
    if (node->fail_properties) {
        set_err(errp, ETOPO_NODE_FAULT);
        return nullptr;
    }
    if (!node->props) {
        set_err(errp, ETOPO_PROP_NOENT);
        return nullptr;
    }
    nvlist_t *copy = nullptr;
    if (nvlist_dup(node->props.get(), &copy, 0) != 0) {
        set_err(errp, ETOPO_NOMEM);
        return nullptr;
    }
    return copy;
}

int topo_fmri_nvl2str(topo_hdl_t *, nvlist_t *fmri, char **strp, int *errp)
{
    try {
        // The handle is not used, so an FMRI can be turned into text without a held snapshot.
        return fmri_str(fmri, strp, errp);
    } catch (const std::bad_alloc &) {
        set_err(errp, ETOPO_NOMEM);
        return -1;
    }
}

} // extern "C"
