// Bay LEDs. One request names the bay (by the logical name of the disk it
// holds, or by its instance number) and the LED mode; a walk of the "hc"
// tree visits every "disk" node, takes the disk's parent as its bay when
// it matches, finds the bay's LED facility node among its children and
// sets the node's "mode". The topology keeps the new mode (its file is
// the machine), so the walk goes on after a match: a bay number names the
// bay of that number in every enclosure. A failed child walk or mode write
// ends the walk and the call reports it.

#include "libovtopo.h"

#include <libtopo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace {

// LED modes of a request: the low four bits switch the LED on (1) or off.
constexpr uint32_t locate_off = 0, locate_on = 1, fault_off = 16, fault_on = 17;
constexpr size_t disk_name_len = 128;

// One LED request, zeroed first. od_chassis, od_dsk and od_node stay 0.
typedef struct ovtopo_dsk {
    char od_dsknm[disk_name_len]; // disk name; empty when the bay is given
    void *od_chassis;
    uint32_t od_bay;              // bay number; -1 when the disk name is given
    void *od_dsk;
    uint32_t od_mode;             // locate_off ... fault_on
    tnode_t *od_led_node;         // the LED facility node found
    struct ovtopo_dsk *od_node;
} ovtopo_dsk_t;

struct LedWalk {
    ovtopo_dsk_t req;
    bool by_name = false;
    bool name_usable = false;     // false for a name too long to match
};

// Serialises the LED walks of this process.
std::shared_mutex led_lock;

bool locate(uint32_t mode)
{
    return mode < fault_off;
}

int find_led(topo_hdl_t *, tnode_t *node, void *arg)
{
    auto *w = static_cast<LedWalk *>(arg);
    const char *name = topo_node_name(node);
    bool wanted = locate(w->req.od_mode) ? std::strcmp(name, "ident") == 0 || std::strcmp(name, "attention-led") == 0
                                         : std::strcmp(name, "fail") == 0;
    if (!wanted)
        return TOPO_WALK_NEXT;
    w->req.od_led_node = node;
    return TOPO_WALK_TERMINATE;
}

bool holds_named_disk(tnode_t *disk, const LedWalk &w)
{
    if (!w.name_usable)
        return false;
    char *logical = nullptr;
    int err = 0;
    if (topo_prop_get_string(disk, "storage", "logical-disk", &logical, &err) != 0)
        return false;
    bool same = std::strcmp(logical, w.req.od_dsknm) == 0;
    std::free(logical);
    return same;
}

// The bay of a disk node that the request names, or nullptr.
tnode_t *matching_bay(tnode_t *disk, const LedWalk &w)
{
    tnode_t *bay = topo_node_parent(disk);
    if (bay == nullptr || topo_node_parent(bay) == nullptr) // a disk at the top has no bay
        return nullptr;
    if (w.by_name)
        return holds_named_disk(disk, w) ? bay : nullptr;
    return topo_node_instance(bay) == static_cast<topo_instance_t>(w.req.od_bay) ? bay : nullptr;
}

int visit_disk(topo_hdl_t *thp, tnode_t *node, void *arg)
{
    auto *w = static_cast<LedWalk *>(arg);
    if (std::strcmp(topo_node_name(node), "disk") != 0)
        return TOPO_WALK_NEXT;
    tnode_t *bay = matching_bay(node, *w);
    if (bay == nullptr)
        return TOPO_WALK_NEXT;
    int err = 0;
    w->req.od_led_node = nullptr;
    if (topo_node_child_walk(thp, bay, find_led, w, &err) == TOPO_WALK_ERR)
        return TOPO_WALK_ERR;
    if (w->req.od_led_node == nullptr)
        return TOPO_WALK_NEXT;
    uint32_t mode = (w->req.od_mode & 0xf) == 1 ? TOPO_LED_STATE_ON : TOPO_LED_STATE_OFF;
    if (topo_prop_set_uint32(w->req.od_led_node, TOPO_PGROUP_FACILITY, TOPO_LED_MODE, TOPO_PROP_MUTABLE, mode, &err) != 0)
        return TOPO_WALK_ERR;
    return TOPO_WALK_NEXT;
}

boolean_t set_led(LedWalk &w)
{
    std::unique_lock<std::shared_mutex> g(led_lock);
    int err = 0;
    topo_hdl_t *thp = topo_open(TOPO_VERSION, "/", &err);
    if (thp == nullptr)
        return B_FALSE;
    char *uuid = topo_snap_hold(thp, nullptr, &err);
    if (uuid == nullptr) {
        topo_close(thp);
        return B_FALSE;
    }
    topo_hdl_strfree(thp, uuid);
    boolean_t walked = B_FALSE;
    topo_walk_t *twp = topo_walk_init(thp, FM_FMRI_SCHEME_HC, visit_disk, &w, &err);
    if (twp == nullptr) {
        std::printf("%s \n", topo_strerror(err));
        std::fflush(stdout);
    } else {
        walked = topo_walk_step(twp, TOPO_WALK_CHILD) == TOPO_WALK_ERR ? B_FALSE : B_TRUE;
        topo_walk_fini(twp);
    }
    topo_snap_release(thp);
    topo_close(thp);
    return walked;
}

boolean_t by_name(const char *disk, uint32_t mode)
{
    if (disk == nullptr)
        return B_FALSE;
    LedWalk w{};
    w.by_name = true;
    w.name_usable = std::strlen(disk) < disk_name_len;
    std::snprintf(w.req.od_dsknm, sizeof(w.req.od_dsknm), "%s", disk);
    w.req.od_bay = static_cast<uint32_t>(-1);
    w.req.od_mode = mode;
    return set_led(w);
}

boolean_t by_bay(int bay, uint32_t mode)
{
    LedWalk w{};
    w.req.od_bay = static_cast<uint32_t>(bay);
    w.req.od_mode = mode;
    return set_led(w);
}

} // namespace

extern "C" {

boolean_t ovtopo_set_led_by_diskname(const char *disk, boolean_t on)
{
    return by_name(disk, on ? locate_on : locate_off);
}

boolean_t ovtopo_set_fault_by_diskname(const char *disk, boolean_t on)
{
    return by_name(disk, on ? fault_on : fault_off);
}

boolean_t ovtopo_set_led_by_bay(int bay, boolean_t on)
{
    return by_bay(bay, on ? locate_on : locate_off);
}

boolean_t ovtopo_set_fault_by_bay(int bay, boolean_t on)
{
    return by_bay(bay, on ? fault_on : fault_off);
}

} // extern "C"
