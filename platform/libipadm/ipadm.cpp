// libipadm over the network file: a handle is one reading of the file. Each
// record of an address chain is one allocation holding the ifaddrs record,
// its socket addresses and its names, so ipadm_free_addr_info frees one
// block per address.

#include "libipadm.h"

#include <network_file.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Turns a parsed network description into chains of C address records. ipadm_open moves the parsed
// Network into a heap handle, and ipadm_addr_info walks its addresses in order, selects by
// interface and then by flags, and links the chosen records through ifa_next. Records are copies
// that share nothing with the handle, so a chain may outlive it but needs its own
// ipadm_free_addr_info.
struct ipadm_handle {
    netfile::Network net;
};

namespace {

// One record of a chain; `info` comes first so a record is freed through it.
struct record {
    ipadm_addr_info_t info;
    sockaddr_storage addr, netmask, other;
    char name[IPADM_HOSTNAMSIZ];
};

// Whether the flags ask for this address.
bool listed(const netfile::Address &a, int64_t lifc_flags)
{
    // Each property needs its own flag: a temporary address of another zone is listed only with
    // both LIFC_TEMPORARY and LIFC_ALLZONES.
    if (a.no_xmit && !(lifc_flags & LIFC_NOXMIT))
        return false;
    if (a.temporary && !(lifc_flags & LIFC_TEMPORARY))
        return false;
    if (a.zone != "global" && !(lifc_flags & LIFC_ALLZONES))
        return false;
    if (a.under_ipmp && !(lifc_flags & LIFC_UNDER_IPMP))
        return false;
    return true;
}

record *new_record(const netfile::Address &a)
{
    // The zeroed block leaves ifa_next, and the netmask and broadcast pointers of an address
    // without them, null.
    auto *r = static_cast<record *>(calloc(1, sizeof(record)));
    if (r == nullptr)
        return nullptr;
    std::snprintf(r->name, sizeof(r->name), "%s", a.interface.c_str());
    std::snprintf(r->info.ia_sname, sizeof(r->info.ia_sname), "%s", a.local_host.c_str());
    std::snprintf(r->info.ia_dname, sizeof(r->info.ia_dname), "%s", a.remote_host.c_str());
    std::snprintf(r->info.ia_aobjname, sizeof(r->info.ia_aobjname), "%s", a.object.c_str());
    ifaddrs &ifa = r->info.ia_ifa;
    ifa.ifa_name = r->name;
    ifa.ifa_flags = a.flags;
    r->addr = a.addr;
    ifa.ifa_addr = reinterpret_cast<sockaddr *>(&r->addr);
    if (a.netmask) {
        r->netmask = *a.netmask;
        ifa.ifa_netmask = reinterpret_cast<sockaddr *>(&r->netmask);
    }
    // Broadcast and destination share one union slot in ifaddrs, so only one can be stored; a
    // destination wins.
    const auto &other = a.destination ? a.destination : a.broadcast;
    if (other) {
        r->other = *other;
        ifa.ifa_ifu.ifu_broadaddr = reinterpret_cast<sockaddr *>(&r->other);
    }
    return r;
}

} // namespace

extern "C" {

ipadm_status_t ipadm_open(ipadm_handle_t *handle, uint32_t flags)
{
    if (handle == nullptr || flags != 0)
        return IPADM_INVALID_ARG;
    // Filled locally so that *handle is written only on success.
    netfile::Network net;
    switch (netfile::open_network("libipadm", &netfile::Faults::ipadm_open, &net)) {
    case netfile::Opened::bad_file: return IPADM_BAD_FILE;
    case netfile::Opened::fault: return IPADM_FAILURE;
    case netfile::Opened::ok: break;
    }
    auto *h = new (std::nothrow) ipadm_handle{std::move(net)};
    if (h == nullptr)
        return IPADM_NO_MEMORY;
    *handle = h;
    return IPADM_SUCCESS;
}

void ipadm_close(ipadm_handle_t handle)
{
    delete handle;
}

ipadm_status_t ipadm_addr_info(ipadm_handle_t handle, const char *ifname, ipadm_addr_info_t **info, uint32_t flags,
                               int64_t lifc_flags)
{
    if (handle == nullptr || info == nullptr || flags != 0)
        return IPADM_INVALID_ARG;
    if (handle->net.faults.address_info)
        return IPADM_FAILURE;
    ipadm_addr_info_t *head = nullptr, *last = nullptr;
    bool known = false;
    for (const netfile::Address &a : handle->net.addresses) {
        if (ifname != nullptr && a.interface != ifname)
            continue;
        // Set before the flags are applied: an interface whose addresses are all filtered out
        // gives success and a null chain, and only one without addresses gives IPADM_NOTFOUND.
        known = true;
        if (!listed(a, lifc_flags))
            continue;
        record *r = new_record(a);
        if (r == nullptr) {
            // Gives back the partial chain; *info is left untouched on errors.
            ipadm_free_addr_info(head);
            return IPADM_NO_MEMORY;
        }
        if (last != nullptr)
            last->ia_ifa.ifa_next = &r->info.ia_ifa;
        else
            head = &r->info;
        last = &r->info;
    }
    if (ifname != nullptr && !known)
        return IPADM_NOTFOUND;
    *info = head;
    return IPADM_SUCCESS;
}

void ipadm_free_addr_info(ipadm_addr_info_t *info)
{
    while (info != nullptr) {
        // The link lies inside the block, so it must be read before the free.
        ipadm_addr_info_t *next = IA_NEXT(info);
        free(info);
        info = next;
    }
}

} // extern "C"
