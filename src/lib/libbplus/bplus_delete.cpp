// Deletion. The entry leaves its leaf; a node that falls below its limit
// (20 entries for a leaf, 6 keys for an internal node) is paired with a
// sibling: the right one for a first child, else the left one. When the
// pair fits in one node (fewer than 40 entries, or 14 keys) the right node
// is merged into the left and removed from the parent, which may fall
// below its own limit in turn; otherwise one entry is borrowed through the
// parent's separator. A root left without keys gives way: an empty leaf
// empties the tree, an internal root is replaced by its only child.

#include "bplus_impl.h"

namespace bplus {

namespace {

// Removes key i and child i + 1 of an internal node.
void internal_remove(bplus_internal_t *n, int i)
{
    int count = n->hdr.numrecs;
    move_keys(n, i, n, i + 1, count - i - 1);
    move_children(n, i + 1, n, i + 2, count - i - 1);
    n->hdr.numrecs--;
}

void merge_leaves(bplus_leaf_t *left, bplus_leaf_t *right)
{
    move_entries(left, left->hdr.numrecs, right, 0, right->hdr.numrecs);
    left->hdr.numrecs += right->hdr.numrecs;
    left->hdr.nxt_ptr = right->hdr.nxt_ptr;
}

void merge_internals(bplus_internal_t *left, const user_key_t &sep, bplus_internal_t *right)
{
    int at = left->hdr.numrecs;
    int count = right->hdr.numrecs;
    left->keys[at] = sep;
    move_keys(left, at + 1, right, 0, count);
    move_children(left, at + 1, right, 0, count + 1);
    for (int i = 0; i <= count; i++)
        right->children[i]->parent = &left->hdr;
    left->hdr.numrecs = (uint16_t)(at + 1 + count);
}

// Moves the first entry of the right sibling to the end of node.
void borrow_from_right(bplus_node_t *node, bplus_node_t *right, user_key_t &sep)
{
    if (is_leaf(node)) {
        bplus_leaf_t *n = as_leaf(node), *r = as_leaf(right);
        int at = n->hdr.numrecs++;
        n->keys[at] = r->keys[0];
        n->vals[at] = r->vals[0];
        move_entries(r, 0, r, 1, --r->hdr.numrecs);
        sep = r->keys[0];
        return;
    }
    bplus_internal_t *n = as_internal(node), *r = as_internal(right);
    int at = n->hdr.numrecs;
    n->keys[at] = sep;
    n->children[at + 1] = r->children[0];
    r->children[0]->parent = node;
    n->hdr.numrecs++;
    sep = r->keys[0];
    int count = --r->hdr.numrecs;
    move_keys(r, 0, r, 1, count);
    move_children(r, 0, r, 1, count + 1);
}

// Moves the last entry of the left sibling to the front of node.
void borrow_from_left(bplus_node_t *node, bplus_node_t *left, user_key_t &sep)
{
    if (is_leaf(node)) {
        bplus_leaf_t *n = as_leaf(node), *l = as_leaf(left);
        int last = --l->hdr.numrecs;
        move_entries(n, 1, n, 0, n->hdr.numrecs++);
        n->keys[0] = l->keys[last];
        n->vals[0] = l->vals[last];
        sep = n->keys[0];
        return;
    }
    bplus_internal_t *n = as_internal(node), *l = as_internal(left);
    int count = n->hdr.numrecs;
    move_keys(n, 1, n, 0, count);
    move_children(n, 1, n, 0, count + 1);
    int last = l->hdr.numrecs;
    n->keys[0] = sep;
    n->children[0] = l->children[last];
    n->children[0]->parent = node;
    n->hdr.numrecs++;
    sep = l->keys[last - 1];
    l->hdr.numrecs--;
}

// A root without keys gives way. Returns the root afterwards.
bplus_node_t *collapse_root(bplus_tree_t *t)
{
    bplus_node_t *root = t->bplus_root;
    if (root->numrecs > 0)
        return root;
    if (is_leaf(root)) {
        t->bplus_root = nullptr;
    } else {
        t->bplus_root = as_internal(root)->children[0];
        t->bplus_root->parent = nullptr;
    }
    free_node(t, root);
    return t->bplus_root;
}

// Restores the limits from node up after a removal. Returns the root.
bplus_node_t *rebalance(bplus_tree_t *t, bplus_node_t *node)
{
    while (node != t->bplus_root) {
        bool leaf = is_leaf(node);
        if (node->numrecs >= (leaf ? LEAF_MIN : INTERNAL_MIN))
            return t->bplus_root;
        bplus_internal_t *p = as_internal(node->parent);
        int i = child_index(p, node);
        int s = i == 0 ? 0 : i - 1; // the separator of the pair
        bplus_node_t *left = p->children[s], *right = p->children[s + 1];
        if (left->numrecs + right->numrecs < (leaf ? LEAF_MAX : INTERNAL_MAX)) {
            if (leaf)
                merge_leaves(as_leaf(left), as_leaf(right));
            else
                merge_internals(as_internal(left), p->keys[s], as_internal(right));
            internal_remove(p, s);
            free_node(t, right);
            node = &p->hdr;
            continue;
        }
        if (i == 0)
            borrow_from_right(node, right, p->keys[s]);
        else
            borrow_from_left(node, left, p->keys[s]);
        return t->bplus_root;
    }
    return collapse_root(t);
}

} // namespace

} // namespace bplus

using namespace bplus;

extern "C" bplus_node_t *bplus_delete(bplus_tree_t *t, user_key_t *key)
{
    if (t == nullptr || key == nullptr)
        return nullptr;
    int pos;
    bplus_leaf_t *leaf = find_entry(t, key, &pos);
    if (leaf == nullptr)
        return nullptr;
    move_entries(leaf, pos, leaf, pos + 1, leaf->hdr.numrecs - pos - 1);
    leaf->hdr.numrecs--;
    return rebalance(t, &leaf->hdr);
}
