// Walks over the held tree. One step runs the whole walk by recursion over
// the tree (whose depth is that of the file), calling the callback for every
// node but the hidden root; the first verdict other than TOPO_WALK_NEXT ends
// it. In child order a node's subtree comes before its next sibling; in
// sibling order all nodes of one parent come before any of their children.
//
// A step that fails reports its cause through the error word given to
// topo_walk_init: the last library call that failed during the step (a
// node whose data cannot be read, say), or ETOPO_WALK_FAULT when nothing
// else failed.

#include "topo_impl.h"

namespace {

using Nodes = std::vector<std::unique_ptr<topo_node>>;

// The walk whose step runs on this thread.
thread_local topo_walk *running_walk = nullptr;

// A callback's verdict, anything unknown counting as an error.
int verdict(int v)
{
    return v == TOPO_WALK_NEXT || v == TOPO_WALK_TERMINATE ? v : TOPO_WALK_ERR;
}

// The callback's verdict on one node; only the failures of calls made for
// this node can be the cause of the walk's end.
int visit(topo_walk_t *twp, topo_node *node)
{
    twp->cause = 0;
    return verdict(twp->cb(twp->thp, node, twp->arg));
}

int walk_child(topo_walk_t *twp, const Nodes &nodes)
{
    for (const auto &n : nodes) {
        int v = visit(twp, n.get());
        if (v == TOPO_WALK_NEXT)
            v = walk_child(twp, n->children);
        if (v != TOPO_WALK_NEXT)
            return v;
    }
    return TOPO_WALK_NEXT;
}

int walk_sibling(topo_walk_t *twp, const Nodes &nodes)
{
    for (const auto &n : nodes) {
        int v = visit(twp, n.get());
        if (v != TOPO_WALK_NEXT)
            return v;
    }
    for (const auto &n : nodes) {
        int v = walk_sibling(twp, n->children);
        if (v != TOPO_WALK_NEXT)
            return v;
    }
    return TOPO_WALK_NEXT;
}

// Names the cause of a failed step through the walk's error word.
void report_failure(topo_walk_t *twp)
{
    if (twp->errp != nullptr)
        *twp->errp = twp->cause != 0 ? twp->cause : ETOPO_WALK_FAULT;
}

} // namespace

namespace topo {

void set_err(int *errp, int err)
{
    if (errp != nullptr)
        *errp = err;
    if (running_walk != nullptr)
        running_walk->cause = err;
}

} // namespace topo

using topo::set_err;

extern "C" {

topo_walk_t *topo_walk_init(topo_hdl_t *thp, const char *scheme, topo_walk_cb_t cb, void *arg, int *errp)
{
    if (thp == nullptr || scheme == nullptr || cb == nullptr) {
        set_err(errp, ETOPO_HDL_INVAL);
        return nullptr;
    }
    if (!thp->snapshot) {
        set_err(errp, ETOPO_HDL_NOSNAP);
        return nullptr;
    }
    if (std::string(scheme) != FM_FMRI_SCHEME_HC || !thp->hc_scheme) {
        set_err(errp, ETOPO_WALK_NOTFOUND);
        return nullptr;
    }
    if (thp->snapshot->faults.walk == topo::WalkFault::Init) {
        set_err(errp, ETOPO_WALK_FAULT);
        return nullptr;
    }
    if (thp->snapshot->root->children.empty()) {
        set_err(errp, ETOPO_WALK_EMPTY);
        return nullptr;
    }
    auto *twp = new (std::nothrow) topo_walk;
    if (twp == nullptr) {
        set_err(errp, ETOPO_NOMEM);
        return nullptr;
    }
    twp->thp = thp;
    twp->cb = cb;
    twp->arg = arg;
    twp->errp = errp;
    return twp;
}

int topo_walk_step(topo_walk_t *twp, int flag)
{
    if (twp == nullptr || (flag != TOPO_WALK_CHILD && flag != TOPO_WALK_SIBLING) || !twp->thp->snapshot)
        return TOPO_WALK_ERR;
    if (twp->done)
        return TOPO_WALK_TERMINATE;
    twp->done = true;
    if (twp->thp->snapshot->faults.walk == topo::WalkFault::Step) {
        report_failure(twp);
        return TOPO_WALK_ERR;
    }
    const Nodes &top = twp->thp->snapshot->root->children;
    topo_walk *outer = running_walk;
    running_walk = twp;
    int v = flag == TOPO_WALK_CHILD ? walk_child(twp, top) : walk_sibling(twp, top);
    running_walk = outer;
    if (v == TOPO_WALK_ERR)
        report_failure(twp);
    else if (v == TOPO_WALK_TERMINATE && twp->cause != 0 && twp->errp != nullptr)
        *twp->errp = twp->cause;  // the callback ended the walk on this failure
    return v == TOPO_WALK_ERR ? TOPO_WALK_ERR : TOPO_WALK_TERMINATE;
}

void topo_walk_fini(topo_walk_t *twp)
{
    delete twp;
}

int topo_node_child_walk(topo_hdl_t *thp, tnode_t *node, topo_walk_cb_t cb, void *arg, int *errp)
{
    if (thp == nullptr || node == nullptr || cb == nullptr) {
        set_err(errp, ETOPO_HDL_INVAL);
        return TOPO_WALK_ERR;
    }
    for (const auto &child : node->children) {
        int v = verdict(cb(thp, child.get(), arg));
        if (v != TOPO_WALK_NEXT)
            return v;
    }
    return TOPO_WALK_NEXT;
}

} // extern "C"
