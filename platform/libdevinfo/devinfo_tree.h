/*
 * The snapshot behind libdevinfo's handles: nodes with their minors,
 * properties and multipath paths, owned by the snapshot, and the builder
 * that makes the simulated machine's tree (devinfo_build.cpp).
 */
#ifndef DEVINFO_TREE_H
#define DEVINFO_TREE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libdevinfo.h"

struct di_snapshot;

/* A property: strings (packed one after another, each terminated) or ints. */
struct di_prop {
    std::string name;
    bool is_ints = false;
    std::string strings;
    int count = 0;
    std::vector<int> ints;
};

struct di_minor {
    std::string name;
    dev_t devt;
    di_node *node;
};

struct di_path {
    di_path_state_t state = DI_PATH_STATE_UNKNOWN;
    std::vector<di_prop> props;
    di_node *client = nullptr;
};

struct di_node {
    std::string name;     // "disk"
    std::string bus_addr; // "g5000cca2a1b2c001"; empty: none
    std::string driver;   // empty: no driver bound
    std::string path;     // below /devices
    di_node *parent = nullptr;
    std::vector<std::unique_ptr<di_minor>> minors;
    std::vector<di_prop> props;
    std::vector<std::unique_ptr<di_path>> paths;
    di_snapshot *snapshot = nullptr;
};

struct di_snapshot {
    unsigned flags = 0;
    std::vector<std::unique_ptr<di_node>> nodes; // the root first, then in the order made
    std::map<std::string, di_node *> by_path;
};

namespace devinfo {

/* Fills s (flags set) with the machine's tree; false after a message naming the file that cannot be read. */
bool build(di_snapshot &s);

/* Adds a property of strings or ints. */
void add_strings(std::vector<di_prop> &props, const std::string &name, const std::vector<std::string> &values);
void add_ints(std::vector<di_prop> &props, const std::string &name, const std::vector<int> &values);

} // namespace devinfo

#endif
