// Switching a disk's LED by its physical path: the enclosure nodes of the
// appliance's own enclosure driver first ("quelta_ses", minor "ses0"),
// then those of the standard driver ("ses", minor "0"), each found in a
// device-tree snapshot and walked element by element; when no enclosure
// could be walked or none holds the disk, the pools' configurations name
// the disk's enclosure and bay.

#include <libdevinfo.h>

#include <string>

#include "ovses_impl.h"

namespace ovses {

namespace {

// Snapshot flags: subtree, properties, minor nodes and paths.
constexpr uint_t tree_flags = 0xDF27;

struct tree {
    di_node_t root = DI_NODE_NIL;
    ~tree()
    {
        if (root != DI_NODE_NIL)
            di_fini(root);
    }
};

// The by-path walk on every enclosure node of one driver, until one holds the disk.
path_walk try_driver(const char *driver, const char *minor, ovses_disk_led_info_t *info)
{
    path_walk out;
    tree t;
    t.root = di_init("/", tree_flags);
    if (t.root == DI_NODE_NIL)
        return out;
    for (di_node_t node = di_drv_first_node(driver, t.root); node != DI_NODE_NIL; node = di_drv_next_node(node)) {
        char *devfs = di_devfs_path(node);
        if (devfs == nullptr)
            continue;
        std::string path = std::string("/devices") + devfs + minor;
        di_devfs_path_free(devfs);
        path_walk w = walk_by_path(path, info);
        out.walked = out.walked || w.walked;
        if (w.found) {
            out.found = true;
            break;
        }
    }
    return out;
}

} // namespace

boolean_t set_led_by_phys_path(const char *phys_path, boolean_t mode, boolean_t blink, ovses_led_color_t color)
{
    if (color != OVSES_LED_RED || phys_path == nullptr)
        return B_FALSE;
    ovses_disk_led_info_t info{};
    info.ovli_disk_path = const_cast<char *>(phys_path);
    info.ovli_is_blinking = blink;
    info.ovli_mode = mode;
    info.ovli_led_color = color;
    path_walk w = try_driver("quelta_ses", ":ses0", &info);
    if (!w.found)
        w = try_driver("ses", ":0", &info);
    bool found = w.found || pool_fallback(&info);
    return found && info.ovli_errno == 0 ? B_TRUE : B_FALSE;
}

} // namespace ovses
