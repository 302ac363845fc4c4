// libdladm over the network file: a handle is one reading of the file, and
// every call answers from it. Links are found by identifier with a linear
// search; a machine has a handful of them.

#include "libdladm.h"

#include <network_file.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Answers questions about datalinks from one parsed network file. dladm_open reads the file into a
// Network and moves it into a heap-allocated handle; the walks and lookups then read that copy
// until dladm_close deletes it. The three calls for class attributes share class_link, which finds
// the link and settles the status before they fill the caller's structure.
struct dladm_handle {
    netfile::Network net;
};

namespace {

// One shared bit is enough: a persistent-only link (2) matches a request for both configurations
// (3). With flags 0 nothing matches, so a walk makes no calls and class_link reports NOTFOUND.
bool in_config(const netfile::Link &l, uint32_t flags)
{
    return (l.flags & flags) != 0;
}

// The link of that class in the configuration flags names, with its
// attribute switch honoured; the status says why there is none.
dladm_status_t class_link(dladm_handle_t h, datalink_id_t id, datalink_class_t cls, uint32_t flags,
                          const netfile::Link **out)
{
    // The handle is checked here for all three attribute calls, which test only their own attr
    // pointer.
    if (h == nullptr)
        return DLADM_STATUS_BADARG;
    const netfile::Link *l = h->net.link(id);
    if (l == nullptr || l->cls != cls || !in_config(*l, flags))
        return DLADM_STATUS_NOTFOUND;
    // Comes after the class and configuration tests, so a link with the fault set still gives
    // NOTFOUND when asked for as the wrong class.
    if (l->fail_attributes)
        return DLADM_STATUS_FAILED;
    *out = l;
    return DLADM_STATUS_OK;
}

} // namespace

extern "C" {

dladm_status_t dladm_open(dladm_handle_t *handle)
{
    if (handle == nullptr)
        return DLADM_STATUS_BADARG;
    netfile::Network net;
    // The pointer to member tells the shared reader which fault switch applies to this library's
    // open.
    switch (netfile::open_network("libdladm", &netfile::Faults::dladm_open, &net)) {
    case netfile::Opened::bad_file: return DLADM_STATUS_BADFILE;
    case netfile::Opened::fault: return DLADM_STATUS_FAILED;
    case netfile::Opened::ok: break;
    }
    // The nothrow form returns null when the handle can't be allocated, which becomes a status
    // rather than an exception. *handle is written only after this succeeds.
    auto *h = new (std::nothrow) dladm_handle{std::move(net)};
    if (h == nullptr)
        return DLADM_STATUS_NOMEM;
    *handle = h;
    return DLADM_STATUS_OK;
}

void dladm_close(dladm_handle_t handle)
{
    delete handle;
}

dladm_status_t dladm_walk_datalink_id(int (*fn)(dladm_handle_t, datalink_id_t, void *), dladm_handle_t handle,
                                      void *arg, datalink_class_t classes, uint32_t media, uint32_t flags)
{
    if (handle == nullptr || fn == nullptr)
        return DLADM_STATUS_BADARG;
    // One faulted class fails the whole walk: with aggregations (4) switched to fail, a request
    // for VLANs and aggregations (6) gives 6 & 4 = 4 and no link is reported.
    if ((handle->net.faults.walk & (uint32_t)classes) != 0)
        return DLADM_STATUS_FAILED;
    for (const netfile::Link &l : handle->net.links) {
        if ((l.cls & classes) == 0 || !in_config(l, flags))
            continue;
        // Media types are compared as whole values, not as bits like the classes.
        if (media != DATALINK_ANY_MEDIATYPE && l.media != media)
            continue;
        // Stopping early is still a success, and any value other than DLADM_WALK_TERMINATE
        // continues.
        if (fn(handle, l.id, arg) == DLADM_WALK_TERMINATE)
            break;
    }
    return DLADM_STATUS_OK;
}

dladm_status_t dladm_datalink_id2info(dladm_handle_t handle, datalink_id_t linkid, uint32_t *flagp,
                                      datalink_class_t *classp, uint32_t *mediap, char *link, size_t len)
{
    if (handle == nullptr)
        return DLADM_STATUS_BADARG;
    const netfile::Link *l = handle->net.link(linkid);
    if (l == nullptr)
        return DLADM_STATUS_NOTFOUND;
    if (l->fail_info)
        return DLADM_STATUS_FAILED;
    if (link != nullptr) {
        // Equality is too small as well, because of the NUL: "vlan5" has 5 characters and needs 6
        // bytes. The return comes before any out pointer is written.
        if (l->name.size() >= len)
            return DLADM_STATUS_TOOSMALL;
        std::memcpy(link, l->name.c_str(), l->name.size() + 1);
    }
    if (flagp != nullptr)
        *flagp = l->flags;
    if (classp != nullptr)
        *classp = l->cls;
    if (mediap != nullptr)
        *mediap = l->media;
    return DLADM_STATUS_OK;
}

dladm_status_t dladm_phys_info(dladm_handle_t handle, datalink_id_t linkid, dladm_phys_attr_t *attr, uint32_t flags)
{
    const netfile::Link *l = nullptr;
    if (attr == nullptr)
        return DLADM_STATUS_BADARG;
    dladm_status_t st = class_link(handle, linkid, DATALINK_CLASS_PHYS, flags, &l);
    if (st != DLADM_STATUS_OK)
        return st;
    std::memset(attr, 0, sizeof(*attr));
    attr->dp_linkid = l->id;
    std::memcpy(attr->dp_dev, l->device.c_str(), l->device.size() + 1);
    // The sense is inverted: a link with vanity set reports dp_novanity as B_FALSE.
    attr->dp_novanity = l->vanity ? B_FALSE : B_TRUE;
    return DLADM_STATUS_OK;
}

dladm_status_t dladm_aggr_info(dladm_handle_t handle, datalink_id_t linkid, dladm_aggr_grp_attr_t *attr,
                               uint32_t flags)
{
    const netfile::Link *l = nullptr;
    if (attr == nullptr)
        return DLADM_STATUS_BADARG;
    dladm_status_t st = class_link(handle, linkid, DATALINK_CLASS_AGGR, flags, &l);
    if (st != DLADM_STATUS_OK)
        return st;
    dladm_aggr_port_attr_t *ports = nullptr;
    // An aggregation without ports skips the allocation and keeps the null pointer, as calloc of
    // zero elements may return either null or a pointer.
    if (!l->ports.empty()) {
        // Allocated with calloc because the caller releases it with free; it doesn't belong to the
        // handle and outlives dladm_close.
        ports = static_cast<dladm_aggr_port_attr_t *>(calloc(l->ports.size(), sizeof(*ports)));
        if (ports == nullptr)
            return DLADM_STATUS_NOMEM;
        for (size_t i = 0; i < l->ports.size(); i++)
            ports[i].lp_linkid = l->ports[i];
    }
    attr->lg_linkid = l->id;
    attr->lg_nports = (uint32_t)l->ports.size();
    attr->lg_ports = ports;
    return DLADM_STATUS_OK;
}

dladm_status_t dladm_vlan_info(dladm_handle_t handle, datalink_id_t linkid, dladm_vlan_attr_t *attr, uint32_t flags)
{
    const netfile::Link *l = nullptr;
    if (attr == nullptr)
        return DLADM_STATUS_BADARG;
    dladm_status_t st = class_link(handle, linkid, DATALINK_CLASS_VLAN, flags, &l);
    if (st != DLADM_STATUS_OK)
        return st;
    attr->dv_vid = l->vid;
    // The link underneath, not the VLAN itself; the other two attribute calls return the
    // identifier that was asked about.
    attr->dv_linkid = l->over;
    attr->dv_force = l->force ? B_TRUE : B_FALSE;
    return DLADM_STATUS_OK;
}

dladm_status_t dladm_walk_macaddr(dladm_handle_t handle, datalink_id_t linkid, void *arg,
                                  boolean_t (*fn)(void *, dladm_macaddr_attr_t *))
{
    if (handle == nullptr || fn == nullptr)
        return DLADM_STATUS_BADARG;
    const netfile::Link *l = handle->net.link(linkid);
    if (l == nullptr)
        return DLADM_STATUS_NOTFOUND;
    for (size_t i = 0; i < l->macs.size(); i++) {
        // Lives for one round only, so a callback must copy what it wants to keep.
        dladm_macaddr_attr_t attr;
        std::memset(&attr, 0, sizeof(attr));
        attr.ma_slot = (uint_t)i;
        attr.ma_addrlen = (uint_t)l->macs[i].size();
        // An empty address is still reported, with length 0; the test avoids handing memcpy the
        // possibly null data() of an empty vector.
        if (!l->macs[i].empty())
            std::memcpy(attr.ma_addr, l->macs[i].data(), l->macs[i].size());
        if (!fn(arg, &attr))
            return DLADM_STATUS_OK;
    }
    // Reached only when the callback took every address; one that stops early gets OK even with
    // the fault set.
    return l->fail_mac_walk ? DLADM_STATUS_FAILED : DLADM_STATUS_OK;
}

const char *dladm_class2str(datalink_class_t cls, char *buf)
{
    // Writes at most DLADM_STRSIZE bytes, so buf must be that large. Returning buf lets the call
    // stand inside an expression.
    std::snprintf(buf, DLADM_STRSIZE, "%s", netfile::class_text(cls));
    return buf;
}

const char *dladm_media2str(uint32_t media, char *buf)
{
    std::snprintf(buf, DLADM_STRSIZE, "%s", netfile::media_text(media));
    return buf;
}

} // extern "C"
