// Inside libtopo: the records behind the opaque handle, node and walk types,
// and the parts the library's files share. A snapshot is a tree of
// topo_node records built from the topology file in one go; each node owns
// its resource FMRI and the property list topo_prop_getprops hands out
// copies of, so reading a node never fails for lack of a parse.
#ifndef TOPO_IMPL_H
#define TOPO_IMPL_H

#include "libtopo.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace topo {

using nvl_ptr = plat::nvlist_ptr;

// Ordered name and value texts (an authority, an hc path).
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Facility {
    std::string type;  // "sensor" or "indicator"
    std::string name;
};

// A new list, or nullptr when memory runs out.
nvl_ptr new_list(bool unique);

// The "hc" FMRI of a path: authority, the hc-list, then serial, part and
// revision when given (extras, in that order), and the facility when given.
// nullptr when memory runs out.
nvl_ptr hc_fmri(const Pairs &authority, const Pairs &path, const Pairs &extras,
                const std::optional<Facility> &facility);

// The text form of an FMRI list: 0, or an ETOPO code.
int fmri_text(nvlist_t *fmri, std::string &text);

// Parses "/name=id/name=id[?type=name]" into path and facility; false with
// why when the text is not of that form.
bool parse_hc_path(const std::string &text, Pairs &path, std::optional<Facility> &facility,
                   std::string &why);

// Fault switches of the whole machine.
enum class WalkFault { None, Init, Step };
struct Faults {
    bool open = false;
    bool snapshot = false;
    WalkFault walk = WalkFault::None;
};

} // namespace topo

namespace topo {
struct Tree;
}

struct topo_node {
    std::string name;
    topo_instance_t instance = 0;
    std::optional<std::string> label;
    std::optional<std::string> facility;  // "sensor" or "indicator" for a facility node
    topo::nvl_ptr resource;               // nullptr: the hidden root
    topo::nvl_ptr props;                  // what topo_prop_getprops copies
    bool fail_resource = false;           // fault switches of the node
    bool fail_properties = false;
    bool fail_write = false;
    topo::Tree *tree = nullptr;           // the snapshot the node belongs to
    topo_node *parent = nullptr;
    std::vector<std::unique_ptr<topo_node>> children;
};

namespace topo {

// A machine's topology as read from its file.
struct Tree {
    std::string file;                     // the file it was read from
    Faults faults;
    bool record_holds = false;            // append each snapshot UUID to topo.holds
    std::unique_ptr<topo_node> root;      // the hidden root of the "hc" tree
};

// The outcome of reading the file: error 0 and the tree, or an ETOPO code
// and a message naming the file.
struct Load {
    int error = 0;
    std::string message;
    std::unique_ptr<Tree> tree;
};

// Reads and checks the topology file at path.
Load load(const std::string &path);

// The property list of a node's group, or nullptr.
nvlist_t *find_group(topo_node *node, const char *pgname);
// The property list (name and value) of a group, or nullptr.
nvlist_t *find_property(nvlist_t *group, const char *pname);

// Writes a uint32 property's new value into the topology file the node's
// snapshot was read from: 0, or an ETOPO code (with a line on standard
// error when the file cannot be read or written).
int persist_uint32(topo_node *node, const char *pgname, const char *pname, uint32_t value);

} // namespace topo

struct topo_hdl {
    std::string file;                     // .../platform/topo.json
    std::string holds_file;               // .../platform/topo.holds
    bool hc_scheme = true;                // false: opened for other schemes only
    std::unique_ptr<topo::Tree> snapshot; // the held snapshot, or none
};

struct topo_walk {
    topo_hdl_t *thp = nullptr;
    topo_walk_cb_t cb = nullptr;
    void *arg = nullptr;
    int *errp = nullptr;   // the caller's error word from topo_walk_init
    int cause = 0;         // the last error of a library call during the step
    bool done = false;
};

namespace topo {

// Stores err through errp (when given) and notes it as the cause of the
// walk running on this thread, if any, so that a failed walk names it.
void set_err(int *errp, int err);

} // namespace topo

#endif
