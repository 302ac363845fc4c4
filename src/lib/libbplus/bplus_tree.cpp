// The tree as a whole: creation, lookup, the walk along the leaf chain and
// destruction, and the node accounting that insert and delete share.

#include "bplus_impl.h"

namespace bplus {

// Sets up the tree record, finds single entries, walks the leaves and releases nodes. A null root
// stands for the empty tree, so creation allocates nothing, and lookup, walk and destruction
// return early on it. Node release reads the level to choose the size taken off mem_usage, which
// has to happen before the memory goes back to the caller's free function.
void free_node(bplus_tree_t *t, bplus_node_t *n)
{
    t->mem_usage -= is_leaf(n) ? BPLUS_LEAF_SIZE : BPLUS_INTERNAL_SIZE;
    t->bplus_free(n);
}

namespace {

// Goes depth first, since the child pointers are read from the parent's own memory; numrecs keys
// mean numrecs + 1 children, hence the inclusive bound.
void destroy_subtree(bplus_tree_t *t, bplus_node_t *n)
{
    if (!is_leaf(n)) {
        bplus_internal_t *in = as_internal(n);
        for (int i = 0; i <= in->hdr.numrecs; i++)
            destroy_subtree(t, in->children[i]);
    }
    free_node(t, n);
}

} // namespace

} // namespace bplus

using namespace bplus;

extern "C" void bplus_create(bplus_tree_t *t, bplus_compare_fn compare, int keylen, int vallen,
                             bplus_alloc_fn alloc, bplus_free_fn free_fn)
{
    if (t == nullptr)
        return;
    t->bplus_root = nullptr;
    t->bplus_compare = compare;
    t->bplus_alloc = alloc;
    t->bplus_free = free_fn;
    t->keylen = (size_t)keylen;
    t->vallen = (size_t)vallen;
    t->levels = 0;
    t->mem_usage = 0;
}

extern "C" bplus_node_t *bplus_find(bplus_tree_t *t, user_key_t *key, val_t *val)
{
    if (t == nullptr || key == nullptr)
        return nullptr;
    int pos;
    bplus_leaf_t *leaf = find_entry(t, key, &pos);
    if (leaf == nullptr)
        return nullptr;
    if (val != nullptr)
        *val = leaf->vals[pos];
    return &leaf->hdr;
}

extern "C" void bplus_traverse_leaf(bplus_tree_t *t)
{
    if (t == nullptr || t->bplus_root == nullptr)
        return;
    bplus_node_t *n = t->bplus_root;
    while (!is_leaf(n))
        n = as_internal(n)->children[0];
    while (n != nullptr)
        n = n->nxt_ptr;
}

extern "C" void bplus_destroy(bplus_tree_t *t)
{
    if (t == nullptr || t->bplus_root == nullptr)
        return;
    destroy_subtree(t, t->bplus_root);
    // Keeps the record usable: a second destroy stops at the null root instead of freeing the
    // nodes again.
    t->bplus_root = nullptr;
}
