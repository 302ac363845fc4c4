// The SCSI-3 persistent reservation status of a drive: its registered keys
// and its reservations, each read with the multihost-disk ioctl into a list
// that starts with room for 64 entries and grows to the count the device
// reports. The count comes from the device, so growth is bounded by what a
// reservation-in reply can carry, sizes are computed without overflow, a
// list is read at most three times, and no more entries are read out than
// the list has room for.

#include "disks_plugin.h"

#include <plat/mhd.h>
#include <plat_dev.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

namespace {

const uint32_t initial_entries = 64;
const int max_reads = 3;
// A reservation-in reply carries at most 65535 bytes after its 8-byte header.
const uint32_t max_keys = 8190;
const uint32_t max_descriptors = 4095;

struct device_holder {
    int fd;
    ~device_holder()
    {
        if (fd >= 0)
            plat_close(fd);
    }
};

// One list read, grown until the device's count fits. Returns 0, -1 after a read error
// (errno), or -2 when the list could not be (re)allocated (entries then null only when
// the first allocation failed).
template <class Record, class List, class Entry>
int read_list(int fd, int cmd, Record &rec, List &list, Entry *&entries, uint32_t limit)
{
    list.listsize = initial_entries;
    list.listlen = 0;
    entries = static_cast<Entry *>(calloc(initial_entries, sizeof(Entry)));
    if (entries == nullptr)
        return -2;
    list.list = entries;
    rec.li = &list;
    for (int reads = 1;; reads++) {
        if (plat_ioctl(fd, cmd, reinterpret_cast<intptr_t>(&rec)) != 0)
            return -1;
        if (list.listlen <= list.listsize)
            return 0;
        if (list.listlen > limit || reads == max_reads)
            return -2;
        // A fresh zeroed list: entries the device claims but does not fill read as zeros.
        auto *grown = static_cast<Entry *>(calloc(list.listlen, sizeof(Entry)));
        if (grown == nullptr)
            return -2;
        free(entries);
        entries = grown;
        list.list = entries;
        list.listsize = list.listlen;
    }
}

// The texts of one list's failures: a read, the first allocation, a regrowth.
struct list_texts {
    const char *read, *allocate, *reallocate;
};

void report_list_failure(int rc, bool allocated, const list_texts &t, const char *device, hmond_error_stack_t *stack)
{
    if (rc == -1)
        snapshot_plugin_error(plugin, INFO_WARN, stack, EIO, t.read, device, strerror(errno));
    else
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "%s", allocated ? t.reallocate : t.allocate);
}

json_t *reservation_json(const mhioc_resv_desc_t &d)
{
    return json_pack("{s:o, s:o, s:o, s:I}", "key", scsi3_resv_key_json(d.key.key), "type",
                     scsi3_resv_type_json(d.type), "scope", scsi3_resv_scope_json(d.scope), "scopeSpecificAddress",
                     (json_int_t)d.scope_specific_addr);
}

} // namespace

void scsi_reservation_status_json(json_t *disk, const char *device, hmond_error_stack_t *stack)
{
    device_holder dev{plat_open(device, O_RDONLY | O_NDELAY)};
    if (dev.fd < 0) {
        snapshot_plugin_error(plugin, INFO_WARN, stack, EIO, "Unable to open %s for reservation status\n", device);
        return;
    }
    mhioc_inkeys_t keys = {0, nullptr};
    mhioc_key_list_t key_list = {0, 0, nullptr};
    mhioc_resv_key_t *key_entries = nullptr;
    mhioc_inresvs_t resvs = {0, nullptr};
    mhioc_resv_desc_list_t resv_list = {0, 0, nullptr};
    mhioc_resv_desc_t *resv_entries = nullptr;
    struct lists_holder {
        mhioc_resv_key_t *&k;
        mhioc_resv_desc_t *&r;
        ~lists_holder()
        {
            free(k);
            free(r);
        }
    } lists{key_entries, resv_entries};

    static const list_texts key_texts = {"Failed to read SCSI PGR keys from %s: %s\n", "Unable to allocate keys list\n",
                                         "Unable to reallocate keys list\n"};
    static const list_texts resv_texts = {"Failed to read SCSI reservations from %s: %s\n",
                                          "Unable to allocate reservation list\n",
                                          "Unable to reallocate reservations list\n"};
    int rc = read_list(dev.fd, MHIOCGRP_INKEYS, keys, key_list, key_entries, max_keys);
    if (rc != 0) {
        report_list_failure(rc, key_entries != nullptr, key_texts, device, stack);
        return;
    }
    rc = read_list(dev.fd, MHIOCGRP_INRESV, resvs, resv_list, resv_entries, max_descriptors);
    if (rc != 0) {
        report_list_failure(rc, resv_entries != nullptr, resv_texts, device, stack);
        return;
    }
    json_t *status = json_pack("{s:I, s:[], s:I, s:[]}", "keyGeneration", (json_int_t)keys.generation, "keys",
                               "reservationGeneration", (json_int_t)resvs.generation, "reservations");
    if (status == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Unable to create reservation description\n");
        return;
    }
    json_t *key_array = json_object_get(status, "keys"), *resv_array = json_object_get(status, "reservations");
    if (json_object_set_new(disk, "scsiReservationStatus", status) != 0) {
        snapshot_plugin_error(plugin, INFO_WARN, stack, ENOMEM, "Failed to set reservation status for %s", device);
        return;
    }
    for (uint32_t i = 0; i < key_list.listlen && i < key_list.listsize; i++)
        if (json_array_append_new(key_array, scsi3_resv_key_json(key_entries[i].key)) != 0)
            return;
    for (uint32_t i = 0; i < resv_list.listlen && i < resv_list.listsize; i++)
        if (json_array_append_new(resv_array, reservation_json(resv_entries[i])) != 0)
            return;
}
