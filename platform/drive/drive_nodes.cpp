// Nodes and power cycles of the simulated drives, for simctl.
//
// A SCSI drive's /dev/rdsk/<ctd>p0 is the node itself. An NVMe drive sits
// behind a controller of its own under /devices, as the platform lays them
// out:
//   /devices/pci@0,0/pci8086,2030@<n>/nvme@0:devctl          controller node
//   /devices/pci@0,0/pci8086,2030@<n>/nvme@0:<WWN>           namespace node
//   /devices/pci@0,0/pci8086,2030@<n>/nvme@0/blkdev@w<WWN>,0:q,raw  raw node
//   /dev/rdsk/<ctd>p0 -> ../../devices/pci@0,0/.../blkdev@w<WWN>,0:q,raw
// where n counts the NVMe drives of the file from 1.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "drive_model.h"
#include "drive_state.h"
#include "plat_dev.h"
#include "plat_root.h"

#include <jansson.h>

namespace drive_sim {

namespace {

constexpr uint32_t disk_major = 203;    // raw disk nodes
constexpr uint32_t devctl_major = 204;  // NVMe controller nodes

// A relative symbolic link at a machine path, replaced atomically unless it already points there.
bool make_link(const std::string &at, const std::string &target, std::string &why)
{
    if (plat_dev_link(at.c_str(), target.c_str()) != 0) {
        why = plat_path(at) + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool make_node(const std::string &at, uint32_t major, uint32_t minor, const std::string &ctd, std::string &why)
{
    if (plat_dev_mknod(at.c_str(), "drive", major, minor, ctd.c_str(), 0640) != 0) {
        why = plat_path(at) + ": " + strerror(errno);
        return false;
    }
    return true;
}

} // namespace

std::string nvme_controller_path(unsigned index)
{
    return "/devices/pci@0,0/pci8086,2030@" + std::to_string(index + 1) + "/nvme@0";
}

std::string nvme_raw_node_path(unsigned index, uint64_t wwn)
{
    char tail[64];
    snprintf(tail, sizeof(tail), "/blkdev@w%016" PRIX64 ",0:q,raw", wwn);
    return nvme_controller_path(index) + tail;
}

std::string nvme_namespace_node_path(unsigned index, uint64_t wwn)
{
    char tail[32];
    snprintf(tail, sizeof(tail), ":%016" PRIX64, wwn);
    return nvme_controller_path(index) + tail;
}

bool make_nodes(std::vector<std::string> *made, std::string &why)
{
    std::vector<drive_desc> drives;
    if (!load_drives(drives, why))
        return false;
    unsigned nvme = 0;
    for (const auto &d : drives) {
        std::string dev = "/dev/rdsk/" + d.ctd + "p0";
        if (d.xport == transport::scsi) {
            if (!make_node(dev, disk_major, d.index * 16, d.ctd, why))
                return false;
            if (made)
                made->push_back(dev);
            continue;
        }
        std::string ctl = nvme_controller_path(nvme) + ":devctl", raw = nvme_raw_node_path(nvme, d.wwn);
        std::string ns = nvme_namespace_node_path(nvme, d.wwn);
        if (!make_node(ctl, devctl_major, nvme, d.ctd, why) || !make_node(ns, devctl_major, 256 + nvme, d.ctd, why) ||
            !make_node(raw, disk_major, d.index * 16, d.ctd, why) || !make_link(dev, "../.." + raw, why))
            return false;
        if (made) {
            made->push_back(ctl);
            made->push_back(ns);
            made->push_back(raw);
            made->push_back(dev);
        }
        nvme++;
    }
    return true;
}

bool power_cycle_drives(const std::string &which, std::string &why)
{
    std::vector<drive_desc> drives;
    if (!load_drives(drives, why))
        return false;
    bool found = false;
    for (const auto &d : drives) {
        if (which != "all" && which != d.ctd)
            continue;
        found = true;
        locked_state ls;
        if (!ls.open(d, why))
            return false;
        power_cycle(ls.get());
        if (!ls.save(why))
            return false;
        append_transcript(d.ctd, "{\"event\":\"power cycle\"}");
    }
    if (!found)
        why = drives_file_path() + ": no drive \"" + which + "\"";
    return found;
}

} // namespace drive_sim
