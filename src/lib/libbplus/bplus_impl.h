// Inside libbplus: node casts, the two node searches and the node helpers
// that insert and delete share. The searches are inline so that a lookup
// costs no call beyond the caller's comparisons.
#ifndef BPLUS_IMPL_H
#define BPLUS_IMPL_H

#include "libbplus.h"

#include <cstring>

namespace bplus {

constexpr int LEAF_MAX = BPLUS_LEAF_KEYS;
constexpr int INTERNAL_MAX = BPLUS_INTERNAL_KEYS;

// n / 2 rounded up.
constexpr int middle(int n)
{
    return (n + 1) / 2;
}

constexpr int LEAF_MIN = middle(LEAF_MAX);              // 20: a leaf below it underflows
constexpr int INTERNAL_MIN = middle(INTERNAL_MAX) - 1;  // 6

inline bool is_leaf(const bplus_node_t *n)
{
    return n->level == BPLUS_LEVEL_LEAF;
}

inline bplus_leaf_t *as_leaf(bplus_node_t *n)
{
    return reinterpret_cast<bplus_leaf_t *>(n);
}

inline bplus_internal_t *as_internal(bplus_node_t *n)
{
    return reinterpret_cast<bplus_internal_t *>(n);
}

// The child of an internal node to descend into for key: the first key
// and the last are tried before bisecting the ones between, and a key
// equal to the wanted one sends the search into the child on its right.
inline int bsearch_internal(const bplus_tree_t *t, const bplus_internal_t *n, const user_key_t *key)
{
    int count = n->hdr.numrecs;
    int c = t->bplus_compare(&n->keys[0], key);
    if (c == 0)
        return 1;
    if (c > 0)
        return 0;
    c = t->bplus_compare(&n->keys[count - 1], key);
    if (c <= 0)
        return count;
    int lo = 1, hi = count - 2;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        c = t->bplus_compare(&n->keys[mid], key);
        if (c == 0)
            return mid + 1;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return lo;
}

// The position of key in a leaf: its index when found (*found true), else
// where it would be inserted.
inline int bsearch_leaf(const bplus_tree_t *t, const bplus_leaf_t *n, const user_key_t *key, bool *found)
{
    int count = n->hdr.numrecs;
    *found = false;
    if (count == 0)
        return 0;
    int c = t->bplus_compare(&n->keys[0], key);
    if (c >= 0) {
        *found = c == 0;
        return 0;
    }
    c = t->bplus_compare(&n->keys[count - 1], key);
    if (c <= 0) {
        *found = c == 0;
        return c == 0 ? count - 1 : count;
    }
    int lo = 1, hi = count - 2;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        c = t->bplus_compare(&n->keys[mid], key);
        if (c == 0) {
            *found = true;
            return mid;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return lo;
}

// The leaf whose key range holds key.
inline bplus_leaf_t *descend(const bplus_tree_t *t, const user_key_t *key)
{
    bplus_node_t *n = t->bplus_root;
    while (!is_leaf(n)) {
        bplus_internal_t *in = as_internal(n);
        n = in->children[bsearch_internal(t, in, key)];
    }
    return as_leaf(n);
}

// The leaf that holds key, with its index in *pos; NULL when no leaf does.
inline bplus_leaf_t *find_entry(const bplus_tree_t *t, const user_key_t *key, int *pos)
{
    if (t->bplus_root == nullptr)
        return nullptr;
    bplus_leaf_t *leaf = descend(t, key);
    bool found;
    *pos = bsearch_leaf(t, leaf, key, &found);
    return found ? leaf : nullptr;
}

// The index of child among the children of its parent p.
inline int child_index(const bplus_internal_t *p, const bplus_node_t *child)
{
    int i = 0;
    while (p->children[i] != child)
        i++;
    return i;
}

// Moves count entries of a leaf from index from to index to (ranges may overlap).
inline void move_entries(bplus_leaf_t *dst, int to, const bplus_leaf_t *src, int from, int count)
{
    std::memmove(&dst->keys[to], &src->keys[from], count * sizeof(user_key_t));
    std::memmove(&dst->vals[to], &src->vals[from], count * sizeof(val_t));
}

inline void move_keys(bplus_internal_t *dst, int to, const bplus_internal_t *src, int from, int count)
{
    std::memmove(&dst->keys[to], &src->keys[from], count * sizeof(user_key_t));
}

inline void move_children(bplus_internal_t *dst, int to, const bplus_internal_t *src, int from, int count)
{
    std::memmove(&dst->children[to], &src->children[from], count * sizeof(bplus_node_t *));
}

// Frees a node and lowers the tree's memory count by its size.
void free_node(bplus_tree_t *t, bplus_node_t *n);

} // namespace bplus

#endif
