/*
 * The pools file <root>/platform/zpools.json (docs/zpools.md), read whole
 * and checked at once (C++ only; libzfs and simctl share it):
 *
 *   {"unavailable": bool, "pools": [{"name", "imported", "config", "previousConfig"}]}
 *
 * Each "config" (and "previousConfig") object becomes a name-value list: objects are lists,
 * arrays of objects list arrays, arrays of numbers uint64 arrays, numbers
 * uint64, texts strings. A list without "name" gets the pool's name.
 */
#ifndef PLAT_ZPOOLS_FILE_H
#define PLAT_ZPOOLS_FILE_H

#include <libnvpair.h>

#include <memory>
#include <string>
#include <vector>

namespace plat {

struct zpool_desc {
    std::string name;
    bool imported = true;
    std::shared_ptr<nvlist_t> config;   /* never null */
    std::shared_ptr<nvlist_t> previous; /* the configuration before the last change; null when none */
};

struct zpools_file {
    bool unavailable = false;
    std::vector<zpool_desc> pools;
};

/* The file's host path. */
std::string zpools_file_path();

/* Reads the file; false with a message naming the file (and the place in it) in why. */
bool load_zpools_file(zpools_file &out, std::string &why);

} // namespace plat

#endif
