// The booted kernel: module loading, the device tree of the machine
// description, attach and detach, the link rules that turn minor nodes into
// node files, and the "kernel" provider of the device-node layer that
// routes opens, ioctls and closes to the driver's entry points.
//
// One process-wide state, guarded by a reader/writer lock: booting and
// unloading hold it as writer, every open, ioctl and close as reader, so a
// driver never sees a call while it attaches or detaches. A descriptor
// opened before an unload stays tied to its boot and answers ENXIO after it.

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include <plat/machine_file.h>

#include "kernel_impl.h"
#include "plat_dev.h"
#include "plat_kernel.h"
#include "plat_root.h"

// Loads the spd driver module on an explicit boot call or the first open of one of its nodes, and
// passes opens, ioctls and closes on through the driver's dev_ops. A boot reads the machine
// description, builds one node per module, runs _init, which hands over the dev_ops through
// mod_install, then attaches the nodes and creates their /dev paths. An unload detaches in reverse
// order, runs _fini and empties the state. mod_install, mod_remove and the lookup helpers run
// while the state lock is already held, so they take no lock themselves.
pgcnt_t nv_pgcnt = 0;
struct mod_ops mod_driverops = {"driver"};

namespace kern {

namespace {

// The drivers this kernel knows: name, major number and module file.
struct driver_entry {
    const char *name;
    major_t major;
};
constexpr driver_entry spd_driver = {"spd", 121};

// Link rules: a driver's minor node name and the /dev path of minor N.
struct link_rule {
    const char *driver;
    const char *minor_name;
    // Takes the minor number as its only argument: minor 2 of "dimm" becomes /dev/spd/dimm2.
    const char *path_format;
};
constexpr link_rule link_rules[] = {{"spd", "dimm", "/dev/spd/dimm%u"}};
constexpr mode_t link_mode = 0600;

struct kernel_state {
    std::shared_mutex life;
    bool booted = false;
    // Counts successful boots and is left alone by clear(), so a descriptor from boot 1 can't
    // match boot 2.
    uint64_t generation = 0;
    machine_desc desc;
    void *module = nullptr;
    struct dev_ops *ops = nullptr;
    int (*fini)(void) = nullptr;
    // The four lists own their objects through unique_ptr, so the raw pointers between nodes,
    // buses and modules stay valid while the lists grow.
    std::vector<std::unique_ptr<dev_info>> sockets;
    std::vector<std::unique_ptr<memory_bus>> buses;
    std::vector<std::unique_ptr<module_device>> modules;
    // Position equals instance number; instance_node() indexes by it, so a node whose attach
    // failed stays in the list.
    std::vector<std::unique_ptr<dev_info>> instances;
};

kernel_state &state()
{
    static kernel_state *s = new kernel_state; // lives as long as the process
    return *s;
}

// dev_ops handed over by mod_install during _init.
thread_local struct dev_ops *installing = nullptr;

// Asks the dynamic linker which file holds plat_kernel_boot and cuts the file name off, so the
// driver folder is found relative to this library and not to the working directory.
std::string own_folder()
{
    Dl_info info;
    if (dladdr((void *)&plat_kernel_boot, &info) == 0 || info.dli_fname == nullptr)
        return ".";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The modules of the kernel's own word size: drv/amd64/ in the 64-bit
// build, drv/ itself in the 32-bit one.
std::string module_path(bool debug)
{
    const char *folder = sizeof(void *) == 8 ? "/kernel/drv/amd64/" : "/kernel/drv/";
    return own_folder() + folder + (debug ? "debug/" : "") + spd_driver.name;
}

// Numbers the modules across all sockets: with two modules on socket 0 and one on socket 1, the
// instances are 0 and 1, then 2. The raw pointers are taken before the owners move into the lists,
// which is fine because a move leaves the object itself in place.
void build_tree(kernel_state &s)
{
    int instance = 0;
    for (size_t i = 0; i < s.desc.sockets.size(); ++i) {
        const socket_desc &sd = s.desc.sockets[i];
        auto bus = std::make_unique<memory_bus>();
        bus->socket = (int)i;
        bus->prologue_fail_from = sd.prologue_fail_from;
        auto socket = std::make_unique<dev_info>();
        socket->instance = (int)i;
        for (const dimm_desc &d : sd.dimms) {
            auto m = std::make_unique<module_device>();
            m->eeprom = make_eeprom(d);
            m->controller = make_controller(d, s.desc);
            m->faults = d.faults;
            auto node = std::make_unique<dev_info>();
            node->instance = instance++;
            node->parent = socket.get();
            node->driver = spd_driver.name;
            node->props[dti_property] = {spd_eeprom_dti};
            // Without a slot in the description the node gets no "slot" property at all, rather
            // than a default value.
            if (d.slot)
                node->props["slot"] = {*d.slot};
            node->bus = bus.get();
            node->device = m.get();
            node->faults = d.faults;
            s.modules.push_back(std::move(m));
            s.instances.push_back(std::move(node));
        }
        s.buses.push_back(std::move(bus));
        s.sockets.push_back(std::move(socket));
    }
}

// A path that can't be created only gives a warning; the instance stays attached and the boot goes
// on.
void make_links(dev_info *dip)
{
    for (const minor_node &mn : dip->minors)
        for (const link_rule &r : link_rules) {
            if (dip->driver != r.driver || mn.name != r.minor_name)
                continue;
            char path[128];
            snprintf(path, sizeof path, r.path_format, (unsigned)mn.minor);
            // The rule's permissions apply at every attach, to a node kept
            // from before too: set on the node file itself, found as its
            // readers find it, never through a link in its place.
            if (plat_dev_mknod(path, "kernel", spd_driver.major, mn.minor, nullptr, link_mode) != 0 ||
                plat_dev_chmod(path, link_mode) != 0)
                cmn_err(CE_WARN, "!cannot create %s: %s", path, strerror(errno));
        }
}

// Nodes go first, since they point into the modules, buses and sockets. The library is closed
// last, after ops and fini, which point into it, are dropped. Works on a half-finished boot too,
// so each failure path can use it.
void clear(kernel_state &s)
{
    s.instances.clear();
    s.modules.clear();
    s.buses.clear();
    s.sockets.clear();
    s.desc = machine_desc{};
    s.ops = nullptr;
    s.fini = nullptr;
    trace_to_file("");
    if (s.module != nullptr)
        dlclose(s.module);
    s.module = nullptr;
}

// Callers build the whole message before the call, because clear() destroys the description and
// unloads the module that its parts may come from.
int fail_boot(kernel_state &s, int err, const std::string &why)
{
    fprintf(stderr, "kernel: %s\n", why.c_str());
    clear(s);
    return err;
}

// Runs before _init, so the driver's own code starts with the values in place. The symbol is
// written as a uint32_t, so a tunable has to name a 32-bit variable. On failure the description
// being looped over has been cleared, so the loop must be left at once.
int set_tunables(kernel_state &s)
{
    for (const auto &[name, value] : s.desc.tunables) {
        void *sym = dlsym(s.module, name.c_str());
        if (sym == nullptr)
            return fail_boot(s, EIO, "platform/spd.json: tunables." + name + ": no such variable in " +
                                         spd_driver.name);
        *static_cast<uint32_t *>(sym) = value;
    }
    return 0;
}

// The caller holds the lock as writer. Returns 0 or an errno value; after a failure the state is
// empty again and the next call starts over by reading the description.
int boot_locked(kernel_state &s)
{
    try {
        s.desc = load_machine();
    } catch (const plat::machine_file_error &e) {
        return fail_boot(s, EIO, e.what());
    }
    if (!s.desc.trace_file.empty())
        trace_to_file(plat_path(s.desc.trace_file));
    std::string path = module_path(s.desc.debug_build);
    // RTLD_NOW makes a function the kernel doesn't provide fail the boot here instead of at its
    // first call. RTLD_LOCAL keeps the driver's symbols out of the global scope, so they are
    // looked up through the handle.
    s.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (s.module == nullptr) {
        const char *why = dlerror();
        return fail_boot(s, ENOENT, std::string("cannot load ") + path + ": " + (why ? why : ""));
    }
    if (int rc = set_tunables(s))
        return rc;
    nv_pgcnt = (pgcnt_t)s.desc.nv_pgcnt;
    auto init = reinterpret_cast<int (*)(void)>(dlsym(s.module, "_init"));
    s.fini = reinterpret_cast<int (*)(void)>(dlsym(s.module, "_fini"));
    // _info is only checked for presence; nothing here calls it.
    if (init == nullptr || s.fini == nullptr || dlsym(s.module, "_info") == nullptr)
        return fail_boot(s, ENOENT, path + ": no module linkage (_init, _fini, _info)");
    build_tree(s);
    // Emptied first so that a pointer left by an earlier mod_install on this thread can't pass for
    // this driver's. _init has to call mod_install on this same thread, as the variable is per
    // thread.
    installing = nullptr;
    int rc = init();
    s.ops = installing;
    installing = nullptr;
    if (rc != 0)
        return fail_boot(s, rc, std::string(spd_driver.name) + ": _init failed: " + strerror(rc));
    // _init has succeeded here, so _fini must run before the module is closed; after a failed
    // _init it isn't called.
    if (s.ops == nullptr || s.ops->devo_attach == nullptr) {
        s.fini();
        return fail_boot(s, ENOENT, std::string(spd_driver.name) + ": installed no driver");
    }
    // A failed attach doesn't fail the boot: the node stays unattached, and its minor nodes are
    // dropped without getting paths.
    for (auto &dip : s.instances) {
        dip->attached = s.ops->devo_attach(dip.get(), DDI_ATTACH) == DDI_SUCCESS;
        if (dip->attached)
            make_links(dip.get());
        else
            dip->minors.clear();
    }
    s.booted = true;
    ++s.generation;
    return 0;
}

// The caller holds the lock as writer. The state is cleared even when _fini fails, and its result
// is returned.
int unload_locked(kernel_state &s)
{
    for (auto it = s.instances.rbegin(); it != s.instances.rend(); ++it) {
        dev_info *dip = it->get();
        if (dip->attached && s.ops->devo_detach(dip, DDI_DETACH) != DDI_SUCCESS)
            fprintf(stderr, "kernel: %s%d: detach failed\n", spd_driver.name, dip->instance);
        // Cleared even after a failed detach, otherwise mod_remove, when called from _fini, would
        // answer EBUSY.
        dip->attached = false;
    }
    int rc = s.fini();
    if (rc != 0)
        fprintf(stderr, "kernel: %s: _fini failed: %s\n", spd_driver.name, strerror(rc));
    s.booted = false;
    clear(s);
    return rc;
}

// One open of a driver node, tied to the boot it was made in.
struct open_node {
    uint64_t generation;
    // The device number as cb_open left it; the driver gets a pointer and may change it, and later
    // calls use the result.
    dev_t dev;
    int flag;
};

cred_t to_cred(const plat_dev_cred_t *c)
{
    return cred_t{c->uid, c->gid, c->privileged};
}

// The major number is checked first, so a foreign node never triggers a boot. On success *statep
// owns an open_node that provider_close frees.
int provider_open(const plat_dev_node_t *node, int mode, const plat_dev_cred_t *c, void **statep)
{
    if (node->major != spd_driver.major)
        return ENXIO;
    if (plat_kernel_boot() != 0)
        return EIO;
    kernel_state &s = state();
    std::shared_lock<std::shared_mutex> g(s.life);
    // plat_kernel_boot() has released its writer lock by now, so an unload may have slipped in
    // before the shared lock was taken.
    if (!s.booted)
        return ENXIO;
    dev_t dev = makedevice(node->major, node->minor);
    cred_t cr = to_cred(c);
    int flag = mode & (FREAD | FWRITE | FNDELAY | FEXCL);
    int rc = s.ops->devo_cb_ops->cb_open(&dev, flag, OTYP_CHR, &cr);
    if (rc != 0)
        return rc;
    *statep = new open_node{s.generation, dev, flag};
    return 0;
}

// The shared lock is held for the whole driver call, so an unload waits for it. A descriptor
// opened in generation 1 gets ENXIO once a reboot has made the generation 2.
int provider_ioctl(void *st, int cmd, intptr_t arg, int mode, const plat_dev_cred_t *c, int *rvalp)
{
    auto *on = static_cast<open_node *>(st);
    kernel_state &s = state();
    std::shared_lock<std::shared_mutex> g(s.life);
    if (!s.booted || s.generation != on->generation)
        return ENXIO;
    cred_t cr = to_cred(c);
    return s.ops->devo_cb_ops->cb_ioctl(on->dev, cmd, arg, mode & (FREAD | FWRITE | FMODELS), &cr, rvalp);
}

// The unique_ptr frees the record on each path. After an unload or reboot the driver that saw the
// open is gone, so the close succeeds without calling the new one.
int provider_close(void *st, int, const plat_dev_cred_t *c)
{
    std::unique_ptr<open_node> on(static_cast<open_node *>(st));
    kernel_state &s = state();
    std::shared_lock<std::shared_mutex> g(s.life);
    if (!s.booted || s.generation != on->generation)
        return 0;
    cred_t cr = to_cred(c);
    return s.ops->devo_cb_ops->cb_close(on->dev, on->flag, OTYP_CHR, &cr);
}

const plat_dev_provider_t provider = {"kernel", provider_open, provider_ioctl, provider_close};

// Runs when the library is loaded. It only registers the entry points; booting waits for the first
// open or boot call.
__attribute__((constructor)) void register_provider()
{
    plat_dev_register(&provider);
}

} // namespace

// The result points into the description and is valid until the next unload.
const std::vector<int> *driver_property(const std::string &name)
{
    auto &props = state().desc.properties;
    auto it = props.find(name);
    return it == props.end() ? nullptr : &it->second;
}

int node_dti(dev_info *dip)
{
    return ddi_prop_get_int(DDI_DEV_T_ANY, dip, DDI_PROP_DONTPASS, dti_property, -1);
}

// Also returns nodes that aren't attached, so callers check that themselves. With three modules, 2
// gives the last node, while 3 and -1 give NULL.
dev_info *instance_node(int instance)
{
    auto &v = state().instances;
    return instance >= 0 && (size_t)instance < v.size() ? v[(size_t)instance].get() : nullptr;
}

uint32_t transfer_cost_us()
{
    return state().desc.transfer_us;
}

} // namespace kern

// Only the first linkage entry is read, and it has to be a modldrv. boot_locked() picks the
// pointer up after _init returns.
extern "C" int mod_install(struct modlinkage *ml)
{
    if (ml == nullptr || ml->ml_rev != MODREV_1 || ml->ml_linkage[0] == nullptr)
        return EINVAL;
    kern::installing = static_cast<struct modldrv *>(ml->ml_linkage[0])->drv_dev_ops;
    return 0;
}

// Refuses with EBUSY while an instance is attached, which is why unload_locked() detaches before
// it calls _fini.
extern "C" int mod_remove(struct modlinkage *ml)
{
    if (ml == nullptr)
        return EINVAL;
    for (auto &dip : kern::state().instances)
        if (dip->attached)
            return EBUSY;
    return 0;
}

// Unlike its two neighbours it returns 1 for success and 0 for failure. Texts too long for the
// fields are cut and still terminated.
extern "C" int mod_info(struct modlinkage *ml, struct modinfo *mi)
{
    if (ml == nullptr || mi == nullptr || ml->ml_linkage[0] == nullptr)
        return 0;
    auto *md = static_cast<struct modldrv *>(ml->ml_linkage[0]);
    snprintf(mi->mi_name, sizeof mi->mi_name, "%s", kern::spd_driver.name);
    snprintf(mi->mi_msinfo, sizeof mi->mi_msinfo, "%s", md->drv_linkinfo ? md->drv_linkinfo : "");
    return 1;
}

// Of two threads calling at once, the second waits and then finds the kernel booted, so the driver
// is loaded once.
extern "C" int plat_kernel_boot(void)
{
    kern::kernel_state &s = kern::state();
    std::unique_lock<std::shared_mutex> g(s.life);
    return s.booted ? 0 : kern::boot_locked(s);
}

extern "C" int plat_kernel_unload(void)
{
    kern::kernel_state &s = kern::state();
    std::unique_lock<std::shared_mutex> g(s.life);
    return s.booted ? kern::unload_locked(s) : 0;
}

// Unlike an unload, a refused detach gives EBUSY and leaves the node attached. A second detach of
// the same instance gives ENXIO.
extern "C" int plat_kernel_detach(int instance)
{
    kern::kernel_state &s = kern::state();
    std::unique_lock<std::shared_mutex> g(s.life);
    dev_info *dip = s.booted ? kern::instance_node(instance) : nullptr;
    if (dip == nullptr || !dip->attached)
        return ENXIO;
    if (s.ops->devo_detach(dip, DDI_DETACH) != DDI_SUCCESS)
        return EBUSY;
    dip->attached = false;
    return 0;
}

extern "C" int plat_kernel_booted(void)
{
    kern::kernel_state &s = kern::state();
    std::shared_lock<std::shared_mutex> g(s.life);
    return s.booted;
}

// The address lies inside the driver module, so it must not be used after an unload.
extern "C" void *plat_kernel_symbol(const char *name)
{
    kern::kernel_state &s = kern::state();
    std::shared_lock<std::shared_mutex> g(s.life);
    return s.booted && name != nullptr ? dlsym(s.module, name) : nullptr;
}
