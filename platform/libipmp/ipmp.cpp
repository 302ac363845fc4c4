// libipmp over the network file: a handle is one reading of the file. Each
// list a get call hands out is one allocation holding the record and its
// names, so a free call is one free().

#include "libipmp.h"

#include <network_file.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

// Answers queries about IPMP groups from a copy of the network description that ipmp_open loads
// once. The get calls look only at that copy, so later changes to the file show up only through a
// new handle. Each get call checks its arguments, then the fault switches kept in the copy, and
// only then allocates, so its error returns leave nothing to free and the caller's pointer
// unwritten. The digest is computed at open and stamped on group lists and group records, so
// results of one handle carry equal signatures.
struct ipmp_state {
    netfile::Network net;
    uint64_t sig = 0;              // a digest of the group names and members
};

namespace {

// Indexed by result code, so the texts must stay in the order of the enum in libipmp.h: code 4,
// IPMP_EUNKIF, picks "unknown IPMP interface".
const char *const messages[IPMP_NERR] = {
    "operation succeeded", "operation failed", "out of memory", "unknown IPMP group", "unknown IPMP interface",
    "IPMP configuration cannot be read", "invalid argument"};

uint64_t signature(const netfile::Network &net)
{
    // The separators keep different layouts apart: ipmp0 with igb0 and vlan7 followed by an empty
    // ipmp1 gives "ipmp0:igb0,vlan7;ipmp1:;". Order counts too, so reordering groups or members
    // changes the text that is hashed.
    std::string all;
    for (const netfile::Group &g : net.groups) {
        all += g.name + ":";
        for (const std::string &i : g.interfaces)
            all += i + ",";
        all += ";";
    }
    return std::hash<std::string>{}(all);
}

// The result points into the handle's own copy and is valid only until ipmp_close.
const netfile::Group *group_named(ipmp_handle_t h, const char *name)
{
    for (const netfile::Group &g : h->net.groups)
        if (g.name == name)
            return &g;
    return nullptr;
}

void copy_name(char *dst, size_t size, const std::string &name)
{
    // snprintf cuts a name that is too long and still terminates it: a 32-byte field keeps at most
    // 31 characters.
    std::snprintf(dst, size, "%s", name.c_str());
}

} // namespace

extern "C" {

int ipmp_open(ipmp_handle_t *handle)
{
    if (handle == nullptr)
        return IPMP_EINVAL;
    netfile::Network net;
    switch (netfile::open_network("libipmp", &netfile::Faults::ipmp_open, &net)) {
    case netfile::Opened::bad_file: return IPMP_EBADFILE;
    case netfile::Opened::fault: return IPMP_FAILURE;
    case netfile::Opened::ok: break;
    }
    auto *h = new (std::nothrow) ipmp_state;
    if (h == nullptr)
        return IPMP_ENOMEM;
    h->net = std::move(net);
    // Must follow the move and read h->net, since the local net has given up its contents by then.
    h->sig = signature(h->net);
    *handle = h;
    return IPMP_SUCCESS;
}

void ipmp_close(ipmp_handle_t handle)
{
    delete handle;
}

int ipmp_getgrouplist(ipmp_handle_t handle, ipmp_grouplist_t **listp)
{
    if (handle == nullptr || listp == nullptr)
        return IPMP_EINVAL;
    if (handle->net.faults.group_list)
        return IPMP_FAILURE;
    size_t n = handle->net.groups.size();
    // One block holds the record and then n fixed-size names; four groups need 4 * 32 = 128 bytes
    // after the record. With no groups the block is just the record, and gl_groups must not be
    // read.
    auto *list = static_cast<ipmp_grouplist_t *>(calloc(1, sizeof(ipmp_grouplist_t) + n * LIFGRNAMSIZ));
    if (list == nullptr)
        return IPMP_ENOMEM;
    list->gl_sig = handle->sig;
    list->gl_ngroup = (unsigned int)n;
    list->gl_groups = reinterpret_cast<char(*)[LIFGRNAMSIZ]>(list + 1);
    for (size_t i = 0; i < n; i++)
        copy_name(list->gl_groups[i], LIFGRNAMSIZ, handle->net.groups[i].name);
    *listp = list;
    return IPMP_SUCCESS;
}

void ipmp_freegrouplist(ipmp_grouplist_t *list)
{
    free(list);
}

int ipmp_getgroupinfo(ipmp_handle_t handle, const char *name, ipmp_groupinfo_t **infop)
{
    if (handle == nullptr || name == nullptr || infop == nullptr)
        return IPMP_EINVAL;
    const netfile::Group *g = group_named(handle, name);
    if (g == nullptr)
        return IPMP_EUNKGROUP;
    if (g->fail_info)
        return IPMP_FAILURE;
    size_t n = g->interfaces.size();
    void *mem = calloc(1, sizeof(ipmp_groupinfo_t) + sizeof(ipmp_iflist_t) + n * LIFNAMSIZ);
    if (mem == nullptr)
        return IPMP_ENOMEM;
    auto *info = static_cast<ipmp_groupinfo_t *>(mem);
    // Three parts share the block: the group record, the interface list, then the names.
    // gr_iflistp and il_ifs point inside it, so they must not be freed separately and die with the
    // record.
    auto *iflist = reinterpret_cast<ipmp_iflist_t *>(info + 1);
    copy_name(info->gr_name, LIFGRNAMSIZ, g->name);
    info->gr_sig = handle->sig;
    info->gr_iflistp = iflist;
    iflist->il_nif = (unsigned int)n;
    iflist->il_ifs = reinterpret_cast<char(*)[LIFNAMSIZ]>(iflist + 1);
    for (size_t i = 0; i < n; i++)
        copy_name(iflist->il_ifs[i], LIFNAMSIZ, g->interfaces[i]);
    *infop = info;
    return IPMP_SUCCESS;
}

void ipmp_freegroupinfo(ipmp_groupinfo_t *info)
{
    free(info);
}

int ipmp_getifinfo(ipmp_handle_t handle, const char *name, ipmp_ifinfo_t **infop)
{
    if (handle == nullptr || name == nullptr || infop == nullptr)
        return IPMP_EINVAL;
    for (const netfile::Group &g : handle->net.groups) {
        for (const std::string &i : g.interfaces) {
            if (i != name)
                continue;
            // Checked only once the name has matched a member, so a switch naming an interface
            // outside its group has no effect here.
            if (g.fail_interface_info.count(i) != 0)
                return IPMP_FAILURE;
            auto *info = static_cast<ipmp_ifinfo_t *>(calloc(1, sizeof(ipmp_ifinfo_t)));
            if (info == nullptr)
                return IPMP_ENOMEM;
            copy_name(info->if_name, LIFNAMSIZ, i);
            copy_name(info->if_group, LIFGRNAMSIZ, g.name);
            *infop = info;
            return IPMP_SUCCESS;
        }
    }
    return IPMP_EUNKIF;
}

void ipmp_freeifinfo(ipmp_ifinfo_t *info)
{
    free(info);
}

const char *ipmp_errmsg(int error)
{
    // Both bounds matter because callers may pass any int; the result is a constant string that
    // must not be freed.
    return error >= 0 && error < IPMP_NERR ? messages[error] : "unknown error";
}

} // extern "C"
