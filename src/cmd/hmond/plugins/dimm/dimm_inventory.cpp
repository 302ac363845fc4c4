// The inventory of memory modules, made once at init.
//
// SMBIOS names the modules: every memory-device record (type 17) with a
// serial number and a location becomes one, unless it describes an empty
// slot. The driver's nodes in /dev/spd are then matched to them by serial
// number (the SMBIOS serial text read as a hexadecimal number against the
// SPD's), kept open, and offered to the NVDIMM families. Problems go to
// dimm_error_stack, which every snapshot repeats; none stops the manager.

#include "dimm_plugin.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <libsmbios.h>
#include <plat_dev.h>

dimm_t *dimms;
size_t n_dimms;

namespace {

const char *const spd_dir = "/dev/spd";

// A text with a character that is not a blank.
bool has_text(const char *s)
{
    return s != nullptr && s[strspn(s, " \t")] != '\0';
}

// Copies a text (NULL stays NULL); false when memory ran out.
bool copy_text(char **to, const char *from)
{
    *to = nullptr;
    if (from == nullptr)
        return true;
    *to = strdup(from);
    return *to != nullptr;
}

void free_texts(dimm_t *d)
{
    char **texts[] = {&d->smbi_manufacturer, &d->smbi_product, &d->smbi_version, &d->smbi_serial,
                      &d->smbi_asset,        &d->smbi_location, &d->smbi_part,   &d->smbmd_dloc,
                      &d->smbmd_bloc};
    for (char **t : texts) {
        free(*t);
        *t = nullptr;
    }
}

bool copy_common(dimm_t *d, const smbios_info_t &info)
{
    bool ok = copy_text(&d->smbi_manufacturer, info.smbi_manufacturer) &&
              copy_text(&d->smbi_product, info.smbi_product) && copy_text(&d->smbi_version, info.smbi_version) &&
              copy_text(&d->smbi_serial, info.smbi_serial) && copy_text(&d->smbi_asset, info.smbi_asset) &&
              copy_text(&d->smbi_location, info.smbi_location) && copy_text(&d->smbi_part, info.smbi_part);
    if (!ok)
        free_texts(d);
    return ok;
}

bool copy_memdevice(dimm_t *d, const smbios_memdevice_t &md)
{
    d->smbmd_twidth = md.smbmd_twidth;
    d->smbmd_dwidth = md.smbmd_dwidth;
    d->smbmd_size = md.smbmd_size;
    d->smbmd_form = md.smbmd_form;
    d->smbmd_set = md.smbmd_set;
    d->smbmd_type = md.smbmd_type;
    d->smbmd_flags = md.smbmd_flags;
    d->smbmd_speed = md.smbmd_speed;
    d->smbmd_rank = md.smbmd_rank;
    d->smbmd_clkspeed = md.smbmd_clkspeed;
    d->smbmd_minvolt = md.smbmd_minvolt;
    d->smbmd_maxvolt = md.smbmd_maxvolt;
    d->smbmd_confvolt = md.smbmd_confvolt;
    return copy_text(&d->smbmd_dloc, md.smbmd_dloc) && copy_text(&d->smbmd_bloc, md.smbmd_bloc);
}

// The walk's callback: one module per memory device; non-zero stops the walk.
int add_dimm_from_smbi(smbios_hdl_t *shp, const smbios_struct_t *sp, void *)
{
    smbios_info_t info;
    if (sp->smbstr_type != SMB_TYPE_MEMDEVICE || smbios_info_common(shp, sp->smbstr_id, &info) != 0)
        return 0;
    if (!has_text(info.smbi_serial) || !has_text(info.smbi_location))
        return 0;
    auto *grown = static_cast<dimm_t *>(realloc(dimms, (n_dimms + 1) * sizeof(dimm_t)));
    if (grown == nullptr) {
        add_dimm_error(INFO_ERROR, &dimm_error_stack, ENOMEM, "Failed to allocate DIMM");
        return 1;
    }
    dimms = grown;
    dimm_t *d = &dimms[n_dimms];
    memset(d, 0, sizeof *d);
    d->fd = -1;
    d->spd_protocol = "Generic";
    if (!copy_common(d, info)) {
        add_dimm_error(INFO_ERROR, &dimm_error_stack, ENOMEM, "Failed to allocate DIMM");
        return 1;
    }
    smbios_memdevice_t md;
    if (smbios_info_memdevice(shp, sp->smbstr_id, &md) == 0) {
        if (md.smbmd_size == 0) { // an empty slot
            free_texts(d);
            return 0;
        }
        if (!copy_memdevice(d, md)) {
            free_texts(d);
            add_dimm_error(INFO_ERROR, &dimm_error_stack, ENOMEM, "Failed to allocate DIMM");
            return 1;
        }
    }
    n_dimms++;
    return 0;
}

int is_dimm_node(const struct dirent *entry)
{
    return strncmp(entry->d_name, "dimm", 4) == 0;
}

void strip_trailing_blanks(char *text, size_t size)
{
    text[size - 1] = '\0';
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t' || text[len - 1] == '\n' || text[len - 1] == '\r'))
        text[--len] = '\0';
}

// Opens one node and gives it to its module; the descriptor is closed when no module takes it.
void add_node(const char *name)
{
    std::string path = std::string(spd_dir) + "/" + name;
    int fd = plat_open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        add_dimm_error(INFO_ERROR, &dimm_error_stack, EIO, "Failed to open %s - %s", path.c_str(), strerror(errno));
        return;
    }
    spd_dimm_t spd;
    memset(&spd, 0, sizeof spd);
    if (plat_ioctl(fd, SPD_IOCTL_GET_SPD, (intptr_t)&spd) < 0) {
        add_dimm_error(INFO_ERROR, &dimm_error_stack, EIO, "Failed to get SPD info for %s - %s", path.c_str(),
                       strerror(errno));
        plat_close(fd);
        return;
    }
    dimm_t *d = dimm_for_serial(spd.serial_no);
    if (d == nullptr) {
        add_dimm_error(INFO_ERROR, &dimm_error_stack, EIO, "No SMBIOS data is present for DIMM %s serial 0x%x",
                       path.c_str(), spd.serial_no);
        plat_close(fd);
        return;
    }
    if (d->fd >= 0) { // a second node with the serial: it replaces the first
        add_dimm_error(INFO_ERROR, &dimm_error_stack, EIO, "Duplicate SPD serial 0x%x on %s and %s", spd.serial_no,
                       d->dev_path, path.c_str());
        plat_close(d->fd);
    }
    snprintf(d->dev_path, sizeof d->dev_path, "%s", path.c_str());
    d->fd = fd;
    d->spd = spd;
    strip_trailing_blanks(d->spd.part_no, sizeof d->spd.part_no);
    d->vendor_ops = nullptr;
    d->fi_methods = nullptr;
    d->spd_protocol = "Generic";
    if (!jesd245_identify(d))
        smart_identify(d);
}

} // namespace

extern "C" {

int get_dimm_smbi(void)
{
    int err = 0;
    smbios_hdl_t *shp = smbios_open(nullptr, SMB_VERSION, 0, &err);
    if (shp == nullptr) {
        add_dimm_error(INFO_ERROR, &dimm_error_stack, EIO, "Failed to open smbios: %s", smbios_errmsg(err));
        return -1;
    }
    smbios_iter(shp, add_dimm_from_smbi, nullptr);
    smbios_close(shp);
    return 0;
}

void add_spd_data(void)
{
    struct dirent **entries = nullptr;
    int n = plat_dev_scandir(spd_dir, &entries, is_dimm_node, alphasort);
    if (n < 0) {
        add_dimm_error(INFO_ERROR, &dimm_error_stack, EIO, "Failed to scan %s for DIMMs: %s", spd_dir, strerror(errno));
        return;
    }
    if (n == 0)
        add_dimm_error(INFO_ERROR, &dimm_error_stack, EIO, "No spd devices present in %s", spd_dir);
    for (int i = 0; i < n; i++) {
        add_node(entries[i]->d_name);
        free(entries[i]);
    }
    free(entries);
}

void free_dimms(void)
{
    for (size_t i = 0; i < n_dimms; i++) {
        free_texts(&dimms[i]);
        if (dimms[i].fd >= 0)
            plat_close(dimms[i].fd);
    }
    free(dimms);
    dimms = nullptr;
    n_dimms = 0;
}

dimm_t *dimm_for_serial(uint32_t serial)
{
    for (size_t i = 0; i < n_dimms; i++) {
        const char *text = dimms[i].smbi_serial;
        char *end = nullptr;
        errno = 0;
        unsigned long long value = strtoull(text, &end, 16);
        if (end != text && errno == 0 && value == serial)
            return &dimms[i];
    }
    return nullptr;
}

dimm_t *dimm_for_location(const char *location)
{
    for (size_t i = 0; i < n_dimms; i++)
        if (strcmp(dimms[i].smbi_location, location) == 0)
            return &dimms[i];
    return nullptr;
}

} // extern "C"
