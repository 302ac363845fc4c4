// The disk-manager steps of the drive walk and the two disk ioctls: the
// first alias, the statistics name, the controllers (an NVMe controller's
// ports from its Identify data), the drive's attributes, its medium with
// the rotation rate, and the error counters. Holders free every list,
// name and descriptor list on each way out.

#include <fcntl.h>

#include <plat/dkio.h>
#include <plat/nvme_ioctl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drive_walk.h"
#include "plat_dev.h"

namespace ovdsk {

namespace {

struct descriptors_free {
    void operator()(dm_descriptor_t *l) const { dm_free_descriptors(l); }
};
using descriptor_list = std::unique_ptr<dm_descriptor_t, descriptors_free>;

struct name_free {
    void operator()(char *n) const { dm_free_name(n); }
};
using name_ptr = std::unique_ptr<char, name_free>;

using plat::nvlist_ptr;

// A list of descriptors associated with the drive; null on failure.
descriptor_list associated(const drive &d, dm_desc_type_t type)
{
    int err = 0;
    descriptor_list l(dm_get_associated_descriptors(d.desc, type, &err));
    return err == 0 ? std::move(l) : nullptr;
}

// A descriptor's name; null on failure or without one.
name_ptr name_of(dm_descriptor_t desc)
{
    int err = 0;
    name_ptr n(dm_get_name(desc, &err));
    return err == 0 ? std::move(n) : nullptr;
}

// A descriptor's attributes: false on failure; *out null when it has none.
bool attributes_of(dm_descriptor_t desc, nvlist_ptr &out)
{
    int err = 0;
    out.reset(dm_get_attributes(desc, &err));
    return err == 0;
}

bool text_of(nvlist_t *l, const char *name, char *&out)
{
    return nvlist_lookup_string(l, name, &out) == 0;
}

// Bit 0 of the Identify Controller data's CMIC byte: the controller has several PCI ports.
constexpr size_t identify_mic_offset = 76;

// An NVMe controller's ports: true when its Identify data could be read.
bool read_nvme_ports(const char *controller, ov_dsk_info_t *info)
{
    char path[1024];
    if (snprintf(path, sizeof(path), "/devices%s:devctl", controller) >= (int)sizeof(path))
        return false;
    int fd = plat_open(path, O_RDONLY);
    if (fd < 0)
        return false;
    std::vector<uint8_t> data(NVME_IDENTIFY_BUFSIZE);
    nvme_ioctl_t io = {};
    io.n_len = data.size();
    io.n_buf = (uintptr_t)data.data();
    io.n_arg = 0;
    bool ok = plat_ioctl(fd, NVME_IOC_IDENTIFY_CTRL, (intptr_t)&io) != -1;
    plat_close(fd);
    if (ok)
        info->dsk_nvme_single_port = (data[identify_mic_offset] & 0x01) == 0 ? 1 : 0;
    return ok;
}

// One controller: its name, and for an NVMe one its ports; false on failure.
bool read_controller(dm_descriptor_t ctl, ov_dsk_info_t *info)
{
    name_ptr name = name_of(ctl);
    if (name == nullptr)
        return false;
    copy_text(info->dsk_controller, sizeof(info->dsk_controller), name.get());
    nvlist_ptr attrs;
    if (!attributes_of(ctl, attrs))
        return false;
    char *ctype = nullptr;
    if (attrs == nullptr || !text_of(attrs.get(), "ctype", ctype))
        return true;
    if (strcmp(ctype, "nvme") != 0)
        return true;
    info->dsk_is_nvme = 1;
    info->dsk_nvme_single_port = 0;
    return read_nvme_ports(name.get(), info);
}

// The rotation rate from the medium's extended information; 0 when it cannot be read.
uint32_t rotation_rate(const std::string &path)
{
    int fd = plat_open(path.c_str(), O_RDWR | O_NDELAY);
    if (fd < 0)
        return 0;
    struct dk_minfo_ext mi;
    memset(&mi, 0, sizeof(mi));
    uint32_t rpm = plat_ioctl(fd, DKIOCGMEDIAINFOEXT, (intptr_t)&mi) == 0 ? mi.dki_rpm : 0;
    plat_close(fd);
    return rpm;
}

} // namespace

void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src);
}

int read_alias(drive &d)
{
    descriptor_list aliases = associated(d, DM_ALIAS);
    if (aliases == nullptr || aliases.get()[0] == 0)
        return OV_DSK_ERR_ALIAS;
    name_ptr name = name_of(aliases.get()[0]);
    if (name == nullptr)
        return OV_DSK_ERR_ALIAS;
    copy_text(d.info->dsk_alias, sizeof(d.info->dsk_alias), name.get());
    return 0;
}

int read_ksname(drive &d)
{
    int err = 0;
    name_ptr name(dm_get_ksname(d.desc, &err));
    if (name == nullptr || err != 0)
        return OV_DSK_ERR_KSNAME;
    copy_text(d.info->dsk_ksname, sizeof(d.info->dsk_ksname), name.get());
    return 0;
}

int read_controllers(drive &d)
{
    descriptor_list ctls = associated(d, DM_CONTROLLER);
    if (ctls == nullptr)
        return OV_DSK_ERR_CONTROLLER;
    for (dm_descriptor_t *c = ctls.get(); *c != 0; c++)
        if (!read_controller(*c, d.info))
            return OV_DSK_ERR_CONTROLLER;
    return 0;
}

int read_attributes(drive &d)
{
    nvlist_ptr attrs;
    if (!attributes_of(d.desc, attrs) || attrs == nullptr)
        return OV_DSK_ERR_ATTRIBUTES;
    uint32_t status = 0, type = 0;
    char *vid = nullptr, *opath = nullptr, *prod = nullptr, *rev = nullptr;
    nvlist_t *l = attrs.get();
    if (nvlist_lookup_uint32(l, "status", &status) != 0 || !text_of(l, "vendor_id", vid) ||
        !text_of(l, "opath", opath) || !text_of(l, "product_id", prod) || !text_of(l, "revision_id", rev) ||
        nvlist_lookup_uint32(l, "drvtype", &type) != 0)
        return OV_DSK_ERR_ATTRIBUTES;
    ov_dsk_info_t *info = d.info;
    info->dsk_status = status;
    copy_text(info->dsk_vid, sizeof(info->dsk_vid), vid);
    copy_text(info->dsk_path, sizeof(info->dsk_path), opath);
    d.opath = opath;
    copy_text(info->dsk_prod, sizeof(info->dsk_prod), prod);
    copy_text(info->dsk_revision_id, sizeof(info->dsk_revision_id), rev);
    info->dsk_type = type;
    return 0;
}

int read_media(drive &d)
{
    descriptor_list media = associated(d, DM_MEDIA);
    if (media == nullptr || media.get()[0] == 0)
        return OV_DSK_ERR_MEDIA;
    nvlist_ptr attrs;
    uint64_t size = 0;
    uint32_t blksz = 0;
    if (!attributes_of(media.get()[0], attrs) || attrs == nullptr ||
        nvlist_lookup_uint64(attrs.get(), "size", &size) != 0 ||
        nvlist_lookup_uint32(attrs.get(), "blocksize", &blksz) != 0)
        return OV_DSK_ERR_MEDIA;
    d.info->dsk_nblk = size;
    d.info->dsk_blksz = blksz;
    d.info->dsk_rpm = rotation_rate(d.opath);
    return 0;
}

int read_error_counters(drive &d)
{
    int err = 0;
    nvlist_ptr stats(dm_get_stats(d.desc, DM_DRV_STAT_DIAGNOSTIC, &err));
    if (stats == nullptr || err != 0)
        return OV_DSK_ERR_STATISTICS;
    nvlist_t *l = stats.get();
    if (nvlist_lookup_uint32(l, "nsoft_errors", &d.info->dsk_soft_errors) != 0 ||
        nvlist_lookup_uint32(l, "nhard_errors", &d.info->dsk_hard_errors) != 0 ||
        nvlist_lookup_uint32(l, "ntransport_errors", &d.info->dsk_transport_errors) != 0)
        return OV_DSK_ERR_STATISTICS;
    return 0;
}

} // namespace ovdsk
