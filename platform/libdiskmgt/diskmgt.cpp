// Disk descriptors over the drives file. A descriptor is a number handed
// out once; the table behind it (process-wide, never destroyed, as threads
// may still free descriptors while a process exits) keeps its type and the
// drive it stands for.

#include "libdiskmgt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drive_desc.h"

namespace {

struct entry {
    dm_desc_type_t type;
    std::string name; // the drive's ctd
};

struct table {
    std::mutex lock;
    std::map<dm_descriptor_t, entry> by_id;
    dm_descriptor_t next = 1;
};

table &descriptors()
{
    static table *t = new table;
    return *t;
}

void set_err(int *errp, int err)
{
    if (errp != nullptr)
        *errp = err;
}

// A 0-terminated list of new descriptors.
dm_descriptor_t *make_list(const std::vector<entry> &entries, int *errp)
{
    auto *list = static_cast<dm_descriptor_t *>(calloc(entries.size() + 1, sizeof(dm_descriptor_t)));
    if (list == nullptr) {
        set_err(errp, ENOMEM);
        return nullptr;
    }
    table &t = descriptors();
    std::lock_guard<std::mutex> g(t.lock);
    for (size_t i = 0; i < entries.size(); i++) {
        list[i] = t.next++;
        t.by_id[list[i]] = entries[i];
    }
    set_err(errp, 0);
    return list;
}

bool wanted(int type, const int *filter)
{
    if (filter == nullptr)
        return true;
    for (const int *f = filter; *f != DM_FILTER_END; f++)
        if (*f == type)
            return true;
    return false;
}

bool lookup(dm_descriptor_t desc, entry &out)
{
    table &t = descriptors();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.by_id.find(desc);
    if (it == t.by_id.end())
        return false;
    out = it->second;
    return true;
}

} // namespace

extern "C" dm_descriptor_t *dm_get_descriptors(dm_desc_type_t type, int filter[], int *errp)
{
    if (type != DM_DRIVE) {
        set_err(errp, EINVAL);
        return nullptr;
    }
    std::vector<drive_sim::drive_desc> drives;
    std::string why;
    if (!drive_sim::load_drives(drives, why)) {
        fprintf(stderr, "libdiskmgt: %s\n", why.c_str());
        set_err(errp, EIO);
        return nullptr;
    }
    std::vector<entry> out;
    for (const auto &d : drives)
        if (wanted(d.fixed ? DM_DT_FIXED : DM_DT_UNKNOWN, filter))
            out.push_back({DM_DRIVE, d.ctd});
    return make_list(out, errp);
}

extern "C" dm_descriptor_t *dm_get_associated_descriptors(dm_descriptor_t desc, dm_desc_type_t type, int *errp)
{
    entry e;
    if (!lookup(desc, e)) {
        set_err(errp, ENODEV);
        return nullptr;
    }
    if (e.type != DM_DRIVE || type != DM_ALIAS) {
        set_err(errp, EINVAL);
        return nullptr;
    }
    return make_list({{DM_ALIAS, e.name}}, errp);
}

extern "C" char *dm_get_name(dm_descriptor_t desc, int *errp)
{
    entry e;
    if (!lookup(desc, e)) {
        set_err(errp, ENODEV);
        return nullptr;
    }
    char *name = strdup(e.name.c_str());
    set_err(errp, name == nullptr ? ENOMEM : 0);
    return name;
}

extern "C" void dm_free_descriptor(dm_descriptor_t desc)
{
    table &t = descriptors();
    std::lock_guard<std::mutex> g(t.lock);
    t.by_id.erase(desc);
}

extern "C" void dm_free_descriptors(dm_descriptor_t *desc_list)
{
    if (desc_list == nullptr)
        return;
    for (dm_descriptor_t *d = desc_list; *d != 0; d++)
        dm_free_descriptor(*d);
    free(desc_list);
}

extern "C" void dm_free_name(char *name)
{
    free(name);
}
