// The handle: the structures read at open, and the calls that read them.
// Texts handed out point into the handle's own copies, which live as long
// as the handle, so callers may keep them until they close it.

#include "smbios_impl.h"

#include <plat_root.h>

#include <climits>
#include <cstdio>
#include <new>

namespace {

// Implements the C calls on top of a handle that owns the parsed structures. Opening checks the
// arguments, loads the description and moves its structures into a new handle; later lookups and
// walks read that memory and never the file. A failed open reports through errp, as there is no
// handle yet, while later failures are stored in the handle, and a successful call leaves the
// stored error as it was.
void set_err(int *errp, int err)
{
    if (errp != nullptr)
        *errp = err;
}

// The pointer leads into the string inside t, so t must be an element stored in the handle and not
// a temporary.
const char *text(const std::optional<std::string> &t)
{
    return t ? t->c_str() : nullptr;
}

// The structure with the handle id for a call that fills *out, or nullptr
// with the handle's error set.
const smb::Structure *find(smbios_hdl_t *shp, id_t id, const void *out)
{
    // There is no handle to store an error in; smbios_errno answers ESMB_INVAL for NULL.
    if (shp == nullptr)
        return nullptr;
    if (out == nullptr) {
        shp->error = ESMB_INVAL;
        return nullptr;
    }
    // The first match is the only one, since load refuses a repeated handle.
    for (const smb::Structure &s : shp->structures)
        if (s.handle == id)
            return &s;
    shp->error = ESMB_NOENT;
    return nullptr;
}

smbios_hdl_t *open_handle(const char *file, int version, int flags, int *errp)
{
    if (version != SMB_VERSION) {
        set_err(errp, ESMB_VERSION);
        return nullptr;
    }
    if (flags != 0) {
        set_err(errp, ESMB_INVAL);
        return nullptr;
    }
    char buf[PATH_MAX];
    // file may point into buf from here on, so buf has to live until load has returned.
    if (file == nullptr && (file = plat_machine_file("smbios", buf, sizeof(buf))) == nullptr) {
        set_err(errp, ESMB_INVAL);
        return nullptr;
    }
    smb::Load l = smb::load(file);
    if (!l.ok) {
        std::fprintf(stderr, "%s\n", l.message.c_str());
        set_err(errp, ESMB_FILE);
        return nullptr;
    }
    // The file was read without error and itself asks for the open to fail, so nothing is printed.
    if (l.fail_open) {
        set_err(errp, ESMB_NOTFOUND);
        return nullptr;
    }
    auto *shp = new smbios_hdl;
    // Moving the vector does not throw, so the raw pointer cannot leak here.
    shp->structures = std::move(l.structures);
    return shp;
}

} // namespace

extern "C" {

smbios_hdl_t *smbios_open(const char *file, int version, int flags, int *errp)
{
    // C callers cannot handle a C++ exception, so running out of memory becomes an ordinary error
    // code.
    try {
        return open_handle(file, version, flags, errp);
    } catch (const std::bad_alloc &) {
        set_err(errp, ESMB_NOMEM);
        return nullptr;
    }
}

void smbios_close(smbios_hdl_t *shp)
{
    delete shp;
}

int smbios_errno(smbios_hdl_t *shp)
{
    return shp != nullptr ? shp->error : ESMB_INVAL;
}

const char *smbios_errmsg(int err)
{
    switch (err) {
    case 0: return "no error";
    case ESMB_NOTFOUND: return "SMBIOS tables not found on this system";
    case ESMB_VERSION: return "SMBIOS interface version not supported";
    case ESMB_FILE: return "SMBIOS description is missing or invalid";
    case ESMB_NOMEM: return "out of memory";
    case ESMB_INVAL: return "invalid argument";
    case ESMB_NOENT: return "no SMBIOS structure with that handle";
    case ESMB_NOINFO: return "SMBIOS structure has no information of that kind";
    default: return "unknown SMBIOS error";
    }
}

int smbios_iter(smbios_hdl_t *shp, smbios_struct_f *func, void *arg)
{
    if (shp == nullptr || func == nullptr) {
        if (shp != nullptr)
            shp->error = ESMB_INVAL;
        return -1;
    }
    for (const smb::Structure &s : shp->structures) {
        // st exists for one call only; a callback that wants to keep it must copy it.
        smbios_struct_t st{static_cast<id_t>(s.handle), s.type};
        if (int rc = func(shp, &st, arg); rc != 0)
            return rc;
    }
    return 0;
}

int smbios_info_common(smbios_hdl_t *shp, id_t id, smbios_info_t *ip)
{
    const smb::Structure *s = find(shp, id, ip);
    if (s == nullptr)
        return -1;
    // A type that cannot carry texts is an error; one that can but has none succeeds with seven
    // NULL pointers.
    if (!smb::has_common_info(s->type)) {
        shp->error = ESMB_NOINFO;
        return -1;
    }
    // The indexes follow text_names in smbios_file.cpp, so the two orders must change together.
    ip->smbi_manufacturer = text(s->texts[0]);
    ip->smbi_product = text(s->texts[1]);
    ip->smbi_version = text(s->texts[2]);
    ip->smbi_serial = text(s->texts[3]);
    ip->smbi_asset = text(s->texts[4]);
    ip->smbi_location = text(s->texts[5]);
    ip->smbi_part = text(s->texts[6]);
    return 0;
}

int smbios_info_memdevice(smbios_hdl_t *shp, id_t id, smbios_memdevice_t *mdp)
{
    const smb::Structure *s = find(shp, id, mdp);
    if (s == nullptr)
        return -1;
    if (!s->memdev) {
        shp->error = ESMB_NOINFO;
        return -1;
    }
    // The values below are matched by position to the fields of smbios_memdevice_t; swapping two
    // neighbours of the same type would compile unnoticed.
    const smb::MemDevice &d = *s->memdev;
    *mdp = smbios_memdevice_t{d.twidth, d.dwidth, d.size, d.form, d.set, d.type, d.flags, d.speed,
                              text(d.dloc), text(d.bloc), d.rank, d.clkspeed, d.minvolt, d.maxvolt, d.confvolt};
    return 0;
}

} // extern "C"
