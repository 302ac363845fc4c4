// Insertion. An entry goes into its leaf; a full leaf splits and hands the
// first key of its new right half to its parent, and a full parent splits
// in turn, up to a new root. Before anything changes, every node the
// insert will need is allocated, so a failed allocation leaves the tree as
// it was.
//
// Leaf split: when the entry would go after the last one, the new leaf
// takes only the entry and the full leaf stays full (so ascending inserts
// fill every leaf); otherwise the upper 20 entries move to the new leaf.
// Internal split: key 6 moves up, keys 0-5 stay, keys 7-13 move.

#include "bplus_impl.h"

namespace bplus {

namespace {

constexpr int SPLIT_MAX = 64; // nodes one insert may need: far above any tree's height

// The nodes an insert has allocated up front, taken one by one.
struct Pool {
    bplus_node_t *leaf = nullptr;
    bplus_node_t *internal[SPLIT_MAX] = {};
    int ninternal = 0;
    int taken = 0;

    bplus_node_t *take_internal() { return internal[taken++]; }
};

bplus_node_t *new_leaf(bplus_tree_t *t)
{
    auto *n = static_cast<bplus_node_t *>(t->bplus_alloc(BPLUS_LEAF_SIZE));
    if (n != nullptr) {
        n->level = BPLUS_LEVEL_LEAF;
        n->numrecs = 0;
        n->nxt_ptr = nullptr;
    }
    return n;
}

// Allocates the new leaf and one internal node per full ancestor (plus a
// new root when every ancestor is full). False, with nothing kept, when an
// allocation fails.
bool fill_pool(bplus_tree_t *t, bplus_leaf_t *leaf, Pool &pool)
{
    int need = 0;
    bplus_node_t *p = leaf->hdr.parent;
    while (p != nullptr && p->numrecs == INTERNAL_MAX) {
        need++;
        p = p->parent;
    }
    if (p == nullptr)
        need++;
    if (need > SPLIT_MAX)
        return false;
    pool.leaf = new_leaf(t);
    for (; pool.leaf != nullptr && pool.ninternal < need; pool.ninternal++) {
        pool.internal[pool.ninternal] = static_cast<bplus_node_t *>(t->bplus_alloc(BPLUS_INTERNAL_SIZE));
        if (pool.internal[pool.ninternal] == nullptr)
            break;
    }
    if (pool.leaf != nullptr && pool.ninternal == need)
        return true;
    for (int i = 0; i < pool.ninternal; i++)
        t->bplus_free(pool.internal[i]);
    if (pool.leaf != nullptr)
        t->bplus_free(pool.leaf);
    return false;
}

void leaf_insert_at(bplus_leaf_t *leaf, int pos, const user_key_t *key, val_t val)
{
    move_entries(leaf, pos + 1, leaf, pos, leaf->hdr.numrecs - pos);
    leaf->keys[pos] = *key;
    leaf->vals[pos] = val;
    leaf->hdr.numrecs++;
}

// Stores sep as key b and child as child b + 1 of a node with room.
void internal_insert_at(bplus_internal_t *n, int b, const user_key_t &sep, bplus_node_t *child)
{
    int count = n->hdr.numrecs;
    move_keys(n, b + 1, n, b, count - b);
    move_children(n, b + 2, n, b + 1, count - b);
    n->keys[b] = sep;
    n->children[b + 1] = child;
    n->hdr.numrecs++;
    child->parent = &n->hdr;
}

bplus_node_t *new_root(bplus_tree_t *t, Pool &pool, bplus_node_t *left, const user_key_t &sep,
                       bplus_node_t *right)
{
    bplus_internal_t *root = as_internal(pool.take_internal());
    root->keys[0] = sep;
    root->children[0] = left;
    root->children[1] = right;
    root->hdr.numrecs = 1;
    left->parent = right->parent = &root->hdr;
    t->bplus_root = &root->hdr;
    t->mem_usage += BPLUS_INTERNAL_SIZE;
    t->levels++;
    return &root->hdr;
}

// Splits the full node p while storing (sep, child) at its place b. The
// right half is returned, with the key that moves up in up.
bplus_internal_t *split_internal(bplus_tree_t *t, Pool &pool, bplus_internal_t *p, int b,
                                 const user_key_t &sep, bplus_node_t *child, user_key_t &up)
{
    constexpr int mid = INTERNAL_MIN; // key 6 moves up
    bplus_internal_t *q = as_internal(pool.take_internal());
    t->mem_usage += BPLUS_INTERNAL_SIZE;
    up = p->keys[mid];
    int moved = INTERNAL_MAX - mid - 1; // keys 7 to 13
    q->children[0] = p->children[mid + 1];
    move_keys(q, 0, p, mid + 1, moved);
    move_children(q, 1, p, mid + 2, moved);
    q->hdr.numrecs = (uint16_t)moved;
    p->hdr.numrecs = mid;
    q->hdr.parent = p->hdr.parent;
    for (int i = 0; i <= moved; i++)
        q->children[i]->parent = &q->hdr;
    if (b > mid)
        internal_insert_at(q, b - mid - 1, sep, child);
    else
        internal_insert_at(p, b, sep, child);
    return q;
}

// Hands (sep, right) to the parent of left, splitting full parents upwards.
void insert_parent(bplus_tree_t *t, Pool &pool, bplus_node_t *left, user_key_t sep, bplus_node_t *right)
{
    for (;;) {
        if (left->parent == nullptr) {
            new_root(t, pool, left, sep, right);
            return;
        }
        bplus_internal_t *p = as_internal(left->parent);
        int b = child_index(p, left);
        if (p->hdr.numrecs < INTERNAL_MAX) {
            internal_insert_at(p, b, sep, right);
            return;
        }
        user_key_t up;
        bplus_internal_t *q = split_internal(t, pool, p, b, sep, right, up);
        left = &p->hdr;
        sep = up;
        right = &q->hdr;
    }
}

// Splits the full leaf while inserting the entry at pos; returns the leaf
// that holds the entry.
bplus_leaf_t *split_leaf(bplus_tree_t *t, Pool &pool, bplus_leaf_t *leaf, int pos, const user_key_t *key,
                         val_t val)
{
    bplus_leaf_t *nl = as_leaf(pool.leaf);
    t->mem_usage += BPLUS_LEAF_SIZE;
    bplus_leaf_t *holder;
    if (pos == LEAF_MAX) {
        leaf_insert_at(nl, 0, key, val);
        holder = nl;
    } else {
        move_entries(nl, 0, leaf, LEAF_MIN, LEAF_MAX - LEAF_MIN);
        nl->hdr.numrecs = LEAF_MAX - LEAF_MIN;
        leaf->hdr.numrecs = LEAF_MIN;
        holder = pos >= LEAF_MIN ? nl : leaf;
        leaf_insert_at(holder, pos >= LEAF_MIN ? pos - LEAF_MIN : pos, key, val);
    }
    nl->hdr.parent = leaf->hdr.parent;
    nl->hdr.nxt_ptr = leaf->hdr.nxt_ptr;
    leaf->hdr.nxt_ptr = &nl->hdr;
    insert_parent(t, pool, &leaf->hdr, nl->keys[0], &nl->hdr);
    return holder;
}

} // namespace

} // namespace bplus

using namespace bplus;

extern "C" bplus_node_t *bplus_insert(bplus_tree_t *t, user_key_t *key, val_t *val)
{
    if (t == nullptr || key == nullptr || val == nullptr)
        return nullptr;
    if (t->bplus_root == nullptr) {
        bplus_node_t *leaf = new_leaf(t);
        if (leaf == nullptr)
            return nullptr;
        leaf_insert_at(as_leaf(leaf), 0, key, *val);
        t->bplus_root = leaf;
        t->mem_usage += BPLUS_LEAF_SIZE;
        return leaf;
    }
    bplus_leaf_t *leaf = descend(t, key);
    bool found;
    int pos = bsearch_leaf(t, leaf, key, &found);
    if (found)
        return nullptr;
    if (leaf->hdr.numrecs < LEAF_MAX) {
        leaf_insert_at(leaf, pos, key, *val);
        return &leaf->hdr;
    }
    Pool pool;
    if (!fill_pool(t, leaf, pool))
        return nullptr;
    return &split_leaf(t, pool, leaf, pos, key, *val)->hdr;
}
