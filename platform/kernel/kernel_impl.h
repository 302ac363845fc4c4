/*
 * Inside the simulated kernel: device nodes, the module devices behind
 * them, the memory buses, the virtual clock, the trace and the kmem
 * counters. Every part is process-wide; kernel.cpp owns the booted state.
 */
#ifndef PLAT_KERNEL_IMPL_H
#define PLAT_KERNEL_IMPL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ddi.h"
#include "i2c_svc.h"
#include "machine.h"

namespace kern {

/* The identifier of the SPD EEPROM, every node's at attach. */
constexpr int spd_eeprom_dti = 10;
constexpr const char *dti_property = "device-type-identifier";

/* A device on a module that answers transfers at some identifiers. */
struct bus_device {
    virtual ~bus_device() = default;
    virtual bool answers(int dti) const = 0;
    /* One transfer; false is a NACK. Called with the module's lock held. */
    virtual bool transfer(i2c_transfer_t *tp) = 0;
};

/* One memory module: its EEPROM, its controller and its fault switches. */
struct module_device {
    std::mutex lock;                        /* serialises transfers to the module */
    std::unique_ptr<bus_device> eeprom;
    std::unique_ptr<bus_device> controller; /* NULL for an ordinary DIMM */
    dimm_faults faults;
    uint32_t transfers = 0;                 /* transfers so far, for nackTransfer */
};

/* One memory SMBus: granted to one client at a time, in request order. */
struct memory_bus {
    int socket = 0;
    uint32_t prologue_fail_from = 0;
    std::mutex lock;
    std::condition_variable cv;
    uint64_t next_ticket = 0;    /* next ticket to hand out */
    uint64_t serving = 0;        /* ticket now allowed to take the bus */
    const struct i2c_client *holder = nullptr;
    uint32_t takes = 0;          /* prologues so far */
};

} // namespace kern

struct minor_node {
    std::string name;
    minor_t minor;
};

/* A device-tree node: a socket's bus nexus or a module's driver instance. */
struct dev_info {
    int instance = 0;
    dev_info *parent = nullptr;
    std::string driver;                         /* "spd"; "" for a socket */
    std::mutex props_lock;
    std::map<std::string, std::vector<int>> props;
    std::vector<minor_node> minors;
    kern::memory_bus *bus = nullptr;            /* a module's socket bus */
    kern::module_device *device = nullptr;
    kern::dimm_faults faults;
    bool attached = false;
};

struct i2c_client {
    dev_info *dip;
    kern::memory_bus *bus;
    kern::module_device *device;
};

struct cred {
    uid_t uid;
    gid_t gid;
    int privileged;
};

namespace kern {

/* The virtual clock, in nanoseconds. */
hrtime_t now();
void advance(hrtime_t ns);

/* The trace (trace.cpp). */
bool tracing();
/* Appends one event; fields is the JSON after "ev" and "t" (",\"bus\":0,..." or ""). */
void trace_event(const char *ev, const std::string &fields);
std::string hex(const uint8_t *p, size_t n);
/* The instance the calling thread last worked for on a bus, or -1. */
int current_instance();
void set_current_instance(int instance);

/* kmem accounting (kmem.cpp). */
void *counted_alloc(size_t size, bool zero);
void counted_free(void *p, size_t size);

/* Property lookup on a node, then its driver's (kernel.cpp). */
const std::vector<int> *driver_property(const std::string &name);
int node_dti(dev_info *dip);
/* Virtual microseconds one transfer costs. */
uint32_t transfer_cost_us();
/* The node of a driver instance of the booted kernel, or NULL. */
dev_info *instance_node(int instance);

/* The machine root's messages file is written by cmn_err (messages.cpp). */
void kernel_message(int ce, const std::string &text);

/* Devices of one module from its description (devices.cpp). */
std::unique_ptr<bus_device> make_eeprom(const dimm_desc &d);
/* The controller model of a description, or NULL for none (controller_model.cpp). */
std::unique_ptr<bus_device> make_controller(const dimm_desc &d, const machine_desc &m);

} // namespace kern

#endif
