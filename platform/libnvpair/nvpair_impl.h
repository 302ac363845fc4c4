// Internal representation of name-value lists, shared by the list
// operations (nvpair.cpp) and the packed form (nvpair_pack.cpp).
//
// A list is a doubly linked chain of heap-allocated pairs, so a pair's
// address stays valid while other pairs come and go, and nvlist_next_nvpair
// is one step. A pair keeps its value in one of three stores by kind:
// numeric scalars and arrays as raw host-order elements in one malloc'd
// block, strings as std::string with a parallel char* table (the pointers
// the C interface hands out), and nested lists as owned nvlist_t pointers.

#ifndef NVPAIR_IMPL_H
#define NVPAIR_IMPL_H

#include "libnvpair.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace nvp {

enum class kind { invalid, flag, scalar, array, string, string_array, nvlist, nvlist_array };

struct type_info {
    kind k;
    size_t size;   // bytes per numeric element, 0 for other kinds
};

// Kind and element size of a data type; kind::invalid for unknown codes.
type_info info_of(data_type_t type);

} // namespace nvp

struct nvpair {
    nvlist_t *owner = nullptr;
    nvpair *prev = nullptr;
    nvpair *next = nullptr;
    std::string name;
    data_type_t type = DATA_TYPE_UNKNOWN;
    uint_t nelem = 0;
    void *data = nullptr;              // numeric elements, host order (malloc)
    std::vector<std::string> strs;     // STRING, STRING_ARRAY
    std::vector<char *> strptrs;       // strs[i].data(), for the C interface
    std::vector<nvlist_t *> lists;     // NVLIST, NVLIST_ARRAY (owned)

    nvpair() = default;
    nvpair(const nvpair &) = delete;
    nvpair &operator=(const nvpair &) = delete;
    ~nvpair();

    // Points strptrs at strs; call once strs is complete.
    void index_strings();
};

struct nvlist {
    uint_t flags = 0;
    nvpair *head = nullptr;
    nvpair *tail = nullptr;

    nvlist() = default;
    nvlist(const nvlist &) = delete;
    nvlist &operator=(const nvlist &) = delete;
    ~nvlist();
};

namespace nvp {

// Appends a complete pair, first removing older pairs of its name when the
// list keeps unique names. Takes ownership; never fails.
void insert(nvlist_t *nvl, nvpair *pair);

} // namespace nvp

#endif
