// Tests of libbplus: the edge cases of splits, merges, borrows and root
// collapse on small built trees, and a long run against a std::map oracle
// with a seeded generator (the seed is printed; BPLUS_SEED repeats a run)
// that checks the whole structure after every operation: parent links,
// fill limits, equal leaf depth, key order across separators, the leaf
// chain, and mem_usage against what a counting allocator holds.

#include <libbplus.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the library through a wrapper that owns one tree and resets a shared counting allocator, so
// two wrapped trees must not be alive at once. The tests build a known shape by choosing the order
// of inserts, change it, and then read leaf counts, separators and memory, or call a recursive
// checker that compares the tree with the allocator's books. This comparison serves the tree, the
// checker and the oracle map alike, so they agree on order and on which keys are equal: offset
// first, then length.
int compare_seg(const void *stored, const void *wanted)
{
    const auto *a = static_cast<const user_key_t *>(stored);
    const auto *b = static_cast<const user_key_t *>(wanted);
    if (a->offset != b->offset)
        return a->offset < b->offset ? -1 : 1;
    if (a->len != b->len)
        return a->len < b->len ? -1 : 1;
    return 0;
}

bool operator<(const user_key_t &a, const user_key_t &b)
{
    return compare_seg(&a, &b) < 0;
}

// The map needs this functor because std::less would look for operator< in the namespace of
// user_key_t, the global one, and would not find the one declared in this unnamed namespace.
struct SegLess {
    bool operator()(const user_key_t &a, const user_key_t &b) const { return a < b; }
};

// The allocator the tree is given: counts live bytes and can fail.
struct Allocator {
    std::map<void *, int> live;
    uint64_t bytes = 0;
    int fail_in = -1; // the allocation (counted from 1) that fails; -1 none
};
Allocator alloc_state;

void *counting_alloc(int size)
{
    // Counts down to a single failure: with 3, two calls succeed and the third returns NULL. The
    // counter then rests at 0, which the first test ignores, so later calls succeed again.
    if (alloc_state.fail_in > 0 && --alloc_state.fail_in == 0)
        return nullptr;
    if (size != BPLUS_LEAF_SIZE && size != BPLUS_INTERNAL_SIZE) {
        ADD_FAILURE() << "asked for " << size << " bytes";
    }
    // The zero fill matters: insert never sets the level of a new internal node and relies on 0
    // being BPLUS_LEVEL_INTERNAL.
    void *p = std::calloc(1, (size_t)size);
    alloc_state.live[p] = size;
    alloc_state.bytes += (uint64_t)size;
    return p;
}

void counting_free(void *p)
{
    // Looking the pointer up first turns a double free or a foreign pointer into a test failure
    // instead of passing it on to std::free.
    auto it = alloc_state.live.find(p);
    if (it == alloc_state.live.end()) {
        ADD_FAILURE() << "freed a node the tree never had";
        return;
    }
    alloc_state.bytes -= (uint64_t)it->second;
    alloc_state.live.erase(it);
    std::free(p);
}

// The length follows from the number, so one number gives one key, such as 77 to {77, 0} and 78 to
// {78, 1}. Offsets differ between numbers, so keys sort as the numbers do.
user_key_t key(uint32_t k)
{
    return {k, k % 7};
}

class Tree {
public:
    Tree()
    {
        // Clears the counts and any pending failure left by an earlier test; it must come before
        // the tree allocates its first node.
        alloc_state = Allocator{};
        bplus_create(&t, compare_seg, sizeof(user_key_t), sizeof(val_t), counting_alloc, counting_free);
    }
    // Every test ends with this leak check. It also holds for a tree already emptied or destroyed
    // by the test, as bplus_destroy returns at once on a null root.
    ~Tree()
    {
        bplus_destroy(&t);
        EXPECT_EQ(t.bplus_root, nullptr);
        EXPECT_EQ(t.mem_usage, 0u);
        EXPECT_TRUE(alloc_state.live.empty()) << alloc_state.live.size() << " nodes leaked";
    }
    // A copy would share the nodes, and both destructors would free them.
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    // Passing addresses of locals is fine, since the leaf stores copies of the key and the value.
    bplus_node_t *insert(uint32_t k, val_t v)
    {
        user_key_t kk = key(k);
        return bplus_insert(&t, &kk, &v);
    }
    // NULL has two meanings here, an absent key or a tree that just became empty; a test that must
    // tell them apart looks at the root or mem_usage.
    bplus_node_t *remove(uint32_t k)
    {
        user_key_t kk = key(k);
        return bplus_delete(&t, &kk);
    }
    bool find(uint32_t k, val_t *v)
    {
        user_key_t kk = key(k);
        return bplus_find(&t, &kk, v) != nullptr;
    }

    bplus_tree_t t;
};

bplus_internal_t *internal(bplus_node_t *n)
{
    return reinterpret_cast<bplus_internal_t *>(n);
}

bplus_leaf_t *leaf(bplus_node_t *n)
{
    return reinterpret_cast<bplus_leaf_t *>(n);
}

// The leaves in chain order, from the leftmost.
std::vector<bplus_leaf_t *> chain(const bplus_tree_t &t)
{
    // Reaches the leaves through nxt_ptr alone after the first descent, which makes the result
    // independent of the checker's recursive visit. An empty tree gives an empty vector.
    std::vector<bplus_leaf_t *> out;
    bplus_node_t *n = t.bplus_root;
    if (n == nullptr)
        return out;
    while (n->level != BPLUS_LEVEL_LEAF)
        n = internal(n)->children[0];
    for (; n != nullptr; n = n->nxt_ptr)
        out.push_back(leaf(n));
    return out;
}

std::vector<int> leaf_counts(const bplus_tree_t &t)
{
    std::vector<int> out;
    for (bplus_leaf_t *l : chain(t))
        out.push_back(l->hdr.numrecs);
    return out;
}

// Checks the whole structure; the entries found go to out in key order.
class Checker {
public:
    explicit Checker(const bplus_tree_t &t) : t_(t) {}

    // Resets its state first, so one checker can run repeatedly. The recursion collects leaves and
    // counts internal nodes, and the totals are then compared with the leaf chain, mem_usage and
    // the allocator.
    void run(std::vector<std::pair<user_key_t, val_t>> &out)
    {
        out.clear();
        leaves_.clear();
        internals_ = 0;
        depth_ = -1;
        if (t_.bplus_root == nullptr) {
            EXPECT_EQ(t_.mem_usage, 0u);
            return;
        }
        EXPECT_EQ(t_.bplus_root->parent, nullptr);
        // The root has no separators above it, so both key bounds start out as null, meaning open.
        node(t_.bplus_root, nullptr, nullptr, nullptr, 0, out);
        std::vector<bplus_leaf_t *> c = chain(t_);
        EXPECT_EQ(c, leaves_) << "the leaf chain visits the leaves in key order";
        uint64_t mem = (uint64_t)leaves_.size() * BPLUS_LEAF_SIZE + (uint64_t)internals_ * BPLUS_INTERNAL_SIZE;
        EXPECT_EQ(t_.mem_usage, mem);
        // Comparing with the allocator as well as with the visited nodes catches a node that was
        // unlinked but not freed, even if mem_usage had been lowered for it.
        EXPECT_EQ(t_.mem_usage, alloc_state.bytes);
        EXPECT_EQ(alloc_state.live.size(), leaves_.size() + internals_);
    }

private:
    // Checks one node and recurses with narrower bounds. A fatal assertion returns from this call
    // alone; the calls above it carry on, so one fault may be reported several times.
    void node(bplus_node_t *n, bplus_node_t *parent, const user_key_t *lo, const user_key_t *hi, int depth,
              std::vector<std::pair<user_key_t, val_t>> &out)
    {
        ASSERT_EQ(n->parent, parent) << "parent link at depth " << depth;
        bool root = parent == nullptr;
        if (n->level == BPLUS_LEVEL_LEAF) {
            bplus_leaf_t *l = leaf(n);
            ASSERT_LE(n->numrecs, BPLUS_LEAF_KEYS);
            // The lower limit is 1, not 20, because an ascending insert into a full leaf starts a
            // new leaf with a single entry.
            ASSERT_GE(n->numrecs, 1);
            // The first leaf reached sets the depth that the later ones must match; -1 means none
            // has been seen yet.
            if (depth_ == -1)
                depth_ = depth;
            ASSERT_EQ(depth, depth_) << "every leaf at the same depth";
            for (int i = 0; i < n->numrecs; i++) {
                in_range(l->keys[i], lo, hi);
                if (i > 0) {
                    // Strictly ascending, so a duplicate key fails as well as a misplaced one.
                    ASSERT_TRUE(l->keys[i - 1] < l->keys[i]);
                }
                out.emplace_back(l->keys[i], l->vals[i]);
            }
            if (root) {
                EXPECT_EQ(n->nxt_ptr, nullptr) << "a root leaf has no next leaf";
            }
            leaves_.push_back(l);
            return;
        }
        ASSERT_EQ(n->level, BPLUS_LEVEL_INTERNAL);
        ASSERT_EQ(n->nxt_ptr, nullptr);
        bplus_internal_t *in = internal(n);
        ASSERT_LE(n->numrecs, BPLUS_INTERNAL_KEYS);
        // A split keeps keys 0 to 5 on the left, so 6 is the least a non-root node may hold, while
        // a new root starts with one key.
        ASSERT_GE(n->numrecs, root ? 1 : 6) << "fill limit of an internal node";
        internals_++;
        for (int i = 0; i < n->numrecs; i++) {
            in_range(in->keys[i], lo, hi);
            if (i > 0) {
                ASSERT_TRUE(in->keys[i - 1] < in->keys[i]);
            }
        }
        for (int i = 0; i <= n->numrecs; i++) {
            ASSERT_NE(in->children[i], nullptr);
            // Child i lies between keys i - 1 and i; the outermost children inherit this node's
            // own bounds. With keys 40 and 80 and open bounds, the children get below 40, 40 up to
            // 80, and 80 on.
            node(in->children[i], n, i == 0 ? lo : &in->keys[i - 1], i == n->numrecs ? hi : &in->keys[i],
                 depth + 1, out);
        }
    }

    // lo <= k < hi: child i + 1 holds the keys from separator i on.
    static void in_range(const user_key_t &k, const user_key_t *lo, const user_key_t *hi)
    {
        // A null bound leaves that side open, as on the left and right edges of the tree.
        if (lo != nullptr) {
            EXPECT_FALSE(k < *lo) << "a key below its separator";
        }
        if (hi != nullptr) {
            EXPECT_TRUE(k < *hi) << "a key not below the next separator";
        }
    }

    const bplus_tree_t &t_;
    std::vector<bplus_leaf_t *> leaves_;
    size_t internals_ = 0;
    int depth_ = -1;
};

void check(const bplus_tree_t &t)
{
    std::vector<std::pair<user_key_t, val_t>> entries;
    Checker(t).run(entries);
}

// The structure as text: unchanged text, unchanged tree.
void dump(const bplus_node_t *n, std::ostringstream &os)
{
    if (n->level == BPLUS_LEVEL_LEAF) {
        const auto *l = reinterpret_cast<const bplus_leaf_t *>(n);
        os << "[";
        // Offsets are enough to identify entries here, since key() derives the length from the
        // offset.
        for (int i = 0; i < n->numrecs; i++)
            os << l->keys[i].offset << "=" << l->vals[i] << " ";
        os << "]";
        return;
    }
    const auto *in = reinterpret_cast<const bplus_internal_t *>(n);
    os << "(";
    for (int i = 0; i <= n->numrecs; i++) {
        dump(in->children[i], os);
        if (i < n->numrecs)
            os << " " << in->keys[i].offset << " ";
    }
    os << ")";
}

std::string dump(const bplus_tree_t &t)
{
    std::ostringstream os;
    if (t.bplus_root != nullptr)
        dump(t.bplus_root, os);
    // The two counters are part of the text, so a failed insert that had already raised one of
    // them would show up as a difference.
    os << " levels=" << t.levels << " mem=" << t.mem_usage;
    return os.str();
}

TEST(BplusInsert, AscendingKeysFillEveryLeaf)
{
    Tree tr;
    for (uint32_t k = 0; k < 41; k++)
        ASSERT_NE(tr.insert(k, (val_t)k), nullptr);
    EXPECT_EQ(leaf_counts(tr.t), (std::vector<int>{40, 1}));
    // Two leaves of 512 bytes and a root of 256. levels is 1 because a new internal root raises
    // it, while the first leaf does not.
    EXPECT_EQ(tr.t.mem_usage, 1280u);
    EXPECT_EQ(tr.t.levels, 1);
    check(tr.t);

    for (uint32_t k = 41; k < 1000; k++)
        ASSERT_NE(tr.insert(k, (val_t)k), nullptr);
    std::vector<int> counts = leaf_counts(tr.t);
    // 1000 keys in leaves of 40 make 25 leaves. Their 24 separators exceed the 14 one node can
    // hold, so this stretch splits an internal node too.
    ASSERT_EQ(counts.size(), 25u);
    for (size_t i = 0; i < counts.size(); i++)
        EXPECT_EQ(counts[i], 40) << "leaf " << i;
    check(tr.t);
}

TEST(BplusInsert, AKeyInTheMiddleOfAFullLeafSplitsItTwentyAndTwentyOne)
{
    Tree tr;
    // Even keys 0 to 78 fill one leaf. Key 41 falls after 0 to 40, at position 21, so the upper
    // half from 40 moves out first and 41 lands at position 1 of the new leaf.
    for (uint32_t k = 0; k < 40; k++)
        tr.insert(2 * k, 1);
    bplus_node_t *holder = tr.insert(41, 2); // position 21
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(leaf_counts(tr.t), (std::vector<int>{20, 21}));
    EXPECT_EQ(holder, &chain(tr.t)[1]->hdr) << "the leaf that holds the key";
    bplus_internal_t *root = internal(tr.t.bplus_root);
    EXPECT_EQ(root->keys[0].offset, 40u) << "the new leaf's first key is the separator";
    check(tr.t);

    holder = tr.insert(1, 3); // position 1 of the left leaf
    EXPECT_EQ(holder, &chain(tr.t)[0]->hdr);
    EXPECT_EQ(leaf_counts(tr.t), (std::vector<int>{21, 21}));
}

TEST(BplusInsert, TheFifteenthSeparatorSplitsAnInternalNode)
{
    Tree tr;
    // Separator i is 40 * (i + 1), the first key of leaf i + 1. Key 600 opens a sixteenth leaf,
    // whose separator no longer fits in the root.
    for (uint32_t k = 0; k < 600; k++) // 15 full leaves: 14 separators in the root
        tr.insert(k, 0);
    ASSERT_EQ(tr.t.bplus_root->numrecs, 14);
    EXPECT_EQ(tr.t.levels, 1);
    tr.insert(600, 0);
    bplus_internal_t *root = internal(tr.t.bplus_root);
    ASSERT_EQ(root->hdr.numrecs, 1);
    EXPECT_EQ(tr.t.levels, 2);
    EXPECT_EQ(root->keys[0].offset, 280u) << "separator 6 (the 8th leaf's first key) moves up";
    EXPECT_EQ(root->children[0]->numrecs, 6);
    EXPECT_EQ(root->children[1]->numrecs, 8) << "7 keys moved, plus the pending one";
    // Three internal nodes: the old root, its new right half and the new root above them.
    EXPECT_EQ(tr.t.mem_usage, 16u * 512 + 3 * 256);
    check(tr.t);
}

TEST(BplusInsert, DuplicatesAndNullArgumentsAreRefused)
{
    Tree tr;
    EXPECT_NE(tr.insert(5, 1), nullptr);
    EXPECT_EQ(tr.insert(5, 2), nullptr);
    val_t v = 0;
    ASSERT_TRUE(tr.find(5, &v));
    // The refused insert must not overwrite the stored value.
    EXPECT_EQ(v, 1);
    user_key_t k = key(6);
    EXPECT_EQ(bplus_insert(&tr.t, &k, nullptr), nullptr);
    EXPECT_EQ(bplus_insert(&tr.t, nullptr, &v), nullptr);
    EXPECT_EQ(bplus_insert(nullptr, &k, &v), nullptr);
}

TEST(BplusInsert, AKeyLeftOnlyAsASeparatorCanBeInsertedAgain)
{
    Tree tr;
    for (uint32_t k = 0; k < 40; k++)
        tr.insert(2 * k, 1);
    tr.insert(41, 1); // split: separator 40
    ASSERT_EQ(internal(tr.t.bplus_root)->keys[0].offset, 40u);
    // The right leaf drops from 21 entries to 20, which is still within the limit, so no
    // rebalancing touches the parent.
    ASSERT_NE(tr.remove(40), nullptr);
    ASSERT_EQ(internal(tr.t.bplus_root)->keys[0].offset, 40u) << "the separator stays";
    val_t v = 0;
    // The search meets the equal separator, goes right and finds no such entry in the leaf: a
    // separator alone does not make a key present.
    EXPECT_FALSE(tr.find(40, &v));
    ASSERT_NE(tr.insert(40, 99), nullptr);
    ASSERT_TRUE(tr.find(40, &v));
    EXPECT_EQ(v, 99);
    EXPECT_EQ(tr.insert(40, 100), nullptr) << "now a leaf holds it";
    check(tr.t);
}

TEST(BplusInsert, AFailedAllocationLeavesTheTreeAsItWas)
{
    Tree tr;
    // The failure is used up by the next insert, so the 600 inserts below run undisturbed.
    alloc_state.fail_in = 1;
    EXPECT_EQ(tr.insert(1, 1), nullptr) << "the first leaf";
    EXPECT_EQ(tr.t.bplus_root, nullptr);
    EXPECT_EQ(tr.t.mem_usage, 0u);

    for (uint32_t k = 0; k < 600; k++) // a full root over full leaves
        ASSERT_NE(tr.insert(k, (val_t)k), nullptr);
    std::string before = dump(tr.t);
    size_t nodes = alloc_state.live.size();
    // Inserting 600 needs three nodes, because both the last leaf and the root are full. They are
    // requested in this order before the tree changes, so each failure point has to give back what
    // was already obtained.
    for (int nth : {1, 2, 3}) { // the new leaf, the internal node, the new root
        alloc_state.fail_in = nth;
        EXPECT_EQ(tr.insert(600, 600), nullptr) << "allocation " << nth;
        EXPECT_EQ(dump(tr.t), before) << "allocation " << nth;
        EXPECT_EQ(alloc_state.live.size(), nodes) << "nothing kept";
    }
    alloc_state.fail_in = -1;
    EXPECT_NE(tr.insert(600, 600), nullptr);
    EXPECT_EQ(tr.t.levels, 2);
    check(tr.t);
}

// A tree of two leaves with the given counts (each 19 to 30): keys 0 to
// 190 by tens on the left, 200, 205 and 210 to 390 by tens on the right,
// then grown or shrunk at the ends away from the separator.
void two_leaves(Tree &tr, int left, int right)
{
    // 40 entries fill one leaf; 205 comes after 0 to 200, at position 21, so the split leaves 0 to
    // 190 on the left and 200, 205, 210 to 390 on the right.
    for (uint32_t k = 0; k < 40; k++)
        tr.insert(10 * k, (val_t)k);
    tr.insert(205, 1); // split: 20 and 21
    for (int i = 21; i < right; i++)
        tr.insert(391 + (uint32_t)(i - 21), 2);
    // Removes from the top down: for a count of 20 just 390 goes, which makes 380 the last key.
    for (int i = 21; i > right; i--)
        tr.remove(390 - 10 * (uint32_t)(21 - i));
    for (int i = 20; i < left; i++)
        tr.insert(1 + (uint32_t)(i - 20), 3);
    for (int i = 20; i > left; i--)
        tr.remove(10 * (uint32_t)(20 - i));
    ASSERT_EQ(leaf_counts(tr.t), (std::vector<int>{left, right}));
}

TEST(BplusDelete, TwentyBesideTwentyMergeIntoThirtyNine)
{
    // 190 is the last key of the left leaf and 380 the last of the right. Either removal leaves 19
    // + 20 = 39 entries, below 40, so the pair merges whichever side fell short.
    for (uint32_t from : {190u, 380u}) { // from the left leaf, then from the right one
        SCOPED_TRACE(from);
        Tree tr;
        two_leaves(tr, 20, 20);
        int levels = tr.t.levels;
        bplus_node_t *root = tr.remove(from);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->level, BPLUS_LEVEL_LEAF) << "the root without keys gave way to its child";
        EXPECT_EQ(root, tr.t.bplus_root);
        EXPECT_EQ(leaf_counts(tr.t), (std::vector<int>{39}));
        // The right leaf and the old root were both freed, leaving one leaf.
        EXPECT_EQ(tr.t.mem_usage, 512u);
        EXPECT_EQ(tr.t.levels, levels) << "levels is never lowered";
        check(tr.t);
    }
}

TEST(BplusDelete, TwentyBesideTwentyFiveBorrowsOne)
{
    {
        Tree tr;
        two_leaves(tr, 20, 25);
        // 19 + 25 = 44 entries do not fit in one leaf, so a single entry moves: 200 joins the left
        // leaf and 205 becomes the first on the right.
        tr.remove(0); // from the left leaf: the right sibling lends its first entry
        EXPECT_EQ(leaf_counts(tr.t), (std::vector<int>{20, 24}));
        EXPECT_EQ(chain(tr.t)[0]->keys[19].offset, 200u);
        EXPECT_EQ(internal(tr.t.bplus_root)->keys[0].offset, 205u)
            << "the separator is the right leaf's new first key";
        check(tr.t);
    }
    {
        Tree tr;
        two_leaves(tr, 25, 20);
        // The same sum with the sides swapped: 190 moves to the front of the right leaf, and the
        // separator has to drop from 200 to 190 or a search for 190 would go left.
        tr.remove(380); // from the right leaf: the left sibling lends its last entry
        EXPECT_EQ(leaf_counts(tr.t), (std::vector<int>{24, 20}));
        EXPECT_EQ(chain(tr.t)[1]->keys[0].offset, 190u);
        EXPECT_EQ(internal(tr.t.bplus_root)->keys[0].offset, 190u) << "the moved key is the separator";
        check(tr.t);
    }
}

TEST(BplusDelete, AnInternalNodeBorrowsAChildAndBecomesItsParent)
{
    Tree tr;
    // 641 ascending keys give 17 leaves: A has the first 7 and B the other 10.
    for (uint32_t k = 0; k <= 640; k++) // root over A (6 keys) and B (9 keys)
        tr.insert(k, (val_t)k);
    bplus_internal_t *root = internal(tr.t.bplus_root);
    bplus_node_t *a = root->children[0], *b = root->children[1];
    ASSERT_EQ(a->numrecs, 6);
    ASSERT_EQ(b->numrecs, 9);
    // Remembered by address, to show that the node itself changes parent rather than its contents
    // being copied.
    bplus_node_t *moving = internal(b)->children[0];
    // After 21 deletes the first leaf has 19 entries and borrows; by the 40th the second leaf is
    // down to 20. The 41st then merges them, 19 + 20 = 39, and A falls to 5 keys. 5 + 9 = 14 is
    // not below 14, so A borrows from B instead of merging.
    for (uint32_t k = 0; k <= 40; k++) // the 41st delete merges two leaves of A
        ASSERT_NE(tr.remove(k), nullptr);
    EXPECT_EQ(a->numrecs, 6);
    EXPECT_EQ(b->numrecs, 8);
    EXPECT_EQ(internal(a)->children[6], moving);
    // With a stale parent link, a later delete below this node would rebalance against the wrong
    // parent.
    EXPECT_EQ(moving->parent, a);
    check(tr.t);
    for (uint32_t k = 41; k <= 640; k++) { // and everything after it still works
        ASSERT_NE(tr.remove(k), k == 640 ? tr.t.bplus_root : nullptr) << k;
        if (k % 50 == 0)
            check(tr.t);
    }
    EXPECT_EQ(tr.t.bplus_root, nullptr);
    EXPECT_EQ(tr.t.mem_usage, 0u);
}

TEST(BplusDelete, TheOnlyEntryLeavesAnEmptyTree)
{
    Tree tr;
    tr.insert(7, 7);
    // Both removals in this test return NULL; the memory still in use shows that this one left the
    // tree alone.
    EXPECT_EQ(tr.remove(8), nullptr) << "absent";
    EXPECT_EQ(tr.t.mem_usage, 512u);
    EXPECT_EQ(tr.remove(7), nullptr) << "the tree became empty";
    EXPECT_EQ(tr.t.bplus_root, nullptr);
    EXPECT_EQ(tr.t.mem_usage, 0u);
    EXPECT_TRUE(alloc_state.live.empty());
}

TEST(BplusFind, ANullOutputReturnsTheLeafWithoutAValue)
{
    Tree tr;
    for (uint32_t k = 0; k < 100; k++)
        tr.insert(k, (val_t)(k * 3));
    user_key_t k = key(77);
    bplus_node_t *l = bplus_find(&tr.t, &k, nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->level, BPLUS_LEVEL_LEAF);
    val_t v = -1;
    EXPECT_EQ(bplus_find(&tr.t, &k, &v), l);
    EXPECT_EQ(v, 231);
    // key(77) has length 0, so this key shares the offset and differs in length alone. It must not
    // be found, and v must keep its value.
    user_key_t absent = {77, 1};
    v = -1;
    EXPECT_EQ(bplus_find(&tr.t, &absent, &v), nullptr);
    EXPECT_EQ(v, -1);
}

TEST(BplusTree, AnEmptyTreeDoesNothing)
{
    Tree tr;
    user_key_t k = key(1);
    val_t v = 5;
    EXPECT_EQ(bplus_find(&tr.t, &k, &v), nullptr);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(bplus_delete(&tr.t, &k), nullptr);
    bplus_traverse_leaf(&tr.t);
    // The wrapper's destructor destroys the tree once more, so repeated calls are covered too.
    bplus_destroy(&tr.t);
    EXPECT_EQ(tr.t.bplus_root, nullptr);
    EXPECT_EQ(tr.t.mem_usage, 0u);
    EXPECT_EQ(tr.t.levels, 0);
    EXPECT_TRUE(alloc_state.live.empty());
}

TEST(BplusTree, CreateRecordsItsArgumentsAndDestroyFreesEveryNode)
{
    Tree tr;
    EXPECT_EQ(tr.t.keylen, sizeof(user_key_t));
    EXPECT_EQ(tr.t.vallen, sizeof(val_t));
    // 7919 shares no factor with 5000, so the products modulo 5000 visit each key from 0 to 4999
    // once, in scattered order. 5000 entries need at least 125 leaves, hence the bound of 100
    // nodes below.
    for (uint32_t k = 0; k < 5000; k++)
        tr.insert(k * 7919 % 5000, (val_t)k);
    EXPECT_GT(alloc_state.live.size(), 100u);
    bplus_traverse_leaf(&tr.t);
    EXPECT_EQ(tr.t.mem_usage, alloc_state.bytes) << "the walk changes nothing";
    bplus_destroy(&tr.t);
    EXPECT_EQ(tr.t.bplus_root, nullptr);
    EXPECT_EQ(tr.t.mem_usage, 0u);
    EXPECT_TRUE(alloc_state.live.empty());
}

// A value in the environment repeats an earlier run; otherwise each run draws its own seed.
uint32_t seed()
{
    if (const char *s = std::getenv("BPLUS_SEED"))
        return (uint32_t)std::strtoul(s, nullptr, 10);
    return std::random_device{}();
}

// Random inserts and deletes against a std::map, the whole tree checked
// after each one, then everything deleted again.
TEST(BplusOracle, RandomOperationsAgreeWithAMap)
{
    uint32_t s = seed();
    std::printf("BPLUS_SEED=%u\n", s);
    SCOPED_TRACE("BPLUS_SEED=" + std::to_string(s));
    std::mt19937 gen(s);
    Tree tr;
    std::map<user_key_t, val_t, SegLess> oracle;
    std::vector<std::pair<user_key_t, val_t>> entries;
    // Compares sizes before contents, so the index into entries stays in range. A fatal assertion
    // in here leaves just the lambda, which is why the loop below asks HasFatalFailure().
    auto agree = [&] {
        Checker(tr.t).run(entries);
        ASSERT_EQ(entries.size(), oracle.size());
        size_t i = 0;
        for (const auto &[k, v] : oracle) {
            ASSERT_EQ(compare_seg(&entries[i].first, &k), 0);
            ASSERT_EQ(entries[i].second, v);
            i++;
        }
    };
    // Far fewer keys than operations, so duplicate inserts and deletes of absent keys occur along
    // with the successful ones.
    const uint32_t range = 2500;
    for (int op = 0; op < 12000; op++) {
        uint32_t k = gen() % range;
        user_key_t kk = key(k);
        // Phases that grow and shrink the tree, so merges, borrows and
        // root collapses all happen at every height.
        bool grow = (op / 2000) % 2 == 0;
        // Phases of 2000 operations alternate: 75 percent inserts while growing, 25 percent while
        // shrinking.
        if (gen() % 100 < (grow ? 75u : 25u)) {
            val_t v = (val_t)gen();
            // emplace keeps the old value when the key exists and reports whether it was new, the
            // same rule bplus_insert follows.
            bool fresh = oracle.emplace(kk, v).second;
            ASSERT_EQ(bplus_insert(&tr.t, &kk, &v) != nullptr, fresh) << "insert " << k << " at " << op;
        } else {
            bool present = oracle.erase(kk) > 0;
            bplus_node_t *root = bplus_delete(&tr.t, &kk);
            // The oracle has already lost the key here, so its emptiness describes the tree after
            // the delete, when a successful removal of the last entry returns NULL.
            ASSERT_EQ(root != nullptr, present && !oracle.empty()) << "delete " << k << " at " << op;
            if (present) {
                ASSERT_EQ(root, tr.t.bplus_root);
            }
        }
        // Looks the same key up after each operation, whichever kind it was, so refused inserts
        // must still show the old value.
        val_t got = 0;
        auto it = oracle.find(kk);
        ASSERT_EQ(bplus_find(&tr.t, &kk, &got) != nullptr, it != oracle.end());
        if (it != oracle.end()) {
            ASSERT_EQ(got, it->second);
        }
        agree();
        if (HasFatalFailure())
            return;
    }
    EXPECT_GE(tr.t.levels, 2) << "the run reached internal splits below the root";
    while (!oracle.empty()) {
        user_key_t kk = oracle.begin()->first;
        // Picks a random survivor, so leaves underflow all over the tree rather than at its left
        // end. The key is copied before the erase invalidates the iterator.
        auto it = std::next(oracle.begin(), (long)(gen() % oracle.size()));
        kk = it->first;
        oracle.erase(it);
        bplus_delete(&tr.t, &kk);
        // The full comparison is costly, so it runs at multiples of 97 remaining entries, 0 among
        // them.
        if (oracle.size() % 97 == 0)
            agree();
    }
    agree();
    EXPECT_EQ(tr.t.bplus_root, nullptr);
}

} // namespace
