// The persistent reservations of a SCSI drive's node: its registered keys
// and the reservations held, as the disks file lists them (none when it
// lists nothing). The device reports how many it holds (or the count the
// file claims) and fills as many as the caller's list has room for. NVMe
// drives have no SCSI reservations and refuse both.

#include <plat/mhd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "drive_device.h"

namespace drive_sim {

namespace {

const disks_sim::reservations empty_reservations;

const disks_sim::reservations *held(const open_drive &od)
{
    if (od.desc.xport != transport::scsi)
        return nullptr;
    return od.disk != nullptr && od.disk->resv ? &*od.disk->resv : &empty_reservations;
}

void put_key(uint64_t key, mhioc_resv_key_t &out)
{
    for (int i = 0; i < MHIOC_RESV_KEY_SIZE; i++)
        out.key[i] = (uint8_t)(key >> (8 * (MHIOC_RESV_KEY_SIZE - 1 - i)));
}

} // namespace

int mhioc_inkeys(open_drive &od, intptr_t arg)
{
    auto *k = reinterpret_cast<mhioc_inkeys_t *>(arg);
    const disks_sim::reservations *r = held(od);
    if (r == nullptr)
        return ENOTTY;
    if (k == nullptr || k->li == nullptr || (k->li->listsize != 0 && k->li->list == nullptr))
        return EFAULT;
    k->generation = r->key_generation;
    k->li->listlen = r->keys_reported.value_or((uint32_t)r->keys.size());
    size_t n = std::min<size_t>(k->li->listsize, r->keys.size());
    for (size_t i = 0; i < n; i++)
        put_key(r->keys[i], k->li->list[i]);
    return 0;
}

int mhioc_inresv(open_drive &od, intptr_t arg)
{
    auto *v = reinterpret_cast<mhioc_inresvs_t *>(arg);
    const disks_sim::reservations *r = held(od);
    if (r == nullptr)
        return ENOTTY;
    if (v == nullptr || v->li == nullptr || (v->li->listsize != 0 && v->li->list == nullptr))
        return EFAULT;
    v->generation = r->reservation_generation;
    v->li->listlen = r->reservations_reported.value_or((uint32_t)r->held.size());
    size_t n = std::min<size_t>(v->li->listsize, r->held.size());
    for (size_t i = 0; i < n; i++) {
        mhioc_resv_desc_t &d = v->li->list[i];
        memset(&d, 0, sizeof(d));
        put_key(r->held[i].key, d.key);
        d.type = r->held[i].type;
        d.scope = r->held[i].scope;
        d.scope_specific_addr = r->held[i].scope_specific_address;
    }
    return 0;
}

} // namespace drive_sim
