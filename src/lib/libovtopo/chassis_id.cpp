// The chassis identity. The topology gives the authority texts (product,
// server, chassis); SMBIOS gives the manufacturer and the serial numbers.
// Which SMBIOS records count depends on the product: a product id whose
// last dash is followed by "E" is a model whose chassis number is the
// system record's serial and whose controller is named by its baseboard;
// on the others the chassis record names the chassis and the system record
// the controller.

#include "libovtopo.h"

#include <libsmbios.h>
#include <libtopo.h>

#include <cstdio>
#include <cstring>

namespace {

void copy_text(char *dst, const char *src)
{
    std::snprintf(dst, OVTOPO_TEXT_LEN, "%s", src);
}

// Walk callback: the node's authority into the record; ends the walk at
// the first node whose authority holds all three ids.
int authority_of(topo_hdl_t *, tnode_t *node, void *arg)
{
    auto *prop = static_cast<ovtopo_hc_prop_t *>(arg);
    std::memset(prop, 0, sizeof(*prop));
    nvlist_t *resource = nullptr;
    int err = 0;
    if (topo_node_resource(node, &resource, &err) != 0)
        return TOPO_WALK_NEXT;
    nvlist_t *auth = nullptr;
    int found = 0;
    if (nvlist_lookup_nvlist(resource, FM_FMRI_AUTHORITY, &auth) == 0) {
        const struct {
            const char *name;
            char *dst;
        } ids[] = {{"product-id", prop->ohp_prod}, {"server-id", prop->ohp_server}, {"chassis-id", prop->ohp_chassis_id}};
        for (const auto &id : ids) {
            char *value = nullptr;
            if (nvlist_lookup_string(auth, id.name, &value) == 0) {
                copy_text(id.dst, value);
                found++;
            }
        }
    }
    nvlist_free(resource); // its authority list goes with it
    return found == 3 ? TOPO_WALK_TERMINATE : TOPO_WALK_NEXT;
}

struct SmbiosRead {
    uint_t type;
    bool found = false;
    smbios_info_t last{};
};

int remember_last(smbios_hdl_t *shp, const smbios_struct_t *sp, void *arg)
{
    auto *r = static_cast<SmbiosRead *>(arg);
    smbios_info_t info;
    if (sp->smbstr_type == r->type && smbios_info_common(shp, sp->smbstr_id, &info) == 0) {
        r->last = info;
        r->found = true;
    }
    return 0;
}

// The manufacturer (when manf is given) and serial of the last structure
// of the type that has common information; members without a text found
// stay as they are.
void read_smbios(uint_t type, char *manf, char *serial)
{
    int err = 0;
    smbios_hdl_t *shp = smbios_open(nullptr, SMB_VERSION, 0, &err);
    if (shp == nullptr)
        return;
    SmbiosRead r{type};
    smbios_iter(shp, remember_last, &r);
    if (r.found && manf != nullptr && r.last.smbi_manufacturer != nullptr)
        copy_text(manf, r.last.smbi_manufacturer);
    if (r.found && r.last.smbi_serial != nullptr)
        copy_text(serial, r.last.smbi_serial);
    smbios_close(shp);
}

bool e_model(const char *prod)
{
    const char *dash = std::strrchr(prod, '-');
    return dash != nullptr && dash[1] == 'E';
}

// The topology part: 0, 1, or the topology's error when the walk cannot start.
int32_t topology_ids(ovtopo_hc_prop_t *prop)
{
    int err = 0;
    topo_hdl_t *thp = topo_open(TOPO_VERSION, "/", &err);
    if (thp == nullptr)
        return 1;
    char *uuid = topo_snap_hold(thp, nullptr, &err);
    if (uuid == nullptr) {
        topo_close(thp);
        return 1;
    }
    topo_hdl_strfree(thp, uuid);
    int32_t result = 0;
    topo_walk_t *twp = topo_walk_init(thp, FM_FMRI_SCHEME_HC, authority_of, prop, &err);
    if (twp == nullptr) {
        result = err;
    } else {
        if (topo_walk_step(twp, TOPO_WALK_CHILD) == TOPO_WALK_ERR)
            result = 1;
        topo_walk_fini(twp);
    }
    topo_snap_release(thp);
    topo_close(thp);
    return result;
}

} // namespace

extern "C" int32_t ovtopo_get_chassis_id(ovtopo_hc_prop_t *prop)
{
    if (prop == nullptr)
        return 1;
    prop->ohp_prod[0] = prop->ohp_server[0] = prop->ohp_chassis_id[0] = prop->ohp_node_id[0] = '\0';
    if (int32_t rc = topology_ids(prop); rc != 0)
        return rc;
    if (e_model(prop->ohp_prod)) {
        read_smbios(SMB_TYPE_SYSTEM, prop->ohp_manf, prop->ohp_chassis_id);
        read_smbios(SMB_TYPE_BASEBOARD, nullptr, prop->ohp_node_id);
    } else {
        read_smbios(SMB_TYPE_CHASSIS, prop->ohp_manf, prop->ohp_chassis_id);
        read_smbios(SMB_TYPE_SYSTEM, nullptr, prop->ohp_node_id);
    }
    return 0;
}
