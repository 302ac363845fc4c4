// The B+ tree against std::map and absl::btree_map, in one run: insert,
// find, ordered walk and delete of 1,000, 100,000 and 1,000,000 integer
// keys in shuffled order.
//
// All three order their keys with one comparison: the same three-way
// function, which the tree calls through its function pointer and the two
// maps call through the same pointer from a less-than comparator, so no
// container gets a comparison its compiler could inline. The B+ tree's walk
// follows the leaf chain through the header's node records.
//
// Prints nanoseconds per key for every operation, the tree's time as a
// ratio of each baseline's, and memory per key: the tree's mem_usage, the
// baselines' bytes as their allocator counts them. The quick form
// (BENCH_QUICK=1) makes one run of 1,000 keys.

#include <libbplus.h>

#include <absl/container/btree_map.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_quick.h"

namespace {

using clock_type = std::chrono::steady_clock;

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

// The one comparison, known only at run time.
bplus_compare_fn volatile compare_source = compare_seg;
bplus_compare_fn compare = nullptr;

struct Less {
    bool operator()(const user_key_t &a, const user_key_t &b) const { return compare(&a, &b) < 0; }
};

// Bytes the baselines hold, as their allocator counts them.
int64_t baseline_bytes = 0;

template <class T> struct Counting {
    using value_type = T;
    Counting() = default;
    template <class U> Counting(const Counting<U> &) {}
    T *allocate(size_t n)
    {
        baseline_bytes += (int64_t)(n * sizeof(T));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, size_t n)
    {
        baseline_bytes -= (int64_t)(n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U> bool operator==(const Counting<U> &) const { return true; }
};

using StdMap = std::map<user_key_t, val_t, Less, Counting<std::pair<const user_key_t, val_t>>>;
using AbslMap = absl::btree_map<user_key_t, val_t, Less, Counting<std::pair<const user_key_t, val_t>>>;

void *node_alloc(int size)
{
    return std::calloc(1, (size_t)size);
}

// Seconds of the four operations, and bytes per key after the inserts.
struct Figures {
    double insert = 0, find = 0, walk = 0, erase = 0;
    double bytes_per_key = 0;
};

struct Keys {
    std::vector<user_key_t> insert_order, find_order, erase_order;
};

Keys make_keys(size_t n, std::mt19937_64 &gen)
{
    std::vector<user_key_t> keys(n);
    for (size_t i = 0; i < n; i++)
        keys[i] = {(uint32_t)(i * 2654435761u), (uint32_t)i}; // distinct integer keys
    Keys k;
    k.insert_order = keys;
    std::shuffle(k.insert_order.begin(), k.insert_order.end(), gen);
    k.find_order = keys;
    std::shuffle(k.find_order.begin(), k.find_order.end(), gen);
    k.erase_order = keys;
    std::shuffle(k.erase_order.begin(), k.erase_order.end(), gen);
    return k;
}

double since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Results the compiler must not drop.
volatile int64_t sink;

void fail(const char *what)
{
    std::fprintf(stderr, "bplus_bench: %s\n", what);
    std::exit(1);
}

Figures run_bplus(const Keys &k)
{
    Figures f;
    bplus_tree_t t;
    bplus_create(&t, compare, sizeof(user_key_t), sizeof(val_t), node_alloc, std::free);
    auto t0 = clock_type::now();
    for (const user_key_t &key : k.insert_order) {
        user_key_t kk = key;
        val_t v = (val_t)key.len;
        if (bplus_insert(&t, &kk, &v) == nullptr)
            fail("an insert failed");
    }
    f.insert = since(t0);
    f.bytes_per_key = (double)t.mem_usage / (double)k.insert_order.size();

    int64_t sum = 0;
    t0 = clock_type::now();
    for (const user_key_t &key : k.find_order) {
        user_key_t kk = key;
        val_t v = 0;
        if (bplus_find(&t, &kk, &v) == nullptr)
            fail("a key was not found");
        sum += v;
    }
    f.find = since(t0);

    t0 = clock_type::now();
    bplus_node_t *n = t.bplus_root;
    while (n->level != BPLUS_LEVEL_LEAF)
        n = reinterpret_cast<bplus_internal_t *>(n)->children[0];
    for (; n != nullptr; n = n->nxt_ptr) {
        const auto *leaf = reinterpret_cast<const bplus_leaf_t *>(n);
        for (int i = 0; i < n->numrecs; i++)
            sum += leaf->vals[i];
    }
    f.walk = since(t0);

    t0 = clock_type::now();
    for (const user_key_t &key : k.erase_order) {
        user_key_t kk = key;
        bplus_delete(&t, &kk);
    }
    f.erase = since(t0);
    if (t.bplus_root != nullptr || t.mem_usage != 0)
        fail("the tree is not empty after deleting every key");
    sink = sum;
    return f;
}

template <class Map> Figures run_map(const Keys &k)
{
    Figures f;
    Map m;
    int64_t before = baseline_bytes;
    auto t0 = clock_type::now();
    for (const user_key_t &key : k.insert_order)
        if (!m.emplace(key, (val_t)key.len).second)
            fail("a baseline insert failed");
    f.insert = since(t0);
    f.bytes_per_key = (double)(baseline_bytes - before) / (double)k.insert_order.size();

    int64_t sum = 0;
    t0 = clock_type::now();
    for (const user_key_t &key : k.find_order) {
        auto it = m.find(key);
        if (it == m.end())
            fail("a baseline key was not found");
        sum += it->second;
    }
    f.find = since(t0);

    t0 = clock_type::now();
    for (const auto &entry : m)
        sum += entry.second;
    f.walk = since(t0);

    t0 = clock_type::now();
    for (const user_key_t &key : k.erase_order)
        m.erase(key);
    f.erase = since(t0);
    if (!m.empty())
        fail("a baseline is not empty after deleting every key");
    sink = sum;
    return f;
}

// The median of several runs of each container, interleaved.
struct Medians {
    Figures bplus, std_map, absl_map;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Figures median_of(const std::vector<Figures> &runs)
{
    auto pick = [&](double Figures::*m) {
        std::vector<double> v;
        for (const Figures &f : runs)
            v.push_back(f.*m);
        return median(v);
    };
    return {pick(&Figures::insert), pick(&Figures::find), pick(&Figures::walk), pick(&Figures::erase),
            pick(&Figures::bytes_per_key)};
}

Medians measure(size_t n, std::mt19937_64 &gen)
{
    // Small trees repeat over many key sets so each figure covers enough work.
    int runs = bench::quick() ? 1 : n >= 1000000 ? 3 : n >= 100000 ? 7 : 301;
    std::vector<Figures> b, s, a;
    for (int r = 0; r < runs; r++) {
        Keys k = make_keys(n, gen);
        b.push_back(run_bplus(k));
        s.push_back(run_map<StdMap>(k));
        a.push_back(run_map<AbslMap>(k));
    }
    return {median_of(b), median_of(s), median_of(a)};
}

bool report(size_t n, const Medians &m)
{
    struct Row {
        const char *op;
        double Figures::*field;
        bool must_beat_std; // at least as fast as std::map
    };
    const Row rows[] = {{"insert", &Figures::insert, false},
                        {"find", &Figures::find, true},
                        {"walk", &Figures::walk, true},
                        {"delete", &Figures::erase, false}};
    bool met = true;
    std::printf("%zu keys\n", n);
    std::printf("  %-8s %12s %12s %12s %12s %12s  %s\n", "", "bplus ns", "std::map ns", "absl ns", "/std::map",
                "/absl", "target");
    for (const Row &r : rows) {
        double b = m.bplus.*r.field, s = m.std_map.*r.field, a = m.absl_map.*r.field;
        double per = 1e9 / (double)n;
        bool ok = b <= 1.5 * a && (!r.must_beat_std || b <= s);
        met = met && ok;
        std::printf("  %-8s %12.1f %12.1f %12.1f %12.2f %12.2f  %s\n", r.op, b * per, s * per, a * per, b / s,
                    b / a, ok ? "met" : "MISSED");
    }
    std::printf("  %-8s %12.1f %12.1f %12.1f   (bytes per key)\n\n", "memory", m.bplus.bytes_per_key,
                m.std_map.bytes_per_key, m.absl_map.bytes_per_key);
    return met;
}

} // namespace

int main()
{
    compare = compare_source;
    std::mt19937_64 gen(20240611);
    std::printf("B+ tree against std::map and absl::btree_map, one comparison through a function pointer;\n"
                "nanoseconds per key, ratios of the tree's time to each baseline's.\n"
                "Targets: find and walk at least as fast as std::map, every operation within 1.5 x absl.\n\n");
    bool met = true;
    std::vector<size_t> sizes = {1000, 100000, 1000000};
    if (bench::quick())
        sizes = {1000};
    for (size_t n : sizes)
        met = report(n, measure(n, gen)) && met;
    std::printf("targets %s\n", met ? "met" : "MISSED");
    return 0;
}
