// The topology step of the drive walk: a walk of the "hc" tree finds the
// "disk" node whose logical disk is this drive ("/dev/rdsk/<name>s0" is
// its "opath") and whose parent is a "bay"; the disk node gives the
// chassis id and serial number, the bay its instance and, through its
// first "attention-led" or "ident" child, the LED state. A disk node that
// lacks one of these properties is passed over, and so is a logical-disk
// name too long for a disk name (128 characters or more).

#include <cstdlib>
#include <cstring>
#include <string>

#include "drive_walk.h"

namespace ovdsk {

namespace {

constexpr size_t disk_name_len = 128;

// A string property as a text; false when the node lacks it.
bool text_prop(tnode_t *node, const char *group, const char *name, std::string &out)
{
    char *v = nullptr;
    int err = 0;
    if (topo_prop_get_string(node, group, name, &v, &err) != 0)
        return false;
    out = v;
    free(v);
    return true;
}

int find_led(topo_hdl_t *, tnode_t *node, void *arg)
{
    const char *name = topo_node_name(node);
    if (strcmp(name, "attention-led") != 0 && strcmp(name, "ident") != 0)
        return TOPO_WALK_NEXT;
    uint32_t mode = 0;
    int err = 0;
    if (topo_prop_get_uint32(node, TOPO_PGROUP_FACILITY, TOPO_LED_MODE, &mode, &err) == 0)
        *static_cast<uint32_t *>(arg) = mode;
    return TOPO_WALK_TERMINATE;
}

bool is_this_drive(tnode_t *node, const drive &d)
{
    std::string logical;
    if (!text_prop(node, "storage", "logical-disk", logical) || logical.size() >= disk_name_len)
        return false;
    return "/dev/rdsk/" + logical + "s0" == d.opath;
}

int visit_disk(topo_hdl_t *thp, tnode_t *node, drive &d)
{
    if (strcmp(topo_node_name(node), "disk") != 0 || !is_this_drive(node, d))
        return TOPO_WALK_NEXT;
    tnode_t *bay = topo_node_parent(node);
    std::string chassis, serial;
    if (bay == nullptr || strcmp(topo_node_name(bay), "bay") != 0 ||
        !text_prop(node, TOPO_PGROUP_AUTHORITY, "chassis-id", chassis) ||
        !text_prop(node, "storage", "serial-number", serial))
        return TOPO_WALK_NEXT;
    ov_dsk_info_t *info = d.info;
    copy_text(info->dsk_chassis, sizeof(info->dsk_chassis), chassis.c_str());
    copy_text(info->dsk_serial, sizeof(info->dsk_serial), serial.c_str());
    info->dsk_bay = topo_node_instance(bay);
    int err = 0;
    uint32_t led = 0;
    (void)topo_node_child_walk(thp, bay, find_led, &led, &err);
    info->dsk_led_status = led;
    return TOPO_WALK_TERMINATE;
}

// The walk's callback: no exception leaves it (out of memory ends the walk).
int visit(topo_hdl_t *thp, tnode_t *node, void *arg)
{
    try {
        return visit_disk(thp, node, *static_cast<drive *>(arg));
    } catch (...) {
        return TOPO_WALK_ERR;
    }
}

} // namespace

void read_topology(topo_hdl_t *thp, drive &d)
{
    int err = 0;
    topo_walk_t *twp = topo_walk_init(thp, FM_FMRI_SCHEME_HC, visit, &d, &err);
    if (twp == nullptr)
        return;
    (void)topo_walk_step(twp, TOPO_WALK_SIBLING);
    topo_walk_fini(twp);
}

} // namespace ovdsk
