// The device tree of the simulated machine, made when a snapshot is taken
// from the machine's descriptions: the drives file (which NVMe drives there
// are, and where the drive model's nodes put them), the disks file (what a
// drive's "nvme" and "devinfo" entries set, and the "sd" nodes), the
// enclosures file (the enclosure nodes) and the heartbeat driver's node
// file. A node is made with the nodes above it; a node that two devices
// claim makes the snapshot fail, naming the file.

#include <plat/machine_file.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "devinfo_tree.h"
#include "disks_file.h"
#include "drive_desc.h"
#include "plat_dev.h"
#include "plat_fileio.h"
#include "plat_root.h"

namespace devinfo {

namespace {

// Numbers of the drive model's nodes.
constexpr uint32_t disk_major = 203;
constexpr uint32_t devctl_major = 204;
constexpr uint32_t ses_major = 205;

struct builder {
    di_snapshot &s;
    std::set<const di_node *> claimed; // nodes a device is bound to
};

di_node *make_node(di_snapshot &s, di_node *parent, const std::string &path, const std::string &leaf)
{
    s.nodes.push_back(std::make_unique<di_node>());
    di_node *n = s.nodes.back().get();
    size_t at = leaf.find('@');
    n->name = leaf.substr(0, at);
    n->bus_addr = at == std::string::npos ? "" : leaf.substr(at + 1);
    n->path = path;
    n->parent = parent;
    n->snapshot = &s;
    // Nexus nodes that a path passes through are bound to their usual drivers.
    static const std::pair<const char *, const char *> nexus[] = {
        {"scsi_vhci", "scsi_vhci"}, {"pseudo", "pseudo"}, {"pci", "npe"}};
    for (const auto &[name, driver] : nexus)
        if (n->name == name && parent == s.nodes[0].get())
            n->driver = driver;
    s.by_path[path] = n;
    return n;
}

// The node at a device path (is_device_path), made with the nodes above it when missing.
di_node *node_at(di_snapshot &s, const std::string &path)
{
    if (auto it = s.by_path.find(path); it != s.by_path.end())
        return it->second;
    size_t slash = path.rfind('/');
    di_node *parent = slash == 0 ? s.nodes[0].get() : node_at(s, path.substr(0, slash));
    return make_node(s, parent, path, path.substr(slash + 1));
}

// The node at path bound to driver; a node that a device holds already is refused.
di_node *bind(builder &b, const std::string &path, const char *driver, const std::string &file, const std::string &what)
{
    di_node *n = node_at(b.s, path);
    if (!b.claimed.insert(n).second)
        plat::machine_file_fail(file + ": " + what, "names the node " + path + ", which another device holds");
    n->driver = driver;
    return n;
}

void add_minor(di_node *n, const std::string &name, dev_t devt)
{
    n->minors.push_back(std::make_unique<di_minor>(di_minor{name, devt, n}));
}

// The namespace's minor name a unit address gives: without a leading 'w', up to the first ','.
std::string namespace_of(const std::string &addr)
{
    std::string s = !addr.empty() && addr[0] == 'w' ? addr.substr(1) : addr;
    return s.substr(0, s.find(','));
}

// The n-th NVMe drive (from 0): its bridge, controller and namespace nodes.
void add_nvme_drive(builder &b, unsigned n, const drive_sim::drive_desc &d, const disks_sim::disk *entry)
{
    const disks_sim::nvme_data *nv = entry != nullptr && entry->nvme ? &*entry->nvme : nullptr;
    std::string file = drive_sim::drives_file_path(), what = "drive " + d.ctd;
    std::string bridge_path = "/pci@0,0/pci8086,2030@" + std::to_string(n + 1);
    di_node *bridge = bind(b, bridge_path, "pcieb", file, what);
    // PCI "reg": the bridge's bus 0, device n + 1, function 0, unless the disks file says otherwise.
    std::vector<int> reg = {(int)(((n + 1) & 0x1f) << 11), 0, 0, 0, 0};
    if (entry != nullptr && entry->devinfo && entry->devinfo->reg)
        reg.assign(entry->devinfo->reg->begin(), entry->devinfo->reg->end());
    add_ints(bridge->props, "reg", reg);

    char wwn[24];
    snprintf(wwn, sizeof(wwn), "%016" PRIX64, d.wwn);
    std::string ctl_path = bridge_path + "/nvme@0";
    di_node *ctl = bind(b, ctl_path, "nvme", file, what);
    std::string addr = nv != nullptr && !nv->unit_address.empty() ? nv->unit_address : "w" + std::string(wwn) + ",0";
    std::string ns = nv != nullptr && !nv->namespace_minor.empty() ? nv->namespace_minor : namespace_of(addr);
    add_minor(ctl, "devctl", makedev(devctl_major, n));
    add_minor(ctl, ns, makedev(devctl_major, 256 + n));
    di_node *blk = bind(b, ctl_path + "/blkdev@" + addr, "blkdev", file, what);
    dev_t raw = makedev(disk_major, d.index * 16);
    if (nv != nullptr && nv->device)
        raw = makedev(nv->device->first, nv->device->second);
    add_minor(blk, "q,raw", raw);
}

// A drive's "sd" node, the place-th drive of the disks file.
void add_sd_node(builder &b, size_t place, const disks_sim::disk &d)
{
    const disks_sim::devinfo_data &di = *d.devinfo;
    di_node *n = bind(b, di.path, "sd", disks_sim::disks_file_path(), "drive " + d.name);
    for (size_t k = 0; k < di.minors.size(); k++)
        add_minor(n, di.minors[k], makedev(disk_major, (uint32_t)(place * 16 + k % 16)));
    if (di.target_port)
        add_strings(n->props, "target-port", {*di.target_port});
    for (const auto &p : di.paths) {
        n->paths.push_back(std::make_unique<di_path>());
        di_path *path = n->paths.back().get();
        path->state = (di_path_state_t)p.state;
        path->client = n;
        if (p.sas_address)
            add_strings(path->props, "ses-sas-address", {*p.sas_address});
    }
}

bool read_drives(builder &b)
{
    std::vector<drive_sim::drive_desc> drives;
    std::string why;
    struct stat st;
    bool no_drives = plat::file_status(drive_sim::drives_file_path(), st) == ENOENT;
    if (!no_drives && !drive_sim::load_drives(drives, why)) {
        fprintf(stderr, "libdevinfo: %s\n", why.c_str());
        return false;
    }
    disks_sim::disks_file disks;
    if (disks_sim::load_disks(disks, why) < 0) {
        fprintf(stderr, "libdevinfo: %s\n", why.c_str());
        return false;
    }
    unsigned n = 0;
    for (const auto &d : drives)
        if (d.xport == drive_sim::transport::nvme)
            add_nvme_drive(b, n++, d, disks_sim::find_disk(disks, d.ctd));
    for (size_t i = 0; i < disks.drives.size(); i++)
        if (disks.drives[i].devinfo && !disks.drives[i].devinfo->path.empty())
            add_sd_node(b, i, disks.drives[i]);
    return true;
}

// The enclosures of the enclosures file: each one's "path" and "driver"; the rest is libses's.
bool read_enclosures(builder &b)
{
    std::string file = plat_path("/platform/ses.json");
    json_t *raw = nullptr;
    std::string why;
    int err = plat::load_json(file, &raw, why);
    if (err == ENOENT)
        return true;
    plat::json_ptr root(raw);
    if (err != 0) {
        fprintf(stderr, "libdevinfo: %s: %s\n", file.c_str(), why.c_str());
        return false;
    }
    try {
        if (!json_is_object(root.get()))
            plat::machine_file_fail(file, "must be an object");
        unsigned i = 0;
        plat::machine_file_each(root.get(), "enclosures", "", [&](const json_t *e, const std::string &at) {
            if (!json_is_object(e))
                plat::machine_file_fail(file + ": " + at, "must be an object");
            std::string path = plat::machine_file_member_text(e, "path", at, 2, 255);
            if (!disks_sim::is_device_path(path))
                plat::machine_file_fail(file + ": " + at + ".path", "must be a device path below /devices without minor name");
            static const std::pair<const char *, int> drivers[] = {{"ses", 0}, {"quelta_ses", 1}};
            const json_t *drv = json_object_get(e, "driver");
            int quelta = drv == nullptr ? 0 : plat::machine_file_code(drivers, drv, file + ": " + at + ".driver");
            di_node *n = bind(b, path, quelta ? "quelta_ses" : "ses", file, at);
            add_minor(n, quelta ? "ses0" : "0", makedev(ses_major, i++));
        });
    } catch (const plat::machine_file_error &e) {
        fprintf(stderr, "libdevinfo: %s\n", e.what());
        return false;
    }
    return true;
}

// The heartbeat pseudo-driver's node, when the machine has its node file.
void add_hbrm(builder &b)
{
    struct stat st;
    if (plat_stat("/devices/pseudo/hbrm@0:admin", &st) != 0)
        return;
    di_node *n = bind(b, "/pseudo/hbrm@0", "hbrm", "/devices/pseudo/hbrm@0:admin", "node");
    add_minor(n, "admin", st.st_rdev);
}

} // namespace

void add_strings(std::vector<di_prop> &props, const std::string &name, const std::vector<std::string> &values)
{
    di_prop p;
    p.name = name;
    for (const auto &v : values)
        p.strings.append(v).push_back('\0');
    p.count = (int)values.size();
    props.push_back(std::move(p));
}

void add_ints(std::vector<di_prop> &props, const std::string &name, const std::vector<int> &values)
{
    di_prop p;
    p.name = name;
    p.is_ints = true;
    p.ints = values;
    p.count = (int)values.size();
    props.push_back(std::move(p));
}

bool build(di_snapshot &s)
{
    builder b{s, {}};
    make_node(s, nullptr, "/", "");
    s.nodes[0]->driver = "rootnex";
    try {
        if (!read_drives(b) || !read_enclosures(b))
            return false;
        add_hbrm(b);
    } catch (const plat::machine_file_error &e) {
        fprintf(stderr, "libdevinfo: %s\n", e.what());
        return false;
    }
    return true;
}

} // namespace devinfo
