// Building one Disk snapshot: every drive descriptor of the disk manager,
// in its order. A drive is kept when it has a name, attributes without
// "removable" and a non-zero "status"; it becomes a disk object with its
// descriptors and statistics, then, unless a path runs over iSCSI, the
// additions its controller type calls for, and enters the snapshot and the
// address indices. One drive's failure never ends the walk. Names and
// attributes are the disk manager's texts, which reach JSON through the
// daemon's json_text().

#include "disks_plugin.h"

#include <libnvpair.h>

#include <errno.h>
#include <string.h>

#include <memory>

namespace {

struct descriptors_holder {
    dm_descriptor_t *list = nullptr;
    ~descriptors_holder() { dm_free_descriptors(list); }
};

struct name_holder {
    char *name = nullptr;
    ~name_holder() { dm_free_name(name); }
};

struct nvlist_holder {
    nvlist_t *list = nullptr;
    ~nvlist_holder() { nvlist_free(list); }
};

struct json_holder {
    json_t *j = nullptr;
    ~json_holder() { json_decref(j); }
};

// Whether the drive's attributes keep it: a list without "removable" whose "status" is not 0.
bool drive_is_listed(nvlist_t *attrs)
{
    uint32_t status = 0;
    return attrs != nullptr && nvlist_lookup_boolean(attrs, "removable") != 0 &&
           nvlist_lookup_uint32(attrs, "status", &status) == 0 && status != 0;
}

} // namespace

// The "ctype" text of the first controller that has one; "unknown" when none has.
const char *disk_ctype(json_t *disk)
{
    const char *name;
    json_t *ctl;
    json_object_foreach(json_object_get(disk, "controllers"), name, ctl) {
        const char *ctype = json_string_value(json_object_get(ctl, "ctype"));
        if (ctype != nullptr)
            return ctype;
    }
    return "unknown";
}

bool has_iscsi_path(json_t *disk)
{
    const char *path;
    json_t *v;
    json_object_foreach(json_object_get(disk, "paths"), path, v) {
        if (strncmp(path, "/iscsi", 6) == 0)
            return true;
    }
    return false;
}

int add_phys_to_index(json_t *index, const char *member, json_t *disk)
{
    json_t *params = json_object_get(disk, "logParameters");
    if (!json_is_array(params))
        return 0;
    size_t i, j;
    json_t *param, *phy;
    json_array_foreach(params, i, param) {
        json_array_foreach(json_object_get(param, "phys"), j, phy) {
            const char *key = json_string_value(json_object_get(phy, member));
            if (key != nullptr && json_object_add_as_array(index, key, disk) != 0)
                return -1;
        }
    }
    return 0;
}

int devpath_from_attrs(json_t *attrs, char *buf, size_t size)
{
    const char *opath = json_string_value(json_object_get(attrs, "opath"));
    if (opath == nullptr || *opath == '\0' || strlen(opath) >= size)
        return -1;
    const char *slash = strrchr(opath, '/');
    if (slash == nullptr)
        return -1;
    const char *s = strrchr(slash, 's');
    size_t keep = s != nullptr ? (size_t)(s - opath) : strlen(opath);
    // The length is checked again once "p0" stands in for the slice suffix.
    if (keep + (s != nullptr ? 2 : 0) >= size)
        return -1;
    memcpy(buf, opath, keep);
    strcpy(buf + keep, s != nullptr ? "p0" : "");
    return 0;
}

namespace {

// The additions of one kept drive, and its place in the snapshot and the indices.
void finish_disk(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *disk, const char *device,
                 hmond_error_stack_t *stack)
{
    if (has_iscsi_path(disk))
        return;
    const char *ctype = disk_ctype(disk);
    bool scsi = strcmp(ctype, "scsi") == 0, nvme = strcmp(ctype, "nvme") == 0;
    if (scsi)
        phy_log_json(disk, device, 2, stack);
    scsi_reservation_status_json(disk, device, stack);
    if (nvme)
        nvme_properties_json(disk, device, stack);
    authorization_status_json(disk, device, stack);
    if (snapshot_add_object(hmsm, data, disk) != 0) {
        snapshot_plugin_add_error(plugin, INFO_ERROR, stack, "Failed to add disk to snapshot");
        return;
    }
    if (add_phys_to_index(snapshot_index_for_key(data, "address"), "address", disk) != 0)
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to append address index");
    if (add_phys_to_index(snapshot_index_for_key(data, "attachedAddress"), "attachedAddress", disk) != 0)
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to append attachedAddress index");
}

void walk_drive(hmond_snapshot_manager_t *hmsm, json_t *data, dm_descriptor_t drive, hmond_error_stack_t *stack)
{
    int err = 0;
    name_holder name;
    name.name = dm_get_name(drive, &err);
    if (name.name == nullptr)
        return;
    nvlist_holder attrs;
    attrs.list = dm_get_attributes(drive, &err);
    if (!drive_is_listed(attrs.list))
        return;
    json_holder disk;
    disk.j = json_pack("{s:s, s:o, s:{}, s:n, s:n, s:n, s:n}", "type", "disk", "diskID", json_text(name.name), "attrs",
                       "logParameters", "authorization", "nvmeProperties", "scsiReservationStatus");
    if (disk.j == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to create disk object");
        return;
    }
    json_t *attrs_js = json_object_get(disk.j, "attrs");
    if (nvlist_to_json(attrs.list, attrs_js, nullptr) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EIO, "Failed to convert disk attrs");
        return;
    }
    char device[DISK_PATH_MAX];
    if (devpath_from_attrs(attrs_js, device, sizeof(device)) != 0) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, EINVAL, "Unable to obtain disk path");
        return;
    }
    DISK_DEBUG("Processing disk %s\n", device);
    if (json_object_set_new(disk.j, "device", json_text(device)) != 0) {
        snapshot_plugin_error(plugin, INFO_WARN, stack, ENOMEM, "Failed to set device path for %s", device);
        return;
    }
    associated_descriptors_json(disk.j, drive, DM_MEDIA, 0, stack);
    associated_descriptors_json(disk.j, drive, DM_CONTROLLER, -1, stack);
    associated_descriptors_json(disk.j, drive, DM_ALIAS, -1, stack);
    associated_descriptors_json(disk.j, drive, DM_PATH, -1, stack);
    disk_stats_json(disk.j, drive, stack);
    finish_disk(hmsm, data, disk.j, device, stack);
}

} // namespace

int disks_json(hmond_snapshot_manager_t *hmsm, json_t **out, hmond_error_stack_t *stack)
{
    json_t *data = new_snapshot(hmsm);
    if (data == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, ENOMEM, "Failed to allocate disks object");
        return -1;
    }
    int err = 0;
    descriptors_holder drives;
    drives.list = dm_get_descriptors(DM_DRIVE, nullptr, &err);
    if (drives.list == nullptr) {
        snapshot_plugin_error(plugin, INFO_ERROR, stack, err, "Failed to obtain drive descriptors: %s",
                              strerror(err));
        json_decref(data);
        return -1;
    }
    for (dm_descriptor_t *d = drives.list; *d != 0; d++)
        walk_drive(hmsm, data, *d, stack);
    *out = data;
    return 0;
}
