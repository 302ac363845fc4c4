/*
 * Small machines for the libovses tests: enclosure nodes with their
 * /dev/es links, ses.json, zpools.json, and readers of what the library
 * left behind (element identify states, posted events). All paths are
 * below this process's machine root.
 */
#ifndef OVSES_TEST_MACHINE_H
#define OVSES_TEST_MACHINE_H

#include <plat_dev.h>
#include <plat_root.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "hmon_test.h"

namespace ovses_test {

/* The enclosure of the small machines, below the first HBA's iport. */
inline const std::string enc0 = "/pci@0,0/pci1000,30e0@0/iport@f0/enclosure@w500304800a1b2c3d,0";

inline std::string machine(const std::string &path)
{
    return std::string(plat_root()) + path;
}

inline void clear_machine()
{
    for (const char *d : {"/platform", "/dev", "/devices", "/var/log/sysmon"})
        std::filesystem::remove_all(machine(d));
}

/* The enclosure's node (minor "0" for "ses", "ses0" for "quelta_ses") and a relative link to it. */
inline void make_enclosure_node(const std::string &devfs, const std::string &driver, const std::string &link)
{
    std::string node = "/devices" + devfs + (driver == "quelta_ses" ? ":ses0" : ":0");
    ASSERT_EQ(plat_dev_mknod(node.c_str(), driver.c_str(), 300, 0, nullptr, 0644), 0);
    std::filesystem::path l = machine(link);
    std::filesystem::create_directories(l.parent_path());
    std::string up;
    for (size_t i = 1; i < link.rfind('/'); i++)
        if (link[i] == '/')
            up += "../";
    std::filesystem::create_symlink("../" + up + node.substr(1), l);
}

/* One element; bay < 0: none; sas: its phys' addresses ("0x..." texts, or integers such as 0). */
inline std::string element(int type, int bay, const std::string &sas = "", bool identify = false)
{
    std::string out = R"({"ses-element-type": )" + std::to_string(type);
    if (bay >= 0)
        out += R"(, "ses-bay-number": )" + std::to_string(bay);
    if (!sas.empty()) {
        out += R"(, "ses-sas-phys": [)";
        std::istringstream in(sas);
        std::string a;
        bool first = true;
        while (in >> a) {
            bool hex = a.compare(0, 2, "0x") == 0;
            out += (first ? "" : ", ") + std::string(R"({"ses-sas-address": )") + (hex ? "\"" + a + "\"" : a) + "}";
            first = false;
        }
        out += "]";
    }
    return out + (identify ? R"(, "ses-identify": true})" : "}");
}

inline std::string enclosure(const std::string &path, const std::string &driver, const std::string &elements)
{
    return R"({"path": ")" + path + R"(", "driver": ")" + driver + R"(", "elements": [)" + elements + "]}";
}

inline void write_ses(const std::vector<std::string> &enclosures, const std::string &faults = "")
{
    std::string text = "{";
    if (!faults.empty())
        text += R"("faults": )" + faults + ", ";
    text += R"("enclosures": [)";
    for (size_t i = 0; i < enclosures.size(); i++)
        text += (i ? ", " : "") + enclosures[i];
    hmon_test::write_file(machine("/platform/ses.json"), text + "]}\n");
}

inline std::string read_ses()
{
    return hmon_test::read_file(machine("/platform/ses.json"));
}

/* "ses-identify" of every element, enclosure after enclosure. */
inline std::vector<bool> identify_states()
{
    std::vector<bool> out;
    json_error_t err;
    json_t *top = json_load_file(machine("/platform/ses.json").c_str(), 0, &err);
    EXPECT_NE(top, nullptr) << err.text;
    size_t i, j;
    json_t *enc, *el;
    json_array_foreach(json_object_get(top, "enclosures"), i, enc) {
        json_array_foreach(json_object_get(enc, "elements"), j, el) {
            out.push_back(json_is_true(json_object_get(el, "ses-identify")));
        }
    }
    json_decref(top);
    return out;
}

/* The posted events, each as compact JSON. */
inline std::vector<std::string> events()
{
    std::vector<std::string> out;
    std::string path = machine("/var/log/sysmon/events.jsonl");
    if (!hmon_test::file_exists(path))
        return out;
    std::istringstream in(hmon_test::read_file(path));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

inline void clear_events()
{
    std::filesystem::remove_all(machine("/var/log/sysmon"));
}

/* An LED event as the sink writes it. */
inline std::string led_event(const std::string &cls, int bay, const std::string &disk_name = "")
{
    std::string members;
    if (!disk_name.empty())
        members = R"({"name":"disk-name","type":"string","value":")" + disk_name + "\"},";
    return R"({"category":"disk","class":")" + cls + R"(","version":1,"detail":)" + std::to_string(bay) +
           R"(,"flag":1,"members":[)" + members + R"({"name":"bay-no","type":"uint64","value":)" + std::to_string(bay) +
           "}]}";
}

inline std::string leaf_json(const std::string &phys, const std::string &fru)
{
    return R"({"type": "disk", "path": "/dev/dsk/c0t1d0s0", "phys_path": ")" + phys + R"(", "fru": ")" + fru + "\"}";
}

/* A pool whose tree is one mirror of the given leaves. */
inline std::string pool(const std::string &name, const std::string &leaves, bool imported = true)
{
    return R"({"name": ")" + name + R"(", "imported": )" + (imported ? "true" : "false") +
           R"(, "config": {"vdev_tree": {"type": "root", "children": [{"type": "mirror", "children": [)" + leaves +
           "]}]}}}";
}

inline void write_zpools(const std::string &text)
{
    hmon_test::write_file(machine("/platform/zpools.json"), text);
}

inline void write_pool_with_leaf(const std::string &phys, const std::string &fru)
{
    write_zpools(R"({"pools": [)" + pool("pool0", leaf_json(phys, fru)) + "]}");
}

} // namespace ovses_test

#endif
