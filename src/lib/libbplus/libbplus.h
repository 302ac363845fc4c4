/*
 * libbplus: an in-memory B+ tree of segment keys (an offset and a length)
 * and integer values.
 *
 * The tree keeps its entries in leaves of 40, chained in key order, under
 * internal nodes of 14 keys and 15 children. It orders keys only with the
 * caller's comparison and takes its nodes from the caller's allocation
 * functions: 512 bytes for a leaf, 256 for an internal node, zero-filled.
 * Keys are unique: inserting a key that a leaf holds fails. Full nodes are
 * split on insert; a node that falls below half full on delete borrows
 * from a sibling or merges with it, and a root left without keys gives way
 * to its only child.
 *
 * In an internal node, child i holds the keys below key i and child i + 1
 * those from key i on; a search that meets a key equal to the one it wants
 * goes on into child i + 1.
 *
 * The tree is not locked: the caller serialises every call on one tree.
 */
#ifndef LIBBPLUS_H
#define LIBBPLUS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A key: a segment. The tree never looks inside it. */
typedef struct seg {
    uint32_t offset;
    uint32_t len;
} user_key_t;

typedef int val_t;

#define BPLUS_INTERNAL_KEYS 14  /* keys of an internal node */
#define BPLUS_LEAF_KEYS     40  /* entries of a leaf */
#define BPLUS_INTERNAL_SIZE 256 /* bytes asked for an internal node */
#define BPLUS_LEAF_SIZE     512 /* bytes asked for a leaf */

/* Values of bplus_node_t.level. */
#define BPLUS_LEVEL_INTERNAL 0
#define BPLUS_LEVEL_LEAF     1

/* The header of every node. */
typedef struct bplus_node {
    struct bplus_node *parent;  /* NULL at the root */
    struct bplus_node *nxt_ptr; /* next leaf in key order (leaves only); NULL at the last */
    uint16_t numrecs;           /* keys held */
    uint8_t level;              /* BPLUS_LEVEL_* */
} bplus_node_t;

/* An internal node: numrecs keys and numrecs + 1 children. */
typedef struct bplus_internal {
    bplus_node_t hdr;
    user_key_t keys[BPLUS_INTERNAL_KEYS];
    bplus_node_t *children[BPLUS_INTERNAL_KEYS + 1];
} bplus_internal_t;

/* A leaf: numrecs entries in key order. */
typedef struct bplus_leaf {
    bplus_node_t hdr;
    user_key_t keys[BPLUS_LEAF_KEYS];
    val_t vals[BPLUS_LEAF_KEYS];
} bplus_leaf_t;

/* Negative, 0 or positive as the stored key is below, equal to or above the wanted one. */
typedef int (*bplus_compare_fn)(const void *stored, const void *wanted);
/* Zero-filled memory of size bytes (256 or 512), or NULL. */
typedef void *(*bplus_alloc_fn)(int size);
typedef void (*bplus_free_fn)(void *node);

/* A tree; the caller owns the record. */
typedef struct bplus_tree {
    bplus_node_t *bplus_root;       /* NULL for an empty tree */
    bplus_compare_fn bplus_compare;
    bplus_alloc_fn bplus_alloc;
    bplus_free_fn bplus_free;
    size_t keylen;                  /* as given at creation */
    size_t vallen;
    int levels;                     /* root splits so far (never lowered) */
    uint64_t mem_usage;             /* bytes of live nodes */
} bplus_tree_t;

/* Makes tree an empty tree with the given functions; levels and mem_usage 0. */
void bplus_create(bplus_tree_t *tree, bplus_compare_fn compare, int keylen, int vallen,
                  bplus_alloc_fn alloc, bplus_free_fn free_fn);

/*
 * Inserts key with *val. Returns the leaf that now holds it; NULL when a
 * leaf already holds the key or a node cannot be allocated (the tree is
 * then as it was).
 */
bplus_node_t *bplus_insert(bplus_tree_t *tree, user_key_t *key, val_t *val);

/*
 * The leaf that holds key, with its value stored in *val when val is not
 * NULL; NULL when the key is absent.
 */
bplus_node_t *bplus_find(bplus_tree_t *tree, user_key_t *key, val_t *val);

/* Removes key. Returns the root afterwards; NULL when the key is absent or the tree became empty. */
bplus_node_t *bplus_delete(bplus_tree_t *tree, user_key_t *key);

/* Walks the leaf chain from the leftmost leaf; has no other effect. */
void bplus_traverse_leaf(bplus_tree_t *tree);

/* Frees every node (children before their parent), lowering mem_usage, and empties the tree. */
void bplus_destroy(bplus_tree_t *tree);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus) && defined(__x86_64__)
static_assert(sizeof(bplus_internal_t) == BPLUS_INTERNAL_SIZE, "an internal node is 256 bytes");
static_assert(sizeof(bplus_leaf_t) <= BPLUS_LEAF_SIZE, "a leaf fits in 512 bytes");
#elif defined(__x86_64__)
_Static_assert(sizeof(bplus_internal_t) == BPLUS_INTERNAL_SIZE, "an internal node is 256 bytes");
_Static_assert(sizeof(bplus_leaf_t) <= BPLUS_LEAF_SIZE, "a leaf fits in 512 bytes");
#endif

#endif /* LIBBPLUS_H */
